// An argument error inside a numeric library routine ends the host call
// with the host's error, not the process, and the call's memory goes back.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "gateway/host_interface.h"
#include "gateway/numeric_libraries.h"
#include "refhost/reference_host.h"
#include "refhost/xerbla.h"

namespace {

// One table row: run provokes the error, and routine and parameter are what the host must have
// recorded afterwards. parameter counts from 1 in the routine's own argument list, so DGEES
// reports its order, the fourth argument, as 4.
struct RefusedCall {
    const char* name;
    std::function<void()> run;  // calls a routine with one invalid argument
    const char* routine;        // as the routine reports itself
    int parameter;
};

std::vector<RefusedCall> refused_calls() {
    return {
        {"dgees_negative_order",
         [] {
             // Only n is invalid. The leading dimensions of 1 satisfy max(1, n), so no other
             // argument can be reported in its place.
             int n = -1, one = 1, sdim = 0, lwork = 64, info = 0;
             double a[1] = {0}, wr[1], wi[1], vs[1], work[64];
             LAPACK_dgees("V", "N", nullptr, &n, a, &one, &sdim, wr, wi, vs, &one, work, &lwork,
                          nullptr, &info);
         },
         "DGEES", 4},
        {"dtrsyl_unknown_option",
         [] {
             // The numbers describe a valid 1x1 equation, which leaves the option "X" as the one
             // thing to refuse.
             int isgn = -1, m = 1, n = 1, info = 0;
             double a[1] = {1}, b[1] = {2}, c[1] = {1}, scale = 1;
             LAPACK_dtrsyl("X", "N", &isgn, &m, &n, a, &m, b, &n, c, &m, &scale, &info);
         },
         "DTRSYL", 1},
        {"ztrsyl_zero_sign",
         [] {
             // The sign must be 1 or -1, so 0 is refused as argument 3.
             int isgn = 0, m = 1, n = 1, info = 0;
             velmar::complex_t a[1] = {1.0}, b[1] = {2.0}, c[1] = {1.0};
             double scale = 1;
             LAPACK_ztrsyl("N", "N", &isgn, &m, &n, a, &m, b, &n, c, &m, &scale, &info);
         },
         "ZTRSYL", 3},
        {"dgemm_negative_rows",  // a C-coded routine of the BLAS library
         [] {
             int m = -1, n = 1, k = 1, ld = 1;
             double alpha = 1, beta = 0, a[1] = {1}, b[1] = {1}, c[1] = {0};
             // The two trailing ones are the hidden lengths of the character arguments in the
             // Fortran calling convention.
             dgemm_("N", "N", &m, &n, &k, &alpha, a, &ld, b, &ld, &beta, c, &ld, 1, 1);
         },
         "DGEMM", 3},
    };
}

TEST(LibraryArgumentError, EndsTheCallWithTheHostErrorAndReleasesItsMemory) {
    for (const RefusedCall& refused : refused_calls()) {
        SCOPED_TRACE(refused.name);
        bool returned = false;
        const refhost::Outcome out = refhost::invoke([&](hxArray** slots) {
            // The pointer is dropped on purpose: this block and the matrix in slots[0] are both
            // outstanding when the error strikes, so the checks on held_blocks and results cover a
            // loose allocation and a filled result slot.
            hxCalloc(100, sizeof(double));
            slots[0] = hxCreateDoubleMatrix_730(3, 3, 0);
            refused.run();
            returned = true;  // not reached: the error ends the call
        });
        EXPECT_FALSE(returned);
        ASSERT_TRUE(out.failed);
        EXPECT_EQ(out.error_identifier, refhost::kLibraryArgumentId);
        EXPECT_EQ(out.error_message, refhost::kLibraryArgumentMessage);
        EXPECT_EQ(out.held_blocks, 0u);
        EXPECT_TRUE(out.results.empty());
        // Neighbouring rows differ in routine and parameter, so a record left over from the
        // previous row would fail here.
        const refhost::LibraryArgumentError detail = refhost::last_library_argument_error();
        EXPECT_EQ(detail.routine, refused.routine);
        EXPECT_EQ(detail.parameter, refused.parameter);
    }
}

TEST(LibraryArgumentError, ModuleCallsWorkAfterwards) {
    // The outcome is ignored; this call only puts the host through a library error before the
    // module is loaded and used.
    refhost::invoke([](hxArray**) { refused_calls().front().run(); });
    refhost::Module module(VELMAR_MODULE_PATH);
    // Data is column by column, so this is [1 3; 0 2].
    auto A = refhost::make_real(2, 2, {1, 0, 3, 2});
    const refhost::Outcome out = module.call(3, {A.get()});
    ASSERT_FALSE(out.failed) << out.error_identifier << ": " << out.error_message;
    EXPECT_FALSE(out.leaked());
    ASSERT_EQ(out.results.size(), 3u);
    EXPECT_NE(out.results[2], nullptr);
}

}  // namespace
