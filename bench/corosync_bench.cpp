/*
 * The library and cmdaemon against the engine users would pick instead:
 * Corosync's closed process groups, on a single-node corosync of its own.
 * Two operations, measured in one run and interleaved repetition by
 * repetition so that both see the same machine:
 *   Join        a process joins a group and sees a membership listing itself:
 *               cpg_join to the confchg callback that lists this process,
 *               against CMGroupJoin, which returns with the first event.
 *   Membership  one process asks for the members of a group it belongs to:
 *               cpg_membership_get against CMGroupGetList (one group
 *               information exchange with the daemon).
 * Neither side pays for connecting inside the timed call: the library's
 * context stays open, and each CPG join is made on a handle opened untimed.
 *
 *   corosync_bench CMDAEMON COROSYNC REPETITIONS ITERATIONS
 * prints one line per operation and side, in microseconds, the median of the
 * repetitions' medians and the least and greatest of them:
 *   Corosync/OPERATION/SIDE  median_us  min_us  max_us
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

void WriteCorosyncConf(const std::string &path)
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

/* Runs the program in the foreground of a child that dies with this process. */
pid_t Spawn(const std::vector<std::string> &argv)
{
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (!freopen("/dev/null", "w", stderr))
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

bool Exited(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == pid; }

/*
 * The CPG side. A CPG handle belongs to one group at most: one handle holds
 * the query group, the other joins. A handle that has left stays unable to
 * join again (cpg_join answers CS_ERR_EXIST), so every join is made on a
 * fresh handle and undone by finalizing it, both untimed. The confchg
 * callback records, for the handle's group, whether its latest membership
 * lists this process.
 */
struct Cpg {
    const char *group;
    cpg_handle_t handle = 0;
    int fd = -1;
    bool listed = false;
    bool changed = false;
};

Cpg cpgQuery{kQueryGroup};
Cpg cpgJoin{kJoinGroup};
unsigned int localNodeId = 0;

void OnConfchg(cpg_handle_t handle, const cpg_name *group, const cpg_address *members, size_t memberCount,
               const cpg_address *, size_t, const cpg_address *, size_t)
{
    Cpg &cpg = handle == cpgQuery.handle ? cpgQuery : cpgJoin;
    if (std::string(group->value, group->length) != cpg.group)
        return;
    cpg.changed = true;
    cpg.listed = std::any_of(members, members + memberCount, [](const cpg_address &m) {
        return m.nodeid == localNodeId && m.pid == static_cast<uint32_t>(getpid());
    });
}

cpg_model_v1_data_t cpgModel = {CPG_MODEL_V1, nullptr, OnConfchg, nullptr, 0};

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

/* Dispatches callbacks until the group's membership lists this process (or no longer does). */
void AwaitListed(Cpg &cpg, bool listed)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(100 * kWaitTenths);
    while (!(cpg.changed && cpg.listed == listed)) {
        if (Clock::now() >= deadline)
            Fail(std::string("no confchg for ") + cpg.group + " within ten seconds");
        pollfd pfd = {cpg.fd, POLLIN, 0};
        if (poll(&pfd, 1, 100) < 0)
            Fail("poll of the CPG descriptor");
        if ((pfd.revents & POLLIN) && cpg_dispatch(cpg.handle, CS_DISPATCH_ALL) != CS_OK)
            Fail("cpg_dispatch");
    }
}

/* The join's undo: leaves by finalizing the handle, and opens the next join's. */
void CpgRenew(Cpg &cpg, pid_t corosync)
{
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

void LibraryJoin(const char *group, void *handle)
{
    CMMEMBERNUM member = 0;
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

/* An operation on one side: the timed call, and the untimed one that undoes it. */
struct Side {
    const char *name;
    std::function<void()> timed;
    std::function<void()> undo;
    std::vector<double> medians; /* one per repetition, microseconds */
};

struct Operation {
    const char *name;
    std::vector<Side> sides;
};

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void Repeat(Side &side, int iterations)
{
    std::vector<double> times;
    for (int i = 0; i < iterations; i++) {
        auto start = Clock::now();
        side.timed();
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (side.undo)
            side.undo();
    }
    side.medians.push_back(Median(times));
}

void Report(const Operation &operation)
{
    for (const Side &side : operation.sides) {
        auto [low, high] = std::minmax_element(side.medians.begin(), side.medians.end());
        std::printf("Corosync/%s/%s\t%.2f\t%.2f\t%.2f\n", operation.name, side.name, Median(side.medians), *low,
                    *high);
    }
    std::fflush(stdout);
}

void Measure(int repetitions, int iterations, pid_t corosync)
{
    std::vector<Operation> operations = {
        {"Join",
         {{"corosync", [] { CpgJoin(cpgJoin); }, [corosync] { CpgRenew(cpgJoin, corosync); }, {}},
          {"library", [] { LibraryJoin(kJoinGroup, joinMembership); }, [] { LibraryExit(joinMembership); }, {}}}},
        {"Membership", {{"corosync", CpgMembership, nullptr, {}}, {"library", LibraryMembership, nullptr, {}}}},
    };
    /* One untimed round first: the engines' first join of a group sets up what later ones reuse. */
    for (auto &operation : operations)
        for (auto &side : operation.sides) {
            Repeat(side, 1);
            side.medians.clear();
        }
    for (int r = 0; r < repetitions; r++)
        for (auto &operation : operations)
            for (size_t s = 0; s < operation.sides.size(); s++)
                Repeat(operation.sides[(s + static_cast<size_t>(r)) % operation.sides.size()], iterations);
    for (const auto &operation : operations)
        Report(operation);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: corosync_bench CMDAEMON COROSYNC REPETITIONS ITERATIONS\n");
        return 2;
    }
    int repetitions = std::max(1, std::atoi(argv[3]));
    int iterations = std::max(1, std::atoi(argv[4]));

    mkdir(kCorosyncDir, 0700);
    mkdir((std::string(kCorosyncDir) + "/state").c_str(), 0700);
    std::string conf = std::string(kCorosyncDir) + "/corosync.conf";
    WriteCorosyncConf(conf);
    pid_t corosync = Spawn({argv[2], "-f", "-c", conf});
    ConnectCpg(cpgQuery, corosync);
    ConnectCpg(cpgJoin, corosync);

    unlink(bench::kSocketPath);
    pid_t daemon = Spawn({argv[1]});
    bool listening = false;
    for (int i = 0; i < 10 * kWaitTenths && !listening && !Exited(daemon); i++) {
        listening = bench::SocketListens();
        if (!listening)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!listening)
        Fail("cmdaemon does not listen");
    LibraryCheck(CMInitContext(&error, context, nullptr, nullptr, nullptr, 0) == 1, "CMInitContext");

    /* Both query groups hold this one process. */
    CpgJoin(cpgQuery);
    LibraryJoin(kQueryGroup, queryMembership);
    Measure(repetitions, iterations, corosync);

    LibraryExit(queryMembership);
    CMDeleteContext(&error, context, nullptr, 0);
    CpgLeave(cpgQuery);
    cpg_finalize(cpgJoin.handle);
    cpg_finalize(cpgQuery.handle);
    Stop(daemon);
    Stop(corosync);
    return 0;
}
