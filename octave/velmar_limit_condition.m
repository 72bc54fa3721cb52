## velmar_limit_condition  The finest automatic split whose cond_1(T) estimate is at most a target.
##
##   [T, B, blocks] = velmar_limit_condition (A, target)
##   [T, B, blocks, condition, bound] = velmar_limit_condition (A, target)
##
## Searches the bound of the automatic mode of velmar for the finest split
## (the most blocks) whose LAPACK estimate of cond (T, 1) stays at or under
## target (a real scalar, at least 1). A is brought once to the Schur form
## that velmar's automatic mode computes for it (LAPACK dgees below order
## 1000 and velmar's own reduction from 1000 on, zgees for complex A), and
## each trial hands that form S to velmar with one bound (velmar's Schur
## decomposition of an already triangular S costs a fraction of A's), folds
## the Schur vectors U into T = U*T_S and takes LAPACK's estimate of
## cond (T, 1) (as 1/rcond (T)). So a trial at bound b splits what
## velmar (A, b) splits: the same blocks, and a T that agrees to rounding.
##
## The trials, at most 8, each bisection on log (bound) while its two ends
## are more than a factor 2 apart: first the bound = target. When it met
## the target, then the ceiling min (2^104, (n*target)^2) (no split beyond
## it can keep cond (T, 1) at the target), and bisection between the last
## bound that met the target and the last that did not. When it did not,
## downward: bound^(1/2), bound^(1/4), ... while above 2, then 1, until one
## meets the target (bisection then between it and the failed bound above
## it); when none does, the estimate not being monotone in the bound, the
## middles of the widest gaps between the failed bounds, until one meets
## it or every gap is within a factor 2. Of the trials that met the target
## it returns the one with the most blocks (the smaller estimate among
## equals).
##
## What it guarantees: condition is LAPACK's estimate of cond (T, 1) for the
## returned T (dgecon; a lower bound of the true value, usually within a
## factor 3) and is at most target. The search is over a finite set of
## bounds, not over all splits: another bound, or a split that no bound
## gives, can be finer. When no trial meets the target, T is eye (n), B is
## A and blocks is n, with condition 1 and bound NaN.
##
## bound is the bound velmar was given for the returned split. velmar's
## warnings of that trial are shown (with this function's name); those of
## the trials that were not chosen are not.
##
## Errors: those of velmar for A (with this function's name);
## velmar:InputArguments for a target that is not a real scalar or is below
## 1; velmar:OutOfMemory when the call's storage cannot be had. An empty A
## gives empty T and B, no blocks, condition 0 and bound target.
##
## Example
##   s = sqrt (1 - 0.04);  A = diag (s.^(0:79)) * (eye (80) - 0.2 * triu (ones (80), 1));
##   [T, B, blocks, condition] = velmar_limit_condition (A, 1e8);
## keeps T well conditioned (one block), where velmar (A) gives cond (T) of
## about 1e18.
##
## The Python package's velmar.limit_condition (A, target) and the velmar
## command's --limit-condition X search the same way.
##
## See also: velmar, velmar_conditioning, rcond.
function [T, B, blocks, condition, bound] = velmar_limit_condition (A, target)
  if (nargin != 2)
    print_usage ();
  endif
  [T, B, blocks, condition, bound] = __velmar_analysis__ ("limit_condition", A, target);
endfunction

%!function A = graded_pairs ()
%!  ## Pairs [k 1; 0 k+g], rotated: splitting the pair of gap g needs a step
%!  ## with the entry 1/g, so cond (T) grows as the bound lets more split.
%!  gaps = [1 1e-1 1e-2 1e-3 1e-4];
%!  U = zeros (10);
%!  for k = 1:5
%!    U(2*k-1:2*k, 2*k-1:2*k) = [k 1; 0 k+gaps(k)];
%!  endfor
%!  [Q, ~] = qr (reshape (sin (1:100), 10, 10));
%!  A = Q * U * Q';
%!endfunction

## A trial is velmar (A, bound) on the Schur form velmar itself computes:
## the same blocks, and T and B that agree to rounding.
%!test
%! A = graded_pairs ();
%! found = [];
%! for target = [10 1e3 1e5]
%!   [T, B, blocks, condition, bound] = velmar_limit_condition (A, target);
%!   assert (condition <= target && bound >= 1);
%!   assert (condition, 1 / rcond (T));
%!   [T0, B0, blocks0] = velmar (A, bound);
%!   assert (blocks, blocks0);
%!   assert (norm (T - T0, 1) / norm (T0, 1) < 1e3 * eps);
%!   assert (norm (A*T - T*B, 1) / (10 * norm (A, 1) * norm (T, 1) * eps) < 30);
%!   found(end + 1) = numel (blocks);
%! endfor
%! assert (issorted (found) && found(1) >= 5 && found(end) >= 9);

%!test
%! randn ("state", 10);
%! A = randn (10);
%! [T, B, blocks, condition, bound] = velmar_limit_condition (A, 1);
%! assert (T, eye (10));
%! assert (B, A);
%! assert ({blocks, condition}, {10, 1});
%! assert (isnan (bound));
%! [T, B, blocks, condition, bound] = velmar_limit_condition ([], 10);
%! assert ({size(T), size(B), numel(blocks), condition, bound}, {[0 0], [0 0], 0, 0, 10});

%!test
%! randn ("state", 11);
%! A = randn (20) + 1i * randn (20);
%! [T, B, blocks, condition, bound] = velmar_limit_condition (A, 1e4);
%! assert (condition <= 1e4 && iscomplex (T));
%! [T0, ~, blocks0] = velmar (A, bound);
%! assert (blocks, blocks0);
%! assert (norm (A*T - T*B, 1) / (20 * norm (A, 1) * norm (T, 1) * eps) < 30);
%!error <condition target must be at least 1> velmar_limit_condition (eye (2), 0.5)
%!error <condition target must be a real scalar> velmar_limit_condition (eye (2), "10")
%!error <condition target must be a real scalar> velmar_limit_condition (eye (2), [10 20])
%!error <condition target must be a real scalar> velmar_limit_condition (eye (2), 10+1i)
%!error <condition target must be a real scalar> velmar_limit_condition (eye (2), true)
%!error id=velmar:OutputArguments velmar_limit_condition (ones (2, 3), 10)
%!error <velmar_limit_condition: All matrices must have finite entries> velmar_limit_condition ([1 NaN; 0 1], 10)
