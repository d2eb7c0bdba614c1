"""Runs scenario scripts (tests/scenarios/) in a fresh interpreter with a chosen ``logger``
module, and the helpers that tests and scenarios share to describe outcomes.

The extension executes once per process, so behaviour that depends on start-up is observed
in a child interpreter.  The chosen ``logger`` folder (tests/scenarios/loggers/) goes first
on the child's path; ``run_python`` also writes stand-in modules into a temporary folder.
"""

from __future__ import annotations

import contextlib
import dataclasses
import gc
import os
import subprocess
import sys
import tempfile
import textwrap

# The logger installed with the package.
SHIPPED_LOGGER = object()

# Time limits.  Every test has one (conftest.py): DEFAULT_TEST_SECONDS, or more where a
# test's job needs it, all scaled by the environment's TOLVANE_TEST_TIME_FACTOR (the
# sanitizer build runs several times slower).  A child process started for a test gets
# CHILD_SHARE of the test's limit, so that a hanging child is reported with its command and
# output before the test itself is stopped.
DEFAULT_TEST_SECONDS = 10
CHILD_SHARE = 0.8
TIME_FACTOR = float(os.environ.get("TOLVANE_TEST_TIME_FACTOR", "1"))
# The limit of the test that runs now; conftest.py sets it before each test.
current_test_seconds = DEFAULT_TEST_SECONDS * TIME_FACTOR


def child_seconds():
    """The time limit of a child process started by the test that runs now."""
    return current_test_seconds * CHILD_SHARE


def hide_module(name):
    """Source that makes ``import name`` (and its submodules) fail as for a missing module.
    The finder's class is named ``_Hide`` + the capitalised name, so a test can remove it."""
    finder = "_Hide" + name.capitalize()
    return f"""
import sys as _sys
class {finder}:
    @classmethod
    def find_spec(cls, name, path=None, target=None):
        if name == {name!r} or name.startswith({name + "."!r}):
            raise ModuleNotFoundError(f"No module named {{name!r}}", name=name)
        return None
_sys.meta_path.insert(0, {finder})
del _sys, {finder}
"""


@dataclasses.dataclass
class Completed:
    returncode: int
    stdout: str
    stderr: str

    def check(self) -> Completed:
        """Fail with the child's output unless it exited with status 0."""
        assert self.returncode == 0, f"exit {self.returncode}\nstdout:\n{self.stdout}\nstderr:\n{self.stderr}"
        return self


TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
SCENARIOS_DIR = os.path.join(TESTS_DIR, "scenarios")


def logger_folder(name):
    """The folder of the ``logger`` module tests/scenarios/loggers/<name>/logger.py, for the
    ``logger`` argument of ``run_python`` and ``run_scenario``."""
    return os.path.join(SCENARIOS_DIR, "loggers", name)


# A logger whose decorator returns its argument unchanged and which records the factory
# calls and the objects handed to the decorators.
IDENTITY_LOGGER = logger_folder("identity")
# A logger whose decorator wraps validate and can record or replace its calls.
OVERRIDE_LOGGER = logger_folder("override")


def _run_child(command, *, logger, modules, env, timeout, cwd, path=()):
    # ``command`` follows ``python -P``.
    with tempfile.TemporaryDirectory(prefix="tolvane-run-") as folder:
        folders = [folder] if logger is SHIPPED_LOGGER else [folder, logger]
        for name, source in (modules or {}).items():
            file_path = os.path.join(folder, *name.split(".")) + ".py"
            os.makedirs(os.path.dirname(file_path), exist_ok=True)
            with open(file_path, "w", encoding="utf-8") as handle:
                handle.write(textwrap.dedent(source))
        child_env = dict(os.environ)
        child_env.pop("PYTHONSTARTUP", None)
        inherited = [child_env["PYTHONPATH"]] if child_env.get("PYTHONPATH") else []
        child_env["PYTHONPATH"] = os.pathsep.join(folders + list(path) + inherited)
        child_env["PYTHONDONTWRITEBYTECODE"] = "1"
        child_env.update(env or {})
        completed = subprocess.run(
            [sys.executable, "-P", *command],
            capture_output=True,
            text=True,
            env=child_env,
            timeout=child_seconds() if timeout is None else timeout,
            cwd=cwd or folder,
        )
        return Completed(completed.returncode, completed.stdout, completed.stderr)


def run_python(code, *, logger=IDENTITY_LOGGER, modules=None, env=None, args=(), timeout=None, cwd=None):
    """Run ``code`` in a fresh interpreter.

    ``logger`` is the folder holding the ``logger`` module to use (see ``logger_folder``)
    or ``SHIPPED_LOGGER`` for the installed stand-in.  ``modules`` maps further module
    names to their source.  ``timeout`` defaults to ``child_seconds()``.
    Returns a ``Completed``.
    """
    return _run_child(
        ["-c", textwrap.dedent(code), *args],
        logger=logger,
        modules=modules,
        env=env,
        timeout=timeout,
        cwd=cwd,
    )


def run_scenario(script, *args, logger=IDENTITY_LOGGER, env=None, timeout=None, cwd=None):
    """Run tests/scenarios/<script> in a fresh interpreter with ``args``, tests/ and
    tests/scenarios on its path (for ``support``, ``doubles`` and the scenarios' helpers),
    and ``logger`` as for ``run_python`` (a scenario that needs ``logger`` missing hides it
    itself with tests/scenarios/module_hiding.py).  Returns a ``Completed``."""
    return _run_child(
        [os.path.join(SCENARIOS_DIR, script), *args],
        logger=logger,
        modules=None,
        env=env,
        timeout=timeout,
        cwd=cwd,
        path=(TESTS_DIR, SCENARIOS_DIR),
    )


# The file name that the extension's trace entries and code objects carry.
MODULE_SOURCE_PATH = "src/tolvane/email_address.py"


def module_trace_entries(tb):
    """Return ``(function name, file name, line)`` for each entry of traceback ``tb`` that
    the extension added, outermost first.

    An entry counts as the extension's when its file name is the module's source path or
    its function name mentions the module, so that an entry wrong in either field still
    shows up and fails the comparison.
    """
    entries = []
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == MODULE_SOURCE_PATH or "tolvane.email_address" in code.co_name:
            entries.append((code.co_name, code.co_filename, tb.tb_lineno))
        tb = tb.tb_next
    return entries


def _last_literal(completed):
    # The Python literal that a successful child printed as its last line, evaluated.
    import ast

    completed.check()
    lines = completed.stdout.strip().splitlines()
    assert lines, f"no report printed\nstderr:\n{completed.stderr}"
    return ast.literal_eval(lines[-1])


def run_python_report(code, **kwargs):
    """Run ``code`` like ``run_python`` with this module importable as ``support``; the
    snippet prints one Python literal as its last line, which is returned evaluated."""
    prefix = f"import sys as _sys\n_sys.path.append({TESTS_DIR!r})\ndel _sys\n"
    return _last_literal(run_python(prefix + textwrap.dedent(code), **kwargs))


def run_scenario_json(script, *args, **kwargs):
    """Run a scenario like ``run_scenario``; it prints JSON as its last line, which is
    returned decoded."""
    import json

    completed = run_scenario(script, *args, **kwargs).check()
    return json.loads(completed.stdout.strip().splitlines()[-1])


def run_scenario_report(script, *args, **kwargs):
    """Run a scenario like ``run_scenario``; it prints one Python literal as its last line,
    which is returned evaluated."""
    return _last_literal(run_scenario(script, *args, **kwargs))


def trace_name(member):
    """The function name of the extension's trace entries for ``EmailAddress.<member>``."""
    return f"tolvane.email_address.EmailAddress.{member}"


def described_exception(exc):
    """``exc`` as a literal: ``("raised", type name, message, __notes__ or None, the extension's
    trace entries)``."""
    return (
        "raised",
        type(exc).__name__,
        str(exc),
        getattr(exc, "__notes__", None),
        module_trace_entries(exc.__traceback__),
    )


def outcome(call):
    """Call ``call()`` and describe what happened as a literal: ``("returned", repr)`` or what
    ``described_exception`` gives for its exception."""
    try:
        value = call()
    except BaseException as exc:
        return described_exception(exc)
    return ("returned", repr(value))


def returned(value_repr):
    """The ``outcome`` of a call that returns a value with this repr."""
    return ("returned", value_repr)


def raised(exc_type, message, *entries, notes=None):
    """The ``outcome`` of a call that raises; ``entries`` are the ``(member, line)`` pairs
    of the extension's trace entries, outermost first."""
    return (
        "raised",
        exc_type,
        message,
        notes,
        [(trace_name(member), MODULE_SOURCE_PATH, line) for member, line in entries],
    )


# The note attached when a parameter rule rejects an instance of a str subclass.
SUBCLASS_NOTE = (
    "EmailAddress checks argument types more strictly than PEP 484: instances of subclasses of "
    "built-in types such as str are rejected. Pass an exact str, for example str(value), or relax "
    "the parameter's rule in the parameter tables of src/tolvane/native/email_address_class.cpp "
    "and rebuild the module."
)


def method_object(key):
    """The module's own function object behind a member of ``EmailAddress``: ``key`` is
    "__init__", "validate" or "<property>.fget"/"<property>.fset".  Decorators that keep
    ``__wrapped__`` (the shipped logger's) are looked through."""
    from tolvane.email_address import EmailAddress

    namespace = EmailAddress.__dict__
    if key == "__init__":
        target = namespace["__init__"]
    elif key == "validate":
        target = namespace["validate"].__func__
    else:
        name, accessor = key.split(".")
        target = getattr(namespace[name], accessor)
    while type(target).__name__ != "native_function":
        target = target.__wrapped__
    return target


@contextlib.contextmanager
def _replaced_behind_the_tag(cls, key, replacement):
    # The class's own dictionary (the one under its mapping proxy), changed without the
    # class learning of it: its version tag stays.  The interpreter's caches are emptied,
    # so that the generic attribute lookup finds what the dictionary holds now.
    (class_dict,) = gc.get_referents(vars(cls))
    saved = class_dict[key]
    class_dict[key] = replacement
    sys._clear_internal_caches()
    try:
        yield
    finally:
        class_dict[key] = saved
        sys._clear_internal_caches()


_recording_init_calls = []


# Lives as long as the process: should a fast path record it, it stays callable.
def _recording_init(self, *args, **kwargs):
    _recording_init_calls.append(args)


def generic_ways_taken(instance):
    """Which uses of the native ``EmailAddress`` of ``instance`` (an exact instance with both
    slots filled) take the generic way instead of their fast path: a list of "read email",
    "write email", "read timeout", "write timeout", "construct" and "construct by
    keywords"; empty while every fast path holds.

    The entry of the class's dictionary that the generic way consults (a slot's descriptor,
    ``__init__``) is replaced for a moment, without a change of the class's version tag, by
    one that records that it ran: a fast path goes on using what it recorded under that tag.
    After a change of the class, an ordinary use (a read, a write or a construction) must
    come first, so that the fast paths look at the class while its entries are its own; one
    that has not sees a replaced slot descriptor, which is not what it needs, and takes the
    generic way.  The slots come first for that reason: a replaced ``__init__`` would be
    recorded."""
    cls = type(instance)
    slots = {member: vars(cls)[f"_EmailAddress__{member}"] for member in ("email", "timeout")}
    # Read through the slots' own descriptors: no use of the class's fast paths.
    values = {member: descriptor.__get__(instance) for member, descriptor in slots.items()}
    seen = []
    for member, value in values.items():
        recorder = property(
            lambda self, member=member, value=value: seen.append(f"read {member}") or value,
            lambda self, new, member=member: seen.append(f"write {member}"),
        )
        with _replaced_behind_the_tag(cls, f"_EmailAddress__{member}", recorder):
            getattr(instance, member)
            setattr(instance, member, value)

    constructions = {
        "construct": lambda: cls(values["email"], values["timeout"]),
        "construct by keywords": lambda: cls(email=values["email"], timeout=values["timeout"]),
    }
    with _replaced_behind_the_tag(cls, "__init__", _recording_init):
        for way, construct in constructions.items():
            calls_before = len(_recording_init_calls)
            construct()
            if len(_recording_init_calls) > calls_before:
                seen.append(way)
    return seen
