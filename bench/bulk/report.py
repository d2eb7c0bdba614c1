"""Figures of the bulk benchmark: whether the runners agree, the floor, the targets, and the
tables that show them."""

from __future__ import annotations

import collections
import dataclasses
import itertools
import statistics
import time

from email_validator import EmailNotValidError, validate_email

from . import conditions, workload
from .runners import INVALID, UNKNOWN, VALID

# Syntax work is timed on at most this many addresses of the list, twice, keeping the faster.
SYNTAX_SAMPLE = 50_000
SYNTAX_PASSES = 2
# The floor's DNS side keeps this many questions in flight at once: a generous figure for
# one client of one resolver, and eight times the plain script's pool.
DNS_FLOOR_IN_FLIGHT = 512
# A descendant of the checker below this share of the busiest one's CPU time is a helper
# process (a resource tracker, say), not a worker.
WORKER_CPU_SHARE = 0.05
EXAMPLES = 5

# Targets: the checker against the plain script with the caching resolver and against the
# floor, its DNS questions against the pairs email_validator asks about, its peak memory
# at the largest list against the smallest, and its first result.
SPEEDUP_OVER_CACHING = 60.0
WITHIN_FLOOR = 3.0
# Against the real floor (the mandatory call on every core): the wall time, the workers'
# CPU time per address and the whole run's CPU time.
WITHIN_REAL_FLOOR = 1.5
WORKER_CPU_OVER_MANDATORY = 1.15
RUN_CPU_OVER_MANDATORY = 1.3
# The timeline's step, in samples of the process sampler.
TIMELINE_SAMPLES = 10
# A step counts as a stall when its workers are busier than this many cores at most.
STALL_CORES = 1.0
QUESTIONS_PER_PAIR = 1.01
RSS_GROWTH = 1.25
FIRST_RESULT_SECONDS = 1.0
# Under every condition: no address unknown whose domain answered; behind a rate limit, the
# wall time within this factor of the pacing floor.
FALSE_UNKNOWN = 0
WITHIN_PACING_FLOOR = 1.1


@dataclasses.dataclass
class Agreement:
    rows: int = 0
    missing: int = 0  # rows with no readable output
    misplaced: int = 0  # rows whose address is not the input's at that line
    compared: int = 0
    verdict_differences: int = 0
    reason_differences: int = 0
    unknown: int = 0
    expected_unknown: int = 0  # valid to email_validator, at a domain that never answers
    false_unknown: int = 0  # unknown at a domain that answered
    missed_unknown: int = 0  # not unknown at a domain that never answers
    # Valid at a domain whose answers reject it: only a lookup that timed out, which
    # email_validator counts as deliverable, gives that; by the runner, and by the reference.
    timed_out: int = 0
    reference_timed_out: int = 0
    examples: list = dataclasses.field(default_factory=list)

    @property
    def verdicts_agree(self):
        """Every row there, in place, and with the reference's verdict where both gave one."""
        return not (self.missing or self.misplaced or self.verdict_differences or self.missed_unknown)

    @property
    def agrees(self):
        return self.verdicts_agree and not self.false_unknown

    def differ(self, example):
        self.verdict_differences += 1
        if len(self.examples) < EXAMPLES:
            self.examples.append(example)


def domain_of(address):
    return address.rpartition("@")[2].lower()


def normalised_reason(reason):
    # EmailAddress.validate drops the trailing full stop of email_validator's reasons.
    return (reason or "").rstrip(".")


def compare(reference_rows, rows, addresses, zone, reports_unknown):
    """How ``rows`` agree with ``reference_rows`` (both read over ``addresses``, at the domains
    of ``zone``).  Rows that either side calls unknown, or valid after a time-out, and
    addresses at domains that never answer, are not compared; a runner that
    ``reports_unknown`` must call the latter unknown when they are well formed, and never
    call an address valid at a domain that rejects it."""
    agreement = Agreement()
    paired = zip(addresses, reference_rows, rows, strict=True)
    for address, (_, reference, reference_reason), (seen, status, reason) in paired:
        agreement.rows += 1
        if status is None:
            agreement.missing += 1
            continue
        if seen is not None and seen != address:
            agreement.misplaced += 1
            if len(agreement.examples) < EXAMPLES:
                agreement.examples.append(f"line {agreement.rows}: {seen!r} where the list has {address!r}")
        kind = zone.get(domain_of(address))
        rejecting = kind in workload.REJECTING
        if status == VALID and rejecting:
            if reports_unknown:
                agreement.differ(f"{address}: valid at a domain of kind {kind}")
            else:
                agreement.timed_out += 1
            continue
        expected_unknown = kind == workload.SILENT and reference == VALID
        agreement.expected_unknown += expected_unknown
        if status == UNKNOWN:
            agreement.unknown += 1
            agreement.false_unknown += not expected_unknown
            continue
        agreement.missed_unknown += expected_unknown and reports_unknown
        if kind == workload.SILENT or reference in (None, UNKNOWN):
            continue
        if reference == VALID and rejecting:
            agreement.reference_timed_out += 1
            continue
        agreement.compared += 1
        if status != reference:
            agreement.differ(f"{address}: {status} ({reason}), reference {reference} ({reference_reason})")
        elif status == INVALID and normalised_reason(reason) != normalised_reason(reference_reason):
            agreement.reason_differences += 1
    return agreement


def syntax_seconds_per_address(addresses):
    """email_validator's syntax work alone, single core, timed on a sample of ``addresses``."""
    sample = addresses[:SYNTAX_SAMPLE]
    best = float("inf")
    for _ in range(SYNTAX_PASSES):
        started = time.perf_counter()
        for address in sample:
            try:
                validate_email(address, check_deliverability=False)
            except EmailNotValidError:
                pass
        best = min(best, time.perf_counter() - started)
    return best / len(sample)


def floor(
    size,
    syntax_per_address,
    cores,
    pairs,
    silent_domains,
    latency,
    timeout,
    *,
    in_flight,
    rate=None,
    mandatory_per_address=None,
):
    """The least time any checker needs: the syntax work on every core; the DNS questions at
    ``in_flight`` at once (no less than the longest chain of questions about one domain, nor
    than one time-out when some domain never answers); and behind a server that allows
    ``rate`` queries a second, the pairs at that rate plus one time-out. The longest of them.

    The real floor puts the mandatory call (see ``mandatory``) in the place of the syntax
    work: no checker that makes one validate call per address gets below it."""
    questions_per_domain = collections.Counter(name for name, _ in pairs)
    chain = max(questions_per_domain.values(), default=0) * latency
    waits_for_silence = any(name in silent_domains for name in questions_per_domain)
    dns_seconds = max(len(pairs) * latency / in_flight, chain, timeout if waits_for_silence else 0)
    syntax_seconds = syntax_per_address * size / cores
    pacing_seconds = len(pairs) / rate + timeout if rate else None
    mandatory_seconds = mandatory_per_address * size / cores if mandatory_per_address else None
    return {
        "mandatory_us_per_address": mandatory_per_address * 1e6 if mandatory_per_address else None,
        "mandatory_seconds": mandatory_seconds,
        "mandatory_cpu_seconds": mandatory_per_address * size if mandatory_per_address else None,
        "real_seconds": max(mandatory_seconds, dns_seconds, pacing_seconds or 0) if mandatory_seconds else None,
        "syntax_us_per_address": syntax_per_address * 1e6,
        "cores": cores,
        "syntax_seconds": syntax_seconds,
        "pairs": len(pairs),
        "dns_in_flight": in_flight,
        "dns_seconds": dns_seconds,
        "timeout": timeout,
        "rate": rate,
        "pacing_seconds": pacing_seconds,
        "seconds": max(syntax_seconds, dns_seconds, pacing_seconds or 0),
    }


def worker_balance(process_cpu):
    """CPU seconds of the checker's workers, and the busiest one's over their mean."""
    if not process_cpu:
        return None
    busiest = max(process_cpu.values())
    workers = sorted(seconds for seconds in process_cpu.values() if seconds >= WORKER_CPU_SHARE * busiest)
    mean = statistics.fmean(workers)
    return {
        "workers": len(workers),
        "cpu": sum(workers),
        "helpers": len(process_cpu) - len(workers),
        "min": workers[0],
        "median": statistics.median(workers),
        "max": workers[-1],
        "max_over_mean": workers[-1] / mean if mean > 0 else None,
    }


def timeline(samples):
    """The run in steps of TIMELINE_SAMPLES samples: (seconds from start, cores busy in the
    main process, in its descendants, share of the output written by then)."""
    if not samples:
        return []
    total_output = samples[-1][3] or 1
    steps = []
    for index in range(TIMELINE_SAMPLES, len(samples), TIMELINE_SAMPLES):
        start, main_before, others_before, _ = samples[index - TIMELINE_SAMPLES]
        end, main_after, others_after, output = samples[index]
        span = end - start
        steps.append(
            (end, (main_after - main_before) / span, (others_after - others_before) / span, output / total_output)
        )
    return steps


def stall_seconds(steps):
    """Time spent in steps where the workers were all but idle and the output did not grow."""
    stalled = 0.0
    for (start, _, _, written_before), (end, _, workers, written) in itertools.pairwise(steps):
        if workers <= STALL_CORES and written == written_before:
            stalled += end - start
    return stalled


def targets(sizes):
    """Each target as (size, name, figure, limit, met) from the per-size results."""
    rows = []
    for size in sizes:
        runs = size["runs"]
        checker, caching = runs.get("checker"), runs.get("caching")
        if not checker or not checker["ok"]:
            continue
        label = size["size"]
        if caching and caching["ok"]:
            speedup = checker["addresses_per_second"] / caching["addresses_per_second"]
            rows.append(
                (
                    label,
                    "× plain script with caching_resolver",
                    speedup,
                    f">= {SPEEDUP_OVER_CACHING:g}",
                    speedup >= SPEEDUP_OVER_CACHING,
                )
            )
        over_floor = checker["wall"] / size["floor"]["seconds"]
        rows.append((label, "× the floor", over_floor, f"<= {WITHIN_FLOOR:g}", over_floor <= WITHIN_FLOOR))
        rows += real_floor_targets(label, checker, size["floor"])
        if size["floor"]["pairs"]:
            retransmissions = checker.get("retransmissions")
            per_pair = (checker["questions"] - (retransmissions or 0)) / size["floor"]["pairs"]
            rows.append(
                (
                    label,
                    "DNS questions per pair asked" + (", retransmissions apart" if retransmissions is not None else ""),
                    per_pair,
                    f"<= {QUESTIONS_PER_PAIR:g}",
                    per_pair <= QUESTIONS_PER_PAIR,
                )
            )
        first = checker["first_line"]
        rows.append(
            (
                label,
                "first result, s",
                first,
                f"<= {FIRST_RESULT_SECONDS:g}",
                first is not None and first <= FIRST_RESULT_SECONDS,
            )
        )
        rows += condition_targets(size)
    measured = [size for size in sizes if size["runs"].get("checker", {}).get("ok")]
    if len(measured) > 1:
        smallest, largest = measured[0], measured[-1]
        growth = largest["runs"]["checker"]["peak_rss"] / smallest["runs"]["checker"]["peak_rss"]
        rows.append(
            (
                largest["size"],
                f"peak RSS over that at {smallest['size']:,}",
                growth,
                f"<= {RSS_GROWTH:g}",
                growth <= RSS_GROWTH,
            )
        )
    return rows


def real_floor_targets(label, checker, bound):
    """The run against the mandatory call: its wall time, its workers' CPU time per address
    and its whole CPU time."""
    if not bound.get("real_seconds"):
        return []
    rows = []
    over = checker["wall"] / bound["real_seconds"]
    rows.append((label, "× the real floor", over, f"<= {WITHIN_REAL_FLOOR:g}", over <= WITHIN_REAL_FLOOR))
    balance = checker.get("balance")
    if balance:
        per_address = balance["cpu"] / checker["addresses"] / (bound["mandatory_us_per_address"] / 1e6)
        rows.append(
            (
                label,
                "worker CPU per address × the mandatory call",
                per_address,
                f"<= {WORKER_CPU_OVER_MANDATORY:g}",
                per_address <= WORKER_CPU_OVER_MANDATORY,
            )
        )
    cpu = checker["cpu"] / bound["mandatory_cpu_seconds"]
    rows.append(
        (label, "run CPU × the mandatory calls'", cpu, f"<= {RUN_CPU_OVER_MANDATORY:g}", cpu <= RUN_CPU_OVER_MANDATORY)
    )
    return rows


def condition_rows(size):
    """(name, label, checker run or None, floor, why it did not run or None, whether that is
    a failure) of the clean responder and of each other condition."""
    rows = [(conditions.CLEAN.name, conditions.CLEAN.label, size["runs"].get("checker"), size["floor"], None, False)]
    for condition in size.get("conditions", ()):
        why = condition.get("failure") or condition.get("skipped")
        run = condition.get("runs", {}).get("checker")
        rows.append(
            (condition["name"], condition["label"], run, condition.get("floor"), why, bool(condition.get("failure")))
        )
    return rows


def condition_targets(size):
    """No false unknown under any condition; behind a rate limit, the pacing floor; where a
    condition says so, the clean run's wall time."""
    rows = []
    clean = size["runs"].get("checker")
    within_clean = {condition.name: condition.within_clean for condition in conditions.CONDITIONS}
    for name, _, run, bound, _, failed in condition_rows(size):
        if run is None and not failed:
            continue
        false_unknown = run["agreement"]["false_unknown"] if run and run["ok"] else None
        rows.append(
            (
                size["size"],
                f"false unknown ({name})",
                false_unknown,
                f"= {FALSE_UNKNOWN}",
                false_unknown == FALSE_UNKNOWN,
            )
        )
        if bound and bound["pacing_seconds"]:
            over = run["wall"] / bound["pacing_seconds"] if run and run["ok"] else None
            # A run that gave up on the questions the limit dropped is quick, not paced.
            rows.append(
                (
                    size["size"],
                    f"× the pacing floor, no false unknown ({name})",
                    over,
                    f"<= {WITHIN_PACING_FLOOR:g}",
                    over is not None and over <= WITHIN_PACING_FLOOR and false_unknown == FALSE_UNKNOWN,
                )
            )
        factor = within_clean.get(name)
        if factor and clean and clean["ok"]:
            over = run["wall"] / clean["wall"] if run and run["ok"] else None
            rows.append(
                (size["size"], f"× the clean run ({name})", over, f"<= {factor:g}", over is not None and over <= factor)
            )
    return rows


def mebibytes(count):
    return count / 2**20


def format_size(size):
    lines = [
        f"{size['size']:,} addresses over {size['domains']:,} domains ({size['listed_domains']:,} of them in the list),"
        f" DNS latency {size['latency'] * 1000:g} ms, time-out {size['timeout']} s,"
        f" load average {size['load_before']:.1f} before, {size['load_after']:.1f} after",
    ]
    header = (
        f"  {'runner':<46}{'addresses':>10}{'wall s':>9}{'addr/s':>10}{'CPU s':>8}{'cores':>6}{'RSS MiB':>9}"
        f"{'questions':>10}{'pairs':>7}{'waiting':>8}{'first s':>8}  verdicts"
    )
    lines += [header, "  " + "-" * (len(header) - 2)]
    for run in size["runs"].values():
        if not run["ok"]:
            lines.append(f"  {run['label']:<46}FAILED: {run['failure']}")
            continue
        agreement = run["agreement"]
        verdicts = (
            "reference"
            if run["reference"]
            else (
                f"{agreement['verdict_differences']} differ of {agreement['compared']:,}"
                f", {agreement['reason_differences']} reasons differ"
            )
        )
        if agreement["timed_out"]:
            verdicts += f", {agreement['timed_out']} valid after a time-out"
        if agreement["reference_timed_out"] and not run["reference"]:
            verdicts += f", {agreement['reference_timed_out']} not compared (the reference's time-outs)"
        if agreement["missing"] or agreement["misplaced"]:
            verdicts += f", {agreement['missing']} missing, {agreement['misplaced']} out of order"
        if not agreement["agrees"]:
            verdicts += "  DISAGREES"
        first = f"{run['first_line']:.2f}" if run["first_line"] is not None else "-"
        lines.append(
            f"  {run['label']:<46}{run['addresses']:>10,}{run['wall']:>9.2f}{run['addresses_per_second']:>10,.0f}"
            f"{run['cpu']:>8.1f}{run['cpu'] / run['wall']:>6.1f}{mebibytes(run['peak_rss']):>9.0f}"
            f"{run['questions']:>10,}{run['pairs']:>7,}{run['peak_waiting']:>8,}{first:>8}  {verdicts}"
        )
        if run["name"] == "checker":
            lines.append(
                f"  {'':<46}unknown: {agreement['unknown']}"
                f" ({agreement['expected_unknown']} at silent domains expected,"
                f" {agreement['false_unknown']} at domains that answered,"
                f" {agreement['missed_unknown']} silent not unknown)"
            )
            if run["questions"] > run["pairs"]:
                asked = ", ".join(f"{name} {record_type} ×{n}" for name, record_type, n in run["most_asked"])
                lines.append(f"  {'':<46}asked most: {asked}")
            balance = run["balance"]
            workers = "no worker processes"
            if balance:
                workers = (
                    f"workers: {balance['workers']} (+{balance['helpers']} helpers), CPU s min {balance['min']:.2f} "
                    f"median {balance['median']:.2f} max {balance['max']:.2f}, max/mean {balance['max_over_mean']:.2f}"
                )
            lines.append(f"  {'':<46}main process CPU s {run['main_process_cpu']:.2f}; {workers}")
            steps = run.get("timeline") or []
            if steps:
                lines.append(
                    f"  {'':<46}timeline (s: main cores/worker cores/output %), stalled {stall_seconds(steps):.1f} s:"
                )
                shown = [
                    f"{end:.1f}: {main:.1f}/{workers:.1f}/{100 * written:.0f}" for end, main, workers, written in steps
                ]
                lines += [f"  {'':<46}" + "  ".join(shown[at : at + 6]) for at in range(0, len(shown), 6)]
        if run["udp_receive_errors"]:
            lines.append(f"  {'':<46}UDP receive-buffer drops on the machine while it ran: {run['udp_receive_errors']}")
        lines += [f"  {'':<46}{example}" for example in agreement["examples"]]
    bound = size["floor"]
    latency_ms = size["latency"] * 1000
    lines += [
        f"  {'floor':<46}{size['size']:>10,}{bound['seconds']:>9.2f}{size['size'] / bound['seconds']:>10,.0f}",
        f"  {'':<46}syntax: {bound['syntax_us_per_address']:.1f} µs/address × {size['size']:,} ÷ {bound['cores']} cores"
        f" = {bound['syntax_seconds']:.2f} s",
    ]
    if bound.get("real_seconds"):
        lines += [
            f"  {'real floor':<46}{size['size']:>10,}{bound['real_seconds']:>9.2f}"
            f"{size['size'] / bound['real_seconds']:>10,.0f}",
            f"  {'':<46}mandatory call: {bound['mandatory_us_per_address']:.1f} µs/address × {size['size']:,}"
            f" ÷ {bound['cores']} cores = {bound['mandatory_seconds']:.2f} s"
            f" ({bound['mandatory_us_per_address'] / bound['syntax_us_per_address']:.2f} × the syntax work)",
        ]
    lines += [
        f"  {'':<46}DNS: {bound['pairs']:,} pairs × {latency_ms:g} ms ÷ {bound['dns_in_flight']} in flight,"
        f" no less than the longest chain and one time-out = {bound['dns_seconds']:.2f} s",
    ]
    return "\n".join(lines)


def _figure(value, form):
    return "-" if value is None else format(value, form)


def format_conditions(size):
    """The checker under each DNS condition, with the questions the responder saw and the floors."""
    pairs = size["floor"]["pairs"]
    header = (
        f"  {'checker under':<58}{'wall s':>8}{'floor s':>8}{'×floor':>7}{'RSS MiB':>8}{'asked':>8}"
        f"{'q/pair':>7}{'lookups':>8}{'retrans':>8}{'false unknown':>14}  verdicts"
    )
    lines = [f"{size['size']:,} addresses: the checker under each DNS condition", header]
    lines.append("  " + "-" * (len(header) - 2))
    for _, label, run, bound, why, failed in condition_rows(size):
        if run is None:
            lines.append(f"  {label:<58}{'FAILED' if failed else 'skipped'}: {why}")
            continue
        if not run["ok"]:
            lines.append(f"  {label:<58}FAILED: {run['failure']}")
            continue
        agreement = run["agreement"]
        dns = run.get("checker_dns") or {}
        verdicts = "agree" if agreement["verdicts_agree"] else f"{agreement['verdict_differences']} differ  DISAGREES"
        lines.append(
            f"  {label:<58}{run['wall']:>8.2f}{bound['seconds']:>8.2f}{run['wall'] / bound['seconds']:>7.2f}"
            f"{mebibytes(run['peak_rss']):>8.0f}{run['questions']:>8,}"
            f"{_figure(run['questions'] / pairs if pairs else None, '.3f'):>7}"
            f"{_figure(dns.get('lookups'), ','):>8}{_figure(run.get('retransmissions'), ','):>8}"
            f"{agreement['false_unknown']:>14,}  {verdicts}"
        )
        dropped = ", ".join(f"{reason} {n:,}" for reason, n in sorted(run.get("responder_dropped", {}).items()))
        if dropped:
            lines.append(f"  {'':<58}the responder dropped: {dropped}")
        if run["udp_receive_errors"]:
            lines.append(f"  {'':<58}UDP receive-buffer drops on the machine: {run['udp_receive_errors']:,}")
        pacing = bound.get("pacing_seconds")
        lines.append(
            f"  {'':<58}floors: syntax {bound['syntax_seconds']:.2f} s, DNS {bound['dns_seconds']:.2f} s"
            f" ({bound['dns_in_flight']} in flight), time-out {bound['timeout']} s"
            + (f", pacing {pacing:.2f} s ({bound['pairs']:,} pairs ÷ {bound['rate']:,}/s + time-out)" if pacing else "")
        )
    lines.append(
        f"  ('asked': questions the responder saw, behind a resolver those the resolver sent; 'q/pair': over the"
        f" {pairs:,} pairs the reference asked; lookups and retransmissions from the checker's summary)"
    )
    return "\n".join(lines)


def format_targets(rows):
    lines = ["targets (checker)"]
    for size, name, figure, limit, met in rows:
        shown = "-" if figure is None else f"{figure:,}" if isinstance(figure, int) else f"{figure:.3f}"
        lines.append(f"  {size:>10,}  {name:<52}{shown:>8}  {limit:<8}{'PASS' if met else 'FAIL'}")
    return "\n".join(lines)
