## Soak test of velmar.mex: many calls in one Octave process, mixing
## successful calls in both modes, errors raised after the module has
## allocated its working storage, and warnings, while watching the process's
## resident memory. Octave must reclaim what each call allocates, also when
## an error unwinds it, so after a warm-up the resident size stays flat.
## Exits with status 1 on a wrong result or on growth.
##
## The allowance covers Octave's own small loss (about 80 bytes per call
## that reads a complex input through the split-storage MEX interface, which
## a ten-line MEX file shows as well); losing any of the module's working
## matrices (3 kB and more per call here) would exceed it many times over.
1;

function kb = resident_kb ()
  status = fileread ("/proc/self/status");
  kb = str2double (regexp (status, 'VmRSS:\s*(\d+)', "tokens", "once"){1});
endfunction

kCalls = 25000;
kWarmup = 5000;
kAllowedGrowthKb = 4 * 1024;

randn ("state", 3);
A = randn (20);                          # automatic mode, real
U = triu (randn (20)) + diag (1:20);     # prescribed mode, real
C = triu (randn (20) + 1i * randn (20)) + diag (1:20);  # prescribed, complex
Z = (1 + 1i) * randn (30);               # automatic on complex data: an error after allocation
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
      try
        velmar (Z, 2);
      catch err
        errors += strcmp (err.identifier, "velmar:InputArguments");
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
exit (! ok);
