#!/usr/bin/env python3
"""Measures hexbrawl-serve beside two floors and prints the tables quoted in
docs/figures.md: the floor (bench/floor.cpp execing the game for each
connection), the jailed floor (the same, execing bubblewrap around the game
with the server's namespaces), hexbrawl-serve in each of its jails
(namespaces, the default; bubblewrap; none), and with --web.

For each: the first byte of 100 connections one after another, and the CPU
time of the server and everything below it per connection, meanwhile (a
cpuacct cgroup holds the lot, so games the kernel reaps count too); 1000
players connecting at once from 1000 addresses, first line; medians of five
rounds of those. Then memory per session, PSS of the server and everything
below it, and processes per session, while the third of three waves of 200
players waits at the menu; the server's CPU and wake-ups over 10 s with those
200 players idle. Then 2000 idle sessions held by one server.

Run as root (it reads every process's memory, and makes the cgroups):
bench/run serve.
"""

import asyncio
import base64
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from serving import descendants, pss_kib  # noqa: E402  (the hosting tests' own)

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
GAME = os.path.join(BUILD, "hexbrawl")
FLOOR = os.path.join(BUILD, "bench", "floor-server")
SERVE = os.path.join(BUILD, "hexbrawl-serve")
FLAG = "FLAG{benchmarked-beside-the-floor}"
ACTION = b"Choose your action: "
WAVE = 200
ROUNDS = 5
CPUACCT = "/sys/fs/cgroup/cpuacct"


def cpu_and_wakeups(pid):
    with open(f"/proc/{pid}/stat") as file:
        fields = file.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    cpu = (int(fields[11]) + int(fields[12])) / ticks
    with open(f"/proc/{pid}/status") as file:
        status = file.read()
    switches = sum(int(n) for n in re.findall(r"^(?:non)?voluntary_ctxt_switches:\s+(\d+)", status, re.M))
    return cpu, switches


class Group:
    """A cpuacct cgroup of the server and all it starts, for their CPU time,
    exited processes included; None where there is no cpuacct."""

    def __init__(self, name):
        self.path = os.path.join(CPUACCT, f"hexbrawl-bench-{os.getpid()}-{name}")
        os.mkdir(self.path)

    @staticmethod
    def make(name):
        return Group(name) if os.path.isdir(CPUACCT) else None

    def join(self, pid):
        with open(os.path.join(self.path, "cgroup.procs"), "w") as procs:
            procs.write(str(pid))

    def cpu(self):
        with open(os.path.join(self.path, "cpuacct.usage")) as usage:
            return int(usage.read()) / 1e9

    def remove(self):
        try:
            os.rmdir(self.path)
        except OSError:
            pass


class Target:
    def __init__(self, name, argv, web=False):
        self.name, self.argv, self.web = name, argv, web
        self.process = None
        self.group = None

    def start(self, work, port):
        self.port = port
        argv = [word.replace("{port}", str(port)) for word in self.argv]
        self.process = subprocess.Popen(argv, cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        self.group = Group.make(re.sub(r"\W+", "-", self.name).strip("-"))
        if self.group:
            self.group.join(self.process.pid)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        self.settle()

    def settle(self, within=60):
        """Waits until no session is left below the server."""
        deadline = time.monotonic() + within
        while descendants(self.process.pid) and time.monotonic() < deadline:
            time.sleep(0.1)

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        if self.group:
            self.group.remove()


async def open_game(port, web, source):
    """Connects as a player; returns (reader, writer, when the connection
    began)."""
    began = time.monotonic()
    reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0))
    if web:
        key = base64.b64encode(os.urandom(16)).decode()
        writer.write((f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                      f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n")
                     .encode())
        await reader.readuntil(b"\r\n\r\n")
    return reader, writer, began


async def receive(reader, web):
    """The game's next bytes: a frame's payload under --web."""
    if not web:
        data = await reader.read(4096)
        if not data:
            raise EOFError
        return data
    first, second = await reader.readexactly(2)
    length = second & 0x7F
    if length == 126:
        length = struct.unpack("!H", await reader.readexactly(2))[0]
    elif length == 127:
        length = struct.unpack("!Q", await reader.readexactly(8))[0]
    payload = await reader.readexactly(length)
    if first & 0x0F == 8:
        raise EOFError
    return payload


async def read_until(reader, web, ending):
    seen = b""
    while ending not in seen:
        seen += await receive(reader, web)
    return seen


def source(index):
    return f"127.3.{index // 250}.{index % 250 + 1}"


async def first_bytes(target, count=100):
    """The median first byte of count connections one after another, and the
    CPU time of the whole tree per connection, until every game is gone."""
    cpu = target.group.cpu() if target.group else 0
    times = []
    for _ in range(count):
        reader, writer, began = await open_game(target.port, target.web, "127.0.0.1")
        await receive(reader, target.web)
        times.append(time.monotonic() - began)
        writer.close()
        await asyncio.sleep(0.01)
    target.settle()
    spent = (target.group.cpu() - cpu) / count if target.group else float("nan")
    return statistics.median(times), spent


async def burst(target, count=1000):
    async def one(index):
        reader, writer, began = await open_game(target.port, target.web, source(index))
        try:
            await read_until(reader, target.web, b"\n")
            return time.monotonic() - began
        finally:
            writer.close()

    results = await asyncio.gather(*(one(index) for index in range(count)), return_exceptions=True)
    times = sorted(result for result in results if isinstance(result, float))
    return times, count - len(times)


async def hold(target, count, offset=0):
    """count players, each waiting at the menu; returns their writers."""
    async def one(index):
        reader, writer, _ = await open_game(target.port, target.web, source(offset + index))
        await read_until(reader, target.web, ACTION)
        return writer

    results = await asyncio.gather(*(one(index) for index in range(count)), return_exceptions=True)
    return [result for result in results if not isinstance(result, BaseException)]


def release(writers):
    for writer in writers:
        writer.close()


async def measure(target):
    firsts, cpus, medians, most, unanswered = [], [], [], [], []
    for _ in range(ROUNDS):
        first, cpu = await first_bytes(target)
        firsts.append(first)
        cpus.append(cpu)
        times, failed = await burst(target)
        medians.append(statistics.median(times) if times else float("nan"))
        most.append(times[-1] if times else float("nan"))
        unanswered.append(failed)
        target.settle()
    figures = {"first byte": statistics.median(firsts), "cpu": statistics.median(cpus),
               "burst": (statistics.median(medians), statistics.median(most), max(unanswered))}
    alone = pss_kib([target.process.pid])
    for wave in range(3):
        writers = await hold(target, WAVE)
        if wave < 2:
            release(writers)
            await asyncio.sleep(0.5)
            target.settle()
    below = descendants(target.process.pid)
    figures["held"] = len(writers)
    figures["pss"] = (pss_kib([target.process.pid, *below]) - alone) / max(1, len(writers))
    figures["processes"] = len(below) / max(1, len(writers))
    before = cpu_and_wakeups(target.process.pid)
    await asyncio.sleep(10)
    after = cpu_and_wakeups(target.process.pid)
    figures["idle cpu"] = (after[0] - before[0]) / 10 * 1000
    figures["idle wakeups"] = (after[1] - before[1]) / 10
    release(writers)
    await asyncio.sleep(0.5)
    target.settle()
    return figures


async def capacity(target, count=2000):
    began = time.monotonic()
    writers = await hold(target, count)
    held = len(writers)
    elapsed = time.monotonic() - began
    processes = len(descendants(target.process.pid))
    release(writers)
    await asyncio.sleep(0.5)
    target.settle(120)
    return held, elapsed, processes


def main():
    if os.geteuid() != 0:
        sys.exit("bench/serve.py: run as root, to read the memory of every game")
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    work = tempfile.mkdtemp(prefix="hexbrawl-bench-serve-")
    os.chmod(work, 0o755)
    flag = os.path.join(work, "flag.txt")
    with open(flag, "w") as file:
        file.write(FLAG + "\n")
    os.chmod(flag, 0o644)
    bwrap = shutil.which("bwrap")
    # --drain 0: a round's stop ends its games at once, as the floor's does.
    served = [SERVE, "--port", "{port}", "--flag", flag, "--program", GAME, "--max-sessions", "2000",
              "--per-address", "2000", "--drain", "0", "--log", os.path.join(work, "serve.log")]
    targets = [
        Target("floor", [FLOOR, "{port}", GAME]),
        Target("jailed floor", [FLOOR, "{port}", bwrap, "--unshare-user", "--unshare-pid", "--unshare-net",
                                "--unshare-ipc", "--unshare-uts", "--unshare-cgroup-try", "--uid", "65534",
                                "--gid", "65534", "--die-with-parent", "--new-session", "--clearenv",
                                "--ro-bind", GAME, "/game", "--ro-bind", flag, "/play/flag.txt", "--chdir",
                                "/play", "--remount-ro", "/", "--", "/game"]),
        Target("hexbrawl-serve", served),
        Target("--jail bubblewrap", [*served, "--jail", "bubblewrap"]),
        Target("--jail none", [*served, "--jail", "none"]),
        Target("--web", [*served, "--web"], web=True),
        Target("--web --jail none", [*served, "--web", "--jail", "none"], web=True),
    ]
    results = {}
    for index, target in enumerate(targets):
        target.start(work, 47100 + index)
        try:
            results[target.name] = asyncio.run(measure(target))
        finally:
            target.stop()
        print(f"measured {target.name}", file=sys.stderr, flush=True)

    names = [target.name for target in targets]
    rows = [
        ("first byte, 100 connections one after another (median, ms)",
         lambda f: f"{f['first byte'] * 1000:.2f}"),
        ("CPU per connection, server and all below it (ms)", lambda f: f"{f['cpu'] * 1000:.2f}"),
        ("1000 connecting at once, first line (median, ms)", lambda f: f"{f['burst'][0] * 1000:.1f}"),
        ("1000 connecting at once, first line (at most, ms)", lambda f: f"{f['burst'][1] * 1000:.1f}"),
        ("1000 connecting at once, not answered", lambda f: str(f["burst"][2])),
        (f"memory per session, PSS, third wave of {WAVE} (KiB)", lambda f: f"{f['pss']:.0f}"),
        ("processes per session", lambda f: f"{f['processes']:.2f}"),
        (f"server CPU with {WAVE} idle sessions (ms a second)", lambda f: f"{f['idle cpu']:.2f}"),
        (f"server wake-ups with {WAVE} idle sessions (a second)", lambda f: f"{f['idle wakeups']:.1f}"),
    ]
    width = max(len(label) for label, _ in rows)
    print(f"| {'':{width}} | " + " | ".join(names) + " |")
    print(f"|{'-' * (width + 2)}|" + "|".join("-" * (len(name) + 2) for name in names) + "|")
    for label, cell in rows:
        print(f"| {label:{width}} | " + " | ".join(f"{cell(results[name]):>{len(name)}}" for name in names) + " |")

    ratios(results)

    jailed = Target("hexbrawl-serve", served)
    jailed.start(work, 47199)
    try:
        held, elapsed, processes = asyncio.run(capacity(jailed))
    finally:
        jailed.stop()
    print(f"\ncapacity: hexbrawl-serve --max-sessions 2000 held {held} of 2000 idle sessions at the menu "
          f"({processes} processes below it), all there {elapsed:.1f} s after they began to connect")
    shutil.rmtree(work, ignore_errors=True)
    proof()


def ratios(results):
    """The figures as ratios to the floor of the same run, beside those
    measured once of nsjail in listen mode with kCTF's configuration (nsjail
    is not in Debian, so it is quoted, not run)."""
    floor = results["floor"]
    figures = [
        ("first byte, one after another", "first byte", "4.7x"),
        ("CPU per connection, whole tree", "cpu", "4.2x"),
        ("memory per idle session (PSS)", "pss", "1.0x"),
        ("1000 at once, median first line", "burst", "131x"),
        ("processes per game", "processes", "1"),
    ]
    names = ["hexbrawl-serve", "--jail bubblewrap", "--jail none", "jailed floor"]

    def value(result, key):
        return result[key][0] if key == "burst" else result[key]

    width = max(len(label) for label, _, _ in figures)
    print(f"\n| {'ratio to the floor':{width}} | nsjail -Ml (quoted) | " + " | ".join(names) + " |")
    print(f"|{'-' * (width + 2)}|---------------------|" + "|".join("-" * (len(name) + 2) for name in names) + "|")
    for label, key, nsjail in figures:
        cells = []
        for name in names:
            cell = f"{value(results[name], key):.2f}" if key == "processes" else \
                f"{value(results[name], key) / value(floor, key):.2f}x"
            cells.append(f"{cell:>{len(name)}}")
        print(f"| {label:{width}} | {nsjail:>19} | " + " | ".join(cells) + " |")


def proof(bits=20, runs=21):
    """What --pow costs: hashcash making a stamp, and the server checking one."""
    if shutil.which("hashcash") is None:
        print("\nproof of work: hashcash is not installed")
        return
    times = []
    for _ in range(runs):
        resource = "hexbrawl-" + os.urandom(8).hex()
        began = time.monotonic()
        subprocess.run(["hashcash", f"-mb{bits}", resource], capture_output=True, check=True)
        times.append(time.monotonic() - began)
    times.sort()
    print(f"\nproof of work at {bits} bits: hashcash makes a stamp in {statistics.median(times) * 1000:.0f} ms "
          f"median of {runs} ({times[0] * 1000:.0f} to {times[-1] * 1000:.0f} ms)")
    checked = subprocess.run([os.path.join(BUILD, "bench", "stamp-bench")], capture_output=True, text=True)
    print(checked.stdout.strip() or checked.stderr.strip())


if __name__ == "__main__":
    main()
