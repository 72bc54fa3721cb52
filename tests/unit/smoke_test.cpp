/*
 * Loads the module and checks that one three-output call succeeds and leaks nothing.
 */
#include <gtest/gtest.h>

#include "refhost/reference_host.h"
#include "tests/support/numeric_checks.h"

// Ending in 10 instead of 9 keeps the matrix nonsingular.
TEST(Smoke, AutomaticModeOnSmallMatrix) {
    refhost::Module module(VELMAR_MODULE_PATH);
    auto A = refhost::make_real(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 10});
    auto out = module.call(3, {A.get()});
    ASSERT_FALSE(out.failed) << out.error_identifier << " " << out.error_message;
    EXPECT_FALSE(out.leaked());
}
