import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

import real_resolvers  # noqa: E402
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


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "changes_class: changes EmailAddress itself, which turns its fast paths off; runs after the rest"
    )


def pytest_collection_modifyitems(items):
    # A stable sort: the marked tests go last, each group in its own order.
    items.sort(key=lambda item: item.get_closest_marker("changes_class") is not None)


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
