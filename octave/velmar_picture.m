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
## The Python package's velmar.picture and the velmar command's
## --plot FILE.svg draw the same picture, by the same rules.
##
## See also: velmar, velmar_block_eigenvalues, patch.
function h = velmar_picture (B, blocks, fig)
  if (nargin < 2 || nargin > 3)
    print_usage ();
  endif
  [values, sizes] = velmar_block_eigenvalues (B, blocks);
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
  text (0.5, 0.95, title_of (numel (sizes), n), "parent", frame, "fontsize", 13,
        "horizontalalignment", "center", "verticalalignment", "middle");

  ## ---- The spectrum ----
  spectrum = axes ("parent", fig, "position", [0.095 0.15 0.31 0.66], "box", "on");
  hold (spectrum, "on");
  everything = vertcat (values{:}, zeros (0, 1));
  finite = everything(isfinite (everything));
  e = unit_exponent (max ([abs(real(finite)); abs(imag(finite)); 0]));
  x = in_units (real (finite), e);
  y = in_units (imag (finite), e);
  limits = spectrum_limits (x, y);
  style = @(k) {"linestyle", "none", "marker", shape(k), "markersize", 7, "color", colour(k), ...
                "markeredgecolor", colour(k), "markerfacecolor", "none", "linewidth", 1.4, ...
                "displayname", sprintf("block %d", k)};
  for k = 1:numel (values)
    v = values{k}(isfinite (values{k}));
    if (isempty (v))
      ## Nothing to draw: a point at NaN (the gnuplot toolkit does not come
      ## back from printing an empty line object among these).
      xy = [NaN NaN];
    else
      xy = [in_units(real (v), e), in_units(imag (v), e)];
    endif
    line (xy(:, 1), xy(:, 2), "parent", spectrum, style (k){:}, "tag", "velmar block");
  endfor
  groups = coincident (x, y, diff (limits(1:2)) / 200, diff (limits(3:4)) / 200);
  if (! isempty (groups))
    centres = cell2mat (cellfun (@(g) [mean(x(g)), mean(y(g))], groups, "uniformoutput", false));
    line (centres(:, 1), centres(:, 2), "parent", spectrum, "linestyle", "none", "marker", "o",
          "markersize", 16, "color", [0 0 0], "linewidth", 0.8, "tag", "velmar coincident");
    for g = 1:numel (groups)
      text (centres(g, 1) + diff (limits(1:2)) / 60, centres(g, 2) + diff (limits(3:4)) / 30,
            sprintf ("\xC3\x97%d", numel (groups{g})), "parent", spectrum, "fontsize", 9,
            "tag", "velmar coincident count");
    endfor
  endif
  missing = numel (everything) - numel (finite);
  if (missing > 0)
    text (0.02, 0.04, sprintf ("%d eigenvalue%s not finite: not drawn", missing,
                               repmat ("s", 1, missing > 1)),
          "parent", spectrum, "units", "normalized", "fontsize", 9, "tag", "velmar note");
  elseif (isempty (everything))
    text (0.5, 0.5, "no eigenvalues", "parent", spectrum, "units", "normalized",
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
  if (numel (values) > 0 && numel (values) <= 12)
    ## The legend outside the spectrum, clear of the markers: the legend of
    ## an axes of its own on the right, which holds only the legend's
    ## samples (a legend "outside" its axes would move them, and the
    ## gnuplot toolkit then loses the axis label).
    key = axes ("parent", fig, "position", [0.415 0.15 0.17 0.66], "visible", "off",
                "xlim", [0 1], "ylim", [0 1], "tag", "velmar legend");
    samples = zeros (1, 0);
    for k = 1:numel (values)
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
  cells = max (1, min (n, 128));
  per = max (n, 1) / cells;           # entries per cell
  index = min (cells, floor ((0:n-1)' / per) + 1);
  [ci, cj] = ndgrid (index, index);
  largest = accumarray ([ci(:), cj(:)], abs (B(:)), [cells cells], @max);
  [ci, cj] = find (largest > 0);
  logs = log10 (largest(largest > 0));
  if (isempty (logs))
    low = 0;  high = 1;
  else
    low = min (logs);  high = max (logs);
    if (high - low < 1e-12)           # one magnitude: a colour range of one decade
      high = low + 1;
    endif
  endif
  ## One face per cell holding a nonzero entry, coloured flat by its log10:
  ## no smoothing, and exact zeros stay blank.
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
  s0 = cumsum ([0; sizes(1:end-1)]) + 0.5;
  s1 = s0 + sizes;
  for c = 1:min (rows (palette), numel (sizes))
    k = c:rows (palette):numel (sizes);
    gap = NaN (size (k));
    line (reshape ([s0(k) s1(k) s1(k) s0(k) s0(k) gap(:)]', [], 1),
          reshape ([s0(k) s0(k) s1(k) s1(k) s0(k) gap(:)]', [], 1), "parent", pattern,
          "color", palette(c, :), "linewidth", 1.5, "tag", "velmar outline");
  endfor
  ticks = index_ticks (n);
  set (pattern, "ydir", "reverse", "xlim", [0.5, max(n, 1) + 0.5],
       "ylim", [0.5, max(n, 1) + 0.5], "xtick", ticks, "ytick", ticks, "layer", "top");
  colormap (pattern, viridis (256));
  caxis (pattern, [low high]);
  title (pattern, "log10 |B|, blocks outlined", "fontweight", "normal");
  bar = colorbar (pattern);
  set (pattern, "position", place);
  set (bar, "position", [place(1) + place(3) + 0.015, place(2), 0.015, place(4)]);
  if (nargout > 0)
    h = [spectrum, pattern];
  endif
endfunction

## "velmar: 5 blocks of an 8-by-8 matrix" ("1 block", "0 blocks").
function t = title_of (count, n)
  nouns = {"blocks", "block"};
  t = sprintf ("velmar: %d %s of %s %d-by-%d matrix", count, nouns{(count == 1) + 1},
               article (n), n, n);
endfunction

## "a" or "an" before the number n as it is read aloud: a number starts with
## its leading group of three digits, and "eight", "eleven", "eighteen",
## "eighty-...", "eight hundred ..." take "an".
function a = article (n)
  n = abs (n);
  while (n >= 1000)
    n = floor (n / 1000);
  endwhile
  if (any (n == [8 11 18]) || (n >= 80 && n <= 89) || floor (n / 100) == 8)
    a = "an";
  else
    a = "a";
  endif
endfunction

## The row and column ticks of an n-by-n B: the multiples of the smallest
## step among 1, 2, 5, 10, 20, 50, ... that leaves at most eight in 1..n.
function t = index_ticks (n)
  power = 1;
  while (true)
    for m = [1 2 5]
      if (floor (n / (m * power)) <= 8)
        t = (m * power):(m * power):n;
        return;
      endif
    endfor
    power *= 10;
  endwhile
endfunction

## The exponent e of the unit 10^e of the spectrum's axes, for the largest
## |real or imaginary part|: 0 unless that is at least 1e4 or below 1e-2,
## so that ranges and coordinates stay finite.
function e = unit_exponent (largest)
  e = 0;
  if (largest > 0 && (largest >= 1e4 || largest < 1e-2))
    e = floor (log10 (largest));
  endif
endfunction

## x / 10^e in two factors that are representable for any exponent of a
## double's magnitude (10^-e itself can overflow or underflow).
function x = in_units (x, e)
  a = fix (-e / 2);
  x = x * 10 ^ a * 10 ^ (-e - a);
endfunction

## The axis ranges [re_lo re_hi im_lo im_hi]: the points with a margin of 8%
## of the largest of their spans and their largest |part| (1 when that is 0).
function limits = spectrum_limits (x, y)
  if (isempty (x))
    x = 0;  y = 0;
  endif
  extent = max ([max(x) - min(x), max(y) - min(y), max(abs ([x; y]))]);
  pad = 0.08 * extent;
  if (! (pad > 0 && isfinite (pad)))
    pad = 1;
  endif
  limits = [min(x) - pad, max(x) + pad, min(y) - pad, max(y) + pad];
endfunction

## The groups of points within (dx, dy) of one another by chains of such
## neighbours, as a cell of index vectors: only groups of two or more.
## Equal points are merged first, so that a multiple eigenvalue costs one.
function groups = coincident (x, y, dx, dy)
  groups = {};
  if (isempty (x))
    return;
  endif
  [points, ~, which] = unique ([x(:), y(:)], "rows");   # sorted by x
  m = rows (points);
  parent = 1:m;
  for a = 1:m
    b = a + 1;
    while (b <= m && points(b, 1) - points(a, 1) <= dx)
      if (abs (points(b, 2) - points(a, 2)) <= dy)
        ra = root (parent, a);  rb = root (parent, b);
        parent(ra) = rb;
      endif
      b += 1;
    endwhile
  endfor
  for a = 1:m
    parent(a) = root (parent, a);
  endfor
  label = parent(which);
  [~, ~, label] = unique (label(:));
  members = accumarray (label, (1:numel (x))', [], @(v) {sort(v)});
  groups = members(cellfun (@numel, members) > 1);
endfunction

function r = root (parent, i)
  r = i;
  while (parent(r) != r)
    r = parent(r);
  endwhile
endfunction

%!shared A
%! A = [-5 -1 9 5 -5 -6; -9 3 9 5 -5 -6; -4 -3 8 7 -5 -6;
%!      -5 0 5 8 -5 -6; -2 -2 2 7 -3 -5; -5 0 5 6 -5 -4];

%!test
%! [T, B, blocks] = velmar (A);
%! fig = figure ("visible", "off");
%! unwind_protect
%!   h = velmar_picture (B, blocks, fig);
%!   values = velmar_block_eigenvalues (B, blocks);
%!   groups = flipud (findobj (h(1), "tag", "velmar block"));
%!   assert (numel (groups), numel (blocks));
%!   markers = {};
%!   for k = 1:numel (groups)
%!     assert (get (groups(k), "displayname"), sprintf ("block %d", k));
%!     assert (get (groups(k), "xdata")(:), real (values{k}));
%!     assert (get (groups(k), "ydata")(:), imag (values{k}));
%!     assert (get (groups(k), "markerfacecolor"), "none");
%!     markers{k} = get (groups(k), "marker");
%!   endfor
%!   assert (numel (unique (markers)), numel (groups));
%!   ## The last block's double eigenvalue 2, split by rounding into 2 +- 1e-8i,
%!   ## is one point of the picture: one ring, counted.
%!   ring = findobj (h(1), "tag", "velmar coincident");
%!   assert ([get(ring, "xdata"), get(ring, "ydata")], [2 0], 1e-7);
%!   assert (get (findobj (h(1), "tag", "velmar coincident count"), "string"), ["\xC3\x97" "2"]);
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
%!           sortrows ([j - 0.5, i - 0.5, log10(abs (B(B != 0)))]), 1e-15);
%!   assert (isempty (findobj (h(2), "type", "image")));
%!   ## One outline per block, in its colour.
%!   outlines = findobj (h(2), "tag", "velmar outline");
%!   squares = zeros (0, 9);
%!   for o = outlines'
%!     x = reshape (get (o, "xdata"), 6, []);
%!     y = reshape (get (o, "ydata"), 6, []);
%!     squares = [squares; x(1:5, :)', y(1, :)', repmat(get (o, "color"), columns (x), 1)];
%!   endfor
%!   starts = cumsum ([0; blocks(1:end-1)]) + 0.5;
%!   palette = [68 119 170; 238 102 119; 34 136 51; 204 187 68] / 255;
%!   assert (sortrows (squares), sortrows ([starts, starts + blocks, starts + blocks, starts, ...
%!                                          starts, starts, palette(1:numel (blocks), :)]));
%!   assert (get (h(2), "xtick"), 1:6);
%!   assert (get (h(2), "ytick"), 1:6);
%!   assert (! isempty (findobj (fig, "string", "velmar: 4 blocks of a 6-by-6 matrix")));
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

## Extreme and empty inputs: finite coordinates in a unit, the right title.
%!test
%! fig = figure ("visible", "off");
%! unwind_protect
%!   cases = {[1e308 1e308; 0 -1e308], [1; 1], 1e308, 1:2, "velmar: 2 blocks of a 2-by-2 matrix";
%!            [3e-310 0; 0 5e-324], [1; 1], 1e-310, 1:2, "";
%!            [9999 0; 0 0.01], [1; 1], 1, 1:2, "";
%!            diag(1:8), [0; ones(7, 1)], 1, 1:8, "velmar: 8 blocks of an 8-by-8 matrix";
%!            diag(1:11), 11, 1, 2:2:10, "velmar: 1 block of an 11-by-11 matrix";
%!            [1e308 1e308; -1e308 1e308], 2, 1e308, 1:2, "velmar: 1 block of a 2-by-2 matrix";
%!            [], [], 1, zeros(1, 0), "velmar: 0 blocks of a 0-by-0 matrix"};
%!   for c = 1:rows (cases)
%!     [B, blocks, unit, ticks, name] = cases{c, :};
%!     h = velmar_picture (B, blocks, fig);
%!     values = velmar_block_eigenvalues (B, blocks);
%!     groups = flipud (findobj (h(1), "tag", "velmar block"));
%!     assert (numel (groups), numel (values));
%!     ## Every eigenvalue drawn where the unit puts it, or counted in the note
%!     ## when it is not finite.
%!     for k = 1:numel (groups)
%!       v = values{k}(isfinite (values{k}));
%!       if (isempty (v))
%!         assert (all (isnan (get (groups(k), "xdata"))));
%!       else
%!         assert (get (groups(k), "xdata")(:), real (v) / unit, 1e-13);
%!         assert (get (groups(k), "ydata")(:), imag (v) / unit, 1e-13);
%!       endif
%!     endfor
%!     everything = vertcat (values{:}, zeros (0, 1));
%!     missing = nnz (! isfinite (everything));
%!     if (missing > 0)
%!       note = sprintf ("%d eigenvalue", missing);
%!       assert (strncmp (get (findobj (h(1), "tag", "velmar note"), "string"), note, numel (note)));
%!     else
%!       assert (isempty (strfind (get (get (h(1), "xlabel"), "string"), "10^{")), unit == 1);
%!     endif
%!     assert (all (isfinite (axis (h(1)))));
%!     assert (get (h(2), "xtick"), ticks);
%!     assert (get (h(2), "ytick"), ticks);
%!     if (! isempty (name))
%!       assert (! isempty (findobj (fig, "string", name)));
%!     endif
%!   endfor
%!   assert (get (findobj (h(1), "tag", "velmar note"), "string"), "no eigenvalues");
%!   assert (isempty (findobj (h(2), "tag", "velmar outline")));
%! unwind_protect_cleanup
%!   close (fig);
%! end_unwind_protect

## Close eigenvalues of different blocks (-5 and -5.001) and a double one in
## a block: different markers, and two rings.
%!test
%! B = diag ([-1 -1 2 2 -5 -5.001]);
%! B(1, 2) = 1;  B(2, 1) = -4;  B(3, 4) = 1;
%! fig = figure ("visible", "off");
%! unwind_protect
%!   h = velmar_picture (B, [2; 2; 1; 1], fig);
%!   ring = findobj (h(1), "tag", "velmar coincident");
%!   assert (sortrows ([get(ring, "xdata")(:), get(ring, "ydata")(:)]), [-5.0005 0; 2 0], 1e-12);
%!   counts = get (findobj (h(1), "tag", "velmar coincident count"), "string");
%!   assert (counts, {["\xC3\x97" "2"]; ["\xC3\x97" "2"]});
%!   groups = flipud (findobj (h(1), "tag", "velmar block"));
%!   assert (! strcmp (get (groups(3), "marker"), get (groups(4), "marker")));
%! unwind_protect_cleanup
%!   close (fig);
%! end_unwind_protect

%!error id=velmar:SizeMismatch velmar_picture (diag ([1 2 3]), [1; 4])
