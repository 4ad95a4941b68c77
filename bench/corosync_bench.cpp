/*
 * The library and cmdaemon against the engine users would pick instead:
 * Corosync's closed process groups, on a single-node corosync of its own.
 * Every operation's sides are measured in one run and alternate call by
 * call (ABAB, the order rotating), so that all see the same machine.
 *
 * With the simulated cluster (the default):
 *   Join        a process joins a group and sees a membership listing itself:
 *               cpg_join to the confchg callback that lists this process,
 *               against CMGroupJoin, which returns with the first event.
 *   Membership  one process asks for the members of a group it belongs to:
 *               cpg_membership_get against CMGroupGetList (one group
 *               information exchange with the daemon).
 * With --backend corosync, cmdaemon serves from the same corosync:
 *   KnownJoin   CMGroupJoin of a group the daemon already holds a member of,
 *               against what it cannot do without: one cpg_mcast_joined to
 *               its own delivery ("mcast") plus one exchange with the daemon
 *               (CMGroupGetList, "query"); its "ratio" line is per repetition.
 *   NewJoin     CMGroupJoin of a group no one has used, against cpg_join to
 *               the confchg that lists this process.
 * With --attach, the same two against the corosync and cmdaemon (--backend
 * corosync) already running where it runs, for instance a node of the test
 * cluster. With --steps LOG, the daemon logs at debug level (the bench starts
 * it so; attached, LOG is the running daemon's log) and each join's steps in
 * the daemon are summed up from the log: sent, delivered, applied, granted.
 * --normal-priority starts corosync at normal priority (sched_rr: no), for
 * runs where every process shares one CPU. --gap MS pauses before every timed
 * call: corosync's ring is then idle when a call starts, as between the
 * joins of hosts that join now and then, rather than busy with the calls
 * before.
 * Neither side pays for connecting inside the timed call: the library's
 * context stays open, and each CPG join is made on a handle opened untimed.
 *
 *   corosync_bench CMDAEMON COROSYNC REPETITIONS ITERATIONS [--backend corosync]
 *                  [--normal-priority] [--steps] [--gap MS]
 *   corosync_bench --attach REPETITIONS ITERATIONS [--steps LOG] [--gap MS]
 * prints one line per operation and side, in microseconds, the median of the
 * repetitions' medians and the least and greatest of them:
 *   Corosync/OPERATION/SIDE  median_us  min_us  max_us
 * and, with --steps, one line per kind of join and step, microseconds after
 * the daemon took the request (median, 10th and 90th percentile):
 *   Steps/OPERATION/STEP  median_us  p10_us  p90_us
 *
 * Run it as root (of the machine, or of a user namespace, where corosync
 * cannot take its real-time priority) in private network and mount
 * namespaces, with the loopback interface up and private /tmp, /run and
 * /dev/shm: corosync binds 127.0.0.1 there, keeps its state, log and
 * configuration under /tmp, and its IPC (abstract sockets, shared-memory
 * rings) stays inside the namespaces.
 */
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <corosync/cpg.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmapi.h"
#include "vezor.h"
#include "wire.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *kCorosyncDir = "/tmp/corosync-bench";
constexpr const char *kJoinGroup = "bench-join";
constexpr const char *kQueryGroup = "bench-query";
/* The library's groups that no one has used: this prefix, the bench's pid and a count. */
constexpr const char *kNewGroupPrefix = "bench-new";
constexpr int kWaitTenths = 100; /* every start and every callback: ten seconds at most */

std::vector<pid_t> started; /* corosync and cmdaemon, stopped on every way out */

void Stop(pid_t pid);

[[noreturn]] void Fail(const std::string &what)
{
    std::fprintf(stderr, "corosync_bench: %s\n", what.c_str());
    for (auto pid = started.rbegin(); pid != started.rend(); ++pid)
        Stop(*pid);
    std::exit(1);
}

/*
 * At normal priority corosync shares a CPU with its clients as they share it
 * with each other; at its default real-time priority it would take the CPU
 * from them whenever it has work, which no deployment with a CPU to spare sees.
 */
void WriteCorosyncConf(const std::string &path, bool normalPriority)
{
    std::ofstream conf(path);
    conf << "totem {\n"
            "    version: 2\n"
            "    cluster_name: cmbench\n"
            "    transport: knet\n"
            "    crypto_cipher: none\n"
            "    crypto_hash: none\n"
            "    interface {\n"
            "        linknumber: 0\n"
            "        bindnetaddr: 127.0.0.1\n"
            "    }\n"
            "}\n"
            "system {\n"
            "    state_dir: " << kCorosyncDir << "/state\n"
         << (normalPriority ? "    sched_rr: no\n    priority: 0\n" : "") <<
            "}\n"
            "logging {\n"
            "    to_stderr: no\n"
            "    to_syslog: no\n"
            "    to_logfile: yes\n"
            "    logfile: " << kCorosyncDir << "/corosync.log\n"
            "}\n"
            "quorum {\n"
            "    provider: corosync_votequorum\n"
            "}\n"
            "nodelist {\n"
            "    node {\n"
            "        name: bench\n"
            "        nodeid: 1\n"
            "        ring0_addr: 127.0.0.1\n"
            "    }\n"
            "}\n";
    if (!conf)
        Fail("cannot write " + path);
}

/* Runs the program in the foreground of a child that dies with this process; stderr to `log`. */
pid_t Spawn(const std::vector<std::string> &argv, const std::string &log = "/dev/null")
{
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (!freopen(log.c_str(), "w", stderr))
            _exit(127);
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    if (pid < 0)
        Fail("fork");
    started.push_back(pid);
    return pid;
}

/* SIGTERM, then SIGKILL if it has not gone within ten seconds. */
void Stop(pid_t pid)
{
    started.erase(std::remove(started.begin(), started.end(), pid), started.end());
    kill(pid, SIGTERM);
    for (int i = 0; i < kWaitTenths; i++) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

/* Not started by this bench (attached): never "exited". */
bool Exited(pid_t pid) { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == pid; }

/*
 * The CPG side. A CPG handle belongs to one group at most: one handle holds
 * the query group, the other joins. A handle that has left stays unable to
 * join again (cpg_join answers CS_ERR_EXIST), so every join is made on a
 * fresh handle and undone by finalizing it, both untimed. The confchg
 * callback records, for the handle's group, whether its latest membership
 * lists this process; the deliver callback, whether this process's own
 * message came back.
 */
struct Cpg {
    const char *group;
    cpg_handle_t handle = 0;
    int fd = -1;
    bool listed = false;
    bool changed = false;
    bool delivered = false;
};

Cpg cpgQuery{kQueryGroup};
Cpg cpgJoin{kJoinGroup};
unsigned int localNodeId = 0;

Cpg &CpgOf(cpg_handle_t handle) { return handle == cpgQuery.handle ? cpgQuery : cpgJoin; }

void OnConfchg(cpg_handle_t handle, const cpg_name *group, const cpg_address *members, size_t memberCount,
               const cpg_address *, size_t, const cpg_address *, size_t)
{
    Cpg &cpg = CpgOf(handle);
    if (std::string(group->value, group->length) != cpg.group)
        return;
    cpg.changed = true;
    cpg.listed = std::any_of(members, members + memberCount, [](const cpg_address &m) {
        return m.nodeid == localNodeId && m.pid == static_cast<uint32_t>(getpid());
    });
}

void OnDeliver(cpg_handle_t handle, const cpg_name *, uint32_t nodeid, uint32_t pid, void *, size_t)
{
    if (nodeid == localNodeId && pid == static_cast<uint32_t>(getpid()))
        CpgOf(handle).delivered = true;
}

cpg_model_v1_data_t cpgModel = {CPG_MODEL_V1, OnDeliver, OnConfchg, nullptr, 0};

cpg_name CpgName(const char *group)
{
    cpg_name name = {};
    name.length = static_cast<uint32_t>(std::strlen(group));
    std::memcpy(name.value, group, name.length);
    return name;
}

/* Corosync answers only once it provides service: try, every tenth of a second, for ten seconds. */
void ConnectCpg(Cpg &cpg, pid_t corosync)
{
    cpg.changed = cpg.listed = false;
    for (int i = 0; i < kWaitTenths; i++) {
        if (Exited(corosync))
            Fail(std::string("corosync exited at start; see ") + kCorosyncDir + "/corosync.log");
        if (cpg_model_initialize(&cpg.handle, CPG_MODEL_V1, reinterpret_cast<cpg_model_data_t *>(&cpgModel),
                                 nullptr) == CS_OK &&
            cpg_fd_get(cpg.handle, &cpg.fd) == CS_OK && cpg_local_get(cpg.handle, &localNodeId) == CS_OK)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    Fail("corosync's CPG service did not answer within ten seconds");
}

/* Dispatches callbacks until `done` holds, ten seconds at most. */
void Dispatch(Cpg &cpg, const std::function<bool()> &done, const char *what)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(100 * kWaitTenths);
    while (!done()) {
        if (Clock::now() >= deadline)
            Fail(std::string("no ") + what + " for " + cpg.group + " within ten seconds");
        pollfd pfd = {cpg.fd, POLLIN, 0};
        if (poll(&pfd, 1, 100) < 0)
            Fail("poll of the CPG descriptor");
        if ((pfd.revents & POLLIN) && cpg_dispatch(cpg.handle, CS_DISPATCH_ALL) != CS_OK)
            Fail("cpg_dispatch");
    }
}

/* Dispatches callbacks until the group's membership lists this process (or no longer does). */
void AwaitListed(Cpg &cpg, bool listed)
{
    Dispatch(cpg, [&cpg, listed] { return cpg.changed && cpg.listed == listed; }, "confchg");
}

void CpgLeave(Cpg &cpg);

/*
 * The join's undo: leaves, awaiting the confchg, so that the leave's own
 * message is not still on its way when the next timed call sends one; then
 * finalizes the handle and opens the next join's.
 */
void CpgRenew(Cpg &cpg, pid_t corosync)
{
    CpgLeave(cpg);
    if (cpg_finalize(cpg.handle) != CS_OK)
        Fail("cpg_finalize");
    ConnectCpg(cpg, corosync);
}

/* cpg_join answers CS_ERR_TRY_AGAIN while the engine synchronises: bounded retries. */
void CpgJoin(Cpg &cpg)
{
    cpg_name name = CpgName(cpg.group);
    cpg.changed = false;
    for (int i = 0; i < 1000; i++) {
        cs_error_t result = cpg_join(cpg.handle, &name);
        if (result == CS_OK)
            return AwaitListed(cpg, true);
        if (result != CS_ERR_TRY_AGAIN)
            Fail(std::string("cpg_join of ") + cpg.group + ": error " + std::to_string(result));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Fail("cpg_join kept answering try-again");
}

void CpgLeave(Cpg &cpg)
{
    cpg_name name = CpgName(cpg.group);
    cpg.changed = false;
    if (cpg_leave(cpg.handle, &name) != CS_OK)
        Fail("cpg_leave");
    AwaitListed(cpg, false);
}

void CpgMembership()
{
    cpg_name name = CpgName(kQueryGroup);
    cpg_address members[CPG_MEMBERS_MAX];
    int count = CPG_MEMBERS_MAX;
    if (cpg_membership_get(cpgQuery.handle, &name, members, &count) != CS_OK || count != 1)
        Fail("cpg_membership_get");
}

/*
 * One agreed multicast to the query group and its own delivery: what the
 * corosync backend's join costs at least. The message is the size of a join
 * between the daemons with a short group name and no member data.
 */
void CpgMcast()
{
    static unsigned char message[64];
    iovec part = {message, sizeof(message)};
    cpgQuery.delivered = false;
    for (int i = 0; i < 1000; i++) {
        cs_error_t result = cpg_mcast_joined(cpgQuery.handle, CPG_TYPE_AGREED, &part, 1);
        if (result == CS_OK)
            return Dispatch(cpgQuery, [] { return cpgQuery.delivered; }, "own delivery");
        if (result != CS_ERR_TRY_AGAIN)
            Fail("cpg_mcast_joined: error " + std::to_string(result));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Fail("cpg_mcast_joined kept answering try-again");
}

/* The library side: one context, a membership in the query group, one handle joined and left. */
alignas(IMPLCONTEXT) unsigned char context[sizeof(IMPLCONTEXT)];
alignas(IMPLGRPHANDLE) unsigned char queryMembership[sizeof(IMPLGRPHANDLE)];
alignas(IMPLGRPHANDLE) unsigned char joinMembership[sizeof(IMPLGRPHANDLE)];
VANTIKERR error;

void LibraryCheck(bool ok, const char *what)
{
    if (!ok)
        Fail(std::string(what) + " failed: " + reinterpret_cast<const char *>(error.OtherInfo));
}

/* The daemon gives the lowest number free for this one: the query group has a member already. */
constexpr CMMEMBERNUM kAnyMember = 0xFFFFFFFFu;

void LibraryJoin(const char *group, void *handle)
{
    CMMEMBERNUM member = kAnyMember;
    LibraryCheck(CMGroupJoin(&error, context, const_cast<char *>(group), &member, nullptr, 0, nullptr, 0, handle,
                             nullptr, 0) == 1,
                 "CMGroupJoin");
}

void LibraryExit(void *handle) { LibraryCheck(CMGroupExit(&error, handle, nullptr, 0) == 1, "CMGroupExit"); }

void LibraryMembership()
{
    CMGROUPMAP map;
    LibraryCheck(CMGroupGetList(&error, context, const_cast<char *>(kQueryGroup), &map, nullptr, 0) == 1,
                 "CMGroupGetList");
}

/* A group no one has used yet: a name made before the timed call, so that it costs nothing there. */
std::string newGroup;
int newGroups = 0;

void NameNewGroup()
{
    newGroup = std::string(kNewGroupPrefix) + "-" + std::to_string(getpid()) + "-" + std::to_string(newGroups++);
}

/* An operation on one side: the timed call, and the untimed one that undoes it. */
struct Side {
    const char *name;
    std::function<void()> timed;
    std::function<void()> undo;
    std::vector<double> times;   /* this repetition's, microseconds */
    std::vector<double> medians; /* one per repetition */
};

/* A side's median counted `times` towards what the library side could cost at least. */
struct Term {
    const char *side;
    int times;
};

/* The library side's median over a floor's, per repetition: "Corosync/OPERATION/NAME". */
struct Floor {
    const char *name;
    std::vector<Term> terms;
    std::vector<double> ratios;
};

struct Operation {
    const char *name;
    std::vector<Side> sides;
    std::vector<Floor> floors;
};

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double Percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    size_t at = static_cast<size_t>(p / 100 * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

/* A pause before every timed call, for a cluster that is idle between calls; none unless asked. */
std::chrono::milliseconds gap{0};

void TimeOnce(Side &side)
{
    if (gap.count() > 0)
        std::this_thread::sleep_for(gap);
    auto start = Clock::now();
    side.timed();
    side.times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (side.undo)
        side.undo();
}

const Side &SideNamed(const Operation &operation, const char *name)
{
    for (const Side &side : operation.sides)
        if (std::strcmp(side.name, name) == 0)
            return side;
    Fail(std::string("no side ") + name + " in " + operation.name);
}

/* Call by call, every side in turn, the first rotating: ABAB, BABA... */
void Repeat(Operation &operation, int iterations)
{
    size_t count = operation.sides.size();
    for (Side &side : operation.sides)
        side.times.clear();
    for (int i = 0; i < iterations; i++)
        for (size_t s = 0; s < count; s++)
            TimeOnce(operation.sides[(s + static_cast<size_t>(i)) % count]);
    for (Side &side : operation.sides)
        side.medians.push_back(Median(side.times));
    for (Floor &floor : operation.floors) {
        double least = 0;
        for (const Term &term : floor.terms)
            least += term.times * SideNamed(operation, term.side).medians.back();
        floor.ratios.push_back(SideNamed(operation, "library").medians.back() / least);
    }
}

void PrintLine(const std::string &name, const std::vector<double> &values)
{
    auto [low, high] = std::minmax_element(values.begin(), values.end());
    std::printf("%s\t%.3f\t%.3f\t%.3f\n", name.c_str(), Median(values), *low, *high);
}

void Report(const Operation &operation)
{
    for (const Side &side : operation.sides)
        PrintLine(std::string("Corosync/") + operation.name + "/" + side.name, side.medians);
    for (const Floor &floor : operation.floors)
        PrintLine(std::string("Corosync/") + operation.name + "/" + floor.name, floor.ratios);
    std::fflush(stdout);
}

void Measure(std::vector<Operation> &operations, int repetitions, int iterations)
{
    /* One untimed round first: the engines' first join of a group sets up what later ones reuse. */
    for (auto &operation : operations) {
        Repeat(operation, 1);
        for (Side &side : operation.sides)
            side.medians.clear();
        for (Floor &floor : operation.floors)
            floor.ratios.clear();
    }
    for (int r = 0; r < repetitions; r++)
        for (auto &operation : operations)
            Repeat(operation, iterations);
    for (const auto &operation : operations)
        Report(operation);
}

std::vector<Operation> SimulatedOperations(pid_t corosync)
{
    return {
        {"Join",
         {{"corosync", [] { CpgJoin(cpgJoin); }, [corosync] { CpgRenew(cpgJoin, corosync); }, {}, {}},
          {"library", [] { LibraryJoin(kJoinGroup, joinMembership); }, [] { LibraryExit(joinMembership); }, {}, {}}},
         {}},
        {"Membership",
         {{"corosync", CpgMembership, nullptr, {}, {}}, {"library", LibraryMembership, nullptr, {}, {}}},
         {}},
    };
}

/*
 * The corosync backend's joins: of the query group, which the daemon holds a
 * member of, and of a group no one has used; each left again untimed. A
 * join's floor ("ratio") is one agreed multicast and one exchange with the
 * daemon; the library's join makes two exchanges, the join's and the group
 * information request of its wait for the first event, hence "ratio2".
 */
std::vector<Operation> BackendOperations(pid_t corosync)
{
    return {
        {"KnownJoin",
         {{"library", [] { LibraryJoin(kQueryGroup, joinMembership); }, [] { LibraryExit(joinMembership); }, {}, {}},
          {"mcast", CpgMcast, nullptr, {}, {}},
          {"query", LibraryMembership, nullptr, {}, {}}},
         {{"ratio", {{"mcast", 1}, {"query", 1}}, {}}, {"ratio2", {{"mcast", 1}, {"query", 2}}, {}}}},
        {"NewJoin",
         {{"library", [] { LibraryJoin(newGroup.c_str(), joinMembership); },
           [] {
               LibraryExit(joinMembership);
               NameNewGroup();
           },
           {},
           {}},
          {"corosync", [] { CpgJoin(cpgJoin); }, [corosync] { CpgRenew(cpgJoin, corosync); }, {}, {}}},
         {{"ratio", {{"corosync", 1}}, {}}}},
    };
}

/*
 * The daemon's debug lines of its joins, from `offset` of its log on: for
 * each kind of join (by its group) and step, the microseconds after the
 * request, as "Steps/KIND/STEP median p10 p90".
 */
void ReportSteps(const std::string &log, std::streamoff offset)
{
    std::ifstream in(log);
    if (!in)
        Fail("cannot read the daemon's log " + log);
    in.seekg(offset);
    const char *steps[] = {"sent", "delivered", "applied", "granted"};
    std::vector<double> known[4], fresh[4];
    std::string line;
    while (std::getline(in, line)) {
        size_t group = line.find("sync: join of group \"");
        size_t after = line.find("after the request: ");
        if (group == std::string::npos || after == std::string::npos)
            continue;
        long long values[4];
        if (std::sscanf(line.c_str() + after, "after the request: sent %lld, delivered %lld, applied %lld, "
                                              "granted %lld",
                        &values[0], &values[1], &values[2], &values[3]) != 4)
            continue;
        bool isNew = line.compare(group + 21, std::strlen(kNewGroupPrefix), kNewGroupPrefix) == 0;
        for (int s = 0; s < 4; s++)
            (isNew ? fresh : known)[s].push_back(static_cast<double>(values[s]));
    }
    for (auto [kind, values] : {std::pair{"KnownJoin", known}, std::pair{"NewJoin", fresh}})
        for (int s = 0; s < 4; s++)
            if (!values[s].empty())
                std::printf("Steps/%s/%s\t%.1f\t%.1f\t%.1f\n", kind, steps[s], Median(values[s]),
                            Percentile(values[s], 10), Percentile(values[s], 90));
    std::fflush(stdout);
}

std::streamoff SizeOf(const std::string &path)
{
    std::ifstream in(path, std::ios::ate);
    return in ? static_cast<std::streamoff>(in.tellg()) : 0;
}

struct Options {
    bool attach = false;
    std::string daemon, corosync;
    int repetitions = 1, iterations = 1;
    bool backend = false;         /* cmdaemon --backend corosync rather than the simulated cluster */
    bool normalPriority = false;
    std::optional<std::string> steps; /* the daemon's log */
    std::chrono::milliseconds gap{0};
};

[[noreturn]] void Usage()
{
    std::fprintf(stderr, "usage: corosync_bench CMDAEMON COROSYNC REPETITIONS ITERATIONS [--backend corosync] "
                         "[--normal-priority] [--steps] [--gap MS]\n"
                         "       corosync_bench --attach REPETITIONS ITERATIONS [--steps LOG] [--gap MS]\n");
    std::exit(2);
}

Options ParseOptions(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    Options options;
    size_t at = 0;
    auto next = [&]() -> std::string {
        if (at >= args.size())
            Usage();
        return args[at++];
    };
    options.attach = !args.empty() && args[0] == "--attach";
    if (options.attach) {
        at = 1;
        options.backend = true;
    } else {
        options.daemon = next();
        options.corosync = next();
    }
    options.repetitions = std::max(1, std::atoi(next().c_str()));
    options.iterations = std::max(1, std::atoi(next().c_str()));
    while (at < args.size()) {
        std::string option = next();
        if (option == "--backend" && next() == "corosync" && !options.attach)
            options.backend = true;
        else if (option == "--normal-priority" && !options.attach)
            options.normalPriority = true;
        else if (option == "--gap")
            options.gap = std::chrono::milliseconds(std::max(0, std::atoi(next().c_str())));
        else if (option == "--steps")
            options.steps = options.attach ? next() : std::string(kCorosyncDir) + "/cmdaemon.log";
        else
            Usage();
    }
    return options;
}

/* Starts corosync and cmdaemon of this bench; returns corosync's pid. */
pid_t StartBoth(const Options &options)
{
    mkdir(kCorosyncDir, 0700);
    mkdir((std::string(kCorosyncDir) + "/state").c_str(), 0700);
    std::string conf = std::string(kCorosyncDir) + "/corosync.conf";
    WriteCorosyncConf(conf, options.normalPriority);
    pid_t corosync = Spawn({options.corosync, "-f", "-c", conf});
    ConnectCpg(cpgQuery, corosync);

    unlink(bench::kSocketPath);
    std::vector<std::string> daemon = {options.daemon};
    if (options.backend)
        daemon.insert(daemon.end(), {"--backend", "corosync"});
    if (options.steps)
        daemon.insert(daemon.end(), {"--log-level", "debug"});
    pid_t pid = Spawn(daemon, options.steps.value_or("/dev/null"));
    bool listening = false;
    for (int i = 0; i < 10 * kWaitTenths && !listening && !Exited(pid); i++) {
        listening = bench::SocketListens();
        if (!listening)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!listening)
        Fail("cmdaemon does not listen");
    return corosync;
}

/* The corosync backend grants no join before its first round and votequorum's word: ten seconds at most. */
void AwaitFirstJoin()
{
    for (int i = 0; i < 10 * kWaitTenths; i++) {
        CMMEMBERNUM member = kAnyMember;
        if (CMGroupJoin(&error, context, const_cast<char *>(kQueryGroup), &member, nullptr, 0, nullptr, 0,
                        queryMembership, nullptr, 0) == 1)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Fail(std::string("the daemon granted no join within ten seconds: ") +
         reinterpret_cast<const char *>(error.OtherInfo));
}

} // namespace

int main(int argc, char **argv)
{
    Options options = ParseOptions(argc, argv);
    gap = options.gap;
    pid_t corosync = 0;
    if (options.attach)
        ConnectCpg(cpgQuery, 0);
    else
        corosync = StartBoth(options);
    ConnectCpg(cpgJoin, corosync);
    LibraryCheck(CMInitContext(&error, context, nullptr, nullptr, nullptr, 0) == 1, "CMInitContext");
    std::streamoff logStart = options.steps ? SizeOf(*options.steps) : 0;

    /* Both query groups hold this one process. */
    CpgJoin(cpgQuery);
    AwaitFirstJoin();
    NameNewGroup();
    std::vector<Operation> operations =
        options.backend ? BackendOperations(corosync) : SimulatedOperations(corosync);
    Measure(operations, options.repetitions, options.iterations);
    if (options.steps)
        ReportSteps(*options.steps, logStart);

    LibraryExit(queryMembership);
    CMDeleteContext(&error, context, nullptr, 0);
    CpgLeave(cpgQuery);
    cpg_finalize(cpgJoin.handle);
    cpg_finalize(cpgQuery.handle);
    for (auto pid = started.rbegin(); pid != started.rend(); ++pid)
        Stop(*pid);
    return 0;
}
