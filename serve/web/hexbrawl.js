// Plays Hexbrawl in a terminal on the page. The game's bytes go to the
// terminal as they come, paced as the game paces them; what the player types
// is echoed here and sent a line at a time when Enter is pressed, as a
// terminal in cooked mode would. The game writes bare line ends, which the
// terminal turns into new lines.
"use strict";

// The game's widest line is its separator, forty equals signs: never fewer
// columns than that, at whatever font size it takes to fit.
const FEWEST_COLUMNS = 40;
const ROWS = 24;
const LARGEST_FONT = 15;
const SMALLEST_FONT = 7;

const reducedMotion = window.matchMedia("(prefers-reduced-motion: reduce)");
const lightScheme = window.matchMedia("(prefers-color-scheme: light)");
const themes = {
  dark: { background: "#000000", foreground: "#d8dbe2", cursor: "#d8dbe2", selectionBackground: "#3a4a66" },
  light: { background: "#ffffff", foreground: "#1b1d22", cursor: "#1b1d22", selectionBackground: "#b5d0f5" },
};

const terminal = new Terminal({
  convertEol: true,
  cols: 80,
  rows: ROWS,
  cursorBlink: !reducedMotion.matches,
  fontFamily: "monospace",
  fontSize: LARGEST_FONT,
  // The game's lines reach screen readers as they are written.
  screenReaderMode: true,
  // A double-click takes the whole flag, braces and all.
  wordSeparator: " ()[]',\"`",
  theme: lightScheme.matches ? themes.light : themes.dark,
});
const fit = new FitAddon.FitAddon();
terminal.loadAddon(fit);
terminal.open(document.getElementById("terminal"));

// Tab and Shift-Tab move on through the page, as everywhere else; the game
// never asks for a tab.
terminal.attachCustomKeyEventHandler((event) => event.key !== "Tab");
// A phone shows its number pad, with a key to send the answer.
terminal.textarea.setAttribute("inputmode", "numeric");
terminal.textarea.setAttribute("enterkeyhint", "send");

reducedMotion.addEventListener("change", () => { terminal.options.cursorBlink = !reducedMotion.matches; });
lightScheme.addEventListener("change", () => {
  terminal.options.theme = lightScheme.matches ? themes.light : themes.dark;
});

// Columns follow the box; below the game's widest line the font shrinks
// instead, so that nothing wraps and nothing scrolls sideways.
function layout() {
  let size = LARGEST_FONT;
  terminal.options.fontSize = size;
  let proposed = fit.proposeDimensions();
  while (proposed && proposed.cols < FEWEST_COLUMNS && size > SMALLEST_FONT) {
    size -= 1;
    terminal.options.fontSize = size;
    proposed = fit.proposeDimensions();
  }
  if (proposed && Number.isFinite(proposed.cols)) {
    terminal.resize(Math.max(FEWEST_COLUMNS, proposed.cols), ROWS);
  }
}
layout();
window.addEventListener("resize", layout);
// When a phone's keyboard opens, the prompt stays in sight above it.
if (window.visualViewport) {
  window.visualViewport.addEventListener("resize", () => {
    if (document.activeElement === terminal.textarea) {
      terminal.element.scrollIntoView({ block: "end", behavior: "instant" });
    }
  });
}

// Where a server serves terminals too, the page says how to reach them.
const terminalPort = document.querySelector('meta[name="hexbrawl-terminal-port"]')?.content ?? "";
if (terminalPort !== "") {
  document.getElementById("nc").textContent = `nc ${location.hostname.replace(/^\[|\]$/g, "")} ${terminalPort}`;
  document.getElementById("terminal-way").hidden = false;
}

const status = document.getElementById("status");
const again = document.getElementById("again");
const encoder = new TextEncoder();
let socket = null;
let line = "";
// A server that cannot be reached is tried again, less and less often.
const FIRST_RETRY_MS = 1000;
const LAST_RETRY_MS = 30000;
let retryMs = FIRST_RETRY_MS;
let retry = null;

// A server with --pow asks for a hashcash stamp before the game: the page
// makes it here, with the browser's own SHA-1, and shows how far it has got.
// Its one text message is two lines: the challenge, then the command.
const CHALLENGE = /^hexbrawl-serve: proof of work first: send the stamp this command prints:\n {2}hashcash -mb(\d+) (\S+)$/;
const TRIES_AT_ONCE = 1024;

function zeroBits(digest) {
  let zeros = 0;
  for (const byte of new Uint8Array(digest)) {
    if (byte !== 0) {
      return zeros + Math.clz32(byte) - 24;
    }
    zeros += 8;
  }
  return zeros;
}

async function mint(bits, resource, stillWanted) {
  const today = new Date().toISOString();
  const date = today.slice(2, 4) + today.slice(5, 7) + today.slice(8, 10);
  const random = btoa(String.fromCharCode(...crypto.getRandomValues(new Uint8Array(9))));
  const prefix = `1:${bits}:${date}:${resource}::${random}:`;
  const expected = 2 ** bits;
  for (let first = 0; stillWanted(); first += TRIES_AT_ONCE) {
    const tries = [];
    for (let counter = first; counter < first + TRIES_AT_ONCE; ++counter) {
      tries.push(crypto.subtle.digest("SHA-1", encoder.encode(prefix + counter.toString(16))));
    }
    const digests = await Promise.all(tries);
    const found = digests.findIndex((digest) => zeroBits(digest) >= bits);
    if (found >= 0) {
      return prefix + (first + found).toString(16);
    }
    const share = Math.min(99, Math.round((100 * (first + TRIES_AT_ONCE)) / expected));
    status.textContent = `Proving work for the server, as it asks of every player: about ${share}% done…`;
  }
  return null;
}

function start() {
  clearTimeout(retry);
  retry = null;
  if (socket !== null) {
    socket.onclose = null;
    socket.close();
    socket = null;
  }
  terminal.reset();
  line = "";
  again.hidden = true;
  status.textContent = "Connecting…";
  const url = new URL(location.href);
  url.protocol = location.protocol === "https:" ? "wss:" : "ws:";
  url.hash = "";
  const current = new WebSocket(url);
  current.binaryType = "arraybuffer";
  socket = current;
  let opened = false;
  let word = "";
  current.onopen = () => {
    opened = true;
    retryMs = FIRST_RETRY_MS;
    status.textContent = "";
    terminal.focus();
  };
  // The game's bytes come in binary messages; the server's own word on how
  // the game ended, or why it could not start, as its last message, in a
  // text one.
  current.onmessage = async (event) => {
    if (typeof event.data === "string") {
      const challenge = CHALLENGE.exec(event.data.trim());
      if (challenge) {
        if (!window.crypto?.subtle) {
          // Browsers give SHA-1 only to pages over https or on this machine.
          word = "the server asks for a proof of work, which this browser makes only for a page served " +
            "over https://.";
          current.close();
          return;
        }
        status.textContent = "Proving work for the server, as it asks of every player…";
        const stamp = await mint(Number(challenge[1]), challenge[2], () => socket === current);
        if (stamp !== null && socket === current) {
          current.send(stamp + "\n");
          status.textContent = "";
        }
        return;
      }
      word = event.data.trim().replace(/^hexbrawl-serve: /, "");
    } else {
      terminal.write(new Uint8Array(event.data));
    }
  };
  current.onclose = () => {
    socket = null;
    again.hidden = false;
    if (word !== "") {
      status.textContent = word.charAt(0).toUpperCase() + word.slice(1);
    } else if (opened) {
      status.textContent = "The connection to the server was lost.";
    } else {
      const seconds = Math.round(retryMs / 1000);
      status.textContent = `The server is unreachable; trying again in ${seconds} s.`;
      retry = setTimeout(start, retryMs);
      retryMs = Math.min(retryMs * 2, LAST_RETRY_MS);
      return;
    }
    again.focus();
  };
}

terminal.onData((data) => {
  if (socket === null || socket.readyState !== WebSocket.OPEN) {
    return;
  }
  for (const key of data) {
    if (key === "\r") {
      terminal.write("\r\n");
      socket.send(encoder.encode(line + "\n"));
      line = "";
    } else if (key === "\x7f" || key === "\b") {
      if (line.length > 0) {
        line = line.slice(0, -1);
        terminal.write("\b \b");
      }
    } else if (key >= " " && key !== "\x7f") {
      line += key;
      terminal.write(key);
    }
  }
});

again.addEventListener("click", () => {
  retryMs = FIRST_RETRY_MS;
  start();
});
start();
