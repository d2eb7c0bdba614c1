"""The command-line checker (``python -m tolvane``, ``tolvane``), run end to end in a
child interpreter.

The child's ``sitecustomize`` points dnspython at the test's responder on 127.0.0.1.
"""

import json
import re
import sys

import pytest

from cli_runs import (
    ALSO_VALID,
    COMMAND,
    FLAG_HEADER,
    MISSING,
    MISSING_REASON,
    NO_AT,
    NO_AT_REASON,
    NO_PERIOD,
    NO_PERIOD_REASON,
    NULL_MX,
    NULL_MX_REASON,
    SILENT,
    SILENT_NAMES,
    SILENT_REASON,
    VALID,
    ZONE,
    flag_cells,
    run_cli,
    run_with_terminal,
)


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

    def record(address, status, reason):
        return {
            "address": address,
            "valid": status == "valid",
            "message": reason,
            "reason": reason,
            "status": status,
            "normalized": address if status == "valid" else None,
            "duplicate_of": None,
            "disposable": False,
            "role": False,
            "suggestion": None,
        }

    assert [json.loads(line) for line in run.lines] == [
        record(VALID, "valid", "Valid"),
        record(MISSING, "invalid", MISSING_REASON),
        record(SILENT, "unknown", SILENT_REASON),
        record(NO_PERIOD, "invalid", NO_PERIOD_REASON),
    ]
    assert run.returncode == 1


def test_json_is_utf8_with_controls_escaped(cli):
    run = cli("--json", "müller@with-mx.example.org", "a\x1b[2Kb@with-mx.example.org", "c\x9bd@x")

    assert '"address": "müller@with-mx.example.org"' in run.raw_stdout.decode("utf-8")
    assert b"\x1b" not in run.raw_stdout and "\x9b".encode() not in run.raw_stdout
    assert [json.loads(line)["address"] for line in run.lines] == [
        "müller@with-mx.example.org",
        "a\x1b[2Kb@with-mx.example.org",
        "c\x9bd@x",
    ]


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
        (["--timeout", "soon", VALID], "", "argument --timeout: expected a number of seconds, got 'soon'"),
        (["--timeout", "0.05", VALID], "", "argument --timeout: must be from 0.1 to 86400 seconds, got 0.05"),
        (["--timeout", "0", VALID], "", "argument --timeout: must be from 0.1 to 86400 seconds, got 0"),
        (
            ["--timeout", "99999999999999999999", VALID],
            "",
            "argument --timeout: must be from 0.1 to 86400 seconds, got 99999999999999999999",
        ),
        (["--timeout", "nan", VALID], "", "argument --timeout: must be from 0.1 to 86400 seconds, got nan"),
        (["--jobs", "0", VALID], "", "argument --jobs: must be at least 1, got 0"),
        (["--jobs", VALID], "", "argument --jobs: expected a whole number"),
        (["--workers", "0", VALID], "", "argument --workers: must be at least 1, got 0"),
        (["--dns-rate", "fast", VALID], "", "argument --dns-rate: expected a number of queries a second, got 'fast'"),
        (["--dns-rate", "0", VALID], "", "argument --dns-rate: must be a positive number of queries a second, got 0"),
        (
            ["--dns-rate", "nan", VALID],
            "",
            "argument --dns-rate: must be a positive number of queries a second, got nan",
        ),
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
        (["--only", "maybe", VALID], "", "argument --only: invalid choice: 'maybe'"),
        (["--format", "csv", VALID], "", "with --format csv, addresses come from --file only"),
        (
            ["--format", "csv", "-f", "-"],
            "name,mail\nJane,jane@example.org\n",
            "standard input has no column 'email' (its columns: 'name', 'mail')",
        ),
        (["--format", "csv", "--column", "3", "-f", "-"], "name,mail\n", "standard input has no column '3'"),
        (["--format", "csv", "-f", "-"], "", "standard input is empty: a CSV file needs a header row"),
        (["--column", "email", VALID], "", "--column needs --format csv"),
        (["--delimiter", ";", VALID], "", "--delimiter needs --format csv"),
        (["--keep-formulas", VALID], "", "--keep-formulas needs --format csv"),
        (["--no-header", VALID], "", "--no-header needs --format csv"),
        (
            ["--format", "csv", "--no-header", "--column", "email", "-f", "-"],
            f"{VALID}\n",
            "with --no-header, --column takes a column's number (counting from 1)",
        ),
        (
            ["--format", "csv", "--no-header", "--column", "3", "-f", "-"],
            f"Jane,{VALID}\n",
            "standard input has no column 3: its first row has 2 cells",
        ),
        (["--encoding", "klingon", VALID], "", "argument --encoding: not a text encoding Python knows: 'klingon'"),
        (["--encoding", "hex", VALID], "", "argument --encoding: not a text encoding Python knows: 'hex'"),
        (["--format", "csv", "--delimiter", "ab", "-f", "-"], "", "argument --delimiter: expected one character"),
        (["--colour", VALID], "", "unrecognized arguments: --colour"),
    ],
    ids=[
        "timeout-word",
        "timeout-below-minimum",
        "timeout-zero",
        "timeout-above-maximum",
        "timeout-nan",
        "jobs-zero",
        "jobs-missing",
        "workers-zero",
        "dns-rate-word",
        "dns-rate-zero",
        "dns-rate-nan",
        "nameserver-name",
        "nameserver-port",
        "format-unknown",
        "only-unknown-status",
        "csv-with-arguments",
        "csv-without-column",
        "csv-column-number-too-high",
        "csv-empty",
        "column-without-csv",
        "delimiter-without-csv",
        "keep-formulas-without-csv",
        "no-header-without-csv",
        "no-header-column-name",
        "no-header-column-too-high",
        "encoding-unknown",
        "encoding-of-bytes",
        "delimiter-two-characters",
        "unknown-option",
    ],
)
def test_usage_errors_exit_2_without_output(cli, responder, args, stdin, complaint):
    run = cli(*args, stdin=stdin)

    assert run.returncode == 2
    assert run.stdout == ""
    assert f"python -m tolvane: error: {complaint}" in run.stderr
    assert "Traceback" not in run.stderr
    assert responder.queried() == []


@pytest.mark.parametrize("option", ["--version", "-V"])
def test_version_prints_the_package_version(cli, option):
    from tolvane import __version__

    run = cli(option)

    assert (run.returncode, run.stdout, run.stderr) == (0, f"python -m tolvane {__version__}\n", "")


@pytest.mark.parametrize("stdin", ["", "\n  \n\ufeff\n"], ids=["empty", "blank"])
def test_an_input_with_nothing_to_check_is_a_run_that_checks_nothing(cli, stdin):
    run = cli("--summary", "-f", "-", stdin=stdin)

    assert (run.returncode, run.stdout) == (0, "")
    assert run.stderr.startswith("0 addresses in ")


def test_arguments_are_stripped_like_lines(cli):
    run = cli(f"  {VALID}\t", f" {NO_AT} ")

    assert run.lines == [f"{VALID}: valid", f"{NO_AT}: invalid: {NO_AT_REASON}"]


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
    f"name,email,note,valid,reason,{FLAG_HEADER}",
    '"Doe, Jane",jane.doe@with-mx.example.org,"said ""hi""",true,Valid,' + flag_cells("jane.doe@with-mx.example.org"),
    f"Bob,jane.doe@null-mx.example.org,,false,{NULL_MX_REASON},{flag_cells()}",
    '"Two',
    f'lines",not-an-address,x,false,{NO_AT_REASON},{flag_cells()}',
    f"Short,,,false,{NO_AT_REASON},{flag_cells()}",
]


def test_csv_keeps_every_column_and_appends_valid_and_reason(cli):
    run = cli("--format", "csv", "-f", "-", stdin=CSV_TEXT)

    assert run.lines == CSV_LINES
    assert run.returncode == 1


def test_csv_column_unknown_status_and_bytes_that_are_not_utf8(cli, tmp_path):
    path = tmp_path / "people.csv"
    path.write_bytes(
        "wh\xf8,mail\nJane,jane@silent.example.org\nJ\xf8rgen,jorgen@with-mx.example.org\n"
        "John,j\xf8hn@second.example.org\n".encode("latin-1")
    )

    run = cli("--format", "csv", "--column", "mail", "--timeout", "1", "-f", str(path))

    # Only the address cell decides; the others come out byte for byte.
    assert run.raw_stdout.split(b"\n") == [
        b"wh\xf8,mail,valid,reason," + FLAG_HEADER.encode(),
        f"Jane,jane@silent.example.org,unknown,{SILENT_REASON},{flag_cells()}".encode(),
        b"J\xf8rgen,jorgen@with-mx.example.org,true,Valid," + flag_cells("jorgen@with-mx.example.org").encode(),
        f"John,j\xf8hn@second.example.org,false,Line 4 of {path}: the address is not valid UTF-8,{flag_cells()}".encode(
            "latin-1"
        ),
        b"",
    ]
    assert run.returncode == 1


def test_nameserver_option_replaces_the_system_servers(dns_server):
    answering = dns_server(ZONE)
    silent = dns_server(ZONE, silent=True)

    run = run_cli(silent.port, "--nameserver", f"127.0.0.1:{answering.port}", "--timeout", "5", VALID, MISSING)

    assert run.lines == [f"{VALID}: valid", f"{MISSING}: invalid: {MISSING_REASON}"]
    assert run.elapsed < 5
    assert silent.queried() == []


def test_summary_goes_to_standard_error_by_kind_with_top_domains(cli):
    run = cli("--summary", "--timeout", "1", VALID, MISSING, "jim@missing.example.org", NO_AT, NULL_MX, SILENT)

    assert len(run.lines) == 6
    summary = run.stderr.splitlines()
    assert summary[0].startswith("6 addresses in ")
    assert summary[0].endswith(" addresses/s): 1 valid, 4 invalid, 1 unknown; 0 duplicates; 4 DNS lookups")
    assert summary[1].startswith("DNS: 3 answers, 1 timed out, 0 failed, ")
    assert summary[2:] == [
        "by kind:",
        "        2  domain does not exist (invalid); top domains: missing.example.org 2",
        "        1  syntax error (invalid)",
        "        1  no mail server (invalid); top domains: null-mx.example.org 1",
        "        1  DNS lookup timed out (unknown); top domains: silent.example.org 1",
    ]


@pytest.mark.parametrize("where", ["stderr", "file"])
def test_summary_as_json_with_json_output_or_into_a_file(cli, tmp_path, where):
    path = tmp_path / "summary.json"
    options = ["--json", "--summary"] if where == "stderr" else ["--summary-json", str(path)]

    run = cli(*options, "--timeout", "1", VALID, MISSING, NO_AT)

    summary = json.loads(run.stderr if where == "stderr" else path.read_text(encoding="utf-8"))
    assert summary["addresses"] == 3
    assert (summary["valid"], summary["invalid"], summary["unknown"]) == (1, 2, 0)
    assert summary["dns_lookups"] == summary["dns"]["lookups"] == 2
    assert (summary["dns"]["answers"], summary["dns"]["timeouts"]) == (2, 0)
    assert summary["kinds"] == [
        {
            "kind": "domain does not exist",
            "status": "invalid",
            "count": 1,
            "top_domains": [{"domain": "missing.example.org", "count": 1}],
        },
        {"kind": "syntax error", "status": "invalid", "count": 1, "top_domains": []},
    ]
    assert summary["warnings"] == []


def test_a_name_server_that_never_answers_is_named_at_the_end(dns_server):
    silent = dns_server(ZONE, silent=True)

    run = run_cli(silent.port, "--timeout", "0.5", VALID, ALSO_VALID, NO_AT)

    assert run.lines[:2] == [
        "jane.doe@with-mx.example.org: unknown: No answer in time to the DNS query for the MX records "
        "of with-mx.example.org",
        "john@second.example.org: unknown: No answer in time to the DNS query for the MX records of second.example.org",
    ]
    assert run.returncode == 1
    [warning] = run.stderr.splitlines()
    assert warning.startswith("python -m tolvane: warning: no DNS server answered any of the 2 DNS lookups")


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


# Seconds a fractional time-out may be overrun by, beyond the checker's own start-up.
TIMEOUT_SLACK = 0.4


def test_timeout_in_fractions_of_a_second_asks_and_waits_that_long(dns_server):
    answering = dns_server(ZONE)
    silent = dns_server(ZONE, silent=True)

    answered = run_cli(answering.port, VALID)
    run = run_cli(silent.port, "--timeout", "0.5", VALID)

    assert run.lines == [
        f"{VALID}: unknown: No answer in time to the DNS query for the MX records of with-mx.example.org"
    ]
    assert silent.queried()[0] == ("with-mx.example.org", "MX")
    assert 0.5 <= run.elapsed < answered.elapsed + 0.5 + TIMEOUT_SLACK


RATED_DOMAINS = 6
RATE_ZONE = {f"rated{n}.example.org": [f"MX 10 mx.rated{n}.example.org."] for n in range(RATED_DOMAINS)}
# Queries a second: the six questions then take at least a second and a bit on the wire.
SLOW_RATE = 4


def test_dns_rate_paces_the_questions(dns_server):
    responder = dns_server(RATE_ZONE)
    addresses = [f"jane@{domain}" for domain in RATE_ZONE]

    run = run_cli(responder.port, "--dns-rate", str(SLOW_RATE), *addresses)

    assert run.lines == [f"{address}: valid" for address in addresses]
    assert sorted(responder.queried()) == sorted((domain, "MX") for domain in RATE_ZONE)
    assert run.elapsed >= (RATED_DOMAINS - SLOW_RATE) / SLOW_RATE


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


LONG_INPUT = [f"user{n}@localdomain" for n in range(25)]
SHORT_INPUT = LONG_INPUT[:5]


@pytest.mark.parametrize(
    "addresses, terminal, bar",
    [(LONG_INPUT, True, True), (SHORT_INPUT, True, False), (LONG_INPUT, False, False)],
    ids=["long-terminal", "short-terminal", "long-piped"],
)
def test_progress_bar_only_on_a_terminal_for_long_input(dns_server, addresses, terminal, bar):
    port = dns_server(ZONE).port
    stdin = "\n".join(addresses)
    if terminal:
        run, shown = run_with_terminal(port, "-f", "-", stdin=stdin)
        shown = shown.decode("utf-8", "replace")
    else:
        run = run_cli(port, "-f", "-", stdin=stdin)
        shown = run.stderr

    assert run.lines == [f"{address}: invalid: {NO_PERIOD_REASON}" for address in addresses]
    assert run.returncode == 1
    if bar:
        # Addresses in the plural; the bar's last line carries the summary.
        final = shown.replace("\r", "\n").strip().splitlines()[-1]
        assert final.startswith(f"{len(addresses)} addresses ")
        assert final.endswith(f" addresses/s, 0 valid, {len(addresses)} invalid, 0 unknown; 0 DNS lookups]")
    else:
        assert shown == ""


def test_progress_counts_results_written_and_keeps_moving_while_they_are_held(dns_server, tmp_path):
    port = dns_server(ZONE, silent_names=SILENT_NAMES).port
    path = tmp_path / "list.txt"
    # All but the first are known at once, and held behind it until its time-out.
    path.write_text("".join(f"{address}\n" for address in [SILENT, *LONG_INPUT]), encoding="utf-8")
    held = len(LONG_INPUT) + 1

    run, shown = run_with_terminal(port, "--timeout", "3", "-f", str(path))

    lines = shown.decode("utf-8", "replace").replace("\r", "\n").strip().splitlines()
    redraws = [line for line in lines if " addresses [" in line]
    pattern = r"0 addresses \[00:(\d\d), .*; waiting for (\d+) answers\]"
    # While held, nothing is tallied yet; a redraw may also fall between the tally of the
    # results at last known and their writing, which is no longer a wait.
    held_lines = [
        line for line in redraws if line.startswith("0 addresses") and ", 0 valid, 0 invalid, 0 unknown" in line
    ]
    waiting = [re.fullmatch(pattern, line) for line in held_lines]
    assert waiting and all(waiting), [line for line in redraws if not re.fullmatch(pattern, line)]
    # The clock goes on while nothing is out, and all but the first are held.
    assert int(waiting[-1][1]) >= 2
    assert int(waiting[-1][2]) == held
    assert redraws[-1].startswith(f"{held} addresses ")
    assert run.returncode == 1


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
