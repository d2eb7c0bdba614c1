"""Check e-mail addresses from the command line: ``python -m tolvane ADDRESS...``.

Each address goes through ``EmailAddress.validate`` (syntax and deliverability over
DNS).  One line per address is printed, in input order.  Exit status: 0 when every
address is valid, 1 when any is not, 2 for a usage error or unreadable input.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
from concurrent.futures import ThreadPoolExecutor

from tolvane.email_address import EmailAddress

# Below this many addresses a progress bar would only flicker.
PROGRESS_MIN_ADDRESSES = 20


def positive_int(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def build_parser():
    parser = argparse.ArgumentParser(
        prog="python -m tolvane",
        description="Check e-mail addresses: syntax, and deliverability over DNS.",
        epilog="Exit status: 0 all valid, 1 some address invalid, 2 usage error or unreadable input.",
    )
    parser.add_argument("addresses", nargs="*", metavar="ADDRESS", help="an address to check")
    parser.add_argument(
        "-f", "--file", metavar="FILE",
        help="also check the addresses in FILE, one per line ('-' reads standard input)",
    )
    parser.add_argument(
        "--timeout", type=positive_int, metavar="SECONDS",
        help="DNS time-out for each address (default: that of EmailAddress.validate, 2)",
    )
    parser.add_argument("--json", action="store_true", help="print one JSON object per address")
    parser.add_argument("--jobs", type=positive_int, default=1, metavar="N", help="check N addresses at a time")
    return parser


def read_lines(path):
    """The non-blank lines of ``path`` (or of standard input for '-'), stripped."""
    if path == "-":
        text = sys.stdin.read()
    else:
        with open(path, encoding="utf-8") as handle:
            text = handle.read()
    return [line.strip() for line in text.splitlines() if line.strip()]


def format_result(address, valid, message, as_json):
    if as_json:
        return json.dumps({"address": address, "valid": valid, "message": message})
    return f"{address}: valid" if valid else f"{address}: invalid: {message}"


def progress_bar():
    """tqdm's bar class, or None when the ``cli`` extra is not installed."""
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm


def report(addresses, args, progress):
    """Check the addresses on ``args.jobs`` threads and print the results in input order.

    Returns True when every address is valid.
    """
    options = {} if args.timeout is None else {"timeout": args.timeout}
    pool = ThreadPoolExecutor(max_workers=args.jobs)
    try:
        futures = [pool.submit(EmailAddress.validate, address, **options) for address in addresses]
        pending = zip(addresses, futures)
        write = print
        tqdm = progress_bar() if progress else None
        if tqdm is not None:
            pending = tqdm(pending, total=len(addresses), file=sys.stderr, unit="address")
            write = tqdm.write
        all_valid = True
        for address, future in pending:
            valid, message = future.result()
            all_valid = all_valid and valid is True
            write(format_result(address, valid, message, args.json))
            sys.stdout.flush()
        return all_valid
    finally:
        # On an early exit, drop the checks that have not started yet.
        pool.shutdown(cancel_futures=True)


def main(argv=None):
    parser = build_parser()
    args = parser.parse_args(argv)
    addresses = list(args.addresses)
    if args.file is not None:
        try:
            addresses += read_lines(args.file)
        except (OSError, UnicodeDecodeError) as error:
            name = "standard input" if args.file == "-" else args.file
            reason = error.strerror if isinstance(error, OSError) and error.strerror else error
            parser.exit(2, f"{parser.prog}: error: cannot read {name}: {reason}\n")
    if not addresses:
        parser.error("no addresses to check: give them as arguments or with --file")

    progress = len(addresses) >= PROGRESS_MIN_ADDRESSES and sys.stderr.isatty()
    try:
        return 0 if report(addresses, args, progress) else 1
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        # The reader went away (``| head``): stop quietly, and keep the interpreter's
        # final flush from failing on the closed pipe.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1


if __name__ == "__main__":
    sys.exit(main())
