// The entry point as a host sees it: the built module loaded with dlopen and
// called through the reference host. Every error and the warning, the order
// of the checks, the result slots, and the decisions on unusual inputs.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "blockdiag/schur/real_schur.h"
#include "refhost/reference_host.h"
#include "tests/support/numeric_checks.h"

namespace {

using refhost::ArrayPtr;
using refhost::Outcome;
using namespace testing_support;

// These two serve as matrix entries and block sizes, where a refusal is expected, and also as
// bounds, where the call must succeed. The same value is thus an error in one input and accepted
// in another.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The expected texts are compared as whole strings, so the final period that some of them have and
// others lack is part of the expectation. This one covers a wrong class as well as a wrong shape:
// a 2x2 single matrix and a 2x3 double matrix both get it.
const char kSquare[] = "A must be a square matrix of doubles";
const char kFinite[] = "All matrices must have finite entries";
const char kQuasi[] = "A must be quasi upper triangular when block sizes are specified.";
const char kMismatch[] = "Specified block sizes not consistent with shape of A.";
const char kBound[] = "Upper bound on condition number must be greater than one.";
const char kClose[] =
    "Some blocks have common or very close eigenvalues. Results may be inaccurate.";

// Turns typed values into the raw byte buffer that make_array takes for classes other than double,
// in the memory order of the machine. Four floats become 16 bytes. T must be trivially copyable,
// and bool would not work, because std::vector<bool> has no contiguous data().
template <typename T>
std::vector<unsigned char> bytes_of(const std::vector<T>& values) {
    std::vector<unsigned char> bytes(values.size() * sizeof(T));
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes.
    if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// The list is passed as 1 x k. An empty vector gives a 1 x 0 array, which is not the same shape as
// the 0 x 0 array used elsewhere for an omitted second input.
ArrayPtr row(const std::vector<double>& values) {
    return refhost::make_real(1, static_cast<std::int32_t>(values.size()), values);
}

// Upper triangular 3x3 with distinct diagonal.
ArrayPtr triangular3() { return refhost::make_real(3, 3, {1, 0, 0, 2, 3, 0, 4, 5, 6}); }

// Quasi upper triangular 3x3 with a 2x2 diagonal block in rows/columns 1..2.
ArrayPtr block_at_bottom3() { return refhost::make_real(3, 3, {1, 0, 0, 2, 3, -4, 5, 6, 7}); }

// An upper triangular n x n matrix with distinct diagonal 1 ... n.
ArrayPtr triangular(int n, std::mt19937& rng) {
    // The full random matrix is drawn first and then overwritten, so the number of draws from rng
    // depends only on n. The zeros below the diagonal make the result acceptable for prescribed
    // block sizes, and a gap of at least 1 between eigenvalues keeps the blocks well separated.
    RMat a = random_real(n, n, rng);
    for (int j = 0; j < n; ++j) {
        for (int i = j + 1; i < n; ++i) a(i, j) = 0.0;
        a(j, j) = j + 1;
    }
    return to_host(a);
}

// The complex counterpart of triangular(): the eigenvalues are 1 + 0.5i, 2 + 0.5i and so on.
// Entries below the diagonal must be exactly zero here, since with block sizes given even a
// subdiagonal entry of 1e-300 in a complex matrix is refused.
ArrayPtr complex_triangular(int n, std::mt19937& rng) {
    CMat a = random_complex(n, n, rng);
    for (int j = 0; j < n; ++j) {
        for (int i = j + 1; i < n; ++i) a(i, j) = 0.0;
        a(j, j) = cplx(j + 1, 0.5);
    }
    return to_host(a);
}

// Checks that a call succeeded and left nothing behind in the host. Warnings are deliberately
// outside its scope: a call that warns still passes, and a test that cares about warnings has to
// count them itself. The expectations are not fatal, so the calling test goes on after a failure.
void expect_clean(const Outcome& out) {
    EXPECT_FALSE(out.failed) << out.error_identifier << ": " << out.error_message;
    EXPECT_EQ(out.held_blocks, 0u) << "hxCalloc blocks still held after a normal return";
    EXPECT_EQ(out.unowned_arrays, 0u) << "arrays created but not handed over";
    EXPECT_FALSE(out.beyond_reservation) << "held more than it reserved";
}

void expect_error(const Outcome& out, const std::string& id, const std::string& message) {
    EXPECT_TRUE(out.failed);
    EXPECT_EQ(out.error_identifier, id);
    EXPECT_EQ(out.error_message, message);
    // An error must come without an earlier warning. The cases that expect a bad block start to be
    // refused before any solve depend on this line, because a solve of nearly common eigenvalues
    // would already have left a warning.
    EXPECT_TRUE(out.warnings.empty());
}

// ---- The error table, with the order of the checks ---------------------------

struct ErrorCase {
    const char* name;
    // The number of results the caller asks for. Three is the largest accepted count, so 4 is used
    // to provoke the output-count error.
    int result_count;
    // A factory instead of the arrays themselves: ValuesIn copies the table rows into the test
    // parameters, and a function can be copied freely while each run still builds and owns its own
    // arrays.
    std::function<std::vector<ArrayPtr>()> inputs;
    const char* identifier;
    const char* message;
};

// Names the case in test listings.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class EntryPointErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(EntryPointErrors, RaisesTheTabledError) {
    const ErrorCase& c = GetParam();
    // The call receives only raw pointers, so this vector must stay alive until the call has
    // returned.
    std::vector<ArrayPtr> owned = c.inputs();
    std::vector<const hxArray*> inputs;
    for (const ArrayPtr& a : owned) inputs.push_back(a.get());
    expect_error(loaded_module().call(c.result_count, inputs), c.identifier, c.message);
}

// The overloads move each pointer in with push_back, because a braced list for std::vector would
// copy its elements. The longer forms build on the shorter ones, which keeps the order of the
// arguments: A, then the bound or placeholder, then the list of block sizes.
std::vector<ArrayPtr> inputs(ArrayPtr a) {
    std::vector<ArrayPtr> v;
    v.push_back(std::move(a));
    return v;
}
std::vector<ArrayPtr> inputs(ArrayPtr a, ArrayPtr b) {
    std::vector<ArrayPtr> v = inputs(std::move(a));
    v.push_back(std::move(b));
    return v;
}
std::vector<ArrayPtr> inputs(ArrayPtr a, ArrayPtr b, ArrayPtr c) {
    std::vector<ArrayPtr> v = inputs(std::move(a), std::move(b));
    v.push_back(std::move(c));
    return v;
}

// Matrix entries are listed column by column, so {1, 0, kInf, 1} has its infinity at (0, 1).
// Several rows break two rules at once in order to pin which check runs first; reordering the
// checks in the entry point changes the expected message of those rows. In the first row, for
// example, both counts are 4 and the inputs must be reported.
const ErrorCase kErrorCases[] = {
    {"FourInputsAndFourResultsReportsInputsFirst", 4,
     [] {
         std::vector<ArrayPtr> v;
         for (int i = 0; i < 4; ++i) v.push_back(refhost::make_scalar(1));
         return v;
     },
     "velmar:InputArguments", "Too many inputs"},
    {"FourResults", 4, [] { return inputs(refhost::make_scalar(1)); }, "velmar:OutputArguments",
     "Too many outputs"},
    {"NoInputs", 1, [] { return std::vector<ArrayPtr>{}; }, "velmar:InputArguments",
     "Not enough inputs"},
    {"SingleSquare", 3,
     [] { return inputs(refhost::make_array(hxSINGLE_CLASS, {2, 2}, bytes_of<float>({1, 2, 3, 4}))); },
     "velmar:OutputArguments", kSquare},
    {"Int32NonSquare", 1,
     [] { return inputs(refhost::make_array(hxINT32_CLASS, {2, 3}, bytes_of<int>({1, 2, 3, 4, 5, 6}))); },
     "velmar:OutputArguments", kSquare},
    {"LogicalScalar", 1, [] { return inputs(refhost::make_array(hxLOGICAL_CLASS, {1, 1}, {1})); },
     "velmar:OutputArguments", kSquare},
    {"DoubleTwoByThree", 2, [] { return inputs(refhost::make_real(2, 3)); },
     "velmar:OutputArguments", kSquare},
    {"DoubleThreeDimensional", 2, [] { return inputs(refhost::make_array(hxDOUBLE_CLASS, {2, 2, 2})); },
     "velmar:OutputArguments", kSquare},
    {"NaNInRealPart", 2, [] { return inputs(refhost::make_real(2, 2, {1, kNaN, 0, 1})); },
     "velmar:OutputArguments", kFinite},
    {"InfInRealPartPrescribed", 3,
     [] { return inputs(refhost::make_real(2, 2, {1, 0, kInf, 1}), refhost::make_real(0, 0), row({1, 1})); },
     "velmar:OutputArguments", kFinite},
    {"NegativeInfInImaginaryPart", 1,
     [] { return inputs(refhost::make_complex(2, 2, {1, 0, 0, 1}, {0, 0, -kInf, 0})); },
     "velmar:OutputArguments", kFinite},
    {"NaNInImaginaryPart", 3,
     [] {
         // The real part is a plain identity matrix and the NaN sits at (0, 1) of the imaginary
         // part, so the error appears only if both parts are scanned. The list {1, 1} is valid and
         // cannot be the cause.
         return inputs(refhost::make_complex(2, 2, {1, 0, 0, 1}, {0, 0, kNaN, 0}), refhost::make_real(0, 0),
                       row({1, 1}));
     },
     "velmar:OutputArguments", kFinite},
    {"HessenbergWithBlockSizes", 3,
     [] { return inputs(refhost::make_real(3, 3, {1, 2, 0, 3, 4, 5, 6, 7, 8}), refhost::make_real(0, 0), row({1, 1, 1})); },
     "velmar:OutputArguments", kQuasi},
    {"ComplexSubdiagonalWithBlockSizes", 3,
     [] { return inputs(refhost::make_complex(2, 2, {1, 0, 0, 1}, {0, 1e-300, 0, 0}), refhost::make_real(0, 0), row({1, 1})); },
     "velmar:OutputArguments", kQuasi},
    {"QuasiTriangularCheckComesBeforeTheListIsRead", 3,
     [] {
         // Both inputs are unacceptable. The subdiagonal entries 2 at (1, 0) and 5 at (2, 1)
         // follow each other directly, which no quasi triangular matrix allows, and the list is of
         // class int32. The message about A has to win.
         return inputs(refhost::make_real(3, 3, {1, 2, 0, 3, 4, 5, 6, 7, 8}), refhost::make_real(0, 0),
                       refhost::make_array(hxINT32_CLASS, {1, 2}, bytes_of<int>({1, 1})));
     },
     "velmar:OutputArguments", kQuasi},
    {"BlockStartsInsideTwoByTwoBlock", 3,
     [] { return inputs(block_at_bottom3(), refhost::make_real(0, 0), row({2, 1})); },
     "velmar:SizeMismatch", kMismatch},
    {"BoundBelowOne", 3, [] { return inputs(refhost::make_real(2, 2, {1, 0, 0, 2}), refhost::make_scalar(0.999)); },
     "velmar:InputArguments", kBound},
    {"BoundBelowOneOnComplexA", 1,
     [] { return inputs(refhost::make_complex(2, 2, {1, 0, 0, 1}, {1, 0, 0, 1}), refhost::make_scalar(0.5)); },
     "velmar:InputArguments", kBound},
    {"BoundBelowOneOnComplexAWithZeroImaginaryParts", 3,
     [] { return inputs(refhost::make_complex(1, 1, {1}, {0}), refhost::make_scalar(0.999)); },
     "velmar:InputArguments", kBound},
    // Block-size lists the sweep could not follow are refused before anything
    // is changed.
    {"ListOfAnotherClass", 3,
     [] {
         // The values 1 and 1 would make a valid list for order 3, and A is upper triangular, so
         // the class of the list is the only reason to refuse the call.
         return inputs(triangular3(), refhost::make_real(0, 0),
                       refhost::make_array(hxINT32_CLASS, {1, 2}, bytes_of<int>({1, 1})));
     },
     "velmar:InputArguments", "Block sizes must be given as doubles"},
    {"ListWithNaN", 3, [] { return inputs(triangular3(), refhost::make_real(0, 0), row({1, kNaN})); },
     "velmar:SizeMismatch", kMismatch},
    {"ListWithInfinity", 3, [] { return inputs(triangular3(), refhost::make_real(0, 0), row({1, kInf})); },
     "velmar:SizeMismatch", kMismatch},
    {"ListBeyond32Bits", 3, [] { return inputs(triangular3(), refhost::make_real(0, 0), row({1, 3e9})); },
     "velmar:SizeMismatch", kMismatch},
    {"NegativeSize", 3, [] { return inputs(triangular3(), refhost::make_real(0, 0), row({1, 2, -1})); },
     "velmar:SizeMismatch", kMismatch},
    {"SizesAddingUpToMoreThanN", 3, [] { return inputs(triangular3(), refhost::make_real(0, 0), row({0, 2, 2})); },
     "velmar:SizeMismatch", kMismatch},
    // Sizes no larger than n that add up to more than it: each is compared
    // with the order not yet assigned to a block, so the sweep never
    // reaches a block that would start before row 0 (a solve of order -1).
    // For real data the boundary test would first read before the start of
    // the working matrix: block_diagonalization_test.cpp has those cases.
    {"ComplexSizesAddingUpToMoreThanN", 3,
     [] {
         // Sizes are assigned from the bottom up. The last 2 leaves 3 - 2 = 1 row, and the next 2
         // exceeds that, although each size on its own is within the order 3. The leading 0 takes
         // no part.
         return inputs(refhost::make_complex(3, 3, {1, 0, 0, 2, 3, 0, 4, 5, 6}, {1, 0, 0, 0, -1, 0, 1, 1, 2}),
                       refhost::make_real(0, 0), row({0, 2, 2}));
     },
     "velmar:SizeMismatch", kMismatch},
    {"ComplexLastSizeFitsOnlyTheWholeOrder", 3,
     [] {
         // The last size 3 uses up all rows and leaves 0, so the following size 1 no longer fits.
         // Comparing each size with n = 3 alone would let both through.
         return inputs(refhost::make_complex(3, 3, {1, 0, 0, 2, 3, 0, 4, 5, 6}, {1, 0, 0, 0, -1, 0, 1, 1, 2}),
                       refhost::make_real(0, 0), row({0, 1, 3}));
     },
     "velmar:SizeMismatch", kMismatch},
    {"WrappingSumOfHugeSizes", 3,
     [] { return inputs(triangular3(), refhost::make_real(0, 0), row({0, 2147483647, 2147483647, 4})); },
     "velmar:SizeMismatch", kMismatch},
    {"NonEmptyListForEmptyA", 3, [] { return inputs(refhost::make_real(0, 0), refhost::make_real(0, 0), row({0, 1})); },
     "velmar:SizeMismatch", kMismatch},
    // X = 1e300 / 1e-10 cannot be represented: the solver scales it down,
    // and scaling it back would fill T with infinities.
    {"DecouplingOverflows", 2,
     [] { return inputs(refhost::make_real(2, 2, {1, 0, 1e300, 1 + 1e-10}), refhost::make_real(0, 0), row({1, 1})); },
     "velmar:UnexpectedFailure", "Transformation overflowed while decoupling the blocks."},
    {"OrderTooLargeForThirtyTwoBitWorkspaces", 1,
     [] { return inputs(refhost::make_header_only({70000000, 70000000})); }, "velmar:OutputArguments",
     "A is too large"},
    // Finite entries whose eigenvalues lie beyond DBL_MAX: A is factored
    // and split scaled into the safe range, and B cannot be scaled back.
    {"BlockDiagonalFormOverflows", 3,
     [] {
         // Each entry is plus or minus half of DBL_MAX and therefore finite. The check of the
         // entries passes, and the error has to come from the computed form.
         std::vector<double> huge(100);
         for (std::size_t k = 0; k < huge.size(); ++k) huge[k] = (k * 7 % 5 < 2 ? -1 : 1) * 0.5 * DBL_MAX;
         return inputs(refhost::make_real(10, 10, huge));
     },
     "velmar:UnexpectedFailure", "Block-diagonal form overflowed: B cannot be represented."},
    // X grows by 2^51 a column (every divisor A11 - A22(j, j) is 2^408,
    // every superdiagonal entry of A22 2^459) and passes DBL_MAX in its
    // twelfth column. The divisors exceed 1, so the solver never scales
    // (SCALE stays 1) and its products overflow to infinity.
    {"DecouplingOverflowsWithoutSolverScaling", 2,
     [] {
         // The list {1, 13} makes A11 the single entry a(0, 0), which stays zero, so each divisor
         // is 0 - (-2^408) = 2^408. The first column of X is then 2^459 / 2^408 = 2^51.
         const int n = 14;
         RMat a(n, n);
         a(0, 1) = std::ldexp(1.0, 459);
         for (int j = 1; j < n; ++j) {
             a(j, j) = -std::ldexp(1.0, 408);
             if (j + 1 < n) a(j, j + 1) = std::ldexp(1.0, 459);
         }
         return inputs(to_host(a), refhost::make_real(0, 0), row({1, 13}));
     },
     "velmar:UnexpectedFailure", "Transformation overflowed while decoupling the blocks."},
    // Every block start is tested before the first solve: a list that cuts
    // the 2x2 block in rows 0-1 gets its SizeMismatch, not first the
    // warning of the common eigenvalue 5 of the last two blocks ...
    {"BlockStartIsRefusedBeforeAnyWarning", 3,
     [] {
         // Read from the end, the sizes 1, 2, 1 start blocks at rows 3, 1 and 0. The start at row
         // 1 falls between rows 0 and 1, which are joined by the subdiagonal entry -2. The block
         // at row 3 is itself acceptable but would be the one to warn, as both 5s are on the
         // diagonal.
         return inputs(refhost::make_real(4, 4, {1, -2, 0, 0, 2, 1, 0, 0, 3, 5, 5, 0, 4, 6, 1, 5}),
                       refhost::make_real(0, 0), row({0, 1, 2, 1}));
     },
     "velmar:SizeMismatch", kMismatch},
    // ... nor the overflow error of a huge coupling solved before it.
    {"BlockStartIsRefusedBeforeAnOverflowingSolve", 3,
     [] {
         // The same cut at row 1 as in the previous case, but the coupling of the last two rows is
         // now 1e300 over a gap of about 1e-10. The quotient of about 1e310 exceeds DBL_MAX, so
         // solving before all starts are tested would report the overflow instead.
         return inputs(refhost::make_real(4, 4, {1, -2, 0, 0, 2, 1, 0, 0, 3, 5, 5, 0, 4, 6, 1e300, 5 + 1e-10}),
                       refhost::make_real(0, 0), row({0, 1, 2, 1}));
     },
     "velmar:SizeMismatch", kMismatch},
};

// The names become part of the test names, so they must be unique within the table and consist of
// letters, digits and underscores only, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Table, EntryPointErrors, ::testing::ValuesIn(kErrorCases),
                         [](const ::testing::TestParamInfo<ErrorCase>& param) {
                             return std::string(param.param.name);
                         });

TEST(EntryPointWarning, CommonEigenvaluesWarnOncePerBlockAndReturnResults) {
    // A is [3 1; 0 3], which cannot be split exactly because its only eigenvalue has a single
    // eigenvector. The call must still succeed and return all three results, with the warning as
    // the only sign of trouble.
    auto A = refhost::make_real(2, 2, {3, 0, 1, 3});
    auto empty = refhost::make_real(0, 0);
    auto sizes = row({1, 1});
    Outcome out = loaded_module().call(3, {A.get(), empty.get(), sizes.get()});
    expect_clean(out);
    // A fatal check, because the next lines index the first warning.
    ASSERT_EQ(out.warnings.size(), 1u);
    EXPECT_EQ(out.warnings[0].identifier, "velmar:InaccurateResult");
    EXPECT_EQ(out.warnings[0].message, kClose);
    ASSERT_NE(out.results[0], nullptr);
    ASSERT_NE(out.results[1], nullptr);
    ASSERT_NE(out.results[2], nullptr);

    // Three equal eigenvalues, three blocks: two solves, two warnings.
    auto A3 = refhost::make_real(3, 3, {2, 0, 0, 1, 2, 0, 1, 1, 2});
    auto sizes3 = row({1, 1, 1});
    Outcome out3 = loaded_module().call(2, {A3.get(), empty.get(), sizes3.get()});
    expect_clean(out3);
    EXPECT_EQ(out3.warnings.size(), 2u);
}

TEST(EntryPointWarning, HugeCouplingOfNearlyCommonEigenvaluesWarnsAndStaysFinite) {
    // Beside the coupling 3.9e306 the eigenvalues (all below 1) are common:
    // the solver perturbs them and warns. Solved unscaled, T(0, 3) came back
    // as +Inf; on A scaled into the safe range T is finite.
    auto A = refhost::make_real(4, 4, {0, .942138671875, 0, 0, .8232421875, -.4521484375, 0, 0,
                                       3.8621890281734604e306, -.87744140625, -.45068359375, 0,
                                       2.948974609375, .011474609375, -5.2571163633919985e290,
                                       .24755859375});
    auto empty = refhost::make_real(0, 0);
    // The two trailing 2s split A into rows 0-1 and rows 2-3. The huge entry 3.86e306 at (0, 2)
    // then lies in the coupling between the blocks, where the solve has to divide by a tiny
    // eigenvalue gap.
    auto sizes = row({0, 2, 2});
    Outcome out = loaded_module().call(2, {A.get(), empty.get(), sizes.get()});
    expect_clean(out);
    ASSERT_EQ(out.warnings.size(), 1u);
    EXPECT_EQ(out.warnings[0].message, kClose);
    for (double v : column_from_host(out.results[0].get())) EXPECT_TRUE(std::isfinite(v));
}

// ---- Result slots ----------------------------------------------------------------

TEST(EntryPointResults, ResultOneIsCreatedEvenWhenNoResultIsRequested) {
    // A is full, not triangular. Without a list of block sizes the call has to accept any square
    // matrix.
    auto A = refhost::make_real(2, 2, {1, 2, 3, 4});
    Outcome out = loaded_module().call(0, {A.get()});
    expect_clean(out);
    // A request for zero results still leaves one slot, so an expression whose value is not
    // assigned can be shown by the host.
    ASSERT_EQ(out.results.size(), 1u);
    ASSERT_NE(out.results[0], nullptr);
    EXPECT_EQ(out.results[0]->get_dimensions()[0], 2);
}

TEST(EntryPointResults, ResultCountsDecideWhichSlotsAreFilled) {
    auto A = refhost::make_real(3, 3, {4, 1, 0, 2, 5, 1, 0, 3, 6});
    // Each count is checked for both the length of the result list and the presence of every array
    // in it, so a slot that is counted but left null is caught.
    for (int count = 1; count <= 3; ++count) {
        Outcome out = loaded_module().call(count, {A.get()});
        expect_clean(out);
        ASSERT_EQ(out.results.size(), static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) EXPECT_NE(out.results[static_cast<std::size_t>(i)], nullptr);
    }
}

TEST(EntryPointResults, OneResultWithThreeInputsRunsThePrescribedModeInFull) {
    auto A = triangular3();
    auto empty = refhost::make_real(0, 0);
    auto sizes = row({1, 1, 1});
    Outcome full = loaded_module().call(3, {A.get(), empty.get(), sizes.get()});
    Outcome alone = loaded_module().call(1, {A.get(), empty.get(), sizes.get()});
    expect_clean(full);
    expect_clean(alone);
    ASSERT_EQ(alone.results.size(), 1u);
    // The comparison is exact, without a tolerance. Asking for fewer results may drop outputs but
    // must not change how T is computed.
    EXPECT_EQ(column_from_host(alone.results[0].get()), column_from_host(full.results[0].get()));
}

TEST(EntryPointResults, ComplexDataGivesComplexResultsEvenWithZeroImaginaryParts) {
    // The imaginary parts exist but are all zero. The presence of the data decides the path, not
    // its values, so T and B must be complex.
    auto A = refhost::make_complex(2, 2, {1, 0, 2, 3}, {0, 0, 0, 0});
    auto empty = refhost::make_real(0, 0);
    auto sizes = row({1, 1});
    Outcome out = loaded_module().call(3, {A.get(), empty.get(), sizes.get()});
    expect_clean(out);
    for (int i = 0; i < 2; ++i) {
        const hxArray* r = out.results[static_cast<std::size_t>(i)].get();
        EXPECT_TRUE(r->complex_flag);
        EXPECT_NE(r->imag_data, nullptr);
    }
    // The third result holds block sizes and stays real even when A is complex.
    EXPECT_EQ(out.results[2]->imag_data, nullptr);
}

TEST(EntryPointResults, FlagWithoutImaginaryDataIsProcessedAsReal) {
    // This array carries the complex flag but has no imaginary data. The results must be real in
    // both respects, with the flag off and the pointer null.
    auto A = refhost::make_flagged_real(2, 2, {1, 2, 3, 4});
    Outcome out = loaded_module().call(2, {A.get()});
    expect_clean(out);
    EXPECT_EQ(out.results[0]->imag_data, nullptr);
    EXPECT_FALSE(out.results[0]->complex_flag);
    EXPECT_EQ(out.results[1]->imag_data, nullptr);
}

TEST(EntryPointResults, SecondInputIsNeverExaminedInThePrescribedMode) {
    auto A = triangular3();
    auto sizes = row({1, 2});
    // In the automatic mode the first of these would be refused as a bound below one. The others
    // are a NaN, a text array and a cell array, so a read of the second input as a number would
    // show up as an error or a different result.
    std::vector<ArrayPtr> seconds;
    seconds.push_back(refhost::make_scalar(0.5));
    seconds.push_back(refhost::make_scalar(kNaN));
    seconds.push_back(refhost::make_array(hxCHAR_CLASS, {1, 3}));
    seconds.push_back(refhost::make_array(hxCELL_CLASS, {2, 2}));
    // The reference uses the first candidate, and the loop runs that candidate again. Its first
    // pass therefore also checks that two identical calls give bitwise equal results.
    Outcome reference = loaded_module().call(2, {A.get(), seconds[0].get(), sizes.get()});
    expect_clean(reference);
    for (const ArrayPtr& second : seconds) {
        Outcome out = loaded_module().call(2, {A.get(), second.get(), sizes.get()});
        expect_clean(out);
        EXPECT_EQ(column_from_host(out.results[0].get()), column_from_host(reference.results[0].get()));
        EXPECT_EQ(column_from_host(out.results[1].get()), column_from_host(reference.results[1].get()));
    }
}

TEST(EntryPointResults, EmptyAWithoutListRunsNoModeAndGivesAnEmptyBlockColumn) {
    auto A = refhost::make_real(0, 0);
    auto bad_bound = refhost::make_scalar(0.1);  // never examined for an empty A
    Outcome out = loaded_module().call(3, {A.get(), bad_bound.get()});
    expect_clean(out);
    ASSERT_EQ(out.results.size(), 3u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(out.results[i]->get_dimensions()[0], 0);
        EXPECT_EQ(hxGetN(out.results[i].get()), 0);
    }
    // The block sizes form a 0 x 1 column while T and B are 0 x 0, so code that stacks or indexes
    // columns still sees one column.
    EXPECT_EQ(out.results[2]->get_dimensions()[0], 0);
    EXPECT_EQ(hxGetN(out.results[2].get()), 1);

    // An empty matrix has no imaginary values to look at, yet its results must keep the complex
    // flag of the input.
    auto Ac = refhost::make_complex(0, 0, {}, {});
    Outcome complex_out = loaded_module().call(2, {Ac.get()});
    expect_clean(complex_out);
    EXPECT_TRUE(complex_out.results[0]->complex_flag);
    EXPECT_TRUE(complex_out.results[1]->complex_flag);
}

TEST(EntryPointResults, EmptyAWithEmptyListInThePrescribedMode) {
    auto A = refhost::make_real(0, 0);
    auto list = refhost::make_real(0, 0);
    // A stands in as the second input too, which works because that input is not examined when a
    // list is given. The third input is an empty list, so this goes through the prescribed mode,
    // unlike the previous test.
    Outcome out = loaded_module().call(3, {A.get(), A.get(), list.get()});
    expect_clean(out);
    EXPECT_EQ(out.results[0]->get_dimensions()[0], 0);
    EXPECT_EQ(out.results[1]->get_dimensions()[0], 0);
    EXPECT_EQ(out.results[2]->get_dimensions()[0], 0);
    EXPECT_EQ(hxGetN(out.results[2].get()), 1);
}

// ---- The bound ---------------------------------------------------------------------

TEST(AutomaticBound, AcceptedBoundsAndIgnoredSecondInputs) {
    auto A = refhost::make_real(3, 3, {1, 1e-3, 0, 0, 1.001, 0, 5, 7, 3});
    Outcome with_default = loaded_module().call(3, {A.get()});
    expect_clean(with_default);

    // The int32 0 and the single 0.5 would be below the limit if they were read as bounds. They
    // must be ignored because they are not doubles, and the empty arrays because they hold no
    // value. The last entry is a real bound equal to the default: 2^26 = 67108864.
    std::vector<ArrayPtr> like_default;
    like_default.push_back(refhost::make_array(hxINT32_CLASS, {1, 1}, bytes_of<int>({0})));
    like_default.push_back(refhost::make_array(hxSINGLE_CLASS, {1, 1}, bytes_of<float>({0.5f})));
    like_default.push_back(refhost::make_real(0, 0));
    like_default.push_back(refhost::make_real(1, 0));
    like_default.push_back(refhost::make_scalar(67108864.0));  // exactly 1/sqrt(eps)
    for (const ArrayPtr& second : like_default) {
        Outcome out = loaded_module().call(3, {A.get(), second.get()});
        expect_clean(out);
        EXPECT_EQ(column_from_host(out.results[2].get()), column_from_host(with_default.results[2].get()));
        EXPECT_EQ(column_from_host(out.results[0].get()), column_from_host(with_default.results[0].get()));
    }

    // Only success is required here, not a particular split. The bound 1.0 is accepted, whereas
    // 0.999 is refused in the error table. NaN is not below one under floating-point comparison,
    // so it must not trigger that error either.
    for (double bound : {1.0, kNaN, kInf, 1e300}) {
        auto second = refhost::make_scalar(bound);
        Outcome out = loaded_module().call(3, {A.get(), second.get()});
        expect_clean(out);
    }
}

// A known answer for the bound: splitting [1 1; 0 1 + 1/900] takes the
// piece 900 (the coupling over the eigenvalue gap), more than sqrt(1000) =
// 31.6 allows and less than sqrt(1e7) = 3162: one block under the bound
// 1000, two under 1e7. The same pair beside eight eigenvalues far away
// takes the blocked split.
TEST(AutomaticBound, EachPieceIsLimitedToTheSquareRootOfTheBound) {
    for (int n : {2, 10}) {
        SCOPED_TRACE(n);
        RMat a(n, n);
        a(0, 0) = 1;
        a(0, 1) = 1;
        a(1, 1) = 1 + 1.0 / 900;
        // For n = 10 this adds the eigenvalues 20, 30, ..., 90, far enough away for each to become
        // a block of its own. For n = 2 the loop does nothing and only the close pair remains.
        for (int k = 2; k < n; ++k) a(k, k) = 10.0 * k;
        auto A = to_host(a);
        const std::vector<double> others(static_cast<std::size_t>(n - 2), 1.0);
        for (double bound : {1000.0, 1e7}) {
            auto second = refhost::make_scalar(bound);
            Outcome out = loaded_module().call(3, {A.get(), second.get()});
            expect_clean(out);
            // Under the bound 1000 the pair stays together, so n = 10 expects {2} followed by
            // eight ones, which sum to 10. Under 1e7 the pair splits and the list is ten ones.
            std::vector<double> expected = bound == 1000.0 ? std::vector<double>{2} : std::vector<double>{1, 1};
            expected.insert(expected.end(), others.begin(), others.end());
            EXPECT_EQ(column_from_host(out.results[2].get()), expected) << "bound " << bound;
            const RMat T = real_from_host(out.results[0].get());
            const RMat B = real_from_host(out.results[1].get());
            // The right sizes alone would not show that the split is correct, so T and B are also
            // checked against the original matrix for both bounds.
            EXPECT_LT(similarity_residual(a, T, B), kResidualThreshold);
            EXPECT_EQ(transformation_defect(T, true), "");
        }
    }
}

TEST(AutomaticMode, OrderOneGivesOneBlockOfSizeOne) {
    auto A = refhost::make_scalar(-2.5);
    Outcome out = loaded_module().call(3, {A.get()});
    expect_clean(out);
    EXPECT_EQ(column_from_host(out.results[0].get()), std::vector<double>{1.0});
    EXPECT_EQ(column_from_host(out.results[1].get()), std::vector<double>{-2.5});
    EXPECT_EQ(column_from_host(out.results[2].get()), std::vector<double>{1.0});
}

// ---- Block-size lists --------------------------------------------------------------

struct Prescribed {
    // The raw outcome is kept beside the unpacked matrices, because some tests look at the
    // dimensions of the returned list, which the plain vector of sizes no longer shows.
    Outcome out;
    RMat T, B;
    std::vector<double> sizes;
};

Prescribed run_prescribed(const hxArray* A, const hxArray* list) {
    auto empty = refhost::make_real(0, 0);
    Prescribed p{loaded_module().call(3, {A, empty.get(), list}), {}, {}, {}};
    expect_clean(p.out);
    // After a failed call there may be no results to unpack. The failure is already recorded by
    // expect_clean, and T, B and sizes simply stay empty.
    if (!p.out.failed) {
        p.T = real_from_host(p.out.results[0].get());
        p.B = real_from_host(p.out.results[1].get());
        p.sizes = column_from_host(p.out.results[2].get());
    }
    return p;
}

// The diagonal is 1, 3, 6, 10, so any cut between rows is allowed and the eigenvalues of any two
// blocks are well apart.
ArrayPtr triangular4() {
    return refhost::make_real(4, 4, {1, 0, 0, 0, 2, 3, 0, 0, 4, 5, 6, 0, 7, 8, 9, 10});
}

TEST(PrescribedLists, FirstElementIsNeverUsedButReturned) {
    auto A = triangular4();
    // Only the 2 is used: it takes the last two rows, and the first block is whatever remains, 4 -
    // 2 = 2 rows. The 9 is larger than the order of A and must neither be refused nor corrected in
    // the returned list.
    auto given = row({9, 2});
    auto plain = row({2, 2});
    Prescribed a = run_prescribed(A.get(), given.get());
    Prescribed b = run_prescribed(A.get(), plain.get());
    EXPECT_EQ(a.T.a, b.T.a);
    EXPECT_EQ(a.B.a, b.B.a);
    EXPECT_EQ(a.sizes, (std::vector<double>{9, 2}));
}

TEST(PrescribedLists, ShapeOfTheListDoesNotMatterAndResultIsOneColumn) {
    auto A = triangular4();
    auto as_row = row({1, 1, 1, 1});
    auto as_column = refhost::make_real(4, 1, {1, 1, 1, 1});
    // The four ones are read through as a flat sequence, so a 2 x 2 list means four blocks just
    // like a row or a column. The returned list is 4 x 1 in each case.
    auto as_square = refhost::make_real(2, 2, {1, 1, 1, 1});
    Prescribed r = run_prescribed(A.get(), as_row.get());
    for (const hxArray* list : {as_column.get(), as_square.get()}) {
        Prescribed p = run_prescribed(A.get(), list);
        EXPECT_EQ(p.T.a, r.T.a);
        EXPECT_EQ(p.B.a, r.B.a);
        EXPECT_EQ(p.out.results[2]->get_dimensions()[0], 4);
        EXPECT_EQ(hxGetN(p.out.results[2].get()), 1);
    }
}

TEST(PrescribedLists, FractionalAndZeroSizesTruncateAndSkip) {
    auto A = triangular4();
    // Sizes are cut toward zero: 0.4 becomes 0, 2.7 becomes 2 and -0.5 becomes 0, and zero sizes
    // are skipped. What is left is a single trailing block of 2, as in the plain list. A value of
    // -0.5 is thus accepted, although -1 is refused. The returned list keeps the values as given.
    auto fractional = row({0, 0.4, 2.7, 0, -0.5});
    auto plain = row({0, 2});
    Prescribed f = run_prescribed(A.get(), fractional.get());
    Prescribed p = run_prescribed(A.get(), plain.get());
    EXPECT_EQ(f.T.a, p.T.a);
    EXPECT_EQ(f.B.a, p.B.a);
    EXPECT_EQ(f.sizes, (std::vector<double>{0, 0.4, 2.7, 0, -0.5}));
}

TEST(PrescribedLists, EmptyAndOneElementListsLeaveAAsItIs) {
    auto A = triangular4();
    auto empty = refhost::make_real(0, 0);
    // The 3 does not match the order 4, but as the first element of the list it is not used. No
    // block has to be separated, so T is the identity and B is A bit for bit.
    auto single = refhost::make_scalar(3);
    for (const hxArray* list : {empty.get(), single.get()}) {
        Prescribed p = run_prescribed(A.get(), list);
        EXPECT_EQ(p.T.a, identity<double>(4).a);
        EXPECT_EQ(p.B.a, real_from_host(A.get()).a);
    }
    EXPECT_EQ(run_prescribed(A.get(), empty.get()).out.results[2]->get_dimensions()[0], 0);
    EXPECT_EQ(run_prescribed(A.get(), single.get()).sizes, std::vector<double>{3});
}

TEST(PrescribedLists, BoundaryTestAllowsABlockAfterTheTwoByTwo) {
    auto A = block_at_bottom3();
    // The last block starts at row 1, where the entry to its left, A(1, 0), is zero. With {2, 1}
    // it would start at row 2, beside A(2, 1) = -4, and be refused.
    auto list = row({1, 2});
    Prescribed p = run_prescribed(A.get(), list.get());
    EXPECT_TRUE(zero_outside_blocks(p.B, {1, 2}));
}

TEST(PrescribedLists, RealSizesAddingUpToExactlyNSkipTheBoundaryTestAtRowZero) {
    // The last processed block starts at row 0: no entry left of it exists,
    // and the first block is empty.
    auto A = block_at_bottom3();
    // The 2 starts at row 1 and the 1 at row 0, which uses up all three rows. The leading 5 is not
    // used, so the remaining first block is empty instead of 5 rows long.
    auto list = row({5, 1, 2});
    Prescribed p = run_prescribed(A.get(), list.get());
    EXPECT_LT(similarity_residual(real_from_host(A.get()), p.T, p.B), kResidualThreshold);
    EXPECT_TRUE(zero_outside_blocks(p.B, {1, 2}));

    // The same situation for complex data: the blocks start at rows 1 and 0 and nothing is left
    // for the first one. The call only has to complete.
    auto Ac = refhost::make_complex(2, 2, {1, 0, 2, 3}, {1, 0, 1, -1});
    auto list_c = row({0, 1, 1});
    auto empty = refhost::make_real(0, 0);
    Outcome out = loaded_module().call(2, {Ac.get(), empty.get(), list_c.get()});
    expect_clean(out);
}

TEST(PrescribedLists, ListOfAnotherClassIsRefusedEvenWhenEmpty) {
    auto A = triangular3();
    auto empty = refhost::make_real(0, 0);
    // With no elements there is nothing to read, yet the class is still checked. An empty list of
    // doubles, in contrast, is accepted.
    auto list = refhost::make_array(hxUINT8_CLASS, {0, 0});
    expect_error(loaded_module().call(3, {A.get(), empty.get(), list.get()}), "velmar:InputArguments",
                 "Block sizes must be given as doubles");
}

TEST(PrescribedLists, ComplexListIsReadByItsRealParts) {
    auto A = triangular3();
    auto real_list = row({1, 2});
    // The imaginary parts of 7 would not fit the order 3, so they must be ignored. The returned
    // list holds the real parts only.
    auto complex_list = refhost::make_complex(1, 2, {1, 2}, {7, 7});
    Prescribed a = run_prescribed(A.get(), real_list.get());
    Prescribed b = run_prescribed(A.get(), complex_list.get());
    EXPECT_EQ(a.T.a, b.T.a);
    EXPECT_EQ(b.sizes, (std::vector<double>{1, 2}));
}

// ---- Host accounting --------------------------------------------------------------

TEST(EntryPointMemory, AllocationFailureIsAnErrorAndReleasesTheCall) {
    std::mt19937 rng(3);
    auto A = to_host(random_real(40, 40, rng));
    // The limits are 64 bytes, one 40 x 40 real matrix (12800 bytes) and three of them (38400
    // bytes), so the call is refused at different depths, with more or less storage already
    // obtained.
    for (std::size_t limit : {std::size_t{64}, std::size_t{40 * 40 * 8}, std::size_t{3 * 40 * 40 * 8}}) {
        refhost::set_allocation_limit(limit);
        Outcome out = loaded_module().call(3, {A.get()});
        // Zero lifts the limit. It is reset before the checks, so the limit applies to this one
        // call only.
        refhost::set_allocation_limit(0);
        expect_error(out, refhost::kOutOfMemoryId, refhost::kOutOfMemoryMessage);
    }
    // The same input must work again after the refused calls, which shows that no failure left the
    // module in an unusable state.
    expect_clean(loaded_module().call(3, {A.get()}));
    // Complex A: refused at its working storage, at the mode's workspace
    // and at the results.
    auto Ac = to_host(random_complex(40, 40, rng));
    // A complex entry takes 16 bytes, so the larger limits are 51200 and 76800 bytes, the size of
    // two and of three matrices.
    for (std::size_t limit : {std::size_t{64}, std::size_t{2 * 40 * 40 * 16}, std::size_t{3 * 40 * 40 * 16}}) {
        refhost::set_allocation_limit(limit);
        Outcome out = loaded_module().call(3, {Ac.get()});
        refhost::set_allocation_limit(0);
        expect_error(out, refhost::kOutOfMemoryId, refhost::kOutOfMemoryMessage);
    }
    expect_clean(loaded_module().call(3, {Ac.get()}));
}

// Every call reserves its peak once, before its first allocation, and the
// reservation is close to what it then holds: never less, and not so much
// more that a call which fits would be refused.
void expect_reserved_peak(const Outcome& out) {
    expect_clean(out);
    EXPECT_EQ(out.reservations, 1u);
    EXPECT_GE(out.reserved_bytes, out.peak_bytes);
    // The slack is 5 percent plus 64 KiB. The fixed part covers small orders, where a few bytes
    // more would already exceed 5 percent; for a peak of 100 MB the relative part dominates.
    EXPECT_LE(static_cast<double>(out.reserved_bytes), 1.05 * out.peak_bytes + 65536.0);
}

TEST(EntryPointMemory, EachCallReservesItsPeakBeforeAllocating) {
    std::mt19937 rng(11);
    struct Case {
        const char* name;
        ArrayPtr A;
        std::vector<double> sizes;  // empty: the automatic mode
    };
    // The matrices are drawn from one generator in the order of the table, so inserting or moving
    // a row changes the random data of the rows after it. The prescribed lists sum to the order:
    // 100 + 120 + 80 = 300 and 60 + 140 = 200.
    Case cases[] = {
        {"real automatic 1", to_host(random_real(1, 1, rng)), {}},
        {"real automatic 7", to_host(random_real(7, 7, rng)), {}},
        {"real automatic 300", to_host(random_real(300, 300, rng)), {}},
        {"real prescribed 300", triangular(300, rng), {100, 120, 80}},
        {"complex prescribed 200", complex_triangular(200, rng), {60, 140}},
        {"complex automatic 1", to_host(random_complex(1, 1, rng)), {}},
        {"complex automatic 7", to_host(random_complex(7, 7, rng)), {}},
        {"complex automatic 300", to_host(random_complex(300, 300, rng)), {}},
        {"empty automatic", refhost::make_real(0, 0), {}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto list = row(c.sizes);
        auto empty = refhost::make_real(0, 0);
        expect_reserved_peak(c.sizes.empty()
                                 ? loaded_module().call(3, {c.A.get()})
                                 : loaded_module().call(3, {c.A.get(), empty.get(), list.get()}));
    }
}

// The same from the parallel Schur reduction's crossover on, with its
// workspace.
TEST(EntryPointMemory, AboveTheSchurCrossoverACallReservesItsPeakToo) {
    std::mt19937 rng(11);
    // The order is derived from the constant of the Schur code, so the test stays above the
    // crossover when that value is changed.
    const int n = velmar::kParallelSchurMinOrder + 60;
    auto A = to_host(random_real(n, n, rng));
    expect_reserved_peak(loaded_module().call(3, {A.get()}));
}

// The stages a call reports, in order, and a host ending a call from its
// progress handler: the call fails with the host's error and nothing it
// obtained is kept.
TEST(EntryPointProgress, StagesAreReportedAndAHostCanEndTheCallThere) {
    std::mt19937 rng(12);
    auto A = to_host(random_real(30, 30, rng));
    std::vector<std::pair<int, double>> seen;
    // The vector is captured by reference and shared by the three recorded calls below, so it has
    // to be cleared before each later call.
    auto record = [&](std::int32_t stage, double fraction) { seen.emplace_back(stage, fraction); };
    expect_clean(loaded_module().call(3, {A.get()}, record));
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen.front(), std::make_pair(int{gwSTAGE_SCHUR}, 0.0));
    EXPECT_EQ(seen.back(), std::make_pair(int{gwSTAGE_SPLIT}, 1.0));
    for (std::size_t k = 1; k < seen.size(); ++k) {
        // Within a stage the fraction may repeat but not fall. A new stage must have a higher
        // number and may begin again at a lower fraction, so the pairs are in lexicographic order.
        EXPECT_TRUE(seen[k].first > seen[k - 1].first ||
                    (seen[k].first == seen[k - 1].first && seen[k].second >= seen[k - 1].second));
    }

    // Complex A goes through the same stages.
    auto Ac = to_host(random_complex(30, 30, rng));
    seen.clear();
    expect_clean(loaded_module().call(3, {Ac.get()}, record));
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen.front(), std::make_pair(int{gwSTAGE_SCHUR}, 0.0));
    EXPECT_EQ(seen.back(), std::make_pair(int{gwSTAGE_SPLIT}, 1.0));

    auto S = triangular(30, rng);
    auto list = row({10, 20});
    auto empty = refhost::make_real(0, 0);
    seen.clear();
    expect_clean(loaded_module().call(3, {S.get(), empty.get(), list.get()}, record));
    // With a list of block sizes the reports begin and end in the decoupling stage. A is already
    // triangular here, so no Schur reduction is expected.
    EXPECT_EQ(seen.front(), std::make_pair(int{gwSTAGE_DECOUPLE}, 0.0));
    EXPECT_EQ(seen.back(), std::make_pair(int{gwSTAGE_DECOUPLE}, 1.0));

    // The call is ended only at the splitting stage. By then the Schur stage has been reported, so
    // the call is stopped midway through its work, not at its entry.
    auto stop = [](std::int32_t stage, double) {
        if (stage == gwSTAGE_SPLIT) refhost::raise("velmar:Interrupted", "stopped by the host");
    };
    for (const hxArray* a : {A.get(), Ac.get()}) {
        Outcome out = loaded_module().call(3, {a}, stop);
        expect_error(out, "velmar:Interrupted", "stopped by the host");
        // Either form is accepted, no slots at all or an empty first slot, but a stopped call must
        // not hand over a T.
        EXPECT_TRUE(out.results.empty() || !out.results[0]);
    }
}

}  // namespace
