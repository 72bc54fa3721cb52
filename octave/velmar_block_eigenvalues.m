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
## part first; entries up to the largest double give their representable
## eigenvalues. Any other block goes to LAPACK (dgeev, zgeev). A vector is
## complex when one of its eigenvalues is.
##
## Errors: velmar:OutputArguments when B is not a square matrix of doubles
## with finite entries, velmar:SizeMismatch when blocks describes no
## partition of B or cuts one of its 2-by-2 diagonal blocks (as velmar's
## prescribed mode refuses such a list).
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
  [values, sizes] = __velmar_analysis__ ("block_eigenvalues", B, blocks);
endfunction

%!test
%! [T, B, blocks] = velmar ([4 1 0; 0 1 2; 0 -2 1]);
%! [values, sizes] = velmar_block_eigenvalues (B, blocks);
%! assert (sizes, [1; 2]);
%! assert (values{1}, 4);
%! assert (values{2}, [1+2i; 1-2i], 8 * eps);
%! assert (real (values{2}(1)), real (values{2}(2)));

## Diagonal entries are copied; a 2-by-2 piece of entries near the largest
## double keeps its representable eigenvalues; other blocks go to LAPACK.
%!test
%! C = triu (magic (4) + 1i);
%! assert (velmar_block_eigenvalues (C, [0 4]){1}, diag (C));
%! assert (velmar_block_eigenvalues ([1e308 1e308; -1e308 1e308], 2){1}, [1+1i; 1-1i] * 1e308, -4 * eps);
%! M = magic (4);
%! assert (sort (velmar_block_eigenvalues (M, 4){1}), sort (eig (M)), 1e-12);

## Lists of the prescribed mode are read as the module reads them.
%!test
%! [~, sizes] = velmar_block_eigenvalues (eye (5), [9 2.7 0 1]);
%! assert (sizes, [2; 2; 1]);
%! [~, sizes] = velmar_block_eigenvalues (eye (5), [0 5]);
%! assert (sizes, 5);
%! [values, sizes] = velmar_block_eigenvalues ([], []);
%! assert (size (values), [0 1]);
%! assert (size (sizes), [0 1]);
%!error <velmar_block_eigenvalues: blocks does not describe> velmar_block_eigenvalues (eye (3), [1 4])
%!error id=velmar:SizeMismatch velmar_block_eigenvalues ([4 1 0; 0 1 2; 0 -2 1], [1 1])
%!error id=velmar:SizeMismatch velmar_block_eigenvalues (eye (2), "ab")
%!error <B must be a square matrix> velmar_block_eigenvalues (single (eye (2)), 2)
%!error id=velmar:OutputArguments velmar_block_eigenvalues ([1 NaN; 0 1], 2)
