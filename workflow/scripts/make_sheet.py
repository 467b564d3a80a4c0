#!/usr/bin/env python3
"""Writes the sample sheet of a folder of read files on standard output.

Usage: make_sheet.py [--mates either|both] FOLDER... > samples.tsv

Finds the FASTA and FASTQ files under each FOLDER (.fastq, .fq, .fasta,
.fa, .fna, plain or .gz; hidden files and folders skipped) and groups them
by name into samples, lanes and mates:

  NAME_S1_L001_R1_001.fastq.gz   sample NAME, lane L001, first mate
  NAME_S1_R2_001.fastq.gz        sample NAME, second mate (no lane)
  NAME_R1.fq.gz, NAME_2.fq       sample NAME, first or second mate
  NAME.fa                        sample NAME, one file

The sheet has one row per lane: the columns sample, lane, fastq_1, fastq_2
(empty for reads that are not paired), and mates when --mates is given.
Paths are absolute. Samples come in byte order of their names, lanes in
byte order of their labels. A name that is no plain identifier has its
other characters turned into '_'. Refused, with the files named: two files
of one sample, lane and mate; a first mate without its second (or the
reverse); a sample of paired and unpaired files; no file found.
"""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sheet  # noqa: E402

READS = re.compile(r"\.(fastq|fq|fasta|fa|fna)(\.gz)?$", re.I)


class FolderError(Exception):
    """A fault of the files found, as one line of text."""


def find(folders):
    out = []
    for folder in folders:
        if not os.path.isdir(folder):
            raise FolderError("%s is not a folder" % folder)
        for top, dirs, files in os.walk(folder):
            dirs[:] = sorted(d for d in dirs if not d.startswith("."))
            out += [os.path.abspath(os.path.join(top, f)) for f in sorted(files)
                    if READS.search(f) and not f.startswith(".")]
    if not out:
        raise FolderError("no FASTA or FASTQ file under %s" % ", ".join(folders))
    return out


def plain(name):
    name = re.sub(r"[^A-Za-z0-9._-]+", "_", name)[:sheet.MAX_NAME]
    return name if sheet.is_identifier(name) else "sample"


def group(paths):
    """{sample: {lane: {mate: path}}}, mate 0 for a file that is not paired."""
    samples = {}
    for path in paths:
        name, lane, mate = sheet.parse_name(path)
        lanes = samples.setdefault(plain(name), {})
        mates = lanes.setdefault("L" + lane if lane else "", {})
        mate = mate or 0
        if mate in mates:
            raise FolderError("%s and %s are both sample %s%s%s" % (
                mates[mate], path, plain(name), ", lane " + lane if lane else "",
                ", mate %d" % mate if mate else ""))
        mates[mate] = path
    for name, lanes in samples.items():
        kinds = set()
        for lane, mates in lanes.items():
            if set(mates) in ({1}, {2}):
                (mate, path), = mates.items()
                raise FolderError("%s is mate %d of sample %s, whose mate %d is missing"
                                  % (path, mate, name, 3 - mate))
            if 0 in mates and len(mates) > 1:
                raise FolderError("%s is sample %s unpaired, beside its mates %s"
                                  % (mates[0], name, ", ".join(mates[m] for m in sorted(mates) if m)))
            kinds.add(0 in mates)
        if len(kinds) > 1:
            raise FolderError("sample %s has paired and unpaired files" % name)
    return samples


def rows(samples):
    out = []
    for name in sorted(samples, key=str.encode):
        lanes = samples[name]
        for lane in sorted(lanes, key=str.encode):
            mates = lanes[lane]
            if 0 in mates:
                out.append((name, lane or "1", mates[0], ""))
            else:
                out.append((name, lane or "1", mates[1], mates[2]))
    return out


def sheet_text(rows, mates):
    header = ["sample", "lane", "fastq_1", "fastq_2"] + (["mates"] if mates else [])
    lines = ["\t".join(header)]
    for row in rows:
        for field in row:
            if "\t" in field or "\n" in field or "," in field:
                raise FolderError("%r holds a tab, a line feed or a comma, which a sheet cannot hold" % field)
        lines.append("\t".join(list(row) + ([mates] if mates else [])))
    return "\n".join(lines) + "\n"


def main(argv):
    args = argv[1:]
    mates = ""
    if args[:1] == ["--mates"] and len(args) > 1:
        mates, args = args[1], args[2:]
        if mates not in sheet.MATES:
            sys.stderr.write("make_sheet: --mates takes either or both, not %r\n" % mates)
            return 2
    if not args or any(a.startswith("-") for a in args):
        sys.stderr.write("Usage: make_sheet.py [--mates either|both] FOLDER... > samples.tsv\n")
        return 2
    try:
        text = sheet_text(rows(group(find(args))), mates)
    except FolderError as e:
        sys.stderr.write("make_sheet: %s\n" % e)
        return 1
    sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
