"""The test cluster of scripts/cluster, for the Python scripts beside this file
(measure, soak, scale): bringing a cluster up under its lock, running
programs on its nodes, and the faults they inject.

A cluster is named by CM_CLUSTER_NAME (default "cmt", the one the cluster
tests use); its state lives in /var/lib/cmcluster (or /var/lib/cmcluster-NAME)
and its owner holds the lock file beside it.
"""
import fcntl, json, os, subprocess, time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "scripts", "cluster")


def state_dir():
    name = os.environ.get("CM_CLUSTER_NAME", "cmt")
    default = "/var/lib/cmcluster" if name == "cmt" else "/var/lib/cmcluster-" + name
    return os.environ.get("CM_CLUSTER_DIR", default)


def wait_for(check, seconds, step=0.05):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if check():
            return True
        time.sleep(step)
    return False


def lines_of(path, word):
    try:
        return [line for line in open(path).read().split("\n") if line.startswith(word)]
    except FileNotFoundError:
        return []


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def try_lock(file):
    try:
        fcntl.flock(file, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False


def cut_rules():
    """Every packet of the node's link dropped, both ways."""
    return ("table inet cmfault {\n"
            "  chain in { type filter hook input priority 0; policy accept; iifname \"eth0\" drop; }\n"
            "  chain out { type filter hook output priority 0; policy accept; oifname \"eth0\" drop; }\n"
            "}\n")


def cut_from_rules(addresses):
    """The packets from and to these addresses dropped, the rest let through."""
    listed = ", ".join(addresses)
    return ("table inet cmfault {\n"
            "  chain in { type filter hook input priority 0; policy accept;\n"
            f"    iifname \"eth0\" ip saddr {{ {listed} }} drop; }}\n"
            "  chain out { type filter hook output priority 0; policy accept;\n"
            f"    oifname \"eth0\" ip daddr {{ {listed} }} drop; }}\n"
            "}\n")


def loss_rules(share):
    """share % of the node's packets dropped at random, both ways."""
    return ("table inet cmfault {\n"
            "  chain in { type filter hook input priority 0; policy accept;\n"
            f"    iifname \"eth0\" numgen random mod 100 < {share} drop; }}\n"
            "  chain out { type filter hook output priority 0; policy accept;\n"
            f"    oifname \"eth0\" numgen random mod 100 < {share} drop; }}\n"
            "}\n")


def address(n):
    return f"10.250.9.{n}"


class Cluster:
    """A cluster of `nodes` nodes up for the length of a with-block, under its lock: one owner
    of its names at a time, or one run's `down` removes the namespaces another's `up` has made."""

    def __init__(self, build, nodes=3, lock_wait=300):
        self.build = build
        self.count = nodes
        self.nodes = list(range(1, nodes + 1))
        self.dir = state_dir()
        self.cmctl = os.path.join(build, "cmctl", "cmctl")
        self.daemon = os.path.join(build, "daemon", "cmdaemon")
        self.lock_wait = lock_wait
        self.children = []

    def __enter__(self):
        self.lock = open(self.dir + ".lock", "a")
        if not wait_for(lambda: try_lock(self.lock), self.lock_wait, 0.5):
            raise SystemExit(self.dir + ".lock: another run holds this test cluster")
        subprocess.run([SCRIPT, "down"], check=False, capture_output=True)
        try:
            up = subprocess.run([SCRIPT, "up", str(self.count), self.daemon], capture_output=True,
                                text=True)
            if up.returncode != 0:
                raise SystemExit("scripts/cluster up failed: " + up.stderr.strip())
            self.up_line = up.stdout.strip()
            for n in self.nodes:
                if not wait_for(lambda: self.sees_all_up(n), 60, 0.2):
                    raise SystemExit("node %d does not see the other nodes up" % n)
        except BaseException:
            # A cluster that came up only in part goes down as a whole one does.
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        self.stop_children()
        subprocess.run([SCRIPT, "down"], check=False, capture_output=True)
        self.lock.close()

    def holder(self, n):
        return open(f"{self.dir}/node{n}/holder.pid").read().strip()

    def on_node(self, n, argv):
        return ["nsenter", "-t", self.holder(n), "-n", "-m", "--"] + argv

    def pid(self, n, program):
        """The pid scripts/cluster recorded for node n's "corosync" or "cmdaemon"."""
        return int(open(f"{self.dir}/node{n}/{program}.pid").read())

    def log(self, n):
        return f"{self.dir}/node{n}/cmdaemon.out"

    def run(self, n, argv, timeout=60):
        return subprocess.run(self.on_node(n, argv), capture_output=True, text=True,
                              timeout=timeout)

    def cmctl_json(self, n, args, timeout=30):
        try:
            return json.loads(self.run(n, [self.cmctl, "--json"] + args, timeout).stdout)
        except (ValueError, subprocess.TimeoutExpired):
            return None

    def sees_all_up(self, n):
        answer = self.cmctl_json(n, ["nodes"])
        return (isinstance(answer, dict) and len(answer.get("nodes", [])) == self.count and
                all(node.get("state") == "up" for node in answer["nodes"]))

    def group_map(self, n, group):
        """The member numbers node n's daemon holds for the group, or None when it cannot say."""
        answer = self.cmctl_json(n, ["group", group])
        try:
            return sorted(member["member"] for member in answer.get("members", []))
        except (AttributeError, TypeError, KeyError):
            return None

    def start(self, n, argv, out, err=subprocess.DEVNULL):
        """A program on node n, stopped by its pid at the end (or by stop_children)."""
        child = subprocess.Popen(self.on_node(n, argv), stdout=open(out, "w"), stderr=err)
        self.children.append(child)
        return child

    def watch(self, n, group, out):
        child = self.start(n, [self.cmctl, "--json", "watch", group], out)
        if not wait_for(lambda: "JOINED" in open(out).read(), 30):
            raise SystemExit("the watcher on node %d did not join" % n)
        return child

    def stop_children(self):
        for child in self.children:
            if child.poll() is None:
                child.terminate()
                try:
                    child.wait(10)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.wait()
        self.children = []

    def nft(self, n, rules, path):
        with open(path, "w") as file:
            file.write(rules)
        subprocess.run(self.on_node(n, ["nft", "-f", path]), check=True)

    def heal(self, n):
        """Takes away whatever fault nft put on node n; a node without one is left as it is."""
        subprocess.run(self.on_node(n, ["nft", "delete", "table", "inet", "cmfault"]),
                       check=False, capture_output=True)

    def script(self, *args, timeout=120):
        return subprocess.run([SCRIPT] + list(args), capture_output=True, text=True,
                              timeout=timeout)
