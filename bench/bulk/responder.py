"""A DNS responder on 127.0.0.1 that answers every question after a chosen latency.

One asyncio event loop on its own thread receives the questions and schedules each answer
with ``call_later``, so any number of questions wait at once without a thread apiece.  Each
answer is built once per (name, type) with dnspython and then reused with the question's id.
The responder counts the questions it receives, per (name, type) too, and the most it had
waiting at once.
"""

from __future__ import annotations

import asyncio
import collections
import concurrent.futures
import dataclasses
import socket
import threading

import dns.flags
import dns.message
import dns.rcode
import dns.rdatatype
import dns.rrset

from . import workload

DEFAULT_LATENCY = 0.020
# Room for the bursts of questions a bulk checker sends at once (the kernel doubles it,
# up to net.core.rmem_max).
RECEIVE_BUFFER_BYTES = 4 * 1024 * 1024
RECORD_TTL = 3600
HEADER_BYTES = 12
LABEL_POINTER_BITS = 0xC0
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


@dataclasses.dataclass
class QuestionCounts:
    by_pair: collections.Counter  # (name, record type text) -> questions received
    peak_waiting: int

    @property
    def total(self) -> int:
        return sum(self.by_pair.values())


def parse_question(wire):
    """(name in lower case, record type) of a query's first question, or None."""
    position = HEADER_BYTES
    labels = []
    try:
        while True:
            length = wire[position]
            if length == 0:
                break
            if length & LABEL_POINTER_BITS:
                return None
            labels.append(wire[position + 1 : position + 1 + length])
            position += 1 + length
        record_type = int.from_bytes(wire[position + 1 : position + 3], "big")
        return b".".join(labels).decode("ascii").lower(), record_type
    except (IndexError, UnicodeDecodeError):
        return None


def negative_authority(owner):
    """The SOA that lets a resolver cache a negative answer (RFC 2308)."""
    return dns.rrset.from_text(
        owner + ".", RECORD_TTL, "IN", "SOA", f"ns.{owner}. hostmaster.{owner}. 1 {RECORD_TTL} 600 86400 {RECORD_TTL}"
    )


def answer_wire(name, record_type, kind):
    """The answer to (name, record_type) for a domain of ``kind`` (None: not in the zone),
    as wire bytes whose first two, the id, the caller replaces."""
    query = dns.message.make_query(name + ".", record_type)
    response = dns.message.make_response(query)
    response.flags |= dns.flags.AA
    type_text = dns.rdatatype.to_text(record_type)
    records = RECORDS.get(kind, {}).get(type_text)
    exists = kind is not None and kind != workload.NXDOMAIN
    if records:
        rdatas = [record.format(name=name) for record in records]
        response.answer.append(dns.rrset.from_text(name + ".", RECORD_TTL, "IN", type_text, *rdatas))
    elif exists:
        response.authority.append(negative_authority(name))
    else:
        response.set_rcode(dns.rcode.NXDOMAIN)
        response.authority.append(negative_authority(name.rsplit(".", 1)[-1]))
    return response.to_wire()


class _Protocol(asyncio.DatagramProtocol):
    def __init__(self, responder):
        self.responder = responder
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, peer):
        self.responder.received(data, peer)


class Responder:
    """Serves ``zone`` (domain name -> kind, see workload) on 127.0.0.1 after ``latency`` seconds."""

    def __init__(self, zone, latency=DEFAULT_LATENCY):
        self.zone = zone
        self.latency = latency
        self._answers = {}
        self._counts = collections.Counter()
        self._waiting = 0
        self._peak_waiting = 0
        self._socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER_BYTES)
        self._socket.bind(("127.0.0.1", 0))
        self.port = self._socket.getsockname()[1]
        self._loop = asyncio.new_event_loop()
        self._protocol = _Protocol(self)
        self._thread = threading.Thread(target=self._serve, name="bulk-dns-responder", daemon=True)

    def __enter__(self):
        started = concurrent.futures.Future()
        self._thread.start()
        self._loop.call_soon_threadsafe(lambda: self._loop.create_task(self._open(started)))
        started.result()
        return self

    def __exit__(self, *exc_info):
        # Answers still waiting are dropped with the loop.
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join()
        self._loop.close()
        self._socket.close()

    def take_counts(self) -> QuestionCounts:
        """The questions received since the last call, and the most waiting at once; then start again."""
        taken = concurrent.futures.Future()

        def take():
            counts = QuestionCounts(
                collections.Counter(
                    {(name, dns.rdatatype.to_text(record_type)): n for (name, record_type), n in self._counts.items()}
                ),
                self._peak_waiting,
            )
            self._counts = collections.Counter()
            self._peak_waiting = self._waiting
            taken.set_result(counts)

        self._loop.call_soon_threadsafe(take)
        return taken.result()

    async def _open(self, started):
        try:
            await self._loop.create_datagram_endpoint(lambda: self._protocol, sock=self._socket)
        except BaseException as error:
            started.set_exception(error)
            raise
        started.set_result(None)

    def _serve(self):
        asyncio.set_event_loop(self._loop)
        self._loop.run_forever()

    def received(self, data, peer):
        question = parse_question(data)
        if question is None:
            return
        self._counts[question] += 1
        name, record_type = question
        kind = self.zone.get(name)
        if kind == workload.SILENT:
            return
        wire = self._answers.get(question)
        if wire is None:
            wire = self._answers[question] = answer_wire(name, record_type, kind)
        self._waiting += 1
        self._peak_waiting = max(self._peak_waiting, self._waiting)
        self._loop.call_later(self.latency, self._send, data[:2] + wire[2:], peer)

    def _send(self, answer, peer):
        self._waiting -= 1
        try:
            self._protocol.transport.sendto(answer, peer)
        except OSError:
            pass
