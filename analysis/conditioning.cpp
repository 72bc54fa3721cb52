// How far to trust T: LAPACK's estimate of cond_1(T), the norms of the
// blocks' spectral projectors, and the residual of A*T = T*B.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

#include "analysis/analysis.h"
#include "analysis/core.h"

namespace velmar_analysis {
namespace core {

double condition_from_lu(int n, const double* lu, double anorm, int info) {
    if (n == 0) return 0.0;
    if (info > 0) return INFINITY;
    const std::size_t size = static_cast<std::size_t>(n);
    std::vector<double> work(4 * size);
    std::vector<int> iwork(size);
    double rcond = 0.0;
    LAPACK_dgecon("1", &n, lu, &n, &anorm, &rcond, work.data(), iwork.data(), &info);
    return info != 0 || rcond == 0.0 ? INFINITY : 1.0 / rcond;
}

double condition_from_lu(int n, const cplx* lu, double anorm, int info) {
    if (n == 0) return 0.0;
    if (info > 0) return INFINITY;
    const std::size_t size = static_cast<std::size_t>(n);
    std::vector<cplx> work(2 * size);
    std::vector<double> rwork(2 * size);
    double rcond = 0.0;
    LAPACK_zgecon("1", &n, lu, &n, &anorm, &rcond, work.data(), rwork.data(), &info);
    return info != 0 || rcond == 0.0 ? INFINITY : 1.0 / rcond;
}

namespace {

void getrf(int n, double* a, int* piv, int& info) { LAPACK_dgetrf(&n, &n, a, &n, piv, &info); }
void getrf(int n, cplx* a, int* piv, int& info) { LAPACK_zgetrf(&n, &n, a, &n, piv, &info); }

void getrs(const char* trans, int n, int nrhs, const double* lu, const int* piv, double* b) {
    int info = 0;
    LAPACK_dgetrs(trans, &n, &nrhs, lu, &n, piv, b, &n, &info);
}
void getrs(const char* trans, int n, int nrhs, const cplx* lu, const int* piv, cplx* b) {
    int info = 0;
    LAPACK_zgetrs(trans, &n, &nrhs, lu, &n, piv, b, &n, &info);
}

// The R factor (r-by-r, upper triangular) of the QR factorization of an
// m-by-r matrix, m >= r.
void geqrf(int m, int r, double* x, double* tau, double* work, int lwork, int& info) {
    LAPACK_dgeqrf(&m, &r, x, &m, tau, work, &lwork, &info);
}
void geqrf(int m, int r, cplx* x, cplx* tau, cplx* work, int lwork, int& info) {
    LAPACK_zgeqrf(&m, &r, x, &m, tau, work, &lwork, &info);
}
double real_part(double x) { return x; }
double real_part(cplx x) { return x.real(); }

template <typename S>
std::vector<S> upper_factor(std::vector<S> x, int m, int r) {
    std::vector<S> tau(static_cast<std::size_t>(std::max(1, r)));
    int info = 0;
    S query = S(0.0);
    geqrf(m, r, x.data(), tau.data(), &query, -1, info);
    const int lwork = std::max(1, static_cast<int>(real_part(query)));
    std::vector<S> work(static_cast<std::size_t>(lwork));
    geqrf(m, r, x.data(), tau.data(), work.data(), lwork, info);
    std::vector<S> R(count(r, r), S(0.0));
    for (int j = 0; j < r; ++j) {
        for (int i = 0; i <= j; ++i) R[i + count(r, j)] = x[i + count(m, j)];
    }
    return R;
}

// The largest singular value of an r-by-r matrix.
double largest_singular_value(std::vector<double> a, int r) {
    std::vector<double> s(static_cast<std::size_t>(r));
    int one = 1, lwork = -1, info = 0;
    double query = 0.0, dummy = 0.0;
    LAPACK_dgesvd("N", "N", &r, &r, a.data(), &r, s.data(), &dummy, &one, &dummy, &one, &query,
                  &lwork, &info);
    lwork = std::max(1, static_cast<int>(query));
    std::vector<double> work(static_cast<std::size_t>(lwork));
    LAPACK_dgesvd("N", "N", &r, &r, a.data(), &r, s.data(), &dummy, &one, &dummy, &one,
                  work.data(), &lwork, &info);
    return info == 0 ? s[0] : NAN;
}

// The same for complex data. OpenBLAS 0.3.21's complex zgemv kernel for
// "N", at row counts of 2 modulo 4, reads x one stride past its last
// element. zgesvd's bidiagonal reduction applies row reflectors that way,
// with the stride of a column, so for the last rows it reads past the end
// of the matrix: one spare column keeps that read inside the buffer.
double largest_singular_value(std::vector<cplx> a, int r) {
    a.resize(count(r, r + 1));
    std::vector<double> s(static_cast<std::size_t>(r));
    std::vector<double> rwork(static_cast<std::size_t>(5 * r));
    int one = 1, lwork = -1, info = 0;
    cplx query, dummy;
    LAPACK_zgesvd("N", "N", &r, &r, a.data(), &r, s.data(), &dummy, &one, &dummy, &one, &query,
                  &lwork, rwork.data(), &info);
    lwork = std::max(1, static_cast<int>(query.real()));
    std::vector<cplx> work(static_cast<std::size_t>(lwork));
    LAPACK_zgesvd("N", "N", &r, &r, a.data(), &r, s.data(), &dummy, &one, &dummy, &one,
                  work.data(), &lwork, rwork.data(), &info);
    return info == 0 ? s[0] : NAN;
}

// x mod 2^31 - 1 for x < 2^62, without a division: 2^31 = 1 modulo M.
std::uint64_t mod_mersenne(std::uint64_t x) {
    constexpr std::uint64_t kModulus = 2147483647;
    x = (x & kModulus) + (x >> 31);
    x = (x & kModulus) + (x >> 31);
    return x >= kModulus ? x - kModulus : x;
}

// row(i, signs) for each row i of probe_signs()'s matrix in turn, with
// its kProbes signs at `signs`. The products of one row are independent of
// each other and of factors below 2^31, so they are computed side by side
// in 32-by-32-bit products; after the two folds x is at most M + 2, and
// x mod M is at least 2^30 exactly when 2^30 <= x < M.
template <typename Row>
void each_probe_row(int n, Row row) {
    constexpr std::uint32_t kModulus = 2147483647, kHalf = 1u << 30;
    std::uint32_t s[kProbes];
    std::uint64_t x = 1;
    for (std::uint32_t& sj : s) sj = static_cast<std::uint32_t>(x = mod_mersenne(48271 * x));
    double signs[kProbes];
    std::uint64_t c = 1;
    for (int i = 0; i < n; ++i) {
        c = mod_mersenne(16807 * c);
        const std::uint32_t ci = static_cast<std::uint32_t>(c);
        for (int j = 0; j < kProbes; ++j) {
            std::uint64_t y = static_cast<std::uint64_t>(ci) * s[j];
            y = (y & kModulus) + (y >> 31);
            y = (y & kModulus) + (y >> 31);
            signs[j] = static_cast<std::uint32_t>(y) - kHalf < kModulus - kHalf ? 1.0 : -1.0;
        }
        row(i, static_cast<const double*>(signs));
    }
}

// ---- The projector norms --------------------------------------------------------------------

// conj(a) * b and a * b in real arithmetic: the library's complex product
// checks every result for NaN, which the sums below do not need.
inline double conjugate_times(double a, double b) { return a * b; }
inline cplx conjugate_times(cplx a, cplx b) {
    return cplx(a.real() * b.real() + a.imag() * b.imag(),
                a.real() * b.imag() - a.imag() * b.real());
}
inline double times(double a, double b) { return a * b; }
inline cplx times(cplx a, cplx b) {
    return cplx(a.real() * b.real() - a.imag() * b.imag(),
                a.real() * b.imag() + a.imag() * b.real());
}

// The sum of term(i) for i = 0 ... rows-1 in kLanes interleaved partial
// sums (entry i in lane i mod kLanes), added up pairwise at the end: the
// order is fixed, so the bits are too, and the lanes run side by side
// instead of each sum waiting on the last.
constexpr std::size_t kLanes = 8;

template <typename V, typename Term>
V lane_sum(std::size_t rows, Term term) {
    V part[kLanes] = {};
    std::size_t i = 0;
    for (; i + kLanes <= rows; i += kLanes) {
        for (std::size_t k = 0; k < kLanes; ++k) part[k] += term(i + k);
    }
    for (std::size_t k = 0; i < rows; ++i, ++k) part[k] += term(i);
    for (std::size_t width = kLanes / 2; width > 0; width /= 2) {
        for (std::size_t k = 0; k < width; ++k) part[k] += part[k + width];
    }
    return part[0];
}

// The triangular factor R = [x1 r12; 0 r22] of a block of one or two
// columns [a b] (r12 and r22 are 0 for one column), by Gram-Schmidt with
// one reorthogonalization.
template <typename S>
struct SmallFactor {
    double x1 = 0.0;
    S r12 = S(0.0);
    double r22 = 0.0;
};

template <typename S>
SmallFactor<S> small_factor(const S* x, int n, int r) {
    const std::size_t rows = static_cast<std::size_t>(n);
    const S* a = x;
    SmallFactor<S> f;
    f.x1 = std::sqrt(lane_sum<double>(rows, [a](std::size_t i) { return magnitude2(a[i]); }));
    if (r == 1) return f;
    const S* b = x + rows;
    const double x1 = f.x1;
    const S c = lane_sum<S>(rows, [a, b](std::size_t i) { return conjugate_times(a[i], b[i]); }) / x1;
    // rest = b - (c/x1)*a, and its product with a for the second pass.
    const S q = c / x1;
    const S c2 = lane_sum<S>(rows, [a, b, q](std::size_t i) {
                     return conjugate_times(a[i], b[i] - times(q, a[i]));
                 }) / x1;
    const S q2 = c2 / x1;
    f.r12 = c + c2;
    f.r22 = std::sqrt(lane_sum<double>(rows, [a, b, q, q2](std::size_t i) {
        return magnitude2((b[i] - times(q, a[i])) - times(q2, a[i]));
    }));
    return f;
}

// The estimate for a block of one or two columns with triangular factor f
// and its rows z of inv(T)*G (kProbes entries each, one row after the
// other): ||R * Z||_2 / sqrt(kProbes), the largest singular value of the 1-
// or 2-row R*Z in closed form; at least 1, the least norm of a projector.
template <typename S>
double small_block_norm(const SmallFactor<S>& f, const S* z, int r) {
    if (r == 1) {
        double zz = 0.0;
        for (int j = 0; j < kProbes; ++j) zz += magnitude2(z[j]);
        return std::max(1.0, f.x1 * std::sqrt(zz / kProbes));
    }
    // M = R * Z (2 x probes) and the largest eigenvalue of M M^H (2 x 2).
    double m11 = 0.0, m22 = 0.0;
    S m12 = S(0.0);
    for (int j = 0; j < kProbes; ++j) {
        const S z1 = z[j];
        const S z2 = z[kProbes + j];
        const S u = f.x1 * z1 + times(f.r12, z2);
        const S v = f.r22 * z2;
        m11 += magnitude2(u);
        m22 += magnitude2(v);
        m12 += conjugate_times(v, u);
    }
    const double half = 0.5 * (m11 + m22);
    const double gap = 0.5 * (m11 - m22);
    const double largest = half + std::sqrt(gap * gap + magnitude2(m12));
    return std::max(1.0, std::sqrt(largest / kProbes));
}

// The columns start ... start+r-1 of T times `scale` (a power of two).
template <typename S>
void scaled_columns(const S* t, int n, int start, int r, double scale, std::vector<S>& x) {
    const S* from = t + count(n, start);
    x.assign(from, from + count(n, r));
    if (scale != 1.0) {
        for (S& v : x) v *= scale;
    }
}

// The exact norm of a block of order r > kEstimatedUpTo at `start`:
// ||X * Y^H||_2 = ||R_X * R_Y^H||_2 for X = T(:,k) and Y = T^-H E, the
// block's rows of inv(T), conjugate-transposed.
template <typename S>
double large_block_norm(const S* t, double scale, const S* lu, const int* piv, int n, int start,
                        int r) {
    std::vector<S> x;
    scaled_columns(t, n, start, r, scale, x);
    const std::vector<S> rx = upper_factor(std::move(x), n, r);
    std::vector<S> y(count(n, r), S(0.0));
    for (int i = 0; i < r; ++i) y[start + i + count(n, i)] = S(1.0);
    getrs(std::is_same<S, double>::value ? "T" : "C", n, r, lu, piv, y.data());
    const std::vector<S> ry = upper_factor(std::move(y), n, r);
    std::vector<S> ryh(count(r, r));
    for (int j = 0; j < r; ++j) {
        for (int i = 0; i < r; ++i) ryh[i + count(r, j)] = conjugate(ry[j + count(r, i)]);
    }
    std::vector<S> product(count(r, r));
    gemm(r, r, r, rx.data(), ryh.data(), product.data());
    return largest_singular_value(std::move(product), r);
}

// Z^T for Z = inv(T)*G (kProbes-by-n, column-major: the row of Z for T's
// row i lies together at kProbes*i) from P*L*U = T. With Z^T = (P^T*G)^T *
// L^-T * U^-T it is two solves from the right: each block then reads its
// rows of Z together, without a transposition of Z.
void trsm_right_transposed(int n, const double* lu, double* w) {
    cblas_dtrsm(CblasColMajor, CblasRight, CblasLower, CblasTrans, CblasUnit, kProbes, n, 1.0, lu,
                n, w, kProbes);
    cblas_dtrsm(CblasColMajor, CblasRight, CblasUpper, CblasTrans, CblasNonUnit, kProbes, n, 1.0,
                lu, n, w, kProbes);
}
void trsm_right_transposed(int n, const cplx* lu, cplx* w) {
    const cplx one(1.0, 0.0);
    cblas_ztrsm(CblasColMajor, CblasRight, CblasLower, CblasTrans, CblasUnit, kProbes, n, &one,
                lu, n, w, kProbes);
    cblas_ztrsm(CblasColMajor, CblasRight, CblasUpper, CblasTrans, CblasNonUnit, kProbes, n,
                &one, lu, n, w, kProbes);
}

template <typename S>
std::vector<S> probe_solutions(const S* lu, const std::vector<int>& piv, int n) {
    std::vector<S> w(count(kProbes, n));
    S* g = w.data();
    each_probe_row(n, [g](int i, const double* signs) {
        std::copy(signs, signs + kProbes, g + count(kProbes, i));
    });
    // The interchanges of dgetrf in order, as dgetrs applies them to G's rows.
    for (int i = 0; i < n; ++i) {
        const int p = piv[static_cast<std::size_t>(i)] - 1;
        if (p != i) {
            std::swap_ranges(w.data() + count(kProbes, i), w.data() + count(kProbes, i + 1),
                             w.data() + count(kProbes, p));
        }
    }
    trsm_right_transposed(n, lu, w.data());
    return w;
}

// ---- Work beside the BLAS's threads ---------------------------------------------------------

// The orders from which the core's own passes run on several threads, and
// the most threads they take. Every split is by fixed ranges of columns or
// blocks whose results do not depend on the range they fall in, so the
// figures are the same bits on any number of threads.
constexpr int kParallelFrom = 256;
constexpr int kMostTasks = 4;

// The tasks the core's passes over an n-by-n T split into: as many as the
// BLAS runs threads (OpenBLAS's own setting), at most kMostTasks; 1 (all
// on the calling thread) when the BLAS runs one, when its count cannot be
// read, and below kParallelFrom.
int tasks_for(int n) {
    if (n < kParallelFrom || openblas_get_num_threads == nullptr) return 1;
    return std::clamp(openblas_get_num_threads(), 1, kMostTasks);
}

// Runs task(0) ... task(tasks-1), task 0 on the calling thread and each
// other on a thread of its own (on the calling thread too when no thread
// can be started). Every thread is joined before it returns; then the
// first task's failure, in task order, is rethrown.
template <typename Task>
void run_tasks(int tasks, const Task& task) {
    std::vector<std::exception_ptr> failures(static_cast<std::size_t>(tasks));
    auto run = [&task, &failures](int k) noexcept {
        try {
            task(k);
        } catch (...) {
            failures[static_cast<std::size_t>(k)] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    try {
        threads.reserve(static_cast<std::size_t>(tasks));
    } catch (...) {
        // No room to keep threads: everything on this one.
    }
    for (int k = 1; k < tasks; ++k) {
        bool started = false;
        if (threads.size() < threads.capacity()) {
            try {
                threads.emplace_back(run, k);
                started = true;
            } catch (...) {
                // No thread to be had: the task runs here.
            }
        }
        if (!started) run(k);
    }
    run(0);
    for (std::thread& thread : threads) thread.join();
    for (const std::exception_ptr& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
}

// The first index of range k of [0, total) cut into `tasks` ranges.
int range_start(int total, int tasks, int k) {
    return static_cast<int>(static_cast<long long>(total) * k / tasks);
}

// T times 2^exponent, in element type S.
template <typename S>
std::vector<S> scaled_copy(const MatrixIn& T, int exponent);

template <>
std::vector<double> scaled_copy<double>(const MatrixIn& T, int exponent) {
    std::vector<double> t = entries<double>(T);
    if (exponent != 0) {
        for (double& x : t) x = std::ldexp(x, exponent);
    }
    return t;
}

template <>
std::vector<cplx> scaled_copy<cplx>(const MatrixIn& T, int exponent) {
    std::vector<cplx> t = entries<cplx>(T);
    if (exponent != 0) {
        for (cplx& x : t) x = cplx(std::ldexp(x.real(), exponent), std::ldexp(x.imag(), exponent));
    }
    return t;
}

const double* data_of(const MatrixIn& m, double*) { return m.real; }
const cplx* data_of(const MatrixIn& m, cplx*) { return m.complex; }

// The largest |real or imaginary part| of T's entries and whether all are
// finite, over `tasks` ranges of columns.
double largest_magnitude_of(const MatrixIn& T, int tasks, bool* finite) {
    if (tasks == 1) return largest_magnitude(T, finite);
    std::vector<double> largest(static_cast<std::size_t>(tasks), 0.0);
    std::vector<char> finites(static_cast<std::size_t>(tasks), 1);
    run_tasks(tasks, [&](int k) {
        const int first = range_start(T.cols, tasks, k);
        MatrixIn part = T;
        part.cols = range_start(T.cols, tasks, k + 1) - first;
        if (T.is_complex) {
            part.complex = T.complex + count(T.rows, first);
        } else {
            part.real = T.real + count(T.rows, first);
        }
        bool part_finite = true;
        largest[static_cast<std::size_t>(k)] = largest_magnitude(part, &part_finite);
        finites[static_cast<std::size_t>(k)] = part_finite;
    });
    *finite = std::all_of(finites.begin(), finites.end(), [](char f) { return f != 0; });
    return *std::max_element(largest.begin(), largest.end());
}

// The blocks that start in columns from ... to-1: [first, last).
std::pair<int, int> blocks_starting_in(const std::vector<int>& starts, int from, int to) {
    const auto begin = starts.begin(), end = starts.end() - 1;
    return {static_cast<int>(std::lower_bound(begin, end, from) - begin),
            static_cast<int>(std::lower_bound(begin, end, to) - begin)};
}

template <typename S>
Conditioning conditioning_of(const MatrixIn& T, std::vector<int> sizes, int exponent,
                             int tasks) {
    Conditioning c;
    const int n = T.rows;
    c.sizes = std::move(sizes);
    if (n == 0) return c;
    // On T scaled to a largest entry in [0.5, 1): a power of two changes no
    // digit of the factors, and cond_1 and the projectors do not depend on
    // the scale, so T near the overflow or underflow threshold gives the
    // figures of its scaled copy. The copy is the LU factorization's, its
    // 1-norm summed as it is made.
    const S* t = data_of(T, static_cast<S*>(nullptr));
    const double scale = std::ldexp(1.0, exponent);
    const std::vector<int>& blocks = c.sizes;
    const int count_of_blocks = static_cast<int>(blocks.size());
    // One block: its projector is the identity, and nothing is estimated.
    const bool estimates = count_of_blocks > 1;
    std::vector<int> starts(blocks.size() + 1, 0);
    for (std::size_t k = 0; k < blocks.size(); ++k) starts[k + 1] = starts[k] + blocks[k];
    // The triangular factors of the small blocks, taken in the copy pass
    // while the block's columns are in the cache.
    std::vector<SmallFactor<S>> factors(blocks.size());
    // Left uninitialized: the pass below writes every entry.
    std::unique_ptr<S[]> lu(new S[count(n, n)]);
    // Each task copies the blocks that start in its range of columns.
    std::vector<double> norms1(static_cast<std::size_t>(tasks), 0.0);
    run_tasks(tasks, [&](int k) {
        const auto range = blocks_starting_in(starts, range_start(n, tasks, k),
                                              range_start(n, tasks, k + 1));
        double anorm = 0.0;
        for (int b = range.first; b < range.second; ++b) {
            const int start = starts[static_cast<std::size_t>(b)];
            const int r = blocks[static_cast<std::size_t>(b)];
            for (int j = start; j < start + r; ++j) {
                const S* column = t + count(n, j);
                S* copy = lu.get() + count(n, j);
                // Summed entry after entry, as LAPACK's dlange sums the
                // 1-norm: the estimate is then the very figure of rcond.
                double sum = 0.0;
                for (int i = 0; i < n; ++i) {
                    copy[i] = column[i] * scale;
                    sum += std::abs(copy[i]);
                }
                if (sum > anorm || sum != sum) anorm = sum;
            }
            if (estimates && r <= kEstimatedUpTo) {
                factors[static_cast<std::size_t>(b)] =
                    small_factor(lu.get() + count(n, start), n, r);
            }
        }
        norms1[static_cast<std::size_t>(k)] = anorm;
    });
    double anorm = 0.0;
    for (double sum : norms1) {
        if (sum > anorm || sum != sum) anorm = sum;
    }
    std::vector<int> piv(static_cast<std::size_t>(n));
    int info = 0;
    getrf(n, lu.get(), piv.data(), info);
    if (info > 0) {
        c.condition = INFINITY;
        c.projector_norms.assign(blocks.size(), INFINITY);
        return c;
    }
    c.projector_norms.assign(blocks.size(), 1.0);
    std::vector<double>& norms = c.projector_norms;
    auto condition = [&] { c.condition = condition_from_lu(n, lu.get(), anorm, info); };
    // The work of the BLAS: the probes' solve and the exact norms of the
    // large blocks.
    std::vector<S> zt;
    auto solves = [&] {
        if (!estimates) return;
        if (std::any_of(blocks.begin(), blocks.end(), [](int r) { return r <= kEstimatedUpTo; })) {
            zt = probe_solutions(lu.get(), piv, n);
        }
        for (int b = 0; b < count_of_blocks; ++b) {
            const int r = blocks[static_cast<std::size_t>(b)];
            if (r > kEstimatedUpTo) {
                norms[static_cast<std::size_t>(b)] = large_block_norm(
                    t, scale, lu.get(), piv.data(), n, starts[static_cast<std::size_t>(b)], r);
            }
        }
    };
    // The estimates of the small blocks in columns from ... to-1.
    auto estimate = [&](int from, int to) {
        if (!estimates) return;
        const auto range = blocks_starting_in(starts, from, to);
        for (int b = range.first; b < range.second; ++b) {
            const int start = starts[static_cast<std::size_t>(b)];
            const int r = blocks[static_cast<std::size_t>(b)];
            if (r > kEstimatedUpTo) continue;
            norms[static_cast<std::size_t>(b)] = small_block_norm(
                factors[static_cast<std::size_t>(b)], zt.data() + count(kProbes, start), r);
        }
    };
    if (tasks > 1) {
        // dgecon on this thread, the small blocks' estimates on the others,
        // after the BLAS's work: nothing else runs beside the BLAS's threads.
        solves();
        run_tasks(tasks, [&](int k) {
            if (k == 0) {
                condition();
            } else {
                estimate(range_start(n, tasks - 1, k - 1), range_start(n, tasks - 1, k));
            }
        });
    } else {
        condition();
        if (!std::isinf(c.condition)) {
            solves();
            estimate(0, n);
        }
    }
    if (std::isinf(c.condition)) norms.assign(blocks.size(), INFINITY);
    return c;
}

// ---- The residual ---------------------------------------------------------------------------

// Columns per panel of the residual: the scratch is a few n-by-kPanel
// arrays, and the products stay large enough for the BLAS to run fast.
constexpr int kPanel = 128;

double largest_entry(const MatrixIn& m) {
    double best = 0.0;
    const std::size_t size = count(m.rows, m.cols);
    for (std::size_t k = 0; k < size; ++k) {
        if (m.is_complex) {
            best = std::max({best, std::abs(m.complex[k].real()), std::abs(m.complex[k].imag())});
        } else {
            best = std::max(best, std::abs(m.real[k]));
        }
    }
    return best;
}

// The power of two that brings x into [0.5, 1); 1 for 0 and non-finite x.
// Kept within [2^-1023, 2^1023] so that it is itself a finite normal double.
double reciprocal_power_of_two(double x) {
    if (!(x > 0.0) || !std::isfinite(x)) return 1.0;
    int exponent = 0;
    std::frexp(x, &exponent);
    return std::ldexp(1.0, std::clamp(-exponent, -1023, 1023));
}

double magnitude(const MatrixIn& m, std::size_t k) {
    return m.is_complex ? std::hypot(m.complex[k].real(), m.complex[k].imag())
                        : std::abs(m.real[k]);
}

// max over columns of the sum of |scale * m(i, j)|.
double scaled_norm1(const MatrixIn& m, double scale) {
    double best = 0.0;
    const std::size_t rows = static_cast<std::size_t>(m.rows);
    for (std::size_t j = 0; j < static_cast<std::size_t>(m.cols); ++j) {
        double sum = 0.0;
        for (std::size_t i = 0; i < rows; ++i) sum += scale * magnitude(m, i + j * rows);
        best = std::max(best, sum);
    }
    return best;
}

// The real (imaginary == false) or imaginary part of columns first ...
// first+width-1 of m, times s and then times t (one after the other: s*t
// itself may underflow); zeros for the imaginary part of real data.
void scaled_panel(const MatrixIn& m, bool imaginary, std::size_t first, std::size_t width,
                  double s, double t, std::vector<double>& panel) {
    const std::size_t rows = static_cast<std::size_t>(m.rows);
    panel.assign(rows * width, 0.0);
    if (imaginary && !m.is_complex) return;
    const std::size_t origin = first * rows;
    for (std::size_t k = 0; k < rows * width; ++k) {
        const double x = m.is_complex ? (imaginary ? m.complex[origin + k].imag()
                                                   : m.complex[origin + k].real())
                                      : m.real[origin + k];
        panel[k] = (x * s) * t;
    }
}

// C += alpha * A * B for n-by-n A and n-by-w B and C, skipping a missing A.
void add_product(int n, int w, double alpha, const std::vector<double>& a, const double* b,
                 double* c) {
    if (a.empty()) return;
    cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, n, w, n, alpha, a.data(), n, b, n,
                1.0, c, n);
}

double residual_of(const MatrixIn& A, const MatrixIn& T, const MatrixIn& B) {
    const int n = A.rows;
    if (n == 0) return 0.0;
    const std::size_t size = static_cast<std::size_t>(n);

    // A is scaled only when its entries are far from 1: within 2^+-200 the
    // products can neither overflow nor lose digits to underflow.
    double s = reciprocal_power_of_two(largest_entry(A));
    if (s >= 0x1p-200 && s <= 0x1p200) s = 1.0;
    const double t = reciprocal_power_of_two(largest_entry(T));
    const bool is_complex = A.is_complex || T.is_complex || B.is_complex;

    // The parts of s*A and of T, whole.
    std::vector<double> a_re, a_im, t_whole_re, t_whole_im;
    scaled_panel(A, false, 0, size, s, 1.0, a_re);
    scaled_panel(T, false, 0, size, 1.0, 1.0, t_whole_re);
    if (A.is_complex) scaled_panel(A, true, 0, size, s, 1.0, a_im);
    if (T.is_complex) scaled_panel(T, true, 0, size, 1.0, 1.0, t_whole_im);

    // R = (s*A) * (t*T) - T * (s*t*B) = s*t*(A*T - T*B), a panel at a time.
    double residual = 0.0;
    std::vector<double> t_re, t_im, b_re, b_im, r_re, r_im;
    for (std::size_t first = 0; first < size; first += kPanel) {
        const std::size_t width = std::min<std::size_t>(kPanel, size - first);
        const int w = static_cast<int>(width);
        scaled_panel(T, false, first, width, t, 1.0, t_re);
        scaled_panel(B, false, first, width, s, t, b_re);
        r_re.assign(size * width, 0.0);
        add_product(n, w, 1.0, a_re, t_re.data(), r_re.data());
        add_product(n, w, -1.0, t_whole_re, b_re.data(), r_re.data());
        if (is_complex) {
            scaled_panel(T, true, first, width, t, 1.0, t_im);
            scaled_panel(B, true, first, width, s, t, b_im);
            r_im.assign(size * width, 0.0);
            // Real part: Ar*Tr - Ai*Ti - (Tr*Br - Ti*Bi).
            add_product(n, w, -1.0, a_im, t_im.data(), r_re.data());
            add_product(n, w, 1.0, t_whole_im, b_im.data(), r_re.data());
            // Imaginary part: Ar*Ti + Ai*Tr - (Tr*Bi + Ti*Br).
            add_product(n, w, 1.0, a_re, t_im.data(), r_im.data());
            add_product(n, w, 1.0, a_im, t_re.data(), r_im.data());
            add_product(n, w, -1.0, t_whole_re, b_im.data(), r_im.data());
            add_product(n, w, -1.0, t_whole_im, b_re.data(), r_im.data());
        }
        for (std::size_t j = 0; j < width; ++j) {
            double sum = 0.0;
            for (std::size_t i = 0; i < size; ++i) {
                const std::size_t k = i + j * size;
                sum += is_complex ? std::hypot(r_re[k], r_im[k]) : std::abs(r_re[k]);
            }
            residual = std::max(residual, sum);
        }
    }
    const double scale = static_cast<double>(n) * scaled_norm1(A, s) * scaled_norm1(T, t) *
                         DBL_EPSILON;
    return residual / std::max(scale, DBL_MIN / DBL_EPSILON);
}

}  // namespace
}  // namespace core

void probe_signs(int n, double* signs) {
    core::each_probe_row(n, [signs, n](int i, const double* row) {
        for (int j = 0; j < kProbes; ++j) signs[i + core::count(n, j)] = row[j];
    });
}

Status conditioning(const MatrixIn& T, BlockList blocks, Conditioning* result) {
    return core::guarded([&] {
        // The shape, then the finiteness check and the scale in one pass.
        if (T.rows != T.cols || T.rows < 0) {
            core::fail("velmar:OutputArguments", "T must be a square matrix");
        }
        const int tasks = core::tasks_for(T.rows);
        bool finite = true;
        const double largest = core::largest_magnitude_of(T, tasks, &finite);
        if (!finite) core::fail("velmar:OutputArguments", "All matrices must have finite entries");
        std::vector<int> sizes = core::sizes_of(T.rows, blocks);
        const int e = core::unit_exponent_of(largest);
        *result = T.is_complex ? core::conditioning_of<cplx>(T, std::move(sizes), e, tasks)
                               : core::conditioning_of<double>(T, std::move(sizes), e, tasks);
    });
}

Status condition_estimate(const MatrixIn& T, double* condition) {
    return core::guarded([&] {
        const int n = T.rows;
        int info = 0;
        std::vector<int> piv(static_cast<std::size_t>(n));
        const int e = core::unit_exponent(T);
        if (T.is_complex) {
            std::vector<cplx> lu = core::scaled_copy<cplx>(T, e);
            const double anorm = core::norm1(lu, n, n);
            if (n > 0) core::getrf(n, lu.data(), piv.data(), info);
            *condition = core::condition_from_lu(n, lu.data(), anorm, info);
        } else {
            std::vector<double> lu = core::scaled_copy<double>(T, e);
            const double anorm = core::norm1(lu, n, n);
            if (n > 0) core::getrf(n, lu.data(), piv.data(), info);
            *condition = core::condition_from_lu(n, lu.data(), anorm, info);
        }
    });
}

Status scaled_residual(const MatrixIn& A, const MatrixIn& T, const MatrixIn& B, double* ratio) {
    return core::guarded([&] { *ratio = core::residual_of(A, T, B); });
}

}  // namespace velmar_analysis
