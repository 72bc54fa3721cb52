## velmar in Octave: the error table, both modes on real and complex
## data, and the numerical checks done with Octave's own norm, eig and cond.
## Run with velmar (the oct-file) on the path; exits with status 1 when a check fails.
1;

global failures checks
failures = 0;
checks = 0;
kThreshold = 30;  # the one threshold of every scaled residual ratio

function check (ok, what)
  global failures checks
  checks += 1;
  if (! ok)
    failures += 1;
    printf ("FAILED: %s\n", what);
  endif
endfunction

## Runs f and checks that it raises the identifier and message (the
## oct-file puts "velmar: " before the module's message, as Octave does
## for a built-in function's errors).
function check_error (f, identifier, message, what)
  try
    f ();
    check (false, sprintf ("%s: no error raised", what));
  catch err
    check (strcmp (err.identifier, identifier)
           && strcmp (err.message, ["velmar: " message]),
           sprintf ("%s: got [%s] [%s]", what, err.identifier, err.message));
  end_try_catch
endfunction

## ||A*T - T*B||_1 / (n * ||A||_1 * ||T||_1 * eps)
function r = similarity_residual (A, T, B)
  n = rows (A);
  r = norm (A*T - T*B, 1) / (n * norm (A, 1) * norm (T, 1) * eps);
endfunction

## B = T\A*T recomputed by Octave, against the module's B.
function r = transformation_residual (A, T, B)
  n = rows (A);
  r = norm (T \ A * T - B, 1) / (n * norm (A, 1) * cond (T, 1) * eps);
endfunction

## True when B is exactly zero outside the diagonal blocks of the orders
## in sizes.
function ok = zero_outside_blocks (B, sizes)
  mask = false (size (B));
  start = 1;
  for s = sizes(:)'
    mask(start:start+s-1, start:start+s-1) = true;
    start += s;
  endfor
  ok = start == rows (B) + 1 && all (B(! mask) == 0);
endfunction

## Eigenvalues of the blocks of B, against those of A: the distance of each
## to the nearest eigenvalue of A, scaled like the residuals.
function r = eigenvalue_residual (A, T, B, sizes)
  n = rows (A);
  lambda = eig (A);
  worst = 0;
  start = 1;
  for s = sizes(:)'
    mu = eig (B(start:start+s-1, start:start+s-1));
    for k = 1:numel (mu)
      worst = max (worst, min (abs (lambda - mu(k))));
    endfor
    start += s;
  endfor
  r = worst / (n * norm (A, 1) * cond (T, 1) * eps);
endfunction

## ---- The error table ---------------------------------------------------------
A3 = [1 2 3; 0 4 5; 0 -6 7];  # quasi upper triangular, a 2x2 block at rows 2-3
hessenberg = [1 2 3; 4 5 6; 0 7 8];
square = "A must be a square matrix of doubles";
finite = "All matrices must have finite entries";
errors = {
  @() velmar(1, 2, 3, 4),                 "velmar:InputArguments", "Too many inputs", "four inputs"
  @() fourout(),                          "velmar:OutputArguments", "Too many outputs", "four results"
  @() fourout_fourin(),                   "velmar:InputArguments", "Too many inputs", "four inputs and four results"
  @() velmar(),                           "velmar:InputArguments", "Not enough inputs", "no input"
  @() velmar(single(eye(2))),           "velmar:OutputArguments", square, "single"
  @() velmar(int8(eye(2))),             "velmar:OutputArguments", square, "int8"
  @() velmar(true(2)),                   "velmar:OutputArguments", square, "logical"
  @() velmar("ab"),                       "velmar:OutputArguments", square, "char"
  @() velmar({1}),                        "velmar:OutputArguments", square, "cell"
  @() velmar(struct("a", 1)),            "velmar:OutputArguments", square, "struct"
  @() velmar(sparse(eye(2))),           "velmar:OutputArguments", square, "sparse"
  @() velmar(ones(2, 3)),                "velmar:OutputArguments", square, "2x3"
  @() velmar(ones(2, 2, 2)),             "velmar:OutputArguments", square, "2x2x2"
  ## More elements than 32-bit counts hold: square (a diagonal matrix,
  ## which costs nothing to make) or not, whatever else is wrong with it.
  @() velmar(eye(1e5)),                   "velmar:OutputArguments", "A is too large", "1e5 x 1e5 diagonal"
  @() velmar(eye(1e5), [], [1 2]),        "velmar:OutputArguments", "A is too large", "1e5 x 1e5, prescribed"
  @() velmar(1i * eye(1e5)),              "velmar:OutputArguments", "A is too large", "1e5 x 1e5 complex"
  @() velmar(eye(1e5, 1e5 + 1)),          "velmar:OutputArguments", square, "1e5 x (1e5 + 1)"
  @() velmar(eye(1e5), 1, 2, 3),          "velmar:InputArguments", "Too many inputs", "1e5 x 1e5, four inputs"
  @() velmar([1 Inf; 0 1]),               "velmar:OutputArguments", finite, "Inf"
  @() velmar([1 NaN; 0 1], [], [1 1]),    "velmar:OutputArguments", finite, "NaN, prescribed"
  @() velmar(complex([1 1; 0 1], [0 NaN; 0 0])), "velmar:OutputArguments", finite, "NaN imaginary part"
  @() velmar(hessenberg, [], [1 1 1]),    "velmar:OutputArguments", "A must be quasi upper triangular when block sizes are specified.", "Hessenberg"
  @() velmar(triu(ones(3)) + 1i * [0 0 0; 1 0 0; 0 0 0], [], [1 2]), "velmar:OutputArguments", "A must be quasi upper triangular when block sizes are specified.", "complex with a subdiagonal entry"
  @() velmar(A3, [], [2 1]),              "velmar:SizeMismatch", "Specified block sizes not consistent with shape of A.", "block start inside a 2x2 block"
  @() velmar(eye(3), [], [1 -1]),        "velmar:SizeMismatch", "Specified block sizes not consistent with shape of A.", "negative size"
  @() velmar(eye(3), [], [1 2 2]),       "velmar:SizeMismatch", "Specified block sizes not consistent with shape of A.", "sizes beyond n"
  @() velmar(eye(3), [], [1 NaN]),       "velmar:SizeMismatch", "Specified block sizes not consistent with shape of A.", "NaN size"
  @() velmar(eye(3), [], int8([1 2])),  "velmar:InputArguments", "Block sizes must be given as doubles", "int8 sizes"
  @() velmar(eye(2), 0.999),             "velmar:InputArguments", "Upper bound on condition number must be greater than one.", "bound below 1"
  @() velmar((1+1i) * eye(2), 0.5),      "velmar:InputArguments", "Upper bound on condition number must be greater than one.", "complex, bound below 1"
  @() velmar(complex(eye(2), 0), 0.5),   "velmar:InputArguments", "Upper bound on condition number must be greater than one.", "complex(A, 0), bound below 1"
};

function fourout ()
  [a, b, c, d] = velmar (1);
endfunction
function fourout_fourin ()
  [a, b, c, d] = velmar (1, 2, 3, 4);
endfunction

for k = 1:rows (errors)
  check_error (errors{k, 1}, errors{k, 2}, errors{k, 3}, errors{k, 4});
endfor

## An N-d array is the matrix of its first dimension by the product of the
## others, as the module counts columns: 2 x 1 x 2 is the 2 x 2 [1 3; 2 4].
[T1, B1, b1] = velmar (reshape ([4 1 0 2], 2, 1, 2));
[T2, B2, b2] = velmar ([4 0; 1 2]);
check (isequal ({T1, B1, b1}, {T2, B2, b2}) && isequal (b1, [1; 1]), "2 x 1 x 2 as the 2 x 2 matrix");
[T1, B1] = velmar (reshape ([1 0 2 3], 2, 1, 1, 2), [], [1 1]);
check (isequal (B1, [1 0; 0 3]), "2 x 1 x 1 x 2, prescribed");
## Too large as the bound: ignored (the default bound). As block sizes:
## refused as not consistent with A, or before that as more memory than the
## machine has (the module reserves room for the list's copy, 34 GB here).
[~, ~, b1] = velmar ([1 10; 0 2], eye (1e5));
check (isequal (b1, [1; 1]), "a too-large bound is ignored");
try
  velmar ([1 10; 0 2], [], eye (1e5));
  check (false, "too-large block sizes: no error raised");
catch err
  check (any (strcmp (err.identifier, {"velmar:SizeMismatch", "velmar:OutOfMemory"})),
         sprintf ("too-large block sizes: got [%s] [%s]", err.identifier, err.message));
end_try_catch

## Inputs that are accepted: a bound of exactly 1, a NaN bound, a bound of
## another class or an empty bound (the default), any second input in the
## prescribed mode.
accepted = {
  @() velmar(magic(4), 1), "bound 1"
  @() velmar(magic(4), NaN), "NaN bound"
  @() velmar(magic(4), int8(0)), "int8 bound"
  @() velmar(magic(4), single(0.5)), "single bound"
  @() velmar(magic(4), []), "empty bound"
  @() velmar(triu(magic(4)), "anything", [2 2]), "second input ignored"
};
for k = 1:rows (accepted)
  try
    accepted{k, 1} ();
    check (true, "");
  catch err
    check (false, sprintf ("%s: %s", accepted{k, 2}, err.message));
  end_try_catch
endfor

## ---- The warning ----------------------------------------------------------------
warning ("on", "velmar:InaccurateResult");
lastwarn ("");
printf ("(one velmar:InaccurateResult warning is expected here)\n");
[T, B, blocks] = velmar ([1 1; 0 1], [], [1 1]);
[msg, id] = lastwarn ();
check (strcmp (id, "velmar:InaccurateResult")
       && strcmp (msg, "velmar: Some blocks have common or very close eigenvalues. Results may be inaccurate."),
       "warning identifier and message");
check (isequal (blocks, [1; 1]) && isequal (diag (B), [1; 1]), "results after the warning");
warning ("off", "velmar:InaccurateResult");
lastwarn ("");
velmar ([1 1; 0 1], [], [1 1]);
[msg, id] = lastwarn ();
check (isempty (id), "warning('off', ...) silences the warning");
## Turned into an error, the warning ends the call from inside the module.
warning ("error", "velmar:InaccurateResult");
check_error (@() velmar ([1 1; 0 1], [], [1 1]), "velmar:InaccurateResult",
             "Some blocks have common or very close eigenvalues. Results may be inaccurate.",
             "warning turned into an error");
check (isequal (velmar ([2 1; 0 3], [], [1 1]), [1 1; 0 1]), "next call after it");
warning ("on", "velmar:InaccurateResult");

## ---- Automatic mode ------------------------------------------------------------
randn ("state", 42);
cases = {
  randn(8), "random 8x8"
  randn(1), "1x1"
  [4 1 0; 0 1 2; 0 -2 1], "1x1 and a complex pair"
  [2 1 0 0; 0 2 0 0; 0 0 -1 5; 0 0 0 3], "Jordan cluster"
  randn(30), "random 30x30"
};
for k = 1:rows (cases)
  A = cases{k, 1};
  what = cases{k, 2};
  n = rows (A);
  [T, B, blocks] = velmar (A);
  check (isreal (T) && isreal (B) && isequal (size (T), [n n]) && isequal (size (B), [n n]),
         [what ": real n-by-n results"]);
  check (iscolumn (blocks) && all (blocks >= 1) && all (blocks == fix (blocks))
         && sum (blocks) == n, [what ": block sizes"]);
  check (zero_outside_blocks (B, blocks), [what ": B is zero outside its blocks"]);
  check (similarity_residual (A, T, B) < kThreshold, [what ": A*T - T*B residual"]);
  check (transformation_residual (A, T, B) < kThreshold, [what ": T\\A*T against B"]);
  check (eigenvalue_residual (A, T, B, blocks) < kThreshold, [what ": block eigenvalues"]);
  check (cond (T) < 2^26, [what ": cond(T) under the default bound"]);
endfor

## The Jordan pair stays in one block; a small bound merges more.
[T, B, blocks] = velmar ([2 1 0 0; 0 2 0 0; 0 0 -1 5; 0 0 0 3]);
check (any (blocks == 2), "the defective pair stays together");
A = [1 10; 0 2];  # splitting needs a coupling of 10 in T
[~, ~, separated] = velmar (A);
[~, ~, merged] = velmar (A, 10);
check (isequal (separated, [1; 1]) && isequal (merged, 2),
       "a bound of 10 keeps the pair together, the default splits it");

## ---- Automatic mode, complex A ----------------------------------------------
## ||t_j|| - 1 over the columns of T.
function r = column_norm_deviation (T)
  r = max (abs (sqrt (sum (abs (T) .^ 2, 1)) - 1));
endfunction

randn ("state", 43);
cases = {
  randn(8)+1i*randn(8), "random complex 8x8"
  2-1i, "complex 1x1"
  randn(40)+1i*randn(40), "random complex 40x40"
  triu(ones(5))*(1+1i)+diag(1:5), "complex triangular"
  [2 1 0 0; 0 2 0 0; 0 0 -1 5; 0 0 0 3]*(1-2i), "complex Jordan cluster"
};
for k = 1:rows (cases)
  A = cases{k, 1};
  what = cases{k, 2};
  n = rows (A);
  [T, B, blocks] = velmar (A);
  ## B holds the complex eigenvalues; T narrows to real where its imaginary
  ## parts all come out zero (the 1x1, and the cluster, a real matrix times
  ## a complex scalar).
  check (iscomplex (B) && isequal (size (T), [n n]) && isequal (size (B), [n n]),
         [what ": complex n-by-n results"]);
  check (iscolumn (blocks) && isreal (blocks) && all (blocks >= 1) && all (blocks == fix (blocks))
         && sum (blocks) == n, [what ": block sizes"]);
  check (zero_outside_blocks (B, blocks), [what ": B is zero outside its blocks"]);
  check (isequal (B, triu (B)), [what ": B is upper triangular inside its blocks"]);
  check (similarity_residual (A, T, B) < kThreshold, [what ": A*T - T*B residual"]);
  check (transformation_residual (A, T, B) < kThreshold, [what ": T\A*T against B"]);
  check (eigenvalue_residual (A, T, B, blocks) < kThreshold, [what ": block eigenvalues"]);
  check (column_norm_deviation (T) < 4 * n * eps, [what ": columns of T of unit norm"]);
endfor
[~, ~, blocks] = velmar ([2 1 0 0; 0 2 0 0; 0 0 -1 5; 0 0 0 3] * (1 - 2i));
check (any (blocks == 2), "complex: the defective pair stays together");

## A real matrix given as complex is split in complex arithmetic: its
## conjugate pair, one 2x2 block in the real mode, comes apart.
A = [4 1 0; 0 1 2; 0 -2 1];
[~, ~, real_blocks] = velmar (A);
[T, B, complex_blocks] = velmar (complex (A, 0));
check (isequal (real_blocks, [1; 2]) && isequal (complex_blocks, [1; 1; 1]),
       "complex (A, 0): the conjugate pair splits into two 1x1 blocks");
check (iscomplex (T) && iscomplex (B) && similarity_residual (A, T, B) < kThreshold,
       "complex (A, 0): complex results");
## Results whose imaginary parts are all zero narrow to real, as Octave's
## own results do (schur (complex (A, 0)) is real for real eigenvalues).
[T, B, blocks] = velmar (complex ([2 1; 0 3], 0));
check (isreal (T) && isreal (B) && isequal (blocks, [1; 1])
       && similarity_residual ([2 1; 0 3], T, B) < kThreshold,
       "complex (A, 0) with real results: narrowed to real");

## Result counts: result 1 alone, and ans when none is requested.
A = [4 1 0; 0 1 2; 0 -2 1];
[T3, B3, blocks3] = velmar (A);
T1 = velmar (A);
check (isequal (T1, T3), "one result gives the same T");
velmar (A);
check (isequal (ans, T3), "no result requested: T goes to ans");

## ---- Prescribed block sizes ----------------------------------------------------
function check_prescribed (A, sizes, what)
  kThreshold = 30;  # functions do not see the script's variables
  [T, B, blocks] = velmar (A, [], sizes);
  n = rows (A);
  effective = [n - sum(fix (sizes(2:end))), fix(sizes(2:end)(:)')];
  effective = effective(effective > 0);
  check (isequal (blocks, sizes(:)), [what ": result 3 is the list as given"]);
  check (iscomplex (A) == iscomplex (T) && iscomplex (A) == iscomplex (B),
         [what ": results complex like A"]);
  check (zero_outside_blocks (B, effective), [what ": B zero outside the blocks"]);
  start = 1;
  same = true;
  for s = effective
    r = start:start+s-1;
    same = same && isequal (B(r, r), A(r, r)) && isequal (T(r, r), eye (s));
    start += s;
  endfor
  check (same, [what ": B keeps A's diagonal blocks, T has identity blocks"]);
  check (isequal (T, triu (T)), [what ": T is upper triangular"]);
  check (similarity_residual (A, T, B) < kThreshold, [what ": A*T - T*B residual"]);
  check (transformation_residual (A, T, B) < kThreshold, [what ": T\\A*T against B"]);
endfunction

randn ("state", 7);
R = triu (randn (6)) + diag (1:6);
Q = R; Q(4, 3) = 0.5; Q(3, 4) = -2;  # a 2x2 block at rows 3-4
C = triu (randn (5) + 1i * randn (5)) + diag (1:5);
check_prescribed (R, [2 3 1], "real upper triangular");
check_prescribed (Q, [2 2 2], "real quasi upper triangular");
check_prescribed (Q, [9 2 2], "first size as given");
check_prescribed (R, [2.7 0.4 3 0], "fractional and zero sizes");
check_prescribed (C, [1 2 2], "complex upper triangular");
check_prescribed (C, [1; 2; 2], "complex, column list");

[Trow, Brow] = velmar (Q, [], [2 2 2]);
[Tmat, Bmat, bm] = velmar (Q, [], [2 2; 2 0]);
check (isequal (Trow, Tmat) && isequal (Brow, Bmat) && isequal (bm, [2; 2; 2; 0]),
       "a 2x2 matrix of sizes acts as the list in column order");

## Octave narrows complex results whose imaginary parts are all zero.
[T, B] = velmar (complex ([1 2; 0 3]), [], [1 1]);
check (isreal (T) && isreal (B) && isequal (B, [1 0; 0 3]), "zero imaginary parts narrow to real");

## Empty A.
[T, B, blocks] = velmar (zeros (0), [], []);
check (isempty (T) && isempty (B) && isequal (size (blocks), [0 1]), "empty A, prescribed");
[T, B, blocks] = velmar (zeros (0));
check (isequal (size (T), [0 0]) && isequal (size (B), [0 0]) && isequal (size (blocks), [0 1]),
       "empty A, automatic");

printf ("%d checks, %d failed\n", checks, failures);
exit (failures > 0);
