"""The thread that relays the games waits for nothing else: a game's start
held before its first step in its jail, or every TLS handshake held before
its cryptography, and a player already playing still has their answers.
What is held is held with ptrace (tests/support/tracing.py), so that the
start or the handshake is as slow as the test says, and no figure of time
decides anything: the player's answer must come while the rest is held.
Once let go, the held start and the held handshakes go on to a game.
The probe stands in for the game ("ask": it asks for an order, and obeys).
"""

import os
import select
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.environ.get("HEXBRAWL_SOURCE", "."), "tests", "support"))
from hosting import *  # noqa: E402,F401,F403  (the harness, its texts and helpers)
from serving import client_hello  # noqa: E402
from tracing import Tracer  # noqa: E402

OPENSSL = shutil.which("openssl") or "/usr/bin/openssl"
PAIR = {}
ORDER = b"order? "


def setUpModule():
    folder = tempfile.mkdtemp(prefix="hexbrawl-threads-")
    os.chmod(folder, 0o755)
    cert, key = os.path.join(folder, "pair.crt"), os.path.join(folder, "pair.key")
    subprocess.run([OPENSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=threads",
                    "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True, timeout=60)
    PAIR.update(folder=folder, options=["--tls-cert", cert, "--tls-key", key], cert=cert)


def tearDownModule():
    shutil.rmtree(PAIR["folder"], ignore_errors=True)


def answered(sock, within):
    """Whether anything comes on sock within this many seconds."""
    readable, _, _ = select.select([sock], [], [], within)
    return bool(readable) and bool(sock.recv(4096))


class Relay(Hosting):
    """A player's game answers while other connections' starts and
    handshakes are held."""

    def hold(self, server, what):
        """Holds what of server until released, or until the test ends,
        before the server is stopped."""
        tracer = Tracer(server.process.pid, what)
        try:
            tracer.start()
        except PermissionError as error:
            self.skipTest(f"no ptrace here: {error}")
        self.addCleanup(tracer.release)
        return tracer

    def playing(self, server, port=None):
        """A player asked for the probe's order."""
        sock = socket.create_connection(("127.0.0.1", port or server.port), timeout=30)
        self.addCleanup(sock.close)
        self.assertEqual(read_until(sock, ORDER), ORDER)
        return sock

    def ends_its_game(self, player):
        player.sendall(b"exit 0\n")
        self.assertTrue(read_to_end(player, 20).endswith(OVER))

    def test_a_game_plays_on_while_another_games_start_is_held(self):
        for jail in ("namespaces", "none"):
            with self.subTest(jail=jail):
                server = self.serve(PROBE, "--jail", jail, flag="ask")
                player = self.playing(server)
                tracer = self.hold(server, "children")
                newcomer = server.connect()
                self.addCleanup(newcomer.close)
                self.assertTrue(wait_until(lambda: tracer.count() >= 1, 30), "no start was held")
                # The start is stuck before its first step; the player's game
                # answers, and ends, all the same.
                self.ends_its_game(player)
                tracer.release()
                self.assertEqual(read_until(newcomer, ORDER), ORDER)
                self.ends_its_game(newcomer)
                self.assertTrue(wait_until(lambda: len(server.ends()) == 2, 10), server.read_log())

    def test_a_game_plays_on_while_every_handshake_waits_for_its_cryptography(self):
        terminals = free_port()
        server = self.serve(PROBE, "--web", "--tcp-port", str(terminals), *PAIR["options"], flag="ask")
        player = self.playing(server, terminals)
        tracer = self.hold(server, "helpers")
        hello = client_hello()
        clients = []
        for _ in range(8):
            sock = socket.create_connection(("127.0.0.1", server.port), timeout=30)
            self.addCleanup(sock.close)
            sock.sendall(hello)
            clients.append(sock)
        # The relay answers the player; no handshake has its answer, for
        # its cryptography is done on the threads held.
        player.sendall(b"sleep\n")
        self.assertEqual(read_until(player, b"asleep\n", 20), b"asleep\n")
        self.assertFalse(any(answered(sock, 0) for sock in clients))
        self.assertFalse(answered(clients[0], 2), "a handshake was answered on the relay's thread")
        tracer.release()
        for sock in clients:
            self.assertTrue(answered(sock, 20), "a handshake held was never answered")
        with ssl.create_default_context(cafile=PAIR["cert"]).wrap_socket(
                server.connect(), server_hostname="127.0.0.1") as page:
            page.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            self.assertTrue(read_to_end(page).startswith(b"HTTP/1.1 200 OK"))
        player.close()


if __name__ == "__main__":
    unittest.main()
