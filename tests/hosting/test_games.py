"""Games played through hexbrawl-serve over TCP at the game's real pace:
every way a session ends, as the player sees it and as the log says; a
player, or the server, gone mid game leaving no game behind; and crowds:
idle connections from one address, and a thousand players at once, with the
burst's figures printed (ctest --preset hosting -V -R games.Crowds).

Run by ctest with HEXBRAWL_BUILD, HEXBRAWL_SOURCE and HEXBRAWL_PROBE in the
environment, as the other hosting tests.
"""

import os
import re
import socket
import statistics
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get("HEXBRAWL_SOURCE", "."), "tests", "support"))
from hosting import *  # noqa: E402,F401,F403  (the harness, its texts and helpers)


class Ends(Hosting):
    """Every way a session ends, as the player sees it and as the log says."""

    def test_each_end_is_told_and_logged(self):
        def silent(sock):
            return read_to_end(sock, 60)

        def give_up(sock):
            seen = read_until(sock, ACTION)
            sock.sendall(b"0\n")
            return seen + read_to_end(sock)

        def bad_answer(sock):
            seen = read_until(sock, ACTION)
            sock.sendall(b"x\n")
            return seen + read_to_end(sock)

        def half_close(sock):
            seen = read_until(sock, ACTION)
            sock.shutdown(socket.SHUT_WR)
            return seen + read_to_end(sock)

        def dodge(sock):
            # A byte with no line end now and then is no answer: idle all the same.
            seen = read_until(sock, ACTION)
            sock.settimeout(1)
            for _ in range(8):
                try:
                    sock.sendall(b" ")
                    seen += sock.recv(4096)
                except (socket.timeout, OSError):
                    pass
            return seen + read_to_end(sock)

        rows = [
            # what, server options and program, flag, the player, last words seen, logged status and reason
            ("gave up", ["hexbrawl"], FLAG, give_up, FAREWELL + OVER, "0", "gave up or died"),
            ("a bad answer", ["hexbrawl"], FLAG, bad_answer, ACTION + BAD_ANSWER, "1", "bad answer"),
            ("input closed", ["hexbrawl"], FLAG, half_close,
             ACTION + b"\nhexbrawl-serve: your side of the connection closed, so the game ended.\n",
             "1", "input closed"),
            ("idle", ["hexbrawl", "--idle", "5"], FLAG, silent, ACTION + IDLE_5, "137", "idle for 5 s"),
            ("idle, dodged", ["hexbrawl", "--idle", "5"], FLAG, dodge, IDLE_5, "137", "idle for 5 s"),
            ("the wall", ["hexbrawl", "--wall", "3"], FLAG, silent,
             b"\nhexbrawl-serve: a game lasts at most 3 s, and this one has; goodbye.\n", "137", "wall of 3 s"),
            ("CPU", [PROBE, "--cpu", "1"], "spin", silent,
             b"hexbrawl-serve: the game used all its 1 s of CPU time; goodbye.\n", "152", "CPU limit of 1 s"),
            ("CPU, no jail", [PROBE, "--cpu", "1", "--jail", "none"], "spin", silent,
             b"hexbrawl-serve: the game used all its 1 s of CPU time; goodbye.\n", "152", "CPU limit of 1 s"),
        ]

        def run(row):
            _, options, flag, player, _, _, _ = row
            server = Server(*options, flag=flag)
            try:
                with server.connect() as sock:
                    seen = player(sock)
                wait_until(lambda: server.ends(), 5)
                return seen, server.ends(), server.read_log()
            finally:
                server.stop()

        for row, result in zip(rows, run_all(run, rows)):
            what, _, _, _, last_words, status, reason = row
            with self.subTest(end=what):
                self.assertNotIsInstance(result, Exception)
                seen, ends, log = result
                self.assertTrue(seen.endswith(last_words), seen[-200:])
                self.assertEqual([(address, code, why) for address, code, why in ends],
                                 [("127.0.0.1", status, reason)], log)
                # One line as it starts, one as it ends.
                self.assertEqual(len(re.findall(r"\]: start 127\.0\.0\.1 port \d+\n", log)), 1, log)
                self.assertNotRegex(log, r" E |waitpid|exited with status")

    def test_a_full_server_says_so_at_once(self):
        server = self.serve("hexbrawl", "--max-sessions", "1")
        with server.connect() as first:
            read_until(first, b"Welcome")
            with server.connect(source="127.0.0.2") as second:
                # The line, then the close, though this player keeps the
                # connection open: long before --idle's 300 s.
                self.assertEqual(read_to_end(second, 30),
                                 b"hexbrawl-serve: the server is full (1 games at once); try again in a few minutes.\n")
            self.assertIn("refused 127.0.0.2 port", server.read_log())
            self.assertIn(": full\n", server.read_log())
            self.assertEqual(len(server.games()), 1)


class Leaving(Hosting):
    def test_a_player_who_leaves_leaves_no_game_behind(self):
        for program in PROGRAMS:
            server = self.serve(program)
            for moment, ending in (("in a pause", b"Welcome to Hexbrawl!\n"), ("at a prompt", ACTION),
                                   ("while the flag is paced out", b"Here's your flag: F")):
                with self.subTest(program=program, moment=moment):
                    sock = server.connect()
                    read_until(sock, ending)
                    self.assertEqual(len(server.games()), 1)
                    sock.close()
                    self.assertTrue(wait_until(lambda: not server.games(), 5), "the game outlived its player")
                    # Nor anything of its session.
                    self.assertTrue(wait_until(lambda: not descendants(server.process.pid), 5),
                                    "the session outlived its game")
                    self.assertTrue(wait_until(lambda: server.ends(), 5))
                    # Gone at once, or closed as the game next read.
                    self.assertIn(server.ends()[-1][2], {"player left", "input closed"})

    def test_sigterm_stops_the_server_and_its_games(self):
        server = self.serve()
        players = [server.connect(source=f"127.0.0.{i + 1}") for i in range(3)]
        for player in players:
            read_until(player, b"Welcome")
        self.assertTrue(wait_until(lambda: len(server.games()) == 3, 5))
        games = server.games()
        started = time.monotonic()
        server.stop()
        # Its own, not the 15 s after which the harness would kill it.
        self.assertLess(time.monotonic() - started, 10)
        self.assertEqual(server.process.returncode, 0)
        self.assertTrue(wait_until(lambda: not [pid for pid in games if alive(pid)], 5))
        self.assertFalse(server.listening())
        for player in players:
            # Each is told, after whatever the game had said.
            self.assertTrue(read_to_end(player, 5).endswith(STOPPING))
            player.close()

    def test_a_killed_server_leaves_no_listener_and_a_restart_cleans_up(self):
        server = self.serve("hexbrawl", "--jail", "none")
        states = [name for name in os.listdir(server.tmp) if name.startswith("hexbrawl-serve.")]
        self.assertEqual(len(states), 1)
        with server.connect() as sock:
            read_until(sock, b"Welcome")
            self.assertTrue(wait_until(lambda: server.games(), 5))
            games = server.games()
            server.process.kill()
            server.process.wait()
            self.assertTrue(wait_until(lambda: not [pid for pid in games if alive(pid)], 5),
                            "a game outlived its server")
        self.assertFalse(server.listening())
        again = Server("hexbrawl", "--jail", "none", port=server.port, env={"TMPDIR": server.tmp})
        try:
            self.assertTrue(again.listening())
            self.assertFalse(os.path.exists(os.path.join(server.tmp, states[0])), "the old flag copy is gone")
        finally:
            again.stop()


class Crowds(Hosting):
    def test_idle_connections_from_one_address_lock_nobody_out(self):
        server = self.serve("hexbrawl", "--idle", "5")
        idle = [server.connect() for _ in range(64)]
        self.addCleanup(lambda: [sock.close() for sock in idle])
        first = run_all(lambda sock: read_until(sock, b"\n", 10), idle)
        welcomed = [sock for sock, line in zip(idle, first) if line == b"Welcome to Hexbrawl!\n"]
        refused = [line for line in first if line.startswith(ADDRESS_CAP)]
        self.assertEqual((len(welcomed), len(refused)), (4, 60), first[:8])
        # Each refusal is closed at once, though its client holds it open.
        closed = run_all(lambda sock: read_to_end(sock, 2), [sock for sock, line in zip(idle, first)
                                                             if line.startswith(ADDRESS_CAP)])
        self.assertEqual(set(closed), {b""})
        self.assertEqual(refused[0], b"hexbrawl-serve: you already play 4 games at once from this address; "
                                     b"finish one first.\n")
        # A player elsewhere is not held up by any of it.
        with server.connect(source="127.0.0.2") as player:
            menu = read_until(player, ACTION, 15)
            self.assertTrue(INTRO.match(menu), menu[:200])
            player.sendall(b"0\n")
            self.assertTrue((menu + read_to_end(player)).endswith(FAREWELL + OVER))
        # The idle ones go once they have sat at the menu for five seconds.
        for sock, rest in zip(welcomed, run_all(lambda sock: read_to_end(sock, 30), welcomed)):
            self.assertTrue(rest.endswith(IDLE_5), rest[-100:])
        self.assertTrue(wait_until(lambda: not server.games(), 5))

    def burst(self, players, *options):
        """players connect at once from addresses of their own, play the
        introduction and give up; returns what each saw, with when its first
        byte came, and the server's figures."""
        server = Server("hexbrawl", *options)
        memory = {"pss": 0, "sessions": 0}
        done = threading.Event()

        def watch():
            # The proportional set size of all the server's processes, at the
            # moment most sessions run at once.
            while not done.is_set():
                pss, games = 0, 0
                for pid in descendants(server.process.pid):
                    pss += pss_kib([pid])
                    games += exe_name(pid) in GAME_NAMES
                if games > memory["sessions"]:
                    memory.update(pss=pss, sessions=games)
                time.sleep(0.5)

        def play(index):
            source = f"127.1.{index // 250}.{index % 250 + 1}"
            started = time.monotonic()
            with server.connect(source=source, timeout=300) as sock:
                first = read_until(sock, b"\n", 300)
                latency = time.monotonic() - started
                if not first.startswith(b"Welcome to Hexbrawl!\n"):  # more may have come with it
                    return first + read_to_end(sock, 10), latency
                seen = first + read_until(sock, ACTION, 300)
                sock.sendall(b"0\n")
                return seen + read_to_end(sock, 30), latency

        watcher = threading.Thread(target=watch)
        watcher.start()
        started = time.monotonic()
        try:
            results = run_all(play, list(range(players)))
            elapsed = time.monotonic() - started
        finally:
            done.set()
            watcher.join()
            log = server.read_log()
            server.stop()
        cpu = server.rusage.ru_utime + server.rusage.ru_stime if server.rusage else float("nan")
        return results, log, elapsed, cpu, memory

    def check_burst(self, results):
        played = full = 0
        for index, result in enumerate(results):
            with self.subTest(player=index):
                self.assertNotIsInstance(result, Exception)
                seen, _ = result
                if seen.startswith(FULL):
                    full += 1
                    self.assertEqual(seen.count(b"\n"), 1)
                else:
                    played += 1
                    self.assertTrue(INTRO.match(seen), seen[:200])
                    self.assertTrue(seen.endswith(FAREWELL + OVER), seen[-200:])
        return played, full

    def report(self, label, results, elapsed, cpu, memory):
        latencies = sorted(latency * 1000 for _, latency in results if not isinstance(_, Exception))
        per_session = memory["pss"] / memory["sessions"] if memory["sessions"] else float("nan")
        print(f"\n{label}: {len(results)} players in {elapsed:.1f} s; first line after "
              f"{statistics.median(latencies):.1f} ms median, {latencies[-1]:.1f} ms at most; "
              f"{memory['sessions']} sessions at once, {per_session:.0f} KiB proportional set size each "
              f"(all their processes); CPU of the whole run {cpu:.1f} s", flush=True)

    def test_a_thousand_players_at_once(self):
        results, log, elapsed, cpu, memory = self.burst(1000)
        played, full = self.check_burst(results)
        self.assertEqual(played + full, 1000)
        self.assertGreaterEqual(played, 64)
        self.assertEqual(len(re.findall(r"\]: end \S+ port \d+ after [\d.]+ s: status 0, gave up or died\n", log)),
                         played)
        self.report("defaults", results, elapsed, cpu, memory)
        results, log, elapsed, cpu, memory = self.burst(1000, "--max-sessions", "1000")
        self.assertEqual(self.check_burst(results), (1000, 0))
        self.report("--max-sessions 1000, jail bubblewrap", results, elapsed, cpu, memory)

    def test_a_thousand_players_without_the_jail(self):
        # For the figures beside the jailed burst: four minutes of CPU more,
        # which a machine of two cores is spared.
        if len(os.sched_getaffinity(0)) < 4:
            self.skipTest("the comparison burst needs four cores or more")
        results, log, elapsed, cpu, memory = self.burst(1000, "--max-sessions", "1000", "--jail", "none")
        self.assertEqual(self.check_burst(results), (1000, 0))
        self.report("--max-sessions 1000, jail none", results, elapsed, cpu, memory)


if __name__ == "__main__":
    unittest.main()
