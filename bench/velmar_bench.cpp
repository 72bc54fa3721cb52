// velmar_bench: what the module adds to the library calls it makes.
//
// Every case runs twice on the same matrix, in the same binary: once as a
// whole call of the loaded module through the reference host (inputs read,
// checks, copies, conversions, the host's allocator and the hand-over and
// disposal of the results included), once as the bare LAPACK/SLICOT calls
// on a copy of the data in buffers made beforehand (the copy is timed, the
// allocation is not). The medians of the repetitions give the ratios in
// docs/PERFORMANCE.md; tools/run-benchmarks.sh runs it.
//
//   velmar_bench [--velmar_table=FILE] [Google Benchmark flags]
//
// Defaults: 7 repetitions, aggregates only, randomly interleaved; flags
// given on the command line override them.
//
// Memory: a host that runs for a while has a warm heap, and a call that
// creates n x n arrays gets memory the process has touched before. glibc
// would instead map every block of 128 KiB or more afresh and unmap it at
// the free, so each call of the module would pay the kernel's first-touch
// page faults for its three to four n x n arrays, a cost of the operating
// system that the bare calls on their buffers made beforehand never see.
// The suite therefore keeps freed memory in malloc's heap (no mmap, no trim)
// unless --velmar_fresh_memory is given, which measures the module with the
// allocator's default policy.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "bench/bench_cases.h"
#include "bench/performance_table.h"
#include "blockdiag/block_split.h"
#include "blockdiag/complex_split.h"
#include "blockdiag/schur/blas_threads.h"
#include "blockdiag/schur/hessenberg_form.h"
#include "blockdiag/schur/hessenberg_qr.h"
#include "blockdiag/schur/real_schur.h"
#include "blockdiag/sylvester_solve.h"
#include "gateway/numeric_libraries.h"
#include "refhost/reference_host.h"

extern "C" {
// OpenBLAS's own description of itself, for the report.
char* openblas_get_config(void);
}

namespace {

using bench::cplx;

const refhost::Module& module() {
    static refhost::Module loaded(VELMAR_MODULE_PATH);
    return loaded;
}

const hxArray* empty_array() {
    static refhost::ArrayPtr empty = refhost::make_real(0, 0);
    return empty.get();
}

std::size_t square(int n) { return static_cast<std::size_t>(n) * static_cast<std::size_t>(n); }

// The module's default bound 1/sqrt(eps) gives PMAX = sqrt(bound).
double default_pmax() { return std::sqrt(1.0 / std::sqrt(DBL_EPSILON)); }

// One untimed call: it checks that the case works, warms the caches and the
// allocator, and gives the peak bytes the reference host accounted.
bool first_call(benchmark::State& state, const std::vector<const hxArray*>& inputs,
                double listed_bytes_without_result3) {
    refhost::Outcome out = module().call(3, inputs);
    if (out.failed) {
        state.SkipWithError((out.error_identifier + ": " + out.error_message).c_str());
        return false;
    }
    if (out.leaked()) {
        state.SkipWithError("the call left blocks or arrays behind");
        return false;
    }
    const double result3_bytes =
        static_cast<double>(refhost::element_count(out.results[2].get())) * sizeof(double);
    state.counters["peak_bytes"] = static_cast<double>(out.peak_bytes);
    state.counters["listed_bytes"] = listed_bytes_without_result3 + result3_bytes;
    return true;
}

void time_module_calls(benchmark::State& state, const std::vector<const hxArray*>& inputs) {
    for (auto _ : state) {
        refhost::Outcome out = module().call(3, inputs);
        benchmark::DoNotOptimize(out.results.data());
    }
}

// ---- Automatic mode ------------------------------------------------------

void automatic_module(benchmark::State& state, int n) {
    const bench::RealCase& c = bench::dense_case(n);
    const std::vector<const hxArray*> inputs{c.host.get()};
    // The working matrix, T and B, the workspace (the Schur form's or the
    // split's, whichever is larger, and 2n doubles) and the n block sizes.
    const double work_doubles = static_cast<double>(
        std::max(velmar::real_schur_workspace_size(velmar::schur_by_size, n),
                 velmar::split_workspace_size(velmar::split_by_size, n)));
    // The same before the parallel reduction (dgees's LWORK in its place):
    // the peak of that release, which the target adds n^2 doubles to.
    const double previous_work = static_cast<double>(
        std::max(static_cast<std::size_t>(bench::automatic_lwork(n)),
                 velmar::split_workspace_size(velmar::split_by_size, n)));
    state.counters["previous_peak_bytes"] =
        3.0 * static_cast<double>(square(n)) * sizeof(double) + (previous_work + 3.0 * n) * sizeof(double) +
        static_cast<double>(n) * sizeof(int);
    const double listed = 3.0 * static_cast<double>(square(n)) * sizeof(double) +
                          (work_doubles + 2.0 * n) * sizeof(double) +
                          static_cast<double>(n) * sizeof(int);
    if (!first_call(state, inputs, listed)) {
        state.counters.erase("previous_peak_bytes");
        return;
    }
    time_module_calls(state, inputs);
}

void automatic_bare(benchmark::State& state, int n) {
    const bench::RealCase& c = bench::dense_case(n);
    int lwork = bench::automatic_lwork(n);
    std::vector<double> w(square(n)), vs(square(n)), workspace(static_cast<std::size_t>(lwork) + 2 * static_cast<std::size_t>(n));
    std::vector<int> blsize(static_cast<std::size_t>(n));
    double* wr = workspace.data();
    double* wi = wr + n;
    double* work = wi + n;
    const double pmax = default_pmax();
    const double tol = 0.0;
    auto run = [&] {
        std::memcpy(w.data(), c.a.data(), square(n) * sizeof(double));
        int sdim = 0, info = 0, nblcks = 0;
        LAPACK_dgees("V", "N", nullptr, &n, w.data(), &n, &sdim, wr, wi, vs.data(), &n, work,
                     &lwork, nullptr, &info);
        mb03rd_("U", "C", &n, &pmax, w.data(), &n, vs.data(), &n, &nblcks, blsize.data(), wr, wi,
                &tol, work, &info, 1, 1);
        benchmark::DoNotOptimize(w.data());
        benchmark::ClobberMemory();
    };
    run();
    for (auto _ : state) run();
}

// Bare dgees with the automatic mode's arguments: the cost the whole call
// is held against at large orders, where the split should be nearly free.
void dgees_bare(benchmark::State& state, int n) {
    const bench::RealCase& c = bench::dense_case(n);
    int lwork = bench::automatic_lwork(n);
    std::vector<double> w(square(n)), vs(square(n)), workspace(static_cast<std::size_t>(lwork) + 2 * static_cast<std::size_t>(n));
    double* wr = workspace.data();
    double* wi = wr + n;
    double* work = wi + n;
    auto run = [&] {
        std::memcpy(w.data(), c.a.data(), square(n) * sizeof(double));
        int sdim = 0, info = 0;
        LAPACK_dgees("V", "N", nullptr, &n, w.data(), &n, &sdim, wr, wi, vs.data(), &n, work,
                     &lwork, nullptr, &info);
        benchmark::DoNotOptimize(w.data());
        benchmark::ClobberMemory();
    };
    run();
    for (auto _ : state) run();
}

// ---- Automatic mode, complex A ---------------------------------------------

void automatic_complex_module(benchmark::State& state, int n) {
    const bench::ComplexCase& c = bench::complex_dense_case(n);
    const std::vector<const hxArray*> inputs{c.host.get()};
    // The real mode's allowance in complex words: the working copy of A, T,
    // B and n^2 for the split (the call's last moments hold the interleaved
    // working matrix and T beside the two complex results).
    const double listed = 4.0 * static_cast<double>(square(n)) * sizeof(cplx);
    if (!first_call(state, inputs, listed)) return;
    time_module_calls(state, inputs);
}

// Bare zgees with the complex automatic mode's arguments (LWORK complex
// elements by the same rule as dgees's).
void zgees_bare(benchmark::State& state, int n) {
    const bench::ComplexCase& c = bench::complex_dense_case(n);
    int lwork = bench::automatic_lwork(n);
    std::vector<cplx> w(square(n)), vs(square(n)), eigenvalues(static_cast<std::size_t>(n)),
        work(static_cast<std::size_t>(lwork));
    std::vector<double> rwork(static_cast<std::size_t>(n));
    auto run = [&] {
        std::memcpy(w.data(), c.a.data(), square(n) * sizeof(cplx));
        int sdim = 0, info = 0;
        LAPACK_zgees("V", "N", nullptr, &n, w.data(), &n, &sdim, eigenvalues.data(), vs.data(), &n,
                     work.data(), &lwork, rwork.data(), nullptr, &info);
        benchmark::DoNotOptimize(w.data());
        benchmark::ClobberMemory();
    };
    run();
    for (auto _ : state) run();
}

// The complex split, unblocked (MB03RZ's arithmetic) or blocked, on the
// complex Schur form of the complex mode's matrix, both on copies of the
// same S and Q (the copies are timed on both sides), default bound.
void complex_split_alone(benchmark::State& state, int n, velmar::split_choice choice) {
    const bench::ComplexSchurCase& c = bench::complex_schur_case(n);
    std::vector<cplx> s(square(n)), q(square(n)), w(static_cast<std::size_t>(n));
    std::vector<double> work(velmar::complex_split_workspace_size(choice, n));
    std::vector<int> sizes(static_cast<std::size_t>(n));
    int blocks = 0;
    auto run = [&] {
        std::memcpy(s.data(), c.s.data(), square(n) * sizeof(cplx));
        std::memcpy(q.data(), c.q.data(), square(n) * sizeof(cplx));
        velmar::split_complex_schur_form(choice, n, default_pmax(), reinterpret_cast<double*>(s.data()), n,
                                         reinterpret_cast<double*>(q.data()), n, &blocks, sizes.data(),
                                         reinterpret_cast<double*>(w.data()), work.data(), work.size());
        benchmark::DoNotOptimize(s.data());
        benchmark::ClobberMemory();
    };
    run();
    for (auto _ : state) run();
    state.counters["blocks"] = blocks;
}

// ---- The Schur form alone -------------------------------------------------

// One run of real_schur_form as the automatic mode makes it (the BLAS on
// one thread, the pool with `threads`, 0 meaning the count the BLAS was
// configured with) on copies of the automatic mode's matrix.
struct SchurRun {
    int n = 0;
    const std::vector<double>* source = nullptr;
    std::vector<double> s, q, wr, wi, work;
    SchurRun(int order, velmar::schur_choice choice, const std::vector<double>& a)
        : n(order), source(&a), s(square(order)), q(square(order)), wr(static_cast<std::size_t>(order)),
          wi(static_cast<std::size_t>(order)),
          work(velmar::real_schur_workspace_size(choice, order)) {}
    int run(velmar::schur_choice choice, int threads) {
        const velmar::single_threaded_blas one_blas_thread;
        std::memcpy(s.data(), source->data(), square(n) * sizeof(double));
        return velmar::real_schur_form(choice, n, s.data(), n, wr.data(), wi.data(), q.data(), n,
                                       work.data(), work.size(),
                                       threads > 0 ? threads : one_blas_thread.threads, nullptr);
    }
};

// tenths: 0 for dense_case(n), else graded_case(n, tenths).
void schur_alone(benchmark::State& state, int n, velmar::schur_choice choice, int threads,
                 int tenths) {
    SchurRun r(n, choice, tenths == 0 ? bench::dense_case(n).a : bench::graded_case(n, tenths).a);
    if (r.run(choice, threads) != 0) {
        state.SkipWithError("the Schur form failed");
        return;
    }
    for (auto _ : state) {
        r.run(choice, threads);
        benchmark::DoNotOptimize(r.s.data());
        benchmark::ClobberMemory();
    }
    state.counters["threads"] = threads > 0 ? threads : velmar::configured_blas_threads();
}

// dgees itself with OpenBLAS set to `threads` threads: LAPACK's own
// threading, for the parallel efficiency table.
void dgees_threads(benchmark::State& state, int n, int threads) {
    const int configured = openblas_get_num_threads();
    openblas_set_num_threads(threads);
    int lwork = bench::automatic_lwork(n);
    std::vector<double> w(square(n)), vs(square(n)), wr(static_cast<std::size_t>(n)),
        wi(static_cast<std::size_t>(n)), work(static_cast<std::size_t>(lwork));
    auto run = [&] {
        std::memcpy(w.data(), bench::dense_case(n).a.data(), square(n) * sizeof(double));
        int sdim = 0, info = 0;
        LAPACK_dgees("V", "N", nullptr, &n, w.data(), &n, &sdim, wr.data(), wi.data(), vs.data(), &n,
                     work.data(), &lwork, nullptr, &info);
        benchmark::DoNotOptimize(w.data());
        benchmark::ClobberMemory();
    };
    run();
    for (auto _ : state) run();
    openblas_set_num_threads(configured);
}

// The Hessenberg form alone: the module's reduction with its pool at
// `threads` (the BLAS on one), or, with `lapack`, DGEHRD with OpenBLAS at
// `threads`; against ScaLAPACK's PDGEHRD see bench/scalapack/.
void hessenberg_threads(benchmark::State& state, int n, int threads, bool lapack) {
    const int configured = openblas_get_num_threads();
    openblas_set_num_threads(lapack ? threads : 1);
    std::vector<double> a(square(n)), tau(static_cast<std::size_t>(n));
    int lwork = -1, info = 0;
    const int ilo = 1;
    double query = 0;
    LAPACK_dgehrd(&n, &ilo, &n, a.data(), &n, tau.data(), &query, &lwork, &info);
    lwork = static_cast<int>(query);
    std::vector<double> work(std::max(velmar::hessenberg_form_workspace(n), static_cast<std::size_t>(lwork)));
    auto run = [&] {
        std::memcpy(a.data(), bench::dense_case(n).a.data(), square(n) * sizeof(double));
        if (lapack) {
            LAPACK_dgehrd(&n, &ilo, &n, a.data(), &n, tau.data(), work.data(), &lwork, &info);
        } else {
            info = velmar::reduce_to_hessenberg(n, 0, n - 1, a.data(), n, tau.data(), work.data(),
                                                work.size(), threads, nullptr);
        }
        benchmark::DoNotOptimize(a.data());
        benchmark::ClobberMemory();
    };
    run();
    if (info != 0) state.SkipWithError("the Hessenberg form failed");
    for (auto _ : state) run();
    openblas_set_num_threads(configured);
    state.counters["threads"] = threads;
}

double seconds_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Where the time of a whole automatic call goes: the parallel reduction's
// steps one after the other (DGEBAL's permutation is the identity for these
// matrices), with the QR iteration's deflation windows and sweeps apart,
// then the split; each step's seconds of the last repetition as counters.
void schur_phases(benchmark::State& state, int n) {
    const velmar::single_threaded_blas one_blas_thread;
    const int threads = one_blas_thread.threads;
    std::vector<double> a(square(n)), q(square(n)), wr(static_cast<std::size_t>(n)),
        wi(static_cast<std::size_t>(n)), tau(static_cast<std::size_t>(n));
    std::vector<double> work(std::max(velmar::hessenberg_form_workspace(n),
                                      velmar::hessenberg_qr_workspace(n, velmar::hessenberg_qr_parameters(n))));
    std::vector<double> split_work(velmar::split_workspace_size(velmar::split_by_size, n));
    std::vector<int> sizes(static_cast<std::size_t>(n));
    const velmar::qr_parameters parameters = velmar::hessenberg_qr_parameters(n);
    double hessenberg = 0, vectors = 0, windows = 0, sweeps = 0, qr = 0, split = 0;
    velmar::qr_statistics stats;
    for (auto _ : state) {
        std::memcpy(a.data(), bench::dense_case(n).a.data(), square(n) * sizeof(double));
        const double t0 = seconds_now();
        velmar::reduce_to_hessenberg(n, 0, n - 1, a.data(), n, tau.data(), work.data(), work.size(),
                                     threads, nullptr);
        const double t1 = seconds_now();
        velmar::form_hessenberg_vectors(n, 0, n - 1, a.data(), n, tau.data(), q.data(), n, work.data(),
                                        work.size(), threads, nullptr);
        for (int j = 0; j + 2 < n; ++j)
            std::fill(a.begin() + j * static_cast<std::ptrdiff_t>(n) + j + 2, a.begin() + (j + 1) * static_cast<std::ptrdiff_t>(n), 0.0);
        const double t2 = seconds_now();
        stats = velmar::qr_statistics();
        velmar::hessenberg_qr(n, 0, n - 1, a.data(), n, wr.data(), wi.data(), q.data(), n, work.data(),
                              work.size(), threads, parameters, nullptr, &stats);
        const double t3 = seconds_now();
        int blocks = 0;
        velmar::split_schur_form(velmar::split_by_size, n, default_pmax(), a.data(), n, q.data(), n,
                                 &blocks, sizes.data(), wr.data(), wi.data(), split_work.data(),
                                 split_work.size(), threads);
        const double t4 = seconds_now();
        hessenberg = t1 - t0;
        vectors = t2 - t1;
        qr = t3 - t2;
        windows = stats.window_seconds;
        sweeps = stats.sweep_seconds;
        split = t4 - t3;
    }
    state.counters["threads"] = threads;
    state.counters["hessenberg_s"] = hessenberg;
    state.counters["vectors_s"] = vectors;
    state.counters["qr_s"] = qr;
    state.counters["windows_s"] = windows;
    state.counters["sweeps_s"] = sweeps;
    state.counters["split_s"] = split;
    state.counters["windows"] = stats.windows;
    state.counters["sweeps"] = stats.sweeps;
}

// ---- The split alone -----------------------------------------------------

// mb03rd or the blocked split on the Schur form of the automatic mode's
// matrix, both on copies of the same S and Q (the copies are timed on both
// sides), default bound.
void split_alone(benchmark::State& state, int n, velmar::split_choice choice) {
    const bench::SchurCase& c = bench::schur_case(n);
    std::vector<double> s(square(n)), q(square(n)), wr(static_cast<std::size_t>(n)),
        wi(static_cast<std::size_t>(n)), work(velmar::split_workspace_size(choice, n));
    std::vector<int> sizes(static_cast<std::size_t>(n));
    int blocks = 0;
    auto run = [&] {
        std::memcpy(s.data(), c.s.data(), square(n) * sizeof(double));
        std::memcpy(q.data(), c.q.data(), square(n) * sizeof(double));
        velmar::split_schur_form(choice, n, default_pmax(), s.data(), n, q.data(), n, &blocks,
                                 sizes.data(), wr.data(), wi.data(), work.data(), work.size());
        benchmark::DoNotOptimize(s.data());
        benchmark::ClobberMemory();
    };
    run();
    for (auto _ : state) run();
    state.counters["blocks"] = blocks;
}

// ---- Prescribed mode -----------------------------------------------------

void prescribed_module(benchmark::State& state, int n, int blocks, bool is_complex) {
    const bench::PrescribedCase& c = bench::prescribed_case(n, blocks, is_complex);
    const std::vector<const hxArray*> inputs{c.host.get(), empty_array(), c.list.get()};
    // Real: the working matrix, T and B. Complex: the interleaved working
    // matrix and transformation buffer and the two complex results.
    const double listed = (is_complex ? 8.0 : 3.0) * static_cast<double>(square(n)) * sizeof(double);
    if (!first_call(state, inputs, listed)) return;
    time_module_calls(state, inputs);
}

// The blocked routines' workspace for every equation of a sweep, queried
// once beforehand and held in buffers big enough for the largest.
struct BlockedWorkspace {
    std::vector<int> liwork, ldswork;
    std::vector<int> iwork;
    std::vector<double> swork;
};

BlockedWorkspace query_sweep(const bench::PrescribedCase& c, std::vector<double>& w,
                             std::vector<double>& t) {
    BlockedWorkspace ws;
    std::size_t iwork_size = 1, swork_size = 1;
    const int isgn = -1;
    int n = c.n;
    int l = n;
    for (std::size_t k = c.sizes.size() - 1; k >= 1; --k) {
        int s = c.sizes[k];
        l -= s;
        int liwork = -1, ldswork = -1, iwork_query = 0, info = 0;
        double swork_query[2] = {0.0, 0.0}, scale = 1.0;
        if (c.is_complex) {
            LAPACK_ztrsyl3("N", "N", &isgn, &l, &s, velmar::as_complex(w.data()), &n,
                           velmar::as_complex(w.data()), &n, velmar::as_complex(t.data()), &n,
                           &scale, swork_query, &ldswork, &info);
            liwork = 1;
        } else {
            LAPACK_dtrsyl3("N", "N", &isgn, &l, &s, w.data(), &n, w.data(), &n, t.data(), &n,
                           &scale, &iwork_query, &liwork, swork_query, &ldswork, &info);
            liwork = std::max(1, iwork_query);
        }
        const int rows = std::max(2, static_cast<int>(swork_query[0]));
        const int cols = std::max(1, static_cast<int>(swork_query[1]));
        ws.liwork.push_back(liwork);
        ws.ldswork.push_back(rows);
        iwork_size = std::max(iwork_size, static_cast<std::size_t>(liwork));
        swork_size = std::max(swork_size, static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
    }
    ws.iwork.assign(iwork_size, 0);
    ws.swork.assign(swork_size, 0.0);
    return ws;
}

// The sweep itself, as the prescribed mode does it, on buffers made
// beforehand: copy A, start T at the identity, then per block move the
// coupling, solve and divide by SCALE.
void prescribed_bare(benchmark::State& state, int n, int blocks, bool is_complex, bool blocked) {
    const bench::PrescribedCase& c = bench::prescribed_case(n, blocks, is_complex);
    const std::size_t width = is_complex ? 2 : 1;
    const std::size_t ld = static_cast<std::size_t>(n);
    std::vector<double> w(width * square(n)), t(width * square(n));
    BlockedWorkspace ws;
    if (blocked) ws = query_sweep(c, w, t);
    const int isgn = -1;
    auto run = [&] {
        std::memcpy(w.data(), c.a.data(), w.size() * sizeof(double));
        std::memset(t.data(), 0, t.size() * sizeof(double));
        for (std::size_t i = 0; i < ld; ++i) t[width * i * (ld + 1)] = 1.0;
        int l = n;
        std::size_t equation = 0;
        for (std::size_t k = c.sizes.size() - 1; k >= 1; --k, ++equation) {
            int s = c.sizes[k];
            l -= s;
            const std::size_t top = static_cast<std::size_t>(l);
            for (std::size_t j = top; j < top + static_cast<std::size_t>(s); ++j) {
                double* wc = w.data() + width * j * ld;
                double* tc = t.data() + width * j * ld;
                for (std::size_t i = 0; i < width * top; ++i) {
                    tc[i] = -wc[i];
                    wc[i] = 0.0;
                }
            }
            double* a11 = w.data();
            double* a22 = w.data() + width * (top + top * ld);
            double* rhs = t.data() + width * top * ld;
            double scale = 1.0;
            int info = 0;
            if (is_complex && blocked) {
                int ldswork = ws.ldswork[equation];
                LAPACK_ztrsyl3("N", "N", &isgn, &l, &s, velmar::as_complex(a11), &n,
                               velmar::as_complex(a22), &n, velmar::as_complex(rhs), &n, &scale,
                               ws.swork.data(), &ldswork, &info);
            } else if (is_complex) {
                LAPACK_ztrsyl("N", "N", &isgn, &l, &s, velmar::as_complex(a11), &n,
                              velmar::as_complex(a22), &n, velmar::as_complex(rhs), &n, &scale,
                              &info);
            } else if (blocked) {
                int liwork = ws.liwork[equation], ldswork = ws.ldswork[equation];
                LAPACK_dtrsyl3("N", "N", &isgn, &l, &s, a11, &n, a22, &n, rhs, &n, &scale,
                               ws.iwork.data(), &liwork, ws.swork.data(), &ldswork, &info);
            } else {
                LAPACK_dtrsyl("N", "N", &isgn, &l, &s, a11, &n, a22, &n, rhs, &n, &scale, &info);
            }
            if (scale != 1.0) {
                for (std::size_t j = top; j < top + static_cast<std::size_t>(s); ++j) {
                    double* tc = t.data() + width * j * ld;
                    for (std::size_t i = 0; i < width * top; ++i) tc[i] /= scale;
                }
            }
        }
        benchmark::DoNotOptimize(t.data());
        benchmark::ClobberMemory();
    };
    run();
    for (auto _ : state) run();
}

// ---- One Sylvester equation, for the crossover -----------------------------

void sylvester_equation(benchmark::State& state, int m, int n, bool is_complex, bool blocked) {
    const std::vector<double> a = bench::triangular(m, 0.0, is_complex);
    const std::vector<double> b = bench::triangular(n, 3.0, is_complex);
    const std::vector<double> rhs = bench::triangular(std::max(m, n), 0.0, is_complex);
    const std::size_t width = is_complex ? 2 : 1;
    std::vector<double> c(width * static_cast<std::size_t>(m) * static_cast<std::size_t>(n));
    std::copy_n(rhs.begin(), c.size(), c.begin());
    const std::vector<double> c0 = c;
    const int isgn = -1;
    double scale = 1.0;
    int info = 0, liwork = -1, ldswork = -1, iwork_query = 0;
    double swork_query[2] = {0.0, 0.0};
    if (blocked && is_complex) {
        LAPACK_ztrsyl3("N", "N", &isgn, &m, &n, velmar::as_complex(a.data()), &m,
                       velmar::as_complex(b.data()), &n, velmar::as_complex(c.data()), &m, &scale,
                       swork_query, &ldswork, &info);
    } else if (blocked) {
        LAPACK_dtrsyl3("N", "N", &isgn, &m, &n, a.data(), &m, b.data(), &n, c.data(), &m, &scale,
                       &iwork_query, &liwork, swork_query, &ldswork, &info);
    }
    const int rows = std::max(2, static_cast<int>(swork_query[0]));
    const int cols = std::max(1, static_cast<int>(swork_query[1]));
    std::vector<int> iwork(static_cast<std::size_t>(std::max(1, iwork_query)));
    std::vector<double> swork(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
    auto run = [&] {
        std::memcpy(c.data(), c0.data(), c.size() * sizeof(double));
        int liw = static_cast<int>(iwork.size()), lds = rows;
        if (blocked && is_complex) {
            LAPACK_ztrsyl3("N", "N", &isgn, &m, &n, velmar::as_complex(a.data()), &m,
                           velmar::as_complex(b.data()), &n, velmar::as_complex(c.data()), &m,
                           &scale, swork.data(), &lds, &info);
        } else if (is_complex) {
            LAPACK_ztrsyl("N", "N", &isgn, &m, &n, velmar::as_complex(a.data()), &m,
                          velmar::as_complex(b.data()), &n, velmar::as_complex(c.data()), &m,
                          &scale, &info);
        } else if (blocked) {
            LAPACK_dtrsyl3("N", "N", &isgn, &m, &n, a.data(), &m, b.data(), &n, c.data(), &m,
                           &scale, iwork.data(), &liw, swork.data(), &lds, &info);
        } else {
            LAPACK_dtrsyl("N", "N", &isgn, &m, &n, a.data(), &m, b.data(), &n, c.data(), &m,
                          &scale, &info);
        }
        benchmark::DoNotOptimize(c.data());
        benchmark::ClobberMemory();
    };
    run();
    for (auto _ : state) run();
}

// The routine the module picks for an M x N equation (the crossover of
// blockdiag/sylvester_solve.h; the blocked routines exist in this LAPACK).
std::string module_choice(bool is_complex, int m, int n) {
    const bool blocked = velmar::blocked_sylvester_pays(is_complex, m, n);
    return is_complex ? (blocked ? "ztrsyl3" : "ztrsyl") : (blocked ? "dtrsyl3" : "dtrsyl");
}

// Minimum measuring time for a case that takes about `seconds` per run:
// short cases repeat until the clock is steady, long ones run once.
double min_time_for(double seconds) { return seconds < 1e-3 ? 0.2 : seconds < 0.05 ? 0.1 : 1e-3; }

bench::Suite register_suite() {
    bench::Suite suite;
    suite.call_orders = {2, 4, 8};
    suite.automatic_orders = {10, 50, 200, 1000};
    suite.prescribed_orders = {200, 1000, 2000};
    suite.prescribed_blocks = {2, 8};
    suite.largest_unblocked_baseline = 1000;
    suite.split_orders = {4, 8, 16, 32, 64, 128, 200, 1000, 2000, 3000};
    suite.large_orders = {1000, 2000, 3000};
    suite.complex_large_orders = {1000, 2000};
    suite.complex_split_orders = {2, 3, 4, 8, 16, 64, 200, 1000};
    suite.schur_orders = {200, 400, 600, 800, 1000, 1200, 1500};
    suite.graded_orders = {1000, 1500};
    suite.gradings = {1, 3, 6};
    suite.thread_orders = {2000, 3000};
    const int all = std::max(1, velmar::configured_blas_threads());
    suite.thread_counts = {1, 2, 4, 8};
    while (!suite.thread_counts.empty() && suite.thread_counts.back() >= all) suite.thread_counts.pop_back();
    suite.thread_counts.push_back(all);
    suite.phase_orders = {1000, 2000, 3000};
    suite.sylvester_shapes = {{32, 32},   {48, 48},  {56, 56},   {64, 64},  {96, 96},
                              {128, 128}, {256, 256}, {1000, 32}, {1000, 64}, {64, 1000}};

    auto configure = [](benchmark::internal::Benchmark* b, double seconds) {
        b->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(min_time_for(seconds));
        // The fastest repetition beside the median: on a shared machine the
        // two together show how much of a ratio is interference.
        b->ComputeStatistics("min", [](const std::vector<double>& v) {
            return *std::min_element(v.begin(), v.end());
        });
    };
    std::vector<int> orders = suite.call_orders;
    orders.insert(orders.end(), suite.automatic_orders.begin(), suite.automatic_orders.end());
    for (int n : orders) {
        const double seconds = 1e-9 * 20.0 * n * n * n + 1e-6;  // dgees + mb03rd, roughly
        configure(benchmark::RegisterBenchmark(bench::automatic_name("module", n).c_str(),
                                               automatic_module, n), seconds);
        configure(benchmark::RegisterBenchmark(bench::automatic_name("bare", n).c_str(),
                                               automatic_bare, n), seconds);
    }
    // The large cases run a few times only: one whole call at n = 3000
    // takes seconds, mb03rd alone there more.
    auto few = [](benchmark::internal::Benchmark* b) { b->Repetitions(3); };
    for (int n : suite.large_orders) {
        const double seconds = 1e-9 * 0.6 * n * n * n;
        auto* module_case = benchmark::RegisterBenchmark(bench::automatic_name("module", n).c_str(),
                                                         automatic_module, n);
        auto* dgees_case = benchmark::RegisterBenchmark(bench::dgees_name(n).c_str(), dgees_bare, n);
        configure(module_case, seconds);
        configure(dgees_case, seconds);
        few(module_case);
        few(dgees_case);
    }
    // The Schur form alone, dgees against the parallel reduction with the
    // run's threads (the crossover), the parallel reduction and dgees at
    // 1, 2, 4, 8 and all threads (the parallel efficiency), and the steps
    // of whole calls (where the time goes).
    for (int n : suite.schur_orders) {
        const double seconds = 1e-9 * 0.5 * n * n * n;
        configure(benchmark::RegisterBenchmark(bench::schur_name("dgees", n).c_str(), schur_alone, n,
                                               velmar::schur_dgees, 0, 0), seconds);
        configure(benchmark::RegisterBenchmark(bench::schur_name("parallel", n).c_str(), schur_alone, n,
                                               velmar::schur_parallel, 0, 0), seconds);
    }
    for (int n : suite.graded_orders) {
        const double seconds = 1e-9 * 0.5 * n * n * n;
        for (int tenths : suite.gradings) {
            configure(benchmark::RegisterBenchmark(bench::graded_schur_name("dgees", n, tenths).c_str(),
                                                   schur_alone, n, velmar::schur_dgees, 0, tenths),
                      seconds);
            configure(benchmark::RegisterBenchmark(bench::graded_schur_name("parallel", n, tenths).c_str(),
                                                   schur_alone, n, velmar::schur_parallel, 0, tenths),
                      seconds);
        }
    }
    for (int n : suite.thread_orders) {
        const double seconds = 1e-9 * 0.5 * n * n * n;
        for (int threads : suite.thread_counts) {
            auto* ours = benchmark::RegisterBenchmark(bench::threads_name("parallel", n, threads).c_str(),
                                                      schur_alone, n, velmar::schur_parallel, threads, 0);
            auto* lapack = benchmark::RegisterBenchmark(bench::threads_name("dgees", n, threads).c_str(),
                                                        dgees_threads, n, threads);
            configure(ours, seconds);
            configure(lapack, seconds);
            few(ours);
            few(lapack);
            const std::string tail = "/" + std::to_string(n) + "/" + std::to_string(threads);
            for (bool bare : {false, true}) {
                auto* b = benchmark::RegisterBenchmark(
                    ("hessenberg_threads/" + std::string(bare ? "dgehrd" : "parallel") + tail).c_str(),
                    hessenberg_threads, n, threads, bare);
                configure(b, 0.3 * seconds);
                few(b);
            }
        }
    }
    for (int n : suite.phase_orders) {
        auto* b = benchmark::RegisterBenchmark(bench::phases_name(n).c_str(), schur_phases, n);
        configure(b, 1e-9 * 0.5 * n * n * n);
        few(b);
    }
    for (int n : suite.split_orders) {
        const double seconds = 1e-9 * 0.5 * n * n * n;
        for (velmar::split_choice choice : {velmar::split_unblocked, velmar::split_blocked}) {
            auto* b = benchmark::RegisterBenchmark(
                bench::split_name(choice == velmar::split_blocked ? "blocked" : "mb03rd", n).c_str(),
                split_alone, n, choice);
            configure(b, seconds);
            if (n >= 2000) few(b);
        }
    }
    // Complex A: whole calls against bare zgees (a few repetitions: one
    // call at n = 2000 takes about twenty seconds with one thread), and the
    // split alone, blocked against unblocked.
    for (int n : suite.complex_large_orders) {
        const double seconds = 1e-9 * 2.4 * n * n * n;
        auto* module_case = benchmark::RegisterBenchmark(bench::automatic_complex_name(n).c_str(),
                                                         automatic_complex_module, n);
        auto* zgees_case = benchmark::RegisterBenchmark(bench::zgees_name(n).c_str(), zgees_bare, n);
        configure(module_case, seconds);
        configure(zgees_case, seconds);
        few(module_case);
        few(zgees_case);
    }
    for (int n : suite.complex_split_orders) {
        for (velmar::split_choice choice : {velmar::split_unblocked, velmar::split_blocked}) {
            const double seconds = 1e-9 * (choice == velmar::split_blocked ? 0.2 : 6.0) * n * n * n;
            auto* b = benchmark::RegisterBenchmark(
                bench::complex_split_name(choice == velmar::split_blocked ? "blocked" : "unblocked", n).c_str(),
                complex_split_alone, n, choice);
            configure(b, seconds);
            if (n >= 1000) few(b);
        }
    }
    for (bool is_complex : {false, true}) {
        const char* kind = is_complex ? "complex" : "real";
        const char* unblocked = is_complex ? "bare_ztrsyl" : "bare_dtrsyl";
        const char* blocked = is_complex ? "bare_ztrsyl3" : "bare_dtrsyl3";
        for (int n : suite.prescribed_orders)
            for (int blocks : suite.prescribed_blocks) {
                const double seconds = 1e-3 * std::pow(n / 200.0, 3.0);
                configure(benchmark::RegisterBenchmark(
                              bench::prescribed_name(kind, "module", n, blocks).c_str(),
                              prescribed_module, n, blocks, is_complex), seconds);
                configure(benchmark::RegisterBenchmark(
                              bench::prescribed_name(kind, blocked, n, blocks).c_str(),
                              prescribed_bare, n, blocks, is_complex, true), seconds);
                // The unblocked sweep is many times slower at the largest
                // order; the crossover table shows why it cannot win there.
                if (n <= suite.largest_unblocked_baseline) {
                    configure(benchmark::RegisterBenchmark(
                                  bench::prescribed_name(kind, unblocked, n, blocks).c_str(),
                                  prescribed_bare, n, blocks, is_complex, false), seconds);
                }
            }
        for (const auto& shape : suite.sylvester_shapes) {
            const double seconds = 2e-9 * shape.first * shape.second * (shape.first + shape.second);
            configure(benchmark::RegisterBenchmark(
                          bench::sylvester_name(is_complex ? "ztrsyl" : "dtrsyl", shape.first,
                                                shape.second).c_str(),
                          sylvester_equation, shape.first, shape.second, is_complex, false), seconds);
            configure(benchmark::RegisterBenchmark(
                          bench::sylvester_name(is_complex ? "ztrsyl3" : "dtrsyl3", shape.first,
                                                shape.second).c_str(),
                          sylvester_equation, shape.first, shape.second, is_complex, true), seconds);
        }
    }
    return suite;
}

}  // namespace

int main(int argc, char** argv) {
    // The table file is this program's own flag; the defaults go in front
    // of the caller's flags so that the caller's win.
    std::string table_path;
    std::vector<char*> args{argv[0]};
    static char repetitions[] = "--benchmark_repetitions=7";
    static char aggregates[] = "--benchmark_report_aggregates_only=true";
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.push_back(repetitions);
    args.push_back(aggregates);
    args.push_back(interleave);
    const std::string table_flag = "--velmar_table=";
    bool fresh_memory = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], table_flag.c_str(), table_flag.size()) == 0) {
            table_path = argv[i] + table_flag.size();
        } else if (std::strcmp(argv[i], "--velmar_fresh_memory") == 0) {
            fresh_memory = true;
        } else {
            args.push_back(argv[i]);
        }
    }
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);

    if (!fresh_memory) {
        mallopt(M_MMAP_MAX, 0);
        mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
    }
    const bench::Suite suite = register_suite();
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

    const std::string config = openblas_get_config();
    const int threads = velmar::configured_blas_threads();
    benchmark::AddCustomContext("openblas", config);
    benchmark::AddCustomContext("openblas_threads", std::to_string(threads));
    benchmark::AddCustomContext("velmar_memory", fresh_memory ? "fresh" : "warm heap");

    bench::MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    if (!table_path.empty()) {
        std::ofstream table(table_path);
        table << "BLAS: " << config << "; OpenBLAS threads: " << threads
              << "; heap: " << (fresh_memory ? "allocator default (fresh pages)" : "warm")
              << "\n\n"
              << bench::performance_tables(suite, reporter.medians(), module_choice,
                                           velmar::kBlockedSplitMinOrder,
                                           velmar::kBlockedComplexSplitMinOrder, threads,
                                           velmar::kParallelSchurMinOrder);
        if (!table) {
            std::fprintf(stderr, "velmar_bench: cannot write %s\n", table_path.c_str());
            return 1;
        }
    }
    benchmark::Shutdown();
    return 0;
}
