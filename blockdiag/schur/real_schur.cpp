/*
 * Computes a real Schur form either with a single DGEES call or with a threaded sequence of steps,
 * chosen by the requested implementation and the order. real_schur_form checks its arguments, then
 * dispatches. The threaded path passes one matrix through scaling, permutation, Hessenberg
 * reduction and QR iteration, then undoes the permutation and scaling in reverse order. Both paths
 * work entirely in the caller's buffer, whose required size comes from the same choice and order.
 */
#include "blockdiag/schur/real_schur.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "blockdiag/schur/hessenberg_form.h"
#include "blockdiag/schur/hessenberg_qr.h"
#include "gateway/numeric_libraries.h"

namespace velmar {
namespace {

inline double& at(double* a, int ld, int i, int j) {
    // Column-major. The index is widened before the multiplication, because j * ld can exceed an
    // int from order 46341 on.
    return a[static_cast<std::ptrdiff_t>(i) + static_cast<std::ptrdiff_t>(j) * ld];
}

int parallel_schur(int n, double* a, int lda, double* wr, double* wi, double* vs, int ldvs,
                   double* work, std::size_t lwork, int threads, const schur_progress* progress) {
    progress_clock clock = start_progress(progress);
    // DGEES's steps: the permutation of DGEBAL, which isolates eigenvalues
    // (ilo .. ihi is what remains), and the scaling of an A whose largest
    // entry lies outside [SMLNUM, BIGNUM].
    double* scale = work;
    double* tau = work + n;
    double* rest = work + 2 * static_cast<std::size_t>(n);
    // Cannot wrap: real_schur_form has already checked lwork against a size that includes these
    // 2*n doubles.
    const std::size_t rest_size = lwork - 2 * static_cast<std::size_t>(n);
    int ilo = 1;
    int ihi = n;
    int info = 0;
    const double eps = LAPACK_dlamch("P");
    const double smlnum = std::sqrt(LAPACK_dlamch("S")) / eps;
    const double bignum = 1.0 / smlnum;
    const double anrm = LAPACK_dlange("M", &n, &n, a, &lda, nullptr);
    // Zero means that no scaling is applied, which is also the outcome for an all-zero A.
    double cscale = 0.0;
    if (anrm > 0.0 && anrm < smlnum) cscale = smlnum;
    if (anrm > bignum) cscale = bignum;
    const int zero_band = 0;
    if (cscale != 0.0) {
        LAPACK_dlascl("G", &zero_band, &zero_band, &anrm, &cscale, &n, &n, a, &lda, &info);
    }
    LAPACK_dgebal("P", &n, a, &lda, &ilo, &ihi, scale, &info);

    // The Hessenberg form and its orthogonal factor, in VS.
    reduce_to_hessenberg(n, ilo - 1, ihi - 1, a, lda, tau, rest, rest_size, threads, &clock);
    form_hessenberg_vectors(n, ilo - 1, ihi - 1, a, lda, tau, vs, ldvs, rest, rest_size, threads,
                            &clock);
    // The reduction leaves its reflectors below the subdiagonal, so they may be cleared only once
    // the orthogonal factor has been formed from them.
    for (int j = 0; j + 2 < n; ++j) {
        for (int i = j + 2; i < n; ++i) at(a, lda, i, j) = 0.0;
    }

    const qr_parameters parameters = hessenberg_qr_parameters(ihi - ilo + 1);
    info = hessenberg_qr(n, ilo - 1, ihi - 1, a, lda, wr, wi, vs, ldvs, rest, rest_size, threads,
                         parameters, &clock);
    if (info != 0) return info;

    LAPACK_dgebak("P", "R", &n, &ilo, &ihi, scale, &n, vs, &ldvs, &info);
    if (cscale != 0.0) {
        // Undo the scaling; the eigenvalues from the scaled-back blocks
        // (still standard: a multiple of a standard block is one).
        LAPACK_dlascl("H", &zero_band, &zero_band, &cscale, &anrm, &n, &n, a, &lda, &info);
        for (int i = 0; i < n;) {
            // A nonzero subdiagonal entry marks a 2x2 block, so i advances by two. DLANV2
            // overwrites its arguments, hence the copies: only the eigenvalues are kept, and S
            // stays as scaled back.
            if (i + 1 < n && at(a, lda, i + 1, i) != 0.0) {
                double aa = at(a, lda, i, i);
                double bb = at(a, lda, i, i + 1);
                double cc = at(a, lda, i + 1, i);
                double dd = at(a, lda, i + 1, i + 1);
                double cs = 0.0;
                double sn = 0.0;
                dlanv2_(&aa, &bb, &cc, &dd, &wr[i], &wi[i], &wr[i + 1], &wi[i + 1], &cs, &sn);
                i += 2;
            } else {
                wr[i] = at(a, lda, i, i);
                wi[i] = 0.0;
                i += 1;
            }
        }
    }
    report_progress(&clock, 1.0);
    return 0;
}

}  // namespace

schur_choice resolve_schur_choice(schur_choice choice, int n) {
    if (choice == schur_by_size) return n >= kParallelSchurMinOrder ? schur_parallel : schur_dgees;
    return choice;
}

std::size_t dgees_workspace_size(int n) {
    // For n = 10, m is 16 and 33*n = 330 exceeds 16*18 = 288; for n = 50, m is capped at 50 and
    // 50*52 = 2600 exceeds 1650. The first term wins from n = 79 on.
    const int m = n + 6 < 50 ? n + 6 : 50;
    return std::max<std::size_t>(33 * static_cast<std::size_t>(n < 0 ? 0 : n),
                                 static_cast<std::size_t>(m) * static_cast<std::size_t>(m + 2));
}

std::size_t real_schur_workspace_size(schur_choice choice, int n) {
    if (resolve_schur_choice(choice, n) == schur_dgees) return dgees_workspace_size(n);
    const std::size_t order = static_cast<std::size_t>(n < 0 ? 0 : n);
    // DGEBAL's scale factors and the reflectors' tau, then the larger of
    // the Hessenberg reduction's and the QR iteration's needs.
    const std::size_t qr = hessenberg_qr_workspace(n, hessenberg_qr_parameters(n));
    // The two stages run one after the other in the same space, so the larger need is enough.
    return 2 * order + std::max(qr, hessenberg_form_workspace(n));
}

int real_schur_form(schur_choice choice, int n, double* a, int lda, double* wr, double* wi,
                    double* vs, int ldvs, double* work, std::size_t lwork, int threads,
                    const schur_progress* progress) {
    if (choice != schur_by_size && choice != schur_dgees && choice != schur_parallel) return -1;
    if (n < 0) return -2;
    if (lda < std::max(1, n)) return -4;
    if (ldvs < std::max(1, n)) return -8;
    // Checked before the return for n = 0, so even an empty matrix needs the minimum workspace, 48
    // doubles on the DGEES path.
    if (lwork < real_schur_workspace_size(choice, n)) return -10;
    if (threads < 1) return -11;
    if (n == 0) return 0;

    if (resolve_schur_choice(choice, n) == schur_dgees) {
        int sdim = 0;
        int info = 0;
        // DGEES is told the formula's size and not lwork, so a larger buffer cannot alter its
        // blocking and with it the rounding.
        const int dgees_lwork = static_cast<int>(dgees_workspace_size(n));
        LAPACK_dgees("V", "N", nullptr, &n, a, &lda, &sdim, wr, wi, vs, &ldvs, work, &dgees_lwork,
                     nullptr, &info);
        return info;
    }
    return parallel_schur(n, a, lda, wr, wi, vs, ldvs, work, lwork, threads, progress);
}

}  // namespace velmar
