## velmar_order_blocks  The same block diagonalization with its blocks in another order.
##
##   [T, B, blocks] = velmar_order_blocks (T, B, blocks, key)
##   [T, B, blocks] = velmar_order_blocks (T, B, blocks, key, "descend")
##
## T, B and blocks as velmar returns them. The key of a block is the
## largest real part of its eigenvalues ("real"), their largest modulus
## ("modulus"), or key (values) for a function handle, which receives the
## block's eigenvalues (a column, see velmar_block_eigenvalues) and returns
## a real scalar (an error it raises ends the call as that error). Blocks are sorted by their keys, "ascend" (the default)
## or "descend"; blocks with equal keys keep their order. The slowest
## modes of a stable continuous-time system first: key "real", "descend".
##
## The order is applied as a permutation: T's block columns and B's rows
## and columns are copied, nothing is computed, so B = T \ A * T holds for
## the new T and B exactly as for the old ones. The new blocks is the
## column of the block orders in the new order (whole numbers adding up to
## n, also for a list of the prescribed mode).
##
## Errors: velmar:OutputArguments for a T or B that is not a square matrix
## of doubles with finite entries, velmar:SizeMismatch when T and B differ
## in size or blocks describes no partition of B (or cuts one of its 2-by-2
## diagonal blocks), velmar:InputArguments for an unknown key or direction,
## a key function that returns no real scalar, and a key that is NaN.
##
## Example
##   A = [-1 1 0 0; 0 -3 0 0; 0 0 -2 5; 0 0 -5 -2];
##   [T, B, blocks] = velmar (A);
##   [T, B, blocks] = velmar_order_blocks (T, B, blocks, "real", "descend");
## puts the block of -1 first, then -2 +- 5i, then -3.
##
## The Python package's result.order_blocks (key, descending=True) and the
## velmar command's --order KEY,descend do the same.
##
## See also: velmar, velmar_block_eigenvalues, sort, ordschur.
function [T, B, blocks] = velmar_order_blocks (T, B, blocks, key, direction = "ascend")
  if (nargin < 4 || nargin > 5)
    print_usage ();
  endif
  [T, B, blocks] = __velmar_analysis__ ("order_blocks", T, B, blocks, key, direction);
endfunction

%!test
%! A = [-1 1 0 0; 0 -3 0 0; 0 0 -2 5; 0 0 -5 -2];
%! [T0, B0, b0] = velmar (A);
%! [T, B, blocks] = velmar_order_blocks (T0, B0, b0, "real", "descend");
%! keys = cellfun (@(v) max (real (v)), velmar_block_eigenvalues (B, blocks));
%! assert (keys, [-1; -2; -3]);
%! assert (blocks, [1; 2; 1]);
%! ## A permutation of the columns: A*T - T*B is the old residual, permuted.
%! [~, index] = ismember (T', T0', "rows");
%! assert (T, T0(:, index));
%! assert (B, B0(index, index));
%! assert (A*T - T*B, (A*T0 - T0*B0)(:, index));

## Ties keep their order in both directions; a function handle key gets
## each block's eigenvalues.
%!test
%! B = diag ([3 1 3 1]);
%! [T, Bs, blocks] = velmar_order_blocks (diag (1:4), B, [1 1 1 1], "real");
%! assert (T, diag (1:4)(:, [2 4 1 3]));
%! assert (Bs, diag ([1 1 3 3]));
%! T = velmar_order_blocks (diag (1:4), B, [1 1 1 1], "real", "descend");
%! assert (T, diag (1:4)(:, [1 3 2 4]));
%! T = velmar_order_blocks (eye (3), diag ([1 -5 2]), [1 1 1], "modulus", "descend");
%! assert (T, eye (3)(:, [2 3 1]));
%! T = velmar_order_blocks (eye (3), diag ([1 -5 2]), [1 1 1], @(v) -real (v));
%! assert (T, eye (3)(:, [3 1 2]));
%! ## Keys 10 and 16: |1+2i|^2 + |1-2i|^2, then 4^2.
%! T = velmar_order_blocks (eye (3), [1 2 0; -2 1 0; 0 0 4], [0 1], @(v) real (v' * v), "descend");
%! assert (T, eye (3)(:, [3 1 2]));
%!error <the key must be> velmar_order_blocks (eye (2), eye (2), [1 1], "imaginary")
%!error <the direction must be> velmar_order_blocks (eye (2), eye (2), [1 1], "real", "up")
%!error id=velmar:SizeMismatch velmar_order_blocks (eye (3), eye (2), [1 1], "real")
%!error <must return a real scalar> velmar_order_blocks (eye (2), eye (2), [1 1], @(v) [v; v])
%!error id=velmar:InputArguments velmar_order_blocks (eye (2), eye (2), [1 1], @(v) NaN)
%!error id=mine:Key velmar_order_blocks (eye (2), eye (2), [1 1], @(v) error ("mine:Key", "key failed"))
