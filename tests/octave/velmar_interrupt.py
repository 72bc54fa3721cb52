"""Ctrl-C in an interactive Octave session stops a long velmar call.

    python3 velmar_interrupt.py OCTAVE FOLDER [FOLDER ...]

runs OCTAVE (octave-cli) on a pseudo-terminal, as a user types into it, with
the FOLDERs (where velmar.oct is, and the analysis functions' .m files when
they are elsewhere) on its path, and checks that

- with the progress preference on, a long call shows the progress line;
- Ctrl-C (the terminal's interrupt character, which the terminal turns into
  SIGINT for Octave) gives the prompt back within a few seconds, long before
  the call would have ended, and the call assigns nothing;
- the next call works;
- the interrupted work ends at its next stopping point, which the Schur
  stage reaches every 0.1 s, and the memory it held comes back within a few
  seconds of Ctrl-C, where the whole call would take ten seconds or more;
- Ctrl-C stops an analysis function too (velmar_limit_condition, whose
  own Schur reduction runs on Octave's thread and looks for an interrupt at
  its progress reports): the prompt comes back as soon, nothing is
  assigned, and the next call works;
- Octave exits normally afterwards.

Exits with status 1 when a check fails. Nothing here depends on the speed
of the machine beyond generous limits: the matrix is large enough that its
Schur form alone takes ten seconds with one BLAS thread, and every wait is
bounded.
"""

import os
import pty
import re
import select
import signal
import sys
import tempfile
import time

N = 3000
PROMPT = re.compile(rb"octave:\d+> $")
RETURN_LIMIT = 5.0  # seconds from Ctrl-C to the prompt (about 0.1 s here)
SETTLE_LIMIT = 3.0  # seconds from Ctrl-C for the stopped work to end and free its memory


class Session:
    def __init__(self, octave, folders, home):
        env = dict(os.environ, HOME=home, OPENBLAS_NUM_THREADS="1", TERM="dumb")
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execvpe(
                octave,
                [octave, "--norc", "--quiet", "--no-window-system", "--no-history",
                 "--path", os.pathsep.join(folders)],
                env,
            )
        self.output = b""
        self.last = b""  # what the last match consumed

    def read_until(self, pattern, timeout):
        """Reads until pattern matches the output read since the last
        match; returns the time it matched, or None after timeout."""
        deadline = time.monotonic() + timeout
        while True:
            match = pattern.search(self.output)
            if match:
                self.last = self.output[:match.end()]
                self.output = self.output[match.end():]
                return time.monotonic()
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                try:
                    chunk = os.read(self.fd, 65536)
                except OSError:
                    return None
                if not chunk:
                    return None
                sys.stdout.write(chunk.decode("utf-8", "replace"))
                sys.stdout.flush()
                self.output += chunk

    def send(self, text):
        os.write(self.fd, text.encode())

    def run(self, line, timeout=120.0):
        """Types a line and waits for the next prompt."""
        self.send(line + "\n")
        return self.read_until(PROMPT, timeout)

    def resident_kb(self):
        with open(f"/proc/{self.pid}/status") as status:
            return int(re.search(r"VmRSS:\s*(\d+)", status.read()).group(1))


def main():
    octave, folders = sys.argv[1], sys.argv[2:]
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)
            print(f"\nFAILED: {what}", flush=True)

    with tempfile.TemporaryDirectory() as home:
        s = Session(octave, folders, home)
        check(s.read_until(PROMPT, 60.0) is not None, "Octave shows no prompt")
        # A warm-up call on a worker: the oct-file, the numeric libraries and
        # their buffers are in place before the baseline is taken.
        check(s.run('randn ("state", 1); A = randn (%d); velmar (randn (200));' % N) is not None,
              "the set-up does not finish")
        check(s.run('setpref ("velmar", "progress", true);') is not None,
              "setpref does not finish")
        baseline = s.resident_kb()

        s.send("[T, B, blocks] = velmar (A);\n")
        shown = s.read_until(re.compile(rb"velmar: Schur form \d+\.\d s"), 120.0)
        check(shown is not None, "the progress line is not shown")
        during = s.resident_kb()
        s.send("\x03")
        interrupted = time.monotonic()
        back = s.read_until(PROMPT, 120.0)
        check(back is not None, "no prompt after Ctrl-C")
        if back is not None:
            print(f"\n[prompt {back - interrupted:.2f} s after Ctrl-C]", flush=True)
            check(back - interrupted < RETURN_LIMIT,
                  f"the prompt came back {back - interrupted:.1f} s after Ctrl-C")

        # The interrupted work ends at its next stopping point and frees
        # what it held: the resident size goes back near the baseline.
        margin_kb = N * N * 8 // 1024  # one matrix; the call held three at its peak
        deadline = interrupted + SETTLE_LIMIT
        settled = None
        while time.monotonic() < deadline:
            now = s.resident_kb()
            if now <= baseline + margin_kb:
                settled = now
                settled_at = time.monotonic()
                break
            time.sleep(0.05)
        print(f"\n[resident: {baseline} kB before, {during} kB during the call, "
              f"{settled if settled is not None else s.resident_kb()} kB after"
              + (f", {settled_at - interrupted:.2f} s after Ctrl-C]" if settled else "]"), flush=True)
        check(settled is not None,
              f"the interrupted call's memory does not come back within {SETTLE_LIMIT} s")

        check(s.run('printf ("assigned: %d\\n", exist ("T"));') is not None, "exist does not finish")
        check(b"assigned: 0" in s.last, "the interrupted call assigned T")

        s.send('disp (velmar ([1 2; 0 3], [], [1 1]))\n')
        check(s.read_until(re.compile(rb"1\s+1\s+0\s+1"), 60.0) is not None,
              "the next call does not give T = [1 1; 0 1]")
        s.read_until(PROMPT, 60.0)

        # An analysis function, stopped in its Schur reduction of A (several
        # seconds at this order) or, on a fast machine, in a search trial.
        s.send("[T, B] = velmar_limit_condition (A, 10);\n")
        time.sleep(1.5)
        s.send("\x03")
        interrupted = time.monotonic()
        back = s.read_until(PROMPT, 120.0)
        check(back is not None, "no prompt after Ctrl-C in velmar_limit_condition")
        if back is not None:
            print(f"\n[prompt {back - interrupted:.2f} s after Ctrl-C in velmar_limit_condition]",
                  flush=True)
            check(back - interrupted < RETURN_LIMIT,
                  f"the prompt came back {back - interrupted:.1f} s after Ctrl-C "
                  "in velmar_limit_condition")
        check(s.run('printf ("assigned: %d\\n", exist ("T"));') is not None, "exist does not finish")
        check(b"assigned: 0" in s.last, "the interrupted velmar_limit_condition assigned T")
        s.send('printf ("condition: %g\\n", velmar_conditioning ([1 2; 0 1], [1 1]))\n')
        check(s.read_until(re.compile(rb"condition: 9\s"), 60.0) is not None,
              "the next analysis call does not give 9")
        s.read_until(PROMPT, 60.0)

        s.send("exit\n")
        _, status = os.waitpid(s.pid, 0)
        check(os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0,
              f"Octave did not exit normally (status {status})")
    print(f"\n{'passed' if not failures else 'failed: ' + '; '.join(failures)}")
    return 1 if failures else 0


if __name__ == "__main__":
    signal.signal(signal.SIGALRM, lambda *_: sys.exit("velmar_interrupt: timed out"))
    signal.alarm(1200)
    sys.exit(main())
