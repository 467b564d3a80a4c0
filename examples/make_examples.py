#!/usr/bin/env python3
"""Writes the example read sets under examples/reads/, the same bytes on
every run (fixed seed, gzip without a time stamp).

Five random genomes of a few kilobases; set A samples genomes 0, 1 and 2,
set B genomes 1, 2 and 3 (genome 4 is never sampled), so the sets share
the reads of genomes 1 and 2. Reads are 150 bases from either strand with a
few substitutions; a few hold N (some only N) and a few have low
complexity. Set A is a1.fq and a2.fq; set B is b1.fq.gz and b2.fq.
"""

import gzip
import os
import random

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "reads")
READ_LENGTH = 150
COMPLEMENT = str.maketrans("ACGT", "TGCA")


def main():
    rng = random.Random(20240607)
    genomes = ["".join(rng.choice("ACGT") for _ in range(rng.randint(3000, 5000))) for _ in range(5)]

    def genome_read(genome):
        start = rng.randint(0, len(genome) - READ_LENGTH)
        read = list(genome[start:start + READ_LENGTH])
        for _ in range(rng.randint(0, 3)):
            read[rng.randrange(READ_LENGTH)] = rng.choice("ACGT")
        read = "".join(read)
        return read[::-1].translate(COMPLEMENT) if rng.random() < 0.5 else read

    def odd_read():
        kind = rng.randrange(4)
        if kind == 0:
            return "N" * READ_LENGTH
        if kind == 1:  # a genome read with a stretch of N
            read = list(genome_read(rng.choice(genomes)))
            at = rng.randrange(READ_LENGTH - 10)
            read[at:at + 10] = "N" * 10
            return "".join(read)
        unit = rng.choice(["A", "AC", "AGG", "TTAC"])
        return (unit * READ_LENGTH)[:READ_LENGTH]

    def reads_of(genome_ids, count):
        reads = []
        for _ in range(count):
            reads.append(odd_read() if rng.random() < 0.06 else genome_read(genomes[rng.choice(genome_ids)]))
        return reads

    def fastq(name, reads):
        lines = []
        for i, read in enumerate(reads):
            quality = "".join(rng.choice("?@ABCDEFGHI") for _ in read)
            lines.append("@%s_%d\n%s\n+\n%s\n" % (name, i, read, quality))
        return "".join(lines).encode()

    os.makedirs(OUT, exist_ok=True)
    files = {
        "a1.fq": fastq("a1", reads_of([0, 1, 2], 250)),
        "a2.fq": fastq("a2", reads_of([0, 1, 2], 200)),
        "b1.fq.gz": gzip.compress(fastq("b1", reads_of([1, 2, 3], 250)), compresslevel=6, mtime=0),
        "b2.fq": fastq("b2", reads_of([1, 2, 3], 200)),
    }
    for name, data in files.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)
        print("wrote examples/reads/%s (%d bytes)" % (name, len(data)))


if __name__ == "__main__":
    main()
