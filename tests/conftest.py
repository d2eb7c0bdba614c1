import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

# The responder's fixture, for every test module that asks for it.
import support  # noqa: E402
from dns_responder import dns_server  # noqa: E402, F401

# Time limits of whole files of the bulk checker, whose tests start worker processes and
# wait out DNS time-outs; kept here so that those files carry no marks of this suite's.
FILE_SECONDS = {
    "test_bulk.py": 30,
    "test_cli.py": 30,
    "test_dask.py": 30,
    "test_dns_cache.py": 30,
    "test_bench_bulk.py": 60,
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
