"""A WebSocket client small enough to misbehave on purpose: the tests send
frames of any size, kind and fragmentation to the server and read back what
it says, with the masking a client must do and nothing else."""

import base64
import os
import socket
import struct

TEXT, BINARY, CLOSE, PING, PONG, CONTINUATION = 1, 2, 8, 9, 10, 0


def handshake(port, origin=None, host=None, path="/", source="127.0.0.1", timeout=30, address="127.0.0.1",
              extra=(), tls=None, sock=None):
    """Opens a WebSocket and reads the answer's head, so that what follows
    is frames; returns (socket, status line, head). With tls (an
    ssl.SSLContext) it is a wss:// one; sock is a connection already open."""
    if sock is None:
        sock = socket.create_connection((address, port), timeout=timeout, source_address=(source, 0))
    if tls is not None:
        sock = tls.wrap_socket(sock, server_hostname=address)
    key = base64.b64encode(os.urandom(16)).decode()
    named = f"[{address}]" if ":" in address else address
    lines = [f"GET {path} HTTP/1.1", f"Host: {host or f'{named}:{port}'}", "Upgrade: websocket",
             "Connection: Upgrade", f"Sec-WebSocket-Key: {key}", "Sec-WebSocket-Version: 13"]
    if origin is not None:
        lines.append(f"Origin: {origin}")
    lines.extend(extra)
    sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(1)
        if not chunk:
            break
        head += chunk
    status = head.split(b"\r\n", 1)[0].decode()
    return sock, status, head.decode(errors="replace")


def frame(opcode, payload, final=True):
    """One client frame, masked."""
    first = (0x80 if final else 0) | opcode
    length = len(payload)
    if length < 126:
        header = struct.pack("!BB", first, 0x80 | length)
    elif length < 1 << 16:
        header = struct.pack("!BBH", first, 0x80 | 126, length)
    else:
        header = struct.pack("!BBQ", first, 0x80 | 127, length)
    mask = os.urandom(4)
    body = bytes(byte ^ mask[i % 4] for i, byte in enumerate(payload)) if length < 65536 else \
        (int.from_bytes(payload, "big") ^ int.from_bytes((mask * (length // 4 + 1))[:length], "big")).to_bytes(
            length, "big")
    return header + mask + body


def read_frame(sock, pong=True):
    """(opcode, payload) of the server's next frame, or None once it has gone.
    A ping is answered, as browsers answer them, and not returned; with
    pong=False it is returned unanswered."""
    while (got := read_any_frame(sock)) is not None and pong and got[0] == PING:
        try:
            sock.sendall(frame(PONG, got[1]))
        except OSError:
            return None
    return got


def read_any_frame(sock):
    def exactly(count):
        data = b""
        while len(data) < count:
            chunk = sock.recv(count - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    try:
        first, second = exactly(2)
        length = second & 0x7F
        if length == 126:
            length = struct.unpack("!H", exactly(2))[0]
        elif length == 127:
            length = struct.unpack("!Q", exactly(8))[0]
        return first & 0x0F, exactly(length)
    except (EOFError, ConnectionResetError, socket.timeout):
        return None


def read_all(sock):
    """Every frame until the server closes: the game's bytes, the server's
    text messages and the close frame's code (or None)."""
    game, words, code = b"", [], None
    while (got := read_frame(sock)) is not None:
        opcode, payload = got
        if opcode == BINARY:
            game += payload
        elif opcode == TEXT:
            words.append(payload.decode())
        elif opcode == CLOSE:
            code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else 1005
            try:
                sock.sendall(frame(CLOSE, payload[:2]))
            except OSError:
                pass
    return game, words, code


def read_until(sock, ending):
    """The game's bytes until they end with ending (or the server closes)."""
    game = b""
    while not game.endswith(ending):
        got = read_frame(sock)
        if got is None:
            break
        if got[0] == BINARY:
            game += got[1]
    return game
