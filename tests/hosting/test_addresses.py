"""Where players come from and where the server listens: players over IPv6
and v4-mapped ones named and capped by their own address, and a listening
socket handed over by systemd.

Run by ctest with HEXBRAWL_BUILD, HEXBRAWL_SOURCE and HEXBRAWL_PROBE in the
environment, as the other hosting tests.
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.environ.get("HEXBRAWL_SOURCE", "."), "tests", "support"))
from hosting import *  # noqa: E402,F401,F403  (the harness, its texts and helpers)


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


if __name__ == "__main__":
    unittest.main()
