"""Bulk benchmark of the checker: see main.py, run with ``./dev bench bulk``.

The tests' DNS responder and real resolvers (tests/dns_responder.py, tests/real_resolvers.py)
serve the benchmark too: the tests' folder joins the module path.
"""

import os
import sys

TESTS_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "tests")
if TESTS_DIR not in sys.path:
    sys.path.append(TESTS_DIR)
