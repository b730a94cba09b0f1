#!/usr/bin/env python3
"""The CPU of whole won games, for sizing: beside the floor (bench/floor.cpp
execing the game for each connection), hexbrawl-serve in each of its jails,
each a server of its own in a cpuacct cgroup of its own (games the kernel
reaps count too). GAMES healthchecks at once against each, all at once, each
playing and winning a whole game at the game's real pace (about 100 s); the
CPU of each server and everything below it, per game, and its ratio to the
floor's of the same run. The healthchecks' own CPU is not counted.

Run as root (it makes the cgroups): bench/run won [GAMES], 100 unless told.
"""

import os
import socket
import subprocess
import sys
import tempfile
import time

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
GAMES = int(sys.argv[2]) if len(sys.argv) > 2 else 100
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
HEALTHCHECK = os.path.join(SOURCE, "serve", "healthcheck")
CPUACCT = "/sys/fs/cgroup/cpuacct"
TARGETS = ("floor", "namespaces", "bubblewrap", "none")


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def start(target, work):
    """A server of the target's in a cgroup of its own: (process, port, cgroup)."""
    group = os.path.join(CPUACCT, f"hexbrawl-won-{os.getpid()}-{target}")
    os.mkdir(group)
    port = free_port()

    def join():
        with open(os.path.join(group, "cgroup.procs"), "w") as procs:
            procs.write(str(os.getpid()))

    log = os.path.join(work, f"{target}.log")
    if target == "floor":
        argv = [os.path.join(BUILD, "bench", "floor-server"), str(port), os.path.join(BUILD, "hexbrawl")]
    else:
        argv = [os.path.join(BUILD, "hexbrawl-serve"), "--flag", os.path.join(work, "flag.txt"), "--port", str(port),
                "--jail", target, "--max-sessions", str(GAMES), "--per-address", str(GAMES), "--drain", "0",
                "--log", log]
    process = subprocess.Popen(argv, cwd=work, preexec_fn=join, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            # The floor is ready once it listens; a connection to the server
            # would start a game, so its log says when.
            if target != "floor" and ": serving " in open(log).read():
                break
            if target == "floor":
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
        except OSError:
            pass
        time.sleep(0.1)
    return process, port, group


def used(group):
    with open(os.path.join(group, "cpuacct.usage")) as usage:
        return int(usage.read()) / 1e6  # ms


def main():
    if not os.path.isdir(CPUACCT):
        sys.exit("won.py: no cpuacct cgroup to count the games' CPU in")
    work = tempfile.mkdtemp(prefix="hexbrawl-won-")
    os.chmod(work, 0o755)
    flag = os.path.join(work, "flag.txt")
    with open(flag, "w") as file:
        file.write("FLAG{won-for-the-benchmark}\n")
    servers = {target: start(target, work) for target in TARGETS}
    # The floor's first connection above started a game; let it go.
    time.sleep(2)
    before = {target: used(group) for target, (_, _, group) in servers.items()}
    started = time.monotonic()
    checks = [(target, subprocess.Popen([HEALTHCHECK, "--port", str(port), "--flag", flag],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE))
              for target, (_, port, _) in servers.items() for _ in range(GAMES)]
    failed = {target: 0 for target in TARGETS}
    for target, check in checks:
        _, errors = check.communicate()
        if check.returncode != 0:
            failed[target] += 1
            print(f"{target}: {errors.decode(errors='replace').strip()}", file=sys.stderr)
    time.sleep(2)  # the last games reaped
    spent = {target: used(group) - before[target] for target, (_, _, group) in servers.items()}
    print(f"{GAMES} whole won games at once against each, {time.monotonic() - started:.0f} s")
    floor = spent["floor"] / GAMES
    for target in TARGETS:
        each = spent[target] / GAMES
        print(f"{target:>10}: {each:6.2f} ms of CPU a won game, {each / floor:.2f}x the floor"
              f"{f', {failed[target]} not won' if failed[target] else ''}")
    for process, _, group in servers.values():
        process.terminate()
        process.wait()
    time.sleep(0.5)
    for _, _, group in servers.values():
        try:
            os.rmdir(group)
        except OSError:
            pass


if __name__ == "__main__":
    main()
