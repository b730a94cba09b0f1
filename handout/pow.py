#!/usr/bin/env python3
"""Answers Hexbrawl's proof of work without Debian's hashcash: prints the
stamp that `hashcash -mb BITS RESOURCE` would print. Python 3 alone.

    python3 pow.py 'LINES THE SERVER SENT'  the challenge, pasted whole
    python3 pow.py 20 hexbrawl-0123456789abcdef   as the server's last line says
    python3 pow.py                          reads the challenge from stdin

Send the one line it prints back to the server. A stamp is good for one
game and for today (UTC); at 20 bits it takes about a second. On standard
input it answers at the first command it finds and reads no further, so
the connection itself may be its input and output:
    exec 3<>/dev/tcp/HOST/PORT; python3 pow.py <&3 >&3; cat <&3 & cat >&3
A server that serves browsers (--web) serves this file too, at /pow.py.
"""

import base64
import hashlib
import os
import re
import sys
import time

# The server's lines name the commands that answer it, hashcash -mb20 RESOURCE
# and python3 pow.py 20 RESOURCE.
_COMMAND = re.compile(r"-m?b\s*(\d{1,9})\s+(?:-m\s+)?([^\s:-][^\s:]*)")
_OWN = re.compile(r"pow\.py\s+(\d{1,9})\s+([^\s:-][^\s:]*)")
_BARE = re.compile(r"\s*(\d{1,9})\s+([^\s:]+)\s*")
# What it takes from whatever is at the other end of its input: the most
# bits it solves (the server asks for 30 at most, which CPython solves in
# minutes; more would be hours of a player's CPU), and on standard input
# the longest line and the most lines read before the challenge (the
# server's three are under 100 bytes each).
MOST_BITS = 30
LONGEST_LINE = 4096
MOST_LINES = 64


def challenge(text):
    """(bits, resource) from the challenge, a line of it, or 'BITS RESOURCE';
    None when the text holds none of them."""
    found = _COMMAND.search(text) or _OWN.search(text) or _BARE.fullmatch(text)
    if not found:
        return None
    return int(found.group(1)), found.group(2)


def mint(bits, resource, today=None):
    """A version 1 hashcash stamp, 1:BITS:YYMMDD:RESOURCE::RANDOM:COUNTER,
    whose SHA-1 begins with BITS zero bits."""
    date = today or time.strftime("%y%m%d", time.gmtime())
    salt = base64.b64encode(os.urandom(9)).decode()
    prefix = "1:%d:%s:%s::%s:" % (bits, date, resource, salt)
    begun = hashlib.sha1(prefix.encode())
    shift = 160 - bits
    counter = 0
    while True:
        tail = b"%x" % counter
        attempt = begun.copy()
        attempt.update(tail)
        if int.from_bytes(attempt.digest(), "big") >> shift == 0:
            return prefix + tail.decode()
        counter += 1


def main(arguments):
    if arguments and arguments[0] in ("-h", "--help"):
        print(__doc__.strip())
        return 0
    if arguments:
        text = " ".join(arguments)
        found = challenge(text)
    else:
        found = None
        for _ in range(MOST_LINES):
            line = sys.stdin.buffer.readline(LONGEST_LINE + 1)
            if len(line) > LONGEST_LINE:
                print("pow.py: a line of over %d bytes came where a challenge should: not the server's"
                      % LONGEST_LINE, file=sys.stderr)
                return 2
            if not line:
                break
            found = challenge(line.decode("utf-8", "replace"))
            if found:
                break
    if not found:
        print("pow.py: no challenge here: give the server's line, or BITS RESOURCE (pow.py --help)",
              file=sys.stderr)
        return 2
    bits, resource = found
    # The stamp is printed, at a terminal too: a resource with a terminal's
    # escapes in it would retitle it or write to its clipboard.
    if not (resource.isascii() and resource.isprintable()):
        print("pow.py: the challenge's resource holds bytes no server's does: %r" % resource, file=sys.stderr)
        return 2
    if not 1 <= bits <= MOST_BITS:
        print("pow.py: %d bits is not a challenge this solves (1 to %d)" % (bits, MOST_BITS), file=sys.stderr)
        return 2
    print(mint(bits, resource), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
