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
import struct
import subprocess
import sys
import tempfile
import threading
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


def challenge_of(bits):
    return (b"hexbrawl-serve: proof of work first: send the stamp either command prints:\n"
            b"  hashcash -mb%s hexbrawl-0123456789abcdef\n  python3 pow.py %s hexbrawl-0123456789abcdef\n"
            % (bits, bits))


def flood(sock, chunk, most=256 << 20):
    """Sends chunk again and again until the client goes, or most bytes."""
    sent = 0
    try:
        while sent < most:
            sock.sendall(chunk)
            sent += len(chunk)
    except OSError:
        pass


class HostileServers(unittest.TestCase):
    """The players' tools against a server that is not a kind one: a fake
    here, one connection each, sending what no hexbrawl-serve sends. Each
    tool says what it will not take and stops, within its bounds."""

    def fake(self, behaviour):
        """The port of a server that does behaviour(socket) to its one
        connection, in a thread, then closes it."""
        listener = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(listener.close)

        def serve():
            try:
                sock, _ = listener.accept()
            except OSError:
                return
            with sock:
                sock.settimeout(60)
                try:
                    behaviour(sock)
                    sock.shutdown(socket.SHUT_WR)
                    while sock.recv(65536):
                        pass
                except OSError:
                    pass

        thread = threading.Thread(target=serve, daemon=True)
        thread.start()
        self.addCleanup(thread.join, 60)
        return listener.getsockname()[1]

    def test_the_healthcheck_takes_no_more_than_it_says(self):
        def upgraded(then):
            def behaviour(sock):
                while b"\r\n\r\n" not in sock.recv(65536):
                    pass
                sock.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             b"Sec-WebSocket-Accept: x\r\n\r\n")
                then(sock)
            return behaviour

        def endless_wait(sock):
            sock.sendall(challenge_of(b"29"))
            sock.recv(1)

        cases = [
            ("160 bits", [], lambda sock: sock.sendall(challenge_of(b"160")),
             "the server asks for 160 bits of proof of work; this check makes 1 to 30"),
            ("200 bits", [], lambda sock: sock.sendall(challenge_of(b"200")),
             "the server asks for 200 bits of proof of work; this check makes 1 to 30"),
            ("no bits", [], lambda sock: sock.sendall(challenge_of(b"0")),
             "the server asks for 0 bits of proof of work; this check makes 1 to 30"),
            ("bits past any number", [], lambda sock: sock.sendall(challenge_of(b"9" * 5000)),
             "unexpected text where the proof of work's commands should be"),
            ("29 bits, past the deadline", ["--deadline", "3"], endless_wait,
             "the proof of work of 29 bits took longer than the deadline"),
            ("text with no prompt", [], lambda sock: flood(sock, b"a" * 65536),
             "sent over 64 KiB without the prompt awaited"),
            ("a line with no end, over a WebSocket", ["--web"],
             upgraded(lambda sock: flood(sock, b"\x82\x7e\xff\xff" + b"a" * 65535)),
             "sent over 64 KiB without the prompt awaited"),
            ("a close without a word, as a web port lets a silent connection go", [], lambda sock: None,
             "closed the connection without a word; if it is hexbrawl-serve --web, check it with --web"),
            ("a frame of 2^40 bytes", ["--web"],
             upgraded(lambda sock: sock.sendall(b"\x82\x7f" + struct.pack("!Q", 1 << 40) + b"a" * 1024)),
             "sent a WebSocket message of 1099511627776 bytes, over the 64 KiB this check takes"),
        ]
        flag = os.path.join(tempfile.mkdtemp(prefix="hexbrawl-hostile-"), "flag.txt")
        self.addCleanup(shutil.rmtree, os.path.dirname(flag), True)
        with open(flag, "w") as file:
            file.write("FLAG{never-shown-by-a-fake}\n")
        for why, options, behaviour, said in cases:
            with self.subTest(why=why):
                port = self.fake(behaviour)
                started = time.monotonic()
                check = subprocess.run([HEALTHCHECK, "--port", str(port), "--flag", flag, *options],
                                       capture_output=True, text=True, timeout=60)
                self.assertEqual(check.returncode, 1, check.stderr[-2000:])
                self.assertRegex(check.stderr, rf"^healthcheck: [^\n]*{re.escape(said)}[^\n]*\n$")
                self.assertLess(time.monotonic() - started, 30)

    def test_pow_py_reads_no_more_than_it_says_from_its_input(self):
        cases = [
            ("a line with no end", lambda sock: flood(sock, b"a" * 65536),
             "pow.py: a line of over 4096 bytes came where a challenge should: not the server's\n"),
            ("lines without a challenge, forever", lambda sock: flood(sock, b"hello\n" * 1024),
             "pow.py: no challenge here: give the server's line, or BITS RESOURCE (pow.py --help)\n"),
            ("bits past any number", lambda sock: sock.sendall(challenge_of(b"9" * 3000)),
             "pow.py: no challenge here: give the server's line, or BITS RESOURCE (pow.py --help)\n"),
            ("32 bits", lambda sock: sock.sendall(challenge_of(b"32")),
             "pow.py: 32 bits is not a challenge this solves (1 to 30)\n"),
            ("a resource that retitles a terminal",
             lambda sock: sock.sendall(b"  hashcash -mb1 hexbrawl-\x1b]0;owned\x07\x1b[2J\n"),
             "pow.py: the challenge's resource holds bytes no server's does: 'hexbrawl-\\x1b]0;owned\\x07\\x1b[2J'\n"),
        ]
        for why, behaviour, said in cases:
            with self.subTest(why=why), socket.create_connection(("127.0.0.1", self.fake(behaviour))) as sock:
                # exec 3<>/dev/tcp/HOST/PORT; python3 pow.py <&3 >&3
                solved = subprocess.run([sys.executable, POW], stdin=sock.fileno(), capture_output=True,
                                        text=True, timeout=60)
                self.assertEqual((solved.returncode, solved.stdout, solved.stderr), (2, "", said))


if __name__ == "__main__":
    unittest.main()
