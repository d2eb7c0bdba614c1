"""How a run of the command ends: results out as soon as they are known, Ctrl-C and
SIGTERM, a reader that goes away, input that cannot be read on, a worker that dies.
Each through a real process."""

import os
import select
import signal
import time

import pytest

from cli_runs import (
    ALSO_VALID,
    NO_AT,
    NO_AT_REASON,
    NO_PERIOD,
    NO_PERIOD_REASON,
    PYTHON_M,
    RUN_LIMIT,
    SILENT,
    SILENT_NAMES,
    VALID,
    ZONE,
    run_cli,
    started_cli,
)

# Seconds the first results may take, start-up included, while a later address waits
# for a server that never answers.
FIRST_RESULTS_LIMIT = 8.0
# Seconds from a signal to the end of the run.
STOP_LIMIT = 2.0


def read_lines_within(stream, count, limit):
    """``count`` lines of ``stream`` (a pipe), failing if they take over ``limit`` seconds."""
    deadline = time.monotonic() + limit
    data = b""
    while data.count(b"\n") < count:
        left = deadline - time.monotonic()
        ready, _, _ = select.select([stream], [], [], max(left, 0))
        assert ready, f"only {data!r} after {limit} s"
        chunk = os.read(stream.fileno(), 65536)
        assert chunk, f"output ended after {data!r}"
        data += chunk
    return data.splitlines(keepends=True)


@pytest.mark.parametrize("workers", [[], ["--workers", "2"]], ids=["this-process", "two-workers"])
@pytest.mark.parametrize(
    "signal_number, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)], ids=["ctrl-c", "sigterm"]
)
def test_results_come_before_a_silent_domain_and_a_signal_keeps_them(dns_server, workers, signal_number, status):
    port = dns_server(ZONE, silent_names=SILENT_NAMES).port
    with started_cli(port, "--timeout", "60", *workers, "-f", "-") as child:
        child.stdin.write(f"{VALID}\n{ALSO_VALID}\n{SILENT}\n".encode())
        child.stdin.flush()
        # Standard input stays open: the checker has what it needs for these two.
        printed = read_lines_within(child.stdout, 2, FIRST_RESULTS_LIMIT)
        start = time.monotonic()
        os.killpg(child.pid, signal_number)
        returncode = child.wait(timeout=RUN_LIMIT)
        elapsed = time.monotonic() - start
        rest = child.stdout.read()
        stderr = child.stderr.read()

    assert printed == [f"{VALID}: valid\n".encode(), f"{ALSO_VALID}: valid\n".encode()]
    assert (returncode, rest, stderr) == (status, b"", b"")
    assert elapsed < STOP_LIMIT


@pytest.mark.parametrize("workers", [[], ["--workers", "2"]], ids=["this-process", "two-workers"])
def test_ctrl_c_stops_at_once_with_lookups_in_flight(dns_server, workers):
    port = dns_server(ZONE, silent=True).port
    # Three addresses at a time: the first three need no DNS and are printed; the
    # rest wait for a server that never answers.
    addresses = [NO_AT, NO_PERIOD, NO_AT] + [f"user{n}@with-mx.example.org" for n in range(50)]
    with started_cli(port, "--jobs", "3", "--timeout", "60", *workers, "-f", "-") as child:
        child.stdin.write("\n".join(addresses).encode())
        child.stdin.close()
        printed = read_lines_within(child.stdout, 3, FIRST_RESULTS_LIMIT)
        # Lookups are in flight by now.
        time.sleep(0.5)
        start = time.monotonic()
        os.killpg(child.pid, signal.SIGINT)
        returncode = child.wait(timeout=RUN_LIMIT)
        elapsed = time.monotonic() - start
        rest = child.stdout.read()
        stderr = child.stderr.read()

    assert printed == [
        f"{NO_AT}: invalid: {NO_AT_REASON}\n".encode(),
        f"{NO_PERIOD}: invalid: {NO_PERIOD_REASON}\n".encode(),
        f"{NO_AT}: invalid: {NO_AT_REASON}\n".encode(),
    ]
    assert (returncode, rest, stderr) == (130, b"", b"")
    assert elapsed < STOP_LIMIT


def test_summary_after_ctrl_c_counts_what_was_known(dns_server):
    port = dns_server(ZONE, silent_names=SILENT_NAMES).port
    with started_cli(port, "--summary", "--timeout", "60", "-f", "-") as child:
        child.stdin.write(f"{NO_AT}\n{SILENT}\n".encode())
        child.stdin.flush()
        read_lines_within(child.stdout, 1, FIRST_RESULTS_LIMIT)
        os.killpg(child.pid, signal.SIGINT)
        returncode = child.wait(timeout=RUN_LIMIT)
        stderr = child.stderr.read().decode()

    assert returncode == 130
    assert stderr.splitlines()[0].endswith(" addresses/s): 0 valid, 1 invalid, 0 unknown; 1 DNS lookups")


def test_a_reader_that_goes_away_ends_the_run_quietly_with_141(dns_server):
    port = dns_server(ZONE).port
    with started_cli(port, "-f", "-") as child:
        child.stdin.write("\n".join(f"user{n}@with-mx.example.org" for n in range(5000)).encode())
        child.stdin.close()
        first = child.stdout.readline()
        child.stdout.close()
        returncode = child.wait(timeout=RUN_LIMIT)
        stderr = child.stderr.read()

    assert first == b"user0@with-mx.example.org: valid\n"
    assert (returncode, stderr) == (141, b"")


def proc_mem(tmp_path):
    return ["--file", "/proc/self/mem"], None, [], "/proc/self/mem, line 1: cannot read: Input/output error"


def closed_stdin(tmp_path):
    readable = tmp_path / "readable.txt"
    readable.write_text(f"{VALID}\n", encoding="utf-8")
    return ["-f", str(readable), "-f", "-"], "closed", [], "standard input is closed"


def closed_stdout(tmp_path):
    return [VALID], "closed stdout", [], "standard output is closed"


def csv_field_over_the_limit(tmp_path):
    path = tmp_path / "big-field.csv"
    path.write_text(f'name,email\nJane,{VALID}\n"{"x" * 200_000}",{VALID}\n', encoding="utf-8")
    return (
        ["--format", "csv", "-f", str(path)],
        None,
        ["name,email,valid,reason", f"Jane,{VALID},true,Valid"],
        f"{path}, line 3: field larger than field limit (131072)",
    )


def csv_record_over_the_cap(tmp_path):
    path = tmp_path / "big-record.csv"
    path.write_text(f"name,email\nJane,{VALID}\n" + "a," * 600_000 + "\n", encoding="utf-8")
    return (
        ["--format", "csv", "-f", str(path)],
        None,
        ["name,email,valid,reason", f"Jane,{VALID},true,Valid"],
        f"{path}, line 3: a CSV record longer than 1048576 bytes",
    )


def csv_long_row(tmp_path):
    path = tmp_path / "long-row.csv"
    path.write_text(f"name,email\nJane,{VALID}\nBob,{ALSO_VALID},extra\n", encoding="utf-8")
    return (
        ["--format", "csv", "-f", str(path)],
        None,
        ["name,email,valid,reason", f"Jane,{VALID},true,Valid"],
        f"{path}, line 3: 3 cells, more than the 2 columns of the header",
    )


@pytest.mark.parametrize(
    "make",
    [proc_mem, closed_stdin, closed_stdout, csv_field_over_the_limit, csv_record_over_the_cap, csv_long_row],
)
def test_input_that_cannot_be_read_on_is_one_line_and_exit_2_after_the_results_before_it(dns_server, tmp_path, make):
    port = dns_server(ZONE).port
    args, stdin, before, complaint = make(tmp_path)
    command = None
    if stdin == "closed":
        command = ["sh", "-c", 'exec "$0" "$@" <&-', *PYTHON_M]
        stdin = None
    elif stdin == "closed stdout":
        command = ["sh", "-c", 'exec "$0" "$@" >&-', *PYTHON_M]
        stdin = None
    run = run_cli(port, *args, stdin=stdin, command=command)

    assert run.lines == before
    assert run.stderr == f"python -m tolvane: error: {complaint}\n"
    assert run.returncode == 2


def worker_pids(pid):
    """The checker's worker processes: its children that run the pool's worker."""
    children = []
    # Each thread's children: the checker starts its workers from a thread of its own.
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as handle:
            children += [int(child) for child in handle.read().split()]
    workers = []
    for child in children:
        with open(f"/proc/{child}/cmdline", "rb") as handle:
            if b"tolvane.bulk.pool" in handle.read():
                workers.append(child)
    return workers


# Enough addresses for the checker to start its two workers.
WORKER_LOAD = 5000


def test_a_worker_that_dies_ends_the_run_with_its_own_status(dns_server):
    port = dns_server(ZONE, silent_names=SILENT_NAMES).port
    # The workers check the addresses behind the silent one, whose result holds theirs back.
    addresses = [NO_AT, SILENT] + [f"user{n}@with-mx.example.org" for n in range(WORKER_LOAD)]
    with started_cli(port, "--workers", "2", "--timeout", "60", "-f", "-") as child:
        child.stdin.write("\n".join(addresses).encode())
        child.stdin.close()
        read_lines_within(child.stdout, 1, FIRST_RESULTS_LIMIT)
        deadline = time.monotonic() + FIRST_RESULTS_LIMIT
        while len(workers := worker_pids(child.pid)) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        victim = workers[0]
        os.kill(victim, signal.SIGKILL)
        returncode = child.wait(timeout=RUN_LIMIT)
        stderr = child.stderr.read().decode()

    assert returncode == 4
    assert stderr == (
        f"python -m tolvane: error: worker process {victim} stopped unexpectedly (exit code -9, SIGKILL)\n"
    )


# A fault planted in the writer, as a bug of the command would be.
FAULTY_WRITER = """
import tolvane.cli.writers as _writers
def _fail(*args):
    raise ZeroDivisionError("planted")
_writers.TextWriter.line = _fail
"""


def test_a_fault_of_the_checker_is_one_line_and_its_own_status(dns_server):
    port = dns_server(ZONE).port

    run = run_cli(port, NO_AT, extra_setup=FAULTY_WRITER)

    assert (run.returncode, run.stdout) == (70, "")
    assert run.stderr == "python -m tolvane: internal error: ZeroDivisionError: planted\n"


# A fault planted in the DNS engine's loop.
FAULTY_ENGINE = """
import tolvane.bulk.dns_engine as _engine
def _fail(*args, **kwargs):
    raise ZeroDivisionError("planted")
_engine.DnsEngine._on_response = _fail
"""


def test_a_fault_of_the_dns_engine_is_one_line_not_a_verdict(dns_server):
    port = dns_server(ZONE).port

    run = run_cli(port, VALID, ALSO_VALID, extra_setup=FAULTY_ENGINE)

    assert (run.returncode, run.stdout) == (70, "")
    assert run.stderr == (
        "python -m tolvane: internal error: DnsEngineFailed: "
        "the DNS engine stopped on a fault: ZeroDivisionError: planted\n"
    )
