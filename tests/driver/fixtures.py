"""Fixture writers shared by the end-to-end and fault-injection tests."""


def fasta(reads, width=0):
    out = b""
    for i, r in enumerate(reads):
        out += b">r%d\n" % i
        if width:
            out += b"".join(r[j:j + width] + b"\n" for j in range(0, len(r), width))
        else:
            out += r + b"\n"
    return out


def fastq(reads):
    return b"".join(b"@q%d\n%s\n+\n%s\n" % (i, r, b"I" * len(r)) for i, r in enumerate(reads))
