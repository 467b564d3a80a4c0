#!/usr/bin/env python3
"""Tests of the all-against-all workflow (workflow/).

Usage: workflow_test.py MORVANE_BINARY GROUP
  sheet    the sample sheet (both forms, globs) and make_sheet.py: accepted
           forms and every refusal
  job      the job scripts (compare.py, study.py) against a stand-in morvane
  gather   matrices, containment, tree, reads and MultiQC content from
           hand-made summaries
  schema   the config schema's refusals through Snakemake, before any job
  local    Snakemake on four tiny samples with 2 cores: every cell against a
           direct morvane run; strict and its refusals; a dry run with the
           cluster profile
  cluster  the same workflow through the SLURM profile on a one-node cluster
           started for the test on the loopback (root only)
"""

import contextlib
import gzip
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
WORKFLOW = os.path.join(ROOT, "workflow")
SNAKEFILE = os.path.join(WORKFLOW, "Snakefile")
PROFILE = os.path.join(WORKFLOW, "profiles", "slurm")
sys.path.insert(0, os.path.join(WORKFLOW, "scripts"))
sys.path.insert(0, HERE)

import compare  # noqa: E402
import gather  # noqa: E402
import make_samples  # noqa: E402
import make_sheet  # noqa: E402
import sheet  # noqa: E402
import study  # noqa: E402
from testio import read, read_bytes, write  # noqa: E402

MORVANE = None
ZELKIN = None
SCORE = re.compile(r"Similarity score between \{[^}]*\} and \{[^}]*\}: (\S+)%\n")
K = 17


def snakemake_program():
    path = shutil.which("snakemake")
    if path is None:
        raise AssertionError("snakemake is missing: scripts/deps.sh installs it")
    return path


def snakemake_python():
    """The interpreter that runs Snakemake, which has matplotlib and scipy."""
    with open(snakemake_program(), "rb") as f:
        first = f.readline().decode().strip()
    return first[2:].split()[0] if first.startswith("#!") and "env" not in first else sys.executable


def parse_newick(text):
    """(leaves in order, list of (clade leaves, branch length)) of a Newick
    tree with branch lengths; raises ValueError when it is not one."""
    pos = 0
    clades = []

    def node():
        nonlocal pos
        if text[pos] == "(":
            pos += 1
            leaves = node()
            while text[pos] == ",":
                pos += 1
                leaves = leaves + node()
            if text[pos] != ")":
                raise ValueError("expected ) at %d" % pos)
            pos += 1
        else:
            m = re.compile(r"[A-Za-z0-9._-]+").match(text, pos)
            if not m:
                raise ValueError("expected a name at %d" % pos)
            leaves, pos = [m.group()], m.end()
        if text[pos] == ":":
            m = re.compile(r":([0-9.e+-]+)").match(text, pos)
            clades.append((leaves, float(m.group(1))))
            pos = m.end()
        return leaves

    leaves = node()
    if text[pos:] != ";\n":
        raise ValueError("trailing %r" % text[pos:])
    return leaves, clades


def tmp_folder(case, prefix):
    tmp = tempfile.mkdtemp(prefix=prefix)
    case.addCleanup(shutil.rmtree, tmp)
    return tmp


def touch(folder, names):
    for name in names:
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        open(path, "w").close()


NAME_RULE = "is not a plain identifier (letters, digits, '.', '_', '-'; no '.' first; at most 100 bytes)"


class SheetTest(unittest.TestCase):
    def sheet_file(self, text, name="samples.tsv", files=()):
        tmp = tmp_folder(self, "morvane_sheet_")
        path = os.path.join(tmp, name)
        write(path, text)
        touch(tmp, files)
        return tmp, path

    def test_files_form(self):
        tmp, path = self.sheet_file(
            "# comment line\r\n"
            "sample\tfiles\tmates\tnote\r\n"
            "\r\n"
            "a.1\tr_2.fq;r 1.fq\tboth\tx\r\n"
            "B_2-x\t/abs/one_R1.fa;;/abs/one_R2.fa\tboth\t\r\n"
            "# another\n"
            "c\tsub/c*_R?.fq.gz\tboth\t\n",
            files=["sub/c_L1_R1.fq.gz", "sub/c_L1_R2.fq.gz", "sub/c_L2_R1.fq.gz", "sub/c_L2_R2.fq.gz"])
        samples = sheet.read_sheet(path)
        self.assertEqual([s.name for s in samples], ["a.1", "B_2-x", "c"])
        self.assertEqual(samples[1].files, ["/abs/one_R1.fa", "/abs/one_R2.fa"])
        # Mates pair in byte order; the links name the sample, the lane and
        # the mate, and sort as the mates pair.
        self.assertEqual(samples[0].inputs("I"), [("I/a.1/a.1_R1.fq", os.path.join(tmp, "r 1.fq")),
                                                  ("I/a.1/a.1_R2.fq", os.path.join(tmp, "r_2.fq"))])
        self.assertEqual([l for l, _ in samples[2].inputs("I")],
                         ["I/c/c_1_R1.fq.gz", "I/c/c_1_R2.fq.gz", "I/c/c_2_R1.fq.gz", "I/c/c_2_R2.fq.gz"])
        self.assertEqual([os.path.basename(f) for _, f in samples[2].inputs("I")],
                         ["c_L1_R1.fq.gz", "c_L1_R2.fq.gz", "c_L2_R1.fq.gz", "c_L2_R2.fq.gz"])
        self.assertEqual([s.mates for s in samples], ["both"] * 3)
        # The later sample of a pair is its set A.
        self.assertEqual([(a.name, b.name) for a, b in sheet.pairs(samples)],
                         [("B_2-x", "a.1"), ("c", "a.1"), ("c", "B_2-x")])
        self.assertTrue(sheet.is_identifier("x" * 100))
        # morvane refuses set names that begin with a dot; the sheet names them first.
        self.assertTrue(sheet.is_identifier("a.1"))
        self.assertFalse(sheet.is_identifier(".hidden"))
        self.assertFalse(sheet.is_identifier(".."))

    def test_files_without_mates_named_by_lane_and_mate(self):
        tmp, path = self.sheet_file(
            "sample\tfiles\n"
            "F\trun 1/F_S6_L001_R1_001.fastq.gz;run 1/F_S6_L001_R2_001.fastq.gz;run 1/F_S6_L002_R1_001.fastq.gz\n"
            "x\td1/reads.fq;d2/reads.fq\n"
            "y\ty.fa\n")
        f, x, y = sheet.read_sheet(path)
        self.assertEqual([l for l, _ in f.inputs("I")],
                         ["I/F/F_L001_R1.fastq.gz", "I/F/F_L001_R2.fastq.gz", "I/F/F_L002_R1.fastq.gz"])
        # Two files of one base name: their ranks tell them apart.
        self.assertEqual(x.inputs("I"), [("I/x/x_1.fq", os.path.join(tmp, "d1/reads.fq")),
                                         ("I/x/x_2.fq", os.path.join(tmp, "d2/reads.fq"))])
        self.assertEqual(y.inputs("I"), [("I/y/y.fa", os.path.join(tmp, "y.fa"))])

    def test_lane_form_tab_and_comma(self):
        for separator in ("\t", ","):
            with self.subTest(separator=repr(separator)):
                rows = [["sample", "fastq_1", "fastq_2", "lane"],
                        ["P1", "a/P1_L001_R1.fq.gz", "a/P1_L001_R2.fq.gz", ""],
                        ["P2", "b/P2_R1.fq", "b/P2_R2.fq", "run7"],
                        ["P1", "a/P1_L002_R1.fq.gz", "a/P1_L002_R2.fq.gz", ""],
                        ["P3", "c/P3_*_R1.fq", "c/P3_*_R2.fq", ""]]
                tmp, path = self.sheet_file("\n".join(separator.join(r) for r in rows) + "\n",
                                            name="samples.csv" if separator == "," else "samples.tsv",
                                            files=["c/P3_x_R1.fq", "c/P3_x_R2.fq", "c/P3_y_R1.fq", "c/P3_y_R2.fq"])
                p1, p2, p3 = sheet.read_sheet(path)
                self.assertEqual([(u.lane, u.files) for u in p1.units],
                                 [("L001", [os.path.join(tmp, "a/P1_L001_R1.fq.gz"),
                                            os.path.join(tmp, "a/P1_L001_R2.fq.gz")]),
                                  ("L002", [os.path.join(tmp, "a/P1_L002_R1.fq.gz"),
                                            os.path.join(tmp, "a/P1_L002_R2.fq.gz")])])
                self.assertEqual([l for l, _ in p1.inputs("I")],
                                 ["I/P1/P1_L001_R1.fq.gz", "I/P1/P1_L001_R2.fq.gz",
                                  "I/P1/P1_L002_R1.fq.gz", "I/P1/P1_L002_R2.fq.gz"])
                self.assertEqual([l for l, _ in p2.inputs("I")], ["I/P2/P2_R1.fq", "I/P2/P2_R2.fq"])
                # A glob in each column: its matches pair in byte order.
                self.assertEqual([[os.path.basename(f) for f in u.files] for u in p3.units],
                                 [["P3_x_R1.fq", "P3_x_R2.fq"], ["P3_y_R1.fq", "P3_y_R2.fq"]])
                self.assertEqual(p1.mates, "")
        # Without fastq_2: one file a lane.
        _, path = self.sheet_file("sample,fastq_1\nu,u1.fa\nu,u2.fa\nv,v.fa\n", name="s.csv")
        u, v = sheet.read_sheet(path)
        self.assertEqual([l for l, _ in u.inputs("I")], ["I/u/u_1.fa", "I/u/u_2.fa"])

    def test_example_sheet_lists_the_example_samples(self):
        shipped = os.path.join(WORKFLOW, "example", "samples.tsv")
        samples = sheet.read_sheet(shipped)
        folder = os.path.join(WORKFLOW, "example", "reads")
        self.assertEqual([(s.name, s.files) for s in samples],
                         [(name, [os.path.join(folder, f) for f, _, _ in files])
                          for name, files in make_samples.EXAMPLE])

    REFUSED = [
        ("name with a blank", "sample\tfiles\nok\ta.fa\nbad name\tb.fa\n",
         "@, line 3: sample name 'bad name' " + NAME_RULE),
        ("name with a slash", "sample\tfiles\n../up\ta.fa\nok\tb.fa\n", "@, line 2: sample name '../up' " + NAME_RULE),
        ("name of dots", "sample\tfiles\nok\ta.fa\n..\tb.fa\n", "@, line 3: sample name '..' " + NAME_RULE),
        ("name not ASCII", "sample\tfiles\nok\ta.fa\n\u00e9t\u00e9\tb.fa\n",
         "@, line 3: sample name '\u00e9t\u00e9' " + NAME_RULE),
        ("empty name", "sample\tfiles\nok\ta.fa\n\tb.fa\n", "@, line 3: sample name '' " + NAME_RULE),
        ("shell in the name", "sample\tfiles\nok\ta.fa\nx;rm\tb.fa\n", "@, line 3: sample name 'x;rm' " + NAME_RULE),
        ("name too long", "sample\tfiles\nok\ta.fa\n%s\tb.fa\n" % ("x" * 101),
         "@, line 3: sample name '%s' %s" % ("x" * 101, NAME_RULE)),
        ("duplicate", "sample\tfiles\nx\ta.fa\ny\tb.fa\nx\tc.fa\n", "@, line 4: sample x is already defined on line 2"),
        ("no files", "sample\tfiles\nx\ta.fa\ny\t;\n", "@, line 3: sample y has no files"),
        ("comma in a path", "sample\tfiles\nx\ta.fa\ny\tb,c.fa\n",
         "@, line 3: path '#/b,c.fa' of sample y holds a comma, which morvane takes for the start of a restriction file"),
        ("bad mates", "sample\tfiles\tmates\nx\ta.fa;b.fa\tsome\n",
         "@, line 2: mates of sample x is 'some'; expected either, both or nothing"),
        ("mixed mates", "sample\tfiles\tmates\nx\ta.fa;b.fa\teither\ny\tc.fa;d.fa\t\n",
         "@, line 3: mates of sample y is empty, but either for sample x (@, line 2); the two samples "
         "of a pair are compared with one --mates, so all samples need the same"),
        ("odd mates", "sample\tfiles\tmates\nx\ta.fa;b.fa\tboth\ny\tc.fa\tboth\n",
         "@, line 3: sample y has 1 files; with mates its files pair up (in path order) and must be even"),
        ("odd mates of a glob", "sample\tfiles\tmates\nx\ta.fa;b.fa\tboth\ny\tg*.fq\tboth\n",
         "@, line 3: sample y has 3 files ('g*.fq' matched g1.fq, g2.fq, g3.fq); with mates its files pair up "
         "(in path order) and must be even"),
        ("glob of no file", "sample\tfiles\nx\ta.fa\ny\tnone/*.fq\n",
         "@, line 3: files pattern 'none/*.fq' of sample y matches no file"),
        ("short row", "sample\tfiles\tmates\nx\ta.fa\n", "@, line 2: 2 tab-separated fields, the header has 3"),
        ("spaces for tabs", "sample  files\nx  a.fa\n",
         "@, line 1: the header must name the columns sample and files (tab-separated), or sample and fastq_1 "
         "(tab- or comma-separated), found 'sample  files'"),
        ("no header", "x\ta.fa\ny\tb.fa\n",
         "@, line 1: the header must name the columns sample and files (tab-separated), or sample and fastq_1 "
         "(tab- or comma-separated), found 'x\\ta.fa'"),
        ("both forms", "sample\tfiles\tfastq_1\nx\ta\tb\n",
         "@, line 1: the header names both files and fastq_1; a sheet takes one form"),
        ("empty", "# nothing\n\n", "@: the sample sheet is empty"),
        ("one sample", "sample\tfiles\nx\ta.fa\n", "@: 1 sample; a matrix needs at least two"),
        ("one sample of two lanes", "sample,fastq_1\nx,a.fa\nx,b.fa\n", "@: 1 sample; a matrix needs at least two"),
        ("short comma row", "sample,fastq_1,fastq_2\nx,a.fa\n", "@, line 2: 2 comma-separated fields, the header has 3"),
        ("mates of unequal globs", "sample,fastq_1,fastq_2\nx,g*.fq,a.fa\n",
         "@, line 2: sample x has 3 fastq_1 files and 1 fastq_2 files; each first mate needs its second"),
        ("no fastq_1", "sample,fastq_1,fastq_2\nx,,a.fa\n", "@, line 2: sample x has no fastq_1"),
        ("paired and unpaired lanes", "sample,fastq_1,fastq_2\nx,a.fa,b.fa\nx,c.fa,\n",
         "@, line 3: sample x has rows with and without fastq_2 (@, line 2 has both)"),
        ("mates without a second file", "sample,fastq_1,fastq_2,mates\nx,a.fa,,both\n",
         "@, line 2: sample x has no fastq_2, but mates both pairs the files of every sample"),
        ("lane given twice", "sample\tfastq_1\tlane\nx\ta.fa\tL1\nx\tb.fa\tL1\ny\tc.fa\t\n",
         "@, line 3: lane L1 of sample x is already given on @, line 2"),
        ("lane not an identifier", "sample\tfastq_1\tlane\nx\ta.fa\tL 1\n",
         "@, line 2: lane 'L 1' of sample x is not a plain identifier"),
        ("mates changed in a sample", "sample,fastq_1,fastq_2,mates\nx,a.fa,b.fa,both\nx,c.fa,d.fa,either\n",
         "@, line 3: mates of sample x is either, but both on @, line 2"),
    ]

    def test_refused_sheets(self):
        for label, text, message in self.REFUSED:
            with self.subTest(label):
                tmp, path = self.sheet_file(text, files=["g1.fq", "g2.fq", "g3.fq"])
                with self.assertRaises(sheet.SheetError) as caught:
                    sheet.read_sheet(path)
                self.assertEqual(str(caught.exception), message.replace("@", path).replace("#", tmp))
                self.assertNotIn("\n", str(caught.exception))

    def test_missing_sheet(self):
        with self.assertRaises(sheet.SheetError) as caught:
            sheet.read_sheet("/nonexistent/samples.tsv")
        self.assertTrue(str(caught.exception).startswith("cannot read the sample sheet /nonexistent/samples.tsv: "))

    def test_names_of_files(self):
        cases = [
            ("P0123-stool_S12_L001_R1_001.fastq.gz", ("P0123-stool", "001", 1)),
            ("x_S1_R2_001.fq", ("x", None, 2)),
            ("x_L002_R1_001.fastq.gz", ("x", "002", 1)),
            ("my_S2_lib_S1_L001_R2_001.fq.gz", ("my_S2_lib", "001", 2)),
            ("s_R1.fq.gz", ("s", None, 1)),
            ("s_2.fa", ("s", None, 2)),
            ("s_L003_R2.fastq", ("s", "003", 2)),
            ("a_b_1.fq", ("a_b", None, 1)),
            ("sample.fa", ("sample", None, None)),
            ("sample_3.fq", ("sample_3", None, None)),
            ("s_R1.bam", ("s_R1.bam", None, None)),
        ]
        for name, expected in cases:
            with self.subTest(name=name):
                self.assertEqual(sheet.parse_name("/d/" + name), expected)

    def test_jobs_balance_the_partners(self):
        names = ["s%d" % i for i in range(1, 9)]
        samples = [sheet.Sample(n, [sheet.Unit("1", ["/d/%s.fq" % n])], "", "line") for n in names]
        cases = [
            # partners, the jobs (id, set A, sets B), largest first
            (7, [("s8", "s8", names[:7]), ("s7", "s7", names[:6]), ("s6", "s6", names[:5]),
                 ("s5", "s5", names[:4]), ("s4", "s4", names[:3]), ("s3", "s3", names[:2]),
                 ("s2", "s2", names[:1])]),
            # s8's 7 samples before it in runs of 2, 2, 3; s6's 5 in 2 and 3
            (3, [("s8+1", "s8", ["s1", "s2"]), ("s8+2", "s8", ["s3", "s4"]), ("s8+3", "s8", ["s5", "s6", "s7"]),
                 ("s7+1", "s7", ["s1", "s2", "s3"]), ("s7+2", "s7", ["s4", "s5", "s6"]),
                 ("s6+1", "s6", ["s1", "s2"]), ("s6+2", "s6", ["s3", "s4", "s5"]), ("s5+1", "s5", ["s1", "s2"]),
                 ("s5+2", "s5", ["s3", "s4"]), ("s4", "s4", ["s1", "s2", "s3"]), ("s3", "s3", ["s1", "s2"]),
                 ("s2", "s2", ["s1"])]),
        ]
        for partners, expected in cases:
            with self.subTest(partners=partners):
                got = [(j.name, j.a, j.bs) for j in sheet.jobs(samples, partners)]
                self.assertEqual(sorted(got), sorted(expected))
                self.assertTrue(all(sheet.JOB.fullmatch(name) for name, _, _ in got))
                # Appending samples only adds jobs.
                five = [(j.name, j.a, j.bs) for j in sheet.jobs(samples[:5], partners)]
                self.assertEqual(sorted(five), sorted(job for job in got if job[1] in names[:5]))
        self.assertFalse(sheet.is_identifier("S+1"))
        for partners in (1, 2, 3, 7, 9):
            pairs = sorted((j.a, b) for j in sheet.jobs(samples, partners) for b in j.bs)
            self.assertEqual(pairs, sorted((a.name, b.name) for a, b in sheet.pairs(samples)))
            self.assertTrue(all(len(j.bs) <= partners for j in sheet.jobs(samples, partners)))

    def test_options_of_every_run(self):
        s = {"k": 21, "t": 3, "min_length": 50, "max_n": None, "min_shannon": 0.5}
        self.assertEqual(sheet.set_args(s, "both"), ["-k", "21", "-t", "3", "-r", "50", "-e", "0.5", "--mates", "both"])
        self.assertEqual(sheet.set_args(dict(s, min_length=None, max_n=4, min_shannon=None), ""),
                         ["-k", "21", "-t", "3", "-n", "4"])
        samples = [sheet.Sample(n, [], "", "l") for n in ("x", "y")]
        self.assertEqual(sheet.extract_pairs([["y", "x"]], samples), [("y", "x")])
        for bad, message in (([["y", "z"]], "config: extract names z, which is no sample of the sheet"),
                             ([["x", "x"]], "config: extract pairs x with itself")):
            with self.assertRaises(sheet.SheetError) as caught:
                sheet.extract_pairs(bad, samples)
            self.assertEqual(str(caught.exception), message)

    def test_largest_samples_by_bytes(self):
        tmp = tmp_folder(self, "morvane_largest_")
        sizes = {"a.fa": 10, "b1.fa": 8, "b2.fa": 8, "c.fa": 12}
        for name, size in sizes.items():
            write(os.path.join(tmp, name), "x" * size)
        samples = [sheet.Sample(n, [sheet.Unit(str(i), [os.path.join(tmp, f)]) for i, f in enumerate(fs)], "", "l")
                   for n, fs in (("a", ["a.fa"]), ("b", ["b1.fa", "b2.fa"]), ("c", ["c.fa"]))]
        self.assertEqual([s.name for s in sheet.largest(samples)], ["b", "c"])


class MakeSheetTest(unittest.TestCase):
    def run_script(self, *folders):
        return subprocess.run([sys.executable, "-B", os.path.join(WORKFLOW, "scripts", "make_sheet.py")] + list(folders),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def test_folder_of_sequencer_and_common_names(self):
        tmp = tmp_folder(self, "morvane_make_sheet_")
        touch(tmp, ["run 1/SampleF_S6_L002_R2_001.fastq.gz", "run 1/SampleF_S6_L001_R1_001.fastq.gz",
                    "run 1/SampleF_S6_L001_R2_001.fastq.gz", "run 1/SampleF_S6_L002_R1_001.fastq.gz",
                    "run2/x_1.fq", "run2/x_2.fq", "run2/y_R1.fq.gz", "run2/y_R2.fq.gz", "run2/z.fa",
                    "run2/notes.txt", ".hidden/h_R1.fq", "run2/.w.fq"])
        proc = self.run_script(tmp)
        self.assertEqual((proc.returncode, proc.stderr), (0, ""))
        p = lambda name: os.path.join(tmp, name)
        self.assertEqual(proc.stdout,
                         "sample\tlane\tfastq_1\tfastq_2\n"
                         "SampleF\tL001\t%s\t%s\n" % (p("run 1/SampleF_S6_L001_R1_001.fastq.gz"),
                                                      p("run 1/SampleF_S6_L001_R2_001.fastq.gz")) +
                         "SampleF\tL002\t%s\t%s\n" % (p("run 1/SampleF_S6_L002_R1_001.fastq.gz"),
                                                      p("run 1/SampleF_S6_L002_R2_001.fastq.gz")) +
                         "x\t1\t%s\t%s\n" % (p("run2/x_1.fq"), p("run2/x_2.fq")) +
                         "y\t1\t%s\t%s\n" % (p("run2/y_R1.fq.gz"), p("run2/y_R2.fq.gz")) +
                         "z\t1\t%s\t\n" % p("run2/z.fa"))
        # The sheet reads as it was written, its links named by lane and mate.
        path = os.path.join(tmp, "samples.tsv")
        write(path, proc.stdout)
        samples = sheet.read_sheet(path)
        self.assertEqual([s.name for s in samples], ["SampleF", "x", "y", "z"])
        self.assertEqual([l for l, _ in samples[0].inputs("I")],
                         ["I/SampleF/SampleF_L001_R1.fastq.gz", "I/SampleF/SampleF_L001_R2.fastq.gz",
                          "I/SampleF/SampleF_L002_R1.fastq.gz", "I/SampleF/SampleF_L002_R2.fastq.gz"])
        proc = self.run_script("--mates", "both", os.path.join(tmp, "run 1"))
        self.assertEqual(proc.stdout.splitlines()[0], "sample\tlane\tfastq_1\tfastq_2\tmates")
        self.assertTrue(proc.stdout.splitlines()[1].endswith("\tboth"))

    def test_refusals_name_the_files(self):
        cases = [
            (["a/x_R1.fq", "a/x_R2.fq", "b/x_R1.fq"], "make_sheet: #/a/x_R1.fq and #/b/x_R1.fq are both sample x, mate 1"),
            (["a/x_S1_L001_R1_001.fq.gz", "b/x_S2_L001_R1_001.fq.gz"],
             "make_sheet: #/a/x_S1_L001_R1_001.fq.gz and #/b/x_S2_L001_R1_001.fq.gz are both sample x, lane 001, mate 1"),
            (["x_R1.fq", "y.fa"], "make_sheet: #/x_R1.fq is mate 1 of sample x, whose mate 2 is missing"),
            (["x_R1.fq", "x_R2.fq", "x.fq"], "make_sheet: #/x.fq is sample x unpaired, beside its mates #/x_R1.fq, #/x_R2.fq"),
            (["x_L001_R1.fq", "x_L001_R2.fq", "x.fq"], "make_sheet: sample x has paired and unpaired files"),
            (["notes.txt"], "make_sheet: no FASTA or FASTQ file under #"),
        ]
        for files, message in cases:
            with self.subTest(files=files):
                tmp = tmp_folder(self, "morvane_make_sheet_")
                touch(tmp, files)
                proc = self.run_script(tmp)
                self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (1, "", message.replace("#", tmp) + "\n"))
        proc = self.run_script("/nonexistent")
        self.assertEqual((proc.returncode, proc.stderr), (1, "make_sheet: /nonexistent is not a folder\n"))
        self.assertEqual(self.run_script().returncode, 2)

# A stand-in morvane for the job scripts: it logs its arguments (one JSON
# list a line), and for a --b-sets list writes each pair's summary and
# report; --check prints and ends with the status in CHECK_STATUS (or
# refuses for the kind in CHECK_REFUSAL).
FAKE_MORVANE = r'''#!/usr/bin/env python3
import json, os, sys
args = sys.argv[1:]
with open(os.environ["FAKE_LOG"], "a") as f:
    f.write(json.dumps(args) + "\n")
if "--check" in args:
    status = int(os.environ.get("CHECK_STATUS", "0"))
    if os.environ.get("CHECK_REFUSAL"):
        print(json.dumps({"predicted_score": 0.0, "over": False, "refusal": os.environ["CHECK_REFUSAL"]}))
        sys.stderr.write("file A: x\nError, refused for %s\n" % os.environ["CHECK_REFUSAL"])
        sys.exit(1)
    if os.environ.get("CHECK_UNKNOWN"):
        sys.stderr.write("file A: x\nUnknown option --check\n\nMorvane, version 2.0\nUsage : ./morvane -a ...\n")
        sys.exit(1)
    print(json.dumps({"predicted_score": 3.5, "over": status == 1}))
    sys.stderr.write("file A: x\n" + ("Error, predicted chance score 3.5 points\n" if status == 1 else
                                      "Chance matches predicted: 0.01 points\n"))
    sys.exit(status)
if "--extract" in args:
    out = args[args.index("-o") + 1]
    for file, vector in (args[i + 1].split(",") for i, a in enumerate(args) if a == "-a"):
        with open(os.path.join(out, os.path.basename(vector)[:-3] + ".fq"), "w") as f:
            f.write("@r\nAC\n+\nII\n")
    sys.exit(int(os.environ.get("EXTRACT_STATUS", "0")))
if "--b-sets" in args:
    with open(args[args.index("--b-sets") + 1]) as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            report = [x[8:] for x in fields if x.startswith(",report=")][0]
            with open(fields[2], "w") as out:
                out.write("{}")
            with open(report, "w") as out:
                out.write("file A: x\nWarning: one\n")
            sys.stderr.write("pair done\n")
if os.environ.get("RUN_SIGNAL"):
    sys.stderr.flush()
    os.kill(os.getpid(), int(os.environ["RUN_SIGNAL"]))
sys.exit(int(os.environ.get("RUN_STATUS", "0")))
'''


class JobTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tmp_folder(self, "morvane_job_")
        self.fake = os.path.join(self.tmp, "morvane")
        write(self.fake, FAKE_MORVANE)
        os.chmod(self.fake, 0o755)
        self.log = os.path.join(self.tmp, "calls")
        os.environ["FAKE_LOG"] = self.log
        self.addCleanup(os.environ.pop, "FAKE_LOG")
        self.cwd = os.getcwd()
        os.chdir(self.tmp)
        self.addCleanup(os.chdir, self.cwd)
        write(os.path.join(self.tmp, "in", "a.fq"), "@r\nAC\n+\nII\n")
        write(os.path.join(self.tmp, "in", "b.fa"), ">r\nAC\n")

    def calls(self):
        return [json.loads(line) for line in read(self.log).splitlines()]

    def plan(self, **change):
        plan = {"morvane": self.fake, "args": ["-k", "17", "-t", "2"], "seed": None, "depth": None,
                "depth_file": None, "job": "a", "a": "a", "a_files": ["I/a/a.fq"], "threads": 3,
                "links": [["I/a/a.fq", "in/a.fq"], ["I/b/b.fa", "in/b.fa"]],
                "pairs": [{"b": "b", "folder": "P/a/b", "summary": "P/a/b/summary.json", "report": "P/a/b/report.txt",
                           "files": ["I/b/b.fa"]}],
                "b_sets": "J/a.b-sets.tsv", "log": "J/a.stderr", "record": "J/a.json"}
        plan.update(change)
        return plan

    def test_compare_links_lists_runs_and_records(self):
        write("P/a/b/stale.bv", "old")
        self.assertEqual(compare.main("compare", self.plan()), 0)
        # Links to the inputs by absolute paths; the pair's folder emptied.
        self.assertEqual(os.readlink("I/a/a.fq"), os.path.join(self.tmp, "in/a.fq"))
        self.assertEqual(sorted(os.listdir("P/a/b")), ["report.txt", "summary.json"])
        self.assertEqual(read("J/a.b-sets.tsv"),
                         "P/a/b\tP/a/b\tP/a/b/summary.json\t,name=b\t,report=P/a/b/report.txt\tI/b/b.fa\n")
        self.assertEqual(self.calls(), [[
            "-a", "I/a/a.fq", "-k", "17", "-t", "2", "--name-a", "a", "--threads", "3", "--no-reads", "--run-anyway",
            "--b-sets", "J/a.b-sets.tsv"]])
        self.assertEqual(read("J/a.stderr"), "pair done\n")
        self.assertEqual(json.loads(read("J/a.json")),
                         {"job": "a", "a": "a", "pairs": [{"b": "b", "folder": "P/a/b", "summary": "P/a/b/summary.json",
                                                           "report": "P/a/b/report.txt"}]})
        # A second run keeps links that are right, and replaces a wrong one.
        os.unlink("I/b/b.fa")
        os.symlink("/elsewhere", "I/b/b.fa")
        self.assertEqual(compare.main("compare", self.plan()), 0)
        self.assertEqual(os.readlink("I/b/b.fa"), os.path.join(self.tmp, "in/b.fa"))

    def test_compare_depth_from_the_setting_or_its_file(self):
        for change, expected in (({"depth": 500, "seed": 7}, ["--depth", "500", "--seed", "7"]),
                                 ({"depth": 500}, ["--depth", "500"]),
                                 ({"depth_file": "depth.txt"}, ["--depth", "42"])):
            with self.subTest(change=change):
                write("depth.txt", "42\n")
                os.unlink(self.log) if os.path.exists(self.log) else None
                self.assertEqual(compare.main("compare", self.plan(**change)), 0)
                self.assertEqual(self.calls()[0][6:6 + len(expected)], expected)
        self.assertEqual(compare.main("compare", self.plan(depth_file="none.txt")), 1)

    def test_failed_run_gives_its_status_and_no_record(self):
        os.environ["RUN_STATUS"] = "1"
        self.addCleanup(os.environ.pop, "RUN_STATUS")
        self.assertEqual(compare.main("compare", self.plan()), 1)
        self.assertFalse(os.path.exists("J/a.json"))
        # The report of the pair stays, to be read.
        self.assertTrue(os.path.exists("P/a/b/report.txt"))

    def test_run_stopped_by_a_signal_says_so(self):
        os.environ["RUN_SIGNAL"] = "15"
        self.addCleanup(os.environ.pop, "RUN_SIGNAL")
        stderr = io.StringIO()
        with contextlib.redirect_stderr(stderr):
            self.assertEqual(compare.main("compare", self.plan()), 1)
        self.assertEqual(stderr.getvalue(), "Error: morvane was stopped by signal 15 (SIGTERM); see J/a.stderr\n")
        self.assertEqual(read("J/a.stderr"), "pair done\nError: morvane was stopped by signal 15 (SIGTERM)\n")
        self.assertFalse(os.path.exists("J/a.json"))

    def test_preflight_refusal_strict_or_kept(self):
        plan = self.plan(b="b", b_files=["I/b/b.fa"], strict=True, output="check.json", threads=1)
        self.assertEqual(compare.main("preflight", plan), 0)
        self.assertEqual(self.calls()[-1], ["-a", "I/a/a.fq", "-b", "I/b/b.fa", "-k", "17", "-t", "2", "--name-a", "a",
                                            "--name-b", "b", "--threads", "1", "--check"])
        self.assertEqual(json.loads(read("check.json"))["status"], 0)
        os.environ["CHECK_STATUS"] = "1"
        self.addCleanup(os.environ.pop, "CHECK_STATUS")
        os.unlink("check.json")
        self.assertEqual(compare.main("preflight", plan), 1)
        self.assertFalse(os.path.exists("check.json"))
        plan["strict"] = False
        self.assertEqual(compare.main("preflight", plan), 0)
        self.assertEqual(json.loads(read("check.json")),
                         {"a": "a", "b": "b", "status": 1, "refused": True,
                          "text": "Error, predicted chance score 3.5 points"})
        os.environ["CHECK_STATUS"] = "2"
        self.assertEqual(compare.main("preflight", plan), 1)

    def test_preflight_refusal_after_the_filter_names_its_cause(self):
        plan = self.plan(b="b", b_files=["I/b/b.fa"], strict=True, output="check.json", threads=1)
        self.addCleanup(os.environ.pop, "CHECK_REFUSAL")
        for kind, cause in (("none_findable", "no read of a or b can ever be found, all shorter than t x k bases "
                                              "(above); lower t or k"),
                            ("no_valid_read", "a or b holds no read that passes the read filter (above); change "
                                              "the filter")):
            with self.subTest(kind):
                os.environ["CHECK_REFUSAL"] = kind
                plan["strict"] = True
                with contextlib.redirect_stderr(io.StringIO()) as stderr:
                    self.assertEqual(compare.main("preflight", plan), 1)
                self.assertIn("Error: the study is refused before its first job: %s, or set strict: false to run "
                              "anyway\n" % cause, stderr.getvalue())
                self.assertFalse(os.path.exists("check.json"))
                plan["strict"] = False
                with contextlib.redirect_stderr(io.StringIO()):
                    self.assertEqual(compare.main("preflight", plan), 0)
                check = json.loads(read("check.json"))
                self.assertEqual(check, {"a": "a", "b": "b", "status": 1, "refused": True,
                                         "text": "Error, refused for " + kind})
                self.assertEqual(study.warning_rows([], check),
                                 [("a", "b", "refused by morvane --check: Error, refused for " + kind)])
                os.unlink("check.json")

    def test_preflight_failure_is_no_refusal(self):
        # A morvane without --check ends with status 1 and its usage: the
        # check failed, it predicted nothing.
        os.environ["CHECK_UNKNOWN"] = "1"
        self.addCleanup(os.environ.pop, "CHECK_UNKNOWN")
        plan = self.plan(b="b", b_files=["I/b/b.fa"], strict=True, output="check.json", threads=1)
        stderr = io.StringIO()
        with contextlib.redirect_stderr(stderr):
            self.assertEqual(compare.main("preflight", plan), 1)
        self.assertIn("Error: morvane --check on a and b ended with status 1: Unknown option --check; give a "
                      "morvane with --check (setting morvane), or set strict: false\n", stderr.getvalue())
        self.assertNotIn("predicted to score by chance", stderr.getvalue())
        self.assertFalse(os.path.exists("check.json"))
        plan["strict"] = False
        with contextlib.redirect_stderr(io.StringIO()):
            self.assertEqual(compare.main("preflight", plan), 0)
        check = json.loads(read("check.json"))
        self.assertEqual(check, {"a": "a", "b": "b", "status": 1, "refused": False, "text": "Unknown option --check"})
        self.assertEqual(study.warning_rows([], check), [("a", "b", "morvane --check failed: Unknown option --check")])

    def test_b_sets_line_refuses_tabs(self):
        for bad in ("b\t1.fq", "b\n1.fq"):
            with self.assertRaises(compare.JobError):
                compare.b_sets_line({"folder": "f", "summary": "f/s", "b": "b", "report": "f/r", "files": [bad]})

    def test_warnings_and_strict(self):
        write("r1.txt", "file A: a\nWarning: pass 1: full\nscore\nWarning: 3 of the 4 reads\n")
        write("r2.txt", "file A: a\nno warning\n")
        check = {"a": "c", "b": "a", "status": 1, "text": "Error, predicted\nchance score 4\n"}
        rows = study.warning_rows([("b", "a", "r1.txt"), ("c", "a", "r2.txt")], check)
        self.assertEqual(rows, [("c", "a", "refused by morvane --check: Error, predicted chance score 4"),
                                ("b", "a", "Warning: pass 1: full"), ("b", "a", "Warning: 3 of the 4 reads")])
        write("check.json", json.dumps(dict(check, status=0)))
        study.step_warnings([("b", "a", "r1.txt"), ("c", "a", "r2.txt")], "check.json", "w.tsv")
        self.assertEqual(read("w.tsv"), "sample\tother\twarning\nb\ta\tWarning: pass 1: full\n"
                                        "b\ta\tWarning: 3 of the 4 reads\n")
        with self.assertRaises(compare.JobError) as caught:
            study.step_strict(True, "w.tsv", "strict.txt")
        self.assertEqual(str(caught.exception), "2 warnings in the pairs b and a (w.tsv); the study is strict: change "
                                                "the settings, or set strict: false to keep these cells, marked in "
                                                "warnings.tsv")
        self.assertFalse(os.path.exists("strict.txt"))
        study.step_strict(False, "w.tsv", "strict.txt")
        self.assertEqual(read("strict.txt"), "2 warnings kept (strict: false)\n")
        write("w.tsv", "sample\tother\twarning\n")
        study.step_strict(True, "w.tsv", "strict.txt")
        self.assertEqual(read("strict.txt"), "0 warnings kept (strict: true)\n")

    def test_records_counted_for_the_depth(self):
        with open("r.fq.gz", "wb") as f:
            f.write(gzip.compress(b"".join(b"@r%d\nACGT\n+\nIIII\n" % i for i in range(5))))
        write("r.fa", ">a\nAC\nGT\n>b\nAC\n>c\nA")
        write("r.fq", "@a\nAC\n+\nII\n@b\nAC\n+\nII")
        self.assertEqual([study.records(p) for p in ("r.fq.gz", "r.fa", "r.fq")], [5, 3, 2])
        study.step_count(["r.fq.gz", "r.fa"], "n1.txt")
        write("n2.txt", "4\n")
        self.assertEqual(read("n1.txt"), "8\n")
        study.step_depth(["n1.txt", "n2.txt"], "depth.txt")
        self.assertEqual(read("depth.txt"), "4\n")

    def test_extract_commands(self):
        plan = {"x": "s3", "y": "s1", "morvane": "M", "zelkin": "Z", "output": "E/s3/s1",
                "files": [["I/s3/s3_R1.fq", "P/s3/s1/s3_R1.fq_in_s1.bv"], ["I/s3/s3_R2.fq", "P/s3/s1/s3_R2.fq_in_s1.bv"]]}
        negate, extract = study.extract_commands(plan)
        self.assertEqual(negate, [["Z", "P/s3/s1/s3_R1.fq_in_s1.bv", "E/s3/s1/s3_R1.fq_not_in_s1.bv", "-n"],
                                  ["Z", "P/s3/s1/s3_R2.fq_in_s1.bv", "E/s3/s1/s3_R2.fq_not_in_s1.bv", "-n"]])
        self.assertEqual(extract, [["M", "-a", "I/s3/s3_R1.fq,P/s3/s1/s3_R1.fq_in_s1.bv",
                                    "-a", "I/s3/s3_R2.fq,P/s3/s1/s3_R2.fq_in_s1.bv", "--extract", "-o", "E/s3/s1"],
                                   ["M", "-a", "I/s3/s3_R1.fq,E/s3/s1/s3_R1.fq_not_in_s1.bv",
                                    "-a", "I/s3/s3_R2.fq,E/s3/s1/s3_R2.fq_not_in_s1.bv", "--extract", "-o", "E/s3/s1"]])

    def test_extract_folder_appears_whole(self):
        write("Z", "#!/bin/sh\ncp \"$1\" \"$2\"\n")
        os.chmod("Z", 0o755)
        write("P/s3/s1/s3.fq_in_s1.bv", "v")
        plan = {"x": "s3", "y": "s1", "morvane": self.fake, "zelkin": os.path.abspath("Z"), "output": "E/s3/s1",
                "files": [["I/s3/s3.fq", "P/s3/s1/s3.fq_in_s1.bv"]]}
        # A run stopped before its end left its temporary folder; one that
        # fails leaves neither folder.
        write("E/s3/.s1.tmp/s3.fq_in_s1.fq", "part")
        os.environ["EXTRACT_STATUS"] = "1"
        self.addCleanup(os.environ.pop, "EXTRACT_STATUS")
        with self.assertRaises(compare.JobError):
            study.step_extract(plan)
        self.assertEqual(os.listdir("E/s3"), [])
        os.environ["EXTRACT_STATUS"] = "0"
        study.step_extract(plan)
        self.assertEqual(os.listdir("E/s3"), ["s1"])
        self.assertEqual(sorted(os.listdir("E/s3/s1")),
                         ["s3.fq_in_s1.fq", "s3.fq_not_in_s1.bv", "s3.fq_not_in_s1.fq"])

    def test_settings_in_their_order_with_the_version(self):
        write("v", "#!/bin/sh\necho 'morvane 9.9'\n")
        os.chmod("v", 0o755)
        study.step_settings(os.path.abspath("v"), [("samples", "s.tsv"), ("k", 32), ("depth", None)], "settings.json")
        self.assertEqual(read("settings.json"), '{\n "version": "morvane 9.9",\n "samples": "s.tsv",\n "k": 32,\n'
                                                ' "depth": null\n}\n')
        keys = sheet.schema_keys(os.path.join(WORKFLOW, "schemas", "config.schema.yaml"))
        import yaml
        with open(os.path.join(WORKFLOW, "config.yaml")) as f:
            self.assertEqual(list(yaml.safe_load(f)), keys)

# Each test sample's reads per file and valid reads after the filter; in the
# summary of a pair set A keeps valid * score / 100 reads, set B half that.
COUNTS = {"a": ([50, 70], 110), "b": ([100], 95), "c.1": ([80], 80), "d_2": ([60, 0], 55),
          "x": ([10], 10), "y": ([20], 20), "sample_of_a_long_name": ([60, 0], 55)}


def kept(score, valid, side):
    return int(valid * score / 100) // (1 if side == "set_a" else 2)


def summary(score, a, b):
    """A summary of the pair a (set A) and b (set B), as morvane writes it,
    less the keys the workflow does not read."""
    sets = {}
    for side, name in (("set_a", a), ("set_b", b)):
        reads, valid = COUNTS[name]
        sets[side] = {"name": name, "files": [{"path": "%s%d.fq" % (name, i), "reads": r}
                                              for i, r in enumerate(reads)],
                      "valid_after_filter": valid,
                      "kept": kept(score if isinstance(score, (int, float)) else 0, valid, side)}
    return json.dumps(dict({"version": "2.0", "k": 17, "t": 2, "score": score}, **sets))


def mqc_body(text):
    """A MultiQC custom content file less its '#' lines of settings."""
    return "".join(line for line in text.splitlines(keepends=True) if not line.startswith("#"))


def mqc_rows(text):
    """The rows of a MultiQC table under its header: the name, then numbers."""
    rows = [line.split("\t") for line in mqc_body(text).splitlines()[1:]]
    return [[json.loads(row[0])] + [int(x) for x in row[1:]] for row in rows]


def leaf_depths(tree):
    """The distance from the root of every leaf of a Newick tree."""
    leaves, clades = parse_newick(tree)
    return {leaf: sum(length for clade, length in clades if leaf in clade) for leaf in leaves}


class GatherTest(unittest.TestCase):
    NAMES = ["a", "b", "c.1", "d_2"]
    # (set A, set B): the later sample of the sheet is set A.
    SCORES = {("b", "a"): 90, ("d_2", "c.1"): 80, ("c.1", "a"): 10, ("d_2", "a"): 20,
              ("c.1", "b"): 30, ("d_2", "b"): 40.123456789}

    def results(self, scores, texts=None):
        tmp = tempfile.mkdtemp(prefix="morvane_gather_")
        self.addCleanup(shutil.rmtree, tmp)
        for (a, b), score in scores.items():
            write(os.path.join(tmp, "pairs", a, b, "summary.json"), summary(score, a, b))
        for (a, b), text in (texts or {}).items():
            write(os.path.join(tmp, "pairs", a, b, "summary.json"), text)
        return tmp

    def run_gather(self, results, names):
        """gather.py run standalone: every step in turn."""
        return subprocess.run([snakemake_python(), "-B", os.path.join(WORKFLOW, "scripts", "gather.py"),
                               results] + names, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def test_matrices_tree_and_multiqc(self):
        results = self.results(self.SCORES)
        proc = self.run_gather(results, self.NAMES)
        self.assertEqual((proc.returncode, proc.stderr), (0, ""))
        self.assertEqual(read(os.path.join(results, "matrix.tsv")),
                         "sample\ta\tb\tc.1\td_2\n"
                         "a\t100\t90\t10\t20\n"
                         "b\t90\t100\t30\t40.1235\n"
                         "c.1\t10\t30\t100\t80\n"
                         "d_2\t20\t40.1235\t80\t100\n")
        self.assertEqual(read(os.path.join(results, "distance.tsv")),
                         "\ta\tb\tc.1\td_2\n"
                         "a\t0\t0.1\t0.9\t0.8\n"
                         "b\t0.1\t0\t0.7\t0.598765\n"
                         "c.1\t0.9\t0.7\t0\t0.2\n"
                         "d_2\t0.8\t0.598765\t0.2\t0\n")
        self.assertEqual(read(os.path.join(results, "distance.phylip")),
                         "4\n"
                         "a          0 0.1 0.9 0.8\n"
                         "b          0.1 0 0.7 0.598765\n"
                         "c.1        0.9 0.7 0 0.2\n"
                         "d_2        0.8 0.598765 0.2 0\n")
        # UPGMA: a+b at 0.1, c.1+d_2 at 0.2, then both at the mean of
        # 0.9, 0.8, 0.7 and 0.598765; nodes at half those distances.
        root = (0.9 + 0.8 + 0.7 + (1 - 0.40123456789)) / 4 / 2
        self.assertEqual(read(os.path.join(results, "tree.nwk")),
                         "((a:0.05,b:0.05):%s,(c.1:0.1,d_2:0.1):%s);\n"
                         % (gather.fmt(root - 0.05), gather.fmt(root - 0.1)))
        # Containment: X's kept / valid in its pair with Y; set A keeps
        # valid * score / 100 of its reads, set B half that.
        rows = [line.split("\t") for line in read(os.path.join(results, "containment.tsv")).splitlines()]
        self.assertEqual(rows[0], ["sample"] + self.NAMES)
        for i, x in enumerate(self.NAMES):
            for j, y in enumerate(self.NAMES):
                if i == j:
                    self.assertEqual(rows[1 + i][1 + j], "100")
                    continue
                pair = (x, y) if (x, y) in self.SCORES else (y, x)
                valid = COUNTS[x][1]
                mine = kept(self.SCORES[pair], valid, "set_a" if pair[0] == x else "set_b")
                self.assertEqual(rows[1 + i][1 + j], gather.score_text(100.0 * mine / valid), (x, y))
        self.assertEqual(rows[1][2], gather.fmt(100.0 * 49 / 110))
        self.assertEqual(read(os.path.join(results, "reads.tsv")),
                         "sample\tfiles\treads\tvalid_reads\tkept_fewest\tkept_most\n"
                         "a\t2\t120\t110\t5\t49\n"
                         "b\t1\t100\t95\t14\t85\n"
                         "c.1\t1\t80\t80\t8\t32\n"
                         "d_2\t2\t60\t55\t11\t44\n")
        # MultiQC: the matrix in the tree's order; per sample its reads, its
        # valid reads and the fewest and most it kept over its three pairs.
        self.assertEqual(mqc_body(read(os.path.join(results, "morvane_similarity_mqc.tsv"))),
                         '""\t"a"\t"b"\t"c.1"\t"d_2"\n'
                         '"a"\t100\t90\t10\t20\n'
                         '"b"\t90\t100\t30\t40.1235\n'
                         '"c.1"\t10\t30\t100\t80\n'
                         '"d_2"\t20\t40.1235\t80\t100\n')
        self.assertEqual(mqc_body(read(os.path.join(results, "morvane_reads_mqc.tsv"))),
                         '"Sample"\t"files"\t"reads"\t"valid_reads"\t"kept_fewest"\t"kept_most"\n'
                         '"a"\t2\t120\t110\t5\t49\n'
                         '"b"\t1\t100\t95\t14\t85\n'
                         '"c.1"\t1\t80\t80\t8\t32\n'
                         '"d_2"\t2\t60\t55\t11\t44\n')
        # MultiQC places the columns in reading order, with their titles.
        text = read(os.path.join(results, "morvane_reads_mqc.tsv"))
        headers = json.loads(re.search(r"^#headers: (.*)$", text, re.M).group(1))
        self.assertEqual(sorted(headers, key=lambda key: headers[key]["placement"]),
                         ["files", "reads", "valid_reads", "kept_fewest", "kept_most"])
        self.assertEqual([headers[k]["title"] for k in ("files", "valid_reads")], ["Files", "Valid reads"])
        self.assertEqual(sorted(os.listdir(results)),
                         ["containment.tsv", "distance.phylip", "distance.tsv", "matrix.tsv", "morvane_reads_mqc.tsv",
                          "morvane_similarity_mqc.tsv", "pairs", "reads.tsv", "tree.nwk"])

    def test_kept_reads_of_each_sample_against_a_model(self):
        # The table of reads against the counts of every summary of a sample,
        # taken the slow way; a sample's valid reads are those of any pair.
        results = self.results(self.SCORES)
        self.assertEqual(self.run_gather(results, self.NAMES).returncode, 0)
        got = {row[0]: row[2:] for row in mqc_rows(read(os.path.join(results, "morvane_reads_mqc.tsv")))}
        for name in self.NAMES:
            mine = [kept(score, COUNTS[name][1], "set_a" if a == name else "set_b")
                    for (a, b), score in self.SCORES.items() if name in (a, b)]
            self.assertEqual(len(mine), 3)
            self.assertEqual(got[name], [sum(COUNTS[name][0]), COUNTS[name][1], min(mine), max(mine)], name)

    def test_downstream_readers_take_the_distances_and_the_tree(self):
        # scikit-bio reads distance.tsv as it is; the tree is ultrametric,
        # every leaf as far from the root; the PHYLIP matrix holds the same
        # distances, a long name ending at the first blank.
        names = ["a", "b", "c.1", "sample_of_a_long_name"]
        scores = {(names[3] if a == "d_2" else a, b): s for (a, b), s in self.SCORES.items()}
        results = self.results(scores)
        self.assertEqual(self.run_gather(results, names).returncode, 0)
        program = ("import sys, skbio\n"
                   "d = skbio.DistanceMatrix.read(sys.argv[1])\n"
                   "print(repr(list(d.ids)))\n"
                   "print(repr(d.data.tolist()))\n"
                   "t = skbio.TreeNode.read(sys.argv[2], convert_underscores=False)\n"
                   "print(repr(sorted((tip.name, round(tip.distance(t), 9)) for tip in t.tips())))\n")
        proc = subprocess.run([snakemake_python(), "-c", program, os.path.join(results, "distance.tsv"),
                               os.path.join(results, "tree.nwk")], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        ids, data, depths = [eval(line) for line in proc.stdout.splitlines()]
        self.assertEqual(ids, names)
        table = [line.split("\t")[1:] for line in read(os.path.join(results, "distance.tsv")).splitlines()[1:]]
        self.assertEqual(data, [[float(x) for x in row] for row in table])
        self.assertAlmostEqual(data[0][3], 1 - 0.2)
        self.assertEqual([name for name, _ in depths], sorted(names))
        for _, depth in depths:
            self.assertAlmostEqual(depth, depths[0][1], places=5)
        mine = leaf_depths(read(os.path.join(results, "tree.nwk")))
        self.assertEqual(sorted(mine), sorted(names))
        for depth in mine.values():
            self.assertAlmostEqual(depth, depths[0][1], places=5)
        rows = read(os.path.join(results, "distance.phylip")).splitlines()
        self.assertEqual(rows[0], "4")
        self.assertEqual([row[:10] for row in rows[1:4]], [n.ljust(10) for n in names[:3]])
        self.assertEqual([row.split()[0] for row in rows[1:]], names)
        self.assertEqual([[float(x) for x in row.split()[1:]] for row in rows[1:]], data)

    def test_two_samples_and_a_score_of_nought(self):
        results = self.results({("y", "x"): 0})
        proc = self.run_gather(results, ["x", "y"])
        self.assertEqual((proc.returncode, proc.stderr), (0, ""))
        self.assertEqual(read(os.path.join(results, "matrix.tsv")), "sample\tx\ty\nx\t100\t0\ny\t0\t100\n")
        self.assertEqual(read(os.path.join(results, "tree.nwk")), "(x:0.5,y:0.5);\n")

    def test_unusable_summaries(self):
        path = "%s/pairs/c.1/b/summary.json"
        no_counts = json.loads(summary(30, "c.1", "b"))
        del no_counts["set_b"]["files"][0]["reads"]
        cases = [
            ("missing", None, "gather: cannot read the summary of c.1 and b: "),
            ("not JSON", "{\"score\": ", "gather: summary %s of c.1 and b is not JSON: " % path),
            ("score null", summary(None, "c.1", "b"),
             "gather: summary %s of c.1 and b has no score (None): no read of either sample passed the filter?"
             % path),
            ("score text", summary("12", "c.1", "b"),
             "gather: summary %s of c.1 and b has no score ('12'): no read of either sample passed the filter?"
             % path),
            ("not an object", "[1, 2]",
             "gather: summary %s of c.1 and b has no score (None): no read of either sample passed the filter?"
             % path),
            ("score above 100", summary(100.5, "c.1", "b"),
             "gather: summary %s of c.1 and b has the score 100.5, outside 0 to 100" % path),
            ("no read counts", json.dumps(no_counts),
             "gather: summary %s of c.1 and b lacks the read counts of its sets" % path),
        ]
        for label, text, message in cases:
            with self.subTest(label):
                scores = {p: s for p, s in self.SCORES.items() if p != ("c.1", "b")}
                results = self.results(scores, {} if text is None else {("c.1", "b"): text})
                proc = self.run_gather(results, self.NAMES)
                self.assertEqual(proc.returncode, 1)
                self.assertTrue(proc.stderr.startswith(message.replace("%s", results)), proc.stderr)
                self.assertEqual(proc.stderr.count("\n"), 1)
                self.assertEqual(os.listdir(results), ["pairs"])


def direct_score(files_a, files_b, workdir, extra=(), names=None):
    """The score morvane prints for sample A against sample B, run by hand,
    the sets named names (set A, set B) when given."""
    out = tempfile.mkdtemp(dir=workdir)
    args = [MORVANE] + list(extra)
    for f in files_a:
        args += ["-a", f]
    for f in files_b:
        args += ["-b", f]
    if names:
        args += ["--name-a", names[0], "--name-b", names[1]]
    args += ["-k", str(K), "-t", "2", "-r", "64", "-e", "0", "-o", out, "-l", out, "--no-reads"]
    proc = subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if proc.returncode != 0:
        raise AssertionError(proc.stderr)
    return SCORE.search(proc.stderr).group(1)


def program(folder, name, text):
    path = os.path.join(folder, name)
    write(path, text)
    os.chmod(path, 0o755)
    return path


class Project:
    """A working directory with the four test samples, under a folder with a
    blank in its name; the sheet gives s1 by an absolute path. morvane is
    reached through morvane_shim.py, which stands in for the options the
    program under test lacks."""

    def __init__(self, case, threads=1, kind="test"):
        self.tmp = tempfile.mkdtemp(prefix="morvane_workflow_")
        case.addCleanup(shutil.rmtree, self.tmp)
        self.root = os.path.join(self.tmp, "my project")
        self.inputs = os.path.join(self.root, "in put")
        self.names = make_samples.write(self.inputs, kind)
        rows = read(os.path.join(self.inputs, "samples.tsv")).splitlines()
        rows[1] = rows[1].replace("s1.fa", os.path.join(self.inputs, "s1.fa"))
        self.rows = {row.split("\t")[0]: row for row in rows[1:]}
        self.header = rows[0]
        self.files = {}
        for row in rows[1:]:
            name, files = row.split("\t")[:2]
            self.files[name] = [f if os.path.isabs(f) else os.path.join(self.inputs, f) for f in files.split(";")]
        self.sheet(self.names)
        self.morvane = program(self.tmp, "morvane", '#!/bin/sh\nexec "%s" "%s" "%s" "$@"\n'
                               % (sys.executable, os.path.join(HERE, "morvane_shim.py"), MORVANE))
        self.config = ["samples=in put/samples.tsv", "k=%d" % K, "threads=%d" % threads,
                       "morvane=" + self.morvane, "zelkin=" + ZELKIN]

    def sheet(self, names):
        """Writes the sheet of these samples, in this order."""
        self.names = list(names)
        write(os.path.join(self.inputs, "samples.tsv"),
              "\n".join([self.header] + [self.rows[n] for n in names]) + "\n")

    def snakemake(self, *args, env=None, timeout=600, config=()):
        cmd = [snakemake_program(), "-s", SNAKEFILE, "--directory", self.root] + list(args) + \
              ["--config"] + self.config + list(config)
        return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              env=env, timeout=timeout)

    def result(self, name):
        return os.path.join(self.root, "results", name)

    def matrix(self, name="matrix.tsv"):
        return [line.split("\t") for line in read(self.result(name)).splitlines()]

    def links(self, sample):
        """The base names of the links through which morvane reads a sample."""
        row = self.rows[sample].split("\t")
        mates = row[2] if len(row) > 2 else ""
        units = [sheet.Unit(str(i + 1), [f]) for i, f in enumerate(self.files[sample])]
        if mates:
            ordered = sorted(self.files[sample], key=str.encode)
            units = [sheet.Unit(str(i // 2 + 1), ordered[i:i + 2]) for i in range(0, len(ordered), 2)]
        return sorted(os.path.basename(l) for l, _ in sheet.Sample(sample, units, mates, "").inputs("I"))


def job_of(project, a, b):
    """The job whose record holds the pair a, b."""
    for name in os.listdir(project.result("jobs")):
        if name.endswith(".json"):
            with open(project.result("jobs/" + name)) as f:
                record = json.load(f)
            if record["a"] == a and b in [p["b"] for p in record["pairs"]]:
                return name[:-len(".json")]
    raise AssertionError("no job holds %s and %s" % (a, b))


def summary_paths(value):
    """Every path a summary gives: its files, its log and output folder."""
    paths = [value["output_dir"], value["log"]]
    for side in ("set_a", "set_b"):
        paths += [f["path"] for f in value[side]["files"]]
    return paths


def check_pair_folder(case, project, a, b, expected):
    """The results of the pair a (set A) and b (set B), named after the
    samples and their lanes and mates, and its report, with the score
    expected; every path the summary gives exists."""
    folder = project.result(os.path.join("pairs", a, b))
    with open(os.path.join(folder, "summary.json")) as f:
        s = json.load(f)
    case.assertEqual("%.6g" % s["score"], expected)
    case.assertEqual((s["set_a"]["name"], s["set_b"]["name"]), (a, b))
    case.assertEqual(len(s["set_a"]["files"]), len(project.files[a]))
    case.assertEqual(len(s["set_b"]["files"]), len(project.files[b]))
    for path in summary_paths(s):
        case.assertTrue(os.path.exists(os.path.join(project.root, path)), path)
        case.assertNotIn("unpacked", path)
    report = read(os.path.join(folder, "report.txt"))
    case.assertEqual(SCORE.findall(report), [expected])
    case.assertEqual(len(re.findall(r"^file B: ", report, re.M)), len(project.files[b]))
    case.assertIn(report[report.index("file B: "):], read(project.result("jobs/%s.stderr" % job_of(project, a, b))))
    case.assertEqual(sorted(os.listdir(folder)),
                     sorted(["summary.json", "report.txt", "%s_VS_%s.log" % (a, b)] +
                            ["%s_in_%s.bv" % (f, b) for f in project.links(a)] +
                            ["%s_in_%s.bv" % (f, a) for f in project.links(b)]))
    return s


def check_run(case, project, proc, clusters=True):
    case.assertEqual(proc.returncode, 0, proc.stderr[-3000:])
    names = project.names
    rows, contained = project.matrix(), project.matrix("containment.tsv")
    for table in (rows, contained):
        case.assertEqual(table[0], ["sample"] + names)
        case.assertEqual([r[0] for r in table[1:]], names)
    for j, a in enumerate(names):
        case.assertEqual(rows[1 + j][1 + j], "100")
        case.assertEqual(contained[1 + j][1 + j], "100")
        for i, b in enumerate(names[:j]):
            # The later sample of the sheet is set A.
            with case.subTest(pair=(a, b)):
                expected = direct_score(project.files[a], project.files[b], project.tmp, names=(a, b))
                case.assertEqual(rows[1 + i][1 + j], expected)
                case.assertEqual(rows[1 + j][1 + i], expected)
                s = check_pair_folder(case, project, a, b, expected)
                # Row X, column Y: the share of X's valid reads found in Y.
                for x, side, row, column in ((a, "set_a", j, i), (b, "set_b", i, j)):
                    part = s[side]
                    case.assertEqual(contained[1 + row][1 + column],
                                     gather.score_text(100.0 * part["kept"] / part["valid_after_filter"]), x)
    leaves, clades = parse_newick(read(project.result("tree.nwk")))
    case.assertEqual(sorted(leaves), sorted(names))
    case.assertTrue(all(length >= 0 for _, length in clades))
    if clusters:
        # s1 and s2 draw on the same genomes, s3 and s4 share one: two clusters.
        top = [sorted(c) for c, _ in clades if len(c) == 2]
        case.assertIn(["s1", "s2"], top)
        case.assertIn(["s3", "s4"], top)
    reads = [line.split("\t") for line in read(project.result("reads.tsv")).splitlines()]
    case.assertEqual(reads[0], ["sample", "files", "reads", "valid_reads", "kept_fewest", "kept_most"])
    case.assertEqual([r[0] for r in reads[1:]], names)
    case.assertEqual([int(r[1]) for r in reads[1:]], [len(project.files[n]) for n in names])
    case.assertEqual(read(project.result("warnings.tsv")), "sample\tother\twarning\n")
    case.assertEqual(read(project.result("strict.txt")), "0 warnings kept (strict: true)\n")
    settings = json.loads(read(project.result("settings.json")))
    case.assertEqual(list(settings)[:4], ["version", "samples", "k", "t"])
    case.assertEqual((settings["k"], settings["version"]), (K, subprocess.run(
        [MORVANE, "--version"], stdout=subprocess.PIPE, text=True).stdout.strip().splitlines()[0]))


def run_multiqc(case, results, workdir):
    """Runs Debian's MultiQC on results/: its report and its data (JSON).
    Its configuration turns off the check for a newer version online."""
    out = tempfile.mkdtemp(dir=workdir)
    config = os.path.join(out, "config", "multiqc_config.yaml")
    write(config, "no_version_check: true\n")
    env = dict(os.environ, HOME=workdir)
    proc = subprocess.run(["multiqc", "--quiet", "--no-ansi", "--config", config, "--outdir", out, results],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env, timeout=300)
    case.assertEqual(proc.returncode, 0, proc.stdout)
    with open(os.path.join(out, "multiqc_data", "multiqc_data.json")) as f:
        return read(os.path.join(out, "multiqc_report.html")), json.load(f)


def check_multiqc(case, project):
    """The report has the morvane section with the heatmap of the matrix (in
    the order of the tree) and the table of each sample's reads, its columns
    in reading order, as reads.tsv gives them."""
    if shutil.which("multiqc") is None:
        raise AssertionError("multiqc is missing: scripts/deps.sh installs it")
    html, data = run_multiqc(case, project.result(""), project.tmp)
    case.assertIn('<h2 id="morvane">morvane', html)
    for section in ("morvane_similarity", "morvane_reads"):
        case.assertIn('id="%s"' % section, html)
    heatmap = data["report_plot_data"]["morvane_similarity_heatmap"]
    order = gather.leaves(read(project.result("tree.nwk")))
    case.assertEqual((heatmap["xcats"], heatmap["ycats"]), (order, order))
    rows = {r[0]: r[1:] for r in project.matrix()[1:]}
    column = {name: i for i, name in enumerate(project.matrix()[0][1:])}
    cells = {(x, y): value for x, y, value in heatmap["data"]}
    for y, a in enumerate(order):
        for x, b in enumerate(order):
            case.assertEqual(cells[(x, y)], float(rows[a][column[b]]), (a, b))
    table = data["report_saved_raw_data"]["multiqc_morvane_reads_table"]
    reads = [line.split("\t") for line in read(project.result("reads.tsv")).splitlines()]
    case.assertEqual(table, {r[0]: {k: int(v) for k, v in zip(reads[0][1:], r[1:])} for r in reads[1:]})
    # The table's header cells, in reading order with their titles.
    section = html[html.index('id="morvane_reads_table"'):]
    titles = re.findall(r'<th[^>]*data-dmax[^>]*>\s*<span[^>]*>([^<]*)</span>', section[:section.index("</thead>")])
    case.assertEqual(titles, ["Files", "Reads", "Valid reads", "Kept, fewest", "Kept, most"])


def mtimes(folder):
    """The time of change, in nanoseconds, of every file under folder."""
    return {os.path.join(d, f): os.stat(os.path.join(d, f)).st_mtime_ns
            for d, _, files in os.walk(folder) for f in files}


def jobs_run(proc):
    """The jobs a Snakemake run started, as rule or rule:job, sorted."""
    out = []
    for rule, body in re.findall(r"^(?:local)?rule (\S+):\n((?:    .*\n)*)", proc.stdout + proc.stderr, re.M):
        job = re.search(r"wildcards: job=(\S+)", body)
        out.append(rule if not job else "%s:%s" % (rule, job.group(1)))
    return sorted(out)


# The rules of workflow/rules/report.smk, which every run ends with.
REPORT_RULES = ["plot_containment", "plot_similarity", "plot_tree", "report_html"]


def supports(option):
    text = subprocess.run([MORVANE, "--help"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True).stdout
    return option in text


class LocalTest(unittest.TestCase):
    def test_local_run_matches_direct_runs(self):
        project = Project(self)
        proc = project.snakemake("-c", "2")
        check_run(self, project, proc)
        check_multiqc(self, project)
        self.assertEqual(jobs_run(proc), sorted(["all", "compare:s2", "compare:s3", "compare:s4", "matrices",
                                                 "multiqc", "preflight", "settings", "strict", "tree", "warnings"]
                                                + REPORT_RULES))
        for name in ("heatmap.png", "containment.png", "tree.png", "report.html"):
            self.assertTrue(os.path.getsize(project.result(name)) > 0, name)
        # The links of the inputs point to the sheet's files.
        self.assertEqual(os.readlink(project.result("inputs/s2/s2_1.fq")), project.files["s2"][0])
        # Other cuts of the pairs into jobs give the same results.
        for partners in (1, 2):
            other = Project(self)
            check_run(self, other, other.snakemake("-c", "2", config=["partners=%d" % partners]))
            self.assertEqual(other.matrix(), project.matrix())
            self.assertEqual(other.matrix("containment.tsv"), project.matrix("containment.tsv"))
        again = project.snakemake("-c", "2")
        self.assertEqual(again.returncode, 0)
        self.assertIn("Nothing to be done", again.stdout + again.stderr)

    def test_appended_samples_run_only_their_pairs(self):
        project = Project(self)
        project.sheet(["s1", "s4", "s2"])
        check_run(self, project, project.snakemake("-c", "2"), clusters=False)
        pairs = project.result("pairs")
        before = mtimes(pairs)
        texts = {path: read_bytes(path) for path in before}
        self.assertEqual(len([p for p in before if p.endswith("summary.json")]), 3)
        # s3, appended, is the largest sample: the check runs again, but
        # the earlier jobs do not.
        with open(os.path.join(project.inputs, "s3.fa"), "a") as f:
            f.write(read(os.path.join(project.inputs, "s3.fa")))
        project.sheet(["s1", "s4", "s2", "s3"])
        proc = project.snakemake("-c", "2")
        check_run(self, project, proc, clusters=False)
        self.assertEqual(jobs_run(proc), sorted(["all", "compare:s3", "matrices", "multiqc", "preflight", "strict",
                                                 "tree", "warnings"] + REPORT_RULES))
        after = mtimes(pairs)
        self.assertEqual({p: after[p] for p in before}, before)
        self.assertEqual({p: read_bytes(p) for p in before}, texts)
        self.assertEqual(sorted(set(after) - set(before)),
                         sorted(os.path.join(pairs, "s3", b, f) for b in ("s1", "s4", "s2")
                                for f in os.listdir(os.path.join(pairs, "s3", b))))
        again = project.snakemake("-c", "2")
        self.assertEqual(jobs_run(again), [])
        self.assertIn("Nothing to be done", again.stdout + again.stderr)

    def test_sheet_from_a_folder_of_sequencer_files(self):
        # Three samples of 4 lanes x 2 mates named as sequencers name them,
        # in folders with blanks; the third is the first library sequenced
        # again. make_sheet.py writes the sheet; results name sample, lane
        # and mate.
        project = Project(self)
        folders = {}
        for sample, folder, source in (("P0123-stool-d14", "run 1", "s1.fa"), ("P0456-stool-d28", "run 1", "s3.fa"),
                                       ("P0123-stool-d14-rerun", "run 2", "s1.fa")):
            reads = read(os.path.join(project.inputs, source)).splitlines(keepends=True)
            files = []
            for lane in range(1, 5):
                for mate in (1, 2):
                    name = "%s/%s_S12_L%03d_R%d_001.fastq.gz" % (folder, sample, lane, mate)
                    part = reads[(lane - 1) * 30:lane * 30]
                    text = "".join("@%s%s+\n%s\n" % (h[1:], r, "I" * (len(r) - 1)) for h, r in zip(part[::2], part[1::2]))
                    os.makedirs(os.path.join(project.inputs, "data", folder), exist_ok=True)
                    with open(os.path.join(project.inputs, "data", name), "wb") as f:
                        f.write(gzip.compress(text.encode(), mtime=0))
                    files.append(os.path.join(project.inputs, "data", name))
            project.files[sample] = files
            folders[sample] = folder
        proc = subprocess.run([sys.executable, "-B", os.path.join(WORKFLOW, "scripts", "make_sheet.py"), "--mates",
                               "both", os.path.join(project.inputs, "data")], stdout=subprocess.PIPE, text=True)
        self.assertEqual(proc.returncode, 0)
        write(os.path.join(project.inputs, "samples.tsv"), proc.stdout)
        project.names = ["P0123-stool-d14", "P0123-stool-d14-rerun", "P0456-stool-d28"]
        self.assertEqual([s.name for s in sheet.read_sheet(os.path.join(project.inputs, "samples.tsv"))], project.names)
        proc = project.snakemake("-c", "2")
        self.assertEqual(proc.returncode, 0, proc.stderr[-3000:])
        rows = project.matrix()
        names = project.names
        for j, a in enumerate(names):
            for i, b in enumerate(names[:j]):
                with self.subTest(pair=(a, b)):
                    expected = direct_score(project.files[a], project.files[b], project.tmp, ["--mates", "both"],
                                            names=(a, b))
                    self.assertEqual(rows[1 + i][1 + j], expected)
                    folder = project.result("pairs/%s/%s" % (a, b))
                    with open(os.path.join(folder, "summary.json")) as f:
                        s = json.load(f)
                    self.assertEqual([os.path.basename(f["path"]) for f in s["set_a"]["files"]],
                                     ["%s_L%03d_R%d.fastq.gz" % (a, lane, mate) for lane in range(1, 5)
                                      for mate in (1, 2)])
                    for path in summary_paths(s):
                        self.assertTrue(os.path.exists(os.path.join(project.root, path)), path)
                    self.assertIn("%s_L004_R2.fastq.gz_in_%s.bv" % (b, a), os.listdir(folder))
        # The library and its rerun hold the same reads.
        self.assertEqual(rows[1][2], "100")

    def test_failed_pair_leaves_its_message(self):
        # "bad" is no sequence file: as set A it fails its job before any
        # pair, as set B the pair of the job that holds it.
        project = Project(self)
        write(os.path.join(project.inputs, "bad.fa"), "hello\n")
        project.rows["bad"] = "bad\tbad.fa"
        project.sheet(["s1", "bad", "s3"])
        proc = project.snakemake("-c", "2", "--keep-going")
        self.assertNotEqual(proc.returncode, 0)
        for job in ("bad", "s3"):
            with self.subTest(job=job):
                message = read(project.result("jobs/%s.stderr" % job)).splitlines()[-1]
                self.assertIn("inputs/bad/bad.fa", message)
                self.assertFalse(os.path.exists(project.result("jobs/%s.json" % job)))
        # s3 against s1 came before the failure in its job: its report is whole.
        self.assertEqual(len(SCORE.findall(read(project.result("pairs/s3/s1/report.txt")))), 1)
        self.assertFalse(os.path.exists(project.result("matrix.tsv")))

    def test_strict_fails_naming_the_pairs(self):
        # t = 200: no read of 150 bases can be found; every pair warns. The
        # preflight, which refuses that, is passed over here: a stand-in
        # --check lets the jobs run.
        project = Project(self)
        project.sheet(["s1", "s2", "s3"])
        passing = program(project.tmp, "passing", '#!/bin/sh\nfor a in "$@"; do [ "$a" = --check ] && '
                          '{ echo \'{"over": false, "refusal": null}\'; exit 0; }; done\n'
                          'exec "%s" "$@"\n' % project.morvane)
        project.config.append("morvane=" + passing)
        proc = project.snakemake("-c", "2", config=["t=200"])
        self.assertNotEqual(proc.returncode, 0)
        self.assertIn("warnings in the pairs s2 and s1, s3 and s1, s3 and s2 (results/warnings.tsv); the study is "
                      "strict", proc.stderr)
        rows = [line.split("\t") for line in read(project.result("warnings.tsv")).splitlines()]
        self.assertEqual(rows[0], ["sample", "other", "warning"])
        self.assertEqual(sorted({(r[0], r[1]) for r in rows[1:]}), [("s2", "s1"), ("s3", "s1"), ("s3", "s2")])
        self.assertTrue(all(r[2].startswith("Warning: ") for r in rows[1:]))
        for a, b, text in rows[1:]:
            self.assertIn(text + "\n", read(project.result("pairs/%s/%s/report.txt" % (a, b))))
        # The warnings are printed at the end of the run.
        self.assertIn("  s3 / s2: %s\n" % rows[-1][2], proc.stdout + proc.stderr)
        self.assertFalse(os.path.exists(project.result("strict.txt")))
        # Not strict: the cells are kept and marked in warnings.tsv.
        proc = project.snakemake("-c", "2", config=["t=200", "strict=false"])
        self.assertEqual(proc.returncode, 0, proc.stderr[-3000:])
        self.assertEqual(read(project.result("strict.txt")), "%d warnings kept (strict: false)\n" % (len(rows) - 1))
        self.assertEqual(project.matrix()[2][1], "0")

    def test_preflight_refusal_comes_before_any_job(self):
        project = Project(self)
        refuse = program(project.tmp, "refusing", '#!/bin/sh\nfor a in "$@"; do [ "$a" = --check ] && '
                         '{ echo \'{"over": true}\'; '
                         'echo "Error, {s2} against {s1}: chance score 7.2 predicted; k 25 or more" >&2; '
                         'exit 1; }; done\n'
                         'exec "%s" "$@"\n' % project.morvane)
        proc = project.snakemake("-c", "2", config=["morvane=" + refuse])
        self.assertNotEqual(proc.returncode, 0)
        self.assertIn("Error, {s2} against {s1}: chance score 7.2 predicted; k 25 or more", proc.stderr)
        self.assertIn("the study is refused before its first job: s2 against s1", proc.stderr)
        self.assertEqual([f for f in os.listdir(project.result("")) if f in ("jobs", "pairs", "check.json")], [])
        proc = project.snakemake("-c", "2", config=["morvane=" + refuse, "strict=false"])
        self.assertEqual(proc.returncode, 0, proc.stderr[-3000:])
        self.assertEqual(read(project.result("warnings.tsv")).splitlines()[1],
                         "s2\ts1\trefused by morvane --check: Error, {s2} against {s1}: chance score 7.2 predicted; "
                         "k 25 or more")

    def test_reads_that_can_never_be_found_stop_a_strict_study_at_preflight(self):
        # t = 200 at k 17: 3,400 bases, more than any read of 150. morvane
        # --check refuses it as every pair's run would: a strict study stops
        # before any compare job, naming the cause.
        project = Project(self)
        project.sheet(["s1", "s2", "s3"])
        proc = project.snakemake("-c", "2", config=["t=200"])
        self.assertNotEqual(proc.returncode, 0)
        refusal = re.search(r"Error, no read of set [AB] \(\{[^}]*\}\) can ever be found: its \d+ valid reads are "
                            r"all shorter than 3400 bases[^\n]*\n", proc.stderr)
        self.assertTrue(refusal, proc.stderr[-3000:])
        self.assertIn("the study is refused before its first job: no read of s2 or s1 can ever be found, all "
                      "shorter than t x k bases (above); lower t or k, or set strict: false to run anyway",
                      proc.stderr)
        self.assertEqual([f for f in os.listdir(project.result("")) if f in ("jobs", "pairs", "check.json")], [])
        # Not strict: the study runs, the refusal first among its warnings.
        proc = project.snakemake("-c", "2", config=["t=200", "strict=false"])
        self.assertEqual(proc.returncode, 0, proc.stderr[-3000:])
        rows = [line.split("\t") for line in read(project.result("warnings.tsv")).splitlines()]
        self.assertEqual(rows[1], ["s2", "s1", "refused by morvane --check: " + refusal.group(0).strip()])
        self.assertTrue(all(r[2].startswith("Warning: ") for r in rows[2:]), rows)
        self.assertEqual(project.matrix()[2][1], "0")

    def test_mates_reach_morvane(self):
        project = Project(self, kind="mates")
        proc = project.snakemake("-c", "2")
        self.assertEqual(proc.returncode, 0, proc.stderr[-3000:])
        rows = project.matrix()
        for i, j in ((0, 1), (0, 2), (1, 2)):
            a, b = project.names[j], project.names[i]
            with self.subTest(pair=(a, b)):
                expected = direct_score(project.files[a], project.files[b], project.tmp, ["--mates", "both"])
                self.assertEqual(rows[1 + i][1 + j], expected)
                s = check_pair_folder(self, project, a, b, expected)
                self.assertEqual(s["mates"], "both")
        # Without --mates the mates are not kept in step, and the scores differ.
        plain = direct_score(project.files["m3"], project.files["m1"], project.tmp)
        self.assertNotEqual(rows[1][3], plain)

    def test_files_of_one_base_name(self):
        # Two files of one base name in one sample (z) would write one
        # result; their links, named by the sample and their rank, differ.
        project = Project(self)
        copies = {"x": ["d1/reads.fa"], "y": ["d3/reads.fa"], "z": ["d4/reads.fq.gz", "d4b/reads.fq.gz"]}
        sources = {"x": ["s1.fa"], "y": ["s3.fa"], "z": ["s4.fq.gz", "s2b.fq.gz"]}
        for sample, paths in copies.items():
            for path, source in zip(paths, sources[sample]):
                os.makedirs(os.path.dirname(os.path.join(project.inputs, path)), exist_ok=True)
                shutil.copy(os.path.join(project.inputs, source), os.path.join(project.inputs, path))
            project.rows[sample] = "%s\t%s" % (sample, ";".join(paths))
            project.files[sample] = [os.path.join(project.inputs, f) for f in paths]
        project.sheet(["x", "y", "z"])
        proc = project.snakemake("-c", "2")
        self.assertEqual(proc.returncode, 0, proc.stderr[-3000:])
        rows = project.matrix()
        src = {k: [os.path.join(project.inputs, f) for f in v] for k, v in sources.items()}
        for i, j, a, b in ((0, 1, "y", "x"), (0, 2, "z", "x"), (1, 2, "z", "y")):
            with self.subTest(pair=(a, b)):
                expected = direct_score(src[a], src[b], project.tmp, names=(a, b))
                self.assertEqual(rows[1 + i][1 + j], expected)
                check_pair_folder(self, project, a, b, expected)
        links = project.result("inputs/z")
        self.assertEqual([(f, os.readlink(os.path.join(links, f))) for f in sorted(os.listdir(links))],
                         [("z_1.fq.gz", os.path.join(project.inputs, "d4/reads.fq.gz")),
                          ("z_2.fq.gz", os.path.join(project.inputs, "d4b/reads.fq.gz"))])

    def test_every_sample_at_the_depth_of_the_smallest(self):
        # s4 holds the fewest reads (120 records, all valid; s2 160): every
        # pair compares a sample of 120 valid reads of each.
        project = Project(self)
        with open(os.path.join(project.inputs, "s2b.fq.gz"), "rb") as f:
            extra = gzip.decompress(f.read()).decode()
        write(os.path.join(project.inputs, "s2 with space.fq"),
              read(os.path.join(project.inputs, "s2 with space.fq")) + extra)
        dry = project.snakemake("-n", config=["depth=smallest"])
        self.assertEqual(dry.returncode, 0, dry.stderr[-3000:])
        if not supports("--depth"):
            # The morvane under test cannot sample a set yet.
            return
        proc = project.snakemake("-c", "2", config=["depth=smallest", "seed=3"])
        self.assertEqual(proc.returncode, 0, proc.stderr[-3000:])
        counts = {n: int(read(project.result("counts/%s.txt" % n))) for n in project.names}
        self.assertEqual(counts, {"s1": 120, "s2": 160, "s3": 120, "s4": 120})
        self.assertEqual(read(project.result("depth.txt")), "120\n")
        for a, b in (("s2", "s1"), ("s4", "s2"), ("s4", "s3")):
            with open(project.result("pairs/%s/%s/summary.json" % (a, b))) as f:
                s = json.load(f)
            self.assertEqual(s["depth"], {"asked": 120, "reads": 120, "seed": 3}, (a, b))

    def test_reads_of_a_pair_as_files(self):
        project = Project(self)
        project.sheet(["s1", "s2", "s3"])
        config = ['extract=[["s1", "s3"], ["s3", "s1"]]']
        dry = project.snakemake("-n", "-p", "--forceall", config=config)
        self.assertEqual(dry.returncode, 0, dry.stderr[-3000:])
        self.assertEqual(len(re.findall(r"^rule extract:", dry.stdout, re.M)), 2)
        if not supports("--extract"):
            # The morvane under test cannot write the reads of a vector yet.
            return
        proc = project.snakemake("-c", "2", config=config)
        self.assertEqual(proc.returncode, 0, proc.stderr[-3000:])
        for x, y in (("s1", "s3"), ("s3", "s1")):
            folder = project.result("extract/%s/%s" % (x, y))
            found = read(os.path.join(folder, "%s.fa_in_%s.fa" % (x, y)))
            missing = read(os.path.join(folder, "%s.fa_not_in_%s.fa" % (x, y)))
            source = read(project.files[x][0])
            self.assertEqual(found.count(">") + missing.count(">"), source.count(">"))
            with open(project.result("pairs/s3/s1/summary.json")) as f:
                s = json.load(f)
            self.assertEqual(found.count(">"), s["set_a" if x == "s3" else "set_b"]["kept"])

    def test_dry_run_with_cluster_profile_without_scheduler(self):
        project = Project(self)
        empty = tempfile.mkdtemp(dir=project.tmp)
        env = dict(os.environ, PATH=empty)  # no sbatch, no scontrol
        proc = project.snakemake("-n", "-p", "--profile", PROFILE, env=env)
        self.assertEqual(proc.returncode, 0, proc.stderr[-3000:])
        out = proc.stdout + proc.stderr
        # One rule, a job per sample against those before it.
        self.assertEqual(len(re.findall(r"^rule compare:", out, re.M)), 3)
        for job in ("s2", "s3", "s4"):
            self.assertRegex(out, r"\nrule compare:\n(    .*\n)*    wildcards: job=%s\n" % job)
        self.assertRegex(out, r"\ncompare\s+3\s")
        self.assertRegex(out, r"\nrule preflight:\n(    .*\n)*    output: results/check.json\n")
        plan = subprocess.run([project.morvane, "--plan", "-k", str(K), "--threads", "1"], stdout=subprocess.PIPE,
                              text=True).stdout
        self.assertIn("mem_mb=%d" % json.loads(plan)["mem_mb"], out)
        # Other cuts of the pairs.
        for partners, jobs in ((1, 6), (2, 4), (3, 3), (9, 3)):
            proc = project.snakemake("-n", "--profile", PROFILE, env=env, config=["partners=%d" % partners])
            self.assertEqual(proc.returncode, 0, proc.stderr[-3000:])
            self.assertEqual(len(re.findall(r"^rule compare:", proc.stdout + proc.stderr, re.M)), jobs, partners)
        # A depth reaches every run; smallest counts every sample first.
        for depth in ("500", "smaller"):
            proc = project.snakemake("-n", config=["depth=" + depth, "seed=7"])
            self.assertEqual(proc.returncode, 0, proc.stderr[-3000:])
            self.assertNotIn("rule count:", proc.stdout + proc.stderr)
        proc = project.snakemake("-n", config=["depth=smallest"])
        self.assertEqual(proc.returncode, 0, proc.stderr[-3000:])
        out = proc.stdout + proc.stderr
        self.assertEqual(len(re.findall(r"^rule count:", out, re.M)), 4)
        self.assertRegex(out, r"\nlocalrule depth:\n(    .*\n)*    output: results/depth.txt\n")
        self.assertFalse(os.path.exists(project.result("")))

    def test_refused_sheet_before_any_job(self):
        project = Project(self)
        write(os.path.join(project.inputs, "samples.tsv"), "sample\tfiles\ns1\ts1.fa\ns 2\ts4.fq\n")
        proc = project.snakemake("-c", "1")
        self.assertEqual(proc.returncode, 1)
        self.assertIn("in put/samples.tsv, line 3: sample name 's 2' " + NAME_RULE, proc.stdout + proc.stderr)
        self.assertFalse(os.path.exists(project.result("")))


class SchemaTest(unittest.TestCase):
    """A wrong key or type is named before any job runs."""

    CASES = [
        (["threds=4"], "Additional properties are not allowed ('threds' was unexpected)"),
        (["k=abc"], "'abc' is not of type 'integer'"),
        (["k=3"], "3 is less than the minimum of 4"),
        (["k=33"], "33 is greater than the maximum of 32"),
        (["t=0"], "0 is less than the minimum of 1"),
        (["strict=maybe"], "'maybe' is not of type 'boolean'"),
        (["depth=largest"], "'largest' is not valid under any of the given schemas"),
        (["depth=0"], "0 is not valid under any of the given schemas"),
        (["min_shannon=-1"], "-1 is less than the minimum of 0"),
        (["extract=s1"], "'s1' is not of type 'array'"),
        (['extract=[["s1"]]'], "['s1'] is too short"),
        (["unpack=true"], "Additional properties are not allowed ('unpack' was unexpected)"),
        (["samples="], "is not of type 'string'"),
        (['extract=[["s1", "s9"]]'], "config: extract names s9, which is no sample of the sheet"),
    ]

    def test_refusals(self):
        project = Project(self)
        for config, message in self.CASES:
            key = None if "Additional" in message or "config:" in message else config[0].split("=")[0]
            with self.subTest(config=config):
                proc = project.snakemake("-n", config=config)
                out = proc.stdout + proc.stderr
                self.assertEqual(proc.returncode, 1, out[-2000:])
                self.assertIn(message, out)
                if key:
                    self.assertIn("On instance['%s']" % key, out)
                self.assertNotIn("rule compare", out)
        self.assertFalse(os.path.exists(project.result("")))
        # The shipped config passes.
        self.assertEqual(project.snakemake("-n").returncode, 0)

class ClusterTest(unittest.TestCase):
    def test_cluster_run_equals_local_run(self):
        import slurm_cluster
        missing = slurm_cluster.missing_programs()
        self.assertEqual(missing, [], "scripts/deps.sh installs munge, slurmctld, slurmd, slurm-client")
        local = Project(self)
        proc = local.snakemake("-c", "2")
        self.assertEqual(proc.returncode, 0, proc.stderr[-3000:])

        project = Project(self)
        with slurm_cluster.Cluster(cpus=2, memory_mb=2000) as cluster:
            proc = project.snakemake("--profile", PROFILE, "--latency-wait", "5", env=cluster.env)
            jobs = subprocess.run(["scontrol", "show", "job", "-o"], env=cluster.env,
                                  stdout=subprocess.PIPE, text=True).stdout.splitlines()
        check_run(self, project, proc)
        self.assertEqual(project.matrix(), local.matrix())
        plan = json.loads(subprocess.run([project.morvane, "--plan", "-k", str(K), "--threads", "1"],
                                         stdout=subprocess.PIPE, text=True).stdout)["mem_mb"]
        compare_jobs = [j for j in jobs if re.search(r"JobName=morvane-compare ", j)]
        self.assertEqual(len(compare_jobs), 3, jobs)
        for job in compare_jobs:
            self.assertIn("JobState=COMPLETED", job)
            self.assertIn(" NumCPUs=1 ", job)
            self.assertIn(" MinMemoryNode=%dM " % plan, job)
        # The preflight is the one other job submitted; the rest run locally.
        self.assertEqual(len(jobs), 4, jobs)
        outs = sorted(os.listdir(project.result("slurm")))
        self.assertEqual([f.split("-")[0] for f in outs], ["compare"] * 3 + ["preflight"])


GROUPS = {"sheet": (SheetTest, MakeSheetTest), "job": (JobTest,), "gather": (GatherTest,), "schema": (SchemaTest,),
          "local": (LocalTest,), "cluster": (ClusterTest,)}

if __name__ == "__main__":
    MORVANE = os.path.abspath(sys.argv[1])
    ZELKIN = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else "zelkin"
    if sys.argv[2] == "cluster" and os.geteuid() != 0:
        print("skipped: a test cluster needs root")
        sys.exit(77)
    if sys.argv[2] in ("schema", "local", "cluster") and shutil.which("snakemake") is None:
        print("skipped: snakemake is missing (scripts/deps.sh installs it)")
        sys.exit(77)
    suite = unittest.TestSuite(unittest.defaultTestLoader.loadTestsFromTestCase(c) for c in GROUPS[sys.argv[2]])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
