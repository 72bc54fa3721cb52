// velmar: block diagonalization of a square matrix from the command line.
//
// The command is a host of the velmar module: it loads the module shared
// library, hands the matrix (and the bound or the block sizes) to
// gwFunction through the reference host, and prints the block sizes, B and
// T together with the figures that tell how good they are.
//
// Memory: T and B are used where the module left them, and each figure
// needs at most one n-by-n scratch array, so a run holds at most A and the
// module's peak (three more n-by-n arrays for real data, four for complex
// data). That peak is compared with what the system can give as soon as
// the input tells A's order, before A itself is allocated (run_peak_bytes).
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

#include "analysis/analysis.h"
#include "cli/analysis_host.h"
#include "cli/matrix_io.h"
#include "cli/output_files.h"
#include "cli/svg_picture.h"
#include "cli/text_input.h"
#include "refhost/progress_line.h"
#include "refhost/reference_host.h"
#include "refhost/system_memory.h"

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
    "Usage: velmar [--bound X | --blocks S1,S2,... | --limit-condition X | --split-by-region REGION] "
    "[--order KEY[,descend]] [--modal-coordinates BFILE,CFILE[,DFILE]] [--plot FILE.svg] [--summary] "
    "[--quiet] [--output DIR] [--format short|long|exact] [--module PATH] [FILE | -]\n"
    "   or: velmar --help | -h | --version\n"
    "\n"
    "Block-diagonalizes the square matrix A read from FILE ('-' reads standard\n"
    "input): computes T and B = inv(T)*A*T with B block diagonal, and prints the\n"
    "block sizes, B and T, the scaled residual\n"
    "||A*T - T*B||_1 / (n*||A||_1*||T||_1*eps), LAPACK's estimate of the\n"
    "condition number of T and, for each block, the norm of its spectral\n"
    "projector (an estimate for blocks of 1 or 2 rows) and its eigenvalues.\n"
    "Without FILE it\n"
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
    "  --limit-condition X  the finest automatic split whose estimate of cond(T)\n"
    "                     (1-norm, LAPACK's) is at most X (at least 1): a search of\n"
    "                     the bound on A's Schur form; the identity when no bound\n"
    "                     meets it\n"
    "  --split-by-region REGION  two blocks: the eigenvalues in REGION first (left: Re < 0,\n"
    "                     right: Re > 0, inside: |z| < 1, outside: |z| > 1), from an\n"
    "                     ordered Schur form and the prescribed mode\n"
    "  --order KEY[,descend]  sort the blocks by KEY (real: the largest real part of\n"
    "                     their eigenvalues, modulus: the largest modulus), ascending\n"
    "                     or descending; a permutation of T and B, exact\n"
    "  --modal-coordinates BFILE,CFILE[,DFILE]  the modal form of the model (A, B, C, D):\n"
    "                     also print Bm = inv(T)*B and Cm = C*T (D is unchanged)\n"
    "  --plot FILE.svg    write a picture: the eigenvalues by block and log10|B|\n"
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
    "Each option may be given once; --bound, --blocks, --limit-condition and\n"
    "--split-by-region exclude each other.\n"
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

struct ModalFiles {
    std::string b, c, d;  // d empty: no D
};

struct Options {
    std::optional<double> bound;
    std::optional<double> limit_condition;
    std::optional<velmar_analysis::RegionKind> region;
    std::string region_name;
    std::optional<velmar_analysis::KeyKind> order;
    bool descending = false;
    std::optional<ModalFiles> modal;
    std::string plot;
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
                                 name == "--module" || name == "--limit-condition" ||
                                 name == "--split-by-region" || name == "--order" ||
                                 name == "--modal-coordinates" || name == "--plot";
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
        } else if (name == "--limit-condition") {
            double x = 0.0;
            if (!velmar_cli::parse_number(*value, x) || std::isnan(x)) {
                throw UsageError{"--limit-condition needs a number, not '" + std::string(*value) +
                                 "'"};
            }
            options.limit_condition = x;
        } else if (name == "--split-by-region") {
            const std::string region(*value);
            if (region == "left") {
                options.region = velmar_analysis::RegionKind::left;
            } else if (region == "right") {
                options.region = velmar_analysis::RegionKind::right;
            } else if (region == "inside") {
                options.region = velmar_analysis::RegionKind::inside;
            } else if (region == "outside") {
                options.region = velmar_analysis::RegionKind::outside;
            } else {
                throw UsageError{"--split-by-region is left, right, inside or outside, not '" + region +
                                 "'"};
            }
            options.region_name = region;
        } else if (name == "--order") {
            const std::vector<std::string_view> parts = split_commas(*value);
            if (parts.size() > 2 || (parts.size() == 2 && parts[1] != "descend") ||
                (parts[0] != "real" && parts[0] != "modulus")) {
                throw UsageError{"--order is real or modulus, optionally followed by ,descend, "
                                 "not '" + std::string(*value) + "'"};
            }
            options.order = parts[0] == "real" ? velmar_analysis::KeyKind::real_part
                                               : velmar_analysis::KeyKind::modulus;
            options.descending = parts.size() == 2;
        } else if (name == "--modal-coordinates") {
            const std::vector<std::string_view> parts = split_commas(*value);
            if (parts.size() < 2 || parts.size() > 3 ||
                std::any_of(parts.begin(), parts.end(), [](std::string_view p) { return p.empty(); })) {
                throw UsageError{"--modal-coordinates needs the files of B and C, and optionally D, "
                                 "separated by commas, not '" + std::string(*value) + "'"};
            }
            options.modal = ModalFiles{std::string(parts[0]), std::string(parts[1]),
                                       parts.size() == 3 ? std::string(parts[2]) : std::string()};
        } else if (name == "--plot") {
            if (value->empty()) throw UsageError{"--plot needs a file name"};
            options.plot = std::string(*value);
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
    const int modes = (options.bound ? 1 : 0) + (options.have_blocks ? 1 : 0) +
                      (options.limit_condition ? 1 : 0) +
                      (options.region ? 1 : 0);
    if (modes > 1) {
        throw UsageError{"--bound, --blocks, --limit-condition and --split-by-region exclude each "
                         "other: each chooses how the blocks are found"};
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

// ---- Memory -------------------------------------------------------------------

// The most bytes a run holds at once for an n x n A (complex or real), in
// the mode the options choose: A itself, and the larger of the module
// call's peak and what the figures need after it. The call's peak is the
// entry point's working matrix and transformation, with either the mode's
// workspace (in the automatic mode the blocked split's n x n work area and
// a panel of at most 128 rows, in the prescribed mode the blocked Sylvester
// solver's table of scale factors) or the results; the figures hold T, B,
// one n x n scratch array and the residual's panels. What the numeric
// libraries take for themselves is the headroom of refhost's budget.
std::size_t run_peak_bytes(std::int64_t order, bool is_complex, const Options& options) {
    const std::size_t n = static_cast<std::size_t>(order);
    const std::size_t width = is_complex ? 2 : 1;
    const std::size_t matrix = width * n * n * sizeof(double);
    const std::size_t list = options.have_blocks ? options.blocks.size() : n;
    const std::size_t results = (is_complex ? 2 : 1) * matrix + list * sizeof(double);
    std::size_t workspace = 0;
    if (options.have_blocks) {
        const std::size_t blocks = n / 8 + 2;
        workspace = (2 * blocks * blocks + 4 * blocks + 2) * sizeof(double);
    } else {
        workspace = width * (n * n + std::min<std::size_t>(n, 128) * n + 40 * n) * sizeof(double);
    }
    const std::size_t call = 2 * matrix + std::max(workspace, results);
    const std::size_t figures = results + matrix + 3 * width * 128 * n * sizeof(double);
    return matrix + std::max(call, figures);
}

// Why a run for an n x n A cannot be held, or "" when it can: its peak,
// less the `held` bytes of it that the command already holds, against what
// the system can still give, less the numeric libraries' headroom. Every
// run is checked, however small: each calls the BLAS's level-3 routines
// (the figures' LU factorization at least), whose first call maps the
// BLAS's buffer, and under an address-space limit that leaves no room for
// it OpenBLAS's allocator retries for ever.
std::string memory_refusal(std::int64_t order, bool is_complex, const Options& options,
                           std::size_t held) {
    const std::size_t peak = run_peak_bytes(order, is_complex, options);
    const refhost::MemoryBudget budget = refhost::available_memory();
    const std::size_t reservable = refhost::reservable_bytes(budget);
    const std::size_t needed = peak > held ? peak - held : 0;
    if (needed <= reservable) return {};
    return "a " + std::to_string(order) + "x" + std::to_string(order) +
           (is_complex ? " complex" : " real") + " A needs " + refhost::format_bytes(peak) +
           " at the command's peak (A, the block diagonalization and the figures), and " +
           refhost::format_bytes(reservable + held) + " can be obtained (" + budget.limited_by +
           ", less room for the numeric libraries)";
}

// Closes a descriptor this command opened.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd > 2) ::close(fd);
    }
};

// What the command makes of the file it names in its messages.
std::string shown_input(const std::string& path) {
    return path == "-" ? "standard input" : "'" + path + "'";
}

// Reads A. A Matrix Market file must declare a square matrix, and the
// run's peak for it must fit what the system can give, both checked at
// its size line; `memory_checked` tells whether the reading got that far
// (a table's order is known in advance only when its file can hold it).
// Reads a matrix file ("-": standard input) with the reader's checks.
ParsedMatrix read_matrix_file(const std::string& path, const velmar_cli::ReadChecks& checks) {
    const std::string shown = shown_input(path);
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
        if (velmar_cli::read_matrix(text, m, error, checks)) return m;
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
    throw CommandError{error.out_of_memory ? "velmar:OutOfMemory" : "velmar:InputFile",
                       where + ": " + error.message};
}

// Reads A: square, and the run's memory checked as soon as its size is known.
ParsedMatrix read_input(const Options& options, bool& memory_checked) {
    velmar_cli::ReadChecks checks;
    checks.square = true;
    checks.before_storage = [&](std::int64_t rows, std::int64_t cols, bool is_complex) {
        memory_checked = true;
        return memory_refusal(std::max(rows, cols), is_complex, options, 0);
    };
    return read_matrix_file(options.input, checks);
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
    std::vector<double> projector_norms;         // per block
};

// A refusal or failure of the analysis core, as the command's error.
void check(const velmar_analysis::Status& status) {
    if (!status.ok()) throw CommandError{status.identifier, status.message};
}

Figures compute_figures(const MatrixView& A, const MatrixView& T, const MatrixView& B,
                        const std::vector<int>& partition) {
    Figures f;
    try {
        const velmar_cli::CoreInput a(A), t(T), b(B);
        check(velmar_analysis::scaled_residual(a.in(), t.in(), b.in(), &f.residual));
        f.partition = partition;
        const std::vector<double> list(partition.begin(), partition.end());
        const velmar_analysis::BlockList blocks{list.data(), list.size()};
        velmar_analysis::BlockValues values;
        check(velmar_analysis::block_eigenvalues(b.in(), blocks, &values));
        std::size_t start = 0;
        for (int size : partition) {
            f.eigenvalues.emplace_back(values.values.begin() + static_cast<std::ptrdiff_t>(start),
                                       values.values.begin() +
                                           static_cast<std::ptrdiff_t>(start + size));
            start += static_cast<std::size_t>(size);
        }
        velmar_analysis::Conditioning c;
        check(velmar_analysis::conditioning(t.in(), blocks, &c));
        f.condition = c.condition;
        f.projector_norms = c.projector_norms;
    } catch (const std::bad_alloc&) {
        throw CommandError{"velmar:OutOfMemory",
                           "out of memory while computing the residual, the condition "
                           "estimate and the eigenvalues"};
    }
    return f;
}

// The blocks of a module result, as the module reads its block lists.
std::vector<int> result_partition(int n, const std::vector<double>& sizes) {
    std::vector<int> partition;
    check(velmar_analysis::partition(n, velmar_analysis::BlockList{sizes.data(), sizes.size()},
                                     &partition));
    return partition;
}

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

// What the run found, for printing: the mode's own line, the matrices
// (views into the module's results or into the command's copies) and the
// figures.
struct Results {
    MatrixView T, B;
    std::vector<double> sizes;  // the block list as printed (and written)
    std::string mode;           // the "Mode:" line, without its line end
    std::optional<double> bound_for_mark;  // mark the estimate above this bound
    std::string order;          // the "Order:" line, or empty
};

void print_results(velmar_cli::TextSink& os, const Options& options, const MatrixView& A,
                   const Results& r, const Figures& f,
                   const std::vector<std::pair<std::string, MatrixView>>& modal) {
    os.put("A: " + std::to_string(A.rows) + "x" + std::to_string(A.cols) +
           (A.im != nullptr ? " complex" : " real") + ", " +
           (options.input.empty()    ? std::string("the built-in example")
            : options.input == "-" ? std::string("from standard input")
                                   : "from " + options.input) +
           "\n");
    os.put(r.mode + "\n");
    if (!r.order.empty()) os.put(r.order + "\n");
    std::vector<std::string> size_items;
    for (double s : r.sizes) size_items.push_back(format_real(s, Format::exact));
    if (size_items.empty()) {
        // An empty list (--blocks=) leaves the first block all of A: no
        // equation is solved, and the eigenvalues below are A's.
        size_items.push_back(options.have_blocks && A.rows > 0
                                 ? "none given (one block: B = A, T = I)"
                                 : "(none)");
    }
    os.put("\n");
    put_wrapped(os, "Block sizes:", size_items, "");
    os.put("\n");
    if (!options.summary) {
        print_matrix(os, "B", r.B, options.format);
        print_matrix(os, "T", r.T, options.format);
        for (const auto& m : modal) print_matrix(os, m.first.c_str(), m.second, options.format);
    }

    char line[160];
    std::snprintf(line, sizeof line, "%.3g", f.residual);
    os.put(std::string("Scaled residual ||A*T - T*B||_1 / (n*||A||_1*||T||_1*eps): ") + line +
           "\n");
    std::snprintf(line, sizeof line, "%.4g", f.condition);
    os.put(std::string("Condition number of T (1-norm, LAPACK estimate):        ") + line);
    if (r.bound_for_mark && f.condition > *r.bound_for_mark) {
        os.put(", above the bound " + format_real(*r.bound_for_mark, Format::exact));
    }
    os.put("\n");

    // One line per block: its rows, the norm of its spectral projector,
    // its eigenvalues; the projector column is aligned.
    os.put("\nEigenvalues of each block, with the norm of its spectral projector:\n");
    std::vector<std::string> heads, norms;
    int start = 0;
    std::size_t head_width = 0, norm_width = 0;
    for (std::size_t b = 0; b < f.partition.size(); ++b) {
        const int size = f.partition[b];
        heads.push_back("  block " + std::to_string(b + 1) + " (" +
                        (size == 1 ? "row " + std::to_string(start + 1)
                                   : "rows " + std::to_string(start + 1) + "-" +
                                         std::to_string(start + size)) +
                        ")");
        std::snprintf(line, sizeof line, "%.4g", f.projector_norms[b]);
        norms.push_back(std::string("projector ") + line + ":");
        head_width = std::max(head_width, heads.back().size());
        norm_width = std::max(norm_width, norms.back().size());
        start += size;
    }
    for (std::size_t b = 0; b < f.partition.size(); ++b) {
        std::vector<std::string> values;
        for (const cplx& w : f.eigenvalues[b]) {
            values.push_back(format_entry(w.real(), w.imag(), w.imag() != 0.0, options.format));
        }
        const std::string head = heads[b] + std::string(head_width - heads[b].size() + 2, ' ') +
                                 norms[b] + std::string(norm_width - norms[b].size(), ' ');
        put_wrapped(os, head, values, ",");
    }
    if (f.partition.empty()) os.put("  (none)\n");
    os.put("  (projector: ||T(:,k)*inv(T)(k,:)||_2 for the block's columns and rows k; an\n"
           "  estimate for blocks of 1 or 2 rows, usually within 30% of it)\n");
}

// A second matrix of the model, read like A: its shape must fit A's.
velmar_cli::Dense read_model_matrix(const std::string& path, const char* name, int rows,
                                    int cols, const char* what) {
    ParsedMatrix m = read_matrix_file(path, velmar_cli::ReadChecks{});
    if ((rows >= 0 && m.rows != rows) || (cols >= 0 && m.cols != cols)) {
        auto side = [](int x) { return x >= 0 ? std::to_string(x) : std::string("any"); };
        throw CommandError{"velmar:SizeMismatch",
                           std::string(name) + " ('" + path + "') must be " + side(rows) + "-by-" +
                               side(cols) + " (" + what + "), not " + std::to_string(m.rows) +
                               "-by-" + std::to_string(m.cols)};
    }
    velmar_cli::Dense d(m.rows, m.cols, m.is_complex);
    d.re = std::move(m.re);
    if (m.is_complex) d.im = std::move(m.im);
    for (double x : d.re) {
        if (!std::isfinite(x)) {
            throw CommandError{"velmar:OutputArguments", "All matrices must have finite entries"};
        }
    }
    for (double x : d.im) {
        if (!std::isfinite(x)) {
            throw CommandError{"velmar:OutputArguments", "All matrices must have finite entries"};
        }
    }
    return d;
}

const char* region_text(velmar_analysis::RegionKind region) {
    switch (region) {
        case velmar_analysis::RegionKind::left: return "left half-plane, Re < 0";
        case velmar_analysis::RegionKind::right: return "right half-plane, Re > 0";
        case velmar_analysis::RegionKind::inside: return "inside the unit circle, |z| < 1";
        case velmar_analysis::RegionKind::outside: return "outside the unit circle, |z| > 1";
        case velmar_analysis::RegionKind::function: break;
    }
    return "";
}

void print_warning(Progress& progress, const std::string& identifier, const std::string& message) {
    progress.erase();
    std::cerr << "warning: " << identifier << ": " << message << "\n";
}

// Raises the module's error of a failed call.
void check_outcome(Progress& progress, const refhost::Outcome& outcome) {
    for (const refhost::Warning& w : outcome.warnings) print_warning(progress, w.identifier, w.message);
    if (outcome.failed) {
        throw CommandError{outcome.error_identifier, outcome.error_message};
    }
    if (outcome.results.size() < 3 || !outcome.results[0] || !outcome.results[1] ||
        !outcome.results[2]) {
        throw CommandError{"velmar:UnexpectedFailure", "the module returned fewer than three results"};
    }
}

std::vector<double> list_of(const hxArray* array) {
    const MatrixView S = view_of(array);
    return std::vector<double>(S.re, S.re + static_cast<std::size_t>(S.rows) *
                                                 static_cast<std::size_t>(S.cols));
}

void write_picture(const std::string& path, const MatrixView& B, const Figures& f,
                   const std::string& title) {
    const std::string svg = velmar_cli::svg_picture(B, f.partition, f.eigenvalues, title);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw CommandError{"velmar:OutputFile",
                           "cannot write '" + path + "': " + std::strerror(errno)};
    }
    velmar_cli::FdSink out(fd);
    out.put(svg);
    const bool written = out.flush();
    const std::string reason = out.reason();
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        throw CommandError{"velmar:OutputFile", "cannot write '" + path + "': " +
                                                    (written ? std::strerror(errno) : reason)};
    }
}

int run(const Options& options, Progress& progress) {
    if (!options.input.empty()) progress.begin("reading");
    bool memory_checked = false;
    ParsedMatrix parsed =
        options.input.empty() ? built_in_example() : read_input(options, memory_checked);
    // A table read without knowing its order in advance (from a pipe, say),
    // and the built-in example, are checked now, before the module is
    // handed a copy; a table that is not square is left to the module's own
    // message.
    if (!memory_checked && parsed.rows == parsed.cols) {
        const std::size_t held = (parsed.re.size() + parsed.im.size()) * sizeof(double);
        const std::string refusal = memory_refusal(parsed.rows, parsed.is_complex, options, held);
        if (!refusal.empty()) {
            const std::string where =
                options.input.empty() ? "the built-in example" : shown_input(options.input);
            throw CommandError{"velmar:OutOfMemory", where + ": " + refusal};
        }
    }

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
    const MatrixView A = view_of(a.get());
    const int n = A.cols;

    // The model's B, C and D are read (and their shapes checked) before the work.
    std::optional<velmar_cli::Dense> model_b, model_c, model_d;
    if (options.modal) {
        if (A.rows != A.cols) {
            throw CommandError{"velmar:OutputArguments", "A must be a square matrix of doubles"};
        }
        model_b = read_model_matrix(options.modal->b, "B", n, -1,
                                    "the input matrix, one row per state");
        model_c = read_model_matrix(options.modal->c, "C", -1, n,
                                    "the output matrix, one column per state");
        if (!options.modal->d.empty()) {
            model_d = read_model_matrix(options.modal->d, "D", model_c->rows, model_b->cols,
                                        "one row per output, one column per input");
        }
    }

    // The module's stages go to the progress line.
    const refhost::ProgressHandler report = [&progress](std::int32_t stage, double fraction) {
        progress.report(stage, fraction);
    };
    Results r;
    refhost::Outcome outcome;
    velmar_cli::Dense own_t, own_b;  // the command's T and B, when the module's are not used
    auto plain_call = [&](const std::vector<const hxArray*>& inputs) {
        outcome = module->call(3, inputs, report);
        check_outcome(progress, outcome);
        r.T = view_of(outcome.results[0].get());
        r.B = view_of(outcome.results[1].get());
        r.sizes = list_of(outcome.results[2].get());
    };
    // The module's errors on A come first, as for a plain call: the
    // command's own Schur forms need a square A with finite entries.
    auto check_a = [&]() {
        bool finite = true;
        const std::size_t entries = static_cast<std::size_t>(A.rows) * static_cast<std::size_t>(A.cols);
        for (std::size_t k = 0; k < entries && finite; ++k) {
            finite = std::isfinite(A.re[k]) && (A.im == nullptr || std::isfinite(A.im[k]));
        }
        if (A.rows != A.cols || !finite) plain_call({a.get()});
    };

    const double default_bound = 1.0 / std::sqrt(DBL_EPSILON);
    // The analysis core's module calls go through the loaded module; a
    // failed one is reported as the module's error.
    velmar_cli::ModuleHost module_host(*module, report);
    auto check_core = [&](const velmar_analysis::Status& status) {
        if (status.identifier == velmar_analysis::kCallbackFailed && module_host.failure().failed) {
            throw CommandError{module_host.failure().error_identifier,
                               module_host.failure().error_message};
        }
        check(status);
    };
    auto print_warnings = [&](const std::vector<velmar_analysis::Warning>& warnings) {
        for (const velmar_analysis::Warning& w : warnings) {
            print_warning(progress, w.identifier, w.message);
        }
    };
    if (options.limit_condition) {
        const double target = *options.limit_condition;
        if (!(target >= 1.0)) {
            throw CommandError{"velmar:InputArguments",
                               "The condition target must be at least 1 (cond(T) is never below 1)."};
        }
        check_a();
        velmar_analysis::ConditionLimit split;
        {
            const velmar_cli::CoreInput in(A);
            check_core(velmar_analysis::limit_condition(in.in(), target, module_host.host(), &split));
        }
        print_warnings(split.warnings);
        own_t = velmar_cli::Dense::of(split.T);
        own_b = velmar_cli::Dense::of(split.B);
        r.sizes = split.blocks;
        r.mode = std::isnan(split.bound)
                     ? "Mode: automatic under the limit cond(T) <= " +
                           format_real(target, Format::exact) +
                           ": no bound meets it, so T = I and one block"
                     : "Mode: automatic under the limit cond(T) <= " +
                           format_real(target, Format::exact) + ": bound " +
                           format_real(split.bound, Format::exact) + " from a search of the bound";
    } else if (options.region) {
        check_a();
        velmar_analysis::Region region;
        region.kind = *options.region;
        velmar_analysis::Separation separation;
        {
            const velmar_cli::CoreInput in(A);
            check_core(velmar_analysis::split_by_region(in.in(), region, module_host.host(),
                                                        &separation));
        }
        print_warnings(separation.warnings);
        const int first = separation.first;
        own_t = velmar_cli::Dense::of(separation.T);
        own_b = velmar_cli::Dense::of(separation.B);
        r.sizes = separation.blocks;
        r.mode = "Mode: separation by region, " + options.region_name + " (" +
                 region_text(*options.region) + "): the first block holds " +
                 std::to_string(first) + (first == 1 ? " eigenvalue" : " eigenvalues");
    } else {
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
        plain_call(inputs);
        if (options.have_blocks) {
            r.mode = "Mode: prescribed block sizes";
        } else {
            // mb03rd keeps the entries of each elementary transformation at
            // most sqrt(bound) in magnitude; the product of those
            // transformations, T, is not bounded by it.
            const double bound = options.bound ? *options.bound : default_bound;
            r.mode = "Mode: automatic, bound " +
                     (options.bound ? format_real(bound, Format::exact)
                                    : "1/sqrt(eps) = " + format_real(bound, Format::exact)) +
                     " (limits each step, not cond(T))";
            r.bound_for_mark = bound;
        }
    }
    if (own_t.rows == n && own_b.rows == n) {
        r.T = own_t.view();
        r.B = own_b.view();
    }

    std::vector<int> partition = result_partition(n, r.sizes);
    if (options.order) {
        // A permutation of the module's (or the command's) T and B.
        velmar_analysis::OrderKey key;
        key.kind = *options.order;
        velmar_analysis::Ordered ordered;
        {
            const velmar_cli::CoreInput t(r.T), b(r.B);
            const std::vector<double> list(partition.begin(), partition.end());
            check(velmar_analysis::order_blocks(t.in(), b.in(),
                                                velmar_analysis::BlockList{list.data(), list.size()},
                                                key, options.descending, &ordered));
        }
        own_t = velmar_cli::Dense::of(ordered.T);
        own_b = velmar_cli::Dense::of(ordered.B);
        outcome = refhost::Outcome{};
        partition = ordered.sizes;
        r.T = own_t.view();
        r.B = own_b.view();
        r.sizes.assign(partition.begin(), partition.end());
        r.order = std::string("Order: blocks sorted by the largest ") +
                  (*options.order == velmar_analysis::KeyKind::real_part ? "real part"
                                                                         : "modulus") +
                  " of their eigenvalues, " + (options.descending ? "descending" : "ascending");
    }

    progress.begin("figures");
    const Figures figures = compute_figures(A, r.T, r.B, partition);

    // The modal form: Bm = inv(T)*B by a solve, Cm = C*T, D unchanged.
    std::vector<std::pair<std::string, MatrixView>> modal;
    velmar_cli::Dense bm, cm;
    if (options.modal) {
        velmar_analysis::Matrix core_bm, core_cm;
        {
            const velmar_cli::CoreInput t(r.T), b(model_b->view()), c(model_c->view());
            check(velmar_analysis::modal_products(t.in(), b.in(), c.in(), &core_bm, &core_cm));
        }
        bm = velmar_cli::Dense::of(core_bm);
        cm = velmar_cli::Dense::of(core_cm);
        modal.emplace_back("Bm = inv(T)*B", bm.view());
        modal.emplace_back("Cm = C*T", cm.view());
        if (model_d) modal.emplace_back("D (unchanged)", model_d->view());
    }

    // Standard output on the same terminal would mix with the line.
    if (::isatty(STDOUT_FILENO)) {
        progress.finish();
    } else {
        progress.begin("writing");
    }
    velmar_cli::FdSink out(STDOUT_FILENO);
    print_results(out, options, A, r, figures, modal);
    if (!out.flush()) {
        throw CommandError{"velmar:OutputFile", "cannot write standard output: " + out.reason()};
    }

    if (!options.plot.empty()) {
        write_picture(options.plot, r.B, figures,
                      "velmar: " + std::to_string(partition.size()) + " blocks of a " +
                          std::to_string(n) + "-by-" + std::to_string(n) + " matrix");
    }
    if (!options.output_dir.empty()) {
        const std::vector<double>& listed = r.sizes;
        velmar_cli::Dense list(static_cast<int>(listed.size()), 1, false);
        list.re = listed;
        std::vector<velmar_cli::ResultFile> files{
            {"T.mtx", r.T}, {"B.mtx", r.B}, {"blocks.mtx", list.view()}};
        if (options.modal) {
            files.push_back({"Bm.mtx", bm.view()});
            files.push_back({"Cm.mtx", cm.view()});
            if (model_d) files.push_back({"Dm.mtx", model_d->view()});
        }
        std::string why;
        if (!velmar_cli::write_result_files(options.output_dir, files, why)) {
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
