#!/usr/bin/env python3
"""Compressed read files end to end: morvane runs once on gzip inputs and once
on the same contents as plain files; every compressed result must be blocked
gzip (members of at most 65280 input bytes, each with its BC field, the empty
end-of-file member last), pass `gzip -t` and `bgzip -t`, and decompress to
exactly the plain run's read file.

Usage: compressed_results_test.py MORVANE_BINARY
"""
import gzip
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

from fixtures import fasta, fastq

MORVANE = None
EOF_MEMBER = bytes.fromhex("1f8b08040000000000ff0600424302001b0003000000000000000000")
BLOCK_INPUT = 0xff00


def members(data):
    """(member size, input size) of each member, read through the BC fields;
    raises AssertionError on anything that is not blocked gzip."""
    out, at = [], 0
    while at < len(data):
        head = data[at:at + 18]
        assert len(head) == 18, "cut member header at %d" % at
        assert head[:4] == b"\x1f\x8b\x08\x04", "no gzip member with extra field at %d" % at
        xlen, = struct.unpack_from("<H", head, 10)
        assert xlen == 6 and head[12:16] == b"BC\x02\x00", "no BC field at %d" % at
        size = struct.unpack_from("<H", head, 16)[0] + 1
        assert at + size <= len(data), "member at %d runs past the end" % at
        isize, = struct.unpack_from("<I", data, at + size - 4)
        out.append((size, isize))
        at += size
    return out


def genome(rng, n):
    return bytes(rng.choice(b"ACGT") for _ in range(n))


def sample_reads(rng, g, n, length=150):
    reads = []
    for _ in range(n):
        p = rng.randrange(len(g) - length)
        reads.append(g[p:p + length] if rng.random() < 0.7 else genome(rng, length))
    return reads


class CompressedResults(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="morvane_gzres_")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def run_morvane(self, files, args):
        work = tempfile.mkdtemp(dir=self.tmp)
        for name, data in files.items():
            with open(os.path.join(work, name), "wb") as f:
                f.write(data)
        os.mkdir(os.path.join(work, "out"))
        p = subprocess.run([MORVANE] + args + ["-o", "out", "-l", "out"], cwd=work, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
        self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace")[-2000:])
        return os.path.join(work, "out")

    def check_blocked(self, path, content):
        with open(path, "rb") as f:
            data = f.read()
        list_ = members(data)
        self.assertEqual(data[-len(EOF_MEMBER):], EOF_MEMBER, "end-of-file member")
        self.assertEqual(list_[-1], (len(EOF_MEMBER), 0))
        blocks = list_[:-1]
        self.assertEqual(len(blocks), (len(content) + BLOCK_INPUT - 1) // BLOCK_INPUT)
        for i, (size, isize) in enumerate(blocks):
            self.assertLessEqual(size, 65536)
            self.assertEqual(isize, BLOCK_INPUT if i + 1 < len(blocks) else len(content) - i * BLOCK_INPUT)
        self.assertEqual(gzip.decompress(data), content)
        for tool in (["gzip", "-t", path], ["bgzip", "-t", path]):
            p = subprocess.run(tool, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            self.assertEqual(p.returncode, 0, "%s: %s" % (" ".join(tool), p.stdout.decode(errors="replace")))

    def test_results_are_blocked_gzip_with_the_plain_run_content(self):
        rng = random.Random(11)
        g = genome(rng, 30000)
        a, b = sample_reads(rng, g, 3000), sample_reads(rng, g, 2500)
        # Kept by the filter (-r 30) but shorter than t * k = 42: nothing found.
        short = [r[:40] for r in a[:50]]
        cases = [
            # (name, content of A's file, kind, data blocks of the result)
            ("several blocks of FASTQ", fastq(a), "fq", range(5, 20)),
            ("several blocks of FASTA", fasta(a, 60), "fa", range(3, 10)),
            ("under one block", fastq(a[:40]), "fq", range(1, 2)),
            ("nothing kept", fastq(short), "fq", range(0, 1)),
        ]
        for what, content, kind, blocks in cases:
            with self.subTest(what):
                # Reads too short to be found are refused unless run anyway.
                options = ["-k", "21", "-r", "30"] + (["--run-anyway"] if what == "nothing kept" else [])
                plain_out = self.run_morvane({"a." + kind: content, "b.fq": fastq(b)},
                                             ["-a", "a." + kind, "-b", "b.fq"] + options)
                gz_out = self.run_morvane({"a.%s.gz" % kind: gzip.compress(content, mtime=0), "b.fq": fastq(b)},
                                          ["-a", "a.%s.gz" % kind, "-b", "b.fq"] + options)
                with open(os.path.join(plain_out, "a.%s_in_b.fq.%s" % (kind, kind)), "rb") as f:
                    want = f.read()
                self.assertIn((len(want) + BLOCK_INPUT - 1) // BLOCK_INPUT, blocks)
                self.check_blocked(os.path.join(gz_out, "a.%s.gz_in_b.fq.%s.gz" % (kind, kind)), want)

    def test_levels_change_the_bytes_not_the_reads(self):
        rng = random.Random(13)
        g = genome(rng, 30000)
        a, b = sample_reads(rng, g, 3000), sample_reads(rng, g, 2500)
        files = {"a.fq.gz": gzip.compress(fastq(a), mtime=0), "b.fa.gz": gzip.compress(fasta(b, 60), mtime=0)}
        base = ["-a", "a.fq.gz", "-b", "b.fa.gz", "-k", "21"]
        names = ("a.fq.gz_in_b.fa.gz.fq.gz", "b.fa.gz_in_a.fq.gz.fa.gz")

        def results(extra):
            out = self.run_morvane(files, base + extra)
            got = {}
            for name in names:
                with open(os.path.join(out, name), "rb") as f:
                    got[name] = f.read()
            return out, got

        plain = self.run_morvane({"a.fq": fastq(a), "b.fa": fasta(b, 60)}, ["-a", "a.fq", "-b", "b.fa", "-k", "21"])
        wants = []
        for name in ("a.fq_in_b.fa.fq", "b.fa_in_a.fq.fa"):
            with open(os.path.join(plain, name), "rb") as f:
                wants.append(f.read())
        _, default = results([])
        by_level = {}
        for level in (1, 4, 6, 12):
            for threads in ("1", "4"):
                with self.subTest(level=level, threads=threads):
                    out, got = results(["--compression-level", str(level), "--threads", threads])
                    for name, want in zip(names, wants):
                        self.check_blocked(os.path.join(out, name), want)
                    # The bytes depend on the level only, not on the threads.
                    self.assertEqual(by_level.setdefault(level, got), got)
        self.assertEqual(default, by_level[4], "the default level is 4")
        for name in names:
            sizes = [len(by_level[level][name]) for level in (1, 4, 6, 12)]
            self.assertEqual(sizes, sorted(sizes, reverse=True), name)
            self.assertGreater(sizes[0], sizes[-1], name)
            self.assertNotEqual(by_level[4][name], by_level[6][name], name)


if __name__ == "__main__":
    MORVANE = os.path.abspath(sys.argv.pop(1))
    unittest.main()
