## velmar_picture  Draw a block diagonalization: the spectrum by block, and log10 |B|.
##
##   velmar_picture (B, blocks)
##   velmar_picture (B, blocks, fig)
##   h = velmar_picture (...)
##
## B and blocks as velmar returns them. Draws into the figure fig (default:
## the current figure, which it clears and sizes to 10 by 4.4 inches) a
## title and two axes. On the left each block's eigenvalues
## (velmar_block_eigenvalues) are one line object of hollow markers in the
## complex plane, in the block's colour and marker shape, named "block k"
## (its DisplayName, and the tag "velmar block"); eigenvalues that fall on
## one point of the picture (within 1/200 of both axis ranges) get a ring
## (tag "velmar coincident") and their count; the legend sits outside the
## axes. Very large or very small eigenvalues are drawn in units of a power
## of ten, shown in the axis labels; eigenvalues that are not finite are
## counted in a note, not drawn. On the right log10 |B| is drawn cell by
## cell, one patch face per cell holding a nonzero entry (tag "velmar
## cells"; a B of order above 128 in 128-by-128 cells, each showing its
## largest entry), with exact zeros white, each diagonal block outlined in
## its colour and integer row and column ticks. An empty B gives empty
## panels. h holds the two axes.
##
## Uses Octave's own plotting, so any graphics toolkit; without a display,
## draw into figure ("visible", "off") and print it, for example
## print (fig, "blocks.svg", "-dsvg") (the gnuplot toolkit needs the gnuplot
## program for printing).
##
## What is drawn where (the unit of the axes and the positions in it, the
## axis ranges, the groups of coincident eigenvalues, the cells of |B| and
## their colour range, the ticks, the title and the note) is the analysis
## core's picture data, which the Python package's velmar.picture and the
## velmar command's --plot FILE.svg draw too; this function only draws it.
##
## See also: velmar, velmar_block_eigenvalues, patch.
function h = velmar_picture (B, blocks, fig)
  if (nargin < 2 || nargin > 3)
    print_usage ();
  endif
  d = __velmar_analysis__ ("picture_data", B, blocks);
  sizes = d.sizes;
  if (nargin < 3)
    fig = gcf ();
  endif
  clf (fig);
  ## The layout of the command's picture: 1000 by 440 points.
  position = get (fig, "position");
  set (fig, "position", [position(1:2) 1000 440], "paperunits", "inches",
       "paperposition", [0 0 10 4.4], "color", [1 1 1]);
  n = rows (B);
  ## Paul Tol's colour-blind-safe palette and six marker shapes, as the
  ## other hosts use them: no two of the first 42 blocks look alike, and
  ## hollow markers of different shapes at one point stay visible.
  palette = [68 119 170; 238 102 119; 34 136 51; 204 187 68; 102 204 238; 170 51 119;
             187 187 187] / 255;
  colour = @(k) palette(mod (k - 1, rows (palette)) + 1, :);
  shapes = {"o", "s", "d", "^", "v", "x"};
  shape = @(k) shapes{mod (k - 1, numel (shapes)) + 1};

  frame = axes ("parent", fig, "position", [0 0 1 1], "visible", "off",
                "xlim", [0 1], "ylim", [0 1], "tag", "velmar title");
  text (0.5, 0.95, d.title, "parent", frame, "fontsize", 13,
        "horizontalalignment", "center", "verticalalignment", "middle");

  ## ---- The spectrum ----
  spectrum = axes ("parent", fig, "position", [0.095 0.15 0.31 0.66], "box", "on");
  hold (spectrum, "on");
  e = d.unit_exponent;
  limits = [d.real_range, d.imag_range];
  style = @(k) {"linestyle", "none", "marker", shape(k), "markersize", 7, "color", colour(k), ...
                "markeredgecolor", colour(k), "markerfacecolor", "none", "linewidth", 1.4, ...
                "displayname", sprintf("block %d", k)};
  starts = cumsum ([0; sizes(1:end-1)]);
  for k = 1:numel (sizes)
    at = starts(k) + (1:sizes(k))';
    at = at(! isnan (d.x(at)));         # not finite: not drawn
    if (isempty (at))
      ## Nothing to draw: a point at NaN (the gnuplot toolkit does not come
      ## back from printing an empty line object among these).
      xy = [NaN NaN];
    else
      xy = [d.x(at), d.y(at)];
    endif
    line (xy(:, 1), xy(:, 2), "parent", spectrum, style (k){:}, "tag", "velmar block");
  endfor
  groups = d.coincident;
  if (! isempty (groups))
    centres = [[groups.x]', [groups.y]'];
    line (centres(:, 1), centres(:, 2), "parent", spectrum, "linestyle", "none", "marker", "o",
          "markersize", 16, "color", [0 0 0], "linewidth", 0.8, "tag", "velmar coincident");
    for g = 1:numel (groups)
      text (centres(g, 1) + diff (limits(1:2)) / 60, centres(g, 2) + diff (limits(3:4)) / 30,
            sprintf ("\xC3\x97%d", numel (groups(g).members)), "parent", spectrum, "fontsize", 9,
            "tag", "velmar coincident count");
    endfor
  endif
  if (d.not_finite > 0)
    text (0.02, 0.04, d.note, "parent", spectrum, "units", "normalized", "fontsize", 9,
          "tag", "velmar note");
  elseif (! isempty (d.note))
    text (0.5, 0.5, d.note, "parent", spectrum, "units", "normalized",
          "horizontalalignment", "center", "color", [0.4 0.4 0.4], "tag", "velmar note");
  endif
  line (limits(1:2), [0 0], "parent", spectrum, "color", [0.6 0.6 0.6], "linewidth", 0.5,
        "handlevisibility", "off");
  line ([0 0], limits(3:4), "parent", spectrum, "color", [0.6 0.6 0.6], "linewidth", 0.5,
        "handlevisibility", "off");
  axis (spectrum, limits);
  if (e == 0)
    unit = "";
  else
    unit = sprintf (" (\\times10^{%d})", e);
  endif
  xlabel (spectrum, ["real part" unit]);
  ylabel (spectrum, ["imaginary part" unit]);
  title (spectrum, "Eigenvalues by block", "fontweight", "normal");
  hold (spectrum, "off");
  if (numel (sizes) > 0 && numel (sizes) <= 12)
    ## The legend outside the spectrum, clear of the markers: the legend of
    ## an axes of its own on the right, which holds only the legend's
    ## samples (a legend "outside" its axes would move them, and the
    ## gnuplot toolkit then loses the axis label).
    key = axes ("parent", fig, "position", [0.415 0.15 0.17 0.66], "visible", "off",
                "xlim", [0 1], "ylim", [0 1], "tag", "velmar legend");
    samples = zeros (1, 0);
    for k = 1:numel (sizes)
      samples(end+1) = line (NaN, NaN, "parent", key, style (k){:});
    endfor
    if (! isempty (groups))
      samples(end+1) = line (NaN, NaN, "parent", key, "linestyle", "none", "marker", "o",
                             "markersize", 11, "color", [0 0 0], "linewidth", 0.8,
                             "displayname", "coincident");
    endif
    set (legend (key, samples, "location", "northwest"), "fontsize", 9);
  endif

  ## ---- log10 |B| ----
  place = [0.635 0.15 0.273 0.62];   # square on the 10 by 4.4 inch figure
  pattern = axes ("parent", fig, "position", place, "box", "on");
  ## The data's cells, each over n/cells rows and columns, one face per cell
  ## holding a nonzero entry, coloured flat by its log10: no smoothing, and
  ## exact zeros stay blank.
  per = max (n, 1) / max (rows (d.cell_log10), 1);   # entries per cell
  drawn = ! isnan (d.cell_log10);
  [ci, cj] = find (drawn);
  logs = d.cell_log10(drawn);
  x0 = (cj - 1) * per + 0.5;  x1 = cj * per + 0.5;
  y0 = (ci - 1) * per + 0.5;  y1 = ci * per + 0.5;
  m = numel (logs);
  if (m > 0)
    vertices = [x0 y0; x1 y0; x1 y1; x0 y1];
    faces = reshape (1:4*m, m, 4);
    patch ("parent", pattern, "faces", faces, "vertices", vertices, "facevertexcdata", logs(:),
           "facecolor", "flat", "edgecolor", "none", "cdatamapping", "scaled",
           "tag", "velmar cells");
  endif
  ## The outlines, one line object per colour of the palette, each drawing
  ## the squares of its blocks (a few objects, so that hundreds of blocks
  ## draw fast).
  s0 = starts + 0.5;
  s1 = s0 + sizes;
  for c = 1:min (rows (palette), numel (sizes))
    k = c:rows (palette):numel (sizes);
    gap = NaN (size (k));
    line (reshape ([s0(k) s1(k) s1(k) s0(k) s0(k) gap(:)]', [], 1),
          reshape ([s0(k) s0(k) s1(k) s1(k) s0(k) gap(:)]', [], 1), "parent", pattern,
          "color", palette(c, :), "linewidth", 1.5, "tag", "velmar outline");
  endfor
  set (pattern, "ydir", "reverse", "xlim", [0.5, max(n, 1) + 0.5],
       "ylim", [0.5, max(n, 1) + 0.5], "xtick", d.ticks, "ytick", d.ticks, "layer", "top");
  colormap (pattern, viridis (256));
  caxis (pattern, d.log10_range);
  title (pattern, "log10 |B|, blocks outlined", "fontweight", "normal");
  bar = colorbar (pattern);
  set (pattern, "position", place);
  set (bar, "position", [place(1) + place(3) + 0.015, place(2), 0.015, place(4)]);
  if (nargout > 0)
    h = [spectrum, pattern];
  endif
endfunction

%!shared A
%! A = [-5 -1 9 5 -5 -6; -9 3 9 5 -5 -6; -4 -3 8 7 -5 -6;
%!      -5 0 5 8 -5 -6; -2 -2 2 7 -3 -5; -5 0 5 6 -5 -4];

## The drawing follows the analysis core's picture data: a line object of
## hollow markers per block at the data's positions, a ring per coincident
## group with its count, one flat face per cell, an outline per block, the
## data's ticks and title.
%!test
%! [T, B, blocks] = velmar (A);
%! d = __velmar_analysis__ ("picture_data", B, blocks);
%! fig = figure ("visible", "off");
%! unwind_protect
%!   h = velmar_picture (B, blocks, fig);
%!   groups = flipud (findobj (h(1), "tag", "velmar block"));
%!   assert (numel (groups), numel (blocks));
%!   markers = {};
%!   starts = cumsum ([0; blocks(1:end-1)]);
%!   for k = 1:numel (groups)
%!     at = starts(k) + (1:blocks(k));
%!     assert (get (groups(k), "displayname"), sprintf ("block %d", k));
%!     assert (get (groups(k), "xdata")(:), d.x(at));
%!     assert (get (groups(k), "ydata")(:), d.y(at));
%!     assert (get (groups(k), "markerfacecolor"), "none");
%!     markers{k} = get (groups(k), "marker");
%!   endfor
%!   assert (numel (unique (markers)), numel (groups));
%!   ## The last block's double eigenvalue 2, split by rounding into 2 +- 1e-8i:
%!   ## the data's one group, ringed and counted.
%!   assert (numel (d.coincident), 1);
%!   ring = findobj (h(1), "tag", "velmar coincident");
%!   assert ([get(ring, "xdata"), get(ring, "ydata")], [d.coincident.x, d.coincident.y]);
%!   assert (get (findobj (h(1), "tag", "velmar coincident count"), "string"),
%!           sprintf ("\xC3\x97%d", numel (d.coincident.members)));
%!   assert (axis (h(1)), [d.real_range, d.imag_range]);
%!   ## The legend outside the spectrum's axes, in one of its own on the right.
%!   key = findobj (fig, "tag", "velmar legend");
%!   assert (get (findall (fig, "tag", "legend"), "string"),
%!           [arrayfun(@(k) sprintf("block %d", k), 1:numel (blocks), "uniformoutput", false), ...
%!            {"coincident"}]);
%!   assert (get (key, "position")(1) >= [1 0 1 0] * get (h(1), "position")(:));
%!   ## |B| cell by cell: one flat face per nonzero entry at its row and column.
%!   cells = findobj (h(2), "tag", "velmar cells");
%!   assert (get (cells, "facecolor"), "flat");
%!   faces = get (cells, "faces");
%!   vertices = get (cells, "vertices");
%!   data = get (cells, "facevertexcdata");
%!   [i, j] = find (B);
%!   assert (numel (data), nnz (B));
%!   corner = vertices(faces(:, 1), :);
%!   assert (sortrows ([corner, data]),
%!           sortrows ([j - 0.5, i - 0.5, d.cell_log10(B != 0)]));
%!   assert (isempty (findobj (h(2), "type", "image")));
%!   assert (caxis (h(2)), d.log10_range);
%!   ## One outline per block, in its colour.
%!   outlines = findobj (h(2), "tag", "velmar outline");
%!   squares = zeros (0, 9);
%!   for o = outlines'
%!     x = reshape (get (o, "xdata"), 6, []);
%!     y = reshape (get (o, "ydata"), 6, []);
%!     squares = [squares; x(1:5, :)', y(1, :)', repmat(get (o, "color"), columns (x), 1)];
%!   endfor
%!   starts = starts + 0.5;
%!   palette = [68 119 170; 238 102 119; 34 136 51; 204 187 68] / 255;
%!   assert (sortrows (squares), sortrows ([starts, starts + blocks, starts + blocks, starts, ...
%!                                          starts, starts, palette(1:numel (blocks), :)]));
%!   assert (get (h(2), "xtick"), d.ticks);
%!   assert (get (h(2), "ytick"), d.ticks);
%!   assert (! isempty (findobj (fig, "string", d.title)));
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

## Extreme and empty inputs: drawn in the data's unit, shown in the axis
## labels; a B above order 128 in the data's cells; an empty B with the
## data's note and no outlines.
%!test
%! fig = figure ("visible", "off");
%! unwind_protect
%!   big = mod (reshape (0:299^2-1, 299, 299), 17) - 8;
%!   cases = {[1e308 1e308; 0 -1e308], [1; 1];
%!            [1e308 1e308; -1e308 1e308], 2;
%!            [3e-310 0; 0 5e-324], [1; 1];
%!            big, 299;
%!            [], []};
%!   for c = 1:rows (cases)
%!     [B, blocks] = cases{c, :};
%!     d = __velmar_analysis__ ("picture_data", B, blocks);
%!     h = velmar_picture (B, blocks, fig);
%!     groups = findobj (h(1), "tag", "velmar block");
%!     assert (numel (groups), numel (d.sizes));
%!     if (! isempty (d.x))
%!       x = get (groups, "xdata");
%!       y = get (groups, "ydata");
%!       if (! iscell (x))
%!         x = {x};  y = {y};
%!       endif
%!       assert (sortrows ([[x{:}]', [y{:}]']), sortrows ([d.x, d.y]));
%!     endif
%!     assert (axis (h(1)), [d.real_range, d.imag_range]);
%!     assert (isempty (strfind (get (get (h(1), "xlabel"), "string"),
%!                               sprintf ("10^{%d}", d.unit_exponent))), d.unit_exponent == 0);
%!     cells = findobj (h(2), "tag", "velmar cells");
%!     assert (numel (get (cells, "facevertexcdata")), nnz (! isnan (d.cell_log10)));
%!     if (rows (B) > 128)
%!       ## 128 cells per side, each over 299/128 rows and columns.
%!       v = get (cells, "vertices");
%!       assert ([min(v(:)), max(v(:))], [0.5, 299.5], 1e-12);
%!       assert (numel (unique (v(:, 1))), 129);
%!     endif
%!     assert (get (h(2), "xtick"), d.ticks);
%!     assert (! isempty (findobj (fig, "string", d.title)));
%!   endfor
%!   assert (get (findobj (h(1), "tag", "velmar note"), "string"), d.note);
%!   assert (isempty (findobj (h(2), "tag", "velmar outline")));
%! unwind_protect_cleanup
%!   close (fig);
%! end_unwind_protect

%!error id=velmar:SizeMismatch velmar_picture (diag ([1 2 3]), [1; 4])
