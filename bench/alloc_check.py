"""Allocation check of the native EmailAddress: no binding path keeps memory beyond its result.

Every path (each of the seven methods, called positionally and by keyword, succeeding and
failing the common ways) is called many times while what it returns is kept alive in a
preallocated list.  The blocks that ``sys.getallocatedblocks()`` counts after the calls,
minus those before, is what the calls keep; a run of twice as many calls, less the first
run, gives what one call keeps.

The result objects of a call are the objects reachable from what it returns, or from the
exception it raises, that the call itself created: the new instance, the result tuple, a
message str, the exception with its arguments, notes and traceback entries (a traceback
object, its frame and the frame's function object each).  Objects shared by every call,
such as the module's constants or the code objects of the trace entries, count once over
all calls, which is nothing per call.  A path passes when what it keeps per call equals
its result objects; anything more is memory the call allocated and never released.

The same paths of the pure-Python class run as a control of the counting.

    ./dev bench --alloc       or      python -P bench/alloc_check.py
"""

import gc
import os
import sys
import types

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
if BENCH_DIR not in sys.path:
    sys.path.insert(0, BENCH_DIR)

import harness  # noqa: E402

CALLS = 2000
TOLERANCE = 0.02

# Path: (method, label, code, stand-in, expected result objects for a successful call or
# None for a call that must raise).  In ``code``, C is the class, o an instance, the other
# names are the method objects as the class holds them.
PATHS = [
    ("__init__", "C(addr, t)", "C(addr, t)", None, 1),
    ("__init__", "C(email=addr, timeout=t)", "C(email=addr, timeout=t)", None, 1),
    ("__init__", "C(addr)", "C(addr)", None, 1),
    ("__init__", "C(addr, 2.5)", "C(addr, 2.5)", None, 1),
    ("__init__", "init(o, addr, t)", "init(o, addr, t)", None, 0),
    ("__init__", "init(self=o, email=addr, timeout=t)", "init(self=o, email=addr, timeout=t)", None, 0),
    ("__init__", "C(addr, None)", "C(addr, None)", None, None),
    ("__init__", "C()", "C()", None, None),
    ("__init__", "C(addr, t, 1)", "C(addr, t, 1)", None, None),
    ("__init__", "C(addr, foo=1)", "C(addr, foo=1)", None, None),
    ("email getter", "o.email", "o.email", None, 0),
    ("email getter", "fget(o)", "email_get(o)", None, 0),
    ("email getter", "fget(self=o)", "email_get(self=o)", None, 0),
    ("email getter", "fget()", "email_get()", None, None),
    ("email getter", "fget(o, self=o)", "email_get(o, self=o)", None, None),
    ("email getter", "slot holds 5", "bad.email", None, None),
    ("email setter", "o.email = addr", "o.email = addr", None, 0),
    ("email setter", "fset(o, addr)", "email_set(o, addr)", None, 0),
    ("email setter", "fset(self=o, email=addr)", "email_set(self=o, email=addr)", None, 0),
    ("email setter", "o.email = None", "o.email = None", None, None),
    ("email setter", "o.email = StrSub", "o.email = sub", None, None),
    ("email setter", "fset(o)", "email_set(o)", None, None),
    ("validate", "validate(addr), valid", "C.validate(addr)", "accept", 1),
    ("validate", "validate(addr, t), valid", "C.validate(addr, t)", "accept", 1),
    ("validate", "validate(email=, timeout=), valid", "C.validate(email=addr, timeout=t)", "accept", 1),
    ("validate", "validate(addr, 2.5), valid", "C.validate(addr, 2.5)", "accept", 1),
    ("validate", "generic call slot, valid", "call(validate, addr, timeout=t)", "accept", 1),
    ("validate", "validate(addr), not valid", "C.validate(addr)", "reject", 2),
    ("validate", "validate(email=, timeout=), not valid", "C.validate(email=addr, timeout=t)", "reject", 2),
    ("validate", "validate(None)", "C.validate(None)", "accept", None),
    ("validate", "validate(addr, 'x')", "C.validate(addr, 'x')", "accept", None),
    ("validate", "validate()", "C.validate()", "accept", None),
    ("validate", "validate(addr, t, 1)", "C.validate(addr, t, 1)", "accept", None),
    ("validate", "validate(addr, email=addr)", "C.validate(addr, email=addr)", "accept", None),
    ("validate", "validate(addr, foo=1)", "C.validate(addr, foo=1)", "accept", None),
    ("timeout getter", "o.timeout", "o.timeout", None, 0),
    ("timeout getter", "fget(o)", "timeout_get(o)", None, 0),
    ("timeout getter", "fget(self=o)", "timeout_get(self=o)", None, 0),
    ("timeout getter", "fget()", "timeout_get()", None, None),
    ("timeout setter", "o.timeout = t", "o.timeout = t", None, 0),
    ("timeout setter", "o.timeout = 2.5", "o.timeout = 2.5", None, 0),
    ("timeout setter", "fset(o, t)", "timeout_set(o, t)", None, 0),
    ("timeout setter", "fset(self=o, value=t)", "timeout_set(self=o, value=t)", None, 0),
    ("timeout setter", "o.timeout = 'x'", "o.timeout = 'x'", None, None),
    ("timeout setter", "o.timeout = None", "o.timeout = None", None, None),
    ("is_valid", "o.is_valid, valid", "o.is_valid", "accept", 0),
    ("is_valid", "o.is_valid, not valid", "o.is_valid", "reject", 0),
    ("is_valid", "fget(o)", "is_valid_get(o)", "accept", 0),
    ("is_valid", "fget(self=o)", "is_valid_get(self=o)", "accept", 0),
    ("is_valid", "fget()", "is_valid_get()", "accept", None),
]


class StrSub(str):
    pass


_NO_EXCEPTION = object()


def _namespace(cls):
    instance = cls(harness.ADDRESS, harness.TIMEOUT)
    bad = cls(harness.ADDRESS, harness.TIMEOUT)
    bad._EmailAddress__email = 5
    return {
        "C": cls,
        "o": instance,
        "bad": bad,
        "addr": harness.ADDRESS,
        "t": harness.TIMEOUT,
        "sub": StrSub(harness.ADDRESS),
        "init": cls.__dict__["__init__"],
        "email_get": cls.email.fget,
        "email_set": cls.email.fset,
        "validate": cls.validate,
        "timeout_get": cls.timeout.fget,
        "timeout_set": cls.timeout.fset,
        "is_valid_get": cls.is_valid.fget,
        "call": lambda function, *args, **kwargs: type(function).__call__(function, *args, **kwargs),
        "NO_EXCEPTION": _NO_EXCEPTION,
    }


def _make_call(code, expected, namespace):
    """A function that makes the call once and returns its result or the exception it raised."""
    is_statement = " = " in code
    if expected is None:
        source = (
            f"def _path():\n    try:\n        {code}\n    except Exception as exc:\n        return exc\n"
            "    return NO_EXCEPTION\n"
        )
    elif is_statement:
        source = f"def _path():\n    {code}\n"
    else:
        source = f"def _path():\n    return {code}\n"
    scope = dict(namespace)
    exec(compile(source, f"<alloc {code}>", "exec"), scope)
    return scope["_path"]


def _fill(keep, call):
    for index in range(len(keep)):
        keep[index] = call()


def _is_immortal(obj):
    return sys.getrefcount(obj) >= 1 << 30


def _blocks_of(obj):
    """Blocks of the allocator that one object occupies."""
    if type(obj) is list:
        return 1 + (sys.getsizeof(obj) > sys.getsizeof([]))
    if type(obj) is dict:
        return 1 + (len(obj) > 0)
    return 1


def result_blocks(results, preexisting):
    """Blocks of the objects reachable from ``results`` that did not exist before the calls.

    A frame's caller is not followed: the frames that a traceback holds are each reached
    through their own entry, and the caller chain beyond them is no part of the result.
    """
    seen = set()
    stack = list(results)
    blocks = 0
    while stack:
        obj = stack.pop()
        key = id(obj)
        if key in seen or key in preexisting or _is_immortal(obj):
            continue
        seen.add(key)
        blocks += _blocks_of(obj)
        referents = gc.get_referents(obj)
        if isinstance(obj, types.FrameType):
            referents = [r for r in referents if not isinstance(r, types.FrameType)]
        stack.extend(referents)
    return blocks


def _kept_and_result(call, calls):
    keep = [None] * calls
    snapshot = gc.get_objects()
    preexisting = {id(obj) for obj in snapshot}
    preexisting.add(id(snapshot))
    before = sys.getallocatedblocks()
    _fill(keep, call)
    after = sys.getallocatedblocks()
    return after - before, result_blocks(keep, preexisting), keep


def measure(call, calls=CALLS):
    """(kept blocks per call, result blocks per call, one result) for ``call``.

    Runs of ``calls`` and of twice as many calls are compared, so that what happens once
    per run (a free list refilled, the caller's frame made into an object) drops out.
    """
    # A full collection empties the free lists; the warm-up calls bring them back to the
    # state that the measured calls keep them in.
    gc.collect()
    warm = [None] * calls
    _fill(warm, call)
    was_enabled = gc.isenabled()
    gc.disable()
    kept_lists = [warm]
    try:
        kept_once, result_once, once = _kept_and_result(call, calls)
        kept_lists.append(once)
        kept_twice, result_twice, twice = _kept_and_result(call, 2 * calls)
        kept_lists.append(twice)
        first = once[0]
    finally:
        # Results of failing calls reach the lists that hold them through their frames;
        # emptying the lists breaks those cycles.
        for kept in kept_lists:
            kept.clear()
        if was_enabled:
            gc.enable()
    return (kept_twice - kept_once) / calls, (result_twice - result_once) / calls, first


def run_checks(calls=CALLS):
    results = []
    for method, label, code, stand_in, expected in PATHS:
        entry = {"method": method, "path": label, "expected_result_blocks": expected}
        for side, cls in (("ext", harness.ExtEmailAddress), ("py", harness.PyEmailAddress)):
            harness.bind_validate_email(stand_in or "accept")
            kept, result, first = measure(_make_call(code, expected, _namespace(cls)), calls)
            problems = []
            if expected is None:
                if first is _NO_EXCEPTION:
                    problems.append("raised nothing")
                outcome = type(first).__name__
            else:
                outcome = "returned " + type(first).__name__
                if abs(result - expected) > TOLERANCE:
                    problems.append(f"result objects {result:.2f}, expected {expected}")
            extra = kept - result
            if abs(extra) > TOLERANCE:
                problems.append(f"keeps {extra:+.2f} blocks per call beyond its result")
            entry[side] = {
                "kept_per_call": kept,
                "result_per_call": result,
                "extra_per_call": extra,
                "outcome": outcome,
                "problems": problems,
            }
        entry["ok"] = not entry["ext"]["problems"]
        results.append(entry)
    return results


def _shown(value):
    """``value`` rounded for the table, without a sign on zero."""
    return round(value, 2) + 0.0


def format_results(results):
    header = (
        f"{'method':<15}{'path':<38}{'outcome':<22}{'kept':>7}{'result':>8}{'extra':>8}"
        f"   {'py kept':>8}{'result':>8}{'extra':>8}  verdict"
    )
    lines = [
        f"allocation check: blocks kept per call (runs of {CALLS} and {2 * CALLS} calls, results kept alive)",
        "(result: blocks of the objects the call created and returned or raised; extra = kept - result)",
        header,
        "-" * len(header),
    ]
    for entry in results:
        ext, py = entry["ext"], entry["py"]
        verdict = "ok" if entry["ok"] else "FAIL: " + "; ".join(ext["problems"])
        if py["problems"]:
            verdict += "  (py control: " + "; ".join(py["problems"]) + ")"
        lines.append(
            f"{entry['method']:<15}{entry['path']:<38}{ext['outcome']:<22}"
            f"{_shown(ext['kept_per_call']):>7.2f}{_shown(ext['result_per_call']):>8.2f}"
            f"{_shown(ext['extra_per_call']):>8.2f}"
            f"   {_shown(py['kept_per_call']):>8.2f}{_shown(py['result_per_call']):>8.2f}"
            f"{_shown(py['extra_per_call']):>8.2f}"
            f"  {verdict}"
        )
    failed = sum(not entry["ok"] for entry in results)
    lines.append(f"{len(results) - failed} of {len(results)} paths keep nothing beyond their result objects")
    return "\n".join(lines)


def main():
    results = run_checks()
    print(format_results(results))
    return 0 if all(entry["ok"] for entry in results) else 1


if __name__ == "__main__":
    sys.exit(main())
