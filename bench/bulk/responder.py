"""The bulk benchmark's DNS responder: the tests' fault-injecting responder
(tests/dns_responder.py) serving the workload's zone, every answer after a chosen latency.

The workload names a kind of answer for each domain; here each kind becomes its records.
The faults of a condition (packet loss, a rate limit, ...) are the responder's own options.
"""

from __future__ import annotations

from dns_responder import DnsResponder

from . import workload

DEFAULT_LATENCY = 0.020
RECORD_TTL = 3600
# An address that ipaddress counts as globally reachable, which the A fallback requires.
# It is only ever written into answers: nothing connects to it.
FALLBACK_ADDRESS = "11.0.0.25"

# The records of each kind of domain, by record type; any other type has no records.
RECORDS = {
    workload.MX: {"MX": ["10 mx1.{name}.", "20 mx2.{name}."]},
    workload.NULL_MX: {"MX": ["0 ."]},
    workload.A_FALLBACK: {"A": [FALLBACK_ADDRESS], "TXT": ['"v=spf1 a ~all"']},
    workload.SPF_REJECT: {"A": [FALLBACK_ADDRESS], "TXT": ['"v=spf1 -all"']},
    workload.NO_MAIL: {"TXT": ['"site-verification=0123456789"']},
}


def zone_records(zone):
    """The responder's zone (name -> records in text form) for the workload's (name -> kind).
    A domain that does not exist is left out; a silent one has no records."""
    return {
        name: [
            f"{record_type} {record.format(name=name)}"
            for record_type, records in RECORDS.get(kind, {}).items()
            for record in records
        ]
        for name, kind in zone.items()
        if kind != workload.NXDOMAIN
    }


class Responder(DnsResponder):
    """Serves ``zone`` (domain name -> kind, see workload) on 127.0.0.1 after ``latency``
    seconds, with the faults of DnsResponder's keyword arguments."""

    def __init__(self, zone, latency=DEFAULT_LATENCY, **faults):
        silent = [name for name, kind in zone.items() if kind == workload.SILENT]
        super().__init__(
            zone_records(zone),
            ttl=RECORD_TTL,
            negative_ttl=RECORD_TTL,
            latency=latency,
            silent_names=silent,
            **faults,
        )
