#!/usr/bin/env python3
"""Writes the seed corpus under fuzz/corpus/<target>/ from small fixtures.

Run again after changing a fixture; the files are small and kept in git.
Seeds of the sequence-file and addFile targets start with the control byte
that the target reads first (see the comment at the top of each target).
"""

import gzip
import os
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")

FASTA = {
    "two": b">r1\nAC\nGT\n>r2\nTT\n",
    "empty_line": b">r1\nAC\n\nGT\n",
    "no_final_lf": b">r1\nACGT\n>r2\nGT",
    "crlf": b">r1\r\nACGT\r\n>r2\r\nTT\r\n",
    "empty_seq": b">r1\n>r2\nACGT\n>r3\n",
    "not_header": b"ACGT\n>r1\nAC\n",
    "gt_inside": b">r1\nAC>GT\n",
    "nul": b">r1\nAC\x00GT\n>r\x002\nTT\n",
    "empty": b"",
}
FASTQ = {
    "one": b"@r1\nACGT\n+\nIIII\n",
    "two_blank": b"\n@r1\nACGT\n\n+\nIIII\n@r2\nGG\n+\n!!\n\n",
    "partial": b"@r1\nACGT\n+\nIIII\n@r2\nAC\n+\n",
    "no_final_lf": b"@r1\nACGT\n+\nIIII",
    "crlf": b"@r1\r\nACGT\r\n+\r\nIIII\r\n",
    "nul": b"@r1\nA\x00GT\n+\nII\x00I\n\x00\n@r2\nAC\n+\nII\n",
    "empty": b"",
}


def gz(data, members=1):
    return b"".join(gzip.compress(data, mtime=0) for _ in range(members))


def bv(comment, size, data):
    return comment + b"\n#" + str(size).encode() + b"\n" + data


def write(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def main():
    shutil.rmtree(CORPUS, ignore_errors=True)

    for target, fixtures in (("fasta", FASTA), ("fastq", FASTQ)):
        for name, content in fixtures.items():
            for control in (0, 2, 4, 6):
                write(target, "%s_%d" % (name, control), bytes([control]) + content)

    for target, fixtures in (("gzfasta", FASTA), ("gzfastq", FASTQ)):
        for name, content in fixtures.items():
            # Wrapped by the target, and raw gzip bytes: one member, two
            # members, cut short, one byte flipped.
            write(target, name + "_wrapped", bytes([0]) + content)
            packed = gz(content)
            write(target, name + "_raw", bytes([1]) + packed)
            write(target, name + "_raw_bv", bytes([3]) + packed)
            write(target, name + "_two_members", bytes([1]) + gz(content, 2))
            write(target, name + "_cut", bytes([1]) + packed[: len(packed) // 2])
            flipped = bytearray(packed)
            flipped[len(flipped) // 2] ^= 0x40
            write(target, name + "_flipped", bytes([1]) + bytes(flipped))
        write(target, "plain_as_stored", bytes([1]) + next(iter(fixtures.values())))

    # The inflaters: raw bytes (members, cut, flipped), one wrapped member,
    # blocked members, blocked members with a byte changed; spacings and
    # thread counts varied through the control byte.
    for name, content in list(FASTQ.items())[:3]:
        big = content * 8
        packed = gz(big, 2)
        write("inflate", name + "_raw_members", bytes([0x00 | 0x14]) + packed)
        write("inflate", name + "_raw_cut", bytes([0x00 | 0x24]) + packed[: len(packed) * 2 // 3])
        write("inflate", name + "_member", bytes([0x01 | 0x30]) + big)
        write("inflate", name + "_blocked", bytes([0x02 | 0x10]) + big)
        write("inflate", name + "_blocked_far", bytes([0x02 | 0x0C | 0x20]) + big)
        write("inflate", name + "_blocked_changed", bytes([0x03 | 0x30]) + big)

    for name, content in list(FASTA.items())[:4] + list(FASTQ.items())[:4]:
        kind = "fa" if content.startswith(b">") else "fq"
        for control in (0, 1, 2, 3, 4 | (1 << 3), 4 | 2 | (2 << 3)):
            write("addfile", "%s_%s_%d" % (kind, name, control), bytes([control]) + content)
    write("addfile", "unknown", b"\x00;comment\n")
    write("addfile", "unknown_gz", b"\x01;comment\n")
    write("addfile", "empty", b"\x00")

    vectors = {
        "ten": bv(b"x", 10, b"\x09\x02"),
        "zero": bv(b"", 0, b"\x00"),
        "sixty_four": bv(b"c", 64, b"\xff" * 9),
        "no_comment": b"#3\n\x05",
        "no_hash": b"no size here\n",
        "empty_size": b"c\n#\n\x00",
        "letters": b"c\n#abc\n\x00",
        "negative": b"c\n#-8\n\x00",
        "huge": b"c\n#99999999999999999999\n\x00",
        "int_max": b"c\n#2147483647\n\x00",
        "truncated": bv(b"c", 100, b"\x01\x02"),
        "no_newline": b"c\n#12",
        "trailing": bv(b"c", 3, b"\x07" + b"junk"),
        "comment_nl": bv(b"NOT a.bv\n", 5, b"\x1f"),
        "two_hashes": b"a#b\n#4\n\x0f",
    }
    for name, data in vectors.items():
        write("bv_read", name, data)

    morvane = {
        "basic": [b"-a", b"a.fa", b"-b", b"b.fq"],
        "bv": [b"-a", b"a.fa,a.bv", b"-b", b"b.fq,", b"-k", b"11", b"-t", b"3"],
        "all": [b"-a", b"x", b"-b", b"y", b"-l", b"/tmp", b"-o", b"/tmp", b"-k", b"21", b"-t", b"1",
                b"-m", b"-1", b"-r", b"10", b"-n", b"2", b"-e", b"0.5", b"-z"],
        "missing_arg": [b"-a", b"x", b"-t"],
        "no_b": [b"-a", b"x"],
        "unknown": [b"-a", b"x", b"-b", b"y", b"bare"],
        "small_k": [b"-a", b"x", b"-b", b"y", b"-k", b"2"],
        "repeat": [b"-a", b"x,1.bv", b"-a", b"x", b"-b", b"-a", b"-k", b" +12abc"],
        "none": [],
        "long_options": [b"--threads", b"4", b"--mates=both", b"-a", b"x.fa", b"--no-reads", b"-b", b"y.fq",
                         b"--summary", b"s.json", b"--no-progress"],
        "long_bad_values": [b"--threads", b"x", b"--mates", b"one"],
        "b_sets": [b"-a", b"x.fa", b"--b-sets", b"list.tsv", b"-k", b"21"],
        "b_sets_with_b": [b"-a", b"x.fa", b"--b-sets=list.tsv", b"-b", b"y.fq", b"-o", b"out"],
        "depth": [b"-a", b"x.fa", b"-b", b"y.fq", b"--depth", b"1000", b"--seed=18446744073709551615"],
        "depth_smaller_mates": [b"--mates", b"both", b"--depth=smaller", b"-a", b"x", b"-b", b"y", b"--seed", b"0"],
    }
    for name, args in morvane.items():
        write("morvane_cli", name, b"\x00".join(args))

    zelkin = {
        "copy": [b"in.bv", b"out.bv"],
        "not": [b"in.bv", b"out.bv", b"-n"],
        "and": [b"in.bv", b"-a", b"two.bv", b"out.bv", b"-p"],
        "or_then_d": [b"in.bv", b"out.bv", b"-o", b"x", b"-d", b"y"],
        "three": [b"a", b"b", b"c"],
        "dangling": [b"a", b"b", b"-a"],
        "letter": [b"a", b"b", b"-q"],
        "dash": [b"-"],
        "nx": [b"-nx", b"a", b"-ab", b"-p", b"b"],
    }
    for name, args in zelkin.items():
        write("zelkin_cli", name, b"\x00".join(args))


if __name__ == "__main__":
    main()
