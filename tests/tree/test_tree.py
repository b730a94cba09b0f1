"""The tree as a new maintainer meets it: the presets a player and CI
configure with, and every test class of every Python suite registered with
CTest, so that none is written and never run, and every test CI leaves out
one that CTest knows by that name."""

import ast
import glob
import os
import re
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.environ.get("HEXBRAWL_SOURCE", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BUILD = os.environ.get("HEXBRAWL_BUILD")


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



class Registered(unittest.TestCase):
    # Each folder of Python suites, and the CTest name a class of a module
    # there takes: a hosting class's names its module too, as hosting.jails.Jail
    # is class Jail of tests/hosting/test_jails.py.
    SUITES = {"hosting": "hosting.{module}.{name}", "container": "container.{name}", "tree": "tree.{name}",
              "docs": "docs.{name}"}

    @staticmethod
    def classes_in(path):
        """The classes of a module that unittest would run."""
        with open(path) as file:
            tree = ast.parse(file.read())
        bases = {"unittest.TestCase", "Hosting", "TestCase"}
        return [node.name for node in tree.body if isinstance(node, ast.ClassDef) and any(
            ast.unparse(base) in bases for base in node.bases) and node.name != "Hosting"]

    def known(self):
        """The names of the build's CTest tests."""
        listed = subprocess.run(["ctest", "-N", "--test-dir", BUILD], capture_output=True, text=True, timeout=60)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        return set(re.findall(r"Test\s+#\d+: (\S+)", listed.stdout))

    @unittest.skipUnless(BUILD, "needs HEXBRAWL_BUILD, a configured build")
    def test_every_test_class_is_a_ctest_test(self):
        known = self.known()
        for folder, named in self.SUITES.items():
            if folder == "hosting" and os.environ.get("HEXBRAWL_HAVE_SERVER") == "0":
                continue  # the build has no server to host them, and says so as it configures
            for module in sorted(glob.glob(os.path.join(SOURCE, "tests", folder, "test_*.py"))):
                concern = os.path.basename(module)[len("test_"):-len(".py")]
                for name in self.classes_in(module):
                    with self.subTest(module=os.path.basename(module), test=name):
                        self.assertIn(named.format(module=concern, name=name), known)

    @unittest.skipUnless(BUILD, "needs HEXBRAWL_BUILD, a configured build")
    def test_the_tests_ci_leaves_out_are_tests(self):
        # A test renamed or moved would otherwise run where CI means to spare it.
        if os.environ.get("HEXBRAWL_HAVE_SERVER") == "0":
            self.skipTest("the build has no server, and so none of the hosting tests CI leaves out")
        known = self.known()
        with open(os.path.join(SOURCE, ".ci", "run")) as file:
            excluded = re.findall(r" -E '([^']+)'", file.read())
        self.assertTrue(excluded)
        for pattern in excluded:
            with self.subTest(pattern=pattern):
                self.assertTrue([name for name in known if re.search(pattern, name)],
                                f"no CTest test is named by {pattern}")


if __name__ == "__main__":
    unittest.main()
