"""Worker processes: how many start and where, what happens where they cannot, how they
are told to stop, and a worker that dies.

Programs that start workers the ways users do (a script piped to ``python -``, a script
without ``if __name__ == "__main__":``, inside a multiprocessing worker, under a low
limit of open files) run in a child interpreter whose ``sitecustomize`` points dnspython
at the test's responder on 127.0.0.1.
"""

import os
import select
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from dns_responder import child_setup_source
from tolvane import Checker, Result
from tolvane.bulk import WorkerDied
from tolvane.bulk.checker import ADDRESSES_PER_WORKER
from tolvane.bulk.pool import EXIT_STOPPED, WorkerProcess

ZONE = {
    "with-mx.example.org": ["MX 10 mx.with-mx.example.org."],
    "silent.example.org": ["MX 10 mx.silent.example.org."],
}
VALID = "jane@with-mx.example.org"


@pytest.fixture
def responder(dns_server):
    return dns_server(ZONE, silent_names=["silent.example.org"])


def worker_pids(checker):
    return {record.pid for record in checker.worker_stats} - {os.getpid()}


@pytest.mark.parametrize(
    "options, count",
    [
        ({}, 1),
        ({"window": 1}, 1),
        ({"workers": 60}, 1),
        ({"workers": 60}, ADDRESSES_PER_WORKER // 2),
    ],
)
def test_input_too_small_for_a_worker_is_checked_in_this_process(responder, options, count):
    with Checker(**options) as checker:
        results = list(checker.check([VALID] * count))
        pool = list(checker._pool)

    assert results == [Result(VALID, "valid", "Valid", VALID)] * count
    assert pool == []
    assert worker_pids(checker) == set()


def test_workers_start_as_the_input_has_work_for_them(responder):
    addresses = [VALID] * (2 * ADDRESSES_PER_WORKER + 1)

    with Checker(workers=8) as checker:
        results = list(checker.check(addresses))
        started = len(checker._pool)

    assert {result.status for result in results} == {"valid"}
    assert 2 <= started <= 3


def test_closing_tells_each_worker_to_stop(responder):
    with Checker(workers=2) as checker:
        list(checker.check([VALID] * (2 * ADDRESSES_PER_WORKER)))
        workers = list(checker._pool)

    assert len(workers) == 2
    # A worker whose pipe closed without being told ends with another status.
    assert [worker.process.returncode for worker in workers] == [EXIT_STOPPED, EXIT_STOPPED]


def test_a_worker_that_dies_is_an_error_after_the_results_before_it(responder, capfd):
    # The first address is answered at once; the silent domain holds back the rest
    # while one worker is killed.
    addresses = [VALID] * 10 + ["jim@silent.example.org"] + [VALID] * (3 * ADDRESSES_PER_WORKER)

    with Checker(workers=2, timeout=30) as checker:
        batches = checker.check_batches(addresses)
        before = next(batches)
        while len(checker._pool) < 2:
            before += next(batches)
        victim = checker._pool[1]
        threading.Timer(0.5, os.kill, (victim.pid, signal.SIGKILL)).start()
        with pytest.raises(WorkerDied) as died:
            for batch in batches:
                before += batch

    assert str(died.value) == f"worker process {victim.pid} stopped unexpectedly (exit code -9, SIGKILL)"
    assert before[:10] == [Result(VALID, "valid", "Valid", VALID)] * 10
    assert "Traceback" not in capfd.readouterr().err


def run_program(port, source, *, via_stdin=False, preexec=None, timeout=120):
    """Run ``source`` as a script file or piped to ``python -``, with dnspython pointed at
    127.0.0.1:``port``; returns (exit status, stdout, stderr)."""
    import tempfile

    with tempfile.TemporaryDirectory(prefix="tolvane-pool-") as folder:
        with open(os.path.join(folder, "sitecustomize.py"), "w", encoding="utf-8") as handle:
            handle.write(child_setup_source(port))
        script = os.path.join(folder, "script.py")
        with open(script, "w", encoding="utf-8") as handle:
            handle.write(textwrap.dedent(source))
        env = dict(os.environ, PYTHONPATH=folder, PYTHONDONTWRITEBYTECODE="1")
        command = [sys.executable, "-"] if via_stdin else [sys.executable, script]
        done = subprocess.run(
            command,
            input=textwrap.dedent(source) if via_stdin else None,
            capture_output=True,
            text=True,
            env=env,
            cwd=folder,
            timeout=timeout,
            preexec_fn=preexec,
        )
    return done.returncode, done.stdout, done.stderr


# Checks enough addresses for two workers and prints how many processes checked them
# and the statuses seen; no ``if __name__ == "__main__":``.
UNGUARDED = f"""
    import os, warnings
    from tolvane import Checker
    warnings.simplefilter("always")
    with Checker(workers=2) as checker:
        statuses = {{result.status for result in checker.check([{VALID!r}] * {3 * ADDRESSES_PER_WORKER})}}
        pids = {{record.pid for record in checker.worker_stats}} - {{os.getpid()}}
    print(len(pids), sorted(statuses))
"""


@pytest.mark.parametrize("via_stdin", [False, True], ids=["script-file", "python-stdin"])
def test_a_script_without_a_main_guard_gets_worker_processes(responder, via_stdin):
    status, stdout, stderr = run_program(responder.port, UNGUARDED, via_stdin=via_stdin)

    assert (status, stdout, stderr) == (0, "2 ['valid']\n", "")


def test_a_checker_inside_a_daemonic_multiprocessing_worker_gets_worker_processes(responder):
    source = f"""
        import multiprocessing, os
        from tolvane import Checker

        def check(count):
            with Checker(workers=2) as checker:
                statuses = {{result.status for result in checker.check([{VALID!r}] * count)}}
                return len({{record.pid for record in checker.worker_stats}} - {{os.getpid()}}), sorted(statuses)

        if __name__ == "__main__":
            with multiprocessing.get_context("spawn").Pool(1) as pool:
                print(*pool.apply(check, ({3 * ADDRESSES_PER_WORKER},)))
    """

    status, stdout, stderr = run_program(responder.port, source)

    assert (status, stdout, stderr) == (0, "2 ['valid']\n", "")


def test_a_low_limit_of_open_files_gives_fewer_workers_and_one_warning(responder):
    import resource

    def limit_files():
        resource.setrlimit(resource.RLIMIT_NOFILE, (40, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))

    source = UNGUARDED.replace("workers=2", "workers=30").replace(
        f"* {3 * ADDRESSES_PER_WORKER}", f"* {30 * ADDRESSES_PER_WORKER}"
    )

    status, stdout, stderr = run_program(responder.port, source, preexec=limit_files)

    assert status == 0, stderr
    used, statuses = stdout.split(" ", 1)
    assert int(used) < 30 and statuses == "['valid']\n"
    warning = [line for line in stderr.splitlines() if "CheckerWarning" in line]
    assert len(warning) == 1 and "the limit of open files" in warning[0]
    assert "Traceback" not in stderr


def test_a_run_while_another_uses_the_pool_checks_in_this_process(responder):
    addresses = [VALID] * (2 * ADDRESSES_PER_WORKER)
    with Checker(workers=2) as checker:
        first = checker.check_batches(addresses)
        next(first)
        while not checker._pool:
            next(first)
        start = time.monotonic()
        second = list(checker.check(addresses))
        rest = [result for batch in first for result in batch]

    assert {result.status for result in second + rest} == {"valid"}
    assert time.monotonic() - start < 60


# A backlog of parts a worker is given at once, and their size: addresses with no @-sign,
# which it checks without DNS.
BACKLOG_PARTS = 20
BACKLOG_PART_SIZE = 2000


def test_a_worker_with_a_backlog_sends_its_questions_at_once():
    """A domain's question (and the results it has) leaves the worker before the worker
    takes its next part: held back until it had nothing else to do, it held up that
    domain's answers, its next question and the ordered output behind them."""
    worker = WorkerProcess()
    try:
        worker.send(("run", 2.0))
        worker.send(("part", 0, [VALID]))
        for part_id in range(1, BACKLOG_PARTS + 1):
            worker.send(("part", part_id, [f"no-at-sign-{i}" for i in range(BACKLOG_PART_SIZE)]))
        arrived = []  # part ids, in the order their results come back
        deadline = time.monotonic() + 60
        while len(set(arrived)) <= BACKLOG_PARTS and time.monotonic() < deadline:
            worker.flush()
            select.select([worker.outbox.fd], [worker.inbox] if worker.waiting_to_write else [], [], 1)
            for message in worker.outbox.read() or ():
                if message[0] == "ask":
                    worker.send(("answer", message[1], None, True))
                elif message[0] == "results":
                    arrived += [result[0] for result in message[1]]
        assert set(arrived) == set(range(BACKLOG_PARTS + 1))
        assert arrived.index(0) < BACKLOG_PARTS // 2, arrived
        worker.stop()
    finally:
        worker.close()
