## velmar_modal_coordinates  The modal form of a state-space model (A, B, C, D).
##
##   [Am, Bm, Cm] = velmar_modal_coordinates (A, B, C)
##   [Am, Bm, Cm, Dm, T, blocks] = velmar_modal_coordinates (A, B, C, D)
##   [...] = velmar_modal_coordinates (A, B, C, D, name, value, ...)
##
## For the model x' = A*x + B*u, y = C*x + D*u, the coordinates x = T*z give
## z' = Am*z + Bm*u, y = Cm*z + Dm*u with Am = T \ A * T block diagonal (one
## block per group of modes), Bm = T \ B (a solve with T; the inverse is not
## formed), Cm = C*T and Dm = D unchanged. D may be [] (then Dm is []).
## Real and complex data. Bm or Cm with an entry that doubles cannot hold
## is refused (velmar:UnexpectedFailure), as velmar never returns
## infinities.
##
## T comes from velmar (A) unless an option says otherwise:
##   "bound", X            velmar (A, X)
##   "limit_condition", X  velmar_limit_condition (A, X)
##   "sizes", S            velmar (A, [], S), for a quasi upper triangular A
##   "order", KEY          then the blocks sorted as velmar_order_blocks
##                         sorts them, by KEY ("real", "modulus" or a
##                         function handle)
##   "direction", DIR      "ascend" (default) or "descend" for "order"
## "bound", "limit_condition" and "sizes" exclude one another. blocks is the
## column of Am's block orders.
##
## Shapes: A n-by-n, B n-by-m, C p-by-n, D p-by-m. A mismatch is the error
## velmar:SizeMismatch naming the argument ("B must be 3-by-any (the input
## matrix, one row per state), not 2-by-1"); the errors of velmar for A.
##
## Example
##   A = [0 1 0; -5 -2 1; 0 0 -3];  B = [0; 0; 1];  C = [1 0 0];
##   [Am, Bm, Cm, Dm, T, blocks] = velmar_modal_coordinates (A, B, C, 0);
## gives blocks = [2; 1]: the mode -1 +- 2i in a 2-by-2 block, -3 alone.
##
## The Python package's velmar.modal_coordinates and the velmar command's
## --modal-coordinates do the same.
##
## See also: velmar, velmar_order_blocks, velmar_limit_condition.
function [Am, Bm, Cm, Dm, T, blocks] = velmar_modal_coordinates (A, B, C, D = [], varargin)
  if (nargin < 3 || mod (numel (varargin), 2) != 0)
    print_usage ();
  endif
  me = "velmar_modal_coordinates";
  options = struct ("bound", [], "limit_condition", [], "sizes", [], "order", [],
                    "direction", "ascend");
  given = {};
  for k = 1:2:numel (varargin)
    name = varargin{k};
    if (! ischar (name) || ! isfield (options, name))
      error ("velmar:InputArguments", ["%s: unknown option; the options are \"bound\", ", ...
             "\"limit_condition\", \"sizes\", \"order\" and \"direction\""], me);
    endif
    options.(name) = varargin{k + 1};
    given{end + 1} = name;
  endfor
  splits = {"bound", "limit_condition", "sizes"};
  chosen = splits(ismember (splits, given));
  if (numel (chosen) > 1)
    error ("velmar:InputArguments",
           "%s: \"bound\", \"limit_condition\" and \"sizes\" exclude one another", me);
  elseif (isempty (chosen))
    split = "automatic";
    value = [];
  else
    split = chosen{1};
    value = options.(split);
  endif
  [Am, Bm, Cm, Dm, T, blocks] = __velmar_analysis__ ("modal_coordinates", A, B, C, D, split, value,
                                                     ismember ("order", given), options.order,
                                                     options.direction);
endfunction

%!function check (A, B, C, D, Am, Bm, Cm, Dm, T, blocks)
%!  n = rows (A);
%!  assert (norm (A*T - T*Am, 1) / (n * norm (A, 1) * norm (T, 1) * eps) < 30);
%!  assert (norm (T*Bm - B, 1) / (n * norm (T, 1) * norm (Bm, 1) * eps) < 30);
%!  assert (Cm, C * T);
%!  assert (Dm, D);
%!  at = 0;
%!  for k = 1:numel (blocks)
%!    other = setdiff (1:n, at + (1:blocks(k)));
%!    assert (all (all (Am(at + (1:blocks(k)), other) == 0)));
%!    at += blocks(k);
%!  endfor
%!endfunction

%!test
%! A = [0 1 0; -5 -2 1; 0 0 -3];  B = [0; 0; 1];  C = [1 0 0];
%! [Am, Bm, Cm, Dm, T, blocks] = velmar_modal_coordinates (A, B, C, 0);
%! check (A, B, C, 0, Am, Bm, Cm, Dm, T, blocks);
%! [T0, B0] = velmar (A);
%! assert ({T, Am, blocks}, {T0, B0, [2; 1]});
%! [Am, Bm, Cm, Dm, T, blocks] = velmar_modal_coordinates (A, B, C, [], "order", "real");
%! assert (blocks, [1; 2]);
%! assert (Am(1, 1), -3);
%! check (A, B, C, [], Am, Bm, Cm, Dm, T, blocks);
%! [Am, Bm, Cm, Dm, T, blocks] = velmar_modal_coordinates (A, B, C, [], "limit_condition", 10);
%! [T0, B0, b0] = velmar_limit_condition (A, 10);
%! assert ({T, Am, blocks}, {T0, B0, b0});
%! assert (Bm, T0 \ B);

%!test
%! randn ("state", 12);
%! [~, S] = schur (randn (5) + 1i * randn (5), "complex");
%! B = randn (5, 2) + 1i * randn (5, 2);  C = randn (3, 5);  D = randn (3, 2);
%! [Am, Bm, Cm, Dm, T, blocks] = velmar_modal_coordinates (S, B, C, D, "sizes", [2 3]);
%! assert (iscomplex (Bm) && isequal (blocks, [2; 3]));
%! check (S, B, C, D, Am, Bm, Cm, Dm, T, blocks);

## velmar's own warning of the split comes first under this function's name
## (velmar's call holds it back); turned into an error, it ends the call.
%!test
%! warning ("error", "velmar:InaccurateResult", "local");
%! try
%!   velmar_modal_coordinates ([1 1; 0 1], [1; 1], [1 1], [], "sizes", [1 1]);
%!   err = struct ("identifier", "", "message", "no warning");
%! catch err
%! end_try_catch
%! assert (err.identifier, "velmar:InaccurateResult");
%! assert (err.message, ["velmar_modal_coordinates: Some blocks have common or very close ", ...
%!                       "eigenvalues. Results may be inaccurate."]);

%!error <B must be 3-by-any> velmar_modal_coordinates (eye (3), ones (2, 1), ones (1, 3))
%!error <C must be any-by-3> velmar_modal_coordinates (eye (3), ones (3, 1), ones (1, 2))
%!error <D must be 1-by-2> velmar_modal_coordinates (eye (3), ones (3, 2), ones (1, 3), 1)
%!error <exclude one another> velmar_modal_coordinates (eye (3), ones (3, 1), ones (1, 3), [], "bound", 10, "sizes", [1 2])
%!error <unknown option> velmar_modal_coordinates (eye (3), ones (3, 1), ones (1, 3), [], "bounds", 10)
%!error <the key must be> velmar_modal_coordinates (eye (3), ones (3, 1), ones (1, 3), [], "order", [])
%!error id=velmar:OutputArguments velmar_modal_coordinates (ones (2, 3), ones (2, 1), ones (1, 3))
%!error <condition target must be a real scalar> velmar_modal_coordinates (eye (3), ones (3, 1), ones (1, 3), [], "limit_condition", "10")
%!error <Block sizes must be given as doubles> velmar_modal_coordinates (eye (3), ones (3, 1), ones (1, 3), [], "sizes", int32 ([1 2]))
%!error id=velmar:UnexpectedFailure velmar_modal_coordinates ([1 1; 0 1.001], [1; 1] * 1e308, [1 1], [], "sizes", [1 1])
%!error id=velmar:OutputArguments velmar_modal_coordinates (eye (2), ones (2, 1), ones (1, 2), NaN)
