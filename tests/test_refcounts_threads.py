"""Reference counts of arguments across calls, and calls from many threads at once.

Every object handed to a method (positional and keyword values, keyword names, the
objects the stand-ins return) must have the same reference count after the call as before,
on success and on every failure path.  Each case runs its call several times, so that a
single missing or extra release shows as a difference of several.  The objects are made at
run time (no interned strs, no small ints), so their counts are real.
"""

from __future__ import annotations

import gc
import sys
import threading

import email_validator
import pytest

from doubles import IntRaises, IntSub, OwnHash, RaisingEq, StrSubclass, call_slot, vectorcall
from support import method_object
from tolvane import email_address
from tolvane.email_address import EmailAddress

REPEATS = 3


def fresh(text):
    return "".join(["", text, ""])[:]


class Key:
    """A dict key that is not a str."""


class BadStr(Exception):
    def __str__(self):
        raise RuntimeError("no text")


VALID = email_validator.ValidatedEmail()
stand_in_result = {"value": VALID}


def stand_in(email, check_deliverability, timeout):
    result = stand_in_result["value"]
    if isinstance(result, BaseException):
        # The same instance is raised every time: without the traceback of its last
        # raise, which holds the frames of earlier calls.
        raise result.with_traceback(None)
    return result


@pytest.fixture(autouse=True)
def standing_in(monkeypatch):
    monkeypatch.setattr(email_address, "validate_email", stand_in)
    stand_in_result["value"] = VALID


def run_case(call, outcome):
    """Run ``call`` and check its outcome: an exception type, or a predicate on the result."""
    if isinstance(outcome, type) and issubclass(outcome, BaseException):
        with pytest.raises(outcome):
            call()
    else:
        assert outcome(call())


def counts(objects):
    return [sys.getrefcount(item) for item in objects]


def assert_counts_unchanged(call, outcome, watched):
    """Run the call REPEATS times after a warm-up (which makes lazily made objects and
    cached trace entries); the watched objects' counts must not move."""
    run_case(call, outcome)
    gc.collect()
    before = counts(watched)
    for _ in range(REPEATS):
        run_case(call, outcome)
    gc.collect()
    assert counts(watched) == before


def build_case(name):
    """The call of a case, the outcome it must have and the objects to watch."""
    email, other = fresh("jane.doe@example.com"), fresh("john.roe@example.org")
    big, huge_float = 10**40 + 3, 1.5e30
    instance = EmailAddress(fresh("held@example.com"), 10**30)
    validate = method_object("validate")
    ok_pair = lambda result: result == (True, "Valid")  # noqa: E731
    cases = {
        "validate by position": (lambda: validate(email, big), ok_pair, [email, big]),
        "validate, float time-out": (lambda: validate(email, huge_float), ok_pair, [email, huge_float]),
        "validate by keyword": (
            lambda: validate(**{fresh("email"): email, fresh("timeout"): big}),
            ok_pair,
            [email, big],
        ),
        "validate, str-subclass keyword": (lambda: validate(**{StrSubclass("email"): email}), ok_pair, [email]),
        "validate through the generic call slot": (
            lambda: type(validate).__call__(validate, email, timeout=big),
            ok_pair,
            [email, big],
        ),
        "validate, repeated keyword refused": (
            lambda: validate(**{"email": other, OwnHash("email"): email}),
            TypeError,
            [email, other],
        ),
        "constructor": (lambda: EmailAddress(email, big), lambda r: r.email is email, [email, big]),
        "email setter": (lambda: method_object("email.fset")(instance, email), lambda r: r is None, [email, instance]),
        "timeout setter, int subclass": (
            lambda: method_object("timeout.fset")(instance, IntSub(10**25)),
            lambda r: r is None,
            [instance],
        ),
        "email getter": (lambda: method_object("email.fget")(instance), lambda r: type(r) is str, [instance]),
        "is_valid": (lambda: instance.is_valid, lambda r: r is True, [instance]),
        "count error": (lambda: validate(), TypeError, []),
        "too many positional": (lambda: validate(email, big, other), TypeError, [email, big, other]),
        "unexpected keyword": (lambda: validate(email, **{fresh("foo"): big}), TypeError, [email, big]),
        "multiple values": (lambda: validate(email, **{fresh("email"): other}), TypeError, [email, other]),
        "non-str key through the generic call slot": (
            lambda: call_slot(validate, (email,), {Key(): 5}),
            TypeError,
            [email],
        ),
        "non-str name in a raw vector call": (
            lambda: vectorcall(validate, [email, big], (Key(),)),
            TypeError,
            [email, big],
        ),
        "keyword name whose equality raises": (
            lambda: validate(email, **{RaisingEq("zzz"): big}),
            LookupError,
            [email, big],
        ),
        "int rule rejects a list": (lambda: validate(email, [big]), TypeError, [email]),
        "int conversion raises": (lambda: validate(email, IntRaises()), ArithmeticError, [email]),
        "str rule rejects a subclass": (lambda: validate(StrSubclass(email), big), TypeError, [email, big]),
        "str rule rejects an int, after conversion": (lambda: validate(big, huge_float), TypeError, [big, huge_float]),
        "constructor, email setter rejects None": (lambda: EmailAddress(None, big), TypeError, [big]),
        "empty slot": (lambda: EmailAddress.__new__(EmailAddress).is_valid, AttributeError, []),
    }
    return cases[name]


BINDING_CASES = [
    "validate by position",
    "validate, float time-out",
    "validate by keyword",
    "validate, str-subclass keyword",
    "validate through the generic call slot",
    "validate, repeated keyword refused",
    "constructor",
    "email setter",
    "timeout setter, int subclass",
    "email getter",
    "is_valid",
    "count error",
    "too many positional",
    "unexpected keyword",
    "multiple values",
    "non-str key through the generic call slot",
    "non-str name in a raw vector call",
    "keyword name whose equality raises",
    "int rule rejects a list",
    "int conversion raises",
    "str rule rejects a subclass",
    "str rule rejects an int, after conversion",
    "constructor, email setter rejects None",
    "empty slot",
]


@pytest.mark.parametrize("name", BINDING_CASES)
def test_argument_reference_counts_unchanged(name):
    call, outcome, watched = build_case(name)
    assert_counts_unchanged(call, outcome, watched)


class NotValidated:
    pass


def text_returner(message):
    return fresh("not an exception")


BODY_CASES = [
    # (what validate_email does, rebinding of EmailNotValidError or None, expected result or exception)
    ("returns another object", NotValidated(), None, (False, "Email is not valid")),
    (
        "raises an Exception",
        email_validator.EmailNotValidError(fresh("The domain name is bad.")),
        None,
        (False, "The domain name is bad"),
    ),
    ("raises KeyboardInterrupt", KeyboardInterrupt(fresh("stop")), None, KeyboardInterrupt),
    ("raises an exception whose text fails", BadStr(), None, RuntimeError),
    (
        "EmailNotValidError returns a str",
        NotValidated(),
        text_returner,
        (False, "raise: exception class must be a subclass of BaseException"),
    ),
]


@pytest.mark.parametrize("what, result, error_class, expected", BODY_CASES, ids=[c[0] for c in BODY_CASES])
def test_validate_body_reference_counts_unchanged(monkeypatch, what, result, error_class, expected):
    if error_class is not None:
        monkeypatch.setattr(email_address, "EmailNotValidError", error_class)
    stand_in_result["value"] = result
    email, timeout = fresh("jane.doe@example.com"), 10**40 + 1
    validate = method_object("validate")
    outcome = expected if isinstance(expected, type) else (lambda r: r == expected)
    assert_counts_unchanged(lambda: validate(email, timeout), outcome, [email, timeout, result])


class Triple:
    """A stand-in for EmailAddress whose validate returns what the test chose."""

    returned = None

    @staticmethod
    def validate(email, timeout):
        return Triple.returned


UNPACKED = [
    ("three-item tuple", lambda items: tuple(items), ValueError),
    ("one-item list", lambda items: items[:1], ValueError),
    ("two-item list", lambda items: items[:2], "first item"),
    ("two-item generator", lambda items: (item for item in items[:2]), "first item"),
    ("three-item generator", lambda items: (item for item in items), ValueError),
    ("non-iterable", lambda items: NotValidated(), TypeError),
]


@pytest.mark.parametrize("what, make, outcome", UNPACKED, ids=[c[0] for c in UNPACKED])
def test_is_valid_unpacking_reference_counts_unchanged(monkeypatch, what, make, outcome):
    getter = method_object("is_valid.fget")
    monkeypatch.setattr(email_address, "EmailAddress", Triple)
    instance = EmailAddress(fresh("held@example.com"), 10**30)
    items = [fresh("status"), fresh("message"), fresh("extra")]

    def call():
        Triple.returned = make(items)
        try:
            return getter(instance)
        finally:
            Triple.returned = None

    check = (lambda result: result is items[0]) if outcome == "first item" else outcome
    assert_counts_unchanged(call, check, [instance, *items])


def accept(email, check_deliverability, timeout):
    return VALID


def reject(email, check_deliverability, timeout):
    raise email_validator.EmailNotValidError("stand-in reject.")


def refuse(email, check_deliverability, timeout):
    raise ValueError("stand-in refuse...")


THREAD_STAND_INS = [accept, reject, refuse]
THREAD_RESULTS = {(True, "Valid"), (False, "stand-in reject"), (False, "stand-in refuse")}
THREAD_EMAILS = ["".join([name, "@example.com"]) for name in ("a", "bb", "ccc", "dddd")]
THREAD_TIMEOUTS = [10**30 + 1, 2.5, True, 7, 10**25 * 1.0]
THREAD_ROUNDS = 1500
THREAD_COUNT = 8


@pytest.fixture
def short_switch_interval():
    """Threads switch as often as the interpreter lets them, so that calls interleave."""
    saved = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(saved)


def test_threads_call_while_validate_email_is_rebound(short_switch_interval):
    emails, timeouts = THREAD_EMAILS, THREAD_TIMEOUTS
    stored_timeouts = {int(value) for value in timeouts}
    shared = EmailAddress(emails[0], 3)
    stop = threading.Event()
    errors, seen = [], {"validate": set(), "is_valid": set()}

    def rebinder():
        index = 0
        while not stop.is_set():
            email_address.validate_email = THREAD_STAND_INS[index % 3]
            index += 1

    def worker(seed):
        own = EmailAddress(emails[seed % 4], seed)
        try:
            for step in range(THREAD_ROUNDS):
                result = EmailAddress.validate(emails[step % 4], timeouts[step % 5])
                assert result in THREAD_RESULTS, result
                seen["validate"].add(result)
                flag = own.is_valid
                assert flag is True or flag is False, flag
                seen["is_valid"].add(flag)
                assert shared.is_valid in (True, False)
                shared.email = emails[(step + seed) % 4]
                shared.timeout = timeouts[(step + seed) % 5]
                assert shared.email in emails, shared.email
                value = shared.timeout
                assert type(value) is int and value in stored_timeouts, value
                shared.__init__(emails[step % 4], timeouts[seed % 5])
                assert own.email == emails[seed % 4] and own.timeout == seed
        except BaseException as exc:
            errors.append(repr(exc))

    rebinding = threading.Thread(target=rebinder)
    rebinding.start()
    workers = [threading.Thread(target=worker, args=(seed,)) for seed in range(THREAD_COUNT)]
    for thread in workers:
        thread.start()
    for thread in workers:
        thread.join()
    stop.set()
    rebinding.join()
    assert errors == []
    # Every stand-in's result turned up, so the rebinding really raced with the calls.
    assert seen == {"validate": THREAD_RESULTS, "is_valid": {False, True}}
