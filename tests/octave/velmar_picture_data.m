## The figures that velmar_picture draws, as the oct-file hands the analysis
## core's picture data to Octave (__velmar_analysis__ ("picture_data", B,
## blocks)): every field of the core's data in Octave's shapes, the members
## of the coincident groups counted from 1, and velmar's errors under
## velmar_picture's name. The rules of the data are the core's, tested in
## tests/analysis. Exits with status 1 when a check fails.
1;

failures = 0;
function ok = expect (ok, what)
  if (! ok)
    printf ("FAILED: %s\n", what);
  endif
endfunction

B = [-1 2 0 0; -3 -1 0 0; 0 0 -5 0; 0 0 0 -5-1e-12];
blocks = [2; 1; 1];
d = __velmar_analysis__ ("picture_data", B, blocks);
[values, sizes] = velmar_block_eigenvalues (B, blocks);
failures += ! expect (isequal (d.sizes, sizes), "the block sizes");
failures += ! expect (isequal (d.values, vertcat (values{:})), "the eigenvalues, bit for bit");
failures += ! expect (d.unit_exponent == 0 && isequal (d.x, real (d.values))
                      && isequal (d.y, imag (d.values)), "the positions in the unit 1");
failures += ! expect (size (d.real_range) == [1 2] && d.real_range(1) < -5 && d.real_range(2) > -1
                      && size (d.imag_range) == [1 2] && d.imag_range(1) < -sqrt (6)
                      && d.imag_range(2) > sqrt (6), "the axis ranges around the eigenvalues");
## -5 and -5 - 1e-12 are one group: members 3 and 4, counted from 1.
failures += ! expect (isstruct (d.coincident) && size (d.coincident) == [1 1]
                      && isequal (d.coincident.members, [3; 4])
                      && abs (d.coincident.x + 5) < 1e-11 && d.coincident.y == 0,
                      "the coincident group");
failures += ! expect (d.not_finite == 0 && strcmp (d.note, ""), "nothing left out");
failures += ! expect (strcmp (d.title, "velmar: 3 blocks of a 4-by-4 matrix"), "the title");
failures += ! expect (isequal (d.ticks, 1:4), "the ticks, a row");
## One cell per entry: log10 |B|, NaN where an entry is exactly zero.
expected = log10 (abs (B));
expected(B == 0) = NaN;
failures += ! expect (isequal (isnan (d.cell_log10), B == 0)
                      && max (abs (d.cell_log10(B != 0) - expected(B != 0))) <= 8 * eps,
                      "the cells of log10 |B|");
failures += ! expect (isequal (d.log10_range, [0, max(expected(:))]), "the colour range of the cells");
## No groups: a 0-by-1 struct array with the fields.
d = __velmar_analysis__ ("picture_data", diag ([1 5]), [1 1]);
failures += ! expect (isstruct (d.coincident) && size (d.coincident) == [0 1]
                      && all (isfield (d.coincident, {"x", "y", "members"})), "no groups");
d = __velmar_analysis__ ("picture_data", [], []);
failures += ! expect (isempty (d.values) && isempty (d.cell_log10) && isequal (d.real_range, [-1 1])
                      && strcmp (d.note, "no eigenvalues") && isempty (d.ticks), "an empty B");
## Above order 128: the hosts' 128 cells.
d = __velmar_analysis__ ("picture_data", eye (300), 300);
failures += ! expect (size (d.cell_log10) == [128 128] && d.cell_log10(1) == 0
                      && isequal (d.log10_range, [0 1]), "128 cells for order 300");
errors = {
  @() __velmar_analysis__ ("picture_data", B, [1 1 1 1]), "velmar:SizeMismatch"
  @() __velmar_analysis__ ("picture_data", B, [1 3]), "velmar:SizeMismatch"
  @() __velmar_analysis__ ("picture_data", ones (2, 3), 2), "velmar:OutputArguments"
};
for k = 1:rows (errors)
  try
    errors{k, 1} ();
    got = "no error";
  catch err
    got = sprintf ("[%s] %s", err.identifier, err.message);
  end_try_catch
  failures += ! expect (strncmp (got, ["[" errors{k, 2} "] velmar_picture: "], numel (errors{k, 2}) + 19),
                        sprintf ("error %d: got %s", k, got));
endfor
printf ("picture data: %d failed\n", failures);
exit (failures > 0);
