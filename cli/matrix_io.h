// Reading and writing the matrices of the velmar command.
//
// Three input formats are understood:
//
//  * Matrix Market array format: a "%%MatrixMarket matrix array FIELD
//    SYMMETRY" banner (FIELD real, double, integer or complex; SYMMETRY
//    general, symmetric, skew-symmetric or hermitian), '%' comment lines, a
//    "rows cols" size line and then one entry per line in column-major
//    order ("re im" for a complex entry). The symmetric kinds store only
//    the lower triangle, column by column (skew-symmetric without the
//    diagonal).
//  * Matrix Market coordinate format: a "%%MatrixMarket matrix coordinate
//    FIELD SYMMETRY" banner (FIELD real, double, integer, complex or
//    pattern), a "rows cols entries" size line and then one "i j value"
//    line per stored entry ("i j re im" for complex data, "i j" for a
//    pattern, whose entries are 1), with 1-based indices, in any order.
//    The entries are placed in a dense matrix of zeros; an entry given
//    twice is summed, as a sparse-matrix constructor does. For the
//    symmetric kinds every entry off the diagonal is mirrored (negated for
//    skew-symmetric, conjugated for hermitian), whichever triangle it is
//    in.
//  * A plain whitespace table: one matrix row per line, entries separated
//    by blanks or tabs, as Octave's `save -ascii` writes them. An entry may
//    be complex, written a+bi, a-bi or bi (j works as well as i). Blank
//    lines and lines starting with '#' or '%' are skipped.
//
// The words of a Matrix Market banner are read in any case, "%%MatrixMarket"
// itself included.
//
// Real entries are decimal numbers, with 'e', 'E', or Fortran's 'd', 'D' in
// front of an exponent; Inf and NaN are read as such, so that the module
// itself reports non-finite data. The integer field takes integers written
// in digits, of magnitude at most 2^53 (beyond it a double cannot hold every
// integer). Anything else (wrong counts, stray text, a number beyond the
// range of doubles, a truncated file, a skew-symmetric diagonal entry that
// is not zero, a hermitian one that is not real, an order above kMaxOrder)
// is refused with the number of the offending line.
//
// Memory: the readers keep one line of text at a time (see text_input.h)
// and store what the text holds, so a declared size that the text does not
// back with entries costs nothing; only a coordinate file's dense result is
// as large as its declared order asks. Failing allocations throw
// std::bad_alloc to the caller.
#ifndef VELMAR_CLI_MATRIX_IO_H
#define VELMAR_CLI_MATRIX_IO_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/text_input.h"

namespace velmar_cli {

// The largest number of rows or columns the readers accept, in every
// format: a dense real matrix of this order takes 8 GiB, and the block
// diagonalization about five times as much.
constexpr std::int64_t kMaxOrder = 32768;

// A dense matrix, column-major (entry (i, j) at i + j*rows). `im` is empty
// for a real matrix and has the size of `re` for a complex one.
struct ParsedMatrix {
    int rows = 0;
    int cols = 0;
    bool is_complex = false;
    std::vector<double> re, im;
};

// A dense column-major matrix held elsewhere; `im` is null for real data.
struct MatrixView {
    int rows = 0;
    int cols = 0;
    const double* re = nullptr;
    const double* im = nullptr;
};

// A view says "complex" by a non-null `im`; an empty complex matrix, whose
// vector may hand out a null pointer, points at a value that is never read.
inline MatrixView view_of(const ParsedMatrix& m) {
    static const double kNoEntries = 0.0;
    const double* im = m.is_complex ? (m.im.empty() ? &kNoEntries : m.im.data()) : nullptr;
    return {m.rows, m.cols, m.re.data(), im};
}

// Where and why a text was refused. `line` counts from 1; 0 when the
// trouble is not tied to one line. `read_error` marks a failure of the
// system's read (the message is then the system's reason), `out_of_memory`
// a refusal of ReadChecks::before_storage (the message is its reason).
struct ParseError {
    int line = 0;
    std::string message;
    bool read_error = false;
    bool out_of_memory = false;
};

// What a reader asks of a matrix beyond its syntax, checked as soon as the
// text tells the matrix's shape, before storage of that size is obtained.
struct ReadChecks {
    // More rows or columns than this are refused.
    std::int64_t max_order = kMaxOrder;
    // A Matrix Market size line must declare a square matrix (a table's
    // shape is known only at its end, and is left to the caller).
    bool square = false;
    // When set, told the shape and the field before the reader obtains
    // storage for all of a matrix's entries: after a Matrix Market size
    // line (a coordinate file's dense matrix is made only at the end, but
    // the text cannot make it smaller), and after a table's first row when
    // the input is large enough to hold as many rows as the row has
    // entries (again, with complex storage, when a complex entry turns up
    // in such a table). It returns why the matrix cannot be held, or "" to
    // go on; a refusal ends the reading with ParseError::out_of_memory set
    // and the line that told the shape.
    std::function<std::string(std::int64_t rows, std::int64_t cols, bool is_complex)>
        before_storage;
};

// Reads a matrix in any of the formats, chosen by the first line that is
// not blank: a Matrix Market banner, or else a table. True on success; on
// failure `out` is left empty and `error` says why. More than `max_order`
// rows or columns are refused (a fuzz target passes less than kMaxOrder, to
// keep a coordinate file's dense matrix small).
bool read_matrix(TextInput& input, ParsedMatrix& out, ParseError& error,
                 std::int64_t max_order = kMaxOrder);
// The same with the checks of `checks`.
bool read_matrix(TextInput& input, ParsedMatrix& out, ParseError& error,
                 const ReadChecks& checks);

// The same for a text in memory.
bool parse_matrix(std::string_view text, ParsedMatrix& out, ParseError& error,
                  std::int64_t max_order = kMaxOrder);

// The two readers on their own (parse_matrix picks one by the banner).
bool parse_matrix_market(std::string_view text, ParsedMatrix& out, ParseError& error,
                         std::int64_t max_order = kMaxOrder);
bool parse_table(std::string_view text, ParsedMatrix& out, ParseError& error,
                 std::int64_t max_order = kMaxOrder);

// Reads one decimal real number (the syntax of a real matrix entry); false
// for anything else, including a finite number beyond the range of doubles.
bool parse_number(std::string_view token, double& value);
// The same, with the reason for a refusal: "not a number: ..." or "number
// out of the range of doubles: ...".
bool parse_number(std::string_view token, double& value, std::string& why);

// Where written text goes: a buffer that hands full chunks to `emit`.
// After a failed emit nothing more is emitted and ok() is false.
class TextSink {
public:
    virtual ~TextSink() = default;
    void put(std::string_view text);
    void put(char c) {
        if (used_ == sizeof buffer_) drain();
        buffer_[used_++] = c;
    }
    // Hands everything buffered to emit; false when anything failed.
    bool flush();
    bool ok() const { return ok_; }

protected:
    // Writes all `size` bytes; false on failure.
    virtual bool emit(const char* data, std::size_t size) = 0;

private:
    void drain();
    char buffer_[1 << 16];
    std::size_t used_ = 0;
    bool ok_ = true;
};

// A sink that collects the text in a string.
class StringSink : public TextSink {
public:
    std::string text;

protected:
    bool emit(const char* data, std::size_t size) override {
        text.append(data, size);
        return true;
    }
};

// Writes a matrix in Matrix Market array general format (real or complex),
// with every double written so that it reads back exactly.
void write_matrix_market(TextSink& sink, const MatrixView& matrix);

// The shortest decimal text that reads back as exactly `value` ("Inf",
// "-Inf" and "NaN" for the non-finite values).
std::string format_exact(double value);
// The same into `buffer` (at least 32 bytes); returns the length.
std::size_t format_exact(double value, char* buffer);

}  // namespace velmar_cli

#endif  // VELMAR_CLI_MATRIX_IO_H
