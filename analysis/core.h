// What the analysis's functions share behind their interface: failures as
// exceptions inside, turned into a Status at the boundary; copies of the
// callers' buffers in one element type; the checks of their arguments; the
// few LAPACK and BLAS calls for both element types.
#ifndef VELMAR_ANALYSIS_CORE_H
#define VELMAR_ANALYSIS_CORE_H

#include <cblas.h>

#include <complex>

#include <cstddef>
#include <exception>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "analysis/analysis.h"
#include "gateway/numeric_libraries.h"

namespace velmar_analysis {
namespace core {

// A refusal or failure with velmar's identifier, thrown inside the core.
struct Failure {
    std::string identifier;
    std::string message;
};

// A host callback returned nonzero.
struct CallbackStop {};

[[noreturn]] void fail(const char* identifier, std::string message);

// Runs body() and turns what it throws into a Status.
template <typename Body>
Status guarded(Body&& body) noexcept {
    try {
        body();
        return Status{};
    } catch (const Failure& f) {
        return Status{f.identifier, f.message};
    } catch (const CallbackStop&) {
        return Status{kCallbackFailed, "A function of the host failed."};
    } catch (const std::bad_alloc&) {
        return Status{"velmar:OutOfMemory", "Out of memory."};
    } catch (const std::exception& e) {
        return Status{"velmar:UnexpectedFailure", e.what()};
    } catch (...) {
        return Status{"velmar:UnexpectedFailure", "Unexpected failure in the analysis."};
    }
}

inline std::size_t count(int rows, int cols) {
    return static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
}

inline double conjugate(double x) { return x; }
inline cplx conjugate(cplx x) { return std::conj(x); }
inline double magnitude2(double x) { return x * x; }
inline double magnitude2(cplx x) { return std::norm(x); }

// The entries of m in element type S (a real m into complex S has zero
// imaginary parts; a complex m into double is not asked for).
template <typename S>
std::vector<S> entries(const MatrixIn& m);
template <>
std::vector<double> entries<double>(const MatrixIn& m);
template <>
std::vector<cplx> entries<cplx>(const MatrixIn& m);

// The entry (i, j) of m as a complex number.
inline cplx at(const MatrixIn& m, std::size_t i, std::size_t j) {
    const std::size_t k = i + j * static_cast<std::size_t>(m.rows);
    return m.is_complex ? m.complex[k] : cplx(m.real[k], 0.0);
}

// A Matrix of the given entries.
Matrix matrix_of(int rows, int cols, std::vector<double> real);
Matrix matrix_of(int rows, int cols, std::vector<cplx> complex);

bool all_finite(const MatrixIn& m);

// velmar:OutputArguments "NAME must be a square matrix" unless m is
// square, "All matrices must have finite entries" unless it is finite.
void require_square_finite(const MatrixIn& m, const char* name);

// A as the module's own checks take it: "A must be a square matrix of
// doubles", "All matrices must have finite entries" (velmar:OutputArguments).
void require_module_input(const MatrixIn& A);

// partition() as a throwing function.
std::vector<int> sizes_of(int n, BlockList blocks);

// Refuses sizes whose boundaries cut a 2x2 diagonal block of B.
void require_whole_pieces(const MatrixIn& B, const std::vector<int>& sizes);

// The eigenvalues of the diagonal block of B at start ... start+size-1.
std::vector<cplx> eigenvalues_of_block(const MatrixIn& B, int start, int size);

// The power of two p with |x|*2^p in [0.5, 1) for the largest |entry| x
// of m (0 for a zero or empty m), kept within [-1022, 1022].
int unit_exponent(const MatrixIn& m);
int unit_exponent_of(double largest);

// The largest |real part| or |imaginary part| of m's entries, and whether
// every entry is finite, in one pass.
double largest_magnitude(const MatrixIn& m, bool* finite);

// LAPACK's estimate of cond_1 for the LU factors of an n-by-n matrix of
// 1-norm anorm (dgetrf's status info).
double condition_from_lu(int n, const double* lu, double anorm, int info);
double condition_from_lu(int n, const cplx* lu, double anorm, int info);

template <typename S>
double norm1(const std::vector<S>& a, int rows, int cols) {
    double best = 0.0;
    for (int j = 0; j < cols; ++j) {
        double sum = 0.0;
        for (int i = 0; i < rows; ++i) sum += std::abs(a[i + count(rows, j)]);
        if (sum > best || sum != sum) best = sum;
    }
    return best;
}

// C = A*B for column-major A (m x k), B (k x w).
void gemm(int m, int w, int k, const double* a, const double* b, double* c);
void gemm(int m, int w, int k, const cplx* a, const cplx* b, cplx* c);

// The module call through the host, with the result's shape checked:
// n-by-n T and B.
ModuleResult call_module(const Host& host, const ModuleRequest& request, int n);

// The analysis's Schur form, throwing.
SchurForm compute_schur_form(const MatrixIn& A, const Host& host);

// T = U*T_S and B = 2^-exponent * B_S for a module result on the Schur
// form; "Block-diagonal form overflowed: B cannot be represented." where B
// cannot be scaled back.
void fold_back(const SchurForm& schur, ModuleResult& result);

ConditionLimit search(const MatrixIn& A, double target, const Host& host);

// order_blocks(), throwing.
Ordered ordered(const MatrixIn& T, const MatrixIn& B, BlockList blocks, const OrderKey& key,
                bool descending);

}  // namespace core
}  // namespace velmar_analysis

#endif  // VELMAR_ANALYSIS_CORE_H
