"""An upgrade in place (SIGUSR2): the server starts the program at the path
it was started from, a new build put there, and hands it the listening
sockets; once the new one serves, the old one takes nobody more and drains.
Players who connect in a tight loop across the handover are each served by
one or the other, and a player at the proof of work, already taken by the
old one, is let in by it. A new build that fails leaves the old one serving.
Sockets handed over the way systemd hands them (systemd-socket-activate,
systemd's own launcher) are taken by their names: the web's and the
terminals' port as a pair.

Run by ctest with HEXBRAWL_BUILD, HEXBRAWL_SOURCE and HEXBRAWL_PROBE in the
environment, as the other hosting tests; their HEXBRAWL_DRAIN=0 is overridden
here by each server's own --drain.
"""

import os
import re
import shutil
import signal
import socket
import ssl
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get("HEXBRAWL_SOURCE", "."), "tests", "support"))
from hosting import *  # noqa: E402,F401,F403  (the harness, its texts and helpers)

ORDER = b"order? "
HANDED_OVER = "serves; this one takes no new players"
STARTED = re.compile(r"\]: upgrade: SIGUSR2; started (\S+) as pid (\d+), handing it ([a-z, ]+); ")


def answer(port, path):
    """The status line and the body of one GET on a metrics door."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        head, _, body = read_to_end(sock, 10).partition(b"\r\n\r\n")
    return head.split(b"\r\n", 1)[0].decode(), body.decode()


def through_the_gate(sock, within=10):
    """Past the proof of work to the probe's first question: what came."""
    stream = reader(sock, within)
    told = b"".join(stream.read_until(b"\n") for _ in range(3))
    found = POW_CHALLENGE.match(told)
    if not found:
        return told
    sock.sendall(HEALTHCHECK_MODULE.mint(int(found.group(1)), found.group(2).decode()) + b"\n")
    return stream.read_until(ORDER)


def web_game_begins(port):
    """What a WebSocket's game says first, up to its welcome."""
    sock, status, _ = wsclient.handshake(port)
    seen = status.encode() + b"\n"
    with sock:
        while b"Welcome to Hexbrawl!" not in seen:
            got = wsclient.read_frame(sock)
            if got is None:
                break
            seen += got[1]
    return seen


def stop_process(pid):
    """SIGTERM to a server that is not this test's child, and its end."""
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    if not wait_until(lambda: not alive(pid), 15):
        os.kill(pid, signal.SIGKILL)


class Upgrade(Hosting):
    def installed(self):
        """A folder with the server installed in it, as a host's bin/."""
        folder = tempfile.mkdtemp(prefix="hexbrawl-upgrade-")
        self.addCleanup(shutil.rmtree, folder, True)
        binary = os.path.join(folder, "hexbrawl-serve")
        shutil.copy2(SERVE, binary)
        return folder, binary

    @staticmethod
    def install(binary, script):
        """A new build at the binary's path, put there as install(1) does:
        a new file renamed over the old, which the running server keeps."""
        fresh = binary + ".new"
        with open(fresh, "w") as file:
            file.write("#!/bin/sh\n" + script)
        os.chmod(fresh, stat.S_IRWXU | stat.S_IRGRP | stat.S_IXGRP | stat.S_IROTH | stat.S_IXOTH)
        os.rename(fresh, binary)

    def new_build(self, folder, binary):
        """A new build that says it ran, then is the server."""
        marker = os.path.join(folder, "new-build-ran")
        self.install(binary, f'echo "$@" > {marker}\nexec {SERVE} "$@"\n')
        return marker

    def successor(self, server, before=0):
        """The pid SIGUSR2 started after the first before, stopped at the test's end."""
        self.assertTrue(wait_until(lambda: len(STARTED.findall(server.read_log())) > before, 10),
                        server.read_log()[-2000:])
        pid = int(STARTED.findall(server.read_log())[before][1])
        self.addCleanup(stop_process, pid)
        return pid

    def handover(self, server):
        before = len(STARTED.findall(server.read_log()))
        server.process.send_signal(signal.SIGUSR2)
        pid = self.successor(server, before)
        self.assertTrue(wait_until(lambda: f"(pid {pid}) {HANDED_OVER}" in server.read_log(), 10),
                        server.read_log()[-3000:] + read_file(server.errors))
        return pid

    def test_players_in_a_tight_loop_across_the_handover_are_all_served(self):
        folder, binary = self.installed()
        metrics = free_port()
        # A tight loop from one address: past any player's pace, so no rate
        # holds it, and the log's budget for an address (which grows with
        # --per-address) holds every start and end it writes.
        server = self.serve(PROBE, "--drain", "60", "--pow", "8", "--per-address", "1000",
                            "--max-sessions", "1000", "--conn-rate", "0", "--game-rate", "0",
                            "--metrics", f"127.0.0.1:{metrics}", flag="ask", binary=binary)
        old = server.process.pid
        # One player in a game, one at the proof of work: both are the old
        # server's already, and it sees both to the end.
        playing = server.connect()
        self.addCleanup(playing.close)
        self.assertTrue(through_the_gate(playing).endswith(ORDER))
        at_the_gate = server.connect()
        self.addCleanup(at_the_gate.close)
        gate = reader(at_the_gate)
        challenge = POW_CHALLENGE.match(b"".join(gate.read_until(b"\n") for _ in range(3)))
        self.assertIsNotNone(challenge)

        results, done = [], threading.Event()

        def player():
            # Connects, is served to the first question, leaves without a word.
            while not done.is_set():
                try:
                    with server.connect(timeout=10) as sock:
                        seen = through_the_gate(sock)
                except (OSError, EOFError) as error:
                    seen = repr(error).encode()
                results.append(seen)

        loops = [threading.Thread(target=player) for _ in range(4)]
        for loop in loops:
            loop.start()
        try:
            self.assertTrue(wait_until(lambda: len(results) >= 20, 20))
            marker = self.new_build(folder, binary)
            new = self.handover(server)
            served_before = len(results)
            self.assertTrue(wait_until(lambda: len(results) >= served_before + 20, 20))
        finally:
            done.set()
            for loop in loops:
                loop.join()
        failed = [seen for seen in results if not seen.endswith(ORDER)]
        self.assertEqual(failed, [], f"{len(failed)} of {len(results)} players not served")
        # The new build ran, from the path, with the same arguments.
        self.assertIn(f"--port {server.port} ", read_file(marker))

        # The player taken at the gate before the handover is let in by the
        # old server, and the one in play plays on there.
        at_the_gate.sendall(HEALTHCHECK_MODULE.mint(int(challenge.group(1)), challenge.group(2).decode()) + b"\n")
        self.assertTrue(reader(at_the_gate).read_until(ORDER).endswith(ORDER))
        for sock in (playing, at_the_gate):
            sock.sendall(b"chorus still\n")
            self.assertTrue(read_to_end(sock, 10).startswith(b"sung"))
        self.assertEqual(server.process.wait(15), 0, server.read_log()[-3000:])
        log = server.read_log()
        self.assertRegex(log, rf"hexbrawl-serve\[{old}\]: draining: \d+ games left to end by themselves and "
                              r"\d+ players at the door to let in, new players to the new server")
        self.assertRegex(log, rf"hexbrawl-serve\[{old}\]: drained: the last game ended \d+ s after the handover\n")
        self.assertNotRegex(log, r": refused ")
        # Both took players in the loop; every game the old one started ended there.
        starts = {pid: len(re.findall(rf"hexbrawl-serve\[{pid}\]: start ", log)) for pid in (old, new)}
        self.assertTrue(all(starts.values()), starts)
        self.assertEqual(len(re.findall(rf"hexbrawl-serve\[{old}\]: end ", log)), starts[old])

        # The new server has every door: the game's port, its metrics.
        self.assertTrue(alive(new))
        with server.connect() as sock:
            self.assertTrue(through_the_gate(sock).endswith(ORDER))
        self.assertEqual(answer(metrics, "/readyz")[0], "HTTP/1.1 200 OK")

    def test_systemd_is_told_it_serves_and_then_which_is_the_main_process(self):
        # systemd's side of sd_notify: a datagram socket named by NOTIFY_SOCKET.
        told = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(told.close)
        folder, binary = self.installed()
        told.bind(os.path.join(folder, "notify"))
        told.settimeout(10)
        server = self.serve(PROBE, "--drain", "60", flag="ask", binary=binary,
                            env={"NOTIFY_SOCKET": os.path.join(folder, "notify")})
        self.assertEqual(told.recv(4096), b"READY=1")
        self.new_build(folder, binary)
        new = self.handover(server)
        # The old one, the main process until now, names the new one; the
        # new one told the old one, and says nothing to systemd itself.
        self.assertEqual(told.recv(4096), f"MAINPID={new}\nREADY=1".encode())
        told.settimeout(0.5)
        with self.assertRaises(socket.timeout):
            told.recv(4096)

    def test_a_new_build_that_fails_leaves_the_old_server_serving(self):
        cases = [
            ("it is not there", "", None,
             r"upgrade failed, serving on: cannot run {binary}: No such file or directory"),
            ("it exits at once", "echo 'a broken build' >&2\nexit 3\n", [],
             r"upgrade failed, serving on: the new server \(pid {pid}\) exited with status 3 before it served\n"),
            ("it refuses the flag it finds", f'exec {SERVE} "$@"\n', ["flag"],
             r"upgrade failed, serving on: the new server \(pid {pid}\) exited with status 2 before it "
             r"served: cannot read the flag file {flag}: No such file or directory\n"),
            ("it never says it serves", "exec sleep 60\n", [],
             r"upgrade failed, serving on: the new server \(pid {pid}\) did not say it serves within 1 s "
             r"\(--upgrade-wait\); it is stopped\n"),
        ]
        for label, script, breaks, expected in cases:
            with self.subTest(label):
                folder, binary = self.installed()
                server = self.serve(PROBE, "--drain", "60", "--upgrade-wait", "1", flag="ask", binary=binary)
                playing = server.connect()
                self.addCleanup(playing.close)
                self.assertEqual(read_until(playing, ORDER), ORDER)
                if script:
                    self.install(binary, script)
                else:
                    os.remove(binary)
                if breaks == ["flag"]:
                    os.rename(server.flag, server.flag + ".away")
                server.process.send_signal(signal.SIGUSR2)
                pid = self.successor(server) if breaks is not None else None
                pattern = expected.format(binary=re.escape(binary), pid=pid, flag=re.escape(server.flag))
                self.assertTrue(wait_until(lambda: re.search(pattern, server.read_log()), 10),
                                server.read_log()[-2000:])
                if pid is not None:
                    self.assertTrue(wait_until(lambda: not alive(pid), 10), "the failed build is gone")
                # The old server serves on: a newcomer plays, and so does the
                # player in a game.
                with server.connect() as sock:
                    self.assertEqual(read_until(sock, ORDER), ORDER)
                playing.sendall(b"chorus still\n")
                self.assertTrue(read_to_end(playing, 10).startswith(b"sung"))
                self.assertIsNone(server.process.poll())
                # Put right, the next SIGUSR2 hands over.
                if breaks == ["flag"]:
                    os.rename(server.flag + ".away", server.flag)
                self.new_build(folder, binary)
                self.handover(server)
                self.assertEqual(server.process.wait(15), 0, server.read_log()[-2000:])

    def test_the_recordings_folder_goes_to_the_new_server_and_back_when_it_fails(self):
        folder, binary = self.installed()
        record = tempfile.mkdtemp(prefix="hexbrawl-upgrade-casts-")
        self.addCleanup(shutil.rmtree, record, True)
        server = self.serve(PROBE, "--drain", "60", "--record", record, flag="ask", binary=binary)

        def another():
            return subprocess.run([SERVE, "--flag", server.flag, "--allow-short-flag", "--port", str(free_port()),
                                   "--record", record],
                                  capture_output=True, text=True, timeout=10, env={**os.environ, "TMPDIR": server.tmp})

        self.install(binary, "exit 3\n")
        server.process.send_signal(signal.SIGUSR2)
        self.successor(server)
        self.assertTrue(wait_until(lambda: "exited with status 3 before it served" in server.read_log(), 10))
        time.sleep(0.2)
        self.assertIn("is another running server's", another().stderr, "taken back by the old server")
        self.new_build(folder, binary)
        self.handover(server)
        self.assertNotIn("cannot take the recordings' folder", server.read_log())
        self.assertIn("is another running server's", another().stderr, "the new server's now")

    def test_the_new_server_reads_proxy_headers_and_tls_on_the_sockets_it_was_handed(self):
        folder, binary = self.installed()
        cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1", "-days", "2", "-keyout", key, "-out", cert],
                       check=True, capture_output=True, timeout=60)
        server = self.serve("hexbrawl", "--drain", "60", "--proxy-from", "127.0.0.1", "--tls-tcp",
                            "--tls-cert", cert, "--tls-key", key, binary=binary)
        self.new_build(folder, binary)
        new = self.handover(server)
        self.assertEqual(server.process.wait(15), 0)
        # A proxy's header names the player, then the player's TLS.
        with server.connect() as raw:
            raw.sendall(b"PROXY TCP4 198.51.100.7 127.0.0.1 4000 4444\r\n")
            with ssl.create_default_context(cafile=cert).wrap_socket(raw, server_hostname="127.0.0.1") as sock:
                self.assertEqual(read_until(sock, b"Welcome to Hexbrawl!\n"), b"Welcome to Hexbrawl!\n")
        self.assertTrue(wait_until(lambda: re.search(rf"hexbrawl-serve\[{new}\]: start 198\.51\.100\.7 port 4000\n",
                                                     server.read_log()), 10), server.read_log()[-2000:])

    def test_the_old_server_already_draining_or_a_second_sigusr2_starts_no_other(self):
        folder, binary = self.installed()
        server = self.serve(PROBE, "--drain", "60", "--upgrade-wait", "5", flag="ask", binary=binary)
        playing = server.connect()
        self.addCleanup(playing.close)
        self.assertEqual(read_until(playing, ORDER), ORDER)
        # A slow start: the second signal comes while the first is under way.
        self.install(binary, f'sleep 1\nexec {SERVE} "$@"\n')
        server.process.send_signal(signal.SIGUSR2)
        self.successor(server)
        server.process.send_signal(signal.SIGUSR2)
        self.assertTrue(wait_until(lambda: ") is starting already" in server.read_log(), 5))
        self.assertTrue(wait_until(lambda: HANDED_OVER in server.read_log(), 10), server.read_log()[-2000:])
        server.process.send_signal(signal.SIGUSR2)
        self.assertTrue(wait_until(lambda: "SIGUSR2 while the server drains: no upgrade" in server.read_log(), 5))
        self.assertEqual(len(STARTED.findall(server.read_log())), 1)
        # And SIGTERM to the old one while it drains stops it at once.
        server.process.send_signal(signal.SIGTERM)
        self.assertTrue(read_to_end(playing, 10).endswith(STOPPING))
        self.assertEqual(server.process.wait(10), 0)


class InAContainer(Hosting):
    def test_a_server_its_container_ends_with_starts_no_successor(self):
        # The first process of a pid namespace, as a container's is.
        if shutil.which("unshare") is None:
            self.skipTest("unshare is not installed")
        wrapper_folder = tempfile.mkdtemp(prefix="hexbrawl-pid1-")
        self.addCleanup(shutil.rmtree, wrapper_folder, True)
        wrapper = os.path.join(wrapper_folder, "hexbrawl-serve")
        with open(wrapper, "w") as file:
            file.write(f'#!/bin/sh\nexec unshare --pid --fork --kill-child {"" if AS_ROOT else "--user --map-root-user "}'
                       f'{SERVE} "$@"\n')
        os.chmod(wrapper, 0o755)
        server = self.serve(PROBE, "--drain", "60", "--jail", "none", flag="ask", binary=wrapper)
        inner = [pid for pid in descendants(server.process.pid) if exe_name(pid) == "hexbrawl-serve"]
        self.assertEqual(len(inner), 1)
        os.kill(inner[0], signal.SIGUSR2)
        self.assertTrue(wait_until(lambda: "SIGUSR2: no upgrade in place in a container" in server.read_log(), 5),
                        server.read_log()[-2000:])
        self.assertNotIn("started", server.read_log())
        with server.connect() as sock:
            self.assertEqual(read_until(sock, ORDER), ORDER)
        # Stopped as its container would be: SIGTERM to the server itself.
        os.kill(inner[0], signal.SIGTERM)
        self.assertEqual(server.process.wait(15), 0, server.read_log()[-2000:])


class NamedSockets(Hosting):
    """Sockets handed over as systemd does, by systemd-socket-activate."""

    def setUp(self):
        if shutil.which("systemd-socket-activate") is None:
            self.skipTest("systemd-socket-activate is not installed")
        self.work = tempfile.mkdtemp(prefix="hexbrawl-activate-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.flag = os.path.join(self.work, "flag.txt")
        with open(self.flag, "w") as file:
            file.write(FLAG + "\n")

    def activate(self, sockets, names, *options):
        """The server behind systemd-socket-activate, with these ports as
        sockets, named (names a list, or None for none); its process and log."""
        log = os.path.join(self.work, f"serve-{len(os.listdir(self.work))}.log")
        command = ["systemd-socket-activate", *[f"-l127.0.0.1:{port}" for port in sockets]]
        if names is not None:
            command.append("--fdname=" + ":".join(names))
        server = subprocess.Popen(
            [*command, SERVE, "--jail", "none", "--flag", self.flag, "--program", PROGRAMS["hexbrawl"],
             "--log", log, *options],
            env={**os.environ, "TMPDIR": self.work}, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE, text=True)
        self.addCleanup(server.stderr.close)
        self.addCleanup(lambda: server.poll() is not None or (server.send_signal(signal.SIGTERM), server.wait(15)))
        # It starts the server at the first connection, as a socket unit does.
        wait_until(lambda: self.knock(sockets[-1]), 10)
        wait_until(lambda: ": serving " in read_file(log) or server.poll() is not None, 10)
        return server, log

    @staticmethod
    def knock(port):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False

    def test_the_web_and_the_terminals_port_are_taken_as_a_pair_by_name_or_in_order(self):
        web, tcp, metrics = free_port(), free_port(), free_port()
        # Ports in the settings that no socket is: the handed ones win.
        unused = [str(free_port()) for _ in range(3)]
        cases = [
            ("named", [web, tcp], ["web", "tcp"], []),
            ("named, the other way round", [tcp, web], ["tcp", "web"], []),
            ("unnamed: the game's port, then --tcp-port", [web, tcp], None, []),
            ("named by their socket units", [web, tcp], ["hexbrawl-web.socket", "hexbrawl.socket"], []),
            ("with the metrics' named", [metrics, web, tcp], ["metrics", "web", "tcp"],
             ["--metrics", f"127.0.0.1:{unused[2]}"]),
        ]
        for label, sockets, names, more in cases:
            with self.subTest(label):
                server, log = self.activate(sockets, names, "--web", "--port", unused[0], "--tcp-port", unused[1],
                                            "--drain", "0", *more)
                self.assertIsNone(server.poll(), server.stderr.read() if server.poll() is not None else "")
                self.assertIn(f"listening on 127.0.0.1 port {web}", read_file(log))
                with socket.create_connection(("127.0.0.1", tcp), timeout=30) as sock:
                    self.assertEqual(read_until(sock, b"Welcome to Hexbrawl!\n"), b"Welcome to Hexbrawl!\n")
                self.assertIn(b"Welcome to Hexbrawl!", web_game_begins(web))
                if more:
                    self.assertEqual(answer(metrics, "/healthz")[0], "HTTP/1.1 200 OK")
                for port in unused:
                    with self.assertRaises(OSError):
                        socket.create_connection(("127.0.0.1", int(port)), timeout=2).close()
                server.send_signal(signal.SIGTERM)
                self.assertEqual(server.wait(15), 0)

    def test_sockets_the_server_has_no_door_for_are_refused_at_start(self):
        ports = [free_port() for _ in range(3)]
        cases = [
            ("a web socket to a terminals' server", ports[:1], ["web"], [],
             "a socket named web was handed over, but this server has no such door (--web)"),
            ("two of one name", ports[:2], ["tcp", "tcp"], [], "two sockets named tcp were handed over"),
            ("more than the doors", ports, None, ["--web", "--tcp-port", str(free_port())],
             "3 sockets were handed over, more than this server's doors (2 for players): name each with "
             "FileDescriptorName= tcp, web or metrics"),
        ]
        for label, sockets, names, options, said in cases:
            with self.subTest(label):
                server, _ = self.activate(sockets, names, *options)
                self.assertEqual(server.wait(15), 2)
                # After systemd-socket-activate's own lines, the server's one.
                self.assertEqual(server.stderr.read().splitlines()[-1], f"hexbrawl-serve: {said}")

    def test_a_server_started_by_systemd_hands_its_sockets_on_at_sigusr2(self):
        web, tcp = free_port(), free_port()
        server, log = self.activate([web, tcp], ["web", "tcp"], "--web", "--tcp-port", str(free_port()),
                                    "--drain", "60")
        # systemd-socket-activate execs the server: its pid is the server's.
        server.send_signal(signal.SIGUSR2)
        self.assertTrue(wait_until(lambda: HANDED_OVER in read_file(log), 10), read_file(log)[-2000:])
        found = STARTED.search(read_file(log))
        self.assertEqual(found.group(3), "web, tcp")
        new = int(found.group(2))
        self.addCleanup(stop_process, new)
        self.assertEqual(server.wait(15), 0)
        with socket.create_connection(("127.0.0.1", tcp), timeout=30) as sock:
            self.assertEqual(read_until(sock, b"Welcome to Hexbrawl!\n"), b"Welcome to Hexbrawl!\n")
        self.assertIn(b"Welcome to Hexbrawl!", web_game_begins(web))
        self.assertRegex(read_file(log), rf"hexbrawl-serve\[{new}\]: start 127\.0\.0\.1 port \d+\n")


if __name__ == "__main__":
    unittest.main()
