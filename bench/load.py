#!/usr/bin/env python3
"""A flood at hexbrawl-serve's door, as one attacker with many addresses
sends it: 127.0.0.0/8 is all loopback, so each worker takes its turn of
source addresses from 127.77.0.0/16.

  load.py hello  PORT  replays one prebuilt TLS ClientHello (made once, in
                       memory; the flood does no cryptography of its own),
                       reads the server's first byte and resets
  load.py resets PORT  connects and resets at once
  load.py games  PORT  connects, waits for the game's first byte (or 20 ms),
                       and resets: a game started and dropped
  load.py stall  PORT  opens --count connections, each a ClientHello that
                       claims 16 000 bytes (within the door's 16 KiB) sent
                       but for its last byte, holds them --seconds, then
                       closes them

--workers N processes (8), --addresses A sources in all (1), --seconds S (5).
Prints one line: what was sent, and how it went, a second.
"""

import argparse
import multiprocessing
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from serving import client_hello, large_hello  # noqa: E402  (the hosting tests' own)

LINGER_RESET = struct.pack("ii", 1, 0)


def address(index):
    return f"127.77.{index // 250}.{index % 250 + 1}"


def one(mode, port, source, hello):
    """One connection of the flood; whether the server answered it."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    answered = False
    try:
        sock.bind((source, 0))
        sock.settimeout(2)
        sock.connect(("127.0.0.1", port))
        if mode == "hello":
            sock.sendall(hello)
            answered = bool(sock.recv(1))
        elif mode == "games":
            sock.settimeout(0.02)
            try:
                answered = bool(sock.recv(1))
            except socket.timeout:
                pass
    except OSError:
        pass
    finally:
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, LINGER_RESET)
        except OSError:
            pass
        sock.close()
    return answered


def worker(mode, port, sources, until, results):
    hello = client_hello() if mode == "hello" else b""
    sent = answered = 0
    turn = 0
    while time.monotonic() < until:
        answered += one(mode, port, sources[turn % len(sources)], hello)
        sent += 1
        turn += 1
    results.put((sent, answered))


def stall(port, count, addresses, seconds):
    hello = large_hello()
    held = []
    for index in range(count):
        sock = socket.socket()
        sock.bind((address(index % addresses), 0))
        try:
            sock.connect(("127.0.0.1", port))
            sock.sendall(hello[:-1])
            held.append(sock)
        except OSError:
            sock.close()
    print(f"stall: {len(held)} of {count} held from {addresses} addresses", flush=True)
    time.sleep(seconds)
    for sock in held:
        sock.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("mode", choices=("hello", "resets", "games", "stall"))
    parser.add_argument("port", type=int)
    parser.add_argument("--workers", type=int, default=8)
    parser.add_argument("--addresses", type=int, default=1)
    parser.add_argument("--seconds", type=float, default=5)
    parser.add_argument("--count", type=int, default=500)
    options = parser.parse_args()
    if options.mode == "stall":
        stall(options.port, options.count, options.addresses, options.seconds)
        return
    until = time.monotonic() + options.seconds
    results = multiprocessing.Queue()
    workers = []
    for index in range(options.workers):
        # Each worker its share of the addresses, all of them between them.
        sources = ([address(n) for n in range(index, options.addresses, options.workers)]
                   if options.addresses >= options.workers else [address(index % options.addresses)])
        workers.append(multiprocessing.Process(target=worker, args=(options.mode, options.port, sources, until,
                                                                    results)))
    for process in workers:
        process.start()
    totals = [results.get() for _ in workers]
    for process in workers:
        process.join()
    sent = sum(total[0] for total in totals)
    answered = sum(total[1] for total in totals)
    print(f"{options.mode}: {sent / options.seconds:.0f} a second from {options.addresses} addresses, "
          f"{answered / options.seconds:.0f} a second answered", flush=True)


if __name__ == "__main__":
    sys.exit(main())
