"""The sample sheet and the settings of the all-against-all workflow.

A sample sheet is a tab-separated table. Its first line that is neither blank
nor a comment ('#') is the header, naming the columns: `sample` and `files`,
and optionally `mates`; other columns are allowed and ignored. Every later
line that is neither blank nor a comment is one sample:

  sample  a plain identifier: letters, digits, '.', '_', '-' (not only dots),
          at most 100 bytes, unique in the sheet; it names the sample's
          folder of results and its set in morvane's result names
  files   one or more paths separated by ';', taken byte for byte (spaces
          included); a relative path is taken from the folder of the sheet
  mates   empty, `either` or `both`: passed to morvane as --mates; the same
          for every sample, as both samples of a run take one --mates

A carriage return before a line feed is dropped, so sheets written on Windows
read the same. Every fault is refused with a SheetError whose text is one
line naming the sheet and the line of the fault.

Sample j and sample i (i < j in sheet order) form one pair, compared with
the later sample j as set A and sample i as set B. One job compares sample j
with several samples before it in one morvane run (--b-sets), at most
`partners` of them (jobs). So a sample appended to the sheet adds jobs of its
own and changes none of the jobs before it.
"""

import os
import re

IDENTIFIER = re.compile(r"[A-Za-z0-9._-]+")
# morvane takes set names of at most this many bytes (--name-a, --name-b).
MAX_NAME = 100
MATES = ("either", "both")


class SheetError(Exception):
    """A fault in the sample sheet or the settings, as one line of text."""


class Sample:
    def __init__(self, name, files, mates, line):
        self.name = name
        self.files = files
        self.mates = mates
        self.line = line


def is_identifier(name):
    return IDENTIFIER.fullmatch(name) is not None and name.strip(".") != "" and len(name) <= MAX_NAME


def _split_line(raw):
    if raw.endswith("\n"):
        raw = raw[:-1]
    if raw.endswith("\r"):
        raw = raw[:-1]
    return raw


def _sample_of(fields, columns, where, folder):
    name = fields[columns["sample"]]
    if not is_identifier(name):
        raise SheetError("%s: sample name %r is not a plain identifier "
                         "(letters, digits, '.', '_', '-'; not only dots; at most %d bytes)"
                         % (where, name, MAX_NAME))
    files = [p for p in fields[columns["files"]].split(";") if p != ""]
    if not files:
        raise SheetError("%s: sample %s has no files" % (where, name))
    for path in files:
        # morvane reads "path,restriction": a comma would cut the path.
        if "," in path:
            raise SheetError("%s: path %r of sample %s holds a comma, which morvane "
                             "takes for the start of a restriction file" % (where, path, name))
    files = [p if os.path.isabs(p) else os.path.join(folder, p) for p in files]
    mates = fields[columns["mates"]] if "mates" in columns else ""
    if mates not in ("",) + MATES:
        raise SheetError("%s: mates of sample %s is %r; expected either, both or nothing"
                         % (where, name, mates))
    return Sample(name, files, mates, where)


def read_sheet(path):
    """The samples of the sheet at path, in sheet order."""
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.readlines()
    except (OSError, UnicodeDecodeError) as e:
        raise SheetError("cannot read the sample sheet %s: %s" % (path, e))
    folder = os.path.dirname(path)
    columns = None
    samples = []
    seen = {}
    for number, raw in enumerate(lines, 1):
        line = _split_line(raw)
        if line.strip() == "" or line.startswith("#"):
            continue
        fields = line.split("\t")
        where = "%s, line %d" % (path, number)
        if columns is None:
            columns = {name: i for i, name in enumerate(fields)}
            if "sample" not in columns or "files" not in columns:
                raise SheetError("%s: the header must name the columns sample and files "
                                 "(tab-separated), found %r" % (where, line))
            continue
        if len(fields) != len(columns):
            raise SheetError("%s: %d tab-separated fields, the header has %d"
                             % (where, len(fields), len(columns)))
        sample = _sample_of(fields, columns, where, folder)
        if sample.name in seen:
            raise SheetError("%s: sample %s is already defined on line %d"
                             % (where, sample.name, seen[sample.name]))
        seen[sample.name] = number
        samples.append(sample)
    if columns is None:
        raise SheetError("%s: the sample sheet is empty" % path)
    if len(samples) < 2:
        raise SheetError("%s: %d sample; a matrix needs at least two" % (path, len(samples)))
    check_mates(samples)
    return samples


def check_mates(samples):
    """morvane applies one --mates to both sets of a run, and every two
    samples make a run: so every sample sets the same mates, or none does.
    With mates, a sample's files pair up in path order and must be even."""
    first = samples[0]
    for s in samples:
        if s.mates != first.mates:
            raise SheetError("%s: mates of sample %s is %s, but %s for sample %s (%s); the two "
                             "samples of a pair are compared with one --mates, so all samples "
                             "need the same" % (s.line, s.name, s.mates or "empty",
                                                first.mates or "empty", first.name, first.line))
        if s.mates and len(s.files) % 2 != 0:
            raise SheetError("%s: sample %s has %d files; with mates its files pair up "
                             "(in path order) and must be even" % (s.line, s.name, len(s.files)))


def pairs(samples):
    """Every unordered pair as (set A, set B): the later sample in sheet
    order is set A, compared with the samples before it, so that samples
    appended to the sheet only add pairs and jobs."""
    return [(a, b) for j, a in enumerate(samples) for b in samples[:j]]


SETTING_KEYS = ("samples", "k", "t", "min_length", "max_n", "min_shannon", "threads", "partners", "morvane",
                "unpack")


def _integer(config, key, low, empty_ok=False):
    value = config.get(key)
    if value is None or value == "":
        if empty_ok:
            return None
        raise SheetError("config: %s is missing" % key)
    if isinstance(value, bool) or not isinstance(value, int) or value < low:
        raise SheetError("config: %s is %r; expected an integer of at least %d" % (key, value, low))
    return value


def settings(config):
    """The checked settings of the workflow from its configuration."""
    missing = [key for key in SETTING_KEYS if key not in config]
    if missing:
        raise SheetError("config: missing key%s %s" % ("s" if len(missing) > 1 else "",
                                                         ", ".join(missing)))
    s = {
        "samples": config["samples"],
        "k": _integer(config, "k", 4),
        "t": _integer(config, "t", 1),
        "min_length": _integer(config, "min_length", 0, empty_ok=True),
        "max_n": _integer(config, "max_n", 0, empty_ok=True),
        "threads": _integer(config, "threads", 1),
        "partners": _integer(config, "partners", 1),
        "morvane": config["morvane"] or "morvane",
    }
    # --config unpack=false gives the text, a config file a boolean.
    unpack = {"true": True, "false": False}.get(config["unpack"], config["unpack"])
    if not isinstance(unpack, bool):
        raise SheetError("config: unpack is %r; expected true or false" % (config["unpack"],))
    s["unpack"] = unpack
    if not isinstance(s["samples"], str) or s["samples"] == "":
        raise SheetError("config: samples must be the path of the sample sheet")
    shannon = config.get("min_shannon")
    if shannon in (None, ""):
        s["min_shannon"] = None
    elif isinstance(shannon, bool) or not isinstance(shannon, (int, float)) or shannon < 0:
        raise SheetError("config: min_shannon is %r; expected a number of at least 0" % (shannon,))
    else:
        s["min_shannon"] = shannon
    s["depth"] = _depth(config.get("depth"))
    return s


def _depth(value):
    """The depth setting (optional): empty for none, smaller, or a number
    of reads, passed to morvane as --depth."""
    if value is None or value == "":
        return None
    if value == "smaller":
        return value
    if isinstance(value, bool) or not isinstance(value, int) or value < 1:
        raise SheetError("config: depth is %r; expected empty, smaller or an integer of at least 1" % (value,))
    return value


def is_gzip(path):
    try:
        with open(path, "rb") as f:
            return f.read(2) == b"\x1f\x8b"
    except OSError:
        return False


def unpacked(sample, folder):
    """Plain copies for a sample whose files are all gzip, as {copy: file}:
    folder/SAMPLE/RANK.NAME, NAME the file's base name without ".gz" and
    RANK its place in byte order of the paths, so that the copies sort as
    the files do (morvane pairs mates in that order). Empty for any other
    sample, which is compared from its files as they are."""
    if not all(is_gzip(p) for p in sample.files):
        return {}
    ordered = sorted(sample.files, key=lambda p: p.encode())
    width = len(str(len(ordered) - 1))
    copies = {}
    for rank, path in enumerate(ordered):
        name = os.path.basename(path)
        name = name[:-3] if name.endswith(".gz") else name
        copies["%s/%s/%0*d.%s" % (folder, sample.name, width, rank, name)] = path
    return copies


def staged(sample, files, folder):
    """morvane names a file's results after its base name and the other
    set's name, so two files of one sample with one base name (d1/R1.fq and
    d2/R1.fq) would write the same result; it refuses such a run. Then each
    file of the sample is given through a link folder/SAMPLE/RANK.NAME, RANK
    its place in byte order (mates pair in that order). Returns the links as
    (target, link) and the files to give morvane."""
    names = [os.path.basename(p) for p in files]
    if len(set(names)) == len(names):
        return [], files
    ordered = sorted(files, key=lambda p: p.encode())
    width = len(str(len(ordered) - 1))
    links = [(os.path.abspath(path), "%s/%s/%0*d.%s" % (folder, sample, width, rank, os.path.basename(path)))
             for rank, path in enumerate(ordered)]
    return links, [link for _, link in links]


class Job:
    """One morvane run: sample a (set A) against the samples bs (the sets B
    of its --b-sets list), each pair with its results in its own folder.
    Its name depends only on a and on its place among a's jobs (after a
    "+", which no sample name holds), so that it stays the same when samples
    are appended."""

    def __init__(self, a, bs, name):
        self.a = a
        self.bs = bs
        self.name = name


def jobs(samples, partners):
    """The jobs of an all-against-all: each sample against the samples
    before it, at most `partners` of them a job, cut into runs of nearly
    equal length (so that jobs cost about the same). Largest jobs first."""
    out = []
    for j, a in enumerate(samples):
        before = [b.name for b in samples[:j]]
        count = -(-len(before) // partners)
        for c in range(count):
            name = "compare_%s" % a.name if count == 1 else "compare_%s+%d" % (a.name, c + 1)
            out.append(Job(a.name, before[c * len(before) // count:(c + 1) * len(before) // count], name))
    return sorted(out, key=lambda job: -len(job.bs))


def b_sets_line(folder, name, b_files):
    """The line of a --b-sets list for one pair: its results, log and
    summary in folder, the name of its set B (the sample), then the files
    of its set B."""
    for field in [folder] + b_files:
        if "\t" in field or "\n" in field:
            raise SheetError("path %r holds a tab or a line feed, which a --b-sets list cannot hold" % field)
    return "\t".join([folder, folder, folder + "/summary.json", ",name=" + name] + b_files)


def morvane_args(s, a_files, b_files, mates="", name_a=None):
    """The options of one comparison, set A the files a_files (named name_a),
    set B b_files (none for a --b-sets run), apart from the output folders,
    the threads and the summary."""
    args = []
    for path in a_files:
        args += ["-a", path]
    for path in b_files:
        args += ["-b", path]
    args += ["-k", str(s["k"]), "-t", str(s["t"])]
    for option, key in (("-r", "min_length"), ("-n", "max_n"), ("-e", "min_shannon")):
        if s[key] is not None:
            args += [option, str(s[key])]
    if mates:
        args += ["--mates", mates]
    if s.get("depth") is not None:
        args += ["--depth", str(s["depth"])]
    if name_a:
        args += ["--name-a", name_a]
    return args


def mem_mb(k, threads):
    """Memory of one comparison in megabytes (10^6 bytes, Snakemake's unit):
    the 2^(k-1)-byte presence bitmap, the arena of half its size through
    which morvane inserts a large batch into a bitmap of SORTED_MIN_BITMAP
    bytes or more (kept for the whole run), and a margin for the program,
    its read buffers and vectors, rounded up."""
    bitmap = 1 << (k - 1)
    arena = bitmap // 2 if bitmap >= SORTED_MIN_BITMAP else 0
    margin = MARGIN_MB + MARGIN_PER_THREAD_MB * threads
    return -(-(bitmap + arena) // 1000000) + margin


# morvane's RegionPlan: bitmaps from 256 MiB on insert through an arena of an
# eighth of the bitmap's bytes in 4-byte entries.
SORTED_MIN_BITMAP = 1 << 28
MARGIN_MB = 128
MARGIN_PER_THREAD_MB = 16
