"""The sample sheet and the jobs of the all-against-all workflow.

A sample sheet has a header row naming its columns, then one row per sample
or per lane. Blank lines and lines that start with '#' are skipped; a
carriage return before a line feed is dropped. It takes two forms:

- one row per sample, tab-separated, with the columns `sample` and `files`
  (one or more paths or globs separated by ';') and optionally `mates`;
- one row per lane, tab- or comma-separated (the header says which), with
  the columns `sample`, `fastq_1` and optionally `fastq_2`, `lane` and
  `mates`: the rows of one sample are its lanes, in sheet order.

A path is taken byte for byte (blanks included); a relative one starts from
the folder of the sheet. A path holding '*', '?' or '[' is a glob, expanded
in byte order; it must match at least one file. Other columns are ignored.

  sample  a plain identifier: letters, digits, '.', '_', '-' (no '.' first),
          at most 100 bytes; it names the sample's results and its set
  mates   empty, `either` or `both`, passed to morvane as --mates; the same
          for every sample, since the two samples of a run take one --mates

Every input reaches morvane through a link results/inputs/SAMPLE/NAME, NAME
made of the sample, the lane and the mate as the sheet gives them
(SAMPLE_L001_R1.fastq.gz, SAMPLE_2.fa; SAMPLE.fq for a sample of one
file), so that the result files name them and mates sort next to each
other (morvane pairs mates in byte order).

Every fault is refused with a SheetError whose text is one line naming the
sheet, the line and the cause.

Sample j and sample i (i < j in sheet order) form one pair, compared with the
later sample j as set A. One job compares sample j with up to `partners`
samples before it in one morvane run (--b-sets), so a sample appended to the
sheet adds jobs of its own and changes none of the jobs before it.
"""

import csv
import glob
import os
import re

IDENTIFIER = re.compile(r"[A-Za-z0-9._-]+")
# morvane takes set names of at most this many bytes (--name-a, --name-b).
MAX_NAME = 100
MATES = ("either", "both")
GLOB = re.compile(r"[*?[]")
# Sequencer names: NAME_S1_L001_R1_001.fastq.gz (the sample number and the
# lane may be missing); common names: NAME_R1.fq, NAME_1.fq.
SEQUENCER = re.compile(r"^(?P<name>.+?)(?:_S\d+)?(?:_L(?P<lane>\d{3}))?_R(?P<mate>[12])_\d{3}(?P<ext>\..*)?$")
COMMON = re.compile(r"^(?P<name>.+?)(?:_L(?P<lane>\d{3}))?_R?(?P<mate>[12])(?P<ext>\.[A-Za-z.]*)?$")
EXTENSION = re.compile(r"(\.(fastq|fq|fasta|fa|fna|fas|seq|txt))?(\.gz)?$", re.I)


class SheetError(Exception):
    """A fault in the sample sheet or the settings, as one line of text."""


class Unit:
    """One lane of a sample: one file, or its two mates."""

    def __init__(self, lane, files):
        self.lane = lane
        self.files = files


class Sample:
    def __init__(self, name, units, mates, line):
        self.name = name
        self.units = units
        self.mates = mates
        self.line = line

    @property
    def files(self):
        return [f for unit in self.units for f in unit.files]

    def inputs(self, folder):
        """(link, file) for each file: the link folder/SAMPLE/NAME that
        morvane reads, in the order morvane pairs mates (byte order)."""
        out = []
        for unit in self.units:
            paired = len(unit.files) == 2
            lane = "_" + unit.lane if len(self.units) > 1 else ""
            for mate, path in enumerate(unit.files, 1):
                stem = "%s%s_R%d" % (self.name, lane, mate) if paired else self.name + lane
                out.append(("%s/%s/%s%s" % (folder, self.name, stem, extension(path)), path))
        return sorted(out, key=lambda x: x[0].encode())


def schema_keys(path):
    """The keys of the settings in the order the schema lists them."""
    import yaml
    with open(path, encoding="utf-8") as f:
        return list(yaml.safe_load(f)["properties"])


def extension(path):
    return EXTENSION.search(os.path.basename(path)).group(0)


def is_identifier(name):
    # morvane refuses set names that begin with a dot (they make hidden logs).
    return IDENTIFIER.fullmatch(name) is not None and not name.startswith(".") and len(name) <= MAX_NAME


def parse_name(path):
    """(sample, lane or None, mate 1/2 or None) from a file's base name."""
    base = os.path.basename(path)
    for pattern in (SEQUENCER, COMMON):
        m = pattern.match(base)
        if m and EXTENSION.fullmatch(m.group("ext") or ""):
            return m.group("name"), m.group("lane"), int(m.group("mate"))
    return base[:len(base) - len(extension(base))] or base, None, None


def _lines(path):
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.readlines()
    except (OSError, UnicodeDecodeError) as e:
        raise SheetError("cannot read the sample sheet %s: %s" % (path, e))
    for number, raw in enumerate(lines, 1):
        line = raw[:-1] if raw.endswith("\n") else raw
        line = line[:-1] if line.endswith("\r") else line
        if line.strip() != "" and not line.startswith("#"):
            yield number, line


def _paths(field, folder, where, name, column):
    """The paths of one field: ';'-separated paths and globs."""
    out = []
    for path in [p for p in field.split(";") if p != ""]:
        full = path if os.path.isabs(path) else os.path.join(folder, path)
        if GLOB.search(path):
            found = sorted(glob.glob(full), key=str.encode)
            if not found:
                raise SheetError("%s: %s pattern %r of sample %s matches no file" % (where, column, path, name))
            out += found
        else:
            out.append(full)
    for path in out:
        # morvane reads "path,restriction": a comma would cut the path.
        if "," in path:
            raise SheetError("%s: path %r of sample %s holds a comma, which morvane "
                             "takes for the start of a restriction file" % (where, path, name))
        for c in ("\t", "\n"):
            if c in path:
                raise SheetError("%s: path %r of sample %s holds a tab or a line feed" % (where, path, name))
    return out


def _name(fields, columns, where):
    name = fields[columns["sample"]]
    if not is_identifier(name):
        raise SheetError("%s: sample name %r is not a plain identifier "
                         "(letters, digits, '.', '_', '-'; no '.' first; at most %d bytes)"
                         % (where, name, MAX_NAME))
    return name


def _mates(fields, columns, where, name):
    mates = fields[columns["mates"]] if "mates" in columns else ""
    if mates not in ("",) + MATES:
        raise SheetError("%s: mates of sample %s is %r; expected either, both or nothing"
                         % (where, name, mates))
    return mates


def _lane_labels(files, mates_too=False):
    """Lane labels of a sample's files: the lanes (and, for files that are
    not paired, the mates) of their names when they tell every file apart
    (L001, L001_R1, R2), else the rank in byte order (1, 2, ...)."""
    labels = []
    for f in files:
        _, lane, mate = parse_name(f)
        parts = (["L" + lane] if lane else []) + (["R%d" % mate] if mates_too and mate else [])
        labels.append("_".join(parts))
    if "" not in labels and len(set(labels)) == len(labels):
        return labels
    width = len(str(len(files)))
    return ["%0*d" % (width, i + 1) for i in range(len(files))]


def _files_sample(fields, columns, where, folder):
    name = _name(fields, columns, where)
    field = fields[columns["files"]]
    files = _paths(field, folder, where, name, "files")
    if not files:
        raise SheetError("%s: sample %s has no files" % (where, name))
    mates = _mates(fields, columns, where, name)
    if not mates:
        return Sample(name, [Unit(lane, [f]) for lane, f in zip(_lane_labels(files, True), files)], mates, where)
    if len(files) % 2 != 0:
        globbed = [p for p in field.split(";") if GLOB.search(p)]
        given = " (%s matched %s)" % (", ".join(repr(p) for p in globbed),
                                      ", ".join(os.path.basename(f) for f in files)) if globbed else ""
        raise SheetError("%s: sample %s has %d files%s; with mates its files pair up "
                         "(in path order) and must be even" % (where, name, len(files), given))
    ordered = sorted(files, key=str.encode)
    pairs = [ordered[i:i + 2] for i in range(0, len(ordered), 2)]
    lanes = _lane_labels([p[0] for p in pairs])
    return Sample(name, [Unit(lane, p) for lane, p in zip(lanes, pairs)], mates, where)


def _lane_row(fields, columns, where, folder):
    """(name, lane label or None, files, mates) of a row of the lane form."""
    name = _name(fields, columns, where)
    first = _paths(fields[columns["fastq_1"]], folder, where, name, "fastq_1")
    second = _paths(fields[columns["fastq_2"]], folder, where, name, "fastq_2") if "fastq_2" in columns else []
    if not first:
        raise SheetError("%s: sample %s has no fastq_1" % (where, name))
    if second and len(second) != len(first):
        raise SheetError("%s: sample %s has %d fastq_1 files and %d fastq_2 files; each first mate "
                         "needs its second" % (where, name, len(first), len(second)))
    lane = fields[columns["lane"]] if "lane" in columns else ""
    if lane and not (IDENTIFIER.fullmatch(lane) and len(lane) <= MAX_NAME):
        raise SheetError("%s: lane %r of sample %s is not a plain identifier" % (where, lane, name))
    units = [[a, b] for a, b in zip(first, second)] if second else [[a] for a in first]
    return name, lane or None, units, _mates(fields, columns, where, name)


def _lane_samples(rows, columns, folder):
    samples, order, lines = {}, [], {}
    for where, fields in rows:
        name, lane, units, mates = _lane_row(fields, columns, where, folder)
        if name not in samples:
            samples[name] = Sample(name, [], mates, where)
            order.append(name)
        sample = samples[name]
        if mates != sample.mates:
            raise SheetError("%s: mates of sample %s is %s, but %s on %s" % (where, name, mates or "empty",
                                                                            sample.mates or "empty", sample.line))
        if sample.units and len(sample.units[0].files) != len(units[0]):
            raise SheetError("%s: sample %s has rows with and without fastq_2 (%s has %s)"
                             % (where, name, sample.line, "both" if len(sample.units[0].files) == 2 else "one"))
        if mates and len(units[0]) != 2:
            raise SheetError("%s: sample %s has no fastq_2, but mates %s pairs the files of every sample"
                             % (where, name, mates))
        for i, files in enumerate(units):
            label = lane if lane and len(units) == 1 else ("%s-%d" % (lane, i + 1) if lane else None)
            sample.units.append(Unit(label, files))
            lines.setdefault(name, []).append(where)
    out = []
    for name in order:
        sample = samples[name]
        if any(u.lane is None for u in sample.units):
            labels = _lane_labels([u.files[0] for u in sample.units])
            for unit, label in zip(sample.units, labels):
                unit.lane = unit.lane or label
        seen = {}
        for unit, where in zip(sample.units, lines[name]):
            if unit.lane in seen:
                raise SheetError("%s: lane %s of sample %s is already given on %s" % (where, unit.lane, name,
                                                                                     seen[unit.lane]))
            seen[unit.lane] = where
        out.append(sample)
    return out


def read_sheet(path):
    """The samples of the sheet at path, in sheet order."""
    folder = os.path.dirname(path)
    columns, rows, separator = None, [], "\t"
    for number, line in _lines(path):
        where = "%s, line %d" % (path, number)
        if columns is None:
            separator = "\t" if "\t" in line or "," not in line else ","
            header = _split(line, separator)
            columns = {name.strip(): i for i, name in enumerate(header)}
            if "sample" not in columns or ("files" not in columns and "fastq_1" not in columns):
                raise SheetError("%s: the header must name the columns sample and files (tab-separated), or "
                                 "sample and fastq_1 (tab- or comma-separated), found %r" % (where, line))
            if "files" in columns and "fastq_1" in columns:
                raise SheetError("%s: the header names both files and fastq_1; a sheet takes one form" % where)
            continue
        fields = _split(line, separator)
        if len(fields) != len(columns):
            raise SheetError("%s: %d %s fields, the header has %d" % (
                where, len(fields), "tab-separated" if separator == "\t" else "comma-separated", len(columns)))
        rows.append((where, fields))
    if columns is None:
        raise SheetError("%s: the sample sheet is empty" % path)
    if "files" in columns:
        samples, seen = [], {}
        for where, fields in rows:
            sample = _files_sample(fields, columns, where, folder)
            if sample.name in seen:
                raise SheetError("%s: sample %s is already defined on %s" % (where, sample.name, seen[sample.name]))
            seen[sample.name] = where.rsplit(", ", 1)[1]
            samples.append(sample)
    else:
        samples = _lane_samples(rows, columns, folder)
    if len(samples) < 2:
        raise SheetError("%s: %d sample; a matrix needs at least two" % (path, len(samples)))
    check_mates(samples)
    return samples


def _split(line, separator):
    if separator == "\t":
        return line.split("\t")
    return next(csv.reader([line]))


def check_mates(samples):
    """morvane applies one --mates to both sets of a run, and every two
    samples make a run: so every sample sets the same mates, or none does."""
    first = samples[0]
    for s in samples:
        if s.mates != first.mates:
            raise SheetError("%s: mates of sample %s is %s, but %s for sample %s (%s); the two "
                             "samples of a pair are compared with one --mates, so all samples "
                             "need the same" % (s.line, s.name, s.mates or "empty",
                                                first.mates or "empty", first.name, first.line))


def pairs(samples):
    """Every unordered pair as (set A, set B): the later sample in sheet
    order is set A, compared with the samples before it, so that samples
    appended to the sheet only add pairs and jobs."""
    return [(a, b) for j, a in enumerate(samples) for b in samples[:j]]


class Job:
    """One morvane run: sample a (set A) against the samples bs (the sets B
    of its --b-sets list). Its id is a's name, then, when a's pairs take
    several jobs, "+" and its rank ("+" is in no sample name): it depends
    only on a and the samples before it, so appended samples keep it."""

    def __init__(self, a, bs, name):
        self.a = a
        self.bs = bs
        self.name = name


JOB = re.compile(r"[A-Za-z0-9._-]+(\+[0-9]+)?")


def jobs(samples, partners):
    """The jobs of an all-against-all: each sample against the samples
    before it, at most `partners` of them a job, cut into runs of nearly
    equal length (so that jobs cost about the same). Largest jobs first."""
    out = []
    for j, a in enumerate(samples):
        before = [b.name for b in samples[:j]]
        count = -(-len(before) // partners)
        for c in range(count):
            name = a.name if count == 1 else "%s+%d" % (a.name, c + 1)
            out.append(Job(a.name, before[c * len(before) // count:(c + 1) * len(before) // count], name))
    return sorted(out, key=lambda job: -len(job.bs))


def extract_pairs(config_pairs, samples):
    """The pairs of the `extract` setting, checked against the sheet."""
    names = {s.name for s in samples}
    out = []
    for x, y in config_pairs or []:
        for name in (x, y):
            if name not in names:
                raise SheetError("config: extract names %s, which is no sample of the sheet" % name)
        if x == y:
            raise SheetError("config: extract pairs %s with itself" % x)
        out.append((x, y))
    return out


def set_args(s, mates):
    """The options that every run of the study takes: k, t, the filter,
    the mates, the depth and its seed (depth: the number of reads, or None)."""
    args = ["-k", str(s["k"]), "-t", str(s["t"])]
    for option, key in (("-r", "min_length"), ("-n", "max_n"), ("-e", "min_shannon")):
        if s.get(key) is not None:
            args += [option, str(s[key])]
    if mates:
        args += ["--mates", mates]
    return args


def depth_args(depth, seed):
    if depth is None:
        return []
    return ["--depth", str(depth)] + (["--seed", str(seed)] if seed is not None else [])


def largest(samples):
    """The two samples of most bytes, largest first (the preflight's pair):
    the chance of a false match grows with the sizes of both sets."""
    def size(sample):
        total = 0
        for f in sample.files:
            try:
                total += os.path.getsize(f)
            except OSError:
                pass
        return total
    ordered = sorted(samples, key=lambda s: -size(s))
    return ordered[0], ordered[1]
