// The picture of a block diagonalization as a standalone SVG document, for
// the velmar command's --plot: the eigenvalues in the complex plane, one
// group of hollow markers per block in the block's colour and shape, beside
// log10|B| with exact zeros blank and each diagonal block outlined. The
// Python package's velmar.picture and the Octave package's velmar_picture
// draw the same, by the same rules (colours, shapes, axis ranges, the unit
// of the axes, the marks of coincident eigenvalues, the row ticks).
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

// The marker shape of block k (0-based), in turn: "circle", "square",
// "diamond", "triangle-up", "triangle-down", "cross". Six shapes against
// seven colours: no two of the first 42 blocks look alike, and hollow
// markers of different shapes at one point stay visible.
std::string block_shape(int k);

// "a" or "an" before the number n as it is read aloud: "an 8", "an 11",
// "an 18", "an 80", "an 800", "an 8000", "an 11000", "a 1", "a 100".
const char* article(long long n);

// "velmar: 5 blocks of an 8-by-8 matrix" ("1 block", "0 blocks").
std::string picture_title(long long blocks, long long n);

// The row and column ticks of the |B| panel of an n-by-n B: the multiples
// of the smallest step among 1, 2, 5, 10, 20, 50, ... that leaves at most
// eight of them in 1..n.
std::vector<long long> index_ticks(long long n);

// The largest number of cells per side of the |B| panel: a larger B is
// drawn in cells of several entries, each showing the largest |entry| in
// it, so that the document stays small for any n.
constexpr int kPictureCells = 128;

// The document. `partition` lists the block orders (adding up to B's
// order), `eigenvalues` each block's eigenvalues, `title` goes on top.
// Eigenvalues that are not finite are left out and counted in a note; an
// empty B gives a picture with empty panels.
//
// What a reader (or a test) finds in it: the spectrum panel is
// <g id="spectrum" data-area="X Y W H" data-unit="U" data-real="LO HI"
// data-imag="LO HI">. Its axes are in units of U, a power of ten (1 unless
// the largest |part| is at least 1e4 or below 1e-2), so that every
// coordinate stays finite: an eigenvalue z is drawn at w = z / U, at
// (X + W*(re w - LO)/(HI - LO), Y + H*(HI' - im w)/(HI' - LO')) with the
// imaginary range. Inside it one <g class="block" id="block-K"
// stroke="COLOUR" data-shape="SHAPE"> per block (K from 1) with a
// <use class="eigenvalue" x=".." y=".."> per eigenvalue drawn; a
// <circle class="coincident" data-count="C"> around each group of C >= 2
// eigenvalues closer than 1/200 of both axis ranges (by chains of such
// neighbours), which would otherwise hide one another. The |B| panel is
// <g id="magnitude" data-area="X Y W H" data-cells="C" data-log10="LO HI">,
// with one <rect class="cell"> per cell holding a nonzero entry, one
// <rect class="outline"> per block, and <text class="row-tick"> and
// <text class="column-tick"> at index_ticks(n).
std::string svg_picture(const MatrixView& B, const std::vector<int>& partition,
                        const std::vector<std::vector<std::complex<double>>>& eigenvalues,
                        const std::string& title);

}  // namespace velmar_cli

#endif  // VELMAR_CLI_SVG_PICTURE_H
