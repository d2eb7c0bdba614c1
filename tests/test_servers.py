"""Parsing the DNS servers a run asks."""

import dns.nameserver
import dns.resolver
import pytest

from tolvane.bulk import answers
from tolvane.bulk.checker import servers_to_ask
from tolvane.bulk.servers import DNS_PORT, Server, default_servers, parse_server


@pytest.mark.parametrize(
    "text, host, port, shown",
    [
        ("127.0.0.1", "127.0.0.1", DNS_PORT, "127.0.0.1:53"),
        ("127.0.0.1:5300", "127.0.0.1", 5300, "127.0.0.1:5300"),
        ("::1", "::1", DNS_PORT, "[::1]:53"),
        ("[::1]:5300", "::1", 5300, "[::1]:5300"),
        ("[::1]", "::1", DNS_PORT, "[::1]:53"),
        ("[2001:DB8:0:0::1]:53", "2001:db8::1", 53, "[2001:db8::1]:53"),
        ("10.0.0.1:65535", "10.0.0.1", 65535, "10.0.0.1:65535"),
    ],
)
def test_parse_server(text, host, port, shown):
    server = parse_server(text)
    assert server == Server(host, port)
    assert str(server) == shown
    assert parse_server(str(server)) == server


@pytest.mark.parametrize(
    "text, complaint",
    [
        ("", "not an IP address"),
        ("dns.example", "not an IP address"),
        ("127.0.0.1:", "not a port number"),
        ("127.0.0.1:0", "not a port number"),
        ("127.0.0.1:65536", "not a port number"),
        ("127.0.0.1:５３", "not a port number"),
        ("127.0.0.1:-1", "not a port number"),
        ("[::1", "not a DNS server"),
        ("[::1]5300", "not a DNS server"),
        ("[127.0.0.1:53", "not a DNS server"),
        ("256.0.0.1", "not an IP address"),
    ],
)
def test_parse_server_errors_name_the_text(text, complaint):
    with pytest.raises(ValueError) as raised:
        parse_server(text)
    message = str(raised.value)
    assert complaint in message and repr(text) in message and "\n" not in message


def test_default_servers_are_the_systems(monkeypatch):
    def configured(self, *args, **kwargs):
        self.nameservers = ["192.0.2.1", "2001:db8::53"]
        self.port = 5353
        self.nameserver_ports = {"192.0.2.1": 5300}

    monkeypatch.setattr(dns.resolver.Resolver, "read_resolv_conf", configured)
    assert default_servers() == (Server("192.0.2.1", 5300), Server("2001:db8::53", 5353))


@pytest.mark.parametrize(
    "written, canonical",
    [
        ("0:0:0:0:0:0:0:1", "::1"),
        ("0000::0001", "::1"),
        ("2001:DB8::1", "2001:db8::1"),
        ("::FFFF:127.0.0.1", "127.0.0.1"),
        ("::ffff:c000:201", "192.0.2.1"),
        ("192.0.2.1", "192.0.2.1"),
    ],
)
def test_a_server_is_one_writing_however_given(written, canonical):
    server = Server(written, 5300)
    assert server == Server(canonical, 5300) and server.host == canonical
    assert hash(server) == hash(Server(canonical, 5300))
    assert parse_server(f"[{written}]:5300" if ":" in written else f"{written}:5300") == server
    assert servers_to_ask([dns.nameserver.Do53Nameserver(written, 5300)]) == (server,)


def test_the_default_resolvers_servers_in_one_writing(monkeypatch):
    resolver = dns.resolver.Resolver(configure=False)
    resolver.nameservers = ["0:0:0:0:0:0:0:1", "::FFFF:127.0.0.1"]
    resolver.port = 5300
    monkeypatch.setattr(answers, "original_default", lambda: resolver)
    assert servers_to_ask(None) == (Server("::1", 5300), Server("127.0.0.1", 5300))


@pytest.mark.parametrize("host", ["dns.example", "", "127.0.0.256"])
def test_a_server_needs_an_ip_address(host):
    with pytest.raises(ValueError):
        Server(host)
