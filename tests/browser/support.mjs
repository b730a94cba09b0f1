// What the browser tests share: servers that always stop, waiting, and the
// game's own widest line.

import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, writeFileSync, readFileSync, readdirSync, readlinkSync, rmSync, chmodSync, existsSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, basename } from "node:path";
import assert from "node:assert/strict";

export const SOURCE = process.env.HEXBRAWL_SOURCE ?? join(import.meta.dirname, "..", "..");
export const BUILD = process.env.HEXBRAWL_BUILD ?? join(SOURCE, "build");
export const FLAG = "FLAG{played-in-a-browser-tab}";

export function freePort() {
  return new Promise((resolve) => {
    const probe = createServer();
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function waitUntil(condition, withinMs, what) {
  const deadline = Date.now() + withinMs;
  for (;;) {
    const value = await condition();
    if (value) {
      return value;
    }
    if (Date.now() > deadline) {
      throw new Error(`waited ${withinMs} ms for ${what}`);
    }
    await sleep(50);
  }
}

function parentOf(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  return Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
}

// The processes below a process, from /proc.
function descendants(pid) {
  const children = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const parent = parentOf(entry);
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  const found = [];
  const todo = [pid];
  while (todo.length > 0) {
    for (const child of children.get(todo.pop()) ?? []) {
      found.push(child);
      todo.push(child);
    }
  }
  return found;
}

export function gamesOf(pid) {
  return descendants(pid).filter((child) => {
    try {
      return ["game", "hexbrawl", "hexbrawl-lists"].includes(basename(readlinkSync(`/proc/${child}/exe`)));
    } catch {
      return false;
    }
  });
}

// Whether a process is there and not yet a zombie.
export function alive(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat[stat.lastIndexOf(")") + 2] !== "Z";
  } catch {
    return false;
  }
}

// Every server still running, so that none outlives its test, whatever the
// test did, nor the file. Nor does a server keep node from exiting (it
// would, and the suite would wait for its timeout): when node exits, the
// servers still running are killed.
const running = new Set();
process.on("exit", () => {
  for (const server of running) {
    server.child.kill("SIGKILL");
  }
});

// One hexbrawl-serve --web with a TMPDIR and a flag of its own. Given a test
// (or a suite's hook) as `owner`, it stops when that test ends, passed or
// failed; with { port } it takes that port, as a restarted server would.
export async function startServer(owner, ...options) {
  const given = typeof options[0] === "object" ? options.shift() : {};
  const work = mkdtempSync(join(tmpdir(), "hexbrawl-browser-"));
  chmodSync(work, 0o755);
  const flag = join(work, "flag.txt");
  writeFileSync(flag, FLAG + "\n");
  const port = given.port ?? await freePort();
  const log = join(work, "serve.log");
  const child = spawn(join(BUILD, "hexbrawl-serve"),
    ["--web", "--flag", flag, "--program", join(BUILD, "hexbrawl"), "--port", String(port), "--log", log, ...options],
    { env: { ...process.env, TMPDIR: work }, stdio: ["ignore", "ignore", "pipe"] });
  let errors = "";
  child.stderr.on("data", (chunk) => { errors += chunk; });
  child.unref();
  child.stderr.unref();
  const readLog = () => (existsSync(log) ? readFileSync(log, "utf8") : "");
  let stopped = null;
  const server = {
    port, flag, work, child, readLog,
    url: `http://127.0.0.1:${port}/`,
    // SIGTERM, as a host stops it; SIGKILL if it will not go.
    stop: () => {
      stopped ??= (async () => {
        try {
          if (child.exitCode === null && child.signalCode === null) {
            child.kill("SIGTERM");
            await waitUntil(() => child.exitCode !== null || child.signalCode !== null, 15000, "the server to stop")
              .catch((error) => {
                child.kill("SIGKILL");
                throw error;
              });
          }
        } finally {
          running.delete(server);
          rmSync(work, { recursive: true, force: true });
        }
      })();
      return stopped;
    },
  };
  running.add(server);
  owner?.after(() => server.stop());
  await waitUntil(() => readLog().includes("listening on") || child.exitCode !== null, 10000, "the server");
  assert.equal(child.exitCode, null, errors + readLog());
  return server;
}

// Stops every server still running; for a suite's last hook.
export const stopServers = () => Promise.all([...running].map((server) => server.stop()));

// The game's widest line but the flag's: the longest of its texts in
// src/main.cpp, and the longest line it prints in games played through its
// every path by the test build, which skips the pauses.
export function widestGameLine() {
  const source = readFileSync(join(SOURCE, "src", "main.cpp"), "utf8");
  const literals = [...source.matchAll(/"((?:[^"\\\n]|\\.)*)"/g)].map(([, text]) => text.replace(/\\(.)/g, "$1"));
  // Its prompts, which the answer and its Enter end on the screen.
  const prompts = [...new Set([...source.matchAll(/getNumber\("([^"]+)"/g)].map(([, prompt]) => prompt))];
  assert.ok(prompts.length >= 3, "the prompts");
  const work = mkdtempSync(join(tmpdir(), "hexbrawl-widest-"));
  const flag = "FLAG{a-flag-longer-than-the-ten-shown}";
  writeFileSync(join(work, "flag.txt"), flag + "\n");
  const games = [
    "0\n",
    // rest, meditate, look, a spar won, a spar lost, then a challenge lost
    "1\n2\n4\n3\n0\n0\n3\n4\n" + "1\n".repeat(300) + "5\n" + "1\n".repeat(300),
    // meditation until the Arch-Mage can be beaten, the win, and his flag again
    "2\n".repeat(300) + "1\n5\n" + "0\n".repeat(9) + "5\n0\n",
  ];
  const lines = [];
  try {
    for (const [seed, input] of games.entries()) {
      const played = spawnSync(join(BUILD, "hexbrawl-instant"), [], {
        cwd: work, input, encoding: "utf8", env: { HEXBRAWL_SEED: String(seed + 1) },
      });
      assert.ok(played.stdout.includes("Welcome to Hexbrawl!"), played.stderr);
      let shown = played.stdout;
      for (const prompt of prompts) {
        shown = shown.replaceAll(prompt, `${prompt}0\n`);
      }
      lines.push(...shown.split("\n"));
    }
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
  assert.ok(lines.some((line) => line.includes(flag)), "a game was won");
  const widest = [...literals, ...lines.filter((line) => !line.includes(flag))]
    .reduce((a, b) => (b.length > a.length ? b : a), "");
  return widest;
}
