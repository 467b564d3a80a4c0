"""End-to-end tests of morvane --depth and --seed: a seeded random sample of
each set, taken after the filter.

The fixtures make every sampled read findable: set B (b3.fa) holds every
read of set A three times, so that a set B sampled while A is left whole (A
at or under the depth) keeps exactly its sample in its vector file, and that
vector, given back as a restriction of B in a run without --depth, gives the
same results.

Usage: depth_test.py MORVANE_BINARY
"""

import json
import os
import random
import re
import subprocess
import sys
import tempfile
import unittest

from fixtures import fasta, fastq, write_tree

MORVANE = None
TIME = re.compile(r"(time: )[^ \n]+( s\n)")
COMMON = ["-k", "15", "-t", "2", "-r", "40", "--no-progress"]


def random_reads(rng, count, length=60):
    return [bytes(rng.choice(b"ACGT") for _ in range(length)) for _ in range(count)]


RNG = random.Random(30)
SHARED = random_reads(RNG, 120)   # in A and in B
ONLY_A = random_reads(RNG, 20)
OTHER = random_reads(RNG, 90)     # a set of its own


def split(reads):
    """Mates: the two halves of each read, named alike."""
    return [r[:45] for r in reads], [r[15:] for r in reads]


A_MATES, B_MATES = split(SHARED + ONLY_A), split(SHARED)
FILES = {
    "a.fq": fastq(SHARED + ONLY_A),
    "b.fa": fasta(SHARED),
    "b3.fa": fasta((SHARED + ONLY_A) * 3),
    # The same reads of B in three files, for the split test.
    "b_split/1.fq": fastq(SHARED[:50]),
    "b_split/2.fa": fasta(SHARED[50:51]),
    "b_split/3.fq": fastq(SHARED[51:]),
    "other.fa": fasta(OTHER),
    "ma_1.fq": fastq(A_MATES[0], name=b"m%d/1"),
    "ma_2.fq": fastq(A_MATES[1], name=b"m%d/2"),
    "mb_1.fq": fastq(B_MATES[0], name=b"m%d/1"),
    "mb_2.fq": fastq(B_MATES[1], name=b"m%d/2"),
}


def bits(data):
    """The set bits of a boolean vector file."""
    head, _, rest = data.partition(b"\n#")
    size_text, _, raw = rest.partition(b"\n")
    return [i for i in range(int(size_text)) if raw[i // 8] >> (i % 8) & 1]


class Workdir:
    def __init__(self, case):
        tmp = tempfile.TemporaryDirectory(prefix="morvane_depth_")
        case.addCleanup(tmp.cleanup)
        self.root = tmp.name
        write_tree(self.root, FILES, ["o"])

    def run(self, args, status=0):
        proc = subprocess.run([MORVANE] + COMMON + args, cwd=self.root, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
        err = proc.stderr.decode()
        assert proc.returncode == status, err
        return err

    def read(self, path):
        with open(os.path.join(self.root, path), "rb") as f:
            return f.read()

    def summary(self, path="o/s.json"):
        s = json.loads(self.read(path))
        s.pop("wall_seconds"), s.pop("cpu_seconds"), s.pop("threads")
        return s

    def results(self):
        """Every file under o/, summaries without their times."""
        out = {}
        for name in sorted(os.listdir(os.path.join(self.root, "o"))):
            path = "o/" + name
            out[name] = self.summary(path) if name.endswith(".json") else self.read(path)
        return out


def run_depth(w, b, depth, *extra, a="a.fq"):
    return w.run(["-a", a, "-b", b, "-o", "o", "-l", "o", "--summary", "o/s.json", "--depth", str(depth)]
                 + list(extra))


class Depth(unittest.TestCase):
    def test_the_sample_is_what_the_vectors_keep(self):
        # A's 140 reads are not sampled at 140 or more; B's 420 come down to
        # the depth, and every read of the sample is found in A.
        w = Workdir(self)
        err = run_depth(w, "a.fq", 140, a="b3.fa")
        self.assertIn("Sample (--depth 140, --seed 1): set A 140 of its 420 valid reads, set B all its 140 valid reads\n",
                      err)
        for depth in (140, 301, 419):
            with self.subTest(depth=depth):
                err = run_depth(w, "b3.fa", depth, "--threads", "2")
                kept = bits(w.read("o/b3.fa_in_a.fq.bv"))
                s = w.summary()
                self.assertEqual(len(kept), depth)
                self.assertEqual(s["set_b"]["sampled"], depth)
                self.assertEqual(s["set_b"]["valid_after_filter"], 420)
                self.assertEqual(s["set_b"]["kept"], depth)
                self.assertEqual(s["set_b"]["files"][0]["written"], depth, "the read file holds the sample too")
                self.assertEqual(s["set_a"]["sampled"], 140)
                self.assertEqual(s["depth"], {"asked": depth, "reads": depth, "seed": 1})
                self.assertIn("set A all its 140 valid reads, set B %d of its 420 valid reads\n" % depth, err)
                # A keeps the reads that have a copy in B's sample.
                self.assertEqual(bits(w.read("o/a.fq_in_b3.fa.bv")), sorted({i % 140 for i in kept}))
                # The score counts the sample.
                score = (len({i % 140 for i in kept}) + depth) * 100 / (140 + depth)
                self.assertIn(": %s%%\n" % format(score, ".6g"), err)

    def test_unsampled_reads_are_as_reads_outside_a_restriction(self):
        w = Workdir(self)
        run_depth(w, "b3.fa", 200, "--seed", "5")
        sampled = w.results()
        restriction = w.read("o/b3.fa_in_a.fq.bv")
        x = Workdir(self)
        write_tree(x.root, {"sample.bv": restriction})
        x.run(["-a", "a.fq", "-b", "b3.fa,sample.bv", "-o", "o", "-l", "o", "--summary", "o/s.json"])
        restricted = x.results()
        # (The log counts B's reads before the filter: the sample comes after.)
        for name in ("a.fq_in_b3.fa.bv", "b3.fa_in_a.fq.bv", "a.fq_in_b3.fa.fq", "b3.fa_in_a.fq.fa"):
            self.assertEqual(sampled[name], restricted[name], name)
        self.assertEqual(sampled["s.json"]["score"], restricted["s.json"]["score"])
        self.assertEqual(sampled["s.json"]["passes"], restricted["s.json"]["passes"])

    def test_same_sample_for_every_thread_count(self):
        runs = []
        for threads in ("1", "2", "7"):
            w = Workdir(self)
            err = run_depth(w, "other.fa", 60, "--threads", threads, "--seed", "3")
            runs.append((TIME.sub(r"\1T\2", err), w.results()))
        self.assertIn("set A 60 of its 140 valid reads, set B 60 of its 90 valid reads\n", runs[0][0])
        for other in runs[1:]:
            self.assertEqual(other, runs[0])

    def test_seed_reproduces_and_changes_the_sample(self):
        samples = {}
        for seed in ("0", "1", "2", "18446744073709551615", "1"):
            w = Workdir(self)
            run_depth(w, "b.fa", 40, "--seed", seed)
            samples.setdefault(seed, []).append(bits(w.read("o/b.fa_in_a.fq.bv")))
            self.assertEqual(w.summary()["depth"]["seed"], int(seed))
        self.assertEqual(samples["1"][0], samples["1"][1])
        distinct = {tuple(v[0]) for v in samples.values()}
        self.assertEqual(len(distinct), 4, "each seed its own sample")
        w = Workdir(self)
        w.run(["-a", "a.fq", "-b", "b.fa", "-o", "o", "-l", "o", "--depth", "40"])
        self.assertEqual(bits(w.read("o/b.fa_in_a.fq.bv")), samples["1"][0], "the seed is 1 by default")

    def test_the_split_of_a_set_into_files_changes_nothing(self):
        w = Workdir(self)
        run_depth(w, "b.fa", 45, "--seed", "11")
        whole = [SHARED[i] for i in bits(w.read("o/b.fa_in_a.fq.bv"))]
        x = Workdir(self)
        x.run(["-a", "a.fq", "-b", "b_split/1.fq", "-b", "b_split/2.fa", "-b", "b_split/3.fq", "-o", "o", "-l", "o",
               "--depth", "45", "--seed", "11"])
        parts = [bits(x.read("o/%s_in_a.fq.bv" % n)) for n in ("1.fq", "2.fa", "3.fq")]
        split_sample = [SHARED[i] for i in parts[0]] + [SHARED[50 + i] for i in parts[1]] + \
                       [SHARED[51 + i] for i in parts[2]]
        self.assertEqual(split_sample, whole)

    def test_with_restriction_files(self):
        # B restricted to its even reads (210): the sample is drawn among them.
        w = Workdir(self)
        restriction = bytearray(420 // 8 + 1)
        for i in range(0, 420, 2):
            restriction[i // 8] |= 1 << (i % 8)
        write_tree(w.root, {"even.bv": b"even\n#420\n" + bytes(restriction)})
        err = run_depth(w, "b3.fa,even.bv", 150)
        kept = bits(w.read("o/b3.fa_in_a.fq.bv"))
        self.assertEqual(len(kept), 150)
        self.assertTrue(all(i % 2 == 0 for i in kept), kept)
        self.assertIn("set B 150 of its 210 valid reads\n", err)

    def test_mates_kept_together(self):
        w = Workdir(self)
        for depth, pairs in ((51, 25), (50, 25)):
            err = w.run(["-a", "ma_1.fq", "-a", "ma_2.fq", "-b", "mb_1.fq", "-b", "mb_2.fq", "--mates", "both",
                         "-o", "o", "-l", "o", "--summary", "o/s.json", "--depth", str(depth)])
            first, second = bits(w.read("o/mb_1.fq_in_ma_1.fq-ma_2.fq.bv")), \
                bits(w.read("o/mb_2.fq_in_ma_1.fq-ma_2.fq.bv"))
            self.assertEqual(first, second)
            self.assertLessEqual(len(first), pairs)
            self.assertEqual(w.summary()["set_b"]["files"][0]["written"], w.summary()["set_b"]["files"][1]["written"])
            s = w.summary()
            self.assertEqual(s["set_b"]["sampled"], 2 * pairs)
            self.assertEqual(s["set_a"]["sampled"], 2 * pairs)
            self.assertEqual(bits(w.read("o/ma_1.fq_in_mb_1.fq-mb_2.fq.bv")),
                             bits(w.read("o/ma_2.fq_in_mb_1.fq-mb_2.fq.bv")))
            self.assertIn("set A %d of its 280 valid reads, set B %d of its 240 valid reads\n" % (2 * pairs, 2 * pairs),
                          err)

    def test_smaller_takes_the_depth_of_the_smaller_set(self):
        w = Workdir(self)
        err = run_depth(w, "other.fa", "smaller", "--scores", "o/t.tsv")
        self.assertIn("Sample (--depth smaller, 90 reads, --seed 1): set A 90 of its 140 valid reads, "
                      "set B all its 90 valid reads\n", err)
        s = w.summary()
        self.assertEqual(s["depth"], {"asked": "smaller", "reads": 90, "seed": 1})
        self.assertEqual((s["set_a"]["sampled"], s["set_b"]["sampled"]), (90, 90))
        self.assertEqual([f["sampled"] for f in s["set_a"]["files"]], [90])
        # The table counts the sample, so that its score is its own sum.
        row = w.read("o/t.tsv").decode().splitlines()[1].split("\t")
        self.assertEqual(row[3], "90")
        self.assertEqual(row[5], "90")

    def test_without_the_option_nothing_is_said(self):
        w = Workdir(self)
        err = w.run(["-a", "a.fq", "-b", "b.fa", "-o", "o", "-l", "o", "--summary", "o/s.json"])
        self.assertNotIn("Sample", err)
        s = w.summary()
        self.assertNotIn("depth", s)
        self.assertNotIn("sampled", s["set_a"])
        self.assertNotIn("sampled", s["set_b"]["files"][0])

    REFUSED = [
        (["--depth", "0"], "Error, --depth takes smaller or a whole number from 1 to 9223372036854775807, not '0'\n"),
        (["--depth", "12k"], "Error, --depth takes smaller or a whole number from 1 to 9223372036854775807, not '12k'\n"),
        (["--depth=-5"], "Error, --depth takes smaller or a whole number from 1 to 9223372036854775807, not '-5'\n"),
        (["--seed", "4"], "Error, --seed gives the seed of --depth, which is not given\n"),
        (["--depth", "9", "--seed", "-1"],
         "Error, --seed takes a whole number from 0 to 18446744073709551615, not '-1'\n"),
        (["--depth", "9", "--seed", "18446744073709551616"],
         "Error, --seed takes a whole number from 0 to 18446744073709551615, not '18446744073709551616'\n"),
        (["--depth", "9", "--seed="], "Error, --seed takes a whole number from 0 to 18446744073709551615, not ''\n"),
        (["--mates", "both", "--depth", "1"],
         "Error, --depth 1 holds no pair of mates: with --mates it takes at least 2 (reads, two a pair)\n"),
    ]

    def test_refused_values(self):
        w = Workdir(self)
        for options, message in self.REFUSED:
            with self.subTest(options=options):
                err = w.run(["-a", "a.fq", "-b", "b.fa", "-o", "o", "-l", "o"] + options, status=1)
                self.assertTrue(err.endswith(message), err)
                self.assertEqual(os.listdir(os.path.join(w.root, "o")), [])


if __name__ == "__main__":
    MORVANE = os.path.abspath(sys.argv[1])
    del sys.argv[1:]
    unittest.main(verbosity=2)
