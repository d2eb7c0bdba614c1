"""Failure trace entries: what they carry, where they sit in a traceback, the sharing of
their code objects, and how a printed traceback shows them."""

import os
import traceback

import pytest

from support import MODULE_SOURCE_PATH, NO_LOGGER, module_trace_entries, run_python_report

PROJECT_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# A logger whose factory raises on its first call only, so that a later import succeeds.
REFUSE_FIRST_LOGGER = """
factory_calls = []

def logging(**kwargs):
    factory_calls.append(kwargs)
    if len(factory_calls) == 1:
        raise LookupError("factory refused")
    return lambda target: target
"""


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


def test_startup_failures_at_one_line_share_code_object_but_not_globals():
    report = run_python_report(
        """
        import importlib
        def init_frame():
            try:
                importlib.import_module("tolvane.email_address")
            except ModuleNotFoundError as exc:
                tb = exc.__traceback__
            while tb.tb_frame.f_code.co_name != "init tolvane.email_address":
                tb = tb.tb_next
            return tb.tb_frame
        first, second = init_frame(), init_frame()
        print(repr(dict(
            shared_code=first.f_code is second.f_code,
            distinct_globals=first.f_globals is not second.f_globals,
            names=(first.f_globals["__name__"], second.f_globals["__name__"]),
            lines=(first.f_lineno, second.f_lineno),
        )))
    """,
        logger=NO_LOGGER,
    )
    assert report == dict(
        shared_code=True,
        distinct_globals=True,
        names=("tolvane.email_address", "tolvane.email_address"),
        lines=(14, 14),
    )


def test_startup_and_constructor_entries_at_line_23_are_told_apart():
    report = run_python_report(
        """
        import importlib, logger
        from support import module_trace_entries
        try:
            importlib.import_module("tolvane.email_address")
        except LookupError as exc:
            startup = exc
        module = importlib.import_module("tolvane.email_address")
        try:
            module.EmailAddress(1, 2, 3, 4)
        except TypeError as exc:
            binding = exc
        def module_frame(tb):
            while tb.tb_frame.f_code.co_filename != "src/tolvane/email_address.py":
                tb = tb.tb_next
            return tb.tb_frame
        startup_frame, binding_frame = module_frame(startup.__traceback__), module_frame(binding.__traceback__)
        print(repr(dict(
            startup=module_trace_entries(startup.__traceback__),
            binding=module_trace_entries(binding.__traceback__),
            distinct_code=startup_frame.f_code is not binding_frame.f_code,
            binding_globals=binding_frame.f_globals is vars(module),
            startup_globals=startup_frame.f_globals is not vars(module),
        )))
    """,
        logger=REFUSE_FIRST_LOGGER,
    )
    assert report == dict(
        startup=[("init tolvane.email_address", MODULE_SOURCE_PATH, 23)],
        binding=[("tolvane.email_address.EmailAddress.__init__", MODULE_SOURCE_PATH, 23)],
        distinct_code=True,
        binding_globals=True,
        startup_globals=True,
    )


def test_callees_entries_lie_inside():
    report = run_python_report(
        """
        import importlib, os, traceback
        try:
            importlib.import_module("tolvane.email_address")
        except LookupError as exc:
            tb = exc.__traceback__
        frames = [(f.f_code.co_name, os.path.basename(f.f_code.co_filename)) for f, _ in traceback.walk_tb(tb)]
        at = frames.index(("init tolvane.email_address", "email_address.py"))
        print(repr(frames[at:]))
    """,
        logger=REFUSE_FIRST_LOGGER,
    )
    assert report == [("init tolvane.email_address", "email_address.py"), ("logging", "logger.py")]


def test_no_file_exists_at_the_source_path():
    assert not os.path.lexists(os.path.join(PROJECT_ROOT, MODULE_SOURCE_PATH))


def test_printed_traceback_shows_no_source_line_for_module_entries():
    texts = run_python_report(
        """
        import importlib, sys, traceback
        texts = []
        try:
            importlib.import_module("tolvane.email_address")
        except ModuleNotFoundError as exc:
            texts.append("".join(traceback.format_exception(exc)))
        sys.meta_path[:] = [f for f in sys.meta_path if getattr(f, "__name__", "") != "_HideLogger"]
        module = importlib.import_module("tolvane.email_address")
        try:
            module.EmailAddress.validate()
        except TypeError as exc:
            texts.append("".join(traceback.format_exception(exc)))
        print(repr(texts))
    """,
        logger=NO_LOGGER,
        cwd=PROJECT_ROOT,
    )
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
