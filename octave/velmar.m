## velmar  Block diagonalization of a square matrix by a similarity transformation.
##
##   [T, B, blocks] = velmar (A)
##   [T, B, blocks] = velmar (A, bound)
##   [T, B, blocks] = velmar (A, [], sizes)
##
## Computes a nonsingular T and the block-diagonal B = T \ A * T.
##
## velmar (A) and velmar (A, bound), the automatic mode (real A only):
## A is brought to real Schur form and then split into as many diagonal
## blocks as possible while the condition number of T stays below bound.
## The default bound is 1/sqrt(eps) = 2^26 = 67108864; an empty bound, or
## a bound that is not a double, also means the default. A bound below 1 is
## an error; Inf, and likewise NaN, sets no limit at all.
##
## velmar (A, [], sizes), prescribed block sizes (real or complex A): A
## must already be quasi upper triangular (upper triangular when complex),
## and sizes lists the orders of the diagonal blocks from the top left down.
## The first element is not used: the first block takes whatever the other
## sizes leave. Fractional sizes are truncated toward zero, zero sizes are
## skipped. The second input is not examined in this mode.
##
## Inputs
##   A       square matrix of doubles with finite entries; a sparse matrix is
##           refused like any non-double input: pass full (A)
##   bound   upper bound on the condition number of T (automatic mode)
##   sizes   block sizes, any shape, read in column order (prescribed mode)
##
## Results
##   T       the transformation, n-by-n, real or complex like A; always
##           returned (stored in ans when no result is requested)
##   B       the block-diagonal matrix T \ A * T, n-by-n
##   blocks  the block orders as one column: those found by the automatic
##           mode, or the given sizes unchanged
##
## For complex A the results are complex arrays; when every imaginary part
## is zero, Octave shows them as real values.
##
## Errors (err.identifier; Octave puts "velmar: " before each message):
##   velmar:InputArguments     Too many inputs
##                             Not enough inputs
##                             Upper bound on condition number must be greater than one.
##                             Not supported for complex data yet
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
##
## Warning (lastwarn; silence it with warning ('off', 'velmar:InaccurateResult')):
##   velmar:InaccurateResult   Some blocks have common or very close eigenvalues.
##                             Results may be inaccurate.
##
## Example
##   A = [4 1 0; 0 1 2; 0 -2 1];
##   [T, B, blocks] = velmar (A);
##   norm (A*T - T*B, 1) / (norm (A, 1) * norm (T, 1))

## This file holds the help text of velmar.mex, which Octave calls in its
## place; it runs only when the MEX file is missing from this folder.
function varargout = velmar (varargin)
  error ("velmar:ModuleNotFound",
         "velmar.mex is missing from the folder of velmar.m; rebuild or reinstall velmar");
endfunction
