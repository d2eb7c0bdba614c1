"""Failure trace entries: what they carry, where they sit in a traceback, the sharing of
their code objects, and how a printed traceback shows them."""

import os
import traceback

import pytest
from c_build import build_extension

from support import MODULE_SOURCE_PATH, SHIPPED_LOGGER, logger_folder, module_trace_entries, run_scenario_report

PROJECT_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def call_validate(module):
    return module.EmailAddress.validate()


def call_constructor(module):
    return module.EmailAddress(1, 2, 3, 4)


BINDING_FAILURES = [
    pytest.param(
        call_validate,
        "validate() takes at least 1 positional argument (0 given)",
        "tolvane.email_address.EmailAddress.validate",
        45,
        id="validate-without-arguments",
    ),
    pytest.param(
        call_constructor,
        "__init__() takes at most 3 positional arguments (5 given)",
        "tolvane.email_address.EmailAddress.__init__",
        23,
        id="constructor-with-too-many",
    ),
]


@pytest.fixture(scope="module")
def module():
    import tolvane.email_address

    return tolvane.email_address


def _raise(call, module):
    with pytest.raises(TypeError) as info:
        call(module)
    return info.value


def _innermost(tb):
    while tb.tb_next is not None:
        tb = tb.tb_next
    return tb


@pytest.mark.parametrize("call, message, name, line", BINDING_FAILURES)
def test_binding_failure_entry(module, call, message, name, line):
    exc = _raise(call, module)
    assert str(exc) == message
    assert module_trace_entries(exc.__traceback__) == [(name, MODULE_SOURCE_PATH, line)]
    tb = _innermost(exc.__traceback__)
    frame, code = tb.tb_frame, tb.tb_frame.f_code
    assert (code.co_name, code.co_qualname, code.co_filename, code.co_firstlineno) == (
        name,
        name,
        MODULE_SOURCE_PATH,
        line,
    )
    assert frame.f_globals is vars(module)
    assert frame.f_lineno == line
    summary = traceback.extract_tb(exc.__traceback__)[-1]
    assert (summary.name, summary.filename, summary.lineno) == (name, MODULE_SOURCE_PATH, line)


def test_callers_entries_lie_outside(module):
    import logger

    exc = _raise(call_validate, module)
    files = [tb_frame.f_code.co_filename for tb_frame, _ in traceback.walk_tb(exc.__traceback__)]
    # The decorator's wrapper called the method object, so its entry comes just before.
    assert files[-2:] == [logger.__file__, MODULE_SOURCE_PATH]


def test_same_function_and_line_share_one_code_object(module):
    first = _innermost(_raise(call_validate, module).__traceback__).tb_frame
    second = _innermost(_raise(call_validate, module).__traceback__).tb_frame
    other = _innermost(_raise(call_constructor, module).__traceback__).tb_frame
    assert first is not second
    assert first.f_code is second.f_code
    assert other.f_code is not first.f_code


# Start-up failures need a fresh interpreter: tests/scenarios/missing_logger_traces.py
# (run from the project root, where a file at the module's source path would be found)
# and refused_logger_traces.py.


@pytest.fixture(scope="module")
def missing_logger():
    return run_scenario_report("missing_logger_traces.py", logger=SHIPPED_LOGGER, cwd=PROJECT_ROOT)


@pytest.fixture(scope="module")
def refused_logger():
    return run_scenario_report("refused_logger_traces.py", logger=logger_folder("refuse_first"))


def test_startup_failures_at_one_line_share_code_object_but_not_globals(missing_logger):
    assert missing_logger["shared_code"] is True
    assert missing_logger["distinct_globals"] is True
    assert missing_logger["names"] == ("tolvane.email_address", "tolvane.email_address")
    assert missing_logger["lines"] == (14, 14)


def test_startup_and_constructor_entries_at_line_23_are_told_apart(refused_logger):
    assert refused_logger["startup"] == [("init tolvane.email_address", MODULE_SOURCE_PATH, 23)]
    assert refused_logger["binding"] == [("tolvane.email_address.EmailAddress.__init__", MODULE_SOURCE_PATH, 23)]
    assert refused_logger["distinct_code"] is True
    # One code object for every binding failure: the cache finds the constructor's entry
    # beside the start-up's at that line.
    assert refused_logger["binding_code_objects"] == 1
    assert refused_logger["binding_globals"] is True
    assert refused_logger["startup_globals"] is True


def test_callees_entries_lie_inside(refused_logger):
    assert refused_logger["inward"] == [("init tolvane.email_address", "email_address.py"), ("logging", "logger.py")]


def test_no_file_exists_at_the_source_path():
    assert not os.path.lexists(os.path.join(PROJECT_ROOT, MODULE_SOURCE_PATH))


def test_printed_traceback_shows_no_source_line_for_module_entries(missing_logger):
    texts = missing_logger["texts"]
    expected = [
        f'  File "{MODULE_SOURCE_PATH}", line 14, in init tolvane.email_address',
        f'  File "{MODULE_SOURCE_PATH}", line 45, in tolvane.email_address.EmailAddress.validate',
    ]
    assert len(texts) == len(expected)
    for text, entry in zip(texts, expected, strict=True):
        lines = text.splitlines()
        assert entry in lines, text
        following = lines[lines.index(entry) + 1]
        assert not following.startswith("    "), text


# --- outside calls that break the calling convention -------------------------------


@pytest.fixture(scope="module")
def misbehaving_callables(tmp_path_factory):
    """The folder of the built extension misbehaving_callables."""
    folder = tmp_path_factory.mktemp("misbehaving")
    build_extension("misbehaving_callables", str(folder))
    return str(folder)


# Each built-in function: the SystemError's message and its cause.  The one-argument
# functions are called directly, past the interpreter's call path; the others through
# their vector call.
MISBEHAVING = {
    "null_without_error": ("<built-in function null_without_error> returned NULL without setting an exception", None),
    "result_with_error": (
        "<built-in function result_with_error> returned a result with an exception set",
        ("LookupError", "left set"),
    ),
    "null_without_error_o": ("NULL result without error in PyObject_Call", None),
    "result_with_error_o": (
        "<built-in function result_with_error_o> returned a result with an exception set",
        ("LookupError", "left set"),
    ),
}


@pytest.mark.parametrize("name", MISBEHAVING)
def test_misbehaving_decorator_fails_startup_with_system_error(misbehaving_callables, name):
    message, cause = MISBEHAVING[name]
    report = run_scenario_report(
        "outside_call_results.py", misbehaving_callables, "decorator", name, logger=logger_folder("misbehaving")
    )
    # The constructor's decoration fails first: its trace entry, at the constructor's line.
    assert report == ("SystemError", message, cause, [23])


@pytest.mark.parametrize("name", MISBEHAVING)
def test_misbehaving_error_class_gives_a_false_result(misbehaving_callables, name):
    message, _ = MISBEHAVING[name]
    report = run_scenario_report("outside_call_results.py", misbehaving_callables, "error class", name)
    # A result returned with an exception set is released with the exception.
    assert report == ((False, message), 0)
