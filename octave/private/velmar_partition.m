## sizes = velmar_partition (n, blocks, caller)
##
## The diagonal blocks that a block list describes for an n-by-n matrix, as
## the module reads its lists: every element but the first, truncated toward
## zero, zeros skipped, and in front the first block that they leave. A list
## of the automatic mode, which adds up to n, describes itself. A column of
## whole numbers; velmar:SizeMismatch when the list describes no partition.
function sizes = velmar_partition (n, blocks, caller)
  if (! (isnumeric (blocks) || islogical (blocks)) || ! isreal (blocks))
    error ("velmar:SizeMismatch", "%s: blocks must be real numbers", caller);
  endif
  blocks = double (blocks(:));
  bad = sprintf ("%s: blocks does not describe the blocks of a %d-by-%d B", caller, n, n);
  if (any (! isfinite (blocks)) || any (blocks(2:end) <= -1))
    error ("velmar:SizeMismatch", bad);
  endif
  rest = fix (blocks(2:end));
  rest = rest(rest != 0);
  first = n - sum (rest);
  if (first < 0)
    error ("velmar:SizeMismatch", bad);
  endif
  if (first > 0)
    sizes = [first; rest];
  else
    sizes = rest;
  endif
endfunction
