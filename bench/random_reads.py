#!/usr/bin/env python3
"""Seeded random reads of one length and GC share, as one-line FASTA.

    bench/random_reads.py N LENGTH GC SEED > reads.fa

Each base is G or C with probability GC (in steps of 1/256), each of the
pair equally likely, else A or T. Two seeds give two unrelated sets: any
read that one finds in the other is a chance match.
"""
import random
import sys


def main():
    n, length, gc, seed = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
    strong = round(256 * gc)
    table = bytes(b"GC"[b & 1] if b < strong else b"AT"[b & 1] for b in range(256))
    rng = random.Random(seed)
    out = sys.stdout.buffer
    chunk = 10000
    for first in range(0, n, chunk):
        count = min(chunk, n - first)
        bases = rng.randbytes(count * length).translate(table)
        lines = []
        for i in range(count):
            lines.append(b">r%d\n" % (first + i))
            lines.append(bases[i * length:(i + 1) * length])
            lines.append(b"\n")
        out.write(b"".join(lines))


if __name__ == "__main__":
    main()
