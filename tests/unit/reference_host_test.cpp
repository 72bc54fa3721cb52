// The reference host's own accounting: what the leak checks of every other
// test rely on.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "refhost/reference_host.h"

namespace {

// The call leaves one 80-byte block and one 32-byte array behind on purpose. The freed block and
// the array stored in a slot must not count as leaks.
TEST(ReferenceHost, ReportsBlocksAndArraysStillHeldAfterANormalReturn) {
    refhost::Outcome out = refhost::invoke([](hxArray** slots) {
        hxCalloc(10, 8);
        void* released = hxCalloc(3, 8);
        hxFree(released);
        hxCreateDoubleMatrix_730(2, 2, 0);            // never handed over
        slots[1] = hxCreateDoubleMatrix_730(1, 1, 1);  // handed over
    });
    EXPECT_FALSE(out.failed);
    EXPECT_EQ(out.held_blocks, 1u);
    EXPECT_EQ(out.held_bytes, 80u);
    EXPECT_EQ(out.unowned_arrays, 1u);
    EXPECT_TRUE(out.leaked());
    // Both hxCalloc calls count, including the one whose block was freed; the two matrices do not.
    EXPECT_EQ(out.allocations, 2u);
    // There is one result per slot, and a slot the call never filled comes back as null rather
    // than being dropped.
    ASSERT_EQ(out.results.size(), 3u);
    EXPECT_EQ(out.results[0], nullptr);
    ASSERT_NE(out.results[1], nullptr);
    EXPECT_TRUE(out.results[1]->complex_flag);
    // 128 bytes in all: 80 for the block, 32 for four real doubles and 16 for one complex entry.
    // If the freed block were still counted, the peak would be 152.
    EXPECT_EQ(out.peak_bytes, 80u + 32u + 16u);  // the 24-byte block was gone by then
}

// The error call does not return to the lambda, so the flag after it stays false. The earlier
// warning survives in the outcome, but the array already placed in slot 0 is released with the
// rest and no results are delivered.
TEST(ReferenceHost, AnErrorEndsTheCallAndReleasesEverything) {
    bool after_error = false;
    refhost::Outcome out = refhost::invoke([&](hxArray** slots) {
        hxCalloc(100, 8);
        slots[0] = hxCreateDoubleMatrix_730(3, 3, 0);
        gwWarnMsgIdAndTxt("velmar:Test", "first");
        gwErrMsgIdAndTxt("velmar:Test", "stop here");
        after_error = true;
    });
    EXPECT_FALSE(after_error);
    EXPECT_TRUE(out.failed);
    EXPECT_EQ(out.error_identifier, "velmar:Test");
    EXPECT_EQ(out.error_message, "stop here");
    ASSERT_EQ(out.warnings.size(), 1u);
    EXPECT_EQ(out.warnings[0].message, "first");
    EXPECT_TRUE(out.results.empty());
    EXPECT_FALSE(out.leaked());
}

TEST(ReferenceHost, AllocationsAreZeroFilledAndNeverNull) {
    refhost::Outcome out = refhost::invoke([](hxArray**) {
        // A request for zero bytes still yields a pointer that can be passed to hxFree, so callers
        // need no special case for empty sizes.
        void* empty = hxCalloc(0, 8);
        EXPECT_NE(empty, nullptr);
        hxFree(empty);
        auto* block = static_cast<unsigned char*>(hxCalloc(64, 1));
        for (int i = 0; i < 64; ++i) EXPECT_EQ(block[i], 0);
        hxFree(block);
    });
    EXPECT_FALSE(out.failed);
    EXPECT_FALSE(out.leaked());
}

TEST(ReferenceHost, ImpossibleAllocationsRaiseTheHostsOwnError) {
    // With a 64-bit size_t the request is (2^63 - 1) * 16 = 2^67 - 16 bytes, more than the type
    // can hold.
    refhost::Outcome wrap = refhost::invoke([](hxArray**) { hxCalloc(SIZE_MAX / 2, 16); });
    EXPECT_TRUE(wrap.failed);
    EXPECT_EQ(wrap.error_identifier, refhost::kOutOfMemoryId);

    // Each request below takes 800 bytes and would fit alone; together they need 1600, so the
    // limit has to apply to the running total of blocks and arrays.
    refhost::set_allocation_limit(1000);
    refhost::Outcome limited = refhost::invoke([](hxArray**) {
        hxCalloc(100, 8);
        hxCreateDoubleMatrix_730(10, 10, 0);
    });
    // The limit is set outside the call and outlasts it, so it is put back before anything else
    // allocates through the host.
    refhost::set_allocation_limit(0);
    EXPECT_TRUE(limited.failed);
    EXPECT_EQ(limited.error_message, refhost::kOutOfMemoryMessage);
    EXPECT_FALSE(limited.leaked());
}

// Byte counts never wrap. 1073807362 x 2147352580 is 2^61 + 8 doubles, or
// 536903681 x 2147352580 complex ones 2^60 + 4: 2^64 + 64 bytes, whose
// wrapped product is 64. Such an array is refused as unobtainable, neither
// booked nor built with those 64 bytes under its dimension list; a list
// whose product overflows 64 bits is refused for its column count.
TEST(ReferenceHost, ArraysBeyondTheAddressSpaceAreRefusedNotWrapped) {
    const std::int32_t cols = 2147352580;
    // The column count still fits in 32 bits here, so it is the byte count that fails. With the
    // leading 1 in the next list, the columns are the product of the other two dimensions, 2^61 +
    // 8, and the count itself is refused.
    EXPECT_THROW(refhost::make_array(hxDOUBLE_CLASS, {1073807362, cols}), std::bad_alloc);
    EXPECT_THROW(refhost::make_array(hxUINT64_CLASS, {1, 1073807362, cols}), std::invalid_argument);
    EXPECT_THROW(refhost::make_array(hxINT8_CLASS, {1, 2147483647, 2147483647, 2147483647, 2147483647}),
                 std::invalid_argument);
    for (int complexity : {0, 1}) {
        SCOPED_TRACE(complexity ? "complex" : "real");
        // A complex entry takes 16 bytes instead of 8, so half the rows reach the same 2^64 + 64
        // bytes.
        const std::int32_t rows = complexity ? 536903681 : 1073807362;
        const refhost::Outcome out =
            refhost::invoke([&](hxArray**) { hxCreateDoubleMatrix_730(rows, cols, complexity); });
        EXPECT_TRUE(out.failed);
        EXPECT_EQ(out.error_identifier, refhost::kOutOfMemoryId);
        // A peak of zero shows that the refusal came before any bytes were booked.
        EXPECT_EQ(out.peak_bytes, 0u);
    }
}

// The array only points at the vectors, so they must outlive it. Comparing addresses rather than
// values is what shows that nothing was copied.
TEST(ReferenceHost, BorrowedArraysUseTheCallersDataWithoutCopying) {
    const std::vector<double> re = {1, 2, 3, 4, 5, 6};
    const std::vector<double> im = {-1, -2, -3, -4, -5, -6};
    auto real = refhost::borrow_double({2, 3}, re.data());
    EXPECT_EQ(real->class_id, hxDOUBLE_CLASS);
    EXPECT_EQ(real->real_data, re.data());
    EXPECT_EQ(real->imag_data, nullptr);
    EXPECT_FALSE(real->complex_flag);
    EXPECT_EQ(real->get_dimensions()[0], 2);
    // Two rows by three columns use all six values.
    EXPECT_EQ(hxGetN(real.get()), 3);
    EXPECT_EQ(hxGetScalar(real.get()), 1.0);
    // A borrowed array has nothing to give away; releasing it leaves the
    // caller's data alone (the memory checkers see a wrong free).
    EXPECT_EQ(refhost::take_real_data(real.get()), nullptr);

    auto split = refhost::borrow_double({3, 2}, re.data(), im.data());
    EXPECT_TRUE(split->complex_flag);
    EXPECT_EQ(split->imag_data, im.data());
}

TEST(ReferenceHost, TakenResultDataOutlivesTheArrayAndIsNotCopied) {
    refhost::Outcome out = refhost::invoke([](hxArray** slots) {
        slots[0] = hxCreateDoubleMatrix_730(2, 2, 0);
        // Index 3 is the last entry of the 2 x 2 matrix. The marker is checked again once the
        // array is gone.
        static_cast<double*>(slots[0]->real_data)[3] = 7.5;
        slots[1] = hxCreateDoubleMatrix_730(0, 0, 0);
    });
    ASSERT_FALSE(out.failed);
    ASSERT_NE(out.results[0], nullptr);
    const void* data = out.results[0]->real_data;
    // Taking the data moves ownership to the caller and leaves the array with a null pointer, so a
    // second take returns null and the block cannot be freed twice.
    double* taken = refhost::take_real_data(out.results[0].get());
    EXPECT_EQ(taken, data);
    EXPECT_EQ(out.results[0]->real_data, nullptr);
    EXPECT_EQ(refhost::take_real_data(out.results[0].get()), nullptr);
    // The array is destroyed before the values are read, so the reads show that its release leaves
    // the taken block alone.
    out.results[0].reset();
    EXPECT_EQ(taken[0], 0.0);
    EXPECT_EQ(taken[3], 7.5);
    // The caller now owns the block and returns it with std::free.
    std::free(taken);

    // An empty array still has a block of one double to hand over.
    double* empty = refhost::take_real_data(out.results[1].get());
    ASSERT_NE(empty, nullptr);
    std::free(empty);
}

TEST(ReferenceHost, ColumnCountAndScalarOfHostArrays) {
    auto cube = refhost::make_array(hxDOUBLE_CLASS, {2, 3, 4});
    // For more than two dimensions, hxGetN multiplies all but the first: 3 * 4 = 12.
    EXPECT_EQ(hxGetN(cube.get()), 12);
    EXPECT_FALSE(hxIsEmpty(cube.get()));
    EXPECT_TRUE(hxIsEmpty(refhost::make_real(0, 3).get()));
    EXPECT_EQ(hxGetScalar(refhost::make_scalar(2.5).get()), 2.5);
    // The int is copied in as raw bytes, so the scalar comes out as 7.0 only if hxGetScalar reads
    // them by the array's class and converts to double.
    int seven = 7;
    std::vector<unsigned char> bytes(sizeof seven);
    std::memcpy(bytes.data(), &seven, sizeof seven);
    EXPECT_EQ(hxGetScalar(refhost::make_array(hxINT32_CLASS, {1, 1}, bytes).get()), 7.0);
}

}  // namespace
