// The picture of a block diagonalization as a standalone SVG document, for
// the velmar command's --plot: the eigenvalues in the complex plane, one
// group of markers per block in the block's colour, beside log10|B| with
// exact zeros blank and each diagonal block outlined. The Python package's
// velmar.picture and the Octave package's velmar_picture draw the same.
//
// Only the standard library: the document is text.
#ifndef VELMAR_CLI_SVG_PICTURE_H
#define VELMAR_CLI_SVG_PICTURE_H

#include <complex>
#include <string>
#include <vector>

#include "cli/matrix_io.h"

namespace velmar_cli {

// The colour of block k (0-based), as "#RRGGBB": Paul Tol's colour-blind-
// safe palette in turn, as the other hosts use it.
std::string block_colour(int k);

// The largest number of cells per side of the |B| panel: a larger B is
// drawn in cells of several entries, each showing the largest |entry| in
// it, so that the document stays small for any n.
constexpr int kPictureCells = 128;

// The document. `partition` lists the block orders (adding up to B's
// order), `eigenvalues` each block's eigenvalues, `title` goes on top.
//
// What a reader (or a test) finds in it: the spectrum panel is
// <g id="spectrum" data-area="X Y W H" data-real="LO HI" data-imag="LO HI">,
// mapping a value z to (X + W*(re z - LO)/(HI - LO), Y + H*(HI' - im z)/
// (HI' - LO')) with the imaginary range; inside it one
// <g class="block" id="block-K" fill="COLOUR"> per block (K from 1) with a
// <circle> per eigenvalue. The |B| panel is <g id="magnitude"
// data-area="X Y W H" data-cells="C" data-log10="LO HI">, with one <rect
// class="cell"> per cell holding a nonzero entry and one
// <rect class="outline"> per block.
std::string svg_picture(const MatrixView& B, const std::vector<int>& partition,
                        const std::vector<std::vector<std::complex<double>>>& eigenvalues,
                        const std::string& title);

}  // namespace velmar_cli

#endif  // VELMAR_CLI_SVG_PICTURE_H
