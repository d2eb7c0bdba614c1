"""Real resolvers in front of the test responder, as users have them: Debian's unbound and
dnsmasq, each started on a loopback port, forwarding every name to a responder on
127.0.0.1, in a temporary folder of its own, as the current user.

    with Unbound(responder.port, ip_ratelimit=1000) as unbound:
        ... ask unbound.address ("127.0.0.1:PORT") ...

Each forwards the whole name space, so it never asks anyone but the responder.  Each is
waited for until it answers, and stopped (its folder removed) on leaving.  A binary that is
missing is installed with apt-get where that is possible (as root), without letting the
package start its own service; ``Unavailable`` says when it is not.  The ``unbound`` and
``dnsmasq`` fixtures (registered in conftest.py) skip a test then, except in CI, where
they fail it.  Nothing here needs pytest, so the benchmark uses it too.
"""

from __future__ import annotations

import contextlib
import fcntl
import os
import shutil
import signal
import subprocess
import tempfile
import time

import dns.exception
import dns.message
import dns.query
import dns.rdataclass
import dns.rdatatype

from dns_responder import bind_udp_and_tcp

HOST = "127.0.0.1"
# Both start in a fraction of a second; this is the bound for a machine under load.
START_TIMEOUT = 10.0
STOP_TIMEOUT = 5.0
PROBE_TIMEOUT = 0.05
# Another process may take the port between choosing it and the resolver binding it.
START_TRIES = 3
INSTALL_TIMEOUT = 600
INSTALL_LOCK = os.path.join(tempfile.gettempdir(), "tolvane-resolver-install.lock")
# Debian's invoke-rc.d asks this script whether a package may start its service; 101: no.
POLICY_RC_D = "/usr/sbin/policy-rc.d"
POLICY_DENY_ALL = "#!/bin/sh\nexit 101\n"
STDERR_TAIL_CHARS = 2000
# dnsmasq's default number of queries it forwards at once, and of names it caches.
# The sanitizer run preloads its runtime into every process the tests start; the resolvers
# are Debian's own binaries (dnsmasq under that runtime never answers).
SANITIZER_VARIABLES = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "UBSAN_LOG_PATH")
DNSMASQ_FORWARD_MAX = 150
DNSMASQ_CACHE_SIZE = 150


class Unavailable(RuntimeError):
    """The resolver's binary is missing and cannot be installed here."""


class ResolverFailed(RuntimeError):
    """The resolver did not start, or did not answer in time."""


def _find(binary):
    return shutil.which(binary) or shutil.which(binary, path="/usr/sbin:/sbin")


def _apt_get(*args):
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    return subprocess.run(
        ["apt-get", *args], env=env, capture_output=True, text=True, timeout=INSTALL_TIMEOUT, check=False
    )


@contextlib.contextmanager
def _services_denied():
    """While installing: the package's postinst may not start its service."""
    if os.path.exists(POLICY_RC_D):
        yield
        return
    with open(POLICY_RC_D, "w", encoding="ascii") as handle:
        handle.write(POLICY_DENY_ALL)
    os.chmod(POLICY_RC_D, 0o755)
    try:
        yield
    finally:
        os.unlink(POLICY_RC_D)


def ensure_installed(binary, package):
    """The path of ``binary``, installing ``package`` first if it is missing; Unavailable when
    that cannot be done (not root, no apt-get, the install failed)."""
    found = _find(binary)
    if found:
        return found
    if os.geteuid() != 0 or not shutil.which("apt-get"):
        raise Unavailable(f"{binary} is not installed and apt-get cannot install {package} here (not root)")
    with open(INSTALL_LOCK, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        found = _find(binary)
        if found:
            return found
        with _services_denied():
            installed = _apt_get("install", "-y", "-qq", package)
            if installed.returncode:
                _apt_get("update", "-qq")
                installed = _apt_get("install", "-y", "-qq", package)
    found = _find(binary)
    if not found:
        tail = " ".join(installed.stderr.split())[-STDERR_TAIL_CHARS:]
        raise Unavailable(f"apt-get install {package} did not give {binary}: {tail}")
    return found


def _free_port():
    """A port of HOST free for UDP and TCP a moment ago."""
    udp, tcp = bind_udp_and_tcp(HOST)
    with udp, tcp:
        return udp.getsockname()[1]


def answers(port, timeout=PROBE_TIMEOUT):
    """Whether something on HOST:``port`` answers a question it can answer alone (the
    version, in the CHAOS class), which reaches no upstream server."""
    probe = dns.message.make_query("version.bind.", dns.rdatatype.TXT, dns.rdataclass.CH)
    try:
        dns.query.udp(probe, HOST, port=port, timeout=timeout)
    except (dns.exception.DNSException, OSError):
        return False
    return True


class RealResolver:
    """A resolver process on HOST:``port``, forwarding to the responder on ``upstream_port``."""

    binary = ""
    package = ""

    def __init__(self, upstream_port):
        self.upstream_port = upstream_port
        self.port = None
        self.folder = None
        self._process = None
        self._stderr = None

    @property
    def address(self):
        """HOST:PORT, as the checker's --nameserver takes it."""
        return f"{HOST}:{self.port}"

    def command(self, executable):
        raise NotImplementedError

    def __enter__(self):
        executable = ensure_installed(self.binary, self.package)
        self.folder = tempfile.mkdtemp(prefix=f"tolvane-{self.binary}-")
        try:
            for attempt in range(1, START_TRIES + 1):
                self.port = _free_port()
                if self._start(executable, last_try=attempt == START_TRIES):
                    return self
        except BaseException:
            self.__exit__(None, None, None)
            raise
        raise AssertionError("unreachable: the last try raises")

    def _start(self, executable, *, last_try):
        """Start the process and wait until it answers: True, or False when it exited (a port
        taken since it was chosen, say) and another try is left."""
        self._stderr = open(os.path.join(self.folder, "stderr"), "w+b")
        self._process = subprocess.Popen(
            self.command(executable),
            stdin=subprocess.DEVNULL,
            stdout=self._stderr,
            stderr=self._stderr,
            cwd=self.folder,
            env={name: value for name, value in os.environ.items() if name not in SANITIZER_VARIABLES},
        )
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self._process.poll() is not None:
                break
            if answers(self.port):
                return True
        failure = f"{self.binary} exited with status {self._process.poll()}"
        if self._process.poll() is None:
            failure = f"{self.binary} did not answer on {self.address} within {START_TIMEOUT:g} s"
        text = self.stderr_text()
        self._stop()
        if self._process.returncode is not None and not last_try and "in use" in text:
            return False
        raise ResolverFailed(f"{failure}: {' '.join(text.split())[-STDERR_TAIL_CHARS:]}")

    def stderr_text(self):
        """What the process wrote so far."""
        with open(os.path.join(self.folder, "stderr"), "rb") as handle:
            return handle.read().decode("utf-8", "replace")

    def _stop(self):
        if self._process is not None:
            if self._process.poll() is None:
                self._process.send_signal(signal.SIGTERM)
                try:
                    self._process.wait(STOP_TIMEOUT)
                except subprocess.TimeoutExpired:
                    self._process.kill()
                    self._process.wait()
        if self._stderr is not None:
            self._stderr.close()
            self._stderr = None

    def __exit__(self, *exc_info):
        self._stop()
        if self.folder is not None:
            shutil.rmtree(self.folder, ignore_errors=True)
            self.folder = None


class Unbound(RealResolver):
    """Debian's unbound: a caching recursive resolver whose only upstream is the responder.

    ``ip_ratelimit`` limits each client to that many queries a second (unbound's own
    option), ``ratelimit_factor`` lets one in that many of the excess through (unbound's
    default is 10; 0 drops all of it).  No DNSSEC validation (the iterator module alone),
    no query-name minimisation (the responder sees the questions as asked), no chroot, no
    change of user.
    """

    binary = "unbound"
    package = "unbound"

    def __init__(self, upstream_port, *, ip_ratelimit=None, ratelimit_factor=None):
        super().__init__(upstream_port)
        self.ip_ratelimit = ip_ratelimit
        self.ratelimit_factor = ratelimit_factor

    def config(self):
        lines = [
            "server:",
            f"    interface: {HOST}",
            f"    port: {self.port}",
            "    do-ip6: no",
            "    do-daemonize: no",
            '    chroot: ""',
            '    username: ""',
            f'    directory: "{self.folder}"',
            '    logfile: ""',
            "    use-syslog: no",
            "    verbosity: 0",
            "    num-threads: 1",
            "    so-reuseport: no",
            "    do-not-query-localhost: no",
            '    module-config: "iterator"',
            "    qname-minimisation: no",
            "    access-control: 127.0.0.0/8 allow",
        ]
        if self.ip_ratelimit is not None:
            lines.append(f"    ip-ratelimit: {self.ip_ratelimit}")
        if self.ratelimit_factor is not None:
            lines.append(f"    ip-ratelimit-factor: {self.ratelimit_factor}")
        lines += [
            "remote-control:",
            "    control-enable: no",
            "forward-zone:",
            '    name: "."',
            f"    forward-addr: {HOST}@{self.upstream_port}",
        ]
        return "\n".join(lines) + "\n"

    def command(self, executable):
        path = os.path.join(self.folder, "unbound.conf")
        with open(path, "w", encoding="ascii") as handle:
            handle.write(self.config())
        # -d: stay in the foreground; -p: no pid file.
        return [executable, "-d", "-p", "-c", path]


class Dnsmasq(RealResolver):
    """Debian's dnsmasq, the forwarder of home routers and many container set-ups, at its
    defaults: ``dns_forward_max`` queries forwarded at once, ``cache_size`` names cached
    (0: none).  It reads no configuration file, no /etc/hosts, no /etc/resolv.conf."""

    binary = "dnsmasq"
    package = "dnsmasq"

    def __init__(self, upstream_port, *, cache_size=DNSMASQ_CACHE_SIZE, dns_forward_max=DNSMASQ_FORWARD_MAX):
        super().__init__(upstream_port)
        self.cache_size = cache_size
        self.dns_forward_max = dns_forward_max

    def command(self, executable):
        # --no-daemon also keeps the current user and writes no pid file.
        return [
            executable,
            "--no-daemon",
            "--conf-file=/dev/null",
            f"--port={self.port}",
            f"--listen-address={HOST}",
            "--bind-interfaces",
            "--no-resolv",
            "--no-hosts",
            f"--server={HOST}#{self.upstream_port}",
            f"--cache-size={self.cache_size}",
            f"--dns-forward-max={self.dns_forward_max}",
            "--log-facility=-",
        ]


@contextlib.contextmanager
def started(kind):
    """Yields ``start(upstream_port, **options)``, which starts a resolver of ``kind``; every
    one started is stopped afterwards."""
    running = []

    def start(upstream_port, **options):
        resolver = kind(upstream_port, **options).__enter__()
        running.append(resolver)
        return resolver

    try:
        yield start
    finally:
        for resolver in reversed(running):
            resolver.__exit__(None, None, None)
