"""The game as hosts serve it: installed, served on loopback by hexbrawl-serve
over TCP and WebSockets, in each of its jails, checked by serve/healthcheck,
attacked at the door and from inside the jail by a probe in the game's place,
and played at a real terminal in tmux. Everything here runs with the game's
real pacing.

Run by ctest with HEXBRAWL_BUILD (the build directory), HEXBRAWL_SOURCE (the
source tree) and HEXBRAWL_PROBE (the program that stands in for the game to
report what it could reach) in the environment.
"""

import json
import os
import re
import resource
import shlex
import shutil
import signal
import socket
import stat
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import types
import unittest

sys.path.insert(0, os.path.join(os.environ.get("HEXBRAWL_SOURCE", "."), "tests", "support"))
from hosting import *  # noqa: E402,F401,F403  (the harness, its texts and helpers)


class Options(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="hexbrawl-options-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.flag = self.write("flag.txt", FLAG + "\n")
        self.base = ["--flag", self.flag, "--program", PROGRAMS["hexbrawl"], "--port", str(free_port())]

    def write(self, name, text):
        path = os.path.join(self.work, name)
        with open(path, "w") as file:
            file.write(text)
        return path

    def run_server(self, *options, env=None):
        return subprocess.run([SERVE, *options], capture_output=True, text=True, timeout=10,
                              env={**os.environ, "TMPDIR": self.work, **(env or {})}, stdin=subprocess.DEVNULL)

    def test_a_metrics_door_it_cannot_open_is_refused_at_start(self):
        taken = socket.socket()
        self.addCleanup(taken.close)
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        for where, status, said in (("9464", 2, "--metrics takes ADDRESS:PORT"),
                                    ("localhost:9464", 2, "--metrics takes ADDRESS:PORT"),
                                    ("127.0.0.1:99999", 2, "--metrics takes ADDRESS:PORT"),
                                    (f"127.0.0.1:{taken.getsockname()[1]}", 1, "cannot listen on")):
            with self.subTest(where=where):
                result = self.run_server(*self.base, "--metrics", where)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertRegex(result.stderr, r"^hexbrawl-serve: " + re.escape(said) + r"[^\n]*\n$")

    def test_bad_settings_are_refused_with_one_line_and_leave_nothing(self):
        os.symlink(os.path.join(self.work, "elsewhere.log"), os.path.join(self.work, "planted.log"))
        cases = [
            # An option at the end with no value read past the arguments.
            *(([option], "needs a value") for option in (
                "--flag", "--program", "--port", "--bind", "--jail", "--user", "--max-sessions",
                "--per-address", "--idle", "--wall", "--cpu", "--memory", "--grace", "--backlog", "--log",
                "--page", "--origin", "--tcp-port", "--pow", "--record", "--record-total", "--metrics",
                "--proxy-from")),
            # Zero switched a limit off.
            *(([option, "0"], "takes a whole number") for option in (
                "--max-sessions", "--per-address", "--idle", "--wall", "--cpu", "--memory", "--port")),
            (["--proxy-from", "10.0.0.0/33"], "--proxy-from takes"),
            (["--origin", "not-a-url"], "--origin takes a page's origin"),
            (["--origin", "https://ctf.example/"], "--origin takes a page's origin"),
            (["--proxy-from", "proxy.example"], "--proxy-from takes"),
            (["--port", ""], "--port takes a whole number from 1 to 65535, not ''"),  # once silently 4444
            (["--port="], "--port takes a whole number"),
            (["--max-sessions", "100000"], "takes a whole number from 1 to 65536"),
            (["--wall", "-5"], "takes a whole number"),
            (["--port", "99999999999999999999"], "takes a whole number"),  # once wrapped around
            (["--cpu", "08", "--jail", "chroot"], "--jail is bubblewrap"),  # 08 passes as eight, no octal error
            (["--jail=chroot"], "--jail is bubblewrap or none"),
            (["--web=1"], "--web takes no value"),
            (["--flag", os.path.join(self.work, "missing.txt")], "cannot read the flag file"),
            (["--flag", self.write("empty.txt", " \n")], "is empty"),
            (["--flag", self.write("spaced.txt", "FLAG{two words}\n")], "has white space inside it"),
            (["--flag", self.write("long.txt", "F" * 5000)], "is over 4096 bytes"),
            (["--program", os.path.join(self.work, "missing")], "no game program at"),
            (["--log", os.path.join(self.work, "planted.log")], "cannot open the log"),  # never followed
            (["--bind", "not-an-address"], "not an address to listen on"),
            (["--bogus"], "unknown option --bogus"),
            (["--tcp-port", "4445"], "--tcp-port goes with --web"),
            (["--web", "--port", "4446", "--tcp-port", "4446"], "need a port each"),
        ]
        for extra, said in cases:
            with self.subTest(options=extra):
                result = self.run_server(*self.base, *extra)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertRegex(result.stderr, rf"^hexbrawl-serve: [^\n]*{re.escape(said)}[^\n]*\n$")
                self.assertEqual(result.stdout, "")
        self.assertFalse(os.path.exists(os.path.join(self.work, "elsewhere.log")))
        self.assertEqual(sorted(name for name in os.listdir(self.work) if name.startswith("hexbrawl-serve.")), [],
                         "nothing is left behind")
        # From the environment, the same checks, saying where the value came from.
        result = self.run_server("--flag", self.flag, env={"HEXBRAWL_IDLE": "1"})
        self.assertEqual(result.returncode, 2)
        self.assertIn("(from HEXBRAWL_IDLE)", result.stderr)

    def test_a_taken_port_ends_the_server_with_one_line_and_no_listening(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            log = os.path.join(self.work, "serve.log")
            result = self.run_server("--flag", self.flag, "--program", PROGRAMS["hexbrawl"], f"--port={port}",
                                     "--log", log)
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stderr, rf"^hexbrawl-serve: cannot listen on 127\.0\.0\.1 port {port}: "
                                        r"Address already in use\n$")
        self.assertNotIn("listening on", read_file(log))

    def test_help_says_every_option_its_variable_and_default(self):
        for web, port in (([], "4444"), (["--web"], "8080")):
            with self.subTest(web=web):
                shown = subprocess.run([SERVE, *web, "--help"], capture_output=True, text=True, timeout=10)
                self.assertEqual((shown.returncode, shown.stderr), (0, ""))
                options = re.findall(r"^  (--[a-z-]+)", shown.stdout, re.M)
                self.assertEqual(options, ["--flag", "--program", "--port", "--bind", "--jail", "--user",
                                           "--uids", "--no-landlock", "--max-sessions", "--per-address", "--idle", "--wall", "--cpu",
                                           "--memory", "--grace", "--backlog", "--pow", "--record", "--record-total", "--metrics", "--log",
                                           "--web", "--tcp-port", "--page",
                                           "--proxy-from", "--tls-cert", "--tls-key", "--tls-tcp", "--origin",
                                           "--version", "--help"])
                # The door's own caps, as numbers, at these settings.
                self.assertRegex(shown.stdout, r"16 from one address \(one IPv6 /64\) and \d+ in all")
                for line in shown.stdout.splitlines():
                    if not line.startswith("  --") or line.startswith(("  --version", "  --help")):
                        continue
                    columns = re.match(r"  (--\S+(?: \S+)?) +(HEXBRAWL_\S+) +(\S.*)$", line)
                    self.assertTrue(columns, line)
                    self.assertEqual(columns.group(2),
                                     "HEXBRAWL_" + columns.group(1).split()[0][2:].upper().replace("-", "_"))
                    self.assertEqual((columns.start(2), columns.start(3)), (22, 45), "three straight columns")
                self.assertIn(f"  --port {port}", shown.stdout)
        version = subprocess.run([SERVE, "--version"], capture_output=True, text=True, timeout=10)
        self.assertRegex(version.stdout, r"^hexbrawl-serve \d+\.\d+\.\d+\n$")

    def test_healthcheck_help_gives_its_purpose_and_defaults(self):
        shown = subprocess.run([HEALTHCHECK, "--help"], capture_output=True, text=True, timeout=10)
        self.assertEqual(shown.returncode, 0)
        self.assertIn("compares the flag he gives\nback with the one expected.", shown.stdout)
        for default in ("(default: 127.0.0.1)", "(default: 4444)", "(default: 15)", "(default: 300)"):
            self.assertIn(default, re.sub(r"\s+", " ", shown.stdout).replace("( ", "("))
        missing = subprocess.run([HEALTHCHECK], capture_output=True, text=True, timeout=10)
        self.assertEqual(missing.returncode, 2)
        self.assertIn("--flag", missing.stderr)
        version = subprocess.run([HEALTHCHECK, "--version"], capture_output=True, text=True, timeout=10)
        self.assertRegex(version.stdout, r"^healthcheck \d+\.\d+\.\d+\n$")
        # An empty flag file proves nothing: refused before any connection.
        empty = tempfile.NamedTemporaryFile("w", suffix=".txt")
        self.addCleanup(empty.close)
        refused = subprocess.run([HEALTHCHECK, "--port", str(free_port()), "--flag", empty.name],
                                 capture_output=True, text=True, timeout=10)
        self.assertEqual((refused.returncode, refused.stderr),
                         (2, f"healthcheck: the flag file {empty.name} is empty\n"))


class Healthcheck(Hosting):
    def test_wins_against_each_program_in_its_jail(self):
        # A short idle limit: the slowest reveal must never count as silence.
        servers = {name: self.serve(name, "--idle", "5") for name in PROGRAMS}
        wrong = os.path.join(servers["hexbrawl"].tmp, "wrong.txt")
        with open(wrong, "w") as file:
            file.write("FLAG{someone-else}\n")
        checks = {name: (server.port, server.flag) for name, server in servers.items()}
        checks["a wrong flag"] = (servers["hexbrawl"].port, wrong)

        def check(label):
            port, flag = checks[label]
            # The old name of the option still works.
            option = "--flag-file" if label == "hexbrawl-lists" else "--flag"
            return subprocess.run([HEALTHCHECK, "--port", str(port), option, flag],
                                  capture_output=True, text=True, timeout=400)

        # Whole games at the real pace take a good minute and a half: all at once.
        results = dict(zip(checks, run_all(check, list(checks))))
        for name in PROGRAMS:
            with self.subTest(program=name):
                result = results[name]
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "ok\n", ""))
                self.assertIn("jail: namespaces", servers[name].read_log())
                # The server saw each win: logged as it came, and on the end's line.
                wins = 2 if name == "hexbrawl" else 1  # the wrong flag's check won its game too
                log = servers[name].read_log()
                self.assertEqual(len(re.findall(r"\]: won 127\.0\.0\.1 port \d+\n", log)), wins, log)
                self.assertEqual([end[2] for end in servers[name].ends()], ["gave up or died, after a win"] * wins)
        wrong_result = results["a wrong flag"]
        self.assertEqual((wrong_result.returncode, wrong_result.stdout, wrong_result.stderr),
                         (1, "", "healthcheck: wrong flag\n"))

    def test_says_why_it_failed(self):
        server = self.serve()
        refused = subprocess.run([HEALTHCHECK, "--port", str(free_port()), "--flag", server.flag],
                                 capture_output=True, text=True, timeout=30)
        self.assertEqual(refused.returncode, 1)
        self.assertRegex(refused.stderr, r"^healthcheck: connection refused by 127\.0\.0\.1:\d+\n$")
        slow = subprocess.run([HEALTHCHECK, "--port", str(server.port), "--flag", server.flag,
                               "--deadline", "3"], capture_output=True, text=True, timeout=30)
        self.assertEqual((slow.returncode, slow.stderr), (1, "healthcheck: the game took longer than the deadline\n"))
        missing = subprocess.run([HEALTHCHECK, "--port", str(server.port), "--flag", server.tmp + "/none"],
                                 capture_output=True, text=True, timeout=30)
        self.assertEqual(missing.returncode, 1)
        self.assertRegex(missing.stderr, r"^healthcheck: cannot read .*/none: No such file or directory\n$")


class Jail(Hosting):
    REPORTED = ("uid", "descriptors", "read /etc/passwd", "read the host's flag", "list /proc", "list /",
                "connect", "write flag.txt", "write a new file", "write /tmp", "write /")

    def test_a_jailed_game_sees_reaches_and_writes_nothing(self):
        # The probe tries the other server's port, and its flag by the path
        # the host keeps it at.
        target = self.serve("hexbrawl")
        probe = self.serve(PROBE, flag=f"report:{target.flag}:{target.port}")
        with probe.connect() as sock:
            report = read_to_end(sock).decode()
        lines = {}
        for line in report.splitlines()[:-1]:  # the last is the server's word on the end
            key = max((key for key in self.REPORTED if line.startswith(key + " ") or line == key), key=len)
            lines[key] = line[len(key) + 1:]
        # Not even its user ID may it ask (the filter answers -1): the user
        # is checked from outside, in the test below.
        self.assertEqual(lines.get("uid"), str(2**32 - 1), report)
        self.assertEqual(lines.get("descriptors"), "0 1 2", report)
        # Nor may it list a folder, its own root included: a game never does.
        for attempt in self.REPORTED[2:]:
            with self.subTest(attempt=attempt):
                self.assertEqual(lines.get(attempt), "refused", report)
        # The probe could have connected to the target: it did not start a game.
        self.assertEqual(target.ends(), [])

    def test_a_game_replaced_by_an_attacker_can_do_nothing_a_game_never_does(self):
        # In both jails: the same system-call filter and the same limits, so
        # one session can neither grow past them nor touch another.
        for jail in ("bubblewrap", "none"):
            with self.subTest(jail=jail):
                server = self.serve(PROBE, "--jail", jail, flag="attack")
                with server.connect() as sock:
                    report = read_to_end(sock).decode()
                tried = dict(line.rsplit(" ", 1) if not line.startswith("failed") else (line, "")
                             for line in report.splitlines() if line and not line.startswith("hexbrawl-serve:"))
                self.assertGreaterEqual(len(tried), 30, report)
                for attempt, outcome in tried.items():
                    with self.subTest(jail=jail, attempt=attempt):
                        self.assertEqual(outcome, "refused", report)
                self.assertTrue(server.listening(), "the server lives")
                self.assertEqual(server.ends()[0][1:], ("0", "gave up or died"))

    def test_games_run_as_a_user_of_their_own_under_their_limits(self):
        for jail in ("bubblewrap", "none"):
            with self.subTest(jail=jail):
                server = self.serve("hexbrawl", "--jail", jail, "--cpu", "7", "--memory", "48")
                with server.connect() as sock:
                    read_until(sock, b"Welcome")
                    self.assertTrue(wait_until(lambda: server.games(), 5))
                    games = server.games()
                    self.assertEqual(len(games), 1, "no process per player but the jail and the game")
                    game = games[0]
                    uid = int(proc_field(game, "Uid").split()[0])
                    if not AS_ROOT:
                        self.assertEqual(uid, os.getuid())
                    elif jail == "none":  # a user of its own, from --uids
                        self.assertIn(uid, range(3000000000, 3000065536))
                    else:
                        self.assertEqual(uid, 65534)
                    self.assertEqual(proc_field(game, "Seccomp"), "2", "the game runs under its filter")
                    self.assertEqual(proc_field(game, "NoNewPrivs"), "1")
                    limits = read_file(f"/proc/{game}/limits")
                    self.assertRegex(limits, r"Max cpu time +7 +8 +seconds")
                    self.assertRegex(limits, rf"Max address space +{48 << 20} +{48 << 20} +bytes")
                    self.assertRegex(limits, r"Max open files +32 +32 +files")
                    self.assertRegex(limits, r"Max core file size +0 +0 +bytes")
                    # Under bubblewrap, which writes the flag into the view,
                    # no more than the flag's size; and nothing is writable.
                    size = len(FLAG) + 1 if jail == "bubblewrap" else 0
                    self.assertRegex(limits, rf"Max file size +{size} +{size} +bytes")
                    if AS_ROOT:
                        self.assertIn("games run as nobody" if jail == "bubblewrap" else
                                      "games run as users 3000000000 to 3000065535, one a game, in nobody's group",
                                      server.read_log())
                    # Every process of the session is gone with the player.
                    below = descendants(server.process.pid)
                self.assertTrue(wait_until(lambda: not descendants(server.process.pid), 5))
                self.assertTrue(wait_until(lambda: not [pid for pid in below if alive(pid)], 5))

    def test_the_games_standard_error_reaches_the_log_capped_and_escaped(self):
        for jail in ("bubblewrap", "none"):
            with self.subTest(jail=jail):
                noisy = self.serve(PROBE, "--jail", jail, flag="stderr")
                with noisy.connect() as sock:
                    read_to_end(sock)
                self.assertTrue(wait_until(lambda: noisy.ends(), 5))
                self.assertRegex(noisy.read_log(), r"\]: stderr 127\.0\.0\.1 port \d+: probe: a line on standard error\n")
                self.assertEqual(noisy.ends()[0][1:], ("0", "gave up or died"))
        # Ten MiB of it: a few KiB logged, the rest counted, and the game
        # not held up by the server.
        flood = self.serve(PROBE, flag="flood")
        with flood.connect() as sock:
            self.assertEqual(read_to_end(sock), OVER)
        self.assertTrue(wait_until(lambda: flood.ends(), 10))
        log = flood.read_log()
        self.assertRegex(log, rf": stderr 127\.0\.0\.1 port \d+: {10 * 1024 * 1024 - 4096} more bytes dropped\n")
        self.assertLess(len(log), 8 * 1024)
        # A line that would retitle a terminal or forge a line of its own
        # reaches the log as one escaped line.
        forger = self.serve(PROBE, flag="forge")
        with forger.connect() as sock:
            read_to_end(sock)
        self.assertTrue(wait_until(lambda: forger.ends(), 5))
        log = forger.read_log()
        self.assertNotRegex(log, "[\x00-\x09\x0b-\x1f\x7f]")
        self.assertIn(r": \x0D\x1B]0;owned\x07\x1B[2K2026-01-01T00:00:00 hexbrawl-serve[1]: end forged", log)
        self.assertEqual(len(re.findall(r"^\S+ hexbrawl-serve\[\d+\]: end ", log, re.M)), 1)

    def test_the_served_flag_is_private(self):
        server = self.serve("hexbrawl", "--jail", "none")
        copies = [os.path.join(root, name) for root, _, names in os.walk(server.tmp)
                  for name in names if name == "flag.txt" and root != server.tmp]
        self.assertEqual(len(copies), 1)
        about = os.stat(copies[0])
        # As root, for the games' group alone: each game is a user of its own.
        self.assertEqual(about.st_mode & 0o777, 0o440 if AS_ROOT else 0o400)
        if AS_ROOT:
            self.assertEqual((about.st_uid, about.st_gid), (0, 65534))
        # The game beside it, which its players may run and not read.
        game = os.stat(os.path.join(os.path.dirname(copies[0]), "game"))
        self.assertEqual(game.st_mode & 0o777, 0o711 if AS_ROOT else 0o100)
        self.assertEqual(os.stat(os.path.dirname(copies[0])).st_mode & 0o007, 0o001 if AS_ROOT else 0)
        if AS_ROOT:
            # Another local user reads neither the copy nor the listing.
            peek = subprocess.run(["runuser", "-u", "daemon", "--", "cat", copies[0]], capture_output=True)
            self.assertNotEqual(peek.returncode, 0)
            listing = subprocess.run(["runuser", "-u", "daemon", "--", "ls", os.path.dirname(copies[0])],
                                     capture_output=True)
            self.assertNotEqual(listing.returncode, 0)
        # In the jail the flag goes in by a descriptor: no copy on the disk.
        jailed = self.serve("hexbrawl")
        self.assertEqual([name for root, _, names in os.walk(jailed.tmp) for name in names
                          if name == "flag.txt" and root != jailed.tmp], [])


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


class Addresses(Hosting):
    def test_ipv6_and_v4_mapped_players_are_named_and_capped_by_their_own_address(self):
        server = self.serve("hexbrawl", "--bind", "::", "--per-address", "1")
        with socket.create_connection(("::1", server.port), timeout=30) as six, \
                socket.create_connection(("127.0.0.1", server.port), timeout=30) as four:
            read_until(six, b"Welcome")
            read_until(four, b"Welcome")
            with socket.create_connection(("::1", server.port), timeout=30) as again:
                self.assertTrue(read_to_end(again, 5).startswith(ADDRESS_CAP))
        self.assertTrue(wait_until(lambda: "refused ::1" in server.read_log(), 5))
        log = server.read_log()
        self.assertRegex(log, r"\]: start ::1 port \d+\n")
        self.assertRegex(log, r"\]: start 127\.0\.0\.1 port \d+\n", "v4-mapped, told as IPv4")
        self.assertRegex(log, r"\]: refused ::1 port \d+: address cap\n")
        self.assertTrue(log.splitlines()[0].endswith(
            f"]: listening on :: port {server.port}; players connect with: nc HOST {server.port}, "
            "HOST being any address of this machine"), "the players' line first")

    def test_a_socket_handed_over_by_systemd_is_served(self):
        if shutil.which("systemd-socket-activate") is None:
            self.skipTest("systemd-socket-activate is not installed")
        work = tempfile.mkdtemp(prefix="hexbrawl-activate-")
        self.addCleanup(shutil.rmtree, work, True)
        flag, log, port = os.path.join(work, "flag.txt"), os.path.join(work, "serve.log"), free_port()
        with open(flag, "w") as file:
            file.write(FLAG + "\n")
        server = subprocess.Popen(["systemd-socket-activate", "-l", f"127.0.0.1:{port}", SERVE, "--jail", "none",
                                   "--flag", flag, "--program", PROGRAMS["hexbrawl"], "--log", log],
                                  env={**os.environ, "TMPDIR": work}, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(server.wait, 15)
        self.addCleanup(server.send_signal, signal.SIGTERM)
        self.assertTrue(wait_until(lambda: "Listening" in read_file(log) or self.listens(port), 10))
        with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
            self.assertTrue(INTRO.match(read_until(sock, b"defeat him to get it back!\n")))
        self.assertIn(f"listening on 127.0.0.1 port {port}", read_file(log))

    @staticmethod
    def listens(port):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False


class WebDoor(Hosting):
    """Browsers' door: the page from memory, one game per WebSocket, and
    every bad request answered without any other player noticing."""

    def web(self, *options, **keywords):
        server = self.serve("hexbrawl", "--web", *options, **keywords)
        server.url = f"http://127.0.0.1:{server.port}"
        return server

    def request(self, server, head, within=15, source="127.0.0.1"):
        """The server's answer to raw request bytes: (status line, all of it)."""
        with socket.create_connection(("127.0.0.1", server.port), timeout=within,
                                      source_address=(source, 0)) as sock:
            sock.sendall(head)
            answer = read_to_end(sock, within)
        return answer.split(b"\r\n", 1)[0].decode(), answer

    def get(self, server, target, extra=b""):
        return self.request(server, b"GET " + target + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                            extra + b"\r\n")

    def test_the_page_is_served_from_memory_with_its_types_and_policy(self):
        page = tempfile.mkdtemp(prefix="hexbrawl-page-")
        self.addCleanup(shutil.rmtree, page, True)
        shutil.copytree(os.path.join(SOURCE, "serve", "web"), page, dirs_exist_ok=True,
                        ignore=shutil.ignore_patterns("node_modules"))
        with open(os.path.join(BUILD, "secret.txt"), "w") as file:
            file.write("not the page's\n")
        os.symlink(os.path.join(BUILD, "secret.txt"), os.path.join(page, "linked.js"))
        os.symlink(os.path.join(BUILD, "secret.txt"), os.path.join(page, "linked.py"))
        server = self.web("--page", page)
        for target, status, kind in (
                (b"/", "200 OK", "text/html; charset=utf-8"),
                (b"/index.html", "200 OK", "text/html; charset=utf-8"),
                (b"/hexbrawl.js?v=1", "200 OK", "text/javascript; charset=utf-8"),
                (b"/hexbrawl.css", "200 OK", "text/css; charset=utf-8"),
                (b"/vendor/xterm.js", "200 OK", "text/javascript; charset=utf-8"),
                # The proof of work's solver, beside the page, and nothing
                # beside it: the handout's other files are not the page's.
                (b"/pow.py", "200 OK", "text/plain; charset=utf-8"),
                (b"/pow.py/", "404 Not Found", None),
                (b"/linked.py", "404 Not Found", None),
                (b"/handout/pow.py", "404 Not Found", None),
                (b"/../handout/pow.py", "404 Not Found", None),
                (b"/%2e%2e/%2e%2e/handout/challenge.yml", "404 Not Found", None),
                (b"/..%2f..%2fflag.txt", "404 Not Found", None),
                (b"/vendor/", "404 Not Found", None),  # no listings
                (b"/vendor", "404 Not Found", None),
                (b"/linked.js", "404 Not Found", None),  # links are never followed
                (b"/../secret.txt", "404 Not Found", None),
                (b"/%2e%2e/secret.txt", "404 Not Found", None),
                (b"/vendor/%2E%2E/index.html", "404 Not Found", None),
                (b"/package.json", "404 Not Found", None),
                (b"/nothing-here", "404 Not Found", None)):
            with self.subTest(target=target):
                line, answer = self.get(server, target)
                self.assertEqual(line, "HTTP/1.1 " + status, answer[:300])
                head = answer.split(b"\r\n\r\n")[0].decode()
                self.assertIn("Content-Security-Policy: default-src 'none'; script-src 'self'", head)
                self.assertIn("X-Content-Type-Options: nosniff", head)
                if kind:
                    self.assertIn(f"Content-Type: {kind}", head)
                self.assertNotIn(b"not the page's", answer)

    def test_bad_requests_get_their_status_and_cost_no_one_else(self):
        server = self.web()
        cases = [
            (b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "405 Method Not Allowed"),
            (b"DELETE /index.html HTTP/1.1\r\nHost: x\r\n\r\n", "405 Method Not Allowed"),
            (b"GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"a" * 9000 + b"\r\n\r\n",
             "431 Request Header Fields Too Large"),
            (b"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", "413 Payload Too Large"),
            (b"NOT HTTP AT ALL\r\n\r\n", "400 Bad Request"),
        ]
        for head, status in cases:
            with self.subTest(status=status):
                self.assertEqual(self.request(server, head)[0], "HTTP/1.1 " + status)
        # A handshake slower than 10 s is dropped; meanwhile another player plays.
        slow = socket.create_connection(("127.0.0.1", server.port), timeout=20)
        self.addCleanup(slow.close)
        slow.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
        started = time.monotonic()
        sock, status, _ = wsclient.handshake(server.port, source="127.0.0.2")
        with sock:
            self.assertEqual(status, "HTTP/1.1 101 Switching Protocols")
            self.assertTrue(wsclient.read_until(sock, b"Welcome to Hexbrawl!\n").endswith(b"Welcome to Hexbrawl!\n"))
        self.assertIn(b"408 Request Timeout", read_to_end(slow, 15))
        self.assertGreaterEqual(time.monotonic() - started, 9)

    def test_unfinished_handshakes_from_one_address_lock_out_no_one_else(self):
        server = self.web("--per-address", "2")
        held = []
        self.addCleanup(lambda: [sock.close() for sock in held])
        for _ in range(40):
            held.append(socket.create_connection(("127.0.0.1", server.port), timeout=10))
        # Past its share, the address is answered at once and closed.
        self.assertEqual(self.request(server, b"")[0], "HTTP/1.1 503 Service Unavailable")
        sock, status, _ = wsclient.handshake(server.port, source="127.0.0.2")
        with sock:
            self.assertEqual(status, "HTTP/1.1 101 Switching Protocols")
            self.assertTrue(wsclient.read_until(sock, b"Welcome to Hexbrawl!\n"))

    def test_origins_other_than_the_page_and_those_allowed_are_refused(self):
        server = self.web("--origin", "https://ctf.example")
        for origin, host, status in (
                (None, None, "101 Switching Protocols"),
                (f"http://127.0.0.1:{{port}}", None, "101 Switching Protocols"),
                (f"http://localhost:{{port}}", "elsewhere.example", "101 Switching Protocols"),
                (f"http://[::1]:{{port}}", None, "101 Switching Protocols"),
                # A name pointed at this server (DNS rebinding) matches its
                # Host, and is still not this server's page.
                (f"http://rebound.example:{{port}}", f"rebound.example:{{port}}", "403 Forbidden"),
                ("http://localhost:1", "localhost:1", "403 Forbidden"),
                (f"http://127.0.0.1:{{port}}.evil", None, "403 Forbidden"),
                ("https://ctf.example", None, "101 Switching Protocols"),
                ("https://evil.example", None, "403 Forbidden"),
                ("https://ctf.example.evil", None, "403 Forbidden"),
                ("null", None, "403 Forbidden")):
            with self.subTest(origin=origin):
                origin = origin and origin.format(port=server.port)
                sock, line, _ = wsclient.handshake(server.port, origin=origin, host=host and host.format(port=server.port))
                sock.close()
                self.assertEqual(line, "HTTP/1.1 " + status)
        self.assertIn(r"refused 127.0.0.1 port", server.read_log())
        self.assertIn(": origin https://evil.example", server.read_log())

    def test_frames_of_every_kind_reach_the_game_and_big_ones_end_only_their_session(self):
        server = self.web("--idle", "5")
        sock, _, _ = wsclient.handshake(server.port)
        with sock:
            wsclient.read_until(sock, ACTION)
            # A ping, then "4" as a text frame in two fragments.
            sock.sendall(wsclient.frame(wsclient.PING, b"are you there"))
            sock.sendall(wsclient.frame(wsclient.TEXT, b"", final=False) + wsclient.frame(wsclient.CONTINUATION, b"4\n"))
            seen = b""
            while not seen.endswith(ACTION):
                opcode, payload = wsclient.read_frame(sock)
                if opcode == wsclient.PONG:
                    self.assertEqual(payload, b"are you there")
                seen += payload if opcode == wsclient.BINARY else b""
            self.assertIn(b"Here's some info about the Arch-Mage", seen)
            sock.sendall(wsclient.frame(wsclient.BINARY, b"0\n"))
            game, words, code = wsclient.read_all(sock)
            self.assertTrue(game.endswith(b"Farewell young mage, see you in the afterlife...\n"))
            self.assertEqual((words, code), ([OVER.decode()], 1000))
        # A 2 MiB message, and one over 4 KiB: closed with 1009, the game ended.
        others, _, _ = wsclient.handshake(server.port, source="127.0.0.2")
        self.addCleanup(others.close)
        for size in (2 << 20, 4097):
            with self.subTest(size=size):
                big, _, _ = wsclient.handshake(server.port)
                with big:
                    wsclient.read_until(big, b"Welcome to Hexbrawl!\n")
                    try:
                        big.sendall(wsclient.frame(wsclient.BINARY, b"1" * size))
                    except OSError:
                        pass  # closed before all of it went
                    game, words, code = wsclient.read_all(big)
                    self.assertEqual(code, 1009)
        self.assertTrue(wait_until(lambda: len(server.ends()) == 3, 10), server.read_log())
        self.assertEqual([reason for _, _, reason in server.ends()],
                         ["gave up or died", "player left", "player left"])
        # The other player never noticed.
        self.assertTrue(wsclient.read_until(others, ACTION).endswith(ACTION))
        self.assertEqual(len(server.games()), 1)

    def test_terminals_beside_the_page_share_its_caps_and_are_told_the_way(self):
        terminals = free_port()
        server = self.web("--tcp-port", str(terminals), "--per-address", "1")
        self.assertIn(f"players open http://127.0.0.1:{server.port}/ or, from a terminal, connect with: "
                      f"nc 127.0.0.1 {terminals}\n", server.read_log())
        _, page = self.get(server, b"/")
        self.assertIn(f'<meta name="hexbrawl-terminal-port" content="{terminals}">'.encode(), page)
        with socket.create_connection(("127.0.0.1", terminals), timeout=30) as sock:
            self.assertTrue(INTRO.match(read_until(sock, b"defeat him to get it back!\n")))
            # The address's one game is that one, whichever door it came in by.
            ws, status, _ = wsclient.handshake(server.port)
            with ws:
                self.assertEqual(status, "HTTP/1.1 101 Switching Protocols")
                _, words, code = wsclient.read_all(ws)
            self.assertEqual((words, code), (["hexbrawl-serve: you already play 1 games at once from this "
                                              "address; finish one first."], 1013))
            sock.sendall(b"0\n")
            self.assertTrue(read_to_end(sock).endswith(FAREWELL + OVER))

    def test_the_web_log_names_players_and_ipv6_works(self):
        server = self.web("--bind", "::1", "--max-sessions", "1")
        sock, status, _ = wsclient.handshake(server.port, origin=f"http://[::1]:{server.port}", address="::1",
                                             source="::1")
        with sock:
            self.assertEqual(status, "HTTP/1.1 101 Switching Protocols")
            self.assertTrue(wsclient.read_until(sock, b"Welcome to Hexbrawl!\n"))
            # A second player is told the server is full, in words, then closed.
            full, status, _ = wsclient.handshake(server.port, host="x", address="::1", source="::1")
            with full:
                self.assertEqual(status, "HTTP/1.1 101 Switching Protocols")
                game, words, code = wsclient.read_all(full)
                self.assertEqual((game, code), (b"", 1013))
                self.assertEqual(words, [FULL.decode() + " (1 games at once); try again in a few minutes."])
        self.assertTrue(wait_until(lambda: "refused ::1" in server.read_log(), 5))
        log = server.read_log()
        self.assertRegex(log, r"\]: start ::1 port \d+\n")
        self.assertRegex(log, r"\]: refused ::1 port \d+: full\n")
        self.assertTrue(wait_until(lambda: server.ends(), 5))


class Proof(Hosting):
    """--pow: a hashcash stamp for a resource of the connection's own before
    the game, checked by the server; refused in one line when it is not."""

    CHALLENGE = POW_CHALLENGE

    @staticmethod
    def stamp(bits, resource):
        if shutil.which("hashcash"):
            return subprocess.run(["hashcash", f"-mb{bits}", resource], capture_output=True, check=True,
                                  timeout=60).stdout.strip()
        return HEALTHCHECK_MODULE.mint(bits, resource)

    def challenge(self, sock):
        lines = self.challenge_lines(sock)
        found = self.CHALLENGE.match(lines)
        self.assertTrue(all(len(line) <= 80 for line in lines.splitlines()), "fits a terminal")
        return int(found.group(1)), found.group(2).decode()

    def test_a_good_stamp_opens_the_game_and_every_bad_one_is_told(self):
        server = self.serve("hexbrawl", "--pow", "16", "--idle", "3")
        with server.connect() as sock:
            bits, resource = self.challenge(sock)
            self.assertEqual(bits, 16)
            good = self.stamp(bits, resource)
            # What the player types after the stamp is the game's.
            sock.sendall(good + b"\r\n0\n")
            seen = read_to_end(sock)
            self.assertTrue(INTRO.match(seen), seen[:200])
            self.assertTrue(seen.endswith(FAREWELL + OVER), seen[-200:])
        day = time.strftime("%y%m%d", time.gmtime())
        old = time.strftime("%y%m%d", time.gmtime(time.time() - 30 * 86400))
        cases = [
            ("not a stamp", lambda resource: b"hello", "not a hashcash stamp"),
            ("the stamp of another connection", lambda resource: good, "a stamp for another resource"),
            ("too few bits", lambda resource: self.stamp(8, resource), "a stamp of 8 bits, not 16"),
            ("bits claimed, not worked", lambda resource: f"1:16:{day}:{resource}::abc:0".encode(),
             "a stamp whose work does not add up"),
            ("dated weeks ago", lambda resource: f"1:16:{old}:{resource}::abc:0".encode(),
             "a stamp dated more than 7 days from today"),
            ("a line too long", lambda resource: b"1" * 300, "that line is too long for a stamp"),
        ]
        for why, make, said in cases:
            with self.subTest(why=why), server.connect() as sock:
                _, resource = self.challenge(sock)
                sock.sendall(make(resource) + b"\n")
                told = read_to_end(sock)
                self.assertRegex(told, rb"^hexbrawl-serve: [^\n]*" + re.escape(said.encode()) + rb"[^\n]*\n$")
        # Nothing sent: the door closes with one line, once even a slow
        # phone would have been done five times over (30 s at 16 bits),
        # whatever --idle says.
        with server.connect() as sock:
            self.challenge(sock)
            started = time.monotonic()
            self.assertEqual(read_to_end(sock, 45), b"hexbrawl-serve: no stamp came within 30 s; goodbye.\n")
            self.assertLess(time.monotonic() - started, 35)
        log = server.read_log()
        self.assertEqual(len(re.findall(r": refused \S+ port \d+: proof of work: ", log)), len(cases) - 1, log)
        self.assertIn("no stamp in time", log)
        self.assertEqual(len(re.findall(r": start ", log)), 1, "only the proven connection played")

    def test_the_healthcheck_and_a_browser_prove_their_work(self):
        server = self.serve("hexbrawl", "--pow", "18")
        check = subprocess.run([HEALTHCHECK, "--port", str(server.port), "--flag", server.flag],
                               capture_output=True, text=True, timeout=300)
        self.assertEqual((check.returncode, check.stdout, check.stderr), (0, "ok\n", ""))
        web = self.serve("hexbrawl", "--web", "--pow", "12")
        ws, status, _ = wsclient.handshake(web.port)
        with ws:
            self.assertEqual(status, "HTTP/1.1 101 Switching Protocols")
            opcode, challenge = wsclient.read_frame(ws)
            self.assertEqual(opcode, wsclient.TEXT)
            found = self.CHALLENGE.match(challenge + b"\n")
            self.assertTrue(found, challenge)
            ws.sendall(wsclient.frame(wsclient.TEXT, self.stamp(12, found.group(2).decode()) + b"\n"))
            self.assertTrue(wsclient.read_until(ws, b"Welcome to Hexbrawl!\n").endswith(b"Welcome to Hexbrawl!\n"))


    def test_a_player_without_hashcash_fetches_pow_py_from_the_web_door_and_gets_in(self):
        terminals = free_port()
        server = self.serve("hexbrawl", "--web", "--tcp-port", str(terminals), "--pow", "16")
        with socket.create_connection(("127.0.0.1", server.port), timeout=15) as sock:
            sock.sendall(b"GET /pow.py HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            head, _, body = read_to_end(sock).partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"), head)
        self.assertIn(b"\r\nContent-Type: text/plain; charset=utf-8\r\n", head)
        with open(POW, "rb") as file:
            self.assertEqual(body, file.read(), "the handout's own pow.py")
        folder = tempfile.mkdtemp(prefix="hexbrawl-player-")
        self.addCleanup(shutil.rmtree, folder, True)
        with open(os.path.join(folder, "pow.py"), "wb") as file:  # curl -O, as a player saves it
            file.write(body)
        for way in ("the connection piped through it", "the command the server printed"):
            with self.subTest(way=way), socket.create_connection(("127.0.0.1", terminals), timeout=30) as sock:
                if way == "the connection piped through it":
                    # exec 3<>/dev/tcp/HOST/PORT; python3 pow.py <&3 >&3
                    subprocess.run([sys.executable, "pow.py"], cwd=folder, stdin=sock.fileno(),
                                   stdout=sock.fileno(), timeout=120, check=True)
                else:
                    told = self.challenge_lines(sock)
                    command = told.splitlines()[-1].decode()
                    made = subprocess.run(shlex.split(command), cwd=folder, capture_output=True, timeout=120,
                                          check=True)
                    sock.sendall(made.stdout)
                self.assertTrue(INTRO.match(read_until(sock, b"defeat him to get it back!\n")))
        self.assertEqual(len(re.findall(r": start 127\.0\.0\.1 ", server.read_log())), 2)

    def challenge_lines(self, sock):
        stream = reader(sock, 30)
        lines = b"".join(stream.read_until(b"\n") for _ in range(3))
        self.assertTrue(self.CHALLENGE.match(lines), lines)
        return lines


class Recordings(Hosting):
    """--record DIR: each session an asciicast v2 file, private, replayable,
    and a folder that keeps under its total by letting the oldest go."""

    def test_a_session_is_recorded_privately_and_plays_back(self):
        folder = tempfile.mkdtemp(prefix="hexbrawl-recordings-")
        self.addCleanup(shutil.rmtree, folder, True)
        # Two old recordings, 0.6 MiB each: over a total of 1 MiB, the older goes.
        for age, name in ((7200, "old.cast"), (3600, "older-but-newer.cast")):
            with open(os.path.join(folder, name), "wb") as file:
                file.write(b"x" * 600 * 1024)
            os.utime(os.path.join(folder, name), (time.time() - age, time.time() - age))
        server = self.serve("hexbrawl", "--record", folder, "--record-total", "1")
        with server.connect() as sock:
            asked = read_until(sock, ACTION)
            sock.sendall(b"0\n")
            seen = asked + read_to_end(sock)
        self.assertTrue(wait_until(lambda: ": end " in server.read_log(), 5))
        self.assertNotIn("old.cast", os.listdir(folder))
        self.assertIn("older-but-newer.cast", os.listdir(folder))
        self.assertRegex(server.read_log(), r"recordings: removed old\.cast, the oldest, to keep \S+ under 1 MiB\n")
        made = [name for name in os.listdir(folder) if name not in ("older-but-newer.cast",)]
        self.assertEqual(len(made), 1, made)
        path = os.path.join(folder, made[0])
        about = os.stat(path)
        self.assertEqual((about.st_mode & 0o777, about.st_uid), (0o600, os.geteuid()))
        with open(path) as file:
            header, *events = [json.loads(line) for line in file]
        self.assertEqual({key: header[key] for key in ("version", "width", "height")},
                         {"version": 2, "width": 80, "height": 24})
        self.assertTrue(all(len(event) == 3 and event[1] in "io" for event in events), events[:3])
        times = [event[0] for event in events]
        self.assertEqual(times, sorted(times))
        self.assertGreater(times[-1], 7, "the introduction's pauses are kept")
        shown = "".join(text for _, kind, text in events if kind == "o")
        # The answer too, where the player's terminal echoed it.
        echoed = asked + b"0\n" + seen[len(asked):]
        self.assertEqual(shown, echoed.decode().replace("\n", "\r\n"), "all the player saw, as a terminal shows it")
        self.assertEqual([text for _, kind, text in events if kind == "i"], ["0\n"])
        if shutil.which("asciinema") and shutil.which("script"):
            played = subprocess.run(["script", "-qec", f"asciinema play -s 50 -i 0.05 {path}", "/dev/null"],
                                    capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
            self.assertIn(b"Farewell young mage, see you in the afterlife...\r\n", played.stdout)

    def test_the_folder_is_made_where_missing_and_refused_where_unsafe(self):
        work = tempfile.mkdtemp(prefix="hexbrawl-recordings-")
        self.addCleanup(shutil.rmtree, work, True)
        os.chmod(work, 0o755)
        volume = os.path.join(work, "volume")  # as Kubernetes' emptyDir is: anyone may write it
        os.mkdir(volume)
        os.chmod(volume, 0o777)
        own = os.path.join(work, "own")
        os.mkdir(own, 0o700)
        os.symlink(own, os.path.join(work, "link"))
        flag = os.path.join(work, "flag.txt")
        with open(flag, "w") as file:
            file.write(FLAG + "\n")
        for where, said in ((volume, "must be this server's own and writable by no one else"),
                            (os.path.join(work, "link"), "it is a symbolic link"),
                            (os.path.join(work, "missing", "recordings"), "No such file or directory")):
            with self.subTest(where=where):
                result = subprocess.run([SERVE, "--flag", flag, "--port", str(free_port()), "--record", where],
                                        capture_output=True, text=True, timeout=10,
                                        env={**os.environ, "TMPDIR": work})
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertRegex(result.stderr, r"^hexbrawl-serve: [^\n]*recordings' folder [^\n]*"
                                 + re.escape(said) + r"[^\n]*\n$")
        self.assertEqual(os.listdir(own), [], "nothing made through the link")
        # Inside the volume the server makes a folder of its own, and records there.
        folder = os.path.join(volume, "recordings")
        server = self.serve("hexbrawl", "--record", folder)
        about = os.lstat(folder)
        self.assertEqual((stat.S_ISDIR(about.st_mode), stat.S_IMODE(about.st_mode), about.st_uid),
                         (True, 0o700, os.geteuid()))
        with server.connect() as sock:
            read_until(sock, ACTION)
            sock.sendall(b"0\n")
            self.assertTrue(read_to_end(sock).endswith(OVER))
        self.assertTrue(wait_until(lambda: server.ends(), 10))
        casts = os.listdir(folder)
        self.assertEqual(len(casts), 1, casts)
        with open(os.path.join(folder, casts[0])) as file:
            self.assertIn("Farewell young mage", file.read())


class Metrics(Hosting):
    """--metrics ADDR:PORT: /metrics in Prometheus' text format, counting what
    the log tells, for a host's monitoring to read."""

    @staticmethod
    def scrape(port, path="/metrics"):
        with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
            sock.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            head, _, body = read_to_end(sock).partition(b"\r\n\r\n")
        return head.decode().split("\r\n")[0], body.decode()

    @staticmethod
    def samples(text):
        return {name: float(value) for name, value in re.findall(r"^(\S+) (\S+)$", text, re.M)}

    def test_sessions_endings_and_refusals_are_counted(self):
        port = free_port()
        server = self.serve("hexbrawl", "--metrics", f"127.0.0.1:{port}", "--max-sessions", "1")
        self.assertTrue(wait_until(lambda: f"metrics at http://127.0.0.1:{port}/metrics" in server.read_log(), 5))
        with server.connect() as playing:
            read_until(playing, ACTION)
            status, text = self.scrape(port)
            self.assertEqual(status, "HTTP/1.1 200 OK")
            self.assertEqual(self.samples(text)["hexbrawl_sessions_active"], 1)
            with server.connect() as turned_away:
                self.assertTrue(read_to_end(turned_away).startswith(FULL))
            playing.sendall(b"0\n")
            read_to_end(playing)
        with server.connect() as playing:
            read_until(playing, ACTION)
            playing.sendall(b"zz\n")
            read_to_end(playing)
        self.assertTrue(wait_until(lambda: len(server.ends()) == 2, 10), server.read_log())
        status, text = self.scrape(port)
        if shutil.which("promtool"):
            check = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True,
                                   timeout=30)
            self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        seen = self.samples(text)
        # Every ending and refusal is there from the start, counted or not.
        for reason in ("over", "bad_answer", "input_closed", "idle", "wall", "cpu", "left", "stalled",
                       "stopping", "jail_failed", "failed"):
            self.assertIn(f'hexbrawl_sessions_ended_total{{reason="{reason}"}}', seen)
        for reason in ("full", "address_cap", "busy", "door_full", "origin", "proof_of_work", "proxy"):
            self.assertIn(f'hexbrawl_refusals_total{{reason="{reason}"}}', seen)
        self.assertEqual({name: value for name, value in seen.items() if value and not name.startswith(
            "hexbrawl_session_duration_seconds")}, {
            "hexbrawl_sessions_started_total": 2,
            'hexbrawl_sessions_ended_total{reason="over"}': 1,
            'hexbrawl_sessions_ended_total{reason="bad_answer"}': 1,
            'hexbrawl_refusals_total{reason="full"}': 1,
            'hexbrawl_games_started_total{program="hexbrawl"}': 2,
        })
        # Each game sat through the introduction's pauses, under a minute.
        self.assertEqual(seen['hexbrawl_session_duration_seconds_bucket{le="1"}'], 0)
        self.assertEqual(seen['hexbrawl_session_duration_seconds_bucket{le="60"}'], 2)
        self.assertEqual(seen['hexbrawl_session_duration_seconds_bucket{le="+Inf"}'], 2)
        self.assertEqual(seen["hexbrawl_session_duration_seconds_count"], 2)
        self.assertGreater(seen["hexbrawl_session_duration_seconds_sum"], 2)
        self.assertEqual(self.scrape(port, "/")[0], "HTTP/1.1 404 Not Found")


class Installed(unittest.TestCase):
    def setUp(self):
        self.prefix = tempfile.mkdtemp(prefix="hexbrawl-install-")
        os.chmod(self.prefix, 0o755)
        self.addCleanup(shutil.rmtree, self.prefix, True)
        subprocess.run(["cmake", "--install", BUILD, "--prefix", self.prefix], check=True, capture_output=True)
        self.served = os.path.join(self.prefix, "share", "hexbrawl", "serve")

    def test_installs_both_programs_and_the_manual(self):
        for name in PROGRAMS:
            self.assertTrue(os.access(os.path.join(self.prefix, "bin", name), os.X_OK))
        page = os.path.join(self.prefix, "share", "man", "man6", "hexbrawl.6")
        shown = subprocess.run(["man", "--warnings", "-l", page], capture_output=True, text=True,
                               env=dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING="0"))
        self.assertEqual(shown.returncode, 0)
        self.assertEqual(shown.stderr, "")
        text = re.sub(".\b", "", shown.stdout)  # bold and underline, as a pager would show them
        for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "FILES", "EXIT STATUS"):
            self.assertIn(section, text)
        self.assertTrue(os.access(os.path.join(self.prefix, "bin", "hexbrawl-serve"), os.X_OK))
        self.assertTrue(os.access(os.path.join(self.served, "healthcheck"), os.X_OK))
        page = os.path.join(self.prefix, "share", "hexbrawl", "web")
        self.assertTrue(os.path.isfile(os.path.join(page, "vendor", "xterm.js")))
        with open(os.path.join(page, "pow.py"), "rb") as installed, open(POW, "rb") as handout:
            self.assertEqual(installed.read(), handout.read(), "pow.py beside the page, which serves it")

    def test_the_installed_server_serves_the_installed_game(self):
        flag = os.path.join(self.prefix, "flag.txt")
        with open(flag, "w") as file:
            file.write(FLAG + "\n")
        port = free_port()
        log = os.path.join(self.prefix, "serve.log")
        # Its bin is not on PATH: the server finds the game all the same.
        path = ":".join(p for p in os.environ["PATH"].split(":") if not p.startswith(self.prefix))
        for program in ([], ["--program", "hexbrawl-lists"]):
            with self.subTest(program=program):
                server = subprocess.Popen([os.path.join(self.prefix, "bin", "hexbrawl-serve"), "--flag", flag, "--port",
                                           str(port), "--log", log, *program],
                                          env=dict(os.environ, PATH=path, TMPDIR=self.prefix),
                                          stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    name = program[-1] if program else "hexbrawl"
                    self.assertTrue(wait_until(lambda: f"serving {self.prefix}/bin/{name} to TCP players"
                                               in read_file(log), 10), read_file(log))
                    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
                        self.assertTrue(INTRO.match(read_until(sock, b"defeat him to get it back!\n")))
                finally:
                    server.send_signal(signal.SIGTERM)
                    server.wait(timeout=15)
                    os.unlink(log)

    def test_the_systemd_units_verify(self):
        if shutil.which("systemd-analyze") is None:
            self.skipTest("systemd-analyze is not installed")
        units = os.path.join(self.prefix, "lib", "systemd", "system")
        socket_unit, service = (os.path.join(units, name) for name in ("hexbrawl.socket", "hexbrawl.service"))
        with open(service) as file:
            self.assertIn(f"ExecStart={self.prefix}/bin/hexbrawl-serve --jail none --flag %d/flag.txt", file.read())
        checked = subprocess.run(["systemd-analyze", "verify", socket_unit, service],
                                 capture_output=True, text=True, cwd=units)
        self.assertEqual((checked.returncode, checked.stdout, checked.stderr), (0, "", ""))
        security = subprocess.run(["systemd-analyze", "security", "--offline=true", service],
                                  capture_output=True, text=True, cwd=units)
        exposure = re.search(r"Overall exposure level for \S+: ([\d.]+) (\w+)", security.stdout)
        self.assertTrue(exposure, security.stdout[-500:] + security.stderr)
        self.assertLessEqual(float(exposure.group(1)), 2.0)
        print(f"\nsystemd-analyze security: exposure {exposure.group(1)} {exposure.group(2)}", flush=True)

    def test_plays_at_a_real_terminal(self):
        if shutil.which("tmux") is None:
            self.skipTest("tmux is not installed")
        play = tempfile.mkdtemp(prefix="hexbrawl-tty-")
        self.addCleanup(shutil.rmtree, play, True)
        with open(os.path.join(play, "flag.txt"), "w") as file:
            file.write(FLAG + "\n")
        session = f"hexbrawl-test-{os.getpid()}"
        tmux = ["tmux", "-L", session]
        game = os.path.join(self.prefix, "bin", "hexbrawl")
        subprocess.run(tmux + ["new-session", "-d", "-s", session, "-x", "100", "-y", "60", "-c", play,
                               game + "; echo exit=$?; sleep 30"], check=True)
        self.addCleanup(subprocess.run, tmux + ["kill-server"], capture_output=True)

        def screen():
            return subprocess.run(tmux + ["capture-pane", "-p", "-t", session],
                                  capture_output=True, text=True).stdout

        started = time.monotonic()
        self.assertTrue(wait_until(lambda: "Welcome to Hexbrawl!" in screen(), 5))
        self.assertNotIn("Oh no!", screen(), "the introduction is paced")
        self.assertTrue(wait_until(lambda: "Here's your flag: FLAG{h" in screen(), 5))
        self.assertTrue(wait_until(lambda: screen().rstrip().endswith("Choose your action:"), 15))
        self.assertGreaterEqual(time.monotonic() - started, 8.0, "the introduction takes its 8.5 seconds")
        self.assertIn("[1] Sleep", screen())
        self.assertIn("Level: 1", screen())

        subprocess.run(tmux + ["send-keys", "-t", session, "4", "Enter"], check=True)
        self.assertTrue(wait_until(lambda: "searching info about the Arch-Mage..." in screen(), 3))
        self.assertNotIn("Here's some info", screen(), "a second's pause before the info")
        self.assertTrue(wait_until(lambda: "Level: 999" in screen(), 3))
        self.assertTrue(wait_until(lambda: screen().rstrip().endswith("Choose your action:"), 3))

        subprocess.run(tmux + ["send-keys", "-t", session, "0", "Enter"], check=True)
        self.assertTrue(wait_until(lambda: "exit=0" in screen(), 3))
        self.assertIn("Farewell young mage, see you in the afterlife...", screen())


if __name__ == "__main__":
    unittest.main()
