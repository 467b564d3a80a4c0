"""morvane with standard error on a pseudo-terminal: the progress line is
drawn and erased around the report, which keeps its bytes; --no-progress
and a standard error that is no terminal draw nothing.

Usage: terminal_test.py MORVANE_BINARY
"""

import fcntl
import os
import pty
import random
import re
import struct
import subprocess
import sys
import tempfile
import termios
import tty
import unittest

from fixtures import CHANCE_WARNING, fastq

MORVANE = None
TIME = re.compile(r"(time: )[^ \n]+( s\n)")
# A drawing or an erasing of the progress line: "\r", text, erase to the end.
PROGRESS = re.compile(rb"\r[^\r\n\033]*\033\[K")
DRAWING = re.compile(rb"[0-9] of [0-9,]+ reads")
COLUMNS = 90


def mask(text):
    return CHANCE_WARNING.sub("", TIME.sub(r"\1T\2", text))


def on_terminal(args, cwd):
    """Runs morvane with standard error on a raw pseudo-terminal of COLUMNS
    columns; returns the status and every byte the terminal received."""
    master, slave = pty.openpty()
    tty.setraw(slave)
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, COLUMNS, 0, 0))
    proc = subprocess.Popen([MORVANE] + args, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=slave)
    os.close(slave)
    received = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO: the last writer has closed the terminal
            break
        if not chunk:
            break
        received += chunk
    os.close(master)
    return proc.wait(timeout=600), received


def piped(args, cwd):
    proc = subprocess.run([MORVANE] + args, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, timeout=600)
    return proc.returncode, proc.stderr


class Terminal(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="morvane_tty_")
        rng = random.Random(6)
        genome = bytes(rng.choice(b"ACGT") for _ in range(5000))
        reads = lambda n: [genome[p:p + 80] for p in (rng.randrange(len(genome) - 80) for _ in range(n))]
        # More reads than one progress step, so that the line moves.
        for name, n in (("a.fq", 9000), ("b.fq", 5000)):
            with open(os.path.join(cls.tmp.name, name), "wb") as f:
                f.write(fastq(reads(n)))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def run_both(self, extra):
        out = tempfile.mkdtemp(dir=self.tmp.name)
        args = ["-a", "a.fq", "-b", "b.fq", "-k", "21", "-o", out, "-l", out] + extra
        status, on_tty = on_terminal(args, self.tmp.name)
        self.assertEqual(status, 0, on_tty[-300:])
        status, report = piped(args, self.tmp.name)
        self.assertEqual(status, 0)
        return on_tty, report

    def test_progress_is_drawn_and_erased_around_the_report(self):
        for threads in ("1", "3"):
            with self.subTest(threads=threads):
                on_tty, report = self.run_both(["--threads", threads])
                drawn = PROGRESS.findall(on_tty)
                self.assertEqual(mask(PROGRESS.sub(b"", on_tty).decode()), mask(report.decode()))
                lines = [d[1:-3].decode() for d in drawn]
                for line in lines:
                    self.assertLessEqual(len(line), COLUMNS - 1, line)
                shown = "\n".join(lines)
                for stage in ("filter, filtering A: 0 of 9,000 reads", "pass 1, indexing A: 0 of 9,000 reads",
                              "pass 2, indexing B: 0 of ", "pass 3, indexing A: 0 of 9,000 reads",
                              "Filter reads from A : [filter, filtering A: ", "writing result files: 0 of "):
                    self.assertIn(stage, shown)
                # Before every byte of the report the line was erased: the
                # last sequence before it is no drawing.
                pieces = PROGRESS.split(on_tty)
                for i, (sequence, text) in enumerate(zip(drawn, pieces[1:])):
                    if text:
                        self.assertIsNone(DRAWING.search(sequence), (i, sequence, text[:40]))

    def test_no_progress_and_no_terminal_draw_nothing(self):
        on_tty, report = self.run_both(["--no-progress"])
        self.assertNotIn(b"\033", on_tty)
        self.assertEqual(mask(on_tty.decode()), mask(report.decode()))
        self.assertNotIn(b"\033", report)
        self.assertNotIn(b"\r", report)


def main():
    global MORVANE
    MORVANE = os.path.abspath(sys.argv[1])
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(Terminal)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
