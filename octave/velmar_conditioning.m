## velmar_conditioning  How far to trust T: cond_1(T) and each block's spectral projector.
##
##   condition = velmar_conditioning (T, blocks)
##   [condition, projector_norms] = velmar_conditioning (T, blocks)
##
## T and blocks as velmar returns them. condition is LAPACK's estimate of
## the 1-norm condition number of T (rcond, LAPACK dgecon): never above the
## true cond (T, 1) by more than rounding, usually within a factor 3 of it;
## Inf for a singular T.
##
## projector_norms(k) is the 2-norm of the spectral projector of block k,
## P_k = T(:,k) * Tinv(k,:) for the block's columns and rows k of T and of
## its inverse: how sensitive the block's invariant subspace and the mean of
## its eigenvalues are (1 when the subspace is orthogonal to the others;
## cond (T) is at least the largest of them). The inverse is not formed: one
## LU factorization of T serves every block and the estimate of cond (T, 1).
## The figures do not depend on the scale of T: c*T gives those of T.
##
## For 1-by-1 and 2-by-2 blocks the norms are estimates from one solve
## with T against 64 fixed vectors of signs G (the same in every velmar
## host): rows k of T\G give norm (T(:,k) * (T\G)(k,:)) / 8, the norm
## itself up to a random factor of mean square 1 (for a 1-by-1 block within
## 0.7 and 1.3 of it but for about 1 block in 1000, within a factor 2 but
## for about 1 in 1e10). Larger blocks get the exact norm from solves with
## T' for their rows of the inverse. The estimates depend on T alone, never
## on the state of rand.
##
## Errors: velmar:OutputArguments when T is not a square matrix of doubles
## with finite entries, velmar:SizeMismatch when blocks describes no
## partition of T, velmar:OutOfMemory when the call's storage cannot be
## had.
##
## Example
##   [T, B, blocks] = velmar ([4 1 0; 0 1 2; 0 -2 1]);
##   [condition, projector_norms] = velmar_conditioning (T, blocks)
##
## The Python package's result.conditioning() and the velmar command's
## listing give the same figures.
##
## See also: velmar, velmar_block_eigenvalues, velmar_limit_condition, rcond, condest.
function [condition, projector_norms] = velmar_conditioning (T, blocks)
  if (nargin != 2)
    print_usage ();
  endif
  [condition, projector_norms] = __velmar_analysis__ ("conditioning", T, blocks);
endfunction

## The estimate of every host for this T: the first two rows of the sign
## matrix agree in 36 of the 64 columns, so block 1 gets sqrt (320 - 4*8) / 8.
## At any scale of T the same figures.
%!test
%! for scale = [1 1e300 1e-310]
%!   [condition, norms] = velmar_conditioning (scale * [1 2; 0 1], [1 1]);
%!   assert (condition, 9, 8 * eps);
%!   assert (norms, [3 / sqrt(2); sqrt(5)], -8 * eps);
%! endfor

## The condition is LAPACK's estimate, as rcond computes it; a first, a
## middle and a last block against the inverse formed explicitly (the
## middle block of order 3 exact).
%!test
%! randn ("state", 5);
%! T = randn (7) + 1i * randn (7);
%! [condition, norms] = velmar_conditioning (T, [2 3 2]);
%! assert (condition, 1 / rcond (T));
%! Ti = inv (T);
%! exact = @(b) norm (T(:, b) * Ti(b, :));
%! assert (norms(2), exact (3:5), -1e-12);
%! assert (norms([1 3]) ./ [exact(1:2); exact(6:7)] > 0.5 & norms([1 3]) ./ [exact(1:2); exact(6:7)] < 2);

%!test
%! [condition, norms] = velmar_conditioning (ones (3), [1 1 1]);
%! assert (condition, Inf);
%! assert (norms, Inf (3, 1));
%! [condition, norms] = velmar_conditioning (zeros (0), []);
%! assert (condition, 0);
%! assert (size (norms), [0 1]);
%!error <velmar_conditioning: blocks does not describe> velmar_conditioning (eye (3), [1 4])
%!error id=velmar:OutputArguments velmar_conditioning (single (eye (2)), 2)
%!error id=velmar:OutputArguments velmar_conditioning ([1 Inf; 0 1], [1 1])
