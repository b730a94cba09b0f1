"""TLS at the door (--tls-cert, --tls-key, --tls-tcp): players over TLS on
the terminals' port and over wss, with Python's ssl, openssl s_client and
ncat; clients that are not TLS, stall or vanish in the handshake; a PROXY
header before TLS; TLS 1.2's suites; a new certificate on SIGHUP with games
open; an expired certificate, warned of; and pairs that cannot serve, refused
at start. The certificates are made here, for
127.0.0.1 and localhost, and trusted by the clients that check them."""

import os
import re
import select
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get("HEXBRAWL_SOURCE", "."), "tests", "support"))
from hosting import *  # noqa: E402,F401,F403  (the harness, its texts and helpers)
from serving import client_hello, large_hello  # noqa: E402

OPENSSL = shutil.which("openssl") or "/usr/bin/openssl"
NCAT = shutil.which("ncat")
HAPROXY = shutil.which("haproxy") or "/usr/sbin/haproxy"
PAIRS = {}
GOODBYE = FAREWELL.split(b"\n", 1)[1]  # once the last prompt has been read
TLS_REFUSALS = re.compile(r'hexbrawl_refusals_total\{reason="tls"\} (\d+)')


def setUpModule():
    folder = tempfile.mkdtemp(prefix="hexbrawl-tls-")
    os.chmod(folder, 0o755)
    PAIRS["folder"] = folder
    for name in ("first", "second"):
        cert, key = os.path.join(folder, name + ".crt"), os.path.join(folder, name + ".key")
        subprocess.run([OPENSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", f"/CN={name}",
                        "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
                       check=True, capture_output=True, timeout=60)
        PAIRS[name] = (cert, key)
    PAIRS["expired"] = expired_pair(folder)


def expired_pair(folder):
    """A pair whose certificate's last day was in 2020: req -x509 takes no
    -days in the past, openssl ca takes any dates."""
    ca = os.path.join(folder, "ca")
    os.mkdir(ca)
    with open(os.path.join(ca, "index.txt"), "w"):
        pass
    with open(os.path.join(ca, "serial"), "w") as file:
        file.write("01\n")
    config = os.path.join(ca, "ca.cnf")
    with open(config, "w") as file:
        file.write(f"[ca]\ndefault_ca = here\n[here]\ndatabase = {ca}/index.txt\nnew_certs_dir = {ca}\n"
                   f"serial = {ca}/serial\ndefault_md = sha256\npolicy = any\ncopy_extensions = copy\n"
                   "[any]\ncommonName = supplied\n")
    cert, key, request = (os.path.join(folder, "expired" + end) for end in (".crt", ".key", ".csr"))
    subprocess.run([OPENSSL, "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", key, "-out", request, "-subj", "/CN=expired",
                    "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"], check=True, capture_output=True, timeout=60)
    subprocess.run([OPENSSL, "ca", "-batch", "-config", config, "-selfsign", "-keyfile", key, "-in", request,
                    "-out", cert, "-notext", "-startdate", "20200101000000Z", "-enddate", "20200102000000Z"],
                   check=True, capture_output=True, timeout=60)
    return cert, key


def tearDownModule():
    shutil.rmtree(PAIRS["folder"], ignore_errors=True)


def pair_options(name="first"):
    cert, key = PAIRS[name]
    return ["--tls-cert", cert, "--tls-key", key]


def trusting(name="first"):
    """A client's context that believes only this pair's certificate."""
    return ssl.create_default_context(cafile=PAIRS[name][0])


def tls_connect(port, name="first", source="127.0.0.1", timeout=30, sock=None):
    sock = sock or socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0))
    return trusting(name).wrap_socket(sock, server_hostname="127.0.0.1")


def reset(sock):
    """Gone at once, with a reset instead of a goodbye."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def scrape(port):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
        sock.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
        return read_to_end(sock, 5).decode()


def tls_refusals(port):
    return int(TLS_REFUSALS.search(scrape(port)).group(1))


def refusals(server, words):
    return [line for line in server.read_log().splitlines() if ": refused " in line and words in line]


def closed_within(sock, seconds):
    """Whether the server ends the connection within this many seconds."""
    sock.settimeout(seconds)
    try:
        while sock.recv(4096):
            pass
        return True
    except (ConnectionResetError, ssl.SSLError):
        return True
    except OSError:
        return False


class TlsPlayers(Hosting):
    """A player over TLS plays the same game as one over plain TCP, on the
    terminals' port and over wss, and however they leave, the server
    serves on."""

    def test_a_whole_game_over_tls_on_the_terminals_port_and_over_wss(self):
        terminals = free_port()
        server = self.serve("hexbrawl", "--web", "--tcp-port", str(terminals), "--tls-tcp", *pair_options())
        log = server.read_log()
        self.assertIn(f"players open https://127.0.0.1:{server.port}/", log)
        self.assertIn(f"connect with: openssl s_client -quiet -connect 127.0.0.1:{terminals}", log)
        self.assertIn(f"TLS on: https and wss on port {server.port}, the terminals' port {terminals}; "
                      "certificate CN=first, until ", log)
        with tls_connect(terminals) as sock:
            self.assertEqual(sock.version() in ("TLSv1.2", "TLSv1.3"), True)
            self.assertRegex(read_until(sock, ACTION), INTRO)
            sock.sendall(b"2\n")
            self.assertIn(b"Choose your action: ", read_until(sock, ACTION))
            sock.sendall(b"0\n")
            self.assertTrue(read_to_end(sock).endswith(GOODBYE + OVER))
        sock, status, _ = wsclient.handshake(server.port, tls=trusting())
        with sock:
            self.assertIn("101", status)
            self.assertRegex(wsclient.read_until(sock, ACTION), INTRO)
            sock.sendall(wsclient.frame(wsclient.BINARY, b"0\n"))
            game, words, code = wsclient.read_all(sock)
            self.assertTrue(game.endswith(GOODBYE), game[-200:])
            self.assertEqual(words, [OVER.decode()])
            self.assertEqual(code, 1000)
        with tls_connect(server.port) as page:
            page.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            answer = read_to_end(page)
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK"), answer[:200])
        self.assertIn(b"Content-Security-Policy", answer)
        self.assertIn(b'<meta name="hexbrawl-terminal-tls" content="1">', answer)  # the page says s_client
        self.assertTrue(wait_until(lambda: len(server.ends()) == 2, 10), server.read_log())
        self.assertEqual([end[2] for end in server.ends()], ["gave up or died"] * 2)

    def test_players_who_vanish_mid_game_or_close_without_a_word_leave_the_server_serving(self):
        server = self.serve("hexbrawl", "--tls-tcp", *pair_options())
        leavers = []
        for leave in ("reset", "close", "close_notify", "stay"):
            sock = tls_connect(server.port)
            self.assertRegex(read_until(sock, ACTION), INTRO)
            leavers.append((leave, sock))
        for leave, sock in leavers:
            if leave == "reset":
                reset(sock)
            elif leave == "close":
                sock.close()  # TCP's end with no TLS close_notify before it
            elif leave == "close_notify":
                try:
                    sock.unwrap().close()
                except ssl.SSLError:  # the game's last words came after ours
                    sock.close()
        self.assertTrue(wait_until(lambda: len(server.ends()) == 3, 15), server.read_log())
        self.assertEqual(sorted(end[2] for end in server.ends()), ["input closed"] * 2 + ["player left"])
        # The one who stayed still plays, and so does a newcomer.
        leavers[-1][1].sendall(b"0\n")
        self.assertTrue(read_to_end(leavers[-1][1]).endswith(OVER))
        leavers[-1][1].close()
        with tls_connect(server.port) as sock:
            self.assertRegex(read_until(sock, ACTION), INTRO)

    def test_the_healthcheck_wins_over_tls_on_the_terminals_port_and_on_the_web(self):
        terminals = free_port()
        server = self.serve("hexbrawl", "--web", "--tcp-port", str(terminals), "--tls-tcp", *pair_options())
        ca = PAIRS["first"][0]
        checks = [["--port", str(terminals), "--tls", "--tls-ca", ca],
                  ["--web", "--port", str(server.port), "--tls", "--tls-ca", ca]]
        results = run_all(lambda words: subprocess.run(
            [sys.executable, HEALTHCHECK, "--flag", server.flag, "--deadline", "280", *words],
            capture_output=True, text=True, timeout=300), checks)
        for words, done in zip(checks, results):
            with self.subTest(check=" ".join(words)):
                self.assertEqual((done.returncode, done.stdout), (0, "ok\n"), done.stderr)

    def test_the_healthcheck_says_what_is_wrong_with_tls(self):
        plain = self.serve("hexbrawl")
        tls = self.serve("hexbrawl", "--tls-tcp", *pair_options())
        web = self.serve("hexbrawl", "--web", *pair_options())
        cases = [
            (tls.port, [], "said nothing in 5 s; if it is hexbrawl-serve --web, check it with --web, or "
             "with --tls if it serves TLS"),
            (tls.port, ["--tls"], "the TLS certificate of 127.0.0.1:%d does not hold" % tls.port),
            (tls.port, ["--tls", "--tls-ca", PAIRS["second"][0]], "does not hold"),
            (tls.port, ["--tls", "--tls-ca", PAIRS["first"][0], "--tls-name", "elsewhere.example"],
             "does not hold"),
            (plain.port, ["--tls", "--tls-insecure"], "no TLS with 127.0.0.1:%d" % plain.port),
            (web.port, ["--web"], "it speaks https: check it with --tls"),
        ]
        for port, words, said in cases:
            with self.subTest(words=words, port=port):
                done = subprocess.run([sys.executable, HEALTHCHECK, "--flag", plain.flag, "--port", str(port),
                                       "--read-timeout", "5", *words], capture_output=True, text=True, timeout=60)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertIn(said, done.stderr)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
        done = subprocess.run([sys.executable, HEALTHCHECK, "--flag", plain.flag, "--tls-insecure"],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 2, done.stderr)


def read_process_until(process, ending, within=30):
    """What a client program has printed once it has printed ending."""
    seen = b""
    deadline = time.monotonic() + within
    while ending not in seen and time.monotonic() < deadline:
        ready, _, _ = select.select([process.stdout], [], [], max(0.01, deadline - time.monotonic()))
        if not ready:
            continue
        chunk = os.read(process.stdout.fileno(), 4096)
        if not chunk:
            break
        seen += chunk
    return seen


class TlsClients(Hosting):
    """The two commands docs/tls.md gives players: each reaches the game,
    plays it to its end and returns to the shell by itself."""

    def commands(self, port):
        ca = PAIRS["first"][0]
        found = {"openssl": [OPENSSL, "s_client", "-quiet", "-connect", f"127.0.0.1:{port}", "-CAfile", ca,
                             "-verify_return_error"]}
        if NCAT:
            # ncat checks names, not addresses, against the certificate.
            found["ncat"] = [NCAT, "-4", "--ssl", "--ssl-verify", "--ssl-trustfile", ca, "localhost", str(port)]
        return found

    def start(self, command):
        process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: process.poll() is None and (process.kill(), process.wait()))
        return process

    def test_each_players_command_reaches_the_game_and_returns_to_the_shell_at_its_end(self):
        server = self.serve("hexbrawl", "--tls-tcp", *pair_options())
        for name, command in self.commands(server.port).items():
            with self.subTest(client=name):
                process = self.start(command)
                self.assertRegex(read_process_until(process, ACTION), INTRO)
                process.stdin.write(b"0\n")
                process.stdin.flush()  # and the input stays open, as a player's terminal does
                self.assertTrue(read_process_until(process, OVER).endswith(OVER))
                if name == "ncat":
                    process.stdin.close()  # ncat, plain or not, waits for its input's end
                self.assertEqual(process.wait(timeout=10), 0)
        if not NCAT:
            self.skipTest("ncat is not installed (apt-get install ncat)")

    def test_each_players_command_killed_mid_game_leaves_the_server_serving(self):
        server = self.serve("hexbrawl", "--tls-tcp", *pair_options())
        for name, command in self.commands(server.port).items():
            with self.subTest(client=name):
                process = self.start(command)
                self.assertRegex(read_process_until(process, ACTION), INTRO)
                process.kill()
                process.wait()
        count = len(self.commands(server.port))
        self.assertTrue(wait_until(lambda: len(server.ends()) == count, 15), server.read_log())
        # Killed, a client's TCP side ends as a closed input does (no TLS
        # close_notify was sent), or with a reset.
        self.assertLessEqual({end[2] for end in server.ends()}, {"input closed", "player left"})
        with tls_connect(server.port) as sock:
            self.assertRegex(read_until(sock, ACTION), INTRO)


class TlsDoor(Hosting):
    """What comes to a TLS door that is not a TLS client: each is let go,
    logged and counted under reason "tls" (which /metrics has from the
    start), holds its place at the door no longer than the handshake's
    deadline, and locks no one else out."""

    def serve_tls(self, *options):
        self.metrics = free_port()
        return self.serve("hexbrawl", "--metrics", f"127.0.0.1:{self.metrics}", *pair_options(), *options)

    def test_what_is_not_a_tls_client_is_told_or_let_go_and_counted(self):
        server = self.serve_tls("--tls-tcp")
        web = self.serve("hexbrawl", "--web", *pair_options())
        self.assertEqual(tls_refusals(self.metrics), 0)
        hello = client_hello()
        cases = [
            ("plain text", server.port, b"0\n", b"hexbrawl-serve: this port speaks TLS; connect with: "
             b"openssl s_client -quiet -connect 127.0.0.1:%d (or ncat --ssl 127.0.0.1 %d)\n"
             % (server.port, server.port), "not TLS"),
            ("a handshake record of garbage", server.port, b"\x16\x03\x01\x00\x05hello" + b"\x00" * 64, None,
             "a TLS handshake that failed"),
            ("a ClientHello cut and followed by garbage", server.port, hello[:40] + os.urandom(600), None,
             "a TLS handshake that failed"),
            ("SSL 2's hello", server.port, b"\x80\x2e\x01\x00\x02\x00\x15" + os.urandom(46), None, "not TLS"),
            ("a PROXY header from a sender not trusted", server.port, b"PROXY TCP4 127.0.0.9 127.0.0.1 1 2\r\n",
             None, "a PROXY header from a sender not trusted"),
        ]
        for about, port, sent, told, logged in cases:
            with self.subTest(about), socket.create_connection(("127.0.0.1", port), timeout=15) as sock:
                sock.sendall(sent)
                got = read_to_end(sock, 15)
                if told is not None:
                    self.assertEqual(got, told)
                self.assertTrue(wait_until(lambda: refusals(server, logged), 5), server.read_log())
        # A browser's http:// on the https port is sent to https://, at the
        # host it asked for; what is no such request is told in words.
        host = f"127.0.0.1:{web.port}".encode()
        for sent, first, location in (
                (b"GET /?x=1 HTTP/1.1\r\nhost: " + host + b"\r\nAccept: */*\r\n\r\n", b"301 Moved Permanently",
                 b"https://" + host + b"/?x=1"),
                (b"HEAD /index.html HTTP/1.1\r\nHost: ctf.example\r\n\r\n", b"301 Moved Permanently",
                 b"https://ctf.example/index.html"),
                (b"GET /a\rb HTTP/1.1\r\nHost: ctf.example\r\n\r\n", b"301 Moved Permanently",
                 b"https://ctf.example/"),
                (b"GET / HTTP/1.1\r\nHost: evil.example\r\nX: 1\r\n\r\n\r\n", b"301 Moved Permanently",
                 b"https://evil.example/"),
                (b"GET / HTTP/1.1\r\nHost: a.example\r\nSet-Cookie: x\r\n\r\n", b"301 Moved Permanently",
                 b"https://a.example/"),
                (b"GET / HTTP/1.1\r\nHost: a.example/\r\n\r\n", b"400 Bad Request", None),
                (b"GET / HTTP/1.1\r\nHost: a.example\rSet-Cookie: x\r\n\r\n", b"400 Bad Request", None),
                (b"GET / HTTP/1.1\r\n\r\n", b"400 Bad Request", None),
                (b"GET /p HTTP/1.1\r\nHost: a.example\r\nHost: b.example\r\n\r\n", b"400 Bad Request", None),
                (b"POST / HTTP/1.1\r\nHost: a.example\r\n\r\n", b"400 Bad Request", None),
                (b"not http at all\r\n\r\n", b"400 Bad Request", None)):
            with self.subTest(sent=sent), socket.create_connection(("127.0.0.1", web.port), timeout=15) as sock:
                sock.sendall(sent)
                answer = read_to_end(sock, 15)
                self.assertTrue(answer.startswith(b"HTTP/1.1 " + first + b"\r\n"), answer)
                head = answer.split(b"\r\n\r\n")[0]
                if location is None:
                    self.assertNotIn(b"\r\nLocation:", head)
                    self.assertTrue(answer.endswith(b"\r\n\r\nThis server speaks https only.\n"), answer)
                else:
                    self.assertIn(b"\r\nLocation: " + location + b"\r\n", head)
                    self.assertEqual(len(head.split(b"\r\n")), 5, head)  # nothing the request wrote itself
        self.assertTrue(wait_until(lambda: len(refusals(web, "plain http, sent to https")) == 5, 5), web.read_log())
        # Behind a mapping the words name the address players use.
        mapped = self.serve("hexbrawl", *pair_options(), "--tls-tcp", "--public-address", "ctf.example:31337")
        with socket.create_connection(("127.0.0.1", mapped.port), timeout=15) as sock:
            sock.sendall(b"0\n")
            self.assertEqual(read_to_end(sock, 15), b"hexbrawl-serve: this port speaks TLS; connect with: "
                             b"openssl s_client -quiet -connect ctf.example:31337 (or ncat --ssl ctf.example 31337)\n")
        self.assertEqual(tls_refusals(self.metrics), 4)
        self.assertIn('hexbrawl_refusals_total{reason="proxy"} 1\n', scrape(self.metrics))
        with tls_connect(server.port) as sock:
            self.assertRegex(read_until(sock, ACTION), INTRO)

    def test_the_server_chooses_x25519_then_p256_whatever_the_hosts_openssl_cnf_lists(self):
        # This host's openssl.cnf puts P-384 first, which costs a handshake
        # three times X25519's; a client sends its key for its first group.
        server = self.serve_tls("--tls-tcp")
        # Over TLS 1.2 a client must list its groups with the certificate's
        # own curve, P-256, in them.
        cases = [("-tls1_3", "P-384:X25519", "X25519"), ("-tls1_3", "P-521:P-384:P-256:X25519", "X25519"),
                 ("-tls1_3", "P-384:P-256", "prime256v1"), ("-tls1_3", "X25519", "X25519"),
                 ("-tls1_2", "P-384:P-256:X25519", "X25519"), ("-tls1_2", "P-384:P-256", "prime256v1")]
        for version, offered, chosen in cases:
            with self.subTest(version=version, offered=offered):
                said = subprocess.run([OPENSSL, "s_client", version, "-groups", offered, "-connect",
                                       f"127.0.0.1:{server.port}", "-CAfile", PAIRS["first"][0]],
                                      input=b"", capture_output=True, timeout=30).stdout.decode()
                self.assertRegex(said, rf"Server Temp Key: (ECDH, )?{chosen}", said[-1500:])

    def test_handshakes_past_an_addresss_rate_are_reset_unread_and_counted(self):
        server = self.serve_tls("--tls-tcp", "--tls-rate", "1,2")
        hello = client_hello()

        def replay(_):
            # The same prebuilt hello, as a flood sends it: no cryptography of its own.
            try:
                with socket.create_connection(("127.0.0.1", server.port), timeout=15,
                                              source_address=("127.0.0.7", 0)) as sock:
                    sock.sendall(hello)
                    return bool(sock.recv(1))  # the server's answer
            except (ConnectionResetError, BrokenPipeError):
                return False

        began = time.monotonic()
        answered = run_all(replay, range(8))
        # The burst of two, and one more for each second the eight took to
        # come (a loaded machine spreads them).
        self.assertGreaterEqual(answered.count(True), 2, answered)
        self.assertLessEqual(answered.count(True), 3 + int(time.monotonic() - began), answered)
        self.assertIn(False, answered)
        rate = re.compile(r'hexbrawl_refusals_total\{reason="rate"\} (\d+)')
        self.assertEqual(int(rate.search(scrape(self.metrics)).group(1)), answered.count(False))
        self.assertTrue(wait_until(lambda: refusals(server, "TLS handshakes past 1 a second (2 at once)"), 5))
        with tls_connect(server.port, source="127.0.0.8") as sock:  # anyone else plays
            self.assertIn(b"Welcome", read_until(sock, b"Welcome"))

    def test_a_client_offering_only_tls_1_1_is_refused(self):
        server = self.serve_tls("--tls-tcp")
        old = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        old.check_hostname = False
        old.verify_mode = ssl.CERT_NONE
        old.minimum_version = old.maximum_version = ssl.TLSVersion.TLSv1_1
        old.set_ciphers("DEFAULT:@SECLEVEL=0")
        with socket.create_connection(("127.0.0.1", server.port), timeout=15) as sock:
            try:
                old.wrap_socket(sock).close()
                self.fail("TLS 1.1 was taken")
            except ssl.SSLError as error:
                if "NO_PROTOCOLS_AVAILABLE" in str(error):
                    self.skipTest("this machine's OpenSSL sends no TLS 1.1 at all")
        self.assertTrue(wait_until(lambda: refusals(server, "a TLS handshake that failed"), 5), server.read_log())

    def test_tls_1_2_takes_only_aead_suites_with_forward_secrecy(self):
        server = self.serve_tls("--tls-tcp")

        def tls_1_2(suites):
            context = trusting()
            context.maximum_version = ssl.TLSVersion.TLSv1_2
            context.set_ciphers(suites)
            return context

        # The certificate's key is ECDSA: each suite refused here is one it
        # could sign for, were CBC or SHA-1's MAC let in.
        for suites in ("ECDHE-ECDSA-AES128-SHA256", "ECDHE-ECDSA-AES256-SHA384", "ECDHE-ECDSA-AES128-SHA",
                       "ECDHE-ECDSA-AES256-SHA:AES128-SHA:AES256-SHA256"):
            with self.subTest(refused=suites), socket.create_connection(("127.0.0.1", server.port),
                                                                        timeout=15) as sock:
                with self.assertRaises(ssl.SSLError):
                    tls_1_2(suites).wrap_socket(sock, server_hostname="127.0.0.1").close()
        self.assertTrue(wait_until(lambda: len(refusals(server, "a TLS handshake that failed")) == 4, 5),
                        server.read_log())
        for suite in ("ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES256-GCM-SHA384",
                      "ECDHE-ECDSA-CHACHA20-POLY1305"):
            with self.subTest(taken=suite), socket.create_connection(("127.0.0.1", server.port),
                                                                     timeout=15) as plain:
                with tls_1_2(suite).wrap_socket(plain, server_hostname="127.0.0.1") as sock:
                    self.assertEqual(sock.cipher()[:2], (suite, "TLSv1.2"))
                    self.assertIn(b"Welcome to Hexbrawl!\n", read_until(sock, b"Welcome to Hexbrawl!\n"))

    def test_a_client_asking_to_renegotiate_is_refused_and_its_game_ends(self):
        server = self.serve_tls("--tls-tcp")
        # s_client's own command, R at the start of a line, renegotiates TLS 1.2.
        client = subprocess.Popen([OPENSSL, "s_client", "-tls1_2", "-connect", f"127.0.0.1:{server.port}",
                                   "-CAfile", PAIRS["first"][0]], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT)
        self.addCleanup(lambda: client.poll() is None and (client.kill(), client.wait()))
        self.assertIn(b"Choose your action: ", read_process_until(client, ACTION))
        client.stdin.write(b"R\n")
        client.stdin.flush()
        self.assertIn(b"no renegotiation", read_process_until(client, b"no renegotiation"))
        self.assertTrue(wait_until(lambda: server.ends(), 10), server.read_log())
        self.assertEqual(server.ends()[0][2], "player left")
        with tls_connect(server.port) as sock:
            self.assertRegex(read_until(sock, ACTION), INTRO)

    def test_handshakes_that_stall_hold_their_places_until_the_deadline_and_no_longer(self):
        server = self.serve_tls("--tls-tcp")
        hello = client_hello()
        stalled = []
        self.addCleanup(lambda: [sock.close() for sock in stalled])
        for _ in range(16):  # all that one address may hold at the door
            sock = socket.create_connection(("127.0.0.1", server.port), timeout=15, source_address=("127.0.0.5", 0))
            sock.sendall(hello[:len(hello) // 2])
            stalled.append(sock)
        # One more from there is let go at once; anyone else plays.
        with socket.create_connection(("127.0.0.1", server.port), timeout=15,
                                      source_address=("127.0.0.5", 0)) as sock:
            self.assertTrue(closed_within(sock, 3))
        self.assertTrue(wait_until(lambda: refusals(server, "too many connections at the door"), 5))
        with tls_connect(server.port, source="127.0.0.6") as sock:
            self.assertRegex(read_until(sock, ACTION), INTRO)
        for sock in stalled:
            self.assertTrue(closed_within(sock, 15), "a stalled handshake was kept past its deadline")
        self.assertTrue(wait_until(lambda: len(refusals(server, "no TLS handshake within 10 s")) == 16, 5),
                        server.read_log())
        self.assertEqual(tls_refusals(self.metrics), 16)
        with tls_connect(server.port, source="127.0.0.5") as sock:  # its places are back
            self.assertRegex(read_until(sock, ACTION), INTRO)

    def test_a_browsers_spare_connection_is_a_probe_whether_or_not_its_handshake_came(self):
        # Chromium opens a connection ahead, and may leave it unused until the
        # server lets it go: no refusal, a probe; a request begun and never
        # finished is still too slow.
        web = self.serve_tls("--web")
        silent = socket.create_connection(("127.0.0.1", web.port), timeout=30)
        secured = tls_connect(web.port)
        begun = tls_connect(web.port)
        begun.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        with silent, secured, begun:
            for sock in (silent, secured):
                self.assertTrue(closed_within(sock, 30))
            self.assertTrue(begun.recv(4096).startswith(b"HTTP/1.1 408 Request Timeout\r\n"))
        self.assertTrue(wait_until(lambda: refusals(web, "too slow"), 5), web.read_log())
        self.assertEqual(len(refusals(web, "")), 1, web.read_log())
        self.assertIn("hexbrawl_probes_total 2\n", scrape(self.metrics))

    @unittest.skipIf(SANITIZED, "a sanitizer's allocator keeps what the server frees")
    def test_the_memory_of_hundreds_of_stalled_large_hellos_is_given_back_once_they_go(self):
        server = self.serve_tls("--tls-tcp")
        with tls_connect(server.port) as sock:  # OpenSSL's first use, in the idle figure
            self.assertRegex(read_until(sock, b"Welcome"), b"Welcome")
        self.assertTrue(wait_until(lambda: server.ends(), 10))
        rss = lambda: int(proc_field(server.process.pid, "VmRSS").split()[0])  # noqa: E731
        idle = rss()
        # A ClientHello as long as the door takes (16 KiB), all but its last
        # byte: the server buffers what has come, for ten seconds.
        hello = large_hello()
        stalled = []
        self.addCleanup(lambda: [sock.close() for sock in stalled])
        for number in range(300):
            sock = socket.create_connection(("127.0.0.1", server.port), timeout=15,
                                            source_address=(f"127.0.{30 + number // 10}.{number % 10 + 1}", 0))
            sock.sendall(hello[:-1])
            stalled.append(sock)
        self.assertTrue(wait_until(lambda: rss() > idle + 300 * 32, 10), (idle, rss()))
        held = rss()
        for sock in stalled[::2]:
            reset(sock)
        for sock in stalled[1::2]:
            sock.close()
        stalled.clear()
        # Back near idle once they have gone (within a tenth, measured by
        # bench/run rates; half here, where the machine is shared).
        self.assertTrue(wait_until(lambda: rss() < 1.5 * idle, 10), (idle, held, rss()))
        with tls_connect(server.port) as sock:
            self.assertIn(b"Welcome", read_until(sock, b"Welcome"))

    def test_clients_gone_mid_handshake_are_counted_and_those_gone_before_it_are_probes(self):
        server = self.serve_tls("--tls-tcp")
        hello = client_hello()
        for leave in ("close", "reset"):
            for sent in (hello[:20], hello):
                sock = socket.create_connection(("127.0.0.1", server.port), timeout=15)
                sock.sendall(sent)
                if sent == hello:
                    sock.recv(1)  # the server's answer has begun
                else:
                    time.sleep(0.5)  # most likely looked at by then; if not, a probe
                sock.close() if leave == "close" else reset(sock)
        for leave in ("close", "reset"):  # a port probe: connects and goes
            sock = socket.create_connection(("127.0.0.1", server.port), timeout=15)
            sock.close() if leave == "close" else reset(sock)
        # Those the server answered are refusals for certain; one gone before
        # the server looked at it may only have knocked, and one gone before
        # the server took it leaves no trace at all.
        self.assertTrue(wait_until(lambda: len(refusals(server, "gone during the TLS handshake")) >= 2, 10),
                        server.read_log())
        time.sleep(1)
        gone = len(refusals(server, "gone during the TLS handshake"))
        self.assertEqual(len(refusals(server, "")), gone, server.read_log())
        self.assertEqual(tls_refusals(self.metrics), gone)
        probes = int(re.search(r"hexbrawl_probes_total (\d+)\n", scrape(self.metrics)).group(1))
        self.assertTrue(1 <= probes <= 6 - gone, (probes, gone))
        with tls_connect(server.port) as sock:
            self.assertRegex(read_until(sock, ACTION), INTRO)


    def test_sigterm_with_handshakes_at_the_door_and_games_open_tells_the_players_and_exits(self):
        server = self.serve_tls("--tls-tcp")
        held = []
        self.addCleanup(lambda: [sock.close() for sock in held])
        for sent in (b"", client_hello()[:30]):  # silent, and stalled mid-handshake
            sock = socket.create_connection(("127.0.0.1", server.port), timeout=15)
            sock.sendall(sent)
            held.append(sock)
        player = tls_connect(server.port)
        held.append(player)
        self.assertRegex(read_until(player, ACTION), INTRO)
        time.sleep(0.3)
        server.stop()  # and it checks that SIGTERM ended it with status 0
        self.assertTrue(read_to_end(player, 10).endswith(STOPPING))


HAPROXY_CONFIG = """
global
    log stderr format raw local0
defaults
    mode tcp
    timeout connect 5s
    timeout client 2000s
    timeout server 2000s
frontend players
    bind 127.0.0.1:{front}
    default_backend game
backend game
    server game 127.0.0.1:{game} send-proxy-v2 source 127.0.0.1
"""


class TlsBehindProxy(Hosting):
    """A proxy the host trusts sends its PROXY header before TLS, as a proxy
    that passes TLS on does; the player it names is the one capped, logged
    and refused."""

    def test_a_proxy_header_then_tls_names_the_player_on_both_ports(self):
        terminals = free_port()
        server = self.serve("hexbrawl", "--web", "--tcp-port", str(terminals), "--tls-tcp", "--proxy-from",
                            "127.0.0.1", *pair_options())
        with socket.create_connection(("127.0.0.1", terminals), timeout=30) as raw:
            raw.sendall(b"PROXY TCP4 127.0.0.77 127.0.0.1 5555 4444\r\n")
            with tls_connect(terminals, sock=raw) as sock:
                self.assertRegex(read_until(sock, ACTION), INTRO)
                self.assertTrue(wait_until(lambda: "start 127.0.0.77 port 5555" in server.read_log(), 5))
        with socket.create_connection(("127.0.0.1", server.port), timeout=30) as raw:
            raw.sendall(b"PROXY TCP4 127.0.0.78 127.0.0.1 6666 8080\r\n")
            sock, status, _ = wsclient.handshake(server.port, tls=trusting(), sock=raw)
            self.assertIn("101", status)
            self.assertRegex(wsclient.read_until(sock, ACTION), INTRO)
            self.assertTrue(wait_until(lambda: "start 127.0.0.78 port 6666" in server.read_log(), 5))
            sock.close()
        # Named and then gone mid-handshake: the named player is refused.
        with socket.create_connection(("127.0.0.1", terminals), timeout=30) as raw:
            raw.sendall(b"PROXY TCP4 127.0.0.79 127.0.0.1 7777 4444\r\n" + client_hello()[:30])
            time.sleep(0.3)
            reset(raw)
        self.assertTrue(wait_until(lambda: refusals(server, "127.0.0.79 port 7777: gone during the TLS handshake"),
                                   5), server.read_log())
        # TLS where the header should be is no header.
        with socket.create_connection(("127.0.0.1", terminals), timeout=30) as raw:
            raw.sendall(client_hello())
            self.assertTrue(closed_within(raw, 10))
        self.assertTrue(wait_until(lambda: refusals(server, "a bad PROXY header"), 5), server.read_log())

    def test_forwarded_headers_inside_tls_are_the_players_own_and_never_believed(self):
        # TLS ends here, so no proxy wrote what comes inside it: not even
        # when the PROXY header names nobody (a proxy's own check) or names
        # a player whose address the host trusts as a proxy's.
        server = self.serve("hexbrawl", "--web", "--proxy-from", "127.0.0.0/8", *pair_options())
        headers = {"nobody named": b"PROXY UNKNOWN\r\n",
                   "a trusted address named": b"PROXY TCP4 127.0.0.80 127.0.0.1 5555 8080\r\n"}
        for case, header in headers.items():
            with self.subTest(case=case):
                with socket.create_connection(("127.0.0.1", server.port), timeout=30) as raw:
                    raw.sendall(header)
                    sock, status, _ = wsclient.handshake(server.port, tls=trusting(), sock=raw,
                                                         extra=("X-Forwarded-For: 198.51.100.7",))
                    self.assertIn("101", status)
                    self.assertRegex(wsclient.read_until(sock, ACTION), INTRO)
                    self.assertTrue(wait_until(lambda: re.search(r"\]: start 127\.0\.0\.(1|80) port",
                                                                 server.read_log()), 5), server.read_log())
                    sock.close()
        self.assertNotIn("198.51.100.7", server.read_log())

    @unittest.skipUnless(os.path.exists(HAPROXY), "haproxy is not installed (apt-get install haproxy)")
    def test_haproxy_passing_tls_on_with_send_proxy_v2(self):
        server = self.serve("hexbrawl", "--tls-tcp", "--proxy-from", "127.0.0.1", *pair_options())
        front = free_port()
        work = tempfile.mkdtemp(prefix="hexbrawl-haproxy-")
        self.addCleanup(shutil.rmtree, work, True)
        config = os.path.join(work, "haproxy.cfg")
        with open(config, "w") as file:
            file.write(HAPROXY_CONFIG.format(front=front, game=server.port))
        proxy = subprocess.Popen([HAPROXY, "-db", "-f", config], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(proxy.wait)
        self.addCleanup(proxy.terminate)

        def listening():
            with socket.socket() as probe:
                probe.bind(("127.0.0.9", 0))
                return probe.connect_ex(("127.0.0.1", front)) == 0

        self.assertTrue(wait_until(listening, 10))
        with tls_connect(front, source="127.0.0.2") as sock:
            self.assertRegex(read_until(sock, ACTION), INTRO)
            sock.sendall(b"0\n")
            self.assertTrue(read_to_end(sock).endswith(OVER))
        self.assertIn("start 127.0.0.2 port", server.read_log())


class TlsReload(Hosting):
    """SIGHUP reads the certificate and key again: games open go on with the
    pair they began with, new connections get the new one, and a pair that
    cannot be had leaves the one in use."""

    def test_sighup_brings_a_new_certificate_to_new_connections_and_no_game_is_dropped(self):
        folder = tempfile.mkdtemp(prefix="hexbrawl-renewed-")
        self.addCleanup(shutil.rmtree, folder, True)
        cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
        shutil.copy(PAIRS["first"][0], cert)
        shutil.copy(PAIRS["first"][1], key)
        server = self.serve("hexbrawl", "--tls-tcp", "--tls-cert", cert, "--tls-key", key)
        polite, rude = tls_connect(server.port), tls_connect(server.port)
        for sock in (polite, rude):
            self.assertRegex(read_until(sock, ACTION), INTRO)
        ports = {str(sock.getsockname()[1]) for sock in (polite, rude)}

        def their_ends():
            # Only these two games': a connection of served_by's below may
            # go before its game speaks (a probe) or after (an end).
            ends = re.findall(r"\]: end \S+ port (\d+) after [\d.]+ s: status \d+, (.*)", server.read_log())
            return sorted(how for port, how in ends if port in ports)

        shutil.copy(PAIRS["second"][0], cert)
        shutil.copy(PAIRS["second"][1], key)
        server.process.send_signal(signal.SIGHUP)
        self.assertTrue(wait_until(lambda: "TLS reloaded: CN=second, until " in server.read_log(), 5),
                        server.read_log())

        def served_by():
            with tls_connect(server.port, "second") as sock:
                return sock.getpeercert()["subject"]

        self.assertEqual(served_by(), ((("commonName", "second"),),))
        with self.assertRaises(ssl.SSLCertVerificationError):
            tls_connect(server.port, "first").close()
        # The games begun with the first certificate go on, and end as they will.
        polite.sendall(b"2\n")
        self.assertIn(b"Choose your action: ", read_until(polite, ACTION))
        reset(rude)
        polite.sendall(b"0\n")
        self.assertTrue(read_to_end(polite).endswith(OVER))
        polite.close()
        self.assertTrue(wait_until(lambda: len(their_ends()) == 2, 10), server.read_log())
        self.assertEqual(their_ends(), ["gave up or died", "player left"])
        # Pairs that cannot be had: the second stays.
        bad_pairs = [(PAIRS["first"][0], PAIRS["second"][1], "is not the key of the certificate"),
                     (PAIRS["second"][0], None, "holds no private key in PEM")]
        for new_cert, new_key, said in bad_pairs:
            with self.subTest(said):
                shutil.copy(new_cert, cert)
                if new_key:
                    shutil.copy(new_key, key)
                else:
                    with open(key, "w") as file:
                        file.write("not a key\n")
                server.process.send_signal(signal.SIGHUP)
                self.assertTrue(wait_until(lambda: said in server.read_log(), 5), server.read_log())
                self.assertEqual(served_by(), ((("commonName", "second"),),))
        self.assertEqual(server.read_log().count("TLS not reloaded, the certificate in use stays: "), 2)
        # Each SIGHUP's own line says what became of the pair.
        log = server.read_log()
        first = re.search(r"; certificate (CN=first, until [^;]+); SIGHUP reads it again\n", log).group(1)
        second = re.search(r"TLS reloaded: (CN=second, until .+)\n", log).group(1)
        self.assertEqual([line.split("; ", 1)[1] for line in re.findall(r": SIGHUP: new games get (.*)\n", log)],
                         [f"TLS certificate {second} (was {first})"] + [f"TLS certificate {second} kept"] * 2)
        self.assertIsNone(server.process.poll())


class TlsExpiry(Hosting):
    """An expired certificate still serves, and the log warns of it as the
    server starts and as SIGHUP brings it; a valid one is served in silence."""

    WARNING = "warning: the TLS certificate has expired; browsers will refuse it"

    def test_the_log_warns_of_an_expired_certificate_and_of_no_valid_one(self):
        folder = tempfile.mkdtemp(prefix="hexbrawl-expiring-")
        self.addCleanup(shutil.rmtree, folder, True)
        cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")

        def install(name):
            shutil.copy(PAIRS[name][0], cert)
            shutil.copy(PAIRS[name][1], key)

        def played(server):
            """Once a game has begun, the lines of the start are all written."""
            context = trusting()
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE  # the expired one too
            with context.wrap_socket(socket.create_connection(("127.0.0.1", server.port), timeout=30)) as sock:
                self.assertIn(b"Welcome to Hexbrawl!", read_until(sock, b"Welcome to Hexbrawl!"))
            return server.read_log()

        install("first")
        valid = self.serve("hexbrawl", "--tls-tcp", "--tls-cert", cert, "--tls-key", key)
        log = played(valid)
        self.assertIn("; certificate CN=first, until ", log)
        self.assertNotIn(self.WARNING, log)
        install("expired")
        valid.process.send_signal(signal.SIGHUP)
        self.assertTrue(wait_until(lambda: self.WARNING in valid.read_log(), 5), valid.read_log())
        self.assertIn("TLS reloaded: CN=expired, until Jan  2 00:00:00 2020 GMT\n", valid.read_log())
        install("second")
        valid.process.send_signal(signal.SIGHUP)
        self.assertTrue(wait_until(lambda: "TLS reloaded: CN=second, until " in valid.read_log(), 5),
                        valid.read_log())
        self.assertEqual(played(valid).count(self.WARNING), 1)

        expired = self.serve("hexbrawl", "--tls-tcp", *pair_options("expired"))
        log = played(expired)
        self.assertRegex(log, r"; certificate CN=expired, until Jan  2 00:00:00 2020 GMT; SIGHUP reads it again\n"
                              r"\S+ hexbrawl-serve\[\d+\]: " + re.escape(self.WARNING) + "\n")
        self.assertEqual(log.count(self.WARNING), 1)


class TlsStart(unittest.TestCase):
    """A pair that cannot serve is refused before any player comes: one
    line, status 2, and never a word of the key."""

    def test_pairs_that_cannot_serve_are_refused_in_one_line(self):
        folder = tempfile.mkdtemp(prefix="hexbrawl-badpairs-")
        self.addCleanup(shutil.rmtree, folder, True)
        flag = os.path.join(folder, "flag.txt")
        with open(flag, "w") as file:
            file.write(FLAG + "\n")
        garbage = os.path.join(folder, "garbage.pem")
        with open(garbage, "w") as file:
            file.write("-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n")
        encrypted = os.path.join(folder, "encrypted.key")
        subprocess.run([OPENSSL, "pkey", "-in", PAIRS["first"][1], "-aes256", "-passout", "pass:secret", "-out",
                        encrypted], check=True, capture_output=True, timeout=60)
        cert, key = PAIRS["first"]
        with open(key) as file:
            secret = "".join(line for line in file.read().splitlines() if not line.startswith("-----"))
        cases = [
            (["--tls-cert", cert], "--tls-cert and --tls-key go together"),
            (["--tls-key", key], "--tls-cert and --tls-key go together"),
            (["--tls-tcp"], "--tls-tcp needs the certificate and its key"),
            (["--tls-cert", cert, "--tls-key", os.path.join(folder, "none.key")],
             "cannot read the TLS key file %s: No such file or directory" % os.path.join(folder, "none.key")),
            (["--tls-cert", cert, "--tls-key", folder], "cannot read the TLS key file %s: Is a directory" % folder),
            (["--tls-cert", cert, "--tls-key", garbage], "holds no private key in PEM"),
            (["--tls-cert", cert, "--tls-key", encrypted], "holds no private key in PEM, or an encrypted one"),
            (["--tls-cert", key, "--tls-key", key], "the TLS certificate file %s holds no certificate" % key),
            (["--tls-cert", cert, "--tls-key", PAIRS["second"][1]],
             "the TLS key in %s is not the key of the certificate in %s" % (PAIRS["second"][1], cert)),
        ]
        for words, said in cases:
            with self.subTest(said):
                log = os.path.join(folder, "serve.log")
                done = subprocess.run([SERVE, "--program", PROGRAMS["hexbrawl"], "--flag", flag, "--port",
                                       str(free_port()), "--jail", "none", "--log", log, *words],
                                      stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30,
                                      env={**os.environ, "TMPDIR": folder})
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertTrue(done.stderr.startswith("hexbrawl-serve: "), done.stderr)
                self.assertIn(said, done.stderr)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertNotIn(secret[10:40], done.stderr + read_file(log))


if __name__ == "__main__":
    unittest.main()
