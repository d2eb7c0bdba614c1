"""The installed ``logger`` stand-in, which the module in this process is decorated with:
everything works through its wrappers and its records carry the module's name as logger
name; on its own, its wrapper passes arguments, results and exceptions through unchanged,
records exactly while its stdlib logger is enabled for DEBUG, and follows every change of
that at the next call."""

import inspect
import itertools
import logging as stdlib_logging

import pytest

import logger
import tolvane.email_address as mod
from support import MODULE_SOURCE_PATH, module_trace_entries, trace_name
from tolvane.email_address import EmailAddress

INTERRUPTING_ADDRESS = "interrupt@b.c"


class Interrupting:
    """A ``validate_email`` that accepts addresses at b.c, rejects the others and raises
    its ``interrupt`` for INTERRUPTING_ADDRESS."""

    def __init__(self):
        self.interrupt = KeyboardInterrupt()

    def __call__(self, email, **kwargs):
        if email == INTERRUPTING_ADDRESS:
            raise self.interrupt
        return mod.ValidatedEmail() if email.endswith("@b.c") else None


def use_the_module(interrupt):
    """Construct, read, assign and validate through the wrappers; what each step gave."""
    out = {}
    instance = EmailAddress("a@b.c", 3)
    out["read"] = (instance.email, instance.timeout)
    instance.email, instance.timeout = "x@b.c", 4.5
    out["assigned"] = (instance.email, instance.timeout)
    first, second = EmailAddress.validate("a@b.c"), EmailAddress.validate("a@b.c", timeout=1)
    out["validate"] = (first, first[1] is second[1], EmailAddress.validate("a@elsewhere.org"))
    out["is_valid"] = (instance.is_valid, EmailAddress("a@elsewhere.org").is_valid)
    try:
        EmailAddress(None)
    except TypeError as exc:
        out["constructor error"] = (str(exc), module_trace_entries(exc.__traceback__))
    try:
        EmailAddress.validate(INTERRUPTING_ADDRESS)
    except KeyboardInterrupt as exc:
        out["same exception"] = exc is interrupt
        out["interrupt trace"] = module_trace_entries(exc.__traceback__)
    return out


EXPECTED_USE = {
    "read": ("a@b.c", 3),
    "assigned": ("x@b.c", 4),
    "validate": ((True, "Valid"), True, (False, "Email is not valid")),
    "is_valid": (True, False),
    "constructor error": (
        "Argument 'email' has incorrect type (expected str, got NoneType)",
        [(trace_name("__init__"), MODULE_SOURCE_PATH, 29)],
    ),
    "same exception": True,
    "interrupt trace": [(trace_name("validate"), MODULE_SOURCE_PATH, 65)],
}


class _Keep(stdlib_logging.Handler):
    def __init__(self, records):
        super().__init__()
        self.records = records

    def emit(self, record):
        self.records.append((record.name, record.levelname, record.getMessage()))


def use_at_level(monkeypatch, level):
    """Use the module with the stand-in ``validate_email`` while the stdlib logger named
    after it is at ``level``; returns what each step gave and the records that reached
    the root logger."""
    stand_in = Interrupting()
    monkeypatch.setattr(mod, "validate_email", stand_in)
    records = []
    keep = _Keep(records)
    module_log = stdlib_logging.getLogger("tolvane.email_address")
    saved_level = module_log.level
    root = stdlib_logging.getLogger()
    root.addHandler(keep)
    module_log.setLevel(level)
    try:
        out = use_the_module(stand_in.interrupt)
    finally:
        module_log.setLevel(saved_level)
        root.removeHandler(keep)
    out["records"] = records
    return out


@pytest.fixture
def at_debug(monkeypatch):
    return use_at_level(monkeypatch, stdlib_logging.DEBUG)


def test_works_through_the_stand_in(at_debug):
    found = dict(at_debug)
    found.pop("records")
    assert found == EXPECTED_USE


def test_records_name_the_module_prefix(at_debug):
    records = at_debug["records"]
    assert records and {(name, level) for name, level, _ in records} == {("tolvane.email_address", "DEBUG")}


@pytest.mark.parametrize(
    "start",
    [
        "call EmailAddress.__init__ args=(<tolvane.email_address.EmailAddress object at 0x",
        "EmailAddress.__init__ returned None",
        "call EmailAddress.validate args=('a@b.c',) kwargs={}",
        "EmailAddress.validate returned (True, 'Valid')",
        "call EmailAddress.validate args=() kwargs={'email': 'x@b.c', 'timeout': 4}",
        "EmailAddress.__init__ raised TypeError(\"Argument 'email' has incorrect type (expected str, got NoneType)\")",
        "EmailAddress.validate raised KeyboardInterrupt()",
    ],
)
def test_records_of_calls_results_and_exceptions(at_debug, start):
    assert any(message.startswith(start) for _, _, message in at_debug["records"]), at_debug["records"]


def test_quiet_without_debug_level(monkeypatch):
    found = use_at_level(monkeypatch, stdlib_logging.INFO)
    assert found.pop("records") == []
    assert found == EXPECTED_USE


def test_wrappers_keep_the_method_objects_and_their_metadata():
    ns = EmailAddress.__dict__
    method = type(ns["email"].fget)
    wrapped_validate = ns["validate"]
    assert type(wrapped_validate) is staticmethod
    assert type(wrapped_validate.__func__.__wrapped__) is method
    assert type(ns["__init__"].__wrapped__) is method
    assert (
        EmailAddress.validate.__qualname__,
        EmailAddress.__init__.__qualname__,
        EmailAddress.validate.__module__,
    ) == (
        "EmailAddress.validate",
        "EmailAddress.__init__",
        "tolvane.email_address",
    )
    assert EmailAddress.validate.__doc__ is not None
    assert EmailAddress.validate.__doc__ == wrapped_validate.__func__.__wrapped__.__doc__
    assert (str(inspect.signature(EmailAddress.validate)), str(inspect.signature(EmailAddress.__init__))) == (
        "(email: 'str', timeout: 'int' = 2) -> 'tuple[bool, str]'",
        "(self, email: 'str' = None, timeout: 'int' = 15)",
    )
    assert type(logger.logging(prefix="p")(staticmethod(len))) is staticmethod


# --- the stand-in on its own, in process -----------------------------------------------

_logger_numbers = itertools.count()


class Watched:
    """A fresh stdlib logger (with a fresh parent) whose records are kept, and a wrapped
    target that keeps what it is called with and answers with ``result`` or raises ``error``."""

    def __init__(self):
        self.parent = stdlib_logging.getLogger(f"shipped-logger-test-{next(_logger_numbers)}")
        self.log = stdlib_logging.getLogger(self.parent.name + ".member")
        self.log.propagate = False
        self.records = []
        self.log.addHandler(_Keep(self.records))
        self.received = []
        self.result = object()
        self.error = None
        self.wrapped = logger.logging(prefix=self.log.name)(self.target)

    def target(self, *args, **kwargs):
        self.received.append((args, kwargs))
        if self.error is not None:
            raise self.error
        return self.result

    def expected_records(self, *messages):
        return [(self.log.name, "DEBUG", message) for message in messages]


@pytest.fixture
def watched():
    root = stdlib_logging.getLogger()
    root_level = root.level
    yield Watched()
    stdlib_logging.disable(stdlib_logging.NOTSET)
    root.setLevel(root_level)


NAME = "Watched.target"
CALL_SHAPES = [((), {}), (("a@b.c",), {}), (("a@b.c", 3), {}), (("a@b.c",), {"timeout": 3}), ((), {"email": "a@b.c"})]


@pytest.mark.parametrize("debug", [True, False], ids=["debug", "quiet"])
@pytest.mark.parametrize("args, kwargs", CALL_SHAPES)
def test_calls_and_results_pass_through(watched, debug, args, kwargs):
    watched.log.setLevel(stdlib_logging.DEBUG if debug else stdlib_logging.INFO)
    assert watched.wrapped(*args, **kwargs) is watched.result
    assert watched.received == [(args, kwargs)]
    expected = watched.expected_records(
        f"call {NAME} args={args!r} kwargs={kwargs!r}", f"{NAME} returned {watched.result!r}"
    )
    assert watched.records == (expected if debug else [])


def _code_names(traceback):
    names = []
    while traceback is not None:
        names.append(traceback.tb_frame.f_code.co_name)
        traceback = traceback.tb_next
    return names


@pytest.mark.parametrize("debug", [True, False], ids=["debug", "quiet"])
@pytest.mark.parametrize("args, kwargs", [(("a@b.c",), {}), (("a@b.c",), {"timeout": 3})])
@pytest.mark.parametrize("error_type", [ValueError, KeyboardInterrupt])
def test_exceptions_pass_through(watched, debug, args, kwargs, error_type):
    watched.log.setLevel(stdlib_logging.DEBUG if debug else stdlib_logging.INFO)
    watched.error = error = error_type("bad address")
    with pytest.raises(error_type) as raised:
        watched.wrapped(*args, **kwargs)
    assert raised.value is error
    assert _code_names(error.__traceback__)[1:] == ["logged", "target"]
    expected = watched.expected_records(f"call {NAME} args={args!r} kwargs={kwargs!r}", f"{NAME} raised {error!r}")
    assert watched.records == (expected if debug else [])


def _set_level(name, level):
    return lambda watched: getattr(watched, name).setLevel(level)


def _set_root_level(level):
    return lambda watched: stdlib_logging.getLogger().setLevel(level)


def _set_disabled(value):
    return lambda watched: setattr(watched.log, "disabled", value)


def _disable_up_to(level):
    return lambda watched: stdlib_logging.disable(level)


def _in_turn(*steps):
    def run(watched):
        for step in steps:
            step(watched)

    return run


_OWN_DEBUG = _set_level("log", stdlib_logging.DEBUG)

# Each: how the logger starts (called there twice, so that its decision is cached), what
# then changes, and whether the next call records.
LEVEL_CHANGES = [
    ("own level lowered", _set_level("log", stdlib_logging.INFO), _OWN_DEBUG, True),
    ("own level raised", _OWN_DEBUG, _set_level("log", stdlib_logging.INFO), False),
    (
        "parent's level lowered",
        _set_level("parent", stdlib_logging.INFO),
        _set_level("parent", stdlib_logging.DEBUG),
        True,
    ),
    (
        "parent's level raised",
        _set_level("parent", stdlib_logging.DEBUG),
        _set_level("parent", stdlib_logging.INFO),
        False,
    ),
    ("root's level lowered", _set_root_level(stdlib_logging.INFO), _set_root_level(stdlib_logging.DEBUG), True),
    ("root's level raised", _set_root_level(stdlib_logging.DEBUG), _set_root_level(stdlib_logging.INFO), False),
    ("logger disabled", _OWN_DEBUG, _set_disabled(True), False),
    ("logger enabled again", _in_turn(_OWN_DEBUG, _set_disabled(True)), _set_disabled(False), True),
    ("logging.disable", _OWN_DEBUG, _disable_up_to(stdlib_logging.DEBUG), False),
    (
        "logging.disable lifted",
        _in_turn(_OWN_DEBUG, _disable_up_to(stdlib_logging.DEBUG)),
        _disable_up_to(stdlib_logging.NOTSET),
        True,
    ),
]


@pytest.mark.parametrize(
    "start, change, records", [case[1:] for case in LEVEL_CHANGES], ids=[case[0] for case in LEVEL_CHANGES]
)
def test_level_changes_take_effect_at_the_next_call(watched, start, change, records):
    start(watched)
    watched.wrapped("a@b.c")
    watched.wrapped("a@b.c")
    assert bool(watched.records) is not records
    watched.records.clear()
    change(watched)
    watched.wrapped("a@b.c")
    assert watched.records == (
        watched.expected_records(f"call {NAME} args=('a@b.c',) kwargs={{}}", f"{NAME} returned {watched.result!r}")
        if records
        else []
    )
    assert watched.received == [(("a@b.c",), {})] * 3
