"""The hosting tests' harness: one hexbrawl-serve on a free loopback port
with a folder of its own, the texts it says, and ways to read what a
connection gets. Shared by every module under tests/hosting.

Run by ctest with HEXBRAWL_BUILD (the build directory), HEXBRAWL_SOURCE (the
source tree) and HEXBRAWL_PROBE (the program that stands in for the game to
report what it could reach) in the environment. With HEXBRAWL_GAMES (another
build directory) the games and the probe come from there and only the server
from HEXBRAWL_BUILD: a server built with the sanitizers serves games built
without them, as the game's system-call filter lets only those run.

Every server is stopped with a check: one that SIGTERM stopped exits 0, and
none may leave a sanitizer's report on its standard error.
"""

import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import types
import unittest

BUILD = os.environ.get("HEXBRAWL_BUILD", "build")
SOURCE = os.environ.get("HEXBRAWL_SOURCE", ".")
sys.path.insert(0, os.path.join(SOURCE, "serve"))
from hexbrawl_screen import ACTION  # noqa: E402  (found beside the healthcheck)
from serving import (descendants, exe_name, free_port, pss_kib, read_file, reader,  # noqa: E402
                     wait_until)
import wsclient  # noqa: E402

# The healthcheck's own stamp maker, for a machine without hashcash.
HEALTHCHECK_MODULE = types.ModuleType("healthcheck")
with open(os.path.join(SOURCE, "serve", "healthcheck")) as _source:
    exec(compile(_source.read(), "healthcheck", "exec"), HEALTHCHECK_MODULE.__dict__)

GAMES = os.environ.get("HEXBRAWL_GAMES")
PROBE = os.path.join(GAMES, "tests", "hexbrawl-probe") if GAMES else \
    os.environ.get("HEXBRAWL_PROBE", os.path.join(BUILD, "tests", "hexbrawl-probe"))
SERVE = os.path.join(BUILD, "hexbrawl-serve")
# The sanitizer the server was built with ("OFF" for none): its allocator
# keeps what it frees, so the server's resident memory measures the
# sanitizer rather than the server.
SANITIZER = os.environ.get("HEXBRAWL_SANITIZE", "OFF")
SANITIZED = SANITIZER not in ("", "OFF", "0", "FALSE", "NO")
HEALTHCHECK = os.path.join(SOURCE, "serve", "healthcheck")
PROGRAMS = {name: os.path.realpath(os.path.join(GAMES or BUILD, name)) for name in ("hexbrawl", "hexbrawl-lists")}
GAME_NAMES = {"hexbrawl", "hexbrawl-lists", "game", "hexbrawl-probe"}
FLAG = "FLAG{hosted-on-loopback-only}"
INTRO = re.compile(
    rb"Welcome to Hexbrawl!\n"
    rb"You are a young mage named '(Vessa|Orvik|Tamsel|Dravy|Quennel|Ebbo)'\n"
    rb"Here's your flag: FLAG\{hoste\n"
    rb"Oh no!\nThe Arch-Mage took your flag!\nHe said you are not worthy of it,\n"
    rb"defeat him to get it back!\n"
)
FAREWELL = b"Choose your action: ========================================\nFarewell young mage, see you in the afterlife...\n"
# The server's word on each way a game ends, as the player reads it.
OVER = b"hexbrawl-serve: the game is over; thank you for playing.\n"
BAD_ANSWER = (b"\nhexbrawl-serve: the game ended on an answer it cannot take: answers are whole numbers only, "
              b"one of those offered.\n")
STOPPING = b"hexbrawl-serve: the server is stopping; goodbye.\n"
FULL = b"hexbrawl-serve: the server is full"
ADDRESS_CAP = b"hexbrawl-serve: you already play"
# What a server with --pow says first: the challenge, then the two commands
# that answer it, each on a line of its own; and the one of them a player
# without hashcash runs, as the handout and the web door give it.
POW_CHALLENGE = re.compile(rb"^hexbrawl-serve: proof of work first: send the stamp either command prints:\n"
                           rb"  hashcash -mb(\d+) (hexbrawl-[0-9a-f]{16})\n  python3 pow\.py \1 \2\n$")
POW = os.path.join(SOURCE, "handout", "pow.py")
# What a player silent at a prompt is told, with the --idle 5 the tests use.
IDLE_5 = b"\nhexbrawl-serve: nothing came from you for 5 s; goodbye.\n"
AS_ROOT = os.geteuid() == 0

# A burst opens a thousand sockets at once.
_, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 65536), hard))
threading.stack_size(256 * 1024)


def alive(pid):
    """Whether a process runs still: a zombie no one has reaped does not."""
    stat = read_file(f"/proc/{pid}/stat")
    return bool(stat) and stat.rsplit(")", 1)[1].split()[0] != "Z"


def proc_field(pid, name, file="status"):
    return re.search(rf"^{name}:\s+(.*)$", read_file(f"/proc/{pid}/{file}"), re.M).group(1)


# What AddressSanitizer, LeakSanitizer, UndefinedBehaviorSanitizer and
# ThreadSanitizer write when they find something.
SANITIZER_REPORT = re.compile(r"ERROR: (Address|Leak)Sanitizer|WARNING: ThreadSanitizer|runtime error:|"
                              r"SUMMARY: \w+Sanitizer")


def casts(folder):
    """The recordings in a folder, by name: its .cast files, and not the
    lock the server holds there."""
    return sorted(name for name in os.listdir(folder) if name.endswith(".cast"))


def sanitizer_report(errors):
    """The sanitizers' report in a server's standard error, or ""."""
    found = SANITIZER_REPORT.search(errors)
    return errors[max(0, found.start() - 200):][:6000] if found else ""


class Server:
    """One hexbrawl-serve on a free loopback port, with a TMPDIR of its own."""

    def __init__(self, program="hexbrawl", *options, flag=FLAG, port=None, env=None, binary=None):
        self.tmp = tempfile.mkdtemp(prefix="hexbrawl-hosting-")
        os.chmod(self.tmp, 0o755)
        self.flag = os.path.join(self.tmp, "flag.txt")
        with open(self.flag, "w") as file:
            file.write(flag + "\n")
        self.port = port or free_port()
        self.log = os.path.join(self.tmp, "serve.log")
        # A file, not a pipe: nothing the server writes there can block it.
        self.errors = os.path.join(self.tmp, "serve.stderr")
        self.rusage = None
        self.stopped = False
        with open(self.errors, "wb") as errors:
            self.process = subprocess.Popen(
                [binary or SERVE, "--program", PROGRAMS.get(program, program), "--flag", self.flag,
                 # A flag of a test's own is a test program's orders (the
                 # probe's, or its copies'), a word and no secret.
                 *([] if flag == FLAG else ["--allow-short-flag"]),
                 "--port", str(self.port), "--log", self.log, *options],
                env={**os.environ, "TMPDIR": self.tmp, **(env or {})},
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=errors)
        # Not by connecting: every connection starts a game. The settings'
        # line comes once the players' line has.
        if not wait_until(lambda: ": serving " in self.read_log() or self.process.poll() is not None, 10):
            self.stop()
            raise RuntimeError("the server did not start: " + self.read_log())
        if self.process.poll() is not None:
            error = read_file(self.errors) + self.read_log()
            self.stop()
            raise RuntimeError("the server did not start: " + error)

    def listening(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def connect(self, source="127.0.0.1", timeout=30):
        return socket.create_connection(("127.0.0.1", self.port), timeout=timeout, source_address=(source, 0))

    def games(self):
        """The games (or probes) this server runs now, jailed or not."""
        return [pid for pid in descendants(self.process.pid) if exe_name(pid) in GAME_NAMES]

    def read_log(self):
        return read_file(self.log)

    def ends(self):
        return re.findall(r"\]: end (\S+) port \d+ after [\d.]+ s: status (\d+), (.*)", self.read_log())

    def stop(self):
        """SIGTERM, unless it has ended already; then its folder goes.
        Raises if SIGTERM did not end it with status 0, or if its standard
        error holds a sanitizer's report."""
        if self.stopped:
            return
        self.stopped = True
        terminated = self.process.poll() is None
        if terminated:
            self.process.send_signal(signal.SIGTERM)
            deadline = time.monotonic() + 15
            while time.monotonic() < deadline:
                pid, status, rusage = os.wait4(self.process.pid, os.WNOHANG)
                if pid:
                    self.process.returncode = os.waitstatus_to_exitcode(status)
                    self.rusage = rusage
                    break
                time.sleep(0.05)
            else:
                self.process.kill()
                self.process.wait()
        errors = read_file(self.errors)
        shutil.rmtree(self.tmp, ignore_errors=True)
        if report := sanitizer_report(errors):
            raise AssertionError("the server's sanitizers reported:\n" + report)
        if terminated and self.process.returncode != 0:
            raise AssertionError(f"SIGTERM ended the server with status {self.process.returncode}: "
                                 + errors[-2000:])


def read_until(sock, ending, within=30):
    """Everything that has come once the ending has, or when the server has
    closed the connection without it."""
    stream = reader(sock, within)
    try:
        return stream.read_until(ending) + stream.seen
    except EOFError as ended:
        return ended.args[0]


def read_to_end(sock, within=30):
    """Everything until the server closes the connection."""
    return reader(sock, within).read_to_end()


def run_all(work, items):
    """Runs work(item) for every item at once; returns the results in order."""
    results = [None] * len(items)

    def run(index):
        try:
            results[index] = work(items[index])
        except Exception as error:  # reported by the test that reads it
            results[index] = error

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(items))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return results


class Hosting(unittest.TestCase):
    def serve(self, program="hexbrawl", *options, **keywords):
        server = Server(program, *options, **keywords)
        self.addCleanup(server.stop)
        return server


