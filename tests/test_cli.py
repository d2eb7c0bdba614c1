"""The command-line checker ``python -m tolvane``, run end to end in a child interpreter.

The child's ``sitecustomize`` points dnspython at the test's responder on 127.0.0.1.
"""

import contextlib
import dataclasses
import fcntl
import json
import os
import pty
import struct
import subprocess
import sys
import tempfile
import termios
import time

import pytest

from dns_responder import child_setup_source
from support import hide_module

ZONE = {
    "with-mx.example.org": ["MX 10 mx.with-mx.example.org."],
    "second.example.org": ["MX 5 mx.second.example.org."],
    "null-mx.example.org": ["MX 0 ."],
}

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


@dataclasses.dataclass
class Run:
    returncode: int
    stdout: str
    stderr: str
    elapsed: float

    @property
    def lines(self):
        return self.stdout.splitlines()


# Makes ``import tqdm`` fail, as it does without the ``cli`` extra.
HIDE_TQDM = hide_module("tqdm")


@contextlib.contextmanager
def child_environment(port, extra_setup=""):
    """A folder and environment whose ``sitecustomize`` points dnspython at 127.0.0.1:``port``."""
    with tempfile.TemporaryDirectory(prefix="tolvane-cli-") as folder:
        with open(os.path.join(folder, "sitecustomize.py"), "w", encoding="utf-8") as handle:
            handle.write(child_setup_source(port) + extra_setup)
        env = dict(os.environ, PYTHONPATH=folder, PYTHONDONTWRITEBYTECODE="1")
        env.pop("PYTHONSTARTUP", None)
        yield folder, env


def run_cli(port, *args, stdin="", stderr=subprocess.PIPE, extra_setup=""):
    """Run ``python -P -m tolvane ARGS`` with the resolver pointed at 127.0.0.1:``port``."""
    with child_environment(port, extra_setup) as (folder, env):
        start = time.monotonic()
        completed = subprocess.run(
            [sys.executable, "-P", "-m", "tolvane", *args],
            input=stdin,
            stdout=subprocess.PIPE,
            stderr=stderr,
            text=True,
            env=env,
            cwd=folder,
            timeout=120,
        )
        elapsed = time.monotonic() - start
    assert "non-loopback traffic" not in (completed.stderr or "")
    return Run(completed.returncode, completed.stdout, completed.stderr, elapsed)


@pytest.fixture
def cli(dns_server):
    """``cli(*args, stdin=...)`` runs the checker against a responder serving ZONE."""
    responder = dns_server(ZONE)
    return lambda *args, **options: run_cli(responder.port, *args, **options)


@pytest.mark.parametrize(
    "addresses, expected, status",
    [
        ([VALID], [f"{VALID}: valid"], 0),
        ([VALID, ALSO_VALID], [f"{VALID}: valid", f"{ALSO_VALID}: valid"], 0),
        ([MISSING], [f"{MISSING}: invalid: {MISSING_REASON}"], 1),
        (
            [VALID, NULL_MX, NO_PERIOD, NO_AT, ALSO_VALID],
            [
                f"{VALID}: valid",
                f"{NULL_MX}: invalid: {NULL_MX_REASON}",
                f"{NO_PERIOD}: invalid: {NO_PERIOD_REASON}",
                f"{NO_AT}: invalid: {NO_AT_REASON}",
                f"{ALSO_VALID}: valid",
            ],
            1,
        ),
    ],
    ids=["one-valid", "all-valid", "one-invalid", "mixed"],
)
def test_one_line_per_address_in_input_order(cli, addresses, expected, status):
    run = cli(*addresses)

    assert run.lines == expected
    assert run.returncode == status
    assert run.stderr == ""


def test_json_gives_one_object_per_line(cli):
    run = cli("--json", VALID, MISSING, NO_PERIOD)

    assert [json.loads(line) for line in run.lines] == [
        {"address": VALID, "valid": True, "message": "Valid"},
        {"address": MISSING, "valid": False, "message": MISSING_REASON},
        {"address": NO_PERIOD, "valid": False, "message": NO_PERIOD_REASON},
    ]
    assert run.returncode == 1


FILE_TEXT = f"{VALID}\n\n   {MISSING}  \n{NO_AT}\r\n\t\n{ALSO_VALID}"
FILE_LINES = [
    f"{VALID}: valid",
    f"{MISSING}: invalid: {MISSING_REASON}",
    f"{NO_AT}: invalid: {NO_AT_REASON}",
    f"{ALSO_VALID}: valid",
]


@pytest.mark.parametrize("source", ["file", "stdin"])
def test_addresses_one_per_line_from_file_or_stdin(cli, tmp_path, source):
    if source == "file":
        path = tmp_path / "addresses.txt"
        path.write_text(FILE_TEXT, encoding="utf-8")
        run = cli("--file", str(path))
    else:
        run = cli("-f", "-", stdin=FILE_TEXT)

    assert run.lines == FILE_LINES
    assert run.returncode == 1


def test_arguments_come_before_the_file(cli):
    run = cli(NULL_MX, "--file", "-", stdin=f"{VALID}\n")

    assert run.lines == [f"{NULL_MX}: invalid: {NULL_MX_REASON}", f"{VALID}: valid"]


@pytest.mark.parametrize(
    "args, stdin, complaint",
    [
        ([], "", "no addresses to check"),
        (["--file", "-"], "\n  \n", "no addresses to check"),
        (["--timeout", "soon", VALID], "", "argument --timeout: expected a whole number, got 'soon'"),
        (["--timeout", "1.5", VALID], "", "argument --timeout: expected a whole number, got '1.5'"),
        (["--timeout", "0", VALID], "", "argument --timeout: must be at least 1, got 0"),
        (["--jobs", "0", VALID], "", "argument --jobs: must be at least 1, got 0"),
        (["--jobs", VALID], "", "argument --jobs: expected a whole number"),
        (["--colour", VALID], "", "unrecognized arguments: --colour"),
    ],
    ids=[
        "nothing",
        "blank-input",
        "timeout-word",
        "timeout-fraction",
        "timeout-zero",
        "jobs-zero",
        "jobs-missing",
        "unknown-option",
    ],
)
def test_usage_errors_exit_2_without_output(cli, args, stdin, complaint):
    run = cli(*args, stdin=stdin)

    assert run.returncode == 2
    assert run.stdout == ""
    assert run.stderr.startswith("usage: python -m tolvane")
    assert f"python -m tolvane: error: {complaint}" in run.stderr


def make_missing(folder):
    return str(folder / "absent.txt")


def make_directory(folder):
    (folder / "listing").mkdir()
    return str(folder / "listing")


def make_not_utf8(folder):
    path = folder / "latin1.txt"
    path.write_bytes(f"{VALID}\nj\xf8rgen@with-mx.example.org\n".encode("latin-1"))
    return str(path)


@pytest.mark.parametrize(
    "make, complaint",
    [
        (make_missing, "No such file or directory"),
        (make_directory, "Is a directory"),
        (make_not_utf8, "'utf-8' codec can't decode byte 0xf8 in position 30: invalid start byte"),
    ],
    ids=["missing", "directory", "not-utf8"],
)
def test_unreadable_input_exits_2_before_checking_anything(cli, tmp_path, make, complaint):
    path = make(tmp_path)

    run = cli(VALID, "--file", path)

    assert run.returncode == 2
    assert run.stdout == ""
    assert run.stderr == f"python -m tolvane: error: cannot read {path}: {complaint}\n"


def test_timeout_option_bounds_the_wait(dns_server):
    silent = dns_server(ZONE, silent=True)
    answering = dns_server(ZONE)

    # The same run against a responder that answers: the checker's own start-up time,
    # which a slow build (sanitizers) makes long.
    answered = run_cli(answering.port, VALID)
    quick = run_cli(silent.port, "--timeout", "1", VALID)
    default = run_cli(silent.port, VALID)

    # A time-out leaves deliverability unknown, which email_validator accepts.
    assert quick.lines == default.lines == answered.lines == [f"{VALID}: valid"]
    assert 1.0 <= quick.elapsed < answered.elapsed + 1.8
    assert 2.0 <= default.elapsed < answered.elapsed + 3.0
    assert default.elapsed - quick.elapsed > 0.6
    assert silent.queried()[0] == ("with-mx.example.org", "MX")


SLOW_ZONE = {f"slow{n}.example.org": [f"MX 10 mx.slow{n}.example.org."] for n in range(4)}
SLOW_ZONE["fast.example.org"] = ["MX 10 mx.fast.example.org."]
SLOW_DELAY = 1.2


# Waits beyond the checker's own start-up: four slow answers overlap on four threads and
# follow one another on one.
@pytest.mark.parametrize(
    "jobs, at_least, below",
    [
        ("4", SLOW_DELAY, 3 * SLOW_DELAY),
        ("1", 4 * SLOW_DELAY, 8 * SLOW_DELAY),
    ],
    ids=["four-jobs", "one-job"],
)
def test_jobs_run_checks_side_by_side_and_keep_input_order(dns_server, jobs, at_least, below):
    responder = dns_server(SLOW_ZONE, delays={f"slow{n}.example.org": SLOW_DELAY for n in range(4)})
    addresses = [
        "a@slow0.example.org",
        "b@fast.example.org",
        "c@slow1.example.org",
        "d@slow2.example.org",
        "e@fast.example.org",
        "f@slow3.example.org",
    ]

    start_up = run_cli(responder.port, "b@fast.example.org").elapsed
    run = run_cli(responder.port, "--jobs", jobs, "--timeout", "5", *addresses)

    assert run.lines == [f"{address}: valid" for address in addresses]
    assert at_least <= run.elapsed < start_up + below


def run_with_terminal_stderr(port, *args, stdin="", extra_setup=""):
    """Run the checker with standard error on a pseudo-terminal; returns (run, terminal text)."""
    controller, terminal = pty.openpty()
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
    try:
        run = run_cli(port, *args, stdin=stdin, stderr=terminal, extra_setup=extra_setup)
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
    return run, b"".join(chunks).decode("utf-8", "replace")


LONG_INPUT = [f"user{n}@localdomain" for n in range(25)]
SHORT_INPUT = LONG_INPUT[:5]


@pytest.mark.parametrize(
    "addresses, terminal, setup, bar",
    [
        (LONG_INPUT, True, "", True),
        (SHORT_INPUT, True, "", False),
        (LONG_INPUT, False, "", False),
        (LONG_INPUT, True, HIDE_TQDM, False),
    ],
    ids=["long-terminal", "short-terminal", "long-piped", "long-terminal-without-tqdm"],
)
def test_progress_bar_only_on_a_terminal_for_long_input(dns_server, addresses, terminal, setup, bar):
    port = dns_server(ZONE).port
    stdin = "\n".join(addresses)
    if terminal:
        run, shown = run_with_terminal_stderr(port, "-f", "-", stdin=stdin, extra_setup=setup)
    else:
        run = run_cli(port, "-f", "-", stdin=stdin, extra_setup=setup)
        shown = run.stderr

    assert run.lines == [f"{address}: invalid: {NO_PERIOD_REASON}" for address in addresses]
    assert run.returncode == 1
    if bar:
        assert "100%" in shown and f"{len(addresses)}/{len(addresses)}" in shown
    else:
        assert shown == ""


def test_closed_output_pipe_ends_quietly(dns_server):
    port = dns_server(ZONE).port
    with child_environment(port) as (folder, env):
        child = subprocess.Popen(
            [sys.executable, "-P", "-m", "tolvane", "-f", "-"],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=env,
            cwd=folder,
        )
        child.stdin.write("\n".join(f"user{n}@localdomain" for n in range(5000)).encode())
        child.stdin.close()
        first = child.stdout.readline()
        child.stdout.close()
        stderr = child.stderr.read()
        returncode = child.wait(timeout=60)

    assert first == f"user0@localdomain: invalid: {NO_PERIOD_REASON}\n".encode()
    assert returncode == 1
    assert stderr == b""
