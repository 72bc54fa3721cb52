#include "cli/matrix_io.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <system_error>

namespace velmar_cli {
namespace {

// The largest order the command handles: the module's own limit on n is
// far above what fits in memory, so this only keeps int arithmetic safe.
constexpr std::int64_t kMaxDimension = std::numeric_limits<std::int32_t>::max();

// Walks a text line by line, counting lines from 1; a trailing '\r' is
// dropped so that files with DOS line ends read the same.
class LineReader {
public:
    explicit LineReader(std::string_view text) : text_(text) {}

    bool next(std::string_view& line) {
        if (pos_ >= text_.size()) return false;
        const std::size_t end = text_.find('\n', pos_);
        const std::size_t stop = end == std::string_view::npos ? text_.size() : end;
        line = text_.substr(pos_, stop - pos_);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        pos_ = end == std::string_view::npos ? text_.size() : end + 1;
        ++number_;
        return true;
    }
    int number() const { return number_; }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
    int number_ = 0;
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

// Splits a line at blanks and tabs.
void split(std::string_view line, std::vector<std::string_view>& tokens) {
    tokens.clear();
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_blank(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !is_blank(line[i])) ++i;
        if (i > start) tokens.push_back(line.substr(start, i - start));
    }
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Shortens long tokens in messages so that an error about a huge line does
// not repeat it whole.
std::string quoted(std::string_view token) {
    constexpr std::size_t kShown = 40;
    std::string shown(token.substr(0, kShown));
    for (char& c : shown) {
        if (!std::isprint(static_cast<unsigned char>(c))) c = '?';
    }
    if (token.size() > kShown) shown += "...";
    return "\"" + shown + "\"";
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal real number: [sign] (digits [. [digits]] | . digits) [e [sign]
// digits], or [sign] Inf / Infinity / NaN in any case. On success `value`
// holds the nearest double; a finite number too large for a double is
// refused rather than read as an infinity.
bool parse_real(std::string_view token, double& value, std::string& why) {
    std::size_t i = 0;
    bool negative = false;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) {
        negative = token[i] == '-';
        ++i;
    }
    const std::string_view body = token.substr(i);
    if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
        value = negative ? -std::numeric_limits<double>::infinity()
                         : std::numeric_limits<double>::infinity();
        return true;
    }
    if (equals_ignoring_case(body, "nan")) {
        value = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    std::size_t digits = 0;
    while (i < token.size() && is_digit(token[i])) ++i, ++digits;
    if (i < token.size() && token[i] == '.') {
        ++i;
        while (i < token.size() && is_digit(token[i])) ++i, ++digits;
    }
    bool valid = digits > 0;
    if (valid && i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
        ++i;
        if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
        std::size_t exponent_digits = 0;
        while (i < token.size() && is_digit(token[i])) ++i, ++exponent_digits;
        valid = exponent_digits > 0;
    }
    if (!valid || i != token.size()) {
        why = "not a number: " + quoted(token);
        return false;
    }
    // from_chars takes no leading '+'; the syntax is checked above, so the
    // whole of the rest is one number.
    const char* first = token.data() + (token[0] == '+' ? 1 : 0);
    const char* last = token.data() + token.size();
    double parsed = 0.0;
    const std::from_chars_result r = std::from_chars(first, last, parsed);
    if (r.ec == std::errc::result_out_of_range) {
        // Out of range is either overflow, which is refused, or underflow,
        // which reads as the signed zero or subnormal nearest to it.
        const std::string copy(first, last);
        parsed = std::strtod(copy.c_str(), nullptr);
        if (std::isinf(parsed)) {
            why = "number out of the range of doubles: " + quoted(token);
            return false;
        }
    } else if (r.ec != std::errc() || r.ptr != last) {
        why = "not a number: " + quoted(token);
        return false;
    }
    value = parsed;
    return true;
}

// A table entry: a real number, or a complex one written a+bi, a-bi or bi
// (with i or j; the coefficient may be left out, as in 2+i). `imaginary`
// tells whether the entry was written as complex.
bool parse_table_entry(std::string_view token, double& re, double& im, bool& imaginary,
                       std::string& why) {
    re = 0.0;
    im = 0.0;
    imaginary = false;
    const char last = token.empty() ? '\0' : token.back();
    if (last != 'i' && last != 'j' && last != 'I' && last != 'J') {
        return parse_real(token, re, why);
    }
    // "inf" and "nan" end in other letters, so a final i or j always marks
    // the imaginary unit.
    imaginary = true;
    const std::string_view rest = token.substr(0, token.size() - 1);
    // The imaginary part starts at the last sign that is neither the first
    // character nor an exponent's sign.
    std::size_t split_at = std::string_view::npos;
    for (std::size_t k = rest.size(); k-- > 1;) {
        if ((rest[k] == '+' || rest[k] == '-') && rest[k - 1] != 'e' && rest[k - 1] != 'E') {
            split_at = k;
            break;
        }
    }
    std::string_view real_text;
    std::string_view imag_text = rest;
    if (split_at != std::string_view::npos) {
        real_text = rest.substr(0, split_at);
        imag_text = rest.substr(split_at);
        if (!parse_real(real_text, re, why)) {
            why = "not a number: " + quoted(token);
            return false;
        }
    }
    if (imag_text.empty() || imag_text == "+" || imag_text == "-") {
        im = imag_text == "-" ? -1.0 : 1.0;
        return true;
    }
    if (!parse_real(imag_text, im, why)) {
        why = "not a number: " + quoted(token);
        return false;
    }
    return true;
}

bool fail(ParsedMatrix& out, ParseError& error, int line, std::string message) {
    out = ParsedMatrix{};
    error.line = line;
    error.message = std::move(message);
    return false;
}

// A non-negative integer of at most kMaxDimension, in plain digits.
bool parse_dimension(std::string_view token, std::int64_t& value) {
    if (token.empty() || token.size() > 10) return false;
    value = 0;
    for (char c : token) {
        if (!is_digit(c)) return false;
        value = value * 10 + (c - '0');
    }
    return value <= kMaxDimension;
}

enum class Symmetry { general, symmetric, skew_symmetric, hermitian };

}  // namespace

bool parse_matrix_market(std::string_view text, ParsedMatrix& out, ParseError& error) {
    out = ParsedMatrix{};
    LineReader lines(text);
    std::string_view line;
    std::vector<std::string_view> tokens;

    if (!lines.next(line)) return fail(out, error, 1, "empty input");
    split(line, tokens);
    if (tokens.empty() || tokens[0] != "%%MatrixMarket") {
        return fail(out, error, 1, "not a Matrix Market banner");
    }
    if (tokens.size() != 5) {
        return fail(out, error, 1,
                    "the banner must read %%MatrixMarket matrix array FIELD SYMMETRY");
    }
    if (!equals_ignoring_case(tokens[1], "matrix")) {
        return fail(out, error, 1, "unsupported Matrix Market object " + quoted(tokens[1]));
    }
    if (equals_ignoring_case(tokens[2], "coordinate")) {
        return fail(out, error, 1,
                    "the coordinate (sparse) format is not supported; write the matrix in "
                    "array format");
    }
    if (!equals_ignoring_case(tokens[2], "array")) {
        return fail(out, error, 1, "unsupported Matrix Market format " + quoted(tokens[2]));
    }
    bool is_complex = false;
    if (equals_ignoring_case(tokens[3], "complex")) {
        is_complex = true;
    } else if (!equals_ignoring_case(tokens[3], "real") &&
               !equals_ignoring_case(tokens[3], "double") &&
               !equals_ignoring_case(tokens[3], "integer")) {
        return fail(out, error, 1, "unsupported Matrix Market field " + quoted(tokens[3]));
    }
    Symmetry symmetry;
    if (equals_ignoring_case(tokens[4], "general")) {
        symmetry = Symmetry::general;
    } else if (equals_ignoring_case(tokens[4], "symmetric")) {
        symmetry = Symmetry::symmetric;
    } else if (equals_ignoring_case(tokens[4], "skew-symmetric")) {
        symmetry = Symmetry::skew_symmetric;
    } else if (equals_ignoring_case(tokens[4], "hermitian") && is_complex) {
        symmetry = Symmetry::hermitian;
    } else {
        return fail(out, error, 1, "unsupported Matrix Market symmetry " + quoted(tokens[4]));
    }

    // The size line follows the comments.
    bool have_size = false;
    while (lines.next(line)) {
        const std::string_view content = trim(line);
        if (content.empty() || content[0] == '%') continue;
        have_size = true;
        break;
    }
    if (!have_size) return fail(out, error, lines.number(), "the size line is missing");
    const int size_line = lines.number();
    split(line, tokens);
    std::int64_t rows = 0;
    std::int64_t cols = 0;
    if (tokens.size() != 2 || !parse_dimension(tokens[0], rows) ||
        !parse_dimension(tokens[1], cols)) {
        return fail(out, error, size_line,
                    "the size line must hold the row and column counts, two non-negative "
                    "integers");
    }
    if (symmetry != Symmetry::general && rows != cols) {
        return fail(out, error, size_line, "a symmetric or hermitian matrix must be square");
    }

    // How many entries the file holds: all of them, or one triangle.
    std::int64_t stored = rows * cols;
    if (symmetry == Symmetry::symmetric || symmetry == Symmetry::hermitian) {
        stored = rows * (rows + 1) / 2;
    } else if (symmetry == Symmetry::skew_symmetric) {
        stored = rows * (rows - (rows > 0 ? 1 : 0)) / 2;
    }
    // Every entry takes at least two characters (a digit and a line end),
    // so a declared size beyond that is a truncated or mistaken file, and is
    // refused before any storage is made for it.
    const std::int64_t full = rows * cols;
    if (stored > static_cast<std::int64_t>(text.size() / 2) ||
        full > 2 * static_cast<std::int64_t>(text.size()) + 64) {
        return fail(out, error, size_line,
                    "the declared size " + std::to_string(rows) + "x" + std::to_string(cols) +
                        " needs more entries than the input holds");
    }

    std::vector<double> re(static_cast<std::size_t>(full), 0.0);
    std::vector<double> im(is_complex ? static_cast<std::size_t>(full) : 0, 0.0);
    // Position k of the stored sequence -> (i, j), column by column over the
    // stored part.
    std::int64_t i = 0;
    std::int64_t j = 0;
    if (symmetry == Symmetry::skew_symmetric) i = 1;
    std::int64_t count = 0;
    std::string why;
    const std::size_t expected_tokens = is_complex ? 2 : 1;
    while (lines.next(line)) {
        const std::string_view content = trim(line);
        if (content.empty() || content[0] == '%') continue;
        if (count == stored) {
            return fail(out, error, lines.number(),
                        "more entries than the declared size " + std::to_string(rows) + "x" +
                            std::to_string(cols) + " holds");
        }
        split(line, tokens);
        if (tokens.size() != expected_tokens) {
            return fail(out, error, lines.number(),
                        is_complex ? "a complex entry is two numbers, its real and imaginary "
                                     "parts, on one line"
                                   : "one entry per line expected, found " +
                                         std::to_string(tokens.size()));
        }
        double x = 0.0;
        double y = 0.0;
        if (!parse_real(tokens[0], x, why) || (is_complex && !parse_real(tokens[1], y, why))) {
            return fail(out, error, lines.number(), why);
        }
        const std::size_t at = static_cast<std::size_t>(i + j * rows);
        re[at] = x;
        if (is_complex) im[at] = y;
        if (i != j) {
            const std::size_t mirror = static_cast<std::size_t>(j + i * rows);
            switch (symmetry) {
                case Symmetry::general:
                    break;
                case Symmetry::symmetric:
                    re[mirror] = x;
                    if (is_complex) im[mirror] = y;
                    break;
                case Symmetry::skew_symmetric:
                    re[mirror] = -x;
                    if (is_complex) im[mirror] = -y;
                    break;
                case Symmetry::hermitian:
                    re[mirror] = x;
                    im[mirror] = -y;
                    break;
            }
        }
        ++count;
        // Next stored position.
        ++i;
        if (i == rows) {
            ++j;
            i = symmetry == Symmetry::general          ? 0
                : symmetry == Symmetry::skew_symmetric ? j + 1
                                                       : j;
        }
    }
    if (count < stored) {
        return fail(out, error, lines.number() + (text.empty() || text.back() == '\n' ? 1 : 0),
                    "the input ends after " + std::to_string(count) + " of " +
                        std::to_string(stored) + " entries");
    }
    out.rows = static_cast<int>(rows);
    out.cols = static_cast<int>(cols);
    out.is_complex = is_complex;
    out.re = std::move(re);
    out.im = std::move(im);
    return true;
}

bool parse_table(std::string_view text, ParsedMatrix& out, ParseError& error) {
    out = ParsedMatrix{};
    LineReader lines(text);
    std::string_view line;
    std::vector<std::string_view> tokens;
    // Entries row by row as read; transposed into column-major at the end.
    std::vector<double> re;
    std::vector<double> im;
    bool is_complex = false;
    std::int64_t cols = -1;
    std::int64_t rows = 0;
    int first_row_line = 0;
    std::string why;
    while (lines.next(line)) {
        const std::string_view content = trim(line);
        if (content.empty() || content[0] == '#' || content[0] == '%') continue;
        split(line, tokens);
        // Entries first, so that stray text is named as such rather than
        // counted as extra entries.
        for (std::string_view token : tokens) {
            double x = 0.0;
            double y = 0.0;
            bool imaginary = false;
            if (!parse_table_entry(token, x, y, imaginary, why)) {
                return fail(out, error, lines.number(), why);
            }
            if (imaginary && !is_complex) {
                is_complex = true;
                im.assign(re.size(), 0.0);
            }
            re.push_back(x);
            if (is_complex) im.push_back(y);
        }
        if (cols < 0) {
            cols = static_cast<std::int64_t>(tokens.size());
            first_row_line = lines.number();
            if (cols > kMaxDimension) return fail(out, error, lines.number(), "too many columns");
        } else if (static_cast<std::int64_t>(tokens.size()) != cols) {
            return fail(out, error, lines.number(),
                        "this row has " + std::to_string(tokens.size()) +
                            (tokens.size() == 1 ? " entry" : " entries") + ", but line " +
                            std::to_string(first_row_line) + " has " + std::to_string(cols));
        }
        ++rows;
        if (rows > kMaxDimension) {
            return fail(out, error, lines.number(), "too many rows");
        }
    }
    if (rows == 0) return fail(out, error, 0, "the input holds no matrix entries");

    ParsedMatrix result;
    result.rows = static_cast<int>(rows);
    result.cols = static_cast<int>(cols);
    result.is_complex = is_complex;
    const std::size_t r = static_cast<std::size_t>(rows);
    const std::size_t c = static_cast<std::size_t>(cols);
    result.re.resize(r * c);
    if (is_complex) result.im.resize(r * c);
    for (std::size_t i = 0; i < r; ++i) {
        for (std::size_t j = 0; j < c; ++j) {
            result.re[i + j * r] = re[i * c + j];
            if (is_complex) result.im[i + j * r] = im[i * c + j];
        }
    }
    out = std::move(result);
    return true;
}

bool parse_number(std::string_view token, double& value) {
    std::string why;
    return parse_real(token, value, why);
}

bool parse_matrix(std::string_view text, ParsedMatrix& out, ParseError& error) {
    // The banner decides; leading blank lines do not hide it.
    std::size_t start = 0;
    while (start < text.size() &&
           (is_blank(text[start]) || text[start] == '\n' || text[start] == '\r')) {
        ++start;
    }
    if (text.substr(start).rfind("%%MatrixMarket", 0) == 0) {
        if (start != 0) {
            // Keep line numbers right: report against the original text.
            std::size_t newlines = 0;
            for (std::size_t k = 0; k < start; ++k) newlines += text[k] == '\n';
            if (!parse_matrix_market(text.substr(start), out, error)) {
                if (error.line > 0) error.line += static_cast<int>(newlines);
                return false;
            }
            return true;
        }
        return parse_matrix_market(text, out, error);
    }
    return parse_table(text, out, error);
}

std::string format_exact(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-Inf" : "Inf";
    char buffer[64];
    const std::to_chars_result r = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, r.ptr);
}

void write_matrix_market(std::ostream& os, const ParsedMatrix& matrix) {
    os << "%%MatrixMarket matrix array " << (matrix.is_complex ? "complex" : "real")
       << " general\n";
    os << matrix.rows << ' ' << matrix.cols << '\n';
    const std::size_t count =
        static_cast<std::size_t>(matrix.rows) * static_cast<std::size_t>(matrix.cols);
    for (std::size_t k = 0; k < count; ++k) {
        os << format_exact(matrix.re[k]);
        if (matrix.is_complex) os << ' ' << format_exact(matrix.im[k]);
        os << '\n';
    }
}

}  // namespace velmar_cli
