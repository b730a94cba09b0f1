#!/usr/bin/env python3
"""What a SIGHUP costs the players: in each jail, a server of the test build
of the game at a path of its own gets 20 SIGHUPs, each with a new flag and
the other build installed by rename, 0.2 s apart, while a new player
connects every 10 ms. Prints how long the server took from each SIGHUP to
its reload's log line (its loop waits meanwhile), and the first byte of the
players who came meanwhile, beside those of a run without SIGHUPs.

Run: bench/run reload (about a minute).
"""

import os
import shutil
import signal
import socket
import statistics
import sys
import tempfile
import threading
import time

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
os.environ.setdefault("HEXBRAWL_BUILD", BUILD)
os.environ.setdefault("HEXBRAWL_SOURCE", os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(os.environ["HEXBRAWL_SOURCE"], "tests", "support"))
from hosting import Server  # noqa: E402  (the hosting tests' own)

BUILDS = [os.path.join(BUILD, "hexbrawl-instant"), os.path.join(BUILD, "hexbrawl-lists-instant")]
RELOADS = 20
LINE = "SIGHUP: new games get"


def first_bytes(port, stop, waits):
    """A new player every 10 ms until stop: the time to each one's first byte."""
    while not stop.is_set():
        started = time.monotonic()
        with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
            sock.recv(1)
            waits.append((time.monotonic() - started) * 1000)
        time.sleep(0.01)


def run(jail, reloading):
    folder = tempfile.mkdtemp(prefix="hexbrawl-bench-reload-")
    os.chmod(folder, 0o755)
    program = os.path.join(folder, "game")
    shutil.copy(BUILDS[0], program)
    server = Server(program, "--jail", jail, "--max-sessions", "256", "--per-address", "256")
    stop, waits, pauses = threading.Event(), [], []
    players = threading.Thread(target=first_bytes, args=(server.port, stop, waits))
    players.start()
    try:
        for number in range(RELOADS):
            time.sleep(0.2)
            if not reloading:
                continue
            with open(server.flag, "w") as file:
                file.write(f"FLAG{{rotation-{number}}}\n")
            shutil.copy(BUILDS[(number + 1) % 2], program + ".new")
            os.rename(program + ".new", program)
            seen = server.read_log().count(LINE)
            started = time.monotonic()
            server.process.send_signal(signal.SIGHUP)
            while server.read_log().count(LINE) == seen:
                time.sleep(0.0002)
            pauses.append((time.monotonic() - started) * 1000)
    finally:
        stop.set()
        players.join()
        server.stop()
        shutil.rmtree(folder, ignore_errors=True)
    return pauses, waits


def main():
    print(f"{RELOADS} SIGHUPs, each a new flag and a new build, 0.2 s apart; a new player every 10 ms")
    print(f"{'jail':>10}  {'SIGHUP to its line':>24}  {'first byte, reloading':>26}  {'without':>20}")
    for jail in ("namespaces", "bubblewrap", "none"):
        pauses, during = run(jail, True)
        _, calm = run(jail, False)
        print(f"{jail:>10}  median {statistics.median(pauses):5.1f} max {max(pauses):5.1f} ms"
              f"  median {statistics.median(during):5.1f} max {max(during):6.1f} ms"
              f"  median {statistics.median(calm):4.1f} max {max(calm):5.1f} ms")


if __name__ == "__main__":
    main()
