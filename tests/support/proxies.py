"""The proxies the tests put in front of hexbrawl-serve, run from the very
files in deploy/ that a host installs: only the ports in them are changed,
each named in the file exactly once, so the file and the tests cannot part
without a test failing."""

import os
import shutil
import socket
import subprocess
import tempfile

from hosting import SOURCE
from serving import wait_until

HAPROXY = shutil.which("haproxy") or "/usr/sbin/haproxy"
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"


def deployed(test, path, changes):
    """The file at deploy/PATH with each of changes (what the file says:
    what the test runs instead) made, written to a folder of the test's
    own; its path."""
    with open(os.path.join(SOURCE, "deploy", path)) as file:
        text = file.read()
    for said, instead in changes.items():
        test.assertEqual(text.count(said), 1, f"deploy/{path} says {said!r} once")
        text = text.replace(said, instead)
    work = tempfile.mkdtemp(prefix="hexbrawl-deploy-")
    test.addCleanup(shutil.rmtree, work, True)
    os.chmod(work, 0o755)
    written = os.path.join(work, os.path.basename(path))
    with open(written, "w") as file:
        file.write(text)
    return written


# Where reachable's connections come from. Through a proxy, one may reach a
# server, which may start it a game before it goes: the test tells that
# game's end from its players' by this address.
PROBE_SOURCE = "127.0.0.9"


def reachable(port, source=PROBE_SOURCE):
    """Whether something listens on the loopback port; from an address of
    its own, told apart from the players."""
    with socket.socket() as probe:
        probe.bind((source, 0))
        return probe.connect_ex(("127.0.0.1", port)) == 0


def run_haproxy(test, config, *ports, log=None):
    """Debian's haproxy in the foreground with the configuration, until the
    test ends; once every one of ports listens. Its log to the file log, if
    given."""
    checked = subprocess.run([HAPROXY, "-c", "-q", "-f", config], capture_output=True, text=True, timeout=30)
    test.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
    errors = open(log, "wb") if log else subprocess.DEVNULL
    proxy = subprocess.Popen([HAPROXY, "-db", "-f", config], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=errors)
    if log:
        errors.close()
    test.addCleanup(proxy.wait)
    test.addCleanup(proxy.terminate)
    test.assertTrue(wait_until(lambda: all(reachable(port) for port in ports), 10), "haproxy does not listen")
    return proxy


def run_nginx(test, site, *ports):
    """Debian's nginx in the foreground serving the site file (what a host
    puts in /etc/nginx/sites-enabled/), as nginx.conf includes it, until
    the test ends; once every one of ports listens."""
    work = os.path.dirname(site)
    main = os.path.join(work, "nginx.conf")
    with open(main, "w") as file:
        # Debian's nginx.conf, less what a test has no use for: its users,
        # its logs and its files' places.
        file.write(f"""daemon off;
pid {work}/nginx.pid;
error_log {work}/error.log;
events {{ worker_connections 256; }}
http {{
    access_log off;
    client_body_temp_path {work}/body;
    proxy_temp_path {work}/proxy;
    fastcgi_temp_path {work}/fastcgi;
    uwsgi_temp_path {work}/uwsgi;
    scgi_temp_path {work}/scgi;
    include {site};
}}
""")
    where = ["-e", f"{work}/error.log", "-p", work, "-c", main]
    checked = subprocess.run([NGINX, "-t", "-q", *where], capture_output=True, text=True, timeout=30)
    test.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
    proxy = subprocess.Popen([NGINX, *where], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    test.addCleanup(proxy.wait)
    test.addCleanup(proxy.terminate)
    test.assertTrue(wait_until(lambda: all(reachable(port) for port in ports), 10), "nginx does not listen")
    return proxy
