// Structure predicates on plain buffers: a real column-major block, and
// n x n interleaved complex matrices (leading dimension n) with a vector of
// n consecutive complex elements. They only read.
//
// A double is zero when it compares equal to 0.0 (+0.0 and -0.0 are zero, a
// NaN never is); a complex element is zero when both parts are. So a NaN
// where a zero is required fails a test, and a NaN where a nonzero entry is
// required passes it.
#ifndef VELMAR_ARRAYS_RAW_PREDICATES_H
#define VELMAR_ARRAYS_RAW_PREDICATES_H

namespace velmar {

// True when every entry (i, j), i < m, j < n, of the block a with leading
// dimension lda is zero. Rows m ... lda-1 are never read. m <= 0 or n <= 0
// gives true.
bool is_zero_block(int m, int n, const double* a, int lda);

// True when every entry of the n x n interleaved complex matrix a below its
// first subdiagonal is zero. n <= 2 gives true without reading a.
bool is_upper_hessenberg_interleaved(int n, const double* a);

// Decides whether the interleaved complex pair (A, b), A n x n and b of n
// elements, has the twisted bidiagonal structure around the twist index r:
// rows and columns 0 ... r-1 upper bidiagonal and rows and columns
// r+1 ... n-1 lower bidiagonal, both with nonzero diagonals and off
// diagonals, joined through column r, and b a nonzero multiple of the r-th
// unit vector. r is the first t with A(t+1, t) nonzero (n-1 when there is
// none) and is stored through `r` before anything else is tested, whatever
// the result. A(r, r), A(r, c) for c > r and the entries two or more places
// below the diagonal are not examined. n <= 0 stores r = 0 and gives true
// without reading A or b.
bool is_twisted_bidiagonal_pair(int n, const double* A, const double* b, int* r);

}  // namespace velmar

#endif  // VELMAR_ARRAYS_RAW_PREDICATES_H
