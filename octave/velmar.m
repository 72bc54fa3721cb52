## velmar  Block diagonalization of a square matrix by a similarity transformation.
##
##   [T, B, blocks] = velmar (A)
##   [T, B, blocks] = velmar (A, bound)
##   [T, B, blocks] = velmar (A, [], sizes)
##
## Computes a nonsingular T and the block-diagonal B = T \ A * T.
##
## velmar (A) and velmar (A, bound), the automatic mode (real or complex A):
## real A is brought to real Schur form (LAPACK dgees), and the Schur form
## is split (by SLICOT mb03rd, or for large A by a blocked form of the same
## method) into as many diagonal blocks as it can be while every entry of
## each elementary transformation of the split stays at most
## PMAX = sqrt (bound) in magnitude. Complex A is brought to complex Schur
## form (LAPACK zgees) and split the same way, with the decisions of
## SLICOT's MB03RZ; its blocks are upper triangular. A real matrix given as
## complex, complex (A, 0), is split in complex arithmetic: a conjugate
## pair of eigenvalues that the real mode keeps in one 2-by-2 block may
## come apart into two 1-by-1 blocks. The bound does not limit the
## condition number of T, which is the product of those transformations and
## can be far worse conditioned than any of them: for the 80-by-80 matrix
##   s = sqrt (1 - 0.04);
##   A = diag (s.^(0:79)) * (eye (80) - 0.2 * triu (ones (80), 1));
## cond (T) is about 1e18 at the default bound. Check cond (T) after the
## call when it matters; a smaller bound keeps more eigenvalues together in
## larger blocks. The default bound is 1/sqrt(eps) = 2^26 = 67108864; an
## empty bound, or a bound that is not a double, also means the default. A
## bound below 1 is an error; Inf, and likewise NaN, sets no limit at all.
##
## velmar (A, [], sizes), prescribed block sizes (real or complex A): A
## must already be quasi upper triangular (upper triangular when complex),
## and sizes lists the orders of the diagonal blocks from the top left down.
## The first element is not used: the first block takes whatever the other
## sizes leave. Fractional sizes are truncated toward zero, zero sizes are
## skipped. The second input is not examined in this mode. For any other
## square A, bring it to Schur form first and fold the Schur vectors into T:
##   [U, S] = schur (A);       # schur (A, "complex") for complex Schur form
##   [T, B] = velmar (S, [], sizes);
##   T = U * T;                # now B = T \ A * T for the original A
## The order of the eigenvalues along the diagonal of S decides which of
## them share a block; ordschur reorders them.
##
## Inputs
##   A       square matrix of doubles with finite entries, real or complex.
##           Ranges, diagonal and permutation matrices count as the full
##           matrices they stand for. Any other class (single, integer,
##           logical, char, cell, struct, function handle, object), and a
##           sparse matrix, is refused: pass double (A) or full (A).
##   bound   bound on the entries of the split's elementary transformations,
##           as above (automatic mode); a sparse bound is ignored too
##   sizes   block sizes as doubles, any shape, read in column order
##           (prescribed mode)
##
## Results
##   T       the transformation, n-by-n, real or complex like A; always
##           returned (stored in ans when no result is requested)
##   B       the block-diagonal matrix T \ A * T, n-by-n
##   blocks  the block orders as one column: those found by the automatic
##           mode, or the given sizes unchanged
##
## For complex A (complex (A, 0) included) T and B are computed in complex
## arithmetic and handed over as complex arrays; like every Octave result,
## one whose imaginary parts are all zero is narrowed to real (as
## schur (complex (A, 0)) is), so check iscomplex (A), not iscomplex (T).
##
## Errors (err.identifier; Octave puts "velmar: " before each message):
##   velmar:InputArguments     Too many inputs
##                             Not enough inputs
##                             Upper bound on condition number must be greater than one.
##                             Block sizes must be given as doubles
##   velmar:OutputArguments    Too many outputs
##                             A must be a square matrix of doubles
##                             A is too large
##                             All matrices must have finite entries
##                             A must be quasi upper triangular when block sizes are specified.
##   velmar:SizeMismatch       Specified block sizes not consistent with shape of A.
##                             (also for negative sizes, or sizes adding up to more than n)
##   velmar:UnexpectedFailure  Schur decomposition of A matrix failed
##                             Transformation overflowed while decoupling the blocks.
##                             Block-diagonal form overflowed: B cannot be represented.
##                             Reduction to block-diagonal form failed.
##                             (a fault of velmar's own: no input is known to cause it)
##   velmar:OutOfMemory        Out of memory: the call needs ... at its peak, and
##                             ... can be obtained (...).
##                             (the call's peak, checked before it starts, does
##                             not fit what the system can give)
##                             Out of memory.
##                             (an allocation of the call fails all the same)
##
## Warning (lastwarn; silence it with warning ("off", "velmar:InaccurateResult")):
##   velmar:InaccurateResult   Some blocks have common or very close eigenvalues.
##                             Results may be inaccurate.
##
## Example
##   A = [4 1 0; 0 1 2; 0 -2 1];
##   [T, B, blocks] = velmar (A)
## gives blocks = [1; 2], B = [4 0 0; 0 1 2.0287; 0 -1.9717 1] (to the
## digits shown) and T = [1 -0.2249 -0.1521; 0 0.9744 0; 0 0 0.9884]; then
##   norm (A*T - T*B, 1) / (norm (A, 1) * norm (T, 1) * eps)
## is a small multiple of 1 (0.31 here) and cond (T) is 1.3.
##
## See also: schur, ordschur, eig, cond, velmar_block_eigenvalues,
## velmar_conditioning, velmar_limit_condition, velmar_order_blocks,
## velmar_modal_coordinates, velmar_split_by_region, velmar_picture.

## This file holds the help text and the tests of velmar.oct, which Octave
## calls in its place; its function runs only when the oct-file is missing
## from this folder.
function varargout = velmar (varargin)
  error ("velmar:ModuleNotFound",
         "velmar.oct is missing from the folder of velmar.m; rebuild or reinstall velmar");
endfunction

## ||A*T - T*B||_1 / (n * ||A||_1 * ||T||_1 * eps), below 30 in every case here
%!function r = residual (A, T, B)
%!  r = norm (A*T - T*B, 1) / (rows (A) * norm (A, 1) * norm (T, 1) * eps);
%!endfunction

## The oct-file answers, not this file's function.
%!assert (exist ("velmar"), 3)

## Raises the error of call, identifier and whole message.
%!function check_error (call, identifier, message)
%!  try
%!    call ();
%!  catch err
%!    assert ({err.identifier, err.message}, {identifier, ["velmar: " message]});
%!    return;
%!  end_try_catch
%!  error ("no error raised; expected %s", identifier);
%!endfunction

%!function four_results ()
%!  [a, b, c, d] = velmar (1);
%!endfunction

## Errors, through err.identifier and err.message.
%!test
%! square = "A must be a square matrix of doubles";
%! errors = {
%!   @() velmar(1, [], 1, 4),              "velmar:InputArguments",  "Too many inputs"
%!   @() velmar(),                         "velmar:InputArguments",  "Not enough inputs"
%!   @() four_results(),                   "velmar:OutputArguments", "Too many outputs"
%!   @() velmar(ones(2, 3)),               "velmar:OutputArguments", square
%!   @() velmar([1 Inf; 0 1]),             "velmar:OutputArguments", "All matrices must have finite entries"
%!   @() velmar(magic(3), [], [1 2]),       "velmar:OutputArguments", "A must be quasi upper triangular when block sizes are specified."
%!   @() velmar([1 2 3; 0 4 5; 0 -6 7], [], [2 1]), "velmar:SizeMismatch", "Specified block sizes not consistent with shape of A."
%!   @() velmar(eye(3), [], [1 -1]),       "velmar:SizeMismatch",    "Specified block sizes not consistent with shape of A."
%!   @() velmar(eye(2), [], int8([1 1])),  "velmar:InputArguments",  "Block sizes must be given as doubles"
%!   @() velmar(eye(2), 0.5),              "velmar:InputArguments",  "Upper bound on condition number must be greater than one."
%!   @() velmar([1i 1; 0 2], 0.5),         "velmar:InputArguments",  "Upper bound on condition number must be greater than one."
%! };
%! for k = 1:rows (errors)
%!   check_error (errors{k, :});
%! endfor
%!error <Too many inputs> velmar (1, [], 1, 4)
%!error id=velmar:SizeMismatch velmar (eye (3), [], [1 2 2])

## The warning, through lastwarn; then silenced.
%!warning <common or very close eigenvalues> velmar ([1 1; 0 1], [], [1 1]);
%!test
%! state = warning ("query", "velmar:InaccurateResult");
%! unwind_protect
%!   warning ("on", "velmar:InaccurateResult");
%!   lastwarn ("");
%!   evalc ("[T, B] = velmar ([1 1; 0 1], [], [1 1]);");
%!   [msg, id] = lastwarn ();
%!   assert (id, "velmar:InaccurateResult");
%!   assert (msg, "velmar: Some blocks have common or very close eigenvalues. Results may be inaccurate.");
%!   assert (B, [1 0; 0 1]);
%!   warning ("off", "velmar:InaccurateResult");
%!   lastwarn ("");
%!   velmar ([1 1; 0 1], [], [1 1]);
%!   assert (lastwarn (), "");
%! unwind_protect_cleanup
%!   warning (state);
%! end_unwind_protect

## Complex results whose imaginary parts are all zero narrow to real.
%!test
%! [T, B, blocks] = velmar (complex ([1 2; 0 3]), [], [1 1]);
%! assert (isreal (T) && isreal (B));
%! assert (T, [1 1; 0 1]);
%! assert (B, [1 0; 0 3]);
%! assert (blocks, [1; 1]);

## Classes: Octave's special forms of doubles count as their full matrices;
## every other class, and sparse, is refused as A and ignored as the bound.
%!test
%! [~, ~, P] = lu (magic (3));
%! forms = {eye(3), [1 0 0; 0 1 0; 0 0 1]; P, full(P); diag([1i 2]), [1i 0; 0 2]};
%! for k = 1:rows (forms)
%!   [T1, B1, b1] = velmar (forms{k, 1}, [], []);
%!   [T2, B2, b2] = velmar (forms{k, 2}, [], []);
%!   assert ({T1, B1, b1}, {T2, B2, b2});
%! endfor
%! assert (velmar (triu (magic (3)), [], 0:2), velmar (triu (magic (3)), [], [0 1 2]));
%!error <square matrix of doubles> velmar (@sin)
%!error <square matrix of doubles> velmar ({1})
%!error <square matrix of doubles> velmar (containers.Map ())
%!error <square matrix of doubles> velmar (single (eye (2)))
%!error <square matrix of doubles> velmar (true (2))
%!error <square matrix of doubles> velmar (sparse (eye (2)))
%!error <given as doubles> velmar (eye (2), [], @sin)
%!test
%! [~, ~, default] = velmar ([1 10; 0 2]);
%! assert (default, [1; 1]);
%! [~, ~, merged] = velmar ([1 10; 0 2], 10);
%! assert (merged, 2);
%! ignored = {@sin, {10}, struct("b", 10), "10", int8(10), single(10), sparse(10)};
%! for k = 1:numel (ignored)
%!   [~, ~, blocks] = velmar ([1 10; 0 2], ignored{k});
%!   assert (blocks, default);
%! endfor

## Automatic mode: a 1x1 and a 2x2 block, zero outside them.
%!test
%! A = [4 1 0; 0 1 2; 0 -2 1];
%! [T, B, blocks] = velmar (A);
%! assert (blocks, [1; 2]);
%! assert (B(1, 2:3), [0 0]);
%! assert (B(2:3, 1), [0; 0]);
%! assert (residual (A, T, B) < 30);

## Automatic mode, complex A: upper triangular blocks, T of unit columns.
%!test
%! A = [2+1i 1 3i; 0.5 -1 2; 1i 0 1-1i];
%! [T, B, blocks] = velmar (A);
%! assert (blocks, [1; 1; 1]);
%! assert (iscomplex (T) && iscomplex (B));
%! assert (B, diag (diag (B)));
%! assert (sqrt (sum (abs (T) .^ 2)), [1 1 1], 8 * eps);
%! assert (residual (A, T, B) < 30);
%! [~, ~, merged] = velmar ([1i 1; 0 1i+1/1024], 2^20 - 1);
%! assert (merged, 2);

## complex (A, 0): the real mode's 2x2 block of a conjugate pair splits.
%!test
%! A = [4 1 0; 0 1 2; 0 -2 1];
%! [~, ~, real_blocks] = velmar (A);
%! [T, B, complex_blocks] = velmar (complex (A, 0));
%! assert ({real_blocks, complex_blocks}, {[1; 2], [1; 1; 1]});
%! assert (sort (imag (diag (B))), [-2; 0; 2], 16 * eps);
%! assert (residual (A, T, B) < 30);

## Prescribed mode on a general A through its Schur form, as the help shows.
%!test
%! A = [1 2 3; 4 5 6; 7 8 10];
%! [U, S] = schur (A);
%! [T, B, blocks] = velmar (S, [], [1 1 1]);
%! T = U * T;
%! assert (blocks, [1; 1; 1]);
%! assert (B, diag (diag (S)));
%! assert (residual (A, T, B) < 30);

## Prescribed mode, complex: T is upper triangular with identity blocks.
%!test
%! A = [2+1i 1 3i; 0 -1 2; 0 0 1-1i];
%! [T, B] = velmar (A, [], [1 2]);
%! assert (iscomplex (T) && iscomplex (B));
%! assert (T(1, 1), 1);
%! assert (T(2:3, 2:3), eye (2));
%! assert (T(2:3, 1), [0; 0]);
%! assert (B(1, 2:3), [0 0]);
%! assert (B(2:3, 2:3), A(2:3, 2:3));
%! assert (residual (A, T, B) < 30);
