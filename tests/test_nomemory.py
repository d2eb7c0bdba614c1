"""Allocation failures: the N-th allocation fails, for every N that a path reaches.

Each path runs in a child interpreter.  For N = 1, 2, ... the child runs the path twice,
once with only the N-th allocation failing and once with every allocation from the N-th
on failing, and judges each outcome: the path either succeeds with the right result or
ends in a clean exception (MemoryError, or the exception the path raises anyway).  A
SystemError anywhere in the exception chain, a result that claims more success than the
path had, or a crash is a fault.  After every attempt the path runs again with the
allocator restored and must succeed, so a failure leaves the module working.  The sweep
ends at the first N from which failing every allocation no longer disturbs the path.

Module start-up and uncached trace entries need state that only a new process has; those
sweeps fork one child per N from an interpreter that has imported everything else.
"""

from __future__ import annotations

import json
import os

import pytest

from support import SUBCLASS_NOTE as NOTE, run_python


# Shared by every child: running a step under a failing allocator and judging exceptions.
#
# Steps are C-level callables (functools.partial of the call under test), so that between
# the harness and the module there is no interpreted frame whose unwinding could lose an
# exception on the interpreter's side; the harness's own frame object exists before the
# allocator fails.  The stand-ins for validate_email are interpreted functions: when the
# interpreter loses an exception while unwinding one of them, the module receives NULL
# without an exception from it and the interpreter names the stand-in in its SystemError.
HARNESS = r"""
import _testcapi, functools, gc, json, os, re, sys


def under_failure(n, step, every_later):
    # Allocation n fails (and every later one if every_later) while step() runs.
    sys._getframe()
    gc.disable()
    _testcapi.set_nomemory(n - 1, 0 if every_later else n)
    try:
        value = step()
    except BaseException as exc:
        _testcapi.remove_mem_hooks()
        gc.enable()
        return False, exc
    _testcapi.remove_mem_hooks()
    gc.enable()
    return True, value


def chain(exc):
    seen, todo = [], [exc]
    while todo:
        item = todo.pop()
        if item is None or any(item is s for s in seen):
            continue
        seen.append(item)
        todo += [item.__context__, item.__cause__]
    return seen


# The interpreted functions that the module calls: the stand-ins and the start-up logger's.
STAND_IN_LOST = re.compile(
    r"<function (accept|reject|interrupt|logging|_identity) at 0x[0-9a-f]+> "
    r"returned NULL without setting an exception"
)


def stand_in_lost(text):
    return STAND_IN_LOST.fullmatch(text) is not None


def chain_fault(exc):
    # Text of a SystemError in the chain that the module is to blame for, or None.
    for item in chain(exc):
        if isinstance(item, SystemError) and not stand_in_lost(str(item)):
            return f"SystemError in chain: {item!r}"
    return None


def describe(value):
    if isinstance(value, BaseException):
        return f"{type(value).__name__}: {value}"
    return repr(value)
"""

# Sweeps the paths that a running module can repeat in one interpreter.
SWEEP = HARNESS + f"NOTE = {NOTE!r}\n" + r"""
import email_validator
from tolvane import email_address as mod
from tolvane.email_address import EmailAddress

VALID = email_validator.ValidatedEmail()
REASON = "".join(["The domain name example.invalid does not exist", "."])


def accept(email, check_deliverability, timeout):
    return VALID


def reject(email, check_deliverability, timeout):
    raise email_validator.EmailNotValidError(REASON)


def interrupt(email, check_deliverability, timeout):
    raise KeyboardInterrupt("stop")


class Named(str):
    pass


EMAIL = "".join(["jane.doe", "@example.com"])
OTHER = "".join(["john.roe", "@example.org"])
BIG = 10**30 + 1
FLOAT = 2.5e20
instance = EmailAddress(EMAIL, 7)
validate = EmailAddress.__dict__["validate"].__func__
stand_in = accept


def reset():
    mod.validate_email = stand_in
    instance.email = EMAIL
    instance.timeout = BIG


def judge_raised(exc, *allowed):
    # Label for an exception: MemoryError, or one that the path raises anyway.
    fault = chain_fault(exc)
    if fault:
        return "FAULT " + fault
    if type(exc) is MemoryError:
        return "memory-error"
    if type(exc) is SystemError and stand_in_lost(str(exc)):
        return "stand-in-lost-exception"
    for exc_type, message in allowed:
        if type(exc) is exc_type and str(exc) == message:
            return "success"
    return "FAULT unexpected " + describe(exc)


def judge_construct(ok, value):
    if not ok:
        return judge_raised(value)
    good = type(value) is EmailAddress and value.email is EMAIL and value.timeout == int(FLOAT)
    return "success" if good else "FAULT wrong object " + describe(value)


def judge_unchanged(exc):
    # After a failed write the stored values are the ones reset() left.
    label = judge_raised(exc)
    if instance.email is not EMAIL or instance.timeout is not BIG:
        return f"FAULT stored values changed by a failed write: {instance.email!r}, {instance.timeout!r}"
    return label


def judge_read(expected):
    def judge(ok, value):
        if not ok:
            return judge_raised(value)
        return "success" if value is expected else "FAULT read " + describe(value)
    return judge


def judge_write_email(ok, value):
    if not ok:
        return judge_unchanged(value)
    return "success" if value is None and instance.email is OTHER else "FAULT wrote " + describe(instance.email)


def judge_write_timeout(ok, value):
    if not ok:
        return judge_unchanged(value)
    stored = instance.timeout
    return "success" if type(stored) is int and stored == int(FLOAT) else "FAULT wrote " + describe(stored)


def judge_reported(value):
    # validate reports an Exception from its guarded block, a MemoryError included, as
    # False with the exception's text.
    if type(value) is tuple and len(value) == 2 and value[0] is False:
        if value[1] == "":
            return "memory-error-reported"
        if stand_in_lost(value[1]):
            return "stand-in-lost-exception"
    return "FAULT result " + describe(value)


def judge_pair(expected):
    def judge(ok, value):
        if not ok:
            return judge_raised(value)
        if type(value) is tuple and value == expected:
            return "success"
        return judge_reported(value)
    return judge


def judge_interrupted(ok, value):
    if ok:
        return judge_reported(value)
    return judge_raised(value, (KeyboardInterrupt, "stop"))


def judge_is_valid(expected):
    def judge(ok, value):
        if not ok:
            return judge_raised(value)
        if value is expected:
            return "success"
        # validate turned an exception inside its guarded block into False.
        return "memory-error-reported" if value is False else "FAULT result " + describe(value)
    return judge


def judge_failure(exc_type, message):
    def judge(ok, value):
        if ok:
            return "FAULT returned " + describe(value)
        return judge_raised(value, (exc_type, message))
    return judge


def judge_rule(ok, value):
    if ok:
        return "FAULT returned " + describe(value)
    label = judge_raised(value, (TypeError, "Argument 'email' has incorrect type (expected str, got Named)"))
    notes = getattr(value, "__notes__", None)
    if label == "success" and notes != [NOTE]:
        # A failure of add_note is ignored: the TypeError stands without the note (the
        # interpreter may have attached the empty list before failing to append to it).
        return "note-dropped" if notes in (None, []) else "FAULT notes " + repr(notes)
    return label


partial = functools.partial
PATHS = {
    "construction": (accept, partial(EmailAddress, EMAIL, FLOAT), judge_construct),
    "email read": (accept, partial(getattr, instance, "email"), judge_read(EMAIL)),
    "email write": (accept, partial(setattr, instance, "email", OTHER), judge_write_email),
    "timeout read": (accept, partial(getattr, instance, "timeout"), judge_read(BIG)),
    "timeout write": (accept, partial(setattr, instance, "timeout", FLOAT), judge_write_timeout),
    "validate accepted": (accept, partial(EmailAddress.validate, EMAIL, FLOAT), judge_pair((True, "Valid"))),
    "validate accepted, keywords": (
        accept, partial(EmailAddress.validate, timeout=FLOAT, email=EMAIL), judge_pair((True, "Valid"))),
    "validate rejected": (reject, partial(EmailAddress.validate, EMAIL), judge_pair((False, REASON.rstrip(".")))),
    "validate interrupted": (interrupt, partial(EmailAddress.validate, EMAIL), judge_interrupted),
    "generic call slot": (
        accept, partial(type(validate).__call__, validate, EMAIL, timeout=5), judge_pair((True, "Valid"))),
    "is_valid accepted": (accept, partial(getattr, instance, "is_valid"), judge_is_valid(True)),
    "is_valid rejected": (reject, partial(getattr, instance, "is_valid"), judge_is_valid(False)),
    "binding count": (
        accept, EmailAddress.validate, judge_failure(TypeError, "validate() takes at least 1 positional argument (0 given)")),
    "binding keyword": (
        accept, partial(EmailAddress.validate, EMAIL, foo=1),
        judge_failure(TypeError, "validate() got an unexpected keyword argument 'foo'")),
    "binding rule": (accept, partial(EmailAddress.validate, Named(EMAIL)), judge_rule),
    "int rule failure": (
        accept, partial(EmailAddress.validate, EMAIL, float("nan")),
        judge_failure(ValueError, "cannot convert float NaN to integer")),
}


def sweep(step, judge, limit=20000):
    labels, faults = {}, []
    n = 0
    while True:
        n += 1
        if n > limit:
            faults.append(f"no end after {limit} allocations")
            break
        done = False
        for every_later in (False, True):
            reset()
            ok, value = under_failure(n, step, every_later)
            label = judge(ok, value)
            labels[label] = labels.get(label, 0) + 1
            if label.startswith("FAULT"):
                faults.append(f"N={n} every_later={every_later}: {label}")
            done = done or (every_later and label == "success")
            del value
            reset()
            after = judge(*under_failure(10**9, step, False))
            if after != "success":
                faults.append(f"N={n} every_later={every_later}: afterwards {after}")
        if done or len(faults) > 20:
            break
    # At the last N nothing failed any more: the path reached the allocations before it.
    return {"reached": n - 1, "labels": labels, "faults": faults}


for name in sys.argv[1:]:
    stand_in, step, judge = PATHS[name]
    reset()
    # Warm-up: lazily made objects and cached trace entries exist before the sweep.
    judge(*under_failure(10**9, step, False))
    judge(*under_failure(10**9, step, False))
    print(json.dumps({"path": name, **sweep(step, judge)}))
"""

PATHS = [
    "construction",
    "email read",
    "email write",
    "timeout read",
    "timeout write",
    "validate accepted",
    "validate accepted, keywords",
    "validate rejected",
    "validate interrupted",
    "generic call slot",
    "is_valid accepted",
    "is_valid rejected",
    "binding count",
    "binding keyword",
    "binding rule",
    "int rule failure",
]

# The labels that show the sweep did inject failures that the path noticed.
INJECTED = {"memory-error", "memory-error-reported", "note-dropped"}


@pytest.fixture(scope="module")
def sweep_reports():
    completed = run_python(SWEEP, args=PATHS, timeout=600).check()
    reports = {}
    for line in completed.stdout.splitlines():
        report = json.loads(line)
        reports[report.pop("path")] = report
    return reports


@pytest.mark.parametrize("path", PATHS)
def test_allocation_failures_end_cleanly(sweep_reports, path):
    report = sweep_reports[path]
    print(f"{path}: {report['reached']} allocations reached, outcomes {report['labels']}")
    assert report["faults"] == []
    assert report["labels"].get("success", 0) >= 1
    if report["reached"]:
        # The failures were noticed: some run ended in an error or a reported one.
        assert INJECTED & set(report["labels"]), report["labels"]


# Runs one step in a forked child per N.  The parent process has imported everything the
# step needs except what the step itself must find fresh.
FORKING = HARNESS + r"""
import shutil, signal, subprocess

# CPython 3.13.0 itself crashes when certain allocations fail: a dict insertion whose
# resize failed leaves the dict broken (type dicts during type creation, the dict of
# interned strings).  A crash counts as the interpreter's only when a debugger shows it
# inside one of the interpreter calls below, entered from the module with nothing but
# constant data.
INTERPRETER_ENTRIES = ("_PyType_FromMetaclass_impl", "PyUnicode_InternFromString", "PyUnicode_InternInPlace")
FRAME = re.compile(r"^#\d+\s+(?:0x[0-9a-f]+ in )?(\S+) \(.*$")


def module_frame(line):
    return "email_address.cpython" in line or "tolvane::" in line


def interpreter_frame(line):
    return re.search(r" at (\./)?(Objects|Python|Include|Modules)/", line) is not None


def crash_inside_interpreter(backtrace):
    # The innermost frames up to the first of the module's must all be the interpreter's
    # and end in one of the entries above.
    frames = [line for line in backtrace.splitlines() if FRAME.match(line)]
    inner = []
    for line in frames:
        if module_frame(line):
            break
        inner.append(line)
    else:
        return None
    if not inner or not all(interpreter_frame(line) for line in inner):
        return None
    names = [FRAME.match(line).group(1) for line in inner]
    return names if names[-1] in INTERPRETER_ENTRIES else None


def in_child(n, every_later, step, debugger=False):
    # step(n, every_later) in a forked child: its report, or a fault if the child crashed
    # or hung.  With debugger, gdb watches the child and a crash's backtrace decides.
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        if debugger:
            os.kill(os.getpid(), signal.SIGSTOP)
        signal.alarm(30)
        try:
            report = step(n, every_later)
        except BaseException as exc:
            report = {"label": "FAULT harness " + describe(exc)}
        os.write(write_end, json.dumps(report).encode())
        os._exit(0)
    os.close(write_end)
    watcher = None
    if debugger:
        os.waitpid(pid, os.WUNTRACED)
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        watcher = subprocess.Popen(
            [shutil.which("gdb"), "-batch", "-nx", "-p", str(pid), "-ex", "handle SIGSTOP nostop noprint nopass",
             "-ex", "handle SIGCONT nostop noprint", "-ex", "continue", "-ex", "bt 60", "-ex", "kill"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env, text=True)
    data = b""
    while chunk := os.read(read_end, 65536):
        data += chunk
    os.close(read_end)
    if watcher:
        backtrace = watcher.communicate(timeout=120)[0]
        try:
            os.waitpid(pid, 0)
        except ChildProcessError:
            pass
        if data:
            return json.loads(data)
        names = crash_inside_interpreter(backtrace)
        if names:
            return {"label": "interpreter-crash", "frames": names}
        return {"label": "FAULT crash: " + " | ".join(l for l in backtrace.splitlines() if FRAME.match(l))[:3000]}
    _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGSEGV and shutil.which("gdb"):
        return in_child(n, every_later, step, debugger=True)
    if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0 or not data:
        return {"label": f"FAULT child ended with status {status:#x}"}
    return json.loads(data)


def fork_sweep(step, limit=20000):
    reports = []
    n = 0
    while n < limit:
        n += 1
        both = [in_child(n, every_later, step) for every_later in (False, True)]
        reports.append(both)
        if both[1]["label"] == "success" or sum(r["label"].startswith("FAULT") for b in reports for r in b) > 20:
            break
    print(json.dumps(reports))
"""

# Start-up runs the module's creation and execution hooks through the interpreter's own
# extension loader functions, as the import system does, but without the import system's
# interpreted code: with every allocation failing, that code can spin for ever on its own.
STARTUP = FORKING + r"""
import _imp, importlib.util
import email_validator, logger, tolvane

NAME = "tolvane.email_address"
module_spec = importlib.util.find_spec(NAME)
assert module_spec is not None and NAME not in sys.modules
modules = sys.modules


def start(n, every_later):
    # Creation and execution, with sys.modules handled as the import system does.
    sys._getframe()
    gc.disable()
    _testcapi.set_nomemory(n - 1, 0 if every_later else n)
    try:
        module = _imp.create_dynamic(module_spec)
        modules[NAME] = module
        _imp.exec_dynamic(module)
    except BaseException as exc:
        _testcapi.remove_mem_hooks()
        gc.enable()
        modules.pop(NAME, None)
        return False, exc
    _testcapi.remove_mem_hooks()
    gc.enable()
    return True, module


def works(module):
    module.validate_email = lambda email, check_deliverability, timeout: email_validator.ValidatedEmail()
    item = module.EmailAddress("jane.doe@example.com", 3)
    return (item.email, item.timeout, item.is_valid, module.EmailAddress.validate("x@y.z")) == (
        "jane.doe@example.com", 3, True, (True, "Valid"))


def step(n, every_later):
    ok, value = start(n, every_later)
    if ok:
        return {"label": "success" if works(value) else "FAULT started module does not work"}
    fault = chain_fault(value)
    if fault:
        return {"label": "FAULT " + fault}
    if type(value) is MemoryError:
        label = "memory-error"
    elif type(value) is SystemError and stand_in_lost(str(value)):
        label = "stand-in-lost-exception"
    else:
        return {"label": "FAULT unexpected " + describe(value)}
    del value
    # A failed start-up leaves nothing behind that stops a later one.
    ok, value = start(10**9, False)
    if not ok:
        return {"label": "FAULT start-up after failure: " + describe(value)}
    return {"label": label if works(value) else "FAULT module started after failure does not work"}


fork_sweep(step)
"""


# The decorator factory makes no closure: the interpreter itself breaks when the
# allocation of a closure fails (a later call of the factory then runs freed code).
FLAT_LOGGER = """
def _identity(target):
    return target


def logging(*args, **kwargs):
    return _identity
"""


def without_segv_reports(env):
    # The interpreter's own crashes are judged from a debugger's backtrace; the sanitizer
    # runtime is not to report them (memory errors it detects are still reported).
    return {name: f"{env[name]}:handle_segv=0" for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS") if name in env}


def test_start_up_under_allocation_failures():
    completed = run_python(STARTUP, logger=FLAT_LOGGER, env=without_segv_reports(os.environ), timeout=900).check()
    reports = json.loads(completed.stdout.splitlines()[-1])
    labels = [report["label"] for pair in reports for report in pair]
    interpreter = [report["frames"] for pair in reports for report in pair if report["label"] == "interpreter-crash"]
    print(f"module start-up: {len(reports) - 1} allocations reached, outcomes {sorted(set(labels))}, "
          f"interpreter crashes {interpreter}")
    assert [label for label in labels if label.startswith("FAULT")] == []
    assert "memory-error" in labels
    assert reports[-1][1]["label"] == "success"


TRACE = FORKING + r"""
from tolvane import email_address as mod
from tolvane.email_address import EmailAddress

MESSAGE = "validate() takes at least 1 positional argument (0 given)"
TRACE_NAME = "tolvane.email_address.EmailAddress.validate"
PREFILL = sys.argv[1] == "prefilled"

if PREFILL:
    # Another entry is cached first, so the cache exists and has room.
    try:
        EmailAddress.__dict__["email"].fget()
    except TypeError:
        pass


def entry_code(exc):
    tb, found = exc.__traceback__, None
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == "src/tolvane/email_address.py":
            found = (code, code.co_name, tb.tb_lineno, tb.tb_frame.f_globals is vars(mod))
        tb = tb.tb_next
    return found


def fail_once():
    try:
        EmailAddress.validate()
    except TypeError as exc:
        return entry_code(exc)
    raise AssertionError("validate() did not fail")


def step(n, every_later):
    ok, value = under_failure(n, EmailAddress.validate, every_later)
    if ok:
        return {"label": "FAULT returned " + describe(value)}
    fault = chain_fault(value)
    if fault:
        return {"label": "FAULT " + fault}
    if type(value) is MemoryError:
        return {"label": "memory-error"}
    if type(value) is not TypeError or str(value) != MESSAGE:
        return {"label": "FAULT unexpected " + describe(value)}
    entry = entry_code(value)
    if entry is None or entry[1:] != (TRACE_NAME, 45, True):
        return {"label": f"FAULT entry {entry!r}"}
    first, second = fail_once(), fail_once()
    if first[0] is not second[0]:
        return {"label": "FAULT the cache does not keep entries after the failure"}
    # The entry is there; whether its code object went into the cache tells whether the
    # cache could take it.
    return {"label": "success" if entry[0] is first[0] else "entry-not-cached"}


fork_sweep(step)
"""


@pytest.mark.parametrize("cache", ["absent", "prefilled"])
def test_uncached_trace_entry_under_allocation_failures(cache):
    completed = run_python(TRACE, args=[cache], timeout=600).check()
    reports = json.loads(completed.stdout.splitlines()[-1])
    labels = [report["label"] for pair in reports for report in pair]
    print(f"trace entry, cache {cache}: {len(reports) - 1} allocations reached, outcomes {sorted(set(labels))}")
    assert [label for label in labels if label.startswith("FAULT")] == []
    assert "memory-error" in labels
    assert reports[-1][1]["label"] == "success"
    if cache == "absent":
        # The allocation of the cache itself failed at some N: the entry was still added.
        assert "entry-not-cached" in labels
    else:
        assert "entry-not-cached" not in labels
