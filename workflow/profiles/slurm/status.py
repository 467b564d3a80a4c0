#!/usr/bin/env python3
"""Snakemake cluster-status command for SLURM: prints running, success or
failed for the job id given, from scontrol, or from sacct once the job has
left the controller's memory. A controller that does not answer counts as
running, so that a short outage fails no job."""

import subprocess
import sys

RUNNING = {"PENDING", "CONFIGURING", "RUNNING", "COMPLETING", "SUSPENDED", "REQUEUED",
           "REQUEUE_HOLD", "REQUEUE_FED", "RESIZING", "STAGE_OUT", "SIGNALING", "PREEMPTED",
           "RESV_DEL_HOLD", "SPECIAL_EXIT", "STOPPED"}


def state_from_scontrol(job):
    proc = subprocess.run(["scontrol", "show", "job", "-o", job], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)
    if proc.returncode != 0:
        return "unknown" if "Invalid job id" in proc.stderr else None
    for field in proc.stdout.split():
        if field.startswith("JobState="):
            return field[len("JobState="):]
    return None


def state_from_sacct(job):
    try:
        proc = subprocess.run(["sacct", "-j", job, "-X", "-n", "-P", "-o", "State"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    except OSError:
        return None
    lines = proc.stdout.split()
    return lines[0].split()[0] if proc.returncode == 0 and lines else None


def main(job):
    state = state_from_scontrol(job)
    if state == "unknown":
        state = state_from_sacct(job) or "unknown"
    if state is None or state in RUNNING:
        return "running"
    if state == "COMPLETED":
        return "success"
    sys.stderr.write("slurm job %s: %s\n" % (job, state))
    return "failed"


if __name__ == "__main__":
    print(main(sys.argv[1]))
