// velmar: block diagonalization of a square matrix from the command line.
//
// The command is a host of the velmar module: it loads the module shared
// library, hands the matrix (and the bound or the block sizes) to
// gwFunction through the reference host, and prints the block sizes, B and
// T together with the figures that tell how good they are.
//
// Memory: A is read straight into the host array the module takes, T and B
// are used where the module left them, and each figure needs at most one
// n-by-n scratch array, so a run holds at most about five n-by-n arrays at
// once (the module's own four during the call, included).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <complex>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/figures.h"
#include "cli/matrix_io.h"
#include "cli/output_files.h"
#include "cli/text_input.h"
#include "refhost/progress_line.h"
#include "refhost/reference_host.h"

#ifndef VELMAR_VERSION
#define VELMAR_VERSION "unknown"
#endif
#ifndef VELMAR_INSTALL_LIBDIR
#define VELMAR_INSTALL_LIBDIR "lib"
#endif

namespace {

using velmar_cli::MatrixView;
using velmar_cli::ParsedMatrix;
using cplx = std::complex<double>;

constexpr int kExitError = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "Usage: velmar [--bound X | --blocks S1,S2,...] [--summary] [--quiet] [--output DIR] "
    "[--format short|long|exact] [--module PATH] [FILE | -]\n"
    "   or: velmar --help | -h | --version\n"
    "\n"
    "Block-diagonalizes the square matrix A read from FILE ('-' reads standard\n"
    "input): computes T and B = inv(T)*A*T with B block diagonal, and prints the\n"
    "block sizes, B and T, the scaled residual\n"
    "||A*T - T*B||_1 / (n*||A||_1*||T||_1*eps), LAPACK's estimate of the\n"
    "condition number of T and the eigenvalues of each block. Without FILE it\n"
    "works on a built-in 6x6 example with 1x1 and 2x2 blocks and a cluster of\n"
    "close eigenvalues.\n"
    "\n"
    "Input (the first line that is not blank tells the format):\n"
    "  Matrix Market array files (\"%%MatrixMarket matrix array real general\",\n"
    "  one entry per line, column by column; fields real, integer and complex;\n"
    "  general, symmetric, skew-symmetric and hermitian storage); Matrix Market\n"
    "  coordinate files (fields real, integer, complex and pattern, read into a\n"
    "  dense matrix; an entry given twice is summed); or a plain table with one\n"
    "  row per line and entries separated by blanks, as Octave's\n"
    "  save -ascii -double writes it. Table entries may be complex: 1+2i,\n"
    "  3-0.5i, -2i (i or j). Numbers may carry a Fortran exponent (1.0D+00).\n"
    "  Lines may end in LF, CR LF or CR; a UTF-8 byte-order mark is skipped.\n"
    "  At most 32768 rows and columns, and 4194304 bytes on one line.\n"
    "\n"
    "Options:\n"
    "  --bound X          the bound of the automatic mode (default 1/sqrt(eps) =\n"
    "                     2^26 = 67108864; inf for none). It limits each step of\n"
    "                     the decoupling: the entries of every elementary\n"
    "                     transformation are at most sqrt(X) in magnitude. It\n"
    "                     does not bound cond(T), which can be far larger: the\n"
    "                     printed estimate of cond(T) is marked when it exceeds X.\n"
    "  --blocks S1,S2,... prescribed block sizes, from the top left down; A must be\n"
    "                     quasi upper triangular (upper triangular when complex).\n"
    "                     The first size is passed on as given: the first block is\n"
    "                     what the others leave. --blocks= gives an empty list.\n"
    "  --summary          print the sizes, the figures and the eigenvalues of\n"
    "                     each block, but not B and T\n"
    "  --quiet            no progress line (on a terminal, standard error shows\n"
    "                     the stage running and the time each stage took)\n"
    "  --output DIR       also write T.mtx, B.mtx and blocks.mtx (Matrix Market,\n"
    "                     exact digits) into DIR, creating it if needed; the three\n"
    "                     files replace earlier ones together or not at all\n"
    "  --format F         how numbers are printed: short (5 significant digits,\n"
    "                     the default), long (16 digits) or exact (the shortest\n"
    "                     digits that read back as the same double)\n"
    "  --module PATH      the velmar module library to load (default: libvelmar.so\n"
    "                     beside this command, or in the library folder beside\n"
    "                     its folder, such as ../lib)\n"
    "  -h, --help         print this text and exit\n"
    "  --version          print the version and exit\n"
    "  --                 end of the options: the next argument is the file\n"
    "\n"
    "An option's value follows it (--bound 10) or an equals sign (--bound=10).\n"
    "Each option may be given once; --bound and --blocks exclude each other.\n"
    "\n"
    "Exit status: 0 on success (also when a warning was printed), 1 when the\n"
    "module, the input or the output reports an error (\"velmar:Category:\n"
    "message\" on standard error), 2 for a usage error.\n";

// The built-in example: A = S*D*inv(S) with a unimodular integer S and D
// holding the eigenvalue 4, the complex pair 1 +- 2i, a Jordan block for
// the double eigenvalue 2 (a cluster no well-conditioned T can split) and
// -3. Rows as written.
const double kExample[6][6] = {
    {-5, -1, 9, 5, -5, -6}, {-9, 3, 9, 5, -5, -6}, {-4, -3, 8, 7, -5, -6},
    {-5, 0, 5, 8, -5, -6},  {-2, -2, 2, 7, -3, -5}, {-5, 0, 5, 6, -5, -4},
};

enum class Format { short_digits, long_digits, exact };

struct Options {
    std::optional<double> bound;
    bool have_blocks = false;
    std::vector<double> blocks;
    std::string output_dir;
    Format format = Format::short_digits;
    std::string module_path;
    std::string input;  // empty: the built-in example
    bool summary = false;
    bool quiet = false;
    bool help = false;
    bool version = false;
};

struct UsageError {
    std::string message;
};

// Failures of the command itself, printed as "velmar:Category: message".
struct CommandError {
    std::string identifier;
    std::string message;
};

std::vector<std::string_view> split_commas(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        parts.push_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                            : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return parts;
}

double parse_bound(std::string_view value) {
    double x = 0.0;
    std::string why;
    if (!velmar_cli::parse_number(value, x, why)) {
        if (why.rfind("number out of the range", 0) == 0) {
            throw UsageError{"--bound " + std::string(value) +
                             " is beyond the largest double (about 1.8e308); write inf for no "
                             "bound"};
        }
        throw UsageError{"--bound needs a number, not '" + std::string(value) + "'"};
    }
    if (std::isnan(x)) {
        throw UsageError{"--bound needs a number, not NaN; write inf for no bound"};
    }
    return x;
}

Options parse_options(int argc, char** argv) {
    Options options;
    bool only_files = false;
    bool have_input = false;
    std::vector<std::string> seen;
    for (int k = 1; k < argc; ++k) {
        std::string_view arg = argv[k];
        if (only_files || arg == "-" || arg.empty() || arg[0] != '-') {
            if (arg.empty()) throw UsageError{"an empty file name was given"};
            if (have_input) throw UsageError{"more than one input file given"};
            options.input = std::string(arg);
            have_input = true;
            continue;
        }
        if (arg == "--") {
            only_files = true;
            continue;
        }
        // --help and --version act at once: what follows them is not looked at.
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            return options;
        }
        if (arg == "--version") {
            options.version = true;
            return options;
        }
        // --name value or --name=value.
        std::string_view name = arg;
        std::optional<std::string_view> value;
        if (const std::size_t eq = arg.find('='); eq != std::string_view::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        const bool takes_value = name == "--bound" || name == "--blocks" ||
                                 name == "--output" || name == "--format" ||
                                 name == "--module";
        if (!takes_value && name != "--summary" && name != "--quiet") {
            throw UsageError{"unknown option " + std::string(name)};
        }
        if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
            throw UsageError{"option " + std::string(name) + " is given more than once"};
        }
        seen.emplace_back(name);
        if (name == "--summary" || name == "--quiet") {
            if (value) throw UsageError{std::string(name) + " takes no value"};
            (name == "--summary" ? options.summary : options.quiet) = true;
            continue;
        }
        if (!value) {
            if (k + 1 >= argc) throw UsageError{"option " + std::string(name) + " needs a value"};
            value = std::string_view(argv[++k]);
        }
        if (name == "--bound") {
            options.bound = parse_bound(*value);
        } else if (name == "--blocks") {
            options.have_blocks = true;
            if (!value->empty()) {
                for (std::string_view part : split_commas(*value)) {
                    double x = 0.0;
                    if (!velmar_cli::parse_number(part, x)) {
                        throw UsageError{"--blocks needs numbers separated by commas, not '" +
                                         std::string(*value) + "'"};
                    }
                    options.blocks.push_back(x);
                }
            }
        } else if (name == "--output") {
            if (value->empty()) throw UsageError{"--output needs a directory"};
            options.output_dir = std::string(*value);
        } else if (name == "--format") {
            if (*value == "short") {
                options.format = Format::short_digits;
            } else if (*value == "long") {
                options.format = Format::long_digits;
            } else if (*value == "exact") {
                options.format = Format::exact;
            } else {
                throw UsageError{"--format is short, long or exact, not '" +
                                 std::string(*value) + "'"};
            }
        } else {
            if (value->empty()) throw UsageError{"--module needs a path"};
            options.module_path = std::string(*value);
        }
    }
    if (options.bound && options.have_blocks) {
        throw UsageError{
            "--bound and --blocks cannot be combined: the bound applies only when the "
            "block sizes are left to the automatic mode"};
    }
    return options;
}

// ---- Input -------------------------------------------------------------------

ParsedMatrix built_in_example() {
    ParsedMatrix m;
    m.rows = 6;
    m.cols = 6;
    m.re.resize(36);
    for (int i = 0; i < 6; ++i) {
        for (int j = 0; j < 6; ++j) m.re[i + 6 * j] = kExample[i][j];
    }
    return m;
}

// Closes a descriptor this command opened.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd > 2) ::close(fd);
    }
};

ParsedMatrix read_input(const std::string& path) {
    const std::string shown = path == "-" ? "standard input" : "'" + path + "'";
    Descriptor d;
    if (path == "-") {
        d.fd = 0;
    } else {
        d.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (d.fd < 0) {
            throw CommandError{"velmar:InputFile",
                               "cannot open " + shown + ": " + std::strerror(errno)};
        }
    }
    struct stat info;
    std::uint64_t size_hint = 0;
    if (::fstat(d.fd, &info) == 0) {
        if (S_ISDIR(info.st_mode)) {
            throw CommandError{"velmar:InputFile", "cannot read " + shown + ": it is a directory"};
        }
        if (S_ISREG(info.st_mode)) size_hint = static_cast<std::uint64_t>(info.st_size);
    }
    ParsedMatrix m;
    velmar_cli::ParseError error;
    try {
        velmar_cli::TextInput text(d.fd, size_hint);
        if (velmar_cli::read_matrix(text, m, error)) return m;
    } catch (const std::bad_alloc&) {
        throw CommandError{"velmar:OutOfMemory",
                           "out of memory while reading " + shown +
                               " (a dense n-by-n matrix takes 8*n^2 bytes, 16*n^2 when complex)"};
    }
    if (error.read_error) {
        throw CommandError{"velmar:InputFile", "cannot read " + shown + ": " + error.message};
    }
    std::string where = shown;
    if (error.line > 0) where += ", line " + std::to_string(error.line);
    throw CommandError{"velmar:InputFile", where + ": " + error.message};
}

// ---- Numbers and layout ------------------------------------------------------

std::string format_real(double x, Format format) {
    if (x == 0.0) return "0";  // exact zeros stand out from rounding noise
    if (format == Format::exact || !std::isfinite(x)) return velmar_cli::format_exact(x);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format == Format::short_digits ? "%.5g" : "%.16g", x);
    return buffer;
}

std::string format_entry(double re, double im, bool is_complex, Format format) {
    if (!is_complex) return format_real(re, format);
    std::string s = format_real(re, format);
    const bool negative = std::signbit(im) && !std::isnan(im);
    s += negative ? " - " : " + ";
    s += format_real(negative ? -im : im, format);
    s += "i";
    return s;
}

// Prints a matrix with right-aligned columns, in groups of columns that fit
// an 80-character line. Each entry is formatted once to measure its column
// and once more to print it, so no text of the whole matrix is kept.
void print_matrix(velmar_cli::TextSink& os, const char* name, const MatrixView& m,
                  Format format) {
    os.put(name);
    os.put(" =");
    if (m.rows == 0 || m.cols == 0) {
        os.put(" [](" + std::to_string(m.rows) + "x" + std::to_string(m.cols) + ")\n\n");
        return;
    }
    os.put('\n');
    const std::size_t rows = static_cast<std::size_t>(m.rows);
    const std::size_t cols = static_cast<std::size_t>(m.cols);
    auto text = [&](std::size_t i, std::size_t j) {
        const std::size_t at = i + j * rows;
        return format_entry(m.re[at], m.im ? m.im[at] : 0.0, m.im != nullptr, format);
    };
    std::vector<std::size_t> width(cols, 0);
    for (std::size_t j = 0; j < cols; ++j) {
        for (std::size_t i = 0; i < rows; ++i) width[j] = std::max(width[j], text(i, j).size());
    }
    constexpr std::size_t kLine = 80;
    std::size_t first = 0;
    while (first < cols) {
        std::size_t last = first;
        std::size_t used = width[first] + 3;
        while (last + 1 < cols && used + width[last + 1] + 3 <= kLine) {
            ++last;
            used += width[last] + 3;
        }
        if (first != 0 || last + 1 != cols) {
            os.put(first == last ? " Column " + std::to_string(first + 1)
                                 : " Columns " + std::to_string(first + 1) + " to " +
                                       std::to_string(last + 1));
            os.put(":\n");
        }
        for (std::size_t i = 0; i < rows; ++i) {
            for (std::size_t j = first; j <= last; ++j) {
                const std::string s = text(i, j);
                os.put(std::string(width[j] + 3 - s.size(), ' '));
                os.put(s);
            }
            os.put('\n');
        }
        os.put('\n');
        first = last + 1;
    }
}

// The diagonal blocks of B as the mode made them: the automatic mode's list,
// or for prescribed sizes every processed element (all but the first,
// truncated toward zero, zeros skipped) with the first block taking what
// they leave.
std::vector<int> block_partition(int n, bool prescribed, const std::vector<double>& sizes) {
    std::vector<int> blocks;
    if (!prescribed) {
        for (double s : sizes) blocks.push_back(static_cast<int>(s));
        return blocks;
    }
    int used = 0;
    std::vector<int> rest;
    for (std::size_t k = 1; k < sizes.size(); ++k) {
        const int s = static_cast<int>(std::trunc(sizes[k]));
        if (s > 0) {
            rest.push_back(s);
            used += s;
        }
    }
    if (n - used > 0) blocks.push_back(n - used);
    blocks.insert(blocks.end(), rest.begin(), rest.end());
    return blocks;
}

MatrixView view_of(const hxArray* array) {
    MatrixView m;
    m.rows = array->get_dimensions()[0];
    m.cols = hxGetN(array);
    m.re = static_cast<const double*>(array->real_data);
    m.im = static_cast<const double*>(array->imag_data);
    return m;
}

// ---- Progress -------------------------------------------------------------------

// The progress line on standard error (refhost/progress_line.h), shown while
// the command works when standard error is a terminal and --quiet is not
// given: reading, the module's stages, the figures, writing, each with its
// time. A ticker thread keeps the running stage's time current while the
// main thread is inside the module or a library routine. Ctrl-C erases the
// line before it ends the command, as it would have anyway.
class Progress {
public:
    explicit Progress(bool shown) {
        if (!shown) return;
        line_ = std::make_unique<refhost::ProgressLine>(STDERR_FILENO);
        struct sigaction handler {};
        handler.sa_handler = [](int signal_number) {
            const char clear[] = "\r\033[K";
            const ssize_t ignored = ::write(STDERR_FILENO, clear, sizeof clear - 1);
            (void)ignored;
            ::signal(signal_number, SIG_DFL);
            ::raise(signal_number);
        };
        sigemptyset(&handler.sa_mask);
        handler.sa_flags = SA_RESETHAND;
        ::sigaction(SIGINT, &handler, nullptr);
        ::sigaction(SIGTERM, &handler, nullptr);
        ticker_ = std::thread([this] {
            std::unique_lock<std::mutex> lock(mutex_);
            while (!stopping_) {
                stop_.wait_for(lock, std::chrono::milliseconds(200));
                if (!stopping_) line_->redraw();
            }
        });
    }

    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    ~Progress() { finish(); }

    void begin(const char* stage) {
        if (line_) line_->begin(stage);
    }

    void report(std::int32_t stage, double fraction) {
        if (line_) line_->report(stage, fraction);
    }

    // Erases the line before other text goes to the terminal; the next
    // stage shows it again.
    void erase() {
        if (line_) line_->erase();
    }

    // Stops the ticker and erases the line for good.
    void finish() {
        if (!line_) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        stop_.notify_all();
        if (ticker_.joinable()) ticker_.join();
        line_->finish();
        line_.reset();
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
    }

private:
    std::unique_ptr<refhost::ProgressLine> line_;
    std::thread ticker_;
    std::mutex mutex_;
    std::condition_variable stop_;
    bool stopping_ = false;
};

// ---- The module ------------------------------------------------------------------

std::string executable_directory() {
    std::vector<char> buffer(4096);
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (length <= 0) return ".";
    return std::filesystem::path(std::string(buffer.data(), static_cast<std::size_t>(length)))
        .parent_path()
        .string();
}

std::string find_module(const Options& options) {
    if (!options.module_path.empty()) return options.module_path;
    const std::filesystem::path here = executable_directory();
    const std::filesystem::path candidates[] = {
        here / "libvelmar.so", here / ".." / VELMAR_INSTALL_LIBDIR / "libvelmar.so",
        here / ".." / "lib" / "libvelmar.so"};
    for (const auto& candidate : candidates) {
        std::error_code ec;
        if (std::filesystem::exists(candidate, ec)) return candidate.string();
    }
    throw CommandError{"velmar:ModuleNotFound",
                       "libvelmar.so is neither beside the velmar command nor in ../" +
                           std::string(VELMAR_INSTALL_LIBDIR) + "; give its path with --module"};
}

// The figures printed after the matrices.
struct Figures {
    double residual = 0.0;
    double condition = 0.0;
    std::vector<int> partition;
    std::vector<std::vector<cplx>> eigenvalues;  // per block
};

Figures compute_figures(const MatrixView& A, const MatrixView& T, const MatrixView& B,
                        bool prescribed, const std::vector<double>& sizes) {
    Figures f;
    try {
        const int n = A.cols;
        f.residual = velmar_cli::scaled_residual(A, T, B);
        f.condition = velmar_cli::condition_estimate(T);
        const std::vector<int> partition = block_partition(n, prescribed, sizes);
        int start = 0;
        for (int size : partition) {
            if (size <= 0 || start + size > n) break;
            f.partition.push_back(size);
            f.eigenvalues.push_back(velmar_cli::block_eigenvalues(B, start, size));
            start += size;
        }
    } catch (const std::bad_alloc&) {
        throw CommandError{"velmar:OutOfMemory",
                           "out of memory while computing the residual, the condition "
                           "estimate and the eigenvalues"};
    }
    return f;
}

// Prints "head item1<sep> item2<sep> ... itemN" and a line end; a list that
// does not fit an 80-character line goes on in lines indented by four.
void put_wrapped(velmar_cli::TextSink& os, const std::string& head,
                 const std::vector<std::string>& items, const char* separator) {
    constexpr std::size_t kLine = 80;
    std::string line = head;
    for (std::size_t k = 0; k < items.size(); ++k) {
        const std::string item = " " + items[k] + (k + 1 < items.size() ? separator : "");
        if (k > 0 && line.size() + item.size() > kLine) {
            os.put(line);
            os.put('\n');
            line = "   ";
        }
        line += item;
    }
    os.put(line);
    os.put('\n');
}

void print_results(velmar_cli::TextSink& os, const Options& options, const MatrixView& A,
                   const MatrixView& T, const MatrixView& B, const std::vector<double>& sizes,
                   const Figures& f) {
    os.put("A: " + std::to_string(A.rows) + "x" + std::to_string(A.cols) +
           (A.im != nullptr ? " complex" : " real") + ", " +
           (options.input.empty()    ? std::string("the built-in example")
            : options.input == "-" ? std::string("from standard input")
                                   : "from " + options.input) +
           "\n");
    const double default_bound = 1.0 / std::sqrt(DBL_EPSILON);
    const double bound = options.bound ? *options.bound : default_bound;
    if (options.have_blocks) {
        os.put("Mode: prescribed block sizes\n");
    } else {
        // mb03rd keeps the entries of each elementary transformation at
        // most sqrt(bound) in magnitude; the product of those
        // transformations, T, is not bounded by it.
        os.put("Mode: automatic, bound " +
               (options.bound ? format_real(bound, Format::exact)
                              : "1/sqrt(eps) = " + format_real(bound, Format::exact)) +
               " (limits each step, not cond(T))\n");
    }
    std::vector<std::string> size_items;
    for (double s : sizes) size_items.push_back(format_real(s, Format::exact));
    if (size_items.empty()) size_items.push_back("(none)");
    os.put("\n");
    put_wrapped(os, "Block sizes:", size_items, "");
    os.put("\n");
    if (!options.summary) {
        print_matrix(os, "B", B, options.format);
        print_matrix(os, "T", T, options.format);
    }

    char line[160];
    std::snprintf(line, sizeof line, "%.3g", f.residual);
    os.put(std::string("Scaled residual ||A*T - T*B||_1 / (n*||A||_1*||T||_1*eps): ") + line +
           "\n");
    std::snprintf(line, sizeof line, "%.4g", f.condition);
    os.put(std::string("Condition number of T (1-norm, LAPACK estimate):        ") + line);
    if (!options.have_blocks && f.condition > bound) {
        os.put(", above the bound " + format_real(bound, Format::exact));
    }
    os.put("\n");

    os.put("\nEigenvalues of each block:\n");
    int start = 0;
    for (std::size_t b = 0; b < f.partition.size(); ++b) {
        const int size = f.partition[b];
        std::string text = "  block " + std::to_string(b + 1) + " (" +
                           (size == 1 ? "row " + std::to_string(start + 1)
                                      : "rows " + std::to_string(start + 1) + "-" +
                                            std::to_string(start + size)) +
                           "):";
        std::vector<std::string> values;
        for (const cplx& w : f.eigenvalues[b]) {
            values.push_back(format_entry(w.real(), w.imag(), w.imag() != 0.0, options.format));
        }
        put_wrapped(os, text, values, ",");
        start += size;
    }
    if (f.partition.empty()) os.put("  (none)\n");
}

int run(const Options& options, Progress& progress) {
    if (!options.input.empty()) progress.begin("reading");
    ParsedMatrix parsed = options.input.empty() ? built_in_example() : read_input(options.input);

    const std::string module_path = find_module(options);
    std::optional<refhost::Module> module;
    try {
        module.emplace(module_path);
    } catch (const std::runtime_error& e) {
        throw CommandError{"velmar:ModuleNotFound", e.what()};
    }

    // A goes to the module as a host array; the parsed copy is released
    // before the call, so that only the host array stays.
    refhost::ArrayPtr a;
    try {
        a = parsed.is_complex ? refhost::make_complex(parsed.rows, parsed.cols, parsed.re, parsed.im)
                              : refhost::make_real(parsed.rows, parsed.cols, parsed.re);
    } catch (const std::bad_alloc&) {
        throw CommandError{"velmar:OutOfMemory", "out of memory while handing A to the module"};
    }
    parsed = ParsedMatrix{};

    // The inputs: A, then the bound (or an empty placeholder when block
    // sizes follow), then the block sizes as one column.
    std::vector<const hxArray*> inputs{a.get()};
    refhost::ArrayPtr second;
    refhost::ArrayPtr third;
    if (options.have_blocks) {
        second = refhost::make_real(0, 0);
        third = refhost::make_real(static_cast<std::int32_t>(options.blocks.size()), 1,
                                   options.blocks);
        inputs.push_back(second.get());
        inputs.push_back(third.get());
    } else if (options.bound) {
        second = refhost::make_scalar(*options.bound);
        inputs.push_back(second.get());
    }

    const refhost::Outcome outcome = module->call(
        3, inputs, [&progress](std::int32_t stage, double fraction) { progress.report(stage, fraction); });
    if (!outcome.warnings.empty()) progress.erase();
    for (const refhost::Warning& w : outcome.warnings) {
        std::cerr << "warning: " << w.identifier << ": " << w.message << "\n";
    }
    if (outcome.failed) {
        throw CommandError{outcome.error_identifier, outcome.error_message};
    }
    if (outcome.results.size() < 3 || !outcome.results[0] || !outcome.results[1] ||
        !outcome.results[2]) {
        throw CommandError{"velmar:UnexpectedFailure", "the module returned fewer than three results"};
    }
    const MatrixView A = view_of(a.get());
    const MatrixView T = view_of(outcome.results[0].get());
    const MatrixView B = view_of(outcome.results[1].get());
    const MatrixView S = view_of(outcome.results[2].get());
    const std::vector<double> sizes(S.re, S.re + static_cast<std::size_t>(S.rows) *
                                                    static_cast<std::size_t>(S.cols));

    progress.begin("figures");
    const Figures figures = compute_figures(A, T, B, options.have_blocks, sizes);
    // Standard output on the same terminal would mix with the line.
    if (::isatty(STDOUT_FILENO)) {
        progress.finish();
    } else {
        progress.begin("writing");
    }
    velmar_cli::FdSink out(STDOUT_FILENO);
    print_results(out, options, A, T, B, sizes, figures);
    if (!out.flush()) {
        throw CommandError{"velmar:OutputFile", "cannot write standard output: " + out.reason()};
    }

    if (!options.output_dir.empty()) {
        std::string why;
        if (!velmar_cli::write_result_files(options.output_dir,
                                            {{"T.mtx", T}, {"B.mtx", B}, {"blocks.mtx", S}},
                                            why)) {
            throw CommandError{"velmar:OutputFile", why};
        }
    }
    return 0;
}

// Prints text that is all of the command's output (the help, the version).
int print_only(std::string_view text) {
    velmar_cli::FdSink out(STDOUT_FILENO);
    out.put(text);
    if (!out.flush()) {
        std::cerr << "velmar:OutputFile: cannot write standard output: " << out.reason() << "\n";
        return kExitError;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        options = parse_options(argc, argv);
    } catch (const UsageError& e) {
        std::cerr << "velmar:Usage: " << e.message << "\nTry 'velmar --help'.\n";
        return kExitUsage;
    }
    if (options.help) return print_only(kUsage);
    if (options.version) return print_only("velmar " VELMAR_VERSION "\n");
    Progress progress(!options.quiet && ::isatty(STDERR_FILENO));
    try {
        const int status = run(options, progress);
        progress.finish();
        return status;
    } catch (const CommandError& e) {
        progress.finish();
        std::cerr << e.identifier << ": " << e.message << "\n";
        return kExitError;
    } catch (const std::bad_alloc&) {
        progress.finish();
        std::cerr << "velmar:OutOfMemory: Out of memory.\n";
        return kExitError;
    } catch (const std::exception& e) {
        progress.finish();
        std::cerr << "velmar:UnexpectedFailure: " << e.what() << "\n";
        return kExitError;
    }
}
