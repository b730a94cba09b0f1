"""Players' real addresses behind a proxy: Debian's haproxy and nginx in
front of hexbrawl-serve, run from the files in deploy/ a host installs,
sending the PROXY protocol over TCP and a forwarded header on the web. Only
the proxy named by --proxy-from is believed, and only in the one header of
--forwarded; anyone else's word on where a player comes from, and any other
header, is refused or ignored."""

import os
import re
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get("HEXBRAWL_SOURCE", "."), "tests", "support"))
from hosting import *  # noqa: E402,F401,F403  (the harness, its texts and helpers)
from proxies import HAPROXY, NGINX, deployed, run_haproxy, run_nginx  # noqa: E402

NETCAT = shutil.which("nc.openbsd") or "/bin/nc.openbsd"
OPENSSL = shutil.which("openssl") or "/usr/bin/openssl"
WELCOME = b"Welcome to Hexbrawl!\n"
# What a player may make up about where they come from, header by header.
SPOOFS = {
    "Forwarded": ["Forwarded: for=198.51.100.7"],
    "X-Forwarded-For": ["X-Forwarded-For: 198.51.100.8"],
    "X-Real-IP": ["X-Real-IP: 198.51.100.9"],
    "all three": ["Forwarded: for=198.51.100.7", "X-Forwarded-For: 198.51.100.8", "X-Real-IP: 198.51.100.9"],
}


def page_players_are_named_and_capped_by_their_own_address(self, web, open_page):
    """What each proxy's page must keep: a web player is named by the
    address they came from, whatever headers they send. open_page(source,
    extra): a WebSocket through the proxy from source, with the extra
    header lines; its socket and status."""
    first, status = open_page("127.0.0.2", SPOOFS["all three"])
    self.addCleanup(first.close)
    self.assertIn("101", status)
    self.assertTrue(wsclient.read_until(first, WELCOME).endswith(WELCOME))
    # With its one game in play, the address is capped whatever it says.
    for why, extra in SPOOFS.items():
        with self.subTest(spoofed=why):
            again, status = open_page("127.0.0.2", extra)
            with again:
                self.assertIn("101", status)
                _, words, _ = wsclient.read_all(again)
            self.assertTrue(words and words[0].startswith(ADDRESS_CAP.decode()), words)
    # A player behind the same proxy who claims to be that one is not.
    other, status = open_page("127.0.0.3", ["X-Forwarded-For: 127.0.0.2", "Forwarded: for=127.0.0.2"])
    self.addCleanup(other.close)
    self.assertIn("101", status)
    self.assertTrue(wsclient.read_until(other, WELCOME).endswith(WELCOME))
    self.assertTrue(wait_until(lambda: "start 127.0.0.3 port" in web.read_log(), 5), web.read_log())
    log = web.read_log()
    self.assertEqual(log.count("start 127.0.0.2 port"), 1, log)
    self.assertEqual(log.count("refused 127.0.0.2 port"), len(SPOOFS), log)
    self.assertNotIn("198.51.100", log)
    self.assertNotIn("start 127.0.0.1 port", log)


@unittest.skipUnless(os.path.exists(HAPROXY), "haproxy is not installed (apt-get install haproxy)")
class Proxies(Hosting):
    """haproxy in front, deploy/haproxy/haproxy.cfg: each player named and
    capped by their own address."""

    def setUp(self):
        self.game = self.serve("hexbrawl", "--proxy-from", "127.0.0.1", "--per-address", "1")
        self.web = self.serve("hexbrawl", "--web", "--proxy-from", "127.0.0.1", "--per-address", "1")
        self.players, self.page = free_port(), free_port()
        config = deployed(self, "haproxy/haproxy.cfg", {
            "bind :4444": f"bind 127.0.0.1:{self.players}",
            "127.0.0.1:4445": f"127.0.0.1:{self.game.port}",
            "bind :80": f"bind 127.0.0.1:{self.page}",
            "127.0.0.1:8081": f"127.0.0.1:{self.web.port}",
        })
        run_haproxy(self, config, self.players, self.page)

    def through(self, source):
        return socket.create_connection(("127.0.0.1", self.players), timeout=30, source_address=(source, 0))

    def test_two_players_behind_one_proxy_are_named_and_capped_apart(self):
        with self.through("127.0.0.2") as first, self.through("127.0.0.3") as second:
            self.assertRegex(read_until(first, ACTION), INTRO)
            self.assertRegex(read_until(second, ACTION), INTRO)
            with self.through("127.0.0.2") as again:
                self.assertTrue(read_to_end(again).startswith(ADDRESS_CAP))
        log = self.game.read_log()
        self.assertIn("start 127.0.0.2 port", log)
        self.assertIn("start 127.0.0.3 port", log)
        self.assertIn("refused 127.0.0.2 port", log)
        self.assertNotIn("start 127.0.0.1 port", log)

    def test_web_players_are_named_by_their_own_address_whatever_they_send(self):
        def open_page(source, extra):
            sock, status, _ = wsclient.handshake(self.page, source=source, extra=extra)
            return sock, status
        page_players_are_named_and_capped_by_their_own_address(self, self.web, open_page)

    def test_a_player_who_ends_their_input_first_gets_the_whole_game(self):
        # Their answers sent and their side closed, as nc -N or a script
        # does: the proxy's short wait after an end is for the server's,
        # never theirs, so the game's pauses still reach them whole.
        with self.through("127.0.0.5") as sock:
            sock.sendall(b"0\n")
            sock.shutdown(socket.SHUT_WR)
            got = read_to_end(sock)
        self.assertRegex(got, INTRO)
        self.assertTrue(got.endswith(FAREWELL + OVER), got[-300:])

    @unittest.skipUnless(os.path.exists(NETCAT), "netcat-openbsd is not installed")
    def test_netcat_returns_to_the_shell_when_the_game_ends_with_its_last_line(self):
        # A player at a terminal who quits at once and never ends their
        # input: the server's reset must reach them through the proxy.
        player = subprocess.Popen([NETCAT, "-s", "127.0.0.4", "127.0.0.1", str(self.players)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(player.wait)
        self.addCleanup(player.stdin.close)
        self.addCleanup(player.kill)
        player.stdin.write(b"0\n")
        player.stdin.flush()
        self.assertTrue(wait_until(lambda: self.game.ends(), 30), self.game.read_log())
        ended = time.monotonic()
        try:
            player.wait(10)
        except subprocess.TimeoutExpired:
            self.fail("nc was still open 10 s after its game ended: the proxy held back the server's reset")
        self.assertLess(time.monotonic() - ended, 5)
        self.assertTrue(player.stdout.read().endswith(FAREWELL + OVER), "the last line was lost")
        self.assertEqual(self.game.ends(), [("127.0.0.4", "0", "gave up or died")])


@unittest.skipUnless(os.path.exists(NGINX), "nginx is not installed (apt-get install nginx-light)")
class Nginx(Hosting):
    """nginx in front of the page, deploy/nginx/hexbrawl.conf: it does TLS,
    and names each player by their own address."""

    def setUp(self):
        self.web = self.serve("hexbrawl", "--web", "--proxy-from", "127.0.0.1", "--per-address", "1")
        self.page = free_port()
        work = tempfile.mkdtemp(prefix="hexbrawl-nginx-")
        self.addCleanup(shutil.rmtree, work, True)
        os.chmod(work, 0o755)
        cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
        subprocess.run([OPENSSL, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        "/CN=127.0.0.1", "-keyout", key, "-out", cert], check=True, capture_output=True,
                       timeout=60)
        os.chmod(key, 0o644)  # nginx's workers, nobody, read it
        site = deployed(self, "nginx/hexbrawl.conf", {
            "listen 443 ssl;": f"listen 127.0.0.1:{self.page} ssl;",
            "listen [::]:443 ssl;": f"listen [::1]:{self.page} ssl;",
            "/etc/ssl/hexbrawl/fullchain.pem": cert,
            "/etc/ssl/hexbrawl/privkey.pem": key,
            "127.0.0.1:8081": f"127.0.0.1:{self.web.port}",
        })
        run_nginx(self, site, self.page)
        self.tls = ssl.create_default_context(cafile=cert)
        self.tls.check_hostname = False

    def test_web_players_are_named_by_their_own_address_whatever_they_send(self):
        def open_page(source, extra):
            sock, status, _ = wsclient.handshake(self.page, source=source, extra=extra, tls=self.tls)
            return sock, status
        page_players_are_named_and_capped_by_their_own_address(self, self.web, open_page)

    def test_the_page_itself_comes_through(self):
        with socket.create_connection(("127.0.0.1", self.page), timeout=10) as raw:
            with self.tls.wrap_socket(raw) as sock:
                sock.sendall(b"GET / HTTP/1.1\r\nHost: ctf.example\r\nConnection: close\r\n\r\n")
                answer = read_to_end(sock, 10)
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK"), answer[:200])
        self.assertIn(b"<html", answer.lower())


class ProxyDoor(Hosting):
    """Without haproxy: what a trusted sender must send, and what anyone else
    may not."""

    V2_LOCAL = b"\r\n\r\n\x00\r\nQUIT\n\x20\x00\x00\x00"

    def test_a_header_from_anyone_not_trusted_is_refused_and_never_believed(self):
        server = self.serve("hexbrawl")
        with server.connect() as sock:
            sock.sendall(b"PROXY TCP4 198.51.100.7 127.0.0.1 4000 4444\r\n")
            read_to_end(sock)
        self.assertTrue(wait_until(lambda: server.ends(), 15))
        log = server.read_log()
        self.assertIn("refused 127.0.0.1 port", log)
        self.assertIn("PROXY header", log)
        self.assertNotIn("198.51.100.7", log)
        web = self.serve("hexbrawl", "--web")
        sock, status, _ = wsclient.handshake(web.port, extra=["X-Forwarded-For: 198.51.100.7",
                                                              "Forwarded: for=198.51.100.8"])
        self.addCleanup(sock.close)
        self.assertIn("101", status)
        self.assertTrue(wait_until(lambda: "start 127.0.0.1 port" in web.read_log(), 5), web.read_log())
        self.assertNotIn("198.51.100", web.read_log())

    def test_a_trusted_proxy_is_believed_in_the_one_header_named_and_no_other(self):
        # Each header names a player of its own; the server takes the one
        # of --forwarded and, when that one is missing, no other.
        sent = {"Forwarded": "Forwarded: for=198.51.100.7", "X-Forwarded-For": "X-Forwarded-For: 198.51.100.8",
                "X-Real-IP": "X-Real-IP: 198.51.100.9"}
        for header, named in (("Forwarded", "198.51.100.7"), ("x-forwarded-for", "198.51.100.8"),
                              ("X-Real-IP", "198.51.100.9"), (None, "198.51.100.8")):
            with self.subTest(forwarded=header):
                chosen = ["--forwarded", header] if header else []
                web = self.serve("hexbrawl", "--web", "--proxy-from", "127.0.0.1", *chosen)
                others = [line for line in sent.values() if not line.endswith(named)]
                for extra, player in ((list(sent.values()), named), (others, "127.0.0.1")):
                    sock, status, _ = wsclient.handshake(web.port, extra=extra)
                    with sock:
                        self.assertIn("101", status)
                        self.assertTrue(wsclient.read_until(sock, b"Welcome to Hexbrawl!\n"))
                        self.assertTrue(wait_until(lambda: f"start {player} port" in web.read_log(), 5),
                                        web.read_log())
                log = web.read_log()
                self.assertEqual(len(re.findall(r": start 198\.51\.100\.\d+ port", log)), 1, log)

    def test_a_trusted_sender_without_a_good_header_is_refused(self):
        server = self.serve("hexbrawl", "--proxy-from", "127.0.0.0/8")
        cases = [
            ("garbage", b"GET / HTTP/1.0\r\n\r\n", "a bad PROXY header"),
            ("a header cut short", b"PROXY TCP4 198.51.100.7", "gone before its PROXY header was whole"),
            ("nothing at all", b"", "no PROXY header in time"),
        ]
        for why, sent, logged in cases:
            with self.subTest(why=why):
                with server.connect() as sock:
                    if sent:
                        sock.sendall(sent)
                    if why == "a header cut short":
                        sock.shutdown(socket.SHUT_WR)
                    self.assertEqual(read_to_end(sock, 15), b"")
                self.assertTrue(wait_until(lambda: logged in server.read_log(), 10), server.read_log())
        # A good one names the player, whose bytes after it are the game's.
        with server.connect() as sock:
            sock.sendall(b"PROXY TCP4 198.51.100.7 127.0.0.1 4000 4444\r\n0\n")
            self.assertTrue(read_to_end(sock).endswith(FAREWELL + OVER))
        self.assertIn("start 198.51.100.7 port 4000", server.read_log())
        self.assertNotIn("start 127.0.0.1", server.read_log())
        self.assertEqual(server.read_log().count(": refused "), len(cases))


if __name__ == "__main__":
    unittest.main()


class UntrustedBinaryHeader(Hosting):
    """A PROXY v2 header, the binary kind, on the plain terminal port of a
    server that trusts no proxy: refused in the log as the text kind is, and
    never believed."""

    def test_a_v2_header_from_a_sender_not_trusted_is_logged_as_refused(self):
        server = self.serve("hexbrawl")
        # TCP over IPv4, from 198.51.100.7 port 4000 to 127.0.0.1 port 4444.
        addresses = bytes([198, 51, 100, 7, 127, 0, 0, 1]) + struct.pack("!HH", 4000, 4444)
        header = b"\r\n\r\n\x00\r\nQUIT\n\x21\x11" + struct.pack("!H", len(addresses)) + addresses
        with server.connect() as sock:
            sock.sendall(header)
            sock.shutdown(socket.SHUT_WR)
            read_to_end(sock)
        self.assertTrue(wait_until(lambda: server.ends(), 15), server.read_log())
        log = server.read_log()
        self.assertRegex(log, r"refused 127\.0\.0\.1 port \d+: a PROXY header from a sender not trusted")
        self.assertIn("start 127.0.0.1 port", log)
        self.assertNotIn("198.51.100.7", log)
