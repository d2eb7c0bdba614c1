"""The web benchmark (bench/web) keeps working: its smoke mode runs every handler to the end
and the checking service's rows give the verdicts they should."""

from __future__ import annotations

import os

import pytest
from test_bench_bulk import loopback_smoke_run

BENCH_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench")
# Bounds of the smoke run: a hundred checks with budgets of 1 s, eight handlers' runs and
# three DNS conditions.
SMOKE_TIME_LIMIT = 240
HANDLERS = ["acheck (asyncio)", "acheck (uvloop)", "to_thread_validate (asyncio)", "to_thread_caching (asyncio)"]


@pytest.mark.timeout(SMOKE_TIME_LIMIT + 30)
def test_smoke_run_measures_every_handler(tmp_path):
    report, printed = loopback_smoke_run(tmp_path, "web", SMOKE_TIME_LIMIT)
    rows = report["rows"]

    assert set(rows) == set(HANDLERS) | {f"{name} paced" for name in HANDLERS}
    for name, row in rows.items():
        assert row["checks_per_second"] > 0 and row["peak_rss"] > 0, name
        assert row["lag_p99"] >= row["lag_p50"] >= 0 and row["answered_p99"] >= row["answered_p50"] > 0, name
    for name in ("acheck (asyncio)", "acheck (uvloop)"):
        assert rows[name]["false_unknown"] == 0
        assert rows[name]["silent_statuses"] == {"unknown": 10}
        assert rows[name]["silent_p50"] >= 0.9 * report["budget"]
    # The thread-pool handlers cannot tell a silent domain from a valid one.
    assert "unknown" not in rows["to_thread_validate (asyncio)"]["silent_statuses"]
    assert set(report["conditions"]) == {"clean", "loss", "unbound", "dnsmasq"}
    assert set(report["cpu"]) >= {"validate_caching_resolver", "validate_answers_routed", "service_check"}
    assert all(seconds > 0 for name, seconds in report["cpu"].items() if name != "peak_rss")
    assert any(line.startswith(("met", "MISSED")) for line in printed.splitlines())
