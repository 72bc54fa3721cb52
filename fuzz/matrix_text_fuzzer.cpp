// libFuzzer target: arbitrary text through the command-line tool's matrix
// readers. Besides the sanitizers' reports (and libFuzzer's -malloc_limit_mb
// for a reader that allocates far beyond the text's size), a finding is:
//  - an accepted matrix whose storage does not match its shape;
//  - a refused text that leaves anything in the output or gives no reason;
//  - an accepted matrix that does not read back exactly after writing it
//    in Matrix Market format;
//  - a number that parse_number accepts but format_exact does not write
//    back exactly.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>

#include "cli/matrix_io.h"

namespace {

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "velmar fuzz finding: %s\n", what);
    std::abort();
}

bool same_value(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::memcmp(&a, &b, sizeof a) == 0;  // -0.0 must stay -0.0
}

void check_shape(const velmar_cli::ParsedMatrix& m) {
    if (m.rows < 0 || m.cols < 0) finding("negative dimension");
    const std::size_t count = static_cast<std::size_t>(m.rows) * static_cast<std::size_t>(m.cols);
    if (m.re.size() != count) finding("real data does not match the shape");
    if (m.is_complex ? m.im.size() != count : !m.im.empty()) {
        finding("imaginary data does not match the complexity");
    }
}

void check_refusal(const velmar_cli::ParsedMatrix& m, const velmar_cli::ParseError& e) {
    if (e.message.empty()) finding("refusal without a reason");
    if (e.line < 0) finding("refusal at a negative line");
    if (m.rows != 0 || m.cols != 0 || m.is_complex || !m.re.empty() || !m.im.empty()) {
        finding("refusal left data in the output");
    }
}

using Reader = bool (*)(std::string_view, velmar_cli::ParsedMatrix&, velmar_cli::ParseError&);

void run_reader(Reader read, std::string_view text, bool round_trip) {
    velmar_cli::ParsedMatrix m;
    velmar_cli::ParseError e;
    if (!read(text, m, e)) {
        check_refusal(m, e);
        return;
    }
    check_shape(m);
    if (!round_trip) return;
    std::ostringstream written;
    velmar_cli::write_matrix_market(written, m);
    velmar_cli::ParsedMatrix back;
    velmar_cli::ParseError back_error;
    if (!velmar_cli::parse_matrix(written.str(), back, back_error)) {
        std::fprintf(stderr, "line %d: %s\n", back_error.line, back_error.message.c_str());
        finding("written matrix refused on reading back");
    }
    if (back.rows != m.rows || back.cols != m.cols || back.is_complex != m.is_complex) {
        finding("written matrix reads back with another shape");
    }
    for (std::size_t k = 0; k < m.re.size(); ++k) {
        if (!same_value(m.re[k], back.re[k])) finding("real entry changed by writing and reading");
    }
    for (std::size_t k = 0; k < m.im.size(); ++k) {
        if (!same_value(m.im[k], back.im[k])) finding("imaginary entry changed by writing and reading");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    run_reader(velmar_cli::parse_matrix, text, true);
    run_reader(velmar_cli::parse_matrix_market, text, false);
    run_reader(velmar_cli::parse_table, text, false);

    double value = 0;
    if (size <= 64 && velmar_cli::parse_number(text, value)) {
        double back = 0;
        if (!velmar_cli::parse_number(velmar_cli::format_exact(value), back)) {
            finding("format_exact wrote a number parse_number refuses");
        }
        if (!same_value(value, back)) finding("format_exact did not write the value exactly");
    }
    return 0;
}
