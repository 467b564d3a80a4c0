"""End-to-end tests of morvane --extract (the reads that vectors mark,
written as a run writes its read files) and morvane --plan (the memory a
run reserves, as JSON).

Usage: extract_test.py MORVANE_BINARY
"""

import fcntl
import gzip
import json
import os
import random
import resource
import subprocess
import sys
import tempfile
import unittest

from fixtures import fasta, fastq, write_tree

MORVANE = None


def reads(seed, count, low=60, high=120):
    rng = random.Random(seed)
    genome = bytes(rng.choice(b"ACGT") for _ in range(4000))
    out = []
    for _ in range(count):
        n = rng.randint(low, high)
        at = rng.randint(0, len(genome) - n)
        out.append(genome[at:at + n])
    return out


SHARED = reads(1, 120)
OTHER = reads(2, 60)
A_READS = SHARED[:70] + OTHER[:30]
B_READS = SHARED[40:] + reads(3, 40)


def gz(data):
    return gzip.compress(data, mtime=0)


def vector(bits, comment=b"v"):
    raw = bytearray(len(bits) // 8 + 1)
    for i, bit in enumerate(bits):
        if bit:
            raw[i // 8] |= 1 << (i % 8)
    return comment + b"\n#%d\n" % len(bits) + bytes(raw)


def records(data):
    """The records of a FASTA or FASTQ text, each its lines as they stand."""
    lines = data.splitlines(keepends=True)
    if data.startswith(b"@"):
        return [b"".join(lines[i:i + 4]) for i in range(0, len(lines), 4)]
    out = []
    for line in lines:
        if line.startswith(b">"):
            out.append(line)
        else:
            out[-1] += line
    return out


class Workdir:
    def __init__(self, case, files, dirs=()):
        self.tmp = tempfile.TemporaryDirectory(prefix="morvane_extract_")
        case.addCleanup(self.tmp.cleanup)
        self.root = self.tmp.name
        write_tree(self.root, files, dirs)

    def run(self, args, file_size_limit=None):
        limit = (lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, file_size_limit))
                 ) if file_size_limit is not None else None
        proc = subprocess.run([MORVANE] + args, cwd=self.root, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=600, preexec_fn=limit)
        return proc.returncode, proc.stdout, proc.stderr.decode("latin-1")

    def read(self, path):
        with open(os.path.join(self.root, path), "rb") as f:
            return f.read()

    def files(self):
        found = set()
        for dirpath, _, names in os.walk(self.root):
            for name in names:
                found.add(os.path.relpath(os.path.join(dirpath, name), self.root))
        return found


# The four kinds, as a run names their read files.
KINDS = [
    ("plain FASTQ", "a.fq", fastq(A_READS), "b.fq", fastq(B_READS), ".fq"),
    ("plain FASTA, lines of 50", "a.fa", fasta(A_READS, width=50), "b.fa", fasta(B_READS), ".fa"),
    ("gzip FASTQ", "a.fq.gz", gz(fastq(A_READS)), "b.fq.gz", gz(fastq(B_READS)), ".fq.gz"),
    ("gzip FASTA", "a.fa.gz", gz(fasta(A_READS, width=50)), "b.fa.gz", gz(fasta(B_READS)), ".fa.gz"),
]
RUN = ["-k", "15", "-t", "2", "-r", "40", "--threads", "3", "--no-progress"]


class Extract(unittest.TestCase):
    maxDiff = None

    def test_a_vector_gives_the_bytes_of_the_run_read_file(self):
        # Set A's read files hold the reads of its vectors: extracting a
        # vector gives the read file of the run byte for byte, compressed
        # ones included, at the default level and at another.
        for label, a, a_data, b, b_data, ext in KINDS:
            for level in ([], ["--compression-level", "9"]):
                with self.subTest(label, level=level):
                    w = Workdir(self, {a: a_data, b: b_data}, ["run", "x"])
                    status, _, err = w.run(["-a", a, "-b", b, "-o", "run", "-l", "run"] + RUN + level)
                    self.assertEqual(status, 0, err)
                    bv = "run/%s_in_%s.bv" % (a, b)
                    status, out, err = w.run(["--extract", "-a", a + "," + bv, "-o", "x", "--threads", "2"] + level)
                    self.assertEqual((status, out), (0, b""), err)
                    result = "x/%s_in_%s%s" % (a, b, ext)
                    self.assertEqual(w.read(result), w.read("run/%s_in_%s%s" % (a, b, ext)))
                    kept = bin(int.from_bytes(w.read(bv).split(b"\n", 2)[2], "little")).count("1")
                    self.assertGreater(kept, 0)
                    self.assertEqual(err, "file A: %s\n%s: %d reads of %s written to %s\n" % (a, bv, kept, a, result))
                    self.assertEqual(sorted(os.listdir(os.path.join(w.root, "x"))), [os.path.basename(result)])

    def test_the_records_a_vector_marks_as_they_stand(self):
        # Set B's vector is narrower than its read file: the extraction
        # holds exactly its records, in file order, as they were read.
        for label, a, a_data, b, b_data, ext in KINDS:
            with self.subTest(label):
                w = Workdir(self, {a: a_data, b: b_data}, ["run"])
                status, _, err = w.run(["-a", a, "-b", b, "-o", "run", "-l", "run", "--no-reads"] + RUN)
                self.assertEqual(status, 0, err)
                bv = "run/%s_in_%s.bv" % (b, a)
                raw = w.read(bv).split(b"\n", 2)[2]
                status, _, err = w.run(["--extract", "-a", b + "," + bv])
                self.assertEqual(status, 0, err)
                plain = b_data if not b.endswith(".gz") else gzip.decompress(b_data)
                want = [r for i, r in enumerate(records(plain)) if raw[i // 8] >> (i % 8) & 1]
                self.assertTrue(0 < len(want) < len(B_READS))
                # Without -o, the folder of the smallest path of -a: here ".".
                got = w.read("%s_in_%s%s" % (b, a, ext))
                self.assertEqual(gzip.decompress(got) if ext.endswith(".gz") else got, b"".join(want))

    def test_several_files_and_vectors(self):
        # Two files, one run each for two vectors of one file (found and not
        # found, as zelkin makes them); names from the vectors, without
        # .bv; the default folder is that of the smallest path of -a.
        n = len(A_READS)
        found = [i % 3 == 0 for i in range(n)]
        files = {"in/a.fq": fastq(A_READS), "in/b.fa.gz": gz(fasta(B_READS)),
                 "v/found.bv": vector(found), "v/not_found.bv": vector([not f for f in found]),
                 "v/b_some": vector([i < 5 for i in range(len(B_READS))])}
        w = Workdir(self, files)
        status, _, err = w.run(["--extract", "-a", "in/b.fa.gz,v/b_some", "-a", "in/a.fq,v/found.bv"])
        self.assertEqual(status, 0, err)
        status, _, err = w.run(["--extract", "-a", "in/a.fq,v/not_found.bv"])
        self.assertEqual(status, 0, err)
        recs = records(fastq(A_READS))
        self.assertEqual(w.read("in/found.fq"), b"".join(r for r, f in zip(recs, found) if f))
        self.assertEqual(w.read("in/not_found.fq"), b"".join(r for r, f in zip(recs, found) if not f))
        self.assertEqual(gzip.decompress(w.read("in/b_some.fa.gz")), b"".join(records(fasta(B_READS))[:5]))
        self.assertEqual(w.files() - set(files), {"in/found.fq", "in/not_found.fq", "in/b_some.fa.gz"})

    def test_a_folder_held_by_another_run_is_refused(self):
        # A run that holds the folder (its lock taken, as a comparison run
        # takes it) keeps an extraction out until it ends.
        n = len(A_READS)
        w = Workdir(self, {"in/a.fq": fastq(A_READS), "v/some.bv": vector([i % 2 == 0 for i in range(n)])})
        with open(os.path.join(w.root, "in", ".morvane.lock"), "w") as held:
            fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
            held.write("process 1 on elsewhere\n")
            held.flush()
            status, _, err = w.run(["--extract", "-a", "in/a.fq,v/some.bv"])
            self.assertEqual((status, err.splitlines()[-1]),
                             (1, "Error: output folder in is in use by another run (process 1 on elsewhere); "
                                 "one run at a time writes a folder"))
            self.assertNotIn("in/some.fq", w.files())
        status, _, err = w.run(["--extract", "-a", "in/a.fq,v/some.bv"])
        self.assertEqual(status, 0, err)
        self.assertEqual(w.read("in/some.fq"), b"".join(r for i, r in enumerate(records(fastq(A_READS))) if i % 2 == 0))
        self.assertNotIn("in/.morvane.lock", w.files())

    def test_refusals_write_nothing(self):
        n = len(A_READS)
        files = {"a.fq": fastq(A_READS), "b.fq": fastq(B_READS), "all.bv": vector([True] * n),
                 "short.bv": vector([True] * (n - 1)), "a.bv": vector([True] * n),
                 "sub/all.bv": vector([False] * len(B_READS))}
        cases = [
            ("a vector of another size", ["-a", "a.fq,short.bv", "-o", "o"],
             "Error, vector file short.bv holds %d bits, but a.fq holds %d records\n" % (n - 1, n)),
            ("a missing vector file", ["-a", "a.fq,none.bv", "-o", "o"],
             "Error opening file none.bv: No such file or directory -> exit\n"),
            ("no vector given", ["-a", "a.fq,all.bv", "-a", "b.fq", "-o", "o"],
             "Error, --extract needs a vector with each file: -a b.fq,VECTOR\n"),
            ("a missing file", ["-a", "none.fq,all.bv", "-o", "o"], "none.fq: No such file or directory\n"),
            ("a result on its input", ["-a", "a.fq,a.bv"],
             "Error: result file ./a.fq would overwrite input file a.fq\n"),
            ("two results on one path", ["-a", "a.fq,all.bv", "-a", "b.fq,sub/all.bv", "-o", "o"],
             "Error: inputs a.fq and b.fq would both write result file o/all.fq\n"),
            ("a file given twice", ["-a", "a.fq,all.bv", "-a", "a.fq,a.bv", "-o", "o"],
             "Error, input file a.fq is given twice for set A; give each file once\n"),
            ("a missing output folder", ["-a", "a.fq,all.bv", "-o", "nowhere"],
             "Error: output folder nowhere: No such file or directory\n"),
            ("a set B", ["-a", "a.fq,all.bv", "-b", "b.fq", "-o", "o"],
             "Error, --extract writes the reads that the vectors of -a FILE,VECTOR mark: -b and --b-sets cannot "
             "be given with it\n"),
            ("--plan beside it", ["-a", "a.fq,all.bv", "--plan"], "Error, --plan and --extract cannot be given "
                                                                   "together\n"),
        ]
        for label, args, message in cases:
            with self.subTest(label):
                w = Workdir(self, files, ["o"])
                status, out, err = w.run(["--extract"] + args)
                self.assertEqual((status, out), (1, b""), err)
                self.assertTrue(err.endswith(message), err)
                # The "file A:" and "file B:" lines, then the message alone.
                self.assertEqual(err.count("\n"), args.count("-a") + args.count("-b") + 1, err)
                self.assertEqual(w.files(), set(files))
        # A result on an input reached through a link is refused as well.
        w = Workdir(self, {**files, "ball.bv": vector([True] * len(B_READS))}, ["o"])
        os.symlink("../b.fq", os.path.join(w.root, "o", "all.fq"))
        status, _, err = w.run(["--extract", "-a", "a.fq,all.bv", "-a", "b.fq,ball.bv", "-o", "o"])
        self.assertEqual(status, 1, err)
        self.assertTrue(err.endswith("Error: result file o/all.fq would overwrite input file b.fq\n"), err)
        self.assertEqual(w.read("b.fq"), files["b.fq"])

    def test_a_result_that_cannot_be_written_leaves_nothing(self):
        # Files may hold 4 KiB at most: the first extraction fits, the second
        # cannot be written. The message names it; it is absent, the first
        # complete, and no temporary is left.
        n, m = len(A_READS), len(B_READS)
        files = {"a.fq": fastq(A_READS), "b.fq.gz": gz(fastq(B_READS)), "few.bv": vector([i < 3 for i in range(n)]),
                 "b.bv": vector([True] * m)}
        w = Workdir(self, files, ["o"])
        status, _, err = w.run(["--extract", "-a", "a.fq,few.bv", "-a", "b.fq.gz,b.bv", "-o", "o",
                                "--compression-level", "1"], file_size_limit=4096)
        self.assertEqual(status, 1, err)
        self.assertIn("o/b.fq.gz", err.splitlines()[-1])
        self.assertIn("File too large", err.splitlines()[-1])
        self.assertEqual(sorted(os.listdir(os.path.join(w.root, "o"))), ["few.fq"])
        self.assertEqual(w.read("o/few.fq"), b"".join(records(fastq(A_READS))[:3]))
        self.assertTrue(len(gzip.compress(fastq(B_READS), 1)) > 4096)

    def test_no_file_without_extraction(self):
        w = Workdir(self, {})
        status, _, err = w.run(["--extract", "-o", "."])
        self.assertEqual(status, 1)
        self.assertIn("No file specified with -a\n", err)


class Plan(unittest.TestCase):
    def plan(self, args):
        proc = subprocess.run([MORVANE, "--plan"] + args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=60, cwd=tempfile.gettempdir())
        self.assertEqual(proc.returncode, 0, proc.stderr)
        return json.loads(proc.stdout), proc.stderr.decode()

    def test_the_parts_add_up(self):
        for k, threads in ((21, 1), (25, 4), (28, 2), (29, 3), (31, 5), (32, 8), (36, 16)):
            with self.subTest(k=k, threads=threads):
                p, _ = self.plan(["-k", str(k), "--threads", str(threads)])
                self.assertEqual(list(p), ["version", "k", "threads", "max_kmers_in_bds", "bitmap_bytes",
                                           "arena_bytes", "chunk_bytes", "chunks", "sparse_batch_bytes",
                                           "margin_bytes", "total_bytes", "mem_mb"])
                self.assertEqual((p["k"], p["threads"]), (k, threads))
                self.assertEqual(p["bitmap_bytes"], 2 ** (k - 1))
                # Bitmaps of 256 MiB and more insert through an arena of
                # half their size (at most 2^32 - 16 entries of 4 bytes).
                if k < 29:
                    self.assertEqual(p["arena_bytes"], 0)
                else:
                    entries = min(2 ** (k - 1) // 8, 2 ** 32 - 16)
                    self.assertTrue(4 * entries < p["arena_bytes"] < 4 * entries * 1.02, p)
                self.assertEqual(p["chunks"], 1 if threads == 1 else 2 * threads - 1)
                parts = (p["bitmap_bytes"] + p["arena_bytes"] + p["chunk_bytes"] * p["chunks"]
                         + p["sparse_batch_bytes"] + p["margin_bytes"])
                self.assertEqual(p["total_bytes"], parts)
                self.assertEqual(p["mem_mb"], -(-parts // 2 ** 20))

    def test_more_threads_more_memory_and_the_default_threads(self):
        one, _ = self.plan(["-k", "25", "--threads", "1"])
        many, _ = self.plan(["-k", "25", "--threads", "8"])
        self.assertGreater(many["mem_mb"], one["mem_mb"])
        default, _ = self.plan(["-k", "25"])
        self.assertGreaterEqual(default["threads"], 1)

    def test_nothing_read_and_the_batch_limit_echoed(self):
        # Files that do not exist are not looked at; the batch limit is the
        # run's, and does not change the memory.
        p, err = self.plan(["-a", "none.fq", "-b", "none.fa", "-k", "27", "--threads", "2"])
        self.assertEqual(err, "file A: none.fq\nfile B: none.fa\nk-mer size (-k) = 27\n")
        self.assertEqual(p["max_kmers_in_bds"], 10 ** 9 // 2 ** 6)
        q, _ = self.plan(["-k", "27", "--threads", "2", "--batch-kmers", "1000"])
        self.assertEqual(q["max_kmers_in_bds"], 1000)
        self.assertEqual(q["mem_mb"], p["mem_mb"])

    def test_a_k_refused_as_by_a_run(self):
        proc = subprocess.run([MORVANE, "--plan", "-k", "3"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual((proc.returncode, proc.stdout), (1, b""))
        self.assertIn(b"Error, k-mer size (-k) must be at least 4\n", proc.stderr)


if __name__ == "__main__":
    MORVANE = os.path.abspath(sys.argv[1])
    del sys.argv[1:]
    unittest.main(verbosity=2)
