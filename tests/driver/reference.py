"""A slow, direct model of a morvane run, for well-formed inputs.

Everything here is written from the rules of the program, not from its code:
records are parsed whole, k-mers are taken as substrings and turned into
their four plane values from scratch, the index is a Python set of
(plane, value) pairs, and the stages stream the reads of each set in file
order. Given the files and the command line, run() returns the exit status,
the standard error text and every file the run writes. The long options are
modelled too: --no-reads drops the read files, --summary adds the object the
summary must hold (on standard output for "-"), --scores the table of
scores, --name-a and --name-b the names of the sets, and under --mates the marks of the files 2j and 2j + 1 of
a set are combined read by read (or / and) wherever marks are applied or
written.
"""

import gzip
import math
import os
import re
import struct

LONG_RULE = "-" * 66 + "\n"
SHORT_RULE = "-" * 43 + "\n"

USAGE = (
    "\nMorvane, version 2.1\n"
    "Usage : ./morvane -a <readsA.fasta>[,readsA.bv] -b <readsB.fastq>[,readsB.bv] [options]\n"
    "Mandatory:\n"
    "\t -a <readsA.fasta>[,readsA.bv]: The sequences to index (MUST be in fasta or fastq format)"
    "      - MANDATORY\n"
    "\t" + " " * 32 + "readsA.bv is the boolean vector of valid reads in readsA.fasta - OPTIONAL\n"
    "\t -b <readsB.fastq>[,readsB.bv]: The sequences to search (MUST be in fasta or fastq format)"
    "     - MANDATORY\n"
    "\t" + " " * 32 + "readsB.bv is the boolean vector of valid reads in readsB.fasta - OPTIONAL\n"
    "Options:\n"
    "\t -l <folder>: folder of the log file, absolute or relative. [default=.]\n"
    "\t -o <folder>: folder of the result files, absolute or relative. [default=that of the first path of -a\n"
    "\t              in byte order]\n"
    "\t -k <value>: Size of k-mers (value of k). [default=32]\n"
    "\t -t <value>: Number of shared k-mers. [default=2]\n"
    "\t -m <value>: Maximum number of reads to use in each files - [default=all]\n"
    "\t -r int\t\t: minimal length a read should have to be kept. [default=64]\n"
    "\t -n int\t\t: maximal number of Ns a read should contain to be kept. [default=any]\n"
    "\t -e float\t: minimal Shannon index a read should have to be kept. [default=0]\n"
    "\t -h: Prints this message and the long options on standard output and exit\n"
    "\t -v: Prints the version number on standard output and exit\n"
)


class Exit(Exception):
    """The process ends: status and the message that ended it."""

    def __init__(self, status, message=""):
        super().__init__(message)
        self.status = status
        self.message = message


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def base_name(path):
    return path.rsplit("/", 1)[-1]


INT_MAX = 2 ** 31 - 1


def whole_option(option, text, low, high):
    """A whole number within [low, high], the whole text and nothing else."""
    body = text[1:] if text.startswith("-") else text
    if body and all("0" <= ch <= "9" for ch in body) and low <= int(text) <= high:
        return int(text)
    raise Exit(1, "Error, %s takes a whole number from %d to %d, not '%s'\n" % (option, low, high, text))


DECIMAL = re.compile(r"-?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?")


def decimal_option(option, text):
    """A decimal number of at least 0, finite in single precision."""
    if DECIMAL.fullmatch(text) and 0 <= float(text) and math.isfinite(f32(float(text))):
        return f32(float(text))
    raise Exit(1, "Error, %s takes a decimal number of at least 0, not '%s'\n" % (option, text))


def fmt_g(x, precision=6):
    if x != x:
        return "nan"
    return "%.*g" % (precision, x)


# ---------------------------------------------------------------- files


def lines_of(content):
    parts = content.split(b"\n")
    if parts[-1] == b"":
        parts.pop()
    return parts


def parse_fasta(content):
    records = []
    for line in lines_of(content):
        if line.startswith(b">"):
            records.append([line, []])
        elif line:
            records[-1][1].append(line)
    return [(b"".join(seq), header + b"\n" + b"".join(l + b"\n" for l in seq)) for header, seq in records]


def parse_fastq(content):
    """Records of a sound FASTQ file: four lines each, empty lines only
    where a header is due; a read of length 0 is a record like any other."""
    lines = lines_of(content)
    records = []
    i = 0
    while True:
        while i < len(lines) and not lines[i]:
            i += 1
        if i == len(lines):
            return records
        record = (lines[i:i + 4] + [b""])[:4]  # a last empty quality line may lack its line feed
        records.append((record[1], b"".join(l + b"\n" for l in record)))
        i += 4


def fastq_by_name(path):
    """The kind of an empty file, which no byte names."""
    if path.endswith(".gz"):
        path = path[:-3]
    return path.endswith(".fq") or path.endswith(".fastq")


class SeqFile:
    def __init__(self, path, content, valid):
        self.path = path
        fastq = content[:1] == b"@" or (not content and fastq_by_name(path))
        self.records = parse_fastq(content) if fastq else parse_fasta(content)
        self.extension = ".fq" if fastq else ".fa"
        self.valid = valid if valid is not None else [True] * len(self.records)


def bv_bytes(comment, bits):
    data = bytearray(len(bits) // 8 + 1)
    for i, bit in enumerate(bits):
        if bit:
            data[i // 8] |= 1 << (i % 8)
    return comment.encode() + b"\n#" + str(len(bits)).encode() + b"\n" + bytes(data)


def bv_bits(raw):
    """Bits of a vector file that the tests wrote themselves."""
    hash_at = raw.index(b"#")
    end = raw.index(b"\n", hash_at)
    size = int(raw[hash_at + 1:end])
    data = raw[end + 1:]
    return [bool(data[i // 8] >> (i % 8) & 1) for i in range(size)]


class ReadSet:
    def __init__(self, cap):
        self.cap = cap
        self.name = ""
        self.paths = []
        self.files = []

    def add(self, path, bvpath, fs, err):
        content = fs.get(path)
        if content is None:
            raise Exit(1, "%s: No such file or directory\n" % path)
        gz = content[:2] == b"\x1f\x8b"
        if gz:
            content = gzip.decompress(content)
        if content[:1] not in (b"@", b">", b""):
            raise Exit(1, "%s: %sneither FASTA nor FASTQ: its %s %r, not '>' or '@'; "
                       "morvane reads FASTA or FASTQ, plain or gzip\n"
                       % (path, "gzip-compressed, but " if gz else "",
                          "content begins with" if gz else "first byte is", chr(content[0])))
        valid = None
        if bvpath:
            valid = bv_bits(fs[bvpath])
        f = SeqFile(path, content, valid)
        if gz:
            f.extension += ".gz"
        if bvpath and len(f.valid) != len(f.records):
            raise Exit(1, "Number of reads in %s and boolean vector size are not equal -> quit\n" % path)
        self.files.append(f)
        self.paths.append(path)
        if bvpath:
            self.name += base_name(path)
        else:
            self.name = base_name(path) if not self.name else self.name + "-" + base_name(path)

    def stream(self):
        """(file index, read position, sequence) of every read a pass sees."""
        for fi, f in enumerate(self.files):
            taken = 0
            for pos, (seq, _) in enumerate(f.records):
                if not f.valid[pos] or not seq:  # a record without sequence is never handed out
                    continue
                if self.cap and taken >= self.cap:
                    break
                taken += 1
                yield fi, pos, seq

    def apply(self, marks):
        for fi, f in enumerate(self.files):
            f.valid = [(fi, pos) in marks for pos in range(len(f.records))]

    def nb_valid(self):
        return sum(sum(f.valid) for f in self.files)

    def listing(self):
        return ", ".join(base_name(p) for p in self.paths)


# ---------------------------------------------------------------- filter


def shown_char(byte):
    named = {13: "\\r", 10: "\\n", 9: "\\t", 0: "\\0"}
    if byte in named:
        return named[byte]
    return chr(byte) if 0x20 <= byte < 0x7f else "\\x%02x" % byte


def shannon_index(seq, where=""):
    counts = {c: 0 for c in "ACGTN"}
    for byte in seq:
        ch = chr(byte).upper() if chr(byte).isascii() else None
        if ch not in counts:
            crlf = (": the file has Windows line ends (CR LF); convert it first, with dos2unix for example"
                    if byte == 13 else "")
            raise Exit(1, "Error in Shannon index. Unknown char '%s'%s. Must be A, C, G, T or N%s.\n"
                       % (shown_char(byte), where, crlf))
        counts[ch] += 1
    total = f32(len(seq))
    h = 0.0
    for c in "ACGTN":
        p = f32(f32(min(counts[c], 1 << 24)) / total)
        if p != 0:
            h = f32(p * math.log(p) / 0.6931471805599453 + h)
    return abs(h)


def filter_set(rset, min_length, max_n, min_shannon, mates=None):
    marks = set()
    for fi, pos, seq in rset.stream():
        if len(seq) < min_length:  # a negative min_length widens to a huge unsigned value
            continue
        if min_length < 0:
            continue
        if seq.count(b"N") + seq.count(b"n") > max_n:
            continue
        if not shannon_index(seq, " in %s, record %d" % (rset.paths[fi], pos + 1)) >= min_shannon:
            continue
        marks.add((fi, pos))
    marks = paired(rset, marks, mates)
    rset.apply(marks)
    return len(marks)


# ---------------------------------------------------------------- k-mers

FORWARD = {"C": (0, 1, 1, 1), "G": (1, 0, 1, 1), "T": (1, 1, 0, 1)}
COMPLEMENT = {"A": (1, 1, 0, 1), "C": (1, 0, 1, 1), "G": (0, 1, 1, 1)}
NONE = (0, 0, 0, 0)


def forward_planes(window):
    """Plane values of a window: the first base is the high bit."""
    k = len(window)
    return tuple(sum(FORWARD.get(chr(b).upper(), NONE)[p] << (k - 1 - i) for i, b in enumerate(window))
                 for p in range(4))


def reverse_planes(window):
    """Plane values of the reverse complement: the first base is bit 0."""
    return tuple(sum(COMPLEMENT.get(chr(b).upper(), NONE)[p] << i for i, b in enumerate(window))
                 for p in range(4))


_window_cache = {}


def windows_of(seq, k):
    """For each end position, the window ending there (None if it spans an N)."""
    key = (seq, k)
    if key not in _window_cache:
        out = []
        for end in range(len(seq)):
            window = seq[end - k + 1:end + 1] if end >= k - 1 else None
            if window is None or b"N" in window or b"n" in window:
                out.append(None)
            else:
                out.append((forward_planes(window), reverse_planes(window)))
        _window_cache[key] = out
    return _window_cache[key]


def present(index, planes):
    return all((p, planes[p]) in index for p in range(4))


def hits_reach(seq, k, index, min_hits, strand):
    """The non-overlapping scan: after every hit the next window starts afresh."""
    hits = 0
    filled = 0
    wins = windows_of(seq, k)
    for end, byte in enumerate(seq):
        if byte in b"Nn":
            filled = 0
            continue
        filled += 1
        if filled >= k and present(index, wins[end][strand]):
            hits += 1
            if hits >= min_hits:
                return True
            filled = 0
    return False


def compare(indexed, queried, k, min_hits, max_kmers, err, passes=None, short_label=None):
    """short_label: the queried set's label, for the warning about its
    reads too short to be found (written when a batch searched them)."""
    limit = max_kmers if max_kmers else float("inf")  # 0: the whole set in one batch
    marks = set()
    indexed_reads = [seq for _, _, seq in indexed.stream()]
    queried_reads = list(queried.stream())
    reads_indexed = searched = 0
    i = 0
    while i < len(indexed_reads):
        index = set()
        inserted = 0
        while i < len(indexed_reads) and inserted < limit:
            for w in windows_of(indexed_reads[i], k):
                if w is not None:
                    index.update((p, w[0][p]) for p in range(4))
                    inserted += 1
            i += 1
            reads_indexed += 1
        if inserted == limit:
            err.append("Max\n")
        searched = 0
        for fi, pos, seq in queried_reads:
            searched += 1
            if (fi, pos) in marks:
                continue
            if hits_reach(seq, k, index, min_hits, 0) or hits_reach(seq, k, index, min_hits, 1):
                marks.add((fi, pos))
    err.append("[%d reads indexed, %d reads searched, %d reads shared]\n" % (reads_indexed, searched, len(marks)))
    if passes is not None:
        passes.append({"indexed": reads_indexed, "searched": searched, "shared": len(marks), "index_fill": None,
                       "false_match": None})
    err.append("Index time: T s\nQuery time: T s\nTotal time: T s\n")
    too_short = sum(1 for _, _, seq in queried_reads if len(seq) < min_hits * k)
    if short_label and indexed_reads and too_short:
        err.append("Warning: %d of the %d reads of set %s are shorter than %d bases, the %d non-overlapping k-mers "
                   "of %d (-t, -k) a read needs to be found: they can never be found\n"
                   % (too_short, len(queried_reads), short_label, min_hits * k, min_hits, k))
    return marks


def no_valid_read(s, label, rset, before):
    text = "set %s ({%s})" % (label, rset.listing())
    if before == 0:
        return "Error, %s holds no read: nothing can be compared\n" % text
    max_n = "any" if s["max_n"] == 2147483647 else str(s["max_n"])
    return ("Error, no read of %s passes the read filter (minimal length -r %d, maximal N -n %s, minimal Shannon "
            "index -e %s): none of its %d reads is left to compare\n"
            % (text, s["min_length"], max_n, fmt_g(s["min_shannon"]), before))


# ---------------------------------------------------------------- the run


def check_findable(s, label, rset):
    """A set whose streamed reads are all shorter than t * k is refused,
    unless --run-anyway."""
    needed = s["min_hits"] * s["k"]
    lengths = [len(seq) for _, _, seq in rset.stream()]
    if s["run_anyway"] or max(lengths) >= needed:
        return
    raise Exit(1, "Error, no read of set %s ({%s}) can ever be found: its %d valid reads are all shorter than %d "
               "bases, the %d non-overlapping k-mers of %d (-t, -k) a read needs to be found (--run-anyway runs "
               "it all the same)\n" % (label, rset.listing(), len(lengths), needed, s["min_hits"], s["k"]))


def parse_command_line(args, err):
    s = dict(files_a={}, files_b={}, log_dir="", output_dir="", k=32, min_hits=2, max_reads=0,
             min_length=64, max_n=2147483647, min_shannon=0.0, max_kmers=500000000,
             threads=None, summary=None, reads=True, mates=None, progress=True,
             compression_level=4, name_a=None, name_b=None, scores=None, batch_kmers=None,
             run_anyway=False)
    i = 0
    while i < len(args):
        opt = args[i]
        if opt.startswith("--"):
            i = parse_long_option(s, args, i)
            continue
        if opt in ("-a", "-b", "-l", "-o", "-k", "-t", "-m", "-r", "-n", "-e"):
            if i + 1 >= len(args):
                raise Exit(1, "Error, flag %s needs an argument\n%s" % (opt, USAGE))
            val = args[i + 1]
            i += 2
            if opt in ("-a", "-b"):
                path, _, bvpath = val.partition(",")
                side = "A" if opt == "-a" else "B"
                err.append("file %s: %s\n" % (side, path))
                if path in s["files_" + side.lower()]:
                    raise Exit(1, "Error, input file %s is given twice for set %s; give each file once\n" % (path, side))
                s["files_" + side.lower()][path] = bvpath
            elif opt == "-l":
                s["log_dir"] = val
            elif opt == "-o":
                s["output_dir"] = val
            elif opt == "-k":
                s["k"] = whole_option(opt, val, 4, 64)
                value = 1e9 / 2.0 ** (33 - s["k"])
                s["max_kmers"] = int(value) if value < 2.0 ** 64 else 2 ** 64 - 1
                err.append("k-mer size (-k) = %d\n" % s["k"])
            elif opt == "-t":
                s["min_hits"] = whole_option(opt, val, 1, INT_MAX)
                err.append("min hits (-t) = %d\n" % s["min_hits"])
            elif opt == "-m":
                s["max_reads"] = 2 ** 64 - 1 if val == "-1" else whole_option(opt, val, 0, INT_MAX)
                err.append("max reads (-m) = %d\n" % s["max_reads"])
            elif opt == "-r":
                s["min_length"] = whole_option(opt, val, 0, INT_MAX)
            elif opt == "-n":
                s["max_n"] = whole_option(opt, val, 0, INT_MAX)
            elif opt == "-e":
                s["min_shannon"] = decimal_option(opt, val)
        elif opt == "-z":
            i += 1
        elif opt == "-h":
            raise Printed(USAGE + HELP_EXTRA)
        elif opt == "-v":
            raise Printed("morvane 2.1\n")
        else:
            raise Exit(1, "Unknown option %s\n%s" % (opt, USAGE))
    if s["batch_kmers"] is not None:
        s["max_kmers"] = s["batch_kmers"]
    if not s["files_a"]:
        raise Exit(1, "No file specified with -a\n" + USAGE)
    if not s["files_b"]:
        raise Exit(1, "No file specified with -b\n" + USAGE)
    if s["summary"] == "-" and s["scores"] == "-":
        raise Exit(1, "Error, --summary - and --scores - would both write on standard output\n")
    return s


HELP_EXTRA = (
    "Long options:\n"
    "\t --threads N\t\t: number of threads. [default=the cores available]\n"
    "\t --summary FILE\t\t: write a JSON summary of the run to FILE ('-': standard output)\n"
    "\t --scores FILE\t\t: write the scores to FILE ('-': standard output), tab-separated:\n"
    "\t\t\t\t  set_a set_b score valid_a kept_a valid_b kept_b, one line per pair\n"
    "\t --name-a NAME\t\t: the name of set A in result names, the log and the summary\n"
    "\t --name-b NAME\t\t: the same for set B (default: the set's file names joined by '-');\n"
    "\t\t\t\t  1 to 100 letters, digits, '.', '_' or '-' (no '.' first)\n"
    "\t --no-reads\t\t: write no read files (vector files, log, report and summary only)\n"
    "\t --mates either|both\t: the files of each set pair up as mates in path order (1st with 2nd, ...);\n"
    "\t\t\t\t  a pair is kept if either mate / both mates are found\n"
    "\t --no-progress\t\t: no progress line on a terminal\n"
    "\t --compression-level N\t: level of the compressed read files, 1 (fastest) to 12 (smallest). [default=4]\n"
    "\t --batch-kmers N\t: k-mers indexed per batch, 0 for the whole set in one batch.\n"
    "\t\t\t\t  [default=10^9 x 2^(k-33), 500000000 for k=32]; fewer batches are faster\n"
    "\t\t\t\t  on large sets but change the reads found\n"
    "\t --b-sets FILE\t\t: compare set A with each set B listed in FILE, one per line:\n"
    "\t\t\t\t  OUTPUT_DIR<TAB>LOG_DIR<TAB>SUMMARY<TAB>FILE[,bv][<TAB>FILE[,bv]...]\n"
    "\t\t\t\t  (empty folders and summary: as without -o, -l, --summary);\n"
    "\t\t\t\t  a field ,name=NAME among the files names that set B (as --name-b);\n"
    "\t\t\t\t  a field ,report=PATH writes that pair's report to PATH as well;\n"
    "\t\t\t\t  each pair gives what a run with that -b, -o, -l, --summary gives\n"
    "\t --depth N|smaller\t: compare a seeded random sample of N valid reads of each set (after the\n"
    "\t\t\t\t  filter; mates as pairs), or of as many as the smaller set of the pair holds\n"
    "\t --seed S\t\t: the seed of that sample, 0 to 18446744073709551615. [default=1]\n"
    "\t --run-anyway\t\t: run even when the run is predicted to mislead (a set whose valid reads\n"
    "\t\t\t\t  are all shorter than t x k bases, so none can be found; a score predicted to\n"
    "\t\t\t\t  hold over 1.3 points of chance matches): warn instead\n"
    "\t --plan\t\t\t: print on standard output, as JSON, the memory a run of these -k, --threads\n"
    "\t\t\t\t  reserves (\"mem_mb\": the MiB to grant it), read no file, and exit\n"
    "\t --extract\t\t: write the reads that each -a FILE,VECTOR marks, as a run writes its read\n"
    "\t\t\t\t  files, in -o (default: as a run's), named after VECTOR less .bv, and exit\n"
    "\t --check\t\t: open and count the inputs, predict the chance part of the score (one\n"
    "\t\t\t\t  line on standard error, JSON on standard output) and exit: status 1 when\n"
    "\t\t\t\t  the run would be refused (over 1.3 points), with the k that brings it under 1\n"
    "\t --help\t\t\t: as -h\n"
    "\t --version\t\t: as -v\n"
    "-t is the number of shared k-mers, --threads the number of threads.\n"
)


class Printed(Exit):
    """--help and --version: text on standard output, status 0."""

    def __init__(self, text):
        super().__init__(0)
        self.text = text


def parse_long_option(s, args, i):
    """The long option at args[i]; returns the index after it."""
    name, equals, value = args[i].partition("=")
    if name not in ("--threads", "--summary", "--mates", "--compression-level", "--name-a", "--name-b",
                    "--scores", "--batch-kmers"):
        if equals:
            raise Exit(1, "Unknown option %s\n%s" % (args[i], USAGE))
        if name == "--help":
            raise Printed(USAGE + HELP_EXTRA)
        if name == "--version":
            raise Printed("morvane 2.1\n")
        if name == "--no-reads":
            s["reads"] = False
        elif name == "--no-progress":
            s["progress"] = False
        elif name == "--run-anyway":
            s["run_anyway"] = True
        else:
            raise Exit(1, "Unknown option %s\n%s" % (args[i], USAGE))
        return i + 1
    if not equals:
        if i + 1 >= len(args):
            raise Exit(1, "Error, flag %s needs an argument\n%s" % (name, USAGE))
        i += 1
        value = args[i]
    if name == "--threads":
        s["threads"] = whole_option(name, value, 1, 1024)
    elif name == "--compression-level":
        s["compression_level"] = whole_option(name, value, 1, 12)
    elif name == "--batch-kmers":
        s["batch_kmers"] = whole_option(name, value, 0, 2 ** 63 - 1)
    elif name == "--mates":
        if value not in ("either", "both"):
            raise Exit(1, "Error, --mates takes either or both, not '%s'\n" % value)
        s["mates"] = value
    elif name in ("--name-a", "--name-b"):
        if not (1 <= len(value) <= 100 and all(c.isascii() and (c.isalnum() or c in "._-") for c in value)
                and value[0] != "."):
            shown = "".join(c if " " <= c < "\x7f" else "?" * len(c.encode()) for c in value)
            raise Exit(1, "Error, %s takes 1 to 100 letters, digits, '.', '_' or '-' (no '.' first), not '%s'\n"
                       % (name, shown))
        s[name[2:].replace("-", "_")] = value
    else:
        if not value:
            raise Exit(1, "Error, %s needs a file name\n" % name)
        s[name[2:]] = value
    return i + 1


# ---------------------------------------------------------------- mates


def check_mates(rset, label):
    """Mates pair up in the order the set holds its files."""
    if len(rset.files) % 2:
        raise Exit(1, "Error, --mates needs an even number of files in read set %s, not %d: %s\n"
                   % (label, len(rset.files), ", ".join(rset.paths)))
    for j in range(0, len(rset.files), 2):
        one, two = rset.files[j], rset.files[j + 1]
        if len(one.records) != len(two.records):
            raise Exit(1, "Error, mates %s and %s hold %d and %d records\n"
                       % (one.path, two.path, len(one.records), len(two.records)))
        if one.valid != two.valid:
            raise Exit(1, "Error, mates %s and %s have different valid reads in their boolean vector files\n"
                       % (one.path, two.path))
        for record, ((_, x), (_, y), ok) in enumerate(zip(one.records, two.records, one.valid)):
            if ok and mate_name(x) != mate_name(y):
                raise Exit(1, "Error, mates %s and %s differ at record %d: read names '%s' and '%s' (the files of "
                           "a set pair up in path order, 1st with 2nd, 3rd with 4th, ...)\n"
                           % (one.path, two.path, record + 1, mate_name(x).decode("latin-1"),
                              mate_name(y).decode("latin-1")))


def mate_name(record):
    """The first word of the header, less a trailing /1, /2, .1 or .2."""
    name = re.split(rb"[ \t\r\n]", record, maxsplit=1)[0][1:]
    return name[:-2] if name[-2:] in (b"/1", b"/2", b".1", b".2") else name


def paired(rset, marks, rule):
    """The marks with each pair's two bits combined and set on both mates."""
    if rule is None:
        return marks
    out = set()
    for j in range(0, len(rset.files), 2):
        for pos in range(len(rset.files[j].records)):
            first, second = (j, pos) in marks, (j + 1, pos) in marks
            if (first or second) if rule == "either" else (first and second):
                out.update({(j, pos), (j + 1, pos)})
    return out


# ---------------------------------------------------------------- summary


def file_summary(f, bvpath):
    return {"path": f.path, "restriction": bvpath or None, "reads": len(f.records),
            "valid_after_filter": None, "kept": None, "written": None}


def fill_kept(summary, rset, marks):
    for fi, f in enumerate(rset.files):
        summary["files"][fi]["kept"] = sum((fi, p) in marks for p in range(len(f.records)))
    summary["kept"] = len(marks)


def byte_sorted(d):
    return sorted(d.items(), key=lambda kv: kv[0].encode())


def run(args, fs, existing_dirs=("",)):
    """Runs the model. fs maps cwd-relative paths to the bytes of the input
    files; existing_dirs lists the folders that exist ("" is the cwd).
    Returns (status, stderr text with timings as T, written files). The
    summary file, when asked for, is written as the object it must hold,
    with "threads", "wall_seconds" and "cpu_seconds" set to None when they
    depend on the machine."""
    status, err, _, written = run_with_output(args, fs, existing_dirs)
    return status, err, written


def run_with_output(args, fs, existing_dirs=("",)):
    """As run, with the text on standard output as third value (the
    summary's object when the summary goes there)."""
    err = []
    written = {}
    out = []
    try:
        run_stages(parse_command_line(args, err), fs, existing_dirs, err, written, out)
        # The summary on standard output is the object it must hold.
        if len(out) == 1 and isinstance(out[0], dict):
            return 0, "".join(err), out[0], written
        return 0, "".join(err), "".join(out), written
    except Printed as e:
        return 0, "".join(err), e.text, written
    except Exit as e:
        err.append(e.message)
        return e.status, "".join(err), "", written


def check_summary_path(s, fs, existing_dirs):
    for what in ("summary", "scores"):
        path = s[what]
        if path is None or path == "-":
            continue
        norm = os.path.normpath(path)
        if norm in [os.path.normpath(d or ".") for d in existing_dirs]:
            raise Exit(1, "Error, %s file %s is a folder\n" % (what, path))
        inputs = [os.path.normpath(p) for files in (s["files_a"], s["files_b"]) for kv in files.items() for p in kv
                  if p]
        if norm in inputs and norm in [os.path.normpath(p) for p in fs]:
            raise Exit(1, "Error, %s file %s is an input of the run\n" % (what, path))
        folder = os.path.dirname(norm)
        if os.path.normpath(folder or ".") in [os.path.normpath(p) for p in fs]:
            raise Exit(1, "Error, cannot write %s file %s: Not a directory\n" % (what, path))
        if os.path.normpath(folder or ".") not in [os.path.normpath(d or ".") for d in existing_dirs]:
            raise Exit(1, "Error, cannot write %s file %s: No such file or directory\n" % (what, path))


def run_stages(s, fs, existing_dirs, err, written, stdout):
    check_summary_path(s, fs, existing_dirs)
    cap = s["max_reads"]
    mates = s["mates"]
    a, b = ReadSet(cap), ReadSet(cap)
    for path, bvpath in byte_sorted(s["files_a"]):
        a.add(path, bvpath, fs, err)
    for path, bvpath in byte_sorted(s["files_b"]):
        b.add(path, bvpath, fs, err)
    if not a.files:
        raise Exit(1, "No usable file in read set A\n")
    if not b.files:
        raise Exit(1, "No usable file in read set B\n")
    if mates:
        check_mates(a, "A")
        check_mates(b, "B")
    a.name = s["name_a"] or a.name
    b.name = s["name_b"] or b.name
    summary = {"set_a": {"name": a.name, "files": [file_summary(f, s["files_a"][f.path]) for f in a.files]},
               "set_b": {"name": b.name, "files": [file_summary(f, s["files_b"][f.path]) for f in b.files]},
               "passes": []}

    log_dir = s["log_dir"] or "."
    log_path = "%s/%s_VS_%s.log" % (log_dir, a.name, b.name)
    if os.path.normpath(log_dir) not in [os.path.normpath(d or ".") for d in existing_dirs]:
        raise Exit(1, "Error: log folder %s: No such file or directory\n" % (log_path.rsplit("/", 1)[0] or "/"))
    out = s["output_dir"]
    if not out:
        smallest = byte_sorted(s["files_a"])[0][0]
        out = smallest.rsplit("/", 1)[0] if "/" in smallest else "."
    k, t, maxk = s["k"], s["min_hits"], s["max_kmers"]
    gb = f32(f32(2.0 ** (k - 1)) * 2.0 ** -30)
    log = ("Quillon 2.0\n"
           "Two reads are similar if they share at least %d k-mers of %d nucleotides\n"
           "Parameters: t=%d -- k=%d (using %s Gb), Max kmers in BDS=%d \n"
           "Total number of reads in %s: %d\n"
           % (t, k, t, k, fmt_g(gb, 5), maxk, b.name, b.nb_valid()))

    la, lb = a.listing(), b.listing()
    err.append("\n" + LONG_RULE + "filter reads\n" + LONG_RULE)
    err.append("Filter reads from A : ")
    before_a = sum(1 for _ in a.stream())
    err.append("%d valid reads\n" % filter_set(a, s["min_length"], s["max_n"], s["min_shannon"], mates))
    if a.nb_valid() == 0:
        raise Exit(1, no_valid_read(s, "A", a, before_a))
    check_findable(s, "A", a)
    err.append("Filter reads from B : ")
    before_b = sum(1 for _ in b.stream())
    err.append("%d valid reads\n" % filter_set(b, s["min_length"], s["max_n"], s["min_shannon"], mates))
    err.append("Filter time: T s\n")
    if b.nb_valid() == 0:
        raise Exit(1, no_valid_read(s, "B", b, before_b))
    check_findable(s, "B", b)
    valid_a, valid_b = a.nb_valid(), b.nb_valid()
    for key, rset in (("set_a", a), ("set_b", b)):
        for fi, f in enumerate(rset.files):
            summary[key]["files"][fi]["valid_after_filter"] = sum(f.valid)
        summary[key]["valid_after_filter"] = rset.nb_valid()

    err.append(LONG_RULE + "finding reads from {%s} present in raw {%s}\n" % (lb, la) + LONG_RULE)
    b.apply(paired(b, compare(a, b, k, t, maxk, err, summary["passes"], "B"), mates))

    err.append(LONG_RULE + "finding reads from {%s} present in [reads from {%s} present in raw {%s}]\n"
               % (la, lb, la) + LONG_RULE)
    marks2 = paired(a, compare(b, a, k, t, maxk, err, summary["passes"], "A"), mates)
    for fi, f in enumerate(a.files):
        written["%s/%s_in_%s.bv" % (out, base_name(f.path), b.name)] = bv_bytes(
            "%s in %s" % (f.path, b.name), [(fi, p) in marks2 for p in range(len(f.records))])
    fill_kept(summary["set_a"], a, marks2)
    a.apply(marks2)

    err.append(LONG_RULE + "finding [reads from {%s} present in raw {%s}] present in [reads from {%s} "
               "present in [reads from {%s} present in raw {%s}]]\n" % (lb, la, la, lb, la) + LONG_RULE)
    marks3 = paired(b, compare(a, b, k, t, maxk, err, summary["passes"]), mates)
    for fi, f in enumerate(b.files):
        written["%s/%s_in_%s.bv" % (out, base_name(f.path), a.name)] = bv_bytes(
            "%s in %s" % (f.path, a.name), [(fi, p) in marks3 for p in range(len(f.records))])
    fill_kept(summary["set_b"], b, marks3)

    err.append("\n" + SHORT_RULE + "COMPUTATION DONE FOR {%s} VS {%s}\nWriting result files (may be long)\n"
               % (la, lb))
    if s["reads"]:
        for key, rset, other in (("set_a", a, b), ("set_b", b, a)):
            for fi, f in enumerate(rset.files):
                text = b"".join(data for (seq, data), ok in zip(f.records, f.valid) if ok)
                written["%s/%s_in_%s%s" % (out, base_name(f.path), other.name, f.extension)] = text
                summary[key]["files"][fi]["written"] = sum(f.valid)
    # The log appears once the results before it are written.
    written[log_path] = log.encode()
    err.append("Results are in\n")
    for path, _ in byte_sorted(s["files_a"]):
        err.append("\t%s/%s_in_%s\n" % (out, base_name(path), b.name))
    err.append("and\n")
    for path, _ in byte_sorted(s["files_b"]):
        err.append("\t%s/%s_in_%s\n" % (out, base_name(path), a.name))
    err.append("\nLog file is in\n\t%s\n" % log_path)
    err.append(SHORT_RULE + "Total time: T s\n")
    total = valid_a + valid_b
    score = (len(marks2) + len(marks3)) * 100.0 / total if total else float("nan")
    err.append("Similarity score between {%s} and {%s}: %s%%\n\n" % (lb, la, fmt_g(score)))
    if s["summary"] == "-":
        stdout.append(summary_object(s, summary, fmt_g(score), out, log_path))
    elif s["summary"] is not None:
        written[s["summary"]] = summary_object(s, summary, fmt_g(score), out, log_path)
    if s["scores"] is not None:
        table = SCORES_HEADER + "%s\t%s\t%s\t%d\t%d\t%d\t%d\n" % (
            a.name, b.name, fmt_g(score), valid_a, len(marks2), valid_b, len(marks3))
        if s["scores"] == "-":
            stdout.append(table)
        else:
            written[s["scores"]] = table.encode()


SCORES_HEADER = "set_a\tset_b\tscore\tvalid_a\tkept_a\tvalid_b\tkept_b\n"


def summary_object(s, parts, score_text, out, log_path):
    return {
        "version": "2.1", "k": s["k"], "t": s["min_hits"], "threads": s["threads"],
        "max_kmers_in_bds": s["max_kmers"], "max_reads": s["max_reads"] if 0 < s["max_reads"] < 2 ** 64 - 1 else None,
        "filter": {"min_length": s["min_length"], "max_n": s["max_n"], "min_shannon": s["min_shannon"]},
        "mates": s["mates"], "compression_level": s["compression_level"],
        "bitmap_bytes": 2 ** (s["k"] - 1), "set_a": parts["set_a"], "set_b": parts["set_b"], "passes": parts["passes"],
        "score": None if score_text == "nan" else float(score_text),
        "output_dir": out, "log": log_path, "wall_seconds": None, "cpu_seconds": None,
    }
