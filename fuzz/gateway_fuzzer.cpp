// libFuzzer target: arbitrary bytes become one call of the module's
// gwFunction through the reference host (the built shared library, loaded
// with dlopen). Besides the sanitizers' own reports, a finding is:
//  - a held block or an unowned array after a normal return (a leak);
//  - an error or warning that is not one of the module's identifiers and
//    fixed messages (or the host's own out-of-memory error when the call's
//    allocations are limited); a library argument error counts as a fault,
//    since the module must never hand a library an invalid argument;
//  - an input changed by the call;
//  - results of the wrong class or shape, or a prescribed-mode result that
//    breaks what the sweep guarantees exactly: B keeps A's diagonal blocks
//    and is zero elsewhere, T is the identity on the diagonal blocks and
//    zero below them, result 3 is the caller's list copied as a column;
//  - automatic-mode block sizes that are not positive or do not add up to n,
//    a B that is not zero outside its blocks (for complex data, or below its
//    diagonal), a T or B that is not finite, or a T whose columns are not of
//    unit norm.
// Slow calls are caught by libFuzzer's -timeout (every array has n <= 16).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/input_decoder.h"
#include "refhost/reference_host.h"
#include "refhost/xerbla.h"

namespace {

[[noreturn]] void finding(const std::string& what) {
    std::fprintf(stderr, "velmar fuzz finding: %s\n", what.c_str());
    std::abort();
}

#define FUZZ_CHECK(condition, what) \
    do {                            \
        if (!(condition)) finding(what); \
    } while (0)

// Every error the entry point and its modes raise.
const std::vector<std::pair<std::string, std::string>>& known_errors() {
    static const std::vector<std::pair<std::string, std::string>> errors = {
        {"velmar:InputArguments", "Too many inputs"},
        {"velmar:InputArguments", "Not enough inputs"},
        {"velmar:OutputArguments", "Too many outputs"},
        {"velmar:OutputArguments", "A must be a square matrix of doubles"},
        {"velmar:OutputArguments", "A is too large"},
        {"velmar:OutputArguments", "All matrices must have finite entries"},
        {"velmar:OutputArguments",
         "A must be quasi upper triangular when block sizes are specified."},
        {"velmar:SizeMismatch", "Specified block sizes not consistent with shape of A."},
        {"velmar:InputArguments", "Block sizes must be given as doubles"},
        {"velmar:InputArguments", "Upper bound on condition number must be greater than one."},
        {"velmar:UnexpectedFailure", "Schur decomposition of A matrix failed"},
        {"velmar:UnexpectedFailure", "Transformation overflowed while decoupling the blocks."},
        {"velmar:UnexpectedFailure", "Block-diagonal form overflowed: B cannot be represented."},
    };
    return errors;
}

const char kWarningId[] = "velmar:InaccurateResult";
const char kWarningMessage[] =
    "Some blocks have common or very close eigenvalues. Results may be inaccurate.";

// The header fields and data bytes of an input, to prove it unchanged.
std::vector<unsigned char> snapshot(const hxArray* a, bool header_only) {
    std::vector<unsigned char> bytes;
    auto append = [&](const void* p, std::size_t n) {
        const auto* c = static_cast<const unsigned char*>(p);
        bytes.insert(bytes.end(), c, c + n);
    };
    append(&a->class_id, sizeof a->class_id);
    append(&a->complex_flag, sizeof a->complex_flag);
    append(a->dimensions, sizeof(std::int32_t) * static_cast<std::size_t>(a->number_of_dimensions));
    const std::size_t data_bytes =
        header_only ? sizeof(double)
                    : static_cast<std::size_t>(refhost::element_count(a)) *
                          refhost::element_size(a->class_id);
    append(a->real_data, data_bytes);
    if (a->imag_data != nullptr) append(a->imag_data, data_bytes);
    return bytes;
}

bool is_complex_data(const hxArray* a) { return a->complex_flag && a->imag_data != nullptr; }

const double* re_of(const hxArray* a) { return static_cast<const double*>(a->real_data); }
const double* im_of(const hxArray* a) { return static_cast<const double*>(a->imag_data); }

void check_square_result(const hxArray* r, int n, bool complex_data, const char* name) {
    FUZZ_CHECK(r != nullptr, std::string(name) + " missing");
    FUZZ_CHECK(r->class_id == hxDOUBLE_CLASS, std::string(name) + " not double");
    FUZZ_CHECK(r->number_of_dimensions == 2 && r->dimensions[0] == n && r->dimensions[1] == n,
               std::string(name) + " not n x n");
    FUZZ_CHECK(is_complex_data(r) == complex_data, std::string(name) + " of the wrong complexity");
}

// The first row of the diagonal block holding each row/column: processed
// sizes from the end of the list, the first block taking what is left.
std::vector<int> block_start(const double* list, std::int64_t count, int n) {
    std::vector<int> start(static_cast<std::size_t>(n), 0);
    int l = n;
    for (std::int64_t k = count - 1; k >= 1; --k) {
        const int s = static_cast<int>(list[k]);  // accepted lists hold sizes in range
        if (s == 0) continue;
        for (int i = l - s; i < l; ++i) start[static_cast<std::size_t>(i)] = l - s;
        l -= s;
    }
    return start;
}

void check_prescribed(const hxArray* A, const hxArray* list, const refhost::Outcome& out,
                      int result_count, int n, bool complex_data) {
    const std::int64_t count =
        static_cast<std::int64_t>(list->dimensions[0]) * hxGetN(list);
    const double* sizes = re_of(list);
    const std::vector<int> block = block_start(sizes, count, n);
    const hxArray* T = out.results[0].get();
    const auto at = [n](int i, int j) {
        return static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * n;
    };
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
            FUZZ_CHECK(std::isfinite(re_of(T)[at(i, j)]) &&
                           (!complex_data || std::isfinite(im_of(T)[at(i, j)])),
                       "prescribed T not finite");
            const bool same = block[i] == block[j];
            const bool below = block[i] > block[j];  // a later block's rows, an earlier block's columns
            if (same || below) {
                const double expected = i == j ? 1.0 : 0.0;
                FUZZ_CHECK(re_of(T)[at(i, j)] == expected, "T not unit block upper triangular");
                FUZZ_CHECK(!complex_data || im_of(T)[at(i, j)] == 0.0,
                           "T not unit block upper triangular (imaginary part)");
            }
        }
    }
    if (result_count > 1) {
        const hxArray* B = out.results[1].get();
        for (int j = 0; j < n; ++j) {
            for (int i = 0; i < n; ++i) {
                const double expected = block[i] == block[j] ? re_of(A)[at(i, j)] : 0.0;
                FUZZ_CHECK(re_of(B)[at(i, j)] == expected, "B not A's diagonal blocks");
                if (complex_data) {
                    const double expected_im = block[i] == block[j] ? im_of(A)[at(i, j)] : 0.0;
                    FUZZ_CHECK(im_of(B)[at(i, j)] == expected_im,
                               "B not A's diagonal blocks (imaginary part)");
                }
            }
        }
    }
    if (result_count > 2) {
        const hxArray* r = out.results[2].get();
        FUZZ_CHECK(r != nullptr && r->class_id == hxDOUBLE_CLASS && !is_complex_data(r),
                   "block list result missing");
        FUZZ_CHECK(r->dimensions[0] == count && r->dimensions[1] == 1,
                   "block list result not a column of the list's length");
        if (count > 0) {
            FUZZ_CHECK(std::memcmp(r->real_data, sizes, static_cast<std::size_t>(count) * 8) == 0,
                       "block list result not an exact copy");
        }
    }
}

bool all_finite_result(const hxArray* r, int n) {
    const std::size_t count = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
    for (std::size_t k = 0; k < count; ++k) {
        if (!std::isfinite(re_of(r)[k])) return false;
        if (is_complex_data(r) && !std::isfinite(im_of(r)[k])) return false;
    }
    return true;
}

// The largest deviation of a column 2-norm of T from 1: both splits scale
// every column of T to unit norm (each has norm at least 1 before, being a
// unitary matrix times a vector with a 1 in it).
double column_norm_deviation(const hxArray* T, int n) {
    double worst = 0.0;
    for (int j = 0; j < n; ++j) {
        double sum = 0.0;
        for (int i = 0; i < n; ++i) {
            const std::size_t k = static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * n;
            sum += re_of(T)[k] * re_of(T)[k];
            if (is_complex_data(T)) sum += im_of(T)[k] * im_of(T)[k];
        }
        worst = std::max(worst, std::fabs(std::sqrt(sum) - 1.0));
    }
    return worst;
}

void check_automatic(const refhost::Outcome& out, int result_count, int n, bool complex_data) {
    if (result_count <= 2) return;
    const hxArray* r = out.results[2].get();
    FUZZ_CHECK(r != nullptr && r->class_id == hxDOUBLE_CLASS && r->dimensions[1] == 1,
               "block sizes result missing");
    const std::int32_t blocks = r->dimensions[0];
    std::vector<int> sizes;
    std::int64_t total = 0;
    for (std::int32_t k = 0; k < blocks; ++k) {
        const double s = re_of(r)[k];
        FUZZ_CHECK(s >= 1 && s <= n && s == static_cast<int>(s), "block size out of range");
        sizes.push_back(static_cast<int>(s));
        total += sizes.back();
    }
    FUZZ_CHECK(total == n, "block sizes do not add up to n");
    // Non-finite results for finite data are refused by the module, never
    // returned.
    FUZZ_CHECK(all_finite_result(out.results[0].get(), n), "automatic T not finite");
    FUZZ_CHECK(column_norm_deviation(out.results[0].get(), n) < 1e-12, "automatic T without unit columns");
    if (result_count > 1 && n > 0) {
        FUZZ_CHECK(all_finite_result(out.results[1].get(), n), "automatic B not finite");
        const hxArray* B = out.results[1].get();
        std::vector<int> block;
        for (std::size_t k = 0; k < sizes.size(); ++k) block.insert(block.end(), sizes[k], static_cast<int>(k));
        for (int j = 0; j < n; ++j) {
            for (int i = 0; i < n; ++i) {
                const std::size_t k = static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * n;
                // Complex blocks are upper triangular: below the diagonal B
                // is zero inside its blocks too.
                if (block[i] == block[j] && !(complex_data && i > j)) continue;
                FUZZ_CHECK(re_of(B)[k] == 0.0 && (!complex_data || im_of(B)[k] == 0.0),
                           "automatic B not zero outside its blocks");
            }
        }
    }
}

const refhost::Module& module() {
    static const refhost::Module loaded(VELMAR_MODULE_PATH);
    return loaded;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    module();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const velmar_fuzz::DecodedCall call = velmar_fuzz::decode_call(data, size);
    std::vector<const hxArray*> inputs;
    std::vector<std::vector<unsigned char>> before;
    for (const auto& input : call.inputs) {
        inputs.push_back(input.array.get());
        before.push_back(snapshot(input.array.get(), input.header_only));
    }

    refhost::set_allocation_limit(call.allocation_limit);
    const refhost::Outcome out = module().call(call.result_count, inputs);
    refhost::set_allocation_limit(0);

    for (std::size_t k = 0; k < inputs.size(); ++k) {
        FUZZ_CHECK(snapshot(inputs[k], call.inputs[k].header_only) == before[k],
                   "input " + std::to_string(k) + " changed by the call");
    }
    for (const refhost::Warning& w : out.warnings) {
        FUZZ_CHECK(w.identifier == kWarningId && w.message == kWarningMessage,
                   "unknown warning " + w.identifier + ": " + w.message);
        FUZZ_CHECK(call.input_count == 3, "warning outside the prescribed mode");
    }
    if (out.failed) {
        const std::pair<std::string, std::string> raised(out.error_identifier, out.error_message);
        bool known = false;
        for (const auto& e : known_errors()) known = known || e == raised;
        if (call.allocation_limit != 0) {
            known = known || raised == std::make_pair(std::string(refhost::kOutOfMemoryId),
                                                      std::string(refhost::kOutOfMemoryMessage));
        }
        if (raised.first == refhost::kLibraryArgumentId) {
            const refhost::LibraryArgumentError e = refhost::last_library_argument_error();
            finding("library argument error in " + e.routine + ", argument " +
                    std::to_string(e.parameter));
        }
        FUZZ_CHECK(known, "unknown error " + raised.first + ": " + raised.second);
        return 0;
    }

    FUZZ_CHECK(!out.leaked(), "the call left blocks or arrays behind");
    FUZZ_CHECK(call.input_count >= 1 && call.input_count <= 3 && call.result_count <= 3,
               "a call with bad counts succeeded");
    const hxArray* A = inputs[0];
    const int n = hxGetN(A);
    const bool complex_data = is_complex_data(A);
    FUZZ_CHECK(out.results.size() >= 1, "no result slot");
    check_square_result(out.results[0].get(), n, complex_data, "T");
    if (call.result_count > 1) check_square_result(out.results[1].get(), n, complex_data, "B");
    for (int k = 1; k < call.result_count; ++k) {
        FUZZ_CHECK(out.results[static_cast<std::size_t>(k)] != nullptr, "a requested result is missing");
    }
    if (call.input_count == 3) {
        check_prescribed(A, inputs[2], out, call.result_count, n, complex_data);
    } else {
        check_automatic(out, call.result_count, n, complex_data);
    }
    return 0;
}
