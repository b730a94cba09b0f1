"""SIGHUP, as a host rotates a flag or installs a new build mid-event: the
flag file and the game's program are read again for new games, in every
jail, while the games in play keep the flag and the program they started
with; whatever cannot be had, or fails the checks made at start, leaves the
old one in use and the log says why. The log and /metrics name the flag by
a digest and never show it.

The games here are the test builds that skip the game's pauses, so that a
win takes a moment: hexbrawl-instant (linked statically) and
hexbrawl-lists-instant (linked dynamically), two builds that a game's own
memory tells apart.

Run by ctest with HEXBRAWL_BUILD, HEXBRAWL_SOURCE and HEXBRAWL_PROBE in the
environment, as the other hosting tests.
"""

import hashlib
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get("HEXBRAWL_SOURCE", "."), "tests", "support"))
from hosting import *  # noqa: E402,F401,F403  (the harness, its texts and helpers)

JAILS = ("namespaces", "bubblewrap", "none")
STATIC_BUILD = os.path.realpath(os.path.join(GAMES or BUILD, "hexbrawl-instant"))
DYNAMIC_BUILD = os.path.realpath(os.path.join(GAMES or BUILD, "hexbrawl-lists-instant"))
NEW_FLAG = "FLAG{rotated-after-a-leak}"


def digest(data):
    """The server's short name of a flag or a program: SHA-256's first 12 hex digits."""
    return hashlib.sha256(data if isinstance(data, bytes) else data.encode()).hexdigest()[:12]


def file_digest(path):
    with open(path, "rb") as file:
        return digest(file.read())


def scrape(port):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        return read_to_end(sock, 10).decode()


def info(metrics, name):
    found = re.search(rf'^{name}{{sha256="([0-9a-f]*)"}} 1$', metrics, re.M)
    return found.group(1) if found else None


def reloads(metrics, result):
    return int(re.search(rf'^hexbrawl_reloads_total{{result="{result}"}} (\d+)$', metrics, re.M).group(1))


def install(build, path):
    """A new build put in place as a host installs one: beside it, then renamed over."""
    shutil.copy(build, path + ".new")
    os.rename(path + ".new", path)


def begun(sock):
    """Once the game has shown its menu: its program runs and it has read its
    flag. What it said stays to be read."""
    sock.settimeout(10)
    deadline = time.monotonic() + 10
    while ACTION not in sock.recv(65536, socket.MSG_PEEK):
        if time.monotonic() > deadline:
            raise AssertionError("the game never showed its menu")
        time.sleep(0.02)


def start_game(server):
    game = HEALTHCHECK_MODULE.Game("127.0.0.1", server.port, 10, 60)
    begun(game.sock)
    return game


def won(game):
    shown = HEALTHCHECK_MODULE.win(game).decode()
    game.sock.close()
    return shown


def linked_dynamically(pid):
    """Whether the game's process maps a shared C library: the dynamic build's does."""
    return "/libc.so" in read_file(f"/proc/{pid}/maps")


class Reload(Hosting):
    def serve_copy(self, jail, build=STATIC_BUILD):
        """A server of a copy of build, at a path of the test's own, which the
        test may replace; with /metrics."""
        folder = tempfile.mkdtemp(prefix="hexbrawl-reload-")
        self.addCleanup(shutil.rmtree, folder, True)
        os.chmod(folder, 0o755)
        program = os.path.join(folder, "game")
        shutil.copy(build, program)
        metrics = free_port()
        # Each test wins game after game from one address, past any
        # player's pace: no rate of new games holds it.
        server = self.serve(program, "--jail", jail, "--metrics", f"127.0.0.1:{metrics}", "--game-rate", "0")
        server.program, server.metrics = program, metrics
        return server

    def sighup(self, server):
        """SIGHUP, and the reload's line once the log has it."""
        count = server.read_log().count(": SIGHUP: new games get ")
        server.process.send_signal(signal.SIGHUP)
        self.assertTrue(wait_until(lambda: server.read_log().count(": SIGHUP: new games get ") > count, 10),
                        server.read_log())
        return re.findall(r": (SIGHUP: new games get .*)\n", server.read_log())[-1]

    def test_a_game_in_play_keeps_its_flag_and_program_and_the_next_gets_the_new_ones(self):
        for jail in JAILS:
            with self.subTest(jail=jail):
                server = self.serve_copy(jail)
                descriptors = len(os.listdir(f"/proc/{server.process.pid}/fd"))
                old_program = file_digest(server.program)
                metrics = scrape(server.metrics)
                self.assertEqual((info(metrics, "hexbrawl_flag_info"), info(metrics, "hexbrawl_program_info")),
                                 (digest(FLAG), old_program))
                self.assertIn(f"new games get flag {digest(FLAG)} and program {server.program} {old_program} ",
                              server.read_log())
                # Nothing rotated yet: the same generation, and the log says so.
                self.assertEqual(self.sighup(server), f"SIGHUP: new games get flag {digest(FLAG)} unchanged and "
                                 f"program {server.program} {old_program} unchanged")

                kept = start_game(server)
                # One that will leave without a word, while its game goes on.
                rude = server.connect()
                begun(rude)
                old_games = set(server.games())
                with open(server.flag, "w") as file:
                    file.write(NEW_FLAG + "\n")
                install(DYNAMIC_BUILD, server.program)
                new_program = file_digest(DYNAMIC_BUILD)
                self.assertEqual(self.sighup(server),
                                 f"SIGHUP: new games get flag {digest(NEW_FLAG)} (was {digest(FLAG)}) and program "
                                 f"{server.program} {new_program} (was {old_program}); the 2 games in play keep "
                                 "the flag and program they started with")
                rude.close()

                fresh = start_game(server)
                if AS_ROOT:  # only root reads a jailed game's memory map
                    [new_game] = set(server.games()) - old_games
                    self.assertTrue(linked_dynamically(new_game))
                    self.assertFalse(any(linked_dynamically(pid) for pid in old_games & set(server.games())))
                self.assertEqual(won(fresh), NEW_FLAG)
                self.assertEqual(won(kept), FLAG)
                metrics = scrape(server.metrics)
                self.assertEqual((info(metrics, "hexbrawl_flag_info"), info(metrics, "hexbrawl_program_info")),
                                 (digest(NEW_FLAG), new_program))
                self.assertEqual((reloads(metrics, "ok"), reloads(metrics, "kept")), (2, 0))
                self.assertTrue(wait_until(lambda: len(server.ends()) == 3, 10), server.read_log())
                self.assertEqual(len(re.findall(r"\]: won 127\.0\.0\.1 port \d+\n", server.read_log())), 2)

                # Once its last game has gone, the first generation's jail
                # goes with it; the next, with no game, goes at once.
                with open(server.flag, "w") as file:
                    file.write("FLAG{third-in-a-row}\n")
                self.assertIn(f"flag {digest('FLAG{third-in-a-row}')} (was {digest(NEW_FLAG)})", self.sighup(server))
                self.assertTrue(wait_until(
                    lambda: len(os.listdir(f"/proc/{server.process.pid}/fd")) == descriptors, 5))
                if jail == "none":
                    [workdir] = [name for name in os.listdir(server.tmp) if name.startswith("hexbrawl-serve.")]
                    self.assertEqual(sorted(name for name in os.listdir(os.path.join(server.tmp, workdir))
                                            if name.isdigit()), ["3"])
                self.assertEqual(won(start_game(server)), "FLAG{third-in-a-row}")
                log = server.read_log()
                for flag in (FLAG, NEW_FLAG, "FLAG{third-in-a-row}"):
                    self.assertNotIn(flag, log + scrape(server.metrics))
                server.stop()

    def test_a_flag_or_program_that_cannot_be_had_or_fails_the_checks_leaves_the_old_in_use(self):
        def write_flag(text):
            def fault(server):
                with open(server.flag, "w") as file:
                    file.write(text)
            return fault

        cases = [
            ("an empty flag", write_flag("\n\n"), "the flag stays {flag}: the flag file {path} is empty: "
                                                  "the game would have no flag to give"),
            ("two words", write_flag("FLAG{one} two\n"), "the flag stays {flag}: the flag in {path} has white "
                                                         "space inside it: the game reads only its first word"),
            ("a flag that hides too little", write_flag("FLAG{abc}\n"),
             "the flag stays {flag}: the flag in {path} hides 0 characters: every player sees its first 10 "
             "(FLAG{{abc}}), and at least 8 more, besides a closing brace, keep it from being guessed; make it "
             "longer, or serve it so with --allow-short-flag"),
            ("over 4096 bytes", write_flag("F" * 5000), "the flag stays {flag}: the flag file {path} is over "
                                                        "4096 bytes; a flag is one word"),
            ("a pipe nobody writes to", lambda server: (os.remove(server.flag), os.mkfifo(server.flag)),
             "the flag stays {flag}: the flag file {path} is empty: the game would have no flag to give"),
            ("no flag file", lambda server: os.remove(server.flag),
             "the flag stays {flag}: cannot read the flag file {path}: No such file or directory"),
            ("no program", lambda server: os.remove(server.program),
             "the program stays {program} {digest}: no game program at {program} (--program names it)"),
            ("a program nobody may run", lambda server: os.chmod(server.program, 0),
             "the program stays {program} {digest}: no game program at {program} (--program names it)"),
        ]
        for jail in JAILS:
            server = self.serve_copy(jail)
            program = file_digest(server.program)
            for number, (label, fault, reason) in enumerate(cases, 1):
                with self.subTest(jail=jail, fault=label):
                    fault(server)
                    line = self.sighup(server)
                    said = reason.format(flag=digest(FLAG), path=server.flag, program=server.program, digest=program)
                    self.assertIn(f": SIGHUP: {said}\n", server.read_log())
                    self.assertEqual(line, f"SIGHUP: new games get flag {digest(FLAG)} unchanged and program "
                                           f"{server.program} {program} unchanged")
                    self.assertEqual(won(start_game(server)), FLAG)
                    metrics = scrape(server.metrics)
                    self.assertEqual((info(metrics, "hexbrawl_flag_info"), info(metrics, "hexbrawl_program_info")),
                                     (digest(FLAG), program))
                    self.assertEqual(reloads(metrics, "kept"), number)
                    # Put right again: the same bytes are no new generation.
                    if os.path.exists(server.flag) and not os.path.isfile(server.flag):
                        os.remove(server.flag)
                    write_flag(FLAG + "\n")(server)
                    install(STATIC_BUILD, server.program)
            # A new build taken while the flag fails: each is judged alone.
            write_flag("")(server)
            install(DYNAMIC_BUILD, server.program)
            self.assertEqual(self.sighup(server), f"SIGHUP: new games get flag {digest(FLAG)} unchanged and program "
                             f"{server.program} {file_digest(DYNAMIC_BUILD)} (was {program})")
            self.assertEqual(won(start_game(server)), FLAG)
            self.assertNotIn(FLAG, server.read_log())
            server.stop()

    @unittest.skipUnless(AS_ROOT and shutil.which("chattr"), "only root makes a folder immutable")
    def test_a_generation_that_cannot_be_made_leaves_both_as_they_were(self):
        server = self.serve_copy("namespaces")
        program = file_digest(server.program)
        [workdir] = [os.path.join(server.tmp, name) for name in os.listdir(server.tmp)
                     if name.startswith("hexbrawl-serve.")]
        # Not even root may make the next generation's folder in it.
        if subprocess.run(["chattr", "+i", workdir], capture_output=True).returncode != 0:
            self.skipTest("this file system keeps no immutable flag")
        self.addCleanup(subprocess.run, ["chattr", "-i", workdir], capture_output=True)
        with open(server.flag, "w") as file:
            file.write(NEW_FLAG + "\n")
        install(DYNAMIC_BUILD, server.program)
        line = self.sighup(server)
        self.assertIn(f": SIGHUP: the flag stays {digest(FLAG)} and the program {server.program} {program}: the "
                      f"jail could not be made again: cannot copy the game into {workdir}/2: Operation not "
                      "permitted\n", server.read_log())
        self.assertEqual(line, f"SIGHUP: new games get flag {digest(FLAG)} unchanged and program {server.program} "
                               f"{program} unchanged")
        self.assertEqual(won(start_game(server)), FLAG)
        metrics = scrape(server.metrics)
        self.assertEqual((info(metrics, "hexbrawl_flag_info"), reloads(metrics, "kept")), (digest(FLAG), 1))
        # Once the folder may be written again, the next SIGHUP takes both.
        subprocess.run(["chattr", "-i", workdir], check=True)
        self.assertIn(f"flag {digest(NEW_FLAG)} (was {digest(FLAG)})", self.sighup(server))
        self.assertEqual(won(start_game(server)), NEW_FLAG)

    def test_a_storm_of_sighups_is_answered_by_a_few_reloads_the_last_after_the_last_sighup(self):
        """A host's script that sends SIGHUP in a loop: the server reloads a
        few times, each reading the files as they are then, rather than
        once for each SIGHUP, long after the storm has passed."""
        server = self.serve_copy("namespaces")
        pid = server.process.pid
        before = server.read_log().count(": SIGHUP: new games get ")
        for round in range(3000):
            if round == 1500:
                with open(server.flag, "w") as file:
                    file.write(NEW_FLAG + "\n")
            os.kill(pid, signal.SIGHUP)
        with open(server.flag + ".new", "w") as file:
            file.write(FLAG + "\n")
        os.rename(server.flag + ".new", server.flag)
        os.kill(pid, signal.SIGHUP)

        def reloads():
            return server.read_log().count(": SIGHUP: new games get ") - before

        # Once the server has done with the storm: no reload for a second.
        counts = [reloads()]
        while not counts[-1] or len(counts) < 2 or counts[-1] != counts[-2]:
            self.assertLess(len(counts), 60, "still reloading a minute after the storm")
            time.sleep(1)
            counts.append(reloads())
        self.assertLess(counts[-1], 100)
        # The last reload came after the last SIGHUP, and read the flag put back.
        self.assertEqual(info(scrape(server.metrics), "hexbrawl_flag_info"), digest(FLAG))
        self.assertEqual(won(start_game(server)), FLAG)

    def test_signals_that_come_while_the_jail_is_made_again_leave_the_reload_whole(self):
        """A game that ends while a SIGHUP makes the jail again (its
        SIGCHLD), or the host's next SIGHUP, interrupts the server's waits
        on the jail's keeper and on ldd: each new flag is taken all the
        same, and a new build gets all of its libraries."""
        server = self.serve_copy("namespaces")
        pid = server.process.pid
        descriptors = len(os.listdir(f"/proc/{pid}/fd"))
        storming = threading.Event()

        def storm():
            while not storming.is_set():
                os.kill(pid, signal.SIGCHLD)
                time.sleep(0.0002)

        thread = threading.Thread(target=storm)
        thread.start()
        self.addCleanup(thread.join)
        self.addCleanup(storming.set)
        was = FLAG
        for round in range(12):
            flag = f"FLAG{{rotated-{round}-under-a-storm}}"
            with open(server.flag + ".new", "w") as file:
                file.write(flag + "\n")
            os.rename(server.flag + ".new", server.flag)
            self.assertIn(f"flag {digest(flag)} (was {digest(was)})", self.sighup(server))
            was = flag
        # A new build's libraries, as ldd lists them, all in its root.
        install(DYNAMIC_BUILD, server.program)
        line = self.sighup(server)
        self.assertIn(f"(was {file_digest(STATIC_BUILD)})", line, server.read_log()[-1500:])
        storming.set()
        self.assertNotIn("the jail could not be made again", server.read_log())
        game = start_game(server)
        [pid_of_game] = server.games()
        self.assertTrue(linked_dynamically(pid_of_game))
        self.assertEqual(won(game), was)
        # The generations the storm went through went with their games.
        self.assertTrue(wait_until(lambda: len(os.listdir(f"/proc/{pid}/fd")) <= descriptors, 10))


if __name__ == "__main__":
    unittest.main()
