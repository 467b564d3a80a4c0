#!/usr/bin/env python3
"""Runs morvane on the same read sets pinned to one core and free on every
core, and compares every result file, the log and standard error (with the
processor times masked) byte for byte; compressed read files as they are on
disk, their blocks deflated inline on one core and by a pool on several. The
sets are large enough for many chunks of work per phase, several batches per
pass and compressed results of many blocks, plain and gzip."""
import gzip
import os
import random
import re
import subprocess
import sys
import tempfile
import unittest

MORVANE = sys.argv.pop(1)
TIME = re.compile(r"(time: )[0-9.e+-]+( s\n)")


def genome(rng, n):
    return "".join(rng.choice("ACGT") for _ in range(n))


def reads(rng, genomes, n, length=150):
    out = []
    for i in range(n):
        if i % 7 == 0:
            s = genome(rng, length)  # shared with nothing
        else:
            g = rng.choice(genomes)
            p = rng.randrange(len(g) - length)
            s = list(g[p:p + length])
            for _ in range(rng.randrange(4)):
                s[rng.randrange(length)] = rng.choice("ACGTN")
            s = "".join(s)
            if rng.random() < 0.5:
                s = s[::-1].translate(str.maketrans("ACGTN", "TGCAN"))
        out.append(s)
    return out


def fastq(seqs):
    return "".join(f"@r{i}\n{s}\n+\n{'I' * len(s)}\n" for i, s in enumerate(seqs))


class SameOutputOnAnyNumberOfCores(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        rng = random.Random(2024)
        shared = [genome(rng, 20000) for _ in range(3)]
        only_a = [genome(rng, 20000) for _ in range(2)]
        only_b = [genome(rng, 20000) for _ in range(2)]
        d = cls.tmp.name
        a1 = fastq(reads(rng, shared + only_a, 12000))
        a2 = fastq(reads(rng, shared, 9000))
        b1 = fastq(reads(rng, shared + only_b, 15000))
        with open(os.path.join(d, "a1.fq"), "w") as f:
            f.write(a1)
        for name in ("a2.fq.gz", "a0.fq.gz"):
            with gzip.open(os.path.join(d, name), "wt") as f:
                f.write(a2)
        with open(os.path.join(d, "b1.fq"), "w") as f:
            f.write(b1)
        # B compressed too, and a restriction of it: every third read.
        with gzip.open(os.path.join(d, "b2.fq.gz"), "wt") as f:
            f.write(b1)
        n = b1.count("\n") // 4
        bits = bytearray(n // 8 + 1)
        for i in range(0, n, 3):
            bits[i // 8] |= 1 << (i % 8)
        with open(os.path.join(d, "b2.bv"), "wb") as f:
            f.write(b"every third\n#%d\n" % n + bytes(bits))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def run_pinned(self, cores, args, limit_kib=None, status=0):
        out = tempfile.mkdtemp(dir=self.tmp.name)
        cmd = [MORVANE] + args + ["-o", out, "-l", out]
        if cores is not None:
            cmd = ["taskset", "-c", cores] + cmd
        if limit_kib is not None:
            cmd = ["bash", "-c", 'ulimit -f %d; exec "$@"' % limit_kib, "bash"] + cmd
        p = subprocess.run(cmd, cwd=self.tmp.name, stderr=subprocess.PIPE, timeout=300)
        self.assertEqual(p.returncode, status, p.stderr.decode(errors="replace"))
        files = {}
        for name in sorted(os.listdir(out)) if status == 0 else []:
            with open(os.path.join(out, name), "rb") as f:
                data = f.read()
            if name.endswith(".gz"):
                gzip.decompress(data)  # raises on a damaged or cut result
            files[name] = data
        err = TIME.sub(r"\1T\2", p.stderr.decode()).replace(out, "OUT")
        return files, err

    def check(self, args):
        one, err_one = self.run_pinned("0", args)
        cores = os.sched_getaffinity(0)
        every, err_every = self.run_pinned(None, args)
        self.assertGreater(len(one), 4)
        # A compressed result of many blocks, so that the pool has work.
        sizes = {n: len(gzip.decompress(d)) for n, d in one.items() if n.endswith(".gz")}
        self.assertTrue(any(size > 8 * 65536 for size in sizes.values()), sizes)
        self.assertEqual(err_one, err_every)
        self.assertEqual(sorted(one), sorted(every))
        for name in one:
            self.assertEqual(one[name], every[name], name)
        if len(cores) < 2:
            print("only one core here: the comparison ran both sides on it", file=sys.stderr)

    def test_failures_are_reported_in_file_order(self):
        # Every read file outgrows the limit; the files are written several
        # at once, yet the message must name the first in order, as when
        # they are written one by one. The first is compressed, so it meets
        # the limit last in time.
        args = ["-a", "a1.fq", "-a", "a0.fq.gz", "-b", "b1.fq", "-k", "21"]
        _, err_one = self.run_pinned("0", args, limit_kib=256, status=1)
        self.assertTrue(err_one.endswith("Error, cannot open file OUT/a0.fq.gz_in_b1.fq.fq.gz: File too large\n"),
                        err_one[-200:])
        for _ in range(3):
            _, err_every = self.run_pinned(None, args, limit_kib=256, status=1)
            self.assertEqual(err_every, err_one)

    def test_k21_several_batches(self):
        # k = 21: a batch holds 244140 windows, so each pass takes several.
        self.check(["-a", "a1.fq", "-a", "a2.fq.gz", "-b", "b1.fq", "-k", "21"])

    def test_one_thread_against_the_default(self):
        # --threads 1 does all the work on the calling thread, the default
        # uses every core: the same bytes, the summary aside.
        self.assertOneThreadAsAll(["-a", "a1.fq", "-a", "a2.fq.gz", "-b", "b1.fq", "-k", "21"])

    def assertOneThreadAsAll(self, args):
        """The outputs and standard error of --threads 1 and of every core
        are the same; returns those of one thread."""
        one, err_one = self.run_pinned(None, args + ["--threads", "1"])
        every, err_every = self.run_pinned(None, args)
        self.assertEqual(err_one, err_every)
        self.assertEqual(sorted(one), sorted(every))
        for name in one:
            self.assertEqual(one[name], every[name], name)
        return one

    def test_compressed_results_of_one_thread_and_of_all(self):
        # The read files of both sets written while the passes run (B's
        # from pass 1, A's from pass 2) against a run that writes them one
        # by one at the end: the same bytes, with mates, a restriction file
        # and the cap too.
        cases = [
            ["-a", "a1.fq", "-a", "a2.fq.gz", "-b", "b2.fq.gz", "-k", "21"],
            ["-a", "a0.fq.gz", "-a", "a2.fq.gz", "-b", "b1.fq", "-b", "b2.fq.gz", "--mates", "either", "-k", "25"],
            ["-a", "a2.fq.gz", "-b", "b2.fq.gz,b2.bv", "-k", "25", "-m", "8000"],
        ]
        for args in cases:
            with self.subTest(args=" ".join(args)):
                one = self.assertOneThreadAsAll(args)
                # B's read file of several blocks, so that the pool had work.
                blocks = {n: len(gzip.decompress(d)) // 65280 for n, d in one.items()
                          if n.startswith("b2") and n.endswith(".gz")}
                self.assertTrue(blocks and min(blocks.values()) > 4, blocks)

    def test_k25_one_batch_and_the_cap(self):
        self.check(["-a", "a1.fq", "-a", "a2.fq.gz", "-b", "b1.fq", "-k", "25", "-m", "10000", "-t", "3"])


if __name__ == "__main__":
    unittest.main()
