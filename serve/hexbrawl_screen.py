"""What Hexbrawl shows, as the tools around it read it: its prompts, the stat
block, and a reader that waits for a prompt before anything answers it.
The healthcheck, the benchmark and the hosting tests share it; it needs the
standard library alone.
"""

import re

ACTION = b"Choose your action: "
SPELL = b"Choose your spell: "
ENEMY = b"Choose your enemy: "
WELCOME = b"Welcome to Hexbrawl!\n"
REVEAL = b"Here's the flag the previous Arch-Mage took from you: \n"
# The Arch-Mage's strongest spell takes 20 HP, and he answers even the cast
# that fells him: nine answers in all.
WORST_REPLIES = 9 * 20

_STATS = re.compile(rb"Level: (\d+)\n.*HP   : (-?\d+)/(\d+)\n", re.S)


def stats(screen):
    """The level and HP of the last stat block on the screen, or None."""
    blocks = list(_STATS.finditer(screen))
    if not blocks:
        return None
    return int(blocks[-1].group(1)), int(blocks[-1].group(2))


class Reader:
    """Reads a stream a chunk at a time through receive(), which returns b""
    at the stream's end and may raise whatever its caller wants raised."""

    def __init__(self, receive):
        self.receive = receive
        self.seen = b""

    def read_until(self, *endings):
        """The text up to and including the first of the endings to arrive;
        what came after it is kept for the next read. EOFError, with what was
        seen, when the stream ends first."""
        while True:
            found = [self.seen.find(ending) + len(ending) for ending in endings if ending in self.seen]
            if found:
                end = min(found)
                text, self.seen = self.seen[:end], self.seen[end:]
                return text
            chunk = self.receive()
            if not chunk:
                raise EOFError(self.seen)
            self.seen += chunk

    def read_to_end(self):
        """Everything until the stream ends."""
        while True:
            chunk = self.receive()
            if not chunk:
                text, self.seen = self.seen, b""
                return text
            self.seen += chunk
