"""The browsers' door (--web): the page served from memory with its types
and its policy, one game per WebSocket, origins checked, bad requests and
big messages answered without any other player noticing, and the terminals'
port beside the page sharing its caps.

Run by ctest with HEXBRAWL_BUILD, HEXBRAWL_SOURCE and HEXBRAWL_PROBE in the
environment, as the other hosting tests.
"""

import gzip
import hashlib
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get("HEXBRAWL_SOURCE", "."), "tests", "support"))
from hosting import *  # noqa: E402,F401,F403  (the harness, its texts and helpers)


class WebDoor(Hosting):
    """Browsers' door: the page from memory, one game per WebSocket, and
    every bad request answered without any other player noticing."""

    def web(self, *options, **keywords):
        server = self.serve("hexbrawl", "--web", *options, **keywords)
        server.url = f"http://127.0.0.1:{server.port}"
        return server

    def request(self, server, head, within=15, source="127.0.0.1"):
        """The server's answer to raw request bytes: (status line, all of it)."""
        with socket.create_connection(("127.0.0.1", server.port), timeout=within,
                                      source_address=(source, 0)) as sock:
            sock.sendall(head)
            answer = read_to_end(sock, within)
        return answer.split(b"\r\n", 1)[0].decode(), answer

    def get(self, server, target, extra=b""):
        return self.request(server, b"GET " + target + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                            extra + b"\r\n")

    def test_the_page_is_served_from_memory_with_its_types_and_policy(self):
        page = tempfile.mkdtemp(prefix="hexbrawl-page-")
        self.addCleanup(shutil.rmtree, page, True)
        shutil.copytree(os.path.join(SOURCE, "serve", "web"), page, dirs_exist_ok=True,
                        ignore=shutil.ignore_patterns("node_modules"))
        with open(os.path.join(BUILD, "secret.txt"), "w") as file:
            file.write("not the page's\n")
        os.symlink(os.path.join(BUILD, "secret.txt"), os.path.join(page, "linked.js"))
        os.symlink(os.path.join(BUILD, "secret.txt"), os.path.join(page, "linked.py"))
        server = self.web("--page", page)
        for target, status, kind in (
                (b"/", "200 OK", "text/html; charset=utf-8"),
                (b"/index.html", "200 OK", "text/html; charset=utf-8"),
                (b"/hexbrawl.js?v=1", "200 OK", "text/javascript; charset=utf-8"),
                (b"/hexbrawl.css", "200 OK", "text/css; charset=utf-8"),
                (b"/vendor/xterm.js", "200 OK", "text/javascript; charset=utf-8"),
                # The proof of work's solver, beside the page, and nothing
                # beside it: the handout's other files are not the page's.
                (b"/pow.py", "200 OK", "text/plain; charset=utf-8"),
                (b"/pow.py/", "404 Not Found", None),
                (b"/linked.py", "404 Not Found", None),
                (b"/handout/pow.py", "404 Not Found", None),
                (b"/../handout/pow.py", "404 Not Found", None),
                (b"/%2e%2e/%2e%2e/handout/challenge.yml", "404 Not Found", None),
                (b"/..%2f..%2fflag.txt", "404 Not Found", None),
                (b"/vendor/", "404 Not Found", None),  # no listings
                (b"/vendor", "404 Not Found", None),
                (b"/linked.js", "404 Not Found", None),  # links are never followed
                (b"/../secret.txt", "404 Not Found", None),
                (b"/%2e%2e/secret.txt", "404 Not Found", None),
                (b"/vendor/%2E%2E/index.html", "404 Not Found", None),
                (b"/package.json", "404 Not Found", None),
                (b"/nothing-here", "404 Not Found", None)):
            with self.subTest(target=target):
                line, answer = self.get(server, target)
                self.assertEqual(line, "HTTP/1.1 " + status, answer[:300])
                head = answer.split(b"\r\n\r\n")[0].decode()
                self.assertIn("Content-Security-Policy: default-src 'none'; script-src 'self'", head)
                self.assertIn("X-Content-Type-Options: nosniff", head)
                if kind:
                    self.assertIn(f"Content-Type: {kind}", head)
                self.assertNotIn(b"not the page's", answer)

    def test_bad_requests_get_their_status_and_cost_no_one_else(self):
        server = self.web()
        cases = [
            (b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "405 Method Not Allowed"),
            (b"DELETE /index.html HTTP/1.1\r\nHost: x\r\n\r\n", "405 Method Not Allowed"),
            (b"GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"a" * 9000 + b"\r\n\r\n",
             "431 Request Header Fields Too Large"),
            (b"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", "413 Payload Too Large"),
            (b"NOT HTTP AT ALL\r\n\r\n", "400 Bad Request"),
            (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n", "400 Bad Request"),
        ]
        for head, status in cases:
            with self.subTest(status=status):
                self.assertEqual(self.request(server, head)[0], "HTTP/1.1 " + status)
        # A handshake slower than 10 s is dropped; meanwhile another player plays.
        slow = socket.create_connection(("127.0.0.1", server.port), timeout=20)
        self.addCleanup(slow.close)
        slow.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
        started = time.monotonic()
        sock, status, _ = wsclient.handshake(server.port, source="127.0.0.2")
        with sock:
            self.assertEqual(status, "HTTP/1.1 101 Switching Protocols")
            self.assertTrue(wsclient.read_until(sock, b"Welcome to Hexbrawl!\n").endswith(b"Welcome to Hexbrawl!\n"))
        self.assertIn(b"408 Request Timeout", read_to_end(slow, 15))
        self.assertGreaterEqual(time.monotonic() - started, 9)

    def test_unfinished_handshakes_from_one_address_lock_out_no_one_else(self):
        server = self.web("--per-address", "2")
        held = []
        self.addCleanup(lambda: [sock.close() for sock in held])
        for _ in range(40):
            held.append(socket.create_connection(("127.0.0.1", server.port), timeout=10))
        # Past its share, the address is answered at once and closed.
        self.assertEqual(self.request(server, b"")[0], "HTTP/1.1 503 Service Unavailable")
        sock, status, _ = wsclient.handshake(server.port, source="127.0.0.2")
        with sock:
            self.assertEqual(status, "HTTP/1.1 101 Switching Protocols")
            self.assertTrue(wsclient.read_until(sock, b"Welcome to Hexbrawl!\n"))

    def test_origins_other_than_the_page_the_host_and_those_allowed_are_refused_in_words(self):
        server = self.web("--origin", "https://ctf.example", "--per-address", "16")
        for origin, host, allowed in (
                (None, None, True),
                ("http://127.0.0.1:{port}", None, True),
                ("http://localhost:{port}", "elsewhere.example", True),
                ("http://[::1]:{port}", None, True),
                # The page at the address its browser asked for: a port
                # mapping's, a proxy's, or a name pointed here.
                ("http://127.0.0.1:24101", "127.0.0.1:24101", True),
                ("http://rebound.example:{port}", "rebound.example:{port}", True),
                ("http://localhost:1", "localhost:1", True),
                ("http://127.0.0.1:24101", None, False),
                ("http://rebound.example:{port}", "other.example:{port}", False),
                ("http://127.0.0.1:{port}.evil", None, False),
                ("https://ctf.example", None, True),
                ("https://evil.example", None, False),
                ("https://ctf.example.evil", None, False),
                ("null", None, False)):
            with self.subTest(origin=origin, host=host):
                origin = origin and origin.format(port=server.port)
                sock, line, _ = wsclient.handshake(server.port, origin=origin, host=host and host.format(port=server.port))
                with sock:
                    # A browser shows its page nothing of a refused upgrade:
                    # the refusal is a message, and a close.
                    self.assertEqual(line, "HTTP/1.1 101 Switching Protocols")
                    if allowed:
                        self.assertTrue(wsclient.read_until(sock, b"Welcome to Hexbrawl!\n"))
                        continue
                    game, words, code = wsclient.read_all(sock)
                self.assertEqual((game, code), (b"", 1008))
                named = origin if origin != "null" else "null"
                self.assertEqual(words, [f"hexbrawl-serve: this server opens no games for pages at {named}; its host "
                                         f"can allow them with --origin {named}, or have the proxy in front pass the "
                                         "Host on."])
        self.assertIn(r"refused 127.0.0.1 port", server.read_log())
        self.assertIn(": origin https://evil.example", server.read_log())
        self.assertEqual(len(re.findall(r": origin ", server.read_log())), 6)

    def test_frames_of_every_kind_reach_the_game_and_big_ones_end_only_their_session(self):
        server = self.web("--idle", "5")
        sock, _, _ = wsclient.handshake(server.port)
        with sock:
            wsclient.read_until(sock, ACTION)
            # A ping, then "4" as a text frame in two fragments.
            sock.sendall(wsclient.frame(wsclient.PING, b"are you there"))
            sock.sendall(wsclient.frame(wsclient.TEXT, b"", final=False) + wsclient.frame(wsclient.CONTINUATION, b"4\n"))
            seen = b""
            while not seen.endswith(ACTION):
                opcode, payload = wsclient.read_frame(sock)
                if opcode == wsclient.PONG:
                    self.assertEqual(payload, b"are you there")
                seen += payload if opcode == wsclient.BINARY else b""
            self.assertIn(b"Here's some info about the Arch-Mage", seen)
            sock.sendall(wsclient.frame(wsclient.BINARY, b"0\n"))
            game, words, code = wsclient.read_all(sock)
            self.assertTrue(game.endswith(b"Farewell young mage, see you in the afterlife...\n"))
            self.assertEqual((words, code), ([OVER.decode()], 1000))
        # A 2 MiB message, and one over 4 KiB: closed with 1009, the game ended.
        others, _, _ = wsclient.handshake(server.port, source="127.0.0.2")
        self.addCleanup(others.close)
        for size in (2 << 20, 4097):
            with self.subTest(size=size):
                big, _, _ = wsclient.handshake(server.port)
                with big:
                    wsclient.read_until(big, b"Welcome to Hexbrawl!\n")
                    try:
                        big.sendall(wsclient.frame(wsclient.BINARY, b"1" * size))
                    except OSError:
                        pass  # closed before all of it went
                    game, words, code = wsclient.read_all(big)
                    self.assertEqual(code, 1009)
        self.assertTrue(wait_until(lambda: len(server.ends()) == 3, 10), server.read_log())
        self.assertEqual([reason for _, _, reason in server.ends()],
                         ["gave up or died", "player left", "player left"])
        # The other player never noticed.
        self.assertTrue(wsclient.read_until(others, ACTION).endswith(ACTION))
        self.assertEqual(len(server.games()), 1)

    def test_terminals_beside_the_page_share_its_caps_and_are_told_the_way(self):
        terminals = free_port()
        server = self.web("--tcp-port", str(terminals), "--per-address", "1")
        self.assertIn(f"players open http://127.0.0.1:{server.port}/ or, from a terminal, connect with: "
                      f"nc 127.0.0.1 {terminals}\n", server.read_log())
        _, page = self.get(server, b"/")
        self.assertIn(f'<meta name="hexbrawl-terminal-port" content="{terminals}">'.encode(), page)
        with socket.create_connection(("127.0.0.1", terminals), timeout=30) as sock:
            self.assertTrue(INTRO.match(read_until(sock, b"defeat him to get it back!\n")))
            # The address's one game is that one, whichever door it came in by.
            ws, status, _ = wsclient.handshake(server.port)
            with ws:
                self.assertEqual(status, "HTTP/1.1 101 Switching Protocols")
                _, words, code = wsclient.read_all(ws)
            self.assertEqual((words, code), (["hexbrawl-serve: you already play 1 games at once from this "
                                              "address; finish one first."], 1013))
            sock.sendall(b"0\n")
            self.assertTrue(read_to_end(sock).endswith(FAREWELL + OVER))
        # Behind a proxy, or a mapping of both ports: the address players use.
        mapped = self.web("--tcp-port", str(free_port()), "--public-address", "https://ctf.example",
                          "--public-tcp-port", "31337")
        self.assertIn("players open https://ctf.example/ or, from a terminal, connect with: nc ctf.example 31337\n",
                      mapped.read_log())
        _, page = self.get(mapped, b"/")
        self.assertIn(b'<meta name="hexbrawl-terminal-port" content="31337">', page)
        self.assertIn(b'<meta name="hexbrawl-terminal-host" content="ctf.example">', page)

    def test_a_browsers_spare_connection_is_a_probe_and_a_request_never_finished_is_too_slow(self):
        metrics = free_port()
        server = self.web("--metrics", f"127.0.0.1:{metrics}")
        spare = socket.create_connection(("127.0.0.1", server.port), timeout=30)
        begun = socket.create_connection(("127.0.0.1", server.port), timeout=30)
        begun.sendall(b"GET / HTTP/1.1\r\n")
        gone = socket.create_connection(("127.0.0.1", server.port), timeout=30)
        time.sleep(0.5)
        gone.close()  # a preconnect given up early
        with spare, begun:
            self.assertEqual(read_to_end(spare, 30), b"")  # let go, without a word
            self.assertTrue(read_to_end(begun, 30).startswith(b"HTTP/1.1 408 Request Timeout\r\n"))
        self.assertTrue(wait_until(lambda: ": refused " in server.read_log(), 5))
        refused = [line for line in server.read_log().splitlines() if ": refused " in line]
        self.assertEqual(len(refused), 1, refused)
        self.assertIn("too slow", refused[0])
        with socket.create_connection(("127.0.0.1", metrics), timeout=5) as sock:
            sock.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
            text = read_to_end(sock, 5).decode()
        self.assertIn("hexbrawl_probes_total 2\n", text)
        self.assertIn('hexbrawl_refusals_total{reason="bad_request"} 1\n', text)

    def test_the_web_log_names_players_and_ipv6_works(self):
        server = self.web("--bind", "::1", "--max-sessions", "1")
        sock, status, _ = wsclient.handshake(server.port, origin=f"http://[::1]:{server.port}", address="::1",
                                             source="::1")
        with sock:
            self.assertEqual(status, "HTTP/1.1 101 Switching Protocols")
            self.assertTrue(wsclient.read_until(sock, b"Welcome to Hexbrawl!\n"))
            # A second player is told the server is full, in words, then closed.
            full, status, _ = wsclient.handshake(server.port, host="x", address="::1", source="::1")
            with full:
                self.assertEqual(status, "HTTP/1.1 101 Switching Protocols")
                game, words, code = wsclient.read_all(full)
                self.assertEqual((game, code), (b"", 1013))
                self.assertEqual(words, [FULL.decode() + " (1 games at once); try again in a few minutes."])
        self.assertTrue(wait_until(lambda: "refused ::1" in server.read_log(), 5))
        log = server.read_log()
        self.assertRegex(log, r"\]: start ::1 port \d+\n")
        self.assertRegex(log, r"\]: refused ::1 port \d+: full\n")
        self.assertTrue(wait_until(lambda: server.ends(), 5))


class PageForms(Hosting):
    """The page's files compressed where the browser takes it, each form with
    its validator and a 304 for it, and under the names that carry their
    digest, kept for a year."""

    web, request, get = WebDoor.web, WebDoor.request, WebDoor.get

    def head_of(self, server, target, *fields):
        line, answer = self.get(server, target, b"".join(field.encode() + b"\r\n" for field in fields))
        head, _, body = answer.partition(b"\r\n\r\n")
        headers = {}
        for row in head.decode().split("\r\n")[1:]:
            name, _, value = row.partition(": ")
            headers[name.lower()] = value
        return line, headers, body

    def setUp(self):
        super().setUp()
        # A page of its own, built: compressed copies beside its files.
        self.page = tempfile.mkdtemp(prefix="hexbrawl-page-")
        self.addCleanup(shutil.rmtree, self.page, True)
        shutil.copytree(os.path.join(SOURCE, "serve", "web"), self.page, dirs_exist_ok=True,
                        ignore=shutil.ignore_patterns("node_modules", "*.gz", "*.br"))
        os.makedirs(os.path.join(self.page, "node_modules", "@xterm", "xterm", "lib"))
        os.makedirs(os.path.join(self.page, "node_modules", "@xterm", "xterm", "css"))
        for name, folder in (("xterm.js", "lib"), ("xterm.css", "css")):
            shutil.copy(os.path.join(self.page, "vendor", name),
                        os.path.join(self.page, "node_modules", "@xterm", "xterm", folder, name))
        subprocess.run(["sh", "build.sh"], cwd=self.page, check=True)
        with open(os.path.join(self.page, "vendor", "xterm.js"), "rb") as file:
            self.xterm = file.read()

    def test_each_form_by_accept_encoding_with_its_own_etag_and_a_304(self):
        server = self.web("--page", self.page)
        brotli = shutil.which("brotli") is not None
        for accepted, encoding in (
                (None, None),
                ("gzip", "gzip"),
                ("gzip, deflate, br", "br" if brotli else "gzip"),
                ("br;q=0, gzip;q=0.5", "gzip"),
                ("GZIP", "gzip"),
                ("gzip;q=0", None),
                ("gzip;q=0.000, *;q=0", None),
                ("*", "br" if brotli else "gzip"),
                ("br;q=0, *", "gzip"),
                ("identity", None),
                ("deflate", None),
                ("gzip;q=oops", "gzip"),
                ("," * 200 + ";;;q=", None)):
            with self.subTest(accepted=accepted):
                fields = [f"Accept-Encoding: {accepted}"] if accepted is not None else []
                line, headers, body = self.head_of(server, b"/vendor/xterm.js", *fields)
                self.assertEqual(line, "HTTP/1.1 200 OK")
                self.assertEqual(headers.get("content-encoding"), encoding)
                self.assertEqual(headers["vary"], "Accept-Encoding")
                self.assertEqual(headers["cache-control"], "no-cache")
                self.assertEqual(int(headers["content-length"]), len(body))
                unpacked = {None: lambda b: b, "gzip": gzip.decompress,
                            "br": lambda b: subprocess.run(["brotli", "-d", "-c"], input=b, capture_output=True,
                                                           check=True).stdout}[encoding](body)
                self.assertEqual(unpacked, self.xterm)
                if encoding is not None:
                    self.assertLess(len(body), len(self.xterm) // 3)
                # Its own validator, the same on a second ask; a 304 for it,
                # and a 200 for another form's.
                etag = headers["etag"]
                self.assertRegex(etag, r'^"[0-9a-f]{16}(\.gz|\.br)?"$')
                again, same, empty = self.head_of(server, b"/vendor/xterm.js", *fields, f"If-None-Match: {etag}")
                self.assertEqual((again, empty, same["etag"]), ("HTTP/1.1 304 Not Modified", b"", etag))
                listed = self.head_of(server, b"/vendor/xterm.js", *fields, f'If-None-Match: "other", W/{etag}')
                self.assertEqual(listed[0], "HTTP/1.1 304 Not Modified")
                other = self.head_of(server, b"/vendor/xterm.js", *fields, 'If-None-Match: "0123456789abcdef"')
                self.assertEqual((other[0], other[2]), ("HTTP/1.1 200 OK", body))
        # HEAD tells the length of the form it would send.
        line, answer = self.request(server, b"HEAD /vendor/xterm.js HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n"
                                            b"Connection: close\r\n\r\n")
        packed = os.path.getsize(os.path.join(self.page, "vendor", "xterm.js.gz"))
        self.assertIn(f"Content-Length: {packed}\r\n".encode(), answer)
        self.assertTrue(answer.endswith(b"\r\n\r\n"), "no body")

    def test_index_names_every_file_by_its_digest_and_those_names_are_kept_a_year(self):
        server = self.web("--page", self.page)
        line, headers, index = self.head_of(server, b"/", "Accept-Encoding: gzip, br")
        self.assertEqual((line, headers["cache-control"], headers.get("content-encoding")),
                         ("HTTP/1.1 200 OK", "no-cache", None), "the page, as the server made it")
        named = re.findall(rb'(?:src|href)="((?:vendor/)?[\w-]+\.[0-9a-f]{16}\.(?:js|css))"', index)
        self.assertEqual(len(named), 4, index.decode())
        for target in named:
            with self.subTest(target=target):
                plain = re.sub(rb"\.[0-9a-f]{16}(?=\.)", b"", target)
                line, headers, body = self.head_of(server, b"/" + target)
                self.assertEqual(headers["cache-control"], "public, max-age=31536000, immutable")
                with open(os.path.join(self.page, plain.decode()), "rb") as file:
                    content = file.read()
                self.assertEqual(body, content)
                self.assertIn(hashlib.sha256(content).hexdigest()[:16].encode(), target)
                self.assertEqual(self.head_of(server, b"/" + plain)[1]["etag"], headers["etag"])
        # A name whose digest is not the file's is no name of it.
        self.assertEqual(self.head_of(server, b"/hexbrawl.0123456789abcdef.js")[0], "HTTP/1.1 404 Not Found")
        # The worker starts from the address it was loaded from.
        self.assertNotIn(b'"hexbrawl.js"', index)

    def test_a_compressed_copy_older_than_its_file_is_never_sent(self):
        # An edit after the build: the copy beside it is from before it.
        script = os.path.join(self.page, "hexbrawl.js")
        with open(script, "ab") as file:
            file.write(b"\n// edited after the build\n")
        later = os.path.getmtime(script) + 5
        os.utime(script, (later, later))
        self.assertTrue(os.path.exists(script + ".gz"))
        server = self.web("--page", self.page)
        line, headers, body = self.head_of(server, b"/hexbrawl.js", "Accept-Encoding: gzip, br")
        self.assertEqual((line, headers.get("content-encoding")), ("HTTP/1.1 200 OK", None))
        self.assertTrue(body.endswith(b"// edited after the build\n"))
        # Its neighbours, untouched, still go compressed.
        self.assertIsNotNone(self.head_of(server, b"/hexbrawl.css", "Accept-Encoding: gzip")[1].get("content-encoding"))


class SilentLinks(Hosting):
    """A WebSocket that goes silent is found within seconds: the server pings
    and ends a player who answers nothing, and sends an empty message, no
    byte of the game, whenever it has sent nothing for 5 s."""

    web = WebDoor.web

    def test_a_player_who_never_answers_a_ping_is_ended_within_fifteen_seconds(self):
        server = self.web()
        sock, status, _ = wsclient.handshake(server.port)
        self.addCleanup(sock.close)
        self.assertEqual(status, "HTTP/1.1 101 Switching Protocols")
        started = time.monotonic()
        # Reading, but answering nothing: as a browser behind a proxy that
        # stalls what it sends.
        kinds = []
        while (got := wsclient.read_frame(sock, pong=False)) is not None:
            kinds.append(got[0])
            if got[0] == wsclient.CLOSE:
                break
        lasted = time.monotonic() - started
        self.assertIn(wsclient.PING, kinds)
        self.assertGreater(lasted, 8)
        self.assertLess(lasted, 16, kinds)
        self.assertTrue(wait_until(lambda: server.ends(), 5), server.read_log())
        self.assertEqual(server.games(), [])

    def test_a_player_who_answers_pings_stays_and_hears_an_empty_message_every_five_seconds(self):
        server = self.web()
        sock, _, _ = wsclient.handshake(server.port)
        with sock:
            game = wsclient.read_until(sock, ACTION)
            self.assertTrue(game.endswith(ACTION))
            # Quiet at the prompt for 17 s: answering pings only.
            sock.settimeout(1)
            deadline = time.monotonic() + 17
            frames = []
            while time.monotonic() < deadline:
                got = wsclient.read_frame(sock)
                if got is not None:
                    frames.append((time.monotonic(), *got))
            sock.settimeout(30)
            beats = [at for at, kind, payload in frames if kind == wsclient.BINARY and payload == b""]
            self.assertEqual([payload for _, kind, payload in frames if kind != wsclient.BINARY or payload], [],
                             "nothing but the empty messages")
            self.assertGreaterEqual(len(beats), 3)
            self.assertTrue(all(4 <= later - earlier <= 6.5 for earlier, later in zip(beats, beats[1:])), beats)
            # The game is still there and takes its answer.
            sock.sendall(wsclient.frame(wsclient.BINARY, b"0\n"))
            game, words, code = wsclient.read_all(sock)
        self.assertTrue(game.endswith(b"Farewell young mage, see you in the afterlife...\n"))
        self.assertEqual((words, code), ([OVER.decode()], 1000))


if __name__ == "__main__":
    unittest.main()
