"""Runs email_validator's own command-line tool, ``python -m email_validator < LIST``, with
its resolver asking HOST:PORT instead of the servers of /etc/resolv.conf.

    python email_validator_cli.py HOST:PORT < LIST

The tool builds its caching resolver with ``dns.resolver.Resolver()``, which reads the
system's configuration: that reading is replaced, nothing else.  The time-out comes from
the tool's own DEFAULT_TIMEOUT environment variable.
"""

import runpy
import sys

import dns.resolver


def main():
    host, _, port = sys.argv[1].rpartition(":")

    def read_resolv_conf(resolver, source):
        resolver.nameservers = [host]
        resolver.port = int(port)

    dns.resolver.Resolver.read_resolv_conf = read_resolv_conf
    # Without arguments the tool reads addresses from standard input.
    del sys.argv[1:]
    runpy.run_module("email_validator", run_name="__main__", alter_sys=True)


if __name__ == "__main__":
    main()
