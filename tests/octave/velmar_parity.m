## velmar_parity (command)
##
## The analysis functions in Octave against the velmar command (COMMAND,
## the executable of the same build), the analysis core's other host: the
## same T, B and blocks, each block's eigenvalues, the bound of the search,
## Bm and Cm, bit for bit, for velmar_limit_condition,
## velmar_split_by_region, velmar_order_blocks and velmar_modal_coordinates
## on the workflow's 8-by-8 model, a real 200-by-200 and a complex 40-by-40
## matrix. A is handed over in the shortest digits that read back as its
## doubles, and the command writes its results so (--format exact). Exits
## with status 1 when a check fails.
function velmar_parity (command)
  here = fileparts (mfilename ("fullpath"));
  folder = tempname ();
  mkdir (folder);
  unwind_protect
    workflow = load (fullfile (here, "..", "..", "docs", "workflow", "A.txt"));
    randn ("state", 3);
    real_200 = randn (200);
    complex_40 = randn (40) + 1i * randn (40);
    inputs = {"workflow 8x8", workflow; "random 200", real_200; "complex 40", complex_40};
    failures = 0;
    warning ("off", "velmar:InaccurateResult");
    for k = 1:rows (inputs)
      [name, A] = inputs{k, :};
      failures += compare (command, folder, name, A);
    endfor
  unwind_protect_cleanup
    confirm_recursive_rmdir (false, "local");
    rmdir (folder, "s");
  end_unwind_protect
  printf ("%d inputs, %d checks failed\n", rows (inputs), failures);
  exit (failures > 0);
endfunction

function failures = compare (command, folder, name, A)
  n = rows (A);
  failures = 0;
  check = @(ok, what) report (ok, name, what);

  [T, B, blocks, condition, bound] = velmar_limit_condition (A, 1e3);
  got = run_command (command, folder, A, {"--limit-condition", "1e3"});
  failures += check (same_split (T, B, blocks, got), "velmar_limit_condition against --limit-condition");
  failures += check (condition <= 1e3, "the estimate meets the target");
  found = regexp (got.mode, 'bound (\S+) from a search', "tokens", "once");
  if (isempty (found))
    failures += check (isnan (bound) && ! isempty (strfind (got.mode, "no bound meets it")), "no bound");
  else
    failures += check (str2double (found{1}) == bound, "the bound");
  endif

  [T, B, blocks, first] = velmar_split_by_region (A, "left");
  got = run_command (command, folder, A, {"--split-by-region", "left"});
  failures += check (same_split (T, B, blocks, got), "velmar_split_by_region against --split-by-region");
  failures += check (isequal (blocks, [first; n - first]), "the blocks of the separation");

  [T0, B0, blocks0] = velmar (A);
  [T, B, blocks] = velmar_order_blocks (T0, B0, blocks0, "real", "descend");
  got = run_command (command, folder, A, {"--order", "real,descend"});
  failures += check (same_split (T, B, blocks, got), "velmar_order_blocks against --order");

  randn ("state", 1);
  Bin = randn (n, 2);
  Cin = randn (3, n);
  [Am, Bm, Cm, ~, T, blocks] = velmar_modal_coordinates (A, Bin, Cin, [], "order", "modulus");
  got = run_command (command, folder, A, {"--order", "modulus"}, Bin, Cin);
  failures += check (same_split (T, Am, blocks, got), "velmar_modal_coordinates against --modal-coordinates");
  failures += check (same (Bm, got.Bm) && same (Cm, got.Cm), "Bm and Cm");
endfunction

function failed = report (ok, name, what)
  failed = ! ok;
  if (failed)
    printf ("FAILED: %s: %s\n", name, what);
  endif
endfunction

## T, B, blocks and each block's eigenvalues as the command gave them.
function ok = same_split (T, B, blocks, got)
  values = velmar_block_eigenvalues (B, blocks);
  ok = (same (T, got.T) && same (B, got.B) && isequal (blocks, got.blocks(:))
        && numel (values) == numel (got.values)
        && all (cellfun (@(v, w) isequal (complex (v), complex (w)), values, got.values)));
endfunction

## Bit for bit, real or complex alike.
function ok = same (x, y)
  ok = isequal (size (x), size (y)) && isequal (iscomplex (x), iscomplex (y)) && isequal (x, y);
endfunction

function out = run_command (command, folder, A, options, Bin = [], Cin = [])
  run = fullfile (folder, sprintf ("run%d", numel (dir (folder))));
  mkdir (run);
  write_mtx (fullfile (run, "A.mtx"), A);
  arguments = [{"--quiet", "--summary", "--format", "exact", "--output", fullfile(run, "out")}, ...
               options];
  if (! isempty (Bin))
    write_mtx (fullfile (run, "B.mtx"), Bin);
    write_mtx (fullfile (run, "C.mtx"), Cin);
    arguments(end+1:end+2) = {"--modal-coordinates", [fullfile(run, "B.mtx") "," fullfile(run, "C.mtx")]};
  endif
  words = [{command}, arguments, {fullfile(run, "A.mtx")}];
  line = strjoin (strcat ("'", words, "'"), " ");
  [status, text] = system (line);
  if (status != 0)
    error ("velmar_parity: the command failed: %s", text);
  endif
  out.T = read_mtx (fullfile (run, "out", "T.mtx"));
  out.B = read_mtx (fullfile (run, "out", "B.mtx"));
  out.blocks = read_mtx (fullfile (run, "out", "blocks.mtx"));
  if (! isempty (Bin))
    out.Bm = read_mtx (fullfile (run, "out", "Bm.mtx"));
    out.Cm = read_mtx (fullfile (run, "out", "Cm.mtx"));
  endif
  out.values = eigenvalues (text);
  out.mode = regexp (text, '^Mode:[^\n]*', "match", "once", "lineanchors");
endfunction

## A Matrix Market array with the shortest digits that read back as the
## same doubles (%.17g always does).
function write_mtx (file, M)
  f = fopen (file, "w");
  if (iscomplex (M))
    fprintf (f, "%%%%MatrixMarket matrix array complex general\n%d %d\n", rows (M), columns (M));
    fprintf (f, "%.17g %.17g\n", [real(M(:)) imag(M(:))]');
  else
    fprintf (f, "%%%%MatrixMarket matrix array real general\n%d %d\n", rows (M), columns (M));
    fprintf (f, "%.17g\n", M(:));
  endif
  fclose (f);
endfunction

function M = read_mtx (file)
  text = strsplit (fileread (file), "\n");
  text = text(! cellfun (@(l) isempty (l) || l(1) == "%", text));
  shape = sscanf (text{1}, "%d %d");
  entries = cellfun (@(l) str2double (strsplit (strtrim (l), " ")), text(2:end), "UniformOutput", false);
  entries = vertcat (entries{:});
  if (columns (entries) == 2)
    M = reshape (complex (entries(:, 1), entries(:, 2)), shape');
  else
    M = reshape (entries, shape');
  endif
endfunction

## Each block's eigenvalues from the command's summary in exact digits.
function values = eigenvalues (summary)
  text = strsplit (summary, "Eigenvalues of each block"){2};
  text = strsplit (text, "(projector:"){1};
  lines = strsplit (text, "\n");
  text = strjoin (strtrim (lines(2:end)), " ");
  parts = regexp (text, 'block \d+ \(rows? [\d-]+\)\s+projector \S+:', "split")(2:end);
  values = cell (numel (parts), 1);
  for k = 1:numel (parts)
    items = strtrim (strsplit (parts{k}, ","));
    items = items(! cellfun (@isempty, items));
    v = zeros (numel (items), 1);
    for j = 1:numel (items)
      m = regexp (items{j}, '^(\S+)(?: ([+-]) (\S+)i)?$', "tokens", "once");
      v(j) = complex (str2double (m{1}), 0);
      if (numel (m) > 1 && ! isempty (m{2}))
        im = str2double (m{3});
        v(j) = complex (str2double (m{1}), ifelse_sign (m{2}) * im);
      endif
    endfor
    values{k} = v;
  endfor
endfunction

function s = ifelse_sign (text)
  s = 1 - 2 * strcmp (text, "-");
endfunction
