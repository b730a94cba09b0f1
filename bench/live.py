#!/usr/bin/env python3
"""A live event that no restart ends, measured: 200 games kept in flight over
plain TCP and the web over TLS, new players arriving throughout, while the
host in turn rotates the flag (SIGHUP), upgrades the server in place to a new
build (SIGUSR2), and stops one of two replicas behind HAProxy (SIGTERM), then
restarts each replica in turn.

For each handover: the players who arrived in its window, what came of them
(played, told to come back, cut short, or left in silence) and the longest
any waited for their first byte; then whether every ending was logged.

Run: bench/run live (builds first), or python3 bench/live.py BUILD [SEATS],
as root (the games run in the server's namespaces jail).
The probe stands in for the game, as in the hosting tests, so that a game
lasts seconds, not minutes.
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import event  # noqa: E402  (the handovers, shared with the hosting test)


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    seats = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    results = event.run(os.path.join(build, "hexbrawl-serve"), os.path.join(build, "tests", "hexbrawl-probe"),
                        source, seats, print)
    print()
    print(f"{'handover':<28}{'arrived':>9}{'played':>8}{'told':>6}{'cut':>5}{'silent':>8}{'longest wait':>14}")
    for name, counts, longest in results.rows:
        arrived = sum(counts.values())
        print(f"{name:<28}{arrived:>9}{counts['played']:>8}{counts['told']:>6}{counts['cut']:>5}"
              f"{counts['silent']:>8}{longest * 1000:>11.0f} ms")
    print(f"endings logged: {results.logged} of {results.ended} games that began")
    return 0 if results.sound else 1


if __name__ == "__main__":
    sys.exit(main())
