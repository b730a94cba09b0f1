"""The jails a game runs in, tried as an attacker would from inside by the
probe in the game's place, and looked at from outside through /proc: the
namespaces the server makes (the default), bubblewrap's, and none, where
Landlock keeps each game to its own files. In each, a game reaches, writes
and asks nothing a game never does, runs as a user of its own under its
limits, has its standard error logged capped and escaped, and finds the flag
kept private. Where the server runs as root,
the layout of a container or a systemd unit (the server and every game one
ordinary user) is played by the server as user daemon.

Run by ctest with HEXBRAWL_BUILD, HEXBRAWL_SOURCE and HEXBRAWL_PROBE in the
environment, as the other hosting tests.
"""

import contextlib
import fcntl
import os
import platform
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

sys.path.insert(0, os.path.join(os.environ.get("HEXBRAWL_SOURCE", "."), "tests", "support"))
import hosting  # noqa: E402
from hosting import *  # noqa: E402,F401,F403  (the harness, its texts and helpers)
from serving import parent_of  # noqa: E402

JAILS = ("namespaces", "bubblewrap", "none")
# The namespaces a game shares with every other game of its server, and the
# one it has alone.
SHARED = ("user", "mnt", "ipc", "uts", "net", "cgroup")
ORDINARY = "daemon"  # the server's user in the container's layout, when the tests run as root


def namespace(pid, kind):
    return os.readlink(f"/proc/{pid}/ns/{kind}")


NS_GET_USERNS = 0xB701  # the ioctl that opens a namespace's owner


def owner(pid, kind):
    """The user namespace that owns process pid's namespace of kind."""
    with open(f"/proc/{pid}/ns/{kind}") as held:
        owning = fcntl.ioctl(held.fileno(), NS_GET_USERNS)
    try:
        return os.readlink(f"/proc/self/fd/{owning}")
    finally:
        os.close(owning)


def tried(report):
    """The probe's lines, "NAME allowed", "NAME refused" or "NAME failed
    ERRNO", as a dict from NAME to the rest."""
    lines = (line for line in report.splitlines() if line and not line.startswith("hexbrawl-serve:"))
    return dict(re.match(r"(.*?) (allowed|refused|failed \S+)$", line).groups() for line in lines)


def libraries(program):
    """What ldd says the program loads, by the paths the jails show them."""
    listed = subprocess.run(["ldd", program], capture_output=True, text=True).stdout
    return set(re.findall(r"(?:^|\s)(/\S+)", listed))


def seccomp_wrapper(folder, name, refusals):
    """A command that runs the server, with its own arguments, under a
    seccomp filter of refusals, each (system call's number, bits of the first
    argument or None, errno), for x86-64: a kernel or a container that
    refuses those calls."""
    path = os.path.join(folder, name)
    with open(path, "w") as script:
        script.write(f"""#!/usr/bin/env python3
import ctypes, os, struct, sys
refusals = {refusals!r}
code = []
def op(c, k, jt=0, jf=0):
    code.append(struct.pack("HBBI", c, jt, jf, k))
for number, bits, error in refusals:
    op(0x20, 0)                        # the system call's number
    if bits is None:
        op(0x15, number, 0, 1)         # if it is this one,
        op(0x06, 0x50000 | error)      # fail with error
    else:
        op(0x15, number, 0, 3)
        op(0x20, 16)                   # its first argument's low word
        op(0x45, bits, 0, 1)           # with any of these bits
        op(0x06, 0x50000 | error)
op(0x06, 0x7fff0000)                   # everything else goes through
program = ctypes.create_string_buffer(b"".join(code))
class Program(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]
libc = ctypes.CDLL(None, use_errno=True)
fprog = Program(len(code), ctypes.addressof(program))
if libc.prctl(38, 1, 0, 0, 0) or libc.prctl(22, 2, ctypes.byref(fprog), 0, 0):
    sys.exit("cannot load the filter")
os.execv({os.path.abspath(SERVE)!r}, [{os.path.abspath(SERVE)!r}, *sys.argv[1:]])
""")
    os.chmod(path, 0o755)
    return path


TOOLS = None  # a folder for the stand-ins below, made for the module


def setUpModule():
    global TOOLS
    TOOLS = tempfile.mkdtemp(prefix="hexbrawl-jail-tools-")
    os.chmod(TOOLS, 0o755)


def tearDownModule():
    shutil.rmtree(TOOLS, ignore_errors=True)


def in_user_namespace(count):
    """A command that runs the server as root of a user namespace of its
    own, where root's first count users and groups are mapped as they are
    outside, as a rootless container's are: the server's root is root's."""
    path = os.path.join(TOOLS, f"in-user-namespace-{count}")
    with open(path, "w") as script:
        script.write(f"""#!{sys.executable}
import ctypes, os, sys
ready, go = os.pipe(), os.pipe()
helper = os.fork()
if helper == 0:  # maps the users of the namespace its parent has made
    os.read(ready[0], 1)
    for ids in ("uid_map", "gid_map"):
        with open(f"/proc/{{os.getppid()}}/{{ids}}", "w") as mapping:
            mapping.write("0 0 {count}\\n")
    os._exit(0)
if ctypes.CDLL(None, use_errno=True).unshare(0x10000000) != 0:  # CLONE_NEWUSER
    sys.exit("cannot make a user namespace")
os.write(ready[1], b"x")
if os.waitstatus_to_exitcode(os.waitpid(helper, 0)[1]) != 0:
    sys.exit("cannot map the namespace's users")
os.execv({os.path.abspath(SERVE)!r}, [{os.path.abspath(SERVE)!r}, *sys.argv[1:]])
""")
    os.chmod(path, 0o755)
    return path


def as_ordinary_user(serve=None):
    """The server (or a command that runs it) run as user ORDINARY, its
    folder made the user's first."""
    serve = serve or os.path.abspath(SERVE)
    path = os.path.join(TOOLS, "as-ordinary-user-" + os.path.basename(serve))
    with open(path, "w") as script:
        script.write(f'#!/bin/sh\nchown {ORDINARY} "$TMPDIR" && exec setpriv --reuid={ORDINARY} '
                     f'--regid={ORDINARY} --clear-groups -- {serve} "$@"\n')
    os.chmod(path, 0o755)
    return mock.patch.object(hosting, "SERVE", path)


def layouts(serve=None):
    """(name, context) for the server (or a command that runs it) as whoever
    runs the tests and, when that is root, as an ordinary user too."""
    yield ("as " + ("root" if AS_ROOT else "this user"),
           mock.patch.object(hosting, "SERVE", serve) if serve else contextlib.nullcontext())
    if AS_ROOT:
        yield (f"as {ORDINARY}", as_ordinary_user(serve))


def without_landlock():
    """A command that runs the server on a kernel without Landlock."""
    return seccomp_wrapper(TOOLS, "no-landlock", [(444, None, 38)])  # landlock_create_ruleset: ENOSYS


def open_game(test, server, source="127.0.0.1", ending=b"Welcome"):
    """A player's connection, read to the ending, and the game behind it."""
    before = set(server.games())
    sock = server.connect(source=source)
    test.addCleanup(sock.close)
    read_until(sock, ending)
    test.assertTrue(wait_until(lambda: set(server.games()) - before, 5))
    (game,) = set(server.games()) - before
    return sock, game


def status_values(pid, field):
    """The values of a line of /proc/PID/status, none for an empty one."""
    for line in read_file(f"/proc/{pid}/status").splitlines():
        if line.startswith(field + ":"):
            return line.split()[1:]
    raise KeyError(field)


class Jail(Hosting):
    REPORTED = ("uid", "descriptors", "read /etc/passwd", "read the host's flag", "list /proc", "list /",
                "connect", "write flag.txt", "write a new file", "write /tmp", "write /")

    def test_a_jailed_game_sees_reaches_and_writes_nothing(self):
        # The probe tries the other server's port, and its flag by the path
        # the host keeps it at.
        target = self.serve("hexbrawl")
        probe = self.serve(PROBE, flag=f"report:{target.flag}:{target.port}")
        with probe.connect() as sock:
            report = read_to_end(sock).decode()
        lines = {}
        for line in report.splitlines()[:-1]:  # the last is the server's word on the end
            key = max((key for key in self.REPORTED if line.startswith(key + " ") or line == key), key=len)
            lines[key] = line[len(key) + 1:]
        # Not even its user ID may it ask (the filter answers -1): the user
        # is checked from outside, in the test below.
        self.assertEqual(lines.get("uid"), str(2**32 - 1), report)
        self.assertEqual(lines.get("descriptors"), "0 1 2", report)
        # Nor may it list a folder, its own root included: a game never does.
        for attempt in self.REPORTED[2:]:
            with self.subTest(attempt=attempt):
                self.assertEqual(lines.get(attempt), "refused", report)
        # The probe could have connected to the target: it did not start a game.
        self.assertEqual(target.ends(), [])

    def test_a_game_replaced_by_an_attacker_can_do_nothing_a_game_never_does(self):
        # In both jails: the same system-call filter and the same limits, so
        # one session can neither grow past them nor touch another.
        for jail in ("bubblewrap", "none"):
            with self.subTest(jail=jail):
                server = self.serve(PROBE, "--jail", jail, flag="attack")
                with server.connect() as sock:
                    report = read_to_end(sock).decode()
                tried = dict(line.rsplit(" ", 1) if not line.startswith("failed") else (line, "")
                             for line in report.splitlines() if line and not line.startswith("hexbrawl-serve:"))
                self.assertGreaterEqual(len(tried), 30, report)
                for attempt, outcome in tried.items():
                    with self.subTest(jail=jail, attempt=attempt):
                        self.assertEqual(outcome, "refused", report)
                self.assertTrue(server.listening(), "the server lives")
                self.assertEqual(server.ends()[0][1:], ("0", "gave up or died"))

    def test_games_run_as_a_user_of_their_own_under_their_limits(self):
        for jail in ("bubblewrap", "none"):
            with self.subTest(jail=jail):
                server = self.serve("hexbrawl", "--jail", jail, "--cpu", "7", "--memory", "48")
                with server.connect() as sock:
                    read_until(sock, b"Welcome")
                    self.assertTrue(wait_until(lambda: server.games(), 5))
                    games = server.games()
                    self.assertEqual(len(games), 1, "no process per player but the jail and the game")
                    game = games[0]
                    uid = int(proc_field(game, "Uid").split()[0])
                    if not AS_ROOT:
                        self.assertEqual(uid, os.getuid())
                    elif jail == "none":  # a user of its own, from --uids
                        self.assertIn(uid, range(3000000000, 3000065536))
                    else:
                        self.assertEqual(uid, 65534)
                    self.assertEqual(proc_field(game, "Seccomp"), "2", "the game runs under its filter")
                    self.assertEqual(proc_field(game, "NoNewPrivs"), "1")
                    limits = read_file(f"/proc/{game}/limits")
                    self.assertRegex(limits, r"Max cpu time +7 +8 +seconds")
                    self.assertRegex(limits, rf"Max address space +{48 << 20} +{48 << 20} +bytes")
                    self.assertRegex(limits, r"Max open files +32 +32 +files")
                    self.assertRegex(limits, r"Max core file size +0 +0 +bytes")
                    # Under bubblewrap, which writes the flag into the view,
                    # no more than the flag's size; and nothing is writable.
                    size = len(FLAG) + 1 if jail == "bubblewrap" else 0
                    self.assertRegex(limits, rf"Max file size +{size} +{size} +bytes")
                    if AS_ROOT:
                        self.assertIn("games run as nobody" if jail == "bubblewrap" else
                                      "games run as users 3000000000 to 3000065535, one a game, in nobody's group",
                                      server.read_log())
                    # Every process of the session is gone with the player.
                    below = descendants(server.process.pid)
                self.assertTrue(wait_until(lambda: not descendants(server.process.pid), 5))
                self.assertTrue(wait_until(lambda: not [pid for pid in below if alive(pid)], 5))

    def test_the_games_standard_error_reaches_the_log_capped_and_escaped(self):
        for jail in ("bubblewrap", "none"):
            with self.subTest(jail=jail):
                noisy = self.serve(PROBE, "--jail", jail, flag="stderr")
                with noisy.connect() as sock:
                    read_to_end(sock)
                self.assertTrue(wait_until(lambda: noisy.ends(), 5))
                self.assertRegex(noisy.read_log(), r"\]: stderr 127\.0\.0\.1 port \d+: probe: a line on standard error\n")
                self.assertEqual(noisy.ends()[0][1:], ("0", "gave up or died"))
        # Ten MiB of it: a few KiB logged, the rest counted, and the game
        # not held up by the server.
        flood = self.serve(PROBE, flag="flood")
        with flood.connect() as sock:
            self.assertEqual(read_to_end(sock), OVER)
        self.assertTrue(wait_until(lambda: flood.ends(), 10))
        log = flood.read_log()
        self.assertRegex(log, rf": stderr 127\.0\.0\.1 port \d+: {10 * 1024 * 1024 - 4096} more bytes dropped\n")
        self.assertLess(len(log), 8 * 1024)
        # A line that would retitle a terminal or forge a line of its own
        # reaches the log as one escaped line.
        forger = self.serve(PROBE, flag="forge")
        with forger.connect() as sock:
            read_to_end(sock)
        self.assertTrue(wait_until(lambda: forger.ends(), 5))
        log = forger.read_log()
        self.assertNotRegex(log, "[\x00-\x09\x0b-\x1f\x7f]")
        self.assertIn(r": \x0D\x1B]0;owned\x07\x1B[2K2026-01-01T00:00:00 hexbrawl-serve[1]: end forged", log)
        self.assertEqual(len(re.findall(r"^\S+ hexbrawl-serve\[\d+\]: end ", log, re.M)), 1)

    def test_the_served_flag_is_private(self):
        server = self.serve("hexbrawl", "--jail", "none")
        copies = [os.path.join(root, name) for root, _, names in os.walk(server.tmp)
                  for name in names if name == "flag.txt" and root != server.tmp]
        self.assertEqual(len(copies), 1)
        about = os.stat(copies[0])
        # As root, for the games' group alone: each game is a user of its own.
        self.assertEqual(about.st_mode & 0o777, 0o440 if AS_ROOT else 0o400)
        if AS_ROOT:
            self.assertEqual((about.st_uid, about.st_gid), (0, 65534))
        # The game beside it, which its players may run and not read.
        game = os.stat(os.path.join(os.path.dirname(copies[0]), "game"))
        self.assertEqual(game.st_mode & 0o777, 0o711 if AS_ROOT else 0o100)
        self.assertEqual(os.stat(os.path.dirname(copies[0])).st_mode & 0o007, 0o001 if AS_ROOT else 0)
        if AS_ROOT:
            # Another local user reads neither the copy nor the listing.
            peek = subprocess.run(["runuser", "-u", "daemon", "--", "cat", copies[0]], capture_output=True)
            self.assertNotEqual(peek.returncode, 0)
            listing = subprocess.run(["runuser", "-u", "daemon", "--", "ls", os.path.dirname(copies[0])],
                                     capture_output=True)
            self.assertNotEqual(listing.returncode, 0)
        # In the jail the flag goes in by a descriptor: no copy on the disk.
        jailed = self.serve("hexbrawl")
        self.assertEqual([name for root, _, names in os.walk(jailed.tmp) for name in names
                          if name == "flag.txt" and root != jailed.tmp], [])


class NamespacesJail(Hosting):
    """--jail namespaces: what the server's own jail makes of each game."""

    def test_each_game_is_one_process_pid_1_of_its_own_and_shares_the_rest(self):
        server = self.serve("hexbrawl")
        self.assertIn("jail: namespaces;", server.read_log(), "the default")
        games = [open_game(self, server, f"127.0.0.{i + 1}")[1] for i in range(2)]
        # Nothing between the server and its games, nothing beside them.
        self.assertEqual(sorted(descendants(server.process.pid)), sorted(games))
        for game in games:
            with self.subTest(game=game):
                self.assertEqual(parent_of(game), server.process.pid)
                self.assertEqual(status_values(game, "NSpid"), [str(game), "1"])
                for kind in (*SHARED, "pid"):
                    self.assertNotEqual(namespace(game, kind), namespace("self", kind), kind)
                self.assertEqual(read_file(f"/proc/{game}/root/play/flag.txt"), FLAG + "\n")
        for kind in SHARED:
            self.assertEqual(namespace(games[0], kind), namespace(games[1], kind), kind)
        self.assertNotEqual(namespace(games[0], "pid"), namespace(games[1], "pid"))

    def test_games_started_together_each_stay_their_own_sessions(self):
        # Each session must know its own game's ID, from however many
        # starting at once: the server kills by it, and reaps by it.
        server = self.serve("hexbrawl", "--idle", "3", "--max-sessions", "16")
        socks = [server.connect(source=f"127.0.2.{i + 1}") for i in range(16)]
        seen = run_all(lambda sock: read_until(sock, ACTION) + read_to_end(sock, 30), socks)
        for sock, words in zip(socks, seen):
            self.assertNotIsInstance(words, Exception, "a session that never ended")
            self.assertTrue(words.endswith(b"\nhexbrawl-serve: nothing came from you for 3 s; goodbye.\n"),
                            words[-80:])
            sock.close()
        self.assertTrue(wait_until(lambda: len(server.ends()) == 16, 5), server.read_log())
        self.assertEqual({why for _, _, why in server.ends()}, {"idle for 3 s"})
        self.assertTrue(wait_until(lambda: not descendants(server.process.pid), 5))

    def test_a_game_holds_no_capability_and_one_user_mapped(self):
        for layout, serving_as in layouts():
            with self.subTest(layout=layout), serving_as:
                server = self.serve("hexbrawl")
                _, game = open_game(self, server)
                outside = status_values(server.process.pid, "Uid")[0]
                games_user = "65534" if outside == "0" else outside
                for field in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"):
                    self.assertEqual(status_values(game, field), ["0" * 16], field)
                self.assertEqual(status_values(game, "Uid"), [games_user] * 4)
                for ids in ("uid_map", "gid_map"):
                    mapped = read_file(f"/proc/{game}/{ids}").split()
                    self.assertEqual((len(mapped), mapped[0], mapped[2]), (3, "65534", "1"), ids)
                self.assertEqual(read_file(f"/proc/{game}/uid_map").split()[1], games_user)
                # An ordinary user's namespace may never set groups again;
                # root's games drop every group first (a test below).
                if outside != "0":
                    self.assertEqual(read_file(f"/proc/{game}/setgroups").strip(), "deny")
                # Root's server makes each game's process namespace itself,
                # owned by its own user namespace, which the game has left;
                # an ordinary user's starter, inside the games' one. Either
                # way the game holds no capability where it is owned.
                self.assertEqual(owner(game, "pid"),
                                 namespace(server.process.pid if outside == "0" else game, "user"))
                for kind in SHARED[1:]:
                    self.assertEqual(owner(game, kind), namespace(game, "user"), kind)

    def test_pid_1_ignores_signals_but_the_servers_kill_and_the_cpu_limit_end_it(self):
        # The game is PID 1 of its namespace: a signal it has no handler for
        # does nothing, and it can set none. SIGKILL from outside still ends it.
        server = self.serve("hexbrawl", "--idle", "3")
        sock, game = open_game(self, server, ending=ACTION)
        for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGXCPU):
            os.kill(game, number)
        time.sleep(0.5)
        self.assertTrue(alive(game))
        self.assertTrue(read_to_end(sock).endswith(b"hexbrawl-serve: nothing came from you for 3 s; goodbye.\n"))
        self.assertTrue(wait_until(lambda: not alive(game), 5))
        self.assertTrue(wait_until(lambda: server.ends(), 5))
        self.assertEqual(server.ends(), [("127.0.0.1", "137", "idle for 3 s")])
        # The CPU limit cannot send it SIGXCPU: it is killed at the limit, and
        # told and logged as in the other jails.
        spinner = self.serve(PROBE, "--cpu", "1", flag="spin")
        with spinner.connect() as sock:
            self.assertEqual(read_to_end(sock), b"hexbrawl-serve: the game used all its 1 s of CPU time; goodbye.\n")
        self.assertTrue(wait_until(lambda: spinner.ends(), 5))
        self.assertEqual(spinner.ends(), [("127.0.0.1", "152", "CPU limit of 1 s")])

    def test_a_game_goes_with_its_session_and_with_its_server(self):
        server = self.serve("hexbrawl")
        sock, _ = open_game(self, server)
        sock.close()
        # Reaped, not left a zombie: nothing at all is left below the server.
        self.assertTrue(wait_until(lambda: not descendants(server.process.pid), 5), "the game outlived its session")
        # Games that never read or write again see nothing of the server's
        # end: the kernel ends them with it.
        sleepers = self.serve(PROBE, flag="sleep")
        games = [open_game(self, sleepers, f"127.0.0.{i + 1}", b"asleep")[1] for i in range(2)]
        sleepers.process.kill()
        sleepers.process.wait()
        self.assertTrue(wait_until(lambda: not [pid for pid in games if alive(pid)], 5), "a game outlived its server")


def processes_naming(marker):
    """The processes anywhere on the machine whose command line holds marker."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and marker in read_file(f"/proc/{entry}/cmdline").replace("\0", " "):
            found.append(int(entry))
    return found


class Knockers(Hosting):
    """Players who reset their connections the moment they open, many at
    once, each while its game is still being started: every process of each
    game goes with its session, in every jail, whoever runs the server."""

    def test_no_process_of_a_game_outlives_a_player_who_reset_at_once(self):
        # A copy of the probe of its own, so that whatever a jail started for
        # these games is found by its name, wherever it has gone. Its games
        # never read or write, and would spin for the whole CPU limit.
        folder = tempfile.mkdtemp(prefix="hexbrawl-knockers-")
        self.addCleanup(shutil.rmtree, folder, True)
        os.chmod(folder, 0o755)
        servers = []
        self.addCleanup(lambda: [os.kill(pid, signal.SIGKILL) for pid in processes_naming(folder)
                                 if pid not in servers])
        for layout, serving_as in layouts():
            for jail in JAILS:
                with self.subTest(layout=layout, jail=jail), serving_as:
                    program = os.path.join(folder, f"knocked-{len(servers)}")
                    shutil.copy(PROBE, program)
                    server = self.serve(program, "--jail", jail, "--cpu", "60", "--max-sessions", "64",
                                        "--per-address", "64", flag="sleep")
                    servers.append(server.process.pid)
                    strays = lambda: [pid for pid in processes_naming(program)  # noqa: E731
                                      if pid != server.process.pid]

                    def knock(_):
                        for _ in range(150):
                            with socket.socket() as sock:
                                sock.connect(("127.0.0.1", server.port))
                                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))

                    self.assertEqual([error for error in run_all(knock, range(8)) if error], [])
                    self.assertTrue(wait_until(lambda: not descendants(server.process.pid), 10),
                                    descendants(server.process.pid))
                    self.assertTrue(wait_until(lambda: not strays(), 10), strays())
                    # And the server still starts a game for the next player,
                    # every process of it in the group the server ends it by,
                    # led by the server's own child: the kill that ends the
                    # session reaches them all, however far the jail had got.
                    # (From another address: the knocks' own has spent its
                    # rate of game starts, as a flood does.)
                    with server.connect(source="127.0.0.2") as sock:
                        self.assertEqual(read_until(sock, b"asleep\n"), b"asleep\n")
                        below = descendants(server.process.pid)
                        self.assertTrue(below)
                        for pid in below:
                            leader = pid
                            while parent_of(leader) != server.process.pid:
                                leader = parent_of(leader)
                            self.assertEqual(os.getpgid(pid), leader, (pid, below))
                    server.stop()


class JailView(Hosting):
    """What a jailed game sees of the machine: its program, its libraries and
    the flag, read-only."""

    def test_a_jailed_game_sees_its_program_libraries_and_flag_alone(self):
        for jail in ("namespaces", "bubblewrap"):
            for program in PROGRAMS:
                with self.subTest(jail=jail, program=program):
                    server = self.serve(program, "--jail", jail)
                    _, game = open_game(self, server)
                    root = f"/proc/{game}/root"
                    seen = set()
                    for folder, _, files in os.walk(root):
                        seen.update(os.path.join(folder, name)[len(root):] for name in files)
                    shown = {"/game", "/play/flag.txt", *libraries(PROGRAMS[program])}
                    self.assertEqual(seen, shown, "no /proc, no /sys, nothing of the host")
                    self.assertEqual(os.readlink(f"/proc/{game}/cwd"), "/play")
                    self.assertEqual(sorted(os.listdir(f"/proc/{game}/fd")), ["0", "1", "2"])

    def test_everything_a_jailed_game_sees_is_read_only(self):
        # The filter forbids writing, but a writable /game would be the
        # host's program, changed for every game after.
        for jail in ("namespaces", "bubblewrap"):
            for program in PROGRAMS:
                with self.subTest(jail=jail, program=program):
                    server = self.serve(program, "--jail", jail)
                    _, game = open_game(self, server)
                    mounts = [line.split() for line in read_file(f"/proc/{game}/mountinfo").splitlines()]
                    self.assertIn("/game", [fields[4] for fields in mounts])
                    for fields in mounts:
                        options = fields[5].split(",")
                        self.assertIn("ro", options, fields[4])
                        self.assertIn("nosuid", options, fields[4])
                        self.assertIn("nodev", options, fields[4])


class Filter(Hosting):
    """The system-call filter, the same in every jail, tried by the probe."""

    def attempts(self, order, jail):
        server = self.serve(PROBE, "--jail", jail, flag=order)
        with server.connect() as sock:
            report = read_to_end(sock).decode()
        self.assertTrue(wait_until(lambda: server.ends(), 5))
        self.assertEqual(server.ends()[0][1:], ("0", "gave up or died"), report)
        return tried(report)

    def check(self, order, expected, elsewhere=None):
        """Every attempt of the order as expected in every jail; elsewhere
        gives the jails where one goes otherwise, {(name, jail): outcome}."""
        for jail in JAILS:
            with self.subTest(jail=jail):
                wanted = {name: (elsewhere or {}).get((name, jail), outcome) for name, outcome in expected.items()}
                self.assertEqual(self.attempts(order, jail), wanted)

    def test_a_game_can_signal_no_one_not_even_itself(self):
        self.check("signal", {"tgkill itself": "refused", "tkill itself": "refused", "kill itself": "refused",
                              "rt_sigqueueinfo itself": "refused", "rt_tgsigqueueinfo itself": "refused",
                              "pidfd_open itself": "refused", "set a handler": "refused"})

    def test_a_game_may_only_ask_whether_its_streams_are_a_terminal(self):
        # TCGETS gets through the filter and fails on a pipe; every other
        # ioctl is refused before it reaches the stream.
        self.check("ioctl", {"TCGETS on input": "failed ENOTTY", "FIONREAD on input": "refused",
                             "FIONBIO on input": "refused", "FIOCLEX on output": "refused",
                             "TIOCSTI on input": "refused", "TIOCGWINSZ on output": "refused"})

    def test_a_running_game_can_start_no_program(self):
        # The one exec allowed takes a descriptor the game cannot have: the
        # jail's closed on the exec. bubblewrap itself execs /game by its
        # path under the filter, so there a path gets through, to nothing.
        self.check("exec", {"execve a path": "refused", "execveat a path": "refused",
                            "execveat a descriptor": "refused", "execveat the jail's descriptor": "failed EBADF"},
                   {("execve a path", "bubblewrap"): "failed ENOENT",
                    ("execveat the jail's descriptor", "bubblewrap"): "refused"})

    def test_an_attacker_in_the_namespaces_jail_can_do_nothing_a_game_never_does(self):
        outcomes = self.attempts("attack", "namespaces")
        self.assertGreaterEqual(len(outcomes), 30)
        self.assertEqual(outcomes, {name: "refused" for name in outcomes})


class Apart(Hosting):
    """Games kept from each other and from the server, in every jail, with
    the server and the games one user as in a container."""

    def test_a_game_reaches_neither_another_game_nor_the_servers_files(self):
        for layout, serving_as in layouts():
            for jail in JAILS:
                with self.subTest(layout=layout, jail=jail), serving_as:
                    # The recordings' folder is the server's user's alone.
                    folder = tempfile.mkdtemp(dir=TOOLS)
                    if layout == f"as {ORDINARY}":
                        shutil.chown(folder, ORDINARY)
                    server = self.serve(PROBE, "--jail", jail, "--record", folder, flag="neighbour")
                    first, one = open_game(self, server, ending=b"whom? ")
                    second, other = open_game(self, server, "127.0.0.2", b"whom? ")
                    self.assertTrue(wait_until(lambda: len(casts(folder)) == 2, 5))
                    # Each the other's victim: the first has its answer still,
                    # whatever the second tried on its input.
                    reports = []
                    for sock, victim in ((second, one), (first, other)):
                        sock.sendall(f"{victim} {server.process.pid} {server.log} {folder}\n".encode())
                        reports.append(read_to_end(sock).decode())
                        sock.close()
                    for report in reports:
                        outcomes = tried(report)
                        self.assertEqual(len(outcomes), 10, report)
                        self.assertEqual(outcomes, {name: "refused" for name in outcomes})

    def test_a_game_learns_nothing_of_what_is_outside_it_but_what_stat_tells(self):
        # Landlock governs opening files, not looking at them: the filter
        # refuses every other way a game could look. stat it cannot refuse
        # (glibc's fstat is newfstatat on a path), so under --jail none a
        # game sees the host's paths' sizes, times and owners, and its jail
        # of namespaces shows it nothing of the host to stat.
        refused = ("another game's limits", "the server's limits", "the first process's limits",
                   "readlink its own program", "readlink the server's program", "readlink another game's folder",
                   "access the log", "access /etc/shadow", "faccessat2 the recordings", "statx the log",
                   "open the log's folder by path only")
        stats = ("stat the log", "stat another game", "stat /etc/shadow")
        for layout, serving_as in layouts():
            for jail in JAILS:
                with self.subTest(layout=layout, jail=jail), serving_as:
                    folder = tempfile.mkdtemp(dir=TOOLS)
                    if layout == f"as {ORDINARY}":
                        shutil.chown(folder, ORDINARY)
                    server = self.serve(PROBE, "--jail", jail, "--record", folder, flag="metadata")
                    first, victim = open_game(self, server, ending=b"whom? ")
                    second, _ = open_game(self, server, "127.0.0.2", b"whom? ")
                    second.sendall(f"{victim} {server.process.pid} {server.log} {folder}\n".encode())
                    report = read_to_end(second).decode()
                    outcomes = tried(report)
                    self.assertEqual(outcomes.get("its own limits"), "allowed", report)
                    self.assertEqual({name: outcomes.get(name) for name in refused},
                                     {name: "refused" for name in refused}, report)
                    seen = {name: outcomes.get(name) for name in stats}
                    if jail == "none":
                        self.assertEqual(seen, {name: "allowed" for name in stats}, report)
                    else:
                        self.assertNotIn("allowed", seen.values(), report)

    def test_without_landlock_no_game_reads_anothers_memory_or_input(self):
        # Served all the same, as the host said: the game's program is one
        # its players cannot read, so the kernel keeps them undumpable.
        for layout, serving_as in layouts(without_landlock()):
            with self.subTest(layout=layout), serving_as:
                folder = tempfile.mkdtemp(dir=TOOLS)
                if layout == f"as {ORDINARY}":
                    shutil.chown(folder, ORDINARY)
                server = self.serve(PROBE, "--jail", "none", "--no-landlock", "--record", folder,
                                    flag="neighbour")
                self.assertIn("no Landlock in this kernel (--no-landlock)", server.read_log())
                first, one = open_game(self, server, ending=b"whom? ")
                second, other = open_game(self, server, "127.0.0.2", b"whom? ")
                for sock, victim in ((second, one), (first, other)):
                    sock.sendall(f"{victim} {server.process.pid} {server.log} {folder}\n".encode())
                    report = read_to_end(sock).decode()
                    sock.close()
                    outcomes = tried(report)
                    self.assertEqual((outcomes["read its memory"], outcomes["take its input"]),
                                     ("refused", "refused"), report)

    def test_under_jail_none_games_are_undumpable_and_as_root_each_a_user_of_its_own(self):
        for layout, serving_as in layouts():
            with self.subTest(layout=layout), serving_as:
                server = self.serve("hexbrawl", "--jail", "none", "--uids", "3000000000-3000000063")
                games = [open_game(self, server, source)[1] for source in ("127.0.0.1", "127.0.0.2")]
                for game in games:
                    # /proc shows an undumpable process as root's.
                    self.assertEqual(os.stat(f"/proc/{game}/mem").st_uid, 0)
                    self.assertNotEqual(status_values(game, "Uid")[0], "0")
                users = [status_values(game, "Uid") for game in games]
                if layout == "as root":
                    self.assertNotEqual(users[0], users[1])
                    for uid in users:
                        self.assertEqual(len(set(uid)), 1)
                        self.assertIn(int(uid[0]), range(3000000000, 3000000064))
                    self.assertEqual([status_values(game, "Gid") for game in games], [["65534"] * 4] * 2)
                    self.assertIn("games run as users 3000000000 to 3000000063, one a game, in nobody's group",
                                  server.read_log())
                else:
                    self.assertEqual(users[0], users[1])

    def test_a_game_gets_an_empty_environment_in_every_jail(self):
        for jail in JAILS:
            with self.subTest(jail=jail):
                server = self.serve("hexbrawl", "--jail", jail, env={"SERVERS_OWN": "not for games"})
                _, game = open_game(self, server)
                with open(f"/proc/{game}/environ", "rb") as environment:
                    # bubblewrap sets PWD as it enters /play.
                    self.assertEqual(environment.read(), b"PWD=/play\0" if jail == "bubblewrap" else b"")
                self.assertNotEqual(os.readlink(f"/proc/{game}/cwd"), os.getcwd())

    @unittest.skipUnless(AS_ROOT, "only root's games can drop groups; an ordinary user's keep them")
    def test_a_game_keeps_none_of_the_servers_groups(self):
        groups = os.getgroups()
        os.setgroups([4, 24])  # adm reads the host's logs
        try:
            servers = {jail: self.serve("hexbrawl", "--jail", jail) for jail in JAILS}
        finally:
            os.setgroups(groups)
        for jail, server in servers.items():
            with self.subTest(jail=jail):
                self.assertEqual(status_values(server.process.pid, "Groups"), ["4", "24"])
                _, game = open_game(self, server)
                self.assertEqual(status_values(game, "Groups"), [])
                self.assertEqual(status_values(game, "Gid"), ["65534"] * 4)


@unittest.skipUnless(platform.machine() == "x86_64", "the stand-in filters are written for x86-64")
class JailStartUp(Hosting):
    """What the server says at start of a kernel that lacks what a jail needs."""

    def test_where_the_kernel_forbids_user_namespaces_the_server_says_so_in_one_line(self):
        no_user_namespaces = seccomp_wrapper(TOOLS, "as-a-container", [
            (272, 0x10000000, 1),  # unshare(CLONE_NEWUSER): EPERM
            (56, 0x10000000, 1),   # clone(CLONE_NEWUSER): EPERM
            (435, None, 38),       # clone3: ENOSYS, as podman's profile
        ])
        flag = os.path.join(TOOLS, "flag.txt")
        with open(flag, "w") as file:
            file.write(FLAG + "\n")
        serve = [SERVE, "--flag", flag, "--program", PROGRAMS["hexbrawl"], "--port", str(free_port())]
        rows = [
            # a namespace allowed none (inside a user namespace of its own, where the sysctl is its own)
            ("user.max_user_namespaces is 0",
             ["unshare", "--user", "--map-root-user", "sh", "-c",
              'echo 0 > /proc/sys/user/max_user_namespaces && exec "$@"', "sh", *serve],
             "sysctl user.max_user_namespaces is 0"),
            ("a container's seccomp profile", [no_user_namespaces, *serve[1:]],
             "Operation not permitted: a seccomp profile or a security module refuses them, as a container's "
             "does"),
        ]
        for what, command, why in rows:
            with self.subTest(kernel=what):
                result = subprocess.run(command, capture_output=True, text=True, timeout=10,
                                        stdin=subprocess.DEVNULL, env={**os.environ, "TMPDIR": TOOLS})
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stderr,
                                 f"hexbrawl-serve: the kernel forbids user namespaces here ({why}), which "
                                 "--jail namespaces needs: say --jail none where the host's container is the jail\n")

    def test_under_jail_none_the_server_names_landlock_or_says_it_is_missing(self):
        rows = [
            ("with Landlock", seccomp_wrapper(TOOLS, "landlock", []), [],
             r"jail: none, each game held to its own files by Landlock \(ABI \d+\); "),
            ("without, as the host said", without_landlock(), ["--no-landlock"],
             r"jail: none, and no Landlock in this kernel \(--no-landlock\): each game may read "
             r"whatever its user may; "),
        ]
        for what, wrapper, said_ok, said in rows:
            with self.subTest(kernel=what), mock.patch.object(hosting, "SERVE", wrapper):
                server = self.serve("hexbrawl", "--jail", "none", *said_ok)
                self.assertRegex(server.read_log(), said)
                # Either way the game plays.
                with server.connect() as sock:
                    self.assertRegex(read_until(sock, ACTION), INTRO)

    @unittest.skipUnless(AS_ROOT, "only root's server gives each game a user of its own")
    def test_root_in_a_namespace_without_the_games_users_says_so_under_jail_none(self):
        # Root of a user namespace that maps no more than a rootless
        # container's share: a range of --uids outside it holds no user to
        # become, and no game could start; one inside it plays.
        wrapper = in_user_namespace(65536)
        flag = os.path.join(TOOLS, "flag.txt")
        with open(flag, "w") as file:
            file.write(FLAG + "\n")
        serve = [wrapper, "--flag", flag, "--program", PROGRAMS["hexbrawl"], "--jail", "none",
                 "--max-sessions", "64", "--port", str(free_port())]
        for uids in ([], ["--uids", "65500-65599"], ["--uids", "70000-70063"]):
            with self.subTest(uids=uids):
                result = subprocess.run(serve + uids, capture_output=True, text=True, timeout=10,
                                        stdin=subprocess.DEVNULL, env={**os.environ, "TMPDIR": TOOLS})
                self.assertEqual(result.returncode, 2, result.stderr)
                named = uids[1] if uids else "3000000000-3000065535"
                self.assertRegex(result.stderr, rf"\Ahexbrawl-serve: --uids {named} are not all users in "
                                                rf"this user namespace, which maps 0-65535: .*\n\Z")
        with mock.patch.object(hosting, "SERVE", wrapper):
            server = self.serve("hexbrawl", "--jail", "none", "--uids", "5000-5063", "--max-sessions", "64")
            with server.connect() as sock:
                self.assertRegex(read_until(sock, ACTION), INTRO)

    def test_a_step_of_the_jail_that_fails_is_named_in_the_log_with_its_error(self):
        # A kernel that refuses one system call of a game's start: setsid,
        # which the server itself never makes, fails every jail's game after
        # it was cloned, which ends unstarted; setns, before the game is
        # cloned, fails the namespaces jail's start at once.
        rows = [
            ("namespaces", [(112, None, 1)], "new session", "Operation not permitted", True),
            ("bubblewrap", [(112, None, 1)], "new session", "Operation not permitted", True),
            ("none", [(112, None, 13)], "new session", "Permission denied", True),
            ("namespaces", [(308, None, 1)], "join namespaces", "Operation not permitted", False),
        ]
        for jail, refusals, step, error, cloned in rows:
            with self.subTest(jail=jail, step=step):
                wrapper = seccomp_wrapper(TOOLS, f"no-{refusals[0][0]}", refusals)
                with mock.patch.object(hosting, "SERVE", wrapper):
                    server = self.serve("hexbrawl", "--jail", jail)
                with server.connect() as sock:
                    told = read_to_end(sock)
                self.assertTrue(wait_until(lambda: "the jail failed" in server.read_log(), 5))
                log = server.read_log()
                self.assertEqual(len(re.findall(rf"\]: the jail failed at {step} for 127\.0\.0\.1 port \d+: "
                                                rf"{error}\n", log)), 1, log)
                if cloned:
                    # The game's process ended with the jail's 126, as it
                    # always has: a failed jail, told and counted so.
                    self.assertIn(b"the game could not be started; sorry.", told)
                    self.assertTrue(wait_until(lambda: server.ends(), 5), log)
                    self.assertEqual(server.ends()[0][1:], ("126", "jail failed"))
                else:
                    self.assertIn(b"the server cannot start a game just now", told)
                    self.assertRegex(log, rf"cannot start a game for 127\.0\.0\.1 port \d+: {error}\n")

    def test_under_jail_none_without_landlock_the_server_will_not_serve_unless_told(self):
        flag = os.path.join(TOOLS, "flag.txt")
        with open(flag, "w") as file:
            file.write(FLAG + "\n")
        result = subprocess.run([without_landlock(), "--flag", flag, "--program", PROGRAMS["hexbrawl"],
                                 "--jail", "none", "--port", str(free_port())],
                                capture_output=True, text=True, timeout=10, stdin=subprocess.DEVNULL,
                                env={**os.environ, "TMPDIR": TOOLS})
        self.assertEqual((result.returncode, result.stderr), (2, (
            "hexbrawl-serve: this kernel has no Landlock, which keeps each game under --jail none from "
            "the host's files, the log and the other players' recordings: use --jail namespaces, or say "
            "--no-landlock to serve without it\n")))

if __name__ == "__main__":
    unittest.main()
