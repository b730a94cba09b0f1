"""The server's door held against clients that do not leave politely: every
way a connection can end, at every step, leaves the server running, its
slots given back and every end logged."""

import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import tempfile
import selectors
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
        # All read at once, as browsers read: one left unread for the 10 s
        # the server waits on its ping would be ended as a silent link first.
        with concurrent.futures.ThreadPoolExecutor(len(socks)) as pool:
            heard = list(pool.map(read_words, socks))
        for words in heard:
            self.assertTrue(any("nothing came from you" in word for word in words), words)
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

    def test_sighup_reopens_the_log_and_sigusr1_changes_nothing(self):
        server = self.serve("hexbrawl")
        os.rename(server.log, server.log + ".1")
        server.process.send_signal(signal.SIGHUP)
        self.assertTrue(wait_until(lambda: os.path.exists(server.log), 5), "no new log after SIGHUP")
        # SIGUSR2 is an upgrade (test_upgrade.py).
        server.process.send_signal(signal.SIGUSR1)
        time.sleep(0.5)
        self.assertIsNone(server.process.poll())
        with server.connect() as sock:
            self.assertRegex(read_until(sock, b"Choose your action: "), INTRO)
        self.assertTrue(wait_until(lambda: "start 127.0.0.1" in server.read_log(), 5), server.read_log())
        self.assertNotIn("start 127.0.0.1", read_file(server.log + ".1"))


def keep_alive(port, source):
    """A browser's connection that fetched the page and keeps it open."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0))
    sock.sendall(b"GET /hexbrawl.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(65536)
        if not chunk:
            break
        head += chunk
    return sock, head.split(b"\r\n", 1)[0]


def closed_by_server(sock, within):
    """Whether the server closes the connection within this many seconds."""
    sock.settimeout(within)
    try:
        while sock.recv(65536):
            pass
        return True
    except ConnectionResetError:
        return True
    except OSError:
        return False


class Hoarders(Hosting):
    """A dozen addresses holding all they may at the door lock no one out:
    the door's caps leave room for everyone else, and what is not yet a
    game is let go soon."""

    HOARDERS = [f"127.0.0.{n}" for n in range(2, 14)]  # twelve addresses

    def test_keep_alive_connections_from_twelve_addresses_lock_no_one_out(self):
        server = self.serve("hexbrawl", "--web")
        held, answers = [], []
        for source in self.HOARDERS:
            for _ in range(16):
                sock, status = keep_alive(server.port, source)
                held.append(sock)
                answers.append(status)
        self.addCleanup(lambda: [sock.close() for sock in held])
        self.assertEqual(set(answers), {b"HTTP/1.1 200 OK"})
        # One more from a hoarder is told 503, logged and counted; anyone
        # else still gets the page and a game.
        sock, status = keep_alive(server.port, self.HOARDERS[0])
        sock.close()
        self.assertEqual(status, b"HTTP/1.1 503 Service Unavailable")
        sock, status = keep_alive(server.port, "127.0.0.100")
        sock.close()
        self.assertEqual(status, b"HTTP/1.1 200 OK")
        game = web_open(server, source="127.0.0.100")
        self.addCleanup(game.close)
        self.assertIn(b"Welcome to Hexbrawl!", wsclient.read_until(game, b"Welcome to Hexbrawl!\n"))
        self.assertIn("refused 127.0.0.2 port", server.read_log())
        self.assertIn("too many connections at the door", server.read_log())
        # Kept alive with nothing more to ask, they are let go in seconds.
        self.assertTrue(all(closed_by_server(sock, 15) for sock in held[:20]))

    def test_connections_that_never_send_a_stamp_lock_no_one_out(self):
        server = self.serve("hexbrawl", "--pow", "8")
        held = []
        self.addCleanup(lambda: [sock.close() for sock in held])
        for source in self.HOARDERS:
            for _ in range(16):
                sock = server.connect(source=source)
                held.append(sock)
                self.assertIn(b"proof of work", read_until(sock, b"\n"))
        with server.connect(source="127.0.0.100") as sock:
            self.assertIn(b"proof of work", read_until(sock, b"\n"))

    def test_idle_connections_to_metrics_keep_no_scrape_out(self):
        port = free_port()
        self.serve("hexbrawl", "--metrics", f"127.0.0.1:{port}")
        idle = [socket.create_connection(("127.0.0.1", port), timeout=5) for _ in range(100)]
        self.addCleanup(lambda: [sock.close() for sock in idle])
        with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
            sock.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertIn(b"200 OK", read_to_end(sock, 5))


class Burst(Hosting):
    """Every player of a burst larger than the listen queue is played or
    told why not: none waits in silence."""

    def test_five_thousand_at_once_against_two_thousand_games(self):
        count = 5000
        server = self.serve("hexbrawl", "--jail", "none", "--max-sessions", "2000", "--per-address", "5000",
                            "--idle", "60")
        selector = selectors.DefaultSelector()
        socks = []
        for index in range(count):
            sock = socket.socket()
            sock.setblocking(False)
            sock.bind((f"127.0.{1 + index // 250}.{1 + index % 250}", 0))
            sock.connect_ex(("127.0.0.1", server.port))
            socks.append(sock)
            selector.register(sock, selectors.EVENT_READ)
        heard = set()
        deadline = time.monotonic() + 120
        while len(heard) < count and time.monotonic() < deadline:
            for key, _ in selector.select(timeout=1):
                try:
                    key.fileobj.recv(4096)
                except OSError:
                    pass
                heard.add(key.fileobj)
                selector.unregister(key.fileobj)
        for sock in socks:
            sock.close()
        self.assertEqual(count - len(heard), 0, "players left in silence")
        self.assertIsNone(server.process.poll())


def server_io(server):
    """The server's own read and write system calls this far, from /proc."""
    fields = dict(line.split(": ") for line in read_file(f"/proc/{server.process.pid}/io").splitlines())
    return int(fields["syscr"]), int(fields["syscw"])


class DoorEndings(Hosting):
    """Each way a session or a wait at the door ends is told as it is:
    named rightly in the log, counted under its own label, and told to the
    player."""

    def test_only_a_whole_line_counts_as_being_there(self):
        server = self.serve("hexbrawl", "--idle", "3")
        with server.connect() as sock:
            read_until(sock, ACTION)
            started = time.monotonic()
            for _ in range(8):  # a digit a second, never a line
                try:
                    sock.sendall(b"0")
                except OSError:
                    break
                time.sleep(1)
            self.assertIn(IDLE_5.replace(b"5 s", b"3 s"), read_to_end(sock, 10))
            self.assertLess(time.monotonic() - started, 9)
        self.assertTrue(wait_until(lambda: server.ends(), 5))
        self.assertEqual(server.ends()[0][2], "idle for 3 s")

    def test_a_player_who_stops_reading_is_logged_as_stalled(self):
        server = self.serve(PROBE, "--grace", "2", "--jail", "none", flag="chatter")
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.connect(("127.0.0.1", server.port))
        self.addCleanup(sock.close)
        self.assertTrue(wait_until(lambda: server.ends(), 20), server.read_log())
        self.assertEqual(server.ends()[0][2], "player stopped reading")

    def test_a_player_at_the_proof_of_work_door_is_told_the_server_stops(self):
        server = self.serve("hexbrawl", "--pow", "8")
        with server.connect() as sock:
            self.assertIn(b"proof of work", read_until(sock, b"\n"))
            server.process.send_signal(signal.SIGTERM)
            self.assertEqual(read_to_end(sock, 10), STOPPING)

    def test_the_caps_hold_again_once_a_stamp_is_proven(self):
        server = self.serve("hexbrawl", "--pow", "8", "--per-address", "1")
        with server.connect() as first, server.connect() as second:
            stamps = [stamp_for(read_until(sock, b"\n")) for sock in (first, second)]
            first.sendall(stamps[0] + b"\n")
            self.assertRegex(read_until(first, ACTION), INTRO)
            second.sendall(stamps[1] + b"\n")
            self.assertTrue(read_to_end(second).startswith(ADDRESS_CAP))
        self.assertIn("address cap", server.read_log())

    def test_a_refused_origin_reaches_the_log_escaped_and_cut_short(self):
        server = self.serve("hexbrawl", "--web")
        sock, status, _ = wsclient.handshake(server.port, origin="http://\u00e9\\" + "b" * 8000)
        with sock:
            self.assertIn("101", status)
            _, words, code = wsclient.read_all(sock)
        # The page is told in plain text, never the origin's own bytes.
        self.assertEqual((words, code), (["hexbrawl-serve: this server opens no games for pages at this page's "
                                          "address; its host can allow them with --origin ORIGIN, or have the "
                                          "proxy in front pass the Host on."], 1008))
        self.assertTrue(wait_until(lambda: "origin" in server.read_log(), 5))
        refused = [line for line in server.read_log().splitlines() if ": origin " in line]
        self.assertEqual(len(refused), 1)
        self.assertIn(r"http://\xC3\xA9\x5Cbbb", refused[0])
        self.assertLess(len(refused[0]), 400)

    def test_a_flood_on_standard_error_costs_the_server_no_reads_past_its_cap(self):
        server = self.serve(PROBE, "--jail", "none", flag="flood")
        reads, _ = server_io(server)
        with server.connect() as sock:
            self.assertEqual(read_to_end(sock), OVER)
        self.assertTrue(wait_until(lambda: server.ends(), 10))
        # 10 MiB a kibibyte at a time would be ten thousand reads.
        self.assertLess(server_io(server)[0] - reads, 500)
        self.assertIn(f"{10 * 1024 * 1024 - 4096} more bytes dropped", server.read_log())

    def test_a_player_who_keeps_the_connection_open_is_let_go_once_the_last_line_is_read(self):
        # As netcat-openbsd and ncat do: the server's end read, their own
        # left open until the player presses Enter.
        server = self.serve("hexbrawl")
        with server.connect() as sock:
            read_until(sock, ACTION)
            sock.sendall(b"0\n")
            self.assertTrue(read_until(sock, OVER).endswith(OVER))

            def closed():
                return sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0] == 7  # TCP_CLOSE, reset

            self.assertTrue(wait_until(closed, 3), "the player's side is left open")

    def test_each_debian_netcat_returns_to_the_shell_when_the_game_ends(self):
        # The player's terminal stays open: nothing more is typed until
        # their netcat has returned, or the player presses Enter.
        rows = [
            # netcat, and whether it returns with nothing typed
            ("nc.openbsd", True),  # at the reset once its side has taken the last line
            ("nc.traditional", True),  # at the server's end
            ("ncat", False),  # stops reading at the server's end, and returns at Enter
        ]
        server = self.serve("hexbrawl", "--jail", "none")
        for netcat, alone in rows:
            if not shutil.which(netcat):
                continue  # netcat-openbsd, netcat-traditional, ncat
            with self.subTest(netcat=netcat):
                reading, typing = os.pipe()
                player = subprocess.Popen([netcat, "127.0.0.1", str(server.port)], stdin=reading,
                                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
                os.close(reading)
                try:
                    os.write(typing, b"0\n")
                    seen = player.stdout.read1(1 << 16)
                    while not seen.endswith(OVER):
                        chunk = player.stdout.read1(1 << 16)
                        self.assertTrue(chunk, seen[-300:])
                        seen += chunk
                    if not alone:
                        time.sleep(1)
                        os.write(typing, b"\n")  # ncat finds the connection gone, and says so
                    status = player.wait(10)
                    if alone:
                        self.assertEqual(status, 0)
                finally:
                    os.close(typing)
                    if player.poll() is None:
                        player.kill()
                        player.wait()
                    player.stdout.close()

    def test_an_input_closed_ending_is_counted_as_its_own(self):
        port = free_port()
        server = self.serve("hexbrawl", "--metrics", f"127.0.0.1:{port}")
        with server.connect() as sock:
            read_until(sock, ACTION)
            sock.shutdown(socket.SHUT_WR)
            read_to_end(sock)
        self.assertTrue(wait_until(lambda: server.ends(), 10))
        with socket.create_connection(("127.0.0.1", port), timeout=5) as scrape:
            scrape.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
            text = read_to_end(scrape, 5).decode()
        self.assertIn('hexbrawl_sessions_ended_total{reason="input_closed"} 1\n', text)


def stamp_for(challenge):
    """The stamp a challenge asks for, made as the healthcheck makes it."""
    found = re.search(rb"-mb(\d+) (\S+)", challenge)
    return HEALTHCHECK_MODULE.mint(int(found.group(1)), found.group(2).decode())


class Probes(Hosting):
    """A health check that only connects and goes (nc -z, a load
    balancer's or Kubernetes' TCP probe) is counted as a probe, not a game:
    no start or end in the log, no recording, no session counted."""

    def test_a_connection_gone_at_once_is_a_probe_and_a_player_is_not(self):
        port = free_port()
        record = tempfile.mkdtemp(prefix="hexbrawl-probes-")
        self.addCleanup(shutil.rmtree, record, True)
        server = self.serve("hexbrawl", "--metrics", f"127.0.0.1:{port}", "--record", record)
        # Gone before the server could start a game, however busy the
        # machine: the kernel takes each connection while the server is
        # stopped, and the server finds it closed or reset, however its
        # game's first bytes race the news.
        os.kill(server.process.pid, signal.SIGSTOP)
        try:
            for leave in ("close", "reset", "close", "reset"):
                sock = server.connect()
                sock.close() if leave == "close" else reset(sock)
            # nc -z as Debian's netcat does it.
            if shutil.which("nc"):
                subprocess.run(["nc", "-z", "127.0.0.1", str(server.port)], timeout=10, capture_output=True)
        finally:
            os.kill(server.process.pid, signal.SIGCONT)
        with server.connect() as player:  # stays, and plays
            self.assertRegex(read_until(player, ACTION), INTRO)
            player.sendall(b"0\n")
            seen = read_to_end(player)
            self.assertTrue(seen.endswith(OVER), seen[-300:])
        self.assertTrue(wait_until(lambda: len(server.ends()) == 1, 10), server.read_log())
        self.assertEqual(server.read_log().count(": start "), 1, server.read_log())
        self.assertEqual(len(casts(record)), 1)
        with socket.create_connection(("127.0.0.1", port), timeout=5) as scrape:
            scrape.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
            text = read_to_end(scrape, 5).decode()
        self.assertIn("hexbrawl_sessions_started_total 1\n", text)
        # (one gone before the server could see it leaves not even a count)
        self.assertRegex(text, r"hexbrawl_probes_total [1-5]\n")
        # The recording has the session's first moments at their own times.
        with open(os.path.join(record, casts(record)[0])) as cast:
            events = [json.loads(line) for line in cast.read().splitlines()[1:]]
        self.assertEqual(events[0][1:], ["o", "Welcome to Hexbrawl!\r\n"])
        self.assertLess(events[0][0], 0.5)


class StartUp(Hosting):
    """What the host set is said at start, and settings that would keep
    players from winning are warned of."""

    def test_the_start_says_what_is_on_and_warns_of_a_wall_too_short_to_win(self):
        record = tempfile.mkdtemp(prefix="hexbrawl-startup-")
        self.addCleanup(shutil.rmtree, record, True)
        metrics = free_port()
        server = self.serve("hexbrawl", "--pow", "8", "--record", record, "--wall", "10", "--idle", "5",
                            "--proxy-from", "127.0.0.2", "--metrics", f"127.0.0.1:{metrics}")
        self.assertTrue(wait_until(lambda: "warning: --idle" in server.read_log(), 5), server.read_log())
        log = server.read_log()
        for said in ("proof of work on: 8 bits before each game, a stamp awaited 30 s",
                     f"recording every session in {record}, 256 MiB at most",
                     "players' addresses taken from the proxies of --proxy-from",
                     "warning: --wall 10 s ends games before most players could win one",
                     "warning: --idle 5 s"):
            self.assertIn(said, log)
        for path, status in (("/healthz", "200 OK"), ("/readyz", "200 OK"), ("/", "404 Not Found")):
            with self.subTest(path=path), socket.create_connection(("127.0.0.1", metrics), timeout=5) as sock:
                sock.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
                self.assertIn(status.encode(), read_to_end(sock, 5).split(b"\r\n", 1)[0])

    def test_readiness_says_no_while_the_server_is_full(self):
        metrics = free_port()
        server = self.serve("hexbrawl", "--max-sessions", "1", "--metrics", f"127.0.0.1:{metrics}")
        with server.connect() as player:
            read_until(player, b"Welcome")
            with socket.create_connection(("127.0.0.1", metrics), timeout=5) as sock:
                sock.sendall(b"GET /readyz HTTP/1.1\r\nHost: x\r\n\r\n")
                answer = read_to_end(sock, 5)
            self.assertIn(b"503 Service Unavailable", answer)
            self.assertIn(b"not ready: full, 1 games at once", answer)

    def test_a_game_that_greeted_and_then_ended_126_is_no_failed_jail(self):
        # The game a player has taken over may end as the jail does when it
        # cannot exec: a game that has spoken was started, so it failed, and
        # the server stays ready for everyone else.
        metrics = free_port()
        server = self.serve(PROBE, "--metrics", f"127.0.0.1:{metrics}", flag="ask")
        for politely in (True, False):
            with self.subTest(politely=politely), server.connect() as player:
                port = player.getsockname()[1]
                self.assertEqual(read_until(player, b"order? "), b"order? ")
                player.sendall(b"exit 126\n")
                if politely:
                    read_to_end(player)
                else:
                    player.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                ended = f"end 127.0.0.1 port {port} "
                self.assertTrue(wait_until(lambda: ended in server.read_log(), 10), server.read_log())
                (line,) = [line for line in server.read_log().splitlines() if ended in line]
                self.assertNotIn("jail failed", line)
                with socket.create_connection(("127.0.0.1", metrics), timeout=5) as sock:
                    sock.sendall(b"GET /readyz HTTP/1.1\r\nHost: x\r\n\r\n")
                    self.assertIn(b"200 OK", read_to_end(sock, 5).split(b"\r\n", 1)[0])


if __name__ == "__main__":
    unittest.main()
