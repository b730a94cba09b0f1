"""A stop that ends no game: SIGTERM lets the games in play go on to their
own end while every newcomer is told in one line to come back, /readyz says
so at once, and the server goes when the last game has ended, or stops the
rest at --drain. A second SIGTERM, or SIGINT, stops at once. The probe
stands in for the game ("ask": each session its own order).

Run by ctest with HEXBRAWL_BUILD, HEXBRAWL_SOURCE and HEXBRAWL_PROBE in the
environment, as the other hosting tests; their HEXBRAWL_DRAIN=0 is overridden
here by each server's own --drain.
"""

import os
import re
import signal
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get("HEXBRAWL_SOURCE", "."), "tests", "support"))
from hosting import *  # noqa: E402,F401,F403  (the harness, its texts and helpers)

ORDER = b"order? "
COME_BACK = b"hexbrawl-serve: the server is restarting and takes no new games; connect again in a moment.\n"


def answer(port, path):
    """The status line and the body of one GET on the metrics door."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        head, _, body = read_to_end(sock, 10).partition(b"\r\n\r\n")
    return head.split(b"\r\n", 1)[0].decode(), body.decode()


def sample(port, name):
    found = re.search(rf"^{re.escape(name)} (\S+)$", answer(port, "/metrics")[1], re.M)
    return float(found.group(1)) if found else None


class Drain(Hosting):
    def playing(self, server):
        """A player whose game has asked for its order."""
        sock = server.connect()
        self.addCleanup(sock.close)
        self.assertEqual(read_until(sock, ORDER), ORDER)
        return sock

    def draining(self, server, games):
        server.process.send_signal(signal.SIGTERM)
        self.assertTrue(wait_until(lambda: f": draining: {games} games left" in server.read_log(), 5),
                        server.read_log()[-2000:])

    def test_a_game_in_play_ends_by_itself_while_newcomers_are_told_to_come_back(self):
        metrics = free_port()
        server = self.serve(PROBE, "--drain", "60", "--metrics", f"127.0.0.1:{metrics}", flag="ask")
        player = self.playing(server)
        self.assertEqual(sample(metrics, "hexbrawl_draining"), 0)
        self.draining(server, 1)

        # A balancer's check sends new players elsewhere at once.
        self.assertEqual(answer(metrics, "/readyz"),
                         ("HTTP/1.1 503 Service Unavailable", "not ready: the server is draining\n"))
        self.assertEqual(sample(metrics, "hexbrawl_draining"), 1)
        # A newcomer who came all the same is told, never left in silence.
        with server.connect() as newcomer:
            self.assertEqual(read_to_end(newcomer, 10), COME_BACK)
        self.assertEqual(sample(metrics, 'hexbrawl_refusals_total{reason="draining"}'), 1)
        self.assertRegex(server.read_log(), r"\]: refused 127\.0\.0\.1 port \d+: draining\n")

        # The game in play goes on: its words still come, and it ends by
        # itself; then the server goes, with status 0.
        player.sendall(b"chorus still\n")
        self.assertTrue(read_to_end(player, 10).startswith(b"sung"))
        self.assertEqual(server.process.wait(15), 0, server.read_log()[-2000:])
        log = server.read_log()
        self.assertEqual(server.ends(), [("127.0.0.1", "0", "gave up or died")], log[-2000:])
        self.assertRegex(log, r"\]: drained: the last game ended \d+ s after SIGTERM\n")
        self.assertNotIn(": stopping: ", log)

    def test_the_games_left_at_the_drains_end_are_stopped_and_told(self):
        server = self.serve(PROBE, "--drain", "2", flag="ask")
        player = self.playing(server)
        player.sendall(b"sleep\n")
        self.assertTrue(read_until(player, b"asleep").startswith(b"asleep"))
        began = time.monotonic()
        self.draining(server, 1)
        self.assertTrue(read_to_end(player, 15).endswith(STOPPING))
        self.assertGreaterEqual(time.monotonic() - began, 1.5)
        self.assertEqual(server.process.wait(15), 0, server.read_log()[-2000:])
        self.assertIn(": stopping: 1 games end\n", server.read_log())
        self.assertEqual([reason for _, _, reason in server.ends()], ["server stopping"])

    def test_a_second_sigterm_or_a_sigint_stops_at_once(self):
        for signals in ([signal.SIGTERM, signal.SIGTERM], [signal.SIGTERM, signal.SIGINT], [signal.SIGINT]):
            with self.subTest(signals=[number.name for number in signals]):
                server = self.serve(PROBE, "--drain", "600", flag="ask")
                player = self.playing(server)
                if signals[0] == signal.SIGTERM:
                    self.draining(server, 1)
                began = time.monotonic()
                server.process.send_signal(signals[-1])
                self.assertTrue(read_to_end(player, 10).endswith(STOPPING))
                self.assertEqual(server.process.wait(10), 0, server.read_log()[-2000:])
                self.assertLess(time.monotonic() - began, 5)

    def test_a_server_with_no_game_in_play_goes_at_once(self):
        server = self.serve("hexbrawl", "--drain", "600")
        self.draining(server, 0)
        self.assertEqual(server.process.wait(10), 0, server.read_log()[-2000:])
        self.assertIn(": drained: the last game ended 0 s after SIGTERM\n", server.read_log())


if __name__ == "__main__":
    unittest.main()
