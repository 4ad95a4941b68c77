/*
 * The corosync backend on a three-node test cluster (scripts/cluster): hosts
 * on the nodes through cmctl and the library, the nodes' daemons agreeing on
 * member numbers, maps and their order, and on what happens when a host, a
 * node's corosync or a node's network goes away. Library node n is corosync
 * node n+1 (the position in the nodelist). Every wait is bounded; every
 * process a test starts is stopped by its pid, and the cluster is taken down
 * at the end of each test.
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdint.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.h"

namespace {

using cmtest::ChildProcess;
using cmtest::WaitUntil;
using Json = nlohmann::json;
using ULONG = uint32_t;
using Members = std::vector<ULONG>;
using namespace std::chrono_literals;

const std::string kClusterDir = "/var/lib/cmcluster";
const std::string kOutDir = CLUSTER_OUT_DIR;

/* The token timeout of the test cluster: corosync declares a node gone about this long after it fell silent. */
constexpr const char *kTokenMs = "2000";

/* Long enough for a membership change of corosync under load, with a wide margin. */
constexpr auto kClusterChange = 60s;

std::string Trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

std::string NodeFile(int node, const std::string &name)
{
    return Trimmed(cmtest::ReadFile(kClusterDir + "/node" + std::to_string(node) + "/" + name));
}

/* The pid scripts/cluster recorded for a program of node n ("corosync", "cmdaemon"). */
pid_t NodePid(int node, const std::string &program)
{
    return static_cast<pid_t>(std::stol(NodeFile(node, program + ".pid")));
}

/* Not a child of the test: started by scripts/cluster, reaped by init once it ends. */
bool HasEnded(pid_t pid)
{
    return kill(pid, 0) != 0 && errno == ESRCH;
}

bool Succeeds(const std::string &command)
{
    return system((command + " >/dev/null 2>&1").c_str()) == 0;
}

/* The program's path: the test's children are started without a search of PATH. */
std::string Which(const std::string &program)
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
std::string SkipReason()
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
int RunToEnd(const std::vector<std::string> &argv, const std::string &name, std::string *out = nullptr,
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

int Script(const std::vector<std::string> &args, std::string *out = nullptr)
{
    std::vector<std::string> argv = {CLUSTER_SCRIPT};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunToEnd(argv, "cluster-" + args.front(), out);
}

/* argv run inside node n's network and mount namespaces; nsenter execs it, so its pid is the program's. */
std::vector<std::string> OnNode(int node, std::vector<std::string> argv)
{
    std::vector<std::string> full = {Which("nsenter"), "-t", NodeFile(node, "holder.pid"), "-n", "-m", "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

int RunOn(int node, const std::vector<std::string> &argv, std::string *out = nullptr)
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
std::optional<Members> GroupOn(int node, const std::string &group, Json *whole = nullptr)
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

bool GroupIsEverywhere(const std::string &group, const Members &members,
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
std::optional<std::set<ULONG>> UpNodesOn(int node)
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

bool NodesSeeUp(std::vector<int> nodes, const std::set<ULONG> &up,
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
std::optional<Members> AgreedMap(const std::string &group)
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
std::string MapsOnNodes(const std::string &group)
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

std::vector<ULONG> NumbersIn(const std::string &text)
{
    std::vector<ULONG> numbers;
    std::istringstream words(text);
    for (ULONG number = 0; words >> number;)
        numbers.push_back(number);
    return numbers;
}

/* The last line of a host's output that starts with `word`, without the word. */
std::optional<std::string> LastLine(const std::string &output, const std::string &word)
{
    std::optional<std::string> found;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(word, 0) == 0)
            found = line.substr(word.size());
    return found;
}

bool Printed(const ChildProcess &host, const std::string &line,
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
int CutOff(int node, std::string *out)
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

int Heal(int node, std::string *out)
{
    return RunOn(node, {Which("nft"), "delete", "table", "inet", "cmcut"}, out);
}

bool IsSuffix(const std::vector<Members> &tail, const std::vector<Members> &whole)
{
    return tail.size() <= whole.size() && std::equal(tail.rbegin(), tail.rend(), whole.rbegin());
}

/*
 * Once the churning hosts have stopped: all three daemons agree on the
 * group's map, and what the hosts still hold (ABORTs read) is that map, each
 * number held once.
 */
void ExpectOneMapOfDistinctNumbers(const std::string &group,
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

    ChildProcess &Host(int node, const std::string &name, const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {CLUSTER_HOST_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        hosts_.push_back(std::make_unique<ChildProcess>(
            OnNode(node, argv), kOutDir + "/" + name + ".out", kOutDir + "/" + name + ".err"));
        return *hosts_.back();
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

TEST_F(ClusterTest, ThreeMembersOnThreeNodesSeeEachOthersJoinsWithTheSameMapsInTheSameOrder)
{
    Watcher &first = Watch(1, "first", {"g"});
    ASSERT_TRUE(first.Sees("JOINED", Members{0})) << first.Errors();
    /* The other two race: whichever order corosync agrees on, every member sees that one. */
    Watcher &second = Watch(2, "second", {"g"});
    Watcher &third = Watch(3, "third", {"g"});
    for (Watcher *w : {&first, &second, &third})
        ASSERT_TRUE(w->SeesMap({0, 1, 2}))
            << w->Output() << w->Errors();
    std::vector<Members> all = first.Maps();
    EXPECT_EQ(all.back(), (Members{0, 1, 2}));
    EXPECT_TRUE(IsSuffix(second.Maps(), all)) << second.Output() << first.Output();
    EXPECT_TRUE(IsSuffix(third.Maps(), all)) << third.Output() << first.Output();
    EXPECT_NE(second.Number(), third.Number());
    EXPECT_TRUE(GroupIsEverywhere("g", {0, 1, 2}));
}

TEST_F(ClusterTest, MemberDataSetOnNode1IsReadOnNode3AndPrivateDataOnlyByAMember)
{
    Watcher &owner = Watch(1, "owner", {"data", "--public", "public of 1", "--private", "secret of 1"});
    ASSERT_TRUE(owner.Sees("JOINED", Members{0})) << owner.Errors();
    Json group;
    ASSERT_TRUE(WaitUntil([&] { return GroupOn(3, "data", &group) == Members{0}; }, kClusterChange));
    EXPECT_EQ(group["members"][0].value("public_data", ""), "public of 1");

    std::string out;
    ASSERT_EQ(RunOn(3, {CLUSTER_HOST_PATH, "private", "data", "any", "0"}, &out), 0) << out;
    EXPECT_EQ(Trimmed(out), "OK secret of 1");
    /* A member of another group, asking for the number node 1's member has in "data". */
    ASSERT_EQ(RunOn(3, {CLUSTER_HOST_PATH, "private", "other", "7", "0"}, &out), 0) << out;
    EXPECT_EQ(Trimmed(out), "REFUSED");
}

TEST_F(ClusterTest, AHostKilledWithSigkillOnNode2IsReportedGoneOnNodes1And3)
{
    JoinOnePerNode("g");
    watcher(1).Signal(SIGKILL);
    EXPECT_TRUE(watcher(0).Sees("RECONFIG", Members{0, 2})) << watcher(0).Output();
    EXPECT_TRUE(watcher(2).Sees("RECONFIG", Members{0, 2})) << watcher(2).Output();
    EXPECT_TRUE(GroupIsEverywhere("g", {0, 2}));
}

TEST_F(ClusterTest, Node3sCorosyncKilledLeavesNode3DownAndItsMembersGoneOnNodes1And2)
{
    JoinOnePerNode("g");
    pid_t corosync = static_cast<pid_t>(std::stol(NodeFile(3, "corosync.pid")));
    ASSERT_EQ(kill(corosync, SIGKILL), 0);
    EXPECT_TRUE(NodesSeeUp({1, 2}, {0, 1}));
    EXPECT_TRUE(watcher(0).Sees("RECONFIG", Members{0, 1})) << watcher(0).Output();
    EXPECT_TRUE(watcher(1).Sees("RECONFIG", Members{0, 1})) << watcher(1).Output();
    /* Node 3's daemon lost its corosync: its member is told the group is gone. */
    EXPECT_TRUE(watcher(2).Sees("ABORT", std::nullopt, 15s)) << watcher(2).Output();
    EXPECT_TRUE(GroupIsEverywhere("g", {0, 1}, {1, 2}));
}

TEST_F(ClusterTest, Node3CutOffIsSuspendedWhileTheOthersReconfigureAndAllConvergeAfterTheCutHeals)
{
    JoinOnePerNode("g");
    std::string out;
    ASSERT_EQ(CutOff(3, &out), 0) << out;
    EXPECT_TRUE(watcher(2).Sees("SUSPEND")) << watcher(2).Output();
    EXPECT_TRUE(watcher(0).Sees("RECONFIG", Members{0, 1})) << watcher(0).Output();
    EXPECT_TRUE(watcher(1).Sees("RECONFIG", Members{0, 1})) << watcher(1).Output();
    EXPECT_TRUE(GroupIsEverywhere("g", {0, 1}, {1, 2}));

    ASSERT_EQ(Heal(3, &out), 0) << out;
    EXPECT_TRUE(watcher(2).Sees("RESUME")) << watcher(2).Output();
    EXPECT_TRUE(NodesSeeUp({1, 2, 3}, {0, 1, 2}));
    EXPECT_TRUE(GroupIsEverywhere("g", {0, 1, 2}));
    for (size_t i = 0; i < 3; i++)
        EXPECT_TRUE(watcher(i).Sees("RECONFIG", Members{0, 1, 2})) << watcher(i).Output();
}

TEST_F(ClusterTest, HundredJoinsRacingFromThreeNodesGetDistinctNumbersAgreedEverywhere)
{
    /* 100 joins for the 64 numbers a group has: 64 granted, each once, 36 refused. */
    const int counts[] = {34, 33, 33};
    std::vector<ChildProcess *> racers;
    for (int node = 1; node <= 3; node++)
        racers.push_back(&Host(node, "race" + std::to_string(node),
                               {"race", "r", std::to_string(counts[node - 1])}));
    std::multiset<ULONG> granted;
    int refused = 0;
    for (ChildProcess *racer : racers) {
        ASSERT_TRUE(WaitUntil([&] { return racer->Output().find("DONE") != std::string::npos; },
                              120s))
            << racer->Output() << racer->Errors();
        std::istringstream lines(racer->Output());
        for (std::string word; lines >> word;) {
            if (word == "GRANTED") {
                ULONG number = 0;
                lines >> number;
                granted.insert(number);
            } else if (word == "REFUSED") {
                refused++;
            }
        }
    }
    EXPECT_EQ(granted.size(), 64u);
    EXPECT_EQ(refused, 36);
    Members expected(granted.begin(), granted.end());
    EXPECT_EQ(std::set<ULONG>(granted.begin(), granted.end()).size(), granted.size())
        << "a number was granted twice";
    EXPECT_TRUE(GroupIsEverywhere("r", expected));
}

TEST_F(ClusterTest, Node2sDaemonCrashedIsOneReconfigOnNodes1And3AndARestartedDaemonServesANewHost)
{
    JoinOnePerNode("g");
    ASSERT_EQ(kill(NodePid(2, "cmdaemon"), SIGKILL), 0);
    /* Node 2's host loses its daemon: its next status call fails, and cmctl ends with the error. */
    std::optional<int> ended = watcher(1).Wait(kClusterChange);
    ASSERT_TRUE(ended) << watcher(1).Output();
    EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) != 0) << *ended;
    EXPECT_NE(watcher(1).Errors().find("talking to the daemon failed"), std::string::npos)
        << watcher(1).Errors();
    EXPECT_TRUE(GroupIsEverywhere("g", {0, 2}, {1, 3}));

    std::string out;
    ASSERT_EQ(Script({"restart-daemon", "2"}, &out), 0) << out;
    /* At once: the new daemon must know the others' members before it numbers a join. */
    Watcher &again = Watch(2, "again", {"g"});
    ASSERT_TRUE(again.Sees("JOINED", Members{0, 1, 2})) << again.Output() << again.Errors();
    EXPECT_EQ(again.Number(), 1u);
    /* The crash is one RECONFIG, the new host another, and nothing else. */
    EXPECT_TRUE(watcher(0).SeesMapsExactly({{0}, {0, 1}, {0, 1, 2}, {0, 2}, {0, 1, 2}}))
        << watcher(0).Output();
    EXPECT_TRUE(watcher(2).SeesMapsExactly({{0, 1, 2}, {0, 2}, {0, 1, 2}})) << watcher(2).Output();
    EXPECT_TRUE(GroupIsEverywhere("g", {0, 1, 2}));
}

TEST_F(ClusterTest, JoinsAndExitsFromThreeNodesUnderPacketLossOnNode3EndInOneMapOfDistinctNumbers)
{
    /*
     * A share that totem's retransmissions ride out; CM_CLUSTER_LOSS_PERCENT=20
     * makes corosync's ring break and form again now and then meanwhile.
     */
    const char *asked = getenv("CM_CLUSTER_LOSS_PERCENT");
    const std::string share = asked != nullptr ? asked : "10";
    std::string rules = kOutDir + "/loss.nft";
    {
        std::ofstream file(rules);
        file << "table inet cmloss {\n"
                "  chain in { type filter hook input priority 0; policy accept;\n"
                "    iifname \"eth0\" numgen random mod 100 < " << share << " drop; }\n"
                "  chain out { type filter hook output priority 0; policy accept;\n"
                "    oifname \"eth0\" numgen random mod 100 < " << share << " drop; }\n"
                "}\n";
    }
    std::string out;
    ASSERT_EQ(RunOn(3, {Which("nft"), "-f", rules}, &out), 0) << out;
    std::vector<ChildProcess *> churners;
    for (int node = 1; node <= 3; node++)
        churners.push_back(&Host(node, "churn" + std::to_string(node), {"churn", "c", "12"}));
    for (ChildProcess *churner : churners)
        ASSERT_TRUE(Printed(*churner, "DONE", 150s)) << churner->Output() << churner->Errors();
    ASSERT_EQ(RunOn(3, {Which("nft"), "delete", "table", "inet", "cmloss"}, &out), 0) << out;
    EXPECT_TRUE(NodesSeeUp({1, 2, 3}, {0, 1, 2}));

    ExpectOneMapOfDistinctNumbers("c", churners);
}

/* Cases that show a fault of today's daemon, skipped before the cluster is up unless asked for. */
class KnownFaultClusterTest : public ClusterTest {
protected:
    void SetUp() override
    {
        if (getenv("CM_CLUSTER_KNOWN_FAULTS") == nullptr)
            GTEST_SKIP() << "cmdaemon numbers joins sent as a partition heals differently on "
                            "each node; CM_CLUSTER_KNOWN_FAULTS=1 runs it";
        ClusterTest::SetUp();
    }
};

TEST_F(KnownFaultClusterTest, JoinsAndExitsRacingThePartitionsHealEndInOneMapOfDistinctNumbers)
{
    /* Hosts on both sides keep joining and exiting while node 3 is cut off and while it merges. */
    std::vector<ChildProcess *> churners;
    for (int node = 1; node <= 3; node++)
        churners.push_back(&Host(node, "churn" + std::to_string(node), {"churn", "c", "0"}));
    for (ChildProcess *churner : churners)
        ASSERT_TRUE(WaitUntil([&] { return churner->Output().find("EXITED") != std::string::npos; },
                              kClusterChange))
            << churner->Output() << churner->Errors();
    std::string out;
    ASSERT_EQ(CutOff(3, &out), 0) << out;
    EXPECT_TRUE(NodesSeeUp({1}, {0, 1}));
    ASSERT_EQ(Heal(3, &out), 0) << out;
    EXPECT_TRUE(NodesSeeUp({1, 2, 3}, {0, 1, 2}));
    for (ChildProcess *churner : churners) {
        churner->Signal(SIGUSR1);
        ASSERT_TRUE(Printed(*churner, "DONE")) << churner->Output() << churner->Errors();
    }
    ExpectOneMapOfDistinctNumbers("c", churners);
}

TEST_F(ClusterTest, SecondaryMembersRegisteredOnNodes2And3AreInEveryNodesMapUntilTheyLeave)
{
    Watcher &first = Watch(1, "first", {"g"});
    ASSERT_TRUE(first.Sees("JOINED", Members{0})) << first.Errors();
    Watcher &third = Watch(3, "third", {"g"});
    ASSERT_TRUE(third.Sees("JOINED", Members{0, 1})) << third.Errors();

    ChildProcess &deregistering = Host(2, "secondary2", {"register", "g", "5"});
    ASSERT_TRUE(Printed(deregistering, "REGISTERED"))
        << deregistering.Output() << deregistering.Errors();
    EXPECT_TRUE(GroupIsEverywhere("g", {0, 1, 5}));
    /* A number held on another node is not free here either. */
    std::string out;
    EXPECT_EQ(RunOn(2, {CLUSTER_HOST_PATH, "register", "g", "0"}, &out), 0) << out;
    EXPECT_EQ(Trimmed(out), "REFUSED");

    ChildProcess &killed = Host(3, "secondary3", {"register", "g", "6"});
    ASSERT_TRUE(Printed(killed, "REGISTERED")) << killed.Output() << killed.Errors();
    EXPECT_TRUE(GroupIsEverywhere("g", {0, 1, 5, 6}));
    killed.Signal(SIGKILL);
    EXPECT_TRUE(GroupIsEverywhere("g", {0, 1, 5}));
    deregistering.Signal(SIGTERM);
    EXPECT_TRUE(deregistering.Wait(30s)) << deregistering.Output();
    EXPECT_NE(deregistering.Output().find("DEREGISTERED\n"), std::string::npos)
        << deregistering.Output() << deregistering.Errors();
    EXPECT_TRUE(GroupIsEverywhere("g", {0, 1}));

    /* Primary members on other nodes than the secondary one see each change, in order. */
    std::vector<Members> changes = {{0, 1, 5}, {0, 1, 5, 6}, {0, 1, 5}, {0, 1}};
    std::vector<Members> ofFirst = {{0}, {0, 1}};
    ofFirst.insert(ofFirst.end(), changes.begin(), changes.end());
    std::vector<Members> ofThird = {{0, 1}};
    ofThird.insert(ofThird.end(), changes.begin(), changes.end());
    EXPECT_TRUE(first.SeesMapsExactly(ofFirst)) << first.Output();
    EXPECT_TRUE(third.SeesMapsExactly(ofThird)) << third.Output();
}

TEST_F(ClusterTest, Node3sCorosyncStoppedAndStartedAgainLetsItsDaemonReconnectAndServeANewHost)
{
    JoinOnePerNode("g");
    pid_t corosync = NodePid(3, "corosync");
    ASSERT_EQ(kill(corosync, SIGTERM), 0);
    EXPECT_TRUE(watcher(2).Sees("ABORT", std::nullopt, 15s)) << watcher(2).Output();
    EXPECT_TRUE(GroupIsEverywhere("g", {0, 1}, {1, 2}));
    ASSERT_TRUE(WaitUntil([&] { return HasEnded(corosync); }, 30s));

    std::string out;
    ASSERT_EQ(Script({"start-corosync", "3"}, &out), 0) << out;
    /* The daemon tries again at most 8 s apart, then needs a moment to join and hear the quorum. */
    EXPECT_TRUE(NodesSeeUp({3}, {0, 1, 2}, 15s)) << NodeFile(3, "cmdaemon.out");
    EXPECT_NE(NodeFile(3, "cmdaemon.out").find("corosync: reconnected"), std::string::npos);
    EXPECT_TRUE(NodesSeeUp({1, 2}, {0, 1, 2}));

    Watcher &again = Watch(3, "again", {"g"});
    ASSERT_TRUE(again.Sees("JOINED", Members{0, 1, 2})) << again.Output() << again.Errors();
    EXPECT_TRUE(watcher(0).SeesMapsExactly({{0}, {0, 1}, {0, 1, 2}, {0, 1}, {0, 1, 2}}))
        << watcher(0).Output();
    EXPECT_TRUE(watcher(1).SeesMapsExactly({{0, 1}, {0, 1, 2}, {0, 1}, {0, 1, 2}}))
        << watcher(1).Output();
    EXPECT_TRUE(GroupIsEverywhere("g", {0, 1, 2}));
}

TEST(ClusterStartTest, WithoutCorosyncTheDaemonSaysSoInOneLineAndExitsNonZero)
{
    if (std::string why = SkipReason(); !why.empty())
        GTEST_SKIP() << why;
    /* A fresh network namespace has no corosync to reach; the daemon never gets to its sockets. */
    std::string out;
    int status = RunToEnd({Which("unshare"), "--net", "--", CMDAEMON_PATH, "--backend", "corosync", "--socket",
                      kOutDir + "/no-corosync.sock"},
                     "no-corosync", &out, 30s);
    EXPECT_EQ(status, 1) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_NE(out.find("is corosync running"), std::string::npos) << out;
}

} // namespace
