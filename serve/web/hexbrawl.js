// Plays Hexbrawl in a terminal on the page. The game's bytes go to the
// terminal as they come, paced as the game paces them; what the player types
// is echoed here and sent a line at a time when Enter is pressed, as a
// terminal in cooked mode would. The game writes bare line ends, which the
// terminal turns into new lines.
"use strict";

const terminal = new Terminal({
  convertEol: true,
  cols: 80,
  rows: 32,
  cursorBlink: true,
  fontFamily: "monospace",
  fontSize: 15,
});
terminal.open(document.getElementById("terminal"));

const status = document.getElementById("status");
const again = document.getElementById("again");
const encoder = new TextEncoder();
let socket = null;
let line = "";

function start() {
  terminal.reset();
  line = "";
  again.hidden = true;
  status.textContent = "Connecting…";
  const url = new URL(location.href);
  url.protocol = location.protocol === "https:" ? "wss:" : "ws:";
  url.hash = "";
  socket = new WebSocket(url);
  socket.binaryType = "arraybuffer";
  let opened = false;
  let word = "";
  socket.onopen = () => {
    opened = true;
    status.textContent = "";
    terminal.focus();
  };
  // The game's bytes come in binary messages; the server's own word on how
  // the game ended, as its last message, in a text one.
  socket.onmessage = (event) => {
    if (typeof event.data === "string") {
      word = event.data.trim().replace(/^hexbrawl-serve: /, "");
    } else {
      terminal.write(new Uint8Array(event.data));
    }
  };
  socket.onclose = () => {
    socket = null;
    if (word !== "") {
      status.textContent = word.charAt(0).toUpperCase() + word.slice(1);
    } else {
      status.textContent = opened ? "The game has ended." : "The server cannot be reached.";
    }
    again.hidden = false;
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

again.addEventListener("click", start);
start();
