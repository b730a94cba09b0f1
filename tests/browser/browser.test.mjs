// Hexbrawl's page played in the system's Chromium, headless, through
// puppeteer-core, against hexbrawl-serve --web at the game's real pace: on
// a phone standing (390x844) and lying (844x390), with touch, and on a
// desktop (1280x800).
//
// Run by ctest (label "browser") with HEXBRAWL_SOURCE, HEXBRAWL_BUILD and
// HEXBRAWL_SCREENSHOTS (where the pictures go) in the environment; CHROMIUM
// names the browser when it is not "chromium" on PATH.

import { execFileSync, spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdirSync, readFileSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { connect, createServer } from "node:net";
import vm from "node:vm";
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import puppeteer from "puppeteer-core";
import {
  BUILD, FLAG, SOURCE, alive, freePort, gamesOf, sleep, startServer, stopServers, waitUntil, widestGameLine,
} from "./support.mjs";

const SHOTS = process.env.HEXBRAWL_SCREENSHOTS ?? join(BUILD, "screenshots");
const CROWNED = "You did a good job! Now you are the Arch-Mage!";
const REVEAL = "Here's the flag the previous Arch-Mage took from you: ";
const CHALLENGED = "Arch-Mage: so you have come to challenge me. Prepare to die!";

const PORTRAIT = { width: 390, height: 844, isMobile: true, hasTouch: true, deviceScaleFactor: 3 };
const LANDSCAPE = { width: 844, height: 390, isMobile: true, hasTouch: true, deviceScaleFactor: 3, isLandscape: true };
const DESKTOP = { width: 1280, height: 800 };
const SIZES = [["a phone standing", "portrait", PORTRAIT], ["a phone lying", "landscape", LANDSCAPE],
  ["a desktop", "desktop", DESKTOP]];

// What the terminal on a page shows, a line of text per row.
const screenOf = (page) => page.$$eval(".xterm-rows > div", (rows) => rows.map((row) => row.textContent.replace(/\u00a0/g, " ").trimEnd()).join("\n"));

// What the terminal shows once it shows the text: it draws on the next
// frame, after the bytes came.
const waitForScreen = (page, text, withinMs = 10000) =>
  waitUntil(async () => {
    const screen = await screenOf(page);
    return screen.includes(text) ? screen : null;
  }, withinMs, `the screen to show ${JSON.stringify(text)}`);

// Every row the terminal holds, scrolled off or not.
const bufferOf = (page) => page.evaluate(() => {
  const buffer = terminal.buffer.active;
  const rows = [];
  for (let row = 0; row < buffer.length; ++row) {
    rows.push(buffer.getLine(row).translateToString(true));
  }
  return rows.join("\n").trimEnd();
});

// Types an answer as a player would: on a touch screen by tapping the
// keypad, elsewhere on the keyboard.
async function answer(page, text, { tap = false } = {}) {
  if (tap) {
    for (const digit of text) {
      await page.tap(`#keypad [data-key="${digit}"]`);
    }
    await page.tap("#enter");
  } else {
    await page.keyboard.type(text);
    await page.keyboard.press("Enter");
  }
}

// Waits until the page's own record of everything the game sent holds the
// text; returns that record.
async function waitForText(page, text, withinMs = 30000) {
  return waitUntil(async () => {
    const seen = await page.evaluate(() => window.receivedText ?? "");
    return seen.includes(text) ? seen : null;
  }, withinMs, JSON.stringify(text));
}

// Waits for the game's next prompt after the given count of them.
async function waitForPrompt(page, prompt, count, withinMs = 30000) {
  return waitUntil(async () => {
    const seen = await page.evaluate(() => window.receivedText);
    return seen.split(prompt).length - 1 > count && seen.endsWith(prompt) ? seen : null;
  }, withinMs, `prompt ${count + 1}: ${prompt}`);
}

const statusOf = (page) => page.$eval("#status", (node) => node.textContent);
const rectOf = (page, selector) => page.$eval(selector, (node) => node.getBoundingClientRect().toJSON());

// The page's accessibility tree as Chromium hands it to a screen reader.
async function accessibilityTree(page) {
  const session = await page.createCDPSession();
  try {
    const { nodes } = await session.send("Accessibility.getFullAXTree");
    const byId = new Map(nodes.map((node) => [node.nodeId, node]));
    const live = (node) => node.properties?.find((property) => property.name === "live")?.value.value;
    // The text under a node, a string per leaf.
    const texts = (node, into = []) => {
      if (node.role?.value === "StaticText" && node.name?.value) into.push(node.name.value);
      for (const id of node.childIds ?? []) texts(byId.get(id), into);
      return into;
    };
    return { nodes, live, texts };
  } finally {
    await session.detach();
  }
}

// The page's one region for a screen reader, polite, has read out each of
// the lines, whole and never in pieces, and no run of "=" in between;
// xterm's own assertive region says nothing.
async function checkHeard(page, ...lines) {
  const { nodes, live, texts } = await accessibilityTree(page);
  assert.deepEqual(nodes.filter((node) => live(node) === "assertive"), [], "nothing interrupts the player");
  const regions = nodes.filter((node) => live(node) === "polite" && node.role?.value === "log");
  assert.equal(regions.length, 1, "one region reads the game");
  const heard = texts(regions[0]);
  for (const line of lines) {
    assert.ok(heard.includes(line), `${JSON.stringify(line)} in ${JSON.stringify(heard)}`);
  }
  assert.ok(!heard.some((text) => text.includes("==")), `no run of = is read: ${JSON.stringify(heard)}`);
  // Each line was said once it was whole, never a piece of it before.
  const said = await page.evaluate(() => window.spokenLines);
  for (const line of lines) {
    const pieces = said.filter((text) => text !== line && line.startsWith(text));
    assert.deepEqual(pieces, [], `${JSON.stringify(line)} was said in pieces`);
  }
}

// The row the cursor is on, on the screen.
const cursorRow = (page) => page.evaluate(() => {
  const row = document.querySelectorAll(".xterm-rows > div")[terminal.buffer.active.cursorY];
  return { ...row.getBoundingClientRect().toJSON(), text: row.textContent.replace(/\u00a0/g, " ") };
});

// The game and its server's words and the page's statuses and speech, kept
// in the page as they come; with challengeBits, the server's challenge
// asks for that many bits instead, so that the work never ends by itself.
function instrument(challengeBits) {
  const Original = window.WebSocket;
  window.receivedText = "";
  window.sentLines = [];
  window.frames = [];
  window.statuses = [];
  window.spokenLines = [];
  // The proof's progress as drawn, one entry a change, looked at each frame.
  window.painted = [];
  document.addEventListener("DOMContentLoaded", () => {
    const node = document.getElementById("status");
    window.statuses.push(node.textContent);
    new MutationObserver(() => window.statuses.push(node.textContent))
      .observe(node, { childList: true, characterData: true, subtree: true });
    new MutationObserver((changes) => {
      for (const change of changes) {
        for (const added of change.addedNodes) window.spokenLines.push(added.textContent);
      }
    }).observe(document.getElementById("spoken"), { childList: true });
    const progress = document.getElementById("work-done");
    const look = () => {
      if (!document.getElementById("work").hidden && window.painted.at(-1)?.[0] !== progress.value) {
        window.painted.push([progress.value, document.getElementById("work-left").textContent]);
      }
      requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
  });
  window.WebSocket = class extends Original {
    constructor(...args) {
      super(...args);
      const send = this.send.bind(this);
      this.send = (data) => {
        if (typeof data !== "string") window.sentLines.push(new TextDecoder().decode(data));
        send(data);
      };
      this.addEventListener("message", (event) => {
        if (typeof event.data === "string") {
          window.serverWord = event.data;  // the server's, not the game's
          window.serverWords = [...(window.serverWords ?? []), [performance.now(), event.data]];
          return;
        }
        if (event.data.byteLength === 0) {
          window.beats = (window.beats ?? 0) + 1;  // the server's sign of life
          return;
        }
        const text = new TextDecoder().decode(event.data);
        window.receivedText += text;
        window.frames.push([performance.now(), text]);
      });
    }

    set onmessage(handler) {
      super.onmessage = (event) => {
        if (challengeBits && typeof event.data === "string" && event.data.includes("proof of work first")) {
          const asked = event.data.replace(/-mb\d+/, `-mb${challengeBits}`).replace(/pow\.py \d+/, `pow.py ${challengeBits}`);
          handler(new MessageEvent("message", { data: asked }));
        } else {
          handler(event);
        }
      };
    }
  };
}

// The page's script, run here without a page, as its workers run it.
describe("the stamp worker's SHA-1", () => {
  const context = vm.createContext({});
  vm.runInContext(`${readFileSync(join(SOURCE, "serve", "web", "hexbrawl.js"), "utf8")};
    this.search = search; this.counterText = counterText;`, context);
  const zeroBits = (text) => {
    const digest = createHash("sha1").update(text).digest();
    let zeros = 0;
    for (const byte of digest) {
      if (byte !== 0) return zeros + Math.clz32(byte) - 24;
      zeros += 8;
    }
    return zeros;
  };
  const prefix = (blocks) => {
    const head = "1:12:261224:hexbrawl-0123456789abcdef::";
    return head + "Zq+/".repeat(64).slice(0, blocks * 64 - head.length - 1) + ":";
  };

  // The first good counter from where it starts, by node's own SHA-1: a
  // stamp the search passes over costs the player time, one it takes
  // wrongly costs the game.
  for (const [blocks, bits, first] of [[1, 10, 0], [2, 12, 65536], [1, 8, 2 ** 32 + 5 * 65536]]) {
    test(`${blocks} block(s) before the counter, ${bits} bits, from counter ${first}`, () => {
      const found = context.search(prefix(blocks), bits, first, 65536 * 8);
      assert.ok(found >= first, `found ${found}`);
      const stamp = prefix(blocks) + context.counterText(found);
      assert.match(stamp, /:[0-9a-f]{12}$/);
      assert.ok(zeroBits(stamp) >= bits, `${stamp} has ${zeroBits(stamp)} zero bits`);
      for (let counter = first; counter < found; ++counter) {
        assert.ok(zeroBits(prefix(blocks) + context.counterText(counter)) < bits, `counter ${counter} was good`);
      }
    });
  }

  test("a prefix that does not end on a block is refused", () => {
    assert.throws(() => context.search("1:12:261224:r::x:", 12, 0, 65536), /whole blocks/);
  });
});

// A failing test still stops the server it started, so that the suite ends
// at once instead of at its timeout.
describe("a failing test", () => {
  test("stops its server and lets node exit", async () => {
    const work = mkdtempSync(join(tmpdir(), "hexbrawl-failing-"));
    try {
      const pidFile = join(work, "pid");
      // A test run of its own, not a part of this one.
      const { NODE_TEST_CONTEXT: _, ...env } = process.env;
      const child = spawn(process.execPath, ["--test", join(import.meta.dirname, "fixtures", "fails-with-a-server.mjs")],
        { env: { ...env, HEXBRAWL_PID_FILE: pidFile, HEXBRAWL_BUILD: BUILD }, stdio: "ignore" });
      const ended = new Promise((resolve) => child.on("exit", resolve));
      let timer;
      const status = await Promise.race([ended,
        new Promise((resolve) => { timer = setTimeout(resolve, 60000, "still running"); })]);
      clearTimeout(timer);
      const pid = Number(readFileSync(pidFile, "utf8"));
      if (status === "still running") {
        process.kill(pid, "SIGKILL");
        child.kill("SIGKILL");
      }
      assert.notEqual(status, "still running", "the fixture's run is over");
      assert.notEqual(status, 0, "the fixture fails");
      assert.ok(pid > 0 && !alive(pid), `server ${pid} is gone`);
    } finally {
      rmSync(work, { recursive: true, force: true });
    }
  });
});

// One tab at a time: a tab in the background draws nothing, so its screen
// could not be read.
describe("the page in a real browser", () => {
  let browser;
  let server;
  let widest;

  before(async () => {
    mkdirSync(SHOTS, { recursive: true });
    widest = widestGameLine();
    server = await startServer(null);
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
    await stopServers();
  });

  // A tab on the game, instrumented; it closes when its test ends.
  async function open(t, on = server, viewport = DESKTOP, { challengeBits = 0 } = {}) {
    const page = await browser.newPage();
    t.after(() => (page.isClosed() ? undefined : page.close()));
    await page.setViewport(viewport);
    await page.evaluateOnNewDocument(instrument, challengeBits);
    const opened = Date.now();
    await page.goto(on.url);
    return { page, opened };
  }

  test("shows the introduction, plays an answer and says when the game ends", async (t) => {
    const { page, opened } = await open(t);
    const paintedAt = await page.evaluate(() => performance.getEntriesByName("first-contentful-paint")[0]?.startTime ?? 0);
    await waitForText(page, "Choose your action: ");
    const prompted = Date.now() - opened;
    const screen = await waitForScreen(page, "Choose your action:");
    assert.match(screen, /Welcome to Hexbrawl!\nYou are a young mage named '\w+'\nHere's your flag: FLAG\{playe\nOh no!/);
    assert.ok(!screen.includes(FLAG), "only the first ten characters");
    await page.screenshot({ path: join(SHOTS, "menu.png") });
    await answer(page, "0");
    await waitForText(page, "Farewell young mage, see you in the afterlife...\n");
    await waitUntil(async () => (await statusOf(page)) === "The game is over; thank you for playing.", 5000, "the end");
    assert.equal(await page.$eval("#again", (node) => node.hidden), false, "a new game is offered");
    assert.match(await waitForScreen(page, "Farewell"), /Choose your action: 0\n=+\nFarewell young mage/,
      "the answer is echoed, then the game goes on");
    console.log(`first paint ${paintedAt.toFixed(0)} ms, first prompt ${prompted} ms after opening (the introduction is 8.5 s of pauses)`);

    await page.click("#again");
    await waitUntil(async () => (await page.$eval("#again", (node) => node.hidden)), 5000, "a new game");
    await waitUntil(async () => {
      const shown = await bufferOf(page);
      return shown.startsWith("Welcome to Hexbrawl!") && !shown.includes("Farewell");
    }, 10000, "the new game on a screen of its own");
  });

  test("a whole game won by tapping on a phone shows the flag after the crown, paced, and keeps it", async (t) => {
    const own = await startServer(t);
    const { page } = await open(t, own, PORTRAIT);
    let seen = await waitForText(page, "Choose your action: ");
    const hp = (text) => Number([...text.matchAll(/HP   : (-?\d+)\/\d+\n/g)].at(-1)[1]);
    // Meditate until nine answers of the Arch-Mage, 20 HP at most each, cannot fell us.
    while (hp(seen.slice(seen.lastIndexOf("Level: "))) <= 180) {
      const before = seen.length;
      await answer(page, "2", { tap: true });
      seen = await waitUntil(async () => {
        const now = await page.evaluate(() => window.receivedText);
        return now.length > before && now.endsWith("Choose your action: ") ? now : null;
      }, 30000, "the menu after meditating");
    }
    await page.screenshot({ path: join(SHOTS, "mid-game.png") });
    await answer(page, "5", { tap: true });
    for (let cast = 0; cast < 9; ++cast) {
      seen = await waitForPrompt(page, "Choose your spell: ", cast, 60000);
      await answer(page, "0", { tap: true });
    }
    seen = await waitForText(page, FLAG + "\n", 60000);
    const crowned = seen.indexOf(CROWNED);
    assert.ok(crowned > 0 && crowned < seen.indexOf(REVEAL) && seen.indexOf(REVEAL) < seen.indexOf(FLAG),
      "the whole flag only after the crowning line");
    assert.equal(seen.slice(seen.indexOf(REVEAL) + REVEAL.length + 1).split("\n")[0],
      readFileSync(own.flag, "utf8").split(/\s/)[0]);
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

    // The flag, whole, where a phone can copy it, and read out once.
    await waitUntil(() => page.$eval("#won", (node) => !node.hidden), 5000, "the flag to copy");
    assert.equal(await page.$eval("#flag", (node) => node.value), FLAG);
    const said = await page.evaluate(() => window.spokenLines);
    assert.equal(said.filter((line) => line.includes("FLAG{")).at(-1), FLAG);
    await browser.defaultBrowserContext().overridePermissions(own.url.slice(0, -1), ["clipboard-read", "clipboard-sanitized-write"]);
    await page.tap("#copy");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), FLAG);

    // Kept when the game ends, the server goes, and a new game is asked for
    // in vain.
    await waitForPrompt(page, "Choose your action: ", (seen.match(/Choose your action: /g) ?? []).length - 1);
    await answer(page, "0", { tap: true });
    await waitUntil(async () => (await statusOf(page)) === "The game is over; thank you for playing.", 5000, "the end");
    await own.stop();
    await page.tap("#again");
    await waitUntil(async () => /^The server is unreachable/.test(await statusOf(page)), 10000, "unreachable");
    assert.ok((await bufferOf(page)).includes(FLAG), "the flag is still on the screen");
    assert.equal(await page.$eval("#flag", (node) => node.value), FLAG);
    assert.equal(await page.$eval("#won", (node) => node.hidden), false);
  });

  test("two tabs play two games, and closing a tab ends its game", async (t) => {
    const own = await startServer(t);
    const first = await open(t, own);
    const second = await open(t, own);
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
  });

  for (const [size, name, viewport] of SIZES) {
    const touch = viewport.hasTouch === true;
    test(`on ${size}: the game's widest line on one row, keys, a reader's words, and Tab`, async (t) => {
      const { page } = await open(t, server, viewport);
      await waitForText(page, "Choose your action: ");
      await waitForScreen(page, "Choose your action:");
      await page.screenshot({ path: join(SHOTS, `${name}.png`) });

      // The whole page in the screen, nothing beyond it either way; the
      // game's columns, as many as its widest line, at a font that takes
      // the room there is.
      const [pageWidth, pageHeight] = await page.evaluate(() => [document.documentElement.scrollWidth,
        document.documentElement.scrollHeight]);
      assert.ok(pageWidth <= viewport.width && pageHeight <= viewport.height,
        `the page is ${pageWidth}x${pageHeight} on a ${viewport.width}x${viewport.height} screen`);
      assert.equal(await page.evaluate(() => terminal.cols), widest.length, `columns for ${JSON.stringify(widest)}`);
      const text = await rectOf(page, ".xterm-screen");
      const box = await rectOf(page, "#terminal");
      const room = await rectOf(page, "#room");
      assert.ok(text.left >= box.left && text.right <= box.right && text.bottom <= box.bottom && box.right <= viewport.width,
        `text ${JSON.stringify(text)} in the box ${JSON.stringify(box)}`);
      assert.ok(Math.max(text.width / room.width, text.height / room.height) > 0.9,
        `the text, ${text.width}x${text.height}, takes the room of ${room.width}x${room.height}`);
      // The scrollbar, if any, beside the text, not over it.
      const bar = await rectOf(page, ".xterm-scrollable-element > .scrollbar.vertical");
      assert.ok(bar.width === 0 || bar.left >= text.right, `a scrollbar at ${bar.left} over text to ${text.right}`);
      // The prompt in view, and still when the room shrinks, as when a
      // phone's keyboard comes up.
      for (const height of [viewport.height, Math.round(viewport.height * 0.6)]) {
        await page.setViewport({ ...viewport, height });
        let row;
        const inView = async () => {
          row = await cursorRow(page);
          const keys = touch ? await rectOf(page, "#keypad") : { top: Infinity, left: Infinity };
          return row.text.startsWith("Choose your action:") && row.top >= 0 && row.bottom <= height &&
            row.bottom <= (await rectOf(page, "#terminal")).bottom &&
            (row.bottom <= keys.top || (await rectOf(page, ".xterm-screen")).right <= keys.left);
        };
        await waitUntil(inView, 5000, "the prompt in view").catch((error) => {
          throw new Error(`${error.message}: ${JSON.stringify(row)} on a screen ${height} high`);
        });
      }
      await page.setViewport(viewport);
      if (viewport === LANDSCAPE) {
        assert.ok(await page.evaluate(() => terminal.rows) < 24, "the rows follow the height");
      }

      // The keypad on touch screens, its keys big enough for a finger, in
      // view, and its Enter the biggest; none elsewhere.
      assert.equal(await page.$eval("#keypad", (node) => node.checkVisibility()), touch);
      if (touch) {
        const keys = await page.$$eval("#keypad button", (buttons) => buttons.filter((button) => button.checkVisibility())
          .map((button) => ({ name: button.getAttribute("aria-label") ?? button.textContent, ...button.getBoundingClientRect().toJSON() })));
        assert.deepEqual(keys.map((key) => key.name).sort(), ["0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "Enter", "Erase"]);
        for (const key of keys) {
          assert.ok(key.width >= 44 && key.height >= 40 && key.bottom <= viewport.height && key.right <= viewport.width,
            `${key.name}: ${JSON.stringify(key)}`);
        }
        const area = (key) => key.width * key.height;
        const enter = keys.find((key) => key.name === "Enter");
        assert.ok(keys.every((key) => key === enter || area(key) < area(enter)), "Enter is the biggest key");
      }

      // A reader hears each line whole, the separator as a separator.
      await checkHeard(page, "Welcome to Hexbrawl!", "Here's your flag: FLAG{playe", "separator", "Choose your action:");

      // Backspace erases what was typed and never the game's text, even
      // when, on a keyboard, the answer was typed ahead while the game was
      // still writing (a touch screen takes taps at a prompt only).
      const typedAhead = touch ? () => page.tap('#keypad [data-key="3"]') : () => page.keyboard.type("3");
      const erase = touch ? () => page.tap("#erase") : () => page.keyboard.press("Backspace");
      let seen = await page.evaluate(() => window.receivedText);
      await answer(page, "2", { tap: touch });
      if (!touch) await typedAhead();
      seen = await waitForPrompt(page, "Choose your action: ", 1);
      if (touch) await typedAhead();
      await waitUntil(async () => (await cursorRow(page)).text.trimEnd() === "Choose your action: 3", 5000, "the answer typed ahead");
      for (let press = 0; press < 3; ++press) await erase();
      await waitUntil(async () => (await cursorRow(page)).text.trimEnd() === "Choose your action:", 5000, "the answer erased");
      assert.equal(await page.evaluate(() => terminal.buffer.active.cursorX), "Choose your action: ".length,
        "the prompt keeps its space");
      assert.deepEqual((await bufferOf(page)).split("\n"),
        seen.replace("Choose your action: ", "Choose your action: 2\n").trimEnd().split("\n").map((line) => line.trimEnd()),
        "the screen holds the game's text and the answer given, nothing else");

      // On touch: the keypad types without the system keyboard; with the
      // system keyboard up, Enter stays and sends, and the keyboard stays.
      if (touch) {
        await page.tap('#keypad [data-key="4"]');
        assert.equal(await page.evaluate(() => document.activeElement === terminal.textarea), false, "no keyboard comes up");
        await page.tap("#erase");
        const box = await rectOf(page, ".xterm-screen");
        await page.touchscreen.tap(box.left + box.width / 2, box.top + 10);
        assert.ok(await page.evaluate(() => document.activeElement === terminal.textarea), "the terminal takes the keyboard");
        assert.deepEqual(await page.$$eval("#keypad button", (buttons) => buttons.filter((button) => button.checkVisibility())
          .map((button) => button.id)), ["erase", "enter", "keys"], "only what a keyboard may lack");
        await page.keyboard.type("1");
        await page.tap("#enter");
        seen = await waitForPrompt(page, "Choose your action: ", 2);
        assert.ok(seen.includes("You recovered to full HP and MP\n"), "the answer was sent");
        assert.ok(await page.evaluate(() => document.activeElement === terminal.textarea), "the keyboard stays up");
        await page.tap("#keys");
        assert.equal(await page.evaluate(() => document.activeElement === terminal.textarea), false, "the keypad is back");
        assert.ok(await page.$eval('#keypad [data-key="1"]', (node) => node.checkVisibility()));
      } else {
        await answer(page, "1");
        seen = await waitForPrompt(page, "Choose your action: ", 2);
      }

      // The widest line, revealed slowly, stands on one row and is heard
      // whole once it is done.
      await answer(page, "5", { tap: touch });
      await waitForText(page, CHALLENGED + "\n", 30000);
      await waitForScreen(page, "Prepare to die!");
      const rows = (await bufferOf(page)).split("\n");
      assert.ok(rows.includes(CHALLENGED), rows.join("\n"));
      assert.ok(rows.includes("=".repeat(40)), "the separator whole");
      await waitForText(page, "Choose your spell: ");
      await waitForScreen(page, "Choose your spell:");
      await page.screenshot({ path: join(SHOTS, `${name}-battle.png`) });
      await checkHeard(page, CHALLENGED, "BATTLE START", "Turn 1", "Choose your spell:");

      // A finger scrolls back through what has gone by.
      if (touch) {
        const end = await page.evaluate(() => terminal.buffer.active.baseY);
        assert.ok(end > 0, "there is something to scroll back to");
        const screenBox = await rectOf(page, ".xterm-screen");
        const x = screenBox.left + screenBox.width / 2;
        await page.touchscreen.touchStart(x, screenBox.top + 20);
        await page.touchscreen.touchMove(x, screenBox.top + 20 + screenBox.height / 2);
        await page.touchscreen.touchEnd();
        await waitUntil(() => page.evaluate((end) => terminal.buffer.active.viewportY < end, end), 5000, "a scroll");
      }

      // Tab leaves the terminal, Shift-Tab comes back.
      await page.focus(".xterm-helper-textarea");
      await page.keyboard.press("Tab");
      assert.equal(await page.evaluate(() => document.activeElement.classList.contains("xterm-helper-textarea")), false,
        "Tab leaves the terminal");
      await page.keyboard.down("Shift");
      await page.keyboard.press("Tab");
      await page.keyboard.up("Shift");
      assert.ok(await page.evaluate(() => document.activeElement.classList.contains("xterm-helper-textarea")),
        "Shift-Tab comes back");
      assert.deepEqual(await page.$eval(".xterm-helper-textarea",
        (input) => [input.getAttribute("inputmode"), input.getAttribute("enterkeyhint")]), ["numeric", "send"]);
    });
  }

  for (const [size, , viewport] of SIZES) {
    test(`on ${size}: a stopped server is told, then unreachable, then found again, the last screen kept till then`, async (t) => {
      const own = await startServer(t);
      const { page } = await open(t, own, viewport);
      await waitForText(page, "Choose your action: ");
      await waitForScreen(page, "Choose your action:");
      const last = await bufferOf(page);
      await own.stop();
      await waitUntil(async () => (await statusOf(page)) === "The server is stopping; goodbye.", 5000, "the stop");
      await page.click("#again");
      await waitUntil(async () => /^The server is unreachable; trying again in \d+ s\.$/.test(await statusOf(page)),
        10000, "unreachable");
      assert.equal(await bufferOf(page), last, "the last game's screen stays");
      const back = await startServer(t, { port: own.port });
      // The page's record of the game's bytes runs on over both games.
      await waitUntil(async () => (await page.evaluate(() => window.receivedText.split("Welcome to Hexbrawl!").length)) === 3,
        20000, "the new game's bytes");
      await waitUntil(async () => (await bufferOf(page)).startsWith("Welcome to Hexbrawl!"), 5000, "the new game's screen");
      assert.ok(!(await bufferOf(page)).includes("Choose your action:"), "the new game on a clean screen");
      assert.equal(await statusOf(page), "");
      await back.stop();
    });
  }

  // The keys the keypad takes now, by name.
  const takenKeys = (page) => page.$$eval("#keypad button", (buttons) => buttons
    .filter((button) => button.checkVisibility() && !button.disabled)
    .map((button) => button.getAttribute("aria-label") ?? button.textContent).sort());

  test("on a phone: taps while the game is still writing are not taken, nor kept for the next prompt", async (t) => {
    const own = await startServer(t);
    const { page } = await open(t, own, PORTRAIT);
    // Enter, Enter, 7 and Enter during the slow introduction.
    await waitForText(page, "Here's your flag: ");
    for (const key of ["#enter", "#enter", '#keypad [data-key="7"]', "#enter"]) {
      await page.tap(key);
    }
    let seen = await waitForText(page, "Choose your action: ");
    await sleep(1500);
    assert.ok((await page.evaluate(() => window.receivedText)).endsWith("Choose your action: "), "no answer was sent");
    assert.match(await bufferOf(page), /Here's your flag: FLAG\{playe\n/, "no echo inside the game's text");
    assert.equal((await cursorRow(page)).text.trimEnd(), "Choose your action:");
    // Extra 1s tapped during a spar's turn are no stray lines, and no
    // second Sleep.
    await answer(page, "3", { tap: true });
    await waitForPrompt(page, "Choose your enemy: ", 0);
    await answer(page, "0", { tap: true });
    seen = await waitForPrompt(page, "Choose your spell: ", 0);
    const prompts = (text) => (text.match(/Choose your \w+: /g) ?? []).length;
    await answer(page, "1", { tap: true });
    for (let tap = 0; tap < 3; ++tap) {
      await sleep(300);
      await page.tap('#keypad [data-key="1"]');
      await page.tap("#enter");
    }
    seen = await waitUntil(async () => {
      const now = await page.evaluate(() => window.receivedText);
      return prompts(now) > prompts(seen) && /Choose your \w+: $/.test(now) ? now : null;
    }, 30000, "the next prompt after the cast");
    await sleep(1500);
    const after = await page.evaluate(() => window.receivedText);
    assert.equal(after, seen, "nothing was answered for the player");
    const sent = await page.evaluate(() => window.sentLines);
    assert.deepEqual(sent, ["3\n", "0\n", "1\n"], "one line a prompt");
    assert.equal((await cursorRow(page)).text.trimEnd(), after.slice(after.lastIndexOf("\n") + 1).trimEnd());
  });

  test("on a phone: the keypad offers the numbers the game listed and no other, and brings the prompt back into view", async (t) => {
    const own = await startServer(t);
    // A short screen, so that the battle has scrolled by its prompt.
    const { page } = await open(t, own, { ...PORTRAIT, height: 600 });
    const prompts = [
      // prompt, the answer to give, the keys the keypad takes there
      ["Choose your action: ", "3", ["0", "1", "2", "3", "4", "5"]],
      ["Choose your enemy: ", "0", ["0", "1", "2", "3", "4"]],
      // Level 1: one spell listed, and the spell book's entry 0, which
      // every prompt takes though no list shows it.
      ["Choose your spell: ", "1", ["0", "1"]],
    ];
    for (const [prompt, given, keys] of prompts) {
      await waitForPrompt(page, prompt, 0);
      // Nothing typed: no Enter, no Erase.
      await waitUntil(async () => JSON.stringify(await takenKeys(page)) === JSON.stringify(keys), 5000,
        `${JSON.stringify(keys)} at ${prompt}`).catch(async (error) => {
        throw new Error(`${error.message}: ${JSON.stringify(await takenKeys(page))}`);
      });
      // A key not offered does nothing.
      await page.tap('#keypad [data-key="7"]');
      assert.equal((await cursorRow(page)).text.trimEnd(), prompt.trimEnd());
      await page.tap(`#keypad [data-key="${given}"]`);
      assert.deepEqual(await takenKeys(page), ["Enter", "Erase"], "a whole answer takes Enter or Erase");
      if (prompt === "Choose your spell: ") {
        // Scrolled back, a tap brings the prompt into view.
        await page.evaluate(() => terminal.scrollLines(-terminal.buffer.active.baseY));
        assert.ok(await page.evaluate(() => terminal.buffer.active.viewportY < terminal.buffer.active.baseY));
        await page.tap("#erase");
        assert.ok(await page.evaluate(() => terminal.buffer.active.viewportY === terminal.buffer.active.baseY),
          "the prompt in view");
        await page.tap(`#keypad [data-key="${given}"]`);
      }
      await page.tap("#enter");
      assert.deepEqual(await takenKeys(page), [], "nothing while the game answers");
    }
    assert.deepEqual(await page.evaluate(() => window.sentLines), ["3\n", "0\n", "1\n"]);
  });

  test("Enter with nothing typed sends nothing and leaves the cursor on the prompt", async (t) => {
    const { page } = await open(t);
    await waitForText(page, "Choose your action: ");
    await waitForScreen(page, "Choose your action:");
    const before = await bufferOf(page);
    for (let press = 0; press < 3; ++press) await page.keyboard.press("Enter");
    await sleep(500);
    assert.deepEqual(await page.evaluate(() => window.sentLines), []);
    assert.equal(await bufferOf(page), before);
    assert.equal((await cursorRow(page)).text.trimEnd(), "Choose your action:");
    await answer(page, "1");
    await waitForText(page, "You recovered to full HP and MP\n");
  });

  test("a link that goes silent is told within seconds on the page, and the server ends its game", async (t) => {
    // A proxy between the page and the server that, once told, stalls:
    // it holds its connections open and passes nothing either way. The
    // page is at the proxy's address, an origin the server is told of.
    const port = await freePort();
    const own = await startServer(t, "--origin", `http://127.0.0.1:${port}`);
    let stalled = false;
    const links = [];
    const proxy = createServer((client) => {
      const upstream = connect(own.port, "127.0.0.1");
      links.push(client, upstream);
      client.on("data", (chunk) => { if (!stalled) upstream.write(chunk); });
      upstream.on("data", (chunk) => { if (!stalled) client.write(chunk); });
      // Stalled, it passes no close on either: the page's side stays open.
      for (const [one, other] of [[client, upstream], [upstream, client]]) {
        one.on("error", () => { if (!stalled) other.destroy(); });
        one.on("close", () => { if (!stalled) other.destroy(); });
      }
    });
    await new Promise((resolve) => proxy.listen(port, "127.0.0.1", resolve));
    t.after(() => {
      for (const link of links) link.destroy();
      proxy.close();
    });
    const { page } = await open(t, { url: `http://127.0.0.1:${port}/` }, PORTRAIT);
    await waitForText(page, "Choose your action: ");
    assert.equal(gamesOf(own.child.pid).length, 1);
    // Quiet at the prompt for longer than the page would wait: the
    // server's signs of life keep it going.
    await sleep(17000);
    assert.equal(await statusOf(page), "");
    assert.ok(await page.evaluate(() => window.beats >= 2), "signs of life at the prompt");
    stalled = true;
    const from = Date.now();
    await waitUntil(async () => (await statusOf(page)) === "Nothing has come from the server for 15 s: the connection is lost.",
      25000, "the page to tell");
    const told = Date.now() - from;
    assert.ok(told < 21000, `told after ${told} ms`);
    assert.equal(await page.$eval("#again", (node) => !node.hidden && node.textContent), "Start a new game");
    await waitUntil(() => gamesOf(own.child.pid).length === 0, 15000, "the server to end the game");
    console.log(`a stalled link: the page told it ${(told / 1000).toFixed(1)} s after the stall`);
  });

  test("on a phone on a slow network: the page's shell and a loading line before the terminal, its files compressed and kept", async (t) => {
    const own = await startServer(t);
    const page = await browser.newPage();
    t.after(() => (page.isClosed() ? undefined : page.close()));
    await page.setViewport(PORTRAIT);
    await page.evaluateOnNewDocument(instrument, 0);
    const responses = new Map();
    page.on("response", (response) => {
      responses.set(new URL(response.url()).pathname,
        { encoding: response.headers()["content-encoding"], cached: response.fromCache(), status: response.status() });
    });
    await page.emulateNetworkConditions({ download: 50000, upload: 50000, latency: 400 });
    const loaded = page.goto(own.url);
    // While the terminal's script still comes, the shell is there with
    // its loading line and the help for a phone.
    await waitUntil(() => page.evaluate(() => typeof Terminal === "undefined" &&
      document.querySelector('link[href^="hexbrawl."]')?.sheet?.cssRules.length > 0 &&
      document.getElementById("status")?.textContent === "Loading the game…").catch(() => false), 20000, "the loading line");
    const shell = await page.evaluate(() => ({
      phone: document.querySelector(".for-touch").checkVisibility(),
      desktop: document.querySelector(".for-keyboard").checkVisibility(),
      heading: document.querySelector("h1").checkVisibility(),
      terminal: typeof Terminal,
    }));
    assert.deepEqual(shell, { phone: true, desktop: false, heading: true, terminal: "undefined" });
    await loaded;
    await waitForText(page, "Welcome to Hexbrawl!\n", 60000);
    const xterm = [...responses.keys()].find((name) => /^\/vendor\/xterm\.[0-9a-f]{16}\.js$/.test(name));
    assert.ok(xterm, [...responses.keys()].join(" "));
    assert.ok(["br", "gzip"].includes(responses.get(xterm).encoding), JSON.stringify(responses.get(xterm)));
    // Again: the files that carry their digest come from the cache.
    await page.emulateNetworkConditions(null);
    responses.clear();
    await page.reload();
    await waitForText(page, "Welcome to Hexbrawl!\n");
    assert.ok(responses.get(xterm)?.cached, JSON.stringify([...responses]));
  });

  test("the page has an icon, no listings, and names the terminal way in", async (t) => {
    for (const path of ["vendor/", "vendor", "/vendor/./"]) {
      const response = await fetch(new URL(path, server.url));
      assert.equal(response.status, 404, path);
    }
    const own = await startServer(t, "--tcp-port", String(await freePort()));
    const { page } = await open(t, own);
    const tcpPort = own.readLog().match(/connect with: nc 127\.0\.0\.1 (\d+)/)[1];
    assert.equal(await page.$eval("#nc", (node) => node.textContent), `nc 127.0.0.1 ${tcpPort}`);
    assert.equal(await page.$eval("#terminal-way", (node) => node.hidden), false);
    assert.match(await page.$eval('link[rel="icon"]', (node) => node.href), /^data:image\/svg\+xml,/);
    const plain = (await open(t)).page;
    assert.equal(await plain.$eval("#terminal-way", (node) => node.hidden), true, "no terminal way, no line");
    // Behind a proxy or a port mapping: the address the host says players use.
    for (const [host, shown] of [["ctf.example", "nc ctf.example 31337"], ["2001:db8::7", "nc 2001:db8::7 31337"]]) {
      const mapped = await startServer(t, "--tcp-port", String(await freePort()), "--public-address", host,
        "--public-tcp-port", "31337");
      const { page: told } = await open(t, mapped);
      assert.equal(await told.$eval("#nc", (node) => node.textContent), shown);
    }
  });

  test("a page its server refuses for its origin says so, and how its host allows it", async (t) => {
    // A proxy that gives the server a Host of its own, as nginx does unless
    // told to pass the browser's on.
    const front = createServer((player) => {
      const back = connect(server.port, "127.0.0.1");
      player.on("data", (chunk) => {
        back.write(Buffer.from(chunk.toString("latin1").replace(/^Host: .*$/gim, `Host: 127.0.0.1:${server.port}`),
          "latin1"));
      });
      back.pipe(player);
      player.on("error", () => back.destroy());
      back.on("error", () => player.destroy());
      player.on("close", () => back.destroy());
    });
    await new Promise((resolve) => front.listen(0, "127.0.0.1", resolve));
    t.after(() => front.close());
    const origin = `http://127.0.0.1:${front.address().port}`;
    const { page } = await open(t, { url: `${origin}/` });
    const said = `This server opens no games for pages at ${origin}; its host can allow them with --origin ${origin}, ` +
      "or have the proxy in front pass the Host on.";
    await waitUntil(async () => (await statusOf(page)) === said, 10000, "the refusal's words");
    await sleep(5000);  // past the first retry's 4 s: none comes
    assert.equal(await statusOf(page), said);
    assert.equal(await page.$eval("#again", (node) => node.hidden), false, "a new try is the player's");
  });

  test("a double-click takes the whole flag", async (t) => {
    const { page } = await open(t);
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
  });

  test("proves its work when the server asks, telling a reader only its start and end", async (t) => {
    const own = await startServer(t, "--pow", "20");
    const solved = [];
    const rounds = 21;
    for (let round = 0; round < rounds; ++round) {
      const { page } = await open(t, own);
      await waitForText(page, "Welcome to Hexbrawl!\n", 120000);
      const [[asked, challenge]] = await page.evaluate(() => window.serverWords);
      assert.match(challenge, /^hexbrawl-serve: proof of work first: send the stamp either command prints:\n {2}hashcash -mb20 (hexbrawl-[0-9a-f]{16})\n {2}python3 pow\.py 20 \1$/);
      const [first] = await page.evaluate(() => window.frames[0]);
      solved.push(first - asked);
      const heard = await page.evaluate(() => window.statuses);
      const from = heard.findIndex((text) => text.startsWith("Proving work for the server"));
      assert.ok(from > 0, heard.join(" | "));
      assert.equal(heard.length, from + 2, `only the start and the end: ${heard.join(" | ")}`);
      assert.match(heard[from + 1], /^The work is proved, in (under a second|\d+ s); the game begins\.$/);
      assert.equal(await page.$eval("#work", (node) => node.hidden), true, "the progress goes with the work");
      await page.close();
    }
    solved.sort((a, b) => a - b);
    assert.match(own.readLog(), /: start 127\.0\.0\.1 port \d+\n/);
    const workers = await (await open(t, own)).page.evaluate(() => Math.min(4, Math.max(1, navigator.hardwareConcurrency - 1)));
    console.log(`proof of work at 20 bits in the page, ${workers} worker(s): ${solved[(rounds - 1) / 2].toFixed(0)} ms, ` +
      `median of ${rounds}, ${solved[0].toFixed(0)} to ${solved.at(-1).toFixed(0)} ms`);
  });

  for (const [size, , viewport] of SIZES) {
    test(`on ${size}: the work's progress is drawn as it goes, with the time left, and can be cancelled`, async (t) => {
      const own = await startServer(t, "--pow", "20");
      // 48 bits: work that would take years, so that it is still going
      // when cancelled.
      const { page } = await open(t, own, viewport, { challengeBits: 48 });
      await waitUntil(() => page.evaluate(() => window.painted.length >= 5), 30000, "the progress drawn five times over");
      const painted = await page.evaluate(() => window.painted);
      assert.match(painted.at(-1)[1], /^0% of the usual tries, more than an hour left\.$/);
      assert.ok(page.workers().length >= 1, "the work is done in workers");
      const { nodes, live } = await accessibilityTree(page);
      const progress = nodes.find((node) => node.role?.value === "progressbar");
      assert.equal(progress?.name?.value, "The proof of work");
      assert.deepEqual(nodes.filter((node) => live(node) !== undefined).map((node) => node.role.value).sort(),
        ["log", "status"], "the progress is no live region");
      // Keys pressed meanwhile wait for the game: sent now, they would
      // spoil the stamp's line, and the server would end it all.
      if (viewport.hasTouch) {
        assert.ok(await page.$eval('#keypad [data-key="1"]', (key) => key.disabled), "the keypad waits");
      } else {
        // A keyboard's keys: on an emulated phone, headless Chromium has
        // been seen to leave a key event unanswered for minutes while the
        // workers hold every core.
        await page.focus(".xterm-helper-textarea");
        await answer(page, "1");
      }
      const cancel = await rectOf(page, "#cancel");
      assert.ok(cancel.bottom <= viewport.height && cancel.right <= viewport.width, "Cancel in view");
      if (viewport.hasTouch) {
        await page.tap("#cancel");
      } else {
        await page.click("#cancel");
      }
      await waitUntil(async () => (await statusOf(page)) === "The proof of work was cancelled; no game was started.",
        5000, "the cancel");
      await waitUntil(() => page.workers().length === 0, 5000, "the workers to end");
      await waitUntil(() => /refused 127\.0\.0\.1 port \d+: gone before the stamp\n/.test(own.readLog()), 5000, "the server to see it");
      const heard = await page.evaluate(() => window.statuses);
      const from = heard.findIndex((text) => text.startsWith("Proving work for the server"));
      assert.deepEqual(heard.slice(from + 1), ["The proof of work was cancelled; no game was started."]);
      assert.equal(await page.$eval("#again", (node) => node.hidden), false, "a new game is offered");
      assert.equal(await page.$eval("#work", (node) => node.hidden), true);
    });
  }

  // Workers that make no stamp: each reports a tenth of a second's tries,
  // at a pace that makes the usual tries in 4 s, after a start that takes
  // startsMs[n] for the n-th proof (as a retry's may take longer), and
  // never finds one.
  function slowWorkers(startsMs) {
    const workers = Math.min(4, Math.max(1, (navigator.hardwareConcurrency || 2) - 1));
    let made = 0;
    window.Worker = class {
      constructor() {
        this.timers = [];
        this.starts = startsMs[Math.min(Math.floor(made++ / workers), startsMs.length - 1)];
      }

      postMessage({ bits }) {
        this.timers.push(setTimeout(() => {
          this.timers.push(setInterval(() => this.onmessage?.({ data: { tried: 2 ** bits / (workers * 40) } }), 100));
        }, this.starts));
      }

      terminate() {
        for (const timer of this.timers) clearTimeout(timer);
      }
    };
  }

  test("the work's bar is never full while it goes on, its words read well, and a retry's estimate is the first's", async (t) => {
    const own = await startServer(t, "--pow", "20");
    const page = await browser.newPage();
    t.after(() => (page.isClosed() ? undefined : page.close()));
    await page.setViewport(DESKTOP);
    await page.evaluateOnNewDocument(instrument, 0);
    await page.evaluateOnNewDocument(slowWorkers, [100, 2000]);
    await page.goto(own.url);
    const workers = await page.evaluate(() => Math.min(4, Math.max(1, (navigator.hardwareConcurrency || 2) - 1)));
    const estimate = async () => {
      // Five reports after the workers' first.
      await waitUntil(() => page.evaluate((workers) => window.painted.filter(([, text]) => /left\.$/.test(text)).length >= 5 * workers,
        workers), 20000, "five reports").catch(async (error) => {
        throw new Error(`${error.message}: ${JSON.stringify(await page.evaluate(() => [window.statuses, window.painted.slice(-3)]))}`);
      });
      const [, text] = (await page.evaluate(() => window.painted)).at(-1);
      return Number(/about (\d+) s left/.exec(text)?.[1] ?? NaN);
    };
    const first = await estimate();
    assert.ok(first > 0, `${first}`);
    await page.click("#cancel");
    await page.evaluate(() => { window.painted = []; });
    await page.click("#again");
    const retried = await estimate();
    assert.ok(Math.abs(retried - first) <= Math.max(1, first * 0.25), `${first} s at first, ${retried} s after a retry`);
    // On past the usual tries: the bar never full.
    await waitUntil(() => page.evaluate(() => document.getElementById("work-left").textContent.startsWith("More tries")),
      30000, "more tries than usual");
    await sleep(500);
    const painted = await page.evaluate(() => window.painted);
    const shown = await page.$eval("#work-done", (node) => node.position);
    assert.equal(shown, -1, "no measure once past the usual");
    for (const [value, text] of painted) {
      assert.ok(value < 1, `${value}: ${text}`);
      assert.match(text, /^(Starting…|\d+% of the usual tries, (less than a second|about \d+ (s|min)|more than an hour) left\.|More tries than usual; it may end at any moment\.)$/);
    }
  });

  test("the wait for an unreachable server is counted down, and the proof's last word goes once the game asks", async (t) => {
    const own = await startServer(t, "--pow", "12");
    const { page } = await open(t, own, PORTRAIT);
    await waitForText(page, "Choose your action: ");
    const proved = (await page.evaluate(() => window.statuses)).find((text) => text.startsWith("The work is proved"));
    assert.match(proved ?? "", /^The work is proved, in (under a second|\d+ s); the game begins\.$/);
    await waitUntil(async () => (await statusOf(page)) === "", 5000, "the proof's word to go");
    await own.stop();
    await waitUntil(async () => (await statusOf(page)) === "The server is stopping; goodbye.", 5000, "the stop");
    await page.tap("#again");
    // Retries at 1, 2 and 4 s: the last is counted down second by second.
    await waitUntil(async () => /trying again in 4 s\.$/.test(await statusOf(page)), 20000, "a wait of 4 s");
    await sleep(3500);
    const counted = (await page.evaluate(() => window.statuses)).filter((text) => text.startsWith("The server is unreachable"));
    const from = counted.lastIndexOf("The server is unreachable; trying again in 4 s.");
    assert.deepEqual([...new Set(counted.slice(from))], [4, 3, 2, 1].map((n) => `The server is unreachable; trying again in ${n} s.`));
  });

  test("on a phone: buttons and the flag's field a finger's size, the field's text 16 px, the keys' shapes plain to see", async (t) => {
    const { page } = await open(t, server, PORTRAIT);
    await waitForText(page, "Choose your action: ");
    // Each, shown as it would be at its time.
    await page.evaluate(() => {
      for (const id of ["again", "work", "won"]) document.getElementById(id).hidden = false;
    });
    for (const selector of ["#again", "#copy", "#cancel", "#flag"]) {
      const box = await rectOf(page, selector);
      assert.ok(box.height >= 44, `${selector} is ${box.height} px tall`);
    }
    assert.ok(await page.$eval("#flag", (node) => parseFloat(getComputedStyle(node).fontSize)) >= 16);
    // WCAG's contrast of two colours, from their relative luminance.
    const luminance = (rgb) => {
      const [r, g, b] = rgb.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number).map((c) => {
        const v = c / 255;
        return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const contrast = (a, b) => {
      const [light, dark] = [luminance(a), luminance(b)].sort((x, y) => y - x);
      return (light + 0.05) / (dark + 0.05);
    };
    for (const scheme of ["dark", "light"]) {
      await page.emulateMediaFeatures([{ name: "prefers-color-scheme", value: scheme }]);
      const colours = await page.evaluate(() => {
        const page = getComputedStyle(document.body).backgroundColor;
        return [...document.querySelectorAll("#keypad button")].filter((key) => key.checkVisibility()).map((key) => {
          const style = getComputedStyle(key);
          // The key's shape: its edge where it has one, else its face.
          return { name: key.textContent, page, edge: parseFloat(style.borderTopWidth) >= 1 ? style.borderTopColor : style.backgroundColor };
        });
      });
      for (const { name, page: behind, edge } of colours) {
        assert.ok(contrast(edge, behind) >= 3, `${scheme}: key ${name}, ${edge} on ${behind}: ${contrast(edge, behind).toFixed(2)}:1`);
      }
    }
  });

  test("a word in place of a number ends the game, and the page says so", async (t) => {
    const { page } = await open(t);
    await waitForText(page, "Choose your action: ");
    await answer(page, "rest");
    await waitUntil(async () => /^The game ended on an answer it cannot take: answers are whole numbers only/.test(
      await statusOf(page)), 5000, "the server's word on the end");
    assert.ok((await page.evaluate(() => window.receivedText)).endsWith("Choose your action: "));
  });
});
