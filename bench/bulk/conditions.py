"""The DNS conditions the bulk benchmark checks a list under: what stands between the checker
and the zone.  Each is the responder's faults and, where users have one, a real resolver in
front of it (tests/real_resolvers.py)."""

from __future__ import annotations

import dataclasses

import real_resolvers

# The first query of this share of the (name, type) pairs is lost, the pairs chosen by the seed.
LOSS_SHARE = 0.02
LOSS_SEED = 7
# What unbound allows each client, as cloud VPC resolvers do: about a thousand queries a
# second, none of the excess let through (unbound's default lets one in ten through).
UNBOUND_RATE = 1000
UNBOUND_RATELIMIT_FACTOR = 0


@dataclasses.dataclass(frozen=True)
class Condition:
    name: str
    label: str
    faults: dict = dataclasses.field(default_factory=dict)  # options of the responder
    front: type | None = None  # a real_resolvers class started in front of the responder
    front_options: dict = dataclasses.field(default_factory=dict)
    rate: int | None = None  # queries a second the front allows a client: the pacing floor
    in_flight: int | None = None  # queries the front forwards at once
    # The checker's wall time here within this factor of its time against the clean responder.
    within_clean: float | None = None


CLEAN = Condition("clean", "clean responder")
CONDITIONS = (
    CLEAN,
    Condition(
        "loss",
        f"first query of {LOSS_SHARE:.0%} of the pairs lost",
        faults={"first_query_loss": LOSS_SHARE, "seed": LOSS_SEED},
    ),
    Condition(
        "unbound",
        f"unbound in front, {UNBOUND_RATE:,} queries/s a client",
        front=real_resolvers.Unbound,
        front_options={"ip_ratelimit": UNBOUND_RATE, "ratelimit_factor": UNBOUND_RATELIMIT_FACTOR},
        rate=UNBOUND_RATE,
    ),
    Condition(
        "dnsmasq",
        f"dnsmasq in front, its defaults ({real_resolvers.DNSMASQ_FORWARD_MAX} forwarded at once)",
        front=real_resolvers.Dnsmasq,
        in_flight=real_resolvers.DNSMASQ_FORWARD_MAX,
        within_clean=1.2,
    ),
)
BY_NAME = {condition.name: condition for condition in CONDITIONS}
