"""The script a user writes to check a list with email_validator: ``validate_email`` over a
pool of threads, with dnspython's default resolver or with email_validator's caching one.

    python plain_script.py LIST --nameserver HOST:PORT --timeout SECONDS [--threads N] [--caching]

Prints one JSON object per address (address, valid, message), in input order.
"""

import argparse
import json
from concurrent.futures import ThreadPoolExecutor

import dns.resolver
from email_validator import EmailNotValidError, caching_resolver, validate_email


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("list")
    parser.add_argument("--nameserver", required=True, metavar="HOST:PORT")
    parser.add_argument("--timeout", type=int, required=True)
    parser.add_argument("--threads", type=int, default=64)
    parser.add_argument("--caching", action="store_true", help="use email_validator's caching_resolver")
    args = parser.parse_args()

    host, _, port = args.nameserver.rpartition(":")
    resolver = dns.resolver.Resolver(configure=False)
    resolver.nameservers = [host]
    resolver.port = int(port)
    if args.caching:
        options = {"dns_resolver": caching_resolver(timeout=args.timeout, dns_resolver=resolver)}
    else:
        dns.resolver.default_resolver = resolver
        options = {"timeout": args.timeout}

    def check(address):
        try:
            validate_email(address, **options)
            return True, "Valid"
        except EmailNotValidError as error:
            return False, str(error)

    with open(args.list, encoding="utf-8") as handle:
        addresses = [line.strip() for line in handle]
    with ThreadPoolExecutor(max_workers=args.threads) as pool:
        for address, (valid, message) in zip(addresses, pool.map(check, addresses), strict=True):
            print(json.dumps({"address": address, "valid": valid, "message": message}))


if __name__ == "__main__":
    main()
