#include "cli/matrix_io.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

namespace velmar_cli {
namespace {

// The largest integer magnitude of the integer field: every integer up to
// 2^53 is a double, beyond it not every one is.
constexpr std::uint64_t kMaxExactInteger = std::uint64_t{1} << 53;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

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

// A token as messages show it: quoted, shortened when long, and with every
// byte that is not printable ASCII written as an escape (\t, \xEF, ...), so
// that a stray control character or a byte-order mark inside a line is
// visible for what it is.
std::string quoted(std::string_view token) {
    constexpr std::size_t kShown = 40;
    std::string shown = "\"";
    for (std::size_t k = 0; k < token.size() && k < kShown; ++k) {
        const unsigned char c = static_cast<unsigned char>(token[k]);
        if (c == '\t') {
            shown += "\\t";
        } else if (c == '\\' || c == '"') {
            shown += '\\';
            shown += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            static const char kHex[] = "0123456789ABCDEF";
            shown += "\\x";
            shown += kHex[c >> 4];
            shown += kHex[c & 15];
        } else {
            shown += static_cast<char>(c);
        }
    }
    if (token.size() > kShown) shown += "...";
    return shown + "\"";
}

bool is_exponent_letter(char c) { return c == 'e' || c == 'E' || c == 'd' || c == 'D'; }

// A decimal real number: [sign] (digits [. [digits]] | . digits)
// [e|E|d|D [sign] digits], or [sign] Inf / Infinity / NaN in any case. On
// success `value` holds the nearest double; a finite number too large for a
// double is refused rather than read as an infinity, one too small reads as
// the nearest subnormal or zero.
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
    std::size_t fortran_exponent = std::string_view::npos;
    if (valid && i < token.size() && is_exponent_letter(token[i])) {
        if (token[i] == 'd' || token[i] == 'D') fortran_exponent = i;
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
    // from_chars takes neither a leading '+' nor a Fortran exponent letter;
    // the syntax is checked above, so the whole of the rest is one number.
    std::string copy;
    std::string_view text = token.substr(token[0] == '+' ? 1 : 0);
    if (fortran_exponent != std::string_view::npos) {
        copy.assign(token);
        copy[fortran_exponent] = 'e';
        text = std::string_view(copy).substr(token[0] == '+' ? 1 : 0);
    }
    const char* first = text.data();
    const char* last = text.data() + text.size();
    double parsed = 0.0;
    const std::from_chars_result r = std::from_chars(first, last, parsed);
    if (r.ec == std::errc::result_out_of_range) {
        // Out of range is either overflow, which is refused, or underflow,
        // which reads as the signed zero or subnormal nearest to it.
        const std::string terminated(first, last);
        parsed = std::strtod(terminated.c_str(), nullptr);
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

// An entry of the integer field: [sign] digits, of magnitude at most 2^53.
bool parse_integer(std::string_view token, double& value, std::string& why) {
    std::size_t i = 0;
    bool negative = false;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) {
        negative = token[i] == '-';
        ++i;
    }
    if (i == token.size()) {
        why = "not an integer: " + quoted(token);
        return false;
    }
    std::uint64_t magnitude = 0;
    for (; i < token.size(); ++i) {
        if (!is_digit(token[i])) {
            why = "the integer field holds integers written in digits, not " + quoted(token);
            return false;
        }
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(token[i] - '0');
        // Checked at every digit, so the product above cannot overflow.
        if (magnitude > kMaxExactInteger) {
            why = "integer beyond 2^53 = 9007199254740992, where doubles stop holding every "
                  "integer: " +
                  quoted(token);
            return false;
        }
    }
    value = negative ? -static_cast<double>(magnitude) : static_cast<double>(magnitude);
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
        if ((rest[k] == '+' || rest[k] == '-') && !is_exponent_letter(rest[k - 1])) {
            split_at = k;
            break;
        }
    }
    std::string_view imag_text = rest;
    if (split_at != std::string_view::npos) {
        imag_text = rest.substr(split_at);
        if (!parse_real(rest.substr(0, split_at), re, why)) {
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
    error.read_error = false;
    error.out_of_memory = false;
    return false;
}

// Asks checks.before_storage whether a matrix of this shape can be held;
// when it cannot, fails with its reason at `line`.
bool storage_refused(const ReadChecks& checks, std::int64_t rows, std::int64_t cols,
                     bool is_complex, int line, ParsedMatrix& out, ParseError& error) {
    if (!checks.before_storage) return false;
    std::string why = checks.before_storage(rows, cols, is_complex);
    if (why.empty()) return false;
    fail(out, error, line, std::move(why));
    error.out_of_memory = true;
    return true;
}

// When the input stopped on a failure of its own (a read error, an
// overlong line, a NUL byte), reports it and returns true.
bool input_failed(const TextInput& input, ParsedMatrix& out, ParseError& error) {
    if (!input.failed()) return false;
    fail(out, error, input.read_error() ? 0 : input.line_number(), input.failure());
    error.read_error = input.read_error();
    return true;
}

// Skips blank lines and comment lines (starting with '%', and with '#' for
// tables); false at the end of the input or on a failure.
bool next_content_line(TextInput& input, std::string_view& line, bool hash_comments) {
    while (input.next_line(line)) {
        const std::string_view content = trim(line);
        if (content.empty() || content[0] == '%' || (hash_comments && content[0] == '#')) continue;
        return true;
    }
    return false;
}

// A non-negative integer in plain digits; false for anything else or for a
// value beyond 10^10 (far above every limit it is compared with).
bool parse_count(std::string_view token, std::int64_t& value) {
    if (token.empty() || token.size() > 10) return false;
    value = 0;
    for (char c : token) {
        if (!is_digit(c)) return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

std::string size_text(std::int64_t rows, std::int64_t cols) {
    return std::to_string(rows) + "x" + std::to_string(cols);
}

// True when the input is known to be large enough to hold `entries`
// entries (each takes at least two bytes).
bool input_can_hold(const TextInput& input, std::int64_t entries) {
    const std::uint64_t hint = input.size_hint();
    return hint != 0 && static_cast<std::uint64_t>(entries) <= hint / 2;
}

// Reserves room for `wanted` doubles when the input can hold `entries`
// entries; otherwise only a little, and the vector grows with what is read.
void reserve_for(std::vector<double>& v, std::int64_t entries, std::int64_t wanted,
                 const TextInput& input) {
    if (input_can_hold(input, entries)) {
        v.reserve(static_cast<std::size_t>(wanted));
    } else {
        v.reserve(static_cast<std::size_t>(std::min<std::int64_t>(wanted, 1 << 16)));
    }
}

enum class Symmetry { general, symmetric, skew_symmetric, hermitian };
enum class Field { real, integer, complex, pattern };

struct Banner {
    bool coordinate = false;
    Field field = Field::real;
    Symmetry symmetry = Symmetry::general;
};

bool parse_banner(std::string_view line, int number, Banner& banner, ParsedMatrix& out,
                  ParseError& error) {
    std::vector<std::string_view> tokens;
    split(line, tokens);
    if (tokens.empty() || !equals_ignoring_case(tokens[0], "%%MatrixMarket")) {
        return fail(out, error, number, "not a Matrix Market banner");
    }
    if (tokens.size() != 5) {
        return fail(out, error, number,
                    "the banner must read %%MatrixMarket matrix FORMAT FIELD SYMMETRY");
    }
    if (!equals_ignoring_case(tokens[1], "matrix")) {
        return fail(out, error, number, "unsupported Matrix Market object " + quoted(tokens[1]));
    }
    if (equals_ignoring_case(tokens[2], "coordinate")) {
        banner.coordinate = true;
    } else if (!equals_ignoring_case(tokens[2], "array")) {
        return fail(out, error, number, "unsupported Matrix Market format " + quoted(tokens[2]));
    }
    if (equals_ignoring_case(tokens[3], "complex")) {
        banner.field = Field::complex;
    } else if (equals_ignoring_case(tokens[3], "real") || equals_ignoring_case(tokens[3], "double")) {
        banner.field = Field::real;
    } else if (equals_ignoring_case(tokens[3], "integer")) {
        banner.field = Field::integer;
    } else if (equals_ignoring_case(tokens[3], "pattern") && banner.coordinate) {
        banner.field = Field::pattern;
    } else {
        return fail(out, error, number,
                    "unsupported Matrix Market field " + quoted(tokens[3]) +
                        (equals_ignoring_case(tokens[3], "pattern")
                             ? " (a pattern has no values to store in array format)"
                             : ""));
    }
    if (equals_ignoring_case(tokens[4], "general")) {
        banner.symmetry = Symmetry::general;
    } else if (equals_ignoring_case(tokens[4], "symmetric")) {
        banner.symmetry = Symmetry::symmetric;
    } else if (equals_ignoring_case(tokens[4], "skew-symmetric") &&
               banner.field != Field::pattern) {
        banner.symmetry = Symmetry::skew_symmetric;
    } else if (equals_ignoring_case(tokens[4], "hermitian") && banner.field == Field::complex) {
        banner.symmetry = Symmetry::hermitian;
    } else {
        return fail(out, error, number,
                    "unsupported Matrix Market symmetry " + quoted(tokens[4]) + " for the " +
                        std::string(tokens[3]) + " field");
    }
    return true;
}

// Reads one value of the banner's field from tokens[first...]: one number,
// two for complex, none for a pattern (which stands for 1).
bool parse_value(const Banner& banner, const std::vector<std::string_view>& tokens,
                 std::size_t first, double& x, double& y, std::string& why) {
    y = 0.0;
    switch (banner.field) {
        case Field::pattern:
            x = 1.0;
            return true;
        case Field::integer:
            return parse_integer(tokens[first], x, why);
        case Field::real:
            return parse_real(tokens[first], x, why);
        case Field::complex:
            return parse_real(tokens[first], x, why) && parse_real(tokens[first + 1], y, why);
    }
    return false;
}

std::size_t value_tokens(Field field) {
    return field == Field::pattern ? 0 : field == Field::complex ? 2 : 1;
}

// The diagonal entries a symmetry allows: zero for skew-symmetric, real for
// hermitian. Empty when the entry is fine, else the complaint.
std::string diagonal_complaint(Symmetry symmetry, double x, double y) {
    if (symmetry == Symmetry::skew_symmetric && (x != 0.0 || y != 0.0)) {
        return "a skew-symmetric matrix has a zero diagonal, but this diagonal entry is not "
               "zero";
    }
    if (symmetry == Symmetry::hermitian && y != 0.0) {
        return "a hermitian matrix has a real diagonal, but this diagonal entry has an "
               "imaginary part";
    }
    return {};
}

// Array format: the entries in column-major order over the stored part.
bool read_array_entries(TextInput& input, const Banner& banner, std::int64_t rows,
                        std::int64_t cols, ParsedMatrix& out, ParseError& error) {
    const Symmetry symmetry = banner.symmetry;
    const bool is_complex = banner.field == Field::complex;
    // How many entries the file holds: all of them, or one triangle.
    std::int64_t stored = rows * cols;
    if (symmetry == Symmetry::symmetric || symmetry == Symmetry::hermitian) {
        stored = rows * (rows + 1) / 2;
    } else if (symmetry == Symmetry::skew_symmetric) {
        stored = rows * (rows - (rows > 0 ? 1 : 0)) / 2;
    }
    const std::int64_t full = rows * cols;
    std::vector<double> re;
    std::vector<double> im;
    reserve_for(re, stored, full, input);
    if (is_complex) reserve_for(im, stored, full, input);

    // The row and column of the next stored entry.
    std::int64_t i = symmetry == Symmetry::skew_symmetric ? 1 : 0;
    std::int64_t j = 0;
    std::string_view line;
    std::vector<std::string_view> tokens;
    std::string why;
    const std::size_t expected_tokens = value_tokens(banner.field);
    while (next_content_line(input, line, false)) {
        if (static_cast<std::int64_t>(re.size()) == stored) {
            return fail(out, error, input.line_number(),
                        "more entries than the declared size " + size_text(rows, cols) +
                            " holds");
        }
        split(line, tokens);
        if (tokens.size() != expected_tokens) {
            return fail(out, error, input.line_number(),
                        is_complex ? "a complex entry is two numbers, its real and imaginary "
                                     "parts, on one line"
                                   : "one entry per line expected, found " +
                                         std::to_string(tokens.size()));
        }
        double x = 0.0;
        double y = 0.0;
        if (!parse_value(banner, tokens, 0, x, y, why)) {
            return fail(out, error, input.line_number(), why);
        }
        if (i == j) {
            const std::string complaint = diagonal_complaint(symmetry, x, y);
            if (!complaint.empty()) return fail(out, error, input.line_number(), complaint);
        }
        re.push_back(x);
        if (is_complex) im.push_back(y);
        ++i;
        if (i == rows) {
            ++j;
            i = symmetry == Symmetry::general          ? 0
                : symmetry == Symmetry::skew_symmetric ? j + 1
                                                       : j;
        }
    }
    if (input_failed(input, out, error)) return false;
    if (static_cast<std::int64_t>(re.size()) < stored) {
        return fail(out, error, input.end_line_number(),
                    "the input ends after " + std::to_string(re.size()) + " of " +
                        std::to_string(stored) + " entries");
    }

    if (symmetry != Symmetry::general) {
        // Spread the stored lower triangle over the full matrix in place:
        // column k's stored part moves to rows k (or k + 1) ... n-1 of
        // column k, from the last column back, so that no column
        // overwrites one not yet moved; then the upper triangle is filled
        // from the lower one.
        const std::size_t n = static_cast<std::size_t>(rows);
        const std::size_t skip = symmetry == Symmetry::skew_symmetric ? 1 : 0;
        re.resize(n * n, 0.0);
        if (is_complex) im.resize(n * n, 0.0);
        for (std::size_t k = n; k-- > 0;) {
            const std::size_t length = n - k - skip;
            const std::size_t from = k * (n - skip) - (k == 0 ? 0 : k * (k - 1) / 2);
            const std::size_t to = k * n + k + skip;
            std::memmove(re.data() + to, re.data() + from, length * sizeof(double));
            if (is_complex) std::memmove(im.data() + to, im.data() + from, length * sizeof(double));
        }
        const double sign = symmetry == Symmetry::skew_symmetric ? -1.0 : 1.0;
        const double imag_sign = symmetry == Symmetry::hermitian ? -sign : sign;
        for (std::size_t col = 0; col < n; ++col) {
            for (std::size_t row = 0; row < col; ++row) {
                re[row + col * n] = sign * re[col + row * n];
                if (is_complex) im[row + col * n] = imag_sign * im[col + row * n];
            }
            if (skip == 1) {
                re[col + col * n] = 0.0;
                if (is_complex) im[col + col * n] = 0.0;
            }
        }
    }
    out.rows = static_cast<int>(rows);
    out.cols = static_cast<int>(cols);
    out.is_complex = is_complex;
    out.re = std::move(re);
    out.im = std::move(im);
    return true;
}

// Coordinate format: "i j value" lines in any order, gathered first and
// placed in a dense matrix once the count is complete.
bool read_coordinate_entries(TextInput& input, const Banner& banner, std::int64_t rows,
                             std::int64_t cols, std::int64_t declared, ParsedMatrix& out,
                             ParseError& error) {
    const Symmetry symmetry = banner.symmetry;
    const bool is_complex = banner.field == Field::complex;
    struct Entry {
        std::int32_t i, j;
        double x, y;
    };
    std::vector<Entry> entries;
    {
        const std::uint64_t hint = input.size_hint();
        // Each entry line takes at least four bytes ("1 1\n").
        const std::int64_t backed =
            hint != 0 ? std::min<std::int64_t>(declared, static_cast<std::int64_t>(hint / 4))
                      : std::min<std::int64_t>(declared, 1 << 16);
        entries.reserve(static_cast<std::size_t>(backed));
    }
    std::string_view line;
    std::vector<std::string_view> tokens;
    std::string why;
    const std::size_t expected_tokens = 2 + value_tokens(banner.field);
    while (next_content_line(input, line, false)) {
        if (static_cast<std::int64_t>(entries.size()) == declared) {
            return fail(out, error, input.line_number(),
                        "more entries than the " + std::to_string(declared) +
                            " the size line declares");
        }
        split(line, tokens);
        if (tokens.size() != expected_tokens) {
            return fail(out, error, input.line_number(),
                        "an entry line holds the row, the column" +
                            std::string(banner.field == Field::pattern ? ""
                                        : is_complex ? ", the real and the imaginary part"
                                                     : " and the value") +
                            ": " + std::to_string(expected_tokens) + " items, found " +
                            std::to_string(tokens.size()));
        }
        std::int64_t i = 0;
        std::int64_t j = 0;
        if (!parse_count(tokens[0], i) || !parse_count(tokens[1], j) || i < 1 || j < 1 ||
            i > rows || j > cols) {
            return fail(out, error, input.line_number(),
                        "the row and column of an entry are integers from 1 to " +
                            std::to_string(rows) + " and from 1 to " + std::to_string(cols) +
                            ", not " + quoted(tokens[0]) + " and " + quoted(tokens[1]));
        }
        double x = 0.0;
        double y = 0.0;
        if (!parse_value(banner, tokens, 2, x, y, why)) {
            return fail(out, error, input.line_number(), why);
        }
        if (i == j) {
            const std::string complaint = diagonal_complaint(symmetry, x, y);
            if (!complaint.empty()) return fail(out, error, input.line_number(), complaint);
        }
        entries.push_back({static_cast<std::int32_t>(i - 1), static_cast<std::int32_t>(j - 1), x, y});
    }
    if (input_failed(input, out, error)) return false;
    if (static_cast<std::int64_t>(entries.size()) < declared) {
        return fail(out, error, input.end_line_number(),
                    "the input ends after " + std::to_string(entries.size()) + " of " +
                        std::to_string(declared) + " entries");
    }

    const std::size_t r = static_cast<std::size_t>(rows);
    std::vector<double> re(r * static_cast<std::size_t>(cols), 0.0);
    std::vector<double> im(is_complex ? re.size() : 0, 0.0);
    const double sign = symmetry == Symmetry::skew_symmetric ? -1.0 : 1.0;
    const double imag_sign = symmetry == Symmetry::hermitian ? -sign : sign;
    for (const Entry& e : entries) {
        const std::size_t at = static_cast<std::size_t>(e.i) + static_cast<std::size_t>(e.j) * r;
        re[at] += e.x;
        if (is_complex) im[at] += e.y;
        if (symmetry != Symmetry::general && e.i != e.j) {
            const std::size_t mirror =
                static_cast<std::size_t>(e.j) + static_cast<std::size_t>(e.i) * r;
            re[mirror] += sign * e.x;
            if (is_complex) im[mirror] += imag_sign * e.y;
        }
    }
    out.rows = static_cast<int>(rows);
    out.cols = static_cast<int>(cols);
    out.is_complex = is_complex;
    out.re = std::move(re);
    out.im = std::move(im);
    return true;
}

bool read_matrix_market_from(TextInput& input, ParsedMatrix& out, ParseError& error,
                             const ReadChecks& checks) {
    const std::int64_t max_order = checks.max_order;
    out = ParsedMatrix{};
    std::string_view line;
    // The banner is the first line that is not blank.
    bool have_banner = false;
    while (input.next_line(line)) {
        if (!trim(line).empty()) {
            have_banner = true;
            break;
        }
    }
    if (input_failed(input, out, error)) return false;
    if (!have_banner) return fail(out, error, 1, "empty input");
    Banner banner;
    if (!parse_banner(line, input.line_number(), banner, out, error)) return false;

    // The size line follows the comments.
    if (!next_content_line(input, line, false)) {
        if (input_failed(input, out, error)) return false;
        return fail(out, error, input.end_line_number(), "the size line is missing");
    }
    const int size_line = input.line_number();
    std::vector<std::string_view> tokens;
    split(line, tokens);
    std::int64_t rows = 0;
    std::int64_t cols = 0;
    std::int64_t declared = 0;
    const std::size_t expected = banner.coordinate ? 3 : 2;
    if (tokens.size() != expected || !parse_count(tokens[0], rows) ||
        !parse_count(tokens[1], cols) || (banner.coordinate && !parse_count(tokens[2], declared))) {
        return fail(out, error, size_line,
                    banner.coordinate
                        ? "the size line must hold the row, column and entry counts, three "
                          "non-negative integers"
                        : "the size line must hold the row and column counts, two non-negative "
                          "integers");
    }
    if (rows > max_order || cols > max_order) {
        return fail(out, error, size_line,
                    "the declared size " + size_text(rows, cols) +
                        " is above the largest order the command handles, " +
                        std::to_string(max_order) +
                        (banner.coordinate ? " (a coordinate file is read into a dense matrix)"
                                           : ""));
    }
    if (banner.symmetry != Symmetry::general && rows != cols) {
        return fail(out, error, size_line,
                    "a symmetric, skew-symmetric or hermitian matrix must be square");
    }
    if (checks.square && rows != cols) {
        return fail(out, error, size_line,
                    "the size line declares a " + size_text(rows, cols) +
                        " matrix, but A must be square");
    }
    if (storage_refused(checks, rows, cols, banner.field == Field::complex, size_line, out,
                        error)) {
        return false;
    }
    if (banner.coordinate) {
        if (declared > rows * cols) {
            return fail(out, error, size_line,
                        "the size line declares " + std::to_string(declared) +
                            " entries, more than a " + size_text(rows, cols) + " matrix holds");
        }
        return read_coordinate_entries(input, banner, rows, cols, declared, out, error);
    }
    return read_array_entries(input, banner, rows, cols, out, error);
}

// Transposes a rows x cols row-major array into column-major order: in
// place when square, through a second array otherwise.
void to_column_major(std::vector<double>& v, std::size_t rows, std::size_t cols) {
    if (rows == cols) {
        constexpr std::size_t kTile = 32;  // swap tile pairs for locality
        for (std::size_t i0 = 0; i0 < rows; i0 += kTile) {
            for (std::size_t j0 = i0; j0 < rows; j0 += kTile) {
                for (std::size_t i = i0; i < std::min(i0 + kTile, rows); ++i) {
                    for (std::size_t j = std::max(j0, i + 1); j < std::min(j0 + kTile, rows); ++j) {
                        std::swap(v[i * rows + j], v[j * rows + i]);
                    }
                }
            }
        }
        return;
    }
    std::vector<double> t(v.size());
    for (std::size_t i = 0; i < rows; ++i) {
        for (std::size_t j = 0; j < cols; ++j) t[i + j * rows] = v[i * cols + j];
    }
    v = std::move(t);
}

bool read_table_from(TextInput& input, ParsedMatrix& out, ParseError& error,
                     const ReadChecks& checks) {
    const std::int64_t max_order = checks.max_order;
    out = ParsedMatrix{};
    std::string_view line;
    std::vector<std::string_view> tokens;
    // Entries row by row as read; transposed into column-major at the end.
    std::vector<double> re;
    std::vector<double> im;
    bool is_complex = false;
    std::int64_t cols = -1;
    std::int64_t rows = 0;
    int first_row_line = 0;
    // The order of the square the storage was reserved for; 0 when it
    // grows with what is read.
    std::int64_t reserved_order = 0;
    std::string why;
    while (next_content_line(input, line, true)) {
        split(line, tokens);
        if (cols < 0) {
            const std::int64_t order = static_cast<std::int64_t>(tokens.size());
            if (order > max_order) {
                return fail(out, error, input.line_number(),
                            "more than " + std::to_string(max_order) +
                                " columns, the largest order the command handles");
            }
            // A table is meant to be square: room for as many rows as
            // columns when the input can hold them.
            const std::int64_t square = order * order;
            if (input_can_hold(input, square)) {
                if (storage_refused(checks, order, order, false, input.line_number(), out, error)) {
                    return false;
                }
                reserved_order = order;
            }
            reserve_for(re, square, square, input);
        }
        if (rows == max_order) {
            return fail(out, error, input.line_number(),
                        "more than " + std::to_string(max_order) +
                            " rows, the largest order the command handles");
        }
        // Entries first, so that stray text is named as such rather than
        // counted as extra entries.
        for (std::string_view token : tokens) {
            double x = 0.0;
            double y = 0.0;
            bool imaginary = false;
            if (!parse_table_entry(token, x, y, imaginary, why)) {
                return fail(out, error, input.line_number(), why);
            }
            if (imaginary && !is_complex) {
                if (reserved_order > 0 &&
                    storage_refused(checks, reserved_order, reserved_order, true,
                                    input.line_number(), out, error)) {
                    return false;
                }
                is_complex = true;
                im.reserve(re.capacity());
                im.assign(re.size(), 0.0);
            }
            re.push_back(x);
            if (is_complex) im.push_back(y);
        }
        if (cols < 0) {
            cols = static_cast<std::int64_t>(tokens.size());
            first_row_line = input.line_number();
        } else if (static_cast<std::int64_t>(tokens.size()) != cols) {
            return fail(out, error, input.line_number(),
                        "this row has " + std::to_string(tokens.size()) +
                            (tokens.size() == 1 ? " entry" : " entries") + ", but line " +
                            std::to_string(first_row_line) + " has " + std::to_string(cols));
        }
        ++rows;
    }
    if (input_failed(input, out, error)) return false;
    if (rows == 0) return fail(out, error, 0, "the input holds no matrix entries");

    const std::size_t r = static_cast<std::size_t>(rows);
    const std::size_t c = static_cast<std::size_t>(cols);
    to_column_major(re, r, c);
    if (is_complex) to_column_major(im, r, c);
    out.rows = static_cast<int>(rows);
    out.cols = static_cast<int>(cols);
    out.is_complex = is_complex;
    out.re = std::move(re);
    out.im = std::move(im);
    return true;
}

}  // namespace

bool read_matrix(TextInput& input, ParsedMatrix& out, ParseError& error,
                 std::int64_t max_order) {
    ReadChecks checks;
    checks.max_order = max_order;
    return read_matrix(input, out, error, checks);
}

bool read_matrix(TextInput& input, ParsedMatrix& out, ParseError& error,
                 const ReadChecks& checks) {
    out = ParsedMatrix{};
    // The first line that is not blank decides.
    std::string_view line;
    while (input.next_line(line)) {
        const std::string_view content = trim(line);
        if (content.empty()) continue;
        input.unread_line();
        constexpr std::string_view kBanner = "%%MatrixMarket";
        if (equals_ignoring_case(content.substr(0, kBanner.size()), kBanner)) {
            return read_matrix_market_from(input, out, error, checks);
        }
        return read_table_from(input, out, error, checks);
    }
    if (input_failed(input, out, error)) return false;
    return fail(out, error, 0, "the input holds no matrix entries");
}

bool parse_matrix(std::string_view text, ParsedMatrix& out, ParseError& error,
                  std::int64_t max_order) {
    TextInput input(text);
    return read_matrix(input, out, error, max_order);
}

bool parse_matrix_market(std::string_view text, ParsedMatrix& out, ParseError& error,
                         std::int64_t max_order) {
    TextInput input(text);
    ReadChecks checks;
    checks.max_order = max_order;
    return read_matrix_market_from(input, out, error, checks);
}

bool parse_table(std::string_view text, ParsedMatrix& out, ParseError& error,
                 std::int64_t max_order) {
    TextInput input(text);
    ReadChecks checks;
    checks.max_order = max_order;
    return read_table_from(input, out, error, checks);
}

bool parse_number(std::string_view token, double& value, std::string& why) {
    return parse_real(token, value, why);
}

bool parse_number(std::string_view token, double& value) {
    std::string why;
    return parse_real(token, value, why);
}

// ---- Writing -----------------------------------------------------------------

void TextSink::drain() {
    if (ok_ && used_ > 0) ok_ = emit(buffer_, used_);
    used_ = 0;
}

void TextSink::put(std::string_view text) {
    while (!text.empty()) {
        if (used_ == sizeof buffer_) drain();
        const std::size_t room = std::min(text.size(), sizeof buffer_ - used_);
        std::memcpy(buffer_ + used_, text.data(), room);
        used_ += room;
        text.remove_prefix(room);
    }
}

bool TextSink::flush() {
    drain();
    return ok_;
}

std::size_t format_exact(double value, char* buffer) {
    if (std::isnan(value)) {
        std::memcpy(buffer, "NaN", 3);
        return 3;
    }
    if (std::isinf(value)) {
        if (value < 0) {
            std::memcpy(buffer, "-Inf", 4);
            return 4;
        }
        std::memcpy(buffer, "Inf", 3);
        return 3;
    }
    const std::to_chars_result r = std::to_chars(buffer, buffer + 32, value);
    return static_cast<std::size_t>(r.ptr - buffer);
}

std::string format_exact(double value) {
    char buffer[32];
    return std::string(buffer, format_exact(value, buffer));
}

void write_matrix_market(TextSink& sink, const MatrixView& matrix) {
    sink.put(matrix.im != nullptr ? "%%MatrixMarket matrix array complex general\n"
                                  : "%%MatrixMarket matrix array real general\n");
    sink.put(std::to_string(matrix.rows) + " " + std::to_string(matrix.cols) + "\n");
    const std::size_t count =
        static_cast<std::size_t>(matrix.rows) * static_cast<std::size_t>(matrix.cols);
    char buffer[80];
    for (std::size_t k = 0; k < count; ++k) {
        std::size_t used = format_exact(matrix.re[k], buffer);
        if (matrix.im != nullptr) {
            buffer[used++] = ' ';
            used += format_exact(matrix.im[k], buffer + used);
        }
        buffer[used++] = '\n';
        sink.put(std::string_view(buffer, used));
    }
}

}  // namespace velmar_cli
