"""Allocation failures: the N-th allocation fails, for every N that a path reaches.

Each path runs in a child interpreter (the scripts tests/scenarios/nomemory_*.py).  For
N = 1, 2, ... the child runs the path twice, once with only the N-th allocation failing
and once with every allocation from the N-th on failing, and judges each outcome: the
path either succeeds with the right result or ends in a clean exception (MemoryError, or
the exception the path raises anyway).  A SystemError anywhere in the exception chain, a
result that claims more success than the path had, or a crash is a fault.  After every
attempt the path runs again with the allocator restored and must succeed, so a failure
leaves the module working.  The sweep ends at the first N from which failing every
allocation no longer disturbs the path.

Module start-up and uncached trace entries need state that only a new process has; those
sweeps fork one child per N from an interpreter that has imported everything else.
"""

from __future__ import annotations

import json
import os

import pytest

from support import logger_folder, run_scenario

# Each test runs its paths once per allocation they reach, a failure injected at each: a
# few seconds on a quiet machine.
pytestmark = pytest.mark.timeout(60)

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
    "binding keyword comparison",
    "int rule failure",
]

# The labels that show the sweep did inject failures that the path noticed.
INJECTED = {"memory-error", "memory-error-reported", "note-dropped"}


@pytest.fixture(scope="module")
def sweep_reports():
    completed = run_scenario("nomemory_sweep.py", *PATHS).check()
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


def without_segv_reports(env):
    # The interpreter's own crashes are judged from a debugger's backtrace; the sanitizer
    # runtime is not to report them (memory errors it detects are still reported).
    return {name: f"{env[name]}:handle_segv=0" for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS") if name in env}


def test_start_up_under_allocation_failures():
    completed = run_scenario(
        "nomemory_startup.py", logger=logger_folder("flat"), env=without_segv_reports(os.environ)
    ).check()
    reports = json.loads(completed.stdout.splitlines()[-1])
    labels = [report["label"] for pair in reports for report in pair]
    interpreter = [report["frames"] for pair in reports for report in pair if report["label"] == "interpreter-crash"]
    print(
        f"module start-up: {len(reports) - 1} allocations reached, outcomes {sorted(set(labels))}, "
        f"interpreter crashes {interpreter}"
    )
    assert [label for label in labels if label.startswith("FAULT")] == []
    assert "memory-error" in labels
    assert reports[-1][1]["label"] == "success"


@pytest.mark.parametrize("cache", ["absent", "prefilled"])
def test_uncached_trace_entry_under_allocation_failures(cache):
    completed = run_scenario("nomemory_trace.py", cache).check()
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
