"""Hundreds of players at once, each misbehaving at random at some step of
the door or in the game: never answering the close, resetting, stopping
reading, half-closing, trickling, sending garbage, huge frames, bad stamps
or bad PROXY headers, or leaving mid request, mid handshake, at the
challenge, right after the stamp or mid game. Afterwards the server still
runs, holds no session, no descriptor and no game more than before, has
logged an end for every start, and serves the next polite players.

The storm is drawn from a seed, printed; HEXBRAWL_STRESS_SEED draws the same
one again (the threads' timing still varies)."""

import base64
import collections
import os
import random
import re
import socket
import struct
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get("HEXBRAWL_SOURCE", "."), "tests", "support"))
from hosting import *  # noqa: E402,F401,F403  (the harness, its texts and helpers)
from test_door import read_words, reset, stamp_for  # noqa: E402

SEED = int(os.environ.get("HEXBRAWL_STRESS_SEED") or random.SystemRandom().randrange(1 << 32))
TRUSTED = "127.0.0.1"  # the proxy, in the run with --proxy-from
SOURCES = [f"127.0.1.{n}" for n in range(1, 49)]  # everyone else
NAMED = [f"198.51.100.{n}" for n in range(1, 41)]  # whom the proxy's headers name; never reached
WITHIN = 10  # how long any client waits for any one answer


def proxy_v1(address, port):
    return f"PROXY TCP4 {address} 127.0.0.1 {port} 4444\r\n".encode()


def proxy_v2(address, port):
    body = socket.inet_aton(address) + socket.inet_aton("127.0.0.1") + struct.pack("!HH", port, 4444)
    return b"\r\n\r\n\x00\r\nQUIT\n" + struct.pack("!BBH", 0x21, 0x11, len(body)) + body


BAD_PROXY_HEADERS = [
    b"GET / HTTP/1.0\r\n\r\n",
    b"PROXY TCP4 " + b"1" * 200 + b"\r\n",  # longer than v1 may be
    b"PROXY TCP4 198.51.100.300 127.0.0.1 1 2\r\n",
    b"PROXY TCP6 198.51.100.7 127.0.0.1 1 2\r\n",
    b"\r\n\r\n\x00\r\nQUIT\n\x21\x11\xff\xff",  # a body longer than any header
    b"\r\n\r\n\x00\r\nQUIT\n\x31\x11\x00\x0c" + b"\x00" * 12,  # version 3
    bytes(range(256)),
]


def frame(opcode, payload, final=True, masked=True, rsv=0):
    """A frame of any shape, for the ones wsclient will not make."""
    if masked:
        made = wsclient.frame(opcode, payload, final)
        return bytes([made[0] | rsv << 4]) + made[1:]
    first = (0x80 if final else 0) | rsv << 4 | opcode
    return struct.pack("!BB", first, len(payload)) + payload if len(payload) < 126 else \
        struct.pack("!BBQ", first, 127, len(payload)) + payload


def declared(opcode, length):
    """The head of a masked frame that says it carries length bytes."""
    return struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, length) + os.urandom(4)


GARBAGE_FRAMES = [
    frame(wsclient.BINARY, b"4\n", masked=False),  # a client must mask
    frame(3, b"4\n"),  # a reserved opcode
    frame(wsclient.TEXT, b"4\n", rsv=4),  # an extension never agreed
    frame(wsclient.PING, b"x" * 126),  # a control frame too long
    frame(wsclient.PING, b"x", final=False),  # a control frame in pieces
    frame(wsclient.TEXT, b"\xff\xfe\n"),  # not UTF-8
    frame(wsclient.CONTINUATION, b"4\n"),  # nothing to continue
    frame(wsclient.CLOSE, b"\x03"),  # a close code cut short
    os.urandom(64),
]


def challenge_of(sock):
    """What the door says before the game, however many lines the challenge
    takes: the challenge, or the line that turned the player away."""
    stream, said = reader(sock, WITHIN), b""
    while not said or (b"  python3 pow.py " not in said and b"proof of work first" in said):
        try:
            said += stream.read_until(b"\n")
        except EOFError as gone:
            return said + gone.args[0]
    return said


class TurnedAway(OSError):
    """The door said no where a challenge was awaited: full, or the address's cap."""


def hold(rng, most):
    time.sleep(rng.uniform(0, most))


def leave(sock, rng):
    """Gone in one of the ways a client goes."""
    how = rng.choice(("close", "reset", "half-close", "linger"))
    if how == "reset":
        reset(sock)
        return
    if how == "half-close":
        sock.shutdown(socket.SHUT_WR)
        hold(rng, 2)
    elif how == "linger":
        hold(rng, 4)
    sock.close()


def recv_some(sock, rng):
    """Some of what has come, not all of it."""
    sock.settimeout(WITHIN)
    try:
        sock.recv(rng.randrange(1, 600))
    except socket.timeout:
        pass


class Storm:
    """One server's crowd of misbehaving players. Each connection picks one
    way to misbehave from those the server's settings make possible, and
    gives up within a few seconds whatever happens; a socket error is what
    misbehaving costs, anything else is a fault of the test."""

    def __init__(self, server, bits=0, proxy=False):
        self.server, self.terminal, self.bits, self.proxy = server, server.terminal, bits, proxy
        self.spent = []  # good stamps already taken, for players who send them again
        self.sources = collections.Counter()
        self.open, self.most = 0, 0  # connections under way, now and at most
        self.lock = threading.Lock()
        self.mine = threading.local()  # each connection's sockets, closed however it ends
        # The game's own misbehaviours weigh more: most of a session's state is there.
        self.ways = [way for way, wanted in self.every_way() if wanted]
        self.ways += [self.mid_game, self.web_mid_game] * 2

    def every_way(self):
        return [
            (self.gone_at_once, True),
            (self.bad_proxy_header, self.proxy),
            (self.untrusted_proxy_header, True),
            (self.at_the_challenge, self.bits),
            (self.bad_stamp, self.bits),
            (self.right_after_the_stamp, self.bits),
            (self.mid_game, True),
            (self.mid_request_head, True),
            (self.bad_request, True),
            (self.kept_alive, True),
            (self.mid_handshake, True),
            (self.bad_forwarded_header, self.proxy),
            (self.web_at_the_challenge, self.bits),
            (self.web_bad_stamp, self.bits),
            (self.web_right_after_the_stamp, self.bits),
            (self.web_mid_game, True),
            (self.at_the_metrics_door, True),
        ]

    # Ways in, each as far as a player who means well gets.

    def connect(self, port, source, tiny=False):
        with self.lock:
            self.sources[source] += 1
        sock = socket.socket()
        if hasattr(self.mine, "socks"):
            self.mine.socks.append(sock)
        if tiny:  # before the connection, so that the window is small from the start
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
        sock.settimeout(WITHIN)
        sock.bind((source, 0))
        sock.connect(("127.0.0.1", port))
        return sock

    def stamp(self, challenge):
        if b" -mb" not in challenge:
            raise TurnedAway(challenge)
        stamp = stamp_for(challenge)
        with self.lock:
            self.spent.append(stamp)
        return stamp

    def terminal_player(self, rng, tiny=False, prove=True):
        """Past the PROXY header, if it came through the proxy, and past
        the proof of work, if prove."""
        if self.proxy and rng.random() < 0.4:
            sock = self.connect(self.terminal, TRUSTED, tiny)
            header = rng.choice((proxy_v1, proxy_v2))(rng.choice(NAMED), rng.randrange(1024, 65536))
            sock.sendall(header)
        else:
            sock = self.connect(self.terminal, rng.choice(SOURCES), tiny)
        if self.bits and prove:
            challenge = challenge_of(sock)
            sock.sendall(self.stamp(challenge) + b"\n")
        return sock

    def upgrade(self, sock, extra=()):
        key = base64.b64encode(os.urandom(16)).decode()
        lines = ["GET / HTTP/1.1", f"Host: 127.0.0.1:{self.server.port}", "Upgrade: websocket",
                 "Connection: Upgrade", f"Sec-WebSocket-Key: {key}", "Sec-WebSocket-Version: 13", *extra]
        sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = sock.recv(1)
            if not chunk:
                break
            head += chunk
        return head.split(b"\r\n", 1)[0]

    def web_player(self, rng, tiny=False, prove=True):
        """An open WebSocket, past the proof of work if prove; None when
        the door turned it away."""
        source, extra = rng.choice(SOURCES), []
        if self.proxy and rng.random() < 0.4:
            source, extra = TRUSTED, [f"X-Forwarded-For: {rng.choice(NAMED)}"]
        sock = self.connect(self.server.port, source, tiny)
        if b" 101 " not in self.upgrade(sock, extra):
            sock.close()
            return None
        if self.bits and prove:
            got = wsclient.read_frame(sock)
            if not got or got[0] != wsclient.TEXT:
                sock.close()
                return None
            sock.sendall(wsclient.frame(wsclient.TEXT, self.stamp(got[1]) + b"\n"))
        return sock

    # At the terminal door.

    def gone_at_once(self, rng):
        sock = self.connect(rng.choice((self.terminal, self.server.port)), rng.choice(SOURCES))
        reset(sock) if rng.random() < 0.5 else sock.close()

    def bad_proxy_header(self, rng):
        sock = self.connect(self.terminal, TRUSTED)
        header = rng.choice(BAD_PROXY_HEADERS + [proxy_v1("198.51.100.7", 4000), proxy_v2("198.51.100.8", 4000)])
        how = rng.choice(("whole", "cut short", "trickled", "nothing"))
        if how == "whole":
            sock.sendall(header)
            read_to_end(sock, WITHIN)
        elif how == "cut short":
            sock.sendall(header[:rng.randrange(1, len(header))])
        elif how == "trickled":  # slower than the header's deadline
            for byte in header[:12]:
                sock.sendall(bytes([byte]))
                time.sleep(0.6)
        else:
            hold(rng, 6)
        leave(sock, rng)

    def untrusted_proxy_header(self, rng):
        sock = self.connect(self.terminal, rng.choice(SOURCES))
        sock.sendall(rng.choice((proxy_v1, proxy_v2))("198.51.100.9", 4000) + b"0\n")
        recv_some(sock, rng)
        leave(sock, rng)

    def at_the_challenge(self, rng):
        sock = self.terminal_player(rng, prove=False)
        if rng.random() < 0.5:
            recv_some(sock, rng)
        hold(rng, 3)
        leave(sock, rng)

    def bad_stamp(self, rng):
        sock = self.terminal_player(rng, prove=False)
        challenge = challenge_of(sock)
        resource = re.search(rb"(hexbrawl-[0-9a-f]{16})", challenge)
        day = time.strftime("%y%m%d", time.gmtime()).encode()
        with self.lock:
            spent = rng.choice(self.spent) if self.spent else b"1:8:991231:hexbrawl-0::x:0"
        stamp = rng.choice([
            b"hello", os.urandom(40).replace(b"\n", b"."), b"1" * 300, spent,
            b"1:8:" + day + b":" + (resource.group(1) if resource else b"x") + b"::claimed:0",
            HEALTHCHECK_MODULE.mint(2, resource.group(1).decode()) if resource else b"",
        ])
        if rng.random() < 0.3:  # a byte at a time
            for byte in stamp[:40]:
                sock.sendall(bytes([byte]))
                time.sleep(0.05)
            sock.sendall(stamp[40:] + b"\n")
        else:
            sock.sendall(stamp + b"\n")
        if rng.random() < 0.5:
            read_to_end(sock, WITHIN)
        leave(sock, rng)

    def right_after_the_stamp(self, rng):
        sock = self.terminal_player(rng)
        if rng.random() < 0.5:
            sock.sendall(b"4\n" * rng.randrange(1, 100))  # the game's answers in the stamp's wake
        reset(sock) if rng.random() < 0.5 else sock.close()

    def mid_game(self, rng):
        how = rng.choice(("reset while it writes", "half-close", "stop reading", "trickle", "garbage",
                          "a line without end", "a bad answer, the last line unread", "play, then vanish"))
        sock = self.terminal_player(rng, tiny=how == "stop reading")
        if how == "stop reading":
            for _ in range(rng.randrange(1, 6)):
                sock.sendall(b"4\n")  # the Arch-Mage's page, again and again, never read
                hold(rng, 1)
            hold(rng, 5)
            reset(sock) if rng.random() < 0.5 else sock.close()
            return
        recv_some(sock, rng)
        if how == "reset while it writes":
            hold(rng, 3)
            reset(sock)
            return
        if how == "half-close":
            sock.shutdown(socket.SHUT_WR)
            if rng.random() < 0.5:
                read_to_end(sock, WITHIN)
        elif how == "trickle":
            for byte in b"4\n1\n"[:rng.randrange(1, 5)]:
                sock.sendall(bytes([byte]))
                time.sleep(rng.uniform(0.2, 1.5))
        elif how == "garbage":
            sock.sendall(os.urandom(rng.randrange(1, 5000)))
        elif how == "a line without end":
            sock.sendall(b"1" * rng.randrange(4096, 1 << 20))
        elif how == "a bad answer, the last line unread":
            sock.sendall(b"x\n")
            hold(rng, 4)
        else:
            for answer in (b"4\n", b"1\n", b"2\n")[:rng.randrange(1, 4)]:
                sock.sendall(answer)
                recv_some(sock, rng)
        leave(sock, rng)

    # At the web door.

    def mid_request_head(self, rng):
        sock = self.connect(self.server.port, rng.choice(SOURCES))
        head = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        cut = rng.randrange(1, len(head))
        if rng.random() < 0.3:  # slower than the door's deadline, or nearly
            for byte in head[:rng.randrange(1, 24)]:
                sock.sendall(bytes([byte]))
                time.sleep(0.5)
        else:
            sock.sendall(head[:cut])
            hold(rng, 3)
        leave(sock, rng)

    def bad_request(self, rng):
        sock = self.connect(self.server.port, rng.choice(SOURCES))
        sock.sendall(rng.choice([
            b"GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"a" * 9000 + b"\r\n\r\n",
            b"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
            b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nffffffff\r\n",
            b"NOT HTTP AT ALL\r\n\r\n",
            os.urandom(rng.randrange(1, 20000)),
            b"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            b"Sec-WebSocket-Version: 8\r\nSec-WebSocket-Key: nope\r\n\r\n",
            b"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nOrigin: http://evil.example\r\n"
            b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
        ]))
        if rng.random() < 0.5:
            read_to_end(sock, WITHIN)
        leave(sock, rng)

    def kept_alive(self, rng):
        tiny = rng.random() < 0.5
        sock = self.connect(self.server.port, rng.choice(SOURCES), tiny)
        if tiny:  # many pages asked for, none read
            sock.sendall(b"GET /vendor/xterm.js HTTP/1.1\r\nHost: x\r\n\r\n" * rng.randrange(1, 20))
            hold(rng, 8)
        else:
            sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            recv_some(sock, rng)
            hold(rng, 7)
        leave(sock, rng)

    def mid_handshake(self, rng):
        sock = self.connect(self.server.port, rng.choice(SOURCES))
        key = base64.b64encode(os.urandom(16))
        request = (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " + key + b"\r\n\r\n")
        sock.sendall(request)  # and gone before the answer, or just after it
        if rng.random() < 0.5:
            recv_some(sock, rng)
        reset(sock) if rng.random() < 0.5 else sock.close()

    def bad_forwarded_header(self, rng):
        sock = self.connect(self.server.port, TRUSTED)
        # The server reads X-Forwarded-For alone: a bad one is refused,
        # whatever else comes with it.
        noise = os.urandom(30).replace(b"\n", b"")
        header = rng.choice((b"X-Forwarded-For: [::1", b"X-Forwarded-For: 198.51.100.300",
                             b"X-Forwarded-For: " + b"1." * 3000, b"X-Forwarded-For: " + noise,
                             b"Forwarded: " + noise + b"\r\nX-Forwarded-For: 198.51.100.7, _hidden"))
        sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n" + header + b"\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
        if rng.random() < 0.5:
            read_to_end(sock, WITHIN)
        leave(sock, rng)

    def web_at_the_challenge(self, rng):
        sock = self.web_player(rng, prove=False)
        if sock:
            if rng.random() < 0.5:
                wsclient.read_frame(sock)
            hold(rng, 3)
            leave(sock, rng)

    def web_bad_stamp(self, rng):
        sock = self.web_player(rng, prove=False)
        if not sock:
            return
        wsclient.read_frame(sock)
        with self.lock:
            spent = rng.choice(self.spent) if self.spent else b"1:8:991231:hexbrawl-0::x:0"
        sock.sendall(rng.choice([
            wsclient.frame(wsclient.TEXT, b"1:8:991231:nope::x:0\n"),
            wsclient.frame(wsclient.TEXT, spent + b"\n"),
            wsclient.frame(wsclient.BINARY, b"1" * 4000),  # no line at all
            wsclient.frame(wsclient.TEXT, b"1:8:", final=False) + frame(wsclient.PING, b"") +
            wsclient.frame(wsclient.CONTINUATION, b"garbage\n"),
            rng.choice(GARBAGE_FRAMES),
        ]))
        if rng.random() < 0.5:
            read_words(sock)  # and the close never answered
        leave(sock, rng)

    def web_right_after_the_stamp(self, rng):
        sock = self.web_player(rng)
        if sock:
            reset(sock) if rng.random() < 0.5 else sock.close()

    def web_mid_game(self, rng):
        how = rng.choice(("close mid-frame", "a huge frame", "garbage frames", "the close never answered",
                          "its own close, then more", "stop reading", "half-close", "reset mid-write", "trickle"))
        sock = self.web_player(rng, tiny=how == "stop reading")
        if not sock:
            return
        if how == "stop reading":
            for _ in range(rng.randrange(1, 40)):  # pings answered into a window that never opens
                sock.sendall(wsclient.frame(wsclient.PING, os.urandom(125)) + wsclient.frame(wsclient.TEXT, b"4\n"))
            hold(rng, 6)
            reset(sock) if rng.random() < 0.5 else sock.close()
            return
        if rng.random() < 0.7:
            wsclient.read_frame(sock)
        if how == "close mid-frame":
            whole = wsclient.frame(wsclient.BINARY, b"4\n" * rng.randrange(1, 1000))
            sock.sendall(whole[:rng.randrange(1, len(whole))])
            hold(rng, 2)
        elif how == "a huge frame":
            if rng.random() < 0.5:
                sock.sendall(declared(wsclient.BINARY, rng.choice((1 << 62, 1 << 32, 4097))) + b"1" * 1000)
            else:
                sock.sendall(wsclient.frame(wsclient.BINARY, b"1" * rng.choice((4097, 65536, 2 << 20))))
            if rng.random() < 0.5:
                read_words(sock)
        elif how == "garbage frames":
            sock.sendall(b"".join(rng.sample(GARBAGE_FRAMES, rng.randrange(1, 4))))
            if rng.random() < 0.5:
                read_words(sock)
        elif how == "the close never answered":
            sock.sendall(wsclient.frame(wsclient.TEXT, b"x\n"))  # an answer it cannot take
            read_words(sock)
            hold(rng, 5)
        elif how == "its own close, then more":
            sock.sendall(wsclient.frame(wsclient.CLOSE, struct.pack("!H", 1000)) + wsclient.frame(wsclient.TEXT, b"4\n"))
            hold(rng, 2)
        elif how == "half-close":
            sock.shutdown(socket.SHUT_WR)
            if rng.random() < 0.5:
                read_words(sock)
        elif how == "reset mid-write":
            whole = wsclient.frame(wsclient.BINARY, b"1" * 4000)
            for at in range(0, rng.randrange(1, len(whole)), 97):
                sock.sendall(whole[at:at + 97])
            reset(sock)
            return
        else:
            for piece in (b"4", b"\n", b"1", b"\n")[:rng.randrange(1, 5)]:
                sock.sendall(wsclient.frame(wsclient.TEXT, piece))
                time.sleep(rng.uniform(0.2, 1.5))
        leave(sock, rng)

    # At /metrics, which no player should reach and a hostile one may.

    def at_the_metrics_door(self, rng):
        sock = self.connect(self.server.metrics, rng.choice(SOURCES))
        sock.sendall(rng.choice([b"", b"GET /metrics HTTP/1.1\r\nHost: x\r\n", os.urandom(rng.randrange(1, 9000)),
                                 b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"a" * 5000 + b"\r\n\r\n",
                                 b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n" * 3]))
        if rng.random() < 0.5:
            recv_some(sock, rng)
        hold(rng, 4)
        leave(sock, rng)

    def run(self, rng, waves, per_wave, apart):
        """waves of per_wave connections, apart seconds from each other,
        each connection starting within half a second of its wave. Returns each
        way's count and the test's own faults."""
        plan = [(wave * apart + rng.uniform(0, 0.5), rng.choice(self.ways), random.Random(rng.getrandbits(64)))
                for wave in range(waves) for _ in range(per_wave)]
        started = time.monotonic()

        def misbehave(step):
            at, way, own = step
            time.sleep(max(0.0, started + at - time.monotonic()))
            self.mine.socks = []
            with self.lock:
                self.open += 1
                self.most = max(self.most, self.open)
            try:
                way(own)
            except OSError:
                pass  # what misbehaving costs
            finally:
                for sock in self.mine.socks:
                    sock.close()
                with self.lock:
                    self.open -= 1

        results = run_all(misbehave, plan)
        faults = [(way.__name__, result) for (_, way, _), result in zip(plan, results) if result is not None]
        return collections.Counter(way.__name__ for _, way, _ in plan), faults


def open_descriptors(pid):
    """The server's open descriptors, by kind (socket, pipe, anon_inode:...)."""
    kinds = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            kinds.append(re.sub(r":\[\d+\]$|\[\w+\]$", "", os.readlink(f"/proc/{pid}/fd/{fd}")))
        except OSError:
            pass
    return collections.Counter(kinds)


def scrape(port):
    with socket.create_connection(("127.0.0.1", port), timeout=WITHIN) as sock:
        sock.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
        body = read_to_end(sock, WITHIN).partition(b"\r\n\r\n")[2].decode()
    return {name: float(value) for name, value in re.findall(r"^(\S+) (\S+)$", body, re.M)}


def unmatched(log):
    """Sessions started and never ended, and ended and never started."""
    starts = collections.Counter(re.findall(r"\]: start (\S+ port \d+)\n", log))
    ends = collections.Counter(re.findall(r"\]: end (\S+ port \d+) after ", log))
    return starts - ends, ends - starts


class Stress(Hosting):
    """A storm of misbehaving players against one server with the web and
    terminal doors: without proof of work behind a trusted proxy, with it,
    and stopped in the middle of one."""

    def setUp(self):
        print(f"\nseed {SEED} (HEXBRAWL_STRESS_SEED={SEED} draws this storm again)", flush=True)
        self.rng = random.Random(f"{SEED} {self.id()}")

    def start(self, *options):
        terminal, metrics = free_port(), free_port()
        server = self.serve("hexbrawl", "--web", "--tcp-port", str(terminal), "--metrics", f"127.0.0.1:{metrics}",
                            "--max-sessions", "96", "--idle", "6", "--grace", "3", *options)
        self.assertTrue(wait_until(lambda: "metrics at" in server.read_log(), 10), server.read_log())
        server.terminal, server.metrics = terminal, metrics
        return server

    def polite(self, storm, source):
        """Players who wait for the game and answer it, two at each door
        from one address: each gets a game and reaches the menu."""
        def terminal(_):
            with storm.connect(storm.terminal, source) as sock:
                if storm.bits:
                    sock.sendall(stamp_for(challenge_of(sock)) + b"\n")
                return read_until(sock, ACTION, 60)

        def web(_):
            with storm.connect(storm.server.port, source) as sock:
                self.assertIn(b" 101 ", storm.upgrade(sock))
                if storm.bits:
                    opcode, challenge = wsclient.read_frame(sock)
                    sock.sendall(wsclient.frame(wsclient.TEXT, stamp_for(challenge) + b"\n"))
                sock.settimeout(60)
                return wsclient.read_until(sock, ACTION)

        for seen in run_all(lambda way: way(None), [terminal, terminal, web, web]):
            self.assertNotIsInstance(seen, Exception)
            self.assertRegex(seen, INTRO)
            self.assertTrue(seen.endswith(ACTION), seen[-200:])

    def weather(self, server, storm, waves=3, per_wave=300):
        pid = server.process.pid
        kinds = open_descriptors(pid)
        before = sum(kinds.values())
        started = time.monotonic()
        counts, faults = storm.run(self.rng, waves, per_wave, apart=8)
        stormed = time.monotonic() - started
        self.assertEqual(faults, [])
        self.assertIsNone(server.process.poll(), server.read_log()[-3000:])
        log = lambda: server.read_log()[-3000:]  # noqa: E731
        self.assertTrue(wait_until(lambda: scrape(server.metrics)["hexbrawl_sessions_active"] == 0, 60), log())
        self.assertTrue(wait_until(lambda: not descendants(pid), 30), descendants(pid))
        self.assertTrue(wait_until(lambda: sum(open_descriptors(pid).values()) == before, 30),
                        (kinds, open_descriptors(pid)))
        self.assertEqual(unmatched(server.read_log()), (collections.Counter(), collections.Counter()))
        # The address that misbehaved most has all its places back: its
        # games, and every place at the web door (2 x 4 + 8 for the default
        # --per-address).
        busiest = max(SOURCES, key=lambda source: storm.sources[source])
        self.polite(storm, busiest)
        held = [storm.connect(server.port, busiest) for _ in range(16)]
        self.addCleanup(lambda: [sock.close() for sock in held])
        for sock in held:
            sock.sendall(b"GET /hexbrawl.css HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual({read_until(sock, b"\r\n").split(b"\r\n")[0] for sock in held}, {b"HTTP/1.1 200 OK"})
        print(f"{sum(counts.values())} connections in {stormed:.0f} s, at most {storm.most} at once, "
              f"{len(server.ends())} games; "
              + ", ".join(f"{way} {count}" for way, count in sorted(counts.items())), flush=True)
        for counted in ("hexbrawl_sessions_ended_total", "hexbrawl_refusals_total"):
            figures = [(re.search(r'reason="(\w+)"', name).group(1), value)
                       for name, value in scrape(server.metrics).items() if name.startswith(counted + "{") and value]
            print(counted + ": " + ", ".join(f"{reason} {value:.0f}" for reason, value in figures), flush=True)

    def test_a_storm_without_proof_of_work_behind_a_trusted_proxy(self):
        server = self.start("--proxy-from", TRUSTED)
        self.weather(server, Storm(server, proxy=True))

    def test_a_storm_at_the_proof_of_work(self):
        server = self.start("--pow", "8")
        self.weather(server, Storm(server, bits=8))

    def test_sigterm_in_the_middle_of_a_storm_ends_every_game_and_exits_cleanly(self):
        server = self.start("--pow", "8", "--proxy-from", TRUSTED)
        storm = Storm(server, bits=8, proxy=True)
        outcome = {}
        crowd = threading.Thread(target=lambda: outcome.update(zip(("counts", "faults"),
                                                                   storm.run(self.rng, 2, 100, apart=2))))
        crowd.start()
        self.assertTrue(wait_until(lambda: len(server.games()) >= 10, 20), server.read_log()[-3000:])
        games = server.games()
        server.stop()  # asserts it exits 0, its sanitizers silent
        crowd.join()
        self.assertEqual(outcome["faults"], [])
        self.assertTrue(wait_until(lambda: not any(alive(pid) for pid in games), 10))


if __name__ == "__main__":
    unittest.main()
