/*
 * What the three-node cluster suites share: bringing the test cluster
 * (scripts/cluster) up and down around each case, running programs inside a
 * node's namespaces, and reading cmctl's JSON. Library node n is corosync
 * node n+1. Every wait is bounded; every process started is stopped by its
 * pid, and the cluster goes down at the end of each case.
 */
#ifndef CM_CLUSTER_SUPPORT_H
#define CM_CLUSTER_SUPPORT_H

#include <stdint.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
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
inline int RunToEnd(const std::vector<std::string> &argv, const std::string &name,
                    std::string *out = nullptr, std::chrono::milliseconds limit = 120s)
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
    std::vector<std::string> full = {Which("nsenter"), "-t", NodeFile(node, "holder.pid"), "-n",
                                     "-m", "--"};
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

inline bool NodesSeeUp(std::vector<int> nodes, const std::set<ULONG> &up)
{
    return WaitUntil(
        [&] {
            return std::all_of(nodes.begin(), nodes.end(),
                               [&](int node) { return UpNodesOn(node) == up; });
        },
        kClusterChange);
}

inline bool IsSuffix(const std::vector<Members> &tail, const std::vector<Members> &whole)
{
    return tail.size() <= whole.size() && std::equal(tail.rbegin(), tail.rend(), whole.rbegin());
}

/* A fresh test cluster for each case, taken down at its end with every child the case started. */
class ClusterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::string why = SkipReason(); !why.empty())
            GTEST_SKIP() << why;
        setenv("CM_CLUSTER_TOKEN_MS", kTokenMs, 1);
        Script({"down"});
        std::string out;
        up_ = true;
        ASSERT_EQ(Script({"up", CMDAEMON_PATH}, &out), 0) << out;
        ASSERT_TRUE(NodesSeeUp({1, 2, 3}, {0, 1, 2})) << "the three daemons never saw each other";
    }

    void TearDown() override
    {
        watchers_.clear();
        children_.clear();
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

    /* A program on node n, stopped by its pid at the end of the case. */
    ChildProcess &Start(int node, const std::string &name, const std::vector<std::string> &argv)
    {
        children_.push_back(std::make_unique<ChildProcess>(
            OnNode(node, argv), kOutDir + "/" + name + ".out", kOutDir + "/" + name + ".err"));
        return *children_.back();
    }

private:
    bool up_ = false;
    std::vector<std::unique_ptr<Watcher>> watchers_;
    std::vector<std::unique_ptr<ChildProcess>> children_;
};

} // namespace cmcluster

#endif
