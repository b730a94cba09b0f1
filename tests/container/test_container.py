"""The container image as a host runs it: built from a fresh clone with
podman, run by the podman lines of the README and docs/containers.md, read-only with every
capability dropped and no new privileges, on loopback with a flag mounted,
serving the page and recording into a volume, checked by the healthcheck
over TCP and WebSocket, stopped; the systemd units under a real systemd in
a container; under podman-compose; and the Kubernetes set played by podman
kube play. And the manifests, checked offline as kubectl reads them, and the
players' handout.

Run by ctest with HEXBRAWL_SOURCE (the source tree) in the environment.
"""

import base64
import hashlib
import json
import os
import re
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SOURCE = os.environ.get("HEXBRAWL_SOURCE", os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "serve"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
from hexbrawl_screen import ACTION, WELCOME  # noqa: E402
from serving import descendants, free_port, pss_kib, reader, wait_until  # noqa: E402

IMAGE = f"localhost/hexbrawl-test-{os.getpid()}"
FLAG = "FLAG{served-from-a-container}"
# What these machines need of podman, kept out of the image: crun refuses
# their cgroup layout, and raising limits is not permitted.
PODMAN = ["podman", "--runtime", "runc"]
LIMITS = ["--ulimit", "nofile=1024:1024", "--ulimit", "nproc=1024:1024"]
HARDENED = ["--read-only", "--cap-drop=ALL", "--security-opt", "no-new-privileges"]
HEALTHCHECK = os.path.join(SOURCE, "serve", "healthcheck")
POW = os.path.join(SOURCE, "handout", "pow.py")
HANDOUT = os.path.join(SOURCE, "handout")
# The server's challenge names the command that answers it.
CHALLENGE = re.compile(rb"hashcash -mb(\d+) ([^\s:]+)")


def podman(*arguments, check=True, timeout=600):
    return subprocess.run([*PODMAN, *arguments], capture_output=True, text=True, check=check, timeout=timeout)


def fresh_clone(into):
    """The tracked files of the tree as they stand, and nothing else: no
    build, no node_modules, no page built beside it."""
    files = subprocess.run(["git", "-C", SOURCE, "ls-files", "-z"], capture_output=True, check=True).stdout
    tree = subprocess.run(["tar", "-C", SOURCE, "--null", "-T", "-", "-c"], input=files,
                          capture_output=True, check=True).stdout
    os.makedirs(into, exist_ok=True)
    subprocess.run(["tar", "-C", into, "-x"], input=tree, check=True)
    return into


def npm_secret(work):
    """This network's proxy signs for the npm registry; the build is handed
    its certificates as a secret, as docs/containers.md tells such a host to."""
    certificates = "/usr/local/share/ca-certificates"
    found = sorted(name for name in os.listdir(certificates) if name.endswith(".crt")) \
        if os.path.isdir(certificates) else []
    if not found:
        return []
    bundle = os.path.join(work, "npm-ca.crt")
    with open(bundle, "wb") as out:
        for name in found:
            with open(os.path.join(certificates, name), "rb") as file:
                out.write(file.read() + b"\n")
    return ["--secret", f"id=npm-ca,src={bundle}"]


def http_get(port, path):
    """(status, content type, body) of a GET on loopback."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        sock.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
        answer = reader(sock, 30).read_to_end()
    head, _, body = answer.partition(b"\r\n\r\n")
    lines = head.decode(errors="replace").split("\r\n")
    fields = dict(line.split(": ", 1) for line in lines[1:] if ": " in line)
    return int(lines[0].split()[1]), fields.get("Content-Type", ""), body


def project_version():
    with open(os.path.join(SOURCE, "CMakeLists.txt")) as file:
        return re.search(r"project\(hexbrawl VERSION (\S+)", file.read()).group(1)


def readme_podman_runs():
    """Every podman run line the README and the containers' page give, its
    continued lines joined and each of a line's commands joined by && on
    its own, as words: the README's own is one of the page's."""
    commands = []
    for page in ("README.md", os.path.join("docs", "containers.md")):
        with open(os.path.join(SOURCE, page)) as file:
            text = file.read()
        current = None
        for line in text.splitlines():
            if current is None and line.startswith("podman ") and "podman run " in line:
                current = ""
            if current is not None:
                current += line.strip().rstrip("\\") + " "
                if not line.endswith("\\"):
                    for command in current.split("&&"):
                        words = shlex.split(command)
                        if words[:2] == ["podman", "run"] and words not in commands:
                            commands.append(words)
                    current = None
    return commands


def mint_with_pow(told, how, served):
    """pow.py run on the server's challenge the way a player would give it:
    the whole challenge pasted, the bits and resource alone, on standard
    input, or the pow.py the web door served, by the command the challenge
    printed last."""
    bits, resource = (group.decode() for group in CHALLENGE.search(told).groups())
    if how == "the printed command":
        return subprocess.run(shlex.split(told.decode().splitlines()[-1]), cwd=os.path.dirname(served),
                              capture_output=True, text=True, timeout=120)
    arguments = {"the challenge": [told.decode().strip()], "bits and resource": [bits, resource],
                 "standard input": []}[how]
    return subprocess.run([sys.executable, POW, *arguments], input=told.decode() if how == "standard input" else "",
                          capture_output=True, text=True, timeout=120)


# What .ci/run calls, itself or through the suites it runs: each must be on
# a fresh Debian 12 once .ci/install has run.
CI_TOOLS = ["git", "cmake", "ctest", "make", "g++", "pkg-config", "clang-format", "clang-tidy", "shellcheck",
            "python3", "bwrap", "tmux", "script", "man", "file", "systemd-analyze", "systemd-socket-activate",
            "podman", "runc", "debootstrap", "kubectl", "node", "npm", "chromium", "afl-fuzz", "hashcash",
            "asciinema", "promtool", "catatonit", "podman-compose", "haproxy",
            "afl-clang-fast++"]


@unittest.skipUnless(shutil.which("podman"), "podman is not installed")
class FreshMachine(unittest.TestCase):
    """.ci/install on a Debian 12 that has nothing but what its base image
    ships: afterwards every tool CI calls is there, and the player's build
    and the lint pass."""

    def test_ci_install_brings_every_tool_ci_calls(self):
        subprocess.run([os.path.join(SOURCE, "tests", "container", "make-base-image")], check=True)
        files = subprocess.run(["git", "-C", SOURCE, "ls-files", "-z"], capture_output=True, check=True).stdout
        tree = subprocess.run(["tar", "-C", SOURCE, "--null", "-T", "-", "-c"], input=files,
                              capture_output=True, check=True).stdout
        # This network's proxy signs for the registries; npm must trust it
        # as apt does. That is the machine's, not the tree's, so it is set
        # up here and not in .ci/install.
        certificates = "/usr/local/share/ca-certificates"
        mounts = ["-v", f"{certificates}:/host-certificates:ro"] if os.path.isdir(certificates) else []
        script = f"""set -euo pipefail
mkdir /src && tar -C /src -x && cd /src
if [ -d /host-certificates ]; then
  apt-get update -qq && apt-get install -y -qq --no-install-recommends ca-certificates >/dev/null
  cp /host-certificates/*.crt /usr/local/share/ca-certificates/ && update-ca-certificates >/dev/null
  export NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt
fi
.ci/install >/dev/null
missing=()
for tool in {" ".join(CI_TOOLS)}; do command -v "$tool" >/dev/null || missing+=("$tool"); done
echo "missing: ${{missing[*]}}"
git init -q . && git add -A
cmake --preset release -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
cmake --build --preset release >/dev/null
.ci/lint 2>/dev/null | tail -n 1
"""
        done = subprocess.run([*PODMAN, "run", "--rm", "-i", "--network", "host", *LIMITS, *mounts,
                               "debian:bookworm-slim", "bash", "-c", script],
                              input=tree, capture_output=True, timeout=2400)
        out = done.stdout.decode(errors="replace")
        self.assertEqual(done.returncode, 0, out[-3000:] + done.stderr.decode(errors="replace")[-3000:])
        self.assertIn("missing: \n", out)
        self.assertRegex(out, r"lint: format, shellcheck \(\d+ scripts\) and clang-tidy \(the game, [1-9]\d* server "
                              r"sources\) clean")


@unittest.skipUnless(shutil.which("podman"), "podman is not installed")
class Image(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        subprocess.run([os.path.join(SOURCE, "tests", "container", "make-base-image")], check=True)
        cls.work = tempfile.mkdtemp(prefix="hexbrawl-container-")
        os.chmod(cls.work, 0o755)
        # From a fresh clone: the page's terminal must come from the build,
        # never from a page built in this tree.
        clone = fresh_clone(os.path.join(cls.work, "clone"))
        for name, program in ((IMAGE, "hexbrawl"), (IMAGE + "-lists", "hexbrawl-lists")):
            built = podman("build", "--network", "host", "--format", "docker", *LIMITS, *npm_secret(cls.work),
                           "--build-arg", f"PROGRAM={program}", "-t", name, clone, check=False, timeout=1200)
            if built.returncode != 0:
                raise RuntimeError(built.stdout[-3000:] + built.stderr[-3000:])
        shutil.rmtree(clone)
        cls.flag = os.path.join(cls.work, "flag.txt")
        cls.wrong = os.path.join(cls.work, "wrong.txt")
        for path, word in ((cls.flag, FLAG), (cls.wrong, "FLAG{someone-else}")):
            with open(path, "w") as file:
                file.write(word + "\n")
            os.chmod(path, 0o644)
        # What these machines need of podman where no flag can say it (kube
        # play, and podman-compose's own podman runs).
        # The tree's own containers.conf, and runc, which these machines need
        # where crun cannot take their control groups.
        cls.conf = os.path.join(cls.work, "containers.conf")
        with open(os.path.join(SOURCE, "deploy", "podman", "containers.conf")) as file:
            ours = file.read()
        with open(cls.conf, "w") as file:
            file.write(ours + '[engine]\nruntime = "runc"\n')

    @classmethod
    def tearDownClass(cls):
        podman("rmi", "-f", IMAGE, IMAGE + "-lists", check=False)
        shutil.rmtree(cls.work, ignore_errors=True)

    def start(self, image=IMAGE, *extra, arguments=(), publish=(4444,)):
        """A hardened container of the image, and the loopback port of each
        port it publishes."""
        ports = {inside: free_port() for inside in publish}
        name = f"hexbrawl-test-{os.getpid()}-{ports[publish[0]]}"
        published = [word for inside, port in ports.items() for word in ("-p", f"127.0.0.1:{port}:{inside}")]
        podman("run", "-d", "--name", name, *HARDENED, *LIMITS, *published,
               "-v", f"{self.flag}:/run/secrets/flag:ro", *extra, image, *arguments)
        self.addCleanup(podman, "rm", "-f", "-t", "0", name, check=False)
        self.wait_listening(name)
        return (name, ports[4444]) if publish == (4444,) else (name, ports)

    def wait_listening(self, container, within=30):
        def logs():
            return podman("logs", container, check=False).stderr

        self.assertTrue(wait_until(lambda: "listening on" in logs(), within), logs())

    def told_when_stopped(self, port, stop):
        """What a player at the menu is sent once stop() has run, and what
        stop() gave back."""
        with socket.create_connection(("127.0.0.1", port), timeout=60) as sock:
            stream = reader(sock)
            stream.read_until(ACTION)
            stopped = stop()
            return stream.read_to_end(), stopped

    def play_and_give_up(self, port, source="127.0.0.1"):
        with socket.create_connection(("127.0.0.1", port), timeout=60) as sock:
            stream = reader(sock)
            menu = stream.read_until(ACTION)
            sock.sendall(b"0\n")
            return menu + stream.read_to_end()

    def test_the_image_holds_the_game_and_no_compiler_flag_or_root(self):
        image = json.loads(podman("image", "inspect", IMAGE).stdout)[0]
        config = image["Config"]
        self.assertEqual(config["User"], "hexbrawl")
        self.assertIn("HEXBRAWL_PROGRAM=hexbrawl", config["Env"])
        self.assertIn("4444/tcp", config["ExposedPorts"])
        check = image["Healthcheck"]
        self.assertIn("/usr/local/share/hexbrawl/serve/healthcheck", check["Test"])
        inside = podman("run", "--rm", *HARDENED, *LIMITS, "--entrypoint", "/bin/sh", IMAGE, "-c",
                        "id -u; ls /usr/local/bin; command -v g++ c++ cc gcc || echo no compiler; "
                        "ls /run/secrets 2>&1 || true")
        lines = inside.stdout.splitlines()
        self.assertEqual(lines[0], "4444")
        self.assertEqual(lines[1:4], ["hexbrawl", "hexbrawl-lists", "hexbrawl-serve"])
        self.assertIn("no compiler", lines)
        self.assertNotIn(FLAG, inside.stdout)
        # One version, CMake's, in every program and the manual.
        version = project_version()
        said = podman("run", "--rm", *HARDENED, *LIMITS, "--entrypoint", "/bin/sh", IMAGE, "-c",
                      "hexbrawl-serve --version; /usr/local/share/hexbrawl/serve/healthcheck --version; "
                      "zcat -f /usr/local/share/man/man6/hexbrawl.6* | head -n 1").stdout.splitlines()
        self.assertEqual(said[:2], [f"hexbrawl-serve {version}", f"healthcheck {version}"])
        self.assertIn(f'"Hexbrawl {version}"', said[2])
        size = int(podman("image", "inspect", "--format", "{{.Size}}", IMAGE).stdout)
        print(f"\nimage size: {size / 1e6:.1f} MB", flush=True)

    def test_the_readmes_podman_lines_start_as_written(self):
        # Run from a folder with a flag.txt, as the pages' ./flag.txt
        # means, with runc named where crun cannot run here, and the ports
        # moved to loopback ports of our own, the image and its volumes
        # renamed to the test's.
        commands = readme_podman_runs()
        self.assertEqual(len(commands), 3, commands)
        for words in commands:
            with self.subTest(command=" ".join(words)):
                self.run_as_written(words)

    def run_as_written(self, words):
        self.assertEqual(words[:2], ["podman", "run"])
        name = f"hexbrawl-readme-{os.getpid()}-{free_port()}"
        ran, ports, volumes = [*PODMAN, "run", "--name", name], {}, []
        at = 2
        while at < len(words):
            word = words[at]
            # The upgrade's line runs in the background by the host's name:
            # here in the foreground, by the test's.
            if word in ("-d", "--replace"):
                at += 1
                continue
            if word == "--name" and at + 1 < len(words):
                at += 2
                continue
            if word in ("-p", "-v") and at + 1 < len(words):
                value = words[at + 1]
                if word == "-p":
                    inside = int(value.rsplit(":", 1)[1])
                    ports[inside] = free_port()
                    value = f"127.0.0.1:{ports[inside]}:{inside}"
                elif not value.startswith((".", "/")):
                    volume, rest = value.split(":", 1)
                    volumes.append(f"{volume}-{name}")
                    value = f"{volumes[-1]}:{rest}"
                ran += [word, value]
                at += 2
                continue
            ran.append(IMAGE if word == "hexbrawl" else word)
            at += 1
        for volume in volumes:
            self.addCleanup(podman, "volume", "rm", "-f", volume, check=False)
        self.addCleanup(podman, "rm", "-f", "-t", "0", name, check=False)
        with subprocess.Popen(ran, cwd=self.work, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE) as server:
            self.play_as_written(server, name, ports)
        # Recorded into the volume, as the image's user, for that user alone.
        for volume in volumes:
            folder = podman("volume", "inspect", "--format", "{{.Mountpoint}}", volume).stdout.strip()
            about = os.stat(folder)
            self.assertEqual((about.st_uid, stat.S_IMODE(about.st_mode)), (4444, 0o700))
            casts = [os.path.join(folder, entry) for entry in os.listdir(folder) if entry.endswith(".cast")]
            self.assertEqual(len(casts), 1, os.listdir(folder))
            about = os.stat(casts[0])
            self.assertEqual((about.st_uid, stat.S_IMODE(about.st_mode)), (4444, 0o600))
            with open(casts[0]) as file:
                self.assertIn("Welcome to Hexbrawl!", file.read())

    def play_as_written(self, server, name, ports):
        try:
            self.wait_listening(name)
            host = json.loads(podman("inspect", name).stdout)[0]
            self.assertTrue(host["HostConfig"]["ReadonlyRootfs"])
            self.assertIn("no-new-privileges", host["HostConfig"]["SecurityOpt"])
            self.assertEqual(host["EffectiveCaps"] or [], [])
            self.assertEqual((host["HostConfig"]["Memory"], host["HostConfig"]["PidsLimit"]), (128 << 20, 256))
            self.assertTrue(self.play_and_give_up(ports[4444]).endswith(
                b"hexbrawl-serve: the game is over; thank you for playing.\n"))
            if 8080 in ports:
                status, kind, body = http_get(ports[8080], "/vendor/xterm.js")
                self.assertEqual((status, kind), (200, "text/javascript; charset=utf-8"))
            server.send_signal(signal.SIGTERM)
            status = server.wait(timeout=30)
            said = server.stderr.read().decode(errors="replace")
            self.assertEqual(status, 0, said[-2000:])
            # podman's own seccomp profile lets Landlock through: games apart.
            self.assertIn("jail: none, each game held to its own files by Landlock (ABI", said)
        finally:
            if server.poll() is None:
                server.kill()
                server.wait()

    def test_serves_the_page_proof_of_work_and_both_healthchecks(self):
        # The page and terminals beside it, with proof of work: the page
        # comes from the image's own build, the healthcheck wins over a
        # WebSocket and (as HEALTHCHECK runs it) over TCP, and pow.py's
        # stamps let players in.
        name, ports = self.start(IMAGE, "-e", "HEXBRAWL_PER_ADDRESS=16",
                                 arguments=("--web", "--tcp-port", "4444", "--pow", "20"), publish=(4444, 8080))
        for path, kind in (("/", "text/html; charset=utf-8"), ("/vendor/xterm.js", "text/javascript; charset=utf-8"),
                           ("/vendor/xterm.css", "text/css; charset=utf-8"), ("/pow.py", "text/plain; charset=utf-8")):
            with self.subTest(path=path):
                status, got, body = http_get(ports[8080], path)
                self.assertEqual((status, got), (200, kind))
                self.assertGreater(len(body), 100)
        # The solver the image serves is the handout's, saved as a player saves it.
        served = os.path.join(self.work, "player", "pow.py")
        os.makedirs(os.path.dirname(served), exist_ok=True)
        with open(served, "wb") as file, open(POW, "rb") as handout:
            body = http_get(ports[8080], "/pow.py")[2]
            self.assertEqual(body, handout.read())
            file.write(body)
        checks = {
            "over a WebSocket": [HEALTHCHECK, "--web", "--port", str(ports[8080]), "--flag", self.flag],
            "inside": [*PODMAN, "healthcheck", "run", name],
            "at the web port without --web": [HEALTHCHECK, "--port", str(ports[8080]), "--flag", self.flag],
        }
        results = {}

        def check(label):
            results[label] = subprocess.run(checks[label], capture_output=True, text=True, timeout=400)

        threads = [threading.Thread(target=check, args=(label,)) for label in checks]
        for thread in threads:
            thread.start()
        try:
            for how in ("the challenge", "bits and resource", "standard input", "the printed command"):
                with self.subTest(solver=how), socket.create_connection(("127.0.0.1", ports[4444]), timeout=60) as sock:
                    stream = reader(sock)
                    # The challenge, then hashcash's command and pow.py's.
                    told = b"".join(stream.read_until(b"\n") for _ in range(3))
                    self.assertIn(b"\n  python3 pow.py 20 hexbrawl-", told)
                    made = mint_with_pow(told, how, served)
                    self.assertEqual((made.returncode, made.stderr), (0, ""))
                    sock.sendall(made.stdout.encode())
                    self.assertIn(WELCOME, stream.read_until(WELCOME))
        finally:
            for thread in threads:
                thread.join()
        web, inside, wrong = (results[label] for label in checks)
        self.assertEqual((web.returncode, web.stdout, web.stderr), (0, "ok\n", ""))
        self.assertEqual(inside.returncode, 0, inside.stdout + inside.stderr)
        # The web port lets a connection that asks nothing go (a browser's
        # spare one), or answers nothing in the check's 5 s: told either way.
        self.assertEqual((wrong.returncode, wrong.stdout), (1, ""))
        self.assertRegex(wrong.stderr, rf"^healthcheck: 127\.0\.0\.1:{ports[8080]} (closed the connection without a word|"
                                       r"said nothing in 5 s); if it is hexbrawl-serve --web, check it with --web, "
                                       r"or with --tls if it serves TLS\n$")

    def systemd_image(self):
        """The image with a real systemd 252 in it, and the units as cmake
        --install makes them. The image's own recordings' folder and user
        go: on a host, the state folder is systemd's to make, for a user it
        makes up. Built once for the tests that run it."""
        image = IMAGE + "-systemd"
        if getattr(type(self), "systemd_built", False):
            return image
        context = os.path.join(self.work, "systemd")
        os.makedirs(context, exist_ok=True)
        units = ("hexbrawl.socket", "hexbrawl.service", "hexbrawl-web.socket", "hexbrawl-web-tcp.socket",
                 "hexbrawl-web.service")
        for unit in units:
            with open(os.path.join(SOURCE, "serve", "systemd", unit)) as file:
                text = file.read().replace("@BIN_DIR@", "/usr/local/bin")
            with open(os.path.join(context, unit), "w") as file:
                file.write(text)
        with open(os.path.join(context, "Containerfile"), "w") as file:
            file.write(f"""FROM {IMAGE}
USER root
RUN apt-get update && apt-get install -y --no-install-recommends systemd systemd-sysv \\
 && rm -rf /var/lib/apt/lists/* /var/lib/hexbrawl && userdel hexbrawl
COPY {" ".join(units)} /usr/local/lib/systemd/system/
COPY record-and-metrics.conf /etc/systemd/system/hexbrawl.service.d/
ENTRYPOINT ["/sbin/init"]
""")
        shutil.copy(os.path.join(SOURCE, "serve", "systemd", "record-and-metrics.conf"), context)
        built = podman("build", "--network", "host", *LIMITS, "-t", image, context, check=False, timeout=1200)
        self.assertEqual(built.returncode, 0, built.stdout[-2000:] + built.stderr[-2000:])
        type(self).systemd_built = True
        type(self).addClassCleanup(podman, "rmi", "-f", image, check=False)
        return image

    def booted(self, image, *ports):
        """A container of the systemd image, booted, with these ports
        (host, container) published; a shell in it."""
        name = f"hexbrawl-systemd-{os.getpid()}-{ports[0][0]}"
        published = [argument for host, inside in ports for argument in ("-p", f"127.0.0.1:{host}:{inside}")]
        podman("run", "-d", "--name", name, "--systemd=always", *LIMITS, *published,
               "-v", f"{self.flag}:/etc/hexbrawl/flag.txt:ro", image)
        self.addCleanup(podman, "rm", "-f", "-t", "0", name, check=False)

        def inside(script, check=True):
            return podman("exec", name, "sh", "-c", script, check=check, timeout=120)

        self.assertTrue(wait_until(lambda: inside("systemctl is-system-running", check=False).stdout.strip()
                                   in ("running", "degraded"), 60))
        return inside

    def test_the_units_serve_record_and_count_under_systemd(self):
        # A real systemd 252 in a container of the image, with the units
        # as cmake --install makes them, and the tree's drop-in.
        image = self.systemd_image()
        port = free_port()
        inside = self.booted(image, (port, 4444))
        # docs/systemd.md's commands, with the flag mounted where they install it.
        inside("systemctl daemon-reload && systemctl enable --now hexbrawl.socket")
        seen = self.play_and_give_up(port)
        self.assertTrue(seen.endswith(b"hexbrawl-serve: the game is over; thank you for playing.\n"),
                        seen[-300:] + inside("journalctl -u hexbrawl.service --no-pager | tail -n 20").stdout.encode())
        recorded = inside("stat -c '%a %u' /var/lib/hexbrawl/recordings /var/lib/hexbrawl/recordings/*.cast").stdout
        folder, cast = recorded.splitlines()
        self.assertEqual((folder.split()[0], cast.split()[0]), ("700", "600"))
        self.assertEqual(folder.split()[1], cast.split()[1], "the service's own user")
        self.assertNotIn(cast.split()[1], ("0", "4444"), "a dynamic user")
        scraped = inside("""python3 -c 'import socket
s = socket.create_connection(("127.0.0.1", 9464)); s.sendall(b"GET /metrics HTTP/1.0\\r\\n\\r\\n")
print(b"".join(iter(lambda: s.recv(4096), b"")).decode())'""").stdout
        self.assertIn("hexbrawl_sessions_started_total 1\n", scraped)
        self.assertEqual(inside("systemctl is-failed hexbrawl.service", check=False).stdout.strip(), "active")
        # The unit's SystemCallFilter= lets Landlock through: games apart.
        self.assertIn("jail: none, each game held to its own files by Landlock (ABI",
                      inside("journalctl -u hexbrawl.service --no-pager").stdout)

    def test_systemctl_reload_upgrades_in_place_with_the_web_pair_and_without_a_socket_unit(self):
        # The web's service, socket-activated with its terminals' port, and
        # the service with a port of its own: systemctl reload
        # hands the sockets to a new server, which systemd follows as the
        # main process, while the game in play ends on the old one.
        web, tcp, plain = free_port(), free_port(), free_port()
        inside = self.booted(self.systemd_image(), (web, 8080), (tcp, 4444), (plain, 5555))
        inside("systemctl enable --now hexbrawl-web.socket hexbrawl-web-tcp.socket")
        # hexbrawl.service without its socket unit, as its own comment
        # says: the Requires= gone and a --port of its own.
        started = inside("sed -e '/hexbrawl.socket/d' -e 's|--flag %d/flag.txt|--flag %d/flag.txt --bind 0.0.0.0 "
                         "--port 5555|' /usr/local/lib/systemd/system/hexbrawl.service "
                         "> /etc/systemd/system/hexbrawl-plain.service && systemctl daemon-reload "
                         "&& systemctl start hexbrawl-plain.service", check=False)
        self.assertEqual(started.returncode, 0, started.stdout + started.stderr + inside(
            "journalctl -u hexbrawl-plain.service --no-pager | tail -n 20", check=False).stdout)
        for unit, port in (("hexbrawl-web.service", tcp), ("hexbrawl-plain.service", plain)):
            with self.subTest(unit), socket.create_connection(("127.0.0.1", port), timeout=60) as sock:
                stream = reader(sock)
                self.assertIn(WELCOME, stream.read_until(ACTION))
                main = inside(f"systemctl show -p MainPID --value {unit}").stdout.strip()
                reloaded = inside(f"systemctl reload {unit}", check=False)
                self.assertEqual(reloaded.returncode, 0, reloaded.stderr + inside(
                    f"journalctl -u {unit} --no-pager | tail -n 20").stdout)

                def moved():
                    now = inside(f"systemctl show -p MainPID --value {unit}").stdout.strip()
                    return now not in ("0", main) and now

                self.assertTrue(wait_until(moved, 30), inside(f"journalctl -u {unit} --no-pager | tail -n 20").stdout)
                new = moved()
                # A newcomer is the new server's; the game in play ends on the old one.
                with socket.create_connection(("127.0.0.1", port), timeout=60) as newcomer:
                    self.assertIn(WELCOME, reader(newcomer).read_until(WELCOME))
                sock.sendall(b"0\n")
                self.assertTrue(stream.read_to_end().endswith(b"hexbrawl-serve: the game is over; thank you for playing.\n"))
                journal = lambda: inside(f"journalctl -u {unit} --no-pager").stdout  # noqa: E731
                self.assertTrue(wait_until(lambda: "drained: the last game ended" in journal(), 30), journal()[-2000:])
                self.assertIn(f"upgrade: the new server (pid {new}) serves; this one takes no new players", journal())
                self.assertRegex(journal(), rf"hexbrawl-serve\[{new}\]: start ")
                self.assertEqual(inside(f"systemctl is-active {unit}", check=False).stdout.strip(), "active")
        # The web's page came through its own socket, and the new server has it.
        with socket.create_connection(("127.0.0.1", web), timeout=30) as sock:
            sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            self.assertTrue(reader(sock).read_to_end().startswith(b"HTTP/1.1 200 OK\r\n"))

    def test_podmans_own_profile_lets_the_servers_namespaces_jail_the_games(self):
        # The same hardened line: podman's default seccomp profile allows
        # user namespaces to a container without capabilities.
        name, port = self.start(IMAGE, "-e", "HEXBRAWL_JAIL=namespaces")
        with socket.create_connection(("127.0.0.1", port), timeout=60) as sock:
            stream = reader(sock)
            stream.read_until(ACTION)
            # Inside the container the server is PID 1, its game its child,
            # alone in namespaces of its own; the server itself is
            # undumpable, so the container's are read from a shell beside it.
            seen = podman("exec", name, "sh", "-c", "for ns in pid user mnt; do readlink /proc/self/ns/$ns; "
                          "readlink /proc/$(cat /proc/1/task/*/children | cut -d' ' -f1)/ns/$ns; done").stdout.split()
            self.assertEqual(len(seen), 6, seen)
            for server, game in zip(seen[::2], seen[1::2]):
                self.assertNotEqual(server, game)
            sock.sendall(b"0\n")
            self.assertTrue(stream.read_to_end().endswith(b"hexbrawl-serve: the game is over; thank you for playing.\n"))
        self.assertIn("jail: namespaces; games run as hexbrawl", podman("logs", name).stderr)

    def test_no_flag_means_one_line_and_a_failure_at_once(self):
        started = time.monotonic()
        result = podman("run", "--rm", *HARDENED, *LIMITS, IMAGE, check=False, timeout=60)
        self.assertLess(time.monotonic() - started, 30)
        self.assertEqual(result.returncode, 2)
        said = [line for line in result.stderr.splitlines() if line.startswith("hexbrawl-serve")]
        self.assertEqual(said, ["hexbrawl-serve: cannot read the flag file /run/secrets/flag: "
                                "No such file or directory"])

    def test_serves_wins_holds_players_and_stops(self):
        name, port = self.start()
        seen = self.play_and_give_up(port)
        self.assertIn(b"Here's your flag: FLAG{serve\n", seen)
        self.assertTrue(seen.endswith(b"Farewell young mage, see you in the afterlife...\n"
                                      b"hexbrawl-serve: the game is over; thank you for playing.\n"), seen[-200:])

        # The healthcheck wins from outside and from inside, as HEALTHCHECK
        # runs it, and a wrong flag is told apart.
        checks = {
            "outside": [HEALTHCHECK, "--port", str(port), "--flag", self.flag],
            "a wrong flag": [HEALTHCHECK, "--port", str(port), "--flag", self.wrong],
            "inside": [*PODMAN, "healthcheck", "run", name],
        }
        results = {}

        def check(label):
            results[label] = subprocess.run(checks[label], capture_output=True, text=True, timeout=400)

        threads = [threading.Thread(target=check, args=(label,)) for label in checks]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual((results["outside"].returncode, results["outside"].stdout), (0, "ok\n"),
                         results["outside"].stderr)
        self.assertEqual((results["a wrong flag"].returncode, results["a wrong flag"].stderr),
                         (1, "healthcheck: wrong flag\n"))
        self.assertEqual(results["inside"].returncode, 0, results["inside"].stdout + results["inside"].stderr)

        started = time.monotonic()
        podman("stop", "-t", "10", name, timeout=60)
        stopped = time.monotonic() - started
        state = json.loads(podman("inspect", name).stdout)[0]["State"]
        # Status 0, not 137: the server heeded SIGTERM and was not killed
        # after the grace; its games had ended, so it went at once. How long
        # podman takes around it is the machine's.
        self.assertEqual((state["Status"], state["ExitCode"]), ("exited", 0))
        self.assertRegex(podman("logs", name).stderr, r"drained: the last game ended \d+ s after SIGTERM")
        print(f"\npodman stop: {stopped:.1f} s, status {state['ExitCode']}", flush=True)

    def test_memory_with_one_and_fifty_players_and_a_stop_mid_game(self):
        # Every connection comes through podman's port forwarding from one
        # address, so the address cap is lifted for this count.
        name, port = self.start(IMAGE, "-e", "HEXBRAWL_PER_ADDRESS=64", "-e", "HEXBRAWL_DRAIN=3")
        pid = int(podman("inspect", "--format", "{{.State.Pid}}", name).stdout)
        idle = pss_kib([pid, *descendants(pid)])
        figures = {}
        for players in (1, 50):
            socks = [socket.create_connection(("127.0.0.1", port), timeout=60) for _ in range(players)]
            try:
                for sock in socks:
                    reader(sock).read_until(b"Welcome to Hexbrawl!\n")
                time.sleep(1)
                figures[players] = pss_kib([pid, *descendants(pid)])
            finally:
                if players == 1:
                    for sock in socks:
                        sock.close()
            if players == 1:
                wait_until(lambda: pss_kib([pid, *descendants(pid)]) < figures[1], 10)
        # Fifty games still going: the stop lets them go on for the drain's
        # three seconds, then ends them all, at once.
        started = time.monotonic()
        podman("stop", "-t", "10", name, timeout=60)
        stopped = time.monotonic() - started
        state = json.loads(podman("inspect", name).stdout)[0]["State"]
        self.assertEqual(state["ExitCode"], 0)
        logs = podman("logs", name).stderr
        self.assertGreaterEqual(int(re.search(r"draining: (\d+) games left", logs)[1]), 50)
        ending = re.search(r"stopping: (\d+) games end", logs)
        self.assertGreaterEqual(int(ending[1]), 50)
        for sock in socks:
            # Told, and closed with the container, not left hanging.
            self.assertTrue(reader(sock, 10).read_to_end().endswith(
                b"hexbrawl-serve: the server is stopping; goodbye.\n"))
            sock.close()
        per_player = (figures[50] - idle) / 50
        # A game and its place in the server: far below the relay and shell
        # chain a player once cost (668 KiB).
        self.assertLess(per_player, 400)
        print(f"\ncontainer memory (PSS of all its processes): {idle / 1024:.1f} MiB idle, "
              f"{figures[1] / 1024:.1f} MiB with 1 player, {figures[50] / 1024:.1f} MiB with 50 "
              f"({per_player:.0f} KiB a player); stopped with 50 games in {stopped:.1f} s", flush=True)

    def test_the_lists_build_is_a_build_argument(self):
        config = json.loads(podman("image", "inspect", IMAGE + "-lists").stdout)[0]["Config"]
        self.assertIn("HEXBRAWL_PROGRAM=hexbrawl-lists", config["Env"])
        name, port = self.start(IMAGE + "-lists")
        self.assertTrue(wait_until(lambda: "serving /usr/local/bin/hexbrawl-lists" in podman("logs", name).stderr, 10))
        self.assertTrue(self.play_and_give_up(port).endswith(
            b"see you in the afterlife...\nhexbrawl-serve: the game is over; thank you for playing.\n"))

    @unittest.skipUnless(shutil.which("kubectl") and shutil.which("catatonit"), "kubectl or catatonit missing")
    def test_the_kubernetes_set_plays_under_podman_kube(self):
        # No cluster here: podman plays the Deployment, the Service's port,
        # the Secret's volume and, with the recordings component as a host
        # takes it, the recordings' volume. What it needs of this machine
        # stays out of the manifests: an overlay names the test image, one
        # replica (each would take the same host port), and a loopback port
        # of our own, over deploy/podman, the overlay a host plays; the
        # ulimits come from the tree's containers.conf, as kube play has no
        # flags for them.
        work = tempfile.mkdtemp(prefix="hexbrawl-kube-")
        self.addCleanup(shutil.rmtree, work, True)
        port, metrics = free_port(), free_port()
        overlay = os.path.join(work, "overlay")
        os.mkdir(overlay)
        base = os.path.relpath(os.path.join(SOURCE, "deploy", "kubernetes"), overlay)
        played_here = os.path.relpath(os.path.join(SOURCE, "deploy", "podman"), overlay)
        name, tag = IMAGE.rsplit("/", 1)[1], "latest"
        with open(os.path.join(overlay, "kustomization.yaml"), "w") as file:
            file.write(f"""resources: [{played_here}]
components: [{base}/recordings]
images:
  - {{name: localhost/hexbrawl, newName: localhost/{name}, newTag: {tag}}}
patches:
  - target: {{kind: Deployment, name: hexbrawl}}
    patch: |-
      - {{op: add, path: /spec/template/spec/containers/0/ports/0/hostPort, value: {port}}}
      - {{op: add, path: /spec/template/spec/containers/0/ports/0/hostIP, value: 127.0.0.1}}
      - {{op: add, path: /spec/template/spec/containers/0/ports/1/hostPort, value: {metrics}}}
      - {{op: add, path: /spec/template/spec/containers/0/ports/1/hostIP, value: 127.0.0.1}}
      - {{op: add, path: /spec/template/spec/containers/0/env/-, value: {{name: HEXBRAWL_DRAIN, value: "2"}}}}
""")
        applied = subprocess.run(["kubectl", "kustomize", overlay], capture_output=True, text=True, check=True,
                                 timeout=60).stdout
        # podman 4.3 mounts nothing of a Secret's stringData, and a value
        # under data still base64-encoded: that text is the flag it serves.
        encoded = base64.b64encode(FLAG.encode() + b"\n").decode()
        secret = f"apiVersion: v1\nkind: Secret\nmetadata:\n  name: hexbrawl-flag\ntype: Opaque\n" \
                 f"data:\n  flag: {encoded}\n"
        played = os.path.join(work, "played.yaml")
        with open(played, "w") as file:
            file.write(secret + "---\n" + applied)
        environment = {**os.environ, "CONTAINERS_CONF": self.conf}

        def kube(*arguments, check=True):
            return subprocess.run([*PODMAN, "kube", *arguments, played], capture_output=True, text=True,
                                  check=check, timeout=300, env=environment)

        def clean():
            kube("down", check=False)
            podman("secret", "rm", "hexbrawl-flag", check=False)
            podman("volume", "rm", "-f", "hexbrawl-flag", check=False)

        clean()
        self.addCleanup(clean)
        kube("play")
        container = "hexbrawl-pod-0-hexbrawl"
        self.wait_listening(container, 60)
        inspected = json.loads(podman("inspect", container).stdout)[0]
        self.assertEqual(inspected["Config"]["User"], "4444:4444")
        self.assertTrue(inspected["HostConfig"]["ReadonlyRootfs"])
        self.assertIn("no-new-privileges", inspected["HostConfig"]["SecurityOpt"])
        self.assertEqual(inspected["EffectiveCaps"] or [], [])

        seen = self.play_and_give_up(port)
        self.assertIn(f"Here's your flag: {encoded[:10]}\n".encode(), seen)
        self.assertTrue(seen.endswith(b"hexbrawl-serve: the game is over; thank you for playing.\n"), seen[-200:])
        # The Deployment's /metrics, on the port its NetworkPolicy opens to
        # the monitoring namespace.
        status, kind, body = http_get(metrics, "/metrics")
        self.assertEqual(status, 200)
        self.assertIn(b"hexbrawl_sessions_started_total 1\n", body)
        # A player mid-game when the server stops is told, and let go, once
        # the drain (2 s here) is over. The server's container is stopped
        # first: pod stop takes the pod's network down with its infra
        # container at once, before a drained player can be told; kube down
        # alone kills the pod without a SIGTERM. A cluster keeps the pod's
        # network until its last container has gone.
        told, _ = self.told_when_stopped(port, lambda: podman("stop", "-t", "30", container))
        self.assertTrue(told.endswith(b"hexbrawl-serve: the server is stopping; goodbye.\n"), told[-300:])
        self.assertEqual(json.loads(podman("inspect", container).stdout)[0]["State"]["ExitCode"], 0)
        # Both games recorded in the pod's own volume, in a folder of the
        # image's user's alone.
        volume = next(mount["Source"] for mount in inspected["Mounts"]
                      if mount["Destination"] == "/var/lib/hexbrawl")
        folder = os.path.join(volume, "recordings")
        self.assertEqual((os.stat(folder).st_uid, stat.S_IMODE(os.stat(folder).st_mode)), (4444, 0o700))
        casts = [entry for entry in os.listdir(folder) if entry.endswith(".cast")]
        self.assertEqual(len(casts), 2, os.listdir(folder))
        kube("down")
        self.assertNotEqual(podman("container", "exists", container, check=False).returncode, 0)
        # kube down leaves the Secret's podman secret and its volume (the
        # recordings' emptyDir goes with the pod): docs/kubernetes.md names
        # the two to remove.
        volumes = podman("volume", "ls", "--format", "{{.Name}}").stdout.split()
        recordings = next(mount["Name"] for mount in inspected["Mounts"]
                          if mount["Destination"] == "/var/lib/hexbrawl")
        self.assertIn("hexbrawl-flag", volumes)
        self.assertNotIn(recordings, volumes)
        podman("secret", "rm", "hexbrawl-flag")
        podman("volume", "rm", "hexbrawl-flag")

    @unittest.skipUnless(shutil.which("podman-compose"), "podman-compose is not installed")
    def test_compose_serves_it_hardened_and_takes_it_down(self):
        port = free_port()
        project = f"hexbrawl-test-{os.getpid()}"
        environment = {**os.environ, "CONTAINERS_CONF": self.conf, "HEXBRAWL_IMAGE": IMAGE,
                       "HEXBRAWL_FLAG_FILE": self.flag, "HEXBRAWL_PUBLISH": f"127.0.0.1:{port}"}

        # Recording on, as its comment tells a host: the rest as it stands.
        recording = os.path.join(self.work, f"recording-{project}.yaml")
        with open(recording, "w") as file:
            file.write("services:\n  hexbrawl:\n    environment:\n"
                       "      HEXBRAWL_RECORD: /var/lib/hexbrawl/recordings\n"
                       # The stop below comes mid-game: a short drain.
                       "      HEXBRAWL_DRAIN: \"2\"\n    stop_grace_period: 30s\n")

        def compose(*arguments):
            return subprocess.run(["podman-compose", "-f", os.path.join(SOURCE, "compose.yaml"), "-f", recording,
                                   "-p", project, *arguments], capture_output=True, text=True, timeout=300,
                                  env=environment)

        def clean():
            compose("down")
            podman("network", "rm", "-f", f"{project}_default", check=False)
            podman("volume", "rm", "-f", f"{project}_recordings", check=False)

        self.addCleanup(clean)
        upped = compose("up", "-d")
        self.assertEqual(upped.returncode, 0, upped.stdout[-2000:] + upped.stderr[-2000:])
        container = f"{project}_hexbrawl_1"
        self.wait_listening(container, 60)
        host = json.loads(podman("inspect", container).stdout)[0]["HostConfig"]
        self.assertTrue(host["ReadonlyRootfs"])
        self.assertIn("no-new-privileges", host["SecurityOpt"])
        self.assertEqual(host["Memory"], 128 << 20)
        # compose.yaml's own healthcheck, as podman-compose passes it on: a
        # shell's line where the image's is the program's own words.
        checked = json.loads(podman("inspect", container).stdout)[0]["Config"]["Healthcheck"]
        self.assertEqual(checked["Test"][0], "CMD-SHELL", checked)
        self.assertIn("/usr/local/share/hexbrawl/serve/healthcheck --port 4444", checked["Test"][1])
        self.assertIn("Here's your flag: FLAG{serve\n".encode(), self.play_and_give_up(port))
        told, downed = self.told_when_stopped(port, lambda: compose("down"))
        self.assertEqual(downed.returncode, 0, downed.stderr[-2000:])
        self.assertTrue(told.endswith(b"hexbrawl-serve: the server is stopping; goodbye.\n"))
        # Both games recorded in the volume, which the image's user owns.
        folder = podman("volume", "inspect", "--format", "{{.Mountpoint}}", f"{project}_recordings").stdout.strip()
        self.assertEqual((os.stat(folder).st_uid, stat.S_IMODE(os.stat(folder).st_mode)), (4444, 0o700))
        casts = [entry for entry in os.listdir(folder) if entry.endswith(".cast")]
        self.assertEqual(len(casts), 2, os.listdir(folder))


@unittest.skipUnless(shutil.which("kubectl"), "kubectl is not installed")
class Manifests(unittest.TestCase):
    """kubectl reads the manifests offline, as it would before applying them;
    the checks here hold what the image needs of its cluster."""

    DIRECTORY = os.path.join(SOURCE, "deploy", "kubernetes")

    def objects(self, *paths):
        files = [word for path in paths for word in ("-f", path)]
        parsed = subprocess.run(["kubectl", "label", "--local", *files, "checked=offline", "-o", "json"],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(parsed.returncode, 0, parsed.stderr)
        # One JSON document a file, one after the other.
        objects, decoder, text, at = {}, json.JSONDecoder(), parsed.stdout, 0
        while text[at:].strip():
            document, end = decoder.raw_decode(text, at + len(text[at:]) - len(text[at:].lstrip()))
            for item in document.get("items", [document]):
                objects[item["kind"]] = item
            at = end
        return objects

    def test_the_manifests_parse_and_hold_together(self):
        # What kubectl apply -k applies, and the Secret the host makes first.
        with tempfile.TemporaryDirectory() as work:
            applied = os.path.join(work, "applied.yaml")
            with open(applied, "w") as file:
                subprocess.run(["kubectl", "kustomize", self.DIRECTORY], stdout=file, check=True, timeout=60)
            objects = self.objects(applied, os.path.join(self.DIRECTORY, "secret.example.yaml"))
        self.assertEqual(set(objects), {"Deployment", "Service", "Secret", "NetworkPolicy", "PodDisruptionBudget"})
        deployment, service, secret = objects["Deployment"], objects["Service"], objects["Secret"]
        labels = deployment["spec"]["template"]["metadata"]["labels"]
        # No way out at all; in to the game from anywhere, and to /metrics
        # from the monitoring namespace alone, on the port the server
        # serves it on.
        policy = objects["NetworkPolicy"]["spec"]
        self.assertEqual(policy["podSelector"]["matchLabels"], labels)
        self.assertEqual(sorted(policy["policyTypes"]), ["Egress", "Ingress"])
        self.assertEqual(policy.get("egress", []), [])
        game_rule, metrics_rule = policy["ingress"]
        self.assertEqual(game_rule, {"ports": [{"port": 4444, "protocol": "TCP"}]})
        self.assertEqual(metrics_rule["from"],
                         [{"namespaceSelector": {"matchLabels": {"kubernetes.io/metadata.name": "monitoring"}}}])
        environment = {item["name"]: item["value"] for item in deployment["spec"]["template"]["spec"]
                       ["containers"][0]["env"]}
        served = int(environment["HEXBRAWL_METRICS"].rsplit(":", 1)[1])
        self.assertEqual(metrics_rule["ports"], [{"port": served, "protocol": "TCP"}])
        annotations = deployment["spec"]["template"]["metadata"]["annotations"]
        self.assertEqual((annotations["prometheus.io/scrape"], annotations["prometheus.io/port"]),
                         ("true", str(served)))
        budget = objects["PodDisruptionBudget"]
        self.assertEqual((budget["apiVersion"], budget["spec"]["selector"]["matchLabels"]), ("policy/v1", labels))
        self.assertLess(budget["spec"]["maxUnavailable"], deployment["spec"]["replicas"])
        self.assertEqual(deployment["apiVersion"], "apps/v1")
        pod = deployment["spec"]["template"]["spec"]
        self.assertEqual(deployment["spec"]["selector"]["matchLabels"], deployment["spec"]["template"]["metadata"]["labels"])
        self.assertEqual(service["spec"]["selector"], deployment["spec"]["template"]["metadata"]["labels"])
        self.assertEqual(service["spec"]["sessionAffinity"], "None")
        self.assertTrue(pod["securityContext"]["runAsNonRoot"])
        self.assertIsInstance(deployment["spec"]["replicas"], int)
        self.assertIsInstance(pod["terminationGracePeriodSeconds"], int)
        container = pod["containers"][0]
        self.assertEqual(container["securityContext"],
                         {"allowPrivilegeEscalation": False, "readOnlyRootFilesystem": True,
                          "capabilities": {"drop": ["ALL"]}})
        for kind in ("requests", "limits"):
            self.assertEqual(set(container["resources"][kind]), {"cpu", "memory"})
        ports = {port["name"]: port["containerPort"] for port in container["ports"]}
        self.assertEqual(ports, {"game": 4444, "metrics": served})
        # The players' Service carries the game alone, never /metrics.
        self.assertEqual([port["targetPort"] for port in service["spec"]["ports"]], ["game"])
        # The healthcheck takes about two minutes: the probe that runs it
        # must allow for that.
        liveness = container["livenessProbe"]
        self.assertIn("/usr/local/share/hexbrawl/serve/healthcheck", liveness["exec"]["command"])
        self.assertGreaterEqual(liveness["timeoutSeconds"], 180)
        self.assertGreaterEqual(liveness["periodSeconds"], liveness["timeoutSeconds"])
        # Readiness asks the health door, which starts no game.
        self.assertEqual(container["readinessProbe"]["httpGet"], {"path": "/readyz", "port": "metrics"})
        mounts = {mount["name"]: mount for mount in container["volumeMounts"]}
        self.assertTrue(mounts["flag"]["readOnly"])
        self.assertEqual(mounts["flag"]["mountPath"], "/run/secrets")
        volumes = {volume["name"]: volume for volume in pod["volumes"]}
        self.assertEqual(volumes["flag"]["secret"]["secretName"], secret["metadata"]["name"])
        self.assertEqual(volumes["flag"]["secret"]["items"], [{"key": "flag", "path": "flag"}])
        self.assertIs(volumes["flag"]["secret"]["optional"], False)
        self.assertIn("flag", secret["stringData"])

    def kustomized(self, work, *components):
        """What kubectl kustomize makes of the set with these components, as
        an overlay of a host's own takes them, read back as objects."""
        overlay = os.path.join(work, "overlay")
        os.makedirs(overlay, exist_ok=True)
        with open(os.path.join(overlay, "kustomization.yaml"), "w") as file:
            file.write(f"resources: [{os.path.relpath(self.DIRECTORY, overlay)}]\n")
            if components:
                listed = ", ".join(os.path.relpath(os.path.join(self.DIRECTORY, name), overlay)
                                   for name in components)
                file.write(f"components: [{listed}]\n")
        applied = os.path.join(work, "applied.yaml")
        with open(applied, "w") as file:
            subprocess.run(["kubectl", "kustomize", overlay], stdout=file, check=True, timeout=60)
        return self.objects(applied)

    def test_the_recordings_component_gives_each_replica_a_volume_to_make_its_folder_in(self):
        with tempfile.TemporaryDirectory() as work:
            plain = self.kustomized(work)
            recorded = self.kustomized(work, "recordings")
        pod = recorded["Deployment"]["spec"]["template"]["spec"]
        container = pod["containers"][0]
        environment = {item["name"]: item["value"] for item in container["env"]}
        folder = environment["HEXBRAWL_RECORD"]
        mounts = {mount["mountPath"]: mount for mount in container["volumeMounts"]}
        volumes = {volume["name"]: volume for volume in pod["volumes"]}
        # The volume is the folder's parent, never the folder: an emptyDir
        # is anyone's to write, which the server refuses in a folder, and
        # inside it the server makes the folder its own.
        volume = mounts[os.path.dirname(folder)]
        self.assertFalse(volume.get("readOnly", False))
        self.assertNotIn(folder, mounts)
        self.assertEqual(set(volumes[volume["name"]]), {"name", "emptyDir"}, "a volume of the replica's own")
        # The total the server holds the folder under fits the volume's
        # limit, past which the pod is evicted with its games.
        limit = volumes[volume["name"]]["emptyDir"]["sizeLimit"]
        self.assertRegex(limit, r"^\d+Mi$")
        self.assertGreater(int(limit[:-2]), int(environment["HEXBRAWL_RECORD_TOTAL"]))
        # The rest is the set as it was: the flag, the probes, /metrics let
        # in from the monitoring namespace alone.
        self.assertEqual({kind: item for kind, item in recorded.items() if kind != "Deployment"},
                         {kind: item for kind, item in plain.items() if kind != "Deployment"})
        self.assertEqual([mount for mount in container["volumeMounts"] if mount is not volume],
                         plain["Deployment"]["spec"]["template"]["spec"]["containers"][0]["volumeMounts"])

    def test_a_broken_manifest_fails(self):
        with tempfile.TemporaryDirectory() as work:
            broken = os.path.join(work, "broken.yaml")
            with open(os.path.join(self.DIRECTORY, "deployment.yaml")) as file:
                text = file.read()
            with open(broken, "w") as file:
                file.write(text.replace("  template:\n", "  template: [\n", 1))
            parsed = subprocess.run(["kubectl", "label", "--local", "-f", broken, "checked=offline", "-o", "json"],
                                    capture_output=True, text=True, timeout=60)
            self.assertNotEqual(parsed.returncode, 0)
            self.assertIn("error parsing", parsed.stderr)


def load_yaml(path):
    """A YAML file as Python objects, by PyYAML here or by the system's
    Python, which podman-compose brings it to; None when neither has it."""
    try:
        import yaml
        with open(path) as file:
            return yaml.safe_load(file)
    except ImportError:
        pass
    if not os.path.exists("/usr/bin/python3"):
        return None
    read = subprocess.run(["/usr/bin/python3", "-c", "import json, sys, yaml; "
                           "print(json.dumps(yaml.safe_load(open(sys.argv[1]))))", path],
                          capture_output=True, text=True, timeout=60)
    return json.loads(read.stdout) if read.returncode == 0 else None


class Handout(unittest.TestCase):
    """What the players and the platform get: challenge.yml as ctfcli reads
    it, and pow.py's stamps for every way a player gives it the challenge."""

    RESOURCE = "hexbrawl-0123456789abcdef"
    LINE = ("hexbrawl-serve: proof of work first: send the stamp either command prints:\n"
            f"  hashcash -mb20 {RESOURCE}\n  python3 pow.py 20 {RESOURCE}")

    def test_challenge_yml_has_what_ctfd_imports(self):
        challenge = load_yaml(os.path.join(HANDOUT, "challenge.yml"))
        if challenge is None:
            self.skipTest("no YAML reader (python3-yaml)")
        # attribution: current ctfcli's lint requires it.
        self.assertLessEqual({"name", "author", "attribution", "category", "description", "value", "type",
                              "connection_info", "flags", "tags", "files", "state", "version"}, set(challenge))
        self.assertIn(challenge["type"], ("standard", "dynamic"))
        self.assertIsInstance(challenge["value"], int)
        self.assertIn(challenge["state"], ("hidden", "visible"))
        self.assertEqual(challenge["version"], "0.1")
        self.assertRegex(challenge["connection_info"], r"^nc \S+ \d+$")
        # One static flag, a single word, as the server would serve it.
        self.assertEqual(len(challenge["flags"]), 1)
        flag = challenge["flags"][0]
        self.assertEqual(flag["type"], "static")
        self.assertRegex(flag["content"], r"^FLAG\{\S+\}$")
        # Every file it hands out is there; the solver is among them.
        self.assertIn("pow.py", challenge["files"])
        for name in challenge["files"]:
            self.assertTrue(os.path.isfile(os.path.join(HANDOUT, name)), name)
        # The players' text is the same on every platform.
        with open(os.path.join(HANDOUT, "challenge.md")) as file:
            self.assertEqual(challenge["description"], file.read().rstrip("\n"))
        self.assertIn(challenge["connection_info"], challenge["description"])

    def test_pow_makes_good_stamps_however_it_is_given_the_challenge(self):
        ways = {
            "the line, quoted": ([self.LINE], ""),
            "the line, pasted unquoted": (self.LINE.split(), ""),
            "hashcash's command": (["hashcash", "-mb20", self.RESOURCE], ""),
            "pow.py's command, pasted": (["python3", "pow.py", "20", self.RESOURCE], ""),
            "pow.py's line alone on standard input": ([], f"  python3 pow.py 20 {self.RESOURCE}\n"),
            "bits and resource": (["20", self.RESOURCE], ""),
            "the line on standard input": ([], "Welcome?\n" + self.LINE + "\n"),
        }
        hashcash = shutil.which("hashcash")
        for way, (arguments, given) in ways.items():
            with self.subTest(way=way):
                made = subprocess.run([sys.executable, POW, *arguments], input=given, capture_output=True,
                                      text=True, timeout=120)
                self.assertEqual((made.returncode, made.stderr), (0, ""))
                stamp = made.stdout
                self.assertTrue(stamp.endswith("\n") and "\n" not in stamp[:-1], stamp)
                stamp = stamp[:-1]
                fields = stamp.split(":")
                self.assertEqual(len(fields), 7, stamp)
                self.assertEqual((fields[0], fields[1], fields[3]), ("1", "20", self.RESOURCE))
                today = {time.strftime("%y%m%d", time.gmtime(time.time() + shift)) for shift in (-60, 0)}
                self.assertIn(fields[2], today)
                digest = int.from_bytes(hashlib.sha1(stamp.encode()).digest(), "big")
                self.assertEqual(digest >> (160 - 20), 0, "20 zero bits")
                if hashcash:
                    # Debian's own hashcash agrees.
                    checked = subprocess.run([hashcash, "-c", "-b", "20", "-r", self.RESOURCE, stamp],
                                             capture_output=True, text=True, timeout=30)
                    self.assertIn("check: ok", checked.stdout + checked.stderr)

    def test_pow_says_what_it_cannot_solve(self):
        cases = {
            "nothing at all": ([], "", "no challenge here"),
            "a stray word": (["hello"], "", "no challenge here"),
            "a resource with a colon": (["20", "hexbrawl:x"], "", "no challenge here"),
            "no bits": (["0", self.RESOURCE], "", "0 bits is not a challenge this solves (1 to 30)"),
            "too many bits": (["hashcash", "-mb99", self.RESOURCE], "", "99 bits is not a challenge this solves"),
        }
        for case, (arguments, given, said) in cases.items():
            with self.subTest(case=case):
                made = subprocess.run([sys.executable, POW, *arguments], input=given, capture_output=True,
                                      text=True, timeout=30)
                self.assertEqual((made.returncode, made.stdout), (2, ""))
                self.assertTrue(made.stderr.startswith("pow.py: ") and said in made.stderr, made.stderr)
                self.assertEqual(made.stderr.count("\n"), 1)


if __name__ == "__main__":
    unittest.main()
