"""How often one address may come (--conn-rate, --game-rate; --tls-rate is
in test_tls.py): a flood of connections from one address is reset as it is
taken, and one of game starts is held to its rate, each counted under
reason "rate" and seen in the log within its budget, while other addresses
play; a player who starts games too fast is told to try again, over TCP and
over a WebSocket; and the defaults let a room behind one address start all
its games at once."""

import os
import re
import socket
import struct
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get("HEXBRAWL_SOURCE", "."), "tests", "support"))
from hosting import *  # noqa: E402,F401,F403  (the harness, its texts and helpers)

TOO_FAST = b"hexbrawl-serve: too many new games from this address just now; try again in a few seconds.\n"
WELCOME = b"Welcome to Hexbrawl!\n"


def scrape(port):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
        sock.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
        return read_to_end(sock, 5).decode()


def counted(port, name):
    """A counter of /metrics, its labels whatever they are."""
    return int(re.search(rf"^{re.escape(name)}(?:{{[^}}]*}})? (\d+)$", scrape(port), re.M).group(1))


def first_line(sock, within=10):
    """The first line the server says, or what a connection reset or closed
    before it said."""
    return read_until(sock, b"\n", within) or b"reset"


class Floods(Hosting):
    """One address flooding the door, by resets or by games it starts and
    drops, costs it a game start at its rate and no more, and is seen in the
    log and in /metrics."""

    def serve_counted(self, *options):
        self.metrics = free_port()
        return self.serve("hexbrawl", "--metrics", f"127.0.0.1:{self.metrics}", *options)

    def test_an_address_starting_and_resetting_games_is_held_to_its_rate_and_seen(self):
        server = self.serve_counted()
        # Each gone with a reset a moment after it is open, once the server
        # has taken it and, unless refused, started its game: a game that
        # no one hears, a probe.
        def flood(_):
            for _ in range(150):
                with socket.socket() as sock:
                    sock.bind(("127.0.60.1", 0))
                    sock.settimeout(0.2)
                    try:
                        sock.connect(("127.0.0.1", server.port))
                        time.sleep(0.003)
                        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    except (ConnectionResetError, socket.timeout):
                        pass  # reset by the door first, or shut out

        began = time.monotonic()
        self.assertEqual([error for error in run_all(flood, range(8)) if error], [])
        spent = time.monotonic() - began
        # Anyone else plays at once.
        with server.connect(source="127.0.60.2") as sock:
            self.assertEqual(first_line(sock), WELCOME)
        time.sleep(1)
        started = counted(self.metrics, "hexbrawl_probes_total") + \
            counted(self.metrics, "hexbrawl_games_started_total") - 1
        # --game-rate 4,16 at the defaults.
        self.assertLessEqual(started, 16 + 4 * spent + 4, f"{started} games in {spent:.1f} s")
        self.assertGreater(counted(self.metrics, 'hexbrawl_refusals_total{reason="rate"}'), 0)
        # The log has the flood by name: its first refusals, then at the
        # budget's summary a count of the lines it would have written.
        self.assertTrue(wait_until(lambda: re.search(r"\]: \d+ more lines? from 127\.0\.60\.1 not logged",
                                                     server.read_log()), 10), server.read_log()[-2000:])

    def test_an_address_far_past_its_rate_is_shut_out_in_the_kernel_for_a_moment(self):
        # A low rate, so that even a slow machine's flood is far past it.
        server = self.serve_counted("--conn-rate", "2,4")
        flooding = threading.Event()
        flooding.set()

        def flood(_):
            while flooding.is_set():
                with socket.socket() as sock:
                    sock.bind(("127.0.64.1", 0))
                    sock.settimeout(0.2)
                    try:
                        sock.connect(("127.0.0.1", server.port))
                        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    except (ConnectionResetError, socket.timeout):
                        pass

        def shut_out():
            with socket.socket() as sock:
                sock.bind(("127.0.64.1", 0))
                sock.settimeout(0.3)
                try:
                    sock.connect(("127.0.0.1", server.port))
                    return False
                except socket.timeout:
                    return True
                except ConnectionResetError:
                    return False

        floods = [threading.Thread(target=flood, args=(n,)) for n in range(4)]
        for thread in floods:
            thread.start()
        try:
            # Its connections are not made at all (its SYNs are dropped),
            # while anyone else's are.
            self.assertTrue(wait_until(shut_out, 10), "never shut out")
            with server.connect(source="127.0.64.2") as sock:
                self.assertEqual(first_line(sock), WELCOME)
        finally:
            flooding.clear()
            for thread in floods:
                thread.join()
        # The log says so within the address's budget: in a line of its
        # own, or in the count of those its refusals left unwritten.
        self.assertTrue(wait_until(lambda: re.search(r"\]: (shut out 127\.0\.64\.1 for 1 s|\d+ more lines from "
                                                     r"127\.0\.64\.1 not logged)", server.read_log()), 10),
                        server.read_log()[-2000:])
        # A moment later it is let in again.
        time.sleep(1.5)
        with server.connect(source="127.0.64.1") as sock:
            self.assertIn(first_line(sock), (WELCOME, TOO_FAST))

    def test_a_flooder_that_reads_is_told_or_reset_and_its_games_end(self):
        server = self.serve_counted("--per-address", "2")
        heard = []
        for _ in range(300):
            try:
                with server.connect(source="127.0.61.1", timeout=10) as sock:
                    heard.append(first_line(sock))
            except ConnectionResetError:  # reset as it was taken
                heard.append(b"reset")
        # Each was a game, told the address cap or the rate, or reset at
        # the door: never silence.
        kinds = {WELCOME if line == WELCOME else TOO_FAST if line == TOO_FAST else
                 b"cap" if line.startswith(ADDRESS_CAP) else line for line in heard}
        self.assertLessEqual(kinds, {WELCOME, TOO_FAST, b"cap", b"reset"}, kinds)
        self.assertTrue(wait_until(lambda: not server.games(), 15), server.games())


class GameRate(Hosting):
    """A player who comes too often is told, in words, to try again."""

    def test_past_the_burst_players_are_told_to_try_again_and_the_rate_fills_again(self):
        server = self.serve("hexbrawl", "--per-address", "8", "--game-rate", "1,3")
        players = [server.connect(source="127.0.62.1") for _ in range(8)]
        self.addCleanup(lambda: [sock.close() for sock in players])
        lines = run_all(first_line, players)
        # Three at once, and one more for each second the eight took.
        self.assertIn(lines.count(WELCOME), (3, 4), lines)
        self.assertEqual(lines.count(TOO_FAST), 8 - lines.count(WELCOME), lines)
        self.assertTrue(wait_until(lambda: "new games past 1 a second (3 at once)" in server.read_log(), 5))
        time.sleep(1.1)
        with server.connect(source="127.0.62.1") as sock:
            self.assertEqual(first_line(sock), WELCOME)

    def test_a_web_player_past_the_rate_is_told_and_closed_to_try_again_later(self):
        server = self.serve("hexbrawl", "--web", "--game-rate", "1,1")
        first, status, _ = wsclient.handshake(server.port)
        self.addCleanup(first.close)
        self.assertIn("101", status)
        self.assertTrue(wsclient.read_until(first, WELCOME))
        second, status, _ = wsclient.handshake(server.port)
        with second:
            self.assertIn("101", status)
            game, words, code = wsclient.read_all(second)
        self.assertEqual((game, words, code), (b"", [TOO_FAST.decode().rstrip("\n")], 1013))

    def test_the_defaults_let_a_room_behind_one_address_start_all_its_games_at_once(self):
        # A class behind one NAT address, with the caps raised for it.
        for per_address in (4, 40):
            with self.subTest(per_address=per_address):
                server = self.serve("hexbrawl", "--per-address", str(per_address), "--max-sessions", "64")
                room = [server.connect(source="127.0.63.1") for _ in range(per_address)]
                try:
                    self.assertEqual(run_all(first_line, room), [WELCOME] * per_address)
                finally:
                    for sock in room:
                        sock.close()
                server.stop()


if __name__ == "__main__":
    unittest.main()
