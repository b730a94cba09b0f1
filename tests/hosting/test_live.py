"""A live event that no restart ends: 200 games kept in flight over TCP and
the web over TLS, new players arriving throughout, while the host rotates
the flag (SIGHUP), upgrades the server in place (SIGUSR2), stops one of
three replicas behind HAProxy (SIGTERM) and restarts each in turn. No game
in flight is lost or cut short, no new player is left in silence (each is
played or told to come back), and every game's end is logged.

The crowd and the handovers are tests/support/event.py's, which
bench/live.py also runs to time the newcomers' waits: here only what came
of each player is judged, never how long it took. Label "slow".
"""

import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ.get("HEXBRAWL_SOURCE", "."), "tests", "support"))
from hosting import *  # noqa: E402,F401,F403  (the harness, its texts and helpers)
import event  # noqa: E402


@unittest.skipUnless(shutil.which("haproxy") or os.path.exists("/usr/sbin/haproxy"),
                     "haproxy is not installed (apt-get install haproxy)")
class LiveEvent(unittest.TestCase):
    def test_no_handover_loses_a_game_or_leaves_a_newcomer_in_silence(self):
        said = []
        results = event.run(SERVE, PROBE, SOURCE, 200, said.append, settle=5.0)
        report = "\n".join(said)
        counts = dict(zip(("played", "told", "cut", "silent"), (0, 0, 0, 0)))
        for name, got, _ in results.rows:
            # Every handover had players arriving through it, and played.
            self.assertGreater(got["played"], 0, f"{name}: {got}\n{report}")
            counts = got if name == "all of the event" else counts
        self.assertEqual((counts["cut"], counts["silent"]), (0, 0), report)
        self.assertEqual(results.logged, results.ended, report)
        self.assertTrue(results.sound, report)


if __name__ == "__main__":
    unittest.main()
