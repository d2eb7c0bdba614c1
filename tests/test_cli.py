"""The command-line checker (``python -m tolvane``, ``tolvane``), run end to end in a
child interpreter.

The child's ``sitecustomize`` points dnspython at the test's responder on 127.0.0.1.
"""

import contextlib
import dataclasses
import fcntl
import json
import os
import pty
import signal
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

COMMAND = os.path.join(os.path.dirname(sys.executable), "tolvane")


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


def run_cli(port, *args, stdin="", stderr=subprocess.PIPE, extra_setup="", command=None, cwd=None):
    """Run ``python -P -m tolvane ARGS`` (or ``command ARGS``) with the resolver pointed at
    127.0.0.1:``port``, in the set-up folder or ``cwd``."""
    with child_environment(port, extra_setup) as (folder, env):
        start = time.monotonic()
        completed = subprocess.run(
            [*(command or [sys.executable, "-P", "-m", "tolvane"]), *args],
            input=stdin.encode() if isinstance(stdin, str) else stdin,
            stdout=subprocess.PIPE,
            stderr=stderr,
            env=env,
            cwd=cwd or folder,
            timeout=120,
        )
        elapsed = time.monotonic() - start
    stdout = completed.stdout.decode()
    stderr_text = completed.stderr.decode() if completed.stderr is not None else None
    assert "non-loopback traffic" not in (stderr_text or "")
    return Run(completed.returncode, stdout, stderr_text, elapsed)


@pytest.fixture
def responder(dns_server):
    return dns_server(ZONE, silent_names=SILENT_NAMES)


@pytest.fixture
def cli(responder):
    """``cli(*args, stdin=...)`` runs the checker against a responder serving ZONE."""
    return lambda *args, **options: run_cli(responder.port, *args, **options)


@pytest.mark.parametrize(
    "addresses, expected, status",
    [
        ([VALID], [f"{VALID}: valid"], 0),
        ([VALID, ALSO_VALID], [f"{VALID}: valid", f"{ALSO_VALID}: valid"], 0),
        ([MISSING], [f"{MISSING}: invalid: {MISSING_REASON}"], 1),
        ([SILENT, VALID], [f"{SILENT}: unknown: {SILENT_REASON}", f"{VALID}: valid"], 3),
        (
            [VALID, NULL_MX, SILENT, NO_PERIOD, NO_AT, ALSO_VALID],
            [
                f"{VALID}: valid",
                f"{NULL_MX}: invalid: {NULL_MX_REASON}",
                f"{SILENT}: unknown: {SILENT_REASON}",
                f"{NO_PERIOD}: invalid: {NO_PERIOD_REASON}",
                f"{NO_AT}: invalid: {NO_AT_REASON}",
                f"{ALSO_VALID}: valid",
            ],
            1,
        ),
    ],
    ids=["one-valid", "all-valid", "one-invalid", "unknown-no-invalid", "mixed"],
)
def test_one_line_per_address_in_input_order(cli, addresses, expected, status):
    run = cli("--timeout", "1", *addresses)

    assert run.lines == expected
    assert run.returncode == status
    assert run.stderr == ""


@pytest.mark.parametrize("option", [["--json"], ["--format", "json"]])
def test_json_gives_one_object_per_line_with_the_status(cli, option):
    run = cli(*option, "--timeout", "1", VALID, MISSING, SILENT, NO_PERIOD)

    assert [json.loads(line) for line in run.lines] == [
        {"address": VALID, "valid": True, "message": "Valid", "status": "valid"},
        {"address": MISSING, "valid": False, "message": MISSING_REASON, "status": "invalid"},
        {"address": SILENT, "valid": False, "message": SILENT_REASON, "status": "unknown"},
        {"address": NO_PERIOD, "valid": False, "message": NO_PERIOD_REASON, "status": "invalid"},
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


def test_arguments_then_each_file_in_turn(cli, tmp_path):
    first = tmp_path / "first.txt"
    first.write_text(f"{VALID}\n", encoding="utf-8")
    second = tmp_path / "second.txt"
    second.write_text(f"{NO_AT}\n", encoding="utf-8")

    run = cli(NULL_MX, "--file", str(first), "-f", "-", "--file", str(second), stdin=f"{ALSO_VALID}\n")

    assert run.lines == [
        f"{NULL_MX}: invalid: {NULL_MX_REASON}",
        f"{VALID}: valid",
        f"{ALSO_VALID}: valid",
        f"{NO_AT}: invalid: {NO_AT_REASON}",
    ]


def test_lines_that_are_not_utf8_are_invalid_and_a_byte_order_mark_is_dropped(cli, tmp_path):
    path = tmp_path / "mixed.txt"
    path.write_bytes(b"\xef\xbb\xbf" + f"{VALID}\nj\xf8rgen@with-mx.example.org\n{ALSO_VALID}\n".encode("latin-1"))

    run = cli("--file", str(path), b"b\xf8b@with-mx.example.org")

    assert run.lines == [
        "b\\xf8b@with-mx.example.org: invalid: Argument 1 is not valid UTF-8",
        f"{VALID}: valid",
        f"j\\xf8rgen@with-mx.example.org: invalid: Line 2 of {path} is not valid UTF-8 (byte 0xf8 at position 1)",
        f"{ALSO_VALID}: valid",
    ]
    assert run.returncode == 1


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
        (["--workers", "0", VALID], "", "argument --workers: must be at least 1, got 0"),
        (
            ["--nameserver", "dns.example.org", VALID],
            "",
            "argument --nameserver: not an IP address in DNS server 'dns.example.org': 'dns.example.org'",
        ),
        (
            ["--nameserver", "127.0.0.1:0", VALID],
            "",
            "argument --nameserver: not a port number in DNS server '127.0.0.1:0': '0'",
        ),
        (["--format", "xml", VALID], "", "argument --format: invalid choice: 'xml'"),
        (["--format", "csv", VALID], "", "with --format csv, addresses come from --file only"),
        (["--format", "csv"], "", "--format csv needs the input with --file"),
        (["--format", "csv", "-f", "-"], "name,mail\nJane,jane@example.org\n", "standard input has no column 'email'"),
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
        "workers-zero",
        "nameserver-name",
        "nameserver-port",
        "format-unknown",
        "csv-with-arguments",
        "csv-without-file",
        "csv-without-column",
        "unknown-option",
    ],
)
def test_usage_errors_exit_2_without_output(cli, responder, args, stdin, complaint):
    run = cli(*args, stdin=stdin)

    assert run.returncode == 2
    assert run.stdout == ""
    assert f"python -m tolvane: error: {complaint}" in run.stderr
    assert responder.queried() == []


def make_missing(folder):
    return str(folder / "absent.txt")


def make_directory(folder):
    (folder / "listing").mkdir()
    return str(folder / "listing")


@pytest.mark.parametrize(
    "make, complaint",
    [
        (make_missing, "No such file or directory"),
        (make_directory, "Is a directory"),
    ],
    ids=["missing", "directory"],
)
def test_a_file_that_cannot_be_opened_exits_2_before_checking_anything(cli, responder, tmp_path, make, complaint):
    readable = tmp_path / "readable.txt"
    readable.write_text(f"{VALID}\n", encoding="utf-8")
    path = make(tmp_path)

    run = cli(VALID, "--file", str(readable), "--file", path)

    assert run.returncode == 2
    assert run.stdout == ""
    assert run.stderr == f"python -m tolvane: error: cannot read {path}: {complaint}\n"
    assert responder.queried() == []


CSV_TEXT = (
    "\ufeffname,email,note\r\n"
    '"Doe, Jane",jane.doe@with-mx.example.org,"said ""hi"""\r\n'
    "Bob,jane.doe@null-mx.example.org,\r\n"
    '"Two\nlines",not-an-address,x\r\n'
    "Short\r\n"
)
CSV_LINES = [
    "name,email,note,valid,reason",
    '"Doe, Jane",jane.doe@with-mx.example.org,"said ""hi""",true,Valid',
    f"Bob,jane.doe@null-mx.example.org,,false,{NULL_MX_REASON}",
    '"Two',
    f'lines",not-an-address,x,false,{NO_AT_REASON}',
    f"Short,false,{NO_AT_REASON}",
]


def test_csv_keeps_every_column_and_appends_valid_and_reason(cli):
    run = cli("--format", "csv", "-f", "-", stdin=CSV_TEXT)

    assert run.lines == CSV_LINES
    assert run.returncode == 1


def test_csv_column_unknown_status_and_bad_bytes(cli, tmp_path):
    path = tmp_path / "people.csv"
    path.write_bytes(
        "wh\xf8,mail\nJane,jane@silent.example.org\nJ\xf8rgen,jorgen@with-mx.example.org\n"
        "John,john@second.example.org\n".encode("latin-1")
    )

    run = cli("--format", "csv", "--column", "mail", "--timeout", "1", "-f", str(path))

    assert run.lines == [
        "wh\\xf8,mail,valid,reason",
        f"Jane,jane@silent.example.org,unknown,{SILENT_REASON}",
        f"J\\xf8rgen,jorgen@with-mx.example.org,false,Line 3 of {path} is not valid UTF-8 (byte 0xf8 at position 1)",
        "John,john@second.example.org,true,Valid",
    ]
    assert run.returncode == 1


def test_nameserver_option_replaces_the_system_servers(dns_server):
    answering = dns_server(ZONE)
    silent = dns_server(ZONE, silent=True)

    run = run_cli(silent.port, "--nameserver", f"127.0.0.1:{answering.port}", "--timeout", "5", VALID, MISSING)

    assert run.lines == [f"{VALID}: valid", f"{MISSING}: invalid: {MISSING_REASON}"]
    assert run.elapsed < 5
    assert silent.queried() == []


def test_summary_goes_to_standard_error(cli):
    run = cli("--summary", "--timeout", "1", VALID, MISSING, "jim@missing.example.org", NO_AT, SILENT)

    assert len(run.lines) == 5
    summary = run.stderr.splitlines()
    assert summary[0].startswith("5 addresses in ")
    assert summary[0].endswith(" addresses/s): 1 valid, 3 invalid, 1 unknown; 3 DNS lookups")
    assert summary[1:] == [
        "most common reasons:",
        f"        2  {MISSING_REASON}",
        f"        1  {NO_AT_REASON}",
        f"        1  {SILENT_REASON}",
    ]


def test_timeout_option_bounds_the_wait(dns_server):
    silent = dns_server(ZONE, silent=True)
    answering = dns_server(ZONE)

    # The same run against a responder that answers: the checker's own start-up time,
    # which a slow build (sanitizers) makes long.
    answered = run_cli(answering.port, VALID)
    quick = run_cli(silent.port, "--timeout", "1", VALID)
    default = run_cli(silent.port, VALID)

    # A time-out leaves deliverability unknown.
    reason = "No answer in time to the DNS query for the MX records of with-mx.example.org"
    assert answered.lines == [f"{VALID}: valid"]
    assert quick.lines == default.lines == [f"{VALID}: unknown: {reason}"]
    assert quick.returncode == default.returncode == 3
    assert 1.0 <= quick.elapsed < answered.elapsed + 1.8
    assert 2.0 <= default.elapsed < answered.elapsed + 3.0
    assert default.elapsed - quick.elapsed > 0.6
    assert silent.queried()[0] == ("with-mx.example.org", "MX")


SLOW_ZONE = {f"slow{n}.example.org": [f"MX 10 mx.slow{n}.example.org."] for n in range(4)}
SLOW_ZONE["fast.example.org"] = ["MX 10 mx.fast.example.org."]
SLOW_DELAY = 1.2


# Waits beyond the checker's own start-up: four slow answers overlap with four
# addresses at a time (two rounds: the fourth slow address is the sixth) and follow
# one another with one (at least four rounds).
@pytest.mark.parametrize(
    "options, at_least, below",
    [
        (["--jobs", "4"], SLOW_DELAY, 3.5 * SLOW_DELAY),
        (["--jobs", "4", "--workers", "2"], SLOW_DELAY, 3.5 * SLOW_DELAY),
        (["--jobs", "1"], 4 * SLOW_DELAY, 8 * SLOW_DELAY),
    ],
    ids=["four-jobs", "four-jobs-two-workers", "one-job"],
)
def test_jobs_bound_the_addresses_in_flight_and_keep_input_order(dns_server, options, at_least, below):
    responder = dns_server(SLOW_ZONE, delays={f"slow{n}.example.org": SLOW_DELAY for n in range(4)})
    addresses = [
        "a@slow0.example.org",
        "b@fast.example.org",
        "c@slow1.example.org",
        "d@slow2.example.org",
        "e@fast.example.org",
        "f@slow3.example.org",
    ]

    start_up = run_cli(responder.port, *options[2:], "b@fast.example.org").elapsed
    run = run_cli(responder.port, *options, "--timeout", "5", *addresses)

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
        # The bar's last line carries the summary.
        final = shown.replace("\r", "\n").strip().splitlines()[-1]
        assert final.startswith(f"{len(addresses)}address ")
        assert final.endswith(f"0 valid, {len(addresses)} invalid, 0 unknown; 0 DNS lookups]")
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


@pytest.mark.parametrize("workers", [[], ["--workers", "2"]], ids=["this-process", "two-workers"])
def test_ctrl_c_stops_at_once_keeps_the_output_and_exits_130(dns_server, workers):
    port = dns_server(ZONE, silent=True).port
    # Three addresses at a time: the first three need no DNS and are printed; the
    # rest wait for a server that never answers.
    addresses = [NO_AT, NO_PERIOD, NO_AT] + [f"user{n}@with-mx.example.org" for n in range(50)]
    with child_environment(port) as (folder, env):
        child = subprocess.Popen(
            [sys.executable, "-P", "-m", "tolvane", "--jobs", "3", "--timeout", "60", *workers, "-f", "-"],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=env,
            cwd=folder,
            start_new_session=True,
        )
        child.stdin.write("\n".join(addresses).encode())
        child.stdin.close()
        printed = [child.stdout.readline() for _ in range(3)]
        # Lookups are in flight by now.
        time.sleep(0.5)
        start = time.monotonic()
        os.killpg(child.pid, signal.SIGINT)
        returncode = child.wait(timeout=30)
        elapsed = time.monotonic() - start
        rest = child.stdout.read()
        stderr = child.stderr.read()

    assert returncode == 130
    assert elapsed < 1.0
    assert printed == [
        f"{NO_AT}: invalid: {NO_AT_REASON}\n".encode(),
        f"{NO_PERIOD}: invalid: {NO_PERIOD_REASON}\n".encode(),
        f"{NO_AT}: invalid: {NO_AT_REASON}\n".encode(),
    ]
    assert rest == b""
    assert stderr == b""


# Unrelated modules called ``logger`` that a user's working directory may hold.
STDLIB_LOGGER = "import logging\nlog = logging.getLogger(__name__)\n"
PRINTING_LOGGER = "print('this is my own logger module')\n"


def write_stdlib_logger(folder):
    (folder / "logger.py").write_text(STDLIB_LOGGER, encoding="utf-8")


def write_printing_logger(folder):
    (folder / "logger.py").write_text(PRINTING_LOGGER, encoding="utf-8")


def write_logger_package(folder):
    (folder / "logger").mkdir()
    (folder / "logger" / "__init__.py").write_text("raise ImportError('my own logger package')\n", encoding="utf-8")


@pytest.mark.parametrize(
    "write_logger",
    [write_stdlib_logger, write_printing_logger, write_logger_package],
    ids=["imports-logging", "prints", "package"],
)
@pytest.mark.parametrize(
    "command, workers",
    [
        ([sys.executable, "-m", "tolvane"], []),
        ([sys.executable, "-m", "tolvane"], ["--workers", "2"]),
        ([COMMAND], []),
    ],
    ids=["python-m", "python-m-two-workers", "console-command"],
)
def test_checker_ignores_a_logger_in_the_working_directory(responder, tmp_path, write_logger, command, workers):
    write_logger(tmp_path)

    run = run_cli(responder.port, *workers, VALID, NO_AT, command=command, cwd=str(tmp_path))

    assert run.lines == [f"{VALID}: valid", f"{NO_AT}: invalid: {NO_AT_REASON}"]
    assert run.returncode == 1
    assert run.stderr == ""
