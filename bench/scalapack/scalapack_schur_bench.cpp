// scalapack_schur_bench: the real Schur form with Schur vectors by
// ScaLAPACK on P local MPI ranks, beside the module's own reduction on a
// pool of T threads and LAPACK's dgees on T OpenBLAS threads (T = P unless
// --threads says otherwise), phase by phase, in one run.
//
//   mpirun -np P ... scalapack_schur_bench [--orders=2000,3000,4000]
//       [--rounds=3] [--nb=64] [--threads=T] [--scalapack-only] [--table=FILE]
//
// bench/scalapack/run.sh RANKS [options] starts it with the right mpirun
// options (every rank on one BLAS thread, no binding of ranks to cores).
//
// ScaLAPACK's reduction: PDGEHRD (the Hessenberg form), PDORMHR applied to
// the identity (its orthogonal factor: ScaLAPACK has no PDORGHR), PDHSEQR
// (the Schur form, the Schur vectors accumulated), on a 2-D block-cyclic
// distribution with square blocks of nb (64: at 96 and 128 PDHSEQR has
// returned wrong Schur forms with info = 0), on the most square grid of P.
// The module's reduction and dgees run on rank 0 alone while the other ranks
// sleep (they poll a barrier every millisecond, and so take no core from
// it). Each round runs the three in turn, in an order that rotates from
// round to round; every run of each is checked: backward error
// ||A - Q*S*Q^T||_1 / (n ||A||_1 eps), orthogonality ||Q^T*Q - I||_1 / (n eps),
// S quasi-triangular, and printed; a run whose info is not 0, whose S is not
// quasi-triangular or whose errors pass LAPACK's threshold of 30 is marked
// WRONG and makes the exit status 1. The tables give each reduction's fastest
// round (its phases add up to its total) and the worst errors of all rounds.
//
// --scalapack-only leaves out the module's reduction, dgees and DGEMM's
// rate: nothing is then held whole by one process, so the ranks may be on
// several machines and the order as large as their memory together allows
// (each rank holds five distributed n x n arrays: A, its copy, S, Q and the
// check's products).
//
// The matrix has entries uniform in [-1, 1], each a hash of its position, so
// every rank makes its own part of the same matrix without communication.
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/scalapack/one_process_schur.h"
#include "bench/scalapack/scalapack.h"
#include "gateway/numeric_libraries.h"

namespace {
// Arguments ScaLAPACK's routines refused on this rank (see pxerbla_ below).
int refused_arguments = 0;
}  // namespace

// ScaLAPACK's routines report an argument they refuse through PXERBLA and
// return; a routine that calls another does not always look at the INFO it
// gets back (PDHSEQR's deflation window goes on when PDTRORD refuses its
// workspace). This definition takes the library's place so that such a
// refusal is counted, and a run that had one is not taken as sound.
extern "C" void pxerbla_(const int* /*context*/, const char* routine, const int* info,
                         std::size_t routine_length) {
    std::size_t length = routine_length;
    while (length > 0 && routine[length - 1] == ' ') --length;
    std::fprintf(stderr, "ScaLAPACK: %.*s refused its argument %d\n", static_cast<int>(length),
                 routine, info != nullptr ? *info : 0);
    ++refused_arguments;
}

namespace {

using scalapack_bench::phase_seconds;
using scalapack_bench::schur_errors;

double entry(int i, int j, int n) {
    std::uint64_t x = (static_cast<std::uint64_t>(j) * static_cast<std::uint64_t>(n) +
                       static_cast<std::uint64_t>(i) + 1) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    return 2.0 * (static_cast<double>(x >> 11) * 0x1.0p-53) - 1.0;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// A barrier that waits by polling every millisecond instead of spinning, so
// that the ranks waiting for rank 0 leave its cores to its threads.
void sleeping_barrier() {
    MPI_Request request;
    MPI_Ibarrier(MPI_COMM_WORLD, &request);
    int done = 0;
    MPI_Test(&request, &done, MPI_STATUS_IGNORE);
    while (!done) {
        const timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
        MPI_Test(&request, &done, MPI_STATUS_IGNORE);
    }
}

struct options {
    std::vector<int> orders{2000, 3000, 4000};
    int rounds = 3;
    int nb = 64;
    int threads = 0;  // 0: as many as ranks
    bool scalapack_only = false;
    std::string table;
};

bool starts_with(const char* s, const char* prefix, const char** rest) {
    const std::size_t length = std::strlen(prefix);
    if (std::strncmp(s, prefix, length) != 0) return false;
    *rest = s + length;
    return true;
}

bool parse(int argc, char** argv, options* o) {
    for (int k = 1; k < argc; ++k) {
        const char* value = nullptr;
        if (starts_with(argv[k], "--orders=", &value)) {
            o->orders.clear();
            std::stringstream list(value);
            std::string item;
            while (std::getline(list, item, ',')) o->orders.push_back(std::atoi(item.c_str()));
        } else if (starts_with(argv[k], "--rounds=", &value)) {
            o->rounds = std::atoi(value);
        } else if (starts_with(argv[k], "--nb=", &value)) {
            o->nb = std::atoi(value);
        } else if (starts_with(argv[k], "--threads=", &value)) {
            o->threads = std::atoi(value);
        } else if (std::strcmp(argv[k], "--scalapack-only") == 0) {
            o->scalapack_only = true;
        } else if (starts_with(argv[k], "--table=", &value)) {
            o->table = value;
        } else {
            return false;
        }
    }
    if (o->rounds < 1 || o->nb < 6 || o->threads < 0 || o->orders.empty()) return false;
    for (int n : o->orders) {
        if (n < 2) return false;
    }
    return true;
}

// The process grid and this rank's place in it.
struct grid {
    int context = -1;
    int rows = 1, cols = 1;
    int row = 0, col = 0;
};

// One n x n matrix distributed block-cyclically with nb x nb blocks.
struct distributed {
    int desc[9] = {};
    int local_rows = 0, local_cols = 0;
    std::vector<double> data;

    distributed(int n, int nb, const grid& g) {
        const int zero = 0;
        local_rows = numroc_(&n, &nb, &g.row, &zero, &g.rows);
        local_cols = numroc_(&n, &nb, &g.col, &zero, &g.cols);
        const int lld = std::max(1, local_rows);
        int info = 0;
        descinit_(desc, &n, &n, &nb, &nb, &zero, &zero, &g.context, &lld, &info);
        data.assign(static_cast<std::size_t>(lld) * static_cast<std::size_t>(local_cols), 0.0);
    }
    int lld() const { return desc[8]; }
};

// The global index (0-based) of local index l on process p of `count`.
int global_index(int l, int nb, int p, int count) { return (l / nb * count + p) * nb + l % nb; }

struct scalapack_run {
    phase_seconds seconds;
    schur_errors errors;
    int refusals = 0;  // arguments refused on any rank during the run
};

int max_over_ranks(int value) {
    int result = 0;
    MPI_Allreduce(&value, &result, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
    return result;
}

// ScaLAPACK's reduction of A0 and the check of its result; every rank
// calls it. Times are taken on rank 0 between barriers.
class scalapack_reduction {
public:
    scalapack_reduction(int n, int nb, const grid& g)
        : n_(n), nb_(nb), g_(g), a0_(n, nb, g), a_(n, nb, g), z_(n, nb, g), w_(n, nb, g) {
        for (int jl = 0; jl < a0_.local_cols; ++jl) {
            const int j = global_index(jl, nb, g.col, g.cols);
            for (int il = 0; il < a0_.local_rows; ++il) {
                a0_.data[il + static_cast<std::size_t>(jl) * a0_.lld()] =
                    entry(global_index(il, nb, g.row, g.rows), j, n);
            }
        }
        tau_.resize(static_cast<std::size_t>(a0_.local_cols) + nb);
        wr_.resize(static_cast<std::size_t>(n));
        wi_.resize(static_cast<std::size_t>(n));
        norm_work_.resize(static_cast<std::size_t>(std::max(a0_.local_rows, a0_.local_cols)) + 2 * nb);
        // Workspace queries; the largest answer serves all three routines.
        const int one = 1, query = -1;
        int info = 0;
        std::vector<double> size(4096);
        std::vector<int> isize(4096);
        pdgehrd_(&n_, &one, &n_, a_.data.data(), &one, &one, a_.desc, tau_.data(), size.data(), &query,
                 &info);
        double largest = size[0];
        pdormhr_("L", "N", &n_, &n_, &one, &n_, a_.data.data(), &one, &one, a_.desc, tau_.data(),
                 z_.data.data(), &one, &one, z_.desc, size.data(), &query, &info, 1, 1);
        largest = std::max(largest, size[0]);
        pdhseqr_("S", "V", &n_, &one, &n_, a_.data.data(), a_.desc, wr_.data(), wi_.data(),
                 z_.data.data(), z_.desc, size.data(), &query, isize.data(), &query, &info, 1, 1);
        largest = std::max(largest, size[0]);
        // PDHSEQR's answer falls short of what it hands on: with its queried
        // LWORK, PDLAQR1 refuses its workspace, and with its queried LIWORK,
        // PDTRORD (the deflation window's reordering) refuses its integer
        // workspace, on 3x3 grids at n = 2000 (Debian's ScaLAPACK 2.2.1).
        // Twice both figures is enough at every order measured here.
        lwork_ = static_cast<int>(2.0 * largest) + 1;
        liwork_ = 2 * std::max(isize[0], 1);
        work_.resize(static_cast<std::size_t>(lwork_));
        iwork_.resize(static_cast<std::size_t>(liwork_));
    }

    scalapack_run run() {
        scalapack_bench::set_blas_threads(1);
        a_.data = a0_.data;
        const int one = 1, three = 3;
        const double zero_value = 0.0, one_value = 1.0;
        int info = 0, worst = 0;
        const int refused_before = refused_arguments;
        MPI_Barrier(MPI_COMM_WORLD);
        const double t0 = MPI_Wtime();
        pdgehrd_(&n_, &one, &n_, a_.data.data(), &one, &one, a_.desc, tau_.data(), work_.data(),
                 &lwork_, &info);
        worst = std::max(worst, std::abs(info));
        MPI_Barrier(MPI_COMM_WORLD);
        const double t1 = MPI_Wtime();
        pdlaset_("A", &n_, &n_, &zero_value, &one_value, z_.data.data(), &one, &one, z_.desc, 1);
        pdormhr_("L", "N", &n_, &n_, &one, &n_, a_.data.data(), &one, &one, a_.desc, tau_.data(),
                 z_.data.data(), &one, &one, z_.desc, work_.data(), &lwork_, &info, 1, 1);
        worst = std::max(worst, std::abs(info));
        if (n_ > 2) {
            const int below = n_ - 2;
            pdlaset_("L", &below, &below, &zero_value, &zero_value, a_.data.data(), &three, &one,
                     a_.desc, 1);
        }
        MPI_Barrier(MPI_COMM_WORLD);
        const double t2 = MPI_Wtime();
        pdhseqr_("S", "V", &n_, &one, &n_, a_.data.data(), a_.desc, wr_.data(), wi_.data(),
                 z_.data.data(), z_.desc, work_.data(), &lwork_, iwork_.data(), &liwork_, &info,
                 1, 1);
        worst = std::max(worst, std::abs(info));
        MPI_Barrier(MPI_COMM_WORLD);
        const double t3 = MPI_Wtime();
        scalapack_run result;
        result.seconds.hessenberg = t1 - t0;
        result.seconds.vectors = t2 - t1;
        result.seconds.qr = t3 - t2;
        result.seconds.info = max_over_ranks(worst);
        result.refusals = max_over_ranks(refused_arguments - refused_before);
        result.errors = check();
        return result;
    }

private:
    // The check of S (in a_) and Q (in z_) against A0, distributed.
    schur_errors check() {
        const int one = 1;
        const double eps = LAPACK_dlamch("P");
        const double one_value = 1.0, zero_value = 0.0, minus_one = -1.0;
        schur_errors errors;
        // r := A0 - (Q*S)*Q^T, with w := Q*S.
        distributed r(n_, nb_, g_);
        r.data = a0_.data;
        pdgemm_("N", "N", &n_, &n_, &n_, &one_value, z_.data.data(), &one, &one, z_.desc,
                a_.data.data(), &one, &one, a_.desc, &zero_value, w_.data.data(), &one, &one,
                w_.desc);
        pdgemm_("N", "T", &n_, &n_, &n_, &minus_one, w_.data.data(), &one, &one, w_.desc,
                z_.data.data(), &one, &one, z_.desc, &one_value, r.data.data(), &one, &one,
                r.desc);
        const double a_norm = pdlange_("1", &n_, &n_, a0_.data.data(), &one, &one, a0_.desc,
                                       norm_work_.data(), 1);
        errors.backward = pdlange_("1", &n_, &n_, r.data.data(), &one, &one, r.desc,
                                   norm_work_.data(), 1) / (n_ * a_norm * eps);
        // w := Q^T*Q - I
        pdlaset_("A", &n_, &n_, &zero_value, &one_value, w_.data.data(), &one, &one, w_.desc, 1);
        pdgemm_("T", "N", &n_, &n_, &n_, &one_value, z_.data.data(), &one, &one, z_.desc,
                z_.data.data(), &one, &one, z_.desc, &minus_one, w_.data.data(), &one, &one,
                w_.desc);
        errors.orthogonality = pdlange_("1", &n_, &n_, w_.data.data(), &one, &one, w_.desc,
                                        norm_work_.data(), 1) / (n_ * eps);
        errors.s_norm = pdlange_("1", &n_, &n_, a_.data.data(), &one, &one, a_.desc,
                                 norm_work_.data(), 1);
        // Quasi-triangular: zeros below the subdiagonal on every rank, and no
        // two adjacent nonzero subdiagonal entries (gathered on every rank).
        int nonzero_below = 0;
        std::vector<double> subdiagonal(static_cast<std::size_t>(n_), 0.0);
        for (int jl = 0; jl < a_.local_cols; ++jl) {
            const int j = global_index(jl, nb_, g_.col, g_.cols);
            for (int il = 0; il < a_.local_rows; ++il) {
                const int i = global_index(il, nb_, g_.row, g_.rows);
                const double value = a_.data[il + static_cast<std::size_t>(jl) * a_.lld()];
                if (i > j + 1 && value != 0.0) nonzero_below = 1;
                if (i == j + 1) subdiagonal[static_cast<std::size_t>(j)] = value;
            }
        }
        nonzero_below = max_over_ranks(nonzero_below);
        MPI_Allreduce(MPI_IN_PLACE, subdiagonal.data(), n_, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
        bool structured = nonzero_below == 0;
        for (int j = 0; j + 2 < n_; ++j) {
            if (subdiagonal[static_cast<std::size_t>(j)] != 0.0 &&
                subdiagonal[static_cast<std::size_t>(j) + 1] != 0.0) {
                structured = false;
            }
        }
        errors.quasi_triangular = structured;
        return errors;
    }

    int n_, nb_;
    grid g_;
    distributed a0_, a_, z_, w_;
    std::vector<double> tau_, wr_, wi_, work_, norm_work_;
    std::vector<int> iwork_;
    int lwork_ = 0, liwork_ = 0;
};

// LAPACK's threshold for scaled residuals in its tests.
constexpr double kThreshold = 30.0;

bool sound(const phase_seconds& s, const schur_errors& e) {
    return s.info == 0 && e.quasi_triangular && e.s_norm > 0.0 && e.backward < kThreshold &&
           e.orthogonality < kThreshold;
}

enum method { module_method, scalapack_method, dgees_method, method_count };
const char* const method_names[method_count] = {"module", "ScaLAPACK", "dgees"};

struct method_record {
    bool any = false;
    phase_seconds fastest;      // the round with the least total
    schur_errors worst;         // the largest errors of all rounds
    bool always_structured = true;
    int worst_info = 0;
};

void record(method_record* r, const phase_seconds& s, const schur_errors& e) {
    if (!r->any || s.total() < r->fastest.total()) r->fastest = s;
    r->worst.backward = std::max(r->worst.backward, e.backward);
    r->worst.orthogonality = std::max(r->worst.orthogonality, e.orthogonality);
    r->always_structured = r->always_structured && e.quasi_triangular && e.s_norm > 0.0;
    r->worst_info = std::max(r->worst_info, std::abs(s.info));
    r->any = true;
}

std::string phases(const phase_seconds& s) {
    char text[128];
    std::snprintf(text, sizeof text, "%.3g / %.3g / %.3g = %.3g s", s.hessenberg, s.vectors, s.qr,
                  s.total());
    return text;
}

std::string phases(const method_record& r) { return r.any ? phases(r.fastest) : "not run"; }

struct order_result {
    int n = 0;
    method_record records[method_count];
    std::string load_before, load_after;
};

std::string tables(const std::vector<order_result>& results, int ranks, const grid& g, int nb,
                   int threads, double peak) {
    std::ostringstream out;
    char line[512];
    std::snprintf(line, sizeof line,
                  "| n | the module, %d threads: Hessenberg / Q / QR = total | ScaLAPACK, %d ranks "
                  "(%dx%d, nb %d): Hessenberg / Q / QR = total | `dgees`, %d OpenBLAS threads | "
                  "module / ScaLAPACK: Hessenberg, total | module / `dgees` | load average "
                  "before, after |\n|---:|---|---|---:|---|---:|---|\n",
                  threads, ranks, g.rows, g.cols, nb, threads);
    out << line;
    // A quotient of two reductions, or a dash where one of them did not run.
    auto quotient = [](const method_record& x, const method_record& y, bool hessenberg) {
        if (!x.any || !y.any) return std::string("—");
        char text[32];
        std::snprintf(text, sizeof text, "%.2f",
                      hessenberg ? x.fastest.hessenberg / y.fastest.hessenberg
                                 : x.fastest.total() / y.fastest.total());
        return std::string(text);
    };
    for (const order_result& r : results) {
        const method_record& m = r.records[module_method];
        const method_record& s = r.records[scalapack_method];
        const method_record& d = r.records[dgees_method];
        char dgees_total[32] = "not run";
        if (d.any) std::snprintf(dgees_total, sizeof dgees_total, "%.3g s", d.fastest.total());
        std::snprintf(line, sizeof line, "| %d | %s | %s | %s | %s, %s | %s | %s; %s |\n", r.n,
                      phases(m).c_str(), phases(s).c_str(), dgees_total,
                      quotient(m, s, true).c_str(), quotient(m, s, false).c_str(),
                      quotient(m, d, false).c_str(), r.load_before.c_str(), r.load_after.c_str());
        out << line;
    }
    out << "\nHessenberg form (10/3 n^3 flops) in GFLOP/s";
    if (peak > 0.0) {
        out << " and as a part of DGEMM's rate on " << threads << " threads at n = 6000 (";
        std::snprintf(line, sizeof line, "%.0f GFLOP/s", peak);
        out << line << ")";
    }
    out << ":\n\n| n | the module | ScaLAPACK |\n|---:|---:|---:|\n";
    auto rate = [peak](const method_record& x, int n) {
        if (!x.any) return std::string("—");
        const double gflops = 10.0 / 3.0 * n * static_cast<double>(n) * n * 1e-9 / x.fastest.hessenberg;
        char text[48];
        if (peak > 0.0) {
            std::snprintf(text, sizeof text, "%.0f (%.0f %%)", gflops, 100.0 * gflops / peak);
        } else {
            std::snprintf(text, sizeof text, "%.0f", gflops);
        }
        return std::string(text);
    };
    for (const order_result& r : results) {
        std::snprintf(line, sizeof line, "| %d | %s | %s |\n", r.n,
                      rate(r.records[module_method], r.n).c_str(),
                      rate(r.records[scalapack_method], r.n).c_str());
        out << line;
    }
    out << "\nThe worst of every round: backward error ||A - QSQ^T||_1 / (n ||A||_1 eps), "
           "orthogonality ||Q^TQ - I||_1 / (n eps), S quasi-triangular and nonzero, info:\n\n"
           "| n | the module | ScaLAPACK | `dgees` |\n|---:|---|---|---|\n";
    for (const order_result& r : results) {
        out << "| " << r.n;
        for (int k = 0; k < method_count; ++k) {
            const method_record& m = r.records[k];
            if (!m.any) {
                out << " | not run";
                continue;
            }
            std::snprintf(line, sizeof line, " | %.3f, %.3f, %s, %d", m.worst.backward,
                          m.worst.orthogonality, m.always_structured ? "yes" : "NO", m.worst_info);
            out << line;
        }
        out << " |\n";
    }
    return out.str();
}

}  // namespace

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    int rank = 0, ranks = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &ranks);
    options o;
    if (!parse(argc, argv, &o)) {
        if (rank == 0) {
            std::fprintf(stderr,
                         "usage: mpirun -np P %s [--orders=N,N,...] [--rounds=R] [--nb=NB] "
                         "[--threads=T] [--scalapack-only] [--table=FILE]\n",
                         argv[0]);
        }
        MPI_Finalize();
        return 2;
    }
    const int threads = o.threads > 0 ? o.threads : ranks;

    // The most square grid: rows the largest divisor of P not above sqrt(P).
    grid g;
    for (int r = 1; r * r <= ranks; ++r) {
        if (ranks % r == 0) g.rows = r;
    }
    g.cols = ranks / g.rows;
    Cblacs_get(-1, 0, &g.context);
    Cblacs_gridinit(&g.context, "Row", g.rows, g.cols);
    Cblacs_gridinfo(g.context, &g.rows, &g.cols, &g.row, &g.col);
    scalapack_bench::set_blas_threads(1);

    double peak = 0.0;
    if (rank == 0) {
        std::printf("ScaLAPACK on %d ranks (grid %dx%d, blocks %dx%d); the module and dgees on %d "
                    "threads; %d rounds\n",
                    ranks, g.rows, g.cols, o.nb, o.nb, threads, o.rounds);
        if (!o.scalapack_only) {
            peak = scalapack_bench::dgemm_rate(6000, threads, 2);
            std::printf("DGEMM, n = 6000, %d OpenBLAS threads: %.0f GFLOP/s\n", threads, peak);
        }
        std::fflush(stdout);
    }
    sleeping_barrier();

    std::vector<order_result> results;
    bool all_sound = true;
    for (int n : o.orders) {
        order_result result;
        result.n = n;
        if (rank == 0) result.load_before = load_average();
        scalapack_reduction reduction(n, o.nb, g);
        std::vector<double> a0, a, q;
        if (rank == 0 && !o.scalapack_only) {
            a0.resize(static_cast<std::size_t>(n) * n);
            for (int j = 0; j < n; ++j) {
                for (int i = 0; i < n; ++i) a0[i + static_cast<std::size_t>(j) * n] = entry(i, j, n);
            }
            a.resize(a0.size());
            q.resize(a0.size());
        }
        for (int round = 0; round < o.rounds; ++round) {
            for (int k = 0; k < method_count; ++k) {
                const method m = static_cast<method>((k + round) % method_count);
                if (o.scalapack_only && m != scalapack_method) continue;
                phase_seconds seconds;
                schur_errors errors;
                if (m == scalapack_method) {
                    const scalapack_run run = reduction.run();
                    seconds = run.seconds;
                    errors = run.errors;
                    // A routine that refused an argument has not done its
                    // work, whatever INFO its caller returned.
                    if (run.refusals > 0 && seconds.info == 0) seconds.info = -run.refusals;
                } else {
                    if (rank == 0) {
                        a = a0;
                        seconds = m == module_method
                                      ? scalapack_bench::module_schur(n, a.data(), q.data(), threads)
                                      : scalapack_bench::dgees_schur(n, a.data(), q.data(), threads);
                        errors = scalapack_bench::check_schur(n, a0.data(), a.data(), q.data(),
                                                              threads);
                    }
                    sleeping_barrier();
                }
                if (rank == 0) {
                    record(&result.records[m], seconds, errors);
                    std::printf("n = %d, round %d, %-9s %s  backward %.3f, orthogonality %.3f, "
                                "quasi-triangular %s, info %d: %s  (load %s)\n",
                                n, round + 1, method_names[m], phases(seconds).c_str(),
                                errors.backward, errors.orthogonality,
                                errors.quasi_triangular && errors.s_norm > 0.0 ? "yes" : "NO",
                                seconds.info, sound(seconds, errors) ? "ok" : "WRONG",
                                load_average().c_str());
                    all_sound = all_sound && sound(seconds, errors);
                    std::fflush(stdout);
                }
            }
        }
        if (rank == 0) {
            result.load_after = load_average();
            results.push_back(result);
        }
    }
    if (rank == 0) {
        const std::string text = tables(results, ranks, g, o.nb, threads, peak);
        std::printf("\n%s", text.c_str());
        if (!o.table.empty()) {
            std::ofstream out(o.table);
            out << text;
        }
    }
    Cblacs_gridexit(g.context);
    MPI_Finalize();
    return rank == 0 && !all_sound ? 1 : 0;
}
