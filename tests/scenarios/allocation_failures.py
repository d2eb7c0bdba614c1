"""Runs a step while the N-th allocation fails (and, if asked, every later one), judges
the exceptions that come out, and sweeps N in forked children where a step needs state
that only a new process has.  Imported by the allocation-failure scenarios.

Steps are C-level callables (functools.partial of the call under test), so that between
the harness and the module there is no interpreted frame whose unwinding could lose an
exception on the interpreter's side; the harness's own frame object exists before the
allocator fails.  The stand-ins for validate_email are interpreted functions: when the
interpreter loses an exception while unwinding one of them, the module receives NULL
without an exception from it and the interpreter names the stand-in in its SystemError.
"""

import _testcapi
import gc
import json
import os
import re
import shutil
import signal
import subprocess
import sys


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
            [
                shutil.which("gdb"),
                "-batch",
                "-nx",
                "-p",
                str(pid),
                "-ex",
                "handle SIGSTOP nostop noprint nopass",
                "-ex",
                "handle SIGCONT nostop noprint",
                "-ex",
                "continue",
                "-ex",
                "bt 60",
                "-ex",
                "kill",
            ],
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            stdin=subprocess.DEVNULL,
            env=env,
            text=True,
        )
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
        frames = " | ".join(line for line in backtrace.splitlines() if FRAME.match(line))
        return {"label": "FAULT crash: " + frames[:3000]}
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
