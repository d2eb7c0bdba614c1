"""Runs one command and measures it: wall time, CPU time, the peak resident memory of its
whole process tree and of each of its processes, each process's CPU time, when its
first line of output came, and a timeline: at each sample, the CPU time of the command's
own process and of its descendants so far, and the bytes of output so far.

The tree is found by reading every process's parent from /proc a few times a second, so
the figures are those of a sampler: a peak shorter than the interval may be missed.
"""

from __future__ import annotations

import dataclasses
import os
import resource
import shutil
import signal
import subprocess
import threading
import time

SAMPLE_INTERVAL = 0.05
PAGE_BYTES = os.sysconf("SC_PAGE_SIZE")
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
# Fields of /proc/PID/stat after the command name: state is field 3, so the parent (4th)
# is at 1 and user and system time (14th and 15th) at 11 and 12.
STAT_PARENT, STAT_USER_TICKS, STAT_SYSTEM_TICKS = 1, 11, 12
STDERR_TAIL_BYTES = 4000
# How long the output may go on after the command has exited.
OUTPUT_GRACE = 10.0


@dataclasses.dataclass
class Measured:
    returncode: int | None  # None: stopped at the time limit
    wall: float
    cpu: float  # user and system seconds of the whole tree
    peak_rss: int  # bytes, sum over the tree
    root_cpu: float  # CPU seconds of the command's own process
    process_cpu: dict[int, float]  # pid -> CPU seconds, for the command's descendants
    root_peak_rss: int  # bytes, of the command's own process
    process_peak_rss: dict[int, int]  # pid -> peak bytes, for the command's descendants
    first_line: float | None  # seconds from start to the first line of standard output
    stderr_tail: str
    # (seconds from start, CPU seconds of the command's own process, of its descendants,
    # bytes of standard output), one per sample.
    timeline: list[tuple[float, float, float, int]]


def _stat(pid):
    """(parent pid, CPU seconds) of ``pid``, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as handle:
            text = handle.read()
    except OSError:
        return None
    fields = text[text.rindex(b")") + 2 :].split()
    return int(fields[STAT_PARENT]), (int(fields[STAT_USER_TICKS]) + int(fields[STAT_SYSTEM_TICKS])) / CLOCK_TICKS


def _resident_bytes(pid):
    try:
        with open(f"/proc/{pid}/statm", "rb") as handle:
            return int(handle.read().split()[1]) * PAGE_BYTES
    except (OSError, IndexError):
        return 0


def process_tree(root):
    """{pid: CPU seconds} of ``root`` and all its descendants."""
    parents, cpu = {}, {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            stat = _stat(int(entry))
            if stat is not None:
                parents[int(entry)], cpu[int(entry)] = stat
    children = {}
    for pid, parent in parents.items():
        children.setdefault(parent, []).append(pid)
    tree, pending = {}, [root]
    while pending:
        pid = pending.pop()
        if pid in cpu:
            tree[pid] = cpu[pid]
            pending.extend(children.get(pid, ()))
    return tree


class _Sampler(threading.Thread):
    def __init__(self, root, started, output):
        super().__init__(name="bulk-sampler", daemon=True)
        self.root = root
        self.started = started
        self.output = output
        self.timeline = []
        self.peak_rss = 0
        self.root_cpu = 0.0
        self.process_cpu = {}
        self.root_peak_rss = 0
        self.process_peak_rss = {}
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            tree = process_tree(self.root)
            resident = {pid: _resident_bytes(pid) for pid in tree}
            self.peak_rss = max(self.peak_rss, sum(resident.values()))
            self.root_peak_rss = max(self.root_peak_rss, resident.pop(self.root, 0))
            for pid, size in resident.items():
                self.process_peak_rss[pid] = max(self.process_peak_rss.get(pid, 0), size)
            self.root_cpu = tree.pop(self.root, self.root_cpu)
            self.process_cpu.update(tree)
            self.timeline.append(
                (
                    time.perf_counter() - self.started,
                    self.root_cpu,
                    sum(self.process_cpu.values()),
                    os.fstat(self.output).st_size,
                )
            )
            self.stop.wait(SAMPLE_INTERVAL)


def _children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def run(command, *, stdout_path, stderr_path, time_limit, stdin_path=None, env=None, cwd=None):
    """Run ``command`` with its output in ``stdout_path`` and measure it; stop it after ``time_limit`` s."""
    cpu_before = _children_cpu()
    with open(stdout_path, "wb") as stdout, open(stderr_path, "wb") as stderr:
        stdin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
        try:
            started = time.perf_counter()
            process = subprocess.Popen(
                command, stdin=stdin, stdout=subprocess.PIPE, stderr=stderr, env=env, cwd=cwd, start_new_session=True
            )
        finally:
            if stdin_path:
                stdin.close()
        sampler = _Sampler(process.pid, started, stdout.fileno())
        sampler.start()
        first_line = []

        def copy_output():
            line = process.stdout.readline()
            if line:
                first_line.append(time.perf_counter() - started)
                stdout.write(line)
                shutil.copyfileobj(process.stdout, stdout)

        copier = threading.Thread(target=copy_output, name="bulk-output", daemon=True)
        copier.start()
        try:
            returncode = process.wait(timeout=time_limit)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
            returncode = None
        wall = time.perf_counter() - started
        # A descendant left running would hold the output open.
        copier.join(OUTPUT_GRACE)
        if copier.is_alive():
            os.killpg(process.pid, signal.SIGKILL)
            copier.join()
        process.stdout.close()
        sampler.stop.set()
        sampler.join()
    with open(stderr_path, "rb") as handle:
        handle.seek(max(0, os.path.getsize(stderr_path) - STDERR_TAIL_BYTES))
        tail = handle.read().decode("utf-8", "replace")
    return Measured(
        returncode=returncode,
        wall=wall,
        cpu=_children_cpu() - cpu_before,
        peak_rss=sampler.peak_rss,
        root_cpu=sampler.root_cpu,
        process_cpu=sampler.process_cpu,
        root_peak_rss=sampler.root_peak_rss,
        process_peak_rss=sampler.process_peak_rss,
        first_line=first_line[0] if first_line else None,
        stderr_tail=tail,
        timeline=sampler.timeline,
    )
