#!/usr/bin/env python3
"""Random reads of a given GC share, the same bytes for the same seed
(bench/random_reads.py draws them otherwise; the chance table of
bench/RESULTS.md was measured on these).

    bench/iid_reads.py READS LENGTH GC SEED > out.fa

Every base is drawn on its own: C and G each with probability GC / 2, A and
T each with (1 - GC) / 2. Two sets made with different seeds share nothing
but chance k-mers, so whatever a comparison of them finds is chance.
"""
import random
import sys


def main():
    reads, length, gc, seed = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
    rng = random.Random(seed)
    weights = [(1 - gc) / 2, gc / 2, gc / 2, (1 - gc) / 2]
    out = sys.stdout
    for i in range(reads):
        out.write(">r%d\n%s\n" % (i, "".join(rng.choices("ACGT", weights, k=length))))


if __name__ == "__main__":
    main()
