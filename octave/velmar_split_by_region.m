## velmar_split_by_region  Separate the spectrum of A into the eigenvalues in a region and the rest.
##
##   [T, B, blocks] = velmar_split_by_region (A, region)
##   [T, B, blocks, first] = velmar_split_by_region (A, region)
##
## region: "left" (real part below 0, continuous-time stable), "right"
## (real part above 0), "inside" (modulus below 1, discrete-time stable),
## "outside" (modulus above 1), or a function handle that takes an
## eigenvalue and returns true when it belongs to the first block (an
## error it raises ends the call as that error). For real A a complex
## conjugate pair goes to the first block when either of the two does.
##
## A is brought to the Schur form that velmar's automatic mode computes for
## it, which LAPACK reorders (dtrsen, ztrsen for complex A) with the
## eigenvalues of the region first; velmar's prescribed mode decouples its
## two blocks, and the Schur vectors are folded into T, so that
## B = T \ A * T holds for A itself. blocks is [first; n - first]; first is
## the order of the first block, the number of eigenvalues in the region.
## An eigenvalue within n*eps*norm (A, 1) of the boundary counts as outside
## the region. An empty A gives empty T and B, no blocks and first 0.
##
## Warnings (velmar:InaccurateResult): eigenvalues near the boundary that
## the reordering moved to the other side, an eigenvalue on the boundary
## (as above; not for a function handle), velmar's own warning when the two
## parts have common or very close eigenvalues, and a separation that is
## ill-conditioned (its spectral projector, sqrt (1 + norm (R, "fro")^2) for
## the coupling R solved for, exceeds velmar's default bound 2^26).
##
## Errors: those of velmar for A (with this function's name);
## velmar:InputArguments for an unknown region and for a function handle
## that returns no logical scalar; velmar:OutOfMemory when the call's
## storage cannot be had.
##
## Example
##   A = [-1 3 0; 0 2 1; 0 0 -4];
##   [T, B, blocks, first] = velmar_split_by_region (A, "left")
## gives first = 2: the block of -1 and -4, then the block of 2.
##
## The Python package's velmar.split_by_region (A, region) and the velmar command's
## --split-by-region REGION do the same.
##
## See also: velmar, schur, ordschur.
function [T, B, blocks, first] = velmar_split_by_region (A, region)
  if (nargin != 2)
    print_usage ();
  endif
  [T, B, blocks, first] = __velmar_analysis__ ("split_by_region", A, region);
endfunction

%!function check (A, T, B, blocks, first, inside)
%!  n = rows (A);
%!  assert (blocks, [first; n - first]);
%!  assert (norm (A*T - T*B, 1) / (n * norm (A, 1) * norm (T, 1) * eps) < 30);
%!  assert (all (all (B(first+1:n, 1:first) == 0)) && all (all (B(1:first, first+1:n) == 0)));
%!  assert (all (arrayfun (inside, eig (B(1:first, 1:first)))));
%!  assert (! any (arrayfun (inside, eig (B(first+1:n, first+1:n)))));
%!  assert (first, nnz (arrayfun (inside, eig (A))));
%!endfunction

%!test
%! randn ("state", 13);
%! A = randn (30) / 4;
%! C = (randn (20) + 1i * randn (20)) / 4;
%! regions = {"left", @(z) real (z) < 0; "right", @(z) real (z) > 0;
%!            "inside", @(z) abs (z) < 1; "outside", @(z) abs (z) > 1};
%! for k = 1:rows (regions)
%!   [T, B, blocks, first] = velmar_split_by_region (A, regions{k, 1});
%!   check (A, T, B, blocks, first, regions{k, 2});
%!   [T, B, blocks, first] = velmar_split_by_region (C, regions{k, 1});
%!   check (C, T, B, blocks, first, regions{k, 2});
%! endfor
%! [T, B, blocks, first] = velmar_split_by_region (A, @(z) abs (imag (z)) > 0.5);
%! check (A, T, B, blocks, first, @(z) abs (imag (z)) > 0.5);

%!test
%! [~, ~, ~, first] = velmar_split_by_region (-eye (4) + triu (ones (4), 1), "left");
%! assert (first, 4);
%! [~, ~, ~, first] = velmar_split_by_region (-eye (4) + triu (ones (4), 1), "right");
%! assert (first, 0);
%! [T, B, blocks, first] = velmar_split_by_region (-2, "left");
%! assert ({T, B, blocks, first}, {1, -2, [1; 0], 1});
%! [T, B, blocks, first] = velmar_split_by_region ([], "left");
%! assert ({size(T), size(B), numel(blocks), first}, {[0 0], [0 0], 0, 0});

%!warning <velmar_split_by_region: An eigenvalue lies on the boundary> velmar_split_by_region ([0 1 2; 0 -1 3; 0 0 2], "left");
%!warning <too close to separate> velmar_split_by_region ([-1e-9 1; 0 1e-9], "left");
%!error <the region must be> velmar_split_by_region (eye (2), "stable")
%!error <must return true or false> velmar_split_by_region (eye (2), @(z) [true true])
%!error id=mine:Region velmar_split_by_region (eye (2), @(z) error ("mine:Region", "region failed"))
%!error id=velmar:OutputArguments velmar_split_by_region (ones (2, 3), "left")
