# A fleet of simulated sensors on this machine for the rolling upgrade's
# tests: one package directory per inventory host (the demo's package and
# its sensor, not yet upgraded, written by the build's demo_package_writer),
# all of them reached with ansible_connection: local.

import contextlib
import fcntl
import hashlib
import json
import os
import re
import signal
import subprocess
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("QU_BUILD_DIR", os.path.join(REPO, "build", "x86-64"))
TOOL = os.path.join(BUILD, "bin", "quarvel-upgrade")
WRITER = os.path.join(BUILD, "tests", "demo_package_writer")
COLLECTIONS = os.path.join(REPO, "ansible")
PLAYBOOK = os.path.join(COLLECTIONS, "ansible_collections", "quarvel", "sensor", "playbooks", "rolling_upgrade.yml")
PYTHON = "/usr/bin/python3"

# the nth flash write fails with XN_STATUS_ERROR: the first is the upload
# marker's, the second the first image's, after the upgrade area was cleared
FAILING_WRITE = {"call": "SetProperty", "property": "FlashFile", "nth": 2, "status": 65537}


# the package's lock file, on which each run of the tool holds a write lock
LOCK_FILE = "quarvel-upgrade.lock"


@contextlib.contextmanager
def package_locked(package):
    """Another run of the tool beside: its write lock on the package's lock
    file, held by this process."""
    fd = os.open(os.path.join(package, LOCK_FILE), os.O_RDWR | os.O_CREAT, 0o644)
    try:
        fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        yield
    finally:
        os.close(fd)


def tool(package, *words):
    return subprocess.run([TOOL, "-C", package] + list(words), capture_output=True, text=True,
                          stdin=subprocess.DEVNULL)


def sensor_file(package):
    return os.path.join(package, "sim-sensor.json")


def read_sensor(package):
    with open(sensor_file(package)) as f:
        return json.load(f)


def write_sensor(package, sensor):
    with open(sensor_file(package), "w") as f:
        json.dump(sensor, f, indent=2)


def sensor_digest(package):
    """The sensor's state (its file's JSON, however laid out) and the flashed
    bytes beside it."""
    digest = hashlib.sha256()
    digest.update(json.dumps(read_sensor(package), sort_keys=True).encode())
    flash = os.path.join(package, "sim-sensor.flash")
    if os.path.isdir(flash):
        for name in sorted(os.listdir(flash)):
            digest.update(name.encode())
            with open(os.path.join(flash, name), "rb") as f:
                digest.update(f.read())
    return digest.hexdigest()


def firmware(package):
    version = read_sensor(package)["firmware"]
    return "%d.%d.%d" % (version["major"], version["minor"], version["build"])


class Fleet:
    """Hosts h01 ... hNN in inventory order, each a kind: "behind" (the
    demo's sensor at its older firmware), "failing" (its flash write fails),
    "up_to_date" (upgraded once already), "unfinished" (an upgrade that
    failed midway, its marker in the flash and its run in the record, the
    fault since gone)."""

    def __init__(self, root, kinds, host_vars=None):
        self.root = root
        self.hosts = ["h%02d" % (i + 1) for i in range(len(kinds))]
        self.kinds = dict(zip(self.hosts, kinds))
        self.packages = {}
        self.key = self._make_key(root)
        for host in self.hosts:
            package = os.path.join(root, "hosts", host)
            os.makedirs(package)
            subprocess.run([WRITER, package], check=True, capture_output=True)
            self._sign(package)
            self.packages[host] = package
            self._make(host, package, self.kinds[host])
        self.digests = dict((host, sensor_digest(self.packages[host])) for host in self.hosts)
        self.inventory = os.path.join(root, "inventory.json")
        hosts = dict((host, dict({"quarvel_package": self.packages[host]}, **(host_vars or {}).get(host, {})))
                     for host in self.hosts)
        inventory = {
            "all": {
                "children": {"quarvel_sensors": {"hosts": hosts}},
                "vars": {
                    "ansible_connection": "local",
                    "ansible_python_interpreter": PYTHON,
                    "quarvel_tool": TOOL,
                    "quarvel_trusted_key": self.key,
                },
            }
        }
        with open(self.inventory, "w") as f:
            json.dump(inventory, f, indent=2)

    def _make_key(self, root):
        """The fleet's vendor key, made by minisign as a vendor makes one;
        its public half is what every host trusts for these runs."""
        keys = os.path.join(root, "vendor-key")
        os.makedirs(keys)
        self.secret_key = os.path.join(keys, "vendor.key")
        public_key = os.path.join(keys, "vendor.pub")
        subprocess.run(["minisign", "-G", "-W", "-p", public_key, "-s", self.secret_key],
                       check=True, capture_output=True, stdin=subprocess.DEVNULL)
        return public_key

    def _sign(self, package):
        """The package's SHA256SUMS (as the writer lists it) signed with the
        fleet's vendor key, as the package reaches a host."""
        subprocess.run(["minisign", "-S", "-s", self.secret_key, "-m", "SHA256SUMS"],
                       check=True, capture_output=True, cwd=package, stdin=subprocess.DEVNULL)

    def _make(self, host, package, kind):
        if kind == "failing":
            sensor = read_sensor(package)
            sensor["faults"] = [FAILING_WRITE]
            write_sensor(package, sensor)
        elif kind == "up_to_date":
            run = tool(package, "upgrade", "--yes", "--trusted-key", self.key)
            assert run.returncode == 0, run.stderr
        elif kind == "unfinished":
            sensor = read_sensor(package)
            sensor["faults"] = [FAILING_WRITE]
            write_sensor(package, sensor)
            run = tool(package, "upgrade", "--yes", "--trusted-key", self.key)
            assert run.returncode == 1, run.stderr
            sensor = read_sensor(package)
            del sensor["faults"]
            write_sensor(package, sensor)
        else:
            assert kind == "behind", kind

    def of_kind(self, kind):
        return [host for host in self.hosts if self.kinds[host] == kind]

    def untouched(self, host):
        return sensor_digest(self.packages[host]) == self.digests[host]

    def _environment(self, work):
        """Ansible's settings for a run, its files in the run's own directory."""
        os.makedirs(work, exist_ok=True)
        config = os.path.join(work, "ansible.cfg")
        with open(config, "w") as f:
            f.write("[defaults]\n")
        env = dict(os.environ)
        env.update(
            {
                "ANSIBLE_CONFIG": config,
                "ANSIBLE_HOME": os.path.join(work, "home"),
                "ANSIBLE_REMOTE_TEMP": os.path.join(work, "remote-tmp"),
                "ANSIBLE_LOCAL_TEMP": os.path.join(work, "local-tmp"),
                "ANSIBLE_COLLECTIONS_PATH": COLLECTIONS,
                "ANSIBLE_CALLBACKS_ENABLED": "quarvel.sensor.fleet_summary",
                "QUARVEL_FLEET_SUMMARY": os.path.join(work, "summary.json"),
                "ANSIBLE_FORKS": str(len(self.hosts)),
                "ANSIBLE_NOCOLOR": "1",
                "ANSIBLE_RETRY_FILES_ENABLED": "0",
                "ANSIBLE_PYTHON_INTERPRETER": PYTHON,
            }
        )
        return env

    def run_playbook(self, name, *arguments, summary_file=None):
        """ansible-playbook with the rolling upgrade on this fleet: (exit
        code, output, the summary's JSON)."""
        work = os.path.join(self.root, name)
        env = self._environment(work)
        if summary_file:
            env["QUARVEL_FLEET_SUMMARY"] = summary_file
        run = subprocess.run(
            ["ansible-playbook", "-i", self.inventory, PLAYBOOK] + list(arguments),
            capture_output=True, text=True, env=env, cwd=work, stdin=subprocess.DEVNULL)
        output = run.stdout + run.stderr
        with open(os.path.join(work, "output.txt"), "w") as f:
            f.write(output)
        result = None
        if os.path.exists(env["QUARVEL_FLEET_SUMMARY"]):
            with open(env["QUARVEL_FLEET_SUMMARY"]) as f:
                result = json.load(f)
        return run.returncode, output, result

    def start_module(self, name, host, module, arguments, environment=None):
        """One module on one host, as `ansible HOST -m MODULE -a ...` runs
        it, started; module_result() waits for it."""
        work = os.path.join(self.root, name)
        env = self._environment(work)
        env["ANSIBLE_LOAD_CALLBACK_PLUGINS"] = "0"
        env.update(environment or {})
        return subprocess.Popen(
            ["ansible", host, "-i", self.inventory, "-m", module, "-a", json.dumps(arguments)],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env, cwd=work,
            stdin=subprocess.DEVNULL)

    @staticmethod
    def module_result(started):
        """(exit code, whether it failed, the module's result)."""
        output, _ = started.communicate()
        begin = output.index(" => ") + len(" => ")
        return started.returncode, "FAILED!" in output[:begin], json.loads(output[begin:output.rindex("}") + 1])

    def run_module(self, name, host, module, arguments, environment=None):
        return self.module_result(self.start_module(name, host, module, arguments, environment))


def recap(output):
    """PLAY RECAP's counts per host: {host: {"ok": 1, "changed": 0, ...}}."""
    counts = {}
    section = output[output.rindex("PLAY RECAP"):]
    for match in re.finditer(r"^(\S+)\s+:\s+(.*)$", section, re.M):
        counts[match.group(1)] = dict((k, int(v)) for k, v in re.findall(r"(\w+)=(\d+)", match.group(2)))
    return counts


def upgrade_processes(package):
    """The pids of the tool's runs of upgrade --yes on package (not their
    rehearsal's child)."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                words = f.read().split(b"\0")
        except OSError:
            continue
        if words[0] == TOOL.encode() and package.encode() in words and b"--yes" in words:
            pids.append(int(entry))
    return pids


# the upload marker's file type in the sensor's table
UPGRADE_IN_PROGRESS = 25


def kill_once_marker_written(package, started, limit=120):
    """Kills the upgrade of package once the sensor's table holds its first
    write (the upload marker), as a power cut would: SIGKILL. The wait is for
    that event, within limit seconds of the slowest machine; False when the
    run ended first."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline and started.poll() is None:
        # the engine renames a whole new file over the old one
        if any(f["type"] == UPGRADE_IN_PROGRESS for f in read_sensor(package)["files"]):
            pids = upgrade_processes(package)
            for pid in pids:
                os.kill(pid, signal.SIGKILL)
            return bool(pids)
        time.sleep(0.01)
    return False
