"""Web benchmark: a thousand checks at once on one event loop, as an async web app makes
them, against a DNS responder on 127.0.0.1 answering after 20 ms.

The addresses follow the bulk benchmark's Zipf law over its domains (bench/bulk/workload.py),
and a tenth of them are at domains that never answer, each its own.  Side by side, each in a
fresh process (bench/web/client.py): ``await tolvane.acheck`` (on asyncio and on uvloop),
``asyncio.to_thread(EmailAddress.validate, ...)`` and ``asyncio.to_thread`` of
``validate_email`` with email_validator's ``caching_resolver``; each with every check
started at once, and paced: the silent domains' checks at once, the others arriving at
1,000 a second while those wait.  For each: the event loop's
lag (how late a 1 ms timer fires), the latency of the checks at domains that answer and
at those that do not, checks a second, peak resident memory.  Then ``acheck`` under the
bulk benchmark's other DNS conditions (bench/bulk/conditions.py), counting ``unknown``
verdicts at domains that answer; and the CPU of a check whose answers are cached against
that of ``EmailAddress.validate`` with its answers in memory.

    ./dev bench web                    the full run (about a minute)
    ./dev bench web --smoke            a hundred checks, short budgets, in seconds
    ./dev bench web --json FILE        also write the figures to FILE as JSON

Exit status 1 when a handler's process failed; missed targets are reported, not failed.
"""

from __future__ import annotations

import argparse
import collections
import json
import os
import random
import subprocess
import sys

from bulk import conditions, workload
from bulk import main as bulk_main
from bulk.responder import DEFAULT_LATENCY

import real_resolvers

BENCH_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

CHECKS = 1000
SILENT_SHARE = 0.10
BUDGET = 2.0
# Calls per way of checking in the CPU comparison, over this many domains' addresses.
CPU_CALLS = 20_000
CPU_DOMAINS = 50
SMOKE_CHECKS = 100
SMOKE_BUDGET = 1.0
SMOKE_CPU_CALLS = 500
SEED = 23
# The paced runs: the silent domains' checks at once, then the others at this many a second.
ARRIVALS = 1000
SMOKE_ARRIVALS = 200
CHILD_TIME_LIMIT = 600
# (handler, event loop), in the order of the report.
ROWS = (
    ("acheck", "asyncio"),
    ("acheck", "uvloop"),
    ("to_thread_validate", "asyncio"),
    ("to_thread_caching", "asyncio"),
)
# Targets: the loop's lag, answered checks' latency against the responder's, the cost of a
# cached check against validate with its answers in memory, a silent domain's verdict
# against its budget.
LAG_TARGET = 0.005
LATENCY_TARGET_ROUND_TRIPS = 2
LATENCY_TARGET_MARGIN = 0.010
CPU_TARGET_RATIO = 1.5
BUDGET_TOLERANCE = 0.10
MS = 1000
MIB = 1 << 20


def build(checks: int) -> tuple[list[str], set[str], dict[str, str]]:
    """The addresses (shuffled), the silent domains among them, and the zone."""
    silent_count = round(checks * SILENT_SHARE)
    answering = checks - silent_count
    generated = workload.generate(2 * answering)
    zone = dict(generated.zone)
    addresses = [
        address for address in generated.addresses if zone.get(address.rpartition("@")[2].lower()) != workload.SILENT
    ][:answering]
    silent = {f"quiet{number}.com" for number in range(silent_count)}
    zone.update(dict.fromkeys(silent, workload.SILENT))
    addresses += [f"user@{domain}" for domain in sorted(silent)]
    random.Random(SEED).shuffle(addresses)
    return addresses, silent, zone


def run_client(arguments: list[str], addresses: list[str]) -> dict:
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [BENCH_DIR, os.environ.get("PYTHONPATH")])))
    completed = subprocess.run(
        [sys.executable, "-P", "-m", "web.client", *arguments],
        input=json.dumps(addresses),
        capture_output=True,
        text=True,
        timeout=CHILD_TIME_LIMIT,
        cwd=BENCH_DIR,
        env=environment,
    )
    if completed.returncode != 0:
        raise RuntimeError(f"web.client {' '.join(arguments)} failed: {completed.stderr.strip()[-600:]}")
    return json.loads(completed.stdout)


def percentile(values: list[float], share: float) -> float:
    if not values:
        return 0.0
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def summarize(figures: dict, addresses: list[str], silent: set[str]) -> dict:
    at_silent = [address.rpartition("@")[2].lower() in silent for address in addresses]
    answered = [s for s, quiet in zip(figures["seconds"], at_silent, strict=True) if not quiet]
    waited = [s for s, quiet in zip(figures["seconds"], at_silent, strict=True) if quiet]
    statuses = figures["statuses"]
    return {
        "lag_p50": percentile(figures["lateness"], 0.5),
        "lag_p99": percentile(figures["lateness"], 0.99),
        "answered_p50": percentile(answered, 0.5),
        "answered_p99": percentile(answered, 0.99),
        "silent_p50": percentile(waited, 0.5),
        "silent_p99": percentile(waited, 0.99),
        "checks_per_second": len(addresses) / figures["wall"],
        "wall": figures["wall"],
        "peak_rss": figures["peak_rss"],
        "false_unknown": sum(
            1 for status, quiet in zip(statuses, at_silent, strict=True) if status == "unknown" and not quiet
        ),
        "silent_statuses": dict(
            sorted(collections.Counter(s for s, quiet in zip(statuses, at_silent, strict=True) if quiet).items())
        ),
    }


def format_rows(rows: dict[str, dict]) -> str:
    header = (
        f"{'handler':<36}{'lag p50':>9}{'lag p99':>9}{'ans p50':>9}{'ans p99':>9}"
        f"{'sil p50':>9}{'sil p99':>9}{'checks/s':>10}{'RSS MiB':>9}  silent domains' verdicts"
    )
    lines = [header, "-" * len(header)]
    for name, row in rows.items():
        verdicts = ", ".join(f"{count} {status}" for status, count in row["silent_statuses"].items() if count)
        lines.append(
            f"{name:<36}{row['lag_p50'] * MS:>7.1f}ms{row['lag_p99'] * MS:>7.1f}ms"
            f"{row['answered_p50'] * MS:>7.0f}ms{row['answered_p99'] * MS:>7.0f}ms"
            f"{row['silent_p50']:>8.2f}s{row['silent_p99']:>8.2f}s"
            f"{row['checks_per_second']:>10.0f}{row['peak_rss'] / MIB:>9.0f}  {verdicts}"
        )
    return "\n".join(lines)


def bench_conditions(addresses, silent, zone, budget, latency, chosen) -> dict[str, dict]:
    """``acheck`` under each DNS condition but the clean one: its false unknowns."""
    results = {}
    for condition in chosen:
        print(f"acheck, {condition.label}", file=sys.stderr, flush=True)
        try:
            with bulk_main.serving(condition, zone, latency) as (_, nameserver):
                figures = run_client(["acheck", "asyncio", nameserver, str(budget)], addresses)
        except real_resolvers.Unavailable as error:
            results[condition.name] = {"skipped": str(error)}
            continue
        results[condition.name] = summarize(figures, addresses, silent)
    return results


def targets(rows, by_condition, cpu, budget, latency) -> list[tuple[str, str, bool]]:
    """(target, what was measured, met) for each target."""
    found = []
    for name in ("acheck (asyncio)", "acheck (uvloop)", "acheck (asyncio) paced", "acheck (uvloop) paced"):
        row = rows[name]
        found.append((f"{name}: loop lag p99 <= 5 ms", f"{row['lag_p99'] * MS:.1f} ms", row["lag_p99"] <= LAG_TARGET))
        bound = LATENCY_TARGET_ROUND_TRIPS * latency + LATENCY_TARGET_MARGIN
        found.append(
            (
                f"{name}: answered p99 <= {bound * MS:.0f} ms",
                f"{row['answered_p99'] * MS:.0f} ms",
                row["answered_p99"] <= bound,
            )
        )
        found.append((f"{name}: 0 false unknown", str(row["false_unknown"]), row["false_unknown"] == 0))
        low, high = budget * (1 - BUDGET_TOLERANCE), budget * (1 + BUDGET_TOLERANCE)
        found.append(
            (
                f"{name}: silent domain unknown at its budget ({budget:g} s +-10 %)",
                f"p50 {row['silent_p50']:.2f} s, p99 {row['silent_p99']:.2f} s, {row['silent_statuses']}",
                low <= row["silent_p50"] and row["silent_p99"] <= high and set(row["silent_statuses"]) == {"unknown"},
            )
        )
    for name, row in by_condition.items():
        if name == conditions.CLEAN.name:
            continue  # the first row's, above
        if "skipped" in row:
            found.append((f"0 false unknown, {name}", f"skipped: {row['skipped']}", False))
        else:
            found.append((f"0 false unknown, {name}", str(row["false_unknown"]), row["false_unknown"] == 0))
    for baseline in ("validate_caching_resolver", "validate_answers_routed"):
        ratio = cpu["service_check"] / cpu[baseline]
        found.append(
            (
                f"cached check CPU <= 1.5 x {baseline}",
                f"{cpu['service_check'] * 1e6:.1f} us / {cpu[baseline] * 1e6:.1f} us = {ratio:.2f}",
                ratio <= CPU_TARGET_RATIO,
            )
        )
    return found


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="./dev bench web", description=__doc__.split("\n\n")[0])
    parser.add_argument("--smoke", action="store_true", help="a hundred checks, short budgets")
    parser.add_argument("--latency", type=float, default=DEFAULT_LATENCY * MS, help="responder latency in ms")
    parser.add_argument("--json", help="also write the figures to this file")
    return parser


def main(argv: list[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    checks, budget, cpu_calls, arrivals = (
        (SMOKE_CHECKS, SMOKE_BUDGET, SMOKE_CPU_CALLS, SMOKE_ARRIVALS)
        if args.smoke
        else (CHECKS, BUDGET, CPU_CALLS, ARRIVALS)
    )
    latency = args.latency / MS
    addresses, silent, zone = build(checks)
    print(
        f"{len(addresses):,} checks at once, {len(silent)} at silent domains, budget {budget:g} s, "
        f"responder latency {args.latency:g} ms",
        flush=True,
    )
    rows: dict[str, dict] = {}
    try:
        with bulk_main.serving(conditions.CLEAN, zone, latency) as (_, nameserver):
            for handler, loop in ROWS:
                print(f"{handler} ({loop})", file=sys.stderr, flush=True)
                figures = run_client([handler, loop, nameserver, str(budget)], addresses)
                rows[f"{handler} ({loop})"] = summarize(figures, addresses, silent)
            # The silent domains' checks first, all waiting while the others arrive.
            paced = sorted(addresses, key=lambda address: address.rpartition("@")[2].lower() not in silent)
            for handler, loop in ROWS:
                print(f"{handler} ({loop}), paced", file=sys.stderr, flush=True)
                pace = [str(len(silent)), str(arrivals)]
                figures = run_client([handler, loop, nameserver, str(budget), *pace], paced)
                rows[f"{handler} ({loop}) paced"] = summarize(figures, paced, silent)
            mx_addresses = [
                f"user{number}@{name}"
                for number, name in enumerate(name for name, kind in zone.items() if kind == workload.MX)
            ][:CPU_DOMAINS]
            cpu = run_client(["cpu", nameserver, str(cpu_calls)], mx_addresses)
        print(format_rows(rows), flush=True)
        others = [condition for condition in conditions.CONDITIONS if condition is not conditions.CLEAN]
        by_condition = {"clean": rows["acheck (asyncio)"]}
        by_condition.update(bench_conditions(addresses, silent, zone, budget, latency, others))
    except (RuntimeError, subprocess.TimeoutExpired) as error:
        print(f"bench web: {error}", file=sys.stderr)
        return 1
    print()
    print(
        "CPU per call, answers held: "
        + ", ".join(f"{name} {seconds * 1e6:.1f} us" for name, seconds in cpu.items() if name != "peak_rss")
    )
    print()
    found = targets(rows, by_condition, cpu, budget, latency)
    for target, measured, met in found:
        print(f"{'met ' if met else 'MISSED'}  {target}: {measured}")
    if args.json:
        with open(args.json, "w", encoding="utf-8") as handle:
            json.dump(
                {
                    "checks": checks,
                    "budget": budget,
                    "rows": rows,
                    "conditions": by_condition,
                    "cpu": cpu,
                    "targets": [{"target": t, "measured": m, "met": ok} for t, m, ok in found],
                },
                handle,
                indent=2,
            )
        print(f"figures written to {args.json}")
    return 0
