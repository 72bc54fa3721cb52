// libFuzzer target: arbitrary text through the command-line tool's matrix
// readers. Besides the sanitizers' reports (and libFuzzer's -malloc_limit_mb
// for a reader that allocates far beyond the text's size), a finding is:
//  - an accepted matrix whose storage does not match its shape;
//  - a refused text that leaves anything in the output or gives no reason;
//  - an accepted matrix that does not read back exactly after writing it
//    in Matrix Market format;
//  - a text that reads differently from a descriptor in small chunks (so
//    that line ends and byte-order marks fall across reads) than from
//    memory;
//  - a number that parse_number accepts but format_exact does not write
//    back exactly.
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "cli/matrix_io.h"
#include "cli/text_input.h"

namespace {

// The largest order the target accepts: a coordinate file's dense matrix of
// this order stays far below the malloc limit the fuzz stage sets.
constexpr std::int64_t kFuzzMaxOrder = 1000;

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "velmar fuzz finding: %s\n", what);
    std::abort();
}

bool same_value(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::memcmp(&a, &b, sizeof a) == 0;  // -0.0 must stay -0.0
}

bool same_matrix(const velmar_cli::ParsedMatrix& a, const velmar_cli::ParsedMatrix& b) {
    if (a.rows != b.rows || a.cols != b.cols || a.is_complex != b.is_complex) return false;
    if (a.re.size() != b.re.size() || a.im.size() != b.im.size()) return false;
    for (std::size_t k = 0; k < a.re.size(); ++k) {
        if (!same_value(a.re[k], b.re[k])) return false;
    }
    for (std::size_t k = 0; k < a.im.size(); ++k) {
        if (!same_value(a.im[k], b.im[k])) return false;
    }
    return true;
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
    if (e.read_error) finding("a text in memory reported a read error");
    if (m.rows != 0 || m.cols != 0 || m.is_complex || !m.re.empty() || !m.im.empty()) {
        finding("refusal left data in the output");
    }
}

using Reader = bool (*)(std::string_view, velmar_cli::ParsedMatrix&, velmar_cli::ParseError&,
                        std::int64_t);

void run_reader(Reader read, std::string_view text, bool round_trip) {
    velmar_cli::ParsedMatrix m;
    velmar_cli::ParseError e;
    if (!read(text, m, e, kFuzzMaxOrder)) {
        check_refusal(m, e);
        return;
    }
    check_shape(m);
    if (!round_trip) return;
    velmar_cli::StringSink written;
    velmar_cli::write_matrix_market(written, velmar_cli::view_of(m));
    written.flush();
    velmar_cli::ParsedMatrix back;
    velmar_cli::ParseError back_error;
    if (!velmar_cli::parse_matrix(written.text, back, back_error)) {
        std::fprintf(stderr, "line %d: %s\n", back_error.line, back_error.message.c_str());
        finding("written matrix refused on reading back");
    }
    if (back.rows != m.rows || back.cols != m.cols || back.is_complex != m.is_complex) {
        finding("written matrix reads back with another shape");
    }
    if (!same_matrix(m, back)) finding("an entry changed by writing and reading");
}

// The text through a pipe, read `chunk` bytes at a time, must give what the
// text in memory gives.
void compare_with_descriptor(std::string_view text, std::size_t chunk) {
    int ends[2];
    if (pipe(ends) != 0) return;
    // The fuzz stage keeps inputs far below a pipe's capacity.
    const ssize_t wrote = write(ends[1], text.data(), text.size());
    close(ends[1]);
    if (wrote != static_cast<ssize_t>(text.size())) {
        close(ends[0]);
        return;
    }
    velmar_cli::ParsedMatrix from_memory;
    velmar_cli::ParseError memory_error;
    const bool memory_ok =
        velmar_cli::parse_matrix(text, from_memory, memory_error, kFuzzMaxOrder);
    velmar_cli::ParsedMatrix from_pipe;
    velmar_cli::ParseError pipe_error;
    velmar_cli::TextInput input(ends[0], 0, chunk);
    const bool pipe_ok = velmar_cli::read_matrix(input, from_pipe, pipe_error, kFuzzMaxOrder);
    close(ends[0]);
    if (memory_ok != pipe_ok) finding("the text reads differently from a descriptor");
    if (!memory_ok && (memory_error.line != pipe_error.line ||
                       memory_error.message != pipe_error.message)) {
        std::fprintf(stderr, "memory: line %d: %s\npipe: line %d: %s\n", memory_error.line,
                     memory_error.message.c_str(), pipe_error.line, pipe_error.message.c_str());
        finding("a refusal differs between memory and a descriptor");
    }
    if (memory_ok && !same_matrix(from_memory, from_pipe)) {
        finding("a matrix differs between memory and a descriptor");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    run_reader(velmar_cli::parse_matrix, text, true);
    run_reader(velmar_cli::parse_matrix_market, text, false);
    run_reader(velmar_cli::parse_table, text, false);
    if (size <= 16384) compare_with_descriptor(text, 1 + size % 7);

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
