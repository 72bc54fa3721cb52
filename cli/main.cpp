// velmar: block diagonalization of a square matrix from the command line.
//
// The command is a host of the velmar module: it loads the module shared
// library, hands the matrix (and the bound or the block sizes) to
// gwFunction through the reference host, and prints T, B and the block
// sizes together with the figures that tell how good they are.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cli/matrix_io.h"
#include "gateway/numeric_libraries.h"
#include "refhost/reference_host.h"

namespace {

using velmar_cli::ParsedMatrix;
using cplx = std::complex<double>;

constexpr int kExitError = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "Usage: velmar [OPTIONS] [FILE]\n"
    "\n"
    "Block-diagonalizes the square matrix A read from FILE ('-' reads standard\n"
    "input): computes T and B = inv(T)*A*T with B block diagonal, and prints the\n"
    "block sizes, B and T, the scaled residual ||A*T - T*B||_1 / (n*||A||_1*||T||_1*eps),\n"
    "LAPACK's estimate of the condition number of T and the eigenvalues of each\n"
    "block. Without FILE it works on a built-in 6x6 example with 1x1 and 2x2\n"
    "blocks and a cluster of close eigenvalues.\n"
    "\n"
    "Input formats:\n"
    "  Matrix Market array format, real or complex (\"%%MatrixMarket matrix array\n"
    "  real general\", one entry per line, column by column; symmetric,\n"
    "  skew-symmetric and hermitian storage are read too), or a plain table with\n"
    "  one row per line and entries separated by blanks, as Octave's save -ascii\n"
    "  writes it. Table entries may be complex: 1+2i, 3-0.5i, -2i (i or j).\n"
    "\n"
    "Options:\n"
    "  --bound X          upper bound on the condition number of T in the\n"
    "                     automatic mode (default 1/sqrt(eps) = 2^26 = 67108864)\n"
    "  --blocks s1,s2,... prescribed block sizes, from the top left down; A must be\n"
    "                     quasi upper triangular (upper triangular when complex).\n"
    "                     The first size is passed on as given: the first block is\n"
    "                     what the others leave. --blocks= gives an empty list.\n"
    "  --output DIR       also write T.mtx, B.mtx and blocks.mtx (Matrix Market,\n"
    "                     exact digits) into DIR, creating it if needed\n"
    "  --format F         how numbers are printed: short (5 significant digits,\n"
    "                     the default), long (16 digits) or exact (the shortest\n"
    "                     digits that read back as the same double)\n"
    "  --module PATH      the velmar module library to load (default: libvelmar.so\n"
    "                     beside this command, or in ../lib)\n"
    "  --help             print this text\n"
    "\n"
    "Exit status: 0 on success (also when a warning was printed), 1 when the\n"
    "module or the input reports an error (\"velmar:Category: message\" on\n"
    "standard error), 2 for a usage error.\n";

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
    bool help = false;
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

Options parse_options(int argc, char** argv) {
    Options options;
    bool only_files = false;
    bool have_input = false;
    for (int k = 1; k < argc; ++k) {
        std::string_view arg = argv[k];
        if (only_files || arg == "-" || arg.empty() || arg[0] != '-') {
            if (have_input) throw UsageError{"more than one input file given"};
            options.input = std::string(arg);
            have_input = true;
            if (arg.empty()) throw UsageError{"an empty file name was given"};
            continue;
        }
        if (arg == "--") {
            only_files = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            continue;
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
        if (!takes_value) throw UsageError{"unknown option " + std::string(name)};
        if (!value) {
            if (k + 1 >= argc) throw UsageError{"option " + std::string(name) + " needs a value"};
            value = std::string_view(argv[++k]);
        }
        if (name == "--bound") {
            double x = 0.0;
            if (!velmar_cli::parse_number(*value, x)) {
                throw UsageError{"--bound needs a number, not '" + std::string(*value) + "'"};
            }
            options.bound = x;
        } else if (name == "--blocks") {
            options.have_blocks = true;
            options.blocks.clear();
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

ParsedMatrix read_input(const std::string& path) {
    std::string text;
    std::string shown = path == "-" ? "standard input" : "'" + path + "'";
    if (path == "-") {
        text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        if (std::cin.bad()) throw CommandError{"velmar:InputFile", "cannot read standard input"};
    } else {
        std::error_code ec;
        if (std::filesystem::is_directory(path, ec)) {
            throw CommandError{"velmar:InputFile", "cannot read " + shown + ": it is a directory"};
        }
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            throw CommandError{"velmar:InputFile",
                               "cannot open " + shown + ": " + std::strerror(errno)};
        }
        try {
            text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } catch (const std::exception&) {
            throw CommandError{"velmar:InputFile", "cannot read " + shown};
        }
        if (in.bad()) throw CommandError{"velmar:InputFile", "cannot read " + shown};
    }
    ParsedMatrix m;
    velmar_cli::ParseError error;
    if (!velmar_cli::parse_matrix(text, m, error)) {
        std::string where = shown;
        if (error.line > 0) where += ", line " + std::to_string(error.line);
        throw CommandError{"velmar:InputFile", where + ": " + error.message};
    }
    return m;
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
// an 80-character line.
void print_matrix(std::ostream& os, const char* name, int rows, int cols, const double* re,
                  const double* im, Format format) {
    os << name << " =";
    if (rows == 0 || cols == 0) {
        os << " [](" << rows << "x" << cols << ")\n\n";
        return;
    }
    os << "\n";
    const std::size_t r = static_cast<std::size_t>(rows);
    std::vector<std::string> text(r * static_cast<std::size_t>(cols));
    std::vector<std::size_t> width(static_cast<std::size_t>(cols), 0);
    for (std::size_t j = 0; j < static_cast<std::size_t>(cols); ++j) {
        for (std::size_t i = 0; i < r; ++i) {
            const std::size_t at = i + j * r;
            text[at] = format_entry(re[at], im ? im[at] : 0.0, im != nullptr, format);
            width[j] = std::max(width[j], text[at].size());
        }
    }
    constexpr std::size_t kLine = 80;
    std::size_t first = 0;
    while (first < static_cast<std::size_t>(cols)) {
        std::size_t last = first;
        std::size_t used = width[first] + 3;
        while (last + 1 < static_cast<std::size_t>(cols) && used + width[last + 1] + 3 <= kLine) {
            ++last;
            used += width[last] + 3;
        }
        if (first != 0 || last + 1 != static_cast<std::size_t>(cols)) {
            os << (first == last ? " Column " + std::to_string(first + 1)
                                 : " Columns " + std::to_string(first + 1) + " to " +
                                       std::to_string(last + 1))
               << ":\n";
        }
        for (std::size_t i = 0; i < r; ++i) {
            for (std::size_t j = first; j <= last; ++j) {
                const std::string& s = text[i + j * r];
                os << std::string(width[j] + 3 - s.size(), ' ') << s;
            }
            os << "\n";
        }
        os << "\n";
        first = last + 1;
    }
}

// ---- The figures a user checks -----------------------------------------------

// A square matrix as complex values, whatever the data.
std::vector<cplx> as_complex_matrix(std::size_t count, const double* re, const double* im) {
    std::vector<cplx> z(count);
    for (std::size_t k = 0; k < count; ++k) z[k] = cplx(re[k], im ? im[k] : 0.0);
    return z;
}

double norm1(int n, const std::vector<cplx>& x) {
    double best = 0.0;
    for (std::size_t j = 0; j < static_cast<std::size_t>(n); ++j) {
        double sum = 0.0;
        for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
            sum += std::abs(x[i + j * static_cast<std::size_t>(n)]);
        }
        best = std::max(best, sum);
    }
    return best;
}

// ||A*T - T*B||_1 / (n * ||A||_1 * ||T||_1 * eps); 0 when n = 0 or A = 0.
double scaled_residual(int n, const std::vector<cplx>& A, const std::vector<cplx>& T,
                       const std::vector<cplx>& B) {
    if (n == 0) return 0.0;
    const cplx one(1.0, 0.0);
    const cplx zero(0.0, 0.0);
    const cplx minus_one(-1.0, 0.0);
    std::vector<cplx> R(A.size());
    zgemm_("N", "N", &n, &n, &n, &one, A.data(), &n, T.data(), &n, &zero, R.data(), &n, 1, 1);
    zgemm_("N", "N", &n, &n, &n, &minus_one, T.data(), &n, B.data(), &n, &one, R.data(), &n, 1,
           1);
    const double scale = static_cast<double>(n) * norm1(n, A) * norm1(n, T) * DBL_EPSILON;
    if (scale == 0.0) return 0.0;
    return norm1(n, R) / scale;
}

// LAPACK's estimate of the 1-norm condition number of T: an LU factorization
// and the reciprocal condition estimate (dgetrf and dgecon for real T,
// zgetrf and zgecon for complex T). Infinite for a singular T.
double condition_estimate(int n, const ParsedMatrix& t, const std::vector<cplx>& Tz) {
    if (n == 0) return 0.0;
    const double anorm = norm1(n, Tz);
    const std::size_t size = static_cast<std::size_t>(n);
    std::vector<int> pivots(size);
    int info = 0;
    double rcond = 0.0;
    if (t.is_complex) {
        std::vector<cplx> lu = Tz;
        LAPACK_zgetrf(&n, &n, lu.data(), &n, pivots.data(), &info);
        if (info > 0) return INFINITY;
        std::vector<cplx> work(2 * size);
        std::vector<double> rwork(2 * size);
        LAPACK_zgecon("1", &n, lu.data(), &n, &anorm, &rcond, work.data(), rwork.data(), &info);
    } else {
        std::vector<double> lu = t.re;
        LAPACK_dgetrf(&n, &n, lu.data(), &n, pivots.data(), &info);
        if (info > 0) return INFINITY;
        std::vector<double> work(4 * size);
        std::vector<int> iwork(size);
        LAPACK_dgecon("1", &n, lu.data(), &n, &anorm, &rcond, work.data(), iwork.data(), &info);
    }
    if (info != 0 || rcond == 0.0) return INFINITY;
    return 1.0 / rcond;
}

// The eigenvalues of the diagonal block of B at rows and columns
// start ... start+size-1 (zgeev without vectors).
std::vector<cplx> block_eigenvalues(int n, const std::vector<cplx>& B, int start, int size) {
    std::vector<cplx> block(static_cast<std::size_t>(size) * static_cast<std::size_t>(size));
    for (int j = 0; j < size; ++j) {
        for (int i = 0; i < size; ++i) {
            block[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * size] =
                B[static_cast<std::size_t>(start + i) +
                  static_cast<std::size_t>(start + j) * static_cast<std::size_t>(n)];
        }
    }
    std::vector<cplx> w(static_cast<std::size_t>(size));
    if (size == 1) {
        w[0] = block[0];
        return w;
    }
    int lwork = -1;
    int info = 0;
    int one = 1;
    cplx query;
    std::vector<double> rwork(2 * static_cast<std::size_t>(size));
    cplx dummy;
    LAPACK_zgeev("N", "N", &size, block.data(), &size, w.data(), &dummy, &one, &dummy, &one,
                 &query, &lwork, rwork.data(), &info);
    lwork = std::max(1, static_cast<int>(query.real()));
    std::vector<cplx> work(static_cast<std::size_t>(lwork));
    LAPACK_zgeev("N", "N", &size, block.data(), &size, w.data(), &dummy, &one, &dummy, &one,
                 work.data(), &lwork, rwork.data(), &info);
    if (info != 0) {
        std::fill(w.begin(), w.end(), cplx(NAN, NAN));
    }
    return w;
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

// ---- Results on disk -----------------------------------------------------------

void write_results(const std::string& dir, const ParsedMatrix& T, const ParsedMatrix& B,
                   const ParsedMatrix& sizes) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        throw CommandError{"velmar:OutputFile",
                           "cannot create directory '" + dir + "': " + ec.message()};
    }
    const std::pair<const char*, const ParsedMatrix*> files[] = {
        {"T.mtx", &T}, {"B.mtx", &B}, {"blocks.mtx", &sizes}};
    for (const auto& [file, matrix] : files) {
        const std::string path = (std::filesystem::path(dir) / file).string();
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (out) velmar_cli::write_matrix_market(out, *matrix);
        out.close();
        if (!out) throw CommandError{"velmar:OutputFile", "cannot write '" + path + "'"};
    }
}

ParsedMatrix from_host(const hxArray* array) {
    ParsedMatrix m;
    m.rows = array->get_dimensions()[0];
    m.cols = hxGetN(array);
    const std::size_t count = static_cast<std::size_t>(m.rows) * static_cast<std::size_t>(m.cols);
    const double* re = static_cast<const double*>(array->real_data);
    m.re.assign(re, re + count);
    if (array->imag_data != nullptr) {
        const double* im = static_cast<const double*>(array->imag_data);
        m.is_complex = true;
        m.im.assign(im, im + count);
    }
    return m;
}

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
    const std::filesystem::path candidates[] = {here / "libvelmar.so",
                                                here / ".." / "lib" / "libvelmar.so"};
    for (const auto& candidate : candidates) {
        std::error_code ec;
        if (std::filesystem::exists(candidate, ec)) return candidate.string();
    }
    throw CommandError{"velmar:ModuleNotFound",
                       "libvelmar.so is neither beside the velmar command nor in ../lib; "
                       "give its path with --module"};
}

int run(const Options& options) {
    const ParsedMatrix A = options.input.empty() ? built_in_example() : read_input(options.input);

    const std::string module_path = find_module(options);
    std::optional<refhost::Module> module;
    try {
        module.emplace(module_path);
    } catch (const std::runtime_error& e) {
        throw CommandError{"velmar:ModuleNotFound", e.what()};
    }

    // The inputs: A, then the bound (or an empty placeholder when block
    // sizes follow), then the block sizes as one column.
    refhost::ArrayPtr a = A.is_complex ? refhost::make_complex(A.rows, A.cols, A.re, A.im)
                                       : refhost::make_real(A.rows, A.cols, A.re);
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

    const refhost::Outcome outcome = module->call(3, inputs);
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
    const ParsedMatrix T = from_host(outcome.results[0].get());
    const ParsedMatrix B = from_host(outcome.results[1].get());
    const ParsedMatrix sizes = from_host(outcome.results[2].get());
    const int n = A.cols;

    std::ostream& os = std::cout;
    os << "A: " << A.rows << "x" << A.cols << (A.is_complex ? " complex" : " real") << ", "
       << (options.input.empty() ? "the built-in example"
                                 : options.input == "-" ? "from standard input"
                                                        : "from " + options.input)
       << "\n";
    if (options.have_blocks) {
        os << "Mode: prescribed block sizes\n";
    } else {
        os << "Mode: automatic, bound on cond(T) "
           << (options.bound ? format_real(*options.bound, Format::exact)
                             : "1/sqrt(eps) = " + format_real(1.0 / std::sqrt(DBL_EPSILON),
                                                              Format::exact))
           << "\n";
    }
    os << "\nBlock sizes:";
    for (double s : sizes.re) os << " " << format_real(s, Format::exact);
    if (sizes.re.empty()) os << " (none)";
    os << "\n\n";
    print_matrix(os, "B", B.rows, B.cols, B.re.data(), B.is_complex ? B.im.data() : nullptr,
                 options.format);
    print_matrix(os, "T", T.rows, T.cols, T.re.data(), T.is_complex ? T.im.data() : nullptr,
                 options.format);

    const std::size_t count = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
    const std::vector<cplx> Az =
        as_complex_matrix(count, A.re.data(), A.is_complex ? A.im.data() : nullptr);
    const std::vector<cplx> Tz =
        as_complex_matrix(count, T.re.data(), T.is_complex ? T.im.data() : nullptr);
    const std::vector<cplx> Bz =
        as_complex_matrix(count, B.re.data(), B.is_complex ? B.im.data() : nullptr);
    char line[160];
    std::snprintf(line, sizeof line, "%.3g", scaled_residual(n, Az, Tz, Bz));
    os << "Scaled residual ||A*T - T*B||_1 / (n*||A||_1*||T||_1*eps): " << line << "\n";
    std::snprintf(line, sizeof line, "%.4g", condition_estimate(n, T, Tz));
    os << "Condition number of T (1-norm, LAPACK estimate):        " << line << "\n";

    os << "\nEigenvalues of each block:\n";
    const std::vector<int> partition = block_partition(n, options.have_blocks, sizes.re);
    int start = 0;
    int number = 0;
    for (int size : partition) {
        if (size <= 0 || start + size > n) break;
        ++number;
        os << "  block " << number << " (";
        os << (size == 1 ? "row " + std::to_string(start + 1)
                         : "rows " + std::to_string(start + 1) + "-" +
                               std::to_string(start + size));
        os << "):";
        const std::vector<cplx> w = block_eigenvalues(n, Bz, start, size);
        for (std::size_t k = 0; k < w.size(); ++k) {
            os << (k == 0 ? " " : ", ")
               << format_entry(w[k].real(), w[k].imag(), w[k].imag() != 0.0, options.format);
        }
        os << "\n";
        start += size;
    }
    if (number == 0) os << "  (none)\n";
    os.flush();

    if (!options.output_dir.empty()) write_results(options.output_dir, T, B, sizes);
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
    if (options.help) {
        std::cout << kUsage;
        return 0;
    }
    try {
        return run(options);
    } catch (const CommandError& e) {
        std::cout.flush();
        std::cerr << e.identifier << ": " << e.message << "\n";
        return kExitError;
    } catch (const std::bad_alloc&) {
        std::cerr << "velmar:OutOfMemory: Out of memory.\n";
        return kExitError;
    } catch (const std::exception& e) {
        std::cerr << "velmar:UnexpectedFailure: " << e.what() << "\n";
        return kExitError;
    }
}
