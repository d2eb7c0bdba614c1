"""Running the command-line checker in a child process for the command's tests.

The child's ``sitecustomize`` points dnspython at the test's responder on 127.0.0.1.
"""

from __future__ import annotations

import contextlib
import dataclasses
import fcntl
import os
import pty
import struct
import subprocess
import sys
import tempfile
import termios
import time

from dns_responder import child_setup_source

COMMAND = os.path.join(os.path.dirname(sys.executable), "tolvane")
PYTHON_M = [sys.executable, "-P", "-m", "tolvane"]
# The zone the command's tests check against, and addresses of each kind.
ZONE = {
    "with-mx.example.org": ["MX 10 mx.with-mx.example.org."],
    "second.example.org": ["MX 5 mx.second.example.org."],
    "null-mx.example.org": ["MX 0 ."],
    "silent.example.org": ["MX 10 mx.silent.example.org."],
}
SILENT_NAMES = ["silent.example.org"]

VALID = "jane.doe@with-mx.example.org"
ALSO_VALID = "john@second.example.org"
MISSING = "jane.doe@missing.example.org"
MISSING_REASON = "The domain name missing.example.org does not exist"
NULL_MX = "jane.doe@null-mx.example.org"
NULL_MX_REASON = "The domain name null-mx.example.org does not accept email"
NO_PERIOD = "jane@localdomain"
NO_PERIOD_REASON = "The part after the @-sign is not valid. It should have a period"
NO_AT = "not-an-address"
NO_AT_REASON = "An email address must have an @-sign"
SILENT = "jane@silent.example.org"
SILENT_REASON = "No answer in time to the DNS query for the MX records of silent.example.org"

# The columns that CSV output has after valid and reason.
FLAG_HEADER = "normalized,duplicate_of,disposable,role,suggestion"


def flag_cells(normalized=""):
    """Those columns' cells for an address that is no repeat, at no throw-away domain, no
    role's and no typo: its normalised form (none for one not valid) and empty or false."""
    return f"{normalized},,false,false,"


# Seconds a run of the command may take before the test fails.
RUN_LIMIT = 120


@dataclasses.dataclass
class Run:
    returncode: int
    stdout: str
    stderr: str
    elapsed: float
    raw_stdout: bytes = b""

    @property
    def lines(self):
        return self.stdout.splitlines()


@contextlib.contextmanager
def child_environment(port, extra_setup=""):
    """A folder and environment whose ``sitecustomize`` points dnspython at 127.0.0.1:``port``."""
    with tempfile.TemporaryDirectory(prefix="tolvane-cli-") as folder:
        with open(os.path.join(folder, "sitecustomize.py"), "w", encoding="utf-8") as handle:
            handle.write(child_setup_source(port) + extra_setup)
        env = dict(os.environ, PYTHONPATH=folder, PYTHONDONTWRITEBYTECODE="1")
        env.pop("PYTHONSTARTUP", None)
        yield folder, env


def run_cli(
    port,
    *args,
    stdin="",
    stderr=subprocess.PIPE,
    stdout=subprocess.PIPE,
    extra_setup="",
    command=None,
    cwd=None,
    variables=None,
):
    """Run ``python -P -m tolvane ARGS`` (or ``command ARGS``) with the resolver pointed at
    127.0.0.1:``port``, in the set-up folder or ``cwd``, with the environment ``variables``
    added."""
    with child_environment(port, extra_setup) as (folder, env):
        env.update(variables or {})
        start = time.monotonic()
        completed = subprocess.run(
            [*(command or PYTHON_M), *args],
            stdout=stdout,
            stderr=stderr,
            env=env,
            cwd=cwd or folder,
            timeout=RUN_LIMIT,
            input=stdin.encode() if isinstance(stdin, str) else stdin,
        )
        elapsed = time.monotonic() - start
    raw = completed.stdout or b""
    stderr_text = completed.stderr.decode() if completed.stderr is not None else None
    assert "non-loopback traffic" not in (stderr_text or "")
    return Run(completed.returncode, raw.decode("utf-8", "replace"), stderr_text, elapsed, raw)


def run_with_terminal(port, *args, stdin="", extra_setup="", streams=("stderr",)):
    """Run the checker with ``streams`` (standard error and/or output) on one
    pseudo-terminal of 24 x 100; returns (run, what the terminal got)."""
    controller, terminal = pty.openpty()
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
    chosen = {name: terminal for name in streams}
    try:
        run = run_cli(port, *args, stdin=stdin, extra_setup=extra_setup, **chosen)
    finally:
        os.close(terminal)
    chunks = []
    try:
        while chunk := os.read(controller, 65536):
            chunks.append(chunk)
    except OSError:
        pass
    finally:
        os.close(controller)
    return run, b"".join(chunks)


@contextlib.contextmanager
def started_cli(port, *args, stdout=subprocess.PIPE):
    """The checker started with its standard input, output and error on pipes, in a
    session of its own (a signal to its group reaches its workers too); killed if the
    test leaves it running."""
    with child_environment(port) as (folder, env):
        child = subprocess.Popen(
            [*PYTHON_M, *args],
            stdin=subprocess.PIPE,
            stdout=stdout,
            stderr=subprocess.PIPE,
            env=env,
            cwd=folder,
            start_new_session=True,
        )
        try:
            yield child
        finally:
            if child.poll() is None:
                child.kill()
            child.wait(timeout=RUN_LIMIT)
            for stream in (child.stdin, child.stdout, child.stderr):
                if stream is not None:
                    stream.close()


# Runs a command and prints the peak resident set of its process tree in KiB.
PEAK_RSS_WRAPPER = """
import resource, subprocess, sys
code = subprocess.call(sys.argv[1:])
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, file=sys.stderr)
sys.exit(code)
"""


def run_measured(port, *args, stdin=""):
    """``run_cli`` through a wrapper that measures the checker's peak RSS; returns (run,
    peak RSS in bytes)."""
    run = run_cli(port, *args, stdin=stdin, command=[sys.executable, "-c", PEAK_RSS_WRAPPER, *PYTHON_M])
    *stderr, peak = run.stderr.splitlines()
    run.stderr = "".join(line + "\n" for line in stderr)
    return run, int(peak) * 1024
