"""How long a new player waits across an upgrade in place (SIGUSR2).

Players connect in a tight loop from a few threads, each timing its connect
to the game's first byte, while the server is upgraded again and again, each
new server upgraded in its turn. Reported: the players served and any not,
and the longest and the 99th-percentile wait of those who connected within a
second of a handover, beside those who connected away from one.

    python3 bench/upgrade.py BUILD [HANDOVERS]
"""

import os
import re
import shutil
import signal
import socket
import sys
import tempfile
import threading
import time

STARTED = re.compile(r"upgrade: SIGUSR2; started \S+ as pid (\d+),")
SERVES = "serves; this one takes no new players"


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))] if ordered else 0.0


def main():
    build = sys.argv[1]
    handovers = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    work = tempfile.mkdtemp(prefix="hexbrawl-bench-upgrade-")
    log, flag = os.path.join(work, "serve.log"), os.path.join(work, "flag.txt")
    with open(flag, "w") as file:
        file.write("FLAG{benchmarking-the-handover}\n")
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    serve = os.path.join(build, "hexbrawl-serve")
    os.environ["TMPDIR"] = work
    server = os.spawnv(os.P_NOWAIT, serve, [
        serve, "--jail", "none", "--program", os.path.join(build, "hexbrawl"), "--flag", flag, "--port", str(port),
        "--log", log, "--drain", "60", "--max-sessions", "512", "--per-address", "512"])
    while ": serving " not in open(log).read() if os.path.exists(log) else True:
        time.sleep(0.05)
    waits, failed, done = [], [], threading.Event()

    def player():
        while not done.is_set():
            began = time.monotonic()
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
                    got = sock.recv(1)
                if got:
                    waits.append((began, time.monotonic() - began))
                else:
                    failed.append((began, "closed"))
            except OSError as error:
                failed.append((began, repr(error)))

    threads = [threading.Thread(target=player) for _ in range(8)]
    for thread in threads:
        thread.start()
    moments, pids = [], [server]
    try:
        time.sleep(1)
        for _ in range(handovers):
            before = open(log).read().count(SERVES)
            moments.append(time.monotonic())
            os.kill(pids[-1], signal.SIGUSR2)
            while open(log).read().count(SERVES) == before:
                time.sleep(0.01)
            pids.append(int(STARTED.findall(open(log).read())[-1]))
            time.sleep(2)
    finally:
        done.set()
        for thread in threads:
            thread.join()
        os.kill(pids[-1], signal.SIGTERM)
        time.sleep(1)
        shutil.rmtree(work, ignore_errors=True)
    # From just before SIGUSR2 to half a second after: the new server's
    # start (tens of milliseconds) and the handover fall within it.
    def near_one(began):
        return any(moment - 0.1 <= began <= moment + 0.5 for moment in moments)

    near = [wait for began, wait in waits if near_one(began)]
    away = [wait for began, wait in waits if not near_one(began)]
    print(f"{handovers} handovers, {len(waits)} players served, {len(failed)} not {failed[:3]}")
    for label, values in (("from SIGUSR2 to 0.5 s after it", near), ("away from one", away)):
        print(f"  {label}: {len(values)} players, longest wait {max(values, default=0) * 1000:.1f} ms, "
              f"99th percentile {percentile(values, 0.99) * 1000:.1f} ms")


if __name__ == "__main__":
    main()
