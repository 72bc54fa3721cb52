## M = velmar_check_matrix (M, name, caller)
##
## M as the analysis functions take it: a full square matrix of doubles
## (ranges, diagonal and permutation matrices become full) with finite
## entries; the errors name the argument and the calling function.
function M = velmar_check_matrix (M, name, caller)
  if (! isnumeric (M) || issparse (M) || ! isa (M, "double") || ndims (M) != 2
      || rows (M) != columns (M))
    error ("velmar:OutputArguments", "%s: %s must be a square matrix of doubles", caller, name);
  endif
  M = full (M);
  if (! all (isfinite (M(:))))
    error ("velmar:OutputArguments", "%s: All matrices must have finite entries", caller);
  endif
endfunction
