#!/usr/bin/env python3
"""The result files of morvane are written several at once. On sets small
enough for a ThreadSanitizer build (seven files, a few hundred reads each),
the run free on every core must write the bytes of the run pinned to one
core, and a write failure must be reported for the first file in order."""
import gzip
import os
import random
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "driver"))
from fixtures import fastq  # noqa: E402

MORVANE = sys.argv.pop(1)
SETS = {"a": ["a1.fq.gz", "a2.fq", "a3.fq", "a4.fq.gz"], "b": ["b1.fq", "b2.fq.gz", "b3.fq"]}


class WritersInFileOrder(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        rng = random.Random(7)
        genome = "".join(rng.choice("ACGT") for _ in range(100000))
        for name in SETS["a"] + SETS["b"]:
            reads = []
            for _ in range(300):
                p = rng.randrange(len(genome) - 120)
                read = genome[p:p + 120] if rng.random() < 0.6 else "".join(rng.choice("ACGT") for _ in range(120))
                reads.append(read.encode())
            data = fastq(reads)
            path = os.path.join(cls.tmp.name, name)
            with (gzip.open(path, "wb") if name.endswith(".gz") else open(path, "wb")) as f:
                f.write(data)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def run_on(self, cores, limit_kib=None):
        out = tempfile.mkdtemp(dir=self.tmp.name)
        args = [MORVANE, "-k", "21", "-o", out, "-l", out]
        for s in ("a", "b"):
            for name in SETS[s]:
                args += ["-" + s, name]
        if cores is not None:
            args = ["taskset", "-c", cores] + args
        if limit_kib is not None:
            args = ["bash", "-c", 'ulimit -f %d; exec "$@"' % limit_kib, "bash"] + args
        p = subprocess.run(args, cwd=self.tmp.name, stderr=subprocess.PIPE, timeout=300)
        files = {}
        for name in sorted(os.listdir(out)):
            with open(os.path.join(out, name), "rb") as f:
                data = f.read()
            files[name] = gzip.decompress(data) if name.endswith(".gz") and p.returncode == 0 else data
        return p.returncode, files, p.stderr.decode(errors="replace").replace(out, "OUT")

    def test_same_files_on_one_core_and_on_all(self):
        status_one, one, _ = self.run_on("0")
        status_all, every, err = self.run_on(None)
        self.assertEqual((status_one, status_all), (0, 0), err)
        # A log, and a vector file and a read file for each of the seven inputs.
        self.assertEqual(len(one), 15, sorted(one))
        self.assertEqual(sorted(one), sorted(every))
        for name in one:
            self.assertEqual(one[name], every[name], name)

    def test_first_failure_in_file_order(self):
        # Every read file outgrows 2 KiB; the first in order, a1.fq.gz, is
        # named, though being compressed it meets the limit last in time.
        first = "Error, cannot open file OUT/a1.fq.gz_in_b1.fq-b2.fq.gz-b3.fq.fq.gz: File too large\n"
        for cores in ("0", None, None):
            status, _, err = self.run_on(cores, limit_kib=2)
            self.assertEqual(status, 1, err)
            self.assertTrue(err.endswith(first), err[-300:])


if __name__ == "__main__":
    unittest.main()
