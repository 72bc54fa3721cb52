"""The three hosts of the analysis core give the same figures bit for bit:
Python (this process), the velmar command and Octave (octave-cli with the
oct-file of the same build) run every analysis function on the same real
200×200 and complex 60×60 matrices, handed over in the shortest digits that
read back as their doubles, and return theirs in such digits."""

import os
import subprocess
import textwrap
import warnings

import numpy as np
import pytest

import velmar
from support import COMMAND, run_command, same

OCTAVE = os.environ.get("VELMAR_OCTAVE")            # octave-cli
OCTAVE_PATH = os.environ.get("VELMAR_OCTAVE_PATH")  # the folder of velmar.oct and velmar_*.m
if OCTAVE_PATH:
    OCTAVE_PATH = os.path.abspath(OCTAVE_PATH)

# What Octave computes for A (A_re.txt, A_im.txt), M (M_B.txt, M_C.txt):
# every result, one header line "name rows cols complex" and its entries in
# column order, written with %.17g (enough for every double).
OCTAVE_SCRIPT = textwrap.dedent("""\
    1;
    function put (fid, name, M)
      M = double (M);
      fprintf (fid, "%s %d %d %d\\n", name, rows (M), columns (M), iscomplex (M));
      if (iscomplex (M))
        fprintf (fid, "%.17g %.17g\\n", [real(M(:))'; imag(M(:))']);
      else
        fprintf (fid, "%.17g\\n", M(:));
      endif
    endfunction
    warning ("off", "velmar:InaccurateResult");
    A = load ("A_re.txt");
    if (exist ("A_im.txt", "file"))
      A = complex (A, load ("A_im.txt"));
    endif
    MB = load ("M_B.txt");
    MC = load ("M_C.txt");
    fid = fopen ("octave.txt", "w");
    [T, B, blocks] = velmar (A);
    [values, sizes] = velmar_block_eigenvalues (B, blocks);
    put (fid, "values", complex (vertcat (values{:})));
    [condition, norms] = velmar_conditioning (T, blocks);
    put (fid, "condition", condition);
    put (fid, "norms", norms);
    [T, B, blocks] = velmar_order_blocks (T, B, blocks, "modulus", "descend");
    put (fid, "order_T", T); put (fid, "order_B", B); put (fid, "order_blocks", blocks);
    [T, B, blocks, condition, bound] = velmar_limit_condition (A, 1e3);
    put (fid, "limit_T", T); put (fid, "limit_B", B); put (fid, "limit_blocks", blocks);
    put (fid, "limit_condition", condition); put (fid, "limit_bound", bound);
    [T, B, blocks, first] = velmar_split_by_region (A, "left");
    put (fid, "region_T", T); put (fid, "region_B", B); put (fid, "region_blocks", blocks);
    put (fid, "region_first", first);
    [Am, Bm, Cm, Dm, T, blocks] = velmar_modal_coordinates (A, MB, MC, [], "order", "real");
    put (fid, "modal_A", Am); put (fid, "modal_B", Bm); put (fid, "modal_C", Cm);
    put (fid, "modal_T", T); put (fid, "modal_blocks", blocks);
    fclose (fid);
""")


def write_table(path, M):
    """M as a table of the shortest digits that read back as its doubles."""
    rows = (" ".join(repr(float(x)) for x in row) for row in np.atleast_2d(M))
    path.write_text("\n".join(rows) + "\n")


def read_results(path):
    results = {}
    with open(path) as f:
        lines = f.read().splitlines()
    at = 0
    while at < len(lines):
        name, rows, cols, is_complex = lines[at].split()
        rows, cols = int(rows), int(cols)
        entries = lines[at + 1:at + 1 + rows * cols]
        at += 1 + rows * cols
        if is_complex == "1":
            data = np.array([complex(*(float(x) for x in e.split())) for e in entries])
        else:
            data = np.array([float(e) for e in entries], dtype=np.float64)
        results[name] = data.reshape((rows, cols), order="F")
    return results


def run_octave(folder, A, MB, MC):
    write_table(folder / "A_re.txt", A.real)
    if np.iscomplexobj(A):
        write_table(folder / "A_im.txt", A.imag)
    write_table(folder / "M_B.txt", MB)
    write_table(folder / "M_C.txt", MC)
    (folder / "figures.m").write_text(OCTAVE_SCRIPT)
    completed = subprocess.run([OCTAVE, "--norc", "--quiet", "--no-window-system",
                                "--path", OCTAVE_PATH, "figures.m"], cwd=folder,
                               capture_output=True, text=True, timeout=600)
    assert completed.returncode == 0, completed.stdout + completed.stderr
    return read_results(folder / "octave.txt")


def octave_binds_the_core():
    if not OCTAVE or not OCTAVE_PATH:
        return False
    completed = subprocess.run([OCTAVE, "--norc", "--quiet", "--no-window-system", "--path",
                                OCTAVE_PATH, "--eval", "exit (exist ('__velmar_analysis__') != 3)"],
                               capture_output=True, timeout=120)
    return completed.returncode == 0


pytestmark = pytest.mark.skipif(
    COMMAND is None or not octave_binds_the_core(),
    reason="needs the velmar command (VELMAR_COMMAND) and an Octave package whose functions "
           "bind the analysis core (VELMAR_OCTAVE, VELMAR_OCTAVE_PATH)")


def as_kind(octave, python):
    """Octave's figures in Python's dtype and shape: Octave keeps a complex
    result whose imaginary parts are all zero as real, and its vectors as
    columns. Only exact conversions."""
    python = np.asarray(python)
    o = octave.reshape(python.shape, order="F") if octave.size == python.size else octave
    if python.dtype == np.complex128 and o.dtype == np.float64:
        o = o.astype(np.complex128)
    return o


@pytest.mark.parametrize("name,A", [
    ("real 200", np.random.default_rng(0).standard_normal((200, 200))),
    ("complex 60", np.random.default_rng(3).standard_normal((60, 60))
     + 1j * np.random.default_rng(4).standard_normal((60, 60))),
])
def test_python_the_command_and_octave_give_the_same_bits(tmp_path, name, A):
    n = A.shape[0]
    rng = np.random.default_rng(1)
    MB, MC = rng.standard_normal((n, 2)), rng.standard_normal((3, n))
    octave = run_octave(tmp_path, A, MB, MC)

    def agree(python, key):
        assert same(as_kind(octave[key], python), python), key

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", velmar.InaccurateResultWarning)
        result = velmar.block_diagonalize(A)
        agree(np.concatenate(result.block_eigenvalues()), "values")
        condition, norms = result.conditioning()
        agree(condition, "condition")
        agree(norms, "norms")

        ordered = result.order_blocks("modulus", descending=True)
        command = run_command(tmp_path, A, "--order", "modulus,descend")
        for part, key in zip(ordered, ("order_T", "order_B", "order_blocks")):
            agree(part, key)
        assert same(ordered.T, command["T"]) and same(ordered.B, command["B"])
        assert same(ordered.blocks, command["blocks"])
        assert all(same(v, w) for v, w in zip(ordered.block_eigenvalues(), command["eigenvalues"]))

        split, condition, bound = velmar.limit_condition(A, 1e3)
        command = run_command(tmp_path, A, "--limit-condition", "1e3")
        for part, key in zip(split, ("limit_T", "limit_B", "limit_blocks")):
            agree(part, key)
        agree(condition, "limit_condition")
        agree(bound, "limit_bound")
        assert same(split.T, command["T"]) and same(split.B, command["B"])
        assert same(split.blocks, command["blocks"])

        separation, first = velmar.split_by_region(A, "left")
        command = run_command(tmp_path, A, "--split-by-region", "left")
        for part, key in zip(separation, ("region_T", "region_B", "region_blocks")):
            agree(part, key)
        assert octave["region_first"].item() == first
        assert same(separation.T, command["T"]) and same(separation.B, command["B"])

        modal = velmar.modal_coordinates(A, MB, MC, order="real")
        command = run_command(tmp_path, A, "--order", "real", model=(MB, MC))
        for part, key in zip((modal.A, modal.B, modal.C, modal.T, modal.blocks),
                             ("modal_A", "modal_B", "modal_C", "modal_T", "modal_blocks")):
            agree(part, key)
        assert same(modal.B, command["Bm"]) and same(modal.C, command["Cm"])
        assert same(modal.T, command["T"]) and same(modal.A, command["B"])
