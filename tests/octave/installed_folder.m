## Run with only the installed velmar folder on the path: the oct-file is
## the function called, `help velmar` prints its usage text, and an
## analysis function finds its binding in the oct-file.
where = which ("velmar");
text = evalc ("help velmar");
ok = (numel (where) > 4 && strcmp (where(end-3:end), ".oct")
      && ! isempty (strfind (text, "[T, B, blocks] = velmar (A, [], sizes)"))
      && ! isempty (strfind (text, "2^26"))
      && ! isempty (strfind (text, "velmar:SizeMismatch")));
[T, B, blocks] = velmar ([4 1 0; 0 1 2; 0 -2 1]);
ok = ok && isequal (blocks, [1; 2]);
## The analysis functions reach velmar.oct through the folder's PKG_ADD.
ok = ok && isequal (velmar_block_eigenvalues (B, blocks){1}, 4);
if (! ok)
  printf ("installed folder: which = %s\n%s\n", where, text);
endif
exit (! ok);
