"""The game and the server as `cmake --install` lays them out: both
programs, the manual, the page and the healthcheck; the installed server
serving the installed game; the systemd units verified; and the installed
game played at a real terminal in tmux.

Run by ctest with HEXBRAWL_BUILD and HEXBRAWL_SOURCE in the environment, as
the other hosting tests.
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get("HEXBRAWL_SOURCE", "."), "tests", "support"))
from hosting import *  # noqa: E402,F401,F403  (the harness, its texts and helpers)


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
        # The terminals' server alone, and the web's with its terminals'
        # port beside it: each service with the socket units it is handed.
        for service, sockets, command in (
                ("hexbrawl.service", ["hexbrawl.socket"], "--jail none --flag %d/flag.txt"),
                ("hexbrawl-web.service", ["hexbrawl-web.socket", "hexbrawl-web-tcp.socket"],
                 "--web --tcp-port 4444 --jail none --flag %d/flag.txt")):
            with self.subTest(service):
                path = os.path.join(units, service)
                with open(path) as file:
                    text = file.read()
                self.assertIn(f"ExecStart={self.prefix}/bin/hexbrawl-serve {command}\n", text)
                self.assertIn("Type=notify\nNotifyAccess=main\n", text)
                self.assertIn("\nExecReload=/bin/sh -c 'kill -USR2 \"$MAINPID\"'\n", text)
                names = []
                for socket_unit in sockets:
                    with open(os.path.join(units, socket_unit)) as file:
                        names += re.findall(r"^FileDescriptorName=(\S+)$", file.read(), re.M)
                self.assertEqual(names, ["tcp"] if len(sockets) == 1 else ["web", "tcp"])
                checked = subprocess.run(["systemd-analyze", "verify", *sockets, service],
                                         capture_output=True, text=True, cwd=units)
                self.assertEqual((checked.returncode, checked.stdout, checked.stderr), (0, "", ""))
                security = subprocess.run(["systemd-analyze", "security", "--offline=true", path],
                                          capture_output=True, text=True, cwd=units)
                exposure = re.search(r"Overall exposure level for \S+: ([\d.]+) (\w+)", security.stdout)
                self.assertTrue(exposure, security.stdout[-500:] + security.stderr)
                self.assertLessEqual(float(exposure.group(1)), 2.0)
                print(f"\nsystemd-analyze security {service}: exposure {exposure.group(1)} {exposure.group(2)}",
                      flush=True)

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
