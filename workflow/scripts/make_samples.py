#!/usr/bin/env python3
"""Writes small samples of reads drawn from a few random genomes, and their
sample sheet, the same bytes on every run (fixed seed, gzip without a time
stamp).

Usage: make_samples.py OUTDIR [example|test|mates]

Samples that draw on the same genomes share reads, so their matrix shows
clusters. `example` (the default) writes six samples in two groups, a gut
group on genomes 0 to 2 and a soil group on genomes 3 to 5, with one sample
of two files, one of them named with a space; `test` writes four tiny
samples. OUTDIR/samples.tsv lists them with paths relative to OUTDIR.
"""

import gzip
import os
import random
import sys

READ_LENGTH = 150
COMPLEMENT = str.maketrans("ACGT", "TGCA")

# name -> files: (file name, genomes drawn on, number of reads)
EXAMPLE = [
    ("gut1", [("gut1.fa", [0, 1], 300)]),
    ("gut2", [("gut2_1.fq", [0, 1, 2], 200), ("gut2 part 2.fq", [0, 1, 2], 150)]),
    ("gut3", [("gut3.fq.gz", [1, 2], 300)]),
    ("soil1", [("soil1.fa", [3, 4], 300)]),
    ("soil2", [("soil2.fq.gz", [3, 4, 5], 300)]),
    ("sea.1", [("sea.1.fa", [5, 2], 300)]),
]
TEST = [
    ("s1", [("s1.fa", [0, 1], 120)]),
    ("s2", [("s2 with space.fq", [0, 1], 80), ("s2b.fq.gz", [0], 40)]),
    ("s3", [("s3.fa", [2, 3], 120)]),
    ("s4", [("s4.fq.gz", [1, 3], 120)]),
]
# Mates: the two files of a sample hold the same number of reads.
MATES = [
    ("m1", [("m1_1.fq", [0, 1], 60), ("m1_2.fq", [0, 1], 60)]),
    ("m2", [("m2_2.fq.gz", [0], 60), ("m2_1.fq.gz", [0], 60)]),
    ("m3", [("m3_1.fa", [1, 2], 60), ("m3_2.fa", [1, 2], 60)]),
]
KINDS = {"example": (EXAMPLE, 6, 20240611), "test": (TEST, 4, 20240612), "mates": (MATES, 3, 20240613)}


def genome_reads(rng, genomes, ids, count):
    reads = []
    for _ in range(count):
        genome = genomes[rng.choice(ids)]
        start = rng.randint(0, len(genome) - READ_LENGTH)
        read = list(genome[start:start + READ_LENGTH])
        for _ in range(rng.randint(0, 3)):
            read[rng.randrange(READ_LENGTH)] = rng.choice("ACGT")
        read = "".join(read)
        reads.append(read[::-1].translate(COMPLEMENT) if rng.random() < 0.5 else read)
    return reads


def encode(rng, stem, name, reads):
    if ".fq" in name:
        return "".join("@%s_%d\n%s\n+\n%s\n" % (stem, i, r, "".join(rng.choice("?@ABCDEFGHI") for _ in r))
                       for i, r in enumerate(reads)).encode()
    return "".join(">%s_%d\n%s\n" % (stem, i, r) for i, r in enumerate(reads)).encode()


def write(outdir, kind="example"):
    samples, n_genomes, seed = KINDS[kind]
    mates = "\tmates" if kind == "mates" else ""
    rng = random.Random(seed)
    genomes = ["".join(rng.choice("ACGT") for _ in range(rng.randint(3000, 5000)))
               for _ in range(n_genomes)]
    os.makedirs(outdir, exist_ok=True)
    rows = ["sample\tfiles" + mates]
    for sample, files in samples:
        for name, ids, count in files:
            data = encode(rng, sample, name, genome_reads(rng, genomes, ids, count))
            if name.endswith(".gz"):
                data = gzip.compress(data, compresslevel=6, mtime=0)
            with open(os.path.join(outdir, name), "wb") as f:
                f.write(data)
        rows.append("%s\t%s%s" % (sample, ";".join(name for name, _, _ in files), mates and "\tboth"))
    with open(os.path.join(outdir, "samples.tsv"), "w") as f:
        f.write("\n".join(rows) + "\n")
    return [sample for sample, _ in samples]


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3) or (len(sys.argv) == 3 and sys.argv[2] not in KINDS):
        sys.stderr.write(__doc__.split("\n\n")[1] + "\n")
        sys.exit(2)
    names = write(sys.argv[1], sys.argv[2] if len(sys.argv) == 3 else "example")
    print("wrote %d samples and %s" % (len(names), os.path.join(sys.argv[1], "samples.tsv")))
