## An exception of an unexpected kind inside a call, on a worker thread
## (order 200) and on Octave's thread (order 3), becomes an Octave error
## with velmar's identifier; the session goes on and the next call works.
## Run with throwing_zgees.so preloaded, so that every complex automatic
## call throws from inside LAPACK. Exits with status 1 when a check fails.
1;
failures = 0;
for n = [200 3]
  got = "no error";
  try
    velmar (complex (eye (n), ones (n)));
  catch err
    got = sprintf ("[%s] %s", err.identifier, err.message);
  end_try_catch
  expected = "[velmar:UnexpectedFailure] velmar: zgees_ failed (planted by the test)";
  if (! strcmp (got, expected))
    printf ("FAILED: order %d: got %s\n", n, got);
    failures += 1;
  endif
  if (! isequal (velmar ([1 2; 0 3], [], [1 1]), [1 1; 0 1]))
    printf ("FAILED: the call after order %d\n", n);
    failures += 1;
  endif
endfor
printf ("%d failed\n", failures);
exit (failures > 0);
