#!/bin/sh
# The page's build: its terminal, xterm.js, copied beside it from
# node_modules, and each of the page's text files compressed ahead of time
# beside itself, with gzip and, where the tool is there, brotli. The server
# sends a compressed copy to a browser that asks for it, and only while the
# copy is no older than its file: one left from before an edit is ignored.
set -eu
mkdir -p vendor
cp node_modules/@xterm/xterm/lib/xterm.js node_modules/@xterm/xterm/css/xterm.css vendor/
for file in vendor/xterm.js vendor/xterm.css hexbrawl.js hexbrawl.css; do
  [ -f "$file" ] || continue
  gzip -9 -n -k -f "$file"
  if command -v brotli >/dev/null; then
    brotli -q 11 -k -f "$file"
  fi
done
