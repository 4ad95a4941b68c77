#!/usr/bin/env python3
"""Turns the benchmark outputs into the one table: benchmark, figure,
baseline, ratio, goal, met. Reads Google Benchmark JSON files (aggregates of
repetitions) and the 32-bit timing harness's lines; prints the table, and
writes it as JSON (--out) and as a Markdown table (--markdown)."""
import argparse
import json
import sys

QUERIES = ["Identification", "NodeInformation", "NodeNames", "NodeState", "GroupInformation",
           "MemberPrivateData", "MemberPublicData"]
# Every call's allocation goal: queries none, member data the one response block, status none.
ALLOC_GOALS = {q: 0 for q in QUERIES} | {"MemberPrivateData": 1, "MemberPublicData": 1, "GroupStatus": 0}


def load_gbench(paths):
    """name -> {aggregate -> entry}; names without the aggregate suffix."""
    runs = {}
    context = None
    for path in paths:
        with open(path) as f:
            data = json.load(f)
        context = context or data.get("context")
        single = {}
        for b in data["benchmarks"]:
            if b.get("run_type") == "aggregate":
                runs.setdefault(b["run_name"], {})[b["aggregate_name"]] = b
            else:
                single[b["run_name"]] = b
        # Runs without repetitions have no aggregates: their one run stands for the median.
        for name, b in single.items():
            runs.setdefault(name, {}).setdefault("median", b)
    return runs, context


def load_timing(path):
    rows = {}
    if not path:
        return rows
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) != 9:
                continue
            name, values = parts[0], [float(v) for v in parts[1:]]
            rows[name] = dict(zip(["library", "raw", "ratio", "lib_min", "lib_max", "raw_min", "raw_max",
                                   "allocs"], values))
    return rows


def row(bench, figure, baseline, ratio, goal, met, unit="", spread=""):
    return {"benchmark": bench, "figure": figure, "baseline": baseline, "ratio": ratio, "goal": goal,
            "met": met, "unit": unit, "spread": spread}


def time_us(entry):
    """Per-iteration time in microseconds of a median aggregate."""
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[entry.get("time_unit", "ns")]
    return entry["real_time"] * scale


def spread(runs, name):
    cv = runs.get(name, {}).get("cv")
    return f"cv {cv['real_time'] * 100:.1f}%" if cv else ""


def find(runs, prefix):
    """The median entry of the run whose name starts with prefix (suffixes like /manual_time vary)."""
    for name, aggs in runs.items():
        if (name == prefix or name.startswith(prefix + "/")) and "median" in aggs:
            return name, aggs["median"]
    return None, None


def call_rows(runs, timing):
    rows = []
    cases = QUERIES[:5] + ["JoinFirstEvent", "JoinNewPipe", "Exit", "GroupStatus"] + QUERIES[5:]
    for case in cases:
        lname, lib = find(runs, f"Call/{case}/library")
        rname, raw = find(runs, f"Call/{case}/raw")
        if lib and raw:
            ratio = time_us(lib) / time_us(raw)
            rows.append(row(f"call {case} (x86-64)", round(time_us(lib), 2), round(time_us(raw), 2),
                            round(ratio, 3), "<= 1.10", ratio <= 1.10, "us",
                            f"{spread(runs, lname)} / {spread(runs, rname)}"))
        t = timing.get(f"Call/{case}")
        if t:
            rows.append(row(f"call {case} (x86)", round(t["library"], 2), round(t["raw"], 2),
                            round(t["ratio"], 3), "<= 1.10", t["ratio"] <= 1.10, "us",
                            f"lib {t['lib_min']:.1f}-{t['lib_max']:.1f} / raw {t['raw_min']:.1f}-{t['raw_max']:.1f}"))
    return rows


def thread_rows(runs):
    rows = []
    for query in ["NodeState", "NodeNames"]:
        for threads in [1, 2, 4, 8, 16]:
            lname, lib = find(runs, f"Threads/{query}/library/real_time/threads:{threads}")
            rname, raw = find(runs, f"Threads/{query}/raw/real_time/threads:{threads}")
            if not (lib and raw):
                continue
            ratio = raw["items_per_second"] / lib["items_per_second"]
            rows.append(row(f"threads {query} x{threads}", round(lib["items_per_second"] / 1e3, 2),
                            round(raw["items_per_second"] / 1e3, 2), round(ratio, 3), "<= 1.10", ratio <= 1.10,
                            "kcalls/s", f"{spread(runs, lname)} / {spread(runs, rname)}"))
    def per_call(call, threads):
        _, entry = find(runs, f"Local/{call}/real_time/threads:{threads}")
        return threads * 1e9 / entry["items_per_second"] if entry else None

    # Slow-down from 1 to 16 threads of the machine itself, which the library's is judged against.
    base_one, base_many = per_call("Baseline", 1), per_call("Baseline", 16)
    machine = base_many / base_one if base_one and base_many else 1.0
    for call in ["NodeNum", "AttributeValue"]:
        one, many = per_call(call, 1), per_call(call, 16)
        if not (one and many):
            continue
        ratio = (many / one) / machine
        rows.append(row(f"local {call} ns/call/thread x16 (x1)", round(many, 2), round(one, 2),
                        round(ratio, 3), "<= 1.10 (linear)", ratio <= 1.10, "ns",
                        f"machine x16/x1 {machine:.2f}, ratio is the library's over the machine's"))
    return rows


def wakeup_rows(runs):
    _, lib = find(runs, "Wakeup/library")
    _, raw = find(runs, "Wakeup/raw")
    if not (lib and raw):
        return []
    above = lib["p50_us"] - raw["p50_us"]
    return [row("wake-up p50", round(lib["p50_us"], 2), round(raw["p50_us"], 2), f"+{above:.2f} us",
                "<= +5 us", above <= 5.0, "us"),
            row("wake-up p99", round(lib["p99_us"], 2), round(raw["p99_us"], 2),
                f"+{lib['p99_us'] - raw['p99_us']:.2f} us", "reported", True, "us")]


def memory_rows(runs, timing):
    rows = []
    for case, goal in ALLOC_GOALS.items():
        _, lib = find(runs, f"Call/{case}/library")
        if lib:
            allocs = lib["allocs_per_call"]
            rows.append(row(f"allocations per {case} call", allocs, "", "", f"<= {goal}", allocs <= goal))
        t = timing.get(f"Call/{case}")
        if t:
            rows.append(row(f"allocations per {case} call (x86)", t["allocs"], "", "", f"<= {goal}",
                            t["allocs"] <= goal))
    _, wake = find(runs, "Wakeup/library")
    if wake:
        rows.append(row("allocations per status call woken by an event", wake["allocs_per_call"], "", "",
                        "<= 0", wake["allocs_per_call"] <= 0))
    _, fds = find(runs, "Memory/Descriptors")
    if fds:
        for key, label in [("fds_connection", "descriptors for the connection"),
                           ("fds_first_membership", "descriptors per primary membership (first)"),
                           ("fds_second_membership", "descriptors per primary membership (second)")]:
            rows.append(row(label, fds[key], "", "", "1", fds[key] == 1))
    return rows


def load_daemon(path):
    """daemon_bench's lines: ("perrequest"|"perrequestratio", what) -> (median, min, max, cv %),
    ("throughput", (server, clients)) -> (median, min, max, cv %, p50 us, p99 us), ("throughputratio",
    (what, clients)) -> (median, min, max, cv %), ("fanout", members) -> (median, min, max us),
    ("memory", what) -> bytes, and the log, fairness and group-scale figures (median, min, max)."""
    figures = {}
    if not path:
        return figures
    with open(path) as f:
        for line in f:
            parts = line.split()
            if not parts:
                continue
            name, values = parts[0], tuple(float(v) for v in parts[1:])
            kind, _, what = name.partition("/")
            if kind in ("PerRequest", "PerRequestRatio") and len(values) == 4:
                figures[(kind.lower(), what)] = values
            elif kind == "Throughput" and len(values) == 6:
                server, clients = what.split("/")
                figures[("throughput", (server, int(clients.split(":")[1])))] = values
            elif kind == "ThroughputRatio" and len(values) == 4:
                which, clients = what.split("/")
                figures[("throughputratio", (which, int(clients.split(":")[1])))] = values
            elif name.startswith("Fanout/members:") and len(values) == 3:
                figures[("fanout", int(name.split(":")[1]))] = values
            elif kind == "Memory" and len(values) == 1:
                figures[("memory", what)] = values[0]
            elif kind in ("LogSink", "Fairness", "GroupScale") and len(values) == 3:
                figures[(kind.lower(), what)] = values
    return figures


def spread_of(figure):
    return f"{figure[1]:g}-{figure[2]:g}"


def log_and_fairness_rows(figures):
    """The log's cost with stderr a read pipe against /dev/null, and an ordinary client's p50
    beside a flood against its p50 alone: medians over repetitions, min-max of them as the spread."""
    rows = []
    for op in ["join", "exit"]:
        pipe, null = figures.get(("logsink", f"{op}/pipe")), figures.get(("logsink", f"{op}/null"))
        if pipe and null:
            ratio = pipe[0] / null[0]
            rows.append(row(f"daemon {op}, stderr a pipe read by a process vs /dev/null", pipe[0], null[0],
                            round(ratio, 3), "<= 1.05", ratio <= 1.05, "us",
                            f"pipe {spread_of(pipe)} / null {spread_of(null)}"))
    for flood, label in [("valid_flood", "answered requests"), ("refused_flood", "refused requests")]:
        for stat, goal in [("p50", 2.0), ("p99", None)]:
            busy, idle = figures.get(("fairness", f"{flood}/{stat}")), figures.get(("fairness", f"idle/{stat}"))
            if not (busy and idle):
                continue
            ratio = busy[0] / idle[0]
            rows.append(row(f"ordinary client {stat} beside a flood of {label} vs alone", busy[0], idle[0],
                            round(ratio, 3), f"<= {goal:g}" if goal else "reported",
                            ratio <= goal if goal else True, "us",
                            f"flood {spread_of(busy)} / alone {spread_of(idle)}"))
    return rows


def group_scale_rows(figures):
    """A join and an exit with many groups held against one held, the joined group alone in it;
    and a join's cost per member of its group (the slope fitted over 1 to 64 members) against one
    event write into a pipe: medians over repetitions, min-max of them as the spread."""
    def held(groups):
        return f"{groups} group{'' if groups == 1 else 's'} held"

    rows = []
    scale = {what: figure for (kind, what), figure in figures.items() if kind == "groupscale"}
    counts = sorted({int(what.split("/")[1].split(":")[1]) for what in scale if what.startswith("join/")})
    for op in ["join", "exit"]:
        base = scale.get(f"{op}/groups:{counts[0]}/members:1") if counts else None
        for groups in counts[1:]:
            many = scale.get(f"{op}/groups:{groups}/members:1")
            if not (base and many):
                continue
            ratio = many[0] / base[0]
            rows.append(row(f"daemon {op} with {held(groups)} vs {counts[0]}", many[0], base[0],
                            round(ratio, 3), "<= 1.10", ratio <= 1.10, "us",
                            f"{groups} {spread_of(many)} / {counts[0]} {spread_of(base)}"))
    # The write as the daemon makes it, from a process with a second thread, is the goal's floor;
    # the same write from a process of one thread, cheaper by the file references it skips, is shown.
    for key, floor, goal in [("event_write", "one event write", "<= 1.10"),
                             ("event_write_one_thread", "one event write by a single thread", None)]:
        write = scale.get(key)
        for groups in counts:
            slope = scale.get(f"join_slope/groups:{groups}")
            if not (slope and write):
                continue
            ratio = slope[0] / write[0]
            rows.append(row(f"daemon join, cost per member of the group ({held(groups)}) vs {floor}",
                            slope[0], write[0], round(ratio, 3), goal or "reported",
                            ratio <= 1.10 if goal else True, "us",
                            f"slope {spread_of(slope)} / write {spread_of(write)}"))
    return rows


def cv_spread(figure):
    """min-max and cv of a (median, min, max, cv %) figure."""
    return f"{figure[1]:.3g}-{figure[2]:.3g}, cv {figure[3]:.1f}%"


def floor_rows(figures):
    """cmdaemon against its floor (an epoll responder serving the daemon's bytes) and against a
    baseline cmdaemon when one ran beside it: per request on one CPU, and requests a second under 1
    to 1000 clients. Each ratio is the median of the repetitions' ratios, their min-max and cv the
    spread; the figure and baseline columns are the servers' medians."""
    rows = []
    daemon, floor = figures.get(("perrequest", "cmdaemon")), figures.get(("perrequest", "floor"))
    ratio = figures.get(("perrequestratio", "cmdaemon_vs_floor"))
    if daemon and floor and ratio:
        rows.append(row("daemon per request, one client, one CPU (cmdaemon / floor)", round(daemon[0], 2),
                        round(floor[0], 2), round(ratio[0], 3), "<= 1.05", ratio[0] <= 1.05, "us",
                        f"ratio {cv_spread(ratio)}; cmdaemon cv {daemon[3]:.1f}% / floor cv {floor[3]:.1f}%"))
    baseline, ratio = figures.get(("perrequest", "baseline")), figures.get(("perrequestratio", "cmdaemon_vs_baseline"))
    if daemon and baseline and ratio:
        rows.append(row("daemon per request, one client, one CPU (cmdaemon / baseline cmdaemon)",
                        round(daemon[0], 2), round(baseline[0], 2), round(ratio[0], 3), "reported", True, "us",
                        f"ratio {cv_spread(ratio)}; baseline cv {baseline[3]:.1f}%"))
    for clients in sorted({at[1] for kind, at in figures if kind == "throughput" and at[0] == "cmdaemon"}):
        daemon, floor = figures.get(("throughput", ("cmdaemon", clients))), figures.get(("throughput", ("floor", clients)))
        ratio = figures.get(("throughputratio", ("floor_vs_cmdaemon", clients)))
        if daemon and floor and ratio:
            rows.append(row(f"daemon {clients} clients, requests/s (floor / cmdaemon)", round(daemon[0]),
                            round(floor[0]), round(ratio[0], 3), "reported", True, "req/s",
                            f"ratio {cv_spread(ratio)}; cmdaemon cv {daemon[3]:.1f}% / floor cv {floor[3]:.1f}%"))
            rows.append(row(f"daemon {clients} clients, p50 / p99 (cmdaemon, floor)",
                            f"{daemon[4]:.1f} / {daemon[5]:.1f}", f"{floor[4]:.1f} / {floor[5]:.1f}",
                            round(daemon[4] / floor[4], 3), "reported", True, "us", "medians of the runs'"))
        baseline = figures.get(("throughput", ("baseline", clients)))
        ratio = figures.get(("throughputratio", ("cmdaemon_vs_baseline", clients)))
        if daemon and baseline and ratio:
            goal = ratio[0] >= 1.10 if clients >= 10 else True
            rows.append(row(f"daemon {clients} clients, requests/s (cmdaemon / baseline cmdaemon)",
                            round(daemon[0]), round(baseline[0]), round(ratio[0], 3),
                            ">= 1.10" if clients >= 10 else "reported", goal, "req/s",
                            f"ratio {cv_spread(ratio)}; baseline cv {baseline[3]:.1f}%"))
    return rows


def daemon_rows(figures):
    rows = floor_rows(figures)
    fanout = sorted(n for kind, n in figures if kind == "fanout")
    for members in fanout:
        median, low, high = figures[("fanout", members)]
        first = figures[("fanout", fanout[0])][0]
        rows.append(row(f"fan-out: join to last of {members} member processes reading", median, first,
                        round(median / first, 3), f"reported (vs {fanout[0]} members)", True, "us",
                        f"min {low:g} max {high:g}"))
    for key, label in [("membership_bytes", "daemon memory per primary membership"),
                       ("idle_client_bytes", "daemon memory per idle client")]:
        if ("memory", key) in figures:
            rows.append(row(label, figures[("memory", key)], "", "", "reported", True, "bytes"))
    return rows


def load_keyed(path, prefix):
    """Lines "PREFIX/A/B median low high": (A, B) -> the three values."""
    figures = {}
    if not path:
        return figures
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 4 and parts[0].startswith(prefix + "/"):
                _, first, second = parts[0].split("/")
                figures[(first, second)] = tuple(float(v) for v in parts[1:])
    return figures


def load_corosync(path):
    """corosync_bench's lines: (operation, side) -> (median, min, max us) of the repetitions' medians."""
    return load_keyed(path, "Corosync")


def load_steps(path):
    """corosync_bench's "Steps/OPERATION/STEP median p10 p90" lines: (operation, step) -> values."""
    return load_keyed(path, "Steps")


# The corosync backend's joins against what corosync itself needs for them, in one run, call by call.
BACKEND_GOALS = [
    ("KnownJoin", "ratio", "join of a group the daemon is in: CMGroupJoin vs cpg_mcast_joined to own delivery "
     "+ one exchange (CMGroupGetList)", ["mcast", "query"], "<= 1.20"),
    ("KnownJoin", "ratio2", "join of a group the daemon is in: CMGroupJoin vs cpg_mcast_joined to own delivery "
     "+ two exchanges (the join's, and the group information of its wait for the first event)",
     ["mcast", "query", "query"], "reported"),
    ("NewJoin", "ratio", "first join of a new group: CMGroupJoin vs cpg_join + confchg", ["corosync"], "<= 1.20"),
]


def backend_rows(figures, prefix, suffix=""):
    """The corosync backend's goals: the ratio is the median of the repetitions' own ratios."""
    rows = []
    for operation, ratio_name, label, floor, goal in BACKEND_GOALS:
        lib = figures.get((operation + suffix, "library"))
        ratio = figures.get((operation + suffix, ratio_name))
        parts = [figures.get((operation + suffix, side)) for side in floor]
        if not (lib and ratio and all(parts)):
            continue
        met = ratio[0] <= 1.2 if goal.startswith("<=") else True
        floor_text = " + ".join(f"{side} {part[0]:g}" for side, part in zip(floor, parts))
        rows.append(row(f"{prefix}{label}", lib[0], round(sum(p[0] for p in parts), 3), round(ratio[0], 3),
                        goal, met, "us", f"ratio {ratio[1]:.3f}-{ratio[2]:.3f} over repetitions; {floor_text}"))
    return rows


def steps_rows(steps, figures, prefix, suffix="", floor_suffix=None):
    """Where a join's time goes in the daemon: microseconds from its request to each step,
    and the request to the grant against corosync's own floor for the same work."""
    rows = []
    for operation, floor_side, floor_name in [("KnownJoin", "mcast", "cpg_mcast_joined to own delivery"),
                                              ("NewJoin", "corosync", "cpg_join + confchg")]:
        granted = steps.get((operation + suffix, "granted"))
        if not granted:
            continue
        each = ", ".join(f"{step} {steps[(operation + suffix, step)][0]:g}"
                         for step in ("sent", "delivered", "applied", "granted")
                         if (operation + suffix, step) in steps)
        floor = figures.get((operation + (suffix if floor_suffix is None else floor_suffix), floor_side))
        kind = "known group" if operation == "KnownJoin" else "new group"
        rows.append(row(f"{prefix}daemon's part of a join ({kind}): request to grant vs {floor_name}",
                        granted[0], floor[0] if floor else "", round(granted[0] / floor[0], 3) if floor else "",
                        "reported", True, "us", f"{each}; granted p10-p90 {granted[1]:g}-{granted[2]:g}"))
    return rows


def corosync_rows(figures, placement):
    rows = []
    for operation, label in [("Join", "join to own membership: CMGroupJoin vs cpg_join + confchg"),
                             ("Membership", "membership query: CMGroupGetList vs cpg_membership_get")]:
        label = f"{label} ({placement})"
        lib, engine = figures.get((operation, "library")), figures.get((operation, "corosync"))
        if not (lib and engine):
            continue
        ratio = engine[0] / lib[0]
        rows.append(row(label, lib[0], engine[0], round(ratio, 3), "> 1 (corosync / library)", ratio > 1, "us",
                        f"lib {lib[1]:g}-{lib[2]:g} / corosync {engine[1]:g}-{engine[2]:g}"))
    return rows + backend_rows(figures, f"corosync backend ({placement}): ")


def load_syscalls(path):
    """bench/syscalls.py's lines: system call -> count per request; "all system calls" is the sum."""
    counts = {}
    if not path:
        return counts
    with open(path) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) >= 2:
                counts[parts[0]] = float(parts[1])
    return counts


def syscall_rows(counts):
    """Against the protocol's least: a wake-up, one read of the request, one write of the answer."""
    if "all system calls" not in counts:
        return []
    total = counts["all system calls"]
    each = ", ".join(f"{name} {n:g}" for name, n in counts.items() if name != "all system calls" and n > 0)
    return [row("cmdaemon system calls per group information request", total, 3, round(total / 3, 3),
                "reported (wait, read, write)", True, "calls", each)]


def load_cluster(path):
    """tests/cluster/measure's table: (figure, n, median, p99 or max) per line."""
    figures = []
    if not path:
        return figures
    with open(path) as f:
        for line in f:
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if len(cells) == 4 and cells[1].isdigit():
                figures.append((cells[0], int(cells[1]), float(cells[2]), float(cells[3])))
    return figures


def cluster_rows(figures, token_ms):
    """The three-node corosync cluster's figures: reported, each with the token timeout it ran with."""
    rows = []
    for label, count, median, tail in figures:
        name, _, notes = label.partition(" (")
        # The unit has a column of its own; the token timeout is named once, on every row.
        kept = [n for n in notes.rstrip(")").split(", ") if n and n != "ms" and not n.startswith("token")]
        notes = ", ".join(kept + [f"token {token_ms} ms"])
        # measure gives the p99 of the joins, and the greatest of its few kills.
        tail_name = "max" if "killed" in name else "p99"
        rows.append(row(f"cluster: {name} ({notes})", median, "", "", "reported", True, "ms",
                        f"n {count}, {tail_name} {tail:g}"))
    return rows


def load_cluster_scale(path):
    """tests/cluster/scale's rows (--rows), already in the table's columns."""
    if not path:
        return []
    with open(path) as f:
        return json.load(f)


def format_cell(value):
    if isinstance(value, bool):
        return "yes" if value else "NO"
    if isinstance(value, float):
        return f"{value:g}"
    return str(value)


COLUMNS = ["benchmark", "figure", "baseline", "ratio", "goal", "met", "unit", "spread"]


def print_table(rows, out):
    cells = [[format_cell(r[c]) for c in COLUMNS] for r in rows]
    widths = [max([len(c)] + [len(line[i]) for line in cells]) for i, c in enumerate(COLUMNS)]
    print("  ".join(c.ljust(w) for c, w in zip(COLUMNS, widths)), file=out)
    print("  ".join("-" * w for w in widths), file=out)
    for line in cells:
        print("  ".join(c.ljust(w) for c, w in zip(line, widths)), file=out)


def markdown(rows, columns=COLUMNS):
    lines = ["| " + " | ".join(columns) + " |", "|" + "---|" * len(columns)]
    lines += ["| " + " | ".join(format_cell(r[c]) for c in columns) + " |" for r in rows]
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("gbench", nargs="*", help="Google Benchmark JSON outputs")
    parser.add_argument("--x86", help="the 32-bit timing harness's output")
    parser.add_argument("--daemon", help="daemon_bench's output")
    parser.add_argument("--corosync", help="corosync_bench's output")
    parser.add_argument("--corosync-pinned", help="corosync_bench's output, every process on one CPU")
    parser.add_argument("--corosync-steps", help="corosync_bench --backend corosync --steps's output")
    parser.add_argument("--syscalls", help="bench/syscalls.py's output")
    parser.add_argument("--cluster", help="tests/cluster/measure's table (three corosync nodes)")
    parser.add_argument("--cluster-token", default="1000", help="the corosync token timeout it ran with, in ms")
    parser.add_argument("--cluster-corosync", help="tests/cluster/measure --bench-out's lines (node 3)")
    parser.add_argument("--cluster-scale", help="tests/cluster/scale's rows (groups held against none)")
    parser.add_argument("--extra", help="JSON list of further rows (daemon, corosync)")
    parser.add_argument("--out", help="write the table as JSON here")
    parser.add_argument("--markdown", help="write the table as Markdown here")
    args = parser.parse_args()
    runs, context = load_gbench(args.gbench)
    timing = load_timing(args.x86)
    rows = call_rows(runs, timing) + thread_rows(runs) + wakeup_rows(runs) + memory_rows(runs, timing)
    daemon = load_daemon(args.daemon)
    rows += daemon_rows(daemon) + log_and_fairness_rows(daemon) + group_scale_rows(daemon)
    rows += syscall_rows(load_syscalls(args.syscalls))
    rows += corosync_rows(load_corosync(args.corosync), "any CPU")
    rows += corosync_rows(load_corosync(args.corosync_pinned), "one CPU")
    steps = load_corosync(args.corosync_steps)
    rows += steps_rows(load_steps(args.corosync_steps), steps, "corosync backend (any CPU, debug log): ")
    rows += cluster_rows(load_cluster(args.cluster), args.cluster_token)
    cluster = load_corosync(args.cluster_corosync)
    cluster_steps = load_steps(args.cluster_corosync)
    for suffix, pace in [("-busy", "calls back to back"), ("-idle", "calls 100 ms apart")]:
        prefix = f"cluster, node 3 ({pace}, token {args.cluster_token} ms): "
        rows += backend_rows(cluster, prefix, suffix)
        rows += steps_rows(cluster_steps, cluster, prefix + "debug log: ", suffix, suffix + "-debug")
    rows += load_cluster_scale(args.cluster_scale)
    if args.extra:
        with open(args.extra) as f:
            rows += json.load(f)
    print_table(rows, sys.stdout)
    if args.out:
        with open(args.out, "w") as f:
            json.dump({"context": context, "rows": rows}, f, indent=1)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(markdown(rows))
    return 0


if __name__ == "__main__":
    sys.exit(main())
