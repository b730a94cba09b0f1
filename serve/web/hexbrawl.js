// Plays Hexbrawl in a terminal on the page. The game's bytes go to the
// terminal as they come, paced as the game paces them; what the player types
// is echoed here and sent a line at a time when Enter is pressed, as a
// terminal in cooked mode would. The game writes bare line ends, which the
// terminal turns into new lines.
//
// In a worker of its own, the same script makes the hashcash stamp a server
// with --pow asks for, so that the page goes on drawing while it works.
"use strict";

// A stamp is 1:BITS:DATE:RESOURCE::RANDOM:COUNTER, and it is good when the
// SHA-1 of it starts with BITS zero bits. The page pads RANDOM so that all
// before the counter fills whole 64-byte blocks of SHA-1: those are hashed
// once, and each try hashes one block more, which holds only the counter,
// twelve hex digits, and SHA-1's own padding.
const COUNTER_DIGITS = 12;
const BLOCK = 64;
// How many tries between two looks at the clock, and the time between two
// reports of how far the work has got.
const TRIES_AT_ONCE = 1 << 16;
const REPORT_EVERY_MS = 100;

// Four hex digits of every 16-bit number, as one big-endian word of ASCII;
// made by the first search.
let HEX4 = null;

function hexWords() {
  const digit = (value) => "0123456789abcdef".charCodeAt(value & 15);
  const words = new Int32Array(1 << 16);
  for (let value = 0; value < 1 << 16; ++value) {
    words[value] = (digit(value >>> 12) << 24) | (digit(value >>> 8) << 16) | (digit(value >>> 4) << 8) | digit(value);
  }
  return words;
}

// SHA-1's compression of one block, w[0..15], from the state h: gives the
// first word of the new state, and with all set, writes all five into h.
// The four kinds of round apart, for speed.
function compress(h, w, all = true) {
  for (let t = 16; t < 80; ++t) {
    const x = w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16];
    w[t] = (x << 1) | (x >>> 31);
  }
  let a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  let t = 0;
  for (; t < 20; ++t) {
    const next = (((a << 5) | (a >>> 27)) + ((b & c) | (~b & d)) + e + w[t] + 0x5a827999) | 0;
    e = d; d = c; c = (b << 30) | (b >>> 2); b = a; a = next;
  }
  for (; t < 40; ++t) {
    const next = (((a << 5) | (a >>> 27)) + (b ^ c ^ d) + e + w[t] + 0x6ed9eba1) | 0;
    e = d; d = c; c = (b << 30) | (b >>> 2); b = a; a = next;
  }
  for (; t < 60; ++t) {
    const next = (((a << 5) | (a >>> 27)) + ((b & c) | (b & d) | (c & d)) + e + w[t] + 0x8f1bbcdc) | 0;
    e = d; d = c; c = (b << 30) | (b >>> 2); b = a; a = next;
  }
  for (; t < 80; ++t) {
    const next = (((a << 5) | (a >>> 27)) + (b ^ c ^ d) + e + w[t] + 0xca62c1d6) | 0;
    e = d; d = c; c = (b << 30) | (b >>> 2); b = a; a = next;
  }
  if (all) {
    h[1] = (h[1] + b) | 0; h[2] = (h[2] + c) | 0; h[3] = (h[3] + d) | 0; h[4] = (h[4] + e) | 0;
    h[0] = (h[0] + a) | 0;
    return h[0];
  }
  return (h[0] + a) | 0;
}

// The state of SHA-1 after the whole blocks of the prefix.
function stateAfter(prefix) {
  if (prefix.length === 0 || prefix.length % BLOCK !== 0 || !/^[\x20-\x7e]*$/.test(prefix)) {
    throw new Error("the prefix must be whole blocks of printable ASCII");
  }
  const h = new Int32Array([0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0]);
  const w = new Int32Array(80);
  for (let block = 0; block < prefix.length; block += BLOCK) {
    for (let i = 0; i < 16; ++i) {
      let word = 0;
      for (let j = 0; j < 4; ++j) {
        word = (word << 8) | prefix.charCodeAt(block + 4 * i + j);
      }
      w[i] = word;
    }
    compress(h, w);
  }
  return h;
}

const counterText = (counter) => counter.toString(16).padStart(COUNTER_DIGITS, "0");

// Tries the counters from `first` (a multiple of 2^16) on, `count` of them
// (a multiple of 2^16 too), and gives the first whose stamp has `bits`
// leading zero bits, or -1.
function search(prefix, bits, first, count, start = stateAfter(prefix)) {
  HEX4 ??= hexWords();
  // Leading zeros in the first two words of the digest.
  const mask0 = bits >= 32 ? -1 : ~(-1 >>> bits);
  const mask1 = bits <= 32 ? 0 : bits >= 64 ? -1 : ~(-1 >>> (bits - 32));
  const w = new Int32Array(80);
  const h = new Int32Array(5);
  // Only the counter's words change from try to try; compress() writes
  // nothing below w[16].
  w[3] = 0x80000000 | 0;
  w[15] = (prefix.length + COUNTER_DIGITS) * 8;
  for (let high = first / 65536; high < (first + count) / 65536; ++high) {
    // The counter's first eight digits stay put for 2^16 tries.
    w[0] = HEX4[Math.floor(high / 65536) & 0xffff];
    w[1] = HEX4[high & 0xffff];
    for (let low = 0; low < 65536; ++low) {
      w[2] = HEX4[low];
      if ((compress(start, w, false) & mask0) === 0) {
        h.set(start);
        compress(h, w);
        if ((h[1] & mask1) === 0) {
          return high * 65536 + low;
        }
      }
    }
  }
  return -1;
}

// In a worker: told { prefix, bits }, it reports { tried } now and then
// and { stamp } once it has one. The page ends it when it is no longer
// wanted.
function makeStamp({ data: { prefix, bits } }) {
  const start = stateAfter(prefix);
  let tried = 0;
  let reported = performance.now();
  for (let first = 0; ; first += TRIES_AT_ONCE) {
    const found = search(prefix, bits, first, TRIES_AT_ONCE, start);
    if (found >= 0) {
      self.postMessage({ tried: tried + found - first + 1, stamp: prefix + counterText(found) });
      return;
    }
    tried += TRIES_AT_ONCE;
    const now = performance.now();
    if (now - reported >= REPORT_EVERY_MS) {
      self.postMessage({ tried });
      tried = 0;
      reported = now;
    }
  }
}

// The one script is the page's and its workers': the server installs the
// page as these three files. Its workers are started from the address it
// was loaded from, which carries its digest.
const SCRIPT_URL = typeof document !== "undefined" && document.currentScript ? document.currentScript.src : "hexbrawl.js";
if (typeof window !== "undefined") {
  playOnThePage();
} else if (typeof WorkerGlobalScope !== "undefined") {
  self.onmessage = makeStamp;
}

function playOnThePage() {
  // The game's widest lines, "Unfortunately, the Arch-Mage was serious about
  // this fight..." and "Arch-Mage: so you have come to challenge me. Prepare
  // to die!", are 60 characters: the terminal has that many columns at every
  // size, and the font is as large as the room allows. Only the flag, which
  // may be far longer, wraps.
  const GAME_COLUMNS = 60;
  // Rows follow the room. The font shrinks for this many rows, a battle
  // turn's enemy, spell book and prompt, but not below a readable size;
  // beneath that the rows give way, so that the prompt stays in view when a
  // phone lies on its side or its keyboard is up.
  const FEWEST_ROWS = 13;
  const LARGEST_FONT = 22;
  const READABLE_FONT = 10;
  const SMALLEST_FONT = 6;
  const FONT_STEP = 0.25;
  // Answers are whole numbers; a line longer than this is never one.
  const LONGEST_ANSWER = 16;
  // The game's prompts, said at once; any other unfinished line is said when
  // the game has been quiet this long.
  const PROMPT = /^Choose your \w+: $/;
  // How the game lists what a prompt takes: "[1] Sleep", "[0] Give up on
  // life", a spell or an enemy, each on a line of its own.
  const LISTED = /^\[(\d+)\] /;
  // Every prompt of the game takes 0, listed or not (the spell book's entry
  // 0 is never listed).
  const ALWAYS_TAKEN = "0";
  // The server sends something at least every 5 s, an empty message when
  // there is nothing else: this long without anything, the link is dead.
  const SILENT_MS = 15000;
  const QUIET_MS = 2000;
  const SPOKEN_KEPT = 60;
  // The line after this one is the flag, won.
  const REVEAL = "Here's the flag the previous Arch-Mage took from you:";

  const touch = window.matchMedia("(any-pointer: coarse)").matches;
  const reducedMotion = window.matchMedia("(prefers-reduced-motion: reduce)");
  const lightScheme = window.matchMedia("(prefers-color-scheme: light)");
  const themes = {
    dark: { background: "#000000", foreground: "#d8dbe2", cursor: "#d8dbe2", selectionBackground: "#3a4a66" },
    light: { background: "#ffffff", foreground: "#1b1d22", cursor: "#1b1d22", selectionBackground: "#b5d0f5" },
  };
  document.documentElement.classList.toggle("touch", touch);

  const terminal = new Terminal({
    convertEol: true,
    cols: GAME_COLUMNS,
    rows: FEWEST_ROWS,
    cursorBlink: !reducedMotion.matches,
    // The keypad types into the terminal without its focus: the cursor
    // shows where, focus or not.
    cursorInactiveStyle: touch ? "block" : "outline",
    fontFamily: "monospace",
    fontSize: LARGEST_FONT,
    // Its rows are there for a screen reader to go through; what is new is
    // read from the page's own region below, politely.
    screenReaderMode: true,
    // A double-click takes the whole flag, braces and all.
    wordSeparator: " ()[]',\"`",
    theme: lightScheme.matches ? themes.light : themes.dark,
  });
  // Within reach of the browser's console, and of the page's tests.
  window.terminal = terminal;
  const box = document.getElementById("terminal");
  const room = document.getElementById("room");
  terminal.open(box);
  // The terminal's own live region is assertive and reads every character as
  // it comes; the page reads whole lines instead.
  for (const region of box.querySelectorAll(".live-region")) {
    region.setAttribute("aria-live", "off");
    region.setAttribute("aria-hidden", "true");
  }
  // Backspace may have to go back over the end of a row to erase an answer
  // that wrapped; and the cursor shows before the terminal has ever had the
  // focus, which on a touch screen it may never have (the terminal shows no
  // cursor until then, or until it is told which screen it is on).
  const MODES = "\x1b[?45h\x1b[?47l";
  terminal.write(MODES);

  // Tab and Shift-Tab move on through the page, as everywhere else; the game
  // never asks for a tab.
  terminal.attachCustomKeyEventHandler((event) => event.key !== "Tab");
  // A phone's own keyboard is its number pad, with a key to send the answer
  // where it has one.
  terminal.textarea.setAttribute("inputmode", "numeric");
  terminal.textarea.setAttribute("enterkeyhint", "send");

  reducedMotion.addEventListener("change", () => { terminal.options.cursorBlink = !reducedMotion.matches; });
  lightScheme.addEventListener("change", () => {
    terminal.options.theme = lightScheme.matches ? themes.light : themes.dark;
  });

  // The size of a character cell at the present font, as the terminal draws it.
  function cell() {
    const screen = box.querySelector(".xterm-screen").getBoundingClientRect();
    return { width: screen.width / terminal.cols, height: screen.height / terminal.rows };
  }

  // On a touch screen a finger scrolls the terminal and there is no bar; with
  // a mouse the bar stands beside the text, in room kept for it.
  const SCROLLBAR = touch ? 0 : 14;
  let cellHeight = 0;

  function layout() {
    // On a short screen the heading and the help give their room up.
    document.documentElement.classList.toggle("cramped", document.querySelector("main").clientHeight < 520);
    const style = getComputedStyle(box);
    const padding = parseFloat(style.paddingLeft) + parseFloat(style.paddingRight);
    const width = room.clientWidth - padding - SCROLLBAR;
    const height = room.clientHeight - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom);
    let size = LARGEST_FONT;
    terminal.options.fontSize = size;
    let { width: cellWidth, height: rowHeight } = cell();
    while (size > SMALLEST_FONT &&
           (GAME_COLUMNS * cellWidth > width || (size > READABLE_FONT && FEWEST_ROWS * rowHeight > height))) {
      size -= FONT_STEP;
      terminal.options.fontSize = size;
      ({ width: cellWidth, height: rowHeight } = cell());
    }
    cellHeight = rowHeight;
    terminal.resize(GAME_COLUMNS, Math.max(1, Math.floor(height / rowHeight)));
    terminal.element.style.width = `${Math.ceil(GAME_COLUMNS * cellWidth) + SCROLLBAR}px`;
  }

  // A phone's keyboard may cover the page without resizing it (iOS); the
  // page then keeps to what is still in view. A pinch's zoom is left alone.
  function fitView() {
    const view = window.visualViewport;
    const main = document.querySelector("main");
    if (view && Math.abs(view.scale - 1) < 0.01 && view.height < window.innerHeight - 1) {
      main.style.height = `${view.height}px`;
      window.scrollTo(0, 0);
    } else {
      main.style.height = "";
    }
    layout();
  }
  window.addEventListener("resize", fitView);
  window.visualViewport?.addEventListener("resize", fitView);
  // The room changes with the lines below it, too.
  new ResizeObserver(layout).observe(room);

  if (touch) {
    let lastY = null;
    box.addEventListener("touchstart", (event) => {
      lastY = event.touches.length === 1 ? event.touches[0].clientY : null;
    }, { passive: true });
    box.addEventListener("touchmove", (event) => {
      if (lastY === null || cellHeight === 0) {
        return;
      }
      const lines = Math.trunc((lastY - event.touches[0].clientY) / cellHeight);
      if (lines !== 0) {
        terminal.scrollLines(lines);
        lastY -= lines * cellHeight;
      }
      event.preventDefault();
    }, { passive: false });
    box.addEventListener("touchend", () => { lastY = null; });
  }

  // Where a server serves terminals too, the page says how to reach them.
  const terminalPort = document.querySelector('meta[name="hexbrawl-terminal-port"]')?.content ?? "";
  const terminalTls = document.querySelector('meta[name="hexbrawl-terminal-tls"]')?.content === "1";
  // The host the page came from, unless the server names the one players use.
  const named = document.querySelector('meta[name="hexbrawl-terminal-host"]')?.content ?? "";
  const terminalHost = named !== "" ? (named.includes(":") ? `[${named}]` : named) : location.hostname;
  if (terminalPort !== "") {
    document.getElementById("nc").textContent = terminalTls
      ? `openssl s_client -quiet -connect ${terminalHost}:${terminalPort}`
      : `nc ${terminalHost.replace(/^\[|\]$/g, "")} ${terminalPort}`;
    document.getElementById("terminal-way").hidden = false;
  }

  const status = document.getElementById("status");
  const again = document.getElementById("again");
  const keypad = document.getElementById("keypad");
  const won = document.getElementById("won");
  const flagField = document.getElementById("flag");
  const encoder = new TextEncoder();
  let socket = null;
  // A server that cannot be reached is tried again, less and less often.
  const FIRST_RETRY_MS = 1000;
  const LAST_RETRY_MS = 30000;
  let retryMs = FIRST_RETRY_MS;
  let retry = null;
  let countdown = null;

  // Answers go to the game only once it has begun: before, the server may
  // be waiting for the stamp line, and a key would spoil it.
  let begun = false;
  const playing = () => begun && socket !== null && socket.readyState === WebSocket.OPEN;

  // What the game has said, as a reader would say it: a whole line at a time,
  // a prompt at once, a separator as a separator.
  const spoken = document.getElementById("spoken");
  const heard = { line: "", said: 0, quiet: null, flagNext: false };

  function say(text) {
    const trimmed = text.trim();
    if (trimmed === "") {
      return;
    }
    const words = /^=+$/.test(trimmed) ? "separator"
      : trimmed.replace(/^=+\s*/, "").replace(/\s*=+$/, "") || trimmed;
    const node = document.createElement("p");
    node.textContent = words;
    spoken.append(node);
    while (spoken.childElementCount > SPOKEN_KEPT) {
      spoken.firstElementChild.remove();
    }
  }

  function sayUnsaid() {
    clearTimeout(heard.quiet);
    say(heard.line.slice(heard.said));
    heard.said = heard.line.length;
  }

  // The numbers the game has listed since its last prompt, and those the
  // prompt showing takes (null: any); whether a prompt is showing.
  const offer = { listing: new Set(), taken: null, asking: false };

  function lineHeard() {
    sayUnsaid();
    const line = heard.line;
    const listed = LISTED.exec(line);
    if (listed) {
      offer.listing.add(String(Number(listed[1])));
    }
    if (heard.flagNext && line !== "") {
      heard.flagNext = false;
      flagField.value = line;
      won.hidden = false;
    }
    if (line.trimEnd() === REVEAL) {
      heard.flagNext = true;
    }
    heard.line = "";
    heard.said = 0;
  }

  function hear(text) {
    for (const character of text) {
      if (character === "\n") {
        lineHeard();
      } else if (character !== "\r") {
        heard.line += character;
      }
    }
    clearTimeout(heard.quiet);
    if (heard.line.length > heard.said) {
      if (PROMPT.test(heard.line)) {
        sayUnsaid();
      } else {
        heard.quiet = setTimeout(sayUnsaid, QUIET_MS);
      }
    }
    const asking = PROMPT.test(heard.line);
    if (asking && !offer.asking) {
      // A prompt with no list of its own since the last (the same prompt
      // again) takes what the last took.
      if (offer.listing.size > 0) {
        offer.taken = new Set([...offer.listing, ALWAYS_TAKEN]);
        offer.listing = new Set();
      }
      // The proof's last word stays until the game first asks.
      if (status.textContent.startsWith("The work is proved")) {
        status.textContent = "";
      }
    }
    if (asking !== offer.asking) {
      offer.asking = asking;
      updateKeys();
    }
  }

  // Whether the keypad takes a key now. On a touch screen nothing is taken
  // while the game is still writing: a tap meant for what it shows would
  // answer the next prompt unseen. At a prompt, a digit only if it may
  // still make a number the game offers; Enter once it has made one.
  function keyTaken(key) {
    if (!playing() || !offer.asking) {
      return false;
    }
    const offers = (number) => offer.taken === null || offer.taken.has(number);
    if (key === "\r") {
      return typed !== "" && (offer.taken === null || offers(String(Number(typed))));
    }
    if (key === "\x7f") {
      return typed !== "";
    }
    const next = typed + key;
    return offer.taken === null || [...offer.taken].some((number) => number.startsWith(next));
  }

  function updateKeys() {
    for (const key of keypad.querySelectorAll("[data-key]")) {
      key.disabled = !keyTaken(key.dataset.key);
    }
    document.getElementById("erase").disabled = !keyTaken("\x7f");
    document.getElementById("enter").disabled = !keyTaken("\r");
  }

  // The answer being typed. It is always drawn after everything the game has
  // written, so that Backspace erases it and never the game's own text: when
  // the game writes while an answer is half typed, the answer is taken off,
  // the game's text goes on, and the answer comes back after it.
  let typed = "";

  function show(text) {
    hear(text);
    if (typed === "") {
      terminal.write(text);
    } else {
      terminal.write(`${"\b".repeat(typed.length)}\x1b[J${text}${typed}`);
    }
  }

  function type(keys) {
    if (!playing() || (touch && !offer.asking)) {
      return;
    }
    // Whatever is typed, the prompt comes back into view.
    terminal.scrollToBottom();
    let echo = "";
    for (const key of keys) {
      if (touch && !offer.asking) {
        break;  // nothing after an answer waits for the next prompt
      }
      if (key === "\r") {
        // Enter with nothing typed sends nothing: the game would wait on
        // with no new prompt, and look stuck.
        if (typed === "") {
          continue;
        }
        echo += "\r\n";
        socket.send(encoder.encode(typed + "\n"));
        typed = "";
        // The prompt's line ends with the answer, which the reader has heard
        // typed.
        sayUnsaid();
        heard.line = "";
        heard.said = 0;
        offer.asking = false;
      } else if (key === "\x7f" || key === "\b") {
        if (typed.length > 0) {
          typed = typed.slice(0, -1);
          echo += "\b \b";
        }
      } else if (key >= " " && key <= "~" && typed.length < LONGEST_ANSWER) {
        typed += key;
        echo += key;
      }
    }
    if (echo !== "") {
      terminal.write(echo);
    }
    updateKeys();
  }
  terminal.onData(type);

  // The keypad, on touch screens: its keys never take the focus, so that the
  // system keyboard stays as it was, up or down. Its Enter stays while the
  // system keyboard is up, since not every one has a Return key.
  if (touch) {
    keypad.hidden = false;
    for (const key of keypad.querySelectorAll("button")) {
      key.addEventListener("mousedown", (event) => event.preventDefault());
    }
    const press = (key) => {
      terminal.scrollToBottom();
      if (keyTaken(key)) {
        type(key);
      }
    };
    for (const key of keypad.querySelectorAll("[data-key]")) {
      key.addEventListener("click", () => press(key.dataset.key));
    }
    document.getElementById("erase").addEventListener("click", () => press("\x7f"));
    document.getElementById("enter").addEventListener("click", () => press("\r"));
    document.getElementById("keys").addEventListener("click", () => terminal.blur());
    // Focus that goes from the terminal to the keypad, or back, leaves the
    // keypad as it is: Tab and Shift-Tab find the same keys.
    const typing = (on) => {
      if (keypad.classList.contains("typing") !== on) {
        keypad.classList.toggle("typing", on);
        layout();
      }
    };
    terminal.textarea.addEventListener("focus", () => typing(true));
    for (const node of [terminal.textarea, keypad]) {
      node.addEventListener("focusout", (event) => {
        if (event.relatedTarget !== terminal.textarea && !keypad.contains(event.relatedTarget)) {
          typing(false);
        }
      });
    }
  }

  fitView();

  updateKeys();

  document.getElementById("copy").addEventListener("click", async (event) => {
    const button = event.currentTarget;
    try {
      await navigator.clipboard.writeText(flagField.value);
    } catch {
      // Without the clipboard's interface (plain http), the old way.
      flagField.select();
      document.execCommand("copy");
    }
    button.textContent = "Copied";
    setTimeout(() => { button.textContent = "Copy"; }, 2000);
  });

  // A server with --pow asks for a hashcash stamp before the game: workers
  // make it (makeStamp, above), one for each spare core up to four, while
  // the page shows how far they have got and what is likely left.
  // Its one text message is three lines: the challenge, then the two
  // commands that answer it, hashcash's and pow.py's.
  const CHALLENGE = /^hexbrawl-serve: proof of work first: send the stamp either command prints:\n {2}hashcash -mb(\d+) (\S+)\n {2}python3 pow\.py \1 \2$/;
  const MOST_WORKERS = 4;
  const RANDOM_LEAST = 16;
  const BASE64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const workBox = document.getElementById("work");
  const workDone = document.getElementById("work-done");
  const workLeft = document.getElementById("work-left");
  let work = null;

  // Everything in the stamp before its counter, its random part long enough
  // to end on a whole block of SHA-1.
  function stampPrefix(bits, resource) {
    const today = new Date().toISOString();
    const date = today.slice(2, 4) + today.slice(5, 7) + today.slice(8, 10);
    const head = `1:${bits}:${date}:${resource}::`;
    let length = RANDOM_LEAST;
    while ((head.length + length + 1) % BLOCK !== 0) {
      ++length;
    }
    const random = [...crypto.getRandomValues(new Uint8Array(length))].map((byte) => BASE64[byte & 63]).join("");
    return `${head}${random}:`;
  }

  function duration(seconds) {
    if (seconds < 1) {
      return "under a second";
    }
    return seconds < 90 ? `${Math.round(seconds)} s` : `${Math.round(seconds / 60)} min`;
  }

  function drawWork() {
    const share = work.tried / work.expected;
    if (share >= 1) {
      // Past the usual tries the bar says only that the work goes on: it
      // never stands full while the work is not done.
      workDone.removeAttribute("value");
      workLeft.textContent = "More tries than usual; it may end at any moment.";
      return;
    }
    workDone.value = share;
    // The pace from the workers' first reports on: their start, which a
    // retry pays again, is no part of it.
    const now = performance.now();
    work.since ??= { at: now, tried: work.tried };
    const rate = (work.tried - work.since.tried) / ((now - work.since.at) / 1000);
    if (!(rate > 0)) {
      return;
    }
    // Each try is as likely as the last to be the one, so this is what is
    // usual, not a promise.
    const left = (work.expected - work.tried) / rate;
    workLeft.textContent = `${Math.floor(100 * share)}% of the usual tries, ` +
      `${left < 1 ? "less than a second" : left < 90 * 60 ? `about ${duration(left)}` : "more than an hour"} left.`;
  }

  function stopWork() {
    if (work !== null) {
      for (const worker of work.workers) {
        worker.terminate();
      }
      work = null;
    }
    workBox.hidden = true;
  }

  function prove(bits, resource, current, fail) {
    status.textContent = "Proving work for the server, as it asks of every player…";
    workDone.value = 0;
    workLeft.textContent = "Starting…";
    workBox.hidden = false;
    work = { workers: [], started: performance.now(), tried: 0, expected: 2 ** bits };
    const count = Math.min(MOST_WORKERS, Math.max(1, (navigator.hardwareConcurrency || 2) - 1));
    for (let i = 0; i < count; ++i) {
      const worker = new Worker(SCRIPT_URL);
      work.workers.push(worker);
      worker.onmessage = ({ data }) => {
        if (work === null || socket !== current) {
          return;
        }
        work.tried += data.tried;
        if (data.stamp === undefined) {
          drawWork();
          return;
        }
        const seconds = (performance.now() - work.started) / 1000;
        stopWork();
        current.send(data.stamp + "\n");
        status.textContent = `The work is proved, in ${duration(seconds)}; the game begins.`;
      };
      worker.onerror = (event) => {
        event.preventDefault();
        stopWork();
        fail("the page could not prove the work the server asks for.");
      };
      worker.postMessage({ prefix: stampPrefix(bits, resource), bits });
    }
  }

  // Ends the present connection with the page's own word on why.
  let giveUp = () => {};

  document.getElementById("cancel").addEventListener("click", () => {
    if (work !== null) {
      stopWork();
      giveUp("the proof of work was cancelled; no game was started.");
    }
  });

  // The last game's screen stays, its flag with it, until the next game's
  // first bytes come.
  function begin() {
    begun = true;
    terminal.reset();
    terminal.write(MODES);
    heard.line = "";
    heard.said = 0;
    heard.flagNext = false;
    won.hidden = true;
    flagField.value = "";
  }

  function start() {
    clearTimeout(retry);
    clearInterval(countdown);
    retry = null;
    stopWork();
    if (socket !== null) {
      socket.onclose = null;
      socket.close();
      socket = null;
    }
    again.hidden = true;
    status.textContent = "Connecting…";
    const url = new URL(location.href);
    url.protocol = location.protocol === "https:" ? "wss:" : "ws:";
    url.hash = "";
    const current = new WebSocket(url);
    current.binaryType = "arraybuffer";
    socket = current;
    const decoder = new TextDecoder();
    let opened = false;
    let word = "";
    begun = false;
    const fail = (why) => {
      word = why;
      current.close();
    };
    giveUp = fail;
    // A link that has gone silent, as behind a proxy that stalls, is given
    // up at once: its close would wait on the silence too.
    let silence = null;
    const listen = () => {
      clearTimeout(silence);
      silence = setTimeout(() => {
        if (socket !== current) {
          return;
        }
        word = `nothing has come from the server for ${SILENT_MS / 1000} s: the connection is lost.`;
        current.onclose = null;
        current.onmessage = null;
        current.close();
        closed();
      }, SILENT_MS);
    };
    current.onopen = () => {
      listen();
      opened = true;
      retryMs = FIRST_RETRY_MS;
      status.textContent = "";
      if (!touch) {
        terminal.focus();
      }
    };
    // The game's bytes come in binary messages; the server's own word on how
    // the game ended, or why it could not start, as its last message, in a
    // text one.
    current.onmessage = (event) => {
      if (socket !== current) {
        return;
      }
      listen();
      if (typeof event.data === "string") {
        const challenge = CHALLENGE.exec(event.data.trim());
        if (challenge && !begun) {
          if (typeof Worker === "undefined") {
            fail("the server asks for a proof of work, which this browser cannot make.");
          } else {
            prove(Number(challenge[1]), challenge[2], current, fail);
          }
          return;
        }
        word = event.data.trim().replace(/^hexbrawl-serve: /, "");
        return;
      }
      // The server's sign of life, no byte of the game.
      if (event.data.byteLength === 0) {
        return;
      }
      if (!begun) {
        begin();
      }
      show(decoder.decode(new Uint8Array(event.data), { stream: true }));
    };
    const closed = () => {
      clearTimeout(silence);
      socket = null;
      begun = false;
      typed = "";
      stopWork();
      offer.asking = false;
      offer.taken = null;
      offer.listing = new Set();
      updateKeys();
      sayUnsaid();
      again.hidden = false;
      if (word !== "") {
        status.textContent = word.charAt(0).toUpperCase() + word.slice(1);
      } else if (opened) {
        status.textContent = "The connection to the server was lost.";
      } else {
        // The wait, counted down a second at a time.
        const at = performance.now() + retryMs;
        const tell = () => {
          const seconds = Math.max(1, Math.ceil((at - performance.now()) / 1000 - 0.05));
          status.textContent = `The server is unreachable; trying again in ${seconds} s.`;
        };
        tell();
        countdown = setInterval(tell, 1000);
        retry = setTimeout(start, retryMs);
        retryMs = Math.min(retryMs * 2, LAST_RETRY_MS);
        return;
      }
      again.focus();
    };
    current.onclose = closed;
  }

  again.addEventListener("click", () => {
    retryMs = FIRST_RETRY_MS;
    start();
  });
  start();
}
