## velmar_limit_condition  The finest automatic split whose cond_1(T) estimate is at most a target.
##
##   [T, B, blocks] = velmar_limit_condition (A, target)
##   [T, B, blocks, condition, bound] = velmar_limit_condition (A, target)
##
## Searches the bound of the automatic mode of velmar for the finest split
## (the most blocks) whose LAPACK estimate of cond (T, 1) stays at or under
## target (a real number of at least 1). A is brought to Schur form once
## (schur, schur (A, "complex") for complex A), and each trial hands that
## form S to velmar with one bound (velmar's Schur decomposition of an
## already triangular S costs a fraction of A's), folds the Schur vectors U
## into T = U*T_S and takes 1/rcond (T). The first trial is the bound =
## target; then the search bisects log (bound) between a bound that met the
## target and one that did not, within 1 and min (2^104, (n*target)^2) (no
## split beyond that can keep cond (T, 1) at the target), until the two are
## within a factor 2 or after 8 trials. Of the trials that met the target
## it returns the one with the most blocks (the smaller estimate among
## equals).
##
## What it guarantees: condition is LAPACK's estimate of cond (T, 1) for the
## returned T (rcond; a lower bound of the true value, usually within a
## factor 3) and is at most target. The search is over the bound, not over
## all splits: another split, which no bound gives, can be finer. When no
## bound meets the target (at bound 1 the estimate is still above it), T is
## eye (n), B is A and blocks is n, with condition 1 and bound NaN.
##
## bound is the bound velmar was given for the returned split. Warnings of
## velmar in the trials that were not chosen are not shown. Complex A needs
## velmar's complex automatic mode.
##
## Errors: those of velmar for A; velmar:InputArguments for a target below
## 1 or not a real number.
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
  me = "velmar_limit_condition";
  if (! (isnumeric (target) && isreal (target) && isscalar (target)) || ! (target >= 1))
    error ("velmar:InputArguments",
           "%s: The condition target must be at least 1 (cond(T) is never below 1).", me);
  endif
  target = double (target);
  if (! isnumeric (A) || issparse (A) || ! isa (A, "double") || ! ismatrix (A)
      || rows (A) != columns (A) || ! all (isfinite (A(:))))
    velmar (A);    # velmar refuses it with its own error
  endif
  A = full (A);
  n = rows (A);
  if (n == 0)
    [T, B, blocks] = velmar (A);
    condition = 0;
    bound = target;
    return;
  endif
  if (iscomplex (A))
    [U, S] = schur (A, "complex");
    S = triu (S);
  else
    [U, S] = schur (A);
    S = triu (S, -1);
  endif
  highest = min (2^104, max (target, (n * target)^2));
  trials = struct ("bound", {}, "T", {}, "B", {}, "blocks", {}, "condition", {}, "warnings", {});

  first = min (target, highest);
  low = [];
  high = [];
  [trials, ok] = trial (trials, U, S, first, target);
  if (ok)
    low = first;
    if (first < highest)
      [trials, ok] = trial (trials, U, S, highest, target);
      if (ok)
        low = highest;
      else
        high = highest;
      endif
    endif
  else
    high = first;
    if (first > 1)
      [trials, ok] = trial (trials, U, S, 1, target);
      if (ok)
        low = 1;
      endif
    endif
  endif
  while (! isempty (low) && ! isempty (high) && high > 2 * low && numel (trials) < 8)
    middle = sqrt (low * high);
    [trials, ok] = trial (trials, U, S, middle, target);
    if (ok)
      low = middle;
    else
      high = middle;
    endif
  endwhile

  good = find ([trials.condition] <= target);
  if (isempty (good))
    T = eye (n);
    B = A;
    blocks = n;
    condition = 1;
    bound = NaN;
    return;
  endif
  ## The most blocks, then the smaller estimate.
  counts = arrayfun (@(x) numel (x.blocks), trials(good));
  conditions = [trials(good).condition];
  [~, best] = sortrows ([-counts(:), conditions(:)]);
  chosen = trials(good(best(1)));
  T = chosen.T;
  B = chosen.B;
  blocks = chosen.blocks;
  condition = chosen.condition;
  bound = chosen.bound;
  for k = 1:rows (chosen.warnings)
    warning (chosen.warnings{k, 1}, "%s", chosen.warnings{k, 2});
  endfor
endfunction

## One trial: velmar on S with the bound, T = U*T_S, 1/rcond (T); velmar's
## warnings are kept with the trial instead of being shown.
function [trials, ok] = trial (trials, U, S, bound, target)
  [message, identifier] = lastwarn ();
  state = warning ("query", "velmar:InaccurateResult");
  warning ("off", "velmar:InaccurateResult");
  lastwarn ("");
  unwind_protect
    [Ts, B, blocks] = velmar (S, bound);
    [text, id] = lastwarn ();
  unwind_protect_cleanup
    warning (state);
  end_unwind_protect
  kept = cell (0, 2);
  if (! isempty (id))
    kept = {id, regexprep(text, "^velmar: ", "")};
  else
    lastwarn (message, identifier);
  endif
  T = U * Ts;
  condition = 1 / rcond (T);
  trials(end + 1) = struct ("bound", bound, "T", T, "B", B, "blocks", blocks,
                            "condition", condition, "warnings", {kept});
  ok = condition <= target;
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

%!test
%! A = graded_pairs ();
%! found = [];
%! for target = [10 1e3 1e5]
%!   [T, B, blocks, condition, bound] = velmar_limit_condition (A, target);
%!   assert (condition <= target && bound >= 1);
%!   assert (condition, 1 / rcond (T));
%!   assert (sum (blocks), 10);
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
## Complex A needs velmar's complex automatic mode; the test waits for it.
%!test
%! try
%!   velmar (1i);
%!   supported = true;
%! catch err
%!   supported = ! strcmp (err.message, "velmar: Not supported for complex data yet");
%! end_try_catch
%! if (supported)
%!   randn ("state", 11);
%!   A = randn (20) + 1i * randn (20);
%!   [T, B, blocks, condition] = velmar_limit_condition (A, 1e4);
%!   assert (condition <= 1e4 && iscomplex (T));
%!   assert (norm (A*T - T*B, 1) / (20 * norm (A, 1) * norm (T, 1) * eps) < 30);
%! endif
%!error <condition target must be at least 1> velmar_limit_condition (eye (2), 0.5)
%!error <condition target must be at least 1> velmar_limit_condition (eye (2), "10")
%!error id=velmar:OutputArguments velmar_limit_condition (ones (2, 3), 10)
%!error <finite entries> velmar_limit_condition ([1 NaN; 0 1], 10)
