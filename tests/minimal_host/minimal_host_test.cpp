// A host written to the module's first interface: it defines the nine
// services that interface had, and neither hxReserveMemory nor gwProgress.
// Such a host must load the module under RTLD_NOW and run every mode; the
// module then goes without a reservation check and without progress
// reports. This program links nothing of velmar's but the module it loads,
// and exports its services to it (ENABLE_EXPORTS), as such a host would.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gateway/host_interface.h"

namespace {

using cplx = std::complex<double>;

struct Raised {
    std::string identifier;
    std::string message;
};

// What a call obtained: its blocks and the arrays it created.
struct Storage {
    std::vector<std::int32_t> dims;
    std::vector<double> re, im;
    hxArray header{};
};
std::set<void*> blocks;
std::vector<std::unique_ptr<Storage>> arrays;
std::vector<std::string> warnings;

hxArray* new_array(std::int32_t rows, std::int32_t cols, bool is_complex) {
    auto s = std::make_unique<Storage>();
    const std::size_t count = std::max<std::size_t>(1, static_cast<std::size_t>(rows) * cols);
    s->dims = {rows, cols};
    s->re.assign(count, 0.0);
    if (is_complex) s->im.assign(count, 0.0);
    s->header.class_id = hxDOUBLE_CLASS;
    s->header.number_of_dimensions = 2;
    s->header.dimensions = s->dims.data();
    s->header.complex_flag = is_complex;
    s->header.real_data = s->re.data();
    s->header.imag_data = is_complex ? s->im.data() : nullptr;
    s->header.host_data = s.get();
    arrays.push_back(std::move(s));
    return &arrays.back()->header;
}

}  // namespace

extern "C" {

void gwErrMsgIdAndTxt(const char* identifier, const char* message) {
    throw Raised{identifier, message};
}
void gwWarnMsgIdAndTxt(const char* identifier, const char*) { warnings.push_back(identifier); }
void* hxCalloc(std::size_t count, std::size_t size) {
    void* block = std::calloc(count == 0 || size == 0 ? 1 : count, size == 0 ? 1 : size);
    if (block == nullptr) throw Raised{"velmar:OutOfMemory", "Out of memory."};
    blocks.insert(block);
    return block;
}
void hxFree(void* block) {
    if (block == nullptr) return;
    blocks.erase(block);
    std::free(block);
}
hxArray* hxCreateDoubleMatrix_730(std::int32_t rows, std::int32_t cols, int complexity) {
    return new_array(rows, cols, complexity != 0);
}
std::int32_t hxGetN(const hxArray* array) {
    std::int32_t n = 1;
    for (std::int32_t d = 1; d < array->number_of_dimensions; ++d) n *= array->dimensions[d];
    return n;
}
bool hxIsEmpty(const hxArray* array) {
    return array->dimensions[0] == 0 || hxGetN(array) == 0;
}
double hxGetScalar(const hxArray* array) { return static_cast<const double*>(array->real_data)[0]; }
double hxGetEps(void) { return DBL_EPSILON; }

}  // extern "C"

namespace {

using EntryPoint = void (*)(int, hxArray*[], int, const hxArray*[]);

class MinimalHost : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        handle_ = dlopen(VELMAR_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) {
            load_error_ = dlerror();
            return;
        }
        entry_ = reinterpret_cast<EntryPoint>(dlsym(handle_, "gwFunction"));
    }

    void SetUp() override {
        ASSERT_NE(handle_, nullptr) << load_error_;
        ASSERT_NE(entry_, nullptr);
        blocks.clear();
        arrays.clear();
        warnings.clear();
    }

    // Runs one call with three results; the blocks must all be back.
    std::vector<hxArray*> call(const std::vector<const hxArray*>& inputs) {
        std::vector<hxArray*> results(3, nullptr);
        std::vector<const hxArray*> list = inputs;
        entry_(3, results.data(), static_cast<int>(list.size()), list.data());
        EXPECT_TRUE(blocks.empty()) << "blocks still held after a normal return";
        return results;
    }

    static void* handle_;
    static EntryPoint entry_;
    static std::string load_error_;
};
void* MinimalHost::handle_ = nullptr;
EntryPoint MinimalHost::entry_ = nullptr;
std::string MinimalHost::load_error_;

// An n x n input, real or complex, column-major.
hxArray* input(int n, const std::vector<cplx>& values, bool is_complex) {
    hxArray* a = new_array(n, n, is_complex);
    for (std::size_t k = 0; k < values.size(); ++k) {
        static_cast<double*>(a->real_data)[k] = values[k].real();
        if (is_complex) static_cast<double*>(a->imag_data)[k] = values[k].imag();
    }
    return a;
}

cplx at(const hxArray* a, int n, int i, int j) {
    const std::size_t k = static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * n;
    const double im = a->imag_data != nullptr ? static_cast<const double*>(a->imag_data)[k] : 0.0;
    return {static_cast<const double*>(a->real_data)[k], im};
}

// Checks T, B and the block column of a call on the n x n A: B is zero
// outside the diagonal blocks the sizes name, T has the shape of the
// identity's block structure (unit diagonal), and
// ||A*T - T*B||_1 / (n*||A||_1*||T||_1*eps) is below the suites' threshold.
void expect_block_diagonalized(const hxArray* A, const std::vector<hxArray*>& r, int n,
                               const std::vector<double>& sizes) {
    ASSERT_TRUE(r[0] && r[1] && r[2]);
    ASSERT_EQ(r[2]->dimensions[0], static_cast<std::int32_t>(sizes.size()));
    std::vector<int> block_of(n);
    for (int b = 0, start = 0; b < static_cast<int>(sizes.size()); start += static_cast<int>(sizes[b]), ++b) {
        EXPECT_EQ(static_cast<const double*>(r[2]->real_data)[b], sizes[b]);
        for (int i = start; i < start + static_cast<int>(sizes[b]) && i < n; ++i) block_of[i] = b;
    }
    double residual = 0, norm_a = 0, norm_t = 0;
    for (int j = 0; j < n; ++j) {
        double column = 0, column_a = 0, column_t = 0;
        for (int i = 0; i < n; ++i) {
            cplx at_ = 0, tb = 0;
            for (int k = 0; k < n; ++k) {
                at_ += at(A, n, i, k) * at(r[0], n, k, j);
                tb += at(r[0], n, i, k) * at(r[1], n, k, j);
            }
            column += std::abs(at_ - tb);
            column_a += std::abs(at(A, n, i, j));
            column_t += std::abs(at(r[0], n, i, j));
            if (block_of[i] != block_of[j]) {
                EXPECT_EQ(at(r[1], n, i, j), cplx(0.0)) << i << "," << j;
            }
        }
        residual = std::max(residual, column);
        norm_a = std::max(norm_a, column_a);
        norm_t = std::max(norm_t, column_t);
    }
    EXPECT_GE(norm_t, 1.0);  // never a zero T
    EXPECT_LT(residual / (n * norm_a * norm_t * DBL_EPSILON), 30.0);
}

TEST_F(MinimalHost, LoadsWithoutTheOptionalServicesAndRunsEveryMode) {
    // Nothing in this process defines them.
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "hxReserveMemory"), nullptr);
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "gwProgress"), nullptr);

    // Automatic mode, real: distinct eigenvalues 1, 2, 3 split apart.
    const std::vector<cplx> real_a = {1, 0, 0, 4, 2, 0, 5, 6, 3};
    const hxArray* A = input(3, real_a, false);
    std::vector<hxArray*> r = call({A});
    expect_block_diagonalized(A, r, 3, {1, 1, 1});
    EXPECT_EQ(r[0]->imag_data, nullptr);

    // Automatic mode, complex: a full matrix with eigenvalues 1+i, -2 and 3i.
    const std::vector<cplx> complex_a = {{1, 1}, {0.5, 0}, {0, 0.25}, {2, -1}, {-2, 0},
                                         {0.125, 0}, {0, 3}, {1, 1}, {0, 3}};
    const hxArray* Z = input(3, complex_a, true);
    r = call({Z});
    ASSERT_NE(r[1]->imag_data, nullptr);
    expect_block_diagonalized(Z, r, 3, {1, 1, 1});

    // Prescribed mode on a quasi-triangular A: a 2x2 block, then 1x1.
    const std::vector<cplx> quasi = {1, -4, 0, 2, 1, 0, 7, 8, 5};
    const hxArray* Q = input(3, quasi, false);
    hxArray* sizes = new_array(1, 2, false);
    static_cast<double*>(sizes->real_data)[0] = 2;
    static_cast<double*>(sizes->real_data)[1] = 1;
    r = call({Q, new_array(0, 0, false), sizes});
    expect_block_diagonalized(Q, r, 3, {2, 1});

    EXPECT_TRUE(warnings.empty());
}

TEST_F(MinimalHost, ErrorsLeaveThroughTheHostsErrorService) {
    const hxArray* rectangular = new_array(2, 3, false);
    try {
        call({rectangular});
        ADD_FAILURE() << "a 2x3 A was accepted";
    } catch (const Raised& e) {
        EXPECT_EQ(e.identifier, "velmar:OutputArguments");
        EXPECT_EQ(e.message, "A must be a square matrix of doubles");
    }
}

}  // namespace
