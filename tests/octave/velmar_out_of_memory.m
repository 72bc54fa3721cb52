## velmar.oct under an address-space limit: a call whose storage cannot be
## had ends with velmar:OutOfMemory, not with Octave's own allocation error
## (which has no identifier), the session goes on, and the call's memory
## comes back. A call whose peak (which the module reserves before its first
## allocation) does not fit what the limit leaves is refused up front with
## both figures, the call's peak first (at least its working matrix and T,
## two n-by-n matrices) and what can be obtained second (no more than the
## limit leaves); the adapter's own copy of a complex A fails in its
## allocator. The analysis functions refuse their peak up front the same
## way, under their own names. Exits with status 1 when a check fails.
##
## The limit is set on this Octave process with prlimit, a little above the
## size it maps at that moment. The matrices are larger than glibc's largest
## mmap threshold (32 MB), so that each of their blocks is mapped and
## unmapped on its own and the mapped size measures them exactly; it runs
## with MALLOC_ARENA_MAX=1, so that a worker thread's first allocation maps
## no arena of its own between the measure and the call. No call
## under the limit reaches the BLAS: OpenBLAS stops its threads whenever
## the process forks (prlimit runs in a child), starts them again at its
## next threaded call, and when it cannot under a limit it waits forever.
1;

function kb = mapped_kb ()
  status = fileread ("/proc/self/status");
  kb = str2double (regexp (status, 'VmSize:\s*(\d+)', "tokens", "once"){1});
endfunction

## The bytes of a figure of the messages: "12.3 GB", "456 MB", "789 kB",
## "12 bytes".
function b = bytes_of (text)
  [value, unit] = strtok (text);
  b = str2double (value) * struct ("GB", 1e9, "MB", 1e6, "kB", 1e3, "bytes", 1).(strtrim (unit));
endfunction

function set_limit (bytes)
  if (isinf (bytes))
    limit = "unlimited";
  else
    limit = sprintf ("%d", round (bytes));
  endif
  [status, out] = system (sprintf ("prlimit --pid %d --as=%s:", getpid (), limit));
  if (status != 0)
    error ("prlimit failed: %s", out);
  endif
endfunction

n = 2100;
block = n^2 * 8;  # bytes of one real n-by-n matrix: 35 MB
randn ("state", 5);
R = triu (randn (n)) / sqrt (n) + diag (1:n);
C = triu (randn (n) + 1i * randn (n)) / sqrt (n) + diag (1:n);

reserved = "[velmar:OutOfMemory] velmar: Out of memory: the call needs ";
refused = "[velmar:OutOfMemory] velmar: Out of memory.";
analysis = @(name) ["[velmar:OutOfMemory] " name ": Out of memory: the call needs "];
## name, call, room above the mapped size (in blocks), the message's start
cases = {
  "real A, automatic mode: its peak",          @() velmar(R),                 1.5, reserved
  "real A, one block: its peak",               @() velmar(R, [], n),          3.5, reserved
  "complex A: its split copy",                 @() velmar(C, [], [n/2 n/2]),  1.5, refused
  "the conditioning of T: its peak",           @() velmar_conditioning(R, n), 1.5, analysis("velmar_conditioning")
  "a limit on cond(T): its peak",              @() velmar_limit_condition(R, 10), 1.5, analysis("velmar_limit_condition")
  "a complex separation: its peak",            @() velmar_split_by_region(C, "left"), 1.5, analysis("velmar_split_by_region")
};
failures = 0;
for k = 1:rows (cases)
  [what, call, room, expected] = cases{k, :};
  set_limit (Inf);  # the fork stops OpenBLAS's threads before the measure
  before = mapped_kb ();
  got = "no error";
  unwind_protect
    set_limit (before * 1024 + room * block);
    try
      [T, B] = call ();
    catch err
      got = sprintf ("[%s] %s", err.identifier, err.message);
    end_try_catch
  unwind_protect_cleanup
    set_limit (Inf);
  end_unwind_protect
  clear T B
  after = mapped_kb ();
  ok = strncmp (got, expected, numel (expected));
  if (strcmp (expected, reserved))
    figures = regexp (got, 'needs (.+) at its peak, and (.+) can be obtained \(RLIMIT_AS, ', "tokens", "once");
    ok = ok && numel (figures) == 2;
    if (ok)
      peak = bytes_of (figures{1});
      obtainable = bytes_of (figures{2});
      ok = peak >= 2 * block && obtainable < peak && obtainable <= room * block;
    endif
  endif
  ok = ok && (after - before) * 1024 < block / 2;
  ok = ok && isequal (velmar ([1 2; 0 3], [], [1 1]), [1 1; 0 1]);
  if (! ok)
    printf ("FAILED: %s: got %s; mapped %d kB before, %d kB after\n", what, got, before, after);
    failures += 1;
  endif
endfor
printf ("%d cases, %d failed\n", rows (cases), failures);
exit (failures > 0);
