"""The checking service for single addresses (tolvane.check, tolvane.acheck, CheckService):
verdicts, one question per (name, type) whoever waits, budgets, cancellation, fork,
closing, bounds.

Every query goes to a responder on 127.0.0.1 (see ``dns_responder``), named to the
service as its name server.
"""

import asyncio
import collections
import gc
import json
import os
import select
import threading
import time
import tracemalloc
import weakref

import pytest
import uvloop
from email_validator.rfc_constants import EMAIL_MAX_LENGTH

import tolvane.service
from dns_responder import DELIVERABILITY_ZONE, child_setup_source
from support import TIME_FACTOR, logger_folder, run_python
from tolvane import CheckService, Result, acheck, check
from tolvane.bulk import MAX_TIMEOUT, MIN_TIMEOUT, dns_engine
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


# A logger whose decorator, for one address, checks another one (on the same thread)
# before calling validate through, and raises for another.
NESTING_LOGGER = """
import tolvane

def logging(**kwargs):
    def decorate(target):
        if not isinstance(target, staticmethod):
            return target
        inner = target.__func__

        def wrapper(address, *args, **kwargs):
            if address.startswith("nesting@"):
                print("nested", tolvane.check("inner@a-only.example.org").status)
            elif address.startswith("raising@"):
                raise LookupError("the logger refused " + address)
            return inner(address, *args, **kwargs)

        return staticmethod(wrapper)

    return decorate
"""


@pytest.mark.parametrize("how", ["check", "acheck"])
def test_a_logger_that_checks_or_raises_inside_validate_changes_only_its_own_call(dns_server, how):
    responder = dns_server(ZONE)

    completed = run_python(
        f"""
        import asyncio, tolvane
        def checked(address):
            if {how!r} == "check":
                return tolvane.check(address)
            return asyncio.run(tolvane.acheck(address))
        print("outer", checked("nesting@with-mx.example.org").status)
        try:
            checked("raising@with-mx.example.org")
        except LookupError as error:
            print(error)
        print("after", checked("jane@with-mx.example.org").status)
        """,
        modules={"sitecustomize": child_setup_source(responder.port), "logger": NESTING_LOGGER},
    ).check()

    assert completed.stdout.splitlines() == [
        "nested valid",
        "outer valid",
        "the logger refused raising@with-mx.example.org",
        "after valid",
    ]
    # The outer check's validate kept its answers after the nested check: nothing asked twice.
    assert collections.Counter(responder.queried())[("with-mx.example.org", "MX")] == 1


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


class KeepsItsClass(str):
    """A str whose own methods keep handing back text that is not a plain str."""

    def strip(self, *chars):
        return self

    def __getitem__(self, index):
        return LowersToNumber(str.__getitem__(self, index))


class LowersToNumber(str):
    def lower(self):
        return 42


@pytest.mark.parametrize(
    ("given", "status"),
    [
        (KeepsItsClass("jane@with-mx.example.org"), "valid"),
        (KeepsItsClass(" jane@missing.example.org "), "invalid"),
        (LowersToNumber("jane@a-only.example.org"), "valid"),
    ],
)
def test_a_str_subclass_is_checked_as_its_text_and_the_service_goes_on(service, given, status):
    assert service.check(given).status == status
    assert asyncio.run(service.acheck(given)).status == status
    # Nothing of it reached the service's thread but plain text: later checks still work.
    assert service.check("jane@aaaa-only.example.org").status == "valid"


# Seconds the service's thread is held up for, beyond a short check's budget and the
# margin a blocking caller gives the thread.
STALL = SHORT_BUDGET + core.DELIVERY_MARGIN + 1.0


@pytest.fixture
def stalled_service(service, monkeypatch):
    """The service, its thread held up for STALL seconds by the next check of "stall@"."""
    passes_syntax = core._passes_syntax

    def slow(address):
        if address.startswith("stall@"):
            time.sleep(STALL)
        return passes_syntax(address)

    monkeypatch.setattr(core, "_passes_syntax", slow)
    stalling = threading.Thread(target=service.check, args=("stall@silent.example.org",))
    stalling.start()
    assert wait_until(lambda: service._waiting == 1)
    yield service
    stalling.join()


def test_a_check_outlasting_its_budget_on_a_busy_service_gets_its_verdict(stalled_service):
    result = stalled_service.check("jane@a-only.example.org", timeout=SHORT_BUDGET)

    # The budget ended while the thread was busy: unknown, and the service is not closed.
    assert (result.status, result.reason) == (
        "unknown",
        "No answer in time to the DNS query for the MX records of a-only.example.org",
    )
    assert not stalled_service.closed


# Longer than any address that can be valid (254 bytes), by far; not so long that
# email_validator's own syntax pass (quadratic in a sanitizer build) takes minutes.
HUGE_ADDRESS = "a" * 20_000 + "@with-mx.example.org"


def test_an_address_too_long_to_be_valid_is_refused_without_the_services_thread(stalled_service, responder):
    address = HUGE_ADDRESS.replace("with-mx", "w1")
    started = time.monotonic()
    result = stalled_service.check(address)

    assert time.monotonic() - started < STALL
    too_many = len(address) - EMAIL_MAX_LENGTH
    assert (result.status, result.reason) == (
        "invalid",
        f"The email address is too long ({too_many} characters too many)",
    )
    assert ("w1.example.org", "MX") not in responder.queried()


# A budget that no test waits out: what a cancelled check leaves behind shows at once.
CANCELLED_BUDGET = MAX_TIMEOUT
CANCELLED_CROWD = 200


def test_cancelled_checks_leave_neither_their_loop_nor_their_questions_behind(service, responder):
    async def cancelled_crowd():
        waiting = [
            asyncio.create_task(service.acheck(f"u@{domain}", timeout=CANCELLED_BUDGET))
            for domain in CROWD[:CANCELLED_CROWD]
        ]
        await asyncio.sleep(0.2)
        for task in waiting:
            task.cancel()
        await asyncio.gather(*waiting, return_exceptions=True)
        return weakref.ref(asyncio.get_running_loop())

    loop = asyncio.run(cancelled_crowd())

    def released():
        gc.collect()
        return loop() is None

    assert wait_until(lambda: service._waiting == 0 and released())
    # The engine stops asking about the crowd once its round ends (the service's budget).
    time.sleep(BUDGET * 2)
    asked = len(responder.queried())
    time.sleep(BUDGET * 2)
    assert len(responder.queried()) == asked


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
    [100, 1000],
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


def test_a_dns_engine_stopped_by_a_fault_of_its_own_is_replaced(service, monkeypatch):
    on_wake = dns_engine.DnsEngine._on_wake
    faults = []

    def failing_once(engine, selected):
        if not faults:
            faults.append(engine)
            raise RuntimeError("an injected fault")
        on_wake(engine, selected)

    monkeypatch.setattr(dns_engine.DnsEngine, "_on_wake", failing_once)
    first = service.check("jane@with-mx.example.org")

    # The check that met the fault has no answer; the next ones get a working engine.
    assert (first.status, first.reason) == (
        "unknown",
        "No DNS server answered the query for the MX records of with-mx.example.org",
    )
    assert service.check("jane@with-mx.example.org").status == "valid"
    assert service.check("jane@a-only.example.org").status == "valid"
    assert faults[0]._closed and faults[0]._thread not in threading.enumerate()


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


def held_bytes(service, domain):
    return core._held_bytes(service._known[domain][1])


def test_held_answers_are_bounded_and_last_their_ttl(dns_server, monkeypatch):
    responder = dns_server(ZONE, ttl=1)
    domains = ("with-mx.example.org", "a-only.example.org", "aaaa-only.example.org")
    with CheckService(nameservers=[responder.address]) as sizing:
        for domain in domains:
            sizing.check(f"jane@{domain}")
        # Room for the last two domains' answers, not for the first's beside them.
        monkeypatch.setattr(core, "KNOWN_BYTES", held_bytes(sizing, domains[1]) + held_bytes(sizing, domains[2]))
    with CheckService(nameservers=[responder.address]) as service:
        for domain in domains:
            assert service.check(f"jane@{domain}").status == "valid"
        assert list(service._known) == list(domains[1:])
        asked = len(responder.queried())
        service.check("again@aaaa-only.example.org")
        assert len(responder.queried()) == asked
        time.sleep(1.1)
        service.check("later@aaaa-only.example.org")
        # Only the answer whose TTL ended is asked again: the negative ones last longer.
        assert responder.queried()[asked:] == [("aaaa-only.example.org", "AAAA")]


# Domains whose answers are each hundreds of records, and a bound on held answers that a
# few of them fill.
HUGE_ANSWER_RECORDS = 400
HUGE_DOMAINS = 30
SMALL_KNOWN_BYTES = 2 << 20


def test_held_answers_are_bounded_in_bytes_however_large_each_answer(dns_server, monkeypatch):
    monkeypatch.setattr(core, "KNOWN_BYTES", SMALL_KNOWN_BYTES)
    huge = {
        f"huge{n}.example.org": [f"MX 10 mx{i}.huge{n}.example.org." for i in range(HUGE_ANSWER_RECORDS)]
        for n in range(HUGE_DOMAINS)
    }
    responder = dns_server({**ZONE, **huge})
    # The responder, in this process, keeps what it answered with: a run before the one
    # measured.
    with CheckService(nameservers=[responder.address]) as warming:
        for domain in huge:
            warming.check(f"jane@{domain}")
    with CheckService(nameservers=[responder.address]) as service:
        assert service.check("jane@with-mx.example.org").status == "valid"
        gc.collect()
        tracemalloc.start()
        try:
            before = tracemalloc.get_traced_memory()[0]
            assert {service.check(f"jane@{domain}").status for domain in huge} == {"valid"}
            gc.collect()
            grown = tracemalloc.get_traced_memory()[0] - before
        finally:
            tracemalloc.stop()

    # The engine keeps each answer's wire form too, a small part of the parsed one.
    assert grown < 2 * SMALL_KNOWN_BYTES
