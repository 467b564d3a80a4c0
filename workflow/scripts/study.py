"""The study's other steps, each a rule of the workflow (params.step):

warnings  results/warnings.tsv: a header `sample`, `other`, `warning`, then one
          row per `Warning:` line of every pair's report (sample: the pair's
          set A, other: its set B) and, when the preflight's check refused the
          study (or failed) and strict is off, a row with its message
strict    fails, naming the pairs, when the study is strict and warnings.tsv
          holds any row; else writes results/strict.txt (how many were kept)
settings  results/settings.json: "version" (morvane --version), then the
          settings in the order of the config
count     results/counts/SAMPLE.txt: the number of records of a sample's files
depth     results/depth.txt: the fewest reads of any sample (depth: smallest)
extract   for one pair X, Y of the `extract` setting: the reads of X found in Y
          and those not found, as read files (zelkin -n, morvane --extract)
"""

import gzip
import json
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare import JobError, write_atomic  # noqa: E402


def report_warnings(path):
    """The `Warning:` lines of a pair's report, without their line feeds."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return [line.rstrip("\n") for line in f if line.startswith("Warning:")]
    except OSError as e:
        raise JobError("cannot read the report %s: %s" % (path, e))


def warning_rows(pairs, check):
    """pairs: (set A, set B, report path); check: the preflight's record."""
    rows = [(a, b, w) for a, b, report in pairs for w in report_warnings(report)]
    if check is not None and check.get("status") == 1:
        text = " ".join(line.strip() for line in check["text"].splitlines() if line.strip())
        verdict = "refused by morvane --check: " if check.get("refused", True) else "morvane --check failed: "
        rows.insert(0, (check["a"], check["b"], verdict + text))
    return rows


def warnings_table(rows):
    lines = ["sample\tother\twarning"] + ["\t".join(row) for row in rows]
    return "\n".join(lines) + "\n"


def step_warnings(pairs, check_path, out):
    with open(check_path, encoding="utf-8") as f:
        check = json.load(f)
    write_atomic(out, warnings_table(warning_rows(pairs, check)))


def read_warnings(path):
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    return [tuple(line.split("\t", 2)) for line in lines[1:]]


def step_strict(strict, warnings, out):
    """A strict study fails on any warning, naming its pairs."""
    rows = read_warnings(warnings)
    if strict and rows:
        pairs = []
        for a, b, _ in rows:
            if "%s and %s" % (a, b) not in pairs:
                pairs.append("%s and %s" % (a, b))
        raise JobError("%d warning%s in the pairs %s (%s); the study is strict: change the settings, "
                       "or set strict: false to keep these cells, marked in warnings.tsv"
                       % (len(rows), "" if len(rows) == 1 else "s", ", ".join(pairs), warnings))
    write_atomic(out, "%d warning%s kept (strict: %s)\n" % (len(rows), "" if len(rows) == 1 else "s",
                                                             "true" if strict else "false"))


def version(morvane):
    proc = subprocess.run([morvane, "--version"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    text = proc.stdout.decode("utf-8", "replace").strip()
    if proc.returncode != 0 or not text:
        raise JobError("%s --version ended with status %d: %s" % (morvane, proc.returncode, text))
    return text.splitlines()[0]


def step_settings(morvane, settings, out):
    """settings: (key, value) pairs in the order of the config."""
    data = {"version": version(morvane)}
    data.update((k, v) for k, v in settings)
    write_atomic(out, json.dumps(data, indent=1) + "\n")


def records(path):
    """The records of a FASTA or FASTQ file, plain or gzip: '>' lines of a
    FASTA file, lines / 4 of a FASTQ file (morvane's own count of a FASTQ
    file of four-line records)."""
    with open(path, "rb") as raw:
        gz = raw.read(2) == b"\x1f\x8b"
    opener = gzip.open if gz else open
    with opener(path, "rb") as f:
        first = f.read(1)
        f.seek(0)
        if first == b">":
            return sum(1 for line in f if line.startswith(b">"))
        return sum(1 for _ in f) // 4


def step_count(files, out):
    write_atomic(out, "%d\n" % sum(records(f) for f in files))


def step_depth(counts, out):
    values = []
    for path in counts:
        with open(path, encoding="utf-8") as f:
            values.append(int(f.read().split()[0]))
    write_atomic(out, "%d\n" % min(values))


def extract_commands(plan, folder=None):
    """The commands that write the reads of X found in Y and not found, in
    folder (the plan's output unless given): per file of X its vector in
    the pair, negated by zelkin, then one morvane --extract for the found
    reads and one for the others (a run takes each file once). The negated
    vectors are named FILE_not_in_Y.bv, so their reads are FILE_not_in_Y.fq
    (or .fa, ...)."""
    out, y = folder or plan["output"], plan["y"]
    found, negate, missing = [], [], []
    for path, vector in plan["files"]:
        stem = os.path.basename(vector)[:-len("_in_%s.bv" % y)]
        negated = os.path.join(out, "%s_not_in_%s.bv" % (stem, y))
        negate.append([plan["zelkin"], vector, negated, "-n"])
        found += ["-a", "%s,%s" % (path, vector)]
        missing += ["-a", "%s,%s" % (path, negated)]
    return negate, [[plan["morvane"]] + args + ["--extract", "-o", out] for args in (found, missing)]


def step_extract(plan):
    """Writes the pair's folder under a temporary name beside it and renames
    it into place when every file is written: a stopped or failed job
    leaves no folder that looks complete, and a rerun starts afresh."""
    out = plan["output"].rstrip("/")
    tmp = os.path.join(os.path.dirname(out), ".%s.tmp" % os.path.basename(out))
    shutil.rmtree(tmp, ignore_errors=True)
    os.makedirs(tmp)
    try:
        negate, extract = extract_commands(plan, tmp)
        for command in negate + extract:
            status = subprocess.call(command)
            if status != 0:
                raise JobError("%s ended with status %d" % (" ".join(command), status))
        if os.path.isdir(out):
            shutil.rmtree(out)
        os.rename(tmp, out)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def from_snakemake(smk):
    step, p = smk.params.step, smk.params
    if step == "warnings":
        step_warnings([tuple(x) for x in p.pairs], smk.input.check, smk.output[0])
    elif step == "strict":
        step_strict(p.strict, smk.input[0], smk.output[0])
    elif step == "settings":
        step_settings(p.morvane, [tuple(x) for x in p.settings], smk.output[0])
    elif step == "count":
        step_count(list(smk.input), smk.output[0])
    elif step == "depth":
        step_depth(list(smk.input), smk.output[0])
    elif step == "extract":
        step_extract(dict(p.plan))


if __name__ == "__main__":
    try:
        from_snakemake(globals()["snakemake"])
    except (JobError, OSError, ValueError) as e:
        sys.stderr.write("Error: %s\n" % e)
        sys.exit(1)
