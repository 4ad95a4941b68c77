/*
 * What the three-node cluster suites share: bringing the test cluster
 * (scripts/cluster) up and down around each case under one lock, running
 * programs inside a node's namespaces, watching groups through cmctl and
 * reading its JSON. Library node n is corosync node n+1. Every wait is
 * bounded; every process started is stopped by its pid, and the cluster goes
 * down at the end of each case.
 */
#ifndef CM_CLUSTER_SUPPORT_H
#define CM_CLUSTER_SUPPORT_H

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdint.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.h"

namespace cmcluster {

using cmtest::ChildProcess;
using cmtest::WaitUntil;
using Json = nlohmann::json;
using ULONG = uint32_t;
using Members = std::vector<ULONG>;
using namespace std::chrono_literals;

inline const std::string kClusterDir = "/var/lib/cmcluster";
inline const std::string kOutDir = CLUSTER_OUT_DIR;

/* The token timeout of the test cluster: corosync declares a node gone about this long after it fell silent. */
inline constexpr const char *kTokenMs = "2000";

/* Long enough for a membership change of corosync under load, with a wide margin. */
inline constexpr auto kClusterChange = 60s;

inline std::string Trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

inline std::string NodeFile(int node, const std::string &name)
{
    return Trimmed(cmtest::ReadFile(kClusterDir + "/node" + std::to_string(node) + "/" + name));
}

/* The pid scripts/cluster recorded for a program of node n ("corosync", "cmdaemon"). */
inline pid_t NodePid(int node, const std::string &program)
{
    return static_cast<pid_t>(std::stol(NodeFile(node, program + ".pid")));
}

/* One line sent on a connected socket, and the line that comes back. */
inline std::optional<std::string> AskOnSocket(int fd, const std::string &line)
{
    std::string request = line + "\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return std::nullopt;
    std::string answer;
    for (char c = 0; c != '\n';) {
        pollfd readable = {fd, POLLIN, 0};
        if (poll(&readable, 1, 10000) != 1 || read(fd, &c, 1) != 1)
            return std::nullopt;
        if (c != '\n')
            answer += c;
    }
    return answer;
}

/* A line of the daemon's admin socket on node n and its answer ("STATS" gives "OK clients=..."). */
inline std::optional<std::string> AdminAnswer(int node, const std::string &line)
{
    /* The socket lies in the node's private /tmp, which the holder's root shows from here. */
    std::string path = "/proc/" + NodeFile(node, "holder.pid") + "/root/tmp/.vantikcmsock.admin";
    sockaddr_un address = {};
    if (path.size() >= sizeof(address.sun_path))
        return std::nullopt;
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.c_str(), path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    std::optional<std::string> answer =
        connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0 ? AskOnSocket(fd, line)
                                                                                 : std::nullopt;
    close(fd);
    return answer;
}

/* The number after "key=" in an answer such as STATS's, or nothing. */
inline std::optional<long> FieldOf(const std::string &answer, const std::string &key)
{
    size_t at = (" " + answer).find(" " + key + "=");
    if (at == std::string::npos)
        return std::nullopt;
    return std::stol(answer.substr(at + key.size() + 1));
}

/* A process's resident set in KiB (VmRSS), or nothing once it has gone. */
inline std::optional<long> ResidentKib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return std::nullopt;
}

/* SIGCONT at every way out of a test: a stopped process ignores the SIGTERM of `down` until then. */
class ContinuedAtEnd {
public:
    explicit ContinuedAtEnd(pid_t pid) : pid_(pid) {}
    ContinuedAtEnd(const ContinuedAtEnd &) = delete;
    ContinuedAtEnd &operator=(const ContinuedAtEnd &) = delete;
    ~ContinuedAtEnd() { kill(pid_, SIGCONT); }

private:
    pid_t pid_;
};

/* Not a child of the test: started by scripts/cluster, reaped by init once it ends. */
inline bool HasEnded(pid_t pid)
{
    return kill(pid, 0) != 0 && errno == ESRCH;
}

inline bool Succeeds(const std::string &command)
{
    return system((command + " >/dev/null 2>&1").c_str()) == 0;
}

/* The program's path: the test's children are started without a search of PATH. */
inline std::string Which(const std::string &program)
{
    const char *path = getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (access((dir + "/" + program).c_str(), X_OK) == 0)
            return dir + "/" + program;
    for (const char *dir : {"/usr/sbin", "/sbin"})
        if (access((std::string(dir) + "/" + program).c_str(), X_OK) == 0)
            return std::string(dir) + "/" + program;
    return program;
}

/* Why this machine cannot hold the test cluster, or an empty text. */
inline std::string SkipReason()
{
    if (geteuid() != 0)
        return "the cluster tests need root (network namespaces, corosync, nftables)";
    for (const char *tool : {"corosync", "corosync-cmapctl", "nsenter", "unshare", "ip", "nft"})
        if (!Succeeds(std::string("command -v ") + tool))
            return std::string(tool) + " is not installed (scripts/packages lists it)";
    if (!Succeeds("unshare --net --mount true"))
        return "network and mount namespaces are not available here";
    /* Tried in a throwaway namespace, so that nothing is left behind here. */
    if (!Succeeds("unshare --net sh -c 'ip link add cmp0 type veth peer name cmp1 && "
                  "ip link add cmpb type bridge'"))
        return "veth pairs or bridges cannot be made here";
    if (!Succeeds("ip netns add cmtprobe && ip netns del cmtprobe"))
        return "named network namespaces (ip netns) cannot be made here";
    return {};
}

/* Runs a program to its end within `limit`; returns its exit code, -1 when it did not end. */
inline int RunToEnd(const std::vector<std::string> &argv, const std::string &name, std::string *out = nullptr,
        std::chrono::milliseconds limit = 120s)
{
    ChildProcess child(argv, kOutDir + "/" + name + ".out", kOutDir + "/" + name + ".err");
    std::optional<int> status = child.Wait(limit);
    if (out != nullptr)
        *out = child.Output() + child.Errors();
    if (!status) {
        child.Stop();
        return -1;
    }
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

inline int Script(const std::vector<std::string> &args, std::string *out = nullptr)
{
    std::vector<std::string> argv = {CLUSTER_SCRIPT};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunToEnd(argv, "cluster-" + args.front(), out);
}

/* argv run inside node n's network and mount namespaces; nsenter execs it, so its pid is the program's. */
inline std::vector<std::string> OnNode(int node, std::vector<std::string> argv)
{
    std::vector<std::string> full = {Which("nsenter"), "-t", NodeFile(node, "holder.pid"), "-n", "-m", "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

inline int RunOn(int node, const std::vector<std::string> &argv, std::string *out = nullptr)
{
    return RunToEnd(OnNode(node, argv), "node" + std::to_string(node) + "-run", out, 30s);
}

/* A `cmctl --json watch` on one node: one JSON line per event. */
class Watcher : public ChildProcess {
public:
    Watcher(int node, const std::string &name, const std::vector<std::string> &options)
        : ChildProcess(OnNode(node, Argv(options)), kOutDir + "/" + name + ".out",
                       kOutDir + "/" + name + ".err")
    {
    }

    std::vector<Json> Lines() const
    {
        std::vector<Json> lines;
        std::istringstream text(Output());
        for (std::string line; std::getline(text, line);) {
            Json parsed = Json::parse(line, nullptr, false);
            if (!parsed.is_discarded())
                lines.push_back(parsed);
        }
        return lines;
    }

    /*
     * The maps of the RECONFIGs after JOINED, in the order they came: the
     * group's order, where JOINED's map is read after the join.
     */
    std::vector<Members> Reconfigs() const
    {
        std::vector<Members> maps;
        for (const Json &line : Lines())
            if (line.value("event", "") == "RECONFIG" && line.contains("members"))
                maps.push_back(line["members"].get<Members>());
        return maps;
    }

    /* The member maps of JOINED and RECONFIG, in the order they came. */
    std::vector<Members> Maps() const
    {
        std::vector<Members> maps;
        for (const Json &line : Lines()) {
            std::string event = line.value("event", "");
            if ((event == "JOINED" || event == "RECONFIG") && line.contains("members"))
                maps.push_back(line["members"].get<Members>());
        }
        return maps;
    }

    bool Saw(const std::string &event, const std::optional<Members> &members) const
    {
        for (const Json &line : Lines())
            if (line.value("event", "") == event &&
                (!members || (line.contains("members") && line["members"].get<Members>() == *members)))
                return true;
        return false;
    }

    bool Sees(const std::string &event, std::optional<Members> members = std::nullopt,
              std::chrono::milliseconds limit = kClusterChange) const
    {
        return WaitUntil([&] { return Saw(event, members); }, limit);
    }

    /* Waits for a JOINED or RECONFIG with this map. */
    bool SeesMap(const Members &members, std::chrono::milliseconds limit = kClusterChange) const
    {
        return WaitUntil(
            [&] {
                std::vector<Members> maps = Maps();
                return std::find(maps.begin(), maps.end(), members) != maps.end();
            },
            limit);
    }

    /* Waits until the JOINED and RECONFIG maps are exactly these, in this order. */
    bool SeesMapsExactly(const std::vector<Members> &maps,
                         std::chrono::milliseconds limit = kClusterChange) const
    {
        return WaitUntil([&] { return Maps() == maps; }, limit);
    }

    std::optional<ULONG> Number() const
    {
        for (const Json &line : Lines())
            if (line.value("event", "") == "JOINED")
                return line.value("member", 0u);
        return std::nullopt;
    }

private:
    static std::vector<std::string> Argv(const std::vector<std::string> &options)
    {
        std::vector<std::string> argv = {CMCTL_PATH, "--json", "watch"};
        argv.insert(argv.end(), options.begin(), options.end());
        return argv;
    }
};

/* The members of a group as node n's daemon answers, or nothing when cmctl failed. */
inline std::optional<Members> GroupOn(int node, const std::string &group, Json *whole = nullptr)
{
    std::string out;
    if (RunToEnd(OnNode(node, {CMCTL_PATH, "--json", "group", group}), "group", &out, 30s) != 0)
        return std::nullopt;
    Json parsed = Json::parse(out, nullptr, false);
    if (parsed.is_discarded() || !parsed.contains("members"))
        return std::nullopt;
    Members members;
    for (const Json &member : parsed["members"])
        members.push_back(member["member"].get<ULONG>());
    if (whole != nullptr)
        *whole = parsed;
    return members;
}

inline bool GroupIsEverywhere(const std::string &group, const Members &members,
                       std::vector<int> nodes = {1, 2, 3})
{
    return WaitUntil(
        [&] {
            return std::all_of(nodes.begin(), nodes.end(),
                               [&](int node) { return GroupOn(node, group) == members; });
        },
        kClusterChange);
}

/* The library node numbers that node n's daemon reports up. */
inline std::optional<std::set<ULONG>> UpNodesOn(int node)
{
    std::string out;
    if (RunToEnd(OnNode(node, {CMCTL_PATH, "--json", "nodes"}), "nodes", &out, 30s) != 0)
        return std::nullopt;
    Json parsed = Json::parse(out, nullptr, false);
    if (parsed.is_discarded() || !parsed.contains("nodes"))
        return std::nullopt;
    std::set<ULONG> up;
    for (const Json &entry : parsed["nodes"])
        if (entry.value("state", "") == "up")
            up.insert(entry["node"].get<ULONG>());
    return up;
}

inline bool NodesSeeUp(std::vector<int> nodes, const std::set<ULONG> &up,
                std::chrono::milliseconds limit = kClusterChange)
{
    return WaitUntil(
        [&] {
            return std::all_of(nodes.begin(), nodes.end(),
                               [&](int node) { return UpNodesOn(node) == up; });
        },
        limit);
}

/* The map all three daemons agree on, once they do. */
inline std::optional<Members> AgreedMap(const std::string &group)
{
    std::optional<Members> agreed;
    WaitUntil(
        [&] {
            std::optional<Members> first = GroupOn(1, group);
            agreed = first && GroupOn(2, group) == first && GroupOn(3, group) == first
                         ? first
                         : std::nullopt;
            return agreed.has_value();
        },
        kClusterChange);
    return agreed;
}

/* "node 1: 0 2 5; node 2: ...", for a failure's message. */
inline std::string MapsOnNodes(const std::string &group)
{
    std::string text;
    for (int node = 1; node <= 3; node++) {
        text += "node " + std::to_string(node) + ":";
        std::optional<Members> members = GroupOn(node, group);
        if (!members)
            text += " (cmctl failed)";
        for (ULONG number : members.value_or(Members{}))
            text += " " + std::to_string(number);
        text += node < 3 ? "; " : "";
    }
    return text;
}

inline std::vector<ULONG> NumbersIn(const std::string &text)
{
    std::vector<ULONG> numbers;
    std::istringstream words(text);
    for (ULONG number = 0; words >> number;)
        numbers.push_back(number);
    return numbers;
}

/* The last line of a host's output that starts with `word`, without the word. */
inline std::optional<std::string> LastLine(const std::string &output, const std::string &word)
{
    std::optional<std::string> found;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(word, 0) == 0)
            found = line.substr(word.size());
    return found;
}

inline bool Printed(const ChildProcess &host, const std::string &line,
             std::chrono::milliseconds limit = kClusterChange)
{
    return WaitUntil([&] { return host.Output().find(line + "\n") != std::string::npos; }, limit);
}

/*
 * Only one run of the cluster tests at a time may own the cluster, whose
 * names are fixed: one run's `down` in the middle of another's `up` removes
 * the namespaces that `up` has just made.
 */
class ClusterLock {
public:
    bool Take(std::chrono::milliseconds limit)
    {
        fd_ = open((kClusterDir + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        return fd_ >= 0 && WaitUntil([&] { return flock(fd_, LOCK_EX | LOCK_NB) == 0; }, limit);
    }
    ~ClusterLock()
    {
        if (fd_ >= 0)
            close(fd_);
    }

private:
    int fd_ = -1;
};

/* Node n's network cut off with nftables in its namespace; Heal removes the cut. */
inline int CutOff(int node, std::string *out)
{
    std::string rules = kOutDir + "/cut.nft";
    {
        std::ofstream file(rules);
        file << "table inet cmcut {\n"
                "  chain in { type filter hook input priority 0; policy accept; iifname \"eth0\" drop; }\n"
                "  chain out { type filter hook output priority 0; policy accept; oifname \"eth0\" drop; }\n"
                "}\n";
    }
    return RunOn(node, {Which("nft"), "-f", rules}, out);
}

inline int Heal(int node, std::string *out)
{
    return RunOn(node, {Which("nft"), "delete", "table", "inet", "cmcut"}, out);
}

inline bool IsSuffix(const std::vector<Members> &tail, const std::vector<Members> &whole)
{
    return tail.size() <= whole.size() && std::equal(tail.rbegin(), tail.rend(), whole.rbegin());
}

/*
 * Once the churning hosts have stopped: all three daemons agree on the
 * group's map, and what the hosts still hold (ABORTs read) is that map, each
 * number held once.
 */
inline void ExpectOneMapOfDistinctNumbers(const std::string &group,
                                   const std::vector<ChildProcess *> &churners)
{
    std::optional<Members> agreed = AgreedMap(group);
    ASSERT_TRUE(agreed) << "the daemons never agreed on group \"" << group
                        << "\": " << MapsOnNodes(group);
    std::multiset<ULONG> held;
    for (ChildProcess *churner : churners) {
        churner->Signal(SIGUSR1);
        ASSERT_TRUE(WaitUntil([&] { return LastLine(churner->Output(), "HELD").has_value(); },
                              30s))
            << churner->Output() << churner->Errors();
        for (ULONG number : NumbersIn(*LastLine(churner->Output(), "HELD")))
            held.insert(number);
    }
    EXPECT_EQ(std::set<ULONG>(held.begin(), held.end()).size(), held.size())
        << "two hosts hold one number";
    EXPECT_EQ(Members(held.begin(), held.end()), *agreed);
}

class ClusterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::string why = SkipReason(); !why.empty())
            GTEST_SKIP() << why;
        ASSERT_TRUE(lock_.Take(200s)) << "another run of the cluster tests holds " << kClusterDir
                                       << ".lock";
        setenv("CM_CLUSTER_TOKEN_MS", kTokenMs, 1);
        /* These cases own the default cluster, whatever another's environment names. */
        unsetenv("CM_CLUSTER_NAME");
        unsetenv("CM_CLUSTER_DIR");
        Script({"down"});
        std::string out;
        up_ = true;
        ASSERT_EQ(Script({"up", CMDAEMON_PATH}, &out), 0) << out;
        ASSERT_TRUE(NodesSeeUp({1, 2, 3}, {0, 1, 2})) << "the three daemons never saw each other";
    }

    void TearDown() override
    {
        watchers_.clear();
        hosts_.clear();
        if (up_) {
            std::string out;
            EXPECT_EQ(Script({"down"}, &out), 0) << out;
        }
    }

    Watcher &Watch(int node, const std::string &name, const std::vector<std::string> &options)
    {
        watchers_.push_back(std::make_unique<Watcher>(node, name, options));
        return *watchers_.back();
    }

    /* Any program on a node, stopped by its pid at the end of the test. */
    ChildProcess &Start(int node, const std::string &name, const std::vector<std::string> &argv)
    {
        hosts_.push_back(std::make_unique<ChildProcess>(
            OnNode(node, argv), kOutDir + "/" + name + ".out", kOutDir + "/" + name + ".err"));
        return *hosts_.back();
    }

    /* The test host, cluster_host, with these arguments. */
    ChildProcess &Host(int node, const std::string &name, const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {CLUSTER_HOST_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return Start(node, name, argv);
    }

    /* One watcher on each node, joined in node order, each waited for. */
    void JoinOnePerNode(const std::string &group)
    {
        for (int node = 1; node <= 3; node++) {
            Watcher &watcher = Watch(node, "w" + std::to_string(node), {group});
            Members expected;
            for (int m = 0; m < node; m++)
                expected.push_back(static_cast<ULONG>(m));
            ASSERT_TRUE(watcher.Sees("JOINED", expected)) << watcher.Output() << watcher.Errors();
        }
    }

    Watcher &watcher(size_t i) { return *watchers_.at(i); }

private:
    ClusterLock lock_; /* declared first, so that it is released after the cluster is down */
    bool up_ = false;
    std::vector<std::unique_ptr<Watcher>> watchers_;
    std::vector<std::unique_ptr<ChildProcess>> hosts_;
};

} // namespace cmcluster

#endif /* CM_CLUSTER_SUPPORT_H */
