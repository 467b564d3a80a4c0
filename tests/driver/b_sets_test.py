"""End-to-end tests of morvane --b-sets: one run of set A against the sets B
of a list file, against the separate runs it stands for.

Every case is run twice on the same fixture files in two working folders:
once with --b-sets, once as one run per line (-b with the line's files last,
-o, -l and --summary from the line). The two must leave the same files byte
for byte (vectors, read files, logs), the same summaries but for their
times, and the same standard error but for its times: the --b-sets run
prints its command line once and then, pair after pair, what each separate
run prints after its own command line. A run that fails at a pair ends there
with status 1, like the separate runs stopping at the first failure.

Usage: b_sets_test.py MORVANE_BINARY
"""

import gzip
import json
import os
import random
import re
import resource
import subprocess
import sys
import tempfile
import unittest

from fixtures import CHANCE_WARNING, fasta, fastq, lanes, run_anyway_if_refused, write_tree

MORVANE = None
TIME = re.compile(r"(time: )[^ \n]+( s\n)")
LIST = "list.tsv"


def mask(text):
    return CHANCE_WARNING.sub("", TIME.sub(r"\1T\2", text))


def vector(bits, comment=b"restriction"):
    """A boolean vector file of the given bits."""
    data = bytearray(len(bits) // 8 + 1)
    for i, bit in enumerate(bits):
        if bit:
            data[i // 8] |= 1 << (i % 8)
    return comment + b"\n#%d\n" % len(bits) + bytes(data)


def seeded_reads(seed):
    """Genomes and reads drawn from them: two sets sharing reads, one apart."""
    rng = random.Random(seed)

    def genome(n):
        return bytes(rng.choice(b"ACGT") for _ in range(n))

    def reads(g, count, low=50, high=90):
        out = []
        for _ in range(count):
            n = rng.randint(low, high)
            at = rng.randint(0, len(g) - n)
            r = g[at:at + n]
            if rng.random() < 0.3:
                r = r[::-1].translate(bytes.maketrans(b"ACGT", b"TGCA"))
            out.append(r)
        return out

    shared, other, apart = genome(3000), genome(3000), genome(3000)
    return {
        "a1": reads(shared, 40) + reads(other, 10),
        "a2": reads(shared, 20),
        "b1": reads(shared, 25) + reads(apart, 5),
        "b2": reads(other, 15),
        "c": reads(apart, 30),
        "d": reads(shared, 10) + reads(other, 10),
        # 128 bases: 119 windows at k = 10, exactly the batch limit there.
        "long": reads(shared, 6, 128, 128) + reads(shared, 10, 40, 80),
    }


R = seeded_reads(7)

PLAIN = {
    "a1.fq": fastq(R["a1"]),
    "in/a2.fa": fasta(R["a2"], width=30),
    "b/b1.fq.gz": gzip.compress(fastq(R["b1"]), mtime=0),
    "b/b2.fq": fastq(R["b2"]),
    "c.fa": fasta(R["c"]),
    "d.fq": fastq(R["d"]),
}
COMMON = ["-k", "15", "-t", "2", "-r", "40", "--threads", "3"]


def mates(name, reads):
    """Two mate files cut from reads: first and second halves of each."""
    first = [r[:len(r) // 2 + 10] for r in reads]
    second = [r[len(r) // 2 - 10:] for r in reads]
    return {name + "_1.fq": fastq(first), name + "_2.fq": fastq(second)}


MATES = {**mates("ma", R["a1"]), **mates("mb", R["b1"]), **mates("mc", R["d"][:20])}

# Each case: files, the options before the sets (set A included), the lines
# (output folder, log folder, summary, files), and folders to create.
CASES = [
    ("several sets, one of several files, one sharing nothing", PLAIN,
     ["-a", "a1.fq", "-a", "in/a2.fa"] + COMMON,
     [("o1", "l1", "o1/summary.json", ["b/b1.fq.gz", "b/b2.fq"]),
      ("o2", "l2", "l2/s.json", ["c.fa"]),
      ("o3", "o3", "o3/s.json", ["d.fq", "in/a2.fa"])],
     ["o1", "o2", "o3", "l1", "l2"]),
    ("many batches at k = 10, some ending exactly at the limit",
     {**PLAIN, "long.fa": fasta(R["long"])},
     ["-a", "long.fa", "-k", "10", "-t", "2", "-r", "30", "--threads", "4"],
     [("o1", "o1", "o1/s.json", ["a1.fq"]), ("o2", "o2", "o2/s.json", ["b/b1.fq.gz", "c.fa"]),
      ("o3", "o3", "o3/s.json", ["in/a2.fa"])],
     ["o1", "o2", "o3"]),
    ("at most 7 reads of each file (-m)", PLAIN,
     ["-a", "a1.fq", "-a", "in/a2.fa", "-m", "7"] + COMMON,
     [("o1", "o1", "o1/s.json", ["b/b1.fq.gz", "b/b2.fq"]), ("o2", "o2", "o2/s.json", ["d.fq"])],
     ["o1", "o2"]),
    ("mates, both", MATES,
     ["-a", "ma_1.fq", "-a", "ma_2.fq", "--mates", "both"] + COMMON,
     [("o1", "o1", "o1/s.json", ["mb_1.fq", "mb_2.fq"]), ("o2", "o2", "o2/s.json", ["mc_1.fq", "mc_2.fq"])],
     ["o1", "o2"]),
    ("mates, either", MATES,
     ["-a", "ma_1.fq", "-a", "ma_2.fq", "--mates", "either"] + COMMON,
     [("o1", "o1", "o1/s.json", ["mc_1.fq", "mc_2.fq"]), ("o2", "o2", "o2/s.json", ["mb_1.fq", "mb_2.fq"])],
     ["o1", "o2"]),
    ("restriction files in A and in a set B",
     {**PLAIN, "a1.bv": vector([i % 3 != 0 for i in range(len(R["a1"]))]),
      "b/b2.bv": vector([i % 2 == 0 for i in range(len(R["b2"]))])},
     ["-a", "a1.fq,a1.bv", "-a", "in/a2.fa"] + COMMON,
     [("o1", "o1", "o1/s.json", ["b/b1.fq.gz", "b/b2.fq,b/b2.bv"]), ("o2", "o2", "o2/s.json", ["b/b2.fq"])],
     ["o1", "o2"]),
    ("no read files, empty fields, summaries on a device",
     PLAIN,
     ["-a", "in/a2.fa", "--no-reads"] + COMMON,
     [("", "", "", ["c.fa"]), ("o2", "", "/dev/null", ["d.fq"]),
      ("", "o2", "/dev/null", ["b/b2.fq"])],
     ["o2"]),
    # A holds 70 reads; the sets B 45, 30 and 40: each pair its own sample
    # of A, and pass 1 once for each.
    ("--depth smaller: every pair at the depth of its smaller set", PLAIN,
     ["-a", "a1.fq", "-a", "in/a2.fa", "--depth", "smaller"] + COMMON,
     [("o1", "o1", "o1/s.json", ["b/b1.fq.gz", "b/b2.fq"]), ("o2", "o2", "o2/s.json", ["c.fa"]),
      ("o3", "o3", "o3/s.json", ["d.fq", "in/a2.fa"]), ("o4", "o4", "o4/s.json", ["c.fa", "in/a2.fa"])],
     ["o1", "o2", "o3", "o4"]),
    ("--depth 35 and a seed: A sampled once, a set B under the depth left whole", PLAIN,
     ["-a", "a1.fq", "-a", "in/a2.fa", "--depth", "35", "--seed", "9"] + COMMON,
     [("o1", "o1", "o1/s.json", ["b/b1.fq.gz", "b/b2.fq"]), ("o2", "o2", "o2/s.json", ["c.fa"])],
     ["o1", "o2"]),
    ("--depth smaller with mates", MATES,
     ["-a", "ma_1.fq", "-a", "ma_2.fq", "--mates", "either", "--depth", "smaller"] + COMMON,
     [("o1", "o1", "o1/s.json", ["mc_1.fq", "mc_2.fq"]), ("o2", "o2", "o2/s.json", ["mb_1.fq", "mb_2.fq"])],
     ["o1", "o2"]),
    ("one thread", PLAIN,
     ["-a", "a1.fq", "-k", "15", "-t", "2", "-r", "40", "--threads", "1"],
     [("o1", "o1", "o1/s.json", ["b/b1.fq.gz"]), ("o2", "o2", "o2/s.json", ["d.fq"])],
     ["o1", "o2"]),
]

def sample(name, index, reads):
    """A sample of two lanes of two mates, named as sequencers name them,
    cut from reads (pairs of reads joined into fragments)."""
    def fragments(lane):
        half = reads[lane - 1::2]
        return [half[i] + half[i + 1] for i in range(0, len(half) - 1, 2)]
    return {"reads/" + n: gzip.compress(text, mtime=0) for n, text in lanes(name, index, fragments).items()}


SAMPLES = {**sample("P0123-stool-d14", 12, R["a1"]), **sample("P0456-stool-d28", 13, R["b1"] + R["a2"]),
           **sample("P0789-stool-d35", 14, R["c"] + R["d"])}


def sample_paths(name):
    return sorted(p for p in SAMPLES if os.path.basename(p).startswith(name))


# Cases with named sets: a line's fifth item is the name of its set B.
NAMED_CASES = [
    ("named sets B in one folder, set A named",
     PLAIN, ["-a", "a1.fq", "--name-a", "A"] + COMMON,
     [("o", "o", "o/x.json", ["c.fa"], "X"), ("o", "o", "o/y.json", ["d.fq", "b/b2.fq"], "Y"),
      ("o", "o", "", ["b/b1.fq.gz"])],
     ["o"]),
    ("samples of two lanes and two mates against one, named as the study names them", SAMPLES,
     [arg for p in sample_paths("P0123") for arg in ("-a", p)] + ["--name-a", "P0123-stool-d14", "--mates", "both"]
     + COMMON,
     [("o", "o", "o/P0456.json", sample_paths("P0456"), "P0456-stool-d28"),
      ("o", "o", "o/P0789.json", sample_paths("P0789"), "P0789-stool-d35")],
     ["o"]),
]

BAD = {**PLAIN, "bad.fq": fastq([b"ACGTACGTAC" * 6, b"ACGTXCGTAC" * 6])}
# Cases that end at a pair with status 1: the pairs before it complete.
FAILING = [
    ("a file of the second set cannot be opened", PLAIN, ["-a", "a1.fq"] + COMMON,
     [("o1", "o1", "o1/s.json", ["d.fq"]), ("o2", "o2", "o2/s.json", ["c.fa", "nowhere.fq"]),
      ("o3", "o3", "o3/s.json", ["b/b2.fq"])], ["o1", "o2", "o3"]),
    ("a file of the second set is missing, with a vector file", {**PLAIN, "x.bv": vector([True])},
     ["-a", "a1.fq"] + COMMON,
     [("o1", "o1", "o1/s.json", ["d.fq"]), ("o2", "o2", "o2/s.json", ["c.fa", "missing.fq,x.bv"]),
      ("o3", "o3", "o3/s.json", ["b/b2.fq"])], ["o1", "o2", "o3"]),
    ("a file of set A is missing, with a vector file", {**PLAIN, "x.bv": vector([True])},
     ["-a", "a1.fq", "-a", "gone.fa,x.bv"] + COMMON,
     [("o1", "o1", "o1/s.json", ["d.fq"])], ["o1"]),
    ("a file of the second set is a folder", {**PLAIN, "folder.fq/x": b""}, ["-a", "a1.fq"] + COMMON,
     [("o1", "o1", "o1/s.json", ["d.fq"]), ("o2", "o2", "o2/s.json", ["folder.fq"]),
      ("o3", "o3", "o3/s.json", ["b/b2.fq"])], ["o1", "o2", "o3"]),
    ("the second set fails its filter, after its log header", BAD, ["-a", "a1.fq"] + COMMON,
     [("o1", "o1", "o1/s.json", ["d.fq"]), ("o2", "o2", "o2/s.json", ["bad.fq"]),
      ("o3", "o3", "o3/s.json", ["b/b2.fq"])], ["o1", "o2", "o3"]),
    ("the mates of the second set differ in number", {**MATES, "mc_2.fq": fastq(R["d"][:19])},
     ["-a", "ma_1.fq", "-a", "ma_2.fq", "--mates", "both"] + COMMON,
     [("o1", "o1", "o1/s.json", ["mb_1.fq", "mb_2.fq"]), ("o2", "o2", "o2/s.json", ["mc_1.fq", "mc_2.fq"])],
     ["o1", "o2"]),
    ("the first set fails", PLAIN, ["-a", "a1.fq"] + COMMON,
     [("o1", "o1", "o1/s.json", ["nowhere.fq"]), ("o2", "o2", "o2/s.json", ["d.fq"])], ["o1", "o2"]),
    ("set A fails its filter", BAD, ["-a", "bad.fq"] + COMMON,
     [("o1", "o1", "o1/s.json", ["d.fq"]), ("o2", "o2", "o2/s.json", ["c.fa"])], ["o1", "o2"]),
    ("no read of the second set can be found (-t 5 -k 15: 75 bases)",
     {**PLAIN, "short.fq": fastq([r[:60] for r in R["d"]])}, ["-a", "a1.fq", "-k", "15", "-t", "5", "-r", "40"],
     [("o1", "o1", "o1/s.json", ["d.fq"]), ("o2", "o2", "o2/s.json", ["short.fq"]),
      ("o3", "o3", "o3/s.json", ["b/b2.fq"])], ["o1", "o2", "o3"]),
    ("set A cannot be opened", PLAIN, ["-a", "nowhere.fq"] + COMMON,
     [("o1", "o1", "o1/s.json", ["d.fq"])], ["o1"]),
]


SCORES_HEADER = b"set_a\tset_b\tscore\tvalid_a\tkept_a\tvalid_b\tkept_b\n"


def json_objects(text):
    """The JSON objects written one after another, without their times."""
    decoder, objects, at = json.JSONDecoder(), [], 0
    text = text.decode()
    while at < len(text):
        obj, at = decoder.raw_decode(text, at)
        obj.pop("wall_seconds")
        obj.pop("cpu_seconds")
        objects.append(obj)
        at += 1  # the line feed after each
    return objects


class Workdir:
    def __init__(self, case, files, dirs):
        self.tmp = tempfile.TemporaryDirectory(prefix="morvane_bsets_")
        case.addCleanup(self.tmp.cleanup)
        self.root = self.tmp.name
        write_tree(self.root, files, dirs)
        self.inputs = set(files)

    def write(self, path, data):
        with open(os.path.join(self.root, path), "wb") as f:
            f.write(data)
        self.inputs.add(path)

    def run(self, args, open_files=None):
        """open_files: (soft, hard) limit of open files for the run."""
        status, out, err = self.run_with_output(args, open_files)
        assert out == b"", "nothing on standard output"
        return status, err

    def run_with_output(self, args, open_files=None):
        return run_anyway_if_refused(lambda given: self.run_as_given(given, open_files), args)

    def run_as_given(self, args, open_files):
        limit = (lambda: resource.setrlimit(resource.RLIMIT_NOFILE, open_files)) if open_files else None
        proc = subprocess.run([MORVANE] + args, cwd=self.root, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600, preexec_fn=limit)
        return proc.returncode, proc.stdout, proc.stderr.decode("latin-1")

    def outputs(self):
        """Every file that is not an input, by relative path; summaries
        without their times."""
        found = {}
        for dirpath, _, names in os.walk(self.root):
            for name in names:
                rel = os.path.relpath(os.path.join(dirpath, name), self.root)
                if rel in self.inputs:
                    continue
                with open(os.path.join(self.root, rel), "rb") as f:
                    data = f.read()
                if rel.endswith(".json"):
                    data = json.loads(data)
                    self_times = (data.pop("wall_seconds"), data.pop("cpu_seconds"))
                    assert all(isinstance(t, float) and t >= 0 for t in self_times)
                found[rel] = data
        return found


def list_text(lines):
    """The list file of lines (output folder, log folder, summary, files
    and, optionally, the name of the set, given first among the files, and
    a ,report= field, given last)."""
    text = ""
    for out, log, summary, files, *extra in lines:
        name = [",name=" + n for n in extra if not n.startswith(",")]
        report = [n for n in extra if n.startswith(",")]
        text += "\t".join([out, log, summary] + name + files + report) + "\n"
    return text.encode()


def separate_args(options, line):
    out, log, summary, files, *name = line
    name = [n for n in name if not n.startswith(",")]  # the report field has no option
    args = list(options) + [arg for n in name for arg in ("--name-b", n)]
    args += ["-o", out] if out else []
    args += ["-l", log] if log else []
    args += ["--summary", summary] if summary else []
    for f in files:
        args += ["-b", f]
    return args


def echo_lines(text):
    """The lines a run prints while reading its command line, up to the
    first "file B: " line."""
    head = text.split("file B: ", 1)[0]
    return head


class BSets(unittest.TestCase):
    def check_case(self, files, options, lines, dirs):
        together = Workdir(self, files, dirs)
        together.write(LIST, list_text(lines))
        status, err = together.run(options + ["--b-sets", LIST])

        apart = Workdir(self, files, dirs)
        expected_status, blocks, head = 0, [], None
        for line in lines:
            code, text = apart.run(separate_args(options, line))
            echo = echo_lines(text)
            head = echo if head is None else head
            self.assertEqual(echo, head)
            blocks.append(mask(text[len(echo):]))
            if code != 0:
                expected_status = code
                break
        self.assertEqual(status, expected_status, err)
        self.assertEqual(mask(err), head + "".join(blocks))
        got, want = together.outputs(), apart.outputs()
        self.assertEqual(sorted(got), sorted(want))
        for path in want:
            self.assertEqual(got[path], want[path], path)
        return got, err

    def test_pairs_equal_their_separate_runs(self):
        for label, files, options, lines, dirs in CASES:
            with self.subTest(label):
                got, err = self.check_case(files, options, lines, dirs)
                self.assertEqual(err.count("Similarity score between"), len(lines))
                self.assertTrue(any(p.endswith(".bv") for p in got))

    def test_named_pairs_equal_their_separate_runs(self):
        for label, files, options, lines, dirs in NAMED_CASES:
            with self.subTest(label):
                got, err = self.check_case(files, options, lines, dirs)
                names = [line[4] if len(line) > 4 else None for line in lines]
                for name, line in zip(names, lines):
                    if name:
                        self.assertIn("o/%s_VS_%s.log" % (options[options.index("--name-a") + 1], name), got)
                        self.assertEqual(got[line[2]]["set_b"]["name"], name)
                        # The report keeps listing the files.
                        self.assertIn("} and {", err)
                        self.assertIn("{" + ", ".join(os.path.basename(p) for p in sorted(line[3])) + "}", err)

    def test_the_scores_of_every_pair(self):
        # --scores gives one line a pair, each the line of the pair's own
        # run; on standard output or in a file, absent when a pair fails.
        _, files, options, lines, dirs = NAMED_CASES[0]
        rows = ""
        apart = Workdir(self, files, dirs)
        for line in lines:
            status, out, err = apart.run_with_output(separate_args(options, line) + ["--scores", "-"])
            self.assertEqual(status, 0, err)
            self.assertTrue(out.startswith(SCORES_HEADER), out)
            rows += out[len(SCORES_HEADER):].decode()
        self.assertEqual(rows.count("\n"), len(lines))
        self.assertEqual([r.split("\t")[:2] for r in rows.splitlines()], [["A", "X"], ["A", "Y"], ["A", "b1.fq.gz"]])
        for scores in ("-", "o/t.tsv"):
            with self.subTest(scores=scores):
                w = Workdir(self, files, dirs)
                w.write(LIST, list_text(lines))
                status, out, err = w.run_with_output(options + ["--scores", scores, "--b-sets", LIST])
                self.assertEqual(status, 0, err)
                table = out if scores == "-" else w.outputs()[scores]
                self.assertEqual(table.decode(), SCORES_HEADER.decode() + rows)
        label, files, options, lines, dirs = FAILING[0]
        for scores in ("-", "o1/t.tsv"):
            with self.subTest(label, scores=scores):
                w = Workdir(self, files, dirs)
                w.write(LIST, list_text(lines))
                status, out, err = w.run_with_output(options + ["--scores", scores, "--b-sets", LIST])
                self.assertEqual((status, out), (1, b""), err)
                self.assertIn("o1/s.json", w.outputs(), "the first pair is complete")
                self.assertNotIn("o1/t.tsv", w.outputs())

    def test_summaries_on_standard_output(self):
        # A line's summary "-" writes the pair's summary on standard output
        # when the pair is complete, as its own run with --summary - does.
        _, files, options, lines, dirs = NAMED_CASES[0]
        lines = [(out, log, "-", bfiles, *name) for out, log, _, bfiles, *name in lines]
        apart = Workdir(self, files, dirs)
        want = []
        for line in lines:
            status, out, err = apart.run_with_output(separate_args(options, line))
            self.assertEqual(status, 0, err)
            want += json_objects(out)
        together = Workdir(self, files, dirs)
        together.write(LIST, list_text(lines))
        status, out, err = together.run_with_output(options + ["--b-sets", LIST])
        self.assertEqual(status, 0, err)
        got = json_objects(out)
        self.assertEqual([s["set_b"]["name"] for s in got], ["X", "Y", "b1.fq.gz"])
        self.assertEqual(got, want)
        self.assertEqual(together.outputs(), apart.outputs(), "no file named -")

    def test_batches_really_split(self):
        # The case of k = 10 runs several batches, some of them full.
        _, files, options, lines, dirs = CASES[1]
        _, err = self.check_case(files, options, lines[:1], dirs)
        self.assertIn("Max\n", err)
        self.assertGreater(err.count("Max\n"), 1)

    def test_a_failing_pair_ends_the_run_after_the_complete_ones(self):
        for label, files, options, lines, dirs in FAILING:
            with self.subTest(label):
                got, err = self.check_case(files, options, lines, dirs)
                # No temporary is left, and no later pair wrote anything.
                self.assertEqual([p for p in got if os.path.basename(p).startswith(".")], [])
                self.assertFalse([p for p in got if p.startswith("o3/")], got)

    def test_each_pair_report_in_its_file(self):
        # A line's ,report= gets the text the pair's own run prints after
        # its command line, also written on standard error as before; a
        # failing pair's report ends with its failure, a pair never reached
        # has none.
        chosen = [CASES[0], CASES[1], NAMED_CASES[0], FAILING[0],
                  next(c for c in FAILING if c[0].startswith("no read of the second set"))]
        for label, files, options, lines, dirs in chosen:
            with self.subTest(label):
                reports = ["r/%d.txt" % i for i in range(len(lines))]
                with_reports = [line + (",report=" + path,) for line, path in zip(lines, reports)]
                together = Workdir(self, files, list(dirs) + ["r"])
                together.write(LIST, list_text(with_reports))
                status, err = together.run(options + ["--b-sets", LIST])
                plain = Workdir(self, files, dirs)
                plain.write(LIST, list_text(lines))
                plain_status, plain_err = plain.run(options + ["--b-sets", LIST])
                self.assertEqual((status, mask(err)), (plain_status, mask(plain_err)), "standard error as before")
                apart = Workdir(self, files, dirs)
                got = together.outputs()
                for line, path in zip(lines, reports):
                    code, text = apart.run(separate_args(options, line))
                    with open(os.path.join(together.root, path), "rb") as f:
                        report = f.read().decode("latin-1")
                    self.assertTrue(report.startswith("file B: "), report)
                    self.assertEqual(mask(report), mask(text[len(echo_lines(text)):]), path)
                    self.assertIn(report, err)
                    if code != 0:
                        break
                written = [p for p in reports if p in got]
                self.assertEqual(written, reports[:len(written)])
                self.assertEqual(len(written), len(lines) if status == 0 else reports.index(path) + 1)
                self.assertEqual([p for p in os.listdir(os.path.join(together.root, "r")) if p.startswith(".")], [])

    def test_first_pair_complete_when_the_second_fails(self):
        _, files, options, lines, dirs = FAILING[0]
        got, _ = self.check_case(files, options, lines, dirs)
        self.assertIn("o1/s.json", got)
        self.assertEqual(got["o1/s.json"]["set_b"]["name"], "d.fq")
        self.assertNotIn("o2/s.json", got)

    def test_every_set_open_at_once_within_the_open_files_limit(self):
        # 100 sets B of one file each, open together until their pairs: 101
        # inputs, the locks of the 100 output folders (and 2 for a table of
        # scores) and a margin of 64. A soft limit below that is raised up
        # to the hard one; a hard limit below it refuses the run at once.
        lines = [("o%d" % i, "o%d" % i, "", ["c.fa" if i % 2 else "d.fq"]) for i in range(100)]
        dirs = ["o%d" % i for i in range(100)]
        for limits, refused in (((40, 400), False), ((40, 250), True), ((266, 266), True), ((267, 267), False)):
            with self.subTest(limits=limits):
                w = Workdir(self, PLAIN, dirs)
                w.write(LIST, list_text(lines))
                status, err = w.run(["-a", "a1.fq", "-k", "15", "-r", "40", "--no-reads", "--b-sets", LIST],
                                    open_files=limits)
                if refused:
                    self.assertEqual((status, err.splitlines()[-1]),
                                     (1, "Error, --b-sets list.tsv and -a give 101 input files, open together until "
                                         "their pairs, but a process may open only %d files (ulimit -n): split the "
                                         "list" % limits[1]))
                    self.assertEqual(w.outputs(), {})
                else:
                    self.assertEqual(status, 0, err[-2000:])
                    self.assertEqual(err.count("Similarity score between"), 100)

    LIST_ERRORS = [
        ("empty", b"", "Error, --b-sets file list.tsv holds no line\n"),
        ("three fields", b"o\tl\ts\n",
         "Error, --b-sets file list.tsv, line 1: 3 fields; expected OUTPUT_DIR, LOG_DIR, SUMMARY and one or more "
         "files, separated by tabs\n"),
        ("a blank line", b"o\tl\t\td.fq\n\no\tl\t\tc.fa\n",
         "Error, --b-sets file list.tsv, line 2: 1 field; expected OUTPUT_DIR, LOG_DIR, SUMMARY and one or more "
         "files, separated by tabs\n"),
        ("spaces for tabs", b"o l  d.fq\n",
         "Error, --b-sets file list.tsv, line 1: 1 field; expected OUTPUT_DIR, LOG_DIR, SUMMARY and one or more "
         "files, separated by tabs\n"),
        ("a trailing tab", b"o\tl\t\td.fq\n.\t.\t\tc.fa\t\n",
         "Error, --b-sets file list.tsv, line 2: field 5 is empty; fields 4 on are files\n"),
        ("a vector without its file", b"o\tl\t\t,x.bv\n",
         "Error, --b-sets file list.tsv, line 1: field 4 has no path before its comma; fields 4 on are files\n"),
        ("a carriage return", b"o\tl\t\td.fq\r\n",
         "Error, --b-sets file list.tsv, line 1: holds a carriage return; lines end with a line feed\n"),
        # A file that is no list is refused at its first line, not read whole.
        ("a line beyond the bound", b"o\tl\t\t" + b"d" * (1 << 21),
         "Error, --b-sets file list.tsv, line 1: longer than 1048576 bytes; is it a list of sets B?\n"),
        ("a good line, then one beyond the bound", b"o\tl\t\td.fq\n" + b"\0" * (1 << 21) + b"\n",
         "Error, --b-sets file list.tsv, line 2: longer than 1048576 bytes; is it a list of sets B?\n"),
        ("a FASTQ file", b"@r1\nACGT\n+\nIIII\n" * 1000,
         "Error, --b-sets file list.tsv, line 1: 1 field; expected OUTPUT_DIR, LOG_DIR, SUMMARY and one or more "
         "files, separated by tabs\n"),
        ("a line of the greatest length", b"o\tl\t\t" + b"d" * ((1 << 20) - 5) + b"\n" + b"\n",
         "Error, --b-sets file list.tsv, line 2: 1 field; expected OUTPUT_DIR, LOG_DIR, SUMMARY and one or more "
         "files, separated by tabs\n"),
        ("a second report path", b"o\tl\t\t,report=o/r1\td.fq\t,report=o/r2\n",
         "Error, --b-sets file list.tsv, line 1: field 6 gives the report path again; one ,report= field a line\n"),
        ("an empty report path", b"o\tl\t\td.fq\t,report=\n",
         "Error, --b-sets file list.tsv, line 1: field 5: ,report= needs a file name\n"),
        ("a report on standard output", b"o\tl\t\td.fq\t,report=-\n",
         "Error, --b-sets file list.tsv, line 1: field 5: ,report= takes a file name, not - (the report is on "
         "standard error)\n"),
        ("a report and no file", b"o\tl\t\t,report=o/r\n",
         "Error, --b-sets file list.tsv, line 1: gives its report path but gives no file; fields 4 on are files\n"),
        ("a name that is no name", b"o\tl\t\td.fq\no\tl\t\t,name=a/b\tc.fa\n",
         "Error, --b-sets file list.tsv, line 2: field 4: a set name takes 1 to 100 letters, digits, '.', '_' or "
         "'-' (no '.' first), not 'a/b'\n"),
        ("a name beginning with a dot", b"o\tl\t\t,name=.B\td.fq\n",
         "Error, --b-sets file list.tsv, line 1: field 4: a set name takes 1 to 100 letters, digits, '.', '_' or "
         "'-' (no '.' first), not '.B'\n"),
        # Invisible in an editor; it made the first folder another one.
        ("a byte-order mark", b"\xef\xbb\xbfo\tl\t\td.fq\n",
         "Error, --b-sets file list.tsv, line 1: begins with a UTF-8 byte-order mark (EF BB BF); save the list "
         "without it\n"),
        ("a byte-order mark and a carriage return", b"\xef\xbb\xbfo\tl\t\td.fq\r\n",
         "Error, --b-sets file list.tsv, line 1: begins with a UTF-8 byte-order mark (EF BB BF); save the list "
         "without it\n"),
        # The set held the file once while the report named it twice.
        ("a file given twice", b"o\tl\t\td.fq\no\tl\t\tc.fa\td.fq\tc.fa,x.bv\n",
         "Error, --b-sets file list.tsv, line 2: field 6: file c.fa is given twice on the line; give each file "
         "once\n"),

        ("a name and no file", b"o\tl\t\t,name=B\n",
         "Error, --b-sets file list.tsv, line 1: names its set but gives no file; fields 4 on are files\n"),
    ]

    def test_refused_lists(self):
        for label, text, message in self.LIST_ERRORS:
            with self.subTest(label):
                w = Workdir(self, PLAIN, ["o", "l"])
                w.write(LIST, text)
                self.assertEqual(w.run(["-a", "a1.fq", "--b-sets", LIST]), (1, "file A: a1.fq\n" + message))
                self.assertEqual(w.outputs(), {})

    def test_endless_list_is_refused_at_its_first_line(self):
        # /dev/zero holds one endless line: the reading stops at the bound,
        # with little memory (the list used to be read whole first).
        w = Workdir(self, PLAIN, ["o", "l"])
        self.assertEqual(w.run(["-a", "a1.fq", "--b-sets", "/dev/zero"]),
                         (1, "file A: a1.fq\nError, --b-sets file /dev/zero, line 1: longer than 1048576 bytes; "
                             "is it a list of sets B?\n"))

    def test_refused_options(self):
        list_line = b"o\to\t\td.fq\n"
        cases = [
            (["--b-sets", "none.tsv"], "Error, --b-sets file none.tsv cannot be read: No such file or directory\n"),
            (["--b-sets", LIST, "-b", "c.fa"], "file B: c.fa\nError, --b-sets gives the sets B: -b cannot be given "
                                               "with it\n"),
            (["-o", "o", "--b-sets", LIST], "Error, --b-sets gives the output and log folders on each line: -o and "
                                             "-l cannot be given with it\n"),
            (["--b-sets", LIST, "-l", "o"], "Error, --b-sets gives the output and log folders on each line: -o and "
                                             "-l cannot be given with it\n"),
            (["--summary", "s.json", "--b-sets", LIST], "Error, --b-sets gives the summary path on each line: "
                                                        "--summary cannot be given with it\n"),
            (["--b-sets="], "Error, --b-sets needs a file name\n"),
            (["--name-b", "B", "--b-sets", LIST], "Error, --b-sets names each set B on its line: --name-b cannot "
                                                  "be given with it\n"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                w = Workdir(self, PLAIN, ["o"])
                w.write(LIST, list_line)
                self.assertEqual(w.run(["-a", "a1.fq"] + args), (1, "file A: a1.fq\n" + message))
                self.assertEqual(w.outputs(), {})
        w = Workdir(self, PLAIN, ["o"])
        w.write(LIST, b"o\to\t\td.fq\no\to\t-\tc.fa\n")
        self.assertEqual(w.run(["-a", "a1.fq", "--scores", "-", "--b-sets", LIST]),
                         (1, "file A: a1.fq\nError, --b-sets file list.tsv, line 2: its summary - and --scores - "
                             "would both write on standard output\n"))
        # /dev/stdout is standard output too.
        w.write(LIST, b"o\to\t\td.fq\no\to\t/dev/stdout\tc.fa\n")
        self.assertEqual(w.run(["-a", "a1.fq", "--scores", "-", "--b-sets", LIST]),
                         (1, "file A: a1.fq\nError, --b-sets file list.tsv, line 2: its summary /dev/stdout and "
                             "--scores - would both write on standard output\n"))
        # Set A named after its files: its names stand in the table.
        w.write("a\tx.fq", PLAIN["a1.fq"])
        w.write(LIST, b"o\to\t\td.fq\n")
        self.assertEqual(w.run(["-a", "a\tx.fq", "--scores", "t.tsv", "--b-sets", LIST]),
                         (1, "file A: a\tx.fq\nError, input file a?x.fq: a tab in its name cannot stand in the "
                             "--scores table; name its set with --name-a\n"))

    PATH_CONFLICTS = [
        ("one output folder, one set name", {"x/b.fa": fasta(R["c"]), "y/b.fa": fasta(R["d"])},
         [("o", "l1", "", ["x/b.fa"]), ("o", "l2", "", ["y/b.fa"])],
         "Error: the pairs of lines 1 and 2 of list.tsv would both write o/a1.fq_in_b.fa.bv\n"),
        ("one log", {"x/b.fa": fasta(R["c"]), "y/b.fa": fasta(R["d"])},
         [("o", "l1", "", ["x/b.fa"]), ("o2", "l1", "", ["y/b.fa"])],
         "Error: the pairs of lines 1 and 2 of list.tsv would both write l1/a1.fq_VS_b.fa.log\n"),
        ("a summary on another pair's log", {},
         [("o", "l1", "", ["c.fa"]), ("o2", "l2", "l1/a1.fq_VS_c.fa.log", ["d.fq"])],
         "Error: the pairs of lines 1 and 2 of list.tsv would both write l1/a1.fq_VS_c.fa.log\n"),
        ("a result on an input of a later pair", {"o/a1.fq_in_c.fa.bv": fasta(R["d"])},
         [("o", "l1", "", ["c.fa"]), ("o2", "l2", "", ["o/a1.fq_in_c.fa.bv"])],
         "Error: result file o/a1.fq_in_c.fa.bv would overwrite input file o/a1.fq_in_c.fa.bv\n"),
        ("a summary on the list", {},
         [("o", "l1", LIST, ["c.fa"])],
         "Error: summary file list.tsv would overwrite input file list.tsv\n"),
        ("a missing output folder of the second pair", {},
         [("o", "l1", "", ["c.fa"]), ("nowhere", "l2", "", ["d.fq"])],
         "Error: output folder nowhere: No such file or directory\n"),
        ("one output folder, one given name", {"x/b.fa": fasta(R["c"]), "y/b.fa": fasta(R["d"])},
         [("o", "l1", "", ["x/b.fa"], "S"), ("o", "l2", "", ["y/b.fa"], "S")],
         "Error: the pairs of lines 1 and 2 of list.tsv would both write o/a1.fq_in_S.bv\n"),
        ("one log of one given name", {},
         [("o", "l1", "", ["c.fa"], "S"), ("o2", "l1", "", ["d.fq"], "S")],
         "Error: the pairs of lines 1 and 2 of list.tsv would both write l1/a1.fq_VS_S.log\n"),
        ("a report on an input", {},
         [("o", "l1", "", ["c.fa"]), ("o2", "l2", "", ["d.fq", ",report=d.fq"])],
         "Error, report file d.fq is an input of the run\n"),
        ("a report on an input of an earlier pair", {},
         [("o", "l1", "", ["c.fa"]), ("o2", "l2", "", ["d.fq", ",report=c.fa"])],
         "Error: report file c.fa would overwrite input file c.fa\n"),
        ("a report on an input of a later pair", {},
         [("o", "l1", "", ["c.fa", ",report=d.fq"]), ("o2", "l2", "", ["d.fq"])],
         "Error: report file d.fq would overwrite input file d.fq\n"),
        ("a report on another pair's log", {},
         [("o", "l1", "", ["c.fa"]), ("o2", "l2", "", ["d.fq", ",report=l1/a1.fq_VS_c.fa.log"])],
         "Error: the pairs of lines 1 and 2 of list.tsv would both write l1/a1.fq_VS_c.fa.log\n"),
        ("one report for two pairs", {},
         [("o", "l1", "", ["c.fa", ",report=o/r.txt"]), ("o2", "l2", "", ["d.fq", ",report=o/r.txt"])],
         "Error: the pairs of lines 1 and 2 of list.tsv would both write o/r.txt\n"),
        ("a report on its pair's summary", {},
         [("o", "l1", "o/s.json", ["c.fa", ",report=o/s.json"])],
         "Error: report file o/s.json would replace a result of the summary\n"),
        ("a report in a missing folder", {},
         [("o", "l1", "", ["c.fa"]), ("o2", "l2", "", ["d.fq", ",report=no/r.txt"])],
         "Error, cannot write report file no/r.txt: No such file or directory\n"),
        ("two results of one pair, as its own run says", {"x/b.fa": fasta(R["c"]), "y/b.fa": fasta(R["d"])},
         [("o", "l1", "", ["c.fa"]), ("o2", "l2", "", ["x/b.fa", "y/b.fa"])],
         "Error: inputs x/b.fa and y/b.fa would both write result file o2/b.fa_in_a1.fq.bv\n"),
    ]

    SCORES_CONFLICTS = [
        ("the table on a result of the second pair", "o2/a1.fq_in_d.fq.bv",
         "Error: scores file o2/a1.fq_in_d.fq.bv would replace a result of a1.fq\n"),
        ("the table on a summary", "./o/s.json", "Error: scores file ./o/s.json would replace a result of the summary\n"),
        ("the table on the list", LIST, "Error: scores file list.tsv would overwrite input file list.tsv\n"),
        ("the table on an input of the second pair", "d.fq", "Error, scores file d.fq is an input of the run\n"),
        ("the table in a missing folder", "no/t.tsv",
         "Error, cannot write scores file no/t.tsv: No such file or directory\n"),
    ]

    def test_every_pair_checked_before_anything_is_written(self):
        cases = [(label, extra, lines, [], message) for label, extra, lines, message in self.PATH_CONFLICTS]
        cases += [(label, {}, [("o", "l1", "o/s.json", ["c.fa"]), ("o2", "l2", "", ["d.fq"])], ["--scores", path],
                   message) for label, path, message in self.SCORES_CONFLICTS]
        for label, extra, lines, options, message in cases:
            with self.subTest(label):
                w = Workdir(self, {**PLAIN, **extra}, ["o", "o2", "l1", "l2"])
                w.write(LIST, list_text(lines))
                status, err = w.run(["-a", "a1.fq"] + COMMON + options + ["--b-sets", LIST])
                self.assertEqual(status, 1, err)
                self.assertTrue(err.endswith("\n" + message), err)
                self.assertEqual(err.count("Error"), 1)
                self.assertEqual(w.outputs(), {})


if __name__ == "__main__":
    MORVANE = os.path.abspath(sys.argv[1])
    del sys.argv[1:]
    unittest.main(verbosity=2)
