#!/usr/bin/env python3
"""Measures what floods at the door cost a player, with bench/load.py: a
player in a game (the hosting tests' probe, saying each line back) times
200 round trips, idle and then under each flood in turn, while the flood
runs; and the server's resident memory idle, with 500 stalled large TLS
handshakes held, and once they have gone.

  bench/run rates [BUILD]     (bench/rates.py BUILD, BUILD defaulting to build)

The server: --web with TLS (the flood of handshakes goes to the web's port)
and --tcp-port for terminal players (the player, and the floods of resets
and games), --jail none so that no root is needed, every other setting its
default. A second BUILD after the first (bench/rates.py BUILD OTHER) runs the
same against OTHER's server as well, side by side.
"""

import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
from serving import free_port  # noqa: E402  (the hosting tests' own)

LOAD = os.path.join(HERE, "load.py")
TRIPS = 200
FLOODS = [  # (name, mode, port kind, workers, addresses)
    ("handshakes, 1 address", "hello", "web", 8, 1),
    ("handshakes, 64 addresses", "hello", "web", 8, 64),
    ("resets, 1 address", "resets", "tcp", 8, 1),
    ("games started and reset, 1 address", "games", "tcp", 8, 1),
]


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as file:
        return int(re.search(r"^VmRSS:\s+(\d+)", file.read(), re.M).group(1))


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as file:
        fields = file.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Served:
    def __init__(self, build, folder):
        self.web, self.tcp, self.metrics = free_port(), free_port(), free_port()
        cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
        if not os.path.exists(cert):
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                            "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost"],
                           check=True, capture_output=True)
        flag = os.path.join(folder, "flag.txt")
        with open(flag, "w") as file:
            file.write("echo\n")
        self.log = os.path.join(folder, f"serve-{self.web}.log")
        self.process = subprocess.Popen(
            [os.path.join(build, "hexbrawl-serve"), "--program", os.path.join(build, "tests", "hexbrawl-probe"),
             "--flag", flag, "--web", "--port", str(self.web), "--tcp-port", str(self.tcp), "--tls-cert", cert,
             "--tls-key", key, "--jail", "none", "--metrics", f"127.0.0.1:{self.metrics}", "--log", self.log,
             "--drain", "0"],
            cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and ": serving " not in self.read_log():
            time.sleep(0.05)

    def read_log(self):
        try:
            with open(self.log) as file:
                return file.read()
        except FileNotFoundError:
            return ""

    def refusals(self):
        with socket.create_connection(("127.0.0.1", self.metrics), timeout=5) as sock:
            sock.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
            seen = b""
            while chunk := sock.recv(65536):
                seen += chunk
        return {reason: int(count) for reason, count in
                re.findall(r'hexbrawl_refusals_total\{reason="(\w+)"\} (\d+)', seen.decode())}

    def stop(self):
        self.process.terminate()
        self.process.wait(15)


def round_trips(player, count=TRIPS):
    times = []
    for number in range(count):
        line = f"{number}\n".encode()
        began = time.perf_counter()
        player.sendall(line)
        got = b""
        while not got.endswith(line):
            got += player.recv(64)
        times.append(time.perf_counter() - began)
        time.sleep(0.005)
    return statistics.median(times) * 1000


def play(served):
    player = socket.create_connection(("127.0.0.1", served.tcp), timeout=10, source_address=("127.0.200.1", 0))
    got = b""
    while b"echo\n" not in got:
        got += player.recv(64)
    return player


def measure(build, folder):
    served = Served(build, folder)
    rows = {}
    try:
        player = play(served)
        idle = round_trips(player)
        rows["idle"] = f"{idle:.2f} ms"
        for name, mode, kind, workers, addresses in FLOODS:
            port = served.web if kind == "web" else served.tcp
            before = served.refusals()
            cpu = cpu_seconds(served.process.pid)
            flood = subprocess.Popen([sys.executable, LOAD, mode, str(port), "--workers", str(workers),
                                      "--addresses", str(addresses), "--seconds", "6"],
                                     stdout=subprocess.PIPE, text=True)
            time.sleep(1)
            loaded = round_trips(player)
            said = flood.communicate()[0].strip()
            busy = (cpu_seconds(served.process.pid) - cpu) / 6 * 100
            after = served.refusals()
            refused = {reason: after[reason] - before.get(reason, 0) for reason in after
                       if after[reason] > before.get(reason, 0)}
            rows[name] = (f"{loaded:.2f} ms ({loaded / idle:.1f}x idle); server {busy:.0f}% of a core; {said}; "
                          f"refused {refused}")
        player.close()
        time.sleep(1)
        # Memory: idle once OpenSSL has served one handshake, with 500
        # stalled large handshakes from 50 addresses, and once they are gone.
        subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{served.web}"], input=b"",
                       capture_output=True, timeout=10)
        time.sleep(0.5)
        idle_kib = rss_kib(served.process.pid)
        stall = subprocess.Popen([sys.executable, LOAD, "stall", str(served.web), "--count", "500",
                                  "--addresses", "50", "--seconds", "4"], stdout=subprocess.PIPE, text=True)
        time.sleep(3)
        held_kib = rss_kib(served.process.pid)
        said = stall.communicate()[0].strip()
        time.sleep(2)
        gone_kib = rss_kib(served.process.pid)
        rows["memory"] = (f"idle {idle_kib / 1024:.1f} MiB, {said}: {held_kib / 1024:.1f} MiB, gone: "
                          f"{gone_kib / 1024:.1f} MiB ({gone_kib / idle_kib:.2f}x idle; aim 1.10x)")
    finally:
        served.stop()
    return rows


def main():
    builds = [os.path.abspath(build) for build in (sys.argv[1:] or ["build"])]
    print(f"the aims: round trips within 2x idle under one address's handshakes, 3x under 64 addresses'; "
          f"{TRIPS} round trips each, median")
    with tempfile.TemporaryDirectory(prefix="hexbrawl-rates-") as folder:
        os.chmod(folder, 0o755)
        for build in builds:
            print(f"\n{build}")
            for name, value in measure(build, folder).items():
                print(f"  {name:38} {value}", flush=True)


if __name__ == "__main__":
    main()
