// Reading and writing the matrices of the velmar command.
//
// Two input formats are understood:
//
//  * Matrix Market array format: a "%%MatrixMarket matrix array FIELD
//    SYMMETRY" banner (FIELD real, double, integer or complex; SYMMETRY
//    general, symmetric, skew-symmetric or hermitian), '%' comment lines, a
//    "rows cols" size line and then one entry per line in column-major
//    order ("re im" for a complex entry). The symmetric kinds store only
//    the lower triangle, column by column.
//  * A plain whitespace table: one matrix row per line, entries separated
//    by blanks or tabs, as Octave's `save -ascii` writes them. An entry may
//    be complex, written a+bi, a-bi or bi (j works as well as i). Blank
//    lines and lines starting with '#' or '%' are skipped.
//
// Entries are decimal numbers; Inf and NaN are read as such, so that the
// module itself reports non-finite data. Anything else (wrong counts, stray
// text, a number beyond the range of doubles, a truncated file) is refused
// with the number of the offending line. The readers never allocate more
// than a small multiple of the input's size: a declared size that the text
// cannot possibly hold is refused before any storage is made.
#ifndef VELMAR_CLI_MATRIX_IO_H
#define VELMAR_CLI_MATRIX_IO_H

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace velmar_cli {

// A dense matrix, column-major (entry (i, j) at i + j*rows). `im` is empty
// for a real matrix and has the size of `re` for a complex one.
struct ParsedMatrix {
    int rows = 0;
    int cols = 0;
    bool is_complex = false;
    std::vector<double> re, im;
};

// Where and why a text was refused. `line` counts from 1; 0 when the
// trouble is not tied to one line.
struct ParseError {
    int line = 0;
    std::string message;
};

// Parses Matrix Market array (real or complex) or a plain whitespace table;
// true on success. On failure `out` is left empty and `error` says why.
bool parse_matrix(std::string_view text, ParsedMatrix& out, ParseError& error);

// The two readers on their own (parse_matrix picks one by the banner).
bool parse_matrix_market(std::string_view text, ParsedMatrix& out, ParseError& error);
bool parse_table(std::string_view text, ParsedMatrix& out, ParseError& error);

// Reads one decimal real number (the syntax of a matrix entry: digits with
// an optional point and exponent, or Inf / NaN); false for anything else,
// including a finite number beyond the range of doubles.
bool parse_number(std::string_view token, double& value);

// Writes a matrix in Matrix Market array general format (real or complex),
// with every double written so that it reads back exactly.
void write_matrix_market(std::ostream& os, const ParsedMatrix& matrix);

// The shortest decimal text that reads back as exactly `value` ("Inf",
// "-Inf" and "NaN" for the non-finite values).
std::string format_exact(double value);

}  // namespace velmar_cli

#endif  // VELMAR_CLI_MATRIX_IO_H
