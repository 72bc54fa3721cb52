## The analysis functions given every kind of Octave value in each of their
## argument positions: each call either returns or raises an error with one
## of velmar's identifiers (never one of Octave's own, such as a failed
## conversion, and never a crash of the session). Exits with status 1 when
## a call breaks that.
1;

values = {[], zeros(0, 3), 2, single(eye(2)), int8([1 2]), true(2), "ab", "descend", {1}, ...
          struct("a", 1), @sin, sparse(eye(2)), 1:2, eye(2)(:, [2 1]), diag([1 2]), ...
          ones(2, 2, 2), complex(eye(2), 0), 2i*eye(2), NaN, Inf(2), 1e308*ones(2)};
I = eye (2);  b = [1; 1];  c = [1 1];
## Each call puts the value v in one position of an otherwise valid call.
calls = {
  @(v) velmar_block_eigenvalues (v, 2),            @(v) velmar_block_eigenvalues (I, v)
  @(v) velmar_conditioning (v, 2),                 @(v) velmar_conditioning (I, v)
  @(v) velmar_order_blocks (v, I, [1 1], "real"),  @(v) velmar_order_blocks (I, v, [1 1], "real")
  @(v) velmar_order_blocks (I, I, v, "real"),      @(v) velmar_order_blocks (I, I, [1 1], v)
  @(v) velmar_order_blocks (I, I, [1 1], "real", v), @(v) velmar_limit_condition (v, 10)
  @(v) velmar_limit_condition (I, v),              @(v) velmar_split_by_region (v, "left")
  @(v) velmar_split_by_region (I, v),              @(v) velmar_modal_coordinates (v, b, c)
  @(v) velmar_modal_coordinates (I, v, c),         @(v) velmar_modal_coordinates (I, b, v)
  @(v) velmar_modal_coordinates (I, b, c, v),      @(v) velmar_modal_coordinates (I, b, c, [], "bound", v)
  @(v) velmar_modal_coordinates (I, b, c, [], "sizes", v), @(v) velmar_modal_coordinates (I, b, c, [], "limit_condition", v)
  @(v) velmar_modal_coordinates (I, b, c, [], "order", v), @(v) velmar_modal_coordinates (I, b, c, [], "order", "real", "direction", v)
}(:);
failures = 0;
warning ("off", "velmar:InaccurateResult");
for k = 1:numel (calls)
  for j = 1:numel (values)
    try
      calls{k} (values{j});
    catch err
      if (! strncmp (err.identifier, "velmar:", 7))
        printf ("FAILED: %s with value %d: [%s] %s\n", func2str (calls{k}), j, err.identifier,
                err.message);
        failures += 1;
      endif
    end_try_catch
  endfor
endfor
printf ("%d calls (%d values in %d positions), %d failed\n", numel (calls) * numel (values),
        numel (values), numel (calls), failures);
exit (failures > 0);
