// Ordered blocks: keys from the eigenvalues, a stable sort, a permutation.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "analysis/analysis.h"
#include "analysis/core.h"

namespace velmar_analysis {
namespace {

double key_of(const OrderKey& key, const cplx* values, int count) {
    if (key.kind == KeyKind::function) {
        if (key.function == nullptr) {
            core::fail("velmar:InputArguments", "The key function is missing.");
        }
        // The host's function gets all eigenvalues of the block at once; a nonzero return abandons
        // the whole ordering through CallbackStop.
        double k = 0.0;
        if (key.function(key.context, values, count, &k) != 0) throw core::CallbackStop{};
        return k;
    }
    // The key is the largest real part or modulus in the block: for -1+2i, -1-2i and -3 it is -1
    // by real part and 3 by modulus.
    double best = -INFINITY;
    for (int i = 0; i < count; ++i) {
        best = std::max(best, key.kind == KeyKind::real_part ? values[i].real()
                                                              : std::abs(values[i]));
    }
    return best;
}

// The columns (and, with rows_too, the rows) of m in the order `index`.
template <typename S>
std::vector<S> permuted(const std::vector<S>& m, int n, const std::vector<int>& index,
                        bool rows_too) {
    std::vector<S> out(m.size());
    for (int j = 0; j < n; ++j) {
        const std::size_t from_col = core::count(n, index[static_cast<std::size_t>(j)]);
        for (int i = 0; i < n; ++i) {
            // index maps a new position to an old one. With n = 3 and index {2, 0, 1}, column 0 of
            // out starts at m[6]; its row 1 is m[6] with rows_too and m[7] without.
            const std::size_t from = (rows_too ? index[static_cast<std::size_t>(i)] : i) + from_col;
            out[i + core::count(n, j)] = m[from];
        }
    }
    return out;
}

Matrix permuted_matrix(const MatrixIn& m, const std::vector<int>& index, bool rows_too) {
    const int n = m.rows;
    if (m.is_complex) {
        return core::matrix_of(n, n, permuted(core::entries<cplx>(m), n, index, rows_too));
    }
    return core::matrix_of(n, n, permuted(core::entries<double>(m), n, index, rows_too));
}

}  // namespace

namespace core {

Ordered ordered(const MatrixIn& T, const MatrixIn& B, BlockList blocks, const OrderKey& key,
                bool descending) {
    require_square_finite(B, "B");
    require_square_finite(T, "T");
    const int n = B.rows;
    if (T.rows != n) {
        fail("velmar:SizeMismatch", "T must be " + std::to_string(n) + "-by-" +
                                        std::to_string(n) + " like B, not " +
                                        std::to_string(T.rows) + "-by-" +
                                        std::to_string(T.cols));
    }
    Ordered r;
    const std::vector<int> sizes = sizes_of(n, blocks);
    // A 2x2 piece cut by a boundary could have its halves moved apart by the permutation, so such
    // sizes are refused before anything is sorted.
    require_whole_pieces(B, sizes);
    std::vector<int> starts(sizes.size());
    int start = 0;
    for (std::size_t k = 0; k < sizes.size(); ++k) {
        // Running sum of the sizes: {2, 1, 3} gives the starts {0, 2, 3}.
        starts[k] = start;
        const std::vector<cplx> values = eigenvalues_of_block(B, start, sizes[k]);
        const double value = key_of(key, values.data(), sizes[k]);
        // A NaN, which a key function can return, compares false with everything and would break
        // the strict weak ordering that stable_sort requires.
        if (std::isnan(value)) {
            fail("velmar:InputArguments", "The key of a block is NaN: keys must be ordered");
        }
        r.keys.push_back(value);
        start += sizes[k];
    }
    r.order.resize(sizes.size());
    std::iota(r.order.begin(), r.order.end(), 0);
    // The comparisons are strict in both directions, so blocks with equal keys keep their original
    // order, descending too. The sort moves block numbers and leaves r.keys in the original block
    // order.
    std::stable_sort(r.order.begin(), r.order.end(), [&](int a, int b) {
        const double ka = r.keys[static_cast<std::size_t>(a)];
        const double kb = r.keys[static_cast<std::size_t>(b)];
        return descending ? ka > kb : ka < kb;
    });
    // Expands the block order to single columns: sizes {2, 1, 3} in the order {2, 0, 1} give {3,
    // 4, 5, 0, 1, 2}. r.sizes is filled in the new order, unlike r.keys.
    std::vector<int> index;
    index.reserve(static_cast<std::size_t>(n));
    for (int k : r.order) {
        const std::size_t at = static_cast<std::size_t>(k);
        for (int i = 0; i < sizes[at]; ++i) index.push_back(starts[at] + i);
        r.sizes.push_back(sizes[at]);
    }
    // With P the permutation, these are T*P and P'*B*P, which leave T*B*inv(T) unchanged.
    // Permuting the rows of T as well, or the columns of B alone, would break that.
    r.T = permuted_matrix(T, index, false);
    r.B = permuted_matrix(B, index, true);
    return r;
}

}  // namespace core

Status order_blocks(const MatrixIn& T, const MatrixIn& B, BlockList blocks, const OrderKey& key,
                    bool descending, Ordered* result) {
    return core::guarded([&] { *result = core::ordered(T, B, blocks, key, descending); });
}

}  // namespace velmar_analysis
