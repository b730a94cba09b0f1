"""What a session costs the server in descriptors, and the one channel every
game's standard error comes in on: each game's lines logged as its own and
charged to its player, whatever another game does to that channel. The
probe stands in for the game, each session given its own order ("ask").

Run by ctest with HEXBRAWL_BUILD, HEXBRAWL_SOURCE and HEXBRAWL_PROBE in the
environment, as the other hosting tests.
"""

import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.environ.get("HEXBRAWL_SOURCE", "."), "tests", "support"))
from hosting import *  # noqa: E402,F401,F403  (the harness, its texts and helpers)

JAILS = ("namespaces", "bubblewrap", "none")
ORDER = b"order? "
# The probe's line of each of its chorus, as the log has it.
SUNG = re.compile(r"\]: stderr (127\.0\.0\.\d+) port (\d+): probe: (\w+) (line \d+)$", re.M)


def descriptors(server):
    return len(os.listdir(f"/proc/{server.process.pid}/fd"))


def reset(sock):
    """Gone at once, with a reset instead of a goodbye."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def leave(sock, politely):
    if politely:
        sock.shutdown(socket.SHUT_RDWR)
        sock.close()
    else:
        reset(sock)


def tried(report):
    """The probe's lines "NAME refused", "NAME allowed" or "NAME failed
    ERRNO", as a dict from NAME to the rest."""
    found = re.findall(r"^(.*?) (allowed|refused|failed \S+)$", report, re.M)
    return dict(found)


def asked(test, server, source, order):
    """A session from source given its order once the probe asks."""
    sock = server.connect(source=source)
    test.addCleanup(sock.close)
    test.assertEqual(read_until(sock, ORDER), ORDER)
    if order:
        sock.sendall(order.encode() + b"\n")
    return sock


@unittest.skipUnless(AS_ROOT, "the server cannot be dumped, so only root may list its descriptors")
class Descriptors(Hosting):
    """Two descriptors a session: the player's socket and one socket for the
    game's standard input and output; standard error is shared by all, but
    under bubblewrap each game has its own."""

    def test_an_idle_session_costs_the_server_two_descriptors_three_under_bubblewrap(self):
        count = 12
        for jail, each in (("namespaces", 2), ("bubblewrap", 3), ("none", 2)):
            with self.subTest(jail=jail):
                server = self.serve(PROBE, "--jail", jail, "--per-address", "64", "--grace", "1", flag="sleep")
                before = descriptors(server)
                socks = [server.connect() for _ in range(count)]
                for sock in socks:
                    self.assertEqual(read_until(sock, b"asleep\n"), b"asleep\n")
                self.assertTrue(wait_until(lambda: len(server.games()) == count, 10))
                self.assertEqual(descriptors(server) - before, each * count)
                # Half say goodbye, half are gone with a reset: either way
                # the server holds nothing of them after.
                for index, sock in enumerate(socks):
                    leave(sock, index % 2 == 0)
                self.assertTrue(wait_until(lambda: not descendants(server.process.pid), 10))
                self.assertTrue(wait_until(lambda: descriptors(server) == before, 5),
                                f"{descriptors(server)} descriptors, {before} before")


class Limit(Hosting):
    """The descriptor limit the server asks at start: two a game and 64 of
    its own, one more a game when each is recorded or under bubblewrap."""

    def test_the_server_starts_under_the_limit_its_games_need_and_says_so_below_it(self):
        files = 1100
        rows = [
            # what, options, whether it starts
            ("500 games", ["--max-sessions", "500"], True),   # 2 × 500 + 64 = 1064
            ("520 games", ["--max-sessions", "520"], False),  # 1104
            ("500 games recorded", ["--max-sessions", "500", "--record", "{folder}"], False),  # 1564
            ("500 games in bubblewrap", ["--max-sessions", "500", "--jail", "bubblewrap"], False),  # 1564
        ]
        for what, options, starts in rows:
            with self.subTest(what=what):
                folder = tempfile.mkdtemp(prefix="hexbrawl-limit-")
                self.addCleanup(shutil.rmtree, folder, True)
                os.chmod(folder, 0o700)
                command = ["prlimit", f"--nofile={files}:{files}", SERVE, "--program", PROGRAMS["hexbrawl"],
                           "--flag", os.path.join(SOURCE, "flag.txt"), "--port", str(free_port()),
                           *[option.replace("{folder}", folder) for option in options]]
                try:
                    result = subprocess.run(command, capture_output=True, text=True, timeout=3,
                                            stdin=subprocess.DEVNULL, env={**os.environ, "TMPDIR": folder})
                except subprocess.TimeoutExpired:
                    result = None  # serving, until the timeout ended it
                if starts:
                    self.assertIsNone(result, result and result.stderr)
                else:
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertRegex(result.stderr, rf"may open {files} descriptors.*raise the limit")


class StandardError(Hosting):
    """Every game's standard error comes on one socket, each datagram known
    by its sender's process (under bubblewrap, on one of the game's own):
    logged as that game's, charged to its player."""

    def test_two_games_writing_at_once_are_each_logged_as_their_own(self):
        for jail in JAILS:
            with self.subTest(jail=jail):
                server = self.serve(PROBE, "--jail", jail, flag="ask")
                singers = {"alpha": asked(self, server, "127.0.0.1", None),
                           "beta": asked(self, server, "127.0.0.2", None)}
                for word, sock in singers.items():
                    sock.sendall(f"chorus {word}\n".encode())
                ports = {}
                for word, sock in singers.items():
                    ports[word] = str(sock.getsockname()[1])
                    self.assertTrue(read_to_end(sock).startswith(b"sung\n"))
                self.assertTrue(wait_until(lambda: len(server.ends()) == 2, 5), server.read_log())
                log = server.read_log()
                # Each line whole, in its order, under its own player, though
                # both sang at once and each wrote its lines in two parts.
                heard = {}
                for address, port, word, line in SUNG.findall(log):
                    heard.setdefault(word, []).append((address, port, line))
                for number, word in enumerate(("alpha", "beta")):
                    self.assertEqual(heard.get(word),
                                     [(f"127.0.0.{number + 1}", ports[word], f"line {line}") for line in range(1, 21)],
                                     log)
                self.assertNotRegex(log, r"more bytes dropped|not written")


    def test_games_that_write_their_last_line_and_end_at_once_have_every_line_logged(self):
        # Under bubblewrap the writer is gone, and its init too, by the time
        # a busy server reads its line: nothing but the channel can say whose.
        count = 100
        for jail in JAILS:
            with self.subTest(jail=jail):
                server = self.serve(PROBE, "--jail", jail, "--max-sessions", str(count), flag="stderr")

                def play(index):
                    with server.connect(source=f"127.0.{20 + index // 50}.{index % 50 + 1}") as sock:
                        return read_to_end(sock)

                self.assertEqual(set(run_all(play, range(count))), {OVER})
                self.assertTrue(wait_until(lambda: len(server.ends()) == count, 10))
                lines = re.findall(r"\]: stderr (\S+) port \d+: probe: a line on standard error$", server.read_log(), re.M)
                self.assertEqual(len(set(lines)), count, server.read_log()[-2000:])


class HostileErrors(Hosting):
    """A game that does its worst to the standard error every game shares:
    sends descriptors or credentials of its own on it, floods it, makes it
    non-blocking, reads it. The server and the other games see nothing of
    it but its own lines, capped, and it hears nothing of theirs."""

    def test_a_hostile_game_harms_neither_the_server_nor_another_game(self):
        for jail in JAILS:
            with self.subTest(jail=jail):
                server = self.serve(PROBE, "--jail", jail, "--idle", "3", flag="ask")
                before = descriptors(server) if AS_ROOT else None
                # Two floods, one of whose players goes with a reset.
                floods = [asked(self, server, "127.0.0.2", "deluge"), asked(self, server, "127.0.0.4", "deluge")]
                self.assertTrue(wait_until(lambda: "stderr 127.0.0.4 " in server.read_log(), 5))
                reset(floods[1])
                # What the filter forbids is refused; what a game reads from
                # the channel is its end at once, whoever writes on it.
                hostile = asked(self, server, "127.0.0.1", "errors")
                report = read_to_end(hostile).decode()
                outcomes = tried(report)
                self.assertEqual(len(outcomes), 11, report)
                self.assertEqual(outcomes, {name: "refused" for name in outcomes}, report)
                self.assertIn("reading standard error\nread 0 bytes from standard error\n", report)
                victim = asked(self, server, "127.0.0.3", "chorus victim")
                self.assertTrue(read_to_end(victim).startswith(b"sung\n"))
                self.assertEqual(read_to_end(floods[0]), b"\nhexbrawl-serve: nothing came from you for 3 s; goodbye.\n")
                # The flood whose player left may have spent its player's
                # share of the log, its end's line too; the rest are there.
                self.assertTrue(wait_until(lambda: len(server.ends()) >= 3, 10), server.read_log())
                log = server.read_log()
                victim_port = str(victim.getsockname()[1])
                self.assertEqual([(address, port, line) for address, port, word, line in SUNG.findall(log)
                                  if word == "victim"],
                                 [("127.0.0.3", victim_port, f"line {line}") for line in range(1, 21)], log)
                # The floods' own, capped and counted under their own players.
                self.assertRegex(log, r": stderr 127\.0\.0\.2 port \d+: \d+ more bytes dropped\n")
                self.assertNotRegex(log, r"stderr 127\.0\.0\.[13] port \d+: probe: d")
                self.assertTrue(server.listening())
                self.assertTrue(wait_until(lambda: not descendants(server.process.pid), 10))
                if before is not None:
                    self.assertTrue(wait_until(lambda: descriptors(server) == before, 5),
                                    f"{descriptors(server)} descriptors, {before} before")


if __name__ == "__main__":
    unittest.main()
