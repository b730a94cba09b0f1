#!/usr/bin/env python3
"""Measures hexbrawl and hexbrawl-lists side by side and prints a table:
pacing over a whole game at the real pace, reply times, start-up against a
minimal static program, footprint, and the work of a 1000-turn battle.

Run through bench/run, which builds what it needs first.
"""

import os
import re
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Optional

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "serve"))
from hexbrawl_screen import ACTION, ENEMY, SPELL, Reader, stats  # noqa: E402

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
PROGRAMS = ["hexbrawl", "hexbrawl-lists"]
FLAG = "FLAG{benchmarked-to-the-ms}"
STARTS = 200


@dataclass
class Answer:
    sent: float                         # when it went to the game
    number: int
    prompt: bytes                       # the prompt it answered
    first_reply: Optional[float] = None  # when the first byte of the reply came


def workdir():
    path = tempfile.mkdtemp(prefix="hexbrawl-bench-")
    with open(os.path.join(path, "flag.txt"), "w") as file:
        file.write(FLAG + "\n")
    return path


def spawn(program, cwd, env=None):
    return subprocess.Popen([program], cwd=cwd, env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0)


class Player:
    """Plays one scripted whole game against a running program, answering
    each prompt as it appears, and keeps when every byte arrived."""

    def __init__(self, program, cwd):
        self.program = program
        self.cwd = cwd
        self.chunks = []      # (time, bytes)
        self.answers = []
        self.replies = {ACTION: [], SPELL: []}
        self.reader = Reader(self.read_more)
        self.peak_kib = 0

    def read_more(self):
        ready, _, _ = select.select([self.game.stdout], [], [], 30)
        if not ready:
            raise RuntimeError(f"{self.program}: nothing after {self.seen[-80:]!r}")
        data = os.read(self.game.stdout.fileno(), 65536)
        now = time.perf_counter()
        if not data:
            raise RuntimeError(f"{self.program} ended early")
        if self.answers and self.answers[-1].first_reply is None:
            self.answers[-1].first_reply = now
        self.chunks.append((now, data))
        return data

    def read_until(self, *endings):
        return self.reader.read_until(*endings)

    def answer(self, number, prompt):
        self.game.stdin.write(b"%d\n" % number)
        self.answers.append(Answer(time.perf_counter(), number, prompt))

    def play(self):
        # The game seeds itself with the clock's second: start well inside one
        # so that the seed is known, and the run can be replayed exactly.
        while time.time() % 1 > 0.8:
            time.sleep(0.05)
        self.seed = int(time.time())
        self.started = time.perf_counter()
        self.game = spawn(self.program, self.cwd)
        menu = self.read_until(ACTION)
        self.answer(1, ACTION)                       # a rest
        menu = self.read_until(ACTION)
        level, hp = stats(menu)
        while hp <= 180:                             # enough to outlast nine replies
            self.answer(2, ACTION)
            level, hp = stats(self.read_until(ACTION))
        self.answer(3, ACTION)                       # a spar with the Red Mage
        self.read_until(ENEMY)
        self.answer(0, ENEMY)
        while not self.read_until(SPELL, ACTION).endswith(ACTION):
            self.answer(1, SPELL)
        self.answer(5, ACTION)                       # the challenge, won
        while not self.read_until(SPELL, ACTION).endswith(ACTION):
            self.answer(0, SPELL)
        self.answer(5, ACTION)                       # the flag shown again
        self.read_until(ACTION)
        with open(f"/proc/{self.game.pid}/status") as file:
            self.peak_kib = int(re.search(r"VmHWM:\s+(\d+)", file.read()).group(1))
        self.answer(0, ACTION)
        self.game.stdin.close()
        rest = self.game.stdout.read()
        if rest:
            self.chunks.append((time.perf_counter(), rest))
        self.game.wait()
        self.ended = time.perf_counter()
        for answer in self.answers:
            if answer.prompt in self.replies and answer.first_reply is not None:
                self.replies[answer.prompt].append((answer.first_reply - answer.sent) * 1000)

    def output(self):
        return b"".join(data for _, data in self.chunks)

    def input(self):
        return "".join(f"{answer.number}\n" for answer in self.answers)


def play(name):
    player = Player(os.path.join(BUILD, name), workdir())
    player.play()
    return player


def replay_trace(program, cwd, seed, answers):
    """The same game in the test build: the pauses it asked for, in order."""
    trace = os.path.join(cwd, "trace")
    env = dict(os.environ, HEXBRAWL_SEED=str(seed), HEXBRAWL_TRACE=trace)
    result = subprocess.run([os.path.join(BUILD, program + "-instant")],
                            input=answers.encode(), capture_output=True, cwd=cwd, env=env)
    with open(trace) as file:
        return result.stdout, file.read().split("\n")


def pacing(player, trace):
    """Pairs every stretch between two flushes that held pauses and no read
    with the time the player saw between them."""
    arrivals = []  # (first offset, last offset, time)
    offset = 0
    for when, data in player.chunks:
        arrivals.append((offset, offset + len(data) - 1, when))
        offset += len(data)

    def time_of(byte):
        for first, last, when in arrivals:
            if first <= byte <= last:
                return when
        return arrivals[-1][2]

    gaps = []  # (asked ms, overshoot ms)
    flushed = 0
    asked = 0
    read = False
    for event in trace:
        if event.startswith("sleep "):
            asked += int(event[6:])
        elif event == "read":
            read = True
        elif event.startswith("flush "):
            length = int(event[6:])
            if length == 0:
                continue
            if asked and not read and flushed:
                seen = (time_of(flushed) - time_of(flushed - 1)) * 1000
                gaps.append((asked, seen - asked))
            flushed += length
            asked = 0
            read = False
    return gaps


def startup():
    """Median ms from spawning each program to its first line, taken in turns."""
    cwd = workdir()
    paths = {"hello": os.path.join(BUILD, "bench", "hello-static")}
    paths.update({name: os.path.join(BUILD, name) for name in PROGRAMS})
    result = subprocess.run([os.path.join(BUILD, "bench", "startup-bench"), str(STARTS), *paths.values()],
                            cwd=cwd, capture_output=True, text=True, check=True)
    shutil.rmtree(cwd)
    return dict(zip(paths, map(float, result.stdout.split())))


def battle_cpu(kind):
    with tempfile.NamedTemporaryFile("w", prefix="hexbrawl-bench-ones-") as answers:
        answers.write("1\n" * 1000)
        answers.flush()
        runs = [float(subprocess.run([os.path.join(BUILD, "bench", f"battle-bench-{kind}"), answers.name],
                                     capture_output=True, text=True).stderr) for _ in range(21)]
    return statistics.median(runs)


def size_kib(path, stripped):
    if not stripped:
        return os.path.getsize(path) / 1024
    with tempfile.NamedTemporaryFile() as copy:
        subprocess.run(["strip", "-o", copy.name, path], check=True)
        return os.path.getsize(copy.name) / 1024


def main():
    print("measuring: a whole game at the real pace for both programs at once (about two minutes) ...",
          file=sys.stderr)
    # Each game has a player thread of its own, waiting on its own pipe.
    with ThreadPoolExecutor(len(PROGRAMS)) as pool:
        played = list(pool.map(play, PROGRAMS))
    players = dict(zip(PROGRAMS, played))

    print("measuring: start-up, footprint and battles ...", file=sys.stderr)
    starts = startup()
    rows = []

    def row(label, values, aim=""):
        rows.append((label, *values, aim))

    figures = {}
    for name in PROGRAMS:
        player = players[name]
        replayed, trace = replay_trace(name, player.cwd, player.seed, player.input())
        if replayed != player.output():
            sys.exit(f"{name}: the replay in the test build did not match the real game")
        asked = sum(int(e[6:]) for e in trace if e.startswith("sleep "))
        wall = (player.ended - player.started) * 1000
        gaps = pacing(player, trace)
        figures[name] = {
            "asked": asked, "wall": wall, "gaps": gaps, "over": [over for _, over in gaps],
            "menu": player.replies[ACTION], "spell": player.replies[SPELL], "peak": player.peak_kib,
        }
    f = figures
    row("pauses asked for in the scripted game (s)", [f"{f[n]['asked'] / 1000:.3f}" for n in PROGRAMS])
    row("wall time of the game (s)", [f"{f[n]['wall'] / 1000:.3f}" for n in PROGRAMS])
    row("wall time beyond the pauses", [f"{f[n]['wall'] - f[n]['asked']:.1f} ms = "
                                        f"{100 * (f[n]['wall'] - f[n]['asked']) / f[n]['asked']:.3f}%"
                                        for n in PROGRAMS], "< 0.1%")
    row("pauses measured (stretches between two lines)", [str(len(f[n]["gaps"])) for n in PROGRAMS])
    row("overshoot of a pause, median (ms)", [f"{statistics.median(f[n]['over']):.3f}" for n in PROGRAMS])
    row("overshoot of a pause, maximum (ms)", [f"{max(f[n]['over']):.3f}" for n in PROGRAMS], "< 2 ms")
    row("shortest pause against its length (ms)", [f"{min(f[n]['over']):+.3f}" for n in PROGRAMS], ">= 0")
    row("reply to a menu answer, median (ms)", [f"{statistics.median(f[n]['menu']):.3f}" for n in PROGRAMS],
        "< 1 ms")
    row("reply to a spell answer, median (ms)", [f"{statistics.median(f[n]['spell']):.3f}" for n in PROGRAMS],
        "< 1 ms")
    row(f"start-up to the first line, median of {STARTS} (ms)", [f"{starts[n]:.3f}" for n in PROGRAMS])
    row("start-up against a minimal static program (%.3f ms)" % starts["hello"],
        [f"{starts[n] / starts['hello']:.2f}x" for n in PROGRAMS], "<= 1.5x for hexbrawl")
    row("peak resident memory over the game (KiB)", [str(f[n]["peak"]) for n in PROGRAMS])
    row("size on disk (KiB)", [f"{size_kib(os.path.join(BUILD, n), False):.0f}" for n in PROGRAMS])
    row("size on disk, stripped (KiB)", [f"{size_kib(os.path.join(BUILD, n), True):.0f}" for n in PROGRAMS])
    row("CPU time of a 1000-turn battle, pauses skipped (ms)",
        [f"{battle_cpu('fixed'):.2f}", f"{battle_cpu('lists'):.2f}"], "a few ms")

    header = ("", *PROGRAMS, "aim")
    widths = [max(len(str(r[i])) for r in [header, *rows]) for i in range(len(header))]
    print("| " + " | ".join(h.ljust(w) for h, w in zip(header, widths)) + " |")
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print("| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |")
    for name in PROGRAMS:
        shutil.rmtree(players[name].cwd, ignore_errors=True)


if __name__ == "__main__":
    main()
