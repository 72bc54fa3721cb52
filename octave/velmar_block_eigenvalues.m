## velmar_block_eigenvalues  The eigenvalues of each diagonal block of B.
##
##   values = velmar_block_eigenvalues (B, blocks)
##   [values, sizes] = velmar_block_eigenvalues (B, blocks)
##
## B and blocks as velmar returns them ([T, B, blocks] = velmar (...)).
## values is a column cell array with one column vector per diagonal block,
## in the order of the blocks; sizes is the column of the block orders that
## blocks describes (for a list of the prescribed mode: every element but
## the first, truncated, zeros skipped, and in front the first block they
## leave).
##
## A quasi upper triangular block, as every block of velmar's B is, gives
## its eigenvalues from its diagonal: its 1-by-1 pieces exactly, its 2-by-2
## pieces in closed form (scaled by a power of two, without cancellation),
## in the order of the diagonal, a complex pair with the positive imaginary
## part first. Any other block goes to LAPACK (eig). A vector is complex
## when one of its eigenvalues is.
##
## Errors: velmar:OutputArguments when B is not a square matrix of doubles
## with finite entries, velmar:SizeMismatch when blocks describes no
## partition of B.
##
## Example
##   [T, B, blocks] = velmar ([4 1 0; 0 1 2; 0 -2 1]);
##   values = velmar_block_eigenvalues (B, blocks)
## gives {4; [1+2i; 1-2i]}.
##
## The Python package's result.block_eigenvalues() and the velmar command's
## listing give the same values.
##
## See also: velmar, velmar_conditioning, velmar_order_blocks, eig.
function [values, sizes] = velmar_block_eigenvalues (B, blocks)
  if (nargin != 2)
    print_usage ();
  endif
  B = velmar_check_matrix (B, "B", "velmar_block_eigenvalues");
  sizes = velmar_partition (rows (B), blocks, "velmar_block_eigenvalues");
  values = cell (numel (sizes), 1);
  at = 0;
  for k = 1:numel (sizes)
    block = at + (1:sizes(k));
    values{k} = velmar_block_values (B(block, block));
    at += sizes(k);
  endfor
endfunction

%!test
%! [T, B, blocks] = velmar ([4 1 0; 0 1 2; 0 -2 1]);
%! [values, sizes] = velmar_block_eigenvalues (B, blocks);
%! assert (sizes, [1; 2]);
%! assert (values{1}, 4);
%! assert (values{2}, [1+2i; 1-2i], 8 * eps);
%! assert (real (values{2}(1)), real (values{2}(2)));

## Exact on the diagonal, closed form for 2-by-2 pieces, LAPACK otherwise.
%!test
%! Q = [1 2 3 4 5; -3 1 6 7 8; 0 0 2 9 1; 0 0 0 -1 4; 0 0 0 -2 -1];
%! values = velmar_block_eigenvalues (Q, 5){1};
%! assert (values(3), 2);
%! assert (values([1 2 4 5]), [1+sqrt(6)*i; 1-sqrt(6)*i; -1+sqrt(8)*i; -1-sqrt(8)*i], -8 * eps);
%! C = triu (magic (4) + 1i);
%! assert (velmar_block_eigenvalues (C, [0 4]){1}, diag (C));
%! M = magic (4);
%! assert (sort (velmar_block_eigenvalues (M, 4){1}), sort (eig (M)), 1e-12);
%! huge = [1e300 3e300; -2e300 1e300];
%! assert (velmar_block_eigenvalues (huge, 2){1}, [1+sqrt(6)*i; 1-sqrt(6)*i] * 1e300, 1e285);
%! pair = velmar_block_eigenvalues ([1e8 1; 1 1e8+1e-8], 2){1};
%! assert (pair, [1e8 - 1; 1e8 + 1] + 5e-9, 4e-8);

## Lists of the prescribed mode are read as the module reads them.
%!test
%! [~, sizes] = velmar_block_eigenvalues (eye (5), [9 2.7 0 1]);
%! assert (sizes, [2; 2; 1]);
%! [~, sizes] = velmar_block_eigenvalues (eye (5), [0 5]);
%! assert (sizes, 5);
%!error <blocks does not describe> velmar_block_eigenvalues (eye (3), [1 4])
%!error <blocks does not describe> velmar_block_eigenvalues (eye (3), [1 -1])
%!error <B must be a square matrix> velmar_block_eigenvalues (ones (2, 3), 2)
%!error <finite entries> velmar_block_eigenvalues ([1 NaN; 0 1], 2)
