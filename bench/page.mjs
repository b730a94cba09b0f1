// The page's first words on a phone on a slow network: hexbrawl-serve --web
// on loopback, the system's Chromium (headless, a 390x844 touch screen)
// through Chromium's own network emulation at 400 kbit/s each way and
// 400 ms of latency, a fresh profile for each load. For each case, the
// median of RUNS loads of: the first paint of the page's shell, the first
// words of the game on the screen's record, and the first prompt (the
// introduction's pauses are 8.5 s of it), with the bytes that came over the
// network. "again" reloads a page that has been loaded once, its cache
// kept.
//
// Run: bench/run page [RUNS], 5 unless told (about two minutes). It needs
// the browser tests' `npm ci` (puppeteer-core) and the page's build.

import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync, readFileSync, existsSync } from "node:fs";
import { createRequire } from "node:module";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const BUILD = process.argv[2] ?? "build";
const RUNS = Number(process.argv[3] ?? 5);
const SOURCE = join(import.meta.dirname, "..");
const require = createRequire(join(SOURCE, "tests", "browser", "package.json"));
const { default: puppeteer } = await import(pathToFileURL(require.resolve("puppeteer-core")));

const PHONE = { width: 390, height: 844, isMobile: true, hasTouch: true, deviceScaleFactor: 3 };
// 400 kbit/s is 50,000 bytes a second.
const SLOW = { offline: false, downloadThroughput: 50000, uploadThroughput: 50000, latency: 400 };

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function freePort() {
  return new Promise((resolve) => {
    const probe = createServer();
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

async function startServer(work) {
  const port = await freePort();
  const flag = join(work, "flag.txt");
  writeFileSync(flag, "FLAG{measured-on-a-slow-network}\n");
  const log = join(work, "serve.log");
  const child = spawn(join(BUILD, "hexbrawl-serve"),
    ["--web", "--flag", flag, "--program", join(BUILD, "hexbrawl"), "--port", String(port), "--log", log,
      "--max-sessions", "100", "--per-address", "100"],
    { env: { ...process.env, TMPDIR: work }, stdio: "ignore" });
  for (let tries = 0; tries < 100 && !(existsSync(log) && readFileSync(log, "utf8").includes("listening on")); ++tries) {
    await sleep(100);
  }
  return { child, url: `http://127.0.0.1:${port}/` };
}

// One load: the times from the navigation's start, in ms, and the bytes
// that came.
async function load(context, url, network, page = null) {
  page ??= await context.newPage();
  await page.setViewport(PHONE);
  const session = await page.createCDPSession();
  await session.send("Network.enable");
  await session.send("Network.emulateNetworkConditions", network);
  let bytes = 0;
  session.on("Network.loadingFinished", ({ encodedDataLength }) => { bytes += encodedDataLength; });
  await page.evaluateOnNewDocument(() => {
    const Original = window.WebSocket;
    window.firstWords = null;
    window.firstPrompt = null;
    let text = "";
    window.WebSocket = class extends Original {
      constructor(...args) {
        super(...args);
        this.addEventListener("message", (event) => {
          if (typeof event.data === "string" || event.data.byteLength === 0) return;
          text += new TextDecoder().decode(event.data);
          window.firstWords ??= performance.now();
          if (window.firstPrompt === null && text.includes("Choose your action: ")) window.firstPrompt = performance.now();
        });
      }
    };
  });
  if (page.url() === "about:blank") {
    await page.goto(url, { waitUntil: "domcontentloaded" });
  } else {
    await page.reload({ waitUntil: "domcontentloaded" });
  }
  const deadline = Date.now() + 120000;
  let times = null;
  while (Date.now() < deadline) {
    times = await page.evaluate(() => ({
      paint: performance.getEntriesByName("first-contentful-paint")[0]?.startTime ?? null,
      words: window.firstWords,
      prompt: window.firstPrompt,
    })).catch(() => null);
    if (times?.prompt != null) break;
    await sleep(50);
  }
  await session.detach();
  return { ...times, bytes, page };
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const seconds = (ms) => (ms / 1000).toFixed(2).padStart(6);

const work = mkdtempSync(join(tmpdir(), "hexbrawl-page-bench-"));
const server = await startServer(work);
const chromium = process.env.CHROMIUM ?? execFileSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" }).trim();
const browser = await puppeteer.launch({
  executablePath: chromium,
  headless: true,
  args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", ...(process.getuid?.() === 0 ? ["--no-sandbox"] : [])],
});
try {
  const cases = [["local, first load", { offline: false, downloadThroughput: -1, uploadThroughput: -1, latency: 0 }, false],
    ["400 kbit/s, 400 ms, first load", SLOW, false],
    ["400 kbit/s, 400 ms, again", SLOW, true]];
  console.log(`${RUNS} loads a case, medians; a 390x844 touch screen in headless Chromium`);
  console.log("case                             shell   words  prompt   bytes");
  for (const [name, network, again] of cases) {
    const results = [];
    for (let run = 0; run < RUNS; ++run) {
      const context = await browser.createBrowserContext();
      try {
        let page = null;
        if (again) {
          ({ page } = await load(context, server.url, network));
        }
        const { paint, words, prompt, bytes } = await load(context, server.url, network, page);
        results.push({ paint, words, prompt, bytes });
      } finally {
        await context.close();
      }
    }
    console.log(`${name.padEnd(31)} ${seconds(median(results.map((r) => r.paint)))}  ${seconds(median(results.map((r) => r.words)))}` +
      `  ${seconds(median(results.map((r) => r.prompt)))}  ${String(median(results.map((r) => r.bytes))).padStart(6)}`);
  }
} finally {
  await browser.close();
  server.child.kill("SIGTERM");
  await sleep(500);
  rmSync(work, { recursive: true, force: true });
}
