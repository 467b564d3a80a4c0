"""End-to-end tests of morvane: runs the built binary in a fresh working
directory and checks its exit status, its standard error (timings masked),
the log file and every result file byte for byte, against literal texts for
the command line and a few hand-checked runs, and against the reference
model (reference.py) for seeded random runs.

Usage: e2e_test.py MORVANE_BINARY GROUP   (GROUP: cli, golden or random)
"""

import gzip
import os
import random
import re
import subprocess
import sys
import tempfile
import unittest

import reference as ref
from fixtures import fasta, fastq

MORVANE = None
USAGE = ref.USAGE
TIME = re.compile(r"(time: )[^ \n]+( s\n)")


def mask(text):
    return TIME.sub(r"\1T\2", text)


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
        for d in dirs:
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        for path, content in files.items():
            full = os.path.join(self.root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(content)
        self.inputs = {os.path.normpath(p) for p in files}

    def run(self, args):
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

    def check_against_model(self, args, files, dirs=()):
        status, err, written = ref.run(args, files, ("",) + tuple(dirs))
        work = Workdir(files, dirs)
        try:
            got_status, out, got_err = work.run(args)
            self.assertEqual(out, b"", "nothing on standard output")
            self.assertEqual(mask(got_err), err)
            self.assertEqual(got_status, status)
            got = work.outputs()
            want = normalized(written)
            self.assertEqual(sorted(got), sorted(want))
            for path in want:
                self.assertEqual(got[path], want[path], path)
            return got_err, got
        finally:
            work.close()


# ---------------------------------------------------------------- command line


class CommandLine(Base):
    def test_texts_and_statuses(self):
        missing_x = "Cannot open file file x.fa -> ignore\nCannot open file x.fa -> ignore\n"
        cases = [
            ("no arguments", [], 1, "No file specified with -a\n" + USAGE),
            ("no -b", ["-a", "x.fa"], 1, "file A: x.fa\nNo file specified with -b\n" + USAGE),
            ("-t last", ["-a", "x.fa", "-t"], 1, "file A: x.fa\nError, flag -t needs an argument\n" + USAGE),
            ("-a last", ["-a"], 1, "Error, flag -a needs an argument\n" + USAGE),
            ("-z takes no argument", ["-z", "-a", "x.fa", "-z", "-b", "y.fa", "-z"], 1,
             "file A: x.fa\nfile B: y.fa\n" + missing_x),
            ("-a takes the next argument verbatim", ["-a", "-b", "-b", "x.fa"], 1,
             "file A: -b\nfile B: x.fa\nCannot open file file -b -> ignore\nCannot open file -b -> ignore\n"),
            ("-h after -k 25", ["-k", "25", "-h", "-a"], 0, "k-mer size (-k) = 25\n" + USAGE),
            ("-v", ["-v"], 0, "\nmorvane version 2.0\n"),
            ("-v ends the parse", ["-t", "4", "-v", "-k", "1"], 0, "min hits (-t) = 4\n\nmorvane version 2.0\n"),
            ("-m -1", ["-m", "-1", "-h"], 0, "max reads (-m) = 18446744073709551615\n" + USAGE),
            ("-m 0", ["-m", "0", "-m", " 12x", "-h"], 0, "max reads (-m) = 0\nmax reads (-m) = 12\n" + USAGE),
            ("repeated -k prints again", ["-k", "31", "-k", "+20", "-h"], 0,
             "k-mer size (-k) = 31\nk-mer size (-k) = 20\n" + USAGE),
            ("trailing comma means no vector file", ["-a", "x.fa,", "-b", "y.fa"], 1,
             "file A: x.fa\nfile B: y.fa\n" + missing_x),
            ("a vector file path", ["-a", "reads.fa,sub.bv", "-b", "y.fa,y.bv"], 1,
             "file A: reads.fa\nfile B: y.fa\nCannot open file reads.fa -> ignore\n"
             "Cannot open file y.fa -> ignore\nNo usable file in read set A\n"),
            ("the last entry of a path wins", ["-a", "x.fa,one.bv", "-a", "x.fa", "-b", "y.fa"], 1,
             "file A: x.fa\nfile A: x.fa\nfile B: y.fa\n" + missing_x),
            ("files join in byte order", ["-a", "b.fa,1", "-a", "a.fa,2", "-a", "B.fa,3", "-b", "y.fa,4"], 1,
             "file A: b.fa\nfile A: a.fa\nfile A: B.fa\nfile B: y.fa\nCannot open file B.fa -> ignore\n"
             "Cannot open file a.fa -> ignore\nCannot open file b.fa -> ignore\n"
             "Cannot open file y.fa -> ignore\nNo usable file in read set A\n"),
            ("unknown option", ["-a", "x.fa", "reads.fa", "-b", "y.fa"], 1,
             "file A: x.fa\nUnknown option reads.fa\n" + USAGE),
            ("no prefix forms", ["--a", "x.fa"], 1, "Unknown option --a\n" + USAGE),
            ("-k 3 refused", ["-k", "3", "-h"], 1,
             "k-mer size (-k) = 3\nError, k-mer size (-k) must be at least 4\n" + USAGE),
            ("-k abc refused", ["-a", "x.fa", "-k", "abc", "-b", "y.fa"], 1,
             "file A: x.fa\nk-mer size (-k) = 0\nError, k-mer size (-k) must be at least 4\n" + USAGE),
            ("-k -40 refused", ["-k", "-40"], 1,
             "k-mer size (-k) = -40\nError, k-mer size (-k) must be at least 4\n" + USAGE),
        ]
        for what, args, status, err in cases:
            with self.subTest(what):
                work = Workdir({})
                try:
                    got_status, out, got_err = work.run(args)
                    self.assertEqual((got_status, got_err, out), (status, err, b""))
                    self.assertEqual(work.outputs(), {}, "nothing written")
                finally:
                    work.close()

    def test_the_model_agrees_on_the_texts(self):
        # The model's parser is used by the random runs; it must print the
        # same texts as the literal table above for a few cases.
        for args in (["-k", "25", "-h"], ["-a", "x", "-t"], ["-m", "-1", "-v"], []):
            work = Workdir({})
            try:
                status, _, err = work.run(args)
                self.assertEqual((status, err), ref.run(args, {})[:2])
            finally:
                work.close()

    def test_no_usable_file_in_set_b(self):
        files = {"a.fa": fasta([b"ACGT" * 20]), "bad.fa": b";comment\nACGT\n"}
        work = Workdir(files)
        try:
            status, _, err = work.run(["-a", "a.fa", "-b", "bad.fa", "-b", "gone.fq,gone.bv"])
            self.assertEqual(status, 1)
            self.assertEqual(err, "file A: a.fa\nfile B: bad.fa\nfile B: gone.fq\nUnknown format: bad.fa -> ignore\n"
                                  "Cannot open file gone.fq -> ignore\nNo usable file in read set B\n")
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

    def test_skipped_file_keeps_its_result_line_and_folders_are_derived(self):
        # The smallest path of A is data/a.fa, so the results go to data/.
        r = b"TTGACCATGCAGTACGGATCCATGACCTAGGCTAGCATCGATCGGACTACGACTAGCATTTGACGTAGC"
        files = {"data/x/r.fa": fasta([r]), "data/a.fa": fasta([r]), "b.fq": fastq([r, b"C" * 70])}
        args = ["-k", "13", "-a", "data/x/r.fa", "-a", "data/a.fa", "-a", "data/gone.fa,gone.bv", "-b", "b.fq"]
        err, got = self.check_against_model(args, files)
        self.assertIn("Cannot open file data/gone.fa -> ignore\n", err)
        self.assertIn("Results are in\n\tdata/a.fa_in_b.fq\n\tdata/gone.fa_in_b.fq\n\tdata/r.fa_in_b.fq\nand\n"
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
        r = b"ACGGTCAGTTGACCATGCAGTACGGATCCATGACCTAGGCTAGCATCGATCGGACTACGACTAGCAT"
        files = {"a.fa": fasta([r]), "b.fa": fasta([r])}
        err, got = self.check_against_model(["-a", "a.fa", "-b", "b.fa", "-l", "nowhere"], files)
        self.assertIn("Cannot open file nowhere/a.fa_VS_b.fa.log for writing\n", err)
        self.assertIn("\nLog file is in\n\tnowhere/a.fa_VS_b.fa.log\n", err)
        self.assertTrue(mask(err).endswith(": 100%\n\n"))

    def test_nothing_valid_prints_nan(self):
        files = {"a.fa": fasta([b"ACGT" * 10]), "b.fq": fastq([b"ACGT" * 10])}
        err, got = self.check_against_model(["-a", "a.fa", "-b", "b.fq"], files)
        self.assertTrue(err.endswith("Similarity score between {b.fq} and {a.fa}: nan%\n\n"))
        self.assertIn("[0 reads indexed, 0 reads searched, 0 reads shared]\n", err)
        self.assertEqual(got["b.fq_in_a.fa.fq"], b"")

    def test_unknown_byte_ends_the_run_after_the_log_header(self):
        files = {"a.fa": fasta([b"ACGT" * 20, b"ACGR" * 20]), "b.fa": fasta([b"ACGT" * 20])}
        err, got = self.check_against_model(["-a", "a.fa", "-b", "b.fa"], files)
        self.assertTrue(err.endswith("Filter reads from A : Error in Shannon index. Unknown char 'R'. "
                                     "Must be A, C, G, T or N.\n"))
        self.assertEqual(sorted(got), ["a.fa_VS_b.fa.log"])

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


def main():
    global MORVANE
    MORVANE = os.path.abspath(sys.argv[1])
    group = {"cli": CommandLine, "golden": Golden, "random": RandomRuns}[sys.argv[2]]
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(group)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
