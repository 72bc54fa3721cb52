## values = velmar_block_values (M)
##
## The eigenvalues of one diagonal block, a column. A quasi upper triangular
## block (as every block of velmar's B is) gives them from its diagonal: its
## 1-by-1 pieces exactly, its 2-by-2 pieces in closed form, in the order of
## the diagonal. Any other block goes to LAPACK (eig). The same rule as the
## Python package's and the velmar command's.
function values = velmar_block_values (M)
  r = rows (M);
  values = zeros (r, 1);
  sub = false (r, 1);
  if (r > 1)
    sub(1:r-1) = diag (M, -1) != 0;     # (diag of a 1-by-1 M would build a matrix)
  endif
  if ((r > 2 && any (any (tril (M, -2)))) || any (sub(1:end-1) & sub(2:end)))
    values = eig (M);
    return;
  endif
  real_data = isreal (M);
  i = 1;
  while (i <= r)
    if (i < r && sub(i))
      [values(i), values(i+1)] = pair (M(i,i), M(i,i+1), M(i+1,i), M(i+1,i+1), real_data);
      i += 2;
    else
      values(i) = M(i,i);
      i += 1;
    endif
  endwhile
endfunction

## The eigenvalues of [a b; c d] on entries scaled by a power of two: a real
## pair with the one of larger magnitude shift first, computed without
## cancellation; a complex conjugate pair with the positive imaginary part
## first.
function [first, second] = pair (a, b, c, d, real_data)
  big = max (abs ([a b c d]));
  [~, e] = log2 (big);
  s = pow2 (e);
  a /= s; b /= s; c /= s; d /= s;
  p = (a - d) / 2;
  if (real_data)
    disc = p * p + b * c;
    if (disc >= 0)
      sgn = 1 - 2 * (p < 0);
      z = p + sgn * sqrt (disc);
      first = d + z;
      if (z != 0)
        second = d - (b / z) * c;
      else
        second = d;
      endif
    else
      mean = (a + d) / 2;
      if (p == 0)
        im = sqrt (abs (b)) * sqrt (abs (c));
      else
        im = sqrt (-disc);
      endif
      first = complex (mean, im);
      second = complex (mean, -im);
    endif
  else
    root = sqrt (complex (p * p + b * c));
    if (abs (p + root) >= abs (p - root))
      z = p + root;
    else
      z = p - root;
    endif
    first = d + z;
    if (z != 0)
      second = d - (b / z) * c;
    else
      second = d;
    endif
  endif
  first *= s;
  second *= s;
endfunction
