// The picture of a block diagonalization as a standalone SVG document, for
// the velmar command's --plot: the eigenvalues in the complex plane, one
// group of hollow markers per block in the block's colour and shape, beside
// log10|B| with exact zeros blank and each diagonal block outlined. The
// rules of the picture (the unit of the axes, the axis ranges, the groups
// of coincident eigenvalues, the ticks, the title, the cells) are the
// analysis core's (analysis/analysis.h, picture_data()), as for the Python
// package's velmar.picture and the Octave package's velmar_picture; the
// colours and shapes below are the ones those hosts use.
//
// Only the standard library beside the core: the document is text.
#ifndef VELMAR_CLI_SVG_PICTURE_H
#define VELMAR_CLI_SVG_PICTURE_H

#include <string>

#include "analysis/analysis.h"

namespace velmar_cli {

// The colour of block k (0-based), as "#RRGGBB": Paul Tol's colour-blind-
// safe palette in turn, as the other hosts use it.
std::string block_colour(int k);

// The marker shape of block k (0-based), in turn: "circle", "square",
// "diamond", "triangle-up", "triangle-down", "cross". Six shapes against
// seven colours: no two of the first 42 blocks look alike, and hollow
// markers of different shapes at one point stay visible.
std::string block_shape(int k);

// The document of the core's picture data (velmar_analysis::picture_data()
// with kPictureCells cells), which holds what is drawn where and the texts;
// this file only draws it. Eigenvalues that are not finite are left out
// and the data's note says so; an empty B gives a picture with empty
// panels.
//
// What a reader (or a test) finds in it: the spectrum panel is
// <g id="spectrum" data-area="X Y W H" data-unit="U" data-real="LO HI"
// data-imag="LO HI">, with the data's unit U = 10^unit_exponent and axis
// ranges: the data's position (x, y) of an eigenvalue is drawn at
// (X + W*(x - LO)/(HI - LO), Y + H*(HI' - y)/(HI' - LO')) with the
// imaginary range. Inside it one <g class="block" id="block-K"
// stroke="COLOUR" data-shape="SHAPE"> per block (K from 1) with a
// <use class="eigenvalue" x=".." y=".."> per eigenvalue drawn; a
// <circle class="coincident" data-count="C"> at the centre of each of the
// data's coincident groups, C its number of members; the note as
// <text class="not-drawn">. The |B| panel is <g id="magnitude"
// data-area="X Y W H" data-cells="C" data-log10="LO HI">, with one
// <rect class="cell"> per cell holding a nonzero entry, one
// <rect class="outline"> per block, and <text class="row-tick"> and
// <text class="column-tick"> at the data's ticks.
std::string svg_picture(const velmar_analysis::PictureData& data);

}  // namespace velmar_cli

#endif  // VELMAR_CLI_SVG_PICTURE_H
