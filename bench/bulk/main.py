"""Bulk benchmark: checking a generated list of addresses against a DNS responder on 127.0.0.1.

For each list size, in one run and side by side: the checker (python -m tolvane) at its
defaults, the plain script a user would write (validate_email over a thread pool, with
dnspython's default resolver, and with email_validator's caching_resolver),
email_validator's own command-line tool, and the floor.  Every runner is a fresh process
whose whole tree is measured; every runner's verdicts are compared with those of the
script with the caching resolver.

    ./dev bench bulk                        100,000 and 1,000,000 addresses (about 15 minutes)
    ./dev bench bulk --sizes 100000         one size
    ./dev bench bulk --smoke                a small list, in seconds
    ./dev bench bulk --json FILE            also write the figures to FILE as JSON

The lists and outputs go to a temporary folder, removed afterwards, or to --workdir.
Exit status 1 when a runner failed or the runners' verdicts differ; missed targets are
reported, not failed.
"""

from __future__ import annotations

import argparse
import dataclasses
import itertools
import json
import os
import shutil
import sys
import tempfile

from . import processes, report, responder, runners, workload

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
    server.take_stats()
    drops_before = udp_receive_errors()
    print(f"  running {runner.label} on {count:,} addresses", file=sys.stderr, flush=True)
    measured = processes.run(
        runner.command(setting),
        stdout_path=output,
        stderr_path=os.path.join(workdir, f"{runner.name}.err"),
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
            "udp_receive_errors": udp_receive_errors() - drops_before,
            "balance": report.worker_balance(measured.process_cpu) if runner is runners.CHECKER else None,
        },
        output,
        counts.by_pair,
    )


def bench_size(size, args, workdir):
    """Generate the list of ``size``, run every runner on it, compare and measure the floor."""
    print(f"{size:,} addresses: generating the list", file=sys.stderr, flush=True)
    generated = workload.generate(size, domain_count=args.domains)
    list_path = os.path.join(workdir, "list.txt")
    generated.write(list_path)
    silent = generated.silent_domains
    latency = args.latency / 1000
    load_before = os.getloadavg()[0]
    runs, outputs, asked = {}, {}, {}
    chosen = runners_for(size, args.cli_addresses)
    with responder.Responder(generated.zone, latency) as server:
        setting = runners.Setting(list_path, f"127.0.0.1:{server.port}", args.timeout)
        for runner, count in chosen:
            runs[runner.name], outputs[runner.name], asked[runner.name] = run_one(
                runner, count, size, setting, workdir, server
            )
    load_after = os.getloadavg()[0]

    # The script with the caching resolver is the reference: plain email_validator, finished
    # at every size.
    reference = next((name for name in ("caching", "plain") if name in runs and runs[name]["ok"]), None)
    for runner, count in chosen:
        run = runs[runner.name]
        run["reference"] = runner.name == reference
        if run["ok"] and reference:
            addresses = generated.addresses[:count]
            agreement = report.compare(
                runners.read_json_lines(outputs[reference], addresses),
                runner.read(outputs[runner.name], addresses),
                addresses,
                generated.zone,
                runner.reports_unknown,
            )
            run["agreement"] = dict(dataclasses.asdict(agreement), agrees=agreement.agrees)
        elif run["ok"]:
            run["ok"], run["failure"] = False, "no reference run to compare with"
    print(f"{size:,} addresses: timing the syntax work", file=sys.stderr, flush=True)
    syntax = report.syntax_seconds_per_address(generated.addresses)
    cores = len(os.sched_getaffinity(0))
    return {
        "size": size,
        "domains": args.domains,
        "listed_domains": len({report.domain_of(address) for address in generated.addresses} & generated.zone.keys()),
        "latency": latency,
        "timeout": args.timeout,
        "load_before": load_before,
        "load_after": load_after,
        "runs": runs,
        "floor": report.floor(size, syntax, cores, asked.get(reference, {}), silent, latency, args.timeout),
    }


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
            print(flush=True)
    finally:
        if not args.workdir:
            shutil.rmtree(workdir, ignore_errors=True)
    target_rows = report.targets(sizes)
    print(report.format_targets(target_rows))
    agreed = all(run["ok"] and run["agreement"]["agrees"] for size in sizes for run in size["runs"].values())
    if args.json:
        with open(args.json, "w", encoding="utf-8") as handle:
            json.dump({"sizes": sizes, "targets": target_rows, "agreed": agreed}, handle, indent=2)
        print(f"figures written to {args.json}")
    return 0 if agreed else 1
