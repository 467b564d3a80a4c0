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

import gzip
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


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def png_size(path):
    """Width and height of a PNG, after decoding it whole: signature, chunk
    CRCs, IHDR, the inflated scanlines and their filter bytes."""
    data = read_bytes(path)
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
        # The later sample of a pair is its set A.
        self.assertEqual([(a.name, b.name) for a, b in sheet.pairs(samples)],
                         [("B_2-x", "a.1"), ("c", "a.1"), ("c", "B_2-x")])
        self.assertTrue(sheet.is_identifier("x" * 100))
        s = sheet.settings({"samples": path, "k": 21, "t": 3, "min_length": 50, "max_n": None,
                            "min_shannon": 0.5, "threads": 2, "partners": 3, "morvane": "",
                            "unpack": True})
        self.assertEqual(sheet.morvane_args(s, samples[0].files, samples[1].files, samples[0].mates),
                         ["-a", os.path.join(tmp, "r1.fq"), "-a", os.path.join(tmp, "r 2.fq"),
                          "-b", "/abs/one.fa", "-b", "/abs/two words.fa",
                          "-k", "21", "-t", "3", "-r", "50", "-e", "0.5", "--mates", "both"])
        self.assertEqual(sheet.morvane_args(s, samples[0].files, [], samples[0].mates, "a.1")[-4:],
                         ["--mates", "both", "--name-a", "a.1"])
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
         "@, line 3: sample name 'bad name' is not a plain identifier (letters, digits, '.', '_', '-'; not only dots; at most 100 bytes)"),
        ("name with a slash", "sample\tfiles\n../up\ta.fa\nok\tb.fa\n",
         "@, line 2: sample name '../up' is not a plain identifier (letters, digits, '.', '_', '-'; not only dots; at most 100 bytes)"),
        ("name of dots", "sample\tfiles\nok\ta.fa\n..\tb.fa\n",
         "@, line 3: sample name '..' is not a plain identifier (letters, digits, '.', '_', '-'; not only dots; at most 100 bytes)"),
        ("name not ASCII", "sample\tfiles\nok\ta.fa\n\u00e9t\u00e9\tb.fa\n",
         "@, line 3: sample name '\u00e9t\u00e9' is not a plain identifier (letters, digits, '.', '_', '-'; not only dots; at most 100 bytes)"),
        ("empty name", "sample\tfiles\nok\ta.fa\n\tb.fa\n",
         "@, line 3: sample name '' is not a plain identifier (letters, digits, '.', '_', '-'; not only dots; at most 100 bytes)"),
        ("shell in the name", "sample\tfiles\nok\ta.fa\nx;rm\tb.fa\n",
         "@, line 3: sample name 'x;rm' is not a plain identifier (letters, digits, '.', '_', '-'; not only dots; at most 100 bytes)"),
        ("name too long", "sample\tfiles\nok\ta.fa\n%s\tb.fa\n" % ("x" * 101),
         "@, line 3: sample name '%s' is not a plain identifier (letters, digits, '.', '_', '-'; not only dots; "
         "at most 100 bytes)" % ("x" * 101)),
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
        ({"depth": 0}, "config: depth is 0; expected empty, smaller or an integer of at least 1"),
        ({"depth": "half"}, "config: depth is 'half'; expected empty, smaller or an integer of at least 1"),
        ({"depth": True}, "config: depth is True; expected empty, smaller or an integer of at least 1"),
    ]

    def test_settings(self):
        s = sheet.settings(self.GOOD)
        self.assertEqual((s["k"], s["max_n"], s["min_shannon"], s["morvane"], s["unpack"]),
                         (31, None, 0, "morvane", True))
        for given, unpack in (("false", False), ("true", True), (False, False)):
            self.assertEqual(sheet.settings(dict(self.GOOD, unpack=given))["unpack"], unpack)
        # depth is optional: a config of before it compares every read.
        self.assertIsNone(s["depth"])
        self.assertNotIn("--depth", sheet.morvane_args(s, ["a.fq"], ["b.fq"]))
        for given in ("smaller", 5000, ""):
            depth = sheet.settings(dict(self.GOOD, depth=given))
            args = sheet.morvane_args(depth, ["a.fq"], ["b.fq"])
            if given == "":
                self.assertNotIn("--depth", args)
            else:
                self.assertEqual(args[args.index("--depth") + 1], str(given))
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
        # Result names carry the other sample's name, so only files of one
        # sample with one base name need links, in a folder of the sample.
        cases = [
            (["a/r.fa"], [], ["a/r.fa"]),
            (["a/r.fa", "b/s.fa"], [], ["a/r.fa", "b/s.fa"]),
            (["x/r.fa", "y/r.fa"], [("/w/x/r.fa", "L/A/0.r.fa"), ("/w/y/r.fa", "L/A/1.r.fa")], None),
            (["b/r_2.fq", "a/r_1.fq", "/abs/r_2.fq", "c/r_1.fq"],
             [("/abs/r_2.fq", "L/A/0.r_2.fq"), ("/w/a/r_1.fq", "L/A/1.r_1.fq"),
              ("/w/b/r_2.fq", "L/A/2.r_2.fq"), ("/w/c/r_1.fq", "L/A/3.r_1.fq")], None),
            (["f%d/r.fq" % i for i in range(11)],
             [("/w/f%d/r.fq" % i, "L/A/%02d.r.fq" % rank)
              for rank, i in enumerate(sorted(range(11), key=lambda i: "f%d" % i))], None),
        ]
        cwd = os.getcwd()
        os.chdir("/")
        try:
            for files, links, given in cases:
                with self.subTest(files=files):
                    fix = lambda fs: [f if f.startswith("/") else "w/" + f for f in fs]
                    expected = fix(given) if given is not None else [link for _, link in links]
                    self.assertEqual(sheet.staged("A", fix(files), "L"), (links, expected))
        finally:
            os.chdir(cwd)

    def test_jobs_balance_the_partners(self):
        names = ["s%d" % i for i in range(1, 9)]
        samples = [sheet.Sample(n, ["/d/%s.fq" % n], "", "line") for n in names]
        cases = [
            # partners, the jobs (name, set A, sets B), largest first
            (7, [("compare_s8", "s8", names[:7]), ("compare_s7", "s7", names[:6]),
                 ("compare_s6", "s6", names[:5]), ("compare_s5", "s5", names[:4]),
                 ("compare_s4", "s4", names[:3]), ("compare_s3", "s3", names[:2]),
                 ("compare_s2", "s2", names[:1])]),
            # s8's 7 samples before it in runs of 2, 2, 3; s6's 5 in 2 and 3
            (3, [("compare_s8+1", "s8", ["s1", "s2"]), ("compare_s8+2", "s8", ["s3", "s4"]),
                 ("compare_s8+3", "s8", ["s5", "s6", "s7"]), ("compare_s7+1", "s7", ["s1", "s2", "s3"]),
                 ("compare_s7+2", "s7", ["s4", "s5", "s6"]), ("compare_s6+1", "s6", ["s1", "s2"]),
                 ("compare_s6+2", "s6", ["s3", "s4", "s5"]), ("compare_s5+1", "s5", ["s1", "s2"]),
                 ("compare_s5+2", "s5", ["s3", "s4"]), ("compare_s4", "s4", ["s1", "s2", "s3"]),
                 ("compare_s3", "s3", ["s1", "s2"]), ("compare_s2", "s2", ["s1"])]),
        ]
        for partners, expected in cases:
            with self.subTest(partners=partners):
                got = [(j.name, j.a, j.bs) for j in sheet.jobs(samples, partners)]
                self.assertEqual(sorted(got), sorted(expected))
                self.assertEqual([len(bs) for _, _, bs in got], sorted([len(bs) for _, _, bs in got], reverse=True))
                # Appending samples only adds jobs: the jobs of the first
                # five samples are those of a sheet of five.
                five = [(j.name, j.a, j.bs) for j in sheet.jobs(samples[:5], partners)]
                self.assertEqual(sorted(five), sorted(job for job in got if job[1] in names[:5]))
        # A sample's runs are numbered after a "+", which no sample name holds.
        others = [sheet.Sample(n, ["/d/x.fq"], "", "line") for n in ("S", "S.1", "T")]
        self.assertFalse(sheet.is_identifier("S+1"))
        self.assertEqual(sorted(j.name for j in sheet.jobs(others, 1)),
                         ["compare_S.1", "compare_T+1", "compare_T+2"])
        for partners in (1, 2, 3, 7, 9):
            pairs = sorted((j.a, b) for j in sheet.jobs(samples, partners) for b in j.bs)
            self.assertEqual(pairs, sorted((a.name, b.name) for a, b in sheet.pairs(samples)))
            self.assertTrue(all(len(j.bs) <= partners for j in sheet.jobs(samples, partners)))

    def test_b_sets_lines(self):
        self.assertEqual(sheet.b_sets_line("results/pairs/a/b", "b", ["in put/b1.fq", "/abs/b2.fq"]),
                         "results/pairs/a/b\tresults/pairs/a/b\tresults/pairs/a/b/summary.json\t,name=b"
                         "\tin put/b1.fq\t/abs/b2.fq")
        for bad in ("b\t1.fq", "b\n1.fq"):
            with self.assertRaises(sheet.SheetError):
                sheet.b_sets_line("results/pairs/a/b", "b", [bad])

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
        # A run that failed before any pair's part: every pair gets its text.
        failed = head + "Unknown format: a.fq -> ignore\nNo usable file in read set A\n"
        write(job, failed)
        self.assertEqual(split_report.main(job, targets), 0)
        self.assertEqual([read(t) for t in targets], [failed] * 3)

    def test_memory_of_a_job_covers_the_bitmap(self):
        # 2^(k-1) bytes in megabytes of 10^6, rounded up, plus 128 + 16 per
        # thread; from a bitmap of 256 MiB (k = 29) on, half as much again for
        # the arena of a large batch's insertion (at k = 31 a job of 5
        # threads peaked at 1548 MiB, 1623 MB).
        for k, threads, mb in [(4, 1, 145), (15, 1, 145), (21, 2, 162), (25, 1, 161), (26, 1, 34 + 144),
                               (27, 1, 68 + 144), (28, 1, 135 + 144),
                               (29, 1, 403 + 144), (31, 4, 1611 + 192), (31, 5, 1611 + 208),
                               (32, 8, 3222 + 256)]:
            with self.subTest(k=k, threads=threads):
                self.assertEqual(sheet.mem_mb(k, threads), mb)
                self.assertGreaterEqual(sheet.mem_mb(k, threads) * 10 ** 6, 2 ** (k - 1))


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
        _, _, _, width, height = gather.layout(self.NAMES)
        self.assertEqual(png_size(os.path.join(results, "heatmap.png")),
                         (round(width * gather.DPI), round(height * gather.DPI)))
        # MultiQC: the matrix in the tree's order; per sample its reads, its
        # valid reads and the fewest and most it kept over its three pairs.
        self.assertEqual(mqc_body(read(os.path.join(results, "morvane_similarity_mqc.tsv"))),
                         '""\t"a"\t"b"\t"c.1"\t"d_2"\n'
                         '"a"\t100\t90\t10\t20\n'
                         '"b"\t90\t100\t30\t40.1235\n'
                         '"c.1"\t10\t30\t100\t80\n'
                         '"d_2"\t20\t40.1235\t80\t100\n')
        self.assertEqual(mqc_body(read(os.path.join(results, "morvane_reads_mqc.tsv"))),
                         '"Sample"\t"reads"\t"valid"\t"kept_fewest"\t"kept_most"\n'
                         '"a"\t120\t110\t5\t49\n'
                         '"b"\t100\t95\t14\t85\n'
                         '"c.1"\t80\t80\t8\t32\n'
                         '"d_2"\t60\t55\t11\t44\n')
        self.assertEqual(sorted(os.listdir(results)),
                         ["distance.phylip", "distance.tsv", "heatmap.png", "matrix.tsv", "morvane_reads_mqc.tsv",
                          "morvane_similarity_mqc.tsv", "pairs", "tree.nwk"])

    def test_kept_reads_of_each_sample_against_a_model(self):
        # The table of reads against the counts of every summary of a sample,
        # taken the slow way; a sample's valid reads are those of any pair.
        results = self.results(self.SCORES)
        self.assertEqual(self.run_gather(results, self.NAMES).returncode, 0)
        got = {row[0]: row[1:] for row in mqc_rows(read(os.path.join(results, "morvane_reads_mqc.tsv")))}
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
        self.rows = {row.split("\t")[0]: row for row in rows[1:]}
        self.header = rows[0]
        self.files = {}
        for row in rows[1:]:
            name, files = row.split("\t")[:2]
            self.files[name] = [f if os.path.isabs(f) else os.path.join(self.inputs, f) for f in files.split(";")]
        self.unpack = True
        self.sheet(self.names)
        self.config = ["samples=in put/samples.tsv", "k=%d" % K, "threads=%d" % threads,
                       "morvane=" + MORVANE]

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

    def matrix(self):
        return [line.split("\t") for line in read(self.result("matrix.tsv")).splitlines()]

    def given(self, sample):
        """The base names of the files morvane reads for a sample, as set A
        and as set B alike: its plain copies when it is unpacked, else its
        files, through links when two of them share a base name."""
        copies = {}
        if self.unpack:
            copies = sheet.unpacked(sheet.Sample(sample, self.files[sample], "", ""), "u")
        _, files = sheet.staged(sample, sorted(copies) or self.files[sample], "L")
        return sorted(os.path.basename(f) for f in files)


def check_pair_folder(case, project, a, b, expected):
    """The results of the pair a (set A) and b (set B), named after the
    samples, and its report, with the score expected."""
    folder = project.result(os.path.join("pairs", a, b))
    with open(os.path.join(folder, "summary.json")) as f:
        s = json.load(f)
    case.assertEqual("%.6g" % s["score"], expected)
    case.assertEqual((s["set_a"]["name"], s["set_b"]["name"]), (a, b))
    case.assertEqual(len(s["set_a"]["files"]), len(project.files[a]))
    case.assertEqual(len(s["set_b"]["files"]), len(project.files[b]))
    # The pair's part of its job's report, with the command line.
    report = read(os.path.join(folder, "morvane.stderr"))
    case.assertEqual(SCORE.findall(report), [expected])
    case.assertTrue(report.startswith("file A: "), report[:200])
    case.assertEqual(len(re.findall(r"^file A: ", report, re.M)), len(project.files[a]))
    case.assertEqual(len(re.findall(r"^file B: ", report, re.M)), len(project.files[b]))
    case.assertEqual(sorted(os.listdir(folder)),
                     sorted(["summary.json", "morvane.stderr", "%s_VS_%s.log" % (a, b)] +
                            ["%s_in_%s.bv" % (f, b) for f in project.given(a)] +
                            ["%s_in_%s.bv" % (f, a) for f in project.given(b)]))


def check_run(case, project, proc, clusters=True):
    case.assertEqual(proc.returncode, 0, proc.stderr[-3000:])
    names = project.names
    rows = project.matrix()
    case.assertEqual(rows[0], ["sample"] + names)
    case.assertEqual([r[0] for r in rows[1:]], names)
    for j, a in enumerate(names):
        case.assertEqual(rows[1 + j][1 + j], "100")
        for i, b in enumerate(names[:j]):
            # The later sample of the sheet is set A.
            with case.subTest(pair=(a, b)):
                expected = direct_score(project.files[a], project.files[b], project.tmp, names=(a, b))
                case.assertEqual(rows[1 + i][1 + j], expected)
                case.assertEqual(rows[1 + j][1 + i], expected)
                check_pair_folder(case, project, a, b, expected)
    leaves, clades = parse_newick(read(project.result("tree.nwk")))
    case.assertEqual(sorted(leaves), sorted(names))
    case.assertTrue(all(length >= 0 for _, length in clades))
    if clusters:
        # s1 and s2 draw on the same genomes, s3 and s4 share one: two clusters.
        top = [sorted(c) for c, _ in clades if len(c) == 2]
        case.assertIn(["s1", "s2"], top)
        case.assertIn(["s3", "s4"], top)
    _, _, _, width, height = gather.layout(names)
    case.assertEqual(png_size(project.result("heatmap.png")),
                     (round(width * gather.DPI), round(height * gather.DPI)))
    # The plain copies of gzip samples are gone once their job is done.
    case.assertEqual([f for f in os.listdir(project.result("jobs")) if f.endswith(".unpacked")], [])
    case.assertFalse(os.path.exists(project.result("unpacked")))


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
    the order of the tree) and the table of each sample's reads, as the
    summaries give them."""
    if shutil.which("multiqc") is None:
        raise AssertionError("multiqc is missing: scripts/deps.sh installs it")
    html, data = run_multiqc(case, project.result(""), project.tmp)
    case.assertIn('<h2 id="morvane">morvane', html)
    for section in ("morvane_similarity", "morvane_reads"):
        case.assertIn('id="%s"' % section, html)
    heatmap = data["report_plot_data"]["morvane_similarity_heatmap"]
    order = [leaf for leaf, _ in sorted(leaf_depths(read(project.result("tree.nwk"))).items(),
                                        key=lambda item: read(project.result("tree.nwk")).index(item[0] + ":"))]
    case.assertEqual((heatmap["xcats"], heatmap["ycats"]), (order, order))
    rows = {r[0]: r[1:] for r in project.matrix()[1:]}
    column = {name: i for i, name in enumerate(project.matrix()[0][1:])}
    cells = {(x, y): value for x, y, value in heatmap["data"]}
    for y, a in enumerate(order):
        for x, b in enumerate(order):
            case.assertEqual(cells[(x, y)], float(rows[a][column[b]]), (a, b))
    table = data["report_saved_raw_data"]["multiqc_morvane_reads_table"]
    case.assertEqual(sorted(table), sorted(project.names))
    for name in project.names:
        kept, counts = [], None
        for a in project.names:
            for b in project.names:
                path = project.result("pairs/%s/%s/summary.json" % (a, b))
                if name in (a, b) and os.path.exists(path):
                    with open(path) as f:
                        side = json.load(f)["set_a" if a == name else "set_b"]
                    counts = (sum(f["reads"] for f in side["files"]), side["valid_after_filter"])
                    kept.append(side["kept"])
        case.assertEqual(len(kept), len(project.names) - 1)
        case.assertEqual(table[name], {"reads": counts[0], "valid": counts[1], "kept_fewest": min(kept),
                                       "kept_most": max(kept)}, name)


def mtimes(folder):
    """The time of change, in nanoseconds, of every file under folder."""
    return {os.path.join(d, f): os.stat(os.path.join(d, f)).st_mtime_ns
            for d, _, files in os.walk(folder) for f in files}


def jobs_run(proc):
    """The rules of the jobs a Snakemake run started, sorted."""
    return sorted(re.findall(r"^(?:local)?rule (\S+):$", proc.stdout + proc.stderr, re.M))


class LocalTest(unittest.TestCase):
    def test_local_run_matches_direct_runs(self):
        project = Project(self)
        check_run(self, project, project.snakemake("-c", "2"))
        check_multiqc(self, project)
        # Other cuts of the pairs into jobs give the same results.
        for partners in (1, 2):
            other = Project(self)
            check_run(self, other, other.snakemake("-c", "2", config=["partners=%d" % partners]))
            self.assertEqual(other.matrix(), project.matrix())
        again = project.snakemake("-c", "2")
        self.assertEqual(again.returncode, 0)
        self.assertIn("Nothing to be done", again.stdout + again.stderr)

    def test_appended_samples_run_only_their_pairs(self):
        # s4, all gzip, comes second: its plain copies belong to the jobs
        # that read it (as set A, then as a set B of the appended s3), so no
        # file of the workflow is made again to rerun the jobs before.
        project = Project(self)
        project.sheet(["s1", "s4", "s2"])
        # An igzip on the PATH inflates the copies: here one that logs its
        # operands and hands them to gzip.
        bin_dir = tempfile.mkdtemp(dir=project.tmp)
        calls = os.path.join(project.tmp, "igzip.calls")
        write(os.path.join(bin_dir, "igzip"), '#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s"\nexec gzip "$@"\n' % calls)
        os.chmod(os.path.join(bin_dir, "igzip"), 0o755)
        env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"])
        check_run(self, project, project.snakemake("-c", "2", env=env), clusters=False)
        # s4 as set A, then as a set B of s2, from the working directory.
        self.assertEqual(read(calls).splitlines(), ["-dc -- in put/s4.fq.gz"] * 2)
        pairs = project.result("pairs")
        before = mtimes(pairs)
        texts = {path: read_bytes(path) for path in before}
        self.assertEqual(len([p for p in before if p.endswith("summary.json")]), 3)
        project.sheet(["s1", "s4", "s2", "s3"])
        proc = project.snakemake("-c", "2")
        check_run(self, project, proc)
        self.assertEqual(jobs_run(proc), ["all", "compare_s3", "gather"])
        after = mtimes(pairs)
        self.assertEqual({p: after[p] for p in before}, before)
        self.assertEqual({p: read_bytes(p) for p in before}, texts)
        self.assertEqual(sorted(set(after) - set(before)),
                         sorted(os.path.join(pairs, "s3", b, f) for b in ("s1", "s4", "s2")
                                for f in os.listdir(os.path.join(pairs, "s3", b))))
        again = project.snakemake("-c", "2")
        self.assertEqual(jobs_run(again), [])
        self.assertIn("Nothing to be done", again.stdout + again.stderr)

    def test_lane_split_samples_of_sequencer_names(self):
        # Three samples of 4 lanes x 2 mates, named as sequencers name them;
        # the third is the first library sequenced again, its files of the
        # same names in another folder. Joined, the names of a set's files
        # would make result names longer than a folder takes.
        project = Project(self)
        rows = []
        for sample, folder, source in (("P0123-stool-d14", "run1", "s1.fa"), ("P0456-stool-d28", "run1", "s3.fa"),
                                       ("P0123-stool-d14.rerun", "run2", "s1.fa")):
            stem = sample.split(".")[0]
            reads = read(os.path.join(project.inputs, source)).splitlines(keepends=True)
            files = []
            for lane in range(1, 5):
                for mate in (1, 2):
                    name = "%s/%s_S12_L%03d_R%d_001.fastq.gz" % (folder, stem, lane, mate)
                    part = reads[(lane - 1) * 30:lane * 30]
                    text = "".join("@%s%s+\n%s\n" % (h[1:], r, "I" * (len(r) - 1)) for h, r in zip(part[::2], part[1::2]))
                    os.makedirs(os.path.join(project.inputs, folder), exist_ok=True)
                    with open(os.path.join(project.inputs, name), "wb") as f:
                        f.write(gzip.compress(text.encode(), mtime=0))
                    files.append(name)
            rows.append("%s\t%s\tboth" % (sample, ";".join(files)))
            project.files[sample] = [os.path.join(project.inputs, f) for f in files]
        self.assertGreater(sum(len(os.path.basename(f)) + 1 for f in project.files["P0123-stool-d14"]), 255)
        project.header = "sample\tfiles\tmates"
        project.rows = {row.split("\t")[0]: row for row in rows}
        project.sheet(list(project.rows))
        project.unpack = False
        proc = project.snakemake("-c", "2", config=["unpack=false"])
        self.assertEqual(proc.returncode, 0, proc.stderr[-3000:])
        rows = project.matrix()
        names = project.names
        for j, a in enumerate(names):
            for i, b in enumerate(names[:j]):
                with self.subTest(pair=(a, b)):
                    expected = direct_score(project.files[a], project.files[b], project.tmp, ["--mates", "both"],
                                            names=(a, b))
                    self.assertEqual(rows[1 + i][1 + j], expected)
                    check_pair_folder(self, project, a, b, expected)
        # The library and its rerun hold the same reads.
        self.assertEqual(rows[1][3], "100")
        self.assertEqual([f for f in os.listdir(project.result("jobs")) if f.endswith(".inputs")], [])

    def test_failed_pair_leaves_its_message(self):
        # "bad" is no sequence file: as set A it fails its job before any
        # pair, as set B the pair of the job that holds it.
        project = Project(self)
        write(os.path.join(project.inputs, "bad.fa"), "hello\n")
        project.rows["bad"] = "bad\tbad.fa"
        project.sheet(["s1", "bad", "s3"])
        proc = project.snakemake("-c", "2", "--keep-going")
        self.assertNotEqual(proc.returncode, 0)
        for pair, job in ((("bad", "s1"), "compare_bad"), (("s3", "bad"), "compare_s3")):
            with self.subTest(pair=pair):
                report = read(project.result("pairs/%s/%s/morvane.stderr" % pair))
                message = read(project.result("jobs/%s.stderr" % job)).splitlines(keepends=True)[-1]
                self.assertIn(os.path.join("in put", "bad.fa"), message)
                self.assertTrue(report.startswith("file A: "), report)
                self.assertTrue(report.endswith(message), report)
                self.assertEqual(SCORE.findall(report), [])
        # s3 against s1 came before the failure in its job: its report is
        # whole, but Snakemake removed the outputs of the failed job.
        self.assertEqual(len(SCORE.findall(read(project.result("pairs/s3/s1/morvane.stderr")))), 1)
        self.assertFalse(os.path.exists(project.result("pairs/s3/s1/summary.json")))

    def test_failed_jobs_leave_no_plain_copy(self):
        # Each job reads the gzip sample "z" from a plain copy of its own
        # (as set A, then as a set B of s3); whatever ends the job, the
        # copies go with it: the inflating fails on a gzip file that ends
        # early, morvane fails on a gzip file of no sequence, or morvane's
        # shell is stopped by SIGTERM, as a scheduler's time limit does (a
        # stand-in for morvane sends it to its parent).
        whole = gzip.compress(b"@r\n" + b"ACGT" * 40 + b"\n+\n" + b"I" * 160 + b"\n", mtime=0)
        stop = "#!/bin/sh\nkill -TERM $PPID\nexit 1\n"
        cases = (
            ("gzip file cut short", whole[:len(whole) // 2], None, r"(igzip|gzip): .*in put/z\.fq\.gz"),
            ("gzip file of no sequence", gzip.compress(b"hello\n", mtime=0), None,
             r"Error in rule compare_z"),
            ("stopped by SIGTERM", whole, stop, r"Error in rule compare_z"),
        )
        for name, data, program, message in cases:
            with self.subTest(case=name):
                project = Project(self)
                with open(os.path.join(project.inputs, "z.fq.gz"), "wb") as f:
                    f.write(data)
                config = []
                if program is not None:
                    path = os.path.join(project.tmp, "stop")
                    write(path, program)
                    os.chmod(path, 0o755)
                    config = ["morvane=" + path]
                project.rows["z"] = "z\tz.fq.gz"
                project.sheet(["s1", "z", "s3"])
                proc = project.snakemake("-c", "2", "--keep-going", config=config)
                self.assertNotEqual(proc.returncode, 0)
                self.assertRegex(proc.stderr, message)
                for pair in (("z", "s1"), ("s3", "s1"), ("s3", "z")):
                    self.assertFalse(os.path.exists(project.result("pairs/%s/%s/summary.json" % pair)), pair)
                self.assertEqual([f for f in os.listdir(project.result("jobs")) if f.endswith(".unpacked")], [])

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
                with open(project.result("pairs/%s/%s/summary.json" % (a, b))) as f:
                    self.assertEqual(json.load(f)["mates"], "both")
        # Without --mates the mates are not kept in step, and the scores differ.
        plain = direct_score(project.files["m3"], project.files["m1"], project.tmp)
        self.assertNotEqual(rows[1][3], plain)

    def test_depth_reaches_morvane(self):
        # Every cell is the score of the pair's own run at that depth.
        project = Project(self)
        proc = project.snakemake("-c", "2", config=["depth=100"])
        self.assertEqual(proc.returncode, 0, proc.stderr[-3000:])
        rows = project.matrix()
        for i, j in ((0, 1), (0, 2), (1, 2)):
            a, b = project.names[j], project.names[i]
            with self.subTest(pair=(a, b)):
                expected = direct_score(project.files[a], project.files[b], project.tmp, ["--depth", "100"])
                self.assertEqual(rows[1 + i][1 + j], expected)
                with open(project.result("pairs/%s/%s/summary.json" % (a, b))) as f:
                    summary = json.load(f)
                self.assertEqual(summary["depth"]["asked"], 100)
                # The samples of 120 reads are cut to 100.
                self.assertEqual((summary["set_a"]["sampled"], summary["set_b"]["sampled"]), (100, 100))

    def test_files_of_one_base_name(self):
        # Result names carry the other sample's name, so files of one base
        # name in two samples need nothing; two files of one base name in
        # one sample (z) would still write one result, and are given through
        # links in a folder of their job, so their names differ.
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
        project.unpack = False
        proc = project.snakemake("-c", "2", config=["unpack=false"])
        self.assertEqual(proc.returncode, 0, proc.stderr[-3000:])
        rows = project.matrix()
        src = {k: [os.path.join(project.inputs, f) for f in v] for k, v in sources.items()}
        for i, j, a, b in ((0, 1, "y", "x"), (0, 2, "z", "x"), (1, 2, "z", "y")):
            with self.subTest(pair=(a, b)):
                expected = direct_score(src[a], src[b], project.tmp, names=(a, b))
                self.assertEqual(rows[1 + i][1 + j], expected)
                check_pair_folder(self, project, a, b, expected)
        links = project.result("jobs/compare_z.inputs")
        self.assertEqual(sorted(os.listdir(links)), ["z"])
        self.assertEqual([(f, os.readlink(os.path.join(links, "z", f))) for f in sorted(os.listdir(links + "/z"))],
                         [("0.reads.fq.gz", os.path.join(project.inputs, "d4/reads.fq.gz")),
                          ("1.reads.fq.gz", os.path.join(project.inputs, "d4b/reads.fq.gz"))])

    def test_dry_run_with_cluster_profile_without_scheduler(self):
        project = Project(self)
        empty = tempfile.mkdtemp(dir=project.tmp)
        env = dict(os.environ, PATH=empty)  # no sbatch, no scontrol
        proc = project.snakemake("-n", "-p", "--profile", PROFILE, env=env)
        self.assertEqual(proc.returncode, 0, proc.stderr[-3000:])
        out = proc.stdout + proc.stderr
        # Each sample against those before it: s4 against s1, s2, s3 in one
        # job, s3 against s1, s2, s2 against s1.
        for name, pairs in (("s4", 3), ("s3", 2), ("s2", 1)):
            self.assertRegex(out, r"\ncompare_%s\s+1\s" % name)
            self.assertRegex(out, r"\nrule compare_%s:\n(    .*\n)*    priority: %d\n" % (name, pairs))
        self.assertRegex(out, r"\ngather\s+1\s")
        self.assertEqual(out.count("rule compare_"), 3)
        self.assertIn(" -a 'in put/s2 with space.fq' -a 'in put/s2b.fq.gz' -k %d " % K, out)
        # The list of sets B, one line a pair: its folder twice, its summary,
        # the name of its set B, its files.
        s1 = os.path.join(project.inputs, "s1.fa")
        self.assertIn(" printf '%%s\\n' 'results/pairs/s4/s1\tresults/pairs/s4/s1\tresults/pairs/s4/s1/summary.json"
                      "\t,name=s1\t%s' 'results/pairs/s4/s2\tresults/pairs/s4/s2\tresults/pairs/s4/s2/summary.json"
                      "\t,name=s2\tin put/s2 with space.fq\tin put/s2b.fq.gz' 'results/pairs/s4/s3\t" % s1, out)
        self.assertIn(" --name-a s4 --threads 1 --no-reads --b-sets results/jobs/compare_s4.b-sets.tsv "
                      "2> results/jobs/compare_s4.stderr ", out)
        self.assertIn(" results/jobs/compare_s4.stderr results/pairs/s4/s1/morvane.stderr "
                      "results/pairs/s4/s2/morvane.stderr results/pairs/s4/s3/morvane.stderr && exit $status", out)
        # s4, all gzip, is read from the plain copy its job makes and
        # removes; s2, gzip and plain, as it is.
        self.assertNotIn("rule unpack:", out)
        self.assertIn("; unpacked=results/jobs/compare_s4.unpacked; trap 'rm -rf \"$unpacked\"' EXIT; "
                      "rm -rf \"$unpacked\"; set -- 'in put/s4.fq.gz' "
                      "results/jobs/compare_s4.unpacked/s4/0.s4.fq; if ", out)
        self.assertIn(" mkdir -p results/jobs/compare_s4.unpacked/s4 && ", out)
        self.assertIn(" -a results/jobs/compare_s4.unpacked/s4/0.s4.fq -k %d " % K, out)
        self.assertIn(" 2> results/jobs/compare_s4.stderr || status=$?; rm -rf \"$unpacked\"; ", out)
        self.assertIn("; unpacked=results/jobs/compare_s3.unpacked; trap 'rm -rf \"$unpacked\"' EXIT; "
                      "rm -rf \"$unpacked\"; set -- ; if ", out)
        self.assertFalse(os.path.exists(project.result("")))

        proc = project.snakemake("-n", "-p", "--profile", PROFILE, env=env, config=["unpack=false"])
        self.assertEqual(proc.returncode, 0, proc.stderr[-3000:])
        out = proc.stdout + proc.stderr
        self.assertNotIn("unpacked/", out)
        self.assertIn(" -a 'in put/s4.fq.gz' -k %d " % K, out)

        # One partner a job: a job per pair; two: s4's three partners in two jobs.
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
                                    "identifier (letters, digits, '.', '_', '-'; not only dots; at most 100 bytes)")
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
        compare = [j for j in jobs if re.search(r"JobName=morvane-compare_s[234] ", j)]
        self.assertEqual(len(compare), 3, jobs)
        for job in compare:
            self.assertIn("JobState=COMPLETED", job)
            self.assertIn(" NumCPUs=1 ", job)
            self.assertIn(" MinMemoryNode=%dM " % sheet.mem_mb(K, 1), job)
        # s4, the one sample of gzip files only, is inflated in its own job.
        self.assertEqual(len(jobs), 3, jobs)
        outs = sorted(os.listdir(project.result("slurm")))
        self.assertEqual([f.split("-")[0] for f in outs], ["compare_s2", "compare_s3", "compare_s4"])


GROUPS = {"sheet": SheetTest, "gather": GatherTest, "local": LocalTest, "cluster": ClusterTest}

if __name__ == "__main__":
    MORVANE = os.path.abspath(sys.argv[1])
    if sys.argv[2] == "cluster" and os.geteuid() != 0:
        print("skipped: a test cluster needs root")
        sys.exit(77)
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(GROUPS[sys.argv[2]])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
