"""The game as hosts serve it: installed, served over TCP on loopback by
serve/hexbrawl-serve, checked by serve/healthcheck, and played at a real
terminal in tmux. Everything here runs with the game's real pacing.

Run by ctest with HEXBRAWL_BUILD (the build directory) and HEXBRAWL_SOURCE
(the source tree) in the environment.
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

BUILD = os.environ.get("HEXBRAWL_BUILD", "build")
SOURCE = os.environ.get("HEXBRAWL_SOURCE", ".")
SERVE = os.path.join(SOURCE, "serve", "hexbrawl-serve")
HEALTHCHECK = os.path.join(SOURCE, "serve", "healthcheck")
PROGRAMS = {name: os.path.realpath(os.path.join(BUILD, name)) for name in ("hexbrawl", "hexbrawl-lists")}
FLAG = "FLAG{hosted-on-loopback-only}"
ACTION = b"Choose your action: "
INTRO = re.compile(
    rb"Welcome to Hexbrawl!\n"
    rb"You are a young mage named '(Vessa|Orvik|Tamsel|Dravy|Quennel|Ebbo)'\n"
    rb"Here's your flag: FLAG\{hoste\n"
    rb"Oh no!\nThe Arch-Mage took your flag!\nHe said you are not worthy of it,\n"
    rb"defeat him to get it back!\n"
)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def games_in(directory):
    """The game processes running with a working directory under this one."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            cwd = os.readlink(f"/proc/{entry}/cwd")
            exe = os.readlink(f"/proc/{entry}/exe")
        except OSError:
            continue
        if cwd.startswith(directory) and exe in PROGRAMS.values():
            found.append(int(entry))
    return found


def wait_until(condition, within, step=0.05):
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(step)
    return condition()


class Server:
    """One hexbrawl-serve on a free loopback port, with a temporary folder of
    its own, so that its games can be told from any other."""

    def __init__(self, program, *options):
        self.tmp = tempfile.mkdtemp(prefix="hexbrawl-hosting-")
        self.flag = os.path.join(self.tmp, "flag.txt")
        with open(self.flag, "w") as file:
            file.write(FLAG + "\n")
        self.port = free_port()
        self.log = os.path.join(self.tmp, "serve.log")
        env = dict(os.environ, TMPDIR=self.tmp)
        self.process = subprocess.Popen(
            [SERVE, "--program", PROGRAMS[program], "--flag", self.flag, "--port", str(self.port),
             "--log", self.log, *options],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # Not by connecting: every connection starts a game.
        if not wait_until(lambda: "listening on" in self.read_log(), 10):
            raise RuntimeError("the server did not start: " + self.read_log())

    def listening(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def connect(self):
        return socket.create_connection(("127.0.0.1", self.port), timeout=30)

    def games(self):
        return games_in(self.tmp)

    def read_log(self):
        try:
            with open(self.log, errors="replace") as file:
                return file.read()
        except OSError:
            return ""

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(timeout=15)
        shutil.rmtree(self.tmp, ignore_errors=True)


def read_until(sock, ending, within=30):
    seen = b""
    deadline = time.monotonic() + within
    while ending not in seen:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        chunk = sock.recv(4096)
        if not chunk:
            break
        seen += chunk
    return seen


def read_to_end(sock, within=30):
    return read_until(sock, b"\0never\0", within)


class Hosting(unittest.TestCase):
    def serve(self, program="hexbrawl", *options):
        server = Server(program, *options)
        self.addCleanup(server.stop)
        return server


class Healthcheck(Hosting):
    def test_wins_against_each_program_as_served(self):
        servers = {name: self.serve(name) for name in PROGRAMS}
        wrong = os.path.join(servers["hexbrawl"].tmp, "wrong.txt")
        with open(wrong, "w") as file:
            file.write("FLAG{someone-else}\n")
        checks = {name: (server.port, server.flag) for name, server in servers.items()}
        checks["a wrong flag"] = (servers["hexbrawl"].port, wrong)
        results = {}

        def check(label):
            port, flag = checks[label]
            results[label] = subprocess.run([HEALTHCHECK, "--port", str(port), "--flag-file", flag],
                                            capture_output=True, text=True, timeout=400)

        # Whole games at the real pace take a good minute and a half: all at once.
        threads = [threading.Thread(target=check, args=(label,)) for label in checks]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        for name in PROGRAMS:
            with self.subTest(program=name):
                result = results[name]
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "ok\n", ""))
        wrong_result = results["a wrong flag"]
        self.assertEqual((wrong_result.returncode, wrong_result.stdout, wrong_result.stderr),
                         (1, "", "healthcheck: wrong flag\n"))

    def test_says_why_it_failed(self):
        server = self.serve()
        refused = subprocess.run([HEALTHCHECK, "--port", str(free_port()), "--flag-file", server.flag],
                                 capture_output=True, text=True, timeout=30)
        self.assertEqual(refused.returncode, 1)
        self.assertRegex(refused.stderr, r"^healthcheck: connection refused by 127\.0\.0\.1:\d+\n$")
        slow = subprocess.run([HEALTHCHECK, "--port", str(server.port), "--flag-file", server.flag,
                               "--deadline", "3"], capture_output=True, text=True, timeout=30)
        self.assertEqual((slow.returncode, slow.stderr), (1, "healthcheck: the game took longer than the deadline\n"))


class Load(Hosting):
    PLAYERS = 100

    def test_a_hundred_players_at_once(self):
        server = self.serve("hexbrawl", "--max-sessions", str(self.PLAYERS + 10))
        transcripts = [None] * self.PLAYERS
        peaks = {}
        cpu = {}
        done = threading.Event()

        def watch():
            while not done.is_set():
                for pid in server.games():
                    try:
                        with open(f"/proc/{pid}/status") as file:
                            status = file.read()
                        with open(f"/proc/{pid}/schedstat") as file:
                            on_cpu_ns = int(file.read().split()[0])
                    except OSError:
                        continue
                    peaks[pid] = int(re.search(r"VmHWM:\s+(\d+)", status).group(1))
                    cpu[pid] = on_cpu_ns / 1e9
                time.sleep(0.2)

        def play(index):
            with server.connect() as sock:
                menu = read_until(sock, ACTION)
                sock.sendall(b"0\n")
                transcripts[index] = menu + read_to_end(sock)

        watcher = threading.Thread(target=watch)
        watcher.start()
        started = time.monotonic()
        players = [threading.Thread(target=play, args=(i,)) for i in range(self.PLAYERS)]
        for player in players:
            player.start()
        for player in players:
            player.join()
        elapsed = time.monotonic() - started
        done.set()
        watcher.join()

        for index, transcript in enumerate(transcripts):
            with self.subTest(player=index):
                self.assertIsNotNone(transcript)
                match = INTRO.match(transcript)
                self.assertTrue(match, transcript[:200])
                self.assertTrue(transcript.endswith(
                    b"Choose your action: ========================================\n"
                    b"Farewell young mage, see you in the afterlife...\n"))
        self.assertTrue(wait_until(lambda: not server.games(), 5))
        log = server.read_log()
        self.assertEqual(log.count("exiting with status 0"), self.PLAYERS, log[-2000:])
        self.assertNotIn("exited with status", log)
        print(f"\n{self.PLAYERS} players in {elapsed:.1f} s; peak memory per session "
              f"{max(peaks.values())} KiB (median {sorted(peaks.values())[len(peaks) // 2]} KiB, "
              f"{len(peaks)} sessions seen); total CPU time of the games {sum(cpu.values()) * 1000:.1f} ms")


class Leaving(Hosting):
    def test_a_player_who_leaves_leaves_no_game_behind(self):
        for program in PROGRAMS:
            server = self.serve(program)
            for moment, ending in (("in a pause", b"Welcome to Hexbrawl!\n"), ("at a prompt", ACTION),
                                   ("while the flag is paced out", b"Here's your flag: F")):
                with self.subTest(program=program, moment=moment):
                    sock = server.connect()
                    read_until(sock, ending)
                    self.assertEqual(len(server.games()), 1)
                    sock.close()
                    self.assertTrue(wait_until(lambda: not server.games(), 5), "the game outlived its player")

    def test_connections_beyond_the_cap_wait_their_turn(self):
        server = self.serve("hexbrawl", "--max-sessions", "2")
        first, second = server.connect(), server.connect()
        read_until(first, b"Welcome")
        read_until(second, b"Welcome")
        third = server.connect()
        third.settimeout(3)
        with self.assertRaises(socket.timeout):
            third.recv(1)
        self.assertEqual(len(server.games()), 2)
        read_until(first, ACTION)
        first.sendall(b"0\n")
        self.assertIn(b"Farewell", read_to_end(first))
        first.close()
        self.assertIn(b"Welcome to Hexbrawl!", read_until(third, b"Welcome to Hexbrawl!", 10))
        second_menu = read_until(second, ACTION)
        self.assertIn(b"[0] Give up on life\n", second_menu)
        second.sendall(b"0\n")
        self.assertIn(b"Farewell", read_to_end(second))
        second.close()
        third.close()

    def test_sigterm_stops_the_server_and_its_games(self):
        server = self.serve()
        players = [server.connect() for _ in range(3)]
        for player in players:
            read_until(player, b"Welcome")
        self.assertTrue(wait_until(lambda: len(server.games()) == 3, 5))
        server.process.send_signal(signal.SIGTERM)
        self.assertEqual(server.process.wait(timeout=10), 0)
        self.assertEqual(server.games(), [])
        self.assertFalse(server.listening())
        for player in players:
            player.close()


class Installed(unittest.TestCase):
    def setUp(self):
        self.prefix = tempfile.mkdtemp(prefix="hexbrawl-install-")
        self.addCleanup(shutil.rmtree, self.prefix, True)
        subprocess.run(["cmake", "--install", BUILD, "--prefix", self.prefix],
                       check=True, capture_output=True)

    def test_installs_both_programs_and_the_manual(self):
        for name in PROGRAMS:
            self.assertTrue(os.access(os.path.join(self.prefix, "bin", name), os.X_OK))
        page = os.path.join(self.prefix, "share", "man", "man6", "hexbrawl.6")
        shown = subprocess.run(["man", "--warnings", "-l", page], capture_output=True, text=True,
                               env=dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING="0"))
        self.assertEqual(shown.returncode, 0)
        self.assertEqual(shown.stderr, "")
        text = re.sub(".\b", "", shown.stdout)  # bold and underline, as a pager would show them
        for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "FILES", "EXIT STATUS"):
            self.assertIn(section, text)
        served = os.path.join(self.prefix, "share", "hexbrawl", "serve")
        for tool in ("hexbrawl-serve", "session", "healthcheck"):
            self.assertTrue(os.access(os.path.join(served, tool), os.X_OK), tool)

    def test_plays_at_a_real_terminal(self):
        if shutil.which("tmux") is None:
            self.skipTest("tmux is not installed")
        play = tempfile.mkdtemp(prefix="hexbrawl-tty-")
        self.addCleanup(shutil.rmtree, play, True)
        with open(os.path.join(play, "flag.txt"), "w") as file:
            file.write(FLAG + "\n")
        session = f"hexbrawl-test-{os.getpid()}"
        tmux = ["tmux", "-L", session]
        game = os.path.join(self.prefix, "bin", "hexbrawl")
        subprocess.run(tmux + ["new-session", "-d", "-s", session, "-x", "100", "-y", "60", "-c", play,
                               game + "; echo exit=$?; sleep 30"], check=True)
        self.addCleanup(subprocess.run, tmux + ["kill-server"], capture_output=True)

        def screen():
            return subprocess.run(tmux + ["capture-pane", "-p", "-t", session],
                                  capture_output=True, text=True).stdout

        started = time.monotonic()
        self.assertTrue(wait_until(lambda: "Welcome to Hexbrawl!" in screen(), 5))
        self.assertNotIn("Oh no!", screen(), "the introduction is paced")
        self.assertTrue(wait_until(lambda: "Here's your flag: FLAG{h" in screen(), 5))
        self.assertTrue(wait_until(lambda: screen().rstrip().endswith("Choose your action:"), 15))
        self.assertGreaterEqual(time.monotonic() - started, 8.0, "the introduction takes its 8.5 seconds")
        self.assertIn("[1] Sleep", screen())
        self.assertIn("Level: 1", screen())

        subprocess.run(tmux + ["send-keys", "-t", session, "4", "Enter"], check=True)
        self.assertTrue(wait_until(lambda: "searching info about the Arch-Mage..." in screen(), 3))
        self.assertNotIn("Here's some info", screen(), "a second's pause before the info")
        self.assertTrue(wait_until(lambda: "Level: 999" in screen(), 3))
        self.assertTrue(wait_until(lambda: screen().rstrip().endswith("Choose your action:"), 3))

        subprocess.run(tmux + ["send-keys", "-t", session, "0", "Enter"], check=True)
        self.assertTrue(wait_until(lambda: "exit=0" in screen(), 3))
        self.assertIn("Farewell young mage, see you in the afterlife...", screen())


if __name__ == "__main__":
    unittest.main()
