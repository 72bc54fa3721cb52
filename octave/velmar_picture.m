## velmar_picture  Draw a block diagonalization: the spectrum by block, and log10 |B|.
##
##   velmar_picture (B, blocks)
##   velmar_picture (B, blocks, fig)
##   h = velmar_picture (...)
##
## B and blocks as velmar returns them. Draws into the figure fig (default:
## the current figure, which it clears) two axes: on the left each block's
## eigenvalues (velmar_block_eigenvalues) as one line object of markers in
## the complex plane, in the block's colour, named "block k" (its
## DisplayName, and the tag "velmar block"); on the right log10 |B| as an
## image, with exact zeros white, and each diagonal block outlined in its
## colour. h holds the two axes.
##
## Uses Octave's own plotting, so any graphics toolkit; without a display,
## draw into figure ("visible", "off") and print it, for example
## print (fig, "blocks.svg", "-dsvg") (the gnuplot toolkit needs the gnuplot
## program for printing).
##
## The Python package's velmar.picture and the velmar command's
## --plot FILE.svg draw the same picture.
##
## See also: velmar, velmar_block_eigenvalues, imagesc.
function h = velmar_picture (B, blocks, fig)
  if (nargin < 2 || nargin > 3)
    print_usage ();
  endif
  [values, sizes] = velmar_block_eigenvalues (B, blocks);
  if (nargin < 3)
    fig = gcf ();
  endif
  clf (fig);
  n = rows (B);
  ## Paul Tol's colour-blind-safe palette, as the other hosts use it.
  palette = [68 119 170; 238 102 119; 34 136 51; 204 187 68; 102 204 238; 170 51 119;
             187 187 187] / 255;
  colour = @(k) palette(mod (k - 1, rows (palette)) + 1, :);

  spectrum = subplot (1, 2, 1, "parent", fig);
  hold (spectrum, "on");
  for k = 1:numel (values)
    line (real (values{k}), imag (values{k}), "parent", spectrum, "linestyle", "none",
          "marker", "o", "markersize", 6, "color", [0 0 0], "markerfacecolor", colour (k),
          "displayname", sprintf ("block %d", k), "tag", "velmar block");
  endfor
  everything = vertcat (values{:});
  if (! isempty (everything))
    ## A margin around the eigenvalues, so that none sits on the frame.
    re = [min(real (everything)), max(real (everything))];
    im = [min(imag (everything)), max(imag (everything))];
    pad = 0.08 * max ([diff(re), diff(im), 1e-300 + max(abs ([re im]))]);
    axis (spectrum, [re(1) - pad, re(2) + pad, im(1) - pad, im(2) + pad]);
  endif
  xlabel (spectrum, "real part");
  ylabel (spectrum, "imaginary part");
  title (spectrum, "Eigenvalues by block");
  box (spectrum, "on");
  if (numel (values) > 0 && numel (values) <= 12)
    legend (spectrum, "show", "location", "northeast");
  endif
  hold (spectrum, "off");

  pattern = subplot (1, 2, 2, "parent", fig);
  magnitude = abs (B);
  logs = log10 (magnitude);
  shown = logs(magnitude > 0);
  if (isempty (shown))
    low = 0;  high = 1;
  else
    low = min (shown);  high = max (max (shown), low + 1);
  endif
  ## Exact zeros take the first colour of the map, which is white.
  map = [1 1 1; viridis(255)];
  logs(magnitude == 0) = low - (high - low) / 255;
  imagesc (pattern, [1 n], [1 n], logs, [low - (high - low) / 255, high]);
  colormap (pattern, map);
  colorbar (pattern);
  axis (pattern, "ij");
  starts = cumsum ([0; sizes(1:end-1)]);
  for k = 1:numel (sizes)
    rectangle ("parent", pattern, "position", [starts(k) + 0.5, starts(k) + 0.5, sizes(k), sizes(k)],
               "edgecolor", colour (k), "linewidth", 1.5, "tag", "velmar outline");
  endfor
  title (pattern, "log10 |B|, blocks outlined");
  if (nargout > 0)
    h = [spectrum, pattern];
  endif
endfunction

%!test
%! A = [-5 -1 9 5 -5 -6; -9 3 9 5 -5 -6; -4 -3 8 7 -5 -6;
%!      -5 0 5 8 -5 -6; -2 -2 2 7 -3 -5; -5 0 5 6 -5 -4];
%! [T, B, blocks] = velmar (A);
%! fig = figure ("visible", "off");
%! unwind_protect
%!   h = velmar_picture (B, blocks, fig);
%!   values = velmar_block_eigenvalues (B, blocks);
%!   groups = flipud (findobj (h(1), "tag", "velmar block"));
%!   assert (numel (groups), numel (blocks));
%!   for k = 1:numel (groups)
%!     assert (get (groups(k), "displayname"), sprintf ("block %d", k));
%!     assert (get (groups(k), "xdata")(:), real (values{k}));
%!     assert (get (groups(k), "ydata")(:), imag (values{k}));
%!   endfor
%!   image = findobj (h(2), "type", "image");
%!   data = get (image, "cdata");
%!   assert (data(B != 0), log10 (abs (B(B != 0))), 1e-15);
%!   assert (all (data(B == 0) < min (data(B != 0))));
%!   outlines = flipud (findobj (h(2), "tag", "velmar outline"));
%!   starts = cumsum ([0; blocks(1:end-1)]);
%!   for k = 1:numel (outlines)
%!     x = get (outlines(k), "xdata");
%!     y = get (outlines(k), "ydata");
%!     assert ([min(x(:)) max(x(:)) min(y(:)) max(y(:))],
%!             starts(k) + 0.5 + [0 blocks(k) 0 blocks(k)], 1e-12);
%!   endfor
%!   ## Printing needs a graphics toolkit that can (gnuplot here, without a display).
%!   if (any (strcmp (available_graphics_toolkits (), "gnuplot")) && ! isempty (file_in_path (getenv ("PATH"), "gnuplot")))
%!     file = [tempname() ".svg"];
%!     graphics_toolkit (fig, "gnuplot");
%!     h = velmar_picture (B, blocks, fig);
%!     print (fig, file, "-dsvg");
%!     text = fileread (file);
%!     delete (file);
%!     assert (! isempty (strfind (text, "<svg")));
%!   endif
%! unwind_protect_cleanup
%!   close (fig);
%! end_unwind_protect
