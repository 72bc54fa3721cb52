## velmar against every kind of Octave value in every input position.
##
##   velmar_classes ()        runs the cases in child Octave processes and
##                            exits with status 1 when a case fails or ends
##                            its process
##   velmar_classes (first)   the child: runs the cases from number first on
##
## A call that ends the Octave process (an abort inside the oct-file or
## Octave's own value handling cannot be caught) must show as a failed
## case, not as a dead run: the parent starts a child that runs the cases
## in order, and when the child dies it names the case that was running
## and starts a new child after it.
##
## What each case expects: a value of the double class, in any of Octave's
## internal forms (range, diagonal, permutation, complex), is answered
## exactly as the plain full matrix with the same entries; a value of any
## other class, or a sparse one, is refused as A, ignored as the bound and
## as the second input of the prescribed mode, refused as the block sizes;
## a fourth input is always too many. velmar must be on the path.
function velmar_classes (first)
  if (nargin == 0)
    exit (run_children ());
  endif
  exit (run_cases (first));
endfunction

## name, value, typeinfo of the value (the internal form under test), and
## for the double class the plain full matrix equal to it ({} otherwise).
function v = test_values ()
  [~, ~, P] = lu (magic (3));
  state = warning ("off", "Octave:legacy-function");
  legacy = inline ("x");  # an old-style class object, without a class folder
  warning (state);
  v = {
    "function handle",          @sin,                 "function handle",          {}
    "anonymous function",       @(x) x,               "function handle",          {}
    "classdef object",          containers.Map(),     "object",                   {}
    "old-style object",         legacy,               "class",                    {}
    "cell",                     {1},                  "cell",                     {}
    "empty cell",               {},                   "cell",                     {}
    "struct",                   struct("a", 1),       "scalar struct",            {}
    "empty struct",             struct([]),           "struct",                   {}
    "char",                     "ab",                 "string",                   {}
    "single-quoted char",       'a',                  "sq_string",                {}
    "empty char",               "",                   "string",                   {}
    "bool value",               true,                 "bool",                     {}
    "logical",                  true(2),              "bool matrix",              {}
    "empty logical",            logical([]),          "bool matrix",              {}
    "int8",                     int8(eye(2)),         "int8 matrix",              {}
    "uint64 value",             uint64(3),            "uint64 scalar",            {}
    "empty int32",              int32([]),            "int32 matrix",             {}
    "single",                   single([1 2; 3 4]),   "float matrix",             {}
    "single diagonal matrix",   single(eye(2)),       "float diagonal matrix",    {}
    "complex single",           single([1i 0; 0 2]),  "float complex matrix",     {}
    "empty single",             single([]),           "float matrix",             {}
    "sparse",                   sparse(eye(2)),       "sparse matrix",            {}
    "complex sparse",           sparse([1i 0; 0 2]),  "sparse complex matrix",    {}
    "sparse logical",           sparse(true(2)),      "sparse bool matrix",       {}
    "empty sparse",             sparse(0, 0),         "sparse matrix",            {}
    "range",                    0:2,                  "double_range",             {[0 1 2]}
    "descending range",         3:-1:1,               "double_range",             {[3 2 1]}
    "diagonal matrix",          eye(3),               "diagonal matrix",          {[1 0 0; 0 1 0; 0 0 1]}
    "complex diagonal matrix",  diag([1i 2]),         "complex diagonal matrix",  {[1i 0; 0 2]}
    "permutation matrix",       P,                    "permutation matrix",       {[1 0 0; 0 0 1; 0 1 0]}
    "double value",             2,                    "scalar",                   {2}
    "complex value",            2i,                   "complex scalar",           {2i}
    "complex matrix",           [1+2i 3; 0 4],        "complex matrix",           {[1+2i 3; 0 4]}
    "N-d array",                ones(2, 2, 2),        "matrix",                   {ones(2, 2, 2)}
    "empty",                    zeros(0),             "matrix",                   {zeros(0)}
    "empty 0x3",                zeros(0, 3),          "matrix",                   {zeros(0, 3)}
  };
endfunction

## name, call; each call asks for three results.
function p = test_positions ()
  U = [1 2 3; 0 4 5; 0 0 6];
  p = {
    "A",                      @(x) velmar(x)
    "A, prescribed mode",     @(x) velmar(x, [], [])
    "bound",                  @(x) velmar([1 10; 0 2], x)
    "block sizes",            @(x) velmar(U, [], x)
    "ignored second input",   @(x) velmar(U, x, [1 1 1])
    "fourth input",           @(x) velmar(1, [], 1, x)
  };
endfunction

## What a call of a value that is not a full double must give, by position:
## the error, or the call whose results it must equal.
function r = expected_for_other_class (position)
  U = [1 2 3; 0 4 5; 0 0 6];
  square = {"error", "velmar:OutputArguments", "velmar: A must be a square matrix of doubles"};
  switch (position)
    case {1, 2}
      r = square;
    case 3
      r = outcome (@(~) velmar ([1 10; 0 2]), []);  # the default bound
    case 4
      r = {"error", "velmar:InputArguments", "velmar: Block sizes must be given as doubles"};
    case 5
      r = outcome (@(~) velmar (U, [], [1 1 1]), []);
    case 6
      r = {"error", "velmar:InputArguments", "velmar: Too many inputs"};
  endswitch
endfunction

function r = outcome (f, x)
  try
    [T, B, blocks] = f (x);
    r = {"ok", T, B, blocks};
  catch err
    r = {"error", err.identifier, err.message};
  end_try_catch
endfunction

function s = describe (r)
  if (strcmp (r{1}, "ok"))
    s = sprintf ("T = %s, B = %s, blocks = %s", mat2str (r{2}, 4), mat2str (r{3}, 4),
                 mat2str (r{4}));
  else
    s = sprintf ("[%s] %s", r{2}, r{3});
  endif
endfunction

function status = run_cases (first)
  values = test_values ();
  positions = test_positions ();
  failures = 0;
  warning ("off", "velmar:InaccurateResult");
  for k = first:rows (values) * rows (positions)
    [v, p] = ind2sub ([rows(values), rows(positions)], k);
    printf ("begin %d\n", k);
    fflush (stdout);
    x = values{v, 2};
    if (! strcmp (typeinfo (x), values{v, 3}))
      printf ("FAILED: %s is a %s, not a %s: the case tests nothing\n", values{v, 1},
              typeinfo (x), values{v, 3});
      failures += 1;
      continue;
    endif
    got = outcome (positions{p, 2}, x);
    if (isempty (values{v, 4}))
      wanted = expected_for_other_class (p);
    else
      wanted = outcome (positions{p, 2}, values{v, 4}{1});
    endif
    if (! isequal (got, wanted))
      printf ("FAILED: %s as %s: got %s, expected %s\n", values{v, 1}, positions{p, 1},
              describe (got), describe (wanted));
      failures += 1;
    endif
  endfor
  printf ("finished\n");
  status = failures > 0;
endfunction

function status = run_children ()
  values = test_values ();
  positions = test_positions ();
  count = rows (values) * rows (positions);
  octave = fullfile (__octave_config_info__ ("bindir"), "octave-cli");
  here = fileparts (mfilename ("fullpath"));
  module = fileparts (which ("velmar"));
  failures = 0;
  first = 1;
  while (first <= count)
    command = sprintf (["'%s' --norc --quiet --no-window-system --path '%s' --path '%s'", ...
                        " --eval 'velmar_classes (%d)' 2>&1"], octave, module, here, first);
    [code, out] = system (command);
    lines = strsplit (out, "\n");
    failed = lines(strncmp (lines, "FAILED", 6));
    printf ("%s\n", failed{:});
    failures += numel (failed);
    if (any (strcmp (lines, "finished")))
      break;
    endif
    begun = regexp (out, 'begin (\d+)\n', "tokens");
    if (isempty (begun))
      printf ("FAILED: the child Octave process did not start the cases (status %d):\n%s\n",
              code, out);
      failures += 1;
      break;
    endif
    k = str2double (begun{end}{1});
    [v, p] = ind2sub ([rows(values), rows(positions)], k);
    printf ("FAILED: %s as %s ended the Octave process (status %d)\n", values{v, 1},
            positions{p, 1}, code);
    failures += 1;
    first = k + 1;
  endwhile
  printf ("%d cases (%d values in %d positions), %d failed\n", count, rows (values),
          rows (positions), failures);
  status = failures > 0;
endfunction
