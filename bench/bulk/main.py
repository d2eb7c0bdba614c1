"""Bulk benchmark: checking a generated list of addresses against a DNS responder on 127.0.0.1.

For each list size, in one run and side by side: the checker (python -m tolvane) at its
defaults, the plain script a user would write (validate_email over a thread pool, with
dnspython's default resolver, and with email_validator's caching_resolver),
email_validator's own command-line tool, and the floors: email_validator's syntax work on
every core, and the real one, the mandatory call (one EmailAddress.validate per address,
its answers in hand, see bench/bulk/mandatory.py) on every core.  The checker's run is
also shown as a timeline: the cores busy in its main process and its workers, and the
output written, every half second, so that a stall shows.  Every runner is a fresh process
whose whole tree is measured; every runner's verdicts are compared with those of the
script with the caching resolver.

Then the checker alone under the other DNS conditions (bench/bulk/conditions.py): the first
query of 2 % of the pairs lost, unbound in front limiting each client to 1,000 queries a
second, dnsmasq in front at its defaults; its verdicts are compared with the same reference,
run against the clean responder.

    ./dev bench bulk                        100,000 and 1,000,000 addresses (about 20 minutes)
    ./dev bench bulk --sizes 100000         one size
    ./dev bench bulk --conditions clean     only some of the DNS conditions
    ./dev bench bulk --smoke                a small list, in seconds
    ./dev bench bulk --json FILE            also write the figures to FILE as JSON

The lists and outputs go to a temporary folder, removed afterwards, or to --workdir.
Exit status 1 when a runner failed or the runners' verdicts differ (under a condition other
than the clean one, an unknown where the reference has a verdict is a missed target, not a
failure); missed targets are reported, not failed.
"""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import itertools
import json
import os
import shutil
import sys
import tempfile

import real_resolvers

from . import conditions, mandatory, processes, report, responder, runners, workload

DEFAULT_SIZES = (100_000, 1_000_000)
# The plain script with dnspython's uncached default resolver asks DNS for every address:
# past this size it would run for many minutes.
PLAIN_MAX_ADDRESSES = 100_000
# email_validator's tool checks one address at a time and waits for every new domain's
# answers in turn, so it sees only the first this many addresses of a list by default.
CLI_ADDRESSES = 20_000
DEFAULT_TIMEOUT = 2
RUNNER_TIME_LIMIT = 1800.0
# How many of the pairs asked most often the report names.
MOST_ASKED = 3
# How much of a failed runner's standard error the report shows.
FAILURE_TEXT_CHARS = 600
# A small list that still has every kind of domain, for --smoke.
SMOKE_SIZE = 1000
SMOKE_DOMAINS = 100
SMOKE_TIMEOUT = 1


def parse_sizes(text):
    try:
        sizes = [int(part.replace("_", "")) for part in text.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected sizes like 100000,1000000, got {text!r}") from None
    if not sizes or min(sizes) < 1:
        raise argparse.ArgumentTypeError("sizes must be at least 1")
    return sorted(sizes)


def parse_conditions(text):
    names = [part.strip() for part in text.split(",") if part.strip()]
    unknown = [name for name in names if name not in conditions.BY_NAME]
    if unknown or not names:
        raise argparse.ArgumentTypeError(f"expected some of {','.join(conditions.BY_NAME)}, got {text!r}")
    # The clean condition runs the reference, which every other one is compared with.
    return [conditions.CLEAN] + [conditions.BY_NAME[name] for name in names if name != conditions.CLEAN.name]


def build_parser():
    parser = argparse.ArgumentParser(
        prog="./dev bench bulk", description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument(
        "--sizes", type=parse_sizes, default=list(DEFAULT_SIZES), help="list sizes (default 100000,1000000)"
    )
    parser.add_argument(
        "--domains", type=int, default=workload.DOMAIN_COUNT, help=f"distinct domains (default {workload.DOMAIN_COUNT})"
    )
    parser.add_argument(
        "--latency", type=float, default=responder.DEFAULT_LATENCY * 1000, help="DNS latency in ms (default 20)"
    )
    parser.add_argument(
        "--timeout",
        type=int,
        default=DEFAULT_TIMEOUT,
        help=f"DNS time-out in s, for every runner (default {DEFAULT_TIMEOUT})",
    )
    parser.add_argument(
        "--conditions",
        type=parse_conditions,
        default=list(conditions.CONDITIONS),
        help=f"DNS conditions, of {','.join(conditions.BY_NAME)} (default all; the clean one always runs)",
    )
    parser.add_argument(
        "--cli-addresses",
        type=int,
        default=CLI_ADDRESSES,
        help=f"addresses of each list given to email_validator's tool (default {CLI_ADDRESSES}; 0: all)",
    )
    parser.add_argument(
        "--smoke",
        action="store_true",
        help=f"{SMOKE_SIZE} addresses over {SMOKE_DOMAINS} domains, time-out {SMOKE_TIMEOUT} s",
    )
    parser.add_argument("--json", metavar="FILE", help="also write the figures to FILE as JSON")
    parser.add_argument("--workdir", metavar="DIR", help="keep the lists and the outputs in DIR")
    return parser


def runners_for(size, cli_addresses):
    """The runners of a list of ``size``, each with the number of addresses it is given."""
    chosen = [(runners.CACHING, size), (runners.CHECKER, size)]
    if size <= PLAIN_MAX_ADDRESSES:
        chosen.append((runners.PLAIN, size))
    chosen.append((runners.EMAIL_VALIDATOR_CLI_RUNNER, min(size, cli_addresses) if cli_addresses else size))
    return chosen


def udp_receive_errors():
    """The machine's count of UDP datagrams dropped for a full receive buffer."""
    with open("/proc/net/snmp", encoding="ascii") as handle:
        header, values = [line.split() for line in handle if line.startswith("Udp:")][:2]
    return int(values[header.index("RcvbufErrors")])


def run_one(runner, count, size, setting, workdir, server):
    """Run ``runner`` on the first ``count`` of the ``size`` addresses of the list and measure it.

    Returns its figures, the path of its output and the questions the responder received."""
    list_path = setting.list_path
    if count < size:
        list_path = os.path.join(workdir, f"first-{count}.txt")
        with open(setting.list_path, encoding="utf-8") as source, open(list_path, "w", encoding="utf-8") as prefix:
            prefix.writelines(itertools.islice(source, count))
    setting = dataclasses.replace(setting, list_path=list_path)
    output = os.path.join(workdir, f"{runner.name}.out")
    errors = os.path.join(workdir, f"{runner.name}.err")
    server.take_stats()
    drops_before = udp_receive_errors()
    print(f"  running {runner.label} on {count:,} addresses", file=sys.stderr, flush=True)
    measured = processes.run(
        runner.command(setting),
        stdout_path=output,
        stderr_path=errors,
        time_limit=RUNNER_TIME_LIMIT,
        stdin_path=list_path if runner.stdin_list else None,
        env=runner.env(setting) if runner.env else None,
        cwd=workdir,
    )
    counts = server.take_stats()
    ok = measured.returncode in runner.exit_statuses
    failure = None
    if not ok:
        status = "stopped at the time limit" if measured.returncode is None else f"exit status {measured.returncode}"
        failure = f"{status}: {' '.join(measured.stderr_tail.split())[-FAILURE_TEXT_CHARS:]}"
    checker_dns = runners.checker_dns_summary(errors) if runner is runners.CHECKER else None
    return (
        {
            "name": runner.name,
            "label": runner.label,
            "addresses": count,
            "ok": ok,
            "failure": failure,
            "returncode": measured.returncode,
            "wall": measured.wall,
            "addresses_per_second": count / measured.wall,
            "cpu": measured.cpu,
            "main_process_cpu": measured.root_cpu,
            "peak_rss": measured.peak_rss,
            "first_line": measured.first_line if runner.line_per_address else None,
            "questions": counts.questions,
            "pairs": counts.pairs,
            "peak_waiting": counts.peak_waiting,
            "most_asked": [[name, record_type, n] for (name, record_type), n in counts.by_pair.most_common(MOST_ASKED)],
            "responder_dropped": dict(counts.dropped),
            "checker_dns": checker_dns,
            "retransmissions": None if checker_dns is None else checker_dns.get("retransmissions"),
            "udp_receive_errors": udp_receive_errors() - drops_before,
            "balance": report.worker_balance(measured.process_cpu) if runner is runners.CHECKER else None,
            "timeline": report.timeline(measured.timeline) if runner is runners.CHECKER else None,
        },
        output,
        counts.by_pair,
    )


def compare_with_reference(reference_output, runner, output, addresses, zone):
    agreement = report.compare(
        runners.read_json_lines(reference_output, addresses),
        runner.read(output, addresses),
        addresses,
        zone,
        runner.reports_unknown,
    )
    return dict(dataclasses.asdict(agreement), agrees=agreement.agrees, verdicts_agree=agreement.verdicts_agree)


@contextlib.contextmanager
def serving(condition, zone, latency):
    """The responder of ``condition``, and the address the checker asks: the responder's, or
    that of the resolver in front of it."""
    with responder.Responder(zone, latency, **condition.faults) as server:
        if condition.front is None:
            yield server, server.address
            return
        with condition.front(server.port, **condition.front_options) as front:
            yield server, front.address


def bench_condition(condition, generated, args, workdir, reference_output, floor):
    """Run the checker on the whole list under ``condition`` and compare it with the reference."""
    size = len(generated.addresses)
    folder = os.path.join(workdir, condition.name)
    os.makedirs(folder, exist_ok=True)
    print(f"{size:,} addresses, {condition.label}", file=sys.stderr, flush=True)
    result = {"name": condition.name, "label": condition.label, "skipped": None, "failure": None, "runs": {}}
    result["floor"] = floor
    try:
        with serving(condition, generated.zone, args.latency / 1000) as (server, nameserver):
            setting = runners.Setting(os.path.join(workdir, "list.txt"), nameserver, args.timeout)
            run, output, _ = run_one(runners.CHECKER, size, size, setting, folder, server)
    except real_resolvers.Unavailable as error:
        result["skipped"] = str(error)
        return result
    except real_resolvers.ResolverFailed as error:
        result["failure"] = str(error)
        return result
    run["reference"] = False
    if run["ok"]:
        run["agreement"] = compare_with_reference(
            reference_output, runners.CHECKER, output, generated.addresses, generated.zone
        )
    result["runs"][runners.CHECKER.name] = run
    return result


def bench_size(size, args, workdir):
    """Generate the list of ``size``, run every runner on it against the clean responder, then
    the checker under each other condition; compare and measure the floors."""
    print(f"{size:,} addresses: generating the list", file=sys.stderr, flush=True)
    generated = workload.generate(size, domain_count=args.domains)
    list_path = os.path.join(workdir, "list.txt")
    generated.write(list_path)
    silent = generated.silent_domains
    latency = args.latency / 1000
    load_before = os.getloadavg()[0]
    runs, outputs, asked = {}, {}, {}
    chosen = runners_for(size, args.cli_addresses)
    print(f"{size:,} addresses, {conditions.CLEAN.label}", file=sys.stderr, flush=True)
    with responder.Responder(generated.zone, latency) as server:
        setting = runners.Setting(list_path, server.address, args.timeout)
        for runner, count in chosen:
            runs[runner.name], outputs[runner.name], asked[runner.name] = run_one(
                runner, count, size, setting, workdir, server
            )
        print(f"{size:,} addresses: timing the mandatory call", file=sys.stderr, flush=True)
        mandatory_per_address = mandatory.seconds_per_address(
            generated.addresses[: report.SYNTAX_SAMPLE], server.address, args.timeout
        )
    load_after = os.getloadavg()[0]

    # The script with the caching resolver is the reference: plain email_validator, finished
    # at every size.
    reference = next((name for name in ("caching", "plain") if name in runs and runs[name]["ok"]), None)
    for runner, count in chosen:
        run = runs[runner.name]
        run["reference"] = runner.name == reference
        if run["ok"] and reference:
            run["agreement"] = compare_with_reference(
                outputs[reference], runner, outputs[runner.name], generated.addresses[:count], generated.zone
            )
        elif run["ok"]:
            run["ok"], run["failure"] = False, "no reference run to compare with"
    print(f"{size:,} addresses: timing the syntax work", file=sys.stderr, flush=True)
    syntax = report.syntax_seconds_per_address(generated.addresses)
    cores = len(os.sched_getaffinity(0))
    pairs = asked.get(reference, {})

    def floor(condition):
        return report.floor(
            size,
            syntax,
            cores,
            pairs,
            silent,
            latency,
            args.timeout,
            in_flight=condition.in_flight or report.DNS_FLOOR_IN_FLIGHT,
            rate=condition.rate,
            mandatory_per_address=mandatory_per_address,
        )

    others = []
    for condition in args.conditions:
        if condition is conditions.CLEAN:
            continue
        if reference is None:
            others.append({"name": condition.name, "label": condition.label, "skipped": "no reference run"})
            continue
        others.append(bench_condition(condition, generated, args, workdir, outputs[reference], floor(condition)))
    return {
        "size": size,
        "domains": args.domains,
        "listed_domains": len({report.domain_of(address) for address in generated.addresses} & generated.zone.keys()),
        "latency": latency,
        "timeout": args.timeout,
        "load_before": load_before,
        "load_after": load_after,
        "runs": runs,
        "floor": floor(conditions.CLEAN),
        "conditions": others,
    }


def verdicts_agreed(sizes):
    """Whether every runner ran to the end with the reference's verdicts; under the conditions
    other than the clean one, unknowns apart (they are a target)."""
    clean = all(run["ok"] and run["agreement"]["agrees"] for size in sizes for run in size["runs"].values())
    others = all(
        not condition.get("failure")
        and all(run["ok"] and run["agreement"]["verdicts_agree"] for run in condition.get("runs", {}).values())
        for size in sizes
        for condition in size["conditions"]
    )
    return clean and others


def main(argv=None):
    args = build_parser().parse_args(argv)
    if args.smoke:
        args.sizes, args.domains, args.timeout = [SMOKE_SIZE], SMOKE_DOMAINS, SMOKE_TIMEOUT
    workdir = args.workdir or tempfile.mkdtemp(prefix="tolvane-bulk-")
    os.makedirs(workdir, exist_ok=True)
    sizes = []
    try:
        for size in args.sizes:
            folder = os.path.join(workdir, str(size))
            os.makedirs(folder, exist_ok=True)
            sizes.append(bench_size(size, args, folder))
            print(report.format_size(sizes[-1]))
            print(report.format_conditions(sizes[-1]))
            print(flush=True)
    finally:
        if not args.workdir:
            shutil.rmtree(workdir, ignore_errors=True)
    target_rows = report.targets(sizes)
    print(report.format_targets(target_rows))
    agreed = verdicts_agreed(sizes)
    if args.json:
        with open(args.json, "w", encoding="utf-8") as handle:
            json.dump({"sizes": sizes, "targets": target_rows, "agreed": agreed}, handle, indent=2)
        print(f"figures written to {args.json}")
    return 0 if agreed else 1
