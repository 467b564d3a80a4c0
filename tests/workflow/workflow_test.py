#!/usr/bin/env python3
"""Tests of the all-against-all workflow (workflow/).

Usage: workflow_test.py MORVANE_BINARY GROUP
  sheet    the sample sheet and the settings: accepted forms and every refusal
  gather   matrix, distances, tree and heatmap from hand-made summaries
  local    Snakemake on four tiny samples with 2 cores: every cell against a
           direct morvane run; a dry run with the cluster profile; a refused
           sheet through Snakemake
  cluster  the same workflow through the SLURM profile on a one-node cluster
           started for the test on the loopback (root only)
"""

import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
WORKFLOW = os.path.join(ROOT, "workflow")
SNAKEFILE = os.path.join(WORKFLOW, "Snakefile")
PROFILE = os.path.join(WORKFLOW, "profiles", "slurm")
sys.path.insert(0, os.path.join(WORKFLOW, "scripts"))
sys.path.insert(0, HERE)

import gather  # noqa: E402
import make_samples  # noqa: E402
import sheet  # noqa: E402
import split_report  # noqa: E402

MORVANE = None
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


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write(text)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def png_size(path):
    """Width and height of a PNG, after decoding it whole: signature, chunk
    CRCs, IHDR, the inflated scanlines and their filter bytes."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise AssertionError("%s: no PNG signature" % path)
    pos, chunks = 8, []
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        if zlib.crc32(kind + body) != crc:
            raise AssertionError("%s: bad CRC in chunk %r" % (path, kind))
        chunks.append((kind, body))
        pos += 12 + length
    if chunks[0][0] != b"IHDR" or chunks[-1][0] != b"IEND":
        raise AssertionError("%s: chunks out of order" % path)
    width, height, depth, colour = struct.unpack(">IIBB", chunks[0][1][:10])
    channels = {0: 1, 2: 3, 4: 2, 6: 4}[colour]
    pixels = zlib.decompress(b"".join(body for kind, body in chunks if kind == b"IDAT"))
    row = 1 + width * channels * depth // 8
    if depth != 8 or len(pixels) != height * row:
        raise AssertionError("%s: %d bytes of pixels for %dx%d" % (path, len(pixels), width, height))
    if any(pixels[i * row] > 4 for i in range(height)):
        raise AssertionError("%s: bad filter byte" % path)
    return width, height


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


class SheetTest(unittest.TestCase):
    def sheet_file(self, text, name="samples.tsv"):
        tmp = tempfile.mkdtemp(prefix="morvane_sheet_")
        self.addCleanup(shutil.rmtree, tmp)
        path = os.path.join(tmp, name)
        write(path, text)
        return tmp, path

    def test_accepted_sheet(self):
        tmp, path = self.sheet_file(
            "# comment line\r\n"
            "sample\tfiles\tmates\tnote\r\n"
            "\r\n"
            "a.1\tr1.fq;r 2.fq\tboth\tx\r\n"
            "B_2-x\t/abs/one.fa;;/abs/two words.fa\tboth\t\r\n"
            "# another\n"
            "c\tsub/c1.fq.gz;sub/c2.fq.gz;\tboth\t\n")
        samples = sheet.read_sheet(path)
        self.assertEqual([s.name for s in samples], ["a.1", "B_2-x", "c"])
        self.assertEqual(samples[0].files, [os.path.join(tmp, "r1.fq"), os.path.join(tmp, "r 2.fq")])
        self.assertEqual(samples[1].files, ["/abs/one.fa", "/abs/two words.fa"])
        self.assertEqual(samples[2].files, [os.path.join(tmp, "sub/c1.fq.gz"), os.path.join(tmp, "sub/c2.fq.gz")])
        self.assertEqual([s.mates for s in samples], ["both"] * 3)
        self.assertEqual([(a.name, b.name) for a, b in sheet.pairs(samples)],
                         [("a.1", "B_2-x"), ("a.1", "c"), ("B_2-x", "c")])
        s = sheet.settings({"samples": path, "k": 21, "t": 3, "min_length": 50, "max_n": None,
                            "min_shannon": 0.5, "threads": 2, "partners": 3, "morvane": "",
                            "unpack": True})
        self.assertEqual(sheet.morvane_args(s, samples[0].files, samples[1].files, samples[0].mates),
                         ["-a", os.path.join(tmp, "r1.fq"), "-a", os.path.join(tmp, "r 2.fq"),
                          "-b", "/abs/one.fa", "-b", "/abs/two words.fa",
                          "-k", "21", "-t", "3", "-r", "50", "-e", "0.5", "--mates", "both"])
        self.assertEqual(s["morvane"], "morvane")

    def test_sheet_without_mates_relative_to_working_directory(self):
        cwd = os.getcwd()
        tmp, _ = self.sheet_file("sample\tfiles\nx\tx.fa\ny\tdata/y.fa\n")
        os.chdir(tmp)
        try:
            samples = sheet.read_sheet("samples.tsv")
        finally:
            os.chdir(cwd)
        self.assertEqual([s.files for s in samples], [["x.fa"], ["data/y.fa"]])
        s = sheet.settings({"samples": "s", "k": 15, "t": 2, "min_length": None, "max_n": 4,
                            "min_shannon": None, "threads": 1, "partners": 1, "morvane": "/bin/m",
                            "unpack": False})
        self.assertEqual(sheet.morvane_args(s, samples[1].files, samples[0].files),
                         ["-a", "data/y.fa", "-b", "x.fa", "-k", "15", "-t", "2", "-n", "4"])

    def test_example_sheet_lists_the_example_samples(self):
        shipped = os.path.join(WORKFLOW, "example", "samples.tsv")
        samples = sheet.read_sheet(shipped)
        folder = os.path.join(WORKFLOW, "example", "reads")
        self.assertEqual([(s.name, s.files) for s in samples],
                         [(name, [os.path.join(folder, f) for f, _, _ in files])
                          for name, files in make_samples.EXAMPLE])

    REFUSED = [
        ("name with a blank", "sample\tfiles\nok\ta.fa\nbad name\tb.fa\n",
         "@, line 3: sample name 'bad name' is not a plain identifier (letters, digits, '.', '_', '-'; not only dots)"),
        ("name with a slash", "sample\tfiles\n../up\ta.fa\nok\tb.fa\n",
         "@, line 2: sample name '../up' is not a plain identifier (letters, digits, '.', '_', '-'; not only dots)"),
        ("name of dots", "sample\tfiles\nok\ta.fa\n..\tb.fa\n",
         "@, line 3: sample name '..' is not a plain identifier (letters, digits, '.', '_', '-'; not only dots)"),
        ("name not ASCII", "sample\tfiles\nok\ta.fa\n\u00e9t\u00e9\tb.fa\n",
         "@, line 3: sample name '\u00e9t\u00e9' is not a plain identifier (letters, digits, '.', '_', '-'; not only dots)"),
        ("empty name", "sample\tfiles\nok\ta.fa\n\tb.fa\n",
         "@, line 3: sample name '' is not a plain identifier (letters, digits, '.', '_', '-'; not only dots)"),
        ("shell in the name", "sample\tfiles\nok\ta.fa\nx;rm\tb.fa\n",
         "@, line 3: sample name 'x;rm' is not a plain identifier (letters, digits, '.', '_', '-'; not only dots)"),
        ("duplicate", "sample\tfiles\nx\ta.fa\ny\tb.fa\nx\tc.fa\n",
         "@, line 4: sample x is already defined on line 2"),
        ("no files", "sample\tfiles\nx\ta.fa\ny\t;\n", "@, line 3: sample y has no files"),
        ("comma in a path", "sample\tfiles\nx\ta.fa\ny\tb,c.fa\n",
         "@, line 3: path 'b,c.fa' of sample y holds a comma, which morvane takes for the start of a restriction file"),
        ("bad mates", "sample\tfiles\tmates\nx\ta.fa;b.fa\tsome\n",
         "@, line 2: mates of sample x is 'some'; expected either, both or nothing"),
        ("mixed mates", "sample\tfiles\tmates\nx\ta.fa;b.fa\teither\ny\tc.fa\t\n",
         "@, line 3: mates of sample y is empty, but either for sample x (@, line 2); the two samples "
         "of a pair are compared with one --mates, so all samples need the same"),
        ("odd mates", "sample\tfiles\tmates\nx\ta.fa;b.fa\tboth\ny\tc.fa\tboth\n",
         "@, line 3: sample y has 1 files; with mates its files pair up (in path order) and must be even"),
        ("short row", "sample\tfiles\tmates\nx\ta.fa\n",
         "@, line 2: 2 tab-separated fields, the header has 3"),
        ("spaces for tabs", "sample  files\nx  a.fa\n",
         "@, line 1: the header must name the columns sample and files (tab-separated), found 'sample  files'"),
        ("no header", "x\ta.fa\ny\tb.fa\n",
         "@, line 1: the header must name the columns sample and files (tab-separated), found 'x\\ta.fa'"),
        ("empty", "# nothing\n\n", "@: the sample sheet is empty"),
        ("one sample", "sample\tfiles\nx\ta.fa\n", "@: 1 sample; a matrix needs at least two"),
    ]

    def test_refused_sheets(self):
        for label, text, message in self.REFUSED:
            with self.subTest(label):
                _, path = self.sheet_file(text)
                with self.assertRaises(sheet.SheetError) as caught:
                    sheet.read_sheet(path)
                self.assertEqual(str(caught.exception), message.replace("@", path))
                self.assertNotIn("\n", str(caught.exception))

    def test_missing_sheet(self):
        with self.assertRaises(sheet.SheetError) as caught:
            sheet.read_sheet("/nonexistent/samples.tsv")
        self.assertTrue(str(caught.exception).startswith("cannot read the sample sheet /nonexistent/samples.tsv: "))

    GOOD = {"samples": "s.tsv", "k": 31, "t": 2, "min_length": 64, "max_n": None,
            "min_shannon": 0, "threads": 4, "partners": 4, "morvane": None, "unpack": True}
    BAD_SETTINGS = [
        ({"k": "31"}, "config: k is '31'; expected an integer of at least 4"),
        ({"k": 3}, "config: k is 3; expected an integer of at least 4"),
        ({"k": True}, "config: k is True; expected an integer of at least 4"),
        ({"k": None}, "config: k is missing"),
        ({"threads": 0}, "config: threads is 0; expected an integer of at least 1"),
        ({"partners": 0}, "config: partners is 0; expected an integer of at least 1"),
        ({"t": 0.5}, "config: t is 0.5; expected an integer of at least 1"),
        ({"max_n": -1}, "config: max_n is -1; expected an integer of at least 0"),
        ({"min_shannon": -0.1}, "config: min_shannon is -0.1; expected a number of at least 0"),
        ({"min_shannon": "x"}, "config: min_shannon is 'x'; expected a number of at least 0"),
        ({"samples": ""}, "config: samples must be the path of the sample sheet"),
        ({"unpack": "yes"}, "config: unpack is 'yes'; expected true or false"),
    ]

    def test_settings(self):
        s = sheet.settings(self.GOOD)
        self.assertEqual((s["k"], s["max_n"], s["min_shannon"], s["morvane"], s["unpack"]),
                         (31, None, 0, "morvane", True))
        for given, unpack in (("false", False), ("true", True), (False, False)):
            self.assertEqual(sheet.settings(dict(self.GOOD, unpack=given))["unpack"], unpack)
        for change, message in self.BAD_SETTINGS:
            with self.subTest(change):
                with self.assertRaises(sheet.SheetError) as caught:
                    sheet.settings(dict(self.GOOD, **change))
                self.assertEqual(str(caught.exception), message)
        config = dict(self.GOOD)
        del config["threads"], config["morvane"]
        with self.assertRaises(sheet.SheetError) as caught:
            sheet.settings(config)
        self.assertEqual(str(caught.exception), "config: missing keys threads, morvane")

    def test_unpacked_copies_sort_as_the_files(self):
        tmp = tempfile.mkdtemp(prefix="morvane_unpack_")
        self.addCleanup(shutil.rmtree, tmp)
        for name, data in (("b_1.fq.gz", b"\x1f\x8b\x08"), ("B_2.fq.gz", b"\x1f\x8b\x08"),
                           ("sub/a.fa.gz", b"\x1f\x8b\x08"), ("named.gz.txt", b"\x1f\x8b\x08"),
                           ("plain.fq.gz", b"@r\nAC\n+\nII\n"), ("p.fa", b">r\nAC\n")):
            os.makedirs(os.path.dirname(os.path.join(tmp, name)), exist_ok=True)
            with open(os.path.join(tmp, name), "wb") as f:
                f.write(data)
        cases = [
            (["b_1.fq.gz", "B_2.fq.gz"], {"u/x/0.B_2.fq": "B_2.fq.gz", "u/x/1.b_1.fq": "b_1.fq.gz"}),
            (["sub/a.fa.gz", "named.gz.txt"], {"u/x/0.named.gz.txt": "named.gz.txt", "u/x/1.a.fa": "sub/a.fa.gz"}),
            (["b_1.fq.gz", "p.fa"], {}),
            (["plain.fq.gz"], {}),  # named .gz, not gzip
            (["missing.gz"], {}),
        ]
        names = ["f%02d.fq.gz" % i for i in range(11)]
        for name in names:
            with open(os.path.join(tmp, name), "wb") as f:
                f.write(b"\x1f\x8b")
        cases.append((list(reversed(names)), {"u/x/%02d.f%02d.fq" % (i, i): n for i, n in enumerate(names)}))
        for files, expected in cases:
            with self.subTest(files=files):
                sample = sheet.Sample("x", [os.path.join(tmp, f) for f in files], "", "line")
                got = sheet.unpacked(sample, "u")
                self.assertEqual(got, {copy: os.path.join(tmp, f) for copy, f in expected.items()})
                # Copies in byte order pair with the files in byte order.
                self.assertEqual([got[c] for c in sorted(got, key=str.encode)],
                                 sorted(got.values(), key=str.encode))

    def test_links_only_for_a_shared_base_name(self):
        cases = [
            (["a/r.fa"], ["b/s.fa"], [], ["a/r.fa"], ["b/s.fa"]),
            (["a/r.fa"], ["b/r.fa"], [("/w/a/r.fa", "L/A.0.r.fa"), ("/w/b/r.fa", "L/B.0.r.fa")],
             ["L/A.0.r.fa"], ["L/B.0.r.fa"]),
            (["a/r_2.fq", "a/r_1.fq"], ["b/r_1.fq", "/abs/r_2.fq"],
             [("/w/a/r_1.fq", "L/A.0.r_1.fq"), ("/w/a/r_2.fq", "L/A.1.r_2.fq"),
              ("/abs/r_2.fq", "L/B.0.r_2.fq"), ("/w/b/r_1.fq", "L/B.1.r_1.fq")],
             ["L/A.0.r_1.fq", "L/A.1.r_2.fq"], ["L/B.0.r_2.fq", "L/B.1.r_1.fq"]),
            (["x/r.fa", "y/r.fa"], ["s.fa"], [("/w/x/r.fa", "L/A.0.r.fa"), ("/w/y/r.fa", "L/A.1.r.fa"),
                                             ("/w/s.fa", "L/B.0.s.fa")], ["L/A.0.r.fa", "L/A.1.r.fa"], ["L/B.0.s.fa"]),
        ]
        cwd = os.getcwd()
        os.chdir("/")
        try:
            for a_files, b_files, links, a_given, b_given in cases:
                with self.subTest(a=a_files, b=b_files):
                    fix = lambda fs: [f if f.startswith("/") else "w/" + f for f in fs]
                    self.assertEqual(sheet.staged("A", fix(a_files), "B", fix(b_files), "L"),
                                     (links, a_given if links else fix(a_files), b_given if links else fix(b_files)))
        finally:
            os.chdir(cwd)

    def test_jobs_balance_the_partners(self):
        names = ["s%d" % i for i in range(1, 9)]
        samples = [sheet.Sample(n, ["/d/%s.fq" % n], "", "line") for n in names]
        files = {n: ["/d/%s.fq" % n] for n in names}
        cases = [
            # partners, the jobs (set A, sets B), largest first
            (7, [("s1", names[1:]), ("s2", names[2:]), ("s3", names[3:]), ("s4", names[4:]),
                 ("s5", names[5:]), ("s6", names[6:]), ("s7", names[7:])]),
            # s1's 7 partners in runs of 2, 2, 3; s3's 5 in 2 and 3
            (3, [("s1", ["s2", "s3"]), ("s1", ["s4", "s5"]), ("s1", ["s6", "s7", "s8"]),
                 ("s2", ["s3", "s4", "s5"]), ("s2", ["s6", "s7", "s8"]), ("s3", ["s4", "s5"]),
                 ("s3", ["s6", "s7", "s8"]), ("s4", ["s5", "s6"]), ("s4", ["s7", "s8"]),
                 ("s5", ["s6", "s7", "s8"]), ("s6", ["s7", "s8"]), ("s7", ["s8"])]),
        ]
        for partners, expected in cases:
            with self.subTest(partners=partners):
                got = [(j.a, j.bs) for j in sheet.jobs(samples, files, partners)]
                self.assertEqual(sorted(got), sorted(expected))
                self.assertEqual([len(bs) for _, bs in got], sorted([len(bs) for _, bs in got], reverse=True))
        pairs = sorted((j.a, b) for j in sheet.jobs(samples, files, 1) for b in j.bs)
        self.assertEqual(pairs, sorted((a.name, b.name) for a, b in sheet.pairs(samples)))
        # A pair of one base name is staged through links: a job of its own.
        files["s3"] = ["/e/s1.fq"]
        got = [(j.a, j.bs) for j in sheet.jobs(samples, files, 7)]
        self.assertIn(("s1", ["s3"]), got)
        self.assertIn(("s1", ["s2", "s4", "s5", "s6", "s7", "s8"]), got)

    def test_b_sets_lines(self):
        self.assertEqual(sheet.b_sets_line("results/pairs/a/b", ["in put/b1.fq", "/abs/b2.fq"]),
                         "results/pairs/a/b\tresults/pairs/a/b\tresults/pairs/a/b/summary.json\tin put/b1.fq\t/abs/b2.fq")
        for bad in ("b\t1.fq", "b\n1.fq"):
            with self.assertRaises(sheet.SheetError):
                sheet.b_sets_line("results/pairs/a/b", [bad])

    def test_report_cut_into_pairs(self):
        tmp = tempfile.mkdtemp(prefix="morvane_split_")
        self.addCleanup(shutil.rmtree, tmp)
        head = "file A: a.fq\nk-mer size (-k) = 17\n"
        one = "file B: b1.fq\nfile B: b2.fq\n\n---\nfilter reads\nSimilarity score between {b1.fq, b2.fq}: 1%\n\n"
        two = "file B: c.fq\nc.fq: No such file or directory\n"
        job = os.path.join(tmp, "job.stderr")
        write(job, head + one + two)
        targets = [os.path.join(tmp, "p%d" % i) for i in range(3)]
        write(targets[2], "stale")
        self.assertEqual(split_report.main(job, targets), 0)
        self.assertEqual([read(t) for t in targets[:2]], [head + one, head + two])
        self.assertFalse(os.path.exists(targets[2]))
        # More parts than pairs is a fault of the job.
        self.assertEqual(split_report.main(job, targets[:1]), 1)

    def test_memory_of_a_job_covers_the_bitmap(self):
        # 2^(k-1) bytes in megabytes of 10^6, rounded up, plus 128 + 16 per thread.
        for k, threads, mb in [(4, 1, 145), (15, 1, 145), (21, 2, 162), (25, 1, 161),
                               (31, 4, 1074 + 192), (32, 8, 2148 + 256)]:
            with self.subTest(k=k, threads=threads):
                self.assertEqual(sheet.mem_mb(k, threads), mb)
                self.assertGreaterEqual(sheet.mem_mb(k, threads) * 10 ** 6, 2 ** (k - 1))


def summary(score):
    return json.dumps({"version": "2.0", "k": 17, "t": 2, "score": score})


class GatherTest(unittest.TestCase):
    NAMES = ["a", "b", "c.1", "d_2"]
    SCORES = {("a", "b"): 90, ("c.1", "d_2"): 80, ("a", "c.1"): 10, ("a", "d_2"): 20,
              ("b", "c.1"): 30, ("b", "d_2"): 40.123456789}

    def results(self, scores, texts=None):
        tmp = tempfile.mkdtemp(prefix="morvane_gather_")
        self.addCleanup(shutil.rmtree, tmp)
        for (a, b), score in scores.items():
            write(os.path.join(tmp, "pairs", a, b, "summary.json"), summary(score))
        for (a, b), text in (texts or {}).items():
            write(os.path.join(tmp, "pairs", a, b, "summary.json"), text)
        return tmp

    def run_gather(self, results, names):
        return subprocess.run([snakemake_python(), "-B", os.path.join(WORKFLOW, "scripts", "gather.py"),
                               results] + names, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def test_matrix_distances_tree_heatmap(self):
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
                         "sample\ta\tb\tc.1\td_2\n"
                         "a\t0\t0.1\t0.9\t0.8\n"
                         "b\t0.1\t0\t0.7\t0.598765\n"
                         "c.1\t0.9\t0.7\t0\t0.2\n"
                         "d_2\t0.8\t0.598765\t0.2\t0\n")
        # UPGMA: a+b at 0.1, c.1+d_2 at 0.2, then both at the mean of
        # 0.9, 0.8, 0.7 and 0.598765; nodes at half those distances.
        root = (0.9 + 0.8 + 0.7 + (1 - 0.40123456789)) / 4 / 2
        self.assertEqual(read(os.path.join(results, "tree.nwk")),
                         "((a:0.05,b:0.05):%s,(c.1:0.1,d_2:0.1):%s);\n"
                         % (gather.fmt(root - 0.05), gather.fmt(root - 0.1)))
        _, _, _, width, height = gather.layout(self.NAMES)
        self.assertEqual(png_size(os.path.join(results, "heatmap.png")),
                         (round(width * gather.DPI), round(height * gather.DPI)))
        self.assertEqual(sorted(os.listdir(results)),
                         ["distance.tsv", "heatmap.png", "matrix.tsv", "pairs", "tree.nwk"])

    def test_two_samples_and_a_score_of_nought(self):
        results = self.results({("x", "y"): 0})
        proc = self.run_gather(results, ["x", "y"])
        self.assertEqual((proc.returncode, proc.stderr), (0, ""))
        self.assertEqual(read(os.path.join(results, "matrix.tsv")), "sample\tx\ty\nx\t100\t0\ny\t0\t100\n")
        self.assertEqual(read(os.path.join(results, "tree.nwk")), "(x:0.5,y:0.5);\n")

    def test_unusable_summaries(self):
        path = "%s/pairs/b/c.1/summary.json"
        cases = [
            ("missing", None, "gather: cannot read the summary of b and c.1: "),
            ("not JSON", "{\"score\": ", "gather: summary %s of b and c.1 is not JSON: " % path),
            ("score null", summary(None),
             "gather: summary %s of b and c.1 has no score (None): no read of either sample passed the filter?"
             % path),
            ("score text", summary("12"),
             "gather: summary %s of b and c.1 has no score ('12'): no read of either sample passed the filter?"
             % path),
            ("not an object", "[1, 2]",
             "gather: summary %s of b and c.1 has no score (None): no read of either sample passed the filter?"
             % path),
            ("score above 100", summary(100.5),
             "gather: summary %s of b and c.1 has the score 100.5, outside 0 to 100" % path),
        ]
        for label, text, message in cases:
            with self.subTest(label):
                scores = {p: s for p, s in self.SCORES.items() if p != ("b", "c.1")}
                results = self.results(scores, {} if text is None else {("b", "c.1"): text})
                proc = self.run_gather(results, self.NAMES)
                self.assertEqual(proc.returncode, 1)
                self.assertTrue(proc.stderr.startswith(message.replace("%s", results)), proc.stderr)
                self.assertEqual(proc.stderr.count("\n"), 1)
                self.assertEqual(os.listdir(results), ["pairs"])


def direct_score(files_a, files_b, workdir, extra=()):
    """The score morvane prints for sample A against sample B, run by hand."""
    out = tempfile.mkdtemp(dir=workdir)
    args = [MORVANE] + list(extra)
    for f in files_a:
        args += ["-a", f]
    for f in files_b:
        args += ["-b", f]
    args += ["-k", str(K), "-t", "2", "-r", "64", "-e", "0", "-o", out, "-l", out]
    proc = subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if proc.returncode != 0:
        raise AssertionError(proc.stderr)
    return SCORE.search(proc.stderr).group(1)


class Project:
    """A working directory with the four test samples, under a folder with a
    blank in its name; the sheet gives s1 by an absolute path."""

    def __init__(self, case, threads=1, kind="test"):
        self.tmp = tempfile.mkdtemp(prefix="morvane_workflow_")
        case.addCleanup(shutil.rmtree, self.tmp)
        self.root = os.path.join(self.tmp, "my project")
        self.inputs = os.path.join(self.root, "in put")
        self.names = make_samples.write(self.inputs, kind)
        rows = read(os.path.join(self.inputs, "samples.tsv")).splitlines()
        rows[1] = rows[1].replace("s1.fa", os.path.join(self.inputs, "s1.fa"))
        write(os.path.join(self.inputs, "samples.tsv"), "\n".join(rows) + "\n")
        self.files = {}
        for row in rows[1:]:
            name, files = row.split("\t")[:2]
            self.files[name] = [f if os.path.isabs(f) else os.path.join(self.inputs, f) for f in files.split(";")]
        self.config = ["samples=in put/samples.tsv", "k=%d" % K, "threads=%d" % threads,
                       "morvane=" + MORVANE]

    def snakemake(self, *args, env=None, timeout=600, config=()):
        cmd = [snakemake_program(), "-s", SNAKEFILE, "--directory", self.root] + list(args) + \
              ["--config"] + self.config + list(config)
        return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              env=env, timeout=timeout)

    def result(self, name):
        return os.path.join(self.root, "results", name)

    def matrix(self):
        return [line.split("\t") for line in read(self.result("matrix.tsv")).splitlines()]


def check_run(case, project, proc):
    case.assertEqual(proc.returncode, 0, proc.stderr[-3000:])
    names = project.names
    rows = project.matrix()
    case.assertEqual(rows[0], ["sample"] + names)
    case.assertEqual([r[0] for r in rows[1:]], names)
    for i, a in enumerate(names):
        case.assertEqual(rows[1 + i][1 + i], "100")
        for j in range(i + 1, len(names)):
            b = names[j]
            with case.subTest(pair=(a, b)):
                expected = direct_score(project.files[a], project.files[b], project.tmp)
                case.assertEqual(rows[1 + i][1 + j], expected)
                case.assertEqual(rows[1 + j][1 + i], expected)
                folder = project.result(os.path.join("pairs", a, b))
                with open(os.path.join(folder, "summary.json")) as f:
                    s = json.load(f)
                case.assertEqual("%.6g" % s["score"], expected)
                case.assertEqual(len(s["set_a"]["files"]), len(project.files[a]))
                case.assertEqual(len(s["set_b"]["files"]), len(project.files[b]))
                # The pair's part of its job's report, with the command line.
                report = read(os.path.join(folder, "morvane.stderr"))
                case.assertEqual(SCORE.findall(report), [expected])
                case.assertTrue(report.startswith("file A: "), report[:200])
                case.assertEqual(len(re.findall(r"^file A: ", report, re.M)), len(project.files[a]))
                case.assertEqual(len(re.findall(r"^file B: ", report, re.M)), len(project.files[b]))
                written = os.listdir(folder)
                case.assertEqual(len([f for f in written if f.endswith(".bv")]),
                                 len(project.files[a]) + len(project.files[b]))
                case.assertFalse([f for f in written if f.endswith((".fa", ".fq", ".gz"))], written)
    leaves, clades = parse_newick(read(project.result("tree.nwk")))
    case.assertEqual(sorted(leaves), sorted(names))
    case.assertTrue(all(length >= 0 for _, length in clades))
    # s1 and s2 draw on the same genomes, s3 and s4 share one: two clusters.
    top = [sorted(c) for c, _ in clades if len(c) == 2]
    case.assertIn(["s1", "s2"], top)
    case.assertIn(["s3", "s4"], top)
    _, _, _, width, height = gather.layout(names)
    case.assertEqual(png_size(project.result("heatmap.png")),
                     (round(width * gather.DPI), round(height * gather.DPI)))
    # The plain copies of gzip samples are gone once they are used.
    unpacked = project.result("unpacked")
    case.assertEqual([f for _, _, files in os.walk(unpacked) for f in files], [])


class LocalTest(unittest.TestCase):
    def test_local_run_matches_direct_runs(self):
        project = Project(self)
        check_run(self, project, project.snakemake("-c", "2"))
        # Other cuts of the pairs into jobs give the same results.
        for partners in (1, 2):
            other = Project(self)
            check_run(self, other, other.snakemake("-c", "2", config=["partners=%d" % partners]))
            self.assertEqual(other.matrix(), project.matrix())
        again = project.snakemake("-c", "2")
        self.assertEqual(again.returncode, 0)
        self.assertIn("Nothing to be done", again.stdout + again.stderr)

    def test_mates_reach_morvane(self):
        project = Project(self, kind="mates")
        proc = project.snakemake("-c", "2")
        self.assertEqual(proc.returncode, 0, proc.stderr[-3000:])
        rows = project.matrix()
        for i, j in ((0, 1), (0, 2), (1, 2)):
            a, b = project.names[i], project.names[j]
            with self.subTest(pair=(a, b)):
                expected = direct_score(project.files[a], project.files[b], project.tmp, ["--mates", "both"])
                self.assertEqual(rows[1 + i][1 + j], expected)
                with open(project.result("pairs/%s/%s/summary.json" % (a, b))) as f:
                    self.assertEqual(json.load(f)["mates"], "both")
        # Without --mates the mates are not kept in step, and the scores differ.
        plain = direct_score(project.files["m1"], project.files["m3"], project.tmp)
        self.assertNotEqual(rows[1][3], plain)

    def test_files_of_one_base_name(self):
        # morvane refuses two inputs of one base name (their results would
        # collide), so the workflow gives them through links named after
        # their sample: the scores are those of the files under other names.
        project = Project(self)
        copies = {"x": ["d1/reads.fa"], "y": ["d3/reads.fa"], "z": ["d4/reads.fq.gz", "d4b/reads.fq.gz"]}
        sources = {"x": ["s1.fa"], "y": ["s3.fa"], "z": ["s4.fq.gz", "s2b.fq.gz"]}
        for sample, paths in copies.items():
            for path, source in zip(paths, sources[sample]):
                os.makedirs(os.path.dirname(os.path.join(project.inputs, path)), exist_ok=True)
                shutil.copy(os.path.join(project.inputs, source), os.path.join(project.inputs, path))
        write(os.path.join(project.inputs, "samples.tsv"), "sample\tfiles\n" +
              "".join("%s\t%s\n" % (k, ";".join(v)) for k, v in copies.items()))
        proc = project.snakemake("-c", "2")
        self.assertEqual(proc.returncode, 0, proc.stderr[-3000:])
        rows = project.matrix()
        src = {k: [os.path.join(project.inputs, f) for f in v] for k, v in sources.items()}
        for i, j, a, b in ((0, 1, "x", "y"), (0, 2, "x", "z"), (1, 2, "y", "z")):
            with self.subTest(pair=(a, b)):
                self.assertEqual(rows[1 + i][1 + j], direct_score(src[a], src[b], project.tmp))
        self.assertEqual(os.readlink(project.result("pairs/x/y/inputs/x.0.reads.fa")),
                         os.path.join(project.inputs, "d1/reads.fa"))

    def test_dry_run_with_cluster_profile_without_scheduler(self):
        project = Project(self)
        empty = tempfile.mkdtemp(dir=project.tmp)
        env = dict(os.environ, PATH=empty)  # no sbatch, no scontrol
        proc = project.snakemake("-n", "-p", "--profile", PROFILE, env=env)
        self.assertEqual(proc.returncode, 0, proc.stderr[-3000:])
        out = proc.stdout + proc.stderr
        # partners 4: s1 against s2, s3, s4 in one job, s2 against s3, s4, s3 against s4.
        for number, pairs in ((1, 3), (2, 2), (3, 1)):
            self.assertRegex(out, r"\ncompare_%d\s+1\s" % number)
            self.assertRegex(out, r"\nrule compare_%d:\n(    .*\n)*    priority: %d\n" % (number, pairs))
        self.assertRegex(out, r"\ngather\s+1\s")
        self.assertEqual(out.count("rule compare_"), 3)
        self.assertIn(" -a 'in put/s2 with space.fq' -a 'in put/s2b.fq.gz' -k %d " % K, out)
        self.assertIn(" -a '%s' -k " % os.path.join(project.inputs, "s1.fa"), out)
        # The list of sets B, one line a pair: its folder twice, its summary, its files.
        self.assertIn(" printf '%s\\n' 'results/pairs/s1/s2\tresults/pairs/s1/s2\tresults/pairs/s1/s2/summary.json"
                      "\tin put/s2 with space.fq\tin put/s2b.fq.gz' 'results/pairs/s1/s3\t", out)
        self.assertIn(" --threads 1 --no-reads --b-sets results/jobs/compare_1.b-sets.tsv "
                      "2> results/jobs/compare_1.stderr ", out)
        self.assertIn(" results/jobs/compare_1.stderr results/pairs/s1/s2/morvane.stderr "
                      "results/pairs/s1/s3/morvane.stderr results/pairs/s1/s4/morvane.stderr && exit $status", out)
        # s4, all gzip, is read from its plain copy; s2, gzip and plain, as it is.
        self.assertEqual(out.count("rule unpack:"), 1)
        self.assertIn("\ngzip -dc 'in put/s4.fq.gz' > results/unpacked/s4/0.s4.fq\n", out)
        self.assertIn("results/pairs/s3/s4/summary.json\tresults/unpacked/s4/0.s4.fq' > ", out)
        self.assertFalse(os.path.exists(project.result("")))

        proc = project.snakemake("-n", "-p", "--profile", PROFILE, env=env, config=["unpack=false"])
        self.assertEqual(proc.returncode, 0, proc.stderr[-3000:])
        out = proc.stdout + proc.stderr
        self.assertNotIn("rule unpack:", out)
        self.assertIn("results/pairs/s3/s4/summary.json\tin put/s4.fq.gz' > ", out)

        # One partner a job: a job per pair; two: s1's three partners in two jobs.
        for partners, jobs in ((1, 6), (2, 4), (3, 3), (9, 3)):
            proc = project.snakemake("-n", "--profile", PROFILE, env=env, config=["partners=%d" % partners])
            self.assertEqual(proc.returncode, 0, proc.stderr[-3000:])
            self.assertEqual((proc.stdout + proc.stderr).count("rule compare_"), jobs, partners)

    def test_refused_sheet_is_one_line(self):
        project = Project(self)
        write(os.path.join(project.inputs, "samples.tsv"), "sample\tfiles\ns1\ts1.fa\ns 2\ts4.fq\n")
        proc = project.snakemake("-c", "1")
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stdout, "")
        lines = proc.stderr.splitlines()
        self.assertEqual(lines[-1], "Error: in put/samples.tsv, line 3: sample name 's 2' is not a plain "
                                    "identifier (letters, digits, '.', '_', '-'; not only dots)")
        # Before it, at most Snakemake's note that --config extends the config file.
        self.assertEqual([line for line in lines[:-1] if not line.startswith("Config file ")], [])
        self.assertFalse(os.path.exists(project.result("")))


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
        compare = [j for j in jobs if re.search(r"JobName=morvane-compare_[123] ", j)]
        self.assertEqual(len(compare), 3, jobs)
        for job in compare:
            self.assertIn("JobState=COMPLETED", job)
            self.assertIn(" NumCPUs=1 ", job)
            self.assertIn(" MinMemoryNode=%dM " % sheet.mem_mb(K, 1), job)
        unpack = [j for j in jobs if "JobName=morvane-unpack " in j]
        self.assertEqual(len(unpack), 1, jobs)  # s4, the one sample of gzip files only
        self.assertIn(" MinMemoryNode=64M ", unpack[0])
        outs = sorted(os.listdir(project.result("slurm")))
        self.assertEqual([f.split("-")[0] for f in outs], ["compare_1", "compare_2", "compare_3", "unpack"])


GROUPS = {"sheet": SheetTest, "gather": GatherTest, "local": LocalTest, "cluster": ClusterTest}

if __name__ == "__main__":
    MORVANE = os.path.abspath(sys.argv[1])
    if sys.argv[2] == "cluster" and os.geteuid() != 0:
        print("skipped: a test cluster needs root")
        sys.exit(77)
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(GROUPS[sys.argv[2]])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
