"""The checking service for single addresses (tolvane.check, tolvane.acheck, CheckService):
verdicts, one question per (name, type) whoever waits, budgets, cancellation, fork,
closing, bounds.

Every query goes to a responder on 127.0.0.1 (see ``dns_responder``), named to the
service as its name server.
"""

import asyncio
import collections
import json
import os
import select
import threading
import time

import pytest
import uvloop

import tolvane.service
from dns_responder import DELIVERABILITY_ZONE, child_setup_source
from support import TIME_FACTOR, logger_folder, run_python
from tolvane import CheckService, Result, acheck, check
from tolvane.bulk import MIN_TIMEOUT
from tolvane.service import ServiceBusy, ServiceClosed, core, shared_service

BUDGET = 0.5
ZONE = {
    **DELIVERABILITY_ZONE,
    "silent.example.org": ["MX 10 mx.silent.example.org."],
    "failing.example.org": ["MX 10 mx.failing.example.org."],
    "late.example.org": ["MX 10 mx.late.example.org."],
    "xn--bcher-kva.example.org": ["MX 10 mx.xn--bcher-kva.example.org."],
    **{f"w{n}.example.org": [f"MX 10 mx.w{n}.example.org."] for n in range(1200)},
}
# A crowd of domains that never answer, each asked about once.
CROWD = [f"d{n}.silent.example.org" for n in range(1000)]
SILENT = ["silent.example.org", *CROWD]
# Domains that answer, checked before the crowd arrives.
WARM = [f"w{n}.example.org" for n in range(1200)]
# Seconds an answering domain's check may take while the crowd waits: well within the
# crowd's budget (the default one), beyond a loaded machine's scheduling.
SILENT_CROWD_WAIT = 1.0 * TIME_FACTOR
FAILING = {"failing.example.org": "SERVFAIL"}
# Answers after the short budget and well within the long one.
LATE = {"late.example.org": 0.6}
SHORT_BUDGET, LONG_BUDGET = 0.3, 2.5
# The share of a budget by which a silent domain's verdict may miss it: a thread woken
# late on a loaded machine, scaled with the suite's time factor.
BUDGET_TOLERANCE = 0.1

# (address given, status, reason or None for "Valid", normalized)
VERDICTS = [
    ("jane@with-mx.example.org", "valid", None, "jane@with-mx.example.org"),
    ("  Jane.Doe@WITH-MX.example.org\t", "valid", None, "Jane.Doe@with-mx.example.org"),
    ("jane@a-only.example.org", "valid", None, "jane@a-only.example.org"),
    ("jane@aaaa-only.example.org", "valid", None, "jane@aaaa-only.example.org"),
    ("Postmaster@with-mx.example.org", "valid", None, "postmaster@with-mx.example.org"),
    ("jane@bücher.example.org", "valid", None, "jane@xn--bcher-kva.example.org"),
    ("josé@with-mx.example.org", "valid", None, "josé@with-mx.example.org"),
    ("jane@null-mx.example.org", "invalid", "The domain name null-mx.example.org does not accept email", None),
    ("jane@txt-only.example.org", "invalid", "The domain name txt-only.example.org does not accept email", None),
    ("jane@spf-reject.example.org", "invalid", "The domain name spf-reject.example.org does not send email", None),
    ("jane@missing.example.org", "invalid", "The domain name missing.example.org does not exist", None),
    ("jane@@with-mx.example.org", "invalid", "The part after the @-sign contains invalid characters: '@'", None),
    ("not-an-address", "invalid", "An email address must have an @-sign", None),
    ("", "invalid", "An email address must have an @-sign", None),
    (
        "jane@silent.example.org",
        "unknown",
        "No answer in time to the DNS query for the MX records of silent.example.org",
        None,
    ),
    (
        "jane@failing.example.org",
        "unknown",
        "No DNS server answered the query for the MX records of failing.example.org",
        None,
    ),
]


@pytest.fixture
def responder(dns_server):
    return dns_server(ZONE, silent_names=SILENT, rcodes=FAILING, delays=LATE)


@pytest.fixture
def service(responder):
    with CheckService(timeout=BUDGET, nameservers=[responder.address]) as running:
        yield running


def expected_result(given, status, reason, normalized):
    if reason is None:
        from tolvane.email_address import EmailAddress

        reason = EmailAddress.validate(given.strip())[1]
    return Result(given.strip(), status, reason, normalized)


def run_on(loop_kind, coroutine):
    if loop_kind == "uvloop":
        return uvloop.run(coroutine)
    return asyncio.run(coroutine)


def wait_until(condition, seconds=5.0):
    deadline = time.monotonic() + seconds * TIME_FACTOR
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def service_threads():
    return {thread for thread in threading.enumerate() if thread.name in ("tolvane-service", "tolvane-dns-engine")}


@pytest.fixture
def shared_services(monkeypatch):
    """The shared services start afresh, and are closed afterwards."""
    created = {}
    monkeypatch.setattr(tolvane.service, "_shared", created)
    yield created
    for service in created.values():
        service.close()


@pytest.mark.parametrize(("given", "status", "reason", "normalized"), VERDICTS)
def test_check_gives_the_verdict_with_the_normalized_address(service, given, status, reason, normalized):
    assert service.check(given) == expected_result(given, status, reason, normalized)


@pytest.mark.parametrize("loop_kind", ["asyncio", "uvloop"])
def test_acheck_gives_the_same_verdicts_concurrently(service, loop_kind):
    async def check_all():
        return await asyncio.gather(*(service.acheck(given) for given, *_ in VERDICTS))

    assert run_on(loop_kind, check_all()) == [expected_result(*case) for case in VERDICTS]


def test_one_question_per_name_and_type_whoever_waits(service, responder):
    addresses = [f"user{n}@with-mx.example.org" for n in range(50)]

    async def check_all():
        return await asyncio.gather(*(service.acheck(address) for address in addresses))

    first = run_on("asyncio", check_all())
    threads = [threading.Thread(target=service.check, args=(address,)) for address in addresses]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()

    assert {result.status for result in first} == {"valid"}
    assert responder.queried() == [("with-mx.example.org", "MX")]


def test_the_logger_sees_one_ordinary_validate_call_per_address(dns_server, tmp_path):
    responder = dns_server(ZONE, silent_names=SILENT, rcodes=FAILING)
    given = [address for address, *_ in VERDICTS] * 2
    calls_file = tmp_path / "calls"

    completed = run_python(
        """
        import asyncio, json, sys
        import tolvane
        addresses = json.loads(sys.argv[1])
        half = len(addresses) // 2
        results = [tolvane.check(address, timeout=0.5) for address in addresses[:half]]
        async def rest():
            return await asyncio.gather(*(tolvane.acheck(address, timeout=0.5) for address in addresses[half:]))
        results += asyncio.run(rest())
        print(json.dumps([result.status for result in results]))
        """,
        logger=logger_folder("counting"),
        modules={"sitecustomize": child_setup_source(responder.port)},
        env={"TOLVANE_TEST_CALLS": str(calls_file)},
        args=[json.dumps(given)],
    ).check()
    calls = [line.split(" ", 1)[1] for line in calls_file.read_text().splitlines()]

    assert collections.Counter(calls) == collections.Counter(address.strip() for address in given)
    assert json.loads(completed.stdout.splitlines()[-1]) == [status for _, status, *_ in VERDICTS] * 2


def test_a_domain_without_mx_has_its_fallback_records_asked_together(service, responder):
    assert service.check("jane@a-only.example.org").status == "valid"

    # email_validator itself asks AAAA only when A has no global address: asked with A.
    assert sorted(responder.queried()) == [("a-only.example.org", kind) for kind in ("A", "AAAA", "MX", "TXT")]


def test_a_silent_domain_is_unknown_at_the_budget_of_each_call(service):
    for budget in (0.25, 1.0):
        started = time.monotonic()
        result = service.check("jane@silent.example.org", timeout=budget)
        took = time.monotonic() - started

        assert result.status == "unknown"
        assert budget * (1 - BUDGET_TOLERANCE) <= took <= budget * (1 + BUDGET_TOLERANCE * TIME_FACTOR) + 0.05


def test_a_longer_budget_that_joins_a_shorter_one_still_gets_its_answer(service):
    async def both():
        short = asyncio.create_task(service.acheck("first@late.example.org", timeout=SHORT_BUDGET))
        await asyncio.sleep(0.05)
        return await asyncio.gather(short, service.acheck("second@late.example.org", timeout=LONG_BUDGET))

    short, long = run_on("asyncio", both())

    assert short.status == "unknown"
    assert long.status == "valid"


@pytest.mark.parametrize("timeout", [0.25, 1, MIN_TIMEOUT])
def test_a_budget_may_be_a_fraction_of_a_second(service, timeout):
    assert service.check("jane@with-mx.example.org", timeout=timeout).status == "valid"


@pytest.mark.parametrize(
    ("timeout", "error", "message"),
    [
        (0, ValueError, "timeout must be from"),
        (-1, ValueError, "timeout must be from"),
        (float("nan"), ValueError, "timeout must be from"),
        ("1", TypeError, "timeout must be a number of seconds, got str"),
        (True, TypeError, "timeout must be a number of seconds, got bool"),
    ],
)
def test_a_wrong_budget_is_refused_before_anything_runs(service, timeout, error, message):
    with pytest.raises(error, match=message):
        service.check("jane@with-mx.example.org", timeout=timeout)
    with pytest.raises(error, match=message):
        asyncio.run(service.acheck("jane@with-mx.example.org", timeout=timeout))


@pytest.mark.parametrize("address", [None, b"jane@with-mx.example.org", 3])
def test_an_address_that_is_not_text_is_refused(service, address):
    with pytest.raises(TypeError, match="address must be str"):
        service.check(address)


@pytest.mark.parametrize("loop_kind", ["asyncio", "uvloop"])
@pytest.mark.parametrize("how", ["asyncio.timeout", "task.cancel"])
def test_a_cancelled_check_leaves_nothing_waiting(service, loop_kind, how):
    async def cancelled():
        if how == "asyncio.timeout":
            with pytest.raises(TimeoutError):
                async with asyncio.timeout(0.1):
                    await service.acheck("jane@silent.example.org", timeout=30)
        else:
            task = asyncio.create_task(service.acheck("jane@silent.example.org", timeout=30))
            await asyncio.sleep(0.1)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task

    started = time.monotonic()
    run_on(loop_kind, cancelled())

    assert time.monotonic() - started < 1
    assert wait_until(lambda: service._waiting == 0 and not service._resolving)
    # The next check of the domain is asked again, not taken from the cancelled one.
    assert service.check("jane@silent.example.org", timeout=0.2).status == "unknown"


@pytest.mark.timeout(30)
@pytest.mark.parametrize(
    "crowd_size",
    [
        100,
        pytest.param(
            1000,
            marks=pytest.mark.xfail(
                strict=True,
                reason="the engine sends first tries in the order asked, within a window that grew "
                "to about 150 here and that the silent names' retries keep full: the check waits "
                "its turn behind the crowd's",
            ),
        ),
    ],
)
def test_checks_at_silent_domains_do_not_hold_back_one_that_answers(responder, crowd_size):
    # A service that has run for a while: its engine's pace has grown with the answers of
    # earlier checks.  The budgets are the default's, so that the engine does not take the
    # server for dead while the silent checks wait.
    async def crowd(service):
        await asyncio.gather(*(service.acheck(f"user@{domain}") for domain in WARM))
        waiting = [asyncio.create_task(service.acheck(f"user@{domain}")) for domain in CROWD[:crowd_size]]
        await asyncio.sleep(0.3)
        started = time.monotonic()
        answered = await service.acheck("jane@with-mx.example.org")
        took = time.monotonic() - started
        for task in waiting:
            task.cancel()
        await asyncio.gather(*waiting, return_exceptions=True)
        return answered, took

    with CheckService(nameservers=[responder.address]) as service:
        answered, took = run_on("asyncio", crowd(service))

    assert answered.status == "valid"
    assert took < SILENT_CROWD_WAIT


def test_checks_beyond_the_bound_on_waiting_ones_are_refused(service, monkeypatch):
    monkeypatch.setattr(core, "MAX_WAITING", 3)

    async def crowd():
        waiting = [asyncio.create_task(service.acheck(f"u{n}@silent.example.org", timeout=5)) for n in range(3)]
        await asyncio.sleep(0.05)
        with pytest.raises(ServiceBusy, match="3 checks are waiting for DNS already"):
            await service.acheck("one-more@silent.example.org")
        for task in waiting:
            task.cancel()
        await asyncio.gather(*waiting, return_exceptions=True)
        assert wait_until(lambda: service._waiting == 0)
        return await service.acheck("jane@with-mx.example.org")

    # Room again once they are gone.
    assert run_on("asyncio", crowd()).status == "valid"


def test_a_closed_service_refuses_and_its_waiting_checks_end(responder):
    others = service_threads()
    service = CheckService(nameservers=[responder.address], timeout=5)
    outcome = []

    def waiting_check():
        try:
            service.check("jane@silent.example.org")
        except ServiceClosed as error:
            outcome.append(str(error))

    thread = threading.Thread(target=waiting_check)
    thread.start()
    assert wait_until(lambda: service._waiting == 1)
    service.close()
    thread.join(timeout=5)

    assert outcome == ["the checking service was closed during the check"]
    assert service_threads() == others
    with pytest.raises(ServiceClosed, match="the checking service is closed"):
        service.check("jane@with-mx.example.org")
    with pytest.raises(ServiceClosed, match="the checking service is closed"):
        asyncio.run(service.acheck("jane@with-mx.example.org"))
    service.close()  # again: nothing happens


def test_threads_start_on_the_first_check_that_needs_dns(responder):
    others = service_threads()
    with CheckService(nameservers=[responder.address]) as service:
        assert service_threads() == others
        service.check("jane@with-mx.example.org")
        assert len(service_threads() - others) == 2
    assert service_threads() == others


# The responder's and the service's threads are running: the child uses only the service.
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_a_forked_child_gets_a_working_service(service):
    assert service.check("parent@with-mx.example.org").status == "valid"
    reader, writer = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: reports its verdicts and leaves without cleaning up
        try:
            verdicts = [service.check(a).status for a in ("child@a-only.example.org", "child@with-mx.example.org")]
            os.write(writer, json.dumps(verdicts).encode())
        finally:
            os._exit(0)
    os.close(writer)
    try:
        ready, _, _ = select.select([reader], [], [], 10 * TIME_FACTOR)
        report = os.read(reader, 4096) if ready else b""
    finally:
        os.close(reader)
        if not ready:
            os.kill(pid, 9)
        _, status = os.waitpid(pid, 0)

    assert json.loads(report) == ["valid", "valid"]
    assert os.waitstatus_to_exitcode(status) == 0
    # The parent's service goes on.
    assert service.check("parent@aaaa-only.example.org").status == "valid"


def test_the_shared_service_is_one_per_set_of_servers(responder, shared_services):
    servers = [responder.address]

    assert check(" jane@with-mx.example.org ", nameservers=servers).status == "valid"
    assert asyncio.run(acheck("jane@a-only.example.org", nameservers=servers)).status == "valid"
    assert shared_service(servers) is shared_service([responder.address])
    assert shared_service(servers) is not shared_service([f"127.0.0.2:{responder.port}"])


def test_nothing_runs_on_at_interpreter_exit(dns_server):
    responder = dns_server(ZONE, silent_names=SILENT)

    completed = run_python(
        """
        import threading, tolvane
        from tolvane.service import ServiceClosed
        print(tolvane.check("jane@with-mx.example.org").status)
        def waiting_at_exit():
            try:
                tolvane.check("jane@silent.example.org", timeout=30)
            except ServiceClosed as error:
                print(error)
        # A check still waiting when the program ends.
        threading.Thread(target=waiting_at_exit, daemon=True).start()
        """,
        modules={"sitecustomize": child_setup_source(responder.port)},
    ).check()

    assert completed.stdout.splitlines() == ["valid", "the checking service was closed during the check"]
    assert completed.stderr == ""


def test_the_package_exposes_the_service_lazily():
    completed = run_python("""
        import sys
        import tolvane
        print("tolvane.service" in sys.modules, "tolvane.email_address" in sys.modules)
        print(tolvane.check.__module__, tolvane.acheck.__module__, tolvane.CheckService.__module__)
        print(all(name in dir(tolvane) for name in ("check", "acheck", "CheckService")))
        print("tolvane.email_address" in sys.modules)
    """).check()

    assert completed.stdout.splitlines() == [
        "False False",
        "tolvane.service tolvane.service tolvane.service.core",
        "True",
        "False",
    ]


def test_held_answers_are_bounded_and_last_their_ttl(dns_server, monkeypatch):
    monkeypatch.setattr(core, "KNOWN_DOMAINS", 2)
    responder = dns_server(ZONE, ttl=1)
    with CheckService(nameservers=[responder.address]) as service:
        for domain in ("with-mx.example.org", "a-only.example.org", "aaaa-only.example.org"):
            assert service.check(f"jane@{domain}").status == "valid"
        assert list(service._known) == ["a-only.example.org", "aaaa-only.example.org"]
        asked = len(responder.queried())
        service.check("again@aaaa-only.example.org")
        assert len(responder.queried()) == asked
        time.sleep(1.1)
        service.check("later@aaaa-only.example.org")
        # Only the answer whose TTL ended is asked again: the negative ones last longer.
        assert responder.queried()[asked:] == [("aaaa-only.example.org", "AAAA")]
