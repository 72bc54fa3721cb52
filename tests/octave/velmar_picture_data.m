## The figures that velmar_picture draws, as the oct-file hands the analysis
## core's picture data to Octave (__velmar_analysis__ ("picture_data", B,
## blocks, max_cells, radius)): the eigenvalues of velmar_block_eigenvalues,
## the cells of log10 |B|, coincident markers, and velmar's errors under
## velmar_picture's name. Exits with status 1 when a check fails.
1;

failures = 0;
function ok = expect (ok, what)
  if (! ok)
    printf ("FAILED: %s\n", what);
  endif
endfunction

B = [-1 2 0 0; -3 -1 0 0; 0 0 -5 0; 0 0 0 -5-1e-12];
blocks = [2; 1; 1];
d = __velmar_analysis__ ("picture_data", B, blocks, 64, 0.01);
[values, sizes] = velmar_block_eigenvalues (B, blocks);
failures += ! expect (isequal (d.sizes, sizes), "the block sizes");
failures += ! expect (isequal (d.values, vertcat (values{:})), "the eigenvalues, bit for bit");
## One cell per entry: log10 |B|, NaN where an entry is exactly zero.
expected = log10 (abs (B));
expected(B == 0) = NaN;
failures += ! expect (isequal (isnan (d.cell_log10), B == 0)
                      && max (abs (d.cell_log10(B != 0) - expected(B != 0))) <= 8 * eps,
                      "the cells of log10 |B|");
failures += ! expect (isequal (d.log10_range, [min(expected(:)), max(expected(:))]), "the range of the cells");
## -5 - 1e-12 lies on -5: one eigenvalue before it within the radius.
failures += ! expect (isequal (d.coincident, [0; 0; 0; 1]), "the coincident markers");
failures += ! expect (all (d.x >= 0 & d.x <= 1 & d.y >= 0 & d.y <= 1), "positions in the unit square");
failures += ! expect (d.real_range(1) < -5 && d.real_range(2) > -1 && d.imag_range(1) < 0
                      && d.imag_range(2) > 0, "the axis ranges around the eigenvalues");
## Fewer cells than rows: each holds the largest |entry| of its part of B.
d = __velmar_analysis__ ("picture_data", B, blocks, 2, 0.01);
failures += ! expect (size (d.cell_log10) == [2 2]
                      && abs (d.cell_log10 - log10 ([3 NaN; NaN 5+1e-12])) <= 8 * eps | isnan (d.cell_log10),
                      "cells of two rows and columns");
d = __velmar_analysis__ ("picture_data", [], [], 64, 0.01);
failures += ! expect (isempty (d.values) && isempty (d.cell_log10) && isequal (d.real_range, [-1 1]),
                      "an empty B");
errors = {
  @() __velmar_analysis__ ("picture_data", B, [1 1 1 1], 64, 0.01), "velmar:SizeMismatch"
  @() __velmar_analysis__ ("picture_data", B, blocks, 64, -1),  "velmar:InputArguments"
  @() __velmar_analysis__ ("picture_data", B, blocks, 0, 0.01), "velmar:InputArguments"
  @() __velmar_analysis__ ("picture_data", B, blocks, "a", 0.01), "velmar:InputArguments"
  @() __velmar_analysis__ ("picture_data", ones (2, 3), 2, 64, 0.01), "velmar:OutputArguments"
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
