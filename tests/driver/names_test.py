"""End-to-end tests of set names (--name-a, --name-b) and of the outputs for
scripts (--summary -, --scores FILE or -): runs against the reference model
(reference.py), which names the sets, writes the table of scores and puts
what goes to standard output beside the files, and literal texts for what
is refused.

Usage: names_test.py MORVANE_BINARY
"""

import json
import os
import random
import subprocess
import sys
import unittest

import e2e_test
import reference as ref
from e2e_test import Base, Workdir, gz, mask
from fixtures import fasta, fastq, lanes

RNG = random.Random(20)


def rand(n):
    return bytes(RNG.choice(b"ACGT") for _ in range(n))


SHARED = [rand(80) for _ in range(8)]


def reads(shared, apart):
    return [SHARED[i] for i in shared] + [rand(80) for _ in range(apart)]


FILES = {
    "in/a1.fq": fastq(reads([0, 1, 2, 3], 3)),
    "in/a2.fa.gz": gz(fasta(reads([4, 5], 1))),
    "b.fq.gz": gz(fastq(reads([1, 2, 4, 6], 2))),
    "b.bits": ref.bv_bytes("mine", [True, False, True, True, True, True]),
    "x.fq": fastq(reads([0, 1, 2], 2)),
    "run1/x.fq": fastq(reads([0, 1, 2, 3], 1)),
    "run2/x.fq": fastq(reads([2, 3, 4], 3)),
}
A = ["-a", "in/a1.fq", "-a", "in/a2.fa.gz"]
K = ["-k", "15"]
SCORES_HEADER = "set_a\tset_b\tscore\tvalid_a\tkept_a\tvalid_b\tkept_b\n"


def sample_files(sample, index, count, shared):
    """A sample of count lanes of two mates: its fragments join two shared
    reads, plus two of its own."""
    def fragments(lane):
        return [SHARED[i] + SHARED[(i + 1) % len(SHARED)] for i in shared] + [rand(160) for _ in range(2)]
    return {"reads/" + name: gz(text) for name, text in lanes(sample, index, fragments, count).items()}


LANES = {**sample_files("P0123-stool-d14", 12, 2, [0, 1, 2]), **sample_files("P0456-stool-d28", 13, 2, [1, 2, 5])}
MANY_LANES = {**sample_files("P0123-stool-d14", 12, 4, [0, 1]), **sample_files("P0456-stool-d28", 13, 4, [1, 3])}


def sample_args(files, sample, side):
    return [arg for path in sorted(files) if os.path.basename(path).startswith(sample) for arg in ("-" + side, path)]


class Runs(Base):
    # (what, arguments, folders to create, result files that must be there)
    CASES = [
        ("both sets named, a restriction file, the summary and the table in files",
         A + ["-b", "b.fq.gz,b.bits", "--name-a", "S1", "--name-b", "S-2.b", "--summary", "s.json",
              "--scores", "t.tsv"] + K, (),
         ["in/a1.fq_in_S-2.b.bv", "in/a2.fa.gz_in_S-2.b.fa.gz", "in/b.fq.gz_in_S1.bv", "S1_VS_S-2.b.log"]),
        ("set B named only, results and log in their folders",
         A + ["-b", "b.fq.gz", "--name-b", "B", "-o", "out", "-l", "logs", "--scores", "out/t.tsv"] + K,
         ("out", "logs"), ["out/a1.fq_in_B.fq", "out/b.fq.gz_in_a1.fq-a2.fa.gz.fq.gz", "logs/a1.fq-a2.fa.gz_VS_B.log"]),
        ("set A named only, the table on standard output",
         A + ["-b", "b.fq.gz", "--name-a", "A", "--scores", "-", "--no-reads"] + K, (),
         ["in/b.fq.gz_in_A.bv", "A_VS_b.fq.gz.log"]),
        ("no names: the table names the sets as the result names do",
         A + ["-b", "b.fq.gz", "--scores=-", "-m", "4"] + K, (), ["a1.fq-a2.fa.gz_VS_b.fq.gz.log"]),
        ("the summary on standard output, the table in a file",
         A + ["-b", "b.fq.gz", "--name-a", "S1", "--summary", "-", "--scores", "t.tsv"] + K, (), ["t.tsv"]),
        ("a file against itself",
         ["-a", "x.fq", "-b", "x.fq", "--name-a", "A", "--name-b", "B", "--scores", "-"] + K, (),
         ["x.fq_in_A.bv", "x.fq_in_B.bv", "x.fq_in_A.fq", "x.fq_in_B.fq", "A_VS_B.log"]),
        ("one library sequenced on two runs",
         ["-a", "run1/x.fq", "-b", "run2/x.fq", "--name-a", "run1", "--name-b", "run2"] + K, (),
         ["run1/x.fq_in_run2.bv", "run1/x.fq_in_run1.bv", "run1_VS_run2.log"]),
        ("names of 100 bytes",
         ["-a", "x.fq", "-b", "b.fq.gz", "--name-a", "a" * 100, "--name-b", "b" * 100] + K, (),
         ["x.fq_in_" + "b" * 100 + ".bv", "a" * 100 + "_VS_" + "b" * 100 + ".log"]),
        ("samples of two lanes and two mates, named as sequencers name them",
         sample_args(LANES, "P0123", "a") + sample_args(LANES, "P0456", "b") +
         ["--mates", "both", "--name-a", "P0123-stool-d14", "--name-b", "P0456-stool-d28", "--summary", "s.json",
          "--scores", "-"] + K, (),
         ["reads/P0123-stool-d14_S12_L002_R2_001.fastq.gz_in_P0456-stool-d28.fq.gz",
          "reads/P0456-stool-d28_S13_L001_R1_001.fastq.gz_in_P0123-stool-d14.bv",
          "P0123-stool-d14_VS_P0456-stool-d28.log"]),
        ("four lanes of two mates: too long without names, short with them",
         sample_args(MANY_LANES, "P0123", "a") + sample_args(MANY_LANES, "P0456", "b") +
         ["--name-a", "P0123", "--name-b", "P0456", "--no-reads"] + K, (),
         ["reads/P0123-stool-d14_S12_L004_R2_001.fastq.gz_in_P0456.bv", "P0123_VS_P0456.log"]),
    ]

    def test_named_runs_against_the_model(self):
        for what, args, dirs, present in self.CASES:
            files = MANY_LANES if "four lanes" in what else LANES if "lanes" in what else FILES
            with self.subTest(what):
                err, got = self.check_against_model(args, files, dirs)
                for path in present:
                    self.assertIn(path, got)
                score = err.rsplit(": ", 1)[1][:-3]  # the report's last line, "...: 80%\n\n"
                table = scores_text(args, got, self.stdout)
                if table is not None:
                    header, row = table.splitlines()
                    self.assertEqual(header + "\n", SCORES_HEADER)
                    self.assertEqual(row.split("\t")[2], score, "the digits of the report")
                if "itself" in what:
                    self.assertEqual(score, "100")
                    self.assertEqual(table, SCORES_HEADER + "A\tB\t100\t5\t5\t5\t5\n")
                if "--summary" in args and "s.json" in args:
                    summary = json.loads(got["s.json"])
                    self.assertEqual(summary["set_a"]["name"], args[args.index("--name-a") + 1])
                    # The report and the summary keep listing the files.
                    self.assertEqual([f["path"] for f in summary["set_a"]["files"]],
                                     sorted(args[i + 1].split(",")[0] for i, a in enumerate(args) if a == "-a"))

    def test_without_names_refused_as_before(self):
        cases = [
            (["-a", "x.fq", "-b", "x.fq"], "Error: two results of x.fq would both be written to ./x.fq_in_x.fq.bv\n"),
            (["-a", "run1/x.fq", "-b", "run2/x.fq"],
             "Error: inputs run1/x.fq and run2/x.fq would both write result file run1/x.fq_in_x.fq.bv\n"),
            (["-a", "x.fq", "-b", "x.fq", "--name-a", "S", "--name-b", "S"],
             "Error: two results of x.fq would both be written to ./x.fq_in_S.bv\n"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.check_refused(FILES, args + K, message)
        too_long = "reads/P0123-stool-d14_S12_L001_R1_001.fastq.gz_in_" + "-".join(
            os.path.basename(p) for p in sorted(MANY_LANES) if "P0456" in p) + ".bv"
        self.check_refused(MANY_LANES, sample_args(MANY_LANES, "P0123", "a") + sample_args(MANY_LANES, "P0456", "b")
                           + ["--no-reads"] + K, "Error: result file %s: File name too long\n" % too_long)

    def check_refused(self, files, args, message, extra=None):
        work = Workdir(dict(files, **(extra or {})))
        try:
            status, out, err = work.run(args)
            self.assertEqual((status, out), (1, b""), err)
            self.assertTrue(err.endswith(message), err)
            self.assertEqual(err.count("Error"), 1)
            self.assertEqual(work.outputs(), {}, "nothing written")
        finally:
            work.close()

    def test_the_checks_still_refuse_with_names(self):
        fq = fastq([SHARED[0]])
        base = ["-a", "x.fq", "-b", "b.fq.gz", "--name-a", "X", "--name-b", "B"] + K
        cases = [
            ("a result on an input", ["-a", "x.fq", "-b", "x.fq_in_B.bv", "--name-b", "B"], {"x.fq_in_B.bv": fq},
             "Error: result file ./x.fq_in_B.bv would overwrite input file x.fq_in_B.bv\n"),
            ("the log on an input", ["-a", "x.fq", "-a", "X_VS_B.log", "-b", "b.fq.gz", "--name-a", "X",
                                     "--name-b", "B"], {"X_VS_B.log": fq},
             "Error: log file ./X_VS_B.log would overwrite input file X_VS_B.log\n"),
            ("the table on a result", base + ["--scores", "x.fq_in_B.fq"], {},
             "Error: scores file x.fq_in_B.fq would replace a result of x.fq\n"),
            ("the table on the log", base + ["--scores", "./X_VS_B.log"], {},
             "Error: scores file ./X_VS_B.log would replace a result of the log\n"),
            ("the table on the summary", base + ["--summary", "s.json", "--scores", "s.json"], {},
             "Error: scores file s.json would replace a result of the summary\n"),
            ("the table on an input", ["-a", "x.fq", "-b", "b.fq.gz,b.bits", "--name-a", "X", "--name-b", "B"] + K
             + ["--scores", "./b.bits"], {},
             "Error, scores file ./b.bits is an input of the run\n"),
            ("the table in a folder", base + ["--scores", "in"], {}, "Error, scores file in is a folder\n"),
            ("the table in a missing folder", base + ["--scores", "no/t.tsv"], {},
             "Error, cannot write scores file no/t.tsv: No such file or directory\n"),
        ]
        for what, args, extra, message in cases:
            with self.subTest(what):
                self.check_refused(FILES, args, message, extra)

    def test_names_that_would_break_the_table(self):
        # A set named after its files holds their base names: a tab, a line
        # feed or a carriage return there split a field or a row of the
        # table. Refused before any work, unless the set is given a name.
        fq = fastq(reads([0, 1, 2], 2))
        for name, what in (("d/tab\tx.fq", "a tab"), ("l\nx.fq", "a line feed"), ("c\rx.fq", "a carriage return")):
            files = dict(FILES, **{name: fq})
            shown = name.replace("\t", "?").replace("\n", "?").replace("\r", "?")
            message = "Error, input file %s: %s in its name cannot stand in the --scores table; name its set with %s\n"
            for scores in ("-", "t.tsv"):
                with self.subTest(name=name, scores=scores):
                    self.check_refused(files, ["-a", "x.fq", "-b", name, "--scores", scores] + K,
                                       message % (shown, what, "--name-b"))
                    self.check_refused(files, ["-a", name, "-b", "x.fq", "--name-b", "B", "--scores", scores] + K,
                                       message % (shown, what, "--name-a"))
            with self.subTest(name=name, named=True):
                work = Workdir(files)
                try:
                    status, out, err = work.run(["-a", name, "-b", "x.fq", "--name-a", "A", "--scores", "-"] + K)
                    self.assertEqual(status, 0, err)
                    rows = out.decode().split("\n")
                    self.assertEqual((rows[0] + "\n", len(rows)), (SCORES_HEADER, 3))
                    self.assertEqual(rows[1].split("\t")[:2], ["A", "x.fq"])
                    self.assertEqual(len(rows[1].split("\t")), 7)
                finally:
                    work.close()

    def test_a_failed_run_writes_no_table(self):
        files = dict(FILES, **{"bad.fa": fasta([SHARED[0], b"ACGR" * 20])})
        for scores in ("t.tsv", "-"):
            with self.subTest(scores=scores):
                work = Workdir(files)
                try:
                    status, out, err = work.run(["-a", "bad.fa", "-b", "x.fq", "--name-a", "A", "--scores", scores,
                                                 "--summary", "s.json" if scores == "-" else "-"] + K)
                    self.assertEqual((status, out), (1, b""))
                    self.assertTrue(err.endswith("Unknown char 'R' in bad.fa, record 2. Must be A, C, G, T or N.\n"), err)
                    self.assertEqual(sorted(work.outputs()), [], "a failed run leaves no result, its log neither")
                finally:
                    work.close()


class StandardOutput(unittest.TestCase):
    def test_a_standard_output_that_cannot_take_it_fails_the_run(self):
        # Closed, or a full device: the run ends with status 1 and says so,
        # never reports success with the text lost.
        args = ["-a", "x.fq", "-b", "run2/x.fq", "--name-a", "A", "--name-b", "B"] + K
        cases = [
            ("--summary", "closed", "Error, cannot write the summary on standard output: Bad file descriptor\n"),
            ("--scores", "closed", "Error, cannot write the scores on standard output: Bad file descriptor\n"),
            ("--summary", "/dev/full", "Error, cannot write the summary on standard output: No space left on device\n"),
            ("--scores", "/dev/full", "Error, cannot write the scores on standard output: No space left on device\n"),
        ]
        for option, stdout, message in cases:
            with self.subTest(option, stdout=stdout):
                work = Workdir(FILES)
                try:
                    with open(os.devnull if stdout == "closed" else stdout, "wb") as sink:
                        proc = subprocess.run([e2e_test.MORVANE] + args + [option, "-"], cwd=work.root,
                                              stdin=subprocess.DEVNULL, stdout=sink, stderr=subprocess.PIPE,
                                              timeout=600, preexec_fn=(lambda: os.close(1)) if stdout == "closed"
                                              else None)
                    self.assertEqual(proc.returncode, 1)
                    self.assertTrue(proc.stderr.decode().endswith(message), proc.stderr[-300:])
                finally:
                    work.close()


def scores_text(args, got, stdout):
    """The table of scores the run wrote, or None when it was not asked for."""
    for i, arg in enumerate(args):
        if arg == "--scores" or arg.startswith("--scores="):
            path = args[i + 1] if arg == "--scores" else arg.partition("=")[2]
            return (stdout if path == "-" else got[path]).decode()
    return None


class CommandLine(Base):
    def test_refused_values(self):
        rule = "takes 1 to 100 letters, digits, '.', '_' or '-' (no '.' first), not "
        cases = [
            (["--name-a", "a/b"], "Error, --name-a " + rule + "'a/b'\n"),
            (["--name-b", "S 1"], "Error, --name-b " + rule + "'S 1'\n"),
            (["--name-b", "caf\u00e9"], "Error, --name-b " + rule + "'caf??'\n"),
            (["--name-a", "two\nlines"], "Error, --name-a " + rule + "'two?lines'\n"),
            (["--name-a="], "Error, --name-a " + rule + "''\n"),
            (["--name-b", "n" * 101], "Error, --name-b " + rule + "'" + "n" * 101 + "'\n"),
            # A dot first would make the log a hidden file (._VS_b.fq.gz.log).
            (["--name-a", "."], "Error, --name-a " + rule + "'.'\n"),
            (["--name-b", ".B"], "Error, --name-b " + rule + "'.B'\n"),
            (["--name-b"], "Error, flag --name-b needs an argument\n" + ref.USAGE),
            (["--scores="], "Error, --scores needs a file name\n"),
            (["--summary", "-", "--scores", "-"],
             "Error, --summary - and --scores - would both write on standard output\n"),
        ]
        for extra, message in cases:
            args = ["-a", "x.fq", "-b", "b.fq.gz"] + extra
            with self.subTest(args=args):
                want = "file A: x.fq\nfile B: b.fq.gz\n" + message
                self.check_refused_line(args, want)
                self.assertEqual(ref.run(args, FILES)[:2], (1, want), "the model agrees")

    def check_refused_line(self, args, want):
        work = Workdir(FILES)
        try:
            self.assertEqual(work.run(args), (1, b"", want))
            self.assertEqual(work.outputs(), {})
        finally:
            work.close()

    def test_help_tells_the_new_options(self):
        work = Workdir({})
        try:
            status, out, err = work.run(["--help"])
            self.assertEqual((status, err), (0, ""))
            self.assertEqual(out.decode(), ref.USAGE + ref.HELP_EXTRA)
            for option in ("--name-a NAME", "--name-b NAME", "--scores FILE", ",name=NAME", "'-': standard output"):
                self.assertIn(option, out.decode())
        finally:
            work.close()


def main():
    e2e_test.MORVANE = os.path.abspath(sys.argv[1])
    suite = unittest.TestSuite()
    for group in (CommandLine, Runs, StandardOutput):
        suite.addTests(unittest.defaultTestLoader.loadTestsFromTestCase(group))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
