"""What the tests of the served game share: free ports, waiting, the
processes below a server and their memory, a reader of a connection, and
the first flights of TLS clients made by hand."""

import os
import re
import random
import socket
import ssl
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "serve"))
from hexbrawl_screen import Reader  # noqa: E402


def free_port():
    """A port free on IPv4 and IPv6 alike: the server may bind either, or
    :: for both. Chosen below the kernel's ephemeral range, where no
    client's connect() can take it before the server binds it, as one of
    the thousands a test's players make could."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as ranges:
            ephemeral = int(ranges.read().split()[0])
    except (OSError, ValueError, IndexError):
        ephemeral = 32768
    chooser = random.SystemRandom()
    while True:
        port = chooser.randrange(10000, max(ephemeral, 10001))
        try:
            with socket.socket(socket.AF_INET6) as probe:
                probe.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
                probe.bind(("::", port))
            with socket.socket() as four:
                four.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue


def wait_until(condition, within, step=0.05):
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(step)
    return condition()


def children_of():
    """Every process's children, from /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                parent = parent_of(int(entry))
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(parent, []).append(int(entry))
    return children


def descendants(pid):
    children = children_of()
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def parent_of(pid):
    with open(f"/proc/{pid}/stat") as file:
        return int(file.read().rsplit(")", 1)[1].split()[1])


def exe_name(pid):
    try:
        return os.path.basename(os.readlink(f"/proc/{pid}/exe"))
    except OSError:
        return ""


def read_file(path):
    try:
        with open(path, errors="replace") as file:
            return file.read()
    except OSError:
        return ""


def pss_kib(pids):
    """The proportional set size of these processes together, in KiB."""
    total = 0
    for pid in pids:
        found = re.search(r"^Pss:\s+(\d+)", read_file(f"/proc/{pid}/smaps_rollup"), re.M)
        total += int(found.group(1)) if found else 0
    return total


def reader(sock, within=60):
    """A reader of the connection that gives up within this many seconds."""
    deadline = time.monotonic() + within

    def receive():
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            return sock.recv(4096)
        except ConnectionResetError:
            return b""

    return Reader(receive)


def client_hello():
    """The first flight of a real TLS 1.3 client, as Python's OpenSSL makes
    it, made in memory to be sent by hand."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    session = context.wrap_bio(incoming, outgoing, server_hostname="localhost")
    try:
        session.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def large_hello(body=16000):
    """A ClientHello that claims body bytes (16 000, about as long as the door
    takes) of noise after its version: its last byte held back, it keeps the
    server buffering all the rest."""
    return (b"\x16\x03\x01" + struct.pack(">H", body + 4) + b"\x01" + struct.pack(">I", body)[1:] + b"\x03\x03" +
            os.urandom(body - 2))
