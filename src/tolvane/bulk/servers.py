"""The DNS servers a run asks: parsed from the user's text, or the system's."""

from __future__ import annotations

import dataclasses
import ipaddress

import dns.resolver

DNS_PORT = 53
LARGEST_PORT = 65535


@dataclasses.dataclass(frozen=True)
class Server:
    """A DNS server: an IP address (v4 or v6, as text) and a UDP/TCP port.

    The address is kept in one writing whatever the one given (``0:0:0:0:0:0:0:1`` is
    ``::1``; an IPv4-mapped IPv6 address is the IPv4 address, which is where its answers
    come from), so that equal servers compare equal and their answers are recognised."""

    host: str
    port: int = DNS_PORT

    def __post_init__(self) -> None:
        address = ipaddress.ip_address(self.host)
        if isinstance(address, ipaddress.IPv6Address) and address.ipv4_mapped is not None:
            address = address.ipv4_mapped
        object.__setattr__(self, "host", str(address))

    def __str__(self) -> str:
        if ":" in self.host:
            return f"[{self.host}]:{self.port}"
        return f"{self.host}:{self.port}"


def parse_server(text: str) -> Server:
    """A server from ``IP``, ``IP:PORT`` or ``[IPv6]:PORT``; ValueError naming ``text`` if malformed."""
    host, port = text, str(DNS_PORT)
    if text.startswith("["):
        host, bracket, rest = text[1:].partition("]")
        if not bracket or (rest and not rest.startswith(":")):
            raise ValueError(f"not a DNS server (IP, IP:PORT or [IPv6]:PORT): {text!r}")
        if rest:
            port = rest[1:]
    elif text.count(":") == 1:
        host, port = text.split(":")
    try:
        ipaddress.ip_address(host)
    except ValueError:
        raise ValueError(f"not an IP address in DNS server {text!r}: {host!r}") from None
    if not port.isascii() or not port.isdigit() or not 0 < int(port) <= LARGEST_PORT:
        raise ValueError(f"not a port number in DNS server {text!r}: {port!r}")
    return Server(host, int(port))


def default_servers() -> tuple[Server, ...]:
    """The system's DNS servers, as dnspython reads them (/etc/resolv.conf on POSIX)."""
    resolver = dns.resolver.Resolver()
    servers = []
    for nameserver in resolver.nameservers:
        host = str(nameserver)
        servers.append(Server(host, resolver.nameserver_ports.get(host, resolver.port)))
    return tuple(servers)
