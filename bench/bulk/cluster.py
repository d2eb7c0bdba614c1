"""Dask benchmark: DNS questions per (name, type) pair when a frame is checked on a
distributed LocalCluster of worker processes, with and without the shuffle by domain.

The list and the zone are the bulk benchmark's (Zipf over the domains, from a fixed seed),
the responder its counting one on 127.0.0.1.  The frame is checked twice with
``tolvane.dask.check_frame``: in place (each partition asks about its own domains) and
shuffled by domain (each domain's addresses in one partition).  Both must give the same
verdict for every address, in the input's order.

    ./dev bench dask                       100,000 addresses, 4 worker processes, 32 partitions
    ./dev bench dask --size 20000 --partitions 8
    ./dev bench dask --json FILE           also write the figures to FILE as JSON

Exit status 1 when the two ways disagree, lose the input's order or call an address at an
answering domain unknown.
"""

from __future__ import annotations

import argparse
import json
import sys
import time

import dask.dataframe as dd
import distributed
import pandas

from tolvane.dask import check_frame

from . import report, responder, workload

DEFAULT_SIZE = 100_000
DEFAULT_WORKERS = 4
DEFAULT_PARTITIONS = 32
DEFAULT_TIMEOUT = 2
# Seconds one check of the frame may take.
COMPUTE_LIMIT = 1800
MODES = (("in place", False), ("by domain", True))


def build_parser():
    parser = argparse.ArgumentParser(
        prog="./dev bench dask", description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--size", type=int, default=DEFAULT_SIZE, help=f"addresses (default {DEFAULT_SIZE})")
    parser.add_argument(
        "--domains", type=int, default=workload.DOMAIN_COUNT, help=f"distinct domains (default {workload.DOMAIN_COUNT})"
    )
    parser.add_argument(
        "--workers", type=int, default=DEFAULT_WORKERS, help=f"Dask worker processes (default {DEFAULT_WORKERS})"
    )
    parser.add_argument(
        "--partitions", type=int, default=DEFAULT_PARTITIONS, help=f"partitions (default {DEFAULT_PARTITIONS})"
    )
    parser.add_argument(
        "--latency", type=float, default=responder.DEFAULT_LATENCY * 1000, help="DNS latency in ms (default 20)"
    )
    parser.add_argument(
        "--timeout", type=float, default=DEFAULT_TIMEOUT, help=f"DNS time-out in s (default {DEFAULT_TIMEOUT})"
    )
    parser.add_argument("--json", metavar="FILE", help="also write the figures to FILE as JSON")
    return parser


def check_once(client, frame, by_domain, args, server):
    """The checked frame and the figures of one check of it."""
    server.take_stats()
    started = time.perf_counter()
    checked = check_frame(frame, by_domain=by_domain, timeout=args.timeout, nameservers=[f"127.0.0.1:{server.port}"])
    result = client.compute(checked).result(timeout=COMPUTE_LIMIT)
    wall = time.perf_counter() - started
    stats = server.take_stats()
    return result, {"wall": wall, "questions": stats.questions, "by_pair": stats.by_pair}


def pair_figures(by_pair, silent):
    """Questions per pair, overall and for the pairs whose domain answers (a silent
    domain's lookups may be sent again within the time-out)."""
    answered = {pair: count for pair, count in by_pair.items() if pair[0] not in silent}
    return {
        "pairs": len(by_pair),
        "questions_per_pair": sum(by_pair.values()) / len(by_pair),
        "answered_pairs": len(answered),
        "questions_per_answered_pair": sum(answered.values()) / len(answered),
        "most_asked": max(answered.values()),
    }


def false_unknowns(result, silent):
    domains = result["email"].map(report.domain_of)
    return int(((result["status"] == "unknown") & ~domains.isin(silent)).sum())


def format_table(figures):
    header = (
        f"{'mode':<10} {'wall s':>8} {'questions':>10} {'pairs':>7} {'q/pair':>7} "
        f"{'q/answered pair':>16} {'most asked':>11} {'false unknown':>14}"
    )
    lines = [header]
    for mode in figures["modes"]:
        lines.append(
            f"{mode['mode']:<10} {mode['wall']:>8.2f} {mode['questions']:>10,} {mode['pairs']:>7,} "
            f"{mode['questions_per_pair']:>7.3f} {mode['questions_per_answered_pair']:>16.3f} "
            f"{mode['most_asked']:>11,} {mode['false_unknowns']:>14,}"
        )
    return "\n".join(lines)


def main(argv=None):
    args = build_parser().parse_args(argv)
    print(f"{args.size:,} addresses over {args.domains:,} domains: generating the list", file=sys.stderr, flush=True)
    generated = workload.generate(args.size, domain_count=args.domains)
    silent = generated.silent_domains
    people = pandas.DataFrame({"email": generated.addresses})
    frame = dd.from_pandas(people, npartitions=args.partitions, sort=False)
    figures = {
        "size": args.size,
        "domains": args.domains,
        "workers": args.workers,
        "partitions": frame.npartitions,
        "latency": args.latency / 1000,
        "timeout": args.timeout,
        "modes": [],
    }
    results = []
    with (
        responder.Responder(generated.zone, args.latency / 1000) as server,
        distributed.LocalCluster(
            n_workers=args.workers, threads_per_worker=1, processes=True, dashboard_address=None
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        for label, by_domain in MODES:
            print(f"  checking {label} on {args.workers} worker processes", file=sys.stderr, flush=True)
            result, measured = check_once(client, frame, by_domain, args, server)
            results.append(result)
            figures["modes"].append(
                {
                    "mode": label,
                    "wall": measured["wall"],
                    "questions": measured["questions"],
                    **pair_figures(measured["by_pair"], silent),
                    "false_unknowns": false_unknowns(result, silent),
                    "in_input_order": list(result["email"]) == generated.addresses,
                }
            )
    figures["agree"] = all(result[["status", "reason"]].equals(results[0][["status", "reason"]]) for result in results)
    print(
        f"{args.size:,} addresses over {args.domains:,} domains, {frame.npartitions} partitions, "
        f"{args.workers} worker processes, latency {args.latency:g} ms, time-out {args.timeout:g} s"
    )
    print(format_table(figures))
    good = figures["agree"] and all(mode["in_input_order"] and not mode["false_unknowns"] for mode in figures["modes"])
    print("verdicts: the same both ways, in input order" if good else "verdicts: DIFFER or out of order (see JSON)")
    if args.json:
        with open(args.json, "w", encoding="utf-8") as handle:
            json.dump(figures, handle, indent=2)
        print(f"figures written to {args.json}")
    return 0 if good else 1


if __name__ == "__main__":
    sys.exit(main())
