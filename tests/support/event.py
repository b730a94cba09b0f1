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
HANDED = re.compile(r"\]: upgrade: the new server \(pid (\d+)\) serves; this one takes no new players")


def _short_flag(serve):
    """The setting that lets the probe's one-word flag be served."""
    shown = subprocess.run([serve, "--help"], capture_output=True, text=True)
    return ["--allow-short-flag"] if "--allow-short-flag" in shown.stdout + shown.stderr else []


class Host:
    """One server run from its own copy of hexbrawl-serve in a folder of its
    own: plain TCP, the web over TLS and /metrics; or, as a replica behind
    a balancer, TCP alone with the balancer's PROXY headers believed."""

    def __init__(self, serve, source, folder, name, probe, replica=False):
        self.serve, self.folder, self.name = serve, folder, name
        self.program = os.path.join(folder, name, "hexbrawl-serve")
        os.makedirs(os.path.dirname(self.program))
        shutil.copy2(serve, self.program)
        self.flag = os.path.join(folder, name, "flag.txt")
        self.rotate("ask")
        self.log = os.path.join(folder, name, "serve.log")
        self.errors = os.path.join(folder, name, "serve.stderr")
        self.tcp, self.web, self.metrics = free_port(), free_port(), free_port()
        self.options = [self.program, "--program", probe, "--flag", self.flag, *_short_flag(serve),
                        "--metrics", f"127.0.0.1:{self.metrics}", "--max-sessions", "2000",
                        "--per-address", "64", "--drain", "120", "--log", self.log]
        if replica:
            self.options += ["--port", str(self.tcp), "--proxy-from", "127.0.0.1"]
        else:
            cert, key = self_signed(folder)
            self.options += ["--web", "--port", str(self.web), "--tcp-port", str(self.tcp), "--tls-cert", cert,
                             "--tls-key", key, "--page", os.path.join(source, "serve", "web")]
        self.process = None
        self.pid = None  # the server serving now: after an upgrade, not our child
        self.draining = None

    def rotate(self, flag):
        """A new flag in place, as a host writes one: a new file renamed over
        the old."""
        with open(self.flag + ".new", "w") as file:
            file.write(flag + "\n")
        os.replace(self.flag + ".new", self.flag)

    def start(self):
        with open(self.errors, "ab") as errors:
            self.process = subprocess.Popen(self.options, stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=errors)
        self.pid = self.process.pid
        if not wait_ready(self.metrics):
            raise RuntimeError(f"{self.name} did not start: " + read_file(self.errors)[-2000:] +
                               self.read_log()[-2000:])

    def signal(self, number):
        os.kill(self.pid, number)
        if number == signal.SIGTERM:
            self.draining = self.pid  # a second SIGTERM would stop it at once

    def read_log(self):
        return read_file(self.log)

    def ends(self):
        return len(ENDS.findall(self.read_log()))

    def upgrade(self):
        """A new build in the old one's place, then SIGUSR2: once the server
        that took over is ready, it is the one serving."""
        shutil.copy2(self.serve, self.program + ".new")
        os.replace(self.program + ".new", self.program)
        before = self.read_log().count(") serves; this one takes no new players")
        self.signal(signal.SIGUSR2)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            served = HANDED.findall(self.read_log())
            if len(served) > before:
                self.pid = int(served[-1])
                return self.pid
            time.sleep(0.02)
        raise RuntimeError(f"{self.name} was not upgraded: " + self.read_log()[-3000:])

    def stop(self, within=120):
        """SIGTERM, unless it drains already; then waits for it to go."""
        if self.pid is None or not _running(self.pid):
            return
        if self.draining != self.pid:
            self.signal(signal.SIGTERM)
        deadline = time.monotonic() + within
        while time.monotonic() < deadline:
            if self.process is not None and self.pid == self.process.pid:
                if self.process.poll() is not None:
                    return
            elif not _running(self.pid):
                return
            time.sleep(0.05)

    def kill(self):
        for pid in _pids_of(self.program):
            os.kill(pid, signal.SIGKILL)
        if self.process is not None:
            self.process.poll()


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


def _balanced(source, folder, hosts, port):
    """deploy/haproxy/replicas.cfg as a host installs it, with the ports of
    these replicas and of the players' side in place of the file's own."""
    with open(os.path.join(source, "deploy", "haproxy", "replicas.cfg")) as file:
        text = file.read()
    changes = {"bind :4444": f"bind 127.0.0.1:{port}"}
    for host, (game, metrics) in zip(hosts, ((4445, 9101), (4446, 9102), (4447, 9103))):
        changes[f"127.0.0.1:{game} check port {metrics}"] = f"127.0.0.1:{host.tcp} check port {host.metrics}"
    for said, instead in changes.items():
        if text.count(said) != 1:
            raise RuntimeError(f"deploy/haproxy/replicas.cfg no longer says {said!r} once")
        text = text.replace(said, instead)
    config = os.path.join(folder, "replicas.cfg")
    with open(config, "w") as file:
        file.write(text)
    log = open(os.path.join(folder, "haproxy.log"), "wb")
    proxy = subprocess.Popen([shutil.which("haproxy") or "/usr/sbin/haproxy", "-db", "-f", config],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
    log.close()
    return proxy, os.path.join(folder, "haproxy.log")


def _listening(port):
    with socket.socket() as probe:
        return probe.connect_ex(("127.0.0.1", port)) == 0


def _marked(log, name, state, before, within=20):
    """Waits until HAProxy has marked the replica UP or DOWN once more than
    it had."""
    pattern = f"Server replicas/{name} is {state}"
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        if read_file(log).count(pattern) > before:
            return True
        time.sleep(0.05)
    return False


def run(serve, probe, source, seats, say, settle=8.0):
    """Every handover in turn under a crowd of seats; returns the rows of the
    table and whether the event was sound: no game in flight lost or cut
    short, no new player left in silence, every ending logged."""
    folder = tempfile.mkdtemp(prefix="hexbrawl-live-")
    os.chmod(folder, 0o755)
    rows, hosts, crowds, proxy = [], [], [], None

    def window(crowd, name, act):
        began = time.monotonic()
        act()
        time.sleep(settle)
        counts, longest, _ = crowd.judged(began, time.monotonic())
        rows.append((name, counts, longest))
        say(f"{name}: {counts}, longest wait {longest * 1000:.0f} ms, {crowd.in_flight()} in flight")

    try:
        # One server: TCP and the web over TLS.
        one = Host(serve, source, folder, "one", probe)
        hosts.append(one)
        one.start()
        crowd = Crowd(seats, lambda: (one.tcp, one.web), tls=tls_client())
        crowds.append(crowd)
        crowd.start()
        say(f"{seats} seats filling on one server, over TCP and the web over TLS")
        time.sleep(settle)
        window(crowd, "steady play", lambda: None)
        window(crowd, "SIGHUP with a new flag", lambda: (one.rotate("ask"), one.signal(signal.SIGHUP)))
        window(crowd, "SIGUSR2 to a new build", one.upgrade)
        crowd.stop()
        one.stop()

        # Three replicas behind HAProxy, over TCP.
        replicas = [Host(serve, source, folder, name, probe, replica=True) for name in ("r1", "r2", "r3")]
        hosts.extend(replicas)
        for replica in replicas:
            replica.start()
        port = free_port()
        proxy, log = _balanced(source, folder, replicas, port)
        names = dict(zip(replicas, ("one", "two", "three")))
        for replica in replicas:
            if not _marked(log, names[replica], "UP", -1, 5) and "is UP" not in read_file(log):
                pass  # HAProxy logs a change of state only: a server up from the start is not logged
        deadline = time.monotonic() + 10
        while not _listening(port) and time.monotonic() < deadline:
            time.sleep(0.05)
        crowd = Crowd(seats, lambda: (port, None), web_share=0.0)
        crowds.append(crowd)
        crowd.start()
        say(f"{seats} seats filling on three replicas behind HAProxy")
        time.sleep(settle)

        def stop_one():
            before = read_file(log).count("Server replicas/two is DOWN")
            replicas[1].signal(signal.SIGTERM)
            _marked(log, "two", "DOWN", before)

        window(crowd, "SIGTERM to one replica", stop_one)

        def rolling():
            replicas[1].stop()
            for replica in replicas:
                if replica is not replicas[1]:
                    before = read_file(log).count(f"Server replicas/{names[replica]} is DOWN")
                    replica.signal(signal.SIGTERM)
                    _marked(log, names[replica], "DOWN", before)
                    replica.stop()
                upped = read_file(log).count(f"Server replicas/{names[replica]} is UP")
                replica.start()
                if not _marked(log, names[replica], "UP", upped):
                    raise RuntimeError(f"HAProxy never took {replica.name} back: " + read_file(log)[-2000:])

        window(crowd, "a rolling restart of all three", rolling)
        crowd.stop()
        for replica in replicas:
            replica.stop()

        counts = {name: 0 for name in ("played", "told", "cut", "silent")}
        longest, lost = 0.0, []
        for each in crowds:
            got, wait, missed = each.judged()
            counts = {name: counts[name] + got[name] for name in counts}
            longest, lost = max(longest, wait), lost + missed
        rows.append(("all of the event", counts, longest))
        ended = counts["played"] + counts["cut"]
        logged = sum(h.ends() for h in hosts)
        sound = counts["cut"] == 0 and counts["silent"] == 0 and logged >= ended
        for player in [p for p in lost if p.outcome == 'cut'][:5] + [p for p in lost if p.outcome == 'silent'][:5]:
            say(f"lost: {player.kind} {player.outcome} after {player.first}: {player.detail[-200:]!r}")
        return types.SimpleNamespace(rows=rows, ended=ended, logged=logged, sound=sound, lost=lost)
    finally:
        for each in crowds:
            each.stopping.set()
        if proxy is not None:
            proxy.terminate()
            proxy.wait()
        for each in hosts:
            each.kill()
        shutil.rmtree(folder, ignore_errors=True)
