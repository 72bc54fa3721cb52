## Soak test of velmar.oct: many calls in one Octave process, mixing
## successful calls in both modes, errors raised after the module has
## allocated its working storage, and warnings, while watching the process's
## resident memory. Octave must reclaim what each call allocates, also when
## an error unwinds it, so after a warm-up the resident size stays flat.
## Then each kind of input that Octave must convert before the module can
## read it (a complex matrix, a diagonal matrix, a range) is called alone,
## and its growth is measured on its own: asking Octave for an input's
## dimensions before its data used to lose about 80 bytes per such call
## (2 MB over one phase).
## Exits with status 1 on a wrong result or on growth.
1;

function kb = resident_kb ()
  status = fileread ("/proc/self/status");
  kb = str2double (regexp (status, 'VmRSS:\s*(\d+)', "tokens", "once"){1});
endfunction

kCalls = 25000;
kWarmup = 5000;
kAllowedGrowthKb = 256;  # losing one working matrix per call (3 kB and more) is 60 MB

randn ("state", 3);
A = randn (20);                          # automatic mode, real
U = triu (randn (20)) + diag (1:20);     # prescribed mode, real
C = triu (randn (20) + 1i * randn (20)) + diag (1:20);  # prescribed, complex
Z = (1 + 1i) * randn (30);               # automatic mode, complex
## Eigenvalues 0, 1, 1 + 2^-40 coupled by 2^940, 2^990, 2^50: under an Inf
## bound every step of the complex split is finite but T overflows, an
## error after all of the call's allocations.
O = complex ([0 2^940 2^990; 0 1 2^50; 0 0 1 + 2^-40], 0);
D = triu (ones (20));                    # equal eigenvalues: warnings
[T0, B0] = velmar (A);

errors = 0;
warnings = 0;
wrong = 0;
samples = [];
for k = 1:kCalls
  switch (mod (k, 8))
    case {0, 1}
      [T, B] = velmar (A);
      wrong += ! (isequal (T, T0) && isequal (B, B0));
    case 2
      [T, B, blocks] = velmar (U, [], [5 5 5 5]);
      wrong += ! isequal (blocks, [5; 5; 5; 5]);
    case 3
      [T, B] = velmar (C, [], [10 10]);
      wrong += ! iscomplex (T);
    case 4
      [T, B] = velmar (Z, 2);
      wrong += ! (iscomplex (T) && iscomplex (B));
      try
        velmar (O, Inf);
      catch err
        errors += strcmp (err.identifier, "velmar:UnexpectedFailure");
      end_try_catch
    case 5
      try
        velmar (U + tril (ones (20), -1), [], [10 10]);  # not quasi upper triangular
      catch err
        errors += strcmp (err.identifier, "velmar:OutputArguments");
      end_try_catch
    case 6
      ## Four blocks meet equal eigenvalues: four warnings, captured so that
      ## they do not flood the log.
      lastwarn ("");
      shown = evalc ("[T, B] = velmar (D, [], [4 4 4 4 4]);");
      [~, id] = lastwarn ();
      warnings += strcmp (id, "velmar:InaccurateResult") && numel (strfind (shown, "Some blocks")) == 4;
    case 7
      try
        [a, b, c, d] = velmar (A);
      catch err
        errors += strcmp (err.identifier, "velmar:OutputArguments");
      end_try_catch
  endswitch
  if (mod (k, 2500) == 0)
    samples(end+1) = resident_kb ();
  endif
endfor

at_warmup = samples(kWarmup / 2500);
growth = samples(end) - at_warmup;
printf ("%d calls: %d errors, %d warned calls, %d wrong results\n", kCalls, errors, warnings, wrong);
printf ("resident kB every 2500 calls: %s\n", mat2str (samples));
printf ("growth after %d calls of warm-up: %d kB (allowed %d kB)\n", kWarmup, growth, kAllowedGrowthKb);

ok = wrong == 0 && errors == 3 * kCalls / 8 && warnings == kCalls / 8 && growth <= kAllowedGrowthKb;

## One kind of converted input per phase: the resident size after a
## warm-up and after kPhaseCalls more calls.
kPhaseCalls = 25000;
kPhaseWarmup = 2500;
kPhaseAllowedKb = 256;  # 10 bytes per call; the old loss was about 80
U3 = triu (magic (3));
T3 = velmar (U3, [], [0 1 2]);
phases = {
  "complex matrix",   C,       "complex matrix",   @(x) velmar(x, [], [10 10]),  @(T) iscomplex(T)
  "diagonal matrix",  eye(3),  "diagonal matrix",  @(x) velmar(x),               @(T) isequal(T, eye(3))
  "range",            0:2,     "double_range",     @(x) velmar(U3, [], x),       @(T) isequal(T, T3)
};
for p = 1:rows (phases)
  [what, x, form, call, right] = phases{p, :};
  if (! strcmp (typeinfo (x), form))
    printf ("%s: the input is a %s, not a %s\n", what, typeinfo (x), form);
    ok = false;
    continue;
  endif
  wrong = 0;
  for k = 1:kPhaseWarmup
    wrong += ! right (call (x));
  endfor
  before = resident_kb ();
  for k = 1:kPhaseCalls
    wrong += ! right (call (x));
  endfor
  growth = resident_kb () - before;
  printf ("%s input: growth over %d calls: %d kB (allowed %d kB), %d wrong results\n",
          what, kPhaseCalls, growth, kPhaseAllowedKb, wrong);
  ok = ok && wrong == 0 && growth <= kPhaseAllowedKb;
endfor
exit (! ok);
