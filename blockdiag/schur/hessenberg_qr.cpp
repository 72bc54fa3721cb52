// The driver of the QR iteration (LAPACK's DLAQR0 with its choices of
// windows, shifts and exceptional shifts), the updates outside the windows,
// the workspace and the finish (DHSEQR when the iteration has not
// converged; the standardised blocks and their eigenvalues).
#include <algorithm>
#include <chrono>
#include <cfloat>
#include <cmath>
#include <cstddef>

#include "blockdiag/schur/hessenberg_qr.h"
#include "blockdiag/schur/qr_parts.h"
#include "blockdiag/schur/task_pool.h"
#include "gateway/numeric_libraries.h"

namespace velmar {
namespace qr_parts {
namespace {

// Storage is column-major. The offset is formed in ptrdiff_t because j * ld can exceed an int:
// 50000 * 50000 = 2.5e9.
inline double& at(double* a, int ld, int i, int j) {
    return a[static_cast<std::ptrdiff_t>(i) + static_cast<std::ptrdiff_t>(j) * ld];
}

// One slab of an update: rows or columns of H or Z times U, in chunks.
struct update_slab {
    int part = 0;                // update_rows_right, update_columns_above or update_vectors
    const window_transform* w = nullptr;
    int first = 0;               // the first column (rows_right) or row of the slab
    int extent = 0;              // its columns or rows
    // The extent divided by update_chunk, rounded up; the last chunk may be shorter.
    int chunks = 0;
    // Slabs of a round number their tasks consecutively, which lets a bare task index be mapped
    // back to its slab and chunk.
    int first_task = 0;          // its chunks are tasks first_task ..
    // The copy of the old entries; slabs of one round get disjoint pieces of the shadow space.
    double* shadow = nullptr;    // order * extent doubles
};

// One round of tasks. It only borrows its pointers, so the state, the slabs and the windows they
// name must outlive the tasks.
struct update_batch {
    qr_state* q = nullptr;
    update_slab* slabs = nullptr;
    int slab_count = 0;
};

// Does one task: finds the last slab whose first_task is not beyond it, then that slab's chunk.
// With chunks of 128 and slabs of extents 300 and 200, first_task is 0 and 3; task 4 is chunk 1 of
// the second slab, which starts 128 in and has min(128, 200 - 128) = 72 rows or columns.
void run_update_chunk(const update_batch& batch, int task) {
    int s = 0;
    while (s + 1 < batch.slab_count && batch.slabs[s + 1].first_task <= task) ++s;
    const update_slab& slab = batch.slabs[s];
    const qr_state& q = *batch.q;
    const int chunk = task - slab.first_task;
    const int size = q.parameters.update_chunk;
    const int begin = slab.first + chunk * size;
    const int count = std::min(size, slab.first + slab.extent - begin);
    const int k = slab.w->order;
    const double one = 1.0;
    // All chunks before this one are full, so chunk * size * k doubles lie ahead of it and tasks
    // running together never write the same part of the shadow.
    double* copy = slab.shadow + static_cast<std::ptrdiff_t>(chunk) * size * k;
    if (slab.part == update_rows_right) {
        // H(w0 : w0+k-1, begin : begin+count-1) := U^T * that, as
        // C + (U - I)^T * C.
        double* c = &at(q.h, q.ldh, slab.w->w0, begin);
        // DGEMM must not have its output overlap an input, so the old C is copied first; C itself
        // then serves as the term added with factor one.
        for (int j = 0; j < count; ++j) {
            const double* from = c + static_cast<std::ptrdiff_t>(j) * q.ldh;
            std::copy(from, from + k, copy + static_cast<std::ptrdiff_t>(j) * k);
        }
        dgemm_("T", "N", &k, &count, &k, &one, slab.w->u_minus_i, &slab.w->ldu, copy, &k, &one, c,
               &q.ldh, 1, 1);
    } else {
        // Rows begin .. begin+count-1 of H or Z in the window's columns,
        // times U, as C + C * (U - I).
        double* base = slab.part == update_vectors ? q.z : q.h;
        const int ld = slab.part == update_vectors ? q.ldz : q.ldh;
        double* c = &at(base, ld, begin, slab.w->w0);
        // Here the copy is packed with leading dimension count, not k as in the other branch,
        // since the chunk is count x k.
        for (int j = 0; j < k; ++j) {
            const double* from = c + static_cast<std::ptrdiff_t>(j) * ld;
            std::copy(from, from + count, copy + static_cast<std::ptrdiff_t>(j) * count);
        }
        dgemm_("N", "N", &count, &k, &k, &one, copy, &count, slab.w->u_minus_i, &slab.w->ldu, &one,
               c, &ld, 1, 1);
    }
}

}  // namespace

void subtract_identity(double* u, int ldu, int order) {
    for (int j = 0; j < order; ++j) at(u, ldu, j, j) -= 1.0;
}

// Room for all three slabs of windows whose orders sum to `orders`. For one window of order 65 at
// w0 = 400 with n = 1000, the rows above (400), the columns to the right (535) and the vectors
// (1000) make 1935 * 65 doubles, within 2000 * 65.
std::size_t shadow_doubles(int n, int orders) {
    return 2 * static_cast<std::size_t>(n) * static_cast<std::size_t>(orders);
}

// Waits for the background update first, because that one uses the same shadow space and writes Z.
// `parts` is a mask of the update_ flags. Slabs of one round may run at the same time, so the
// windows and parts of one call must not give slabs that share entries of H or Z.
void apply_outside_windows(qr_state& q, const window_transform* windows, int count, int parts) {
    finish_background(q);
    // A round of tasks holds at most this many slabs; more make more rounds.
    constexpr int kMaxSlabs = 192;
    update_slab slabs[kMaxSlabs];
    int slab_count = 0;
    const int size = q.parameters.update_chunk;
    // The slabs, in a fixed order; each runs in the round that has room for
    // its products in the shadow space (one round when the windows are of
    // the sizes the space was made for).
    std::size_t used = 0;
    int tasks = 0;
    double flops = 0.0;
    // Runs the slabs gathered so far and empties the round. The batch and the slab table live on
    // this stack and are reused right after, so run_tasks has to be done with them when it
    // returns.
    auto flush = [&]() {
        if (slab_count == 0) return;
        update_batch batch{&q, slabs, slab_count};
        auto task = [&batch](int k) { run_update_chunk(batch, k); };
        run_tasks(threads_for(q.threads, flops), tasks, task);
        slab_count = 0;
        used = 0;
        tasks = 0;
        flops = 0.0;
    };
    auto add = [&](int part, const window_transform& w, int first, int extent) {
        if (extent <= 0 || w.order <= 0) return;
        const std::size_t need = static_cast<std::size_t>(w.order) * static_cast<std::size_t>(extent);
        // Flushing resets `used` and `tasks`, so the slab added next starts at the beginning of
        // the shadow space and at task 0.
        if (slab_count == kMaxSlabs || used + need > q.shadow_size) flush();
        update_slab& s = slabs[slab_count++];
        s.part = part;
        s.w = &w;
        s.first = first;
        s.extent = extent;
        // Rounds up: an extent of 300 with chunks of 128 gives 427 / 128 = 3.
        s.chunks = (extent + size - 1) / size;
        s.first_task = tasks;
        s.shadow = q.shadow + used;
        used += need;
        // A product of a k x k matrix with k * extent entries takes about 2 * k * k * extent
        // operations; the sum decides how many threads the round gets.
        flops += 2.0 * static_cast<double>(w.order) * static_cast<double>(need);
        tasks += s.chunks;
    };
    for (int k = 0; k < count; ++k) {
        const window_transform& w = windows[k];
        // col_end is exclusive and row_begin inclusive. A window at the edge of its range gives an
        // extent of 0, which add drops.
        if (parts & update_rows_right) add(update_rows_right, w, w.w0 + w.order, w.col_end - (w.w0 + w.order));
        if (parts & update_columns_above) add(update_columns_above, w, w.row_begin, w.w0 - w.row_begin);
        if (parts & update_vectors) add(update_vectors, w, q.iloz, q.ihiz - q.iloz + 1);
    }
    // The last round is still pending here, since add flushes only when it needs room.
    flush();
}

// The update start_vectors_update runs: one slab, its chunks as a batch.
struct background_update {
    // A copy of the caller's window, so that slab.w stays valid after start_vectors_update has
    // returned.
    window_transform w;
    update_slab slab;
    update_batch batch;
    task_batch tasks;
    // The tasks point into this object, so it must not go away while they run. This covers every
    // return from the function that owns it.
    ~background_update() { finish_batch(tasks); }
};

// Applies w to the vectors, on the pool behind the caller when that pays, otherwise at once. In
// the background case the caller may reuse its window matrix on return, but must call
// finish_background before it touches the updated columns of Z or the shadow space.
void start_vectors_update(qr_state& q, const window_transform& w) {
    finish_background(q);
    const int rows = q.ihiz - q.iloz + 1;
    const std::size_t need = static_cast<std::size_t>(w.order) * static_cast<std::size_t>(rows);
    const double flops = 2.0 * static_cast<double>(w.order) * static_cast<double>(need);
    // The update runs at once when the work does not merit a second thread, when no background
    // object exists, or when the slab or the copy of U would not fit its space.
    if (threads_for(q.threads, flops) < 2 || q.background == nullptr || need > q.shadow_size ||
        w.order > q.background_ld) {
        apply_outside_windows(q, &w, 1, update_vectors);
        return;
    }
    background_update& b = *q.background;
    for (int j = 0; j < w.order; ++j) {
        const double* from = w.u_minus_i + static_cast<std::ptrdiff_t>(j) * w.ldu;
        std::copy(from, from + w.order,
                  q.background_u + static_cast<std::ptrdiff_t>(j) * q.background_ld);
    }
    b.w = w;
    // The copied window still points to the caller's matrix; both the pointer and its leading
    // dimension must move to the private copy.
    b.w.u_minus_i = q.background_u;
    b.w.ldu = q.background_ld;
    const int size = q.parameters.update_chunk;
    b.slab = update_slab();
    b.slab.part = update_vectors;
    b.slab.w = &b.w;
    b.slab.first = q.iloz;
    b.slab.extent = rows;
    b.slab.chunks = (rows + size - 1) / size;
    b.slab.first_task = 0;
    b.slab.shadow = q.shadow;
    b.batch = update_batch{&q, &b.slab, 1};
    // The lambda captures nothing; the batch reaches it through the context pointer set below.
    b.tasks.body = [](void* context, int k) {
        run_update_chunk(*static_cast<const update_batch*>(context), k);
    };
    b.tasks.context = &b.batch;
    b.tasks.count = b.slab.chunks;
    start_batch(b.tasks, q.threads);
}

// Called before anything that needs the vectors or the shadow space, whether or not an update was
// started, so finish_batch also meets batches that never ran.
void finish_background(qr_state& q) {
    if (q.background != nullptr) finish_batch(q.background->tasks);
}

// `unfinished` is the last row not yet deflated. With nothing deflated outside, n = 100 and
// unfinished = 49 give 1 - 50 / 100 = 0.5. The maximum with 0 keeps the fraction from passing 1.
void qr_progress_point(qr_state& q, int unfinished) {
    if (q.progress == nullptr || q.n == 0) return;
    const double open = static_cast<double>(unfinished + 1) - q.deflated_outside;
    progress_point(q.progress, 1.0 - std::max(0.0, open) / q.n);
}

}  // namespace qr_parts

namespace {

using namespace qr_parts;

// A steady clock, so adjusting the system time cannot distort the differences; a single value has
// no meaning by itself.
double seconds_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr int kExceptionalWindowAfter = 5;  // LAPACK's KEXNW
constexpr int kExceptionalShiftEvery = 6;   // KEXSH
constexpr int kNibble = 14;                 // NIBBLE: a sweep is skipped after 14 % deflate
constexpr double kWilkinson1 = 0.75;
constexpr double kWilkinson2 = -0.4375;

// The sizes of the workspace's parts for order n.
struct qr_layout {
    int window_max = 0;   // the largest deflation window (LAPACK's NWMAX)
    int shift_max = 0;    // the most shifts (NSMAX)
    // Leading dimension of both window squares, T and V. It also covers the shifts, as the
    // trailing block for extra shifts is copied into T.
    int window_ld = 0;
    int window_lwork = 0;
    int background_ld = 0;  // the deflation windows whose vectors' update runs behind
    int chain_count = 0;
    int chain_ld = 0;
    int sweep_bulges = 0;   // the most bulges the chains of one sweep hold
    std::size_t shadow = 0;
    std::size_t total = 0;       // the iteration's own parts
    int fallback_lwork = 0;      // DHSEQR's, over the same space
};

// Used both to tell the caller the size and to cut up the workspace, so the two cannot disagree.
// For n = 1000 with the default parameters: window_max = 333, shift_max = 997 / 6 = 166, 64
// shifts, and background_ld = min(333, 96 + 1) = 97.
qr_layout layout_for(int n, const qr_parameters& p) {
    qr_layout l;
    l.window_max = std::max(2, (n - 1) / 3);
    l.shift_max = std::max(2, (n - 3) / 6);
    // Shifts are used in pairs, so their number is kept even.
    l.shift_max -= l.shift_max % 2;
    const int shifts = std::max(2, std::min(p.shifts, l.shift_max));
    l.window_ld = std::max({l.window_max, shifts, 2});
    l.window_lwork = std::max(deflation_window_lwork(l.window_ld), deflation_window_lwork(shifts));
    // One more than the usual window, because the driver may enlarge a window by one row. Windows
    // grown larger after a stall take the immediate path in start_vectors_update.
    l.background_ld = std::min(l.window_ld, std::max(2, p.window) + 1);
    l.chain_count = std::max(1, sweep_chain_count(p, shifts));
    l.chain_ld = chain_window_order(p);
    l.sweep_bulges = l.chain_count * std::max(1, p.chain_bulges);
    // The shadow must hold either all chain windows of a step together or one deflation window of
    // the usual size; larger windows are split over several rounds.
    const int orders = std::max(l.chain_count * l.chain_ld, std::max(2, p.window) + 1);
    l.shadow = shadow_doubles(n, orders);
    const std::size_t window_square = static_cast<std::size_t>(l.window_ld) * l.window_ld;
    // The sum of the parts in the order in which hessenberg_qr lays them out; a part added here
    // must be added there too.
    l.total = l.shadow + static_cast<std::size_t>(l.chain_count) * l.chain_ld * l.chain_ld +
              2 * window_square + static_cast<std::size_t>(l.window_lwork) +
              static_cast<std::size_t>(l.background_ld) * l.background_ld +
              3 * static_cast<std::size_t>(l.sweep_bulges);
    {
        // With lwork = -1 DHSEQR only reports its best workspace size in `query` and does not
        // touch the matrices, so dummies stand for them.
        double query = 0.0;
        double dummy = 0.0;
        int lwork = -1;
        int info = 0;
        int one = 1;
        int order = std::max(n, 1);
        LAPACK_dhseqr("S", "V", &order, &one, &order, &dummy, &order, &dummy, &dummy, &dummy,
                      &order, &query, &lwork, &info);
        l.fallback_lwork = std::max(order, static_cast<int>(query));
    }
    return l;
}

// Makes every 2x2 block standard (DLANV2; a no-op for blocks the iteration
// standardised already) and sets the eigenvalues from the blocks.
void finish_schur_form(int n, double* h, int ldh, double* wr, double* wi, double* z, int ldz,
                       int iloz, int ihiz) {
    // Clears everything below the first subdiagonal, which is not part of the Schur form. The
    // subdiagonal itself stays, as its nonzeros mark the 2x2 blocks.
    for (int j = 0; j + 2 < n; ++j) {
        for (int i = j + 2; i < n; ++i) at(h, ldh, i, j) = 0.0;
    }
    int i = 0;
    while (i < n) {
        // A zero subdiagonal, or the last row, means a 1x1 block with a real eigenvalue. The test
        // for the last row comes first so that row n is never read.
        if (i + 1 == n || at(h, ldh, i + 1, i) == 0.0) {
            wr[i] = at(h, ldh, i, i);
            wi[i] = 0.0;
            ++i;
            continue;
        }
        // DLANV2 overwrites its arguments, so it works on copies; H is changed only when the
        // rotation is not the identity.
        double a = at(h, ldh, i, i);
        double b = at(h, ldh, i, i + 1);
        double c = at(h, ldh, i + 1, i);
        double d = at(h, ldh, i + 1, i + 1);
        double cs = 1.0;
        double sn = 0.0;
        dlanv2_(&a, &b, &c, &d, &wr[i], &wi[i], &wr[i + 1], &wi[i + 1], &cs, &sn);
        if (cs != 1.0 || sn != 0.0) {
            at(h, ldh, i, i) = a;
            at(h, ldh, i, i + 1) = b;
            at(h, ldh, i + 1, i) = c;
            at(h, ldh, i + 1, i + 1) = d;
            const int one = 1;
            // The rotation has to reach the rest of both rows, n - i - 2 columns to the right of
            // the block, then the i rows above it, then the vectors; otherwise Z * H * Z^T would
            // no longer be the same matrix.
            const int right = n - i - 2;
            if (right > 0) {
                drot_(&right, &at(h, ldh, i, i + 2), &ldh, &at(h, ldh, i + 1, i + 2), &ldh,
                            &cs, &sn);
            }
            if (i > 0) drot_(&i, &at(h, ldh, 0, i), &one, &at(h, ldh, 0, i + 1), &one, &cs, &sn);
            const int rows = ihiz - iloz + 1;
            if (rows > 0) {
                drot_(&rows, &at(z, ldz, iloz, i), &one, &at(z, ldz, iloz, i + 1), &one, &cs,
                            &sn);
            }
        }
        // c is the subdiagonal after standardising; zero means two real eigenvalues. Stepping by
        // one lets the next turn read the second from the diagonal, while a complex pair keeps
        // what DLANV2 stored and is stepped over whole.
        if (c == 0.0) {
            // Real eigenvalues: the block split; the second is seen next.
            wr[i] = at(h, ldh, i, i);
            wi[i] = 0.0;
            i += 1;
        } else {
            i += 2;
        }
    }
}

}  // namespace

qr_parameters hessenberg_qr_parameters(int n) {
    qr_parameters p;
    // LAPACK's IPARMQ: shifts by order, and a window of the same size up to
    // order 500, one and a half times as large beyond.
    int shifts = 2;
    if (n >= 30) shifts = 4;
    if (n >= 60) shifts = 10;
    if (n >= 150) {
        // For n = 400, log2 rounds to 9 and 400 / 9 gives 44 shifts.
        const int log2n = static_cast<int>(std::lround(std::log2(static_cast<double>(n))));
        shifts = std::max(10, n / std::max(1, log2n));
    }
    // The fixed counts replace the formula from 590 on, each later test overriding the earlier
    // ones.
    if (n >= 590) shifts = 64;
    if (n >= 3000) shifts = 128;
    if (n >= 6000) shifts = 256;
    // Made even: n = 550 gives 550 / 9 = 61, hence 60 shifts and a window of 90.
    shifts = std::max(2, shifts - shifts % 2);
    p.shifts = shifts;
    p.window = n <= 500 ? shifts : 3 * shifts / 2;
    p.chain_bulges = 16;
    p.chain_steps = 2 * p.chain_bulges;
    p.update_chunk = 128;
    // Zero stands for the default limit, which hessenberg_qr works out from the size of the active
    // part.
    p.iteration_limit = 0;
    return p;
}

std::size_t hessenberg_qr_workspace(int n, const qr_parameters& parameters) {
    if (n <= 0) return 1;
    const qr_layout l = layout_for(n, parameters);
    // DHSEQR reuses the same space after the iteration has given up, so the larger of the two
    // needs is enough, not their sum.
    return std::max(l.total, static_cast<std::size_t>(l.fallback_lwork));
}

// Checks the arguments, lays out the workspace, iterates until all is deflated, lets DHSEQR finish
// if that fails, then standardises the blocks. Returns 0, -i for a bad i-th argument, or a
// positive number when DHSEQR fails too; in that last case finish_schur_form has not run.
int hessenberg_qr(int n, int ilo, int ihi, double* h, int ldh, double* wr, double* wi,
                  double* z, int ldz, double* work, std::size_t lwork, int threads,
                  const qr_parameters& parameters, progress_clock* progress,
                  qr_statistics* statistics) {
    if (n < 0) return -1;
    if (n > 0 && (ilo < 0 || ilo > n - 1)) return -2;
    if (n > 0 && (ihi < ilo || ihi > n - 1)) return -3;
    if (ldh < std::max(1, n)) return -5;
    if (ldz < std::max(1, n)) return -9;
    if (lwork < hessenberg_qr_workspace(n, parameters)) return -11;
    if (threads < 1) return -12;
    // The last test bounds the order of a chain's window, two rows a bulge plus one plus the
    // steps: the default is 2 * 16 + 1 + 32 = 65.
    if (parameters.shifts < 2 || parameters.window < 2 || parameters.chain_bulges < 1 ||
        parameters.chain_steps < 1 || parameters.update_chunk < 1 ||
        parameters.iteration_limit < 0 ||
        2 * parameters.chain_bulges + 1 + parameters.chain_steps > 1024) {
        return -13;
    }
    if (n == 0) return 0;

    qr_state q;
    q.n = n;
    q.h = h;
    q.ldh = ldh;
    q.z = z;
    q.ldz = ldz;
    q.iloz = ilo;
    q.ihiz = ihi;
    q.wr = wr;
    q.wi = wi;
    q.threads = std::min(threads, kMaxPoolThreads);
    q.parameters = parameters;
    q.progress = progress;
    // Rows outside ilo .. ihi are triangular already and count as done in the progress.
    q.deflated_outside = static_cast<double>(ilo + (n - 1 - ihi));
    q.safmin = LAPACK_dlamch("SAFE MINIMUM");
    q.ulp = LAPACK_dlamch("PRECISION");
    const int nh_total = ihi - ilo + 1;
    q.smlnum = q.safmin * (static_cast<double>(nh_total) / q.ulp);

    const qr_layout l = layout_for(n, parameters);
    // From here the workspace is cut into consecutive parts, in the order and with the sizes that
    // layout_for added up.
    q.shadow = work;
    q.shadow_size = l.shadow;
    q.chain_u = work + l.shadow;
    q.chain_u_ld = l.chain_ld;
    q.chain_count = l.chain_count;
    q.window_t = q.chain_u + static_cast<std::size_t>(l.chain_count) * l.chain_ld * l.chain_ld;
    q.window_v = q.window_t + static_cast<std::size_t>(l.window_ld) * l.window_ld;
    q.window_ld = l.window_ld;
    q.window_work = q.window_v + static_cast<std::size_t>(l.window_ld) * l.window_ld;
    q.window_lwork = l.window_lwork;
    q.background_u = q.window_work + l.window_lwork;
    q.background_ld = l.background_ld;
    q.sweep_reflectors =
        q.background_u + static_cast<std::size_t>(l.background_ld) * l.background_ld;
    // Declared after q so that it is destroyed first: its destructor waits for tasks that still
    // read q.
    background_update background;
    q.background = &background;

    bool converged = false;
    // A single active row has nothing to iterate on; finish_schur_form reads every eigenvalue from
    // the diagonal.
    if (ilo == ihi) {
        converged = true;
    } else if (n < kSmallOrder) {
        // Small matrices: the double-shift iteration as DHSEQR runs it.
        const int yes = 1;
        int info = 0;
        // LAPACK counts from 1, hence the shifted bounds. Only rows ilo .. ihi of Z are updated;
        // the eigenvalues outside that range are set by finish_schur_form.
        int ilo1 = ilo + 1;
        int ihi1 = ihi + 1;
        dlahqr_(&yes, &yes, &n, &ilo1, &ihi1, h, &ldh, wr, wi, &ilo1, &ihi1, z, &ldz, &info);
        converged = info == 0;
    } else {
        // DLAQR0's loop, 0-based.
        const int nwmax = l.window_max;
        const int nsmax = l.shift_max;
        // The usual window and shift count, held within the active part and the workspace; the
        // shift count is rounded down to even but never below 2.
        int nwr = std::max(2, parameters.window);
        nwr = std::min({nwr, nh_total, nwmax});
        int nsr = std::min({parameters.shifts, nsmax, nh_total - 1});
        nsr = std::max(2, nsr - nsr % 2);
        // The default allows 30 windows per active row, with at least 10 rows counted: 30000 for
        // an active part of 1000.
        const int itmax = parameters.iteration_limit > 0
                              ? parameters.iteration_limit
                              : std::max(30, 2 * kExceptionalShiftEvery) * std::max(10, nh_total);
        // kbot is the last row still active; it moves up as eigenvalues deflate, and the iteration
        // is over once it passes ilo.
        int kbot = ihi;
        // ndfl is 1 after a deflation and grows with each window that deflates nothing. ndec is
        // how far a stalled window is being shrunk, -1 while it is not.
        int ndfl = 1;
        int ndec = -1;
        int nw = nwmax;
        for (int it = 0; it < itmax; ++it) {
            if (kbot < ilo) {
                converged = true;
                break;
            }
            // Walks up to the first subdiagonal that is exactly zero; ktop .. kbot is then a block
            // without zeros on its subdiagonal, the only part this turn works on.
            int k = kbot;
            while (k > ilo && at(h, ldh, k, k - 1) != 0.0) --k;
            const int ktop = k;

            // The deflation window: larger after kExceptionalWindowAfter
            // iterations without deflation, then shrinking again.
            const int nh = kbot - ktop + 1;
            const int nwupbd = std::min(nh, nwmax);
            // During a stall the window doubles up to the bound. With nwr = 96, nwmax = 333 and a
            // large block it goes 96, 192, 333, and then 332, 331 and so on as ndec grows.
            nw = ndfl < kExceptionalWindowAfter ? std::min(nwupbd, nwr) : std::min(nwupbd, 2 * nw);
            if (nw < nwmax) {
                // A window that would leave out at most one row takes the whole block.
                if (nw >= nh - 1) {
                    nw = nh;
                } else {
                    // Here nw <= nh - 2, so kwtop >= ktop + 2 and both subdiagonals read below lie
                    // inside the block. The window gains a row when that makes the entry coupling
                    // it to the rest the smaller one.
                    const int kwtop = kbot - nw + 1;
                    if (std::fabs(at(h, ldh, kwtop, kwtop - 1)) >
                        std::fabs(at(h, ldh, kwtop - 1, kwtop - 2))) {
                        ++nw;
                    }
                }
            }
            if (ndfl < kExceptionalWindowAfter) {
                ndec = -1;
            } else if (ndec >= 0 || nw >= nwupbd) {
                ++ndec;
                // Shrinking starts over before the window would fall below two rows.
                if (nw - ndec < 2) ndec = 0;
                nw -= ndec;
            }

            int ls = 0;
            int ld = 0;
            const double window_start = statistics != nullptr ? seconds_now() : 0.0;
            deflation_window(q, ktop, kbot, nw, &ls, &ld, wr, wi);
            if (statistics != nullptr) {
                ++statistics->windows;
                statistics->window_seconds += seconds_now() - window_start;
            }
            // The window has put ld converged eigenvalues at the bottom; the ls values usable as
            // shifts sit just above them in wr and wi, from ks to the new kbot.
            kbot -= ld;
            int ks = kbot - ls + 1;

            // A sweep, unless enough deflated that another window is better.
            if (ld == 0 ||
                (100 * ld <= nw * kNibble && kbot - ktop + 1 > std::min(kSmallOrder, nwmax))) {
                // With nw = 96 up to 13 deflations still lead to a sweep (1300 <= 1344), while 14
                // go straight to the next window. A block no larger than the small-order bound is
                // swept only when nothing deflated.
                int ns = std::min({nsmax, nsr, std::max(2, kbot - ktop)});
                ns -= ns % 2;
                // Every sixth window in a row without deflation replaces the shifts by artificial
                // ones, to break a cycle that the ordinary shifts may be caught in.
                if (ndfl % kExceptionalShiftEvery == 0) {
                    // Exceptional shifts.
                    ks = kbot - ns + 1;
                    // Each turn fills the pair i - 1, i. It reads H(i - 1, i - 2), so it must stop
                    // at ktop + 2.
                    for (int i = kbot; i >= std::max(ks + 1, ktop + 2); i -= 2) {
                        const double ss =
                            std::fabs(at(h, ldh, i, i - 1)) + std::fabs(at(h, ldh, i - 1, i - 2));
                        double aa = kWilkinson1 * ss + at(h, ldh, i, i);
                        double bb = ss;
                        double cc = kWilkinson2 * ss;
                        double dd = aa;
                        double cs = 0.0;
                        double sn = 0.0;
                        dlanv2_(&aa, &bb, &cc, &dd, &wr[i - 1], &wi[i - 1], &wr[i], &wi[i], &cs, &sn);
                    }
                    // When the shifts span the whole block, the loop cannot reach the first pair,
                    // which takes the diagonal entry H(ks + 1, ks + 1) twice.
                    if (ks == ktop) {
                        wr[ks + 1] = at(h, ldh, ks + 1, ks + 1);
                        wi[ks + 1] = 0.0;
                        wr[ks] = wr[ks + 1];
                        wi[ks] = wi[ks + 1];
                    }
                } else {
                    // Too few shifts from the window: the eigenvalues of
                    // the trailing ns x ns block.
                    if (kbot - ks + 1 <= ns / 2) {
                        ks = kbot - ns + 1;
                        // The window is done with its T, so that space takes a copy; the
                        // eigenvalue routine destroys its input and H must stay as it is.
                        double* t = q.window_t;
                        const int ldt = q.window_ld;
                        for (int j = 0; j < ns; ++j) {
                            for (int i = 0; i < ns; ++i) at(t, ldt, i, j) = at(h, ldh, ks + i, ks + j);
                        }
                        const int no = 0;
                        const int one = 1;
                        int order = ns;
                        int inf = 0;
                        double zdum = 0.0;
                        if (ns > kSmallOrder) {
                            dlaqr4_(&no, &no, &order, &one, &order, t, &ldt, wr + ks, wi + ks, &one,
                                    &one, &zdum, &one, q.window_work, &q.window_lwork, &inf);
                        } else {
                            dlahqr_(&no, &no, &order, &one, &order, t, &ldt, wr + ks, wi + ks, &one,
                                    &one, &zdum, &one, &inf);
                        }
                        // On failure LAPACK leaves the first inf eigenvalues unset, so those are
                        // skipped. If at most one remains, the trailing 2x2 block supplies a pair
                        // instead.
                        ks += inf;
                        if (ks >= kbot) {
                            double aa = at(h, ldh, kbot - 1, kbot - 1);
                            double cc = at(h, ldh, kbot, kbot - 1);
                            double bb = at(h, ldh, kbot - 1, kbot);
                            double dd = at(h, ldh, kbot, kbot);
                            double cs = 0.0;
                            double sn = 0.0;
                            dlanv2_(&aa, &bb, &cc, &dd, &wr[kbot - 1], &wi[kbot - 1], &wr[kbot],
                                    &wi[kbot], &cs, &sn);
                            ks = kbot - 1;
                        }
                    }
                    if (kbot - ks + 1 > ns) {
                        // The smallest shifts go last: sort by decreasing
                        // magnitude.
                        bool sorted = false;
                        // A bubble sort that stops after a pass without swaps. Only strictly
                        // smaller values move, so a conjugate pair, equal in magnitude, stays
                        // together. The cut to ns shifts further down then drops the largest.
                        for (int kk = kbot; kk >= ks + 1 && !sorted; --kk) {
                            sorted = true;
                            for (int i = ks; i <= kk - 1; ++i) {
                                if (std::fabs(wr[i]) + std::fabs(wi[i]) <
                                    std::fabs(wr[i + 1]) + std::fabs(wi[i + 1])) {
                                    sorted = false;
                                    std::swap(wr[i], wr[i + 1]);
                                    std::swap(wi[i], wi[i + 1]);
                                }
                            }
                        }
                    }
                    // Pairs of real shifts and conjugate pairs.
                    for (int i = kbot; i >= ks + 2; i -= 2) {
                        // Two reals pass as a pair, since 0 equals -0. Otherwise a lone real sits
                        // below a conjugate pair and is moved above it: imaginary parts 2, -2, 0
                        // become 0, 2, -2.
                        if (wi[i] != -wi[i - 1]) {
                            double swap = wr[i];
                            wr[i] = wr[i - 1];
                            wr[i - 1] = wr[i - 2];
                            wr[i - 2] = swap;
                            swap = wi[i];
                            wi[i] = wi[i - 1];
                            wi[i - 1] = wi[i - 2];
                            wi[i - 2] = swap;
                        }
                    }
                }
                // Two real shifts: the one closer to H(kbot, kbot), twice.
                if (kbot - ks + 1 == 2 && wi[kbot] == 0.0) {
                    // With H(kbot, kbot) = 5 and shifts 4.5 and 7, both become 4.5.
                    if (std::fabs(wr[kbot] - at(h, ldh, kbot, kbot)) <
                        std::fabs(wr[kbot - 1] - at(h, ldh, kbot, kbot))) {
                        wr[kbot - 1] = wr[kbot];
                    } else {
                        wr[kbot] = wr[kbot - 1];
                    }
                }
                // Fewer shifts may be at hand than wanted. The count is cut to that, made even,
                // and the last ns entries are the ones used.
                ns = std::min(ns, kbot - ks + 1);
                ns -= ns % 2;
                ks = kbot - ns + 1;
                const double sweep_start = statistics != nullptr ? seconds_now() : 0.0;
                // The shifts are read from the slots of wr and wi whose eigenvalues are still
                // open; finish_schur_form later fills all slots with the final values.
                multishift_sweep(q, ktop, kbot, ns, wr + ks, wi + ks);
                if (statistics != nullptr) {
                    ++statistics->sweeps;
                    statistics->shifts += ns;
                    statistics->sweep_seconds += seconds_now() - sweep_start;
                }
            }
            ndfl = ld > 0 ? 1 : ndfl + 1;
            qr_progress_point(q, kbot);
        }
        // The last deflation may come in the last turn allowed, after the test at the top of the
        // loop.
        if (kbot < ilo) converged = true;
    }

    // The vectors' update must be complete before DHSEQR takes over the workspace and before Z is
    // rotated below.
    finish_background(q);
    if (!converged) {
        if (statistics != nullptr) statistics->finished_by_dhseqr = true;
        // LAPACK's DHSEQR from the current state, with the Schur vectors.
        int order = n;
        int ilo1 = ilo + 1;
        int ihi1 = ihi + 1;
        // DHSEQR takes an int, so a larger workspace is reported as the largest int.
        int fallback_lwork = static_cast<int>(std::min<std::size_t>(lwork, 2147483647));
        int info = 0;
        // Continues from the partly reduced H and multiplies its transformations into Z, so the
        // work done so far is kept. It overwrites the workspace, whose parts are not used again.
        LAPACK_dhseqr("S", "V", &order, &ilo1, &ihi1, h, &ldh, wr, wi, z, &ldz, work,
                      &fallback_lwork, &info);
        // A negative info is turned into 1, so that the caller does not take it for one of this
        // function's own argument errors.
        if (info != 0) return info > 0 ? info : 1;
    }
    finish_schur_form(n, h, ldh, wr, wi, z, ldz, ilo, ihi);
    return 0;
}

}  // namespace velmar
