#!/usr/bin/env python3
"""How many idle sessions one hexbrawl-serve holds under a host's limits of
20,000 descriptors a process: 9,000 players, each waiting at the game's
menu, with --max-sessions 9000. Prints how many were held, the server's
descriptors (in all and a session), the processes below it, memory a
session (PSS of the server and everything below it, less the server's
own before), and the time from the first connection until every player
had the menu; beside the floor (bench/floor.cpp, a fork and an exec for
each connection) holding as many, whose time and memory are the ratios'
base. Then what --record adds a session, with 1,000 players.

Run as root (it reads every process's memory): bench/run capacity. Every
player and server is gone when it ends.
"""

import asyncio
import os
import resource
import shutil
import signal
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
FLAG = "FLAG{held-by-the-thousand}"
ACTION = b"Choose your action: "
FILES = 20000
PLAYERS = 9000
RECORDED = 1000
CONNECTING = 256  # players connecting at once, under the server's backlog


def source(index):
    return f"127.4.{index // 250}.{index % 250 + 1}"


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def limit_files():
    resource.setrlimit(resource.RLIMIT_NOFILE, (FILES, FILES))


class Served:
    """A server (or the floor) on a port of its own, under the host's limit."""

    def __init__(self, argv, work):
        self.errors = os.path.join(work, "errors")
        with open(self.errors, "wb") as errors:
            self.process = subprocess.Popen(argv, cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                            stderr=errors, preexec_fn=limit_files)
        self.pid = self.process.pid

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        # The floor never waits for its games: they go with their players.
        deadline = time.monotonic() + 60
        while descendants(self.pid) and time.monotonic() < deadline:
            time.sleep(0.2)


async def wait_listening(port, served):
    for _ in range(200):
        if served.process.poll() is not None:
            with open(served.errors) as errors:
                sys.exit("bench/capacity.py: the server ended: " + errors.read())
        try:
            _, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=("127.0.0.1", 0))
            writer.close()
            return
        except OSError:
            await asyncio.sleep(0.05)
    sys.exit("bench/capacity.py: the server never listened")


async def hold(port, count):
    """count players at the menu; their writers, and the seconds until the
    last had it."""
    gate = asyncio.Semaphore(CONNECTING)
    began = time.monotonic()

    async def one(index):
        async with gate:
            reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=(source(index), 0))
        seen = b""
        while ACTION not in seen:
            data = await reader.read(4096)
            if not data:
                writer.close()
                raise EOFError(seen[-200:])
            seen += data
        return writer

    results = await asyncio.gather(*(one(index) for index in range(count)), return_exceptions=True)
    elapsed = time.monotonic() - began
    writers = [result for result in results if not isinstance(result, BaseException)]
    failures = [result for result in results if isinstance(result, BaseException)]
    if failures:
        print(f"  {len(failures)} not held, the first: {failures[0]!r}", file=sys.stderr)
    return writers, elapsed


async def measure(served, port, count):
    await wait_listening(port, served)
    await asyncio.sleep(0.5)
    files = descriptors(served.pid)
    alone = pss_kib([served.pid])
    writers, elapsed = await hold(port, count)
    await asyncio.sleep(1)  # the last starters gone, the games at rest
    below = descendants(served.pid)
    figures = {
        "held": len(writers), "seconds": elapsed,
        "descriptors": descriptors(served.pid), "descriptors before": files,
        "processes": len(below),
        "pss": (pss_kib([served.pid, *below]) - alone) / max(1, len(writers)),
    }
    for writer in writers:
        writer.close()
    await asyncio.sleep(1)
    return figures


def main():
    if os.geteuid() != 0:
        sys.exit("bench/capacity.py: run as root, to read the memory of every game")
    limit_files()
    work = tempfile.mkdtemp(prefix="hexbrawl-bench-capacity-")
    os.chmod(work, 0o755)
    flag = os.path.join(work, "flag.txt")
    with open(flag, "w") as file:
        file.write(FLAG + "\n")
    recordings = os.path.join(work, "recordings")
    os.mkdir(recordings, 0o700)
    serve = [SERVE, "--flag", flag, "--program", GAME, "--per-address", str(PLAYERS), "--drain", "0",
             "--log", os.path.join(work, "serve.log")]
    runs = [
        ("floor", [FLOOR, "47301", GAME], 47301, PLAYERS),
        ("hexbrawl-serve", [*serve, "--port", "47302", "--max-sessions", str(PLAYERS)], 47302, PLAYERS),
        ("hexbrawl-serve --record", [*serve, "--port", "47303", "--max-sessions", str(RECORDED),
                                     "--record", recordings], 47303, RECORDED),
    ]
    results = {}
    try:
        for name, argv, port, count in runs:
            served = Served(argv, work)
            try:
                results[name] = asyncio.run(measure(served, port, count))
            finally:
                served.stop()
            print(f"measured {name}", file=sys.stderr, flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    floor = results["floor"]
    print(f"limit: {FILES} descriptors a process; pid_max {open('/proc/sys/kernel/pid_max').read().strip()}")
    for name, figures in results.items():
        grown = figures["descriptors"] - figures["descriptors before"]
        print(f"\n{name}: held {figures['held']} idle sessions at the menu, all there "
              f"{figures['seconds']:.1f} s after the first connected")
        print(f"  descriptors: {figures['descriptors']} ({figures['descriptors before']} before, "
              f"{grown / max(1, figures['held']):.2f} a session)")
        print(f"  processes below it: {figures['processes']} "
              f"({figures['processes'] / max(1, figures['held']):.2f} a session)")
        print(f"  memory a session, PSS: {figures['pss']:.0f} KiB "
              f"({figures['pss'] / floor['pss']:.2f}x the floor's {floor['pss']:.0f} KiB)")
        if figures["held"] == floor["held"]:
            print(f"  time to hold them all: {figures['seconds'] / floor['seconds']:.2f}x the floor's "
                  f"{floor['seconds']:.1f} s")


if __name__ == "__main__":
    main()
