## G = velmar_probe_signs (n)
##
## The n-by-64 matrix of +1 and -1 that velmar_conditioning solves against,
## the same in every velmar host: entry (i, j) is +1 when c_i * s_j mod M is
## at least 2^30, with M = 2^31 - 1, c_i = 16807^i mod M and s_j = 48271^j
## mod M. The products are formed exactly in doubles: c_i is split into
## 15 and 16 bits.
function G = velmar_probe_signs (n)
  persistent cached_n cached_G
  if (! isempty (cached_n) && cached_n == n)
    G = cached_G;
    return;
  endif
  m = 2147483647;
  c = zeros (n, 1);
  x = 1;
  for i = 1:n
    x = mod (16807 * x, m);
    c(i) = x;
  endfor
  s = zeros (1, 64);
  y = 1;
  for j = 1:64
    y = mod (48271 * y, m);
    s(j) = y;
  endfor
  high = floor (c / 65536);
  low = c - high * 65536;
  x = mod (mod (high * s, m) * 65536 + low * s, m);
  G = 2 * (x >= 2^30) - 1;
  cached_n = n;
  cached_G = G;
endfunction
