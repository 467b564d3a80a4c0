#!/usr/bin/env python3
"""A stand-in for the options of morvane that the workflow uses and that the
morvane under test may not have yet: --plan, --check, --run-anyway and the
,report= field of a --b-sets line. Every option that the real program lists
in its --help is passed to it untouched; the others are stood in for:

  --plan -k K --threads T  prints {"mem_mb": N}, N the 2^(k-1)-byte bitmap,
                           half as much again and a margin, in MiB
  --check                  opens nothing; prints that it stood in and exits 0
  --run-anyway             dropped
  ,report=PATH             dropped from the list; the run's standard error
                           is cut into each pair's part, written to PATH

Usage: morvane_shim.py REAL_MORVANE ARGS...
"""

import json
import os
import subprocess
import sys
import tempfile

MARK = b"file B: "


def supported(real):
    text = subprocess.run([real, "--help"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT).stdout.decode()
    return {option for option in ("--plan", "--check", "--run-anyway", "report=") if option in text}


def parts(text):
    """The command line and the part of each pair of a --b-sets run."""
    lines = text.splitlines(keepends=True)
    starts = [i for i, line in enumerate(lines)
              if line.startswith(MARK) and (i == 0 or not lines[i - 1].startswith(MARK))]
    if not starts:
        return text, []
    bounds = starts + [len(lines)]
    return b"".join(lines[:starts[0]]), [b"".join(lines[bounds[i]:bounds[i + 1]]) for i in range(len(starts))]


def b_sets(real, args, at):
    """Runs a --b-sets list without its report fields and writes each
    pair's part of the report where its field asked."""
    with open(args[at + 1], encoding="utf-8") as f:
        lines = [line.rstrip("\n").split("\t") for line in f if line.strip()]
    reports = [next((x[len(",report="):] for x in line if x.startswith(",report=")), None) for line in lines]
    tmp = tempfile.NamedTemporaryFile("w", suffix=".tsv", delete=False)
    with tmp:
        for line in lines:
            tmp.write("\t".join(x for x in line if not x.startswith(",report=")) + "\n")
    proc = subprocess.run([real] + args[:at + 1] + [tmp.name] + args[at + 2:], stderr=subprocess.PIPE)
    os.unlink(tmp.name)
    sys.stderr.buffer.write(proc.stderr)
    head, blocks = parts(proc.stderr)
    blocks = blocks or [b""] * len(reports)
    for report, block in zip(reports, blocks):
        if report:
            with open(report, "wb") as f:
                f.write(head + block)
    return proc.returncode


def main(real, args):
    have = supported(real)
    if "--plan" in args and "--plan" not in have:
        k = int(args[args.index("-k") + 1])
        bitmap = 1 << (k - 1)
        print(json.dumps({"mem_mb": -(-(bitmap + bitmap // 2) // (1 << 20)) + 200}))
        return 0
    if "--check" in args and "--check" not in have:
        print("morvane_shim: --check stood in for")
        return 0
    if "--run-anyway" not in have:
        args = [a for a in args if a != "--run-anyway"]
    if "--b-sets" in args and "report=" not in have:
        return b_sets(real, args, args.index("--b-sets"))
    os.execv(real, [real] + args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2:]))
