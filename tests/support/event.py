"""A live event in miniature: seats that each keep a game in flight over
plain TCP or the web over TLS, a new player taking the seat as soon as the
last one's game has ended, while the host changes things under them. Shared
by the benchmark (bench/live.py) and the hosting test (test_live.py).

Each player runs the probe's "ask" game: it waits for "order? ", holds the
game a while as a player thinks, then asks it to end with status 0 and reads
the server's last word.
What becomes of each is one of:
  played    the whole game, and the server's last line for its end
  told      the server said at once to come back (draining or full)
  cut       the game began but did not end as it should
  silent    nothing came, or the connection was refused

A handover is judged by its window: the players who arrived in it and the
longest any of them waited for their first byte.
"""

import os
import random
import socket
import ssl
import struct
import threading
import time

import wsclient

ORDER = b"order? "
OVER = b"hexbrawl-serve: the game is over; thank you for playing.\n"
COME_BACK = b"hexbrawl-serve: the server is restarting and takes no new games; connect again in a moment.\n"
FULL = b"hexbrawl-serve: the server is full"


class Player:
    """One player's way through a game, and what came of it."""

    def __init__(self, kind, started):
        self.kind = kind
        self.started = started
        self.first = None  # seconds to the first byte
        self.outcome = None
        self.detail = b""


def _first_bytes_tcp(sock, wanted, within):
    data = b""
    deadline = time.monotonic() + within
    while not data.endswith(wanted) and len(data) < 4096:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def _to_end_tcp(sock, within):
    data = b""
    deadline = time.monotonic() + within
    while True:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk


class Crowd:
    """Seats that each keep one game in flight until stopped.

    ports: a function giving (tcp_port, web_port) for the next player, so
    that a balancer or a replacement can take over; tls: the context for the
    web's TLS (None for plain ws)."""

    def __init__(self, seats, ports, tls=None, hold=(1.0, 4.0), sources=100, web_share=0.5, within=15):
        self.seats = seats
        self.ports = ports
        self.tls = tls
        self.hold = hold
        self.sources = sources
        self.web_share = web_share
        self.within = within
        self.players = []
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.threads = []

    def start(self):
        for seat in range(self.seats):
            thread = threading.Thread(target=self._seat, args=(seat,), daemon=True)
            self.threads.append(thread)
            thread.start()
            time.sleep(2.0 / self.seats)  # the seats fill over two seconds, not in one burst

    def stop(self, within=60):
        """No new players; the games in flight end as they would."""
        self.stopping.set()
        deadline = time.monotonic() + within
        for thread in self.threads:
            thread.join(max(0.1, deadline - time.monotonic()))
        return not any(thread.is_alive() for thread in self.threads)

    def in_flight(self):
        with self.lock:
            return sum(1 for player in self.players if player.outcome is None)

    def _seat(self, seat):
        rng = random.Random(seat)
        source = f"127.0.1.{1 + seat % self.sources}"
        while not self.stopping.is_set():
            kind = "web" if rng.random() < self.web_share else "tcp"
            player = Player(kind, time.monotonic())
            with self.lock:
                self.players.append(player)
            try:
                (self._web if kind == "web" else self._tcp)(player, source, rng)
            except (OSError, EOFError, ValueError) as error:
                if player.outcome is None:
                    player.outcome = "silent" if player.first is None else "cut"
                    player.detail = repr(error).encode()
            if player.outcome == "told":
                time.sleep(0.2)  # as a player would, connecting again in a moment

    def _tcp(self, player, source, rng):
        tcp, _ = self.ports()
        with socket.create_connection(("127.0.0.1", tcp), timeout=self.within,
                                      source_address=(source, 0)) as sock:
            data = _first_bytes_tcp(sock, ORDER, self.within)
            if data:
                player.first = time.monotonic() - player.started
            if data.startswith(COME_BACK) or data.startswith(FULL):
                player.outcome = "told"
                return
            if not data:
                player.outcome = "silent"
                return
            if data != ORDER:
                player.outcome, player.detail = "cut", data
                return
            time.sleep(rng.uniform(*self.hold))
            sock.sendall(b"exit 0\n")
            rest = _to_end_tcp(sock, self.within)
            player.outcome = "played" if rest.strip(b"\n") == OVER.strip(b"\n") else "cut"
            player.detail = rest[-300:]

    def _web(self, player, source, rng):
        _, web = self.ports()
        sock, status, _ = wsclient.handshake(web, source=source, timeout=self.within, tls=self.tls)
        with sock:
            if " 101 " not in status + " ":
                player.first = time.monotonic() - player.started if status else None
                player.outcome = "told" if status.startswith("HTTP/1.1 503") else ("cut" if status else "silent")
                player.detail = status.encode()
                return
            game, words = b"", []
            while not game.endswith(ORDER):
                got = wsclient.read_frame(sock)
                if got is None:
                    break
                if player.first is None:
                    player.first = time.monotonic() - player.started
                if got[0] == wsclient.BINARY:
                    game += got[1]
                elif got[0] == wsclient.TEXT:
                    words.append(got[1])
                elif got[0] == wsclient.CLOSE:
                    code = struct.unpack("!H", got[1][:2])[0] if len(got[1]) >= 2 else 1005
                    # 1013, try again later: the server is draining.
                    player.outcome = "told" if code == 1013 or any(COME_BACK.strip() in w for w in words) else "cut"
                    player.detail = b" ".join(words)
                    return
            if game != ORDER:
                player.outcome = "silent" if player.first is None else "cut"
                player.detail = game
                return
            time.sleep(rng.uniform(*self.hold))
            sock.sendall(wsclient.frame(wsclient.BINARY, b"exit 0\n"))
            rest, words, code = wsclient.read_all(sock)
            player.outcome = "played" if code == 1000 and not rest else "cut"
            player.detail = rest[-200:] + b" " + b" ".join(w.encode() for w in words) + f" {code}".encode()

    def judged(self, since=0.0, until=float("inf")):
        """What came of the players who arrived in [since, until): a count of
        each outcome and the longest wait for a first byte."""
        with self.lock:
            chosen = [p for p in self.players if since <= p.started < until and p.outcome is not None]
        counts = {name: 0 for name in ("played", "told", "cut", "silent")}
        for player in chosen:
            counts[player.outcome] += 1
        waits = [p.first for p in chosen if p.first is not None]
        return counts, max(waits, default=0.0), [p for p in chosen if p.outcome in ("cut", "silent")]


def tls_client():
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def wait_ready(port, within=20):
    """Until /readyz on the metrics door answers 200."""
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2) as sock:
                sock.sendall(b"GET /readyz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                if sock.recv(64).startswith(b"HTTP/1.1 200"):
                    return True
        except OSError:
            pass
        time.sleep(0.05)
    return False


def self_signed(folder):
    """A certificate and key for 127.0.0.1, made with openssl."""
    import subprocess
    cert, key = os.path.join(folder, "live.crt"), os.path.join(folder, "live.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True, timeout=60)
    return cert, key


# The host's side: servers started from a copy of the build, so that an
# upgrade can put a new build in its place, and the handovers in turn.

import re  # noqa: E402
import shutil  # noqa: E402
import signal  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import types  # noqa: E402

from serving import free_port, read_file  # noqa: E402

ENDS = re.compile(r"\]: end \S+ port \d+ after [\d.]+ s: ")


class Host:
    """One server with plain TCP, the web over TLS and /metrics, run from its
    own copy of hexbrawl-serve in a folder of its own."""

    def __init__(self, build, source, folder, name, probe, flag="ask"):
        self.build, self.folder, self.name = build, folder, name
        self.program = os.path.join(folder, name, "hexbrawl-serve")
        os.makedirs(os.path.dirname(self.program))
        shutil.copy2(os.path.join(build, "hexbrawl-serve"), self.program)
        self.flag = os.path.join(folder, name, "flag.txt")
        self.rotate(flag)
        self.log = os.path.join(folder, name, "serve.log")
        self.errors = os.path.join(folder, name, "serve.stderr")
        self.cert, self.key = self_signed(folder) if not os.path.exists(os.path.join(folder, "live.crt")) else \
            (os.path.join(folder, "live.crt"), os.path.join(folder, "live.key"))
        self.tcp, self.web, self.metrics = free_port(), free_port(), free_port()
        self.options = [self.program, "--program", probe, "--flag", self.flag, "--web", "--port", str(self.web),
                        "--tcp-port", str(self.tcp), "--tls-cert", self.cert, "--tls-key", self.key,
                        "--page", os.path.join(source, "serve", "web"), "--metrics", f"127.0.0.1:{self.metrics}",
                        "--max-sessions", "2000", "--per-address", "64", "--drain", "120", "--log", self.log]
        self.process = None

    def rotate(self, flag):
        """A new flag in place, as a host writes one: a new file renamed over
        the old."""
        with open(self.flag + ".new", "w") as file:
            file.write(flag + "\n")
        os.replace(self.flag + ".new", self.flag)

    def start(self, extra=()):
        with open(self.errors, "ab") as errors:
            self.process = subprocess.Popen([*self.options, *extra], stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=errors)
        if not wait_ready(self.metrics):
            raise RuntimeError(f"{self.name} did not start: " + read_file(self.errors)[-2000:] +
                               self.read_log()[-2000:])

    def read_log(self):
        return read_file(self.log)

    def ends(self):
        return len(ENDS.findall(self.read_log()))

    def upgrade(self):
        """A new build in the old one's place, then SIGUSR2: the pid of the
        server that took over, once it is ready, or None."""
        shutil.copy2(os.path.join(self.build, "hexbrawl-serve"), self.program + ".new")
        os.replace(self.program + ".new", self.program)
        old = self.process.pid
        self.process.send_signal(signal.SIGUSR2)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            successor = [pid for pid in _pids_of(self.program) if pid != old]
            if successor and wait_ready(self.metrics, 1):
                return successor[0]
            time.sleep(0.05)
        return None

    def stop(self, pid=None, within=120):
        """SIGTERM; then waits for it to drain and go."""
        pid = pid or (self.process.pid if self.process else None)
        if pid is None:
            return
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + within
        while time.monotonic() < deadline and _running(pid):
            if self.process is not None and pid == self.process.pid and self.process.poll() is not None:
                return
            time.sleep(0.05)


def _running(pid):
    stat = read_file(f"/proc/{pid}/stat")
    return bool(stat) and stat.rsplit(")", 1)[1].split()[0] != "Z"


def _pids_of(program):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink(f"/proc/{entry}/exe") == program and _running(int(entry)):
                    found.append(int(entry))
            except OSError:
                pass
    return found


def run(build, source, seats, say, settle=8.0):
    """Every handover in turn under one crowd; returns the rows of the table
    and whether the event was sound: no game in flight lost or cut short, no
    new player left in silence, every ending logged."""
    folder = tempfile.mkdtemp(prefix="hexbrawl-live-")
    os.chmod(folder, 0o755)
    probe = os.path.join(build, "tests", "hexbrawl-probe")
    host = Host(build, source, folder, "one", probe)
    rows, hosts = [], [host]
    try:
        host.start()
        crowd = Crowd(seats, lambda: (host.tcp, host.web), tls=tls_client())
        crowd.start()
        say(f"{seats} seats filling on one server")
        time.sleep(settle)

        def window(name, act):
            began = time.monotonic()
            act()
            time.sleep(settle)
            counts, longest, _ = crowd.judged(began, time.monotonic())
            rows.append((name, counts, longest))
            say(f"{name}: {counts}, longest wait {longest * 1000:.0f} ms, {crowd.in_flight()} in flight")

        window("steady play", lambda: None)
        window("SIGHUP, a new flag", lambda: (host.rotate("ask"), host.process.send_signal(signal.SIGHUP)))
        crowd.stop()
        counts, longest, lost = crowd.judged()
        rows.append(("all of the event", counts, longest))
        ended = counts["played"] + counts["cut"]
        host.stop()
        logged = sum(h.ends() for h in hosts)
        sound = counts["cut"] == 0 and counts["silent"] == 0 and logged >= ended
        for player in lost[:10]:
            say(f"lost: {player.kind} {player.outcome} after {player.first}: {player.detail[-200:]!r}")
        return types.SimpleNamespace(rows=rows, ended=ended, logged=logged, sound=sound, lost=lost)
    finally:
        for each in hosts:
            if each.process is not None and each.process.poll() is None:
                each.process.kill()
        shutil.rmtree(folder, ignore_errors=True)
