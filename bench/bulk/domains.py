"""Memory against distinct domains: the checker on lists where every address has a domain
of its own, against the bulk benchmark's DNS responder on 127.0.0.1.

For each size, a fresh ``python -m tolvane --file LIST --format json`` whose whole process
tree is measured: wall time, the peak resident memory of the tree, of its main process
(which runs the DNS engine and the ordering) and of its largest worker process.  Between
two sizes, the memory each further distinct domain costs (the slope); from the last
slope, the memory that 10,000,000 distinct domains would take, against 4 GiB.  Every
verdict is checked against the zone: a malformed address is invalid, one at a domain that
never answers unknown, any other what its domain's answers say.

    ./dev bench domains                     100,000, 300,000 and 1,000,000 addresses (about 6 minutes)
    ./dev bench domains --sizes 100000      other sizes
    ./dev bench domains --json FILE         also write the figures to FILE as JSON
    ./dev bench domains --workdir DIR       keep the lists and the outputs in DIR

The domains' kinds are shared as in the bulk benchmark's workload (bench/bulk/workload.py),
one in 2,500 of them silent.  Exit status 1 when a run failed or a verdict is wrong; a
missed memory target is reported, not failed.
"""

from __future__ import annotations

import argparse
import dataclasses
import json
import os
import random
import shutil
import sys
import tempfile

from . import processes, responder, runners, workload
from .main import parse_sizes, udp_receive_errors
from .report import domain_of, mebibytes

DEFAULT_SIZES = (100_000, 300_000, 1_000_000)
DEFAULT_TIMEOUT = 2
RUN_TIME_LIMIT = 900.0
# What the slope is carried to, and the memory that must hold it.
EXTRAPOLATED_DOMAINS = 10_000_000
MEMORY_TARGET_BYTES = 4 << 30
FAILURE_TEXT_CHARS = 600
EXAMPLES = 5


@dataclasses.dataclass
class DistinctWorkload:
    addresses: list[str]
    malformed: list[bool]  # for each address, whether its syntax is broken on purpose
    zone: dict[str, str]  # domain name -> kind of answer

    def write(self, path):
        with open(path, "w", encoding="utf-8") as handle:
            for address in self.addresses:
                handle.write(address + "\n")


def generate(size, *, seed=workload.SEED):
    """``size`` addresses, each at a domain of its own, and their zone."""
    rng = random.Random(seed)
    # Equal weights: every domain is expected once in the list.
    names, zone = workload.build_zone(size, size, rng, [1.0] * size)
    # The zone's silent domains are neighbours in rank: spread them through the list.
    rng.shuffle(names)
    addresses, malformed = [], []
    for domain in names:
        local = workload.local_part(rng)
        broken = rng.random() < workload.SYNTAX_ERROR_SHARE
        if broken:
            addresses.append(rng.choice(workload.SYNTAX_ERRORS)(local, domain))
        else:
            if rng.random() < workload.UPPER_CASE_DOMAIN_SHARE:
                domain = domain.upper()
            addresses.append(f"{local}@{domain}")
        malformed.append(broken)
    return DistinctWorkload(addresses, malformed, zone)


def expected_status(address, malformed, zone):
    if malformed:
        return runners.INVALID
    kind = zone[domain_of(address)]
    if kind == workload.SILENT:
        return runners.UNKNOWN
    return runners.INVALID if kind in workload.REJECTING else runners.VALID


@dataclasses.dataclass
class Verdicts:
    rows: int = 0
    missing: int = 0  # rows with no readable output
    misplaced: int = 0  # rows whose address is not the input's at that line
    unknown: int = 0
    false_unknown: int = 0  # unknown at a domain that answered
    missed_unknown: int = 0  # not unknown at a domain that never answers
    wrong: int = 0  # valid where the answers reject, or the other way round
    examples: list = dataclasses.field(default_factory=list)

    @property
    def sane(self):
        return not (self.missing or self.misplaced or self.false_unknown or self.missed_unknown or self.wrong)

    def note(self, example):
        if len(self.examples) < EXAMPLES:
            self.examples.append(example)


def judge(generated, output_path):
    """How the checker's output agrees with what the zone says of each address."""
    verdicts = Verdicts()
    rows = runners.read_json_lines(output_path, generated.addresses)
    for line, (address, malformed, (seen, status, reason)) in enumerate(
        zip(generated.addresses, generated.malformed, rows, strict=True), 1
    ):
        verdicts.rows += 1
        if status is None:
            verdicts.missing += 1
            continue
        if seen is not None and seen != address:
            verdicts.misplaced += 1
            verdicts.note(f"line {line}: {seen!r} where the list has {address!r}")
        expected = expected_status(address, malformed, generated.zone)
        verdicts.unknown += status == runners.UNKNOWN
        if status == expected:
            continue
        if status == runners.UNKNOWN:
            verdicts.false_unknown += 1
        elif expected == runners.UNKNOWN:
            verdicts.missed_unknown += 1
        else:
            verdicts.wrong += 1
        verdicts.note(f"{address}: {status} ({reason}), expected {expected}")
    return verdicts


def run_size(size, workdir):
    """Generate the list of ``size``, check it in a fresh process tree and measure it."""
    print(f"{size:,} distinct domains: generating the list", file=sys.stderr, flush=True)
    generated = generate(size)
    list_path = os.path.join(workdir, f"domains-{size}.txt")
    output = os.path.join(workdir, f"domains-{size}.out")
    errors = os.path.join(workdir, f"domains-{size}.err")
    generated.write(list_path)
    load_before = os.getloadavg()[0]
    drops_before = udp_receive_errors()
    with responder.Responder(generated.zone) as server:
        setting = runners.Setting(list_path, server.address, DEFAULT_TIMEOUT)
        print(f"{size:,} distinct domains: running {runners.CHECKER.label}", file=sys.stderr, flush=True)
        measured = processes.run(
            runners.checker_command(setting),
            stdout_path=output,
            stderr_path=errors,
            time_limit=RUN_TIME_LIMIT,
            cwd=workdir,
        )
        counts = server.take_stats()
    ok = measured.returncode in runners.CHECKER.exit_statuses
    failure = None
    if not ok:
        status = "stopped at the time limit" if measured.returncode is None else f"exit status {measured.returncode}"
        failure = f"{status}: {' '.join(measured.stderr_tail.split())[-FAILURE_TEXT_CHARS:]}"
    verdicts = judge(generated, output) if ok else None
    worker_peaks = sorted(measured.process_peak_rss.values(), reverse=True)
    return {
        "size": size,
        "domains": len({domain_of(address) for address in generated.addresses}),
        "finished": ok,
        "ok": ok and verdicts.sane,
        "failure": failure,
        "returncode": measured.returncode,
        "wall": measured.wall,
        "cpu": measured.cpu,
        "main_process_cpu": measured.root_cpu,
        "peak_rss": measured.peak_rss,
        "main_peak_rss": measured.root_peak_rss,
        "largest_worker_peak_rss": worker_peaks[0] if worker_peaks else 0,
        "processes": 1 + len(worker_peaks),
        "questions": counts.questions,
        "pairs": counts.pairs,
        "checker_dns": runners.checker_dns_summary(errors),
        "udp_receive_errors": udp_receive_errors() - drops_before,
        "load_before": load_before,
        "load_after": os.getloadavg()[0],
        "verdicts": None if verdicts is None else dict(dataclasses.asdict(verdicts), sane=verdicts.sane),
    }


def slopes(sizes):
    """Bytes per further distinct domain between each size that ran to the end and the one
    before (a wrong verdict does not change what the run took)."""
    measured = [size for size in sizes if size["finished"]]
    rows = []
    for before, after in zip(measured, measured[1:], strict=False):
        added = after["domains"] - before["domains"]
        rows.append(
            {
                "from": before["domains"],
                "to": after["domains"],
                "tree_bytes_per_domain": (after["peak_rss"] - before["peak_rss"]) / added,
                "main_bytes_per_domain": (after["main_peak_rss"] - before["main_peak_rss"]) / added,
            }
        )
    return rows


def extrapolation(sizes, slope_rows):
    """The tree's peak at EXTRAPOLATED_DOMAINS from the largest size along the last slope."""
    if not slope_rows:
        return None
    largest = [size for size in sizes if size["finished"]][-1]
    slope = slope_rows[-1]
    # A slope below zero (noise between two close peaks) says nothing of growth.
    growth = max(0.0, slope["tree_bytes_per_domain"]) * (EXTRAPOLATED_DOMAINS - largest["domains"])
    peak = largest["peak_rss"] + growth
    return {
        "domains": EXTRAPOLATED_DOMAINS,
        "from": largest["domains"],
        "peak_rss": peak,
        "target": MEMORY_TARGET_BYTES,
        "met": peak <= MEMORY_TARGET_BYTES,
    }


def format_report(sizes, slope_rows, projected):
    header = (
        f"{'distinct domains':>16}{'wall s':>9}{'tree peak MiB':>15}{'main MiB':>10}{'worker MiB':>12}"
        f"{'processes':>11}{'DNS pairs':>11}{'false unknown':>15}  verdicts"
    )
    lines = [
        f"the checker (python -m tolvane --format json --timeout {DEFAULT_TIMEOUT}) on lists of one address per domain,"
        f" DNS latency {responder.DEFAULT_LATENCY * 1000:g} ms",
        header,
        "-" * len(header),
    ]
    for size in sizes:
        if size["failure"]:
            lines.append(f"{size['domains']:>16,}  failed: {size['failure']}")
            continue
        verdicts = size["verdicts"]
        lines.append(
            f"{size['domains']:>16,}{size['wall']:>9.1f}{mebibytes(size['peak_rss']):>15.0f}"
            f"{mebibytes(size['main_peak_rss']):>10.0f}{mebibytes(size['largest_worker_peak_rss']):>12.0f}"
            f"{size['processes']:>11}{size['pairs']:>11,}{verdicts['false_unknown']:>15,}"
            f"  {'sane' if verdicts['sane'] else 'WRONG'}"
        )
        if not verdicts["sane"]:
            lines += [f"    {example}" for example in verdicts["examples"]]
            lines.append(
                f"    missing {verdicts['missing']}, misplaced {verdicts['misplaced']},"
                f" not unknown at a silent domain {verdicts['missed_unknown']}, wrong {verdicts['wrong']}"
            )
            dns = size["checker_dns"] or {}
            lines.append(
                f"    DNS: {dns.get('timeouts')} time-outs, {dns.get('retransmissions')} retransmissions;"
                f" {size['udp_receive_errors']:,} datagrams dropped for a full receive buffer (machine-wide)"
            )
    lines.append("(worker MiB: the largest worker process's peak)")
    if slope_rows:
        lines.append("")
        lines.append("memory per further distinct domain (slope of the peaks):")
        for row in slope_rows:
            lines.append(
                f"  {row['from']:>10,} to {row['to']:>10,}: tree {row['tree_bytes_per_domain']:>7,.0f} bytes,"
                f" main process {row['main_bytes_per_domain']:>7,.0f} bytes"
            )
    if projected:
        lines.append(
            f"{projected['domains']:,} distinct domains, along the last slope from {projected['from']:,}:"
            f" {projected['peak_rss'] / 2**30:.2f} GiB (target <= {projected['target'] / 2**30:g} GiB):"
            f" {'PASS' if projected['met'] else 'MISS'}"
        )
    return "\n".join(lines)


def build_parser():
    parser = argparse.ArgumentParser(
        prog="./dev bench domains", description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument(
        "--sizes", type=parse_sizes, default=list(DEFAULT_SIZES), help="list sizes (default 100000,300000,1000000)"
    )
    parser.add_argument("--json", metavar="FILE", help="also write the figures to FILE as JSON")
    parser.add_argument("--workdir", metavar="DIR", help="keep the lists and the outputs in DIR")
    return parser


def main(argv=None):
    args = build_parser().parse_args(argv)
    workdir = args.workdir or tempfile.mkdtemp(prefix="tolvane-domains-")
    os.makedirs(workdir, exist_ok=True)
    sizes = []
    try:
        for size in args.sizes:
            sizes.append(run_size(size, workdir))
    finally:
        if not args.workdir:
            shutil.rmtree(workdir, ignore_errors=True)
    slope_rows = slopes(sizes)
    projected = extrapolation(sizes, slope_rows)
    print(format_report(sizes, slope_rows, projected))
    if args.json:
        with open(args.json, "w", encoding="utf-8") as handle:
            json.dump({"sizes": sizes, "slopes": slope_rows, "extrapolation": projected}, handle, indent=2)
        print(f"figures written to {args.json}")
    return 0 if all(size["ok"] for size in sizes) else 1
