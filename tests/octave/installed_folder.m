## Run with only the installed velmar folder on the path: the oct-file is
## the function called, and `help velmar` prints its usage text.
where = which ("velmar");
text = evalc ("help velmar");
ok = (numel (where) > 4 && strcmp (where(end-3:end), ".oct")
      && ! isempty (strfind (text, "[T, B, blocks] = velmar (A, [], sizes)"))
      && ! isempty (strfind (text, "2^26"))
      && ! isempty (strfind (text, "velmar:SizeMismatch")));
[T, B, blocks] = velmar ([4 1 0; 0 1 2; 0 -2 1]);
ok = ok && isequal (blocks, [1; 2]);
if (! ok)
  printf ("installed folder: which = %s\n%s\n", where, text);
endif
exit (! ok);
