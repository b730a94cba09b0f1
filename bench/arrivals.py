#!/usr/bin/env python3
"""New players arriving at the door, hexbrawl-serve (--jail namespaces)
beside the floor (bench/floor.cpp), interleaved in one run:

  1. an open loop: players arrive at 500, 1 000 and 2 000 a second for
     STEP seconds each, whatever the answers, each reading the game's first
     line and closing; the server and the floor pinned to 1, 2, 4 and 8
     cores (taskset), the players on the cores after them. First byte and
     first line are timed from each player's appointed time, so a door that
     falls behind is charged for it; a player with no first line in 10 s
     has failed. CPU: the server's (or floor's) own process, all its
     threads, in % of one core, and how busy its cores were in all;
  2. 1 000 players at once, on 8 cores: the median first line;
  3. TLS: a closed loop of client processes, each a handshake, the first
     line and a close, again and again: new TLS connections a second that
     hexbrawl-serve --tls-tcp completes against HAProxy terminating TLS in
     front of the plain server, with as many threads (--threads N and
     nbthread N), both on the same N cores.

  bench/run arrivals [BUILD]   (bench/arrivals.py BUILD; as root; about
                               four minutes)

Every per-address limit is off (--conn-rate, --tls-rate, --game-rate 0,
--per-address and --max-sessions high): the players come from a few
loopback addresses only.
"""

import asyncio
import multiprocessing
import os
import resource
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
from serving import descendants, free_port  # noqa: E402  (the hosting tests' own)

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
GAME = os.path.join(BUILD, "hexbrawl")
FLOOR = os.path.join(BUILD, "bench", "floor-server")
SERVE = os.path.join(BUILD, "hexbrawl-serve")
FIRST = b"Welcome to Hexbrawl!"
CORES = [1, 2, 4, 8]
RATES = [500, 1000, 2000]
STEP = 3.0  # seconds of arrivals at each rate
WITHIN = 10.0  # a player without a first line by then has failed
AT_ONCE = 1000
TLS_THREADS = [2, 4, 8]
TLS_SECONDS = 4.0
TLS_CLIENTS = 48
LOADERS = list(range(8, os.cpu_count()))  # the players' cores: never the server's


def busy_ticks(cores):
    """(busy, all) jiffies of these cores, from /proc/stat."""
    busy = total = 0
    with open("/proc/stat") as file:
        for line in file:
            name, *fields = line.split()
            if name.startswith("cpu") and name != "cpu" and int(name[3:]) in cores:
                values = [int(v) for v in fields[:8]]
                total += sum(values)
                busy += sum(values) - values[3] - values[4]
    return busy, total


def thread_cpu(pid):
    """Each thread's CPU seconds, by thread id."""
    seconds = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            seconds[task] = process_cpu(f"{pid}/task/{task}")
        except OSError:
            pass
    return seconds


def process_cpu(pid):
    with open(f"/proc/{pid}/stat") as file:
        fields = file.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Target:
    def __init__(self, name, argv, cores, work):
        self.name, self.cores = name, list(range(cores))
        self.port = free_port()
        argv = [word.replace("{port}", str(self.port)) for word in argv]
        self.said = os.path.join(work, f"said-{self.port}.txt")
        with open(self.said, "w") as said:
            self.process = subprocess.Popen(["taskset", "-c", ",".join(map(str, self.cores)), *argv], cwd=work,
                                            stdin=subprocess.DEVNULL, stdout=said, stderr=said)
        try:
            wait_listening(self.port, self.said)
        except BaseException:
            self.stop()
            raise

    def settle(self, within=20):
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


def wait_listening(port, said=None):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"bench/arrivals.py: nothing listens on {port}" + (": " + open(said).read() if said else ""))


# The players' side: each loader process is one asyncio loop on a core of
# its own, keeping appointments made in advance.

def pin_loader(index):
    os.sched_setaffinity(0, {LOADERS[index % len(LOADERS)]})


async def player(port, when, source):
    """(first byte, first line) in seconds from `when`, None for each not had."""
    loop = asyncio.get_running_loop()
    await asyncio.sleep(max(0.0, when - time.monotonic()))
    byte = line = None
    writer = None
    try:
        async with asyncio.timeout_at(loop.time() + (when + WITHIN - time.monotonic())):
            reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0))
            got = await reader.read(1)
            if got:
                byte = time.monotonic() - when
                while b"\n" not in got and len(got) < 4096:
                    more = await reader.read(4096)
                    if not more:
                        break
                    got += more
                if got.startswith(FIRST) and b"\n" in got:
                    line = time.monotonic() - when
    except (OSError, TimeoutError, asyncio.TimeoutError):
        pass
    finally:
        if writer:
            writer.close()
    return byte, line


async def players(port, times, index):
    sources = [f"127.91.{index}.{n}" for n in range(1, 200)]
    return await asyncio.gather(*(player(port, when, sources[n % len(sources)]) for n, when in enumerate(times)))


def load_part(job):
    index, port, times = job
    pin_loader(index)
    return asyncio.run(players(port, times, index))


def arrive(pool, port, times):
    """Every appointment in `times`, shared over the loaders."""
    count = len(LOADERS)
    jobs = [(n, port, times[n::count]) for n in range(count)]
    return [result for part in pool.map(load_part, jobs) for result in part]


def tls_client(job):
    index, port, until = job
    pin_loader(index)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    done = failed = 0
    began = time.process_time()
    while time.monotonic() < until:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=10,
                                          source_address=(f"127.92.{index}.{done % 200 + 1}", 0)) as raw:
                with context.wrap_socket(raw, server_hostname="localhost") as tls:
                    got = b""
                    while b"\n" not in got:
                        more = tls.recv(4096)
                        if not more:
                            break
                        got += more
                    if got.startswith(FIRST):
                        done += 1
                    else:
                        failed += 1
        except (OSError, ssl.SSLError):
            failed += 1
    return done, failed, time.process_time() - began


# The measurements.

def ms(seconds):
    return f"{seconds * 1000:.1f}" if seconds < 1 else f"{seconds:.2f} s"


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def open_loop(pool, target, rate, seconds=STEP):
    start = time.monotonic() + 0.5
    count = int(rate * seconds)
    times = [start + n / rate for n in range(count)]
    cpu0 = process_cpu(target.process.pid)
    threads0 = thread_cpu(target.process.pid)
    busy0, all0 = busy_ticks(target.cores)
    # the CPU is read over the arrivals alone, from a thread of our own
    seen = {}

    def sample():
        time.sleep(max(0.0, start + seconds - time.monotonic()))
        seen["cpu"] = process_cpu(target.process.pid)
        seen["threads"] = thread_cpu(target.process.pid)
        seen["busy"] = busy_ticks(target.cores)

    import threading
    sampler = threading.Thread(target=sample)
    sampler.start()
    results = arrive(pool, target.port, times)
    sampler.join()
    window = seconds + 0.5
    cpu = (seen["cpu"] - cpu0) / window * 100
    busiest = max(seen["threads"][task] - threads0.get(task, 0) for task in seen["threads"]) / window * 100
    busy1, all1 = seen["busy"]
    cores_busy = (busy1 - busy0) / max(1, all1 - all0) * 100
    bytes_ = [b for b, _ in results if b is not None]
    failed = sum(1 for _, line in results if line is None)
    target.settle()
    return {
        "median": statistics.median(bytes_) if bytes_ else None,
        "p99": percentile(bytes_, 0.99) if bytes_ else None,
        "failed": failed, "count": count, "cpu": cpu, "busy": cores_busy, "busiest": busiest,
    }


def at_once(pool, target):
    when = time.monotonic() + 1.0
    results = arrive(pool, target.port, [when] * AT_ONCE)
    lines = [line for _, line in results if line is not None]
    target.settle()
    return (statistics.median(lines) if lines else None), AT_ONCE - len(lines)


def tls_rate(port, cores):
    until = time.monotonic() + TLS_SECONDS
    busy0, all0 = busy_ticks(cores)
    with multiprocessing.Pool(TLS_CLIENTS) as clients:
        parts = clients.map(tls_client, [(n, port, until) for n in range(TLS_CLIENTS)])
    busy1, all1 = busy_ticks(cores)
    done = sum(p[0] for p in parts)
    failed = sum(p[1] for p in parts)
    client_cpu = sum(p[2] for p in parts) / TLS_SECONDS * 100
    return done / TLS_SECONDS, failed, client_cpu, (busy1 - busy0) / max(1, all1 - all0) * 100


def main():
    if os.geteuid() != 0:
        sys.exit("bench/arrivals.py: run as root, for --jail namespaces as the server is meant to run")
    if len(LOADERS) < 4:
        sys.exit("bench/arrivals.py: needs at least 12 cores, 8 for the server and the rest for the players")
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    work = tempfile.mkdtemp(prefix="hexbrawl-bench-arrivals-")
    os.chmod(work, 0o755)
    flag = os.path.join(work, "flag.txt")
    with open(flag, "w") as file:
        file.write("FLAG{arrivals-beside-the-floor}\n")
    os.chmod(flag, 0o644)
    served = [SERVE, "--port", "{port}", "--flag", flag, "--program", GAME, "--jail", "namespaces",
              "--max-sessions", "9500", "--per-address", "9500", "--conn-rate", "0", "--tls-rate", "0",
              "--game-rate", "0", "--drain", "0", "--backlog", "4096", "--log", os.path.join(work, "serve.log")]
    floor = [FLOOR, "{port}", GAME]
    table = {}
    pool = multiprocessing.Pool(len(LOADERS))
    at_once_row = {}
    for cores in CORES:
        targets = [Target("floor", floor, cores, work)]
        try:
            targets.append(Target("hexbrawl-serve", served, cores, work))
            # The first players after a start, apart: a server's first games cost more than those after
            for target in targets:
                table[(cores, "first", target.name)] = open_loop(pool, target, RATES[0], 1.0)
            for rate in RATES:
                for target in targets:  # interleaved: the floor, then the server, at each rate
                    table[(cores, rate, target.name)] = open_loop(pool, target, rate)
                    print(f"{cores} cores, {rate}/s, {target.name}: {table[(cores, rate, target.name)]}",
                          file=sys.stderr, flush=True)
            if cores == CORES[-1]:
                for target in targets:
                    at_once_row[target.name] = at_once(pool, target)
                    print(f"{AT_ONCE} at once, {target.name}: {at_once_row[target.name]}", file=sys.stderr,
                          flush=True)
        finally:
            for target in targets:
                target.stop()
    pool.close()
    pool.join()

    cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost"], check=True,
                   capture_output=True)
    both = os.path.join(work, "both.pem")
    with open(both, "w") as out:
        out.write(open(cert).read() + open(key).read())
    tls_rows = {}
    for threads in TLS_THREADS:
        tls = Target("--tls-tcp", [*served, "--threads", str(threads), "--tls-tcp", "--tls-cert", cert,
                                   "--tls-key", key], threads, work)
        try:
            tls_rows[(threads, "hexbrawl-serve --tls-tcp")] = tls_rate(tls.port, tls.cores)
        finally:
            tls.stop()
        print(f"TLS {threads} threads, server: {tls_rows[(threads, 'hexbrawl-serve --tls-tcp')]}", file=sys.stderr,
              flush=True)
        plain = Target("behind HAProxy", [*served, "--threads", str(threads)], threads, work)
        front = free_port()
        config = os.path.join(work, f"haproxy-{threads}.cfg")
        with open(config, "w") as file:
            file.write(f"""global
    nbthread {threads}
    maxconn 9000
    ssl-default-bind-curves X25519:P-256
defaults
    mode tcp
    balance roundrobin
    timeout connect 5s
    timeout client 30s
    timeout server 30s
frontend tls
    bind 127.0.0.1:{front} ssl crt {both}
    default_backend game
backend game
""" + "".join(f"    server plain{n} 127.0.0.1:{plain.port} source 127.93.0.{n}\n" for n in range(1, 9)))
        said = open(os.path.join(work, f"haproxy-{threads}.txt"), "w")
        proxy = subprocess.Popen(["taskset", "-c", ",".join(map(str, range(threads))), "haproxy", "-db", "-f",
                                  config], stdin=subprocess.DEVNULL, stdout=said, stderr=said)
        try:
            wait_listening(front, said.name)
            plain.settle()
            tls_rows[(threads, "HAProxy in front")] = tls_rate(front, plain.cores)
        finally:
            proxy.terminate()
            proxy.wait(10)
            plain.stop()
        print(f"TLS {threads} threads, HAProxy: {tls_rows[(threads, 'HAProxy in front')]}", file=sys.stderr,
              flush=True)

    print(f"\nopen loop: {STEP:g} s at each rate; first byte from each player's appointed time; failed = no first "
          f"line in {WITHIN:g} s; CPU = the process's own, all threads (its busiest thread), % of one core; cores = how busy its cores "
          "were in all")
    print("\n| cores | arrivals | floor: median / p99 first byte (ms) | failed | CPU, cores busy | hexbrawl-serve: "
          "median / p99 first byte (ms) | failed | CPU, cores busy | p99 against the floor's |")
    print("|---|---|---|---|---|---|---|---|---|")
    for cores in CORES:
        for rate in ["first", *RATES]:
            cells = []
            for name in ("floor", "hexbrawl-serve"):
                row = table[(cores, rate, name)]
                timing = (f"{ms(row['median'])} / {ms(row['p99'])}" if row["median"] is not None else "none")
                cells += [timing, f"{row['failed']} of {row['count']}", f"{row['cpu']:.0f}% ({row['busiest']:.0f}%), {row['busy']:.0f}%"]
            floor_p99, serve_p99 = table[(cores, rate, "floor")]["p99"], table[(cores, rate, "hexbrawl-serve")]["p99"]
            ratio = f"{serve_p99 / floor_p99:.2f}x" if floor_p99 and serve_p99 else "-"
            said = f"{rate} a second" if rate != "first" else f"{RATES[0]} a second, the first second after a start"
            print(f"| {cores} | {said} | " + " | ".join(cells) + f" | {ratio} |")
    floor_line, floor_failed = at_once_row["floor"]
    serve_line, serve_failed = at_once_row["hexbrawl-serve"]
    print(f"\n{AT_ONCE} at once on 8 cores, first line (median): floor {ms(floor_line)} ms ({floor_failed} without), "
          f"hexbrawl-serve {ms(serve_line)} ms ({serve_failed} without): "
          f"{serve_line / floor_line:.2f}x" if floor_line and serve_line else "1000 at once: no first lines")
    print(f"\nTLS, {TLS_CLIENTS} client processes in a closed loop for {TLS_SECONDS:g} s (handshake, first line, "
          "close); the server or HAProxy and the server behind it on as many cores as threads")
    print("\n| threads | hexbrawl-serve --tls-tcp (a second) | failed | its cores busy | clients' CPU | "
          "HAProxy in front (a second) | failed | its cores busy | clients' CPU | server against HAProxy |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for threads in TLS_THREADS:
        served_rate, served_failed, served_cpu, served_busy = tls_rows[(threads, "hexbrawl-serve --tls-tcp")]
        proxy_rate, proxy_failed, proxy_cpu, proxy_busy = tls_rows[(threads, "HAProxy in front")]
        print(f"| {threads} | {served_rate:.0f} | {served_failed} | {served_busy:.0f}% | {served_cpu:.0f}% | "
              f"{proxy_rate:.0f} | {proxy_failed} | {proxy_busy:.0f}% | {proxy_cpu:.0f}% | "
              f"{served_rate / max(1, proxy_rate):.2f}x |")


if __name__ == "__main__":
    main()
