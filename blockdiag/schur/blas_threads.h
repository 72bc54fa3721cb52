// The BLAS's own threads while the automatic mode computes.
//
// OpenBLAS's threaded routines give results whose bits depend on the number
// of threads they run on, and that number is one process-wide setting
// (openblas_set_num_threads). So that a result does not depend on the
// thread count, the automatic mode runs every BLAS and LAPACK call it makes
// on one BLAS thread, and spreads its large work over the module's own pool
// instead (task_pool.h), in tasks whose decomposition does not depend on the
// thread count either.
//
// Scopes of several host threads may overlap: the first to begin saves the
// count the BLAS had and sets it to one, the last to end sets the saved
// count back. Meanwhile every BLAS call of the process runs on one thread,
// those of other host threads too (a NumPy call on another Python thread,
// say): they are slower, not different in kind. A count set by someone
// else during a scope is overwritten when the last scope ends.
//
// The module's other modes (complex data, prescribed sizes) run the BLAS
// with the count it is configured with, and their results depend on that
// count. So that a call made beside others gives what it gives alone, a
// blas_as_configured scope and a single_threaded_blas scope never overlap.
// They are admitted first come, first served: a scope waits until every
// scope of the other kind begun before it has ended, and for nothing else.
// Scopes of one kind that find each other overlap freely, but one that
// comes after a waiting scope of the other kind waits behind it, so a
// stream of calls of one kind cannot keep a call of the other out: no call
// waits longer than the calls ahead of it take. A scope begun on a thread
// that holds one already does not wait.
//
// After fork() the child keeps only the scopes of the thread that forked
// (the others' threads are not there to end them): the child's calls wait
// for none of the parent's, and the BLAS gets back the count a one-thread
// scope of another thread had saved. The parent's fork waits for no scope.
// OpenBLAS's own hazards at fork beside BLAS work: docs/hosts.md, "fork()".
//
// With a BLAS other than OpenBLAS (-DBLA_VENDOR=...) the module cannot read
// or set its threads: the scope then leaves the BLAS alone and gives one
// thread for the module's own work, so that the pool never runs beside the
// BLAS's threads on the same cores.
#ifndef VELMAR_BLOCKDIAG_SCHUR_BLAS_THREADS_H
#define VELMAR_BLOCKDIAG_SCHUR_BLAS_THREADS_H

namespace velmar {

struct single_threaded_blas {
    // Sets the BLAS to one thread (a no-op when it is set already by an
    // overlapping scope, or cannot be set).
    single_threaded_blas();
    // The last overlapping scope to end restores the saved count.
    ~single_threaded_blas();
    single_threaded_blas(const single_threaded_blas&) = delete;
    single_threaded_blas& operator=(const single_threaded_blas&) = delete;

    // The threads the module may use for its own work meanwhile: the count
    // the BLAS was configured with when the first overlapping scope began
    // (OpenBLAS's own choice: OPENBLAS_NUM_THREADS, or one per core it may
    // run on), capped at kMaxPoolThreads; 1 when the BLAS's count cannot be
    // read.
    int threads;
};

// Keeps the BLAS at its configured thread count while it lives: waits
// first until no single_threaded_blas scope of another thread is open.
struct blas_as_configured {
    blas_as_configured();
    ~blas_as_configured();
    blas_as_configured(const blas_as_configured&) = delete;
    blas_as_configured& operator=(const blas_as_configured&) = delete;
};

// The scopes waiting now for those of the other kind ahead of them (for
// tests).
int blas_calls_waiting();

// The thread count a scope begun now would give, without setting anything.
int configured_blas_threads();

// The BLAS's configured thread count, uncapped: while single_threaded_blas
// scopes hold the BLAS at one, the count they saved, else its current one;
// 0 when the BLAS's count cannot be read. For a host's headroom for the
// BLAS's buffers, which inside another thread's real automatic call must
// not count the one thread the BLAS is held at.
int blas_threads_as_configured();

}  // namespace velmar

#endif  // VELMAR_BLOCKDIAG_SCHUR_BLAS_THREADS_H
