"""Sweeps allocation failures over the paths that a running module can repeat in one
interpreter: each argument names a path of PATHS, and for each a JSON line reports how far
the sweep reached, the outcomes it saw and the faults it found."""

import functools
import gc
import json
import sys
import weakref

import email_validator

from allocation_failures import chain_fault, describe, stand_in_lost, under_failure
from doubles import CompareError, StrSubclass
from support import SUBCLASS_NOTE as NOTE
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


# The exceptions that WatchedEq's comparisons raised, held weakly: a failed call must free
# the exception it was carrying whatever failure ends it.
raised_by_comparisons = weakref.WeakSet()


class WatchedEq(str):
    """A keyword name whose comparison raises a CompareError that the sweep watches."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        error = CompareError("cannot compare")
        raised_by_comparisons.add(error)
        raise error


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
    label = judge_raised(value, (TypeError, "Argument 'email' has incorrect type (expected str, got StrSubclass)"))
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
        accept,
        partial(EmailAddress.validate, timeout=FLOAT, email=EMAIL),
        judge_pair((True, "Valid")),
    ),
    "validate rejected": (reject, partial(EmailAddress.validate, EMAIL), judge_pair((False, REASON.rstrip(".")))),
    "validate interrupted": (interrupt, partial(EmailAddress.validate, EMAIL), judge_interrupted),
    "generic call slot": (
        accept,
        partial(type(validate).__call__, validate, EMAIL, timeout=5),
        judge_pair((True, "Valid")),
    ),
    "is_valid accepted": (accept, partial(getattr, instance, "is_valid"), judge_is_valid(True)),
    "is_valid rejected": (reject, partial(getattr, instance, "is_valid"), judge_is_valid(False)),
    "binding count": (
        accept,
        EmailAddress.validate,
        judge_failure(TypeError, "validate() takes at least 1 positional argument (0 given)"),
    ),
    "binding keyword": (
        accept,
        partial(EmailAddress.validate, EMAIL, foo=1),
        judge_failure(TypeError, "validate() got an unexpected keyword argument 'foo'"),
    ),
    "binding rule": (accept, partial(EmailAddress.validate, StrSubclass(EMAIL)), judge_rule),
    "binding keyword comparison": (
        accept,
        partial(EmailAddress.validate, EMAIL, **{WatchedEq("timeout"): 1}),
        judge_failure(CompareError, "cannot compare"),
    ),
    "int rule failure": (
        accept,
        partial(EmailAddress.validate, EMAIL, float("nan")),
        judge_failure(ValueError, "cannot convert float NaN to integer"),
    ),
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
            if raised_by_comparisons:
                gc.collect()
            if raised_by_comparisons:
                faults.append(f"N={n} every_later={every_later}: an exception outlived the failed call")
                raised_by_comparisons.clear()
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
