#!/usr/bin/env python3
"""Fault injection: morvane and zelkin on hostile inputs and failing outputs.

Usage: faults_test.py MORVANE ZELKIN GROUP, GROUP one of output, gzip, text,
vector, paths, results, atomic, reruns, reads, names, stdout, limits, layout.

Every case runs a built program (with a time limit) and accepts exactly two
outcomes: status 1 with one of the documented messages at the end of
standard error, or status 0 with every output complete and correct. A
signal, a hang or any other status fails. "Complete" is checked against the
reference model of tests/driver when it covers the input (every written
file byte for byte), and otherwise structurally: each vector file has the
size of its input file's record count and the exact length of its header
and bytes, and each read file parses (gzip ones decompress whole).
"""

import gzip
import json
import os
import random
import re
import resource
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "driver"))
import reference as ref  # noqa: E402
from fixtures import fasta, fastq  # noqa: E402

MORVANE = ZELKIN = None
INJECT = os.environ.get("FAULT_INJECT")  # the LD_PRELOAD library of injected faults
TIMEOUT = 120
# Tiny bitmaps; short reads still kept. At k 11 these small random sets
# score mostly by chance (about 28 points predicted for 50 reads a side), so
# the runs that are not about that refusal run anyway.
K = ["-k", "11", "-r", "20", "--run-anyway"]
# Small k also means small batches (238 k-mers at k = 11), and every batch
# streams the whole searched set again: the larger inputs use k = 21 (a
# bitmap of 1 MiB, batches of 244,140 k-mers).
K21 = ["-k", "21", "-r", "20"]


def no_read(side, listing):
    return "Error, set %s ({%s}) holds no read: nothing can be compared\n" % (side, listing)


def damaged(path):
    return "Error: damaged or truncated compressed file %s\n" % path


def after_members(path, packed):
    """The refusal of a gzip file whose members are whole and followed by
    bytes that are neither a member nor zero padding, or None."""
    at = 0
    while packed[at:at + 2] == b"\x1f\x8b":
        d = zlib.decompressobj(31)
        try:
            d.decompress(packed[at:])
        except zlib.error:
            return None
        if not d.eof:
            return None
        at = len(packed) - len(d.unused_data)
    rest = packed[at:]
    if at == 0 or not rest.strip(b"\0"):
        return None
    head = "Error: damaged or truncated compressed file %s: " % path
    if rest == b"\x1f":
        return head + "unexpected end of file: the gzip member at byte %d is cut in its header\n" % at
    return head + "trailing garbage: its last gzip member ends at byte %d, and the %d byte%s after it are not gzip\n" % (
        at, len(rest), "" if len(rest) == 1 else "s")


READS = "; morvane reads FASTA or FASTQ, plain or gzip\n"


def shown_byte(byte):
    named = {10: "'\\n'", 13: "'\\r'", 9: "'\\t'"}
    if byte in named:
        return named[byte]
    return "'%c'" % byte if 0x20 <= byte < 0x7f else "0x%02x" % byte


def refused(path, data):
    """The refusal of a file that begins with neither '>' nor '@' (as
    stored, or inside gzip), or None when its first byte names a kind."""
    if data[:2] == b"\x1f\x8b":
        try:
            head = zlib.decompressobj(31).decompress(data)[:8]
        except zlib.error:
            return None
        if not head or head[:1] in (b">", b"@"):
            return None
        if head[:1] == b"\n":
            return "%s: gzip-compressed text that begins with a blank line%s" % (path, READS)
        return "%s: gzip-compressed, but neither FASTA nor FASTQ: its content begins with %s, not '>' or '@'%s" % (
            path, shown_byte(head[0]), READS)
    if not data or data[:1] in (b">", b"@"):
        return None
    if data[:1] == b"\n":
        return "%s: text that begins with a blank line%s" % (path, READS)
    return "%s: neither FASTA nor FASTQ: its first byte is %s, not '>' or '@'%s" % (path, shown_byte(data[0]), READS)


def read_sets(seed, n, length=100):
    """Two read lists sharing about half their reads."""
    rng = random.Random(seed)
    genome = bytes(rng.choice(b"ACGT") for _ in range(n * 20 + length))
    a = [genome[s:s + length] for s in (rng.randrange(len(genome) - length) for _ in range(n))]
    b = [r if rng.random() < 0.5 else bytes(rng.choice(b"ACGT") for _ in range(length)) for r in a]
    return a, b


def bv_header(raw):
    """(comment, size, data offset) of a vector file the programs wrote."""
    hash_at = raw.index(b"#")
    end = raw.index(b"\n", hash_at)
    return raw[:max(hash_at - 1, 0)], int(raw[hash_at + 1:end]), end + 1


class Work:
    """A temporary folder with input files; runs the programs inside it."""

    def __init__(self, files=None):
        self.root = tempfile.mkdtemp(prefix="morvane_faults_")
        self.inputs = set()
        for path, content in (files or {}).items():
            self.put(path, content)

    def put(self, path, content):
        full = os.path.join(self.root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(content)
        self.inputs.add(os.path.normpath(path))

    def path(self, rel):
        return os.path.join(self.root, rel)

    def run(self, program, args, limit_kb=None, faults=None, ulimit=None):
        """faults: FAULT_* settings of the injection library (see
        fault_inject.cpp); ulimit: other limits for bash's ulimit."""
        cmd = [program] + args
        limits = ([] if limit_kb is None else ["-f %d" % limit_kb]) + ([ulimit] if ulimit else [])
        if limits:
            # The limit applies to the program alone; SIGXFSZ is ignored by it,
            # so a write past the limit must fail with EFBIG and be reported.
            cmd = ["bash", "-c", "ulimit %s; exec \"$@\"" % "; ulimit ".join(limits), "bash"] + cmd
        env = None
        if faults is not None:
            env = dict(os.environ, LD_PRELOAD=INJECT, **{k: str(v) for k, v in faults.items()})
            # The library comes before the sanitizer runtime in the list.
            env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
        proc = subprocess.run(cmd, cwd=self.root, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=TIMEOUT, env=env)
        return proc.returncode, proc.stdout, proc.stderr.decode("latin-1")

    def start(self, program, args):
        return subprocess.Popen([program] + args, cwd=self.root, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def outputs(self):
        found = {}
        for dirpath, _, names in os.walk(self.root):
            for name in names:
                full = os.path.join(dirpath, name)
                rel = os.path.normpath(os.path.relpath(full, self.root))
                if rel in self.inputs or not stat.S_ISREG(os.lstat(full).st_mode):
                    continue
                with open(full, "rb") as f:
                    found[rel] = f.read()
        return found

    def close(self):
        for dirpath, dirnames, _ in os.walk(self.root):
            for d in dirnames:
                os.chmod(os.path.join(dirpath, d), 0o755)
        shutil.rmtree(self.root, ignore_errors=True)


class Base(unittest.TestCase):
    maxDiff = 4000

    def setUp(self):
        self.works = []

    def tearDown(self):
        for w in self.works:
            w.close()

    def work(self, files=None):
        w = Work(files)
        self.works.append(w)
        return w

    def assertNoCrash(self, rc, err, what):
        self.assertGreaterEqual(rc, 0, "%s: killed by signal %d\n%s" % (what, -rc, err[-2000:]))
        self.assertIn(rc, (0, 1), "%s: status %d\n%s" % (what, rc, err[-2000:]))

    def assertDocumented(self, rc, err, messages, what):
        """Status 1 and standard error ending with one of the messages."""
        self.assertNoCrash(rc, err, what)
        self.assertEqual(rc, 1, "%s: status 0 where a failure was due\n%s" % (what, err[-2000:]))
        self.assertTrue(any(err.endswith(m) for m in messages),
                        "%s: undocumented end of standard error:\n%r\nexpected one of %r" % (what, err[-600:], messages))

    def morvane_outcome(self, w, args, messages, model_files=None, limit_kb=None, what="", exempt=()):
        """Runs morvane; status 1 must end with one of messages, status 0
        must leave the model's outputs (when model_files is given) or
        structurally complete ones. Returns (rc, err)."""
        rc, out, err = w.run(MORVANE, args, limit_kb)
        self.assertNoCrash(rc, err, what)
        self.assertEqual(out, b"", what + ": nothing on standard output")
        if rc == 1:
            self.assertTrue(any(err.endswith(m) for m in messages),
                            "%s: undocumented failure:\n%r\nexpected one of %r" % (what, err[-600:], messages))
            return rc, err
        self.assertTrue(err.endswith("%\n\n"), what + ": status 0 without the final report")
        got = w.outputs()
        if model_files is not None:
            status, _, written = ref.run(args, model_files)
            self.assertEqual(status, 0, what + ": the model fails where the program succeeded")
            want = {os.path.normpath(p): d for p, d in written.items()}
            self.assertEqual(sorted(p for p in got if p not in exempt), sorted(p for p in want if p not in exempt),
                             what)
            for p, data in want.items():
                if p in exempt:
                    continue
                have = gzip.decompress(got[p]) if p.endswith(".gz") else got[p]
                self.assertEqual(have, data, "%s: %s differs from the model" % (what, p))
        else:
            self.assertStructurallyComplete(got, what)
        return rc, err

    def interrupted(self, w, program, args, stall, sig, what):
        """Starts program with writes to paths holding stall held, waits for
        such a temporary, sends sig and returns the exit status."""
        env = dict(os.environ, LD_PRELOAD=INJECT, FAULT_WRITE_STALL=stall)
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
        # No core file for the signals whose default writes one (SIGXCPU).
        proc = subprocess.Popen([program] + args, cwd=w.root, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env,
                                preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0)))
        deadline = time.time() + TIMEOUT
        while not any(stall in t for t in temporaries(w.root)):
            if proc.poll() is not None:
                self.fail(what + ": ended before writing: " + proc.stderr.read().decode("latin-1")[-500:])
            self.assertLess(time.time(), deadline, what + ": no temporary appeared")
            time.sleep(0.01)
        proc.send_signal(sig)
        try:
            proc.communicate(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            self.fail(what + ": still running after the signal")
        return proc.returncode

    def assertStructurallyComplete(self, got, what):
        self.assertTrue(any(p.endswith(".bv") for p in got), what + ": no vector file written")
        for p, raw in got.items():
            if p.endswith(".bv"):
                _, size, at = bv_header(raw)
                self.assertEqual(len(raw), at + size // 8 + 1, "%s: %s has a short data part" % (what, p))
            elif p.endswith(".gz"):
                gzip.decompress(raw)  # raises on a cut or damaged stream


# ---------------------------------------------------------------- outputs


class Output(Base):
    def inputs(self, n=1500):
        a, b = read_sets(7, n)
        return {"in/a.fa": fasta(a, 60), "in/b.fq": fastq(b), "in/c.fa.gz": gzip.compress(fasta(b[:n // 3]), mtime=0)}

    def limit_scenarios(self):
        """(files, args): outputs of rising sizes, so that a limit just under
        each one reaches its writer first (vector files, plain FASTA and
        FASTQ, compressed FASTA)."""
        a, b = read_sets(7, 1500)
        rng = random.Random(5)
        fq = b"".join(b"@q%d %s\n%s\n+\n%s\n" % (i, b"x" * 300, r, b"I" * len(r)) for i, r in enumerate(b))
        yield ({"in/a.fa": fasta(a[:700], 60), "in/b.fq": fq},
               ["-a", "in/a.fa", "-b", "in/b.fq", "-o", "out"] + K21)
        genome = bytes(rng.choice(b"ACGT") for _ in range(2000))
        windows = (genome[s:s + 100] for s in (rng.randrange(1900) for _ in range(3000)))
        gz_fa = b"".join(b">%032x\n%s\n" % (rng.getrandbits(128), w) for w in windows)
        yield ({"in/a.fa": fasta([genome]), "in/c.fa.gz": gzip.compress(gz_fa, mtime=0)},
               ["-a", "in/a.fa", "-b", "in/c.fa.gz", "-o", "out"] + K21)

    def test_file_size_limit_at_every_stage(self):
        outcomes = set()
        for files, args in self.limit_scenarios():
            status, _, written = ref.run(args, files, ("", "out"))
            self.assertEqual(status, 0)
            messages = []
            for p in written:
                if p.endswith(".bv"):
                    messages += ["Error writing last byte of %s: File too large -> exit\n" % p,
                                 "Error opening file %s: File too large -> exit\n" % p]
                elif p.endswith(".gz"):
                    messages.append("Error, cannot open file %s: File too large\n" % p)
                elif p.endswith(".log"):
                    messages.append("Error, cannot write log file %s: File too large\n" % p)
                else:
                    messages.append("Cannot write on file %s: File too large\n" % p)
            # ulimit -f bounds each file, in KiB: a limit just under the size
            # of an output makes it the first to fail when no file written
            # before it is larger.
            # The model gives compressed outputs decompressed: half their size
            # at level 6 is surely under what the program writes.
            sizes = [len(gzip.compress(d, 6)) // 2 if p.endswith(".gz") else len(d) for p, d in written.items()]
            for limit in sorted({0, 1 << 20} | {size // 1024 for size in sizes}):
                w = self.work(files)
                os.mkdir(w.path("out"))
                rc, err = self.morvane_outcome(w, args, messages, files, limit, "ulimit -f %d" % limit)
                outcomes.add(err.rsplit("\n", 2)[-2].split(" out/")[0] if rc else "")
        self.assertEqual(outcomes, {"", "Error writing last byte of", "Cannot write on file", "Error, cannot open file"})

    def test_output_folder_through_a_regular_file(self):
        files = self.inputs(50)
        w = self.work(files)
        args = ["-a", "in/a.fa", "-b", "in/b.fq", "-o", "in/a.fa/out"] + K
        rc, _, err = w.run(MORVANE, args)
        self.assertDocumented(rc, err, ["Error: output folder in/a.fa/out: Not a directory\n"], "-o through a file")

    def test_output_folder_missing(self):
        w = self.work(self.inputs(50))
        rc, _, err = w.run(MORVANE, ["-a", "in/a.fa", "-b", "in/b.fq", "-o", "gone"] + K)
        self.assertDocumented(rc, err, ["Error: output folder gone: No such file or directory\n"], "missing -o")

    def test_output_name_taken_by_a_folder(self):
        for taken, message in (("out/a.fa_in_b.fq.bv", "Error opening file out/a.fa_in_b.fq.bv: Is a directory -> exit\n"),
                               ("out/b.fq_in_a.fa.fq", "Cannot write on file out/b.fq_in_a.fa.fq: Is a directory\n")):
            w = self.work(self.inputs(50))
            os.makedirs(w.path(taken))
            rc, _, err = w.run(MORVANE, ["-a", "in/a.fa", "-b", "in/b.fq", "-o", "out"] + K)
            self.assertDocumented(rc, err, [message], "output named like a folder " + taken)

    def test_output_folder_vanishes_during_the_run(self):
        a, b = read_sets(11, 20000)
        w = self.work({"a.fa": fasta(a), "b.fa": fasta(b)})
        os.mkdir(w.path("out"))
        proc = w.start(MORVANE, ["-a", "a.fa", "-b", "b.fa", "-o", "out"] + K21)
        # Remove the folder as soon as the first result (A's vector, under
        # its temporary name until the run's results appear together) is there.
        deadline = time.time() + TIMEOUT
        while proc.poll() is None and time.time() < deadline:
            if any(n.startswith(".a.fa_in_b.fa.bv.tmp") for n in os.listdir(w.path("out"))):
                # The run goes on creating results (temporaries of read files
                # begun during the passes, later vector files) while the
                # folder is emptied: remove it again until it is gone.
                while os.path.exists(w.path("out")) and time.time() < deadline:
                    shutil.rmtree(w.path("out"), ignore_errors=True)
                break
            time.sleep(0.002)
        try:
            _, err = proc.communicate(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            self.fail("hang after the output folder vanished")
        err = err.decode("latin-1")
        rc = proc.returncode
        self.assertNoCrash(rc, err, "vanished folder")
        if os.path.exists(w.path("out")):
            self.skipTest("the run ended before the folder could be removed")
        self.assertDocumented(rc, err, ["Error opening file out/b.fa_in_a.fa.bv: No such file or directory -> exit\n",
                                        "Cannot write on file out/a.fa_in_b.fa.fa: No such file or directory\n",
                                        "Error, cannot write result file out/a.fa_in_b.fa.bv: "
                                        "No such file or directory\n"],
                              "vanished folder")

    @unittest.skipIf(os.geteuid() == 0, "root writes into any folder")
    def test_output_folder_not_writable(self):
        w = self.work(self.inputs(50))
        os.mkdir(w.path("out"), 0o555)
        rc, _, err = w.run(MORVANE, ["-a", "in/a.fa", "-b", "in/b.fq", "-o", "out"] + K)
        self.assertDocumented(rc, err, ["Error: output folder out: Permission denied\n"], "read-only folder")

    def test_zelkin_output_cannot_be_completed(self):
        vector = ref.bv_bytes("c", [i % 3 == 0 for i in range(100000)])
        for target, limit, message in (("out.bv", 4, "Error writing last byte of out.bv: File too large -> exit\n"),
                                       ("out.bv", 0, "Error writing last byte of out.bv: File too large -> exit\n"),
                                       ("/dev/full", None, "Error writing last byte of /dev/full: No space left on device -> exit\n"),
                                       ("v.bv/out.bv", None, "Error opening file v.bv/out.bv: Not a directory -> exit\n")):
            w = self.work({"v.bv": vector})
            rc, _, err = w.run(ZELKIN, ["v.bv", target, "-n"], limit)
            self.assertDocumented(rc, err, [message], "zelkin into %s (limit %s)" % (target, limit))
        # With room enough the result is whole.
        w = self.work({"v.bv": vector})
        rc, _, err = w.run(ZELKIN, ["v.bv", "out.bv", "-n"], 1000)
        self.assertEqual((rc, err), (0, ""))
        with open(w.path("out.bv"), "rb") as f:
            raw = f.read()
        self.assertEqual(raw, ref.bv_bytes("NOT v.bv\n", [i % 3 != 0 for i in range(100000)])[:-1] +
                         bytes([raw[-1]]))


# ---------------------------------------------------------------- gzip input


class Gzip(Base):
    def setUp(self):
        super().setUp()
        a, b = read_sets(3, 40)
        self.fa = fasta(a, 60)
        self.fq = fastq(b)
        self.good_b = fasta(b)

    def run_cut_or_flipped(self, name, packed, what, with_bv=False):
        """B is fixed and well formed; A is the given gzip bytes."""
        try:
            content = gzip.decompress(packed)
            valid = content[:1] in (b">", b"@")
        except (OSError, EOFError, gzip.BadGzipFile, Exception):
            content, valid = None, False
        files = {name: packed, "b.fa": self.good_b}
        arg = name
        if with_bv and valid:
            count = len(ref.SeqFile(name, content, None).records)
            files["a.bv"] = ref.bv_bytes("given", [True] * count)
            arg += ",a.bv"
        w = self.work(files)
        args = ["-a", arg, "-b", "b.fa"] + K
        messages = [damaged(name), no_read("A", name)] + [m for m in [refused(name, packed),
                                                                      after_members(name, packed)] if m]
        if with_bv:
            messages.append("Number of reads in %s and boolean vector size are not equal -> quit\n" % name)
        rc, err = self.morvane_outcome(w, args, messages, files if valid else None, what=what)
        if content is None:
            self.assertEqual(rc, 1, "%s: a damaged gzip file read as if whole" % what)
        return rc

    def test_cut_at_many_offsets(self):
        for name, text in (("a.fa.gz", self.fa), ("a.fq.gz", self.fq)):
            packed = gzip.compress(text, mtime=0)
            two = gzip.compress(text[:len(text) // 2], mtime=0) + gzip.compress(text[len(text) // 2:], mtime=0)
            for source, data in (("one member", packed), ("two members", two)):
                offsets = sorted(set(list(range(0, 40)) + list(range(40, len(data), 37)) +
                                     list(range(len(data) - 12, len(data) + 1))))
                failures = 0
                for cut in offsets:
                    failures += self.run_cut_or_flipped(name, data[:cut], "%s %s cut at %d" % (name, source, cut),
                                                        with_bv=cut % 2 == 0)
                self.assertGreater(failures, len(offsets) // 2)

    def test_flipped_bytes(self):
        for name, text in (("a.fa.gz", self.fa), ("a.fq.gz", self.fq)):
            packed = gzip.compress(text, mtime=0)
            for at in sorted(set(list(range(0, 12)) + list(range(12, len(packed), 23)) +
                                 list(range(len(packed) - 8, len(packed))))):
                for mask in (0x01, 0xFF):
                    data = bytearray(packed)
                    data[at] ^= mask
                    self.run_cut_or_flipped(name, bytes(data), "%s byte %d ^ %#x" % (name, at, mask))

    def test_what_follows_the_last_member(self):
        # Members one after another are one content (cat a.gz b.gz), and
        # zero bytes after the last are padding, as for gzip -t; anything
        # else after a member would lose the records in it: the run stops,
        # naming the file and what follows its last member, whichever
        # inflater the build has (the count at open, which takes the
        # filter's verdicts, meets it first).
        half = len(self.fq) // 2
        cut_at = self.fq.index(b"\n@", half) + 1
        one, two = gzip.compress(self.fq[:cut_at], mtime=0), gzip.compress(self.fq[cut_at:], mtime=0)
        damaged_two = b"\x1e" + two[1:]
        cases = [
            ("two members", one + two, True),
            ("zero padding after the last member", one + two + bytes(512), True),
            ("plain FASTQ after a member (cat a.fq.gz c.fq)", one + self.fq[cut_at:], False),
            ("a second member whose first byte is damaged", one + damaged_two, False),
            ("cut one byte into the second member", one + two[:1], False),
            ("zero padding, then a byte", one + bytes(100) + b"@", False),
        ]
        for what, packed, valid in cases:
            files = {"a.fq.gz": packed, "b.fa": self.good_b}
            message = after_members("a.fq.gz", packed)
            self.assertEqual(message is None, valid, what)
            rc, err = self.morvane_outcome(self.work(files), ["-a", "a.fq.gz", "-b", "b.fa"] + K,
                                           [message] if message else [], files if valid else None, what=what)
            self.assertEqual(rc, 0 if valid else 1, "%s:\n%s" % (what, err[-600:]))


# ---------------------------------------------------------------- text input


class Text(Base):
    def check(self, files, args, messages, model=True, what=""):
        return self.morvane_outcome(self.work(files), args + K, messages, files if model else None, what=what)

    def test_nul_bytes(self):
        a, b = read_sets(5, 30)
        bad_seq = fasta(a).replace(b"\n", b"\nAC\x00GT\n", 3)
        bad_header = fasta(a).replace(b">r1", b">r\x001")
        # A zero byte is an ordinary byte, compressed or not: in a sequence
        # it reaches the filter, elsewhere the run keeps it where it was.
        for name, text in (("a.fa", bad_seq), ("a.fa", bad_header),
                           ("a.fq", fastq(a).replace(b"\n+\n", b"\n+\x00\n", 5)),
                           ("a.fa.gz", gzip.compress(bad_seq)), ("a.fa.gz", gzip.compress(bad_header)),
                           ("a.fq.gz", gzip.compress(fastq(a).replace(b"@q3", b"@q\x003")))):
            shannon_nul = "Error in Shannon index. Unknown char '\\0' in %s, record 1. Must be A, C, G, T or N.\n" % name
            files = {name: text, "b.fa": fasta(b)}
            rc, err = self.check(files, ["-a", name, "-b", "b.fa"], [shannon_nul], True, "NUL in " + name)
            if b"AC\x00GT" in (gzip.decompress(text) if name.endswith(".gz") else text):
                self.assertEqual(rc, 1, "a NUL inside a sequence reaches the filter")

    def test_hundred_megabyte_line(self):
        rng = random.Random(1)
        long_read = bytes(rng.choice(b"ACGT") for _ in range(1 << 16)) * (100 * (1 << 20) // (1 << 16))
        b = [long_read[s:s + 120] for s in range(0, 120 * 50, 120)]
        for name, text in (("a.fa", b">long\n" + long_read + b"\n"),
                           ("a.fq.gz", gzip.compress(b"@long\n" + long_read + b"\n+\n" + b"I" * len(long_read) + b"\n",
                                                     1))):
            files = {name: text, "b.fa": fasta(b)}
            w = self.work(files)
            rc, err = self.morvane_outcome(w, ["-a", name, "-b", "b.fa", "-o", "."] + K21, [], None,
                                           what="100 MB line in " + name)
            got = w.outputs()
            ext = ".fq.gz" if name.endswith("fq.gz") else ".fa"
            saved = got[name + "_in_b.fa" + ext]
            original = gzip.decompress(text) if name.endswith(".gz") else text
            self.assertEqual(gzip.decompress(saved) if ext.endswith(".gz") else saved, original,
                             "the long read is kept whole")
            self.assertEqual(bv_header(got[name + "_in_b.fa.bv"])[1], 1)
            del got, saved, original

    def test_fasta_kept_reads_are_the_bytes_of_the_plain_file(self):
        # The same FASTA content, plain or gzip, keeps the same read bytes:
        # empty lines inside a record are left out, and a line longer than
        # any buffer (2,000,000 bases) is written back whole.
        rng = random.Random(2)
        long_line = bytes(rng.choice(b"ACGT") for _ in range(2000000))
        short = bytes(rng.choice(b"ACGT") for _ in range(150))
        text = (b">long\n" + long_line + b"\n\n>gaps\n" + short[:50] + b"\n\n" + short[50:] + b"\n\n\n>other\n" +
                bytes(rng.choice(b"ACGT") for _ in range(150)) + b"\n")
        b = [long_line[s:s + 120] for s in range(0, 120 * 20, 120)] + [short[20:140]]
        want = b">long\n" + long_line + b"\n>gaps\n" + short[:50] + b"\n" + short[50:] + b"\n"
        for name, content in (("a.fa", text), ("a.fa.gz", gzip.compress(text, mtime=0))):
            w = self.work({name: content, "b.fa": fasta(b)})
            self.morvane_outcome(w, ["-a", name, "-b", "b.fa", "-o", "."] + K21, [], None, what=name)
            saved = w.outputs()[name + "_in_b.fa" + (".fa.gz" if name.endswith(".gz") else ".fa")]
            self.assertEqual(gzip.decompress(saved) if name.endswith(".gz") else saved, want, name)

    def test_only_empty_lines(self):
        a, b = read_sets(2, 20)
        for name, text in (("a.fa", b"\n" * 50), ("a.fa.gz", gzip.compress(b"\n" * 50))):
            files = {name: text, "b.fa": fasta(b)}
            rc, err = self.check(files, ["-a", name, "-b", "b.fa"], [refused(name, text)], True, name)
            self.assertEqual(rc, 1)
        # An empty file holds no read, and is compared like any other; so
        # does an empty gzip file (a demultiplexer's index without reads),
        # whose kind comes from its name. A set of no read at all has
        # nothing to compare and is refused.
        for name, text in (("a.fa", b""), ("a.fq.gz", gzip.compress(b"", mtime=0)), ("a.gz", b"")):
            rc, err = self.check({name: text, "a2.fa": fasta(a), "b.fa": fasta(b)},
                                 ["-a", name, "-a", "a2.fa", "-b", "b.fa"], [], True, "empty " + name)
            self.assertEqual(rc, 0, name)
            rc, err = self.check({name: text, "b.fa": fasta(b)}, ["-a", name, "-b", "b.fa"], [no_read("A", name)],
                                 True, "empty set " + name)
            self.assertEqual(rc, 1, name)
        # A header followed by empty lines only is a record without sequence.
        files = {"a.fa": b">r0\n\n\n\n>r1\n\n", "a.fq": b"\n\n\n", "b.fa": fasta(b)}
        self.check(files, ["-a", "a.fa", "-b", "b.fa"],
                   ["Error, no read of set A ({a.fa}) passes the read filter (minimal length -r 20, maximal N -n any, "
                    "minimal Shannon index -e 0): none of its 2 reads is left to compare\n"], True,
                   "headers and empty lines")
        rc, err = self.check(files, ["-a", "b.fa", "-b", "a.fq"], [refused("a.fq", files["a.fq"])], True, "B")
        self.assertEqual(rc, 1)

    def test_fastq_structure_breaks_stop_the_run(self):
        # Records of 150 bases; each fault is named by its file and record,
        # plain or gzip, in set A or in set B with a vector file.
        a, b = read_sets(12, 30, 150)
        sound = fastq(a)
        lines = sound.split(b"\n")
        lost = b"\n".join(lines[:43] + lines[44:])  # the quality line of record 11
        half = fastq(a[:5])
        cases = [
            ("lost.fq", lost, "record 11: quality of 4 characters for a sequence of 150"),
            ("lost_plus.fq", b"\n".join(lines[:42] + lines[43:]),
             "record 11: the line after the sequence begins with 'I', not '+'"),
            ("cut.fq", sound[:len(sound) - 200], "record 30: the file ends after its sequence line: "
                                                "the record is cut short"),
            ("joined.fq", half[:-1] + sound, "record 5: quality of 153 characters for a sequence of 150"),
            ("header.fq", sound.replace(b"@q7\n", b"q7\n"), "record 8: the header line begins with 'q', not '@'"),
        ]
        for name, text, what in cases:
            for packed in (False, True):
                path = name + (".gz" if packed else "")
                data = gzip.compress(text, mtime=0) if packed else text
                for side in ("-a", "-b"):
                    files = {path: data, "other.fq": fastq(b), "v.bv": ref.bv_bytes("", [True] * 30)}
                    arg = path if side == "-a" else path + ",v.bv"
                    other = "-b" if side == "-a" else "-a"
                    w = self.work(files)
                    rc, out, err = w.run(MORVANE, [side, arg, other, "other.fq", "-o", "."] + K)
                    self.assertEqual((rc, err.splitlines(True)[-1]), (1, "%s, %s\n" % (path, what)),
                                     "%s in %s" % (path, side))
                    self.assertEqual(sorted(w.outputs()), [], "%s: nothing written" % path)

    def test_reads_of_length_zero_are_records(self):
        # Adapter trimmers leave empty reads: they are records (vectors keep
        # their bits) that the filter drops, and shift nothing after them.
        a, b = read_sets(13, 30)
        with_empty = b"".join(fastq([r]).replace(b"@q0", b"@q%d" % i) + (b"@e%d\n\n+\n\n" % i if i % 4 == 0
                                                                          else b"")
                              for i, r in enumerate(a))
        for name, text in (("a.fq", with_empty), ("a.fq.gz", gzip.compress(with_empty, mtime=0))):
            files = {name: text, "b.fq": fastq(b)}
            w = self.work(files)
            rc, err = self.morvane_outcome(w, ["-a", name, "-b", "b.fq", "-o", "."] + K, [], files, what=name)
            self.assertEqual(rc, 0, err)
            self.assertEqual(bv_header(w.outputs()[name + "_in_b.fq.bv"])[1], 38, "30 reads and 8 empty ones")

    def test_crlf_line_ends(self):
        a, b = read_sets(4, 20)
        shannon_cr = ("Error in Shannon index. Unknown char '\\r' in %s, record 1. Must be A, C, G, T or N: the file "
                      "has Windows line ends (CR LF); convert it first, with dos2unix for example.\n")
        for name, text in (("a.fa", fasta(a, 60).replace(b"\n", b"\r\n")),
                           ("a.fq", fastq(a).replace(b"\n", b"\r\n")),
                           ("a.fq.gz", gzip.compress(fastq(a).replace(b"\n", b"\r\n")))):
            files = {name: text, "b.fa": fasta(b)}
            rc, _ = self.check(files, ["-a", name, "-b", "b.fa"], [shannon_cr % name], True, "CRLF " + name)
            self.assertEqual(rc, 1)

    def test_no_final_line_feed(self):
        a, b = read_sets(6, 30)
        for name, text in (("a.fa", fasta(a, 60)[:-1]), ("a.fq", fastq(a)[:-1]),
                           ("a.fa.gz", gzip.compress(fasta(a)[:-1])), ("a.fq.gz", gzip.compress(fastq(a)[:-1]))):
            files = {name: text, "b.fq": fastq(b)[:-1]}
            rc, _ = self.check(files, ["-a", name, "-b", "b.fq"], [], True, "no final LF " + name)
            self.assertEqual(rc, 0)


# ---------------------------------------------------------------- vector files


class Vector(Base):
    def setUp(self):
        super().setUp()
        a, b = read_sets(8, 21)
        self.files = {"a.fa": fasta(a), "b.fa": fasta(b)}
        self.good = ref.bv_bytes("given", [i % 4 != 0 for i in range(21)])

    def morvane_with(self, vector, what, extra=()):
        files = dict(self.files, **{"a.bv": vector})
        messages = ["Number of reads in a.fa and boolean vector size are not equal -> quit\n",
                    "Error, truncated boolean vector file a.bv -> exit\n",
                    "Error, boolean vector file a.bv does not contain its size -> exit\n",
                    "Error, a.bv is not a boolean vector file: it holds no '#' before its size -> exit\n",
                    "Error mapping file a.bv -> exit\n",
                    "Cannot allocate memory for variable boolean_vector, exit\n"]
        return self.morvane_outcome(self.work(files), ["-a", "a.fa,a.bv", "-b", "b.fa"] + K, messages, files,
                                    what=what)

    def zelkin_with(self, vector, what):
        w = self.work({"v.bv": vector, "two.bv": self.good})
        rc, _, err = w.run(ZELKIN, ["v.bv", "out.bv", "-a", "two.bv"])
        self.assertNoCrash(rc, err, what)
        if rc == 0:
            with open(w.path("out.bv"), "rb") as f:
                raw = f.read()
            _, size, at = bv_header(raw)
            self.assertEqual((size, len(raw)), (21, at + 21 // 8 + 1), what)
        else:
            self.assertFalse(os.path.exists(w.path("out.bv")), what + ": output written on failure")
            # A size other than 21, read from the damaged header, is named with both files.
            mismatch = re.search(r"Error: the vectors of v\.bv \((\d+) bits\) and two\.bv \(21 bits\) "
                                 r"are not the same size -> exit\n\Z", err)
            self.assertTrue((mismatch and mismatch.group(1) != "21") or any(err.endswith(m) for m in (
                "Error, truncated boolean vector file v.bv -> exit\n",
                "Error, boolean vector file v.bv does not contain its size -> exit\n", "Error mapping file v.bv -> exit\n",
                "Error, v.bv is not a boolean vector file: it holds no '#' before its size -> exit\n",
                "Cannot allocate memory for variable boolean_vector, exit\n")), "%s: %r" % (what, err))
        return rc

    def test_wrong_size(self):
        for size in (20, 22, 0, 8 * 21):
            vector = ref.bv_bytes("given", [True] * size)
            rc, err = self.morvane_with(vector, "size %d" % size)
            self.assertEqual(rc, 1)
            self.assertEqual(self.zelkin_with(vector, "zelkin size %d" % size), 1)

    def test_truncated_at_every_offset(self):
        for cut in range(len(self.good) + 1):
            rc, _ = self.morvane_with(self.good[:cut], "cut at %d" % cut)
            self.assertEqual(rc, 1 if cut < len(self.good) else 0, "cut at %d" % cut)
            self.assertEqual(self.zelkin_with(self.good[:cut], "zelkin cut at %d" % cut),
                             1 if cut < len(self.good) else 0)

    def test_huge_or_negative_size_field(self):
        for text in (b"99999999999999999999", b"2147483648", b"4294967296", b"-1", b"-2147483648", b"1e9",
                     b"18446744073709551615"):
            vector = b"given\n#" + text + b"\n" + b"\xff" * 8
            rc, _ = self.morvane_with(vector, "size field " + text.decode())
            self.assertEqual(rc, 1)
            self.assertEqual(self.zelkin_with(vector, "zelkin size field " + text.decode()), 1)

    @unittest.skipIf(INJECT is None, "FAULT_INJECT names no injection library")
    def test_cut_while_it_is_read(self):
        # Another program cuts the vector file while it is read: a mapping
        # of it ended the process with SIGBUS (or, within the last page,
        # read zeros as bits). The file is named, status 1, nothing written.
        n = 40000
        vector = ref.bv_bytes("given", [i % 3 == 0 for i in range(n)])
        reads = b"".join(b">r%d\nACGTTGCAACGTAGCTAGCTAACGGT\n" % i for i in range(n))
        truncated = "Error, truncated boolean vector file %s -> exit\n"
        for cut in (100, len(vector) // 2, 4096 + 10):
            w = self.work({"a.fa": reads, "b.fa": reads[:2000], "a.bv": vector})
            before = w.outputs()
            rc, _, err = w.run(MORVANE, ["-a", "a.fa,a.bv", "-b", "b.fa"] + K,
                               faults={"FAULT_CUT_PATH": w.path("a.bv"), "FAULT_CUT_SIZE": cut})
            self.assertDocumented(rc, err, [truncated % "a.bv"], "morvane, a.bv cut to %d bytes" % cut)
            self.assertEqual(w.outputs(), before, "morvane, cut to %d: nothing written" % cut)
            for args in (["v.bv", "out.bv", "-n"], ["all.bv", "out.bv", "-a", "v.bv"]):
                w = self.work({"v.bv": vector, "all.bv": ref.bv_bytes("", [True] * n)})
                rc, _, err = w.run(ZELKIN, args, faults={"FAULT_CUT_PATH": w.path("v.bv"), "FAULT_CUT_SIZE": cut})
                what = "zelkin %s, v.bv cut to %d bytes" % (" ".join(args), cut)
                self.assertDocumented(rc, err, [truncated % "v.bv"], what)
                self.assertFalse(os.path.exists(w.path("out.bv")), what)

    def test_a_file_that_is_no_vector_file(self):
        # A read file given for a vector file is said to be none, not read
        # as a vector of whatever size its bytes spell.
        fq = b"".join(b"@q%d\nACGTACGTACGTACGTACGTACGTACGTAC\n+\n##IIIIII#IIIIIIIIIIIIIIIIIIIII\n" % i
                      for i in range(21))
        cases = [("x.fq.gz", gzip.compress(fq, mtime=0), "it is gzip-compressed"),
                 ("x.fq", fq, "no number follows its '#'"),
                 ("x.fa", b">r\nACGT\n", "it holds no '#' before its size")]
        for name, data, cause in cases:
            message = "Error, %s is not a boolean vector file: %s -> exit\n" % (name, cause)
            w = self.work(dict(self.files, **{name: data, "two.bv": self.good}))
            rc, _, err = w.run(ZELKIN, ["two.bv", "out.bv", "-a", name])
            self.assertDocumented(rc, err, [message], "zelkin -a " + name)
            self.assertFalse(os.path.exists(w.path("out.bv")))
            rc, _, err = w.run(MORVANE, ["-a", "a.fa," + name, "-b", "b.fa"] + K)
            self.assertDocumented(rc, err, [message], "morvane -a a.fa," + name)

    def test_vector_path_is_a_folder_or_fifo(self):
        for kind in ("folder", "fifo"):
            w = self.work(self.files)
            (os.mkdir if kind == "folder" else os.mkfifo)(w.path("a.bv"))
            rc, _, err = w.run(MORVANE, ["-a", "a.fa,a.bv", "-b", "b.fa"] + K)
            self.assertDocumented(rc, err, ["Error mapping file a.bv -> exit\n"], "vector file is a " + kind)
            rc, _, err = w.run(ZELKIN, ["a.bv", "out.bv"])
            self.assertDocumented(rc, err, ["Error mapping file a.bv -> exit\n"], "zelkin on a " + kind)


# ---------------------------------------------------------------- input paths


class Paths(Base):
    def test_input_is_a_folder_or_fifo(self):
        a, b = read_sets(9, 20)
        for kind in ("folder", "fifo"):
            w = self.work({"b.fa": fasta(b)})
            (os.mkdir if kind == "folder" else os.mkfifo)(w.path("x.fa"))
            rc, _, err = w.run(MORVANE, ["-a", "x.fa", "-b", "b.fa"] + K)
            cause = ("a folder, not a file of reads" if kind == "folder" else
                     "a pipe, not a regular file; every input is read several times, write it to a file first")
            self.assertEqual((rc, err.splitlines(True)[-1]), (1, "x.fa: %s\n" % cause),
                             "one-path form on a " + kind)
            w.put("x.bv", ref.bv_bytes("", []))
            rc, _, err = w.run(MORVANE, ["-a", "x.fa,x.bv", "-b", "b.fa"] + K)
            self.assertEqual((rc, err.splitlines(True)[-1]), (1, "x.fa: %s\n" % cause),
                             "two-path form on a " + kind)

    def test_an_input_changed_during_the_run_stops_it(self):
        # At k = 12 the passes take seconds: set A's gzip file is replaced or
        # emptied once its filter is reported, and the next opening of it
        # (a rewind) stops the run before any result of A is written.
        a, b = read_sets(21, 2000)
        packed = gzip.compress(fastq(a), mtime=0)
        stops = "); the run stops, as its results would be wrong\n"
        changes = [
            ("replaced", lambda path: (open(path + ".new", "wb").write(packed), os.rename(path + ".new", path)),
             "another file has taken its name"),
            ("emptied", lambda path: open(path, "wb").write(gzip.compress(b"", mtime=0)),
             "its size went from %d to 20 bytes" % len(packed)),
        ]
        for what, change, cause in changes:
            w = self.work({"a.fq.gz": packed, "b.fq": fastq(b)})
            proc = w.start(MORVANE, ["-a", "a.fq.gz", "-b", "b.fq", "-k", "12", "-r", "20", "-o", ".", "--run-anyway"])
            err = b""
            while b"Filter reads from A" not in err:
                line = proc.stderr.readline()
                self.assertNotEqual(line, b"", "%s: the run ended before its filter: %r" % (what, err))
                err += line
            change(w.path("a.fq.gz"))
            out, rest = proc.communicate(timeout=TIMEOUT)
            err = (err + rest).decode("latin-1")
            # Emptied in place after a rewind, the file may also be met as a
            # content that ends too soon, or as a cut gzip stream.
            changed = "a.fq.gz: the file has changed since it was opened"
            messages = [re.escape(changed + " (" + cause + stops)]
            if what == "emptied":
                messages += [re.escape(changed) + r": its content ends before record \d+ of the 2000 counted then\n",
                             re.escape(damaged("a.fq.gz"))]
            self.assertNoCrash(proc.returncode, err, what)
            self.assertEqual(proc.returncode, 1, what)
            self.assertRegex(err.splitlines(True)[-1], "^(%s)$" % "|".join(messages), what)
            self.assertEqual(out, b"")
            got = w.outputs()
            self.assertNotIn("a.fq.gz_in_b.fq.fq.gz", got, what)
            self.assertNotIn("a.fq.gz_in_b.fq.bv", got, what)

    def test_process_substitution_is_refused_once_with_its_cause(self):
        # bash's <(...) hands over /dev/fd/N, a pipe: one line says why it
        # cannot be used, and nothing says it was ignored.
        a, b = read_sets(9, 20)
        w = self.work({"a.fa": fasta(a), "b.fa": fasta(b)})
        proc = subprocess.run(["bash", "-c", '"$0" -a <(cat a.fa) -b b.fa -k 11', MORVANE], cwd=w.root,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=TIMEOUT)
        err = proc.stderr.decode("latin-1")
        last = err.splitlines(True)[-1]
        self.assertEqual(proc.returncode, 1, err)
        self.assertRegex(last, r"^/dev/fd/\d+: a pipe, not a regular file; every input is read several times, "
                               r"write it to a file first\n$")
        self.assertEqual(err.count("/dev/fd/"), 2, "echoed once as file A, refused once")
        self.assertNotIn("ignore", err)

    def test_fifo_with_a_writer_is_refused_not_read(self):
        # A writer that keeps the FIFO open must not make the program wait.
        a, b = read_sets(9, 20)
        w = self.work({"b.fa": fasta(b)})
        os.mkfifo(w.path("x.fa"))
        fd = os.open(w.path("x.fa"), os.O_RDWR)
        try:
            os.write(fd, fasta(a))
            rc, _, err = w.run(MORVANE, ["-a", "x.fa", "-b", "b.fa"] + K)
        finally:
            os.close(fd)
        self.assertDocumented(rc, err, ["x.fa: a pipe, not a regular file; every input is read several times, "
                                        "write it to a file first\n"], "FIFO with a writer")

    def test_zelkin_paths(self):
        good = ref.bv_bytes("c", [True, False, True])
        w = self.work({"v.bv": good})
        os.mkdir(w.path("dir"))
        os.mkfifo(w.path("fifo"))
        for args, message in ((["dir", "out.bv"], "Error mapping file dir -> exit\n"),
                              (["fifo", "out.bv"], "Error mapping file fifo -> exit\n"),
                              (["v.bv", "dir"], "Error opening file dir: Is a directory -> exit\n"),
                              (["v.bv", "out.bv", "-a", "dir"], "Error mapping file dir -> exit\n"),
                              (["missing.bv", "out.bv"], "Error opening file missing.bv: No such file or directory -> exit\n")):
            rc, _, err = w.run(ZELKIN, args)
            self.assertDocumented(rc, err, [message], "zelkin " + " ".join(args))
        # A FIFO as the output cannot take a mapped file.
        rc, _, err = w.run(ZELKIN, ["v.bv", "fifo"])
        self.assertDocumented(rc, err, ["Error resizing file fifo: Illegal seek -> exit\n",
                                        "Error writing last byte of fifo -> exit\n",
                                        "Error mapping file fifo -> exit\n"], "zelkin output FIFO")

# ---------------------------------------------------------------- result paths


def snapshot(root):
    """Every entry under root: file bytes, symlink targets, folders."""
    found = {}
    for dirpath, dirnames, names in os.walk(root):
        for name in dirnames + names:
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, root)
            mode = os.lstat(full).st_mode
            if stat.S_ISLNK(mode):
                found[rel] = ("link", os.readlink(full))
            elif stat.S_ISDIR(mode):
                found[rel] = ("dir",)
            elif stat.S_ISREG(mode):
                with open(full, "rb") as f:
                    found[rel] = ("file", f.read(), stat.S_IMODE(mode))
    return found


LANES = ["lanes/Sample1_S1_L00%d_R%d_001.fastq.gz" % (lane, r) for lane in (1, 2, 3, 4) for r in (1, 2)]
LANE_NAME = "-".join(os.path.basename(p) for p in LANES)


class ResultPaths(Base):
    """Runs whose results would replace an input, share a path or cannot be
    written: refused before the filter with one line, status 1, every file
    as it was and nothing written."""

    def files(self):
        a, b = read_sets(12, 60)
        fq_a, fq_b = fastq(a), fastq(b)
        earlier = ref.bv_bytes("a.fq in b.fq", [True] * 60)
        files = {"a.fq": fq_a, "b.fq": fq_b, "d1/r.fq": fq_a, "d2/r.fq": fq_b, "a.fq_in_b.fq.fq": fq_b,
                 "a.fq_in_b.fq.bv": earlier, "a.fq_VS_b.fq.log": earlier, "x.fq": fq_a}
        for lane in LANES:
            files[lane] = gzip.compress(fq_b, mtime=0)
        return files

    def refused(self, setup, args, message, what):
        w = self.work(self.files())
        os.mkdir(w.path("o"))
        if setup:
            setup(w)
        before = snapshot(w.root)
        rc, out, err = w.run(MORVANE, args + K)
        self.assertDocumented(rc, err, [message], what)
        self.assertNotIn("filter reads", err, what + ": the filter ran")
        self.assertEqual(snapshot(w.root), before, what + ": a file changed or appeared")

    def test_result_path_is_an_input(self):
        def symlink(w):
            os.symlink("../a.fq", w.path("o/a.fq_in_b.fq.fq"))

        def hard_link(w):
            os.link(w.path("b.fq"), w.path("o/a.fq_in_b.fq.bv"))

        def linked_folder(w):
            os.symlink(".", w.path("here"))

        cases = [
            (None, ["-a", "a.fq", "-a", "a.fq_in_b.fq.fq", "-b", "b.fq"],
             "Error: result file ./a.fq_in_b.fq.fq would overwrite input file a.fq_in_b.fq.fq\n"),
            (symlink, ["-a", "a.fq", "-b", "b.fq", "-o", "o"],
             "Error: result file o/a.fq_in_b.fq.fq would overwrite input file a.fq\n"),
            (hard_link, ["-a", "a.fq", "-b", "b.fq", "-o", "o"],
             "Error: result file o/a.fq_in_b.fq.bv would overwrite input file b.fq\n"),
            (linked_folder, ["-a", "a.fq", "-a", "a.fq_in_b.fq.fq", "-b", "b.fq", "-o", "here"],
             "Error: result file here/a.fq_in_b.fq.fq would overwrite input file a.fq_in_b.fq.fq\n"),
            (None, ["-a", "a.fq,a.fq_in_b.fq.bv", "-b", "b.fq", "-o", "."],
             "Error: result file ./a.fq_in_b.fq.bv would overwrite input file a.fq_in_b.fq.bv\n"),
            (None, ["-a", "a.fq,a.fq_VS_b.fq.log", "-b", "b.fq", "-o", "o"],
             "Error: log file ./a.fq_VS_b.fq.log would overwrite input file a.fq_VS_b.fq.log\n"),
        ]
        for setup, args, message in cases:
            self.refused(setup, args, message, " ".join(args))

    def test_two_results_on_one_path(self):
        cases = [
            (None, ["-a", "d1/r.fq", "-a", "d2/r.fq", "-b", "b.fq", "-o", "o"],
             "Error: inputs d1/r.fq and d2/r.fq would both write result file o/r.fq_in_b.fq.bv\n"),
            (None, ["-a", "d1/r.fq", "-b", "d2/r.fq", "-o", "o"],
             "Error: inputs d1/r.fq and d2/r.fq would both write result file o/r.fq_in_r.fq.bv\n"),
            (None, ["-a", "d1/r.fq", "-b", "d2/r.fq"],
             "Error: inputs d1/r.fq and d2/r.fq would both write result file d1/r.fq_in_r.fq.bv\n"),
            (None, ["-a", "x.fq", "-a", "./x.fq", "-b", "b.fq", "-o", "o"],
             "Error: inputs ./x.fq and x.fq would both write result file o/x.fq_in_b.fq.bv\n"),
            (None, ["-b", "d1/r.fq", "-b", "d2/r.fq", "-a", "a.fq", "-o", "o"],
             "Error: inputs d1/r.fq and d2/r.fq would both write result file o/r.fq_in_a.fq.bv\n"),
        ]
        for setup, args, message in cases:
            self.refused(setup, args, message, " ".join(args))

    def test_results_that_cannot_be_written(self):
        lanes = [arg for lane in LANES for arg in ("-b", lane)]
        cases = [
            (["-a", "a.fq", "-b", "b.fq", "-o", "gone"], "Error: output folder gone: No such file or directory\n"),
            (["-a", "a.fq", "-b", "b.fq", "-o", "a.fq"], "Error: output folder a.fq: Not a directory\n"),
            (["-a", "a.fq", "-b", "b.fq", "-o", "a.fq/o"], "Error: output folder a.fq/o: Not a directory\n"),
            (["-a", "a.fq"] + lanes + ["-o", "o"],
             "Error: result file o/a.fq_in_%s.bv: File name too long\n" % LANE_NAME),
            (["-a", "a.fq"] + lanes,
             "Error: result file ./a.fq_in_%s.bv: File name too long\n" % LANE_NAME),
        ]
        for args, message in cases:
            self.refused(None, args, message, " ".join(args))
        if os.geteuid() != 0:
            self.refused(lambda w: os.chmod(w.path("o"), 0o555), ["-a", "a.fq", "-b", "b.fq", "-o", "o"],
                         "Error: output folder o: Permission denied\n", "read-only -o")

    def test_a_file_given_twice(self):
        # The second entry replaced the first (its restriction dropped), or a
        # list's set held the file once while the report named it twice.
        def list_naming_b_twice(w):
            with open(w.path("list.tsv"), "wb") as f:
                f.write(b"o\to\t\tb.fq\tx.fq\tb.fq\n")
        cases = [
            (None, ["-a", "a.fq,a.fq_in_b.fq.bv", "-a", "a.fq", "-b", "b.fq", "-o", "o"],
             "Error, input file a.fq is given twice for set A; give each file once\n"),
            (None, ["-a", "a.fq", "-b", "b.fq", "-b", "b.fq", "-o", "o"],
             "Error, input file b.fq is given twice for set B; give each file once\n"),
            (list_naming_b_twice, ["-a", "a.fq", "--b-sets", "list.tsv"],
             "Error, --b-sets file list.tsv, line 1: field 6: file b.fq is given twice on the line; give each file "
             "once\n"),
        ]
        for setup, args, message in cases:
            self.refused(setup, args, message, " ".join(args))

    def test_summary_and_table_names_too_long(self):
        # Refused before the filter, as a result or a log name is, not once
        # every result is written.
        long_name = "o/" + "s" * 300 + ".json"

        def list_with_long_summary(w):
            with open(w.path("list.tsv"), "wb") as f:
                f.write(b"o\to\t%s\tb.fq\n" % long_name.encode())
        too_long = "Error, cannot write %s file %s: File name too long\n"
        cases = [
            (None, ["-a", "a.fq", "-b", "b.fq", "-o", "o", "--summary", long_name], too_long % ("summary", long_name)),
            (None, ["-a", "a.fq", "-b", "b.fq", "-o", "o", "--scores", long_name], too_long % ("scores", long_name)),
            (list_with_long_summary, ["-a", "a.fq", "--b-sets", "list.tsv"], too_long % ("summary", long_name)),
        ]
        for setup, args, message in cases:
            self.refused(setup, args, message, " ".join(args[-2:]))

    def test_both_on_standard_output_or_a_hidden_log(self):
        rule = "1 to 100 letters, digits, '.', '_' or '-' (no '.' first)"
        cases = [
            (["--summary", "-", "--scores", "/dev/stdout"],
             "Error, --summary - and --scores /dev/stdout would both write on standard output\n"),
            (["--summary", "/dev/stdout", "--scores", "-"],
             "Error, --summary /dev/stdout and --scores - would both write on standard output\n"),
            (["--name-a", "."], "Error, --name-a takes %s, not '.'\n" % rule),
            (["--name-b", ".b"], "Error, --name-b takes %s, not '.b'\n" % rule),
        ]
        for options, message in cases:
            self.refused(None, ["-a", "a.fq", "-b", "b.fq", "-o", "o"] + options, message, " ".join(options))

    def test_lane_files_with_a_short_name_run(self):
        # One lane file per side: the names fit, the run completes beside
        # its inputs and leaves every one of them as it was.
        w = self.work(self.files())
        before = snapshot(w.root)
        args = ["-a", LANES[0], "-b", LANES[1], "-o", "lanes"] + K
        rc, _, err = w.run(MORVANE, args)
        self.assertEqual(rc, 0, err[-500:])
        after = snapshot(w.root)
        self.assertEqual({p: v for p, v in after.items() if p in before}, before)
        self.assertIn("lanes/Sample1_S1_L001_R1_001.fastq.gz_in_Sample1_S1_L001_R2_001.fastq.gz.fq.gz", after)


def temporaries(root):
    return sorted(os.path.relpath(os.path.join(d, n), root) for d, _, names in os.walk(root)
                  for n in names if ".tmp" in n)


class Atomic(Base):
    """Results appear whole under their names or not at all; an existing
    result keeps its permission bits; paths that are no regular file are
    written in place; inputs never change."""

    def files(self, n=3000):
        a, b = read_sets(21, n)
        return {"in/a.fa": fasta(a, 60), "in/b.fq": fastq(b), "in/c.fq.gz": gzip.compress(fastq(b[:n // 2]), mtime=0)}

    ARGS = ["-a", "in/a.fa", "-b", "in/b.fq", "-b", "in/c.fq.gz", "-o", "out"] + K21

    def model(self, files, args):
        status, _, written = ref.run(args, files, ("", "out"))
        self.assertEqual(status, 0)
        return {os.path.normpath(p): d for p, d in written.items()}

    def assertWholeOrAbsent(self, w, want, what):
        """Every result present equals the model's; returns their names."""
        got = w.outputs()
        present = []
        for p, data in want.items():
            if p not in got:
                continue
            have = gzip.decompress(got[p]) if p.endswith(".gz") else got[p]
            self.assertEqual(have, data, "%s: %s is present but not whole" % (what, p))
            present.append(p)
        return present

    def assertInputsUnchanged(self, w, files, what):
        for p, data in files.items():
            with open(w.path(p), "rb") as f:
                self.assertEqual(f.read(), data, "%s: input %s changed" % (what, p))

    def test_killed_at_any_stage_leaves_no_partial_result(self):
        files = self.files()
        want = self.model(files, self.ARGS)
        # Kill points: after a stage's report line has been seen on standard
        # error, and once some results exist (while others are written).
        stages = ["finding reads from", "present in [reads from", "COMPUTATION DONE", "Writing result files"]
        for stage in stages + ["first result"] * 4:
            w = self.work(files)
            os.mkdir(w.path("out"))
            proc = w.start(MORVANE, self.ARGS)
            err = b""
            deadline = time.time() + TIMEOUT
            while proc.poll() is None and time.time() < deadline:
                if stage == "first result":
                    if any(not n.startswith(".") for n in os.listdir(w.path("out"))):
                        break
                    time.sleep(0.0005)
                    continue
                chunk = os.read(proc.stderr.fileno(), 65536)
                if not chunk:
                    break
                err += chunk
                if stage.encode() in err:
                    break
            proc.kill()
            proc.communicate()
            self.assertWholeOrAbsent(w, want, "killed at " + stage)
            self.assertInputsUnchanged(w, files, "killed at " + stage)

    @unittest.skipIf(INJECT is None, "FAULT_INJECT names no injection library")
    def test_interrupt_while_writing_removes_the_temporaries(self):
        # The injected stall holds a write to a temporary (a vector file in
        # pass 2, a read file, zelkin's output) until the signal comes: the
        # program must remove every temporary, leave the results it had
        # completed whole, and end by that very signal.
        files = self.files()
        want = self.model(files, self.ARGS)
        cases = [(MORVANE, self.ARGS, ".bv.tmp"), (MORVANE, self.ARGS, ".fq.tmp"),
                 (MORVANE, self.ARGS, ".gz.tmp")]
        for program, args, stall in cases:
            for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
                what = "%s stalled at %s, %s" % (os.path.basename(program), stall, sig.name)
                w = self.work(files)
                os.mkdir(w.path("out"))
                rc = self.interrupted(w, program, args, stall, sig, what)
                self.assertEqual(rc, -sig, what + ": not ended by its signal")
                self.assertEqual(temporaries(w.root), [], what + ": temporaries left")
                self.assertWholeOrAbsent(w, want, what)
                self.assertInputsUnchanged(w, files, what)
        # zelkin: its one output.
        w = self.work({"v.bv": ref.bv_bytes("c", [i % 2 == 0 for i in range(1000)])})
        rc = self.interrupted(w, ZELKIN, ["v.bv", "out.bv", "-n"], "out.bv.tmp", signal.SIGTERM, "zelkin")
        self.assertEqual(rc, -signal.SIGTERM, "zelkin: not ended by its signal")
        self.assertEqual(temporaries(w.root), [], "zelkin: temporaries left")
        self.assertFalse(os.path.exists(w.path("out.bv")), "zelkin: an unfinished output appeared")

    @unittest.skipIf(INJECT is None, "FAULT_INJECT names no injection library")
    def test_other_ending_signals_remove_the_temporaries(self):
        # A CPU time limit (SIGXCPU), an alarm, the user signals and a
        # SIGPIPE sent to the process end a run like SIGTERM.
        files = self.files()
        want = self.model(files, self.ARGS)
        for sig in (signal.SIGPIPE, signal.SIGXCPU, signal.SIGALRM, signal.SIGUSR1, signal.SIGUSR2):
            what = "stalled at .bv.tmp, %s" % sig.name
            w = self.work(files)
            os.mkdir(w.path("out"))
            rc = self.interrupted(w, MORVANE, self.ARGS, ".bv.tmp", sig, what)
            self.assertEqual(rc, -sig, what + ": not ended by its signal")
            self.assertEqual(temporaries(w.root), [], what + ": temporaries left")
            self.assertWholeOrAbsent(w, want, what)
            self.assertInputsUnchanged(w, files, what)

    @unittest.skipIf(INJECT is None, "FAULT_INJECT names no injection library")
    def test_summary_and_scores_on_a_full_disk(self):
        # The texts written last: a full disk while one is written fails the
        # run with one line and leaves no temporary; as the results of a run
        # appear together, none of them appears.
        files = self.files(300)
        names = ["--name-a", "A", "--name-b", "B"]
        want = self.model(files, self.ARGS + names)
        args = self.ARGS + names + ["--summary", "out/s.json", "--scores", "out/t.tsv"]
        full = ": No space left on device\n"
        for target, message in ((".s.json.tmp", "Error, cannot write summary file out/s.json" + full),
                                (".t.tsv.tmp", "Error, cannot write scores file out/t.tsv" + full)):
            w = self.work(files)
            os.mkdir(w.path("out"))
            rc, _, err = w.run(MORVANE, args, faults={"FAULT_WRITE_FULL": target})
            self.assertDocumented(rc, err, [message], "full disk at " + target)
            self.assertEqual(w.outputs(), {}, target)
            self.assertEqual(temporaries(w.root), [], target + ": temporaries left")
        # The same run with room for all: every result, the texts included.
        w = self.work(files)
        os.mkdir(w.path("out"))
        rc, _, err = w.run(MORVANE, args)
        self.assertEqual(rc, 0, err[-500:])
        self.assertEqual(sorted(self.assertWholeOrAbsent(w, want, "room for all")), sorted(want))
        self.assertEqual(json.loads(w.outputs()["out/s.json"])["set_b"]["name"], "B")
        with open(w.path("out/t.tsv"), "rb") as f:
            self.assertEqual(f.read().count(b"\n"), 2)

    @unittest.skipIf(INJECT is None, "FAULT_INJECT names no injection library")
    def test_a_write_to_a_closed_pipe_removes_the_temporaries(self):
        # The SIGPIPE of a write goes to the thread that wrote, not to the
        # process: a result written to a closed pipe, or standard error
        # piped to head, must still remove every temporary.
        files = self.files()
        want = self.model(files, self.ARGS)
        for target in (".bv.tmp", ".fq.tmp", ".gz.tmp"):
            what = "closed pipe at " + target
            w = self.work(files)
            os.mkdir(w.path("out"))
            env = dict(os.environ, LD_PRELOAD=INJECT, FAULT_WRITE_PIPE=target)
            env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
            proc = subprocess.run([MORVANE] + self.ARGS, cwd=w.root, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env, timeout=TIMEOUT)
            self.assertEqual(proc.returncode, -signal.SIGPIPE, what + ": not ended by SIGPIPE\n" +
                             proc.stderr.decode("latin-1")[-500:])
            self.assertEqual(temporaries(w.root), [], what + ": temporaries left")
            self.assertWholeOrAbsent(w, want, what)
        # Standard error read up to its first line, then closed.
        w = self.work(files)
        os.mkdir(w.path("out"))
        proc = subprocess.Popen([MORVANE] + self.ARGS, cwd=w.root, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        proc.stderr.readline()
        proc.stderr.close()
        self.assertEqual(proc.wait(timeout=TIMEOUT), -signal.SIGPIPE, "standard error closed: not ended by SIGPIPE")
        self.assertEqual(temporaries(w.root), [], "standard error closed: temporaries left")
        self.assertWholeOrAbsent(w, want, "standard error closed")

    def test_failed_write_leaves_no_result_and_no_temporary(self):
        files = self.files()
        want = self.model(files, self.ARGS)
        sizes = sorted({len(d) // 1024 for p, d in want.items() if not p.endswith(".gz")})
        failures = 0
        for limit in [0] + sizes:
            w = self.work(files)
            os.mkdir(w.path("out"))
            rc, _, err = w.run(MORVANE, self.ARGS, limit)
            self.assertNoCrash(rc, err, "ulimit -f %d" % limit)
            if rc == 1:
                failures += 1
                failed = err.rstrip("\n").rsplit("\n", 1)[-1]
                named = [p for p in want if p in failed]
                self.assertEqual(len(named), 1, "the message names one result: %r" % failed)
                self.assertFalse(os.path.exists(w.path(named[0])), "a failed result is left: " + named[0])
            self.assertWholeOrAbsent(w, want, "ulimit -f %d" % limit)
            self.assertEqual(temporaries(w.root), [], "temporaries left by a failed run")
            self.assertInputsUnchanged(w, files, "ulimit -f %d" % limit)
        self.assertGreater(failures, 0)

    LOG = "a.fa_VS_b.fq-c.fq.gz.log"

    def earlier_log(self, w):
        """A complete log of an earlier run with other settings (k = 25)."""
        with open(w.path(self.LOG), "wb") as f:
            f.write(b"Quillon 2.0\nTwo reads are similar if they share at least 2 k-mers of 25 nucleotides\n")

    @unittest.skipIf(INJECT is None, "FAULT_INJECT names no injection library")
    def test_log_on_a_full_disk(self):
        # The log is a result: a disk full under it fails the run with the
        # cause, leaves no log (not an empty one), no other result of the run
        # (they appear together) and no temporary, and keeps a log of an
        # earlier run as it was.
        files = self.files(300)
        want = self.model(files, self.ARGS)
        for earlier in (False, True):
            what = "full disk, earlier log" if earlier else "full disk"
            w = self.work(files)
            os.mkdir(w.path("out"))
            if earlier:
                self.earlier_log(w)
            rc, _, err = w.run(MORVANE, self.ARGS, faults={"FAULT_WRITE_FULL": ".log"})
            self.assertEqual(rc, 1, what + "\n" + err[-500:])
            self.assertTrue(err.endswith("Error, cannot write log file ./%s: No space left on device\n" % self.LOG),
                            what + ": " + err[-300:])
            self.assertEqual(temporaries(w.root), [], what + ": temporaries left")
            others = {p: d for p, d in want.items() if p != self.LOG}
            self.assertEqual(self.assertWholeOrAbsent(w, others, what), [], what)
            if earlier:
                with open(w.path(self.LOG), "rb") as f:
                    self.assertIn(b"k-mers of 25", f.read(), what + ": the earlier log was replaced")
            else:
                self.assertFalse(os.path.exists(w.path(self.LOG)), what + ": a log was left")

    @unittest.skipIf(INJECT is None, "FAULT_INJECT names no injection library")
    def test_failed_or_stopped_rerun_keeps_the_earlier_log(self):
        files = self.files(300)
        # Failed: a read error in the third read of in/b.fq (pass 1); stopped:
        # SIGTERM while a read file is written.
        for how in ("failed", "stopped"):
            w = self.work(files)
            os.mkdir(w.path("out"))
            self.earlier_log(w)
            if how == "failed":
                rc, _, err = w.run(MORVANE, self.ARGS, faults={"FAULT_READ_PATH": w.path("in/b.fq"),
                                                                "FAULT_READ_OFFSET": 100, "FAULT_READ_PASS": 2})
                self.assertEqual(rc, 1, how + "\n" + err[-500:])
            else:
                rc = self.interrupted(w, MORVANE, self.ARGS, ".fq.tmp", signal.SIGTERM, how)
                self.assertEqual(rc, -signal.SIGTERM, how)
            with open(w.path(self.LOG), "rb") as f:
                self.assertIn(b"k-mers of 25", f.read(), how + ": the earlier log was replaced")
            self.assertEqual(temporaries(w.root), [], how + ": temporaries left")

    def test_report_that_cannot_be_written(self):
        # Standard error on a full disk: every result is written, and the
        # run ends with status 1.
        files = self.files(300)
        want = self.model(files, self.ARGS)
        w = self.work(files)
        os.mkdir(w.path("out"))
        with open("/dev/full", "wb") as full:
            proc = subprocess.run([MORVANE] + self.ARGS, cwd=w.root, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=full, timeout=TIMEOUT)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(sorted(self.assertWholeOrAbsent(w, want, "report on /dev/full")), sorted(want))
        # The same run with its report written whole ends with status 0.
        w = self.work(files)
        os.mkdir(w.path("out"))
        rc, _, err = w.run(MORVANE, self.ARGS)
        self.assertEqual(rc, 0, err[-500:])

    def test_replaced_results_keep_their_permission_bits(self):
        files = self.files(300)
        want = self.model(files, self.ARGS)
        w = self.work(files)
        os.mkdir(w.path("out"))
        modes = {}
        for i, p in enumerate(sorted(want)):
            with open(w.path(p), "wb") as f:
                f.write(b"an earlier result, longer than the new one " * 1000)
            modes[p] = (0o640, 0o604, 0o664, 0o600, 0o644, 0o660)[i % 6]
            os.chmod(w.path(p), modes[p])
        rc, _, err = w.run(MORVANE, self.ARGS)
        self.assertEqual(rc, 0, err[-500:])
        self.assertEqual(sorted(self.assertWholeOrAbsent(w, want, "replaced")), sorted(want))
        for p, mode in modes.items():
            self.assertEqual(stat.S_IMODE(os.stat(w.path(p)).st_mode), mode, p)
        self.assertEqual(temporaries(w.root), [])

    def test_results_that_are_no_regular_file_are_written_in_place(self):
        files = self.files(300)
        want = self.model(files, self.ARGS)
        cases = [("out/a.fa_in_b.fq-c.fq.gz.fa", "/dev/null"), ("out/b.fq_in_a.fa.bv", "/dev/null"),
                 ("out/c.fq.gz_in_a.fa.fq.gz", "/dev/null")]
        for result, device in cases:
            w = self.work(files)
            os.mkdir(w.path("out"))
            os.symlink(device, w.path(result))
            rc, _, err = w.run(MORVANE, self.ARGS)
            if result.endswith(".bv"):
                # A device cannot be mapped: the vector writer's own message.
                self.assertDocumented(rc, err, ["Error mapping file %s: No such device -> exit\n" % result], result)
            else:
                self.assertEqual(rc, 0, err[-500:])
            self.assertEqual(os.readlink(w.path(result)), device, "the link to the device stays")
            self.assertTrue(stat.S_ISCHR(os.stat(device).st_mode), device + " is still a device")
            self.assertInputsUnchanged(w, files, result)
        # zelkin onto devices writes in place, as before.
        vector = ref.bv_bytes("c", [True, False] * 50)
        w = self.work({"v.bv": vector})
        rc, _, err = w.run(ZELKIN, ["v.bv", "/dev/full", "-n"])
        self.assertDocumented(rc, err, ["Error writing last byte of /dev/full: No space left on device -> exit\n"],
                              "zelkin onto /dev/full")
        self.assertTrue(stat.S_ISCHR(os.stat("/dev/full").st_mode))

    def test_two_runs_writing_one_folder_never_mix(self):
        # Started at once: each ends with status 0, or is refused while the
        # other holds the folder; what is on disk is the whole of one run.
        files = self.files(2000)
        runs = [self.ARGS + ["-t", "1"], self.ARGS + ["-t", "3", "-r", "30"]]
        wants = [self.model(files, args) for args in runs]
        self.assertNotEqual(wants[0], wants[1])
        held = re.compile(r"Error: output folder out is in use by another run \(process \d+ on .+\); "
                          r"one run at a time writes a folder\n$")
        for attempt in range(3):
            w = self.work(files)
            os.mkdir(w.path("out"))
            procs = [w.start(MORVANE, args) for args in runs]
            done = []
            for i, proc in enumerate(procs):
                _, err = proc.communicate(timeout=TIMEOUT)
                err = err.decode("latin-1")
                if proc.returncode == 1 and held.search(err):
                    continue
                self.assertEqual(proc.returncode, 0, err[-500:])
                done.append(i)
            self.assertNotEqual(done, [], "both runs refused")
            got = w.outputs()
            whole = [i for i in done if all((gzip.decompress(got[p]) if p.endswith(".gz") else got.get(p)) == d
                                            for p, d in wants[i].items())]
            self.assertNotEqual(whole, [], "the files on disk are those of neither run whole")
            self.assertEqual(sorted(got), sorted(wants[whole[0]]), "files other than one run's")
            self.assertEqual(temporaries(w.root), [])
            self.assertInputsUnchanged(w, files, "two runs")

    def test_zelkin_result_appears_whole_or_not_at_all(self):
        vector = ref.bv_bytes("c", [i % 3 == 0 for i in range(100000)])
        earlier = ref.bv_bytes("earlier", [True] * 10)
        for limit in (0, 4, 8):
            w = self.work({"v.bv": vector, "out.bv": earlier})
            os.chmod(w.path("out.bv"), 0o640)
            rc, _, err = w.run(ZELKIN, ["v.bv", "out.bv", "-n"], limit)
            self.assertDocumented(rc, err, ["Error writing last byte of out.bv: File too large -> exit\n"], "limit %d" % limit)
            with open(w.path("out.bv"), "rb") as f:
                self.assertEqual(f.read(), earlier, "the earlier result stays whole")
            self.assertEqual(temporaries(w.root), [])
        w = self.work({"v.bv": vector, "out.bv": earlier})
        os.chmod(w.path("out.bv"), 0o640)
        rc, _, err = w.run(ZELKIN, ["v.bv", "out.bv", "-n"])
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(stat.S_IMODE(os.stat(w.path("out.bv")).st_mode), 0o640)
        with open(w.path("v.bv"), "rb") as f:
            self.assertEqual(f.read(), vector)


# ---------------------------------------------------------------- reruns


def comparable(outputs):
    """The outputs with the times of each summary and report taken out."""
    found = {}
    for p, data in outputs.items():
        if p.endswith("report.txt"):
            data = re.sub(rb"[-+.e0-9]+ s\n", b"T s\n", data)
        if p.endswith(".json"):
            summary = json.loads(data)
            for key in ("wall_seconds", "cpu_seconds"):
                summary.pop(key, None)
            data = json.dumps(summary, sort_keys=True).encode()
        found[p] = data
    return found


class Reruns(Base):
    """A rerun into the folders of an earlier run that fails or is stopped
    leaves that run's results as they were (or removes them), never some of
    each run: a run's results appear together at its end, each pair's
    together with --b-sets, and a table of scores that spans the pairs goes
    once one pair's results are new. A second run into a folder that a run
    holds is refused, naming the folder and that run; the temporaries of a
    run killed outright are removed by the next run, and those of a live
    process are not."""

    BASE = ["-a", "in/a.fa", "-b", "in/b.fq", "-b", "in/c.fq.gz"] + K21
    ARGS = BASE + ["-o", "out", "--summary", "out/s.json"]
    LOG = "a.fa_VS_b.fq-c.fq.gz.log"

    def files(self, seed=31, n=600):
        a, b = read_sets(seed, n)
        return {"in/a.fa": fasta(a), "in/b.fq": fastq(b), "in/c.fq.gz": gzip.compress(fastq(b[:n // 2]), mtime=0)}

    def fresh(self, files, args, folders=("out",)):
        """The outputs of a run of args on files in a folder of its own."""
        w = self.work(files)
        for folder in folders:
            os.mkdir(w.path(folder))
        rc, _, err = w.run(MORVANE, args)
        self.assertEqual(rc, 0, err[-500:])
        return comparable(w.outputs())

    def held_by(self, proc):
        return "another run (process %d on %s)" % (proc.pid, socket.gethostname())

    def stalled(self, w, args, stall, program=None):
        """program (morvane) started with its writes to paths holding stall
        held, once such a temporary is there."""
        env = dict(os.environ, LD_PRELOAD=INJECT, FAULT_WRITE_STALL=stall)
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
        proc = subprocess.Popen([program or MORVANE] + args, cwd=w.root, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        deadline = time.time() + TIMEOUT
        while not any(stall in t for t in temporaries(w.root)):
            if proc.poll() is not None:
                self.fail(stall + ": ended before writing: " + proc.stderr.read().decode("latin-1")[-500:])
            self.assertLess(time.time(), deadline, stall + ": no temporary appeared")
            time.sleep(0.01)
        return proc

    def ended(self, proc, sig):
        proc.send_signal(sig)
        proc.communicate(timeout=TIMEOUT)
        return proc.returncode

    @unittest.skipIf(INJECT is None, "FAULT_INJECT names no injection library")
    def test_stopped_rerun_on_changed_input_leaves_the_earlier_results(self):
        # The earlier run's results, then a rerun on another in/b.fq stopped
        # at the end of pass 3 (B's vector being written), as a scheduler
        # stops a job: every earlier result stays as it was.
        files = self.files()
        changed = dict(files, **{"in/b.fq": self.files(32)["in/b.fq"]})
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            what = "stopped at pass 3 by %s" % sig.name
            w = self.work(files)
            os.mkdir(w.path("out"))
            rc, _, err = w.run(MORVANE, self.ARGS)
            self.assertEqual(rc, 0, err[-500:])
            earlier = w.outputs()
            w.put("in/b.fq", changed["in/b.fq"])
            rc = self.ended(self.stalled(w, self.ARGS, ".b.fq_in_a.fa.bv.tmp"), sig)
            self.assertEqual(rc, -sig, what)
            self.assertEqual(w.outputs(), earlier, what + ": the earlier results changed")
        # Stopped while the results are put in place (SIGTERM at the first
        # rename): the rerun's results are all there, or none is.
        want = self.fresh(changed, self.ARGS)
        for target in ("a.fa_in_b.fq-c.fq.gz.bv", self.LOG, "s.json"):
            what = "SIGTERM at the rename onto " + target
            w = self.work(files)
            os.mkdir(w.path("out"))
            rc, _, err = w.run(MORVANE, self.ARGS)
            self.assertEqual(rc, 0, err[-500:])
            earlier = comparable(w.outputs())
            w.put("in/b.fq", changed["in/b.fq"])
            rc, _, err = w.run(MORVANE, self.ARGS, faults={"FAULT_RENAME_SIGNAL": target})
            self.assertIn(rc, (0, -signal.SIGTERM), what + "\n" + err[-500:])
            self.assertIn(comparable(w.outputs()), (earlier, want), what + ": a mix of the two runs")

    @unittest.skipIf(INJECT is None, "FAULT_INJECT names no injection library")
    def test_failed_b_sets_rerun_keeps_each_pair_whole_and_no_stale_table(self):
        # Two pairs, each with its report file, and a table of scores; the
        # rerun (-t 1000, run all the same: nothing kept) fails in pair 2's
        # pass 3. Pair 1 has its new results, pair 2 its earlier ones, and
        # the earlier table, which would give pair 1's earlier counts, is
        # gone.
        files = self.files()
        files["in/list.tsv"] = (b"out1\tout1\tout1/s.json\tin/b.fq\t,report=out1/report.txt\n"
                                b"out2\tout2\tout2/s.json\tin/c.fq.gz\t,report=out2/report.txt\n")
        args = ["-a", "in/a.fa", "--b-sets", "in/list.tsv", "--scores", "scores.tsv"] + K21
        rerun = args + ["-t", "1000", "--run-anyway"]
        folders = ("out1", "out2")
        want = self.fresh(files, rerun, folders)
        self.assertIn(b"\t0\t", want["scores.tsv"])
        w = self.work(files)
        for folder in folders:
            os.mkdir(w.path(folder))
        rc, _, err = w.run(MORVANE, args)
        self.assertEqual(rc, 0, err[-500:])
        earlier = comparable(w.outputs())
        self.assertNotEqual(earlier["scores.tsv"], want["scores.tsv"])
        rc, _, err = w.run(MORVANE, rerun, faults={"FAULT_WRITE_FULL": ".c.fq.gz_in_a.fa.bv.tmp"})
        self.assertDocumented(rc, err, ["Error writing last byte of out2/c.fq.gz_in_a.fa.bv: "
                                        "No space left on device -> exit\n"], "pair 2 failing")
        got = comparable(w.outputs())
        self.assertFalse("scores.tsv" in got, "the earlier table was left beside pair 1's new results")
        self.assertEqual({p: d for p, d in got.items() if p.startswith("out1/")},
                         {p: d for p, d in want.items() if p.startswith("out1/")}, "pair 1")
        self.assertEqual({p: d for p, d in got.items() if p.startswith("out2/")},
                         {p: d for p, d in earlier.items() if p.startswith("out2/")}, "pair 2")
        self.assertEqual(temporaries(w.root), [])
        # The rerun that fails at pair 1 leaves everything as it was.
        w2 = self.work(files)
        for folder in folders:
            os.mkdir(w2.path(folder))
        self.assertEqual(w2.run(MORVANE, args)[0], 0)
        earlier = w2.outputs()
        rc, _, err = w2.run(MORVANE, rerun, faults={"FAULT_WRITE_FULL": ".b.fq_in_a.fa.bv.tmp"})
        self.assertEqual(rc, 1, err[-500:])
        self.assertEqual(w2.outputs(), earlier, "a rerun failing at its first pair")

    @unittest.skipIf(INJECT is None, "FAULT_INJECT names no injection library")
    def test_second_run_into_a_held_folder_is_refused(self):
        files = self.files()
        w = self.work(files)
        for folder in ("out", "out2", "other", "logs2"):
            os.mkdir(w.path(folder))
        w.put("in/list.tsv", b"other\tother\t\tin/b.fq\nout\tother\t\tin/c.fq.gz\n")
        first = self.stalled(w, self.ARGS, ".b.fq_in_a.fa.bv.tmp")
        holder = self.held_by(first)
        folder_held = "Error: output folder out is in use by %s; one run at a time writes a folder\n" % holder
        cases = [
            ("the same run", self.ARGS, folder_held),
            ("a list whose second pair writes out", ["-a", "in/a.fa", "--b-sets", "in/list.tsv"] + K21, folder_held),
            ("another output folder, the same log",  self.BASE + ["-o", "out2"],
             "Error: log file ./%s is being written by %s\n" % (self.LOG, holder)),
            ("another output folder, the same summary", self.BASE + ["-o", "out2", "-l", "logs2", "--summary",
                                                          "out/s.json"],
             "Error: summary file out/s.json: its folder out is in use by %s; one run at a time writes a folder\n"
             % holder),
        ]
        # What is on disk but the stalled run's temporaries (its read files
        # go on being written in the background).
        def settled():
            return {p: e for p, e in snapshot(w.root).items() if ".tmp-%d-" % first.pid not in p}
        for what, args, message in cases:
            before = settled()
            rc, _, err = w.run(MORVANE, args)
            self.assertDocumented(rc, err, [message], what)
            self.assertEqual(settled(), before, what + ": the refused run wrote")
        # A check writes nothing and takes no lock: it runs beside it.
        before = settled()
        rc, _, err = w.run(MORVANE, self.ARGS + ["--check"])
        self.assertEqual(rc, 0, "--check: " + err[-500:])
        self.assertEqual(settled(), before, "--check wrote")
        # Runs into other folders go on beside it.
        rc, _, err = w.run(MORVANE, self.BASE + ["-o", "out2", "-l", "logs2"])
        self.assertEqual(rc, 0, "other folders: " + err[-500:])
        self.assertEqual(self.ended(first, signal.SIGTERM), -signal.SIGTERM)
        self.assertEqual(temporaries(w.root), [])
        self.assertEqual([p for p in w.outputs() if p.endswith(".lock")], [], "a lock file left")
        # Once it has ended, the folder is free.
        rc, _, err = w.run(MORVANE, self.ARGS)
        self.assertEqual(rc, 0, err[-500:])
        self.assertEqual([p for p in w.outputs() if p.endswith(".lock")], [], "a lock file left")

    @unittest.skipIf(INJECT is None, "FAULT_INJECT names no injection library")
    def test_folder_without_locks_is_written_as_before(self):
        files = self.files()
        want = self.fresh(files, self.ARGS)
        w = self.work(files)
        os.mkdir(w.path("out"))
        rc, _, err = w.run(MORVANE, self.ARGS, faults={"FAULT_FLOCK": "1"})
        self.assertEqual(rc, 0, err[-500:])
        self.assertEqual(comparable(w.outputs()), want)

    @unittest.skipIf(INJECT is None, "FAULT_INJECT names no injection library")
    def test_temporaries_of_a_killed_run_are_removed_by_the_next(self):
        files = self.files()
        want = self.fresh(files, self.ARGS)
        w = self.work(files)
        os.mkdir(w.path("out"))
        killed = self.stalled(w, self.ARGS, ".b.fq_in_a.fa.bv.tmp")
        self.assertEqual(self.ended(killed, signal.SIGKILL), -signal.SIGKILL)
        left = temporaries(w.root)
        self.assertNotEqual(left, [])
        # Beside them, live: zelkin writing into the same folder; and a
        # temporary of another host, whose process cannot be asked.
        w.put("v.bv", ref.bv_bytes("c", [i % 2 == 0 for i in range(1000)]))
        zelkin = self.stalled(w, ["v.bv", "out/z.bv", "-n"], "/.z.bv.tmp", ZELKIN)
        foreign = "out/.x.bv.tmp-%d-ffffffff-abcdef" % killed.pid
        w.put(foreign, b"")
        live = sorted(t for t in temporaries(w.root) if t not in left)
        rc, _, err = w.run(MORVANE, self.ARGS)
        self.assertEqual(rc, 0, err[-500:])
        self.assertEqual(temporaries(w.root), live, "the killed run's temporaries, or others")
        self.assertEqual(comparable({p: d for p, d in w.outputs().items() if ".tmp" not in p}), want)
        self.assertEqual(self.ended(zelkin, signal.SIGTERM), -signal.SIGTERM)
        self.assertEqual(temporaries(w.root), [os.path.normpath(foreign)])


def eio(path):
    return "Error: cannot read file %s: Input/output error\n" % path


@unittest.skipIf(INJECT is None, "FAULT_INJECT names no injection library")
class Reads(Base):
    """A read error at any offset of any input kind, in any pass, is one
    line naming the file, status 1; never the end of the data. A file that
    begins like gzip but is cut or damaged in its head is a damaged
    compressed file in both forms of adding it."""

    def inputs(self):
        a, b = read_sets(31, 150, 150)
        fq, fa = fastq(a), fasta(a, 60)
        half = len(fq) // 2
        half = fq.index(b"\n@", half) + 1
        m1 = gzip.compress(fq[:half], mtime=0)
        return {"plain.fq": fq, "plain.fa": fa, "one.fq.gz": gzip.compress(fq, mtime=0),
                "two.fq.gz": m1 + gzip.compress(fq[half:], mtime=0), "b.fq": fastq(b)}, len(m1)

    def test_an_input_rewritten_in_place_is_noticed(self):
        # A sync tool writes other sequences over an input, in place and
        # keeping its size, at the start of any reading of it (the probe, the
        # count, the filter, any pass, the last one included: --no-reads, as
        # the workflow runs): the run gives the result of one content, or
        # stops naming the file; never a result that mixes the two. With the
        # modification time set back (cp -p, rsync -t --inplace) only the
        # change time tells.
        a, b = read_sets(41, 60)
        other_a, other_b = read_sets(42, 60)
        contents = {"a.fq": (fastq(a), fastq(other_a)), "b.fq": (fastq(b), fastq(other_b))}
        args = ["-a", "a.fq", "-b", "b.fq", "--no-reads"] + K21
        stops = "); the run stops, as its results would be wrong\n"
        causes = {0: "it was written to", 1: "its change time moved: it was written to in place, or its attributes "
                                             "were changed"}

        def files(name, content):
            found = {"a.fq": contents["a.fq"][0], "b.fq": contents["b.fq"][0], "new.fq": contents[name][1]}
            found[name] = content
            return found

        for name, (old, new) in contents.items():
            self.assertEqual(len(old), len(new))
            results = []
            for content in (old, new):
                w = self.work(files(name, content))
                rc, _, err = w.run(MORVANE, args)
                self.assertEqual(rc, 0, err)
                results.append(w.outputs())
            self.assertNotEqual(results[0], results[1], "the two contents give other results")
            for keep_time in (0, 1):
                last_rewritten = None
                for starts in range(40):
                    what = "%s rewritten at read start %d, keep time %d" % (name, starts, keep_time)
                    w = self.work(files(name, old))
                    time.sleep(0.03)  # the rewrite's times are not those of the fixture
                    rc, _, err = w.run(MORVANE, args, faults={
                        "FAULT_REWRITE_PATH": name, "FAULT_REWRITE_FROM": "new.fq", "FAULT_REWRITE_PASS": starts,
                        "FAULT_REWRITE_KEEP_TIME": keep_time})
                    self.assertNoCrash(rc, err, what)
                    with open(w.path(name), "rb") as f:
                        rewritten = f.read() == new
                    if not rewritten:
                        self.assertEqual((rc, w.outputs()), (0, results[0]), what + ": no rewrite, the first result")
                        break
                    last_rewritten = (rc, what)
                    if rc == 0:
                        self.assertIn(w.outputs(), results, what + ": a result of neither content")
                    else:
                        self.assertDocumented(rc, err, [
                            "%s: the file has changed since it was opened (%s%s" % (name, causes[keep_time], stops)],
                            what)
                self.assertIsNotNone(last_rewritten, name)
                # A rewrite at the start of the last reading is noticed at its end.
                self.assertEqual(last_rewritten[0], 1, last_rewritten[1])

    def test_an_input_that_cannot_be_opened_again_gives_the_cause(self):
        # Too many open files at any opening of an input after its first
        # (the kinds open it again for the count, at rewinds, for their read
        # files): the line names the file and the system's reason, as the
        # first opening does.
        a, b = read_sets(43, 60)
        packed = gzip.compress(fastq(a), mtime=0)
        for name, content in (("x.fq", fastq(a)), ("x.fq.gz", packed)):
            reopened = 0
            for after in range(40):
                what = "%s: opening %d refused" % (name, after + 1)
                w = self.work({name: content, "b.fq": fastq(b)})
                rc, _, err = w.run(MORVANE, ["-a", name, "-b", "b.fq", "-o", "."] + K21,
                                   faults={"FAULT_OPEN_PATH": name, "FAULT_OPEN_AFTER": after})
                self.assertNoCrash(rc, err, what)
                if rc == 0:
                    break
                last = err.splitlines(True)[-1]
                self.assertEqual(rc, 1, what)
                self.assertTrue(last.endswith("%s: Too many open files\n" % name), "%s: %r" % (what, last))
                reopened += ("Error: Cannot open Fastq File %s: " % name) in last
            self.assertEqual(rc, 0, name + ": every opening refused")
            self.assertGreater(reopened, 0, name + ": no opening after the probe was refused")

    def test_read_error_is_never_the_end(self):
        files, boundary = self.inputs()
        cases = []
        for name in ("plain.fq", "plain.fa", "one.fq.gz", "two.fq.gz"):
            size = len(files[name])
            offsets = {0, 1, 2, 10, 10000, size // 2, size - 1}
            if name == "two.fq.gz":
                offsets |= {boundary - 1, boundary, boundary + 1, boundary + 10}
            cases += [(name, off) for off in sorted(offsets) if off < size]
        for name, offset in cases:
            for side, bvform in (("-a", False), ("-b", True)):
                for passes in (0, 1, 3):
                    what = "%s EIO at %d %s after %d starts" % (name, offset, side, passes)
                    w = self.work(files)
                    other = "-b" if side == "-a" else "-a"
                    arg = name
                    if bvform:
                        count = len(ref.SeqFile(name, gzip.decompress(files[name]) if name.endswith(".gz")
                                                else files[name], None).records)
                        w.put("given.bv", ref.bv_bytes("given", [True] * count))
                        arg += ",given.bv"
                    args = [side, arg, other, "b.fq", "-o", "."] + K21
                    rc, out, err = w.run(MORVANE, args, faults={"FAULT_READ_PATH": name,
                                                                "FAULT_READ_OFFSET": offset,
                                                                "FAULT_READ_PASS": passes})
                    self.assertDocumented(rc, err, [eio(name)], what)
                    self.assertEqual(temporaries(w.root), [], what)
                    for p, data in files.items():
                        with open(w.path(p), "rb") as f:
                            self.assertEqual(f.read(), data, what + ": input changed")

    def test_damaged_gzip_head(self):
        a, b = read_sets(32, 40)
        packed = gzip.compress(fastq(a), mtime=0)
        heads = [("cut at %d" % n, packed[:n]) for n in (2, 3, 9, 10, 11, 12, 15, 20)]
        bad_method = bytearray(packed)
        bad_method[2] = 7
        bad_flags = bytearray(packed)
        bad_flags[3] = 0xE0
        bad_block = bytearray(packed)
        bad_block[10] = 0xFF  # reserved block type
        heads += [("bad method", bytes(bad_method)), ("reserved flags", bytes(bad_flags)),
                  ("bad first block", bytes(bad_block))]
        for what, data in heads:
            for bvform in (False, True):
                files = {"good.fq": fastq(a), "x.fq.gz": data, "b.fq": fastq(b),
                         "x.bv": ref.bv_bytes("", [True] * 40)}
                w = self.work(files)
                arg = "x.fq.gz,x.bv" if bvform else "x.fq.gz"
                rc, _, err = w.run(MORVANE, ["-a", "good.fq", "-a", arg, "-b", "b.fq"] + K)
                self.assertDocumented(rc, err, [damaged("x.fq.gz")], "%s%s" % (what, " with a vector" if bvform
                                                                                 else ""))
                self.assertNotIn("Unknown format", err)
                for p, content in files.items():
                    with open(w.path(p), "rb") as f:
                        self.assertEqual(f.read(), content, "%s: input %s changed" % (what, p))


class Names(Base):
    """Vector files round-trip whatever the names of the inputs, '#' included."""

    def test_names_holding_hash(self):
        a, b = read_sets(41, 150)
        names = ["s#1.fq", "d#2/r#3.fq", "#.fq", "x#12.fq"]
        for name in names:
            files = {name: fastq(a), "b#.fq": fastq(b)}
            w = self.work(files)
            os.mkdir(w.path("o"))
            rc, _, err = w.run(MORVANE, ["-a", name, "-b", "b#.fq", "-o", "o"] + K21)
            self.assertEqual(rc, 0, err[-500:])
            for vector, count in (("o/%s_in_b#.fq.bv" % os.path.basename(name), 150),
                                  ("o/b#.fq_in_%s.bv" % os.path.basename(name), 150)):
                rc, out, err = w.run(ZELKIN, [vector, "o/not.bv", "-n", "-p"])
                self.assertEqual(rc, 0, err)
                self.assertEqual(out.split(b"\n")[-3:-1][0], b"#%d" % count, vector)
                rc, _, err = w.run(ZELKIN, ["o/not.bv", "o/back.bv", "-n"])
                self.assertEqual(rc, 0, err)
            # The restriction written by the run is taken back by the next one.
            rc, _, err = w.run(MORVANE, ["-a", "%s,o/%s_in_b#.fq.bv" % (name, os.path.basename(name)),
                                         "-b", "b#.fq", "-o", "."] + K21)
            self.assertEqual(rc, 0, err[-500:])
            for p, data in files.items():
                with open(w.path(p), "rb") as f:
                    self.assertEqual(f.read(), data, p)


class Stdout(Base):
    """zelkin's -p text: a failed write or flush is one line and status 1."""

    def test_text_that_cannot_be_written(self):
        small = ref.bv_bytes("c", [i % 2 == 0 for i in range(20)])
        big = ref.bv_bytes("c", [i % 2 == 0 for i in range(2000000)])
        full = "Error: cannot write to standard output: No space left on device\n"
        too_large = "Error: cannot write to standard output: File too large\n"
        for what, vector, target, limit, message in (("small into /dev/full", small, "/dev/full", None, full),
                                                     ("big into /dev/full", big, "/dev/full", None, full),
                                                     ("big past ulimit -f", big, "text", 100, too_large)):
            w = self.work({"v.bv": vector})
            with open(w.path(target) if target == "text" else target, "wb") as out:
                cmd = [ZELKIN, "v.bv", "out.bv", "-n", "-p"]
                if limit is not None:
                    cmd = ["bash", "-c", 'ulimit -f %d; exec "$@"' % limit, "bash"] + cmd
                proc = subprocess.run(cmd, cwd=w.root, stdout=out, stderr=subprocess.PIPE, timeout=TIMEOUT)
            err = proc.stderr.decode()
            self.assertDocumented(proc.returncode, err, [message], what)
            self.assertEqual(err.count("\n"), 1, what + ": one line")
            self.assertFalse(os.path.exists(w.path("out.bv")), what + ": the output written after a failure")
            with open(w.path("v.bv"), "rb") as f:
                self.assertEqual(f.read(), vector, what + ": the input changed")

    def test_closed_pipe(self):
        big = ref.bv_bytes("c", [True] * 2000000)
        w = self.work({"v.bv": big})
        proc = subprocess.Popen([ZELKIN, "v.bv", "out.bv", "-p"], cwd=w.root, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        proc.stdout.read(10)
        proc.stdout.close()
        err = proc.stderr.read().decode()
        proc.wait(timeout=TIMEOUT)
        self.assertDocumented(proc.returncode, err, ["Error: cannot write to standard output: Broken pipe\n"],
                              "zelkin -p | head")
        with open(w.path("v.bv"), "rb") as f:
            self.assertEqual(f.read(), big, "the input changed")


def sanitized(program):
    with open(program, "rb") as f:
        return b"libasan" in f.read()


@unittest.skipIf(INJECT is None, "FAULT_INJECT names no injection library")
class Limits(Base):
    """Threads refused: the run goes on with fewer and writes the same
    bytes. Memory refused: one line saying what could not be allocated,
    status 1. Never an uncaught exception or an abort."""

    def files(self):
        a, b = read_sets(51, 3000)
        return {"in/a.fq.gz": gzip.compress(fastq(a), mtime=0), "in/a2.fa": fasta(a[:500], 60),
                "in/b.fq": fastq(b), "in/b2.fq.gz": gzip.compress(fastq(b[:700]), mtime=0)}

    ARGS = ["-a", "in/a.fq.gz", "-a", "in/a2.fa", "-b", "in/b.fq", "-b", "in/b2.fq.gz", "-o", "out"] + K21
    OOM = re.compile(r"Cannot allocate memory for [^\n]+\n$")

    def assertInputsUnchanged(self, w, files, what):
        for p, data in files.items():
            with open(w.path(p), "rb") as f:
                self.assertEqual(f.read(), data, "%s: input %s changed" % (what, p))

    def reference_outputs(self, files):
        w = self.work(files)
        os.mkdir(w.path("out"))
        rc, _, err = w.run(MORVANE, self.ARGS)
        self.assertEqual(rc, 0, err[-500:])
        return {p: d for p, d in w.outputs().items() if not p.endswith(".log")}

    def test_many_inputs_within_the_default_open_files_limit(self):
        # Every input stays open until its pair: 1,100 inputs of -a and -b
        # run under a soft limit of 1,024 (raised as --b-sets raises it); a
        # hard limit below what they need refuses the run at once.
        if resource.getrlimit(resource.RLIMIT_NOFILE)[1] < 1200:
            self.skipTest("a hard limit of open files below 1200")
        files = {"in/%s%04d.fa" % (side, i): b">r\nACGTTGCAACGTAGCTAGCTAACGGTACGT\n" for side in "ab" for i in range(550)}
        args = [arg for p in sorted(files) for arg in ("-a" if p.startswith("in/a") else "-b", p)]
        args += ["--name-a", "A", "--name-b", "B", "--no-reads", "--no-progress", "-o", "out"] + K
        w = self.work(files)
        os.mkdir(w.path("out"))
        rc, _, err = w.run(MORVANE, args, ulimit="-Sn 1024")
        self.assertEqual(rc, 0, err[-1000:])
        self.assertEqual(len(os.listdir(w.path("out"))), 1100)
        w = self.work(files)
        os.mkdir(w.path("out"))
        rc, _, err = w.run(MORVANE, args, ulimit="-n 1000")
        self.assertDocumented(rc, err, ["Error, -a and -b give 1100 input files, open together, but a process may "
                                        "open only 1000 files (ulimit -n)\n"], "ulimit -n 1000")
        self.assertEqual(os.listdir(w.path("out")), [])

    def test_threads_refused(self):
        files = self.files()
        want = self.reference_outputs(files)
        for allowed in (0, 1, 2, 3, 5, 8):
            w = self.work(files)
            os.mkdir(w.path("out"))
            rc, _, err = w.run(MORVANE, self.ARGS, faults={"FAULT_THREADS": allowed})
            what = "%d threads allowed" % allowed
            self.assertEqual(rc, 0, "%s:\n%s" % (what, err[-800:]))
            got = {p: d for p, d in w.outputs().items() if not p.endswith(".log")}
            self.assertEqual(sorted(got), sorted(want), what)
            for p in want:
                self.assertTrue(got[p] == want[p], "%s: %s differs" % (what, p))
            self.assertInputsUnchanged(w, files, what)

    def check_memory_outcome(self, w, rc, err, files, what):
        self.assertNoCrash(rc, err, what)
        if rc == 1:
            self.assertRegex(err, self.OOM, what)
            self.assertEqual(temporaries(w.root), [], what)
        else:
            self.assertTrue(err.endswith("%\n\n"), what)
        self.assertInputsUnchanged(w, files, what)
        return rc

    def test_memory_refused(self):
        files = self.files()
        failures = 0
        for min_bytes in (1 << 24, 1 << 22, 1 << 20, 1 << 18, 1 << 16, 1 << 12, 1 << 8):
            w = self.work(files)
            os.mkdir(w.path("out"))
            rc, _, err = w.run(MORVANE, self.ARGS, faults={"FAULT_NEW_MIN": min_bytes})
            failures += self.check_memory_outcome(w, rc, err, files, "new of %d bytes refused" % min_bytes)
        self.assertGreater(failures, 3)

    def test_address_space_limit(self):
        if sanitized(MORVANE):
            self.skipTest("the sanitizer runtime needs the address space")
        files = self.files()
        failures = 0
        for kb in (20000, 40000, 60000, 80000, 120000, 200000, 400000):
            w = self.work(files)
            os.mkdir(w.path("out"))
            rc, _, err = w.run(MORVANE, self.ARGS, ulimit="-v %d" % kb)
            failures += self.check_memory_outcome(w, rc, err, files, "ulimit -v %d" % kb)
        self.assertGreater(failures, 0)

    def test_zelkin_memory_refused(self):
        vector = ref.bv_bytes("c", [i % 5 == 0 for i in range(200000)])
        for min_bytes, args in ((1 << 12, ["-n", "-p"]), (1 << 16, ["-p"]), (1 << 12, ["-a", "v.bv"])):
            w = self.work({"v.bv": vector})
            rc, _, err = w.run(ZELKIN, ["v.bv", "out.bv"] + args, faults={"FAULT_NEW_MIN": min_bytes})
            what = "zelkin %s, new of %d bytes refused" % (" ".join(args), min_bytes)
            self.assertNoCrash(rc, err, what)
            if rc == 1:
                self.assertIn(err, ("Cannot allocate memory for the vectors, exit\n",
                                    "Cannot allocate memory for variable boolean_vector, exit\n"), what)
                self.assertFalse(os.path.exists(w.path("out.bv")), what)
            with open(w.path("v.bv"), "rb") as f:
                self.assertEqual(f.read(), vector)


class Layout(Base):
    """A sequencing project as users lay it out: one folder per sample with
    the same file names in each, Illumina lane files, gzip, earlier results
    beside the inputs. Every run either completes or is refused before the
    work with one line; no input ever changes."""

    def project(self):
        a, b = read_sets(61, 400)
        files = {}
        for sample, reads in (("S1", a), ("S2", b)):
            files["samples/%s/R1.fastq.gz" % sample] = gzip.compress(fastq(reads[:200]), mtime=0)
            files["samples/%s/R2.fastq.gz" % sample] = gzip.compress(fastq(reads[200:]), mtime=0)
            files["samples/%s/contigs.fa" % sample] = fasta(reads[:50])
        for lane in range(1, 5):
            for r in (1, 2):
                files["runs/run1/Sample1_S1_L00%d_R%d_001.fastq.gz" % (lane, r)] = \
                    gzip.compress(fastq(b[lane * 40:lane * 40 + 80]), mtime=0)
        return files

    def test_project_layout(self):
        lanes_r1 = [x for lane in range(1, 5) for x in ("-b", "runs/run1/Sample1_S1_L00%d_R1_001.fastq.gz" % lane)]
        lanes_all = [x for lane in range(1, 5) for r in (1, 2)
                     for x in ("-b", "runs/run1/Sample1_S1_L00%d_R%d_001.fastq.gz" % (lane, r))]
        s1 = ["-a", "samples/S1/R1.fastq.gz", "-a", "samples/S1/R2.fastq.gz"]
        name_s2 = "R1.fastq.gz-R2.fastq.gz"
        steps = [
            # (arguments, None for a completed run or the refusal's message)
            (["-a", "samples/S1/R1.fastq.gz", "-b", "samples/S2/R1.fastq.gz"],
             "Error: inputs samples/S1/R1.fastq.gz and samples/S2/R1.fastq.gz would both write result file "
             "samples/S1/R1.fastq.gz_in_R1.fastq.gz.bv\n"),
            (s1 + ["-b", "samples/S2/R1.fastq.gz", "-b", "samples/S2/R2.fastq.gz", "-o", "results"],
             "Error: inputs samples/S1/R1.fastq.gz and samples/S2/R1.fastq.gz would both write result file "
             "results/R1.fastq.gz_in_%s.bv\n" % name_s2),
            (["-a", "samples/S1/R1.fastq.gz", "-a", "samples/S2/R1.fastq.gz", "-b", "samples/S2/R2.fastq.gz",
              "-o", "results"],
             "Error: inputs samples/S1/R1.fastq.gz and samples/S2/R1.fastq.gz would both write result file "
             "results/R1.fastq.gz_in_R2.fastq.gz.bv\n"),
            (["-a", "samples/S1/R1.fastq.gz", "-b", "samples/S2/R2.fastq.gz", "-o", "results"], None),
            # The same run again over its earlier results.
            (["-a", "samples/S1/R1.fastq.gz", "-b", "samples/S2/R2.fastq.gz", "-o", "results"], None),
            # An earlier result given as the restriction, written where it lies.
            (["-a", "samples/S1/R1.fastq.gz,results/R1.fastq.gz_in_R2.fastq.gz.bv", "-b",
              "samples/S2/R2.fastq.gz", "-o", "results"],
             "Error: result file results/R1.fastq.gz_in_R2.fastq.gz.bv would overwrite input file "
             "results/R1.fastq.gz_in_R2.fastq.gz.bv\n"),
            (["-a", "samples/S1/R1.fastq.gz,results/R1.fastq.gz_in_R2.fastq.gz.bv", "-b",
              "samples/S2/R2.fastq.gz", "-o", "results/round2"], None),
            (["-a", "samples/S1/contigs.fa"] + lanes_r1 + ["-o", "results"], None),
            (["-a", "samples/S1/contigs.fa"] + lanes_all + ["-o", "results"],
             "Error: result file results/contigs.fa_in_%s.bv: File name too long\n"
             % "-".join("Sample1_S1_L00%d_R%d_001.fastq.gz" % (lane, r) for lane in range(1, 5) for r in (1, 2))),
            # Results beside the inputs, into the sample's own folder.
            (["-a", "samples/S1/contigs.fa", "-b", "samples/S2/R1.fastq.gz"], None),
        ]
        files = self.project()
        w = self.work(files)
        os.makedirs(w.path("results/round2"))
        for args, refusal in steps:
            what = " ".join(args)
            before = snapshot(w.root)
            rc, _, err = w.run(MORVANE, args + K21)
            if refusal is None:
                self.assertEqual(rc, 0, "%s:\n%s" % (what, err[-600:]))
                self.assertTrue(err.endswith("%\n\n"), what)
            else:
                self.assertDocumented(rc, err, [refusal], what)
                self.assertEqual(snapshot(w.root), before, what + ": a refused run changed a file")
            self.assertEqual(temporaries(w.root), [], what)
            for p, data in files.items():
                with open(w.path(p), "rb") as f:
                    self.assertEqual(f.read(), data, "%s: input %s changed" % (what, p))
        out = w.outputs()
        self.assertIn("results/R1.fastq.gz_in_R2.fastq.gz.fq.gz", out)
        self.assertIn("results/round2/R1.fastq.gz_in_R2.fastq.gz.bv", out)
        self.assertIn("samples/S1/contigs.fa_in_R1.fastq.gz.fa", out)
# ------------------------------------------------- compressed input in spans


def blocked_gzip(content):
    """BGZF: members of at most 65280 content bytes whose extra field BC
    holds the member size, then the empty member that marks the end."""
    out = []
    for at in list(range(0, len(content), 65280)) + [len(content)]:
        piece = content[at:at + 65280]
        z = zlib.compressobj(6, zlib.DEFLATED, -15)
        raw = z.compress(piece) + z.flush()
        head = b"\x1f\x8b\x08\x04" + b"\0" * 4 + b"\0\xff" + struct.pack("<H", 6) + b"BC" + \
            struct.pack("<HH", 2, 18 + len(raw) + 8 - 1)
        out.append(head + raw + struct.pack("<II", zlib.crc32(piece), len(piece)))
    return b"".join(out)


class Spans(Base):
    """Compressed inputs large enough to be inflated from several access
    points at once (a blocked gzip file from its headers, a plain one from
    the points taken while it is counted) give the results of the same
    plain input; damage, cuts and read errors met in any span keep their
    messages."""

    @classmethod
    def setUpClass(cls):
        rng = random.Random(41)
        # 30,000 reads of 150 bases: about 10 MB, several spans of 4 MiB.
        genome = rng.randbytes(300000).translate(bytes(b"ACGT"[i % 4] for i in range(256)))
        reads = []
        for i in range(30000):
            at = rng.randrange(len(genome) - 150)
            seq = genome[at:at + 150]
            qual = rng.randbytes(150).translate(bytes(b"#5?I"[i % 4] for i in range(256)))
            reads.append(b"@r%d\n%s\n+\n%s\n" % (i, seq, qual))
        cls.fq = b"".join(reads)
        # B: reads of the same genome and reads of none.
        shared = [genome[at:at + 150] for at in (rng.randrange(len(genome) - 150) for _ in range(300))]
        cls.b = fastq(shared + read_sets(42, 300, 150)[0])
        cls.packed = {"plain.fq.gz": gzip.compress(cls.fq, 6, mtime=0), "blocked.fq.gz": blocked_gzip(cls.fq)}

    def run_on(self, name, data, faults=None):
        w = self.work({name: data, "b.fq": self.b})
        rc, out, err = w.run(MORVANE, ["-a", name, "-b", "b.fq", "-o", "."] + K21, faults=faults)
        return w, rc, err

    def test_results_equal_those_of_the_plain_file(self):
        w, rc, err = self.run_on("a.fq", self.fq)
        self.assertEqual(rc, 0, err[-2000:])
        want = w.outputs()
        for name, data in self.packed.items():
            w, rc, err = self.run_on(name, data)
            self.assertEqual(rc, 0, name + err[-2000:])
            got = w.outputs()
            self.assertEqual(gzip.decompress(got[name + "_in_b.fq.fq.gz"]), want["a.fq_in_b.fq.fq"], name)
            for mine, theirs in ((name + "_in_b.fq.bv", "a.fq_in_b.fq.bv"), ("b.fq_in_" + name + ".bv", "b.fq_in_a.fq.bv")):
                self.assertEqual(bv_header(got[mine])[1], bv_header(want[theirs])[1], mine)
                self.assertEqual(got[mine][bv_header(got[mine])[2]:], want[theirs][bv_header(want[theirs])[2]:], mine)

    def test_damaged_or_cut_blocked_members(self):
        data = self.packed["blocked.fq.gz"]
        cases = []
        for at in (100, len(data) // 3, len(data) // 2, len(data) * 5 // 6, len(data) - 40):
            flipped = bytearray(data)
            flipped[at] ^= 0x5A
            cases.append(("byte %d flipped" % at, bytes(flipped)))
        for at in (len(data) // 3, len(data) * 2 // 3, len(data) - 30, len(data) - 1):
            cases.append(("cut at %d" % at, data[:at]))
        for what, bad in cases:
            try:
                gzip.decompress(bad)
                whole = True
            except (OSError, EOFError, zlib.error):
                whole = False
            w, rc, err = self.run_on("a.fq.gz", bad)
            if whole:
                self.assertEqual(rc, 0, what + err[-2000:])
            else:
                self.assertDocumented(rc, err, [damaged("a.fq.gz")], what)

    @unittest.skipIf(INJECT is None, "FAULT_INJECT names no injection library")
    def test_read_error_in_any_span_and_pass(self):
        for name, data in self.packed.items():
            for offset in (len(data) // 3, len(data) * 2 // 3, len(data) - 1):
                for passes in (0, 1, 3):
                    what = "%s EIO at %d after %d starts" % (name, offset, passes)
                    w, rc, err = self.run_on(name, data, {"FAULT_READ_PATH": name, "FAULT_READ_OFFSET": offset,
                                                          "FAULT_READ_PASS": passes})
                    self.assertDocumented(rc, err, [eio(name)], what)
                    self.assertEqual(temporaries(w.root), [], what)


TIME = re.compile(r"(time: )[0-9.e+-]+( s\n)")


class EarlyResults(Base):
    """The read files, plain and compressed, are written while the passes
    run (B's from pass 1 on, A's from pass 2 on) and appear only with the
    run's other results, at its end. A write failure found in the background
    is reported at the writing step as a writing one by one would meet it; a
    run that fails leaves no result of its own and no temporary, and does
    not hang on the writers."""

    # One batch per pass: one read of each file per pass.
    K25 = ["-k", "25", "-r", "20"]

    def files(self):
        a, _ = read_sets(41, 500, 150)
        # B: A's reads twenty times over, all found in pass 1, so that B's
        # compressed read file is the largest result by far.
        return {"a1.fq": fastq(a), "a2.fq.gz": gzip.compress(fastq(a), mtime=0),
                "b1.fq.gz": gzip.compress(fastq(a * 20), mtime=0)}

    def outcome(self, w, args, limit_kb, pinned):
        out = "out1" if pinned else "outN"
        shutil.rmtree(w.path(out), ignore_errors=True)
        os.mkdir(w.path(out))
        cmd = (["taskset", "-c", "0"] if pinned else []) + [MORVANE] + args + ["-o", out]
        rc, _, err = w.run(cmd[0], cmd[1:], limit_kb)
        self.assertNoCrash(rc, err, " ".join(cmd))
        names = sorted(os.listdir(w.path(out)))
        got = {}
        for n in names:
            with open(os.path.join(w.path(out), n), "rb") as f:
                got[n] = f.read()
        return rc, TIME.sub(r"\1T\2", err).replace(out + "/", "OUT/"), got

    def test_background_write_failure_is_reported_at_the_writing_step(self):
        # Limits under which only B's compressed read file (written from
        # pass 1 on) fails, and under which every read file fails (the
        # message then names A's first, written last in time). One core
        # writes nothing early: its outcome is that of a writing one by one.
        # The files before the failed one in file order (present) were
        # complete; they do not appear either.
        files = self.files()
        cases = [
            (["-a", "a1.fq", "-b", "b1.fq.gz"] + self.K25, "OUT/b1.fq.gz_in_a1.fq.fq.gz", ["a1.fq_in_b1.fq.gz.fq"]),
            (["-a", "a2.fq.gz", "-b", "b1.fq.gz"] + self.K25, "OUT/a2.fq.gz_in_b1.fq.gz.fq.gz", []),
        ]
        for args, failed, present in cases:
            w = self.work(files)
            rc, err, got = self.outcome(w, args, None, False)
            self.assertEqual(rc, 0, err)
            sizes = {n: len(d) for n, d in got.items()}
            fails = [n for n in sizes if "OUT/" + n == failed]
            bigger = max(sizes[n] for n in sizes if n not in fails and not n.endswith(".log"))
            limit = (bigger // 1024 + sizes[fails[0]] // 1024) // 2 if present else 4
            if present:
                self.assertGreater(limit, bigger // 1024, "the fixture does not part the files")
            what = "%s, ulimit -f %d" % (" ".join(args), limit)
            one = self.outcome(w, args, limit, True)
            every = self.outcome(w, args, limit, False)
            self.assertEqual(one[0], 1, what + ": one core")
            self.assertEqual(every[0], 1, what + ": every core")
            self.assertTrue(every[1].endswith("Writing result files (may be long)\nError, cannot open file %s: "
                                              "File too large\n" % failed), what + ": " + every[1][-300:])
            self.assertEqual(every[1], one[1], what)
            self.assertEqual(every[2], one[2], what)
            self.assertEqual(every[2], {}, what)
            self.assertEqual(temporaries(w.root), [], what)

    @unittest.skipIf(INJECT is None, "FAULT_INJECT names no injection library")
    def test_pass_failing_while_results_are_written(self):
        # A read error in a1.fq, the plain file of A, at each of its reads
        # from the start: the later ones come in passes 2 and 3, while B's
        # compressed read file is written in the background.
        files = self.files()
        args = ["-a", "a1.fq", "-b", "b1.fq.gz", "-o", "out"] + self.K25
        stages = set()
        for passes in range(0, 12):
            w = self.work(files)
            os.mkdir(w.path("out"))
            what = "EIO in a1.fq after %d starts" % passes
            rc, _, err = w.run(MORVANE, args, faults={"FAULT_READ_PATH": "a1.fq", "FAULT_READ_OFFSET": 0,
                                                      "FAULT_READ_PASS": passes})
            if rc == 0:
                break
            self.assertDocumented(rc, err, [eio("a1.fq")], what)
            stages.add(err.count("finding"))
            self.assertEqual([n for n in os.listdir(w.path("out")) if not n.endswith((".bv", ".log"))], [], what)
            self.assertEqual(temporaries(w.root), [], what)
        # Failures in pass 2 and in pass 3 were among them.
        self.assertTrue({2, 3} <= stages, stages)


GROUPS = {"early": EarlyResults, "output": Output, "gzip": Gzip, "text": Text, "vector": Vector, "paths": Paths, "results": ResultPaths, "atomic": Atomic, "reruns": Reruns, "reads": Reads, "names": Names, "stdout": Stdout, "limits": Limits, "layout": Layout, "spans": Spans}


def main():
    global MORVANE, ZELKIN
    if len(sys.argv) != 4 or sys.argv[3] not in GROUPS:
        sys.exit("usage: faults_test.py MORVANE ZELKIN {%s}" % ",".join(GROUPS))
    MORVANE, ZELKIN = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(GROUPS[sys.argv[3]])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
