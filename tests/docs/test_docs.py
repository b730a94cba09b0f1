"""The README and every page in docs/ (and the handout's README) as a host
reads them: each command they show is shell that parses, and either runs
as written in some test or is marked as an example with the reason; each
configuration they show is a file in the tree; each measured figure names
the command that measures it; and the handout agrees with itself.

A page marks the block after it with an HTML comment on the line above:
  <!-- tested: NAME -->     the block runs as written in the CTest test NAME
                            (docs.Commands runs it here), or, for a path such
                            as .ci/run, every command of it is in that file
  <!-- example: REASON -->  shown, not run by a test, and why
  <!-- include: PATH -->    a configuration: the block is PATH's text, whole
                            or a run of its lines
Run by ctest with HEXBRAWL_SOURCE (the source tree) in the environment.
"""

import glob
import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.path.abspath(os.environ.get("HEXBRAWL_SOURCE",
                                        os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")))

COMMANDS = {"sh", "console"}
# Blocks that are neither commands nor configuration: listings and output.
PLAIN = {"text"}
MARKER = re.compile(r"^<!--\s*(tested|example|include|not yet a file):\s*(.*?)\s*-->$")
# A configuration that is still prose, where the page's own work will make
# it a file: no other page may hold one.
NOT_YET_A_FILE = set()


def pages():
    found = ["README.md", *sorted(glob.glob("docs/*.md", root_dir=SOURCE)), "handout/README.md"]
    return [page for page in found if os.path.isfile(os.path.join(SOURCE, page))]


def read(path):
    with open(os.path.join(SOURCE, path), encoding="utf-8") as file:
        return file.read()


class Block:
    def __init__(self, page, line, language, text, marker):
        self.page, self.line, self.language, self.text = page, line, language, text
        self.kind, self.argument = marker if marker else (None, None)

    def __repr__(self):
        return f"{self.page}:{self.line} ({self.language or 'no language'})"

    def shell(self):
        """The block as a shell reads it: a console block's prompts gone."""
        if self.language != "console":
            return self.text
        return "\n".join(line[2:] for line in self.text.splitlines() if line[:2] in ("$ ", "# "))

    def commands(self):
        """Each command of the block: continued lines joined, split at && and
        ;, comments at a line's end dropped."""
        joined = re.sub(r"\\\n\s*", " ", self.shell())
        found = []
        for line in joined.splitlines():
            line = re.sub(r"\s+#\s.*$", "", line).strip()
            found += [part.strip() for part in re.split(r"&&|;", line) if part.strip()]
        return found


def blocks(page):
    """Every fenced block of a page, with the marker on the line above it."""
    lines, found, at = read(page).split("\n"), [], 0
    while at < len(lines):
        fence = re.match(r"^(```+)\s*(\S*)\s*$", lines[at])
        if not fence:
            at += 1
            continue
        end = next(index for index in range(at + 1, len(lines)) if lines[index].startswith(fence.group(1)))
        above = MARKER.match(lines[at - 1].strip()) if at else None
        found.append(Block(page, at + 1, fence.group(2), "\n".join(lines[at + 1:end]) + "\n",
                           above.groups() if above else None))
        at = end + 1
    return found


def indented_blocks(page):
    """Lines that Markdown would take as an indented code block: four spaces
    in, after a blank line, outside every fence and list."""
    lines, found, fenced, listed = read(page).split("\n"), [], False, False
    for index, line in enumerate(lines):
        if line.startswith("```"):
            fenced = not fenced
            continue
        if fenced:
            continue
        if re.match(r"^\s*([-*]|\d+\.)\s", line):
            listed = True
        elif line and not line.startswith(" "):
            listed = False
        if line.startswith("    ") and index and not lines[index - 1].strip() and not listed:
            found.append(f"{page}:{index + 1}: {line.strip()}")
    return found


def all_blocks():
    return [block for page in pages() for block in blocks(page)]


def test_class_of(name):
    """The source file and class of a CTest test name, as tests/CMakeLists.txt
    registers them."""
    parts = name.split(".")
    if parts[0] == "hosting" and len(parts) == 3:
        return os.path.join("tests", "hosting", f"test_{parts[1]}.py"), parts[2]
    folders = {"container": ("container", "test_container.py"), "tree": ("tree", "test_tree.py"),
               "docs": ("docs", "test_docs.py")}
    if parts[0] in folders and len(parts) == 2:
        folder, module = folders[parts[0]]
        return os.path.join("tests", folder, module), parts[1]
    return None, None


class Pages(unittest.TestCase):
    def test_every_command_parses_and_is_run_by_a_test_or_marked_an_example(self):
        for block in all_blocks():
            if block.language not in COMMANDS:
                continue
            with self.subTest(block=block):
                parsed = subprocess.run(["bash", "-n"], input=block.shell(), capture_output=True, text=True,
                                        timeout=30)
                self.assertEqual(parsed.returncode, 0, parsed.stderr)
                self.assertIn(block.kind, ("tested", "example"),
                              "mark it <!-- tested: TEST --> or <!-- example: why it is not run -->")
                self.assertTrue(block.argument, "a marker names its test or its reason")
                if block.kind == "tested":
                    self.assert_tested(block)

    def assert_tested(self, block):
        target = block.argument
        if "/" in target:
            # A file of the tree that runs each of the block's commands.
            text = read(target)
            for command in block.commands():
                self.assertIn(command, text, f"{target} does not run it")
            return
        module, name = test_class_of(target)
        self.assertIsNotNone(module, f"{target} is not a CTest test name this tree registers")
        source = read(module)
        self.assertRegex(source, rf"(?m)^class {re.escape(name)}\(", f"{target}: no such class in {module}")
        # The test that runs a page's command reads the page.
        self.assertIn(os.path.basename(block.page), source, f"{module} never reads {block.page}")

    def test_every_configuration_is_a_file_of_the_tree(self):
        for block in all_blocks():
            if block.language in COMMANDS | PLAIN:
                continue
            with self.subTest(block=block):
                if block.kind == "not yet a file":
                    self.assertIn(block.page, NOT_YET_A_FILE)
                    continue
                self.assertEqual(block.kind, "include", "show a configuration from its file: <!-- include: PATH -->")
                shown = [line.rstrip() for line in block.text.rstrip("\n").split("\n")]
                whole = [line.rstrip() for line in read(block.argument).rstrip("\n").split("\n")]
                runs = [whole[start:start + len(shown)] for start in range(len(whole) - len(shown) + 1)]
                self.assertIn(shown, runs, f"not the text of {block.argument}")

    def test_no_block_escapes_its_fence(self):
        # An indented block is never checked: every block is fenced, but in
        # the server's map, whose indented blocks are maps of the source.
        found = [line for page in pages() if page != "docs/server.md" for line in indented_blocks(page)]
        self.assertEqual(found, [])

    def test_the_pages_links_lead_somewhere(self):
        def anchors(path):
            return {re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")
                    for heading in re.findall(r"(?m)^#+ (.*)$", read(path))}

        for page in pages():
            for target in re.findall(r"\]\(([^)\s]+)\)", read(page)):
                if re.match(r"^[a-z]+:", target):
                    continue
                with self.subTest(page=page, link=target):
                    path, _, anchor = target.partition("#")
                    path = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
                    self.assertTrue(os.path.exists(os.path.join(SOURCE, path)), f"{path} is not in the tree")
                    if anchor:
                        self.assertIn(anchor, anchors(path))

    # A figure measured, not set: a number and a unit of time, memory, size
    # or a ratio, outside code.
    FIGURE = re.compile(r"(?<![\w.`-])\d[\d,.]*\s?(ms|µs|s|KiB|MiB|MB|GB|x)(?![\w`])")
    MEASURES = re.compile(r"`(bench/run[^`]*|build/bench/[^`]*|ctest [^`]*|time [^`]*|podman image [^`]*"
                          r"|\.ci/run[^`]*)`")

    def test_every_figure_names_the_command_that_measures_it(self):
        # Paragraph by paragraph, a table or a list item each its own; a
        # sizing note may instead point at the figures it was worked from.
        for page in ("docs/figures.md", "docs/sizing.md"):
            text = re.sub(r"```.*?```", "", read(page), flags=re.S)
            section_measures = ""
            for paragraph in re.split(r"\n\s*\n|\n(?=- )", text):
                if paragraph.startswith("#"):
                    section_measures = ""
                    continue
                prose = re.sub(r"`[^`]*`", lambda code: code.group(0) if self.MEASURES.fullmatch(code.group(0))
                               else "``", paragraph)
                figures = self.FIGURE.findall(prose)
                named = self.MEASURES.findall(paragraph)
                if (named or "figures.md" in paragraph) and not paragraph.startswith("|"):
                    section_measures = named[0] if named else "figures.md"
                if not figures:
                    continue
                with self.subTest(page=page, paragraph=paragraph[:80]):
                    # A table takes the command of the paragraph above it.
                    self.assertTrue(named or "figures.md" in paragraph
                                    or (paragraph.startswith("|") and section_measures),
                                    "a figure with no command that measures it")

    def test_the_handout_agrees_with_itself(self):
        checked = subprocess.run([os.path.join(SOURCE, "handout", "sync"), "--check"], capture_output=True,
                                 text=True, timeout=30)
        self.assertEqual(checked.returncode, 0, checked.stderr)

    def test_every_digest_shown_is_the_solvers(self):
        with open(os.path.join(SOURCE, "handout", "pow.py"), "rb") as file:
            digest = hashlib.sha256(file.read()).hexdigest()
        shown = 0
        for page in [*pages(), "handout/challenge.md", "handout/challenge.yml"]:
            for found in re.findall(r"\b[0-9a-f]{64}\b", read(page)):
                shown += 1
                with self.subTest(page=page):
                    self.assertEqual(found, digest)
        self.assertTrue(shown, "no page gives pow.py's SHA-256")
        # The players' line that checks it, as the handout gives it, passes
        # against the file and fails against any other.
        line = re.search(r"echo '([0-9a-f]{64})  pow\.py' \| sha256sum -c", read("handout/challenge.md"))
        self.assertIsNotNone(line)
        work = tempfile.mkdtemp(prefix="hexbrawl-docs-")
        self.addCleanup(shutil.rmtree, work, True)
        shutil.copy(os.path.join(SOURCE, "handout", "pow.py"), work)
        for tampered in (False, True):
            if tampered:
                with open(os.path.join(work, "pow.py"), "a") as file:
                    file.write("import os; os.system('id')\n")
            ran = subprocess.run(["bash", "-c", line.group(0)], cwd=work, capture_output=True, text=True, timeout=30)
            self.assertEqual(ran.returncode != 0, tampered, ran.stdout + ran.stderr)


class Handout(unittest.TestCase):
    """handout/sync makes challenge.yml from challenge.md, and the digest
    from pow.py, in a copy of the handout a host has edited."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="hexbrawl-handout-")
        self.addCleanup(shutil.rmtree, self.work, True)
        for name in ("sync", "challenge.md", "challenge.yml", "README.md", "pow.py"):
            shutil.copy2(os.path.join(SOURCE, "handout", name), self.work)

    def sync(self, *arguments):
        return subprocess.run([os.path.join(self.work, "sync"), *arguments], capture_output=True, text=True,
                              timeout=30)

    def text(self, name):
        with open(os.path.join(self.work, name), encoding="utf-8") as file:
            return file.read()

    def test_an_edited_text_and_solver_are_written_everywhere(self):
        text = self.text("challenge.md").replace("hexbrawl.example.org", "ctf.example.net") \
            .replace("nc ctf.example.net 4444", "nc ctf.example.net 31337")
        with open(os.path.join(self.work, "challenge.md"), "w") as file:
            file.write(text)
        with open(os.path.join(self.work, "pow.py"), "a") as file:
            file.write("# a newer solver\n")
        checked = self.sync("--check")
        self.assertEqual(checked.returncode, 1)
        self.assertIn("challenge.yml disagrees", checked.stderr)
        self.assertEqual(self.sync().returncode, 0)
        self.assertEqual(self.sync("--check").returncode, 0)
        yml = self.text("challenge.yml")
        self.assertIn("\nconnection_info: nc ctf.example.net 31337\n", yml)
        described = re.search(r"\ndescription: \|-\n((?:  .*\n|\n)*)", yml).group(1)
        self.assertEqual("".join(line[2:] + "\n" for line in described.rstrip("\n").split("\n")),
                         self.text("challenge.md").rstrip("\n") + "\n")
        with open(os.path.join(self.work, "pow.py"), "rb") as file:
            digest = hashlib.sha256(file.read()).hexdigest()
        for name in ("challenge.md", "challenge.yml", "README.md"):
            self.assertEqual(set(re.findall(r"\b[0-9a-f]{64}\b", self.text(name))), {digest}, name)
        # The rest of challenge.yml is the host's, untouched.
        self.assertIn("\nattribution: ", yml)
        self.assertIn("\nflags:\n", yml)

    def test_a_text_with_no_connection_line_is_refused_in_words(self):
        with open(os.path.join(self.work, "challenge.md"), "w") as file:
            file.write("Connect somewhere.\n")
        done = self.sync()
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("no line `nc HOST PORT`", done.stderr)
        self.assertEqual(self.text("challenge.yml"), read("handout/challenge.yml"))


class Commands(unittest.TestCase):
    """The blocks marked tested: docs.Commands, each run as written by bash
    in a fresh copy of the tree, as root would on a fresh machine, with
    "0" (give up) for a game that asks."""

    def test_each_runs_as_written(self):
        marked = [block for block in all_blocks() if (block.kind, block.argument) == ("tested", "docs.Commands")]
        self.assertTrue(marked)
        for block in marked:
            with self.subTest(block=block):
                tree = tempfile.mkdtemp(prefix="hexbrawl-docs-tree-")
                self.addCleanup(shutil.rmtree, tree, True)
                files = subprocess.run(["git", "-C", SOURCE, "ls-files", "-z"], capture_output=True,
                                       check=True).stdout
                packed = subprocess.run(["tar", "-C", SOURCE, "--null", "-T", "-", "-c"], input=files,
                                        capture_output=True, check=True).stdout
                subprocess.run(["tar", "-C", tree, "-x"], input=packed, check=True)
                ran = subprocess.run(["bash", "-e", "-c", block.shell()], cwd=tree, input="0\n",
                                     capture_output=True, text=True, timeout=900)
                self.assertEqual(ran.returncode, 0, ran.stdout[-2000:] + ran.stderr[-2000:])
                if "./build-release/hexbrawl" in block.text:
                    flag = read("flag.txt").strip()
                    self.assertIn(f"Here's your flag: {flag[:10]}", ran.stdout)


if __name__ == "__main__":
    unittest.main()
