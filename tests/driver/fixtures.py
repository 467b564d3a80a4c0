"""Fixture writers shared by the end-to-end and fault-injection tests."""

import os
import re


def fasta(reads, width=0, name=b"r%d"):
    """name: the header of read i, as name % i (mates share their names)."""
    out = b""
    for i, r in enumerate(reads):
        out += b">" + name % i + b"\n"
        if width:
            out += b"".join(r[j:j + width] + b"\n" for j in range(0, len(r), width))
        else:
            out += r + b"\n"
    return out


def fastq(reads, name=b"q%d"):
    return b"".join(b"@" + name % i + b"\n%s\n+\n%s\n" % (r, b"I" * len(r)) for i, r in enumerate(reads))


def write_tree(root, files, dirs=()):
    """Creates the folders dirs and the files {relative path: bytes} under root."""
    for d in dirs:
        os.makedirs(os.path.join(root, d), exist_ok=True)
    for path, content in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(content)


COMPLEMENT = bytes.maketrans(b"ACGTacgt", b"TGCAtgca")


def lanes(sample, index, fragments_of_lane, count=2):
    """The files of a sample sequenced on count lanes, two mates each, named
    as a sequencer names them ({folder/}SAMPLE_S<index>_L00<lane>_R<mate>_001.fastq.gz
    is up to the caller's folder): {name: FASTQ text}. fragments_of_lane(lane)
    gives the fragments of a lane; mate 1 holds the first half of each, mate 2
    the reverse complement of the second."""
    files = {}
    for lane in range(1, count + 1):
        fragments = fragments_of_lane(lane)
        for mate in (1, 2):
            part = [f[:len(f) // 2] if mate == 1 else f[len(f) // 2:][::-1].translate(COMPLEMENT) for f in fragments]
            files["%s_S%d_L%03d_R%d_001.fastq.gz" % (sample, index, lane, mate)] = fastq(part)
    return files


# The model does not predict chance matches: the warning of a run predicted
# to hold many, and its refusal, are checked by tests of their own.
CHANCE_WARNING = re.compile(r"Warning: the score of .* may hold [0-9.e+]+ points of chance matches.*\n")
CHANCE_REFUSAL = re.compile(r"Error, the score of .* is predicted to hold ([0-9.e+]+) points of chance matches, "
                            r"over the limit of 1.3 .*--run-anyway to run all the same\n$")


def run_anyway_if_refused(run, args):
    """Runs args with run(args) -> (status, ..., err); a run refused as
    predicted to hold over 1.3 points of chance matches (the small random
    sets of these tests, at small k) is checked to be one, and run again
    with --run-anyway, which the test is about."""
    result = run(args)
    refused = CHANCE_REFUSAL.search(result[-1])
    if result[0] != 1 or not refused:
        return result
    assert float(refused.group(1)) > 1.3, result[-1]
    return run(args + ["--run-anyway"])
