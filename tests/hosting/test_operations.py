"""What a host watches the server by: serve/healthcheck winning a whole game
against each program in its jail and saying why when it cannot, each session
recorded as an asciicast under --record, and /metrics under --metrics.

Run by ctest with HEXBRAWL_BUILD, HEXBRAWL_SOURCE and HEXBRAWL_PROBE in the
environment, as the other hosting tests.
"""

import json
import os
import re
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get("HEXBRAWL_SOURCE", "."), "tests", "support"))
from hosting import *  # noqa: E402,F401,F403  (the harness, its texts and helpers)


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
                self.assertEqual([end[2] for end in servers[name].ends()], ["won"] * wins)
        wrong_result = results["a wrong flag"]
        self.assertEqual((wrong_result.returncode, wrong_result.stdout, wrong_result.stderr),
                         (1, "", "healthcheck: wrong flag\n"))

    def test_wins_past_a_balancer_with_a_proxy_header_naming_itself(self):
        # As an in-cluster check past the balancer: the server takes only
        # PROXY headers from here, so a check without one names nobody.
        server = self.serve("hexbrawl", "--proxy-from", "127.0.0.1", "--idle", "5")

        def check(options):
            return subprocess.run([HEALTHCHECK, "--port", str(server.port), "--flag", server.flag, *options],
                                  capture_output=True, text=True, timeout=400)

        named, nameless = run_all(check, [["--proxy-header"], ["--read-timeout", "8"]])
        self.assertEqual((named.returncode, named.stdout, named.stderr), (0, "ok\n", ""))
        self.assertEqual(nameless.returncode, 1, nameless.stdout + nameless.stderr)
        log = server.read_log()
        self.assertEqual(len(re.findall(r"\]: won 127\.0\.0\.1 port \d+\n", log)), 1, log)
        self.assertIn(": no PROXY header in time\n", log)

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


class Recordings(Hosting):
    """--record DIR: each session an asciicast v2 file, private, replayable,
    and a folder that keeps under its total by letting the oldest go."""

    def test_a_folder_is_one_running_servers_and_the_next_is_told_so(self):
        folder = tempfile.mkdtemp(prefix="hexbrawl-recordings-")
        self.addCleanup(shutil.rmtree, folder, True)
        metrics = free_port()
        first = self.serve("hexbrawl", "--record", folder, "--metrics", f"127.0.0.1:{metrics}")
        result = subprocess.run([SERVE, "--flag", first.flag, "--port", str(free_port()), "--record", folder],
                                capture_output=True, text=True, timeout=10, env={**os.environ, "TMPDIR": first.tmp})
        self.assertEqual((result.returncode, result.stderr),
                         (2, f"hexbrawl-serve: the recordings' folder {folder} is another running server's (it "
                             "holds .hexbrawl-serve.lock there): give each server a folder of its own (--record)\n"))
        with socket.create_connection(("127.0.0.1", metrics), timeout=5) as sock:
            sock.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertIn(b"\nhexbrawl_recording_errors_total 0\n", read_to_end(sock, 5))
        first.stop()
        # Gone, however it went: the folder is free again.
        again = self.serve("hexbrawl", "--record", folder)
        with again.connect() as sock:
            self.assertRegex(read_until(sock, ACTION), INTRO)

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
        made = [name for name in casts(folder) if name not in ("older-but-newer.cast",)]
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
        made = casts(folder)
        self.assertEqual(len(made), 1, made)
        with open(os.path.join(folder, made[0])) as file:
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
        # Less the gauges that name what new games get, always 1.
        self.assertEqual({name: value for name, value in seen.items() if value and not name.startswith(
            ("hexbrawl_session_duration_seconds", "hexbrawl_flag_info", "hexbrawl_program_info"))}, {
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


if __name__ == "__main__":
    unittest.main()
