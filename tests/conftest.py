import os
import sys

sys.path.insert(0, os.path.dirname(__file__))

# The responder's fixture, for every test module that asks for it.
from dns_responder import dns_server  # noqa: E402, F401


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "changes_class: changes EmailAddress itself, which turns its fast paths off; runs after the rest"
    )


def pytest_collection_modifyitems(items):
    # A stable sort: the marked tests go last, each group in its own order.
    items.sort(key=lambda item: item.get_closest_marker("changes_class") is not None)
