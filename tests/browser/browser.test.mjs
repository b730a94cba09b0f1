// Hexbrawl's page played in the system's Chromium, headless, through
// puppeteer-core, against hexbrawl-serve --web at the game's real pace.
//
// Run by ctest (label "browser") with HEXBRAWL_SOURCE, HEXBRAWL_BUILD and
// HEXBRAWL_SCREENSHOTS (where the pictures go) in the environment; CHROMIUM
// names the browser when it is not "chromium" on PATH.

import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, writeFileSync, readFileSync, readdirSync, readlinkSync, rmSync, chmodSync, mkdirSync, existsSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, basename } from "node:path";
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import puppeteer from "puppeteer-core";

const SOURCE = process.env.HEXBRAWL_SOURCE ?? join(import.meta.dirname, "..", "..");
const BUILD = process.env.HEXBRAWL_BUILD ?? join(SOURCE, "build");
const SHOTS = process.env.HEXBRAWL_SCREENSHOTS ?? join(BUILD, "screenshots");
const FLAG = "FLAG{played-in-a-browser-tab}";
const CROWNED = "You did a good job! Now you are the Arch-Mage!";
const REVEAL = "Here's the flag the previous Arch-Mage took from you: ";

function freePort() {
  return new Promise((resolve) => {
    const probe = createServer();
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function waitUntil(condition, withinMs, what) {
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

function gamesOf(pid) {
  return descendants(pid).filter((child) => {
    try {
      return ["game", "hexbrawl", "hexbrawl-lists"].includes(basename(readlinkSync(`/proc/${child}/exe`)));
    } catch {
      return false;
    }
  });
}

// One hexbrawl-serve --web with a TMPDIR and a flag of its own.
// With { port } it takes that port, as a restarted server would.
async function startServer(...options) {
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
  const readLog = () => (existsSync(log) ? readFileSync(log, "utf8") : "");
  await waitUntil(() => readLog().includes("listening on") || child.exitCode !== null, 10000, "the server");
  assert.equal(child.exitCode, null, errors + readLog());
  return {
    port, flag, work, child, readLog,
    url: `http://127.0.0.1:${port}/`,
    stop: async () => {
      child.kill("SIGTERM");
      await waitUntil(() => child.exitCode !== null || child.signalCode !== null, 15000, "the server to stop");
      rmSync(work, { recursive: true, force: true });
    },
  };
}

// What the terminal on a page shows, a line of text per row.
const screenOf = (page) => page.$$eval(".xterm-rows > div", (rows) => rows.map((row) => row.textContent.replace(/\u00a0/g, " ").trimEnd()).join("\n"));

// What the terminal shows once it shows the text: it draws on the next
// frame, after the bytes came.
const waitForScreen = (page, text, withinMs = 10000) =>
  waitUntil(async () => {
    const screen = await screenOf(page);
    return screen.includes(text) ? screen : null;
  }, withinMs, `the screen to show ${JSON.stringify(text)}`);

// Types an answer as a player would and presses Enter.
async function answer(page, text) {
  await page.keyboard.type(text);
  await page.keyboard.press("Enter");
}

// Waits until the page's own record of everything the game sent holds the
// text; returns that record.
async function waitForText(page, text, withinMs = 30000) {
  return waitUntil(async () => {
    const seen = await page.evaluate(() => window.receivedText ?? "");
    return seen.includes(text) ? seen : null;
  }, withinMs, JSON.stringify(text));
}

const DESKTOP = { width: 900, height: 760 };
const PHONE = { width: 390, height: 844, isMobile: true, hasTouch: true, deviceScaleFactor: 3 };

// Every name in the page's accessibility tree, as a screen reader gets it.
function namesOf(node, into = []) {
  if (node?.name) into.push(node.name);
  for (const child of node?.children ?? []) namesOf(child, into);
  return into;
}

const statusOf = (page) => page.$eval("#status", (node) => node.textContent);

// One tab at a time: a tab in the background draws nothing, so its screen
// could not be read.
describe("the page in a real browser", () => {
  let browser;
  let server;

  before(async () => {
    mkdirSync(SHOTS, { recursive: true });
    server = await startServer();
    const chromium = process.env.CHROMIUM ?? execFileSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" }).trim();
    browser = await puppeteer.launch({
      executablePath: chromium,
      headless: true,
      args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
        "--disable-component-update", "--disable-sync", ...(process.getuid?.() === 0 ? ["--no-sandbox"] : [])],
    });
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  // A tab on the game that keeps, in the page, every byte the game sent and
  // when each frame came.
  async function open(on = server, viewport = DESKTOP) {
    const page = await browser.newPage();
    await page.setViewport(viewport);
    await page.evaluateOnNewDocument(() => {
      const Original = window.WebSocket;
      window.receivedText = "";
      window.frames = [];
      // Every status the page shows, in order.
      window.statuses = [];
      document.addEventListener("DOMContentLoaded", () => {
        const node = document.getElementById("status");
        window.statuses.push(node.textContent);
        new MutationObserver(() => window.statuses.push(node.textContent))
          .observe(node, { childList: true, characterData: true, subtree: true });
      });
      window.WebSocket = class extends Original {
        constructor(...args) {
          super(...args);
          this.addEventListener("message", (event) => {
            if (typeof event.data === "string") {
              window.serverWord = event.data;  // the server's, not the game's
              window.serverWords = [...(window.serverWords ?? []), [performance.now(), event.data]];
              return;
            }
            const text = new TextDecoder().decode(event.data);
            window.receivedText += text;
            window.frames.push([performance.now(), text]);
          });
        }
      };
    });
    const opened = Date.now();
    await page.goto(on.url);
    return { page, opened };
  }

  test("shows the introduction, plays an answer and says when the game ends", async () => {
    const { page, opened } = await open();
    const paintedAt = await page.evaluate(() => performance.getEntriesByName("first-contentful-paint")[0]?.startTime ?? 0);
    await waitForText(page, "Choose your action: ");
    const prompted = Date.now() - opened;
    const screen = await waitForScreen(page, "Choose your action:");
    assert.match(screen, /Welcome to Hexbrawl!\nYou are a young mage named '\w+'\nHere's your flag: FLAG\{playe\nOh no!/);
    assert.ok(!screen.includes(FLAG), "only the first ten characters");
    await page.screenshot({ path: join(SHOTS, "menu.png") });
    await answer(page, "0");
    await waitForText(page, "Farewell young mage, see you in the afterlife...\n");
    await waitUntil(async () => (await page.$eval("#status", (node) => node.textContent)) ===
      "The game is over; thank you for playing.", 5000, "the end");
    assert.equal(await page.$eval("#again", (node) => node.hidden), false, "a new game is offered");
    assert.match(await waitForScreen(page, "Farewell"), /Choose your action: 0\n=+\nFarewell young mage/,
      "the answer is echoed, then the game goes on");
    console.log(`first paint ${paintedAt.toFixed(0)} ms, first prompt ${prompted} ms after opening (the introduction is 8.5 s of pauses)`);

    await page.click("#again");
    await waitUntil(async () => (await page.$eval("#again", (node) => node.hidden)), 5000, "a new game");
    await waitForScreen(page, "Welcome to Hexbrawl!");
    await page.close();
  });

  test("a whole game won through the page shows the flag after the crown, paced", async () => {
    const { page } = await open();
    let seen = await waitForText(page, "Choose your action: ");
    const hp = (text) => Number([...text.matchAll(/HP   : (-?\d+)\/\d+\n/g)].at(-1)[1]);
    // Meditate until nine answers of the Arch-Mage, 20 HP at most each, cannot fell us.
    while (hp(seen.slice(seen.lastIndexOf("Level: "))) <= 180) {
      const before = seen.length;
      await answer(page, "2");
      seen = await waitUntil(async () => {
        const now = await page.evaluate(() => window.receivedText);
        return now.length > before && now.endsWith("Choose your action: ") ? now : null;
      }, 30000, "the menu after meditating");
    }
    await page.screenshot({ path: join(SHOTS, "mid-game.png") });
    await answer(page, "5");
    for (let cast = 0; cast < 9; ++cast) {
      const count = (seen.match(/Choose your spell: /g) ?? []).length;
      seen = await waitUntil(async () => {
        const now = await page.evaluate(() => window.receivedText);
        return (now.match(/Choose your spell: /g) ?? []).length > count ? now : null;
      }, 60000, `spell prompt ${cast + 1}`);
      await answer(page, "0");
    }
    seen = await waitForText(page, FLAG + "\n", 60000);
    const crowned = seen.indexOf(CROWNED);
    assert.ok(crowned > 0 && crowned < seen.indexOf(REVEAL) && seen.indexOf(REVEAL) < seen.indexOf(FLAG),
      "the whole flag only after the crowning line");
    assert.equal(seen.slice(seen.indexOf(REVEAL) + REVEAL.length + 1).split("\n")[0],
      readFileSync(server.flag, "utf8").split(/\s/)[0]);
    await waitForScreen(page, FLAG);

    // Each character of the flag came in a frame of its own, a reveal's
    // pause apart: the pacing survives the WebSocket.
    const frames = await page.evaluate(() => window.frames);
    const start = frames.findIndex(([, text]) => text.includes(REVEAL));
    const arrivals = [];
    let shown = "";
    for (const [when, text] of frames.slice(start + 1)) {
      if (shown.length >= FLAG.length) break;
      shown += text;
      arrivals.push(when);
    }
    assert.equal(shown.slice(0, FLAG.length), FLAG);
    assert.equal(arrivals.length, FLAG.length, "one frame a character, not a burst");
    const gaps = arrivals.slice(1).map((when, i) => when - arrivals[i]).sort((a, b) => a - b);
    const spread = arrivals.at(-1) - arrivals[0];
    assert.ok(spread > (FLAG.length - 1) * 250 * 0.8, `the reveal took ${spread} ms`);
    console.log(`flag characters ${gaps[Math.floor(gaps.length / 2)].toFixed(1)} ms apart (median), ` +
      `${gaps[0].toFixed(1)} to ${gaps.at(-1).toFixed(1)} ms; the reveal took ${(spread / 1000).toFixed(2)} s`);
    await page.close();
  });

  test("two tabs play two games, and closing a tab ends its game", async () => {
    const own = await startServer();
    const first = await open(own);
    const second = await open(own);
    await waitForText(first.page, "Choose your action: ");
    await waitForText(second.page, "Choose your action: ");
    assert.equal(gamesOf(own.child.pid).length, 2, "a game each");
    await answer(first.page, "1");
    await waitForText(first.page, "You recovered to full HP and MP\n");
    assert.ok(!(await second.page.evaluate(() => window.receivedText)).includes("You take a rest"), "the other game is its own");
    await second.page.close();
    await waitUntil(() => gamesOf(own.child.pid).length === 1, 5000, "the closed tab's game to end");
    await answer(first.page, "0");
    await waitForText(first.page, "Farewell");
    await first.page.close();
    await own.stop();
  });

  for (const [size, viewport] of [["a desktop", DESKTOP], ["a phone", PHONE]]) {
    test(`fits ${size}, takes numbers, reads aloud and lets Tab go`, async () => {
      const { page } = await open(server, viewport);
      await waitForText(page, "Choose your action: ");
      const screen = await waitForScreen(page, "Choose your action:");
      // Nothing is wider than the screen, and the game's widest line, the
      // separator, stands whole on one row.
      const widths = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
      assert.ok(widths[0] <= widths[1], `the page is ${widths[0]} px wide in ${widths[1]}`);
      assert.ok(screen.split("\n").includes("=".repeat(40)), screen);
      assert.match(screen, /You are a young mage named '\w+'\n/, "no line is cut");
      const columns = await page.evaluate(() => terminal.cols);
      assert.ok(columns >= 40, `${columns} columns`);
      // The scrollbar stands beside the text, not over it.
      const [textRight, screenRight] = await page.evaluate(() => [
        document.querySelector(".xterm-screen").getBoundingClientRect().right,
        document.getElementById("terminal").getBoundingClientRect().right]);
      assert.ok(textRight <= screenRight, `text to ${textRight} px in a box to ${screenRight} px`);
      assert.deepEqual(await page.$eval(".xterm-helper-textarea",
        (input) => [input.getAttribute("inputmode"), input.getAttribute("enterkeyhint")]), ["numeric", "send"]);
      const names = namesOf(await page.accessibility.snapshot({ interestingOnly: false }));
      assert.ok(names.some((name) => name.includes("Welcome to Hexbrawl!")), "a screen reader hears the game");
      await page.focus(".xterm-helper-textarea");
      await page.keyboard.press("Tab");
      assert.equal(await page.evaluate(() => document.activeElement.classList.contains("xterm-helper-textarea")), false,
        "Tab leaves the terminal");
      await page.keyboard.down("Shift");
      await page.keyboard.press("Tab");
      await page.keyboard.up("Shift");
      assert.ok(await page.evaluate(() => document.activeElement.classList.contains("xterm-helper-textarea")),
        "Shift-Tab comes back");
      if (viewport === PHONE) {
        await page.screenshot({ path: join(SHOTS, "phone.png") });
      }
      await page.close();
    });
  }

  test("a stopped server is told, then unreachable, then found again", async () => {
    const own = await startServer();
    const { page } = await open(own);
    await waitForText(page, "Choose your action: ");
    await own.stop();
    await waitUntil(async () => (await statusOf(page)) === "The server is stopping; goodbye.", 5000, "the stop");
    await page.click("#again");
    await waitUntil(async () => /^The server is unreachable; trying again in \d+ s\.$/.test(await statusOf(page)),
      10000, "unreachable");
    const back = await startServer({ port: own.port });
    await waitForScreen(page, "Welcome to Hexbrawl!", 20000);
    assert.equal(await statusOf(page), "");
    await page.close();
    await back.stop();
  });

  test("the page has an icon, no listings, and names the terminal way in", async () => {
    for (const path of ["vendor/", "vendor", "/vendor/./"]) {
      const response = await fetch(new URL(path, server.url));
      assert.equal(response.status, 404, path);
    }
    const own = await startServer("--tcp-port", String(await freePort()));
    const { page } = await open(own);
    const tcpPort = own.readLog().match(/connect with: nc 127\.0\.0\.1 (\d+)/)[1];
    assert.equal(await page.$eval("#nc", (node) => node.textContent), `nc 127.0.0.1 ${tcpPort}`);
    assert.equal(await page.$eval("#terminal-way", (node) => node.hidden), false);
    assert.match(await page.$eval('link[rel="icon"]', (node) => node.href), /^data:image\/svg\+xml,/);
    const plain = (await open()).page;
    assert.equal(await plain.$eval("#terminal-way", (node) => node.hidden), true, "no terminal way, no line");
    await plain.close();
    await page.close();
    await own.stop();
  });

  test("a double-click takes the whole flag", async () => {
    const { page } = await open();
    await waitForScreen(page, "Choose your action:");
    const row = await page.evaluate(() => [...document.querySelectorAll(".xterm-rows > div")]
      .findIndex((node) => node.textContent.startsWith("Here's your flag:")));
    const box = await page.evaluate((index) => {
      const rows = document.querySelector(".xterm-rows").getBoundingClientRect();
      /* global terminal */
      return { x: rows.left + (rows.width / terminal.cols) * 21.5, y: rows.top + (rows.height / terminal.rows) * (index + 0.5) };
    }, row);
    await page.mouse.click(box.x, box.y, { count: 2 });
    const selected = await page.evaluate(() => terminal.getSelection());
    assert.equal(selected.trim(), "FLAG{playe");
    await page.close();
  });

  test("proves its work when the server asks, and shows how far it has got", async () => {
    const own = await startServer("--pow", "20");
    const solved = [];
    for (let round = 0; round < 3; ++round) {
      const { page } = await open(own);
      await waitForText(page, "Welcome to Hexbrawl!\n", 120000);
      const seen = await page.evaluate(() => window.statuses);
      const [[asked, challenge]] = await page.evaluate(() => window.serverWords);
      assert.match(challenge, /^hexbrawl-serve: proof of work first: send the stamp this command prints:\n {2}hashcash -mb20 hexbrawl-[0-9a-f]{16}$/);
      const [first] = await page.evaluate(() => window.frames[0]);
      solved.push(first - asked);
      assert.ok(seen.some((text) => text.startsWith("Proving work for the server")), seen.join(" | "));
      await page.close();
    }
    solved.sort((a, b) => a - b);
    assert.match(own.readLog(), /: start 127\.0\.0\.1 port \d+\n/);
    console.log(`proof of work at 20 bits in the page: ${(solved[1] / 1000).toFixed(2)} s median of 3, ` +
      `${(solved[0] / 1000).toFixed(2)} to ${(solved[2] / 1000).toFixed(2)} s`);
    await own.stop();
  });

  test("a word in place of a number ends the game, and the page says so", async () => {
    const { page } = await open();
    await waitForText(page, "Choose your action: ");
    await answer(page, "rest");
    await waitUntil(async () => /^The game ended on an answer it cannot take: answers are whole numbers only/.test(
      await page.$eval("#status", (node) => node.textContent)), 5000, "the server's word on the end");
    assert.ok((await page.evaluate(() => window.receivedText)).endsWith("Choose your action: "));
    await page.close();
  });
});
