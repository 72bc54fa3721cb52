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
## LU factorization of T serves every block.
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
## partition of T.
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
  T = velmar_check_matrix (T, "T", "velmar_conditioning");
  n = rows (T);
  sizes = velmar_partition (n, blocks, "velmar_conditioning");
  if (n == 0)
    condition = 0;
    projector_norms = zeros (0, 1);
    return;
  endif
  [L, U, P] = lu (T);
  condition = 1 / rcond (T);
  projector_norms = Inf (numel (sizes), 1);
  if (! isfinite (condition) || any (diag (U) == 0))
    condition = Inf;
    return;
  endif
  Z = U \ (L \ (P * velmar_probe_signs (n)));
  starts = cumsum ([0; sizes(1:end-1)]);
  ## The 1-by-1 blocks at once: ||x|| * ||z|| / 8.
  single = find (sizes == 1);
  at = starts(single) + 1;
  ## (A projector's norm is at least 1.)
  projector_norms(single) = max (1, sqrt (sum (abs (T(:, at)) .^ 2, 1))(:) ...
                                    .* sqrt (sum (abs (Z(at, :)) .^ 2, 2)) / 8);
  for k = find (sizes > 1)(:)'
    block = starts(k) + (1:sizes(k));
    [~, RX] = qr (T(:, block), 0);
    if (sizes(k) <= 2)
      projector_norms(k) = max (1, norm (RX * Z(block, :)) / 8);
    else
      E = zeros (n, sizes(k));
      E(block, :) = eye (sizes(k));
      Y = P' * (L' \ (U' \ E));      # the block's rows of inv (T), transposed
      [~, RY] = qr (Y, 0);
      projector_norms(k) = norm (RX * RY');
    endif
  endfor
endfunction

## The estimate of every host for this T: the first two rows of the sign
## matrix agree in 36 of the 64 columns, so block 1 gets sqrt (320 - 4*8) / 8.
%!test
%! [condition, norms] = velmar_conditioning ([1 2; 0 1], [1 1]);
%! assert (condition, 9, 8 * eps);
%! assert (norms, [3 / sqrt(2); sqrt(5)], -8 * eps);

## Against the inverse formed explicitly.
%!test
%! randn ("state", 5);
%! A = randn (40);
%! [T, B, blocks] = velmar (A);
%! [condition, norms] = velmar_conditioning (T, blocks);
%! assert (cond (T, 1) / 3 <= condition && condition <= cond (T, 1) * (1 + 1e-8));
%! Ti = inv (T);
%! at = 0;
%! for k = 1:numel (blocks)
%!   block = at + (1:blocks(k));
%!   exact = norm (T(:, block) * Ti(block, :));
%!   assert (norms(k) / exact > 0.5 && norms(k) / exact < 2);
%!   at += blocks(k);
%! endfor

## Large blocks are exact: T = [I R; 0 I] has sqrt (1 + norm (R)^2) for both.
%!test
%! randn ("state", 7);
%! S = triu (randn (30), 1) + diag ([1:12, -(1:18)]);
%! [T, B, blocks] = velmar (S, [], [12 18]);
%! [~, norms] = velmar_conditioning (T, blocks);
%! assert (norms, sqrt (1 + norm (T(1:12, 13:30))^2) * [1; 1], -1e-12);

%!test
%! [condition, norms] = velmar_conditioning (ones (3), [1 1 1]);
%! assert (condition, Inf);
%! assert (norms, Inf (3, 1));
%! [condition, norms] = velmar_conditioning (zeros (0), []);
%! assert (condition, 0);
%! assert (size (norms), [0 1]);
%!error <blocks does not describe> velmar_conditioning (eye (3), [1 4])
%!error <T must be a square matrix> velmar_conditioning (single (eye (2)), 2)
