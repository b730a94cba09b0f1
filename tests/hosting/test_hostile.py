"""Hostile players against the server: the door held from one address behind
a proxy and from a few dozen without one, the log's rotation, descriptor
limits lower than the games promised, and a stop with a player still at the
challenge. Each class shows one way a few clients, or a host's ordinary
setting, cost everyone else their game or the host their log."""

import os
import signal
import sys
import tempfile
import time
import unittest
from unittest import mock

sys.path.insert(0, os.path.join(os.environ.get("HEXBRAWL_SOURCE", "."), "tests", "support"))
import hosting  # noqa: E402  (to run the server through a wrapper)
from hosting import *  # noqa: E402,F401,F403  (the harness, its texts and helpers)

CHALLENGE = b"hexbrawl-serve: proof of work first"
WELCOME = b"Welcome to Hexbrawl!\n"  # the game's first line: it started


def first_words(sock, within=5):
    """The first text the server sends a WebSocket: its challenge, or why not."""
    sock.settimeout(within)
    got = wsclient.read_frame(sock)
    return got[1] if got is not None and got[0] == wsclient.TEXT else b""


def forwarded_socket(port, player):
    """A WebSocket opened through a proxy on 127.0.0.1 that names the player
    as nginx does (X-Forwarded-For $remote_addr); its status and socket."""
    sock, status, _ = wsclient.handshake(port, extra=[f"X-Forwarded-For: {player}"], timeout=10)
    return sock, status


def limited(test, files):
    """The server from now on runs under a descriptor limit of files, soft and
    hard, as a unit's LimitNOFILE= or a container's --ulimit sets it."""
    folder = tempfile.mkdtemp(prefix="hexbrawl-limit-")
    wrapper = os.path.join(folder, "hexbrawl-serve")
    with open(wrapper, "w") as file:
        file.write(f'#!/bin/sh\nexec prlimit --nofile={files}:{files} {hosting.SERVE} "$@"\n')
    os.chmod(wrapper, 0o755)
    patch = mock.patch.object(hosting, "SERVE", wrapper)
    patch.start()
    test.addCleanup(patch.stop)


class ProxiedHoarders(Hosting):
    """Behind the proxy the host trusts, each named player holds at most an
    address's share of the door, however they come through it."""

    def test_one_player_behind_the_proxy_never_holds_more_than_an_address_may(self):
        # The page behind nginx as docs/proxies.md sets it up, and proof of work.
        server = self.serve("hexbrawl", "--web", "--pow", "20", "--proxy-from", "127.0.0.1")
        held = []
        self.addCleanup(lambda: [sock.close() for sock in held])
        challenged = 0
        for _ in range(24):
            sock, status = forwarded_socket(server.port, "198.51.100.7")
            held.append(sock)
            if "101" in status and CHALLENGE in first_words(sock):
                challenged += 1
        # --help's door share: 16 from one address at the defaults.
        self.assertEqual(challenged, 16, "one player behind the proxy held more than an address may")
        sock, status = forwarded_socket(server.port, "198.51.100.8")
        held.append(sock)
        self.assertIn("101", status)
        self.assertIn(CHALLENGE, first_words(sock))


class DoorHoarders(Hosting):
    """Connections that will never be games, from as many addresses as a
    single IPv6 /59 holds, never lock a newcomer out of the door."""

    HOARDERS = [f"127.0.9.{n}" for n in range(1, 33)]  # thirty-two addresses

    def test_thirty_two_addresses_holding_all_they_may_lock_no_one_out(self):
        cases = [
            ("stamps never sent", ("--pow", "20"), None, CHALLENGE),
            ("page requests never finished", ("--web",), b"GET / HTTP/1.1\r\nHost: x\r\n", b"HTTP/1.1 200 OK"),
        ]
        for why, options, hold, welcome in cases:
            with self.subTest(why=why):
                server = self.serve("hexbrawl", *options)
                held = []
                try:
                    for source in self.HOARDERS:
                        for _ in range(16):
                            sock = server.connect(source=source)
                            if hold:
                                sock.sendall(hold)
                            held.append(sock)
                    time.sleep(0.5)
                    with server.connect(source="127.0.10.1") as sock:
                        if hold:
                            sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                        told = read_until(sock, welcome, 10)
                    # Whatever the newcomer is told, it is never that their
                    # own address holds too much: it holds nothing.
                    self.assertNotIn(b"from this address", told)
                    self.assertIn(welcome, told)
                finally:
                    for sock in held:
                        sock.close()


class LogRotation(Hosting):
    """logrotate moves the log and sends SIGHUP every time: every time the
    server writes on in a new file at the log's path."""

    def test_every_sighup_reopens_the_log(self):
        server = self.serve("hexbrawl")
        for rotation in range(1, 4):
            os.rename(server.log, f"{server.log}.{rotation}")
            server.process.send_signal(signal.SIGHUP)
            self.assertTrue(wait_until(lambda: os.path.exists(server.log), 5),
                            f"no new log after SIGHUP number {rotation}")
            with server.connect() as sock:
                started = f"start 127.0.0.1 port {sock.getsockname()[1]}\n"
                self.assertEqual(read_until(sock, b"\n"), WELCOME)
            self.assertTrue(wait_until(lambda: started in server.read_log(), 5), server.read_log())
            self.assertNotIn(started, read_file(f"{server.log}.{rotation}"))


class DescriptorLimits(Hosting):
    """A host's descriptor limit (LimitNOFILE=, --ulimit nofile) below what
    the games need: the server either holds every game it promises or says
    at start that it cannot, and a door it cannot open costs the log no more
    than its budget."""

    def test_without_the_jail_a_game_starts_under_an_ordinary_limit_or_the_server_says_it_cannot(self):
        limited(self, 512)
        try:
            server = self.serve("hexbrawl", "--jail", "none")
        except RuntimeError as refused:
            # A game's program waits on a descriptor above every game's own
            # limits, which this limit does not reach: said at start.
            self.assertRegex(str(refused), r"may open 512 descriptors.*raise the limit")
            return
        with server.connect() as sock:
            self.assertEqual(read_until(sock, b"\n"), WELCOME)

    def test_every_game_promised_is_played_or_the_server_says_it_cannot(self):
        limited(self, 256)
        try:
            server = self.serve("hexbrawl")
        except RuntimeError as refused:
            self.assertRegex(str(refused), r"descriptor|--max-sessions")
            return
        players = []
        self.addCleanup(lambda: [sock.close() for sock in players])
        for number in range(64):
            players.append(server.connect(source=f"127.0.11.{number // 4 + 1}"))
        greeted = [read_until(sock, b"\n", 20) for sock in players]
        started = greeted.count(WELCOME)
        self.assertEqual(started, 64, [seen for seen in greeted if seen != WELCOME][:1])

    def test_games_that_cannot_start_are_logged_within_the_address_budget(self):
        limited(self, 128)
        try:
            server = self.serve("hexbrawl")
        except RuntimeError:
            self.skipTest("the server refuses a limit this low, so no game fails to start")
        holders = []
        self.addCleanup(lambda: [sock.close() for sock in holders])
        for number in range(64):
            sock = server.connect(source=f"127.0.12.{number // 4 + 1}")
            holders.append(sock)
            if read_until(sock, b"\n", 10) != WELCOME:
                break
        else:
            self.skipTest("every game started under this limit")
        began = time.monotonic()
        for _ in range(100):
            try:
                with server.connect(source="127.0.13.1", timeout=5) as sock:
                    read_to_end(sock, 5)
            except OSError:
                pass
        spent = time.monotonic() - began
        time.sleep(0.5)
        lines = [line for line in server.read_log().splitlines() if "127.0.13.1" in line]
        # An address's budget at the defaults: a burst of 32 lines, then half
        # a line a second for each of its 4 games, and one line of counts.
        self.assertLessEqual(len(lines), 32 + 2 * spent + 1 + 1, lines[-3:])


class StopAtTheChallenge(Hosting):
    """SIGTERM with a browser at the challenge that answers nothing, not even
    the close: under AddressSanitizer (build-sanitize) the server still
    exits 0, having freed all it held."""

    def test_a_stop_with_a_silent_browser_at_the_challenge_leaks_nothing(self):
        sanitized = os.path.join(SOURCE, "build-sanitize", "hexbrawl-serve")
        if not os.path.exists(sanitized):
            self.skipTest("cmake --preset sanitize && cmake --build --preset sanitize builds it")
        with mock.patch.object(hosting, "SERVE", sanitized):
            # The game itself unsanitized: AddressSanitizer needs more than
            # its 64 MiB of address space.
            server = self.serve("hexbrawl", "--web", "--pow", "8", "--jail", "none")
        sock, status, _ = wsclient.handshake(server.port)
        self.addCleanup(sock.close)
        self.assertIn("101", status)
        self.assertIn(CHALLENGE, first_words(sock))
        server.process.send_signal(signal.SIGTERM)
        status = server.process.wait(15)
        errors = read_file(server.errors)
        self.assertEqual(status, 0, errors[-3000:])
        self.assertNotIn("Sanitizer", errors, errors[-3000:])


if __name__ == "__main__":
    unittest.main()
