"""Start-up under the dotted name and under another one: failures and successes in every
order, with what sys.modules holds after each attempt.

An attempt under another name registers the module under "tolvane.email_address" too
when that key is free.  A failed attempt must take back what it registered (and only
that, and only while the key still holds its module), so that a later import runs
start-up again on a new module object.  Start-up runs once per process: every order is a
fresh interpreter running tests/scenarios/startup_names.py.
"""

import pytest

from support import SHIPPED_LOGGER, run_scenario_json, run_scenario_report

ROUTES = ["dotted", "other", "direct"]


def run_steps(*steps):
    return run_scenario_json("startup_names.py", *steps, logger=SHIPPED_LOGGER)


def after_success(step, route):
    """sys.modules after a successful attempt: the module under the dotted name, and under
    email_address too when the import system imported it by that name."""
    working = f"step {step} working"
    return [working, working if route == "other" else "absent"]


@pytest.mark.parametrize("succeeding", ROUTES)
@pytest.mark.parametrize("failing", ROUTES)
def test_failure_then_success(failing, succeeding):
    report = run_steps(f"fail:{failing}", f"ok:{succeeding}")
    assert report == [
        [f"fail:{failing}", "ModuleNotFoundError", "absent", "absent"],
        [f"ok:{succeeding}", "ok", *after_success(2, succeeding)],
        ["final import", "step 2 working"],
    ]


def test_repeated_failures_under_every_name_then_success():
    report = run_steps("fail:other", "fail:direct", "fail:dotted", "fail:other", "ok:direct")
    assert report[:4] == [
        [step, "ModuleNotFoundError", "absent", "absent"]
        for step in ("fail:other", "fail:direct", "fail:dotted", "fail:other")
    ]
    assert report[4:] == [["ok:direct", "ok", "step 5 working", "absent"], ["final import", "step 5 working"]]


def test_success_then_the_same_name_gives_the_same_module():
    report = run_steps("ok:dotted", "vacate:", "ok:dotted")
    assert report == [
        ["ok:dotted", "ok", "step 1 working", "absent"],
        ["vacate:", "done", "absent", "absent"],
        ["ok:dotted", "ok", "step 1 working", "absent"],
        ["final import", "step 1 working"],
    ]


@pytest.mark.parametrize("later", ["other", "direct"])
def test_success_then_another_name_is_refused(later):
    # The module loads once per process, under one name: under another, the import system
    # would write that name's spec over the module's own.
    report = run_steps("ok:dotted", f"ok:{later}")
    assert report == [
        ["ok:dotted", "ok", "step 1 working", "absent"],
        [f"ok:{later}", "ImportError", "step 1 working", "absent"],
        ["final import", "step 1 working"],
    ]


def test_success_under_another_name_then_the_dotted_name_is_refused():
    report = run_steps("ok:other", "ok:direct", "vacate:", "ok:dotted")
    assert report == [
        ["ok:other", "ok", "step 1 working", "step 1 working"],
        ["ok:direct", "ok", "step 1 working", "step 1 working"],
        ["vacate:", "done", "absent", "step 1 working"],
        ["ok:dotted", "ImportError", "absent", "step 1 working"],
        ["final import", "ImportError"],
    ]


@pytest.mark.parametrize("failing", ["other", "direct"])
def test_failure_leaves_an_entry_that_it_did_not_make(failing):
    report = run_steps("occupy:", f"fail:{failing}", "vacate:", "ok:dotted")
    assert report == [
        ["occupy:", "done", "occupant", "absent"],
        [f"fail:{failing}", "ModuleNotFoundError", "occupant", "absent"],
        ["vacate:", "done", "absent", "absent"],
        ["ok:dotted", "ok", "step 4 working", "absent"],
        ["final import", "step 4 working"],
    ]


@pytest.mark.parametrize("failing", ["other", "direct"])
def test_failure_leaves_an_entry_replaced_during_startup(failing):
    report = run_steps(f"fail-replacing:{failing}", "vacate:", "ok:dotted")
    assert report == [
        [f"fail-replacing:{failing}", "ImportError", "replacement", "absent"],
        ["vacate:", "done", "absent", "absent"],
        ["ok:dotted", "ok", "step 3 working", "absent"],
        ["final import", "step 3 working"],
    ]


def test_failure_leaves_the_entry_that_the_program_made_for_its_module():
    # The program entered the module under the dotted name before executing it: the entry
    # is the program's, which start-up leaves as it is, failed module and all.
    report = run_steps("fail:placed", "vacate:", "ok:dotted")
    assert report == [
        ["fail:placed", "ModuleNotFoundError", "step 1 dead", "absent"],
        ["vacate:", "done", "absent", "absent"],
        ["ok:dotted", "ok", "step 3 working", "absent"],
        ["final import", "step 3 working"],
    ]


def test_second_load_under_the_bare_name_leaves_the_module_alone():
    report = run_scenario_report("second_load_under_another_name.py", logger=SHIPPED_LOGGER)
    message = (
        "tolvane.email_address is loaded already, as the module 'tolvane.email_address': it loads once per process,"
        " under one name, not also as 'email_address'"
    )
    assert report == {
        "second load": ("ImportError", message),
        "spec kept": True,
        "reload": "the same module",
        "works": "jane.doe@example.com",
    }
