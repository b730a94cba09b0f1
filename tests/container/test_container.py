"""The container image as a host runs it: built from the Containerfile with
podman, run read-only with every capability dropped and no new privileges,
on loopback with a flag mounted, checked by the healthcheck, stopped; under
podman-compose; and the Kubernetes set played by podman kube play. And the
manifests, checked offline as kubectl reads them.

Run by ctest with HEXBRAWL_SOURCE (the source tree) in the environment.
"""

import base64
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SOURCE = os.environ.get("HEXBRAWL_SOURCE", os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "serve"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
from hexbrawl_screen import ACTION  # noqa: E402
from serving import descendants, free_port, pss_kib, reader, wait_until  # noqa: E402

IMAGE = f"localhost/hexbrawl-test-{os.getpid()}"
FLAG = "FLAG{served-from-a-container}"
# What these machines need of podman, kept out of the image: crun refuses
# their cgroup layout, and raising limits is not permitted.
PODMAN = ["podman", "--runtime", "runc"]
LIMITS = ["--ulimit", "nofile=1024:1024", "--ulimit", "nproc=1024:1024"]
HARDENED = ["--read-only", "--cap-drop=ALL", "--security-opt", "no-new-privileges"]
HEALTHCHECK = os.path.join(SOURCE, "serve", "healthcheck")


def podman(*arguments, check=True, timeout=600):
    return subprocess.run([*PODMAN, *arguments], capture_output=True, text=True, check=check, timeout=timeout)


# What .ci/run calls, itself or through the suites it runs: each must be on
# a fresh Debian 12 once .ci/install has run.
CI_TOOLS = ["git", "cmake", "ctest", "make", "g++", "pkg-config", "clang-format", "clang-tidy", "shellcheck",
            "python3", "bwrap", "tmux", "script", "man", "file", "systemd-analyze", "systemd-socket-activate",
            "podman", "runc", "debootstrap", "kubectl", "node", "npm", "chromium", "afl-fuzz", "hashcash",
            "asciinema", "promtool", "catatonit", "podman-compose",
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
        self.assertRegex(out, r"lint: format, shellcheck \(\d+ scripts\) and clang-tidy clean")


@unittest.skipUnless(shutil.which("podman"), "podman is not installed")
class Image(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        subprocess.run([os.path.join(SOURCE, "tests", "container", "make-base-image")], check=True)
        for name, program in ((IMAGE, "hexbrawl"), (IMAGE + "-lists", "hexbrawl-lists")):
            built = podman("build", "--network", "host", "--format", "docker", *LIMITS,
                           "--build-arg", f"PROGRAM={program}", "-t", name, SOURCE, check=False, timeout=1200)
            if built.returncode != 0:
                raise RuntimeError(built.stdout[-3000:] + built.stderr[-3000:])
        cls.work = tempfile.mkdtemp(prefix="hexbrawl-container-")
        os.chmod(cls.work, 0o755)
        cls.flag = os.path.join(cls.work, "flag.txt")
        cls.wrong = os.path.join(cls.work, "wrong.txt")
        for path, word in ((cls.flag, FLAG), (cls.wrong, "FLAG{someone-else}")):
            with open(path, "w") as file:
                file.write(word + "\n")
            os.chmod(path, 0o644)
        # What these machines need of podman where no flag can say it (kube
        # play, and podman-compose's own podman runs).
        cls.conf = os.path.join(cls.work, "containers.conf")
        with open(cls.conf, "w") as file:
            file.write('[containers]\ndefault_ulimits = ["nofile=1024:1024", "nproc=1024:1024"]\n'
                       '[engine]\nruntime = "runc"\n')

    @classmethod
    def tearDownClass(cls):
        podman("rmi", "-f", IMAGE, IMAGE + "-lists", check=False)
        shutil.rmtree(cls.work, ignore_errors=True)

    def start(self, image=IMAGE, *extra):
        port = free_port()
        name = f"hexbrawl-test-{os.getpid()}-{port}"
        podman("run", "-d", "--name", name, *HARDENED, *LIMITS, "-p", f"127.0.0.1:{port}:4444",
               "-v", f"{self.flag}:/run/secrets/flag:ro", *extra, image)
        self.addCleanup(podman, "rm", "-f", "-t", "0", name, check=False)
        self.wait_listening(name)
        return name, port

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
        size = int(podman("image", "inspect", "--format", "{{.Size}}", IMAGE).stdout)
        print(f"\nimage size: {size / 1e6:.1f} MB", flush=True)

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
        self.assertEqual((state["Status"], state["ExitCode"]), ("exited", 0))
        self.assertLess(stopped, 10, "SIGTERM, not the kill after the grace")
        print(f"\npodman stop: {stopped:.1f} s, status {state['ExitCode']}", flush=True)

    def test_memory_with_one_and_fifty_players_and_a_stop_mid_game(self):
        # Every connection comes through podman's port forwarding from one
        # address, so the address cap is lifted for this count.
        name, port = self.start(IMAGE, "-e", "HEXBRAWL_PER_ADDRESS=64")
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
        # Fifty games still going: the stop ends them all, at once.
        started = time.monotonic()
        podman("stop", "-t", "10", name, timeout=60)
        stopped = time.monotonic() - started
        state = json.loads(podman("inspect", name).stdout)[0]["State"]
        self.assertEqual(state["ExitCode"], 0)
        self.assertLess(stopped, 10)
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
        # No cluster here: podman plays the Deployment, the Service's port and
        # the Secret's volume. What it needs of this machine stays out of the
        # manifests: an overlay names the test image, one replica (each
        # would take the same host port), and a loopback port of our own;
        # runc and the ulimits come from a containers.conf, as kube play
        # has no flags for them.
        work = tempfile.mkdtemp(prefix="hexbrawl-kube-")
        self.addCleanup(shutil.rmtree, work, True)
        port = free_port()
        overlay = os.path.join(work, "overlay")
        os.mkdir(overlay)
        base = os.path.relpath(os.path.join(SOURCE, "deploy", "kubernetes"), overlay)
        name, tag = IMAGE.rsplit("/", 1)[1], "latest"
        with open(os.path.join(overlay, "kustomization.yaml"), "w") as file:
            file.write(f"""resources: [{base}]
images:
  - {{name: hexbrawl, newName: localhost/{name}, newTag: {tag}}}
replicas:
  - {{name: hexbrawl, count: 1}}
patches:
  - target: {{kind: Deployment, name: hexbrawl}}
    patch: |-
      - {{op: add, path: /spec/template/spec/containers/0/ports/0/hostPort, value: {port}}}
      - {{op: add, path: /spec/template/spec/containers/0/ports/0/hostIP, value: 127.0.0.1}}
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
        # A player mid-game when the pod stops is told, and let go. kube
        # down alone kills the pod without a SIGTERM; a cluster, like pod
        # stop, sends one first.
        told, _ = self.told_when_stopped(port, lambda: podman("pod", "stop", "hexbrawl-pod-0"))
        self.assertTrue(told.endswith(b"hexbrawl-serve: the server is stopping; goodbye.\n"), told[-300:])
        self.assertEqual(json.loads(podman("inspect", container).stdout)[0]["State"]["ExitCode"], 0)
        kube("down")
        self.assertNotEqual(podman("container", "exists", container, check=False).returncode, 0)

    @unittest.skipUnless(shutil.which("podman-compose"), "podman-compose is not installed")
    def test_compose_serves_it_hardened_and_takes_it_down(self):
        port = free_port()
        project = f"hexbrawl-test-{os.getpid()}"
        environment = {**os.environ, "CONTAINERS_CONF": self.conf, "HEXBRAWL_IMAGE": IMAGE,
                       "HEXBRAWL_FLAG_FILE": self.flag, "HEXBRAWL_PUBLISH": f"127.0.0.1:{port}"}

        def compose(*arguments):
            return subprocess.run(["podman-compose", "-f", os.path.join(SOURCE, "compose.yaml"), "-p", project,
                                   *arguments], capture_output=True, text=True, timeout=300, env=environment)

        def clean():
            compose("down")
            podman("network", "rm", "-f", f"{project}_default", check=False)

        self.addCleanup(clean)
        upped = compose("up", "-d")
        self.assertEqual(upped.returncode, 0, upped.stdout[-2000:] + upped.stderr[-2000:])
        container = f"{project}_hexbrawl_1"
        self.wait_listening(container, 60)
        host = json.loads(podman("inspect", container).stdout)[0]["HostConfig"]
        self.assertTrue(host["ReadonlyRootfs"])
        self.assertIn("no-new-privileges", host["SecurityOpt"])
        self.assertIn("Here's your flag: FLAG{serve\n".encode(), self.play_and_give_up(port))
        told, downed = self.told_when_stopped(port, lambda: compose("down"))
        self.assertEqual(downed.returncode, 0, downed.stderr[-2000:])
        self.assertTrue(told.endswith(b"hexbrawl-serve: the server is stopping; goodbye.\n"))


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
        # No way out at all, and in only to the game.
        policy = objects["NetworkPolicy"]["spec"]
        self.assertEqual(policy["podSelector"]["matchLabels"], labels)
        self.assertEqual(sorted(policy["policyTypes"]), ["Egress", "Ingress"])
        self.assertEqual(policy.get("egress", []), [])
        self.assertEqual(policy["ingress"], [{"ports": [{"port": 4444, "protocol": "TCP"}]}])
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
        self.assertEqual(ports, {"game": 4444})
        self.assertEqual(service["spec"]["ports"][0]["targetPort"], "game")
        # The healthcheck takes about two minutes: the probe that runs it
        # must allow for that.
        liveness = container["livenessProbe"]
        self.assertIn("/usr/local/share/hexbrawl/serve/healthcheck", liveness["exec"]["command"])
        self.assertGreaterEqual(liveness["timeoutSeconds"], 180)
        self.assertGreaterEqual(liveness["periodSeconds"], liveness["timeoutSeconds"])
        self.assertIn("tcpSocket", container["readinessProbe"])
        mounts = {mount["name"]: mount for mount in container["volumeMounts"]}
        self.assertTrue(mounts["flag"]["readOnly"])
        self.assertEqual(mounts["flag"]["mountPath"], "/run/secrets")
        volumes = {volume["name"]: volume for volume in pod["volumes"]}
        self.assertEqual(volumes["flag"]["secret"]["secretName"], secret["metadata"]["name"])
        self.assertEqual(volumes["flag"]["secret"]["items"], [{"key": "flag", "path": "flag"}])
        self.assertIs(volumes["flag"]["secret"]["optional"], False)
        self.assertIn("flag", secret["stringData"])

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


if __name__ == "__main__":
    unittest.main()
