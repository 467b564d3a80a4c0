"""A one-node SLURM cluster on the loopback, for tests: munged, slurmctld and
slurmd run in the foreground as children of the test, with a key, a
slurm.conf and every state and log file in a temporary folder; the
controller and the node listen on 127.0.0.1, on ports found free. Leaving
the `with` block stops the three daemons by their process ids.

Needs root (slurmd starts jobs as their user) and the Debian packages
munge, slurmctld, slurmd and slurm-client.

    with Cluster(cpus=2, memory_mb=2000) as cluster:
        subprocess.run(["sbatch", ...], env=cluster.env)
"""

import ctypes
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

DAEMONS = ("munged", "slurmctld", "slurmd")
CLIENTS = ("sbatch", "squeue", "scontrol", "scancel", "sinfo")


def missing_programs():
    return [p for p in DAEMONS + CLIENTS if find(p) is None]


def find(program):
    return shutil.which(program) or shutil.which(program, path="/usr/sbin:/sbin:/usr/bin")


def free_ports(count):
    """Ports that nothing listens on now, bound together so they differ."""
    socks = []
    try:
        for _ in range(count):
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            socks.append(s)
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


def _end_with_parent():
    """In the child before exec: a daemon gets SIGTERM when the test that
    started it dies, even by SIGKILL, so that no daemon outlives a test."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


CONF = """ClusterName=morvanetest
SlurmctldHost={host}(127.0.0.1)
SlurmctldPort={ctld_port}
SlurmdPort={slurmd_port}
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket={dir}/munge.socket
SlurmUser=root
SlurmdUser=root
StateSaveLocation={dir}/state
SlurmdSpoolDir={dir}/spool
SlurmctldPidFile={dir}/slurmctld.pid
SlurmdPidFile={dir}/slurmd.pid
SlurmctldLogFile={dir}/slurmctld.log
SlurmdLogFile={dir}/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
MpiDefault=none
SwitchType=switch/none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_Core_Memory
SlurmdParameters=config_overrides
ReturnToService=2
MinJobAge=600
NodeName={host} NodeAddr=127.0.0.1 CPUs={cpus} RealMemory={memory_mb} State=UNKNOWN
PartitionName=test Nodes={host} Default=YES MaxTime=INFINITE State=UP
"""


class Cluster:
    def __init__(self, cpus=2, memory_mb=2000):
        self.cpus = cpus
        self.memory_mb = memory_mb
        self.procs = []

    def __enter__(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="morvane_slurm_")
        self.dir = self.tmp.name
        try:
            self._start()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        # slurmd first, so that no job is left behind, then the controller,
        # then munge.
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        self.procs = []
        self.tmp.cleanup()
        return False

    def log(self, name):
        try:
            with open(os.path.join(self.dir, name), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def _spawn(self, args, name):
        out = open(os.path.join(self.dir, name + ".out"), "wb")
        proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                env=self.env, preexec_fn=_end_with_parent)
        out.close()
        self.procs.append(proc)
        return proc

    def _start(self):
        d = self.dir
        for sub in ("state", "spool"):
            os.mkdir(os.path.join(d, sub))
        key = os.path.join(d, "munge.key")
        with open(key, "wb") as f:
            f.write(os.urandom(1024))
        os.chmod(key, 0o400)
        host = socket.gethostname().split(".")[0]
        ctld_port, slurmd_port = free_ports(2)
        conf = os.path.join(d, "slurm.conf")
        with open(conf, "w") as f:
            f.write(CONF.format(host=host, ctld_port=ctld_port, slurmd_port=slurmd_port, dir=d,
                                cpus=self.cpus, memory_mb=self.memory_mb))
        self.host = host
        self.env = dict(os.environ, SLURM_CONF=conf)
        for var in [v for v in self.env if v.startswith(("SLURM_", "SBATCH_", "SQUEUE_")) and v != "SLURM_CONF"]:
            del self.env[var]

        self._spawn([find("munged"), "--foreground", "--force", "--key-file", key,
                     "--socket", os.path.join(d, "munge.socket"),
                     "--pid-file", os.path.join(d, "munged.pid"),
                     "--log-file", os.path.join(d, "munged.log"),
                     "--seed-file", os.path.join(d, "munged.seed")], "munged")
        self._wait(lambda: os.path.exists(os.path.join(d, "munge.socket")), "munged", "munged.log")
        self._spawn([find("slurmctld"), "-D", "-i", "-f", conf], "slurmctld")
        self._wait(self._controller_up, "slurmctld", "slurmctld.log")
        self._spawn([find("slurmd"), "-D", "-N", host, "-f", conf], "slurmd")
        self._wait(self._node_idle, "slurmd", "slurmd.log")

    def _controller_up(self):
        return subprocess.run([find("scontrol"), "ping"], env=self.env, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True).stdout.find("UP") >= 0

    def _node_idle(self):
        out = subprocess.run([find("sinfo"), "-h", "-N", "-o", "%T"], env=self.env, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True).stdout
        return out.strip() in ("idle", "mixed", "allocated")

    def _wait(self, ready, name, log, seconds=60):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if ready():
                return
            for proc in self.procs:
                if proc.poll() is not None:
                    raise RuntimeError("%s ended with status %d:\n%s%s" % (
                        os.path.basename(proc.args[0]), proc.returncode,
                        self.log(os.path.basename(proc.args[0]) + ".out"), self.log(log)))
            time.sleep(0.2)
        raise RuntimeError("%s not ready after %d s:\n%s" % (name, seconds, self.log(log)))
