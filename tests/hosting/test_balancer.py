"""Replicas behind a balancer on one machine: three hexbrawl-serve behind
Debian's haproxy, run from deploy/haproxy/replicas.cfg as a host installs
it. A replica told to stop drains: its games go on to their end while
HAProxy, reading its /readyz, sends new players to the others; each
replica restarted in turn loses no game; and a replica gone at once is
passed over for another."""

import os
import re
import signal
import socket
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get("HEXBRAWL_SOURCE", "."), "tests", "support"))
from hosting import *  # noqa: E402,F401,F403  (the harness, its texts and helpers)
from proxies import HAPROXY, PROBE_SOURCE, deployed, run_haproxy  # noqa: E402

NAMES = ("one", "two", "three")
WELCOME = b"Welcome to Hexbrawl!\n"  # a game's first line: it started
COME_BACK = b"hexbrawl-serve: the server is restarting and takes no new games; connect again in a moment.\n"


@unittest.skipUnless(os.path.exists(HAPROXY), "haproxy is not installed (apt-get install haproxy)")
class Replicas(Hosting):
    def setUp(self):
        # Each replica's two ports, kept across its restarts.
        self.ports = {name: (free_port(), free_port()) for name in NAMES}
        self.replicas = {name: self.replica(name) for name in NAMES}
        self.players = free_port()
        changes = {"bind :4444": f"bind 127.0.0.1:{self.players}"}
        for name, said in zip(NAMES, ((4445, 9101), (4446, 9102), (4447, 9103))):
            game, metrics = self.ports[name]
            changes[f"127.0.0.1:{said[0]} check port {said[1]}"] = f"127.0.0.1:{game} check port {metrics}"
        config = deployed(self, "haproxy/replicas.cfg", changes)
        self.log = os.path.join(os.path.dirname(config), "haproxy.log")
        run_haproxy(self, config, self.players, log=self.log)
        self.sources = (f"127.0.1.{n}" for n in range(1, 250))  # a new player's address each
        self.playing = []  # (socket, source) of each game in play

    def replica(self, name):
        game, metrics = self.ports[name]
        return self.serve("hexbrawl", "--port", str(game), "--metrics", f"127.0.0.1:{metrics}",
                          "--proxy-from", "127.0.0.1", "--drain", "120")

    def checked(self, name, state, within=10):
        """Waits until HAProxy's checks have marked the replica UP or DOWN
        (once more than before)."""
        pattern = rf"Server replicas/{name} is {state}\b"
        before = len(re.findall(pattern, read_file(self.log)))
        self.assertTrue(wait_until(lambda: len(re.findall(pattern, read_file(self.log))) > before, within),
                        f"HAProxy never marked {name} {state}: " + read_file(self.log)[-2000:])

    def newcomer(self):
        """A new player through the balancer: the first line that came,
        or all there was if the server closed first. A game's socket is
        kept open as a game in play."""
        source = next(self.sources)
        sock = socket.create_connection(("127.0.0.1", self.players), timeout=30, source_address=(source, 0))
        self.addCleanup(sock.close)
        got = read_until(sock, b"\n", 10)
        if got == WELCOME:
            self.playing.append((sock, source))
        return got

    def where(self, source):
        """The replica whose log started the player's game."""
        found = [name for name, server in self.replicas.items() if f"start {source} port" in server.read_log()]
        self.assertEqual(len(found), 1, f"{source} started on {found}")
        return found[0]

    def finish(self, sock):
        """The player ends their game at its first prompt; it answers to
        its end."""
        sock.sendall(b"0\n")
        self.assertTrue(read_to_end(sock, 30).endswith(FAREWELL + OVER), "a game in play was lost")

    def drain(self, name):
        """SIGTERM to a replica; once HAProxy has marked it down."""
        server = self.replicas[name]
        server.process.send_signal(signal.SIGTERM)
        self.assertTrue(wait_until(lambda: ": draining: " in server.read_log(), 5), server.read_log()[-2000:])
        self.checked(name, "DOWN")

    def test_a_draining_replica_keeps_its_games_and_new_players_go_to_the_others(self):
        for _ in NAMES:
            self.assertEqual(self.newcomer(), WELCOME)
        on = {source: self.where(source) for _, source in self.playing}
        self.assertEqual(sorted(on.values()), sorted(NAMES), "leastconn gives each replica one of three")
        drained = "two"
        server = self.replicas[drained]
        server.process.send_signal(signal.SIGTERM)
        # Until HAProxy's check has seen /readyz say 503, a newcomer may
        # still reach the drained replica: told to come back, never silent.
        started = time.monotonic()
        while not re.search(rf"Server replicas/{drained} is DOWN", read_file(self.log)):
            got = self.newcomer()
            self.assertIn(got, (WELCOME, COME_BACK))
            time.sleep(0.2)  # a stream of players, not a flood
            self.assertLess(time.monotonic() - started, 10, "HAProxy never marked the drained replica down")
        # From then on every newcomer plays, on another replica.
        for _ in range(4):
            self.assertEqual(self.newcomer(), WELCOME)
        for sock, source in self.playing:
            if source not in on:
                self.assertNotEqual(self.where(source), drained)
        # The drained replica's game went on all the while, and ends by
        # itself; then the replica goes, with status 0.
        for sock, source in self.playing:
            if on.get(source) == drained:
                self.finish(sock)
        self.assertEqual(server.process.wait(15), 0, server.read_log()[-2000:])
        self.assertRegex(server.read_log(), r"\]: drained: the last game ended \d+ s after SIGTERM\n")
        for sock, source in self.playing:
            if on.get(source) != drained:
                self.finish(sock)

    def test_each_replica_restarted_in_turn_loses_no_game(self):
        for _ in NAMES:
            self.assertEqual(self.newcomer(), WELCOME)
        played = 0
        for name in NAMES:
            with self.subTest(replica=name):
                self.drain(name)
                # Mid-event: a new player comes while this one drains.
                self.assertEqual(self.newcomer(), WELCOME)
                ours = [(sock, source) for sock, source in self.playing if self.where(source) == name]
                self.assertNotIn(self.playing[-1], ours, "a new player went to a draining replica")
                self.assertTrue(ours, "each replica has a game in play when its turn comes")
                for sock, source in ours:
                    if name == "two":
                        # A player who vanishes, with a reset, holds up
                        # no drain: their game ends with them.
                        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                        sock.close()
                    else:
                        self.finish(sock)
                    self.playing.remove((sock, source))
                    played += 1
                old = self.replicas[name]
                self.assertEqual(old.process.wait(15), 0, old.read_log()[-2000:])
                # Not counted: a game HAProxy's first connection may have
                # started, as the test waited for it to listen.
                players = [end for end in old.ends() if end[0] != PROBE_SOURCE]
                self.assertEqual(len(players), len(ours), old.read_log()[-2000:])
                self.assertRegex(old.read_log(), r"\]: drained: the last game ended \d+ s after SIGTERM\n")
                old.stop()
                self.replicas[name] = self.replica(name)
                self.checked(name, "UP")
        for sock, _ in self.playing:
            self.finish(sock)
        self.assertEqual(played + len(self.playing), len(NAMES) * 2, "every game played to its end")

    def test_a_replica_gone_at_once_is_passed_over_for_another(self):
        # Two players: leastconn leaves the third replica the one with the
        # fewest games, where the next player would go.
        for _ in range(2):
            self.assertEqual(self.newcomer(), WELCOME)
        idle = [name for name in NAMES if name not in {self.where(source) for _, source in self.playing}]
        self.assertEqual(len(idle), 1)
        gone = self.replicas[idle[0]]
        gone.process.send_signal(signal.SIGINT)  # at once, listeners and all
        self.assertEqual(gone.process.wait(10), 0)
        # Before a check has seen it gone, its port refuses: HAProxy
        # retries the player on another replica.
        self.assertEqual(self.newcomer(), WELCOME)
        self.assertNotEqual(self.where(self.playing[-1][1]), idle[0])
        for sock, _ in self.playing:
            self.finish(sock)


if __name__ == "__main__":
    unittest.main()
