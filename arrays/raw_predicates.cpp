#include "arrays/raw_predicates.h"

#include <cstddef>

namespace velmar {
namespace {

// Entry (i, j) of an interleaved complex matrix with leading dimension ld.
const double* pair_at(const double* a, std::ptrdiff_t ld, std::ptrdiff_t i, std::ptrdiff_t j) {
    return a + 2 * (i + j * ld);
}

bool is_zero_pair(const double* z) { return z[0] == 0.0 && z[1] == 0.0; }

}  // namespace

bool is_zero_block(int m, int n, const double* a, int lda) {
    if (m <= 0 || n <= 0) return true;
    for (std::ptrdiff_t j = 0; j < n; ++j) {
        const double* column = a + j * lda;
        for (std::ptrdiff_t i = 0; i < m; ++i) {
            if (column[i] != 0.0) return false;
        }
    }
    return true;
}

bool is_upper_hessenberg_interleaved(int n, const double* a) {
    for (std::ptrdiff_t j = 0; j + 2 < n; ++j) {
        for (std::ptrdiff_t i = j + 2; i < n; ++i) {
            if (!is_zero_pair(pair_at(a, n, i, j))) return false;
        }
    }
    return true;
}

bool is_twisted_bidiagonal_pair(int n, const double* A, const double* b, int* r) {
    if (n <= 0) {
        // Nothing to examine: an empty pair has the structure trivially.
        *r = 0;
        return true;
    }
    const std::ptrdiff_t ld = n;
    auto nonzero = [&](std::ptrdiff_t i, std::ptrdiff_t j) {
        return !is_zero_pair(pair_at(A, ld, i, j));
    };

    // The twist index: the first nonzero subdiagonal entry, n-1 when none.
    int twist = n - 1;
    for (int t = 0; t + 1 < n; ++t) {
        if (nonzero(t + 1, t)) {
            twist = t;
            break;
        }
    }
    *r = twist;
    if (twist == 1) return false;

    // Leading chain: upper bidiagonal rows and columns 0 ... r-1 reaching
    // column r through A(r-1, r).
    for (std::ptrdiff_t t = 0; t < twist; ++t) {
        if (!nonzero(t, t)) return false;
    }
    for (std::ptrdiff_t t = 1; t <= twist; ++t) {
        if (!nonzero(t - 1, t)) return false;
    }
    // Trailing chain: lower bidiagonal rows and columns r+1 ... n-1.
    for (std::ptrdiff_t u = twist + 1; u < n; ++u) {
        if (!nonzero(u, u)) return false;
    }
    for (std::ptrdiff_t u = twist + 1; u + 1 < n; ++u) {
        if (!nonzero(u + 1, u)) return false;
    }
    // Leading columns: nothing above the superdiagonal.
    for (std::ptrdiff_t c = 1; c <= twist; ++c) {
        for (std::ptrdiff_t i = 0; i + 1 < c; ++i) {
            if (nonzero(i, c)) return false;
        }
    }
    // Trailing columns: nothing above the diagonal except in row r.
    for (std::ptrdiff_t c = twist + 1; c < n; ++c) {
        for (std::ptrdiff_t i = 0; i < c; ++i) {
            if (i != twist && nonzero(i, c)) return false;
        }
    }
    // b: nonzero at r, zero everywhere else.
    for (std::ptrdiff_t k = 0; k < n; ++k) {
        const bool zero = is_zero_pair(b + 2 * k);
        if (k == twist ? zero : !zero) return false;
    }
    return true;
}

}  // namespace velmar
