"""Whole-process measures for the peer benchmarks: our runner and a peer tool are each timed from
their start to their exit, and their peak resident memory is read, so that both sides are measured
alike. The bench scripts put this folder on PYTHONPATH."""
import statistics
import subprocess
import tempfile
import time


def timed(cmd, cwd, env=None):
    """Runs cmd with its output discarded; returns the seconds from its start to its exit."""
    start = time.perf_counter()
    subprocess.run(cmd, cwd=cwd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def peak(cmd, cwd, env=None):
    """Runs cmd with its output discarded; returns its peak resident memory in MiB. The command runs
    under /usr/bin/time: a child forked by this process would count the Python parent's own memory
    (its high-water mark passes over the exec) as the command's."""
    with tempfile.NamedTemporaryFile("r") as report:
        done = subprocess.run(["/usr/bin/time", "-q", "-f", "%M", "-o", report.name] + cmd, cwd=cwd, env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if done.returncode != 0:  # the first run of each command: say why it fails
            raise SystemExit("%s failed with status %d:\n%s" % (" ".join(cmd), done.returncode,
                                                             done.stderr[-4000:].decode(errors="replace")))
        return int(report.read().split()[-1]) / 1024


def rounds(tools, runs, cwd, before=None, envs=None):
    """Every command once, its peak memory read (this also warms the page cache and checks the
    command works), then `runs` timed rounds taking the commands in turn, so that a change of load
    falls on every side. before(name), when given, runs untimed ahead of each command; envs maps a
    name to its own environment. Returns {name: [seconds per round]} and {name: peak MiB}."""
    envs = envs or {}
    peaks = {}
    for name, cmd in tools.items():
        if before:
            before(name)
        peaks[name] = peak(cmd, cwd, envs.get(name))
    times = {name: [] for name in tools}
    for _ in range(runs):
        for name, cmd in tools.items():
            if before:
                before(name)
            times[name].append(timed(cmd, cwd, envs.get(name)))
    return times, peaks


def paired_ratio(times, ours, theirs):
    """The median over the rounds of ours / theirs, each ratio taken within one round."""
    return statistics.median(a / b for a, b in zip(times[ours], times[theirs]))
