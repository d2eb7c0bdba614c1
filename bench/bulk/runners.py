"""The ways of checking a list that the bulk benchmark puts side by side, and how to read
each one's output as one (address or None, status, reason) row per input address.

Status is "valid", "invalid" or "unknown"; only the checker says "unknown", the others
count a DNS time-out as deliverable, as email_validator does.
"""

from __future__ import annotations

import dataclasses
import json
import os
import sys

BULK_DIR = os.path.dirname(os.path.abspath(__file__))
PLAIN_SCRIPT = os.path.join(BULK_DIR, "plain_script.py")
EMAIL_VALIDATOR_CLI = os.path.join(BULK_DIR, "email_validator_cli.py")
# The plain script's pool, as a user would size it.
PLAIN_THREADS = 64
VALID, INVALID, UNKNOWN = "valid", "invalid", "unknown"
CHECKER_STATUSES = {VALID, INVALID, UNKNOWN}


@dataclasses.dataclass
class Setting:
    """What every runner of one list is given."""

    list_path: str
    nameserver: str  # HOST:PORT
    timeout: int


def checker_command(setting):
    return [
        sys.executable,
        "-m",
        "tolvane",
        "--file",
        setting.list_path,
        "--format",
        "json",
        "--nameserver",
        setting.nameserver,
        "--timeout",
        str(setting.timeout),
        "--summary",
    ]


def checker_dns_summary(stderr_path):
    """The DNS figures of the checker's summary (lookups, retransmissions, answers, time-outs,
    failures, cached, peak rate and per-server counts, as its engine's statistics name them):
    the "dns" member of the last line of its standard error that is a JSON object holding
    one, or None when it printed none."""
    found = None
    with open(stderr_path, encoding="utf-8", errors="replace") as handle:
        for line in handle:
            if not line.startswith("{"):
                continue
            try:
                summary = json.loads(line)
            except json.JSONDecodeError:
                continue
            if isinstance(summary, dict) and isinstance(summary.get("dns"), dict):
                found = summary["dns"]
    return found


def plain_command(setting, *extra):
    return [
        sys.executable,
        "-P",
        PLAIN_SCRIPT,
        setting.list_path,
        "--nameserver",
        setting.nameserver,
        "--timeout",
        str(setting.timeout),
        "--threads",
        str(PLAIN_THREADS),
        *extra,
    ]


def caching_command(setting):
    return plain_command(setting, "--caching")


def email_validator_cli_command(setting):
    return [sys.executable, "-P", EMAIL_VALIDATOR_CLI, setting.nameserver]


def email_validator_cli_env(setting):
    return dict(os.environ, DEFAULT_TIMEOUT=str(setting.timeout))


def read_json_lines(path, addresses):
    """Rows of a runner printing one JSON object per address; a missing or unreadable line is
    a row of status None."""
    with open(path, encoding="utf-8", errors="replace") as handle:
        for _ in addresses:
            line = handle.readline()
            try:
                row = json.loads(line)
            except json.JSONDecodeError:
                yield None, None, line.strip()
                continue
            status = row.get("status")
            if status not in CHECKER_STATUSES:
                status = VALID if row.get("valid") is True else INVALID
            yield row.get("address"), status, row.get("message")


def read_email_validator_cli(path, addresses):
    """Rows of email_validator's tool, which prints "ADDRESS REASON" for each rejected address
    only, in input order (the generated addresses hold no space)."""
    with open(path, encoding="utf-8", errors="replace") as handle:
        lines = (line.rstrip("\n").partition(" ") for line in handle)
        rejected, _, reason = next(lines, (None, None, None))
        for address in addresses:
            if address == rejected:
                yield address, INVALID, reason
                rejected, _, reason = next(lines, (None, None, None))
            else:
                yield address, VALID, "Valid"


@dataclasses.dataclass(frozen=True)
class Runner:
    name: str
    label: str
    command: object  # Setting -> argument list
    read: object  # (output path, addresses) -> rows
    env: object = None  # Setting -> environment, or None for the bench's own
    stdin_list: bool = False  # reads the list on standard input
    reports_unknown: bool = False  # tells a DNS time-out apart from a valid address
    line_per_address: bool = True  # so that its first line is its first result
    exit_statuses: frozenset = frozenset({0})  # those of a run that went to the end


# The checker's 1 and 3 say that some address is invalid, or unknown.
CHECKER = Runner(
    "checker",
    "python -m tolvane (defaults)",
    checker_command,
    read_json_lines,
    reports_unknown=True,
    exit_statuses=frozenset({0, 1, 3}),
)
PLAIN = Runner("plain", f"validate_email, {PLAIN_THREADS} threads, default resolver", plain_command, read_json_lines)
CACHING = Runner(
    "caching", f"validate_email, {PLAIN_THREADS} threads, caching_resolver", caching_command, read_json_lines
)
EMAIL_VALIDATOR_CLI_RUNNER = Runner(
    "email_validator_cli",
    "python -m email_validator < LIST",
    email_validator_cli_command,
    read_email_validator_cli,
    env=email_validator_cli_env,
    stdin_list=True,
    line_per_address=False,
)
