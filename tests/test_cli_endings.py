"""How a run of the command ends: results out as soon as they are known, Ctrl-C and
SIGTERM, a reader that goes away, input that cannot be read on, a worker that dies.
Each through a real process."""

import json
import os
import select
import signal
import subprocess
import time

import pytest

from cli_runs import (
    ALSO_VALID,
    COMMAND,
    FLAG_HEADER,
    NO_AT,
    NO_AT_REASON,
    NO_PERIOD,
    NO_PERIOD_REASON,
    PYTHON_M,
    RUN_LIMIT,
    SILENT,
    SILENT_NAMES,
    SILENT_REASON,
    VALID,
    ZONE,
    child_environment,
    flag_cells,
    run_cli,
    started_cli,
)
from support import TIME_FACTOR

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
    assert stderr.splitlines()[0].endswith(" addresses/s): 0 valid, 1 invalid, 0 unknown; 0 duplicates; 1 DNS lookups")


def test_a_signal_puts_the_result_files_in_place_with_what_was_known(dns_server, tmp_path):
    port = dns_server(ZONE, silent_names=SILENT_NAMES).port
    prefix = tmp_path / "list"
    with started_cli(port, "--timeout", "60", "--split", str(prefix), "-o", "-", "-f", "-") as child:
        child.stdin.write(f"{VALID}\n{NO_AT}\n{SILENT}\n".encode())
        child.stdin.flush()
        read_lines_within(child.stdout, 2, FIRST_RESULTS_LIMIT)
        os.killpg(child.pid, signal.SIGINT)
        returncode = child.wait(timeout=RUN_LIMIT)

    assert returncode == 130
    assert {path.name: path.read_text(encoding="utf-8") for path in tmp_path.iterdir()} == {
        "list.valid.txt": f"{VALID}: valid\n",
        "list.invalid.txt": f"{NO_AT}: invalid: {NO_AT_REASON}\n",
        "list.unknown.txt": "",
    }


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
        [f"name,email,valid,reason,{FLAG_HEADER}", f"Jane,{VALID},true,Valid,{flag_cells(VALID)}"],
        f"{path}, line 3: field larger than field limit (131072)",
    )


def csv_record_over_the_cap(tmp_path):
    path = tmp_path / "big-record.csv"
    path.write_text(f"name,email\nJane,{VALID}\n" + "a," * 600_000 + "\n", encoding="utf-8")
    return (
        ["--format", "csv", "-f", str(path)],
        None,
        [f"name,email,valid,reason,{FLAG_HEADER}", f"Jane,{VALID},true,Valid,{flag_cells(VALID)}"],
        f"{path}, line 3: a CSV record longer than 1048576 bytes",
    )


def csv_long_row(tmp_path):
    path = tmp_path / "long-row.csv"
    path.write_text(f"name,email\nJane,{VALID}\nBob,{ALSO_VALID},extra\n", encoding="utf-8")
    return (
        ["--format", "csv", "-f", str(path)],
        None,
        [f"name,email,valid,reason,{FLAG_HEADER}", f"Jane,{VALID},true,Valid,{flag_cells(VALID)}"],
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


FULL_DISK = "No space left on device"


def results_to_full_disk(tmp_path):
    return (
        [VALID],
        {"stdout": open("/dev/full", "wb")},
        74,
        [f"python -m tolvane: error: cannot write the results: {FULL_DISK}"],
    )


def summary_to_full_disk(tmp_path):
    return (
        ["--summary-json", "/dev/full", VALID],
        {},
        74,
        [f"python -m tolvane: error: cannot write /dev/full: {FULL_DISK}"],
    )


def results_file_to_full_disk(tmp_path):
    return (["-o", "/dev/full", VALID], {}, 74, [f"python -m tolvane: error: cannot write /dev/full: {FULL_DISK}"])


def split_files_to_full_disk(tmp_path):
    os.symlink("/dev/full", tmp_path / "out.invalid.txt")
    prefix = tmp_path / "out"
    return (
        ["--split", str(prefix), VALID, NO_AT],
        {},
        74,
        [f"python -m tolvane: error: cannot write {prefix}.invalid.txt: {FULL_DISK}"],
    )


def summary_on_a_full_standard_error(tmp_path):
    return ["--summary", VALID], {"stderr": open("/dev/full", "wb")}, 0, None


def summary_of_an_invalid_run_on_a_full_standard_error(tmp_path):
    return ["--summary", NO_AT], {"stderr": open("/dev/full", "wb")}, 1, None


@pytest.mark.parametrize(
    "make",
    [
        results_to_full_disk,
        summary_to_full_disk,
        results_file_to_full_disk,
        split_files_to_full_disk,
        summary_on_a_full_standard_error,
        summary_of_an_invalid_run_on_a_full_standard_error,
    ],
)
def test_a_full_disk_is_an_output_error_on_one_line_and_a_full_stderr_keeps_the_status(dns_server, tmp_path, make):
    port = dns_server(ZONE).port
    args, streams, status, complaint = make(tmp_path)
    try:
        run = run_cli(port, *args, **streams)
    finally:
        for stream in streams.values():
            stream.close()

    assert run.returncode == status
    if complaint is not None:
        assert run.stderr.splitlines() == complaint


# Sends the checker a signal while it loads a module (the first moments of a run).
SIGNAL_WHILE_IMPORTING = """
import os as _os, signal as _signal, sys as _sys

class _SignalOnImport:
    def find_spec(self, name, path=None, target=None):
        if name == {module!r}:
            _sys.meta_path.remove(self)
            _os.kill(_os.getpid(), _signal.{signal_name})
        return None

_sys.meta_path.insert(0, _SignalOnImport())
"""


@pytest.mark.parametrize("command", [None, [COMMAND]], ids=["python-m", "console-command"])
@pytest.mark.parametrize("module", ["tolvane.cli.run", "argparse", "tqdm", "tolvane.bulk.checker"])
@pytest.mark.parametrize("signal_name, status", [("SIGINT", 130), ("SIGTERM", 143)], ids=["ctrl-c", "sigterm"])
def test_a_signal_in_the_first_moments_ends_the_run_without_a_traceback(
    dns_server, command, module, signal_name, status
):
    port = dns_server(ZONE).port

    run = run_cli(
        port, VALID, command=command, extra_setup=SIGNAL_WHILE_IMPORTING.format(module=module, signal_name=signal_name)
    )

    assert (run.returncode, run.stdout, run.stderr) == (status, "", "")


# Known at once behind the silent first address: no DNS, or a domain that answers.
HELD_BEHIND = [NO_AT] * 30 + [f"user{number}@with-mx.example.org" for number in range(20)]
# Seconds for the answers to reach the checker's window once the domains were asked.
SETTLE = 1.0 * TIME_FACTOR


@pytest.mark.parametrize(
    "signal_number, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)], ids=["ctrl-c", "sigterm"]
)
@pytest.mark.parametrize("summary", [[], ["--summary"], ["--json", "--summary"]], ids=["plain", "summary", "json"])
def test_a_signal_behind_a_silent_first_address_says_how_many_results_were_held(
    dns_server, signal_number, status, summary
):
    responder = dns_server(ZONE, silent_names=SILENT_NAMES)
    with started_cli(responder.port, "--timeout", "60", *summary, "-f", "-") as child:
        child.stdin.write("".join(f"{address}\n" for address in [SILENT, *HELD_BEHIND]).encode())
        child.stdin.flush()
        deadline = time.monotonic() + FIRST_RESULTS_LIMIT
        while {name for name, _ in responder.queried()} < {"silent.example.org", "with-mx.example.org"}:
            assert time.monotonic() < deadline
            time.sleep(0.05)
        time.sleep(SETTLE)
        os.killpg(child.pid, signal_number)
        returncode = child.wait(timeout=RUN_LIMIT)
        stdout = child.stdout.read()
        stderr = child.stderr.read().decode()

    assert (returncode, stdout) == (status, b"")
    note = (
        f"stopped with {len(HELD_BEHIND)} more results known but not printed: they come after an address "
        "whose DNS lookup had no answer yet, and are printed only in input order"
    )
    if not summary:
        assert stderr == f"python -m tolvane: warning: {note}\n"
    elif "--json" in summary:
        record = json.loads(stderr)
        assert (record["addresses"], record["held"], record["warnings"]) == (0, len(HELD_BEHIND), [note])
    else:
        assert f"\nwarning: {note}\n" in stderr


def summary_onto_the_input(path):
    return (
        ["-f", str(path), "--summary-json", str(path)],
        {},
        f"{path} is also an input: the summary would overwrite it",
    )


def summary_onto_a_hard_link_of_the_input(path):
    link = path.with_name("link.txt")
    os.link(path, link)
    return (
        ["-f", str(path), "--summary-json", str(link)],
        {},
        f"{link} is also an input: the summary would overwrite it",
    )


def summary_onto_standard_input(path):
    return (
        ["-f", "-", "--summary-json", str(path)],
        {"stdin": path.read_bytes()},
        f"{path} is also an input: the summary would overwrite it",
    )


def results_appended_to_the_input(path):
    return (
        ["-f", str(path)],
        {"stdout": open(path, "ab")},
        "standard output is also an input: the results would overwrite it",
    )


def results_file_onto_the_input(path):
    return (["-f", str(path), "-o", str(path)], {}, f"{path} is also an input: the results would overwrite it")


def split_file_onto_a_link_to_the_input(path):
    link = path.with_name("out.invalid.txt")
    os.symlink(path, link)
    return (
        ["-f", str(path), "--split", str(path.with_name("out"))],
        {},
        f"{link} is also an input: the results would overwrite it",
    )


def results_file_onto_the_summary(path):
    summary = path.with_name("out.json")
    return (
        ["-f", str(path), "-o", str(summary), "--summary-json", str(summary)],
        {},
        f"{summary} and {summary} are the same file: each output needs one of its own",
    )


def results_file_onto_a_split_file(path):
    prefix = path.with_name("out")
    return (
        ["-f", str(path), "--split", str(prefix), "-o", f"{prefix}.valid.txt"],
        {},
        f"{prefix}.valid.txt and {prefix}.valid.txt are the same file: each output needs one of its own",
    )


@pytest.mark.parametrize(
    "make",
    [
        summary_onto_the_input,
        summary_onto_a_hard_link_of_the_input,
        summary_onto_standard_input,
        results_appended_to_the_input,
        results_file_onto_the_input,
        split_file_onto_a_link_to_the_input,
        results_file_onto_the_summary,
        results_file_onto_a_split_file,
    ],
)
def test_an_output_that_is_an_input_is_refused_and_the_input_kept(dns_server, tmp_path, make):
    port = dns_server(ZONE).port
    path = tmp_path / "list.txt"
    listed = f"{VALID}\n{NO_AT}\n".encode()
    path.write_bytes(listed)
    args, streams, complaint = make(path)
    if "stdin" in streams:
        # Standard input is the file itself, not a copy of it.
        command = ["sh", "-c", 'exec "$0" "$@" <"$LIST"', *PYTHON_M]
        run = run_cli(port, *args, command=command, variables={"LIST": str(path)}, stdin=None)
    else:
        try:
            run = run_cli(port, *args, **streams)
        finally:
            for stream in streams.values():
                stream.close()

    assert (run.returncode, run.stderr) == (2, f"python -m tolvane: error: {complaint}\n")
    assert path.read_bytes() == listed
    # Nothing is left of the outputs opened before the refusal.
    assert sorted(entry.name for entry in tmp_path.iterdir() if entry.name.startswith(".")) == []


OLD_SUMMARY = '{"old": "summary"}\n'


def no_such_column(tmp_path):
    path = tmp_path / "list.csv"
    path.write_text(f"name,email\nJane,{VALID}\n", encoding="utf-8")
    return ["--format", "csv", "--column", "mail", "-f", str(path)], "", 2


def fault_of_the_checker(tmp_path):
    return [VALID], FAULTY_WRITER, 70


def undecodable_input(tmp_path):
    path = tmp_path / "wide.txt"
    # UTF-16 with a lone surrogate after the first line.
    path.write_bytes(f"{VALID}\n".encode("utf-16") + b"\x00\xd8A\x00")
    return ["-f", str(path)], "", 2


def good_input(tmp_path):
    return [VALID, NO_AT], "", 1


@pytest.mark.parametrize("make", [no_such_column, fault_of_the_checker, undecodable_input, good_input])
def test_a_summary_file_is_replaced_only_by_a_run_that_ends(dns_server, tmp_path, make):
    port = dns_server(ZONE).port
    folder = tmp_path / "summaries"
    folder.mkdir()
    summary = folder / "summary.json"
    summary.write_text(OLD_SUMMARY, encoding="utf-8")
    summary.chmod(0o640)
    args, setup, status = make(tmp_path)

    run = run_cli(port, "--summary-json", str(summary), *args, extra_setup=setup)

    assert run.returncode == status
    assert os.listdir(folder) == ["summary.json"]
    assert summary.stat().st_mode & 0o777 == 0o640
    if status != 1:
        assert summary.read_text(encoding="utf-8") == OLD_SUMMARY
    else:
        assert json.loads(summary.read_text(encoding="utf-8"))["addresses"] == 2


OLD_RESULTS = "old results\n"


def unclosed_quote(tmp_path):
    path = tmp_path / "list.csv"
    path.write_text(f'email,note\n{VALID},x\n{NO_AT},"open\n', encoding="utf-8")
    return ["--format", "csv", "-f", str(path)], "", 2


@pytest.mark.parametrize("make", [no_such_column, unclosed_quote, fault_of_the_checker, undecodable_input, good_input])
def test_result_files_are_replaced_only_by_a_run_that_ends(dns_server, tmp_path, make):
    port = dns_server(ZONE).port
    folder = tmp_path / "outputs"
    folder.mkdir()
    args, setup, status = make(tmp_path)
    extension = ".csv" if "csv" in args else ".txt"
    names = ["results", *(f"split.{status}{extension}" for status in ("valid", "invalid", "unknown"))]
    for name in names:
        (folder / name).write_text(OLD_RESULTS, encoding="utf-8")
    (folder / "results").chmod(0o640)

    run = run_cli(port, "-o", str(folder / "results"), "--split", str(folder / "split"), *args, extra_setup=setup)

    assert run.returncode == status
    assert sorted(os.listdir(folder)) == sorted(names)
    assert (folder / "results").stat().st_mode & 0o777 == 0o640
    contents = {name: (folder / name).read_text(encoding="utf-8") for name in names}
    if status != 1:
        assert contents == dict.fromkeys(names, OLD_RESULTS)
    else:
        # No address was unknown: the old file of them is emptied, not left behind.
        assert contents == {
            "results": f"{VALID}: valid\n{NO_AT}: invalid: {NO_AT_REASON}\n",
            "split.valid.txt": f"{VALID}: valid\n",
            "split.invalid.txt": f"{NO_AT}: invalid: {NO_AT_REASON}\n",
            "split.unknown.txt": "",
        }


def test_a_signal_ignored_by_whoever_started_the_command_stays_ignored(dns_server):
    port = dns_server(ZONE, silent_names=SILENT_NAMES).port
    with child_environment(port) as (folder, env):
        child = subprocess.Popen(
            ["sh", "-c", 'trap "" INT; exec "$0" "$@"', *PYTHON_M, "--timeout", "1", VALID, SILENT],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=env,
            cwd=folder,
        )
        first = read_lines_within(child.stdout, 1, FIRST_RESULTS_LIMIT)
        child.send_signal(signal.SIGINT)
        stdout, stderr = child.communicate(timeout=RUN_LIMIT)

    assert first == [f"{VALID}: valid\n".encode()]
    assert (child.returncode, stdout.decode().splitlines(), stderr) == (3, [f"{SILENT}: unknown: {SILENT_REASON}"], b"")


# Ctrl-C while the third result is formatted, in the middle of a batch.
SIGNAL_WHILE_WRITING = """
import os as _os, signal as _signal
from tolvane.cli import writers as _writers
_line = _writers.TextWriter.line
_count = [0]
def _line_then_signal(self, *args):
    _count[0] += 1
    if _count[0] == 3:
        _os.kill(_os.getpid(), _signal.SIGINT)
    return _line(self, *args)
_writers.TextWriter.line = _line_then_signal
"""


def test_a_signal_while_a_batch_is_written_lets_the_batch_out_whole(dns_server):
    port = dns_server(ZONE).port
    addresses = [f"{NO_AT}-{number}" for number in range(10)]

    run = run_cli(port, *addresses, extra_setup=SIGNAL_WHILE_WRITING)

    expected = [f"{address}: invalid: {NO_AT_REASON}" for address in addresses]
    assert run.returncode == 130
    assert run.raw_stdout.endswith(b"\n")
    assert len(run.lines) >= 3
    assert run.lines == expected[: len(run.lines)]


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
