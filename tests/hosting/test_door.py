"""The server's door held against clients that do not leave politely: every
way a connection can end, at every step, leaves the server running, its
slots given back and every end logged."""

import os
import signal
import socket
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get("HEXBRAWL_SOURCE", "."), "tests", "support"))
from hosting import *  # noqa: E402,F401,F403  (the harness, its texts and helpers)


def reset(sock):
    """Gone at once, with a reset instead of a goodbye."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def web_open(server, **keywords):
    sock, status, _ = wsclient.handshake(server.port, **keywords)
    if "101" not in status:
        raise AssertionError(status)
    return sock


def read_words(sock):
    """The server's text messages until its close frame, which is left
    unanswered."""
    words = []
    while (got := wsclient.read_frame(sock)) is not None:
        opcode, payload = got
        if opcode == wsclient.TEXT:
            words.append(payload.decode())
        elif opcode == wsclient.CLOSE:
            return words
    return words


class Lifetimes(Hosting):
    """However a player goes once the server has said its last word, the
    server lives on for everyone else."""

    def assert_serves(self, server):
        self.assertIsNone(server.process.poll(), server.read_log()[-2000:])
        with server.connect() as sock:
            self.assertRegex(read_until(sock, b"Choose your action: "), INTRO)

    def test_web_players_who_never_answer_the_close_or_vanish_after_it(self):
        server = self.serve("hexbrawl", "--web")
        leavers = []
        for leave in ("close", "reset", "stay"):
            sock = web_open(server)
            sock.sendall(wsclient.frame(wsclient.TEXT, b"x\n"))  # a bad answer ends it
            leavers.append((leave, sock))
        for leave, sock in leavers:
            sock.settimeout(30)
            words = read_words(sock)
            self.assertTrue(any("cannot take" in word for word in words), (leave, words))
            if leave == "close":
                sock.close()
            elif leave == "reset":
                reset(sock)
        # The server's own wait for the close frame's answer runs out.
        time.sleep(4)
        self.assertTrue(wait_until(lambda: len(server.ends()) == 3, 10), server.read_log())
        self.assertIsNone(server.process.poll(), server.read_log()[-2000:])
        for leave, sock in leavers:
            if leave == "stay":
                sock.close()

    def test_web_players_ended_by_idle_who_leave_without_a_word(self):
        server = self.serve("hexbrawl", "--web", "--idle", "3")
        socks = [web_open(server) for _ in range(4)]
        for sock in socks:
            sock.settimeout(40)
            self.assertTrue(any("nothing came from you" in word for word in read_words(sock)))
        for index, sock in enumerate(socks):
            reset(sock) if index % 2 else sock.close()
        time.sleep(4)
        self.assertIsNone(server.process.poll(), server.read_log()[-2000:])
        self.assertTrue(wait_until(lambda: len(server.ends()) == 4, 10), server.read_log())

    def test_a_bad_stamp_and_a_vanishing_player_cost_no_work_and_no_crash(self):
        server = self.serve("hexbrawl", "--web", "--pow", "8")
        for leave in ("close", "reset", "stay"):
            sock = web_open(server)
            sock.settimeout(10)
            challenge = wsclient.read_frame(sock)
            self.assertEqual(challenge[0], wsclient.TEXT, challenge)
            sock.sendall(wsclient.frame(wsclient.TEXT, b"1:8:991231:nope::x:0\n"))
            self.assertTrue(any("goodbye" in word for word in read_words(sock)))
            if leave == "close":
                sock.close()
            elif leave == "reset":
                reset(sock)
            else:
                self.addCleanup(sock.close)
        time.sleep(4)
        self.assertIsNone(server.process.poll(), server.read_log()[-2000:])
        self.assertEqual(server.read_log().count("refused 127.0.0.1 port"), 3, server.read_log())

    def test_tcp_players_who_reset_after_the_last_line(self):
        server = self.serve("hexbrawl")
        socks = [server.connect() for _ in range(3)]
        for sock in socks:
            sock.sendall(b"x\n")
        for index, sock in enumerate(socks):
            self.assertIn(b"cannot take", read_until(sock, b"one of those offered.\n"))
            reset(sock) if index != 1 else None  # the second stays, silent
        time.sleep(3)
        socks[1].close()
        self.assertTrue(wait_until(lambda: len(server.ends()) == 3, 10), server.read_log())
        self.assert_serves(server)


class Signals(Hosting):
    """Signals a host sends: SIGTERM stops cleanly whatever is open, SIGHUP
    reopens the log, and others the server has no use for change nothing."""

    def test_sigterm_with_requests_and_handshakes_open_exits_cleanly(self):
        server = self.serve("hexbrawl", "--web", "--pow", "8")
        held = []
        keep = socket.create_connection(("127.0.0.1", server.port), timeout=10)
        keep.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        self.assertIn(b"200 OK", keep.recv(100))
        held.append(keep)
        half = socket.create_connection(("127.0.0.1", server.port), timeout=10)
        half.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")  # a head never finished
        held.append(half)
        held.append(web_open(server))  # at the proof of work's door
        self.addCleanup(lambda: [sock.close() for sock in held])
        time.sleep(0.5)
        server.stop()
        self.assertEqual(server.process.returncode, 0, server.read_log()[-2000:])

    def test_sighup_reopens_the_log_and_other_signals_change_nothing(self):
        server = self.serve("hexbrawl")
        os.rename(server.log, server.log + ".1")
        server.process.send_signal(signal.SIGHUP)
        self.assertTrue(wait_until(lambda: os.path.exists(server.log), 5), "no new log after SIGHUP")
        for other in (signal.SIGUSR1, signal.SIGUSR2):
            server.process.send_signal(other)
        time.sleep(0.5)
        self.assertIsNone(server.process.poll())
        with server.connect() as sock:
            self.assertRegex(read_until(sock, b"Choose your action: "), INTRO)
        self.assertTrue(wait_until(lambda: "start 127.0.0.1" in server.read_log(), 5), server.read_log())
        self.assertNotIn("start 127.0.0.1", read_file(server.log + ".1"))


if __name__ == "__main__":
    unittest.main()
