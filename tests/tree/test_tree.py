"""The tree as a new maintainer meets it: the presets a player and CI
configure with."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.environ.get("HEXBRAWL_SOURCE", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


class Presets(unittest.TestCase):
    def configured(self, preset):
        """The cache a fresh configure of this preset writes."""
        build = tempfile.mkdtemp(prefix=f"hexbrawl-preset-{preset}-")
        self.addCleanup(shutil.rmtree, build, True)
        done = subprocess.run(["cmake", "--preset", preset, "-B", build, "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"],
                              cwd=SOURCE, capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(build, "CMakeCache.txt")) as file:
            cache = file.read()
        found = re.search(r"^CMAKE_COMPILE_WARNING_AS_ERROR:\w+=(\w+)$", cache, re.M)
        return found.group(1) if found else None

    def test_warnings_stop_the_developers_build_and_never_the_players(self):
        # A newer compiler's one new warning must not stop the play command
        # or the image's build, and must stop the suite's and the sanitizers'.
        for preset, stops in (("release", False), ("default", True), ("sanitize", True)):
            with self.subTest(preset=preset):
                self.assertEqual(self.configured(preset) == "ON", stops)

    def test_ci_builds_the_players_preset_with_warnings_as_errors(self):
        with open(os.path.join(SOURCE, ".ci", "run")) as file:
            run = file.read()
        self.assertRegex(run, r"cmake --preset release [^\n]*-DCMAKE_COMPILE_WARNING_AS_ERROR=ON")


if __name__ == "__main__":
    unittest.main()
