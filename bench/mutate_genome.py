#!/usr/bin/env python3
"""A diverged strain of a genome: each base replaced by another with the
given probability (substitutions only, seeded), as one-line FASTA.

    bench/mutate_genome.py GENOME.fa DIVERGENCE SEED > STRAIN.fa
"""
import random
import sys


def main():
    path, divergence, seed = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
    rng = random.Random(seed)
    other = {b: [c for c in "ACGT" if c != b] for b in "ACGT"}
    out = sys.stdout
    name, seq = None, []

    def flush():
        if name is None:
            return
        s = list("".join(seq))
        for i in range(len(s)):
            if s[i] in other and rng.random() < divergence:
                s[i] = rng.choice(other[s[i]])
        out.write(">" + name + " strain\n" + "".join(s) + "\n")

    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith(">"):
                flush()
                name, seq = line[1:].split()[0], []
            else:
                seq.append(line.upper())
    flush()


if __name__ == "__main__":
    main()
