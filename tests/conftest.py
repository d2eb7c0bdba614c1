import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

import real_resolvers  # noqa: E402
import support  # noqa: E402
from dns_responder import responders  # noqa: E402


@pytest.fixture
def dns_server():
    """Starts responders on demand: ``dns_server(zone, silent=..., delays=...)`` (the options
    of dns_responder.DnsResponder).

    The last one started becomes dnspython's default resolver; the previous default is
    restored afterwards.  The test fails if anything tried to leave the loopback range.
    """
    with responders() as start:
        yield start


# Time limits of whole files of the bulk checker, whose tests start worker processes and
# wait out DNS time-outs; kept here so that those files carry no marks of this suite's.
FILE_SECONDS = {
    "test_bulk.py": 30,
    "test_bulk_dns.py": 30,
    "test_bulk_logger.py": 30,
    "test_bulk_pool.py": 30,
    "test_bulk_routing.py": 30,
    "test_cli.py": 30,
    "test_dask.py": 30,
    "test_dns_engine.py": 30,
    "test_real_resolvers.py": 30,
    "test_bulk_lane.py": 30,
    "test_bench_bulk.py": 60,
    "test_bench_domains.py": 60,
}
# The ways of spreading tests over worker processes that keep each worker's tests in the
# order of the collection, so that the changes_class tests still run after the rest.
ORDER_KEEPING_DISTRIBUTIONS = ("load", "worksteal", "no")


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "changes_class: changes EmailAddress itself, which turns its fast paths off; runs after the rest"
    )
    distribution = getattr(config.option, "dist", "no")
    if getattr(config.option, "numprocesses", None) and distribution not in ORDER_KEEPING_DISTRIBUTIONS:
        raise pytest.UsageError(
            f"--dist {distribution} can run other tests after the changes_class tests in one worker;"
            f" use one of {', '.join(ORDER_KEEPING_DISTRIBUTIONS)}"
        )


def test_seconds(item):
    """The time limit of ``item``: its own timeout mark, its file's, or the default."""
    marker = item.get_closest_marker("timeout")
    if marker is not None:
        seconds = marker.args[0] if marker.args else marker.kwargs["timeout"]
    else:
        seconds = FILE_SECONDS.get(item.path.name, support.DEFAULT_TEST_SECONDS)
    return seconds * support.TIME_FACTOR


def pytest_collection_modifyitems(items):
    # A stable sort: the marked tests go last, each group in its own order.
    items.sort(key=lambda item: item.get_closest_marker("changes_class") is not None)
    for item in items:
        # Ahead of the test's own marks, which it replaces scaled.
        item.add_marker(pytest.mark.timeout(test_seconds(item)), append=False)


def pytest_runtest_setup(item):
    support.current_test_seconds = item.get_closest_marker("timeout").args[0]


def _real_resolver(kind):
    try:
        real_resolvers.ensure_installed(kind.binary, kind.package)
    except real_resolvers.Unavailable as error:
        # CI installs them (.ci/run): there a missing one is a failure, not a skip.
        if os.environ.get("CI"):
            pytest.fail(str(error))
        pytest.skip(str(error))
    return real_resolvers.started(kind)


@pytest.fixture
def unbound():
    """``unbound(upstream_port, ip_ratelimit=..., ratelimit_factor=...)``: a running Unbound
    (real_resolvers) forwarding to the responder on that port, stopped afterwards."""
    with _real_resolver(real_resolvers.Unbound) as start:
        yield start


@pytest.fixture
def dnsmasq():
    """``dnsmasq(upstream_port, cache_size=..., dns_forward_max=...)``: a running Dnsmasq
    (real_resolvers) forwarding to the responder on that port, stopped afterwards."""
    with _real_resolver(real_resolvers.Dnsmasq) as start:
        yield start
