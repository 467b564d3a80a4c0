"""End-to-end tests of morvane: runs the built binary in a fresh working
directory and checks its exit status, its standard error (timings masked),
the log file and every result file byte for byte, against literal texts for
the command line and a few hand-checked runs, and against the reference
model (reference.py) for seeded random runs.

Usage: e2e_test.py MORVANE_BINARY GROUP   (GROUP: cli, golden or random)
"""

import gzip
import json
import os
import random
import re
import subprocess
import sys
import tempfile
import unittest

import reference as ref
from fixtures import CHANCE_WARNING, fasta, fastq, run_anyway_if_refused, write_tree

MORVANE = None
USAGE = ref.USAGE
HELP = USAGE + ref.HELP_EXTRA
TIME = re.compile(r"(time: )[^ \n]+( s\n)")


def mask(text):
    return CHANCE_WARNING.sub("", TIME.sub(r"\1T\2", text))


def gz(data, members=1):
    """gzip bytes; with members=2 the content is split into two members."""
    if members == 1:
        return gzip.compress(data, mtime=0)
    cut = len(data) // 2
    return gzip.compress(data[:cut], mtime=0) + gzip.compress(data[cut:], mtime=0)


class Workdir:
    """A temporary working directory holding the given files and folders."""

    def __init__(self, files, dirs=()):
        self.tmp = tempfile.TemporaryDirectory(prefix="morvane_e2e_")
        self.root = self.tmp.name
        write_tree(self.root, files, dirs)
        self.inputs = {os.path.normpath(p) for p in files}

    def run(self, args):
        return run_anyway_if_refused(self.run_as_given, args)

    def run_as_given(self, args):
        proc = subprocess.run([MORVANE] + args, cwd=self.root, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
        return proc.returncode, proc.stdout, proc.stderr.decode("latin-1")

    def outputs(self):
        """Every file that is not an input, by cwd-relative path; gzip files
        by their decompressed content."""
        found = {}
        for dirpath, _, names in os.walk(self.root):
            for name in names:
                full = os.path.join(dirpath, name)
                rel = os.path.relpath(full, self.root)
                if rel in self.inputs:
                    continue
                with open(full, "rb") as f:
                    data = f.read()
                found[rel] = gzip.decompress(data) if rel.endswith(".gz") else data
        return found

    def close(self):
        self.tmp.cleanup()


def normalized(written):
    return {os.path.normpath(p): data for p, data in written.items()}


class Base(unittest.TestCase):
    maxDiff = None

    def check_against_model(self, args, files, dirs=(), replaced=()):
        """replaced: inputs the run may write over (an old summary).
        Returns standard error and the files written; self.stdout keeps
        standard output."""
        status, err, want_out, written = ref.run_with_output(args, files, ("",) + tuple(dirs))
        work = Workdir(files, dirs)
        work.inputs -= set(replaced)
        try:
            got_status, out, got_err = work.run(args)
            if isinstance(want_out, dict):
                self.check_summary(out, want_out, got_err)
            else:
                self.assertEqual(out.decode(), want_out, "standard output")
            self.assertEqual(mask(got_err), err)
            self.assertEqual(got_status, status)
            got = work.outputs()
            want = normalized(written)
            self.assertEqual(sorted(got), sorted(want))
            for path in want:
                if isinstance(want[path], dict):
                    self.check_summary(got[path], want[path], got_err)
                else:
                    self.assertEqual(got[path], want[path], path)
            self.stdout = out
            return got_err, got
        finally:
            work.close()

    def check_summary(self, raw, want, err):
        """The summary file against the model's object; the machine's
        figures are checked for their kind only, and the chance of each
        pass against the warnings of standard error err."""
        got = json.loads(raw)
        self.assertEqual(list(got), list(want), "keys in order")
        for key in ("wall_seconds", "cpu_seconds"):
            self.assertIsInstance(got[key], float)
            self.assertGreaterEqual(got[key], 0.0)
            got[key] = None
        self.assertIsInstance(got["threads"], int)
        self.assertGreaterEqual(got["threads"], 1)
        if want["threads"] is None:
            got["threads"] = None
        got["filter"]["min_shannon"] = ref.f32(got["filter"]["min_shannon"])
        # How full the index was comes from probes of the bitmap, which the
        # model does not draw: a share, said in no line of the report.
        self.assertNotIn("Warning: pass", err)
        for p in got["passes"]:
            for key in ("index_fill", "false_match"):
                self.assertIsInstance(p[key], (int, float))
                self.assertTrue(0 <= p[key] <= 1, p)
            p["index_fill"] = p["false_match"] = None
        self.assertEqual(got, want)


# ---------------------------------------------------------------- command line


class CommandLine(Base):
    def test_texts_and_statuses(self):
        missing_x = "x.fa: No such file or directory\n"
        cases = [
            ("no arguments", [], 1, "No file specified with -a\n" + USAGE),
            ("no -b", ["-a", "x.fa"], 1, "file A: x.fa\nNo file specified with -b\n" + USAGE),
            ("-t last", ["-a", "x.fa", "-t"], 1, "file A: x.fa\nError, flag -t needs an argument\n" + USAGE),
            ("-a last", ["-a"], 1, "Error, flag -a needs an argument\n" + USAGE),
            ("-z takes no argument", ["-z", "-a", "x.fa", "-z", "-b", "y.fa", "-z"], 1,
             "file A: x.fa\nfile B: y.fa\n" + missing_x),
            ("-a takes the next argument verbatim", ["-a", "-b", "-b", "x.fa"], 1,
             "file A: -b\nfile B: x.fa\n-b: No such file or directory\n"),
            # -h and -v print what --help and --version print, on standard output.
            ("-h after -k 25", ["-k", "25", "-h", "-a"], 0, "k-mer size (-k) = 25\n", HELP),
            ("-v", ["-v"], 0, "", "morvane 2.1\n"),
            ("-v ends the parse", ["-t", "4", "-v", "-k", "1"], 0, "min hits (-t) = 4\n", "morvane 2.1\n"),
            ("-m -1", ["-m", "-1", "-h"], 0, "max reads (-m) = 18446744073709551615\n", HELP),
            ("-m 0", ["-m", "0", "-m", "12", "-h"], 0, "max reads (-m) = 0\nmax reads (-m) = 12\n", HELP),
            ("repeated -k prints again", ["-k", "31", "-k", "20", "-h"], 0,
             "k-mer size (-k) = 31\nk-mer size (-k) = 20\n", HELP),
            ("trailing comma means no vector file", ["-a", "x.fa,", "-b", "y.fa"], 1,
             "file A: x.fa\nfile B: y.fa\n" + missing_x),
            ("a vector file path", ["-a", "reads.fa,sub.bv", "-b", "y.fa,y.bv"], 1,
             "file A: reads.fa\nfile B: y.fa\nreads.fa: No such file or directory\n"),
            # The second entry used to replace the first, its vector file dropped.
            ("a path given twice to a set", ["-a", "x.fa,one.bv", "-a", "x.fa", "-b", "y.fa"], 1,
             "file A: x.fa\nfile A: x.fa\nError, input file x.fa is given twice for set A; give each file once\n"),
            ("a path given twice to set B", ["-a", "x.fa", "-b", "y.fa", "-b", "y.fa,y.bv"], 1,
             "file A: x.fa\nfile B: y.fa\nfile B: y.fa\nError, input file y.fa is given twice for set B; give each "
             "file once\n"),
            ("files join in byte order", ["-a", "b.fa,1", "-a", "a.fa,2", "-a", "B.fa,3", "-b", "y.fa,4"], 1,
             "file A: b.fa\nfile A: a.fa\nfile A: B.fa\nfile B: y.fa\nB.fa: No such file or directory\n"),
            ("unknown option", ["-a", "x.fa", "reads.fa", "-b", "y.fa"], 1,
             "file A: x.fa\nUnknown option reads.fa\n" + USAGE),
            ("no prefix forms", ["--a", "x.fa"], 1, "Unknown option --a\n" + USAGE),
            ("-k 3 refused", ["-k", "3", "-h"], 1,
             "k-mer size (-k) = 3\nError, k-mer size (-k) must be at least 4\n" + USAGE),
            ("-k abc refused", ["-a", "x.fa", "-k", "abc", "-b", "y.fa"], 1,
             "file A: x.fa\nError, -k takes a whole number from 4 to 64, not 'abc'\n"),
            ("-k -40 refused", ["-k", "-40"], 1, "Error, -k takes a whole number from 4 to 64, not '-40'\n"),
        ]
        # Numbers taken with junk, out of range or overflowing: one line
        # naming the option and the value, before any file is looked at.
        whole = "Error, %s takes a whole number from %d to %d, not '%s'\n"
        for option, value, low in (("-m", "1e6", 0), ("-r", "1e3", 0), ("-k", "21x", 4), ("-t", "abc", 1),
                                   ("-t", "-1", 1), ("-r", "-1", 0), ("-n", "-1", 0), ("-m", "99999999999", 0),
                                   ("-k", "65", 4), ("-t", "0", 1), ("-n", "2.5", 0)):
            high = 64 if option == "-k" else 2147483647
            cases.append(("%s %s refused" % (option, value), ["-a", "x.fa", "-b", "y.fa", option, value], 1,
                          "file A: x.fa\nfile B: y.fa\n" + whole % (option, low, high, value)))
        for value in ("1,5", "-1", "inf", "0.5x"):
            cases.append(("-e %s refused" % value, ["-a", "x.fa", "-b", "y.fa", "-e", value], 1,
                          "file A: x.fa\nfile B: y.fa\nError, -e takes a decimal number of at least 0, not '%s'\n"
                          % value))
        for what, args, status, err, *printed in cases:
            with self.subTest(what):
                work = Workdir({})
                try:
                    got_status, out, got_err = work.run(args)
                    self.assertEqual((got_status, got_err, out), (status, err, "".join(printed).encode()))
                    self.assertEqual(work.outputs(), {}, "nothing written")
                finally:
                    work.close()

    def test_the_model_agrees_on_the_texts(self):
        # The model's parser is used by the random runs; it must print the
        # same texts as the literal table above for a few cases.
        for args in (["-k", "25", "-h"], ["-a", "x", "-t"], ["-m", "-1", "-v"], [], ["-a", "x", "-b", "y", "-e", "1,5"], ["-k", "21x"]):
            work = Workdir({})
            try:
                status, _, err = work.run(args)
                self.assertEqual((status, err), ref.run(args, {})[:2])
            finally:
                work.close()

    def test_an_input_that_cannot_be_used_stops_the_run_before_any_work(self):
        reads = "; morvane reads FASTA or FASTQ, plain or gzip\n"
        files = {"a.fa": fasta([b"ACGT" * 20]), "bad.fa": b";comment\nACGT\n", "r.fq.bz2": b"BZh91AY&SY",
                 "gone.bv": b"\n#1\n\x01"}
        cases = [
            ("unknown format", ["-b", "bad.fa"],
             "file B: bad.fa\nbad.fa: neither FASTA nor FASTQ: its first byte is ';', not '>' or '@'" + reads),
            ("bzip2, with a vector file", ["-b", "r.fq.bz2,gone.bv"],
             "file B: r.fq.bz2\nr.fq.bz2: bzip2-compressed" + reads),
            ("missing, with a vector file", ["-b", "gone.fq,gone.bv"],
             "file B: gone.fq\ngone.fq: No such file or directory\n"),
            ("the first in byte order stops the run", ["-b", "gone.fq,gone.bv", "-b", "bad.fa"],
             "file B: gone.fq\nfile B: bad.fa\n"
             "bad.fa: neither FASTA nor FASTQ: its first byte is ';', not '>' or '@'" + reads),
        ]
        for what, args, err_b in cases:
            with self.subTest(what):
                work = Workdir(files)
                try:
                    status, out, err = work.run(["-a", "a.fa"] + args)
                    self.assertEqual((status, err, out), (1, "file A: a.fa\n" + err_b, b""))
                    self.assertEqual(work.outputs(), {}, "stopped before the log is opened")
                finally:
                    work.close()

    def test_k31_batch_limit_in_the_log(self):
        read = b"ACGTTGCAAGCTTGACCGTA" * 4
        files = {"a.fa": fasta([read]), "b.fa": fasta([read])}
        err, got = self.check_against_model(["-k", "31", "-a", "a.fa", "-b", "b.fa"], files)
        self.assertTrue(err.startswith("k-mer size (-k) = 31\nfile A: a.fa\nfile B: b.fa\n"))
        self.assertEqual(got["a.fa_VS_b.fa.log"],
                         b"Quillon 2.0\nTwo reads are similar if they share at least 2 k-mers of 31 nucleotides\n"
                         b"Parameters: t=2 -- k=31 (using 1 Gb), Max kmers in BDS=250000000 \n"
                         b"Total number of reads in b.fa: 1\n")


# ---------------------------------------------------------------- hand-checked runs

P = b"GACCTGAGCATCGGACTCAGGCAT"  # 24 bases, no run of 11 A or T
Q = b"CTTGCAGGTCCGAATCGTGCCAGT"


class Golden(Base):
    def test_set_names_log_and_score(self):
        # A = a.fa {P}, b.fa {Q}; B = c.fa {P, Q, 24 A}. With k = 11 and t = 2
        # each copy gets two non-overlapping hits; the A read has none on
        # either strand. Pass 2 finds 2 reads of A, pass 3 2 reads of B, of
        # 2 + 3 valid reads: 80.
        files = {"in/a.fa": fasta([P]), "in/b.fa": fasta([Q]), "in/c.fa": fasta([P, Q, b"A" * 24])}
        args = ["-k", "11", "-r", "1", "-a", "in/b.fa", "-a", "in/a.fa", "-b", "in/c.fa"]
        err, got = self.check_against_model(args, files)
        self.assertEqual(got["a.fa-b.fa_VS_c.fa.log"],
                         b"Quillon 2.0\nTwo reads are similar if they share at least 2 k-mers of 11 nucleotides\n"
                         b"Parameters: t=2 -- k=11 (using 9.5367e-07 Gb), Max kmers in BDS=238 \n"
                         b"Total number of reads in c.fa: 3\n")
        self.assertIn("Filter reads from A : 2 valid reads\nFilter reads from B : 3 valid reads\n", err)
        self.assertIn("[2 reads indexed, 3 reads searched, 2 reads shared]\n", err)
        self.assertTrue(mask(err).endswith(
            "Results are in\n\tin/a.fa_in_c.fa\n\tin/b.fa_in_c.fa\nand\n\tin/c.fa_in_a.fa-b.fa\n"
            "\nLog file is in\n\t./a.fa-b.fa_VS_c.fa.log\n" + ref.SHORT_RULE + "Total time: T s\n"
            "Similarity score between {c.fa} and {a.fa, b.fa}: 80%\n\n"))
        self.assertIn("COMPUTATION DONE FOR {a.fa, b.fa} VS {c.fa}\n", err)
        self.assertEqual(got["in/c.fa_in_a.fa-b.fa.bv"], b"in/c.fa in a.fa-b.fa\n#3\n\x03")
        self.assertEqual(got["in/a.fa_in_c.fa.bv"], b"in/a.fa in c.fa\n#1\n\x01")
        self.assertEqual(got["in/c.fa_in_a.fa-b.fa.fa"], b">r0\n" + P + b"\n>r1\n" + Q + b"\n")

    def test_score_25(self):
        # 100 reads in A, 300 in B; 40 reads of A have copies in B, 20 of
        # them twice: pass 2 finds 40 reads of A, pass 3 60 reads of B.
        rng = random.Random(25)
        rand = lambda n: bytes(rng.choice(b"ACGT") for _ in range(n))
        shared = [rand(70) for _ in range(40)]
        a_reads = shared + [rand(70) for _ in range(60)]
        b_reads = shared + shared[:20] + [rand(70) for _ in range(240)]
        rng.shuffle(b_reads)
        files = {"a.fq": fastq(a_reads), "b.fa.gz": gz(fasta(b_reads))}
        err, _ = self.check_against_model(["-k", "20", "-a", "a.fq", "-b", "b.fa.gz"], files)
        self.assertIn("[100 reads indexed, 300 reads searched, 60 reads shared]\n", err)
        self.assertIn("[60 reads indexed, 100 reads searched, 40 reads shared]\n", err)
        self.assertIn("[40 reads indexed, 60 reads searched, 60 reads shared]\n", err)
        self.assertTrue(err.endswith("Similarity score between {b.fa.gz} and {a.fq}: 25%\n\n"))

    def test_folders_are_derived_from_the_smallest_path(self):
        # The smallest path of A is data/a.fa, so the results go to data/.
        r = b"TTGACCATGCAGTACGGATCCATGACCTAGGCTAGCATCGATCGGACTACGACTAGCATTTGACGTAGC"
        files = {"data/x/r.fa": fasta([r]), "data/a.fa": fasta([r]), "b.fq": fastq([r, b"C" * 70])}
        args = ["-k", "13", "-a", "data/x/r.fa", "-a", "data/a.fa", "-b", "b.fq"]
        err, got = self.check_against_model(args, files)
        self.assertIn("Results are in\n\tdata/a.fa_in_b.fq\n\tdata/r.fa_in_b.fq\nand\n"
                      "\tdata/b.fq_in_a.fa-r.fa\n", err)
        self.assertEqual(sorted(got), ["a.fa-r.fa_VS_b.fq.log", "data/a.fa_in_b.fq.bv", "data/a.fa_in_b.fq.fa",
                                       "data/b.fq_in_a.fa-r.fa.bv", "data/b.fq_in_a.fa-r.fa.fq",
                                       "data/r.fa_in_b.fq.bv", "data/r.fa_in_b.fq.fa"])
        self.assertTrue(mask(err).endswith("Similarity score between {b.fq} and {a.fa, r.fa}: 75%\n\n"))

    def test_paths_without_folder_and_given_folders(self):
        r = b"ACGGTCAGTTGACCATGCAGTACGGATCCATGACCTAGGCTAGCATCGATCGGACTACGACTAGCAT"
        files = {"a.fa": fasta([r]), "sub/b.fa": fasta([r])}
        err, got = self.check_against_model(["-a", "a.fa", "-b", "sub/b.fa", "-k", "12", "-o", "out", "-l", "logs"],
                                            files, dirs=("out", "logs"))
        self.assertIn("Results are in\n\tout/a.fa_in_b.fa\nand\n\tout/b.fa_in_a.fa\n\nLog file is in\n"
                      "\tlogs/a.fa_VS_b.fa.log\n", err)
        self.assertIn("logs/a.fa_VS_b.fa.log", got)
        err, got = self.check_against_model(["-a", "a.fa", "-b", "sub/b.fa", "-k", "12"], files)
        self.assertIn("\t./a.fa_in_b.fa\nand\n\t./b.fa_in_a.fa\n", err)
        self.assertIn("b.fa_in_a.fa.fa", got)

    def test_missing_log_folder(self):
        # Refused, as a missing -o, before the filter reads anything.
        r = b"ACGGTCAGTTGACCATGCAGTACGGATCCATGACCTAGGCTAGCATCGATCGGACTACGACTAGCAT"
        files = {"a.fa": fasta([r]), "b.fa": fasta([r])}
        err, got = self.check_against_model(["-a", "a.fa", "-b", "b.fa", "-l", "nowhere"], files)
        self.assertEqual(err, "file A: a.fa\nfile B: b.fa\nError: log folder nowhere: No such file or directory\n")
        self.assertEqual(got, {})

    def test_a_set_without_a_valid_read_is_refused(self):
        # The score would divide by nothing (it used to print nan%) or count
        # one set only: the run stops after the filter.
        long, short = b"ACGT" * 20, b"ACGT" * 10
        refusal = ("Error, no read of set %s ({%s}) passes the read filter (minimal length -r %s, maximal N -n %s, "
                   "minimal Shannon index -e %s): none of its %d reads is left to compare\n")
        cases = [
            ("A too short", {"a.fa": fasta([short]), "b.fq": fastq([long])}, [],
             "Filter reads from A : 0 valid reads\n" + refusal % ("A", "a.fa", 64, "any", 0, 1)),
            ("B too short", {"a.fa": fasta([long]), "b.fq": fastq([short, short])}, [],
             "Filter reads from B : 0 valid reads\nFilter time: T s\n" + refusal % ("B", "b.fq", 64, "any", 0, 2)),
            ("B of low complexity", {"a.fa": fasta([long]), "b.fq": fastq([b"A" * 80])}, ["-e", "0.5", "-n", "3"],
             refusal % ("B", "b.fq", 64, 3, 0.5, 1)),
            ("B without a read", {"a.fa": fasta([long]), "b.fq": b""}, [],
             "Error, set B ({b.fq}) holds no read: nothing can be compared\n"),
        ]
        for what, files, extra, message in cases:
            with self.subTest(what):
                work = Workdir(files)
                try:
                    status, out, err = work.run(["-a", "a.fa", "-b", "b.fq"] + extra)
                    self.assertEqual((status, out), (1, b""))
                    self.assertTrue(mask(err).endswith(message), err)
                    self.assertEqual(work.outputs(), {}, "a failed run leaves no result, its log included")
                finally:
                    work.close()
                self.check_against_model(["-a", "a.fa", "-b", "b.fq"] + extra, files)

    def test_unknown_byte_ends_the_run_without_a_log(self):
        files = {"a.fa": fasta([b"ACGT" * 20, b"ACGR" * 20]), "b.fa": fasta([b"ACGT" * 20])}
        err, got = self.check_against_model(["-a", "a.fa", "-b", "b.fa"], files)
        self.assertTrue(err.endswith("Filter reads from A : Error in Shannon index. Unknown char 'R' in a.fa, "
                                     "record 2. Must be A, C, G, T or N.\n"))
        self.assertEqual(sorted(got), [])

    def test_a_zero_byte_reads_alike_plain_or_compressed(self):
        # A zero byte is a byte of its sequence in every kind: the filter
        # stops at it, with the same message and status whether the file is
        # compressed or not; no read is cut there and no result is written.
        good = b"ACGT" * 20
        for seq in (b"ACGT" * 10 + b"\0" + b"ACGT" * 10, b"\0" + good, good + b"\0"):
            for kind, text in (("fa", fasta([good, seq])), ("fq", fastq([good, seq]))):
                ends = []
                for name, data in (("a." + kind, text), ("a.%s.gz" % kind, gz(text))):
                    with self.subTest(seq=seq, name=name):
                        files = {name: data, "b.fa": fasta([good])}
                        work = Workdir(files)
                        try:
                            status, _, err = work.run(["-a", name, "-b", "b.fa"])
                            self.assertEqual(status, 1, err)
                            self.assertTrue(err.endswith("Filter reads from A : Error in Shannon index. Unknown char "
                                                         "'\\0' in %s, record 2. Must be A, C, G, T or N.\n" % name),
                                            err)
                            self.assertEqual(work.outputs(), {})
                        finally:
                            work.close()
                        ends.append(mask(err).replace(name, "a.FILE"))
                        self.check_against_model(["-a", name, "-b", "b.fa"], files)
                self.assertEqual(ends[0], ends[1], kind)

    def test_vector_files_and_the_cap(self):
        # a.fa has a vector file that hides read 1; -m 2 caps each file to
        # its first two valid reads.
        rng = random.Random(5)
        r = [bytes(rng.choice(b"ACGT") for _ in range(80)) for _ in range(5)]
        files = {"a.fa": fasta(r[:4]), "a.bv": ref.bv_bytes("mine", [True, False, True, True]),
                 "b.fq.gz": gz(fastq(r), members=2)}
        err, got = self.check_against_model(["-a", "a.fa,a.bv", "-b", "b.fq.gz", "-m", "2", "-k", "14"], files)
        self.assertIn("Filter reads from A : 2 valid reads\nFilter reads from B : 2 valid reads\n", err)
        self.assertIn("Total number of reads in b.fq.gz: 5\n", got["a.fa_VS_b.fq.gz.log"].decode())
        # Only read 0 is shared; read 2 of A and read 1 of B were streamed
        # and dropped, reads beyond the cap were never streamed.
        self.assertEqual(got["a.fa_in_b.fq.gz.fa"], b">r0\n" + r[0] + b"\n")
        self.assertEqual(got["a.fa_in_b.fq.gz.bv"], b"a.fa in b.fq.gz\n#4\n\x01")
        self.assertEqual(got["b.fq.gz_in_a.fa.fq.gz"], fastq(r[:1]))


# ---------------------------------------------------------------- seeded random runs

COMPLEMENT = bytes.maketrans(b"ACGTacgt", b"TGCAtgca")


def random_case(seed):
    rng = random.Random(seed)
    genomes = [bytes(rng.choice(b"ACGT") for _ in range(rng.randint(300, 900))) for _ in range(4)]

    def read_from(genome):
        length = rng.choice([rng.randint(40, 150), 150])
        start = rng.randint(0, len(genome) - length)
        r = bytearray(genome[start:start + length])
        for _ in range(rng.randint(0, 3)):
            r[rng.randrange(length)] = rng.choice(b"ACGT")
        kind = rng.random()
        if kind < 0.3:
            r = bytearray(bytes(r)[::-1].translate(COMPLEMENT))
        elif kind < 0.4:
            r = bytearray(bytes(r).lower())
        elif kind < 0.5:
            for _ in range(rng.randint(1, 6)):
                r[rng.randrange(length)] = rng.choice(b"Nn")
        return bytes(r)

    def odd_read():
        kind = rng.randrange(3)
        length = rng.randint(60, 150)
        if kind == 0:
            return b"N" * length
        if kind == 1:
            return (rng.choice([b"A", b"AC", b"GGT"]) * length)[:length]
        return bytes(rng.choice(b"ACGT") for _ in range(length))

    files, dirs = {}, []
    folders = ["", "in/", "in/sub/"]
    args = []
    for side, shared in (("a", [0, 1, 2]), ("b", [1, 2, 3])):
        for n in range(rng.randint(1, 3)):
            reads = [read_from(genomes[rng.choice(shared)]) if rng.random() < 0.85 else odd_read()
                     for _ in range(rng.randint(5, 30))]
            fmt = rng.choice(["fa", "fq", "fa.gz", "fq.gz"])
            text = fastq(reads) if fmt.startswith("fq") else fasta(reads, rng.choice([0, 0, 60]))
            if fmt.endswith("gz"):
                text = gz(text, rng.choice([1, 2]))
            path = "%s%s%d.%s" % (rng.choice(folders), side, n, fmt)
            files[path] = text
            arg = path
            if rng.random() < 0.3:
                count = len(reads)
                bvpath = path + ".bits"
                files[bvpath] = ref.bv_bytes("given", [rng.random() < 0.8 for _ in range(count)])
                arg += "," + bvpath
            elif rng.random() < 0.1:
                arg += ","
            args += ["-" + side, arg]
        if rng.random() < 0.15:
            args += ["-" + side, "%smissing_%s.fa,x.bv" % (rng.choice(folders), side)]
    args += ["-k", str(rng.randint(11, 15)), "-t", str(rng.randint(1, 3))]
    if rng.random() < 0.3:
        args += ["-m", str(rng.randint(2, 12))]
    if rng.random() < 0.5:
        args += ["-r", str(rng.choice([30, 50, 100]))]
    if rng.random() < 0.3:
        args += ["-n", str(rng.randint(0, 4))]
    if rng.random() < 0.3:
        args += ["-e", rng.choice(["0.5", "1.2", "1.9"])]
    if rng.random() < 0.3:
        args += ["-z"]
    if rng.random() < 0.4:
        args += ["-o", "out"]
        dirs.append("out")
    if rng.random() < 0.3:
        args += ["-l", "logs"]
        dirs.append("logs")
    return args, files, dirs


class RandomRuns(Base):
    def test_seeded_cases_match_the_model(self):
        for seed in range(int(os.environ.get("MORVANE_E2E_CASES", "30"))):
            args, files, dirs = random_case(seed)
            with self.subTest(seed=seed, args=" ".join(args)):
                self.check_against_model(args, files, dirs)


# ---------------------------------------------------------------- long options

THREADS_ERROR = "Error, --threads takes a whole number from 1 to 1024, not '%s'\n"
LEVEL_ERROR = "Error, --compression-level takes a whole number from 1 to 12, not '%s'\n"
BATCH_ERROR = "Error, --batch-kmers takes a whole number from 0 to 9223372036854775807, not '%s'\n"


class LongOptions(Base):
    def test_texts_streams_and_statuses(self):
        # (what, args, status, standard output, standard error)
        cases = [
            ("--help on standard output", ["--help"], 0, HELP, ""),
            ("--help after -k 25", ["-k", "25", "--help", "-a"], 0, HELP, "k-mer size (-k) = 25\n"),
            ("-h as --help", ["-h", "--help"], 0, HELP, ""),
            ("--version", ["--version"], 0, "morvane 2.1\n", ""),
            ("-v as --version", ["-v", "--help"], 0, "morvane 2.1\n", ""),
            ("unknown long option", ["--threds", "4"], 1, "", "Unknown option --threds\n" + USAGE),
            ("no value after a flag", ["--help=1"], 1, "", "Unknown option --help=1\n" + USAGE),
            ("--no-reads takes no value", ["--no-reads=yes"], 1, "", "Unknown option --no-reads=yes\n" + USAGE),
            ("no prefixes", ["--thread", "4"], 1, "", "Unknown option --thread\n" + USAGE),
            ("--threads last", ["--threads"], 1, "", "Error, flag --threads needs an argument\n" + USAGE),
            ("--summary last", ["-a", "x", "--summary"], 1, "",
             "file A: x\nError, flag --summary needs an argument\n" + USAGE),
            ("--threads 0", ["--threads", "0"], 1, "", THREADS_ERROR % "0"),
            ("--threads -2", ["--threads", "-2"], 1, "", THREADS_ERROR % "-2"),
            ("--threads 1.5", ["--threads=1.5"], 1, "", THREADS_ERROR % "1.5"),
            ("--threads 4x", ["--threads", "4x"], 1, "", THREADS_ERROR % "4x"),
            ("--threads +4", ["--threads", "+4"], 1, "", THREADS_ERROR % "+4"),
            ("--threads empty", ["--threads="], 1, "", THREADS_ERROR % ""),
            ("--threads too many", ["--threads", "1025"], 1, "", THREADS_ERROR % "1025"),
            ("--threads huge", ["--threads", "99999999999999999999"], 1, "", THREADS_ERROR % "99999999999999999999"),
            ("--threads takes the next argument", ["--threads", "-a"], 1, "", THREADS_ERROR % "-a"),
            ("--threads 1024 then no -a", ["--threads", "1024"], 1, "", "No file specified with -a\n" + USAGE),
            ("--threads=7 then no -a", ["--threads=7", "--no-reads", "--no-progress"], 1, "",
             "No file specified with -a\n" + USAGE),
            ("--compression-level 0", ["--compression-level", "0"], 1, "", LEVEL_ERROR % "0"),
            ("--compression-level 13", ["--compression-level=13"], 1, "", LEVEL_ERROR % "13"),
            ("--compression-level 04 accepted", ["--compression-level", "04"], 1, "", "No file specified with -a\n" + USAGE),
            ("--compression-level 4.0", ["--compression-level", "4.0"], 1, "", LEVEL_ERROR % "4.0"),
            ("--compression-level -1", ["--compression-level", "-1"], 1, "", LEVEL_ERROR % "-1"),
            ("--compression-level empty", ["--compression-level="], 1, "", LEVEL_ERROR % ""),
            ("--compression-level huge", ["--compression-level", "99999999999999999999"], 1, "",
             LEVEL_ERROR % "99999999999999999999"),
            ("--compression-level last", ["--compression-level"], 1, "",
             "Error, flag --compression-level needs an argument\n" + USAGE),
            ("--compression-level 1 then no -a", ["--compression-level", "1"], 1, "",
             "No file specified with -a\n" + USAGE),
            ("--compression-level=12 then no -a", ["--compression-level=12"], 1, "",
             "No file specified with -a\n" + USAGE),
            ("--batch-kmers -1", ["--batch-kmers", "-1"], 1, "", BATCH_ERROR % "-1"),
            ("--batch-kmers 1e9", ["--batch-kmers=1e9"], 1, "", BATCH_ERROR % "1e9"),
            ("--batch-kmers 2^63", ["--batch-kmers", "9223372036854775808"], 1, "", BATCH_ERROR % "9223372036854775808"),
            ("--batch-kmers empty", ["--batch-kmers="], 1, "", BATCH_ERROR % ""),
            ("--batch-kmers 2^63-1", ["--batch-kmers", "9223372036854775807"], 1, "",
             "No file specified with -a\n" + USAGE),
            ("--batch-kmers 0", ["--batch-kmers", "0"], 1, "", "No file specified with -a\n" + USAGE),
            ("--mates x", ["--mates", "x"], 1, "", "Error, --mates takes either or both, not 'x'\n"),
            ("--mates=Both", ["--mates=Both"], 1, "", "Error, --mates takes either or both, not 'Both'\n"),
            ("--summary empty", ["--summary="], 1, "", "Error, --summary needs a file name\n"),
        ]
        for what, args, status, out, err in cases:
            with self.subTest(what):
                work = Workdir({})
                try:
                    got_status, got_out, got_err = work.run(args)
                    self.assertEqual((got_status, got_out.decode(), got_err), (status, out, err))
                    self.assertEqual(work.outputs(), {}, "nothing written")
                    self.assertEqual(ref.run_with_output(args, {})[:3], (status, err, out), "the model agrees")
                finally:
                    work.close()

    def files(self):
        rng = random.Random(12)
        rand = lambda n: bytes(rng.choice(b"ACGT") for _ in range(n))
        shared = [rand(80) for _ in range(6)]
        return {"in/a1.fq": fastq(shared[:4] + [rand(80) for _ in range(3)]),
                "in/a2.fa.gz": gz(fasta([rand(90)] + shared[4:])),
                "b.fq.gz": gz(fastq(shared[1:] + [rand(70)])),
                "b.bits": ref.bv_bytes("mine", [True, False, True, True, True, True])}

    def test_summary_and_no_reads_against_the_model(self):
        base = ["-a", "in/a1.fq", "-a", "in/a2.fa.gz", "-b", "b.fq.gz,b.bits", "-k", "15"]
        cases = [
            ("summary", base + ["--summary", "s.json"], ()),
            ("summary in a folder, threads 3, no reads", base + ["--threads", "3", "--summary=out/s.json",
                                                                "--no-reads", "-o", "out"], ("out",)),
            ("no reads and a cap", base + ["--no-reads", "-m", "3", "--summary", "s.json", "-e", "0.1"], ()),
            # -m -1 and -m 0 mean all reads, "max_reads": null, as no -m.
            ("all reads, -m -1", base + ["-m", "-1", "--summary", "s.json"], ()),
            ("all reads, -m 0", base + ["-m", "0", "--summary", "s.json"], ()),
            ("summary of a run that finds nothing", base + ["-t", "6", "--run-anyway", "--summary", "s.json"], ()),
            ("summary over an old one", base + ["--summary", "old.json"], ()),
            ("summary of a run at level 9", base + ["--summary", "s.json", "--compression-level", "9"], ()),
            ("batches of 40 k-mers, before -k", ["--batch-kmers", "40"] + base + ["--summary", "s.json"], ()),
            ("batches of 40 k-mers, after -k", base + ["--batch-kmers=40", "--summary", "s.json"], ()),
            ("one batch", base + ["--batch-kmers", "0", "--summary", "s.json"], ()),
        ]
        for what, args, dirs in cases:
            with self.subTest(what):
                files = dict(self.files(), **{"old.json": b"{}"}) if "old.json" in args else self.files()
                err, got = self.check_against_model(args, files, dirs, replaced=("old.json",))
                summary = json.loads(next(v for p, v in got.items() if p.endswith(".json")))
                cap = int(args[args.index("-m") + 1]) if "-m" in args else 0
                self.assertEqual(summary["max_reads"], cap if cap > 0 else None)
                self.assertTrue(mask(err).endswith("%s%%\n\n" % ref.fmt_g(summary["score"])
                                                   if summary["score"] is not None else "nan%\n\n"))
                if "--no-reads" in args:
                    self.assertFalse([p for p in got if not p.endswith((".bv", ".log", ".json"))])

    def test_no_reads_leaves_the_other_files_as_they_were(self):
        base = ["-a", "in/a1.fq", "-a", "in/a2.fa.gz", "-b", "b.fq.gz", "-k", "15"]
        outputs = []
        for extra in ([], ["--no-reads"]):
            work = Workdir(self.files())
            try:
                status, _, err = work.run(base + extra)
                self.assertEqual(status, 0, err)
                outputs.append((mask(err), work.outputs()))
            finally:
                work.close()
        (err_all, all_files), (err_none, some) = outputs
        self.assertEqual(err_all, err_none)
        self.assertEqual(sorted(some), sorted(p for p in all_files if p.endswith((".bv", ".log"))))
        for path in some:
            self.assertEqual(some[path], all_files[path], path)

    def test_summary_on_a_result_path_or_a_device(self):
        base = ["-a", "in/a1.fq", "-b", "b.fq.gz", "-k", "15"]
        work = Workdir(self.files())
        try:
            status, _, err = work.run(base + ["--summary", "in/a1.fq_in_b.fq.gz.bv"])
            self.assertEqual(status, 1)
            self.assertTrue(err.endswith("k-mer size (-k) = 15\nError: summary file in/a1.fq_in_b.fq.gz.bv "
                                         "would replace a result of in/a1.fq\n"), err)
            self.assertEqual(work.outputs(), {}, "nothing written")
            os.symlink("elsewhere.json", os.path.join(work.root, "link.json"))
            for target in ("/dev/null", "link.json"):
                status, out, err = work.run(base + ["--summary", target])
                self.assertEqual((status, out), (0, b""), err)
            got = work.outputs()
            self.assertEqual(json.loads(got["elsewhere.json"])["set_a"]["name"], "a1.fq")
            self.assertFalse([p for p in got if ".tmp" in p or p.endswith("null")])
        finally:
            work.close()

    def test_summary_on_a_full_disk_gives_the_reason(self):
        # /dev/full refuses every write with ENOSPC, as a full disk does.
        work = Workdir(self.files())
        try:
            status, _, err = work.run(["-a", "in/a1.fq", "-b", "b.fq.gz,b.bits", "-k", "15", "--summary", "/dev/full"])
            self.assertEqual(status, 1)
            self.assertTrue(err.endswith("%\n\nError, cannot write summary file /dev/full: No space left on device\n"),
                            err[-300:])
        finally:
            work.close()

    def test_summary_path_refused_before_the_run(self):
        base = ["-a", "in/a1.fq", "-b", "b.fq.gz,b.bits"]
        cases = [
            ("a folder", ["--summary", "in"], "Error, summary file in is a folder\n"),
            ("an input", ["--summary", "./in/a1.fq"], "Error, summary file ./in/a1.fq is an input of the run\n"),
            ("a vector file", ["--summary", "b.bits"], "Error, summary file b.bits is an input of the run\n"),
            ("a missing folder", ["--summary", "nowhere/s.json"],
             "Error, cannot write summary file nowhere/s.json: No such file or directory\n"),
            ("a file in the way of the folder", ["--summary", "b.bits/s.json"],
             "Error, cannot write summary file b.bits/s.json: Not a directory\n"),
        ]
        for what, extra, message in cases:
            with self.subTest(what):
                work = Workdir(self.files())
                try:
                    status, _, err = work.run(base + extra)
                    self.assertEqual((status, err), (1, "file A: in/a1.fq\nfile B: b.fq.gz\n" + message))
                    self.assertEqual(work.outputs(), {}, "nothing written")
                    self.assertEqual(ref.run(base + extra, self.files(), ("", "in"))[:2], (status, err))
                finally:
                    work.close()


# ---------------------------------------------------------------- mates


def hand_mates():
    """Nine reads with no k-mer of 11 in common; A pairs (P,Q) (R,U) (V,W)
    (X,Y), B pairs (P,X) (R,Q) (Y,Z)."""
    rng = random.Random(9)
    P, Q, R, U, V, W, X, Y, Z = (bytes(rng.choice(b"ACGT") for _ in range(24)) for _ in range(9))
    files = {"a_1.fq": fastq([P, R, V, X], b"m%d/1"), "a_2.fq": fastq([Q, U, W, Y], b"m%d/2"),
             "b_1.fa": fasta([P, R, Y], name=b"m%d 1:N:0:1"), "b_2.fa": fasta([X, Q, Z], name=b"m%d 2:N:0:1")}
    return files, dict(P=P, Q=Q, R=R, U=U, V=V, W=W, X=X, Y=Y, Z=Z)


class Mates(Base):
    ARGS = ["-k", "11", "-r", "1", "-a", "a_2.fq", "-a", "a_1.fq", "-b", "b_1.fa", "-b", "b_2.fa"]

    def test_hand_checked_pairs(self):
        # Without mates, pass 1 keeps P X R Q Y of B, pass 2 P Q R X Y of A,
        # pass 3 the same five of B: 10 of 14 reads.
        # either: pass 1 keeps every pair of B (Z rides with Y); pass 2 the
        # pairs (P,Q) (R,U) (X,Y) of A; pass 3 every pair of B: 12 of 14.
        # both: pass 1 keeps (P,X) (R,Q); pass 2 finds P Q R X but only
        # (P,Q) is whole; pass 3 finds P and Q in different pairs: 2 of 14.
        files, r = hand_mates()

        def kept(kind, names, positions, mate):
            reads = [r[n] for n in names]
            records = (fastq(reads, b"m%d/" + mate) if kind == "fq" else
                       fasta(reads, name=b"m%d " + mate + b":N:0:1")).split(b"\n")
            per = 4 if kind == "fq" else 2
            return b"".join(b"\n".join(records[i * per:(i + 1) * per]) + b"\n" for i in positions)

        # (rule, score, last byte of the vectors of a_1 a_2 b_1 b_2,
        #  records kept in the read files of a_1/a_2 and of b_1/b_2)
        cases = [
            (None, "71.4286", b"\x0b\x09\x07\x03", None, None),
            ("either", "85.7143", b"\x0b\x0b\x07\x07", [0, 1, 3], [0, 1, 2]),
            ("both", "14.2857", b"\x01\x01\x00\x00", [0], [0, 1]),
        ]
        for rule, score, bits, a_kept, b_kept in cases:
            with self.subTest(rule):
                extra = ["--mates", rule] if rule else []
                err, got = self.check_against_model(self.ARGS + extra + ["--summary", "s.json"], files)
                self.assertTrue(mask(err).endswith(": %s%%\n\n" % score), err[-80:])
                vectors = [got[n + "_in_b_1.fa-b_2.fa.bv"] for n in ("a_1.fq", "a_2.fq")] + \
                          [got[n + "_in_a_1.fq-a_2.fq.bv"] for n in ("b_1.fa", "b_2.fa")]
                self.assertEqual(b"".join(v[-1:] for v in vectors), bits)
                summary = json.loads(got["s.json"])
                self.assertEqual((summary["mates"], summary["score"]), (rule, float(score)))
                if rule is None:
                    continue
                self.assertEqual(got["a_1.fq_in_b_1.fa-b_2.fa.fq"], kept("fq", "PRVX", a_kept, b"1"))
                self.assertEqual(got["a_2.fq_in_b_1.fa-b_2.fa.fq"], kept("fq", "QUWY", a_kept, b"2"))
                self.assertEqual(got["b_1.fa_in_a_1.fq-a_2.fq.fa"], kept("fa", "PRY", b_kept, b"1"))
                self.assertEqual(got["b_2.fa_in_a_1.fq-a_2.fq.fa"], kept("fa", "XQZ", b_kept, b"2"))
                kept_reads = [f["kept"] for f in summary["set_a"]["files"] + summary["set_b"]["files"]]
                self.assertEqual(kept_reads, [bin(b).count("1") for b in bits])

    def test_pairs_that_cannot_be_mates(self):
        ok = fastq([b"ACGT" * 20] * 3)
        cases = [
            ("odd set A", {"a1.fq": ok, "a2.fq": ok, "a3.fq": ok, "b1.fq": ok, "b2.fq": ok},
             ["-a", "a3.fq", "-a", "a1.fq", "-a", "a2.fq", "-b", "b1.fq", "-b", "b2.fq"],
             "Error, --mates needs an even number of files in read set A, not 3: a1.fq, a2.fq, a3.fq\n"),
            ("odd set B", {"a1.fq": ok, "a2.fq": ok, "b1.fq": ok},
             ["-a", "a1.fq", "-a", "a2.fq", "-b", "b1.fq"],
             "Error, --mates needs an even number of files in read set B, not 1: b1.fq\n"),
            ("records differ", {"a1.fq": ok, "a2.fq": ok, "in/b1.fq": ok, "in/b2.fq": fastq([b"ACGT" * 20] * 2)},
             ["-a", "a1.fq", "-a", "a2.fq", "-b", "in/b1.fq", "-b", "in/b2.fq"],
             "Error, mates in/b1.fq and in/b2.fq hold 3 and 2 records\n"),
            ("restrictions differ", {"a1.fq": ok, "a2.fq": ok, "b1.fq": ok, "b2.fq": ok,
                                     "x.bv": ref.bv_bytes("x", [True, False, True])},
             ["-a", "a1.fq,x.bv", "-a", "a2.fq", "-b", "b1.fq", "-b", "b2.fq"],
             "Error, mates a1.fq and a2.fq have different valid reads in their boolean vector files\n"),
            ("names differ", {"a1.fq": ok, "a2.fq": ok.replace(b"@q2", b"@x2"), "b1.fq": ok, "b2.fq": ok},
             ["-a", "a1.fq", "-a", "a2.fq", "-b", "b1.fq", "-b", "b2.fq"],
             "Error, mates a1.fq and a2.fq differ at record 3: read names 'q2' and 'x2' (the files of a set pair up "
             "in path order, 1st with 2nd, 3rd with 4th, ...)\n"),
            # Lane files sort R1 of both lanes first: path order pairs R1 with R1.
            ("lanes paired by path order",
             dict({"S1_R%d_L00%d.fq" % (r, lane): fastq([b"ACGT" * 20] * 3, b"L%d:%%d/%d" % (lane, r))
                   for r in (1, 2) for lane in (1, 2)}, **{"b1.fq": ok, "b2.fq": ok}),
             ["-a", "S1_R1_L001.fq", "-a", "S1_R2_L001.fq", "-a", "S1_R1_L002.fq", "-a", "S1_R2_L002.fq",
              "-b", "b1.fq", "-b", "b2.fq"],
             "Error, mates S1_R1_L001.fq and S1_R1_L002.fq differ at record 1: read names 'L1:0' and 'L2:0' (the files "
             "of a set pair up in path order, 1st with 2nd, 3rd with 4th, ...)\n"),
            ("a missing mate stops the run, not the pairing", {"a1.fq": ok, "a2.fq": ok, "b1.fq": ok},
             ["-a", "a1.fq", "-a", "a2.fq", "-b", "b1.fq", "-b", "b2.fq,b2.bv"],
             "file B: b2.fq\nb2.fq: No such file or directory\n"),
        ]
        for what, files, args, message in cases:
            for rule in ("either", "both"):
                with self.subTest(what, rule=rule):
                    work = Workdir(files)
                    try:
                        status, _, err = work.run(args + ["--mates", rule])
                        self.assertEqual(status, 1)
                        self.assertTrue(err.endswith(message), err)
                        self.assertEqual(work.outputs(), {}, "refused before the log")
                        self.assertEqual(ref.run(args + ["--mates", rule], files)[:2], (status, err))
                    finally:
                        work.close()

    def test_seeded_paired_cases_match_the_model(self):
        for seed in range(int(os.environ.get("MORVANE_E2E_CASES", "30"))):
            args, files, dirs = random_mates_case(seed)
            with self.subTest(seed=seed, args=" ".join(args)):
                _, got = self.check_against_model(args, files, dirs)
                # The files of a pair stay in sync, record for record.
                for path, data in got.items():
                    stem, _, rest = path.partition("_in_")
                    if not stem.endswith(tuple("_1." + f for f in ("fa", "fq", "fa.gz", "fq.gz"))):
                        continue
                    mate_stem = next(m for m in got if m.startswith(stem.rsplit("_1.", 1)[0] + "_2.")
                                     and m.endswith(".bv")).partition("_in_")[0]
                    if path.endswith(".bv"):
                        self.assertEqual(ref.bv_bits(data), ref.bv_bits(got[mate_stem + "_in_" + rest]), path)
                    else:
                        mate = next(m for m in got if m.startswith(mate_stem + "_in_") and not m.endswith(".bv"))
                        self.assertEqual(records_in(data), records_in(got[mate]), path)


class Misleading(Base):
    """Runs whose score would mean little: said on standard error."""

    def unrelated(self, n, length=150):
        rng = random.Random(31)
        return [bytes(rng.choice(b"ACGT") for _ in range(length)) for _ in range(2 * n)]

    REFUSAL = re.compile(r"Error, the score of \{b.fa\} against \{a.fa\} \((\d+) and (\d+) reads, k (\d+), t 2\) is "
                         r"predicted to hold ([0-9.]+) points of chance matches, over the limit of 1.3 \(sets of this "
                         r"composition that share nothing would score that\): -k (\d+) brings it under 1 point for "
                         r"these reads, or give --run-anyway to run all the same\n")
    WARNING = re.compile(r"Warning: the score of \{b.fa\} against \{a.fa\} \((\d+) and (\d+) reads, k (\d+), t 2\) may "
                         r"hold ([0-9.]+) points of chance matches( \(run anyway\))?: -k (\d+) brings it under 1 "
                         r"point for these reads\n")

    def score(self, err):
        return float(re.search(r"Similarity score between \{b.fa\} and \{a.fa\}: ([0-9.e+-]+)%", err).group(1))

    def check(self, work, args):
        """--check: its status, its JSON and its line."""
        status, out, err = work.run_as_given(args + ["--check"])
        prediction = json.loads(out)
        self.assertEqual(list(prediction), ["predicted_score", "limit", "over", "warned", "k", "min_hits",
                                            "batch_kmers", "suggested_k", "suggested_batch_kmers", "pairs",
                                            "refusal"])
        self.assertEqual(prediction["refusal"], "chance" if prediction["over"] else None)
        self.assertEqual(status, 1 if prediction["over"] else 0, err)
        self.assertEqual(err.count("\n"), 4, err)  # file A:, file B:, k, and the prediction's line
        return prediction, err.splitlines()[-1] + "\n"

    def test_a_run_predicted_to_mislead_is_refused_before_the_work(self):
        # Two sets of unrelated random reads: at k = 15 each batch holds
        # 3,814 windows of 2^15 values a plane, and over a hundred batches
        # most reads are found in one of them by chance.
        reads = self.unrelated(3000)
        files = {"a.fa": fasta(reads[:3000]), "b.fa": fasta(reads[3000:])}
        work = Workdir(files)
        try:
            args = ["-a", "a.fa", "-b", "b.fa", "-k", "15", "--no-reads", "--summary", "s.json"]
            status, _, err = work.run_as_given(args)
            self.assertEqual(status, 1, err)
            refusal = self.REFUSAL.search(err)
            self.assertTrue(refusal and err.endswith(refusal.group(0)), err)
            self.assertEqual(refusal.group(1, 2, 3), ("3000", "3000", "15"))
            self.assertNotIn("filter reads", err)  # before the filter
            self.assertEqual(work.outputs(), {})
            predicted, advised = float(refusal.group(4)), int(refusal.group(5))
            # --check says the same, on standard error and in its JSON.
            prediction, line = self.check(work, args)
            self.assertEqual(line, refusal.group(0))
            self.assertEqual((prediction["over"], prediction["warned"], prediction["k"], prediction["suggested_k"]),
                             (True, True, 15, advised))
            self.assertEqual("%.3g" % prediction["predicted_score"], refusal.group(4))
            self.assertEqual([(p["set_a"], p["set_b"], p["reads_a"], p["reads_b"]) for p in prediction["pairs"]],
                             [("a.fa", "b.fa", 3000, 3000)])
            # Run anyway: the warning before the filter, and a score made of
            # chance near the one predicted.
            status, _, err = work.run_as_given(args + ["--run-anyway"])
            self.assertEqual(status, 0, err)
            warning = self.WARNING.search(err)
            self.assertTrue(warning and err.index(warning.group(0)) < err.index("filter reads"), err)
            self.assertEqual(warning.group(4, 5, 6), (refusal.group(4), " (run anyway)", str(advised)))
            self.assertNotIn("Warning: pass", err)
            self.assertTrue(0.7 < predicted / self.score(err) < 1.3, (predicted, self.score(err)))
            summary = json.loads(work.outputs()["s.json"])
            found = int(re.search(r"\[3000 reads indexed, 3000 reads searched, (\d+) reads shared\]", err).group(1))
            # Pass 1's chance in the summary, from reversed reads of B: near
            # what pass 1 found, all of it by chance.
            self.assertTrue(0.8 < summary["passes"][0]["false_match"] / (found / 3000) < 1.25, (summary, found))
            # At the k advised the run goes on without a word, and scores
            # under 1 point.
            status, _, err = work.run(["-a", "a.fa", "-b", "b.fa", "-k", str(advised), "--no-reads"])
            self.assertEqual(status, 0, err)
            self.assertNotIn("Warning", err)
            self.assertLess(self.score(err), 1)
            prediction, line = self.check(work, ["-a", "a.fa", "-b", "b.fa", "-k", str(advised)])
            self.assertEqual((prediction["over"], prediction["warned"], prediction["suggested_k"]), (False, False, advised))
            self.assertTrue(line.startswith("Chance matches predicted: "), line)
        finally:
            work.close()

    def test_no_run_under_one_point_is_refused(self):
        # Unrelated random reads at k = 17, around the limit: the chance
        # score measured and predicted rise together with the depth, and a
        # run is refused only once the chance it measures is over 1 point.
        cases = [(2400, "sound"), (3000, "warned"), (4000, "refused")]
        reads = self.unrelated(4000)
        for n, outcome in cases:
            with self.subTest(reads=n):
                files = {"a.fa": fasta(reads[:n]), "b.fa": fasta(reads[4000:4000 + n])}
                work = Workdir(files)
                try:
                    args = ["-a", "a.fa", "-b", "b.fa", "-k", "17", "--no-reads"]
                    prediction, line = self.check(work, args)
                    status, _, err = work.run_as_given(args)
                    self.assertEqual(status, 1 if outcome == "refused" else 0, err)
                    self.assertEqual(self.WARNING.search(err) is not None, outcome == "warned", err)
                    if outcome == "refused":
                        self.assertEqual(err.splitlines()[-1] + "\n", line)
                        status, _, err = work.run_as_given(args + ["--run-anyway"])
                    measured = self.score(err)
                    self.assertEqual(measured > 1, outcome != "sound", (n, measured))
                    self.assertTrue(0.7 < prediction["predicted_score"] / measured < 1.3, (n, prediction, measured))
                finally:
                    work.close()

    def test_reads_shorter_than_t_times_k_are_said(self):
        # 50-base reads kept by -r 40 can never hold 2 k-mers of 32.
        rng = random.Random(4)
        genome = bytes(rng.choice(b"ACGT") for _ in range(3000))
        a = [genome[i:i + 100] for i in range(0, 2900, 50)]
        b = [genome[i:i + 50] for i in range(0, 2900, 100)] + [genome[i:i + 80] for i in range(0, 2900, 300)]
        files = {"a.fa": fasta(a), "b.fq": fastq(b)}
        err, _ = self.check_against_model(["-a", "a.fa", "-b", "b.fq", "-r", "40"], files)
        err = mask(err)
        self.assertIn("[%d reads indexed, %d reads searched, " % (len(a), len(b)), err)
        self.assertIn("Total time: T s\nWarning: 29 of the 39 reads of set B are shorter than 64 bases, the 2 "
                      "non-overlapping k-mers of 32 (-t, -k) a read needs to be found: they can never be found\n", err)
        # With k = 20, 2 k-mers fit: nothing to say.
        err, _ = self.check_against_model(["-a", "a.fa", "-b", "b.fq", "-r", "40", "-k", "20"], files)
        self.assertNotIn("Warning", err)

    def test_a_set_none_of_whose_reads_can_be_found_is_refused(self):
        # -t 8 read as threads: 8 k-mers of 32 need 256 bases, and no read
        # of 100 or 150 bases can ever be found; the run would score 0.
        rng = random.Random(28)
        genome = bytes(rng.choice(b"ACGT") for _ in range(3000))
        a = [genome[i:i + 100] for i in range(0, 2900, 50)]
        b = [genome[i:i + 150] for i in range(0, 2800, 100)]
        long_read = [genome[0:300]]
        cases = (
            # (name, files, args, refused set and its valid reads, or None)
            ("B", {"a.fa": fasta(a + long_read), "b.fq": fastq(b)}, ["-t", "8"], ("B", "b.fq", len(b))),
            ("A before B", {"a.fa": fasta(a), "b.fq": fastq(b)}, ["-t", "8"], ("A", "a.fa", len(a))),
            ("-m caps the reads looked at", {"a.fa": fasta(a + long_read), "b.fq": fastq(b + long_read)},
             ["-t", "8", "-m", "10"], ("A", "a.fa", 10)),
            ("one long read is enough", {"a.fa": fasta(long_read + a), "b.fq": fastq(b + long_read)},
             ["-t", "8"], None),
            ("--run-anyway", {"a.fa": fasta(a), "b.fq": fastq(b)}, ["-t", "8", "--run-anyway"], None),
        )
        for name, files, extra, refused in cases:
            with self.subTest(name):
                args = ["-a", "a.fa", "-b", "b.fq"] + extra
                err, got = self.check_against_model(args, files)
                if refused is None:
                    self.assertIn("Similarity score", err)
                    continue
                label, listing, valid = refused
                self.assertTrue(err.endswith(
                    "Error, no read of set %s ({%s}) can ever be found: its %d valid reads are all shorter than "
                    "256 bases, the 8 non-overlapping k-mers of 32 (-t, -k) a read needs to be found "
                    "(--run-anyway runs it all the same)\n" % (label, listing, valid)), err)
                self.assertEqual(got, {})
        # Run anyway, the run warns as before.
        err, _ = self.check_against_model(["-a", "a.fa", "-b", "b.fq", "-t", "8", "--run-anyway"],
                                          {"a.fa": fasta(a), "b.fq": fastq(b)})
        self.assertIn("Warning: %d of the %d reads of set B are shorter than 256 bases" % (len(b), len(b)), err)
        self.assertIn("Similarity score between {b.fq} and {a.fa}: 0%", err)

    def test_check_refuses_as_a_run_after_its_filter(self):
        # -t 8 -k 32 on 150-base reads: 256 bases, none long enough. --check
        # filters the sets as a run does and ends with the run's refusal;
        # one long read in each set, and it passes.
        rng = random.Random(29)
        genome = bytes(rng.choice(b"ACGT") for _ in range(3000))
        a = [genome[i:i + 150] for i in range(0, 2800, 50)]
        b = [genome[i:i + 150] for i in range(0, 2800, 100)]
        long_read = [genome[0:300]]
        base = ["-a", "a.fa", "-b", "b.fq", "-k", "32", "-t", "8"]
        cases = (
            # (name, files, extra args, refusal)
            ("set A", {"a.fa": fasta(a), "b.fq": fastq(b)}, [], "none_findable"),
            ("set B", {"a.fa": fasta(a + long_read), "b.fq": fastq(b)}, [], "none_findable"),
            ("--run-anyway: what a run without it refuses", {"a.fa": fasta(a), "b.fq": fastq(b)},
             ["--run-anyway"], "none_findable"),
            ("no read of B passes the filter", {"a.fa": fasta(a + long_read), "b.fq": fastq(b)}, ["-r", "200"],
             "no_valid_read"),
            ("findable", {"a.fa": fasta(a + long_read), "b.fq": fastq(b + long_read)}, [], None),
        )
        for name, files, extra, refusal in cases:
            with self.subTest(name):
                work = Workdir(files)
                try:
                    status, out, err = work.run_as_given(base + extra + ["--check"])
                    prediction = json.loads(out)
                    self.assertEqual((prediction["over"], prediction["refusal"]), (False, refusal), err)
                    self.assertEqual(status, 0 if refusal is None else 1, err)
                    self.assertNotIn("filter reads", err)
                    self.assertEqual(work.outputs(), {})
                    last = err.splitlines()[-1] + "\n"
                    if refusal is None:
                        self.assertTrue(last.startswith("Chance matches predicted: "), err)
                        continue
                    # The run (without --run-anyway) ends with the same line.
                    run_status, _, run_err = work.run_as_given([x for x in base + extra if x != "--run-anyway"])
                    self.assertEqual(run_status, 1, run_err)
                    self.assertTrue(run_err.endswith(last), (run_err, last))
                    self.assertTrue(last.startswith("Error, no read of set "), last)
                finally:
                    work.close()

    def test_a_bitmap_that_cannot_be_had_is_refused_before_any_input(self):
        # The inputs do not even exist: nothing is read before the bitmap.
        for k, size in ((64, "8 EiB"), (50, "512 TiB")):
            with self.subTest(k=k):
                work = Workdir({})
                try:
                    status, out, err = work.run(["-a", "none.fa", "-b", "none.fq", "-k", str(k)])
                    self.assertEqual((status, out, err), (1, b"", "file A: none.fa\nfile B: none.fq\nk-mer size (-k) "
                                                          "= %d\nCannot reserve the %s bitmap of k = %d, try with a "
                                                          "lower k value or with more RAM memory\n" % (k, size, k)))
                    self.assertEqual(work.outputs(), {})
                finally:
                    work.close()


def records_in(data):
    return data.count(b"\n>") + data.startswith(b">") if not data.startswith(b"@") else data.count(b"\n") // 4


def random_mates_case(seed):
    """A random run over paired files: each set holds one to three pairs
    <side><n>_1 and <side><n>_2 of equal length, the second mate drawn from
    the same place of the same genome as the first."""
    rng = random.Random(1000 + seed)
    genomes = [bytes(rng.choice(b"ACGT") for _ in range(rng.randint(300, 900))) for _ in range(4)]

    def pair_from(genome):
        length = rng.randint(40, 150)
        start = rng.randint(0, len(genome) - length)
        first = genome[start:start + length]
        second = genome[start:start + length][::-1].translate(COMPLEMENT) if rng.random() < 0.7 else \
            bytes(rng.choice(b"ACGT") for _ in range(length))
        if rng.random() < 0.2:
            first = first[:10] + b"N" * 3 + first[13:]
        return first, second

    files, args = {}, []
    for side, shared in (("a", [0, 1, 2]), ("b", [1, 2, 3])):
        for n in range(rng.randint(1, 3)):
            pairs = [pair_from(genomes[rng.choice(shared)]) for _ in range(rng.randint(3, 25))]
            restriction = [rng.random() < 0.8 for _ in pairs] if rng.random() < 0.3 else None
            # Mates named alike: plainly, with /1 and /2, or with Illumina's comment.
            style = rng.choice([b"%s", b"%s/%d", b"%s.%d", b"%s %d:N:0:1"])
            for mate in (0, 1):
                fmt = rng.choice(["fa", "fq", "fa.gz", "fq.gz"])
                reads = [p[mate] for p in pairs]
                name = (style % ((b"%s%d_%%d" % (side.encode(), n),) + ((mate + 1,) if b"%d" in style else ())))
                text = fastq(reads, name) if fmt.startswith("fq") else fasta(reads, name=name)
                if fmt.endswith("gz"):
                    text = gz(text)
                path = "%s%d_%d.%s" % (side, n, mate + 1, fmt)
                files[path] = text
                arg = path
                if restriction is not None:
                    files[path + ".bits"] = ref.bv_bytes("given", restriction)
                    arg += "," + path + ".bits"
                args += ["-" + side, arg]
    args += ["--mates", rng.choice(["either", "both"]), "-k", str(rng.randint(11, 15)), "-t", str(rng.randint(1, 3))]
    if rng.random() < 0.3:
        args += ["-m", str(rng.randint(2, 12))]
    if rng.random() < 0.5:
        args += ["-r", str(rng.choice([30, 50, 100]))]
    if rng.random() < 0.3:
        args += ["-n", "1"]
    if rng.random() < 0.5:
        args += ["--summary", "run.json"]
    if rng.random() < 0.3:
        args += ["--no-reads"]
    return args, files, []


def main():
    global MORVANE
    MORVANE = os.path.abspath(sys.argv[1])
    group = {"cli": CommandLine, "golden": Golden, "random": RandomRuns, "long": LongOptions,
             "mates": Mates, "misleading": Misleading}[sys.argv[2]]
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(group)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
