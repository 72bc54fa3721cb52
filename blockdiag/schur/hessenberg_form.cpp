#include "blockdiag/schur/hessenberg_form.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <optional>
#include <thread>

#include "blockdiag/schur/task_pool.h"
#include "gateway/numeric_libraries.h"

namespace velmar {
namespace {

constexpr int kRowChunk = 256;     // rows of one task of the panel's small products
constexpr int kProductColumns = 256;  // columns of one chunk of a panel column's product
// The largest trailing matrix whose panels' products run on a team that
// keeps its shares in the cores' caches (the machine's last-level cache).
constexpr double kCachedTrailingBytes = 32.0 * 1024 * 1024;
// From this many members on, a team also takes the panels of a larger
// trailing matrix: its members' fixed shares then spread over the caches of
// more cores (and of more than one last-level cache), and still read faster
// than whole chunks claimed as they come. Measured at n = 2500 to 4000: the
// team took 0.63 to 0.92 of the claimed chunks' time from 6 threads on, and
// 0.99 to 1.19 on 4.
constexpr int kStreamingTeam = 6;
constexpr int kColumnChunk = 128;  // columns of one task of the updates
constexpr int kUnblockedOrder = 128;  // DORGQR's crossover to DORG2R (LAPACK's NX)

inline double* at(double* a, int ld, int i, int j) {
    return a + static_cast<std::ptrdiff_t>(i) + static_cast<std::ptrdiff_t>(j) * ld;
}
inline const double* at(const double* a, int ld, int i, int j) {
    return a + static_cast<std::ptrdiff_t>(i) + static_cast<std::ptrdiff_t>(j) * ld;
}

int chunk_count(int extent, int size) { return extent <= 0 ? 0 : (extent + size - 1) / size; }

// The first index and the length of chunk k of [first, first + extent).
inline void chunk_of(int first, int extent, int size, int k, int* begin, int* count) {
    *begin = first + k * size;
    *count = std::min(size, first + extent - *begin);
}

// The team of a panel: `members` threads, the calling thread the first of
// them, each bound for the whole panel to its own share of every step, so
// that every column's product with the trailing matrix reads the same
// columns on the same core and finds them in that core's cache. The caller
// publishes one step at a time (a function of the share) and returns from
// run_step when every share has run it. A member does its own share
// first, then any share nobody has claimed yet, so a member the pool could
// not start (or that the machine holds back) costs time, never a result:
// which thread runs a share does not change what it computes. Between
// steps the members only wait (touching nothing of the caller's), and the
// destructor ends them, also when a report of progress leaves the panel by
// an exception.
class panel_team {
public:
    panel_team(int threads, int members) {
        members_ = std::max(1, std::min({threads, members, kMaxPoolThreads}));
        for (int k = 0; k < members_; ++k) claimed_[k].store(-1, std::memory_order_relaxed);
        if (members_ > 1) helpers_.emplace(members_, members_ - 1, member_task_);
    }
    ~panel_team() {
        if (!helpers_) return;
        step_.store(kDone, std::memory_order_release);
        helpers_.reset();
    }
    panel_team(const panel_team&) = delete;
    panel_team& operator=(const panel_team&) = delete;

    int members() const { return members_; }

    // The first of `count` items that member k owns (member `members` at
    // the end): contiguous runs, fixed for the panel.
    int first_item(int k, int count) const {
        return static_cast<int>(static_cast<long long>(count) * std::min(k, members_) / members_);
    }

    template <typename Step>
    void run_step(Step& step) {
        if (members_ == 1) {
            step(0);
            return;
        }
        body_ = [](void* context, int k) { (*static_cast<Step*>(context))(k); };
        context_ = &step;
        const int s = ++published_;
        remaining_.store(members_, std::memory_order_relaxed);
        step_.store(s, std::memory_order_release);
        work_from(0, s);
        for (int spins = 0; remaining_.load(std::memory_order_acquire) != 0; ++spins) pause(spins);
    }

private:
    static constexpr int kDone = 1 << 30;

    static void pause(int spins) {
        if (spins < kSpinsBeforeYield) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        } else {
            std::this_thread::yield();
        }
    }
    static constexpr int kSpinsBeforeYield = 1 << 14;

    bool claim(int k, int s) {
        int seen = claimed_[k].load(std::memory_order_relaxed);
        while (seen < s) {
            if (claimed_[k].compare_exchange_weak(seen, s, std::memory_order_acq_rel)) return true;
        }
        return false;
    }
    void work_from(int first, int s) {
        for (int j = 0; j < members_; ++j) {
            const int k = (first + j) % members_;
            if (!claim(k, s)) continue;
            body_(context_, k);
            remaining_.fetch_sub(1, std::memory_order_acq_rel);
        }
    }
    void member(int k) {
        int seen = 0;
        for (int spins = 0;; ++spins) {
            const int s = step_.load(std::memory_order_acquire);
            if (s == kDone) return;
            if (s == seen) {
                pause(spins);
                continue;
            }
            seen = s;
            spins = 0;
            work_from(k, s);
        }
    }

    struct member_task {
        panel_team* team;
        void operator()(int k) { team->member(k + 1); }
    };
    using helpers_type = concurrent_tasks<member_task>;

    int members_ = 1;
    int published_ = 0;
    void (*body_)(void*, int) = nullptr;
    void* context_ = nullptr;
    std::atomic<int> step_{0};
    std::atomic<int> remaining_{0};
    std::atomic<int> claimed_[kMaxPoolThreads];
    member_task member_task_{this};
    std::optional<helpers_type> helpers_;  // started last, finished first
};

const int kOne = 1;
const double kPlus = 1.0;
const double kMinus = -1.0;
const double kZero = 0.0;

}  // namespace

bool dgemv_keeps_row_bits_on_pieces(int n, double* scratch) {
    // The matrix (rows m, leading dimension n, 24 columns, starting at the
    // scratch's start and one entry past it), the vector x, and
    // the product taken whole and by pieces. Entries from a fixed
    // congruential sequence in (-0.5, 0.5): no zeros or ties that would
    // hide a different order of the sums.
    const int m = n - 3;
    const int columns = 24;
    double* matrix = scratch;
    double* x = matrix + static_cast<std::size_t>(n) * (columns + 1);
    double* whole = x + 64;
    double* pieces = whole + n;
    unsigned long long state = 0x9e3779b97f4a7c15ull;
    auto next = [&state] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5;
    };
    for (std::size_t k = 0; k < static_cast<std::size_t>(n) * (columns + 1); ++k) matrix[k] = next();
    for (int k = 0; k < 64; ++k) x[k] = next();
    bool same = true;
    for (int offset : {0, 1}) {
        const double* a = matrix + offset;
        for (int cols : {1, 3, columns - 1, columns}) {
            int rows = m;
            dgemv_("N", &rows, &cols, &kPlus, a, &n, x, &kOne, &kZero, whole, &kOne, 1);
            for (int piece : {kHessenbergRowGranule, 3 * kHessenbergRowGranule}) {
                for (int r0 = 0; r0 < m; r0 += piece) {
                    rows = std::min(piece, m - r0);
                    dgemv_("N", &rows, &cols, &kPlus, a + r0, &n, x, &kOne, &kZero, pieces + r0, &kOne,
                           1);
                }
                same = same && std::memcmp(whole, pieces, sizeof(double) * static_cast<std::size_t>(m)) == 0;
            }
        }
    }
    return same;
}

std::size_t hessenberg_form_workspace(int n) {
    const std::size_t order = static_cast<std::size_t>(std::max(n, 1));
    const std::size_t nb = kHessenbergBlock;
    // Y (n x nb), T (nb x nb), the block reflector's work (n x nb), the
    // partial products of a panel column (n for each chunk of columns).
    const std::size_t chunks = static_cast<std::size_t>(chunk_count(static_cast<int>(order), kProductColumns));
    return 2 * order * nb + nb * nb + order * chunks;
}

int reduce_to_hessenberg(int n, int ilo, int ihi, double* a, int lda, double* tau, double* work,
                         std::size_t lwork, int threads, progress_clock* progress) {
    if (n < 0) return -1;
    if (n > 0 && (ilo < 0 || ilo > n - 1)) return -2;
    if (n > 0 && (ihi < ilo || ihi > n - 1)) return -3;
    if (lda < std::max(1, n)) return -5;
    if (lwork < hessenberg_form_workspace(n)) return -8;
    if (threads < 1) return -9;
    for (int k = 0; k + 1 < n; ++k) tau[k] = 0.0;
    if (ihi - ilo < 2) return 0;

    const int nb = kHessenbergBlock;
    double* y = work;  // leading dimension n
    double* t = y + static_cast<std::size_t>(n) * nb;
    double* reflector_work = t + static_cast<std::size_t>(nb) * nb;
    double* partial = reflector_work + static_cast<std::size_t>(n) * nb;  // leading dimension n

    // Whether a panel's products may be shared between threads by rows: the
    // workspace is all scratch before the first panel.
    const bool row_pieces_keep_bits =
        threads > 1 && n >= 256 && dgemv_keeps_row_bits_on_pieces(n, work);

    // Panels of DLAHR2 over the columns ilo .. ihi - 2 (column ihi - 1
    // needs no reflector: its tau stays 0), each followed by DGEHRD's
    // updates; 0-based throughout, DLAHR2's K being i + 1.
    for (int i = ilo; i < ihi - 1; i += nb) {
        const int ib = std::min(nb, ihi - 1 - i);
        const int m = ihi - i;  // the rows i+1 .. ihi below the panel's top
        double ei = 0.0;
        {
        // The team's members leave it (and are free for the updates) at the
        // end of the panel's columns.
        const int panel_length = ihi - i;  // the columns of the panel's first product
        const int streaming_threads = threads_for(threads, 2.0 * m * m);
        const bool on_team = (8.0 * m * m <= kCachedTrailingBytes || streaming_threads >= kStreamingTeam) &&
                             streaming_threads > 1 && row_pieces_keep_bits;
        panel_team team(on_team ? streaming_threads : 1, kMaxPoolThreads);
        for (int p = 0; p < ib; ++p) {
            const int col = i + p;
            double* b = at(a, lda, i + 1, col);
            if (p > 0) {
                // The column minus Y*V^T, then the block reflector of the
                // columns before it from the left (w in T's last column).
                dgemv_("N", &m, &p, &kMinus, at(y, n, i + 1, 0), &n, at(a, lda, col, i), &lda,
                       &kPlus, b, &kOne, 1);
                double* w = at(t, nb, 0, nb - 1);
                dcopy_(&p, b, &kOne, w, &kOne);
                dtrmv_("L", "T", "U", &p, at(a, lda, i + 1, i), &lda, w, &kOne, 1, 1, 1);
                const int below = m - p;
                dgemv_("T", &below, &p, &kPlus, at(a, lda, i + p + 1, i), &lda,
                       at(a, lda, i + p + 1, col), &kOne, &kPlus, w, &kOne, 1);
                dtrmv_("U", "T", "N", &p, t, &nb, w, &kOne, 1, 1, 1);
                dgemv_("N", &below, &p, &kMinus, at(a, lda, i + p + 1, i), &lda, w, &kOne, &kPlus,
                       at(a, lda, i + p + 1, col), &kOne, 1);
                dtrmv_("L", "N", "U", &p, at(a, lda, i + 1, i), &lda, w, &kOne, 1, 1, 1);
                daxpy_(&p, &kMinus, w, &kOne, b, &kOne);
                *at(a, lda, col, col - 1) = ei;
            }
            // The reflector that annihilates A(col+2 : ihi, col).
            const int length = ihi - col;
            LAPACK_dlarfg(&length, at(a, lda, col + 1, col), at(a, lda, std::min(col + 2, ihi), col),
                          &kOne, &tau[col]);
            ei = *at(a, lda, col + 1, col);
            *at(a, lda, col + 1, col) = 1.0;
            const double* v = at(a, lda, col + 1, col);
            double* tcol = at(t, nb, 0, p);
            if (p > 0) {
                dgemv_("T", &length, &p, &kPlus, at(a, lda, col + 1, i), &lda, v, &kOne, &kZero, tcol,
                       &kOne, 1);
            }
            // Y(i+1 : ihi, p) := tau * (A(i+1 : ihi, col+1 : ihi)*v - Y*T(:, p)).
            // The product is memory-bound: each chunk of whole columns of A
            // (DGEMV reads long columns fastest) goes into a partial sum of
            // its own; then the partial sums of each chunk of rows are added
            // in their fixed order and finish those rows of Y's column.
            // While the trailing matrix fits in the cache, or the team is
            // large enough for its shares to spread over many caches, the
            // team's members each own a share of the chunks (pieces of
            // them, cut by rows) for the whole panel, and so read it from
            // their own core's cache; otherwise it streams from memory, and
            // the pool's threads claim whole chunks as they come.
            const double scale = tau[col];
            const int product_chunks = chunk_count(length, kProductColumns);
            const int row_chunks = chunk_count(m, kRowChunk);
            auto piece_of_product = [&](int q, int r0, int r1) {
                const int rows = r1 - r0;
                int c0 = 0;
                int cols = 0;
                chunk_of(col + 1, length, kProductColumns, q, &c0, &cols);
                dgemv_("N", &rows, &cols, &kPlus, at(a, lda, i + 1 + r0, c0), &lda, v + (c0 - col - 1),
                       &kOne, &kZero, at(partial, n, r0, q), &kOne, 1);
            };
            auto rows_of_y = [&](int q) {
                int r0 = 0;
                int rows = 0;
                chunk_of(0, m, kRowChunk, q, &r0, &rows);
                double* yc = at(y, n, i + 1 + r0, p);
                std::copy(at(partial, n, r0, 0), at(partial, n, r0 + rows, 0), yc);
                for (int c = 1; c < product_chunks; ++c) {
                    daxpy_(&rows, &kPlus, at(partial, n, r0, c), &kOne, yc, &kOne);
                }
                if (p > 0) {
                    dgemv_("N", &rows, &p, &kMinus, at(y, n, i + 1 + r0, 0), &n, tcol, &kOne, &kPlus, yc,
                           &kOne, 1);
                }
                dscal_(&rows, &scale, yc, &kOne);
            };
            if (team.members() == 1) {
                auto whole_chunk = [&](int q) { piece_of_product(q, 0, m); };
                run_tasks(streaming_threads, product_chunks, whole_chunk);
                run_tasks(streaming_threads, row_chunks, rows_of_y);
            } else {
                auto share_of_product = [&](int k) {
                    // An equal part of the panel's columns times its rows:
                    // a run of its chunks (as wide as at the panel's first
                    // column), those at the ends of the run cut by rows at
                    // multiples of kHessenbergRowGranule, each cut where both
                    // members that share the chunk place it.
                    const long long granules = chunk_count(m, kHessenbergRowGranule);
                    const long long whole = static_cast<long long>(panel_length) * granules;
                    const long long u0 = whole * k / team.members();
                    const long long u1 = whole * (k + 1) / team.members();
                    for (int q = static_cast<int>(u0 / (kProductColumns * granules));
                         q < product_chunks; ++q) {
                        const long long first = static_cast<long long>(q) * kProductColumns * granules;
                        if (first >= u1) break;
                        const long long width = std::min(kProductColumns, panel_length - q * kProductColumns);
                        auto cut = [&](long long u) {
                            const long long g = (u - first + width / 2) / width;
                            return static_cast<int>(std::min(std::max(g, 0LL), granules)) * kHessenbergRowGranule;
                        };
                        const int r0 = std::min(m, cut(u0));
                        const int r1 = std::min(m, cut(u1));
                        if (r0 < r1) piece_of_product(q, r0, r1);
                    }
                };
                team.run_step(share_of_product);
                auto share_of_y = [&](int k) {
                    const int last = team.first_item(k + 1, row_chunks);
                    for (int q = team.first_item(k, row_chunks); q < last; ++q) rows_of_y(q);
                };
                team.run_step(share_of_y);
            }
            if (p > 0) {
                const double minus_tau = -tau[col];
                dscal_(&p, &minus_tau, tcol, &kOne);
                dtrmv_("U", "N", "N", &p, t, &nb, tcol, &kOne, 1, 1, 1);
            }
            *at(t, nb, p, p) = tau[col];
            progress_point(progress, 0.0);
        }
        }
        *at(a, lda, i + ib, i + ib - 1) = ei;

        // Y's rows 0 .. i: A(0:i, i+1 : ihi)*V*T, a chunk of rows per task.
        auto top_of_y = [&](int k) {
            int r0 = 0;
            int rows = 0;
            chunk_of(0, i + 1, kRowChunk, k, &r0, &rows);
            LAPACK_dlacpy("A", &rows, &ib, at(a, lda, r0, i + 1), &lda, at(y, n, r0, 0), &n);
            dtrmm_("R", "L", "N", "U", &rows, &ib, &kPlus, at(a, lda, i + 1, i), &lda,
                   at(y, n, r0, 0), &n, 1, 1, 1, 1);
            const int rest = ihi - i - ib;
            if (rest > 0) {
                dgemm_("N", "N", &rows, &ib, &rest, &kPlus, at(a, lda, r0, i + ib + 1), &lda,
                       at(a, lda, i + ib + 1, i), &lda, &kPlus, at(y, n, r0, 0), &n, 1, 1);
            }
            dtrmm_("R", "U", "N", "N", &rows, &ib, &kPlus, t, &nb, at(y, n, r0, 0), &n, 1, 1, 1, 1);
        };
        run_tasks(threads_for(threads, 2.0 * (i + 1) * ib * (ihi - i)), chunk_count(i + 1, kRowChunk),
                  top_of_y);

        // From the right: A(0:ihi, i+ib : ihi) -= Y*V^T, a chunk of columns
        // per task (V's element at (i+ib, i+ib-1) is 1 meanwhile).
        const int right_first = i + ib;
        const int right_columns = ihi - right_first + 1;
        ei = *at(a, lda, i + ib, i + ib - 1);
        *at(a, lda, i + ib, i + ib - 1) = 1.0;
        auto from_right = [&](int k) {
            int c0 = 0;
            int cols = 0;
            chunk_of(right_first, right_columns, kColumnChunk, k, &c0, &cols);
            const int rows = ihi + 1;
            dgemm_("N", "T", &rows, &cols, &ib, &kMinus, y, &n, at(a, lda, c0, i), &lda, &kPlus,
                   at(a, lda, 0, c0), &lda, 1, 1);
        };
        run_tasks(threads_for(threads, 2.0 * (ihi + 1) * right_columns * ib),
                  chunk_count(right_columns, kColumnChunk), from_right);
        *at(a, lda, i + ib, i + ib - 1) = ei;

        // The rows 0 .. i of the panel's own columns (from the right), and
        // the block reflector from the left on A(i+1 : ihi, i+ib : n-1), as
        // one batch: first the chunks of rows, then the chunks of columns.
        const int row_tasks = ib > 1 ? chunk_count(i + 1, kRowChunk) : 0;
        const int left_columns = n - right_first;
        auto finish_panel = [&](int k) {
            if (k < row_tasks) {
                int r0 = 0;
                int rows = 0;
                chunk_of(0, i + 1, kRowChunk, k, &r0, &rows);
                const int cols = ib - 1;
                dtrmm_("R", "L", "T", "U", &rows, &cols, &kPlus, at(a, lda, i + 1, i), &lda,
                       at(y, n, r0, 0), &n, 1, 1, 1, 1);
                for (int j = 0; j < cols; ++j) {
                    daxpy_(&rows, &kMinus, at(y, n, r0, j), &kOne, at(a, lda, r0, i + 1 + j), &kOne);
                }
                return;
            }
            int c0 = 0;
            int cols = 0;
            chunk_of(right_first, left_columns, kColumnChunk, k - row_tasks, &c0, &cols);
            const int rows = ihi - i;
            double* chunk_work = reflector_work + static_cast<std::size_t>(c0 - right_first) * ib;
            LAPACK_dlarfb("L", "T", "F", "C", &rows, &cols, &ib, at(a, lda, i + 1, i), &lda, t, &nb,
                          at(a, lda, i + 1, c0), &lda, chunk_work, &cols);
        };
        run_tasks(threads_for(threads, 4.0 * (ihi - i) * left_columns * ib + 2.0 * (i + 1) * ib * ib),
                  row_tasks + chunk_count(left_columns, kColumnChunk), finish_panel);
        progress_point(progress, 0.0);
    }
    return 0;
}

int form_hessenberg_vectors(int n, int ilo, int ihi, const double* a, int lda,
                            const double* tau, double* q, int ldq, double* work,
                            std::size_t lwork, int threads, progress_clock* progress) {
    if (n < 0) return -1;
    if (n > 0 && (ilo < 0 || ilo > n - 1)) return -2;
    if (n > 0 && (ihi < ilo || ihi > n - 1)) return -3;
    if (lda < std::max(1, n)) return -5;
    if (ldq < std::max(1, n)) return -8;
    if (lwork < hessenberg_form_workspace(n)) return -10;
    if (threads < 1) return -11;
    if (n == 0) return 0;

    // DORGHR: the identity outside ilo+1 .. ihi, and there the reflectors
    // shifted one column to the right, for DORGQR on that block.
    for (int j = 0; j < n; ++j) {
        double* column = at(q, ldq, 0, j);
        std::fill(column, column + n, 0.0);
        if (j <= ilo || j > ihi) {
            column[j] = 1.0;
            continue;
        }
        for (int r = j + 1; r <= ihi; ++r) column[r] = *at(a, lda, r, j - 1);
    }
    const int order = ihi - ilo;
    if (order == 0) return 0;
    double* b = at(q, ldq, ilo + 1, ilo + 1);
    const double* block_tau = tau + ilo;

    // DORGQR on the order x order block: the last columns by DORG2R, the
    // blocks before them from the last one back.
    const int nb = kHessenbergBlock;
    double* t = work;
    double* block_work = t + static_cast<std::size_t>(nb) * nb;
    int first_blocked = 0;  // DORGQR's KI
    int blocked = 0;        // KK: columns 0 .. blocked-1 are done by blocks
    if (nb < order && kUnblockedOrder < order) {
        first_blocked = ((order - kUnblockedOrder - 1) / nb) * nb;
        blocked = std::min(order, first_blocked + nb);
        for (int j = blocked; j < order; ++j) std::fill(at(b, ldq, 0, j), at(b, ldq, blocked, j), 0.0);
    }
    int info = 0;
    if (blocked < order) {
        const int rows = order - blocked;
        dorg2r_(&rows, &rows, &rows, at(b, ldq, blocked, blocked), &ldq, block_tau + blocked,
                block_work, &info);
    }
    progress_point(progress, 0.0);
    if (blocked == 0) return 0;
    for (int i = first_blocked; i >= 0; i -= nb) {
        const int ib = std::min(nb, order - i);
        const int rows = order - i;
        const int right_columns = order - i - ib;
        if (right_columns > 0) {
            LAPACK_dlarft("F", "C", &rows, &ib, at(b, ldq, i, i), &ldq, block_tau + i, t, &nb);
            auto apply = [&](int k) {
                int c0 = 0;
                int cols = 0;
                chunk_of(i + ib, right_columns, kColumnChunk, k, &c0, &cols);
                double* chunk_work = block_work + static_cast<std::size_t>(c0 - i - ib) * ib;
                LAPACK_dlarfb("L", "N", "F", "C", &rows, &cols, &ib, at(b, ldq, i, i), &ldq, t, &nb,
                              at(b, ldq, i, c0), &ldq, chunk_work, &cols);
            };
            run_tasks(threads_for(threads, 4.0 * rows * right_columns * ib),
                      chunk_count(right_columns, kColumnChunk), apply);
        }
        dorg2r_(&rows, &ib, &ib, at(b, ldq, i, i), &ldq, block_tau + i, block_work, &info);
        for (int j = i; j < i + ib; ++j) std::fill(at(b, ldq, 0, j), at(b, ldq, i, j), 0.0);
        progress_point(progress, 0.0);
    }
    return 0;
}

}  // namespace velmar
