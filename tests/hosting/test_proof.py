"""Proof of work at the door (--pow): a hashcash stamp for a resource of the
connection's own before the game, over TCP and over WebSockets, made by
hashcash, by the healthcheck, or by the handout's pow.py fetched from the
web door; every bad stamp told in one line.

Run by ctest with HEXBRAWL_BUILD, HEXBRAWL_SOURCE and HEXBRAWL_PROBE in the
environment, as the other hosting tests.
"""

import os
import re
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get("HEXBRAWL_SOURCE", "."), "tests", "support"))
from hosting import *  # noqa: E402,F401,F403  (the harness, its texts and helpers)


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


if __name__ == "__main__":
    unittest.main()
