"""What SIGTERM leaves in the log of games that misbehave as it comes: each
game's end is written, or at least counted, before the server's last line,
whether its player has stopped reading or the game has spent its address's
lines on standard error. The probe stands in for the game, each session
given its own order ("ask").

Run by ctest with HEXBRAWL_BUILD, HEXBRAWL_SOURCE and HEXBRAWL_PROBE in the
environment, as the other hosting tests.
"""

import os
import re
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get("HEXBRAWL_SOURCE", "."), "tests", "support"))
from hosting import *  # noqa: E402,F401,F403  (the harness, its texts and helpers)

ORDER = b"order? "
UNLOGGED = re.compile(r"\]: (\d+) more lines? from 127\.0\.0\.1 not logged$", re.M)


def stopped_log(server):
    """SIGTERM, then the log as the server left it."""
    server.process.send_signal(signal.SIGTERM)
    server.process.wait(15)
    return server.read_log()


class StopMidGame(Hosting):
    def asked(self, server, order, receive_buffer=None):
        sock = socket.socket()
        self.addCleanup(sock.close)
        if receive_buffer:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        sock.settimeout(30)
        sock.connect(("127.0.0.1", server.port))
        self.assertEqual(read_until(sock, ORDER), ORDER)
        sock.sendall(order.encode() + b"\n")
        return sock

    def test_a_player_who_has_stopped_reading_still_has_the_end_logged(self):
        server = self.serve(PROBE, flag="ask")
        self.asked(server, "chatter", receive_buffer=4096)
        self.asked(server, "sleep")
        # The first player's window is full and the server's write to them
        # waits; the second reads.
        time.sleep(1)
        log = stopped_log(server)
        self.assertEqual(server.process.returncode, 0)
        ends = re.findall(r"\]: end 127\.0\.0\.1 port \d+ after [\d.]+ s: status \d+, (.*)", log)
        self.assertEqual(ends, ["server stopping", "server stopping"], log[-3000:])
        self.assertTrue(log.endswith("]: stopped\n"), log[-3000:])

    def test_a_game_that_spends_its_lines_on_standard_error_has_its_end_counted(self):
        server = self.serve(PROBE, flag="ask")
        self.asked(server, "deluge")
        time.sleep(1)
        log = stopped_log(server)
        self.assertEqual(server.process.returncode, 0)
        # The game's end comes after its standard error: past the stop, the
        # last of its lines is the end, or the count of those not written.
        after = log[log.rindex("]: stopping: "):].splitlines()
        last = [line for line in after if "127.0.0.1" in line][-1]
        self.assertTrue(re.search(r"\]: end 127\.0\.0\.1 port \d+ after", last) or UNLOGGED.search(last),
                        "\n".join(after)[-3000:])
        self.assertTrue(log.endswith("]: stopped\n"), log[-3000:])


if __name__ == "__main__":
    unittest.main()
