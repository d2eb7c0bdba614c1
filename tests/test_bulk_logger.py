"""The module's ``logger`` hook sees what a plain script's calls would show it: one call
of validate per address, each answered, and nothing of the checker's own plumbing.

The hook is chosen at start-up, so each case runs in a child interpreter with the
counting logger of tests/scenarios/loggers/counting (or the shipped one at DEBUG level),
dnspython pointed at the test's responder on 127.0.0.1.
"""

import collections
import json

import pytest

from dns_responder import DELIVERABILITY_ZONE, child_setup_source
from support import SHIPPED_LOGGER, logger_folder, run_python
from tolvane.bulk.checker import ADDRESSES_PER_WORKER

ZONE = {**DELIVERABILITY_ZONE, "slow.example.org": ["MX 10 mx.slow.example.org."]}
DOMAINS = [*ZONE, "missing.example.org"]


def addresses(count):
    # Several addresses of each domain arrive while its first answers are on their way.
    return [f"user{n}@{DOMAINS[n % len(DOMAINS)]}" for n in range(count)] + ["not-an-address", "jane@localdomain"]


CHECK = """
    import json, sys
    from tolvane import check_many
    addresses = json.loads(sys.argv[1])
    results = list(check_many(addresses, workers={workers}))
    print(json.dumps([[r.address, r.status, r.reason] for r in results]))
"""


@pytest.mark.parametrize("workers", [1, 2])
def test_a_counting_hook_sees_one_answered_call_per_address(dns_server, tmp_path, workers):
    responder = dns_server(ZONE, delays={"slow.example.org": 0.3})
    given = addresses(60 if workers == 1 else 2 * ADDRESSES_PER_WORKER + 60)
    calls_file = tmp_path / "calls"

    completed = run_python(
        CHECK.format(workers=workers),
        logger=logger_folder("counting"),
        modules={"sitecustomize": child_setup_source(responder.port)},
        env={"TOLVANE_TEST_CALLS": str(calls_file)},
        args=[json.dumps(given)],
    ).check()
    results = json.loads(completed.stdout.splitlines()[-1])
    calls = [line.split(" ", 1) for line in calls_file.read_text().splitlines()]

    assert [address for address, _, _ in results] == given
    assert collections.Counter(address for _, address in calls) == collections.Counter(given)
    assert not [reason for _, _, reason in results if "internal error" in reason]
    assert {status for address, status, _ in results if "with-mx" in address or "slow" in address} == {"valid"}
    processes = len({pid for pid, _ in calls})
    assert processes == 1 if workers == 1 else processes >= 2


def test_the_shipped_logger_logs_one_call_and_one_result_per_address(dns_server):
    responder = dns_server(ZONE, delays={"slow.example.org": 0.3})
    given = addresses(40)

    completed = run_python(
        """
        import json, logging, sys
        logging.basicConfig(level=logging.DEBUG, format="%(message)s", stream=sys.stdout)
        for name in ("dns", "asyncio"):
            logging.getLogger(name).setLevel(logging.WARNING)
        from tolvane import check_many
        list(check_many(json.loads(sys.argv[1]), workers=1))
        """,
        logger=SHIPPED_LOGGER,
        modules={"sitecustomize": child_setup_source(responder.port)},
        args=[json.dumps(given)],
    ).check()
    lines = completed.stdout.splitlines()

    assert [line for line in lines if " raised " in line] == []
    assert sum(1 for line in lines if line.startswith("call ") and ".validate " in line) == len(given)
    assert sum(1 for line in lines if ".validate returned " in line) == len(given)


RAISING_RUN = """
    import json, sys
    from tolvane import Checker
    from tolvane.bulk import WorkerDied
    addresses = [f"user{{n}}@with-mx.example.org" for n in range(int(sys.argv[1]))]
    seen = 0
    try:
        with Checker(workers={workers}) as checker:
            for result in checker.check(addresses):
                seen += 1
    except WorkerDied as error:
        print(json.dumps([seen, str(error)]))
"""


@pytest.mark.parametrize("workers", [1, 2])
def test_a_hook_that_raises_ends_the_run_with_its_error_after_the_results_before_it(dns_server, workers):
    responder = dns_server(ZONE)
    count = 2500 if workers == 1 else 3 * ADDRESSES_PER_WORKER
    # The last address of the run's list.
    refused = f"user{count - 1}@with-mx.example.org"

    completed = run_python(
        RAISING_RUN.format(workers=workers),
        logger=logger_folder("raising"),
        modules={"sitecustomize": child_setup_source(responder.port)},
        env={"TOLVANE_TEST_RAISES_FOR": refused},
        args=[str(count)],
    ).check()
    seen, error = json.loads(completed.stdout.splitlines()[-1])

    assert f"HookFault: the hook refused {refused}" in error
    if workers == 1:
        # In this process every result before the failing address is known by then.
        assert seen == count - 1
