"""Players' real addresses behind a proxy: Debian's haproxy in front of
hexbrawl-serve, sending the PROXY protocol over TCP and forwarded headers on
the web. Only the proxy named by --proxy-from is believed; anyone else's
word on where a player comes from is refused or ignored."""

import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get("HEXBRAWL_SOURCE", "."), "tests", "support"))
from hosting import *  # noqa: E402,F401,F403  (the harness, its texts and helpers)

HAPROXY = shutil.which("haproxy") or "/usr/sbin/haproxy"

CONFIG = """
global
    log stderr format raw local0
defaults
    log global
    timeout connect 5s
    timeout client 2000s
    timeout server 2000s
    timeout tunnel 2000s
frontend players
    mode tcp
    bind 127.0.0.1:{players}
    default_backend game
backend game
    mode tcp
    server game 127.0.0.1:{game} send-proxy-v2 source 127.0.0.1
frontend page
    mode http
    bind 127.0.0.1:{page}
    option forwardfor
    default_backend web
backend web
    mode http
    server web 127.0.0.1:{web} source 127.0.0.1
"""


@unittest.skipUnless(os.path.exists(HAPROXY), "haproxy is not installed (apt-get install haproxy)")
class Proxies(Hosting):
    """haproxy in front: each player named and capped by their own address."""

    def setUp(self):
        self.game = self.serve("hexbrawl", "--proxy-from", "127.0.0.1", "--per-address", "1")
        self.web = self.serve("hexbrawl", "--web", "--proxy-from", "127.0.0.1", "--per-address", "1")
        self.players, self.page = free_port(), free_port()
        work = tempfile.mkdtemp(prefix="hexbrawl-haproxy-")
        self.addCleanup(shutil.rmtree, work, True)
        config = os.path.join(work, "haproxy.cfg")
        with open(config, "w") as file:
            file.write(CONFIG.format(players=self.players, game=self.game.port, page=self.page, web=self.web.port))
        proxy = subprocess.Popen([HAPROXY, "-db", "-f", config], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(proxy.wait)
        self.addCleanup(proxy.terminate)
        self.assertTrue(wait_until(lambda: self.reachable(self.players) and self.reachable(self.page), 10))

    @staticmethod
    def reachable(port):
        with socket.socket() as probe:
            probe.bind(("127.0.0.9", 0))  # told apart from the players and the proxy
            return probe.connect_ex(("127.0.0.1", port)) == 0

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

    def test_web_players_behind_the_proxy_are_named_by_its_forwarded_header(self):
        sock, status, _ = wsclient.handshake(self.page, source="127.0.0.2")
        self.addCleanup(sock.close)
        self.assertIn("101", status)
        self.assertIn(b"Welcome to Hexbrawl!", wsclient.read_until(sock, b"Welcome to Hexbrawl!\n"))
        self.assertTrue(wait_until(lambda: "start 127.0.0.2 port" in self.web.read_log(), 5), self.web.read_log())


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
