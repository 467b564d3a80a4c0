"""The jobs of the workflow that run morvane: one set A against its sets B
(compare), and the study's check before any of them (preflight).

Each takes a plan, a JSON-like dict that the Snakefile builds from the
sheet and the settings (see run_compare and run_preflight), so that the
steps can be tested without Snakemake. Under Snakemake the plan is the
rule's params.plan; standalone: compare.py compare|preflight PLAN.json.
"""

import json
import os
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import atomic  # noqa: E402


class JobError(Exception):
    """A fault of a job, as one line of text."""


def write_atomic(path, text):
    """Writes text to path through a temporary name, making its folder first."""
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    atomic.write_text(path, text)


def link(target, path):
    """Makes path a symbolic link to the absolute target, replacing an older
    link at once (other jobs may read the same sample's links meanwhile)."""
    target = os.path.abspath(target)
    if os.path.islink(path) and os.readlink(path) == target:
        return
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = "%s.tmp%d" % (path, os.getpid())
    if os.path.lexists(tmp):
        os.unlink(tmp)
    os.symlink(target, tmp)
    os.replace(tmp, path)


def depth_of(plan):
    """The --depth of the runs: the plan's, or the number in its depth file
    (depth: smallest, counted by an earlier job)."""
    if plan.get("depth_file"):
        try:
            with open(plan["depth_file"], encoding="utf-8") as f:
                return int(f.read().split()[0])
        except (OSError, ValueError, IndexError) as e:
            raise JobError("cannot read the depth of the study from %s: %s" % (plan["depth_file"], e))
    return plan.get("depth")


def depth_args(plan):
    depth = depth_of(plan)
    if depth is None:
        return []
    return ["--depth", str(depth)] + (["--seed", str(plan["seed"])] if plan.get("seed") is not None else [])


def b_sets_line(pair):
    """The line of a --b-sets list for one pair: its results, log and
    summary in its folder, the name of its set B, the path of its report,
    then the files of its set B."""
    folder = pair["folder"]
    fields = [folder, folder, pair["summary"], ",name=" + pair["b"], ",report=" + pair["report"]] + pair["files"]
    for field in fields:
        if "\t" in field or "\n" in field:
            raise JobError("path %r holds a tab or a line feed, which a --b-sets list cannot hold" % field)
    return "\t".join(fields)


def compare_command(plan):
    args = [plan["morvane"]]
    for path in plan["a_files"]:
        args += ["-a", path]
    return args + plan["args"] + depth_args(plan) + [
        "--name-a", plan["a"], "--threads", str(plan["threads"]), "--no-reads", "--run-anyway",
        "--b-sets", plan["b_sets"]]


def signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return "signal %d" % number


def run_compare(plan):
    """Links the inputs, empties each pair's folder (a rerun leaves nothing
    of an earlier one), writes the --b-sets list, runs morvane with its
    standard error into the job's log, and, when it succeeds, writes the
    job's record: the pairs and where their results are. Returns morvane's
    exit status."""
    for path, target in plan["links"]:
        link(target, path)
    for pair in plan["pairs"]:
        folder = pair["folder"]
        if os.path.isdir(folder):
            for name in os.listdir(folder):
                os.unlink(os.path.join(folder, name))
        os.makedirs(folder, exist_ok=True)
    write_atomic(plan["b_sets"], "".join(b_sets_line(p) + "\n" for p in plan["pairs"]))
    os.makedirs(os.path.dirname(plan["log"]) or ".", exist_ok=True)
    with open(plan["log"], "wb") as log:
        status = subprocess.call(compare_command(plan), stdout=subprocess.DEVNULL, stderr=log)
    if status < 0:
        # Stopped by a signal (a scheduler's, a user's): morvane said
        # nothing, so the job's log says it.
        message = "morvane was stopped by signal %d (%s)" % (-status, signal_name(-status))
        with open(plan["log"], "a", encoding="utf-8") as log:
            log.write("Error: %s\n" % message)
        raise JobError("%s; see %s" % (message, plan["log"]))
    if status != 0:
        return status
    for pair in plan["pairs"]:
        if not os.path.exists(pair["summary"]):
            raise JobError("morvane ended well but wrote no summary %s" % pair["summary"])
    record = {"job": plan["job"], "a": plan["a"],
              "pairs": [{k: p[k] for k in ("b", "folder", "summary", "report")} for p in plan["pairs"]]}
    write_atomic(plan["record"], json.dumps(record, indent=1) + "\n")
    return 0


def check_verdict(status, stdout):
    """What morvane --check refused the run for, None when it did not:
    status 1 with its JSON object on standard output, "over" set (chance
    matches: "chance") or "refusal" naming another refusal of the run (a
    set whose reads can never be found, "none_findable"; one without any
    valid read, "no_valid_read"). Status 1 without that object is a failure
    of morvane (an option it does not know, an input it cannot read), not
    a verdict."""
    if status != 1:
        return None
    try:
        verdict = json.loads(stdout)
    except ValueError:
        return None
    if not isinstance(verdict, dict):
        return None
    if verdict.get("over") is True:
        return "chance"
    refusal = verdict.get("refusal")
    return refusal if isinstance(refusal, str) and refusal else None


# What a strict study refused at its preflight is told, by the refusal.
REFUSAL_CAUSES = {
    "chance": "%s against %s is predicted to score by chance (above); change k or t",
    "none_findable": "no read of %s or %s can ever be found, all shorter than t x k bases (above); lower t or k",
    "no_valid_read": "%s or %s holds no read that passes the read filter (above); change the filter",
}


def refusal_cause(kind, a, b):
    cause = REFUSAL_CAUSES.get(kind, "morvane --check refuses %s against %s (above)")
    return cause % (a, b)


def message_lines(text):
    """The lines of morvane's standard error that say what happened (its
    `Error`, `Warning` and `Unknown option` lines), else its last line."""
    lines = [line.strip() for line in text.splitlines() if line.strip()]
    said = [line for line in lines if line.startswith(("Error", "Warning", "Unknown option"))]
    return said or lines[-1:]


def run_preflight(plan):
    """morvane --check on the two largest samples: the chance part of the
    score it predicts for them bounds that of every pair, and a t x k that
    none of their reads reach refuses every pair alike. The output
    records the pair, morvane's status, whether it refused the run and its
    message. A refusal fails the job when the study is strict, else it is
    kept in the output and the study goes on (its pairs run with
    --run-anyway); so is a check that failed (a morvane without --check)."""
    for path, target in plan["links"]:
        link(target, path)
    args = [plan["morvane"]]
    for side, files in (("-a", plan["a_files"]), ("-b", plan["b_files"])):
        for path in files:
            args += [side, path]
    args += plan["args"] + depth_args(plan) + ["--name-a", plan["a"], "--name-b", plan["b"],
                                               "--threads", str(plan["threads"]), "--check"]
    proc = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = proc.stdout.decode("utf-8", "replace"), proc.stderr.decode("utf-8", "replace")
    sys.stderr.write(out + err)
    refused = check_verdict(proc.returncode, out)
    message = " ".join(message_lines(err))
    if proc.returncode != 0 and refused is None and (plan["strict"] or proc.returncode != 1):
        raise JobError("morvane --check on %s and %s ended with status %d: %s%s"
                       % (plan["a"], plan["b"], proc.returncode, message,
                          "; give a morvane with --check (setting morvane), or set strict: false"
                          if proc.returncode == 1 else ""))
    if refused and plan["strict"]:
        raise JobError("the study is refused before its first job: %s, or set strict: false to run anyway"
                       % refusal_cause(refused, plan["a"], plan["b"]))
    record = {"a": plan["a"], "b": plan["b"], "status": proc.returncode, "refused": refused is not None,
              "text": message}
    write_atomic(plan["output"], json.dumps(record, indent=1) + "\n")
    return 0


STEPS = {"compare": run_compare, "preflight": run_preflight}


def main(step, plan):
    try:
        return STEPS[step](plan)
    except (JobError, OSError) as e:
        sys.stderr.write("Error: %s\n" % e)
        return 1


if __name__ == "__main__":
    if "snakemake" in globals():
        smk = globals()["snakemake"]
        sys.exit(main(smk.params.step, dict(smk.params.plan)))
    if len(sys.argv) != 3 or sys.argv[1] not in STEPS:
        sys.stderr.write("Usage: compare.py compare|preflight PLAN.json\n")
        sys.exit(2)
    with open(sys.argv[2], encoding="utf-8") as f:
        sys.exit(main(sys.argv[1], json.load(f)))
