"""One handler of the web benchmark in a process of its own: many checks at once on one
event loop, against the DNS server named on the command line.

    python -P -m web.client HANDLER LOOP HOST:PORT BUDGET [AT_ONCE RATE] < addresses (JSON)

checks every address at once (or the first AT_ONCE at once and the rest at RATE a second)
and prints one JSON object: each check's status and seconds, the loop's lateness samples,
the wall time and the peak resident memory.  ``python -P -m web.client cpu HOST:PORT
COUNT`` prints instead the CPU seconds a call of each way of checking costs once its
answers are held.
"""

from __future__ import annotations

import asyncio
import json
import resource
import sys
import time

import dns.resolver

# The loop's ticker: it asks to wake this often; how late it wakes is the loop's lag.
LAG_TICK = 0.001
HANDLERS = ("acheck", "to_thread_validate", "to_thread_caching")


def point_default_resolver(server: str) -> None:
    host, port = server.rsplit(":", 1)
    resolver = dns.resolver.Resolver(configure=False)
    resolver.nameservers = [host]
    resolver.port = int(port)
    dns.resolver.default_resolver = resolver


def checker(handler: str, budget: float):
    """An async function of one address giving its status."""
    if handler == "acheck":
        import tolvane

        async def with_service(address: str) -> str:
            return (await tolvane.acheck(address, timeout=budget)).status

        return with_service
    if handler == "to_thread_validate":
        from tolvane.email_address import EmailAddress

        async def with_validate(address: str) -> str:
            valid, _ = await asyncio.to_thread(EmailAddress.validate, address, int(budget))
            return "valid" if valid else "invalid"

        return with_validate
    from email_validator import EmailNotValidError, caching_resolver, validate_email

    resolver = caching_resolver(timeout=int(budget))

    def validated(address: str) -> str:
        try:
            validate_email(address, dns_resolver=resolver)
        except EmailNotValidError:
            return "invalid"
        return "valid"

    async def with_caching(address: str) -> str:
        return await asyncio.to_thread(validated, address)

    return with_caching


async def run_checks(handler: str, budget: float, addresses: list[str], pace: tuple[int, float] | None) -> dict:
    """Every check at once, or with ``pace`` (count, rate) the first ``count`` at once and
    the rest at ``rate`` a second."""
    check = checker(handler, budget)
    lateness: list[float] = []
    done = asyncio.Event()

    async def watch() -> None:
        while not done.is_set():
            before = time.monotonic()
            await asyncio.sleep(LAG_TICK)
            lateness.append(time.monotonic() - before - LAG_TICK)

    async def timed(address: str, delay: float) -> tuple[str, float]:
        if delay:
            await asyncio.sleep(delay)
        started = time.monotonic()
        status = await check(address)
        return status, time.monotonic() - started

    at_once, rate = pace or (len(addresses), 1.0)
    delays = [max(0, index - at_once + 1) / rate for index in range(len(addresses))]
    watcher = asyncio.create_task(watch())
    await asyncio.sleep(LAG_TICK * 10)
    started = time.monotonic()
    outcomes = await asyncio.gather(*(timed(address, delay) for address, delay in zip(addresses, delays, strict=True)))
    wall = time.monotonic() - started
    done.set()
    await watcher
    return {
        "statuses": [status for status, _ in outcomes],
        "seconds": [seconds for _, seconds in outcomes],
        "lateness": lateness,
        "wall": wall,
    }


def cpu_per_call(server: str, count: int, addresses: list[str]) -> dict:
    """CPU seconds per call, answers held: validate over a warm caching resolver, validate
    with the answers routed in as the service does, and a cached service check."""
    from email_validator import caching_resolver

    from tolvane.email_address import EmailAddress

    point_default_resolver(server)
    warm = caching_resolver(dns_resolver=dns.resolver.get_default_resolver())
    dns.resolver.default_resolver = warm
    figures = {}

    def measure(name, call):
        for address in addresses:
            call(address)  # answers in
        started = time.process_time()
        for index in range(count):
            call(addresses[index % len(addresses)])
        figures[name] = (time.process_time() - started) / count

    measure("validate_caching_resolver", EmailAddress.validate)
    from tolvane.bulk import answers
    from tolvane.service import CheckService
    from tolvane.service import core as service_core
    from tolvane.service.core import Held

    with CheckService(nameservers=[server]) as service:
        measure("service_check", service.check)
        held: dict[str, Held] = {address: service._held(address) or {} for address in addresses}

        def routed(address: str) -> tuple[bool, str]:
            # The validate call alone, its answers routed in from memory.
            answers.route_this_thread(answers.RunAnswers(held[address], service_core._not_held))
            try:
                return EmailAddress.validate(address)
            finally:
                answers.route_this_thread(None)

        measure("validate_answers_routed", routed)
    return figures


def main() -> None:
    if sys.argv[1] == "cpu":
        server, count = sys.argv[2], int(sys.argv[3])
        figures = cpu_per_call(server, count, json.load(sys.stdin))
    else:
        handler, loop, server, budget = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
        pace = (int(sys.argv[5]), float(sys.argv[6])) if len(sys.argv) > 5 else None
        point_default_resolver(server)
        addresses = json.load(sys.stdin)
        if loop == "uvloop":
            import uvloop

            figures = uvloop.run(run_checks(handler, budget, addresses, pace))
        else:
            figures = asyncio.run(run_checks(handler, budget, addresses, pace))
    figures["peak_rss"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    json.dump(figures, sys.stdout)


if __name__ == "__main__":
    main()
