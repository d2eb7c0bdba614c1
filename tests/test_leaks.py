"""Every public path, succeeding and failing, run many times in a fresh interpreter (where
no other test's threads allocate meanwhile; tests/scenarios/leak_measure.py): the
number of allocated memory blocks must not grow, and neither may the reference counts of
the long-lived objects the paths touch (the instances, the class, the method objects, the
module namespace, ...), so that a reference leaked on any path shows up.

The arguments are made afresh for every call, so that a leaked reference to one keeps a
block alive.  A real per-call leak grows a count by at least one per call, so 10000 calls
exceed the slack allowed for caches and free lists (a tenth of that, since pickling alone
was seen to leave up to 140 blocks of caches behind) by far.
"""

import pytest

from support import OVERRIDE_LOGGER, run_scenario_report

# The first test measures every path in one child, a few seconds on a quiet machine.
pytestmark = pytest.mark.timeout(30)

RUNS = 10000
SLACK = RUNS // 10

# (id, set-up run once before the loop, statement run in the loop, the exception it
# raises or None); the names they use are tests/scenarios/leak_measure.py's.
PATHS = [
    # constructor
    ("construct", "", "EmailAddress(e(), n())", None),
    ("construct-default-timeout", "", "EmailAddress(e())", None),
    ("construct-keywords", "", "EmailAddress(timeout=n(), email=e())", None),
    ("construct-float-timeout", "", "EmailAddress(e(), f())", None),
    ("construct-index-timeout", "", "EmailAddress(e(), IndexOnly(7))", None),
    # A conversion that gives a new int, which the call must release.
    ("construct-converted-timeout", "", "EmailAddress(e(), IntOnly(n()))", None),
    ("construct-converted-timeout-keyword", "", "EmailAddress(e(), timeout=IndexOnly(n()))", None),
    ("construct-no-arguments", "", "EmailAddress()", "TypeError"),
    ("construct-none-timeout", "", "EmailAddress(e(), None)", "TypeError"),
    ("construct-nan-timeout", "", "EmailAddress(e(), NAN + zero)", "ValueError"),
    ("construct-complex-timeout", "", "EmailAddress(e(), 1j + zero)", "TypeError"),
    ("construct-subclass-email", "", "EmailAddress(StrSubclass(e()))", "TypeError"),
    ("construct-too-many", "", "EmailAddress(e(), n(), n(), n())", "TypeError"),
    ("construct-unexpected-keyword", "", "EmailAddress(e(), bogus=n())", "TypeError"),
    ("construct-multiple-values", "", "EmailAddress(e(), email=e())", "TypeError"),
    ("construct-setter-write-fails", "", "Hooked(e(), n())", "RuntimeError"),
    ("construct-again", "", "init(inst, e(), n())", None),
    # properties
    ("email-get", "", "inst.email", None),
    ("email-get-empty-slot", "", "empty.email", "AttributeError"),
    ("email-get-wrong-slot-value", "", "bad.email", "TypeError"),
    ("email-get-none", "", "no_email.email", None),
    ("email-get-self-keyword", "", "email_get(self=inst)", None),
    ("email-get-no-argument", "", "email_get()", "TypeError"),
    ("email-get-self-twice", "", "email_get(inst, self=inst)", "TypeError"),
    ("email-set", "", "inst.email = e()", None),
    ("email-set-none", "", "inst.email = None", "TypeError"),
    ("email-set-subclass", "", "inst.email = StrSubclass(e())", "TypeError"),
    ("email-set-missing", "", "email_set(inst)", "TypeError"),
    ("timeout-get", "", "inst.timeout", None),
    ("timeout-get-empty-slot", "", "empty.timeout", "AttributeError"),
    ("timeout-set", "", "inst.timeout = n()", None),
    ("timeout-set-float", "", "inst.timeout = f()", None),
    ("timeout-set-index", "", "inst.timeout = IndexOnly(7)", None),
    ("timeout-set-converted", "", "inst.timeout = IntOnly(n())", None),
    ("timeout-set-str", "", "inst.timeout = e()", "TypeError"),
    ("timeout-set-nan", "", "inst.timeout = NAN + zero", "ValueError"),
    ("timeout-set-keyword", "", "timeout_set(inst, value=n())", None),
    # validate: outcomes
    ("validate-valid", "behaviour['result'] = VALIDATED", "validate(e())", None),
    ("validate-invalid", "", "validate(e(), n())", None),
    ("validate-dependency-raises", "behaviour['raise'] = lambda: ValueError(e() + '.')", "validate(e())", None),
    ("validate-interrupt", "behaviour['raise'] = KeyboardInterrupt", "validate(e())", "KeyboardInterrupt"),
    ("validate-str-raises", "behaviour['raise'] = NoStr", "validate(e())", "LookupError"),
    ("validate-name-missing", "del mod.validate_email", "validate(e())", None),
    ("validate-class-name-missing", "del mod.ValidatedEmail", "validate(e())", None),
    ("validate-instance-check-raises", "mod.ValidatedEmail = Never('V', (), {})", "validate(e())", None),
    ("validate-raise-of-string", "mod.EmailNotValidError = lambda text: e()", "validate(e())", None),
    ("validate-raise-of-class", "mod.EmailNotValidError = lambda text: NoArg", "validate(e())", None),
    (
        "validate-raise-of-class-making-no-instance",
        "mod.EmailNotValidError = lambda text: Weird",
        "validate(e())",
        None,
    ),
    (
        "validate-real-dependency-valid",
        "mod.validate_email = ORIGINAL['validate_email']; email_validator.TEST_ENVIRONMENT = True",
        "validate('jane.doe@example.com', n())",
        None,
    ),
    (
        "validate-real-dependency-invalid",
        "mod.validate_email = ORIGINAL['validate_email']; email_validator.TEST_ENVIRONMENT = True",
        "validate('no-at-sign' + suffix)",
        None,
    ),
    # validate: binding
    ("validate-keywords", "", "validate(email=e(), timeout=n())", None),
    ("validate-float-timeout", "", "validate(e(), f())", None),
    ("validate-converted-timeout", "", "validate(e(), IntOnly(n()))", None),
    ("validate-converted-timeout-fails", "", "validate(None, IntOnly(n()))", "TypeError"),
    ("validate-no-argument", "", "validate()", "TypeError"),
    ("validate-too-many", "", "validate(e(), n(), n())", "TypeError"),
    ("validate-too-many-with-keyword", "", "validate(e(), n(), n(), foo=n())", "TypeError"),
    ("validate-multiple-values", "", "validate(e(), email=e())", "TypeError"),
    ("validate-unexpected-keyword", "", "validate(e(), foo=n())", "TypeError"),
    ("validate-none", "", "validate(None)", "TypeError"),
    ("validate-subclass", "", "validate(StrSubclass(e()))", "TypeError"),
    ("validate-str-timeout", "", "validate(e(), e())", "TypeError"),
    ("validate-complex-timeout", "", "validate(e(), 1j + zero)", "TypeError"),
    ("validate-subclass-keyword", "", "validate(**{StrSubclass('email'): e()})", None),
    ("validate-subclass-keyword-unmatched", "", "validate(e(), **{StrSubclass('other'): e()})", "TypeError"),
    ("validate-subclass-keyword-raises", "", "validate(e(), **{RaisingEq('timeout'): n()})", "CompareError"),
    ("validate-names-not-strings", "", "bad_names_call()", "TypeError"),
    ("generic-call", "", "call(validate, e(), timeout=n())", None),
    ("generic-call-positional", "", "call(validate, e())", None),
    ("generic-call-empty-dict", "", "call(email_get, **{})", "TypeError"),
    ("generic-call-non-str-key", "", "call(validate, e(), **{n(): e()})", "TypeError"),
    ("generic-call-subclass-key-raises", "", "call(validate, e(), **{RaisingEq('timeout'): n()})", "CompareError"),
    ("generic-call-rule-fails", "", "call(validate, None, timeout=n())", "TypeError"),
    ("generic-call-count-fails", "", "call(validate, e(), n(), n(), timeout=n())", "TypeError"),
    # is_valid
    ("is-valid-true", "behaviour['result'] = VALIDATED", "inst.is_valid", None),
    ("is-valid-false", "", "inst.is_valid", None),
    ("is-valid-email-slot-none", "", "no_email.is_valid", "TypeError"),
    ("is-valid-empty-slot", "", "empty.is_valid", "AttributeError"),
    ("is-valid-interrupt", "behaviour['raise'] = KeyboardInterrupt", "inst.is_valid", "KeyboardInterrupt"),
    ("is-valid-class-missing", "del mod.EmailAddress", "inst.is_valid", "NameError"),
    ("is-valid-list", "logger.override[:] = [lambda: [True, e()]]", "inst.is_valid", None),
    ("is-valid-generator", "logger.override[:] = [lambda: pairs(True, e())]", "inst.is_valid", None),
    ("is-valid-three-tuple", "logger.override[:] = [lambda: (e(), e(), e())]", "inst.is_valid", "ValueError"),
    ("is-valid-one-tuple", "logger.override[:] = [lambda: (e(),)]", "inst.is_valid", "ValueError"),
    (
        "is-valid-three-items-generated",
        "logger.override[:] = [lambda: pairs(e(), e(), e())]",
        "inst.is_valid",
        "ValueError",
    ),
    ("is-valid-one-item-generated", "logger.override[:] = [lambda: pairs(e())]", "inst.is_valid", "ValueError"),
    ("is-valid-not-iterable", "logger.override[:] = [lambda: n()]", "inst.is_valid", "TypeError"),
    ("is-valid-iterator-fails", "logger.override[:] = [failing_second]", "inst.is_valid", "LookupError"),
    # method objects
    (
        "method-attributes",
        "",
        "(validate.__name__, validate.__doc__, validate.__annotations__, validate.__defaults__)",
        None,
    ),
    ("method-repr-and-reduce", "", "(repr(validate), validate.__reduce__())", None),
    ("method-pickle", "", "pickle.loads(pickle.dumps(init))", None),
    ("method-weakref", "", "weakref.ref(init)()", None),
    ("method-bound", "", "inst.__init__(e(), n())", None),
    ("method-bad-name", "", "validate.__name__ = n()", "TypeError"),
    ("method-bad-defaults", "", "validate.__defaults__ = [n()]", "TypeError"),
    ("method-defaults-changed", "", "setting_defaults()", None),
    ("method-dict-attribute", "", "init.marker = n()", None),
]


def measure_in_child(paths):
    paths = [(case_id, setup, statement) for case_id, setup, statement, *_ in paths]
    return run_scenario_report("leak_measure.py", str(RUNS), repr(paths), logger=OVERRIDE_LOGGER)


@pytest.fixture(scope="module")
def growth():
    return measure_in_child(PATHS)


@pytest.mark.parametrize("case_id, setup, statement, outcome", PATHS, ids=[p[0] for p in PATHS])
def test_no_growth(growth, case_id, setup, statement, outcome):
    blocks, references, found = growth[case_id]
    assert found == outcome
    assert blocks < SLACK, f"{blocks} blocks more after {RUNS} runs of {statement}"
    assert abs(references) < SLACK, f"{references} references more after {RUNS} runs of {statement}"


def test_measure_sees_a_leak_of_one_small_object_per_run():
    [(blocks, references, found)] = measure_in_child([("leak", "kept = []", "kept.append((object(),))")]).values()
    assert found is None and blocks >= RUNS and references == 0


def test_measure_sees_a_reference_kept_to_a_long_lived_object():
    [(blocks, references, found)] = measure_in_child([("leak", "kept = []", "kept.append(inst)")]).values()
    assert found is None and references >= RUNS
