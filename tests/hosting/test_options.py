"""The server's and the healthcheck's command lines, with no game played:
every option in --help with its variable and its default, and bad settings,
a taken port or a metrics door that cannot be opened refused at start in one
line that says why, leaving nothing behind.

Run by ctest with HEXBRAWL_BUILD, HEXBRAWL_SOURCE and HEXBRAWL_PROBE in the
environment, as the other hosting tests.
"""

import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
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
                "--per-address", "--idle", "--wall", "--cpu", "--memory", "--grace", "--drain", "--upgrade-wait", "--backlog",
                "--threads", "--log", "--page", "--origin", "--tcp-port", "--pow", "--record", "--record-total", "--metrics",
                "--proxy-from")),
            # Zero switched a limit off.
            *(([option, "0"], "takes a whole number") for option in (
                "--max-sessions", "--per-address", "--idle", "--wall", "--cpu", "--memory", "--port",
                "--upgrade-wait", "--threads")),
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
            # Every player sees ten characters: these would give the flag away.
            (["--flag", self.write("shown.txt", "FLAG{abc}\n")], "hides 0 characters: every player sees"),
            (["--flag", self.write("short.txt", "FLAG{host5-abcdef}\n")], "hides 7 characters"),
            (["--allow-short-flag=1"], "--allow-short-flag takes no value"),
            (["--program", os.path.join(self.work, "missing")], "no game program at"),
            (["--log", os.path.join(self.work, "planted.log")], "cannot open the log"),  # never followed
            (["--bind", "not-an-address"], "not an address to listen on"),
            (["--bogus"], "unknown option --bogus"),
            (["--tcp-port", "4445"], "--tcp-port goes with --web"),
            (["--web", "--port", "4446", "--tcp-port", "4446"], "need a port each"),
            (["--public-address", "ctf.example/play"], "--public-address takes [http[s]://]HOST[:PORT]"),
            (["--public-address", "https://ctf.example"], "only with --web"),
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
                self.assertEqual(options, ["--flag", "--allow-short-flag", "--program", "--port", "--bind", "--jail", "--user",
                                           "--uids", "--no-landlock", "--max-sessions", "--per-address", "--conn-rate", "--tls-rate", "--game-rate", "--idle", "--wall", "--cpu",
                                           "--memory", "--grace", "--drain", "--upgrade-wait", "--backlog", "--threads", "--pow", "--record", "--record-total", "--metrics", "--log",
                                           "--web", "--tcp-port", "--public-address", "--public-tcp-port", "--page",
                                           "--proxy-from", "--forwarded", "--tls-cert", "--tls-key", "--tls-tcp", "--origin",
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
                    self.assertEqual((columns.start(2), columns.start(3)), (26, 53), "three straight columns")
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


if __name__ == "__main__":
    unittest.main()
