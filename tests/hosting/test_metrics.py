"""What /metrics counts as games end and begin: each ending under its own
reason, as the log names it, and a scrape that shows the counts of the
moment its request is read, however long before it the connection opened."""

import os
import re
import socket
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.environ.get("HEXBRAWL_SOURCE", "."), "tests", "support"))
from hosting import *  # noqa: E402,F401,F403  (the harness, its texts and helpers)

REQUEST = b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"


def samples(sock):
    """The samples of one answer to REQUEST on this connection."""
    sock.sendall(REQUEST)
    head, _, body = read_to_end(sock, 10).partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 OK\r\n"), head
    return {name: float(value) for name, value in re.findall(r"^(\S+) (\S+)$", body.decode(), re.M)}


def scrape(port):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        return samples(sock)


def ended(seen, reason):
    return seen[f'hexbrawl_sessions_ended_total{{reason="{reason}"}}']


class MetricsEndings(Hosting):
    """The endings that the server decides on, each counted as the log and
    the player are told."""

    def test_an_idle_game_and_one_past_the_wall_are_each_counted_under_their_own_reason(self):
        metrics = free_port()
        server = self.serve("hexbrawl", "--idle", "3", "--wall", "20", "--metrics", f"127.0.0.1:{metrics}")
        before = scrape(metrics)
        self.assertEqual((ended(before, "idle"), ended(before, "wall")), (0, 0))
        busy_seen = []

        def busy():
            # Meditates at every prompt: never idle, so the wall ends it.
            with server.connect() as sock:
                while True:
                    seen = read_until(sock, ACTION, 30)
                    busy_seen.append(seen)
                    if not seen.endswith(ACTION):
                        return
                    sock.sendall(b"2\n")

        player = threading.Thread(target=busy)
        player.start()
        self.addCleanup(player.join)
        with server.connect() as silent:
            self.assertTrue(read_to_end(silent, 30).endswith(
                ACTION + b"\nhexbrawl-serve: nothing came from you for 3 s; goodbye.\n"))
        self.assertTrue(wait_until(lambda: len(server.ends()) == 1, 5), server.read_log())
        self.assertEqual(server.ends()[0][2], "idle for 3 s")
        seen = scrape(metrics)
        self.assertEqual((ended(seen, "idle"), ended(seen, "wall"), seen["hexbrawl_sessions_active"]), (1, 0, 1))
        player.join(40)
        self.assertFalse(player.is_alive())
        self.assertTrue(b"".join(busy_seen).endswith(b"\nhexbrawl-serve: a game lasts at most 20 s, and this one "
                                                     b"has; goodbye.\n"), b"".join(busy_seen)[-300:])
        self.assertTrue(wait_until(lambda: len(server.ends()) == 2, 5), server.read_log())
        self.assertEqual(server.ends()[1][2], "wall of 20 s")
        seen = scrape(metrics)
        self.assertEqual((ended(seen, "idle"), ended(seen, "wall"), seen["hexbrawl_sessions_active"]), (1, 1, 0))
        self.assertEqual(sum(value for name, value in seen.items()
                             if name.startswith("hexbrawl_sessions_ended_total")), 2)


class MetricsScrape(Hosting):
    """A scrape answers with the counts of the moment it asks, not those of
    the moment it connected."""

    def test_a_scrape_shows_the_counts_as_its_request_is_read(self):
        metrics = free_port()
        server = self.serve("hexbrawl", "--metrics", f"127.0.0.1:{metrics}")
        with socket.create_connection(("127.0.0.1", metrics), timeout=10) as early:
            # Connected, and known to be, before the game below begins; it
            # must ask within the door's 2 s.
            self.assertEqual(scrape(metrics)["hexbrawl_sessions_started_total"], 0)
            with server.connect() as playing:
                self.assertTrue(wait_until(lambda: ": start 127.0.0.1 port " in server.read_log(), 1.5),
                                server.read_log())
                seen = samples(early)
                self.assertEqual((seen["hexbrawl_sessions_started_total"], seen["hexbrawl_sessions_active"]),
                                 (1, 1))
                playing.sendall(b"0\n")
                read_to_end(playing)
        self.assertTrue(wait_until(lambda: len(server.ends()) == 1, 10), server.read_log())
        self.assertEqual(ended(scrape(metrics), "over"), 1)


if __name__ == "__main__":
    unittest.main()
