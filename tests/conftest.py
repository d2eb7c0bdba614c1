import os
import sys

sys.path.insert(0, os.path.dirname(__file__))

# The responder's fixture, for every test module that asks for it.
from dns_responder import dns_server  # noqa: E402, F401
