"""Cuts the standard error of a morvane --b-sets run into the report of each
pair, as the run of that pair alone would have printed it.

Usage: split_report.py JOB_STDERR PAIR_STDERR...
  JOB_STDERR   the standard error of the run
  PAIR_STDERR  one path per line of its --b-sets list, in order

The run prints its command line once (the "file A: " lines and the values
it read), then for each pair its "file B: " lines and its report. Each
pair's file gets the command line and its own part, which is what
`morvane <the same options> -b <its files>` prints. A run that ended at a
pair leaves the later pairs without a part: their files are removed. A run
that ended before any pair's part (set A or a check of every pair's results
failed) gives every pair the whole text, which ends with its message.
"""

import os
import sys

MARK = b"file B: "


def parts(text):
    """The command line and the part of each pair, in order."""
    lines = text.splitlines(keepends=True)
    starts = [i for i, line in enumerate(lines)
              if line.startswith(MARK) and (i == 0 or not lines[i - 1].startswith(MARK))]
    if not starts:
        return text, []
    head = b"".join(lines[:starts[0]])
    bounds = starts + [len(lines)]
    return head, [b"".join(lines[bounds[i]:bounds[i + 1]]) for i in range(len(starts))]


def main(job_stderr, targets):
    with open(job_stderr, "rb") as f:
        head, blocks = parts(f.read())
    if len(blocks) > len(targets):
        sys.stderr.write("split_report: %d parts in %s for %d pairs\n" % (len(blocks), job_stderr, len(targets)))
        return 1
    if not blocks:
        blocks = [b""] * len(targets)
    for i, target in enumerate(targets):
        if i >= len(blocks):
            if os.path.lexists(target):
                os.remove(target)
            continue
        temp = target + ".part"
        with open(temp, "wb") as f:
            f.write(head + blocks[i])
        os.replace(temp, target)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2:]))
