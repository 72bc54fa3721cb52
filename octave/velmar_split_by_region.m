## velmar_split_by_region  Separate the spectrum of A into the eigenvalues in a region and the rest.
##
##   [T, B, blocks] = velmar_split_by_region (A, region)
##   [T, B, blocks, first] = velmar_split_by_region (A, region)
##
## region: "left" (real part below 0, continuous-time stable), "right"
## (real part above 0), "inside" (modulus below 1, discrete-time stable),
## "outside" (modulus above 1), or a function handle that takes an
## eigenvalue and returns true when it belongs to the first block. For real
## A a complex conjugate pair goes to the first block when either of the two
## does.
##
## A is brought to an ordered Schur form (schur, then ordschur with the
## eigenvalues of the region first; schur (A, "complex") for complex A),
## velmar's prescribed mode decouples its two blocks, and the Schur vectors
## are folded into T, so that B = T \ A * T holds for A itself. blocks is
## [first; n - first]; first is the order of the first block, the number of
## eigenvalues in the region. An eigenvalue within n*eps*norm (A, 1) of the
## boundary counts as outside the region.
##
## Warnings (velmar:InaccurateResult): an eigenvalue on the boundary (as
## above; not for a function handle), a separation that is ill-conditioned
## (its spectral projector, sqrt (1 + norm (R, "fro")^2) for the coupling R
## solved for, exceeds velmar's default bound 2^26), and velmar's own
## warning when the two parts have common or very close eigenvalues.
##
## Errors: those of velmar for A; velmar:InputArguments for an unknown
## region.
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
  me = "velmar_split_by_region";
  named = ischar (region) && any (strcmp (region, {"left", "right", "inside", "outside"}));
  if (! named && ! is_function_handle (region))
    error ("velmar:InputArguments", ["%s: the region must be \"left\", \"right\", ", ...
           "\"inside\", \"outside\" or a function handle"], me);
  endif
  if (! isnumeric (A) || issparse (A) || ! isa (A, "double") || ! ismatrix (A)
      || rows (A) != columns (A) || ! all (isfinite (A(:))))
    velmar (A);    # velmar refuses it with its own error
  endif
  A = full (A);
  n = rows (A);
  if (iscomplex (A))
    [U, S] = schur (A, "complex");
  else
    [U, S] = schur (A);
  endif
  values = velmar_block_values (triu (S, -1));
  tolerance = n * eps * norm (A, 1);
  if (named)
    switch (region)
      case {"left", "right"}
        distance = abs (real (values));
      otherwise
        distance = abs (abs (values) - 1);
    endswitch
    switch (region)
      case "left",    inside = real (values) < 0;
      case "right",   inside = real (values) > 0;
      case "inside",  inside = abs (values) < 1;
      case "outside", inside = abs (values) > 1;
    endswitch
    on_boundary = distance <= tolerance;
    select = inside & ! on_boundary;
  else
    select = arrayfun (@(z) logical (region (z)), values);
    on_boundary = false;
  endif
  if (! iscomplex (S))
    ## A complex pair (a 2-by-2 diagonal block) goes together.
    pair = false (n, 1);
    if (n > 1)
      pair(1:n-1) = diag (S, -1) != 0;
    endif
    for i = find (pair)'
      select(i:i+1) = select(i) || select(i+1);
    endfor
  endif
  [U, S] = ordschur (U, S, select);
  if (iscomplex (S))
    S = triu (S);
  else
    S = triu (S, -1);
  endif
  first = nnz (select);
  if (any (on_boundary))
    warning ("velmar:InaccurateResult", ["%s: An eigenvalue lies on the boundary of the ", ...
             "region: it was not counted in it. Results may be inaccurate."], me);
  endif
  [Ts, B, blocks] = velmar (S, [], [first, n - first]);
  coupling = norm (Ts(1:first, first+1:n), "fro");
  if (sqrt (1 + coupling^2) > 2^26)
    warning ("velmar:InaccurateResult", ["%s: The two parts of the spectrum are too close ", ...
             "to separate well: the spectral projector exceeds 2^26. Results may be ", ...
             "inaccurate."], me);
  endif
  T = U * Ts;
  blocks = blocks(:);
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

%!warning <on the boundary> velmar_split_by_region ([0 1 2; 0 -1 3; 0 0 2], "left");
%!warning <too close to separate> velmar_split_by_region ([-1e-9 1; 0 1e-9], "left");
%!test
%! [T, B, blocks, first] = velmar_split_by_region (-2, "left");
%! assert ({T, B, blocks, first}, {1, -2, [1; 0], 1});
%!error <the region must be> velmar_split_by_region (eye (2), "stable")
%!error id=velmar:OutputArguments velmar_split_by_region (ones (2, 3), "left")
