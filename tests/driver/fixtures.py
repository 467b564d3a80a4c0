"""Fixture writers shared by the end-to-end and fault-injection tests."""

import os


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


def write_tree(root, files, dirs=()):
    """Creates the folders dirs and the files {relative path: bytes} under root."""
    for d in dirs:
        os.makedirs(os.path.join(root, d), exist_ok=True)
    for path, content in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(content)
