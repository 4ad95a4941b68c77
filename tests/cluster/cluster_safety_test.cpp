/*
 * What keeps the three-node test cluster safe and going when parts of it
 * misbehave: a number claimed on both sides of a partition goes to the
 * quorate side, and the minority refuses joins at once; a daemon that stops
 * answering holds up no one and is repaired when it runs again; one client
 * in 2,000 groups; daemons of two protocol versions in one cluster; and the
 * back-off of a daemon whose corosync is gone. Node n of scripts/cluster is
 * library node n-1. Every wait is bounded; every process a test starts is
 * stopped by its pid, and the cluster is taken down at the end of each test.
 */
#include <limits.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>
#include <utility>

#include "cluster_support.h"

namespace {

using namespace cmcluster;
using std::chrono::steady_clock;

/* The daemon of the next protocol version, where this build has it. */
#ifdef CMDAEMON_NEXT_PATH
constexpr const char *kNextDaemon = CMDAEMON_NEXT_PATH;
#else
constexpr const char *kNextDaemon = "";
#endif

long long MillisSince(steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - start).count();
}

/* A figure in the test's output and in its XML record, for the notes on the cluster. */
void Report(const std::string &key, const std::string &value)
{
    std::cout << "[figure] " << key << ": " << value << std::endl;
    ::testing::Test::RecordProperty(key, value);
}

/* A member's public data as node n's daemon answers, or nothing. */
std::optional<std::string> PublicDataOn(int node, const std::string &group, ULONG number)
{
    Json whole;
    if (!GroupOn(node, group, &whole))
        return std::nullopt;
    for (const Json &member : whole["members"])
        if (member["member"].get<ULONG>() == number && member["public_data"].is_string())
            return member["public_data"].get<std::string>();
    return std::nullopt;
}

bool MapOnLacks(int node, const std::string &group, ULONG number)
{
    std::optional<Members> members = GroupOn(node, group);
    return members && std::find(members->begin(), members->end(), number) == members->end();
}

std::string ProgramOf(pid_t pid)
{
    std::error_code error;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
}

/* The lines of a growing log past `offset` that contain `word`, each with when it was seen. */
std::vector<std::pair<long long, std::string>> LinesAsTheyCome(const std::string &path, size_t offset,
                                                               const std::string &word,
                                                               std::chrono::milliseconds span)
{
    std::vector<std::pair<long long, std::string>> seen;
    auto start = steady_clock::now();
    while (steady_clock::now() - start < span) {
        std::string text = cmtest::ReadFile(path);
        for (size_t end; offset < text.size() && (end = text.find('\n', offset)) != std::string::npos;
             offset = end + 1) {
            std::string line = text.substr(offset, end - offset);
            if (line.find(word) != std::string::npos)
                seen.emplace_back(MillisSince(start), line);
        }
        std::this_thread::sleep_for(20ms);
    }
    return seen;
}

/* Bytes in corosync's IPC files in /dev/shm (libqb names them after the server's pid): apparent, allocated. */
std::pair<long long, long long> ShmOfCorosync(pid_t corosync)
{
    std::string mark = "-" + std::to_string(corosync) + "-";
    long long apparent = 0, allocated = 0;
    std::error_code error;
    for (const auto &entry : std::filesystem::recursive_directory_iterator("/dev/shm", error)) {
        struct stat info;
        if (entry.path().string().find(mark) == std::string::npos || stat(entry.path().c_str(), &info) != 0 ||
            !S_ISREG(info.st_mode))
            continue;
        apparent += info.st_size;
        allocated += static_cast<long long>(info.st_blocks) * 512;
    }
    return {apparent, allocated};
}

class ClusterSafetyTest : public ClusterTest {};

TEST_F(ClusterSafetyTest, ANumberClaimedOnBothSidesOfAPartitionGoesToTheQuorateSideAndTheMinorityRefusesJoinsAtOnce)
{
    Watcher &minority = Watch(1, "seven-on-1", {"g", "--member", "7", "--public", "node 1"});
    ASSERT_TRUE(minority.Sees("JOINED", Members{7})) << minority.Output() << minority.Errors();
    ASSERT_TRUE(GroupIsEverywhere("g", {7}));

    std::string out;
    ASSERT_EQ(CutOff(1, &out), 0) << out;
    ASSERT_TRUE(WaitUntil([] { return MapOnLacks(2, "g", 7); }, kClusterChange)) << MapsOnNodes("g");
    Watcher &quorate = Watch(2, "seven-on-2", {"g", "--member", "7", "--public", "node 2"});
    ASSERT_TRUE(quorate.Sees("JOINED", Members{7})) << quorate.Output() << quorate.Errors();

    /* Its member suspended, node 1 knows it is alone: a join there is refused, not held. */
    ASSERT_TRUE(minority.Sees("SUSPEND")) << minority.Output();
    auto asked = steady_clock::now();
    int status = RunToEnd(OnNode(1, {CMCTL_PATH, "watch", "g", "--member", "9"}), "nine-on-1", &out, 15s);
    long long refusedMs = MillisSince(asked);
    Report("join refused on the minority (ms)", std::to_string(refusedMs));
    EXPECT_GT(status, 0) << "the join was not refused: " << out;
    EXPECT_NE(out.find("the daemon did not grant the member number"), std::string::npos) << out;
    EXPECT_LT(refusedMs, 5000) << out;

    ASSERT_EQ(Heal(1, &out), 0) << out;
    EXPECT_TRUE(NodesSeeUp({1, 2, 3}, {0, 1, 2}));
    EXPECT_TRUE(minority.Sees("ABORT")) << minority.Output();
    std::optional<Members> agreed = AgreedMap("g");
    EXPECT_EQ(agreed, Members{7}) << MapsOnNodes("g");
    for (int node = 1; node <= 3; node++)
        EXPECT_EQ(PublicDataOn(node, "g", 7), "node 2") << "node " << node;
    EXPECT_FALSE(quorate.Saw("ABORT", std::nullopt)) << quorate.Output();
    /* Each round of the cut and of the heal awaited only the daemons of its own ring. */
    for (int node = 1; node <= 3; node++)
        EXPECT_EQ(NodeFile(node, "cmdaemon.out").find("ending the round without it"),
                  std::string::npos)
            << "node " << node << " waited out a round";
}

TEST_F(ClusterSafetyTest, AStoppedDaemonHoldsUpNoJoinOfTheOthersAndIsRepairedWhenItRunsAgain)
{
    Watcher &onStopped = Watch(3, "on-3", {"g"});
    ASSERT_TRUE(onStopped.Sees("JOINED", Members{0})) << onStopped.Output() << onStopped.Errors();
    ASSERT_TRUE(GroupIsEverywhere("g", {0}));

    pid_t stopped = NodePid(3, "cmdaemon");
    ContinuedAtEnd continued(stopped);
    ASSERT_EQ(kill(stopped, SIGSTOP), 0);
    pid_t crashed = NodePid(2, "cmdaemon");
    ASSERT_EQ(kill(crashed, SIGKILL), 0);
    ASSERT_TRUE(WaitUntil([&] { return HasEnded(crashed); }, 30s));
    std::string out;
    auto restarted = steady_clock::now();
    ASSERT_EQ(Script({"restart-daemon", "2"}, &out), 0) << out;
    Report("node 2's daemon restarted while node 3's is stopped (ms)", std::to_string(MillisSince(restarted)));

    auto asked = steady_clock::now();
    Watcher &onFirst = Watch(1, "on-1", {"g"});
    EXPECT_TRUE(onFirst.Sees("JOINED", std::nullopt, 20s))
        << onFirst.Output() << onFirst.Errors() << NodeFile(1, "cmdaemon.out");
    Report("join on node 1 while node 3's daemon is stopped (ms)", std::to_string(MillisSince(asked)));
    EXPECT_EQ(onFirst.Number(), 1u) << onFirst.Output();

    ASSERT_EQ(kill(stopped, SIGCONT), 0);
    EXPECT_TRUE(GroupIsEverywhere("g", {0, 1})) << MapsOnNodes("g");
    EXPECT_TRUE(onStopped.SeesMap({0, 1})) << onStopped.Output();
    EXPECT_FALSE(onStopped.Saw("ABORT", std::nullopt)) << onStopped.Output();
}

/* What corosync and the daemons hold on each node, and the machine's /dev/shm, as figures. */
void ReportMemory(const std::string &when)
{
    std::string df;
    RunOn(1, {Which("df"), "-k", "--output=used,size", "/dev/shm"}, &df);
    df = Trimmed(df);
    Report(when + "/dev/shm of the machine (KiB used, size)", df.substr(df.rfind('\n') + 1));
    for (int node = 1; node <= 3; node++) {
        pid_t corosync = NodePid(node, "corosync");
        auto [apparent, allocated] = ShmOfCorosync(corosync);
        std::string prefix = when + "node " + std::to_string(node) + " ";
        Report(prefix + "corosync RSS (KiB)", std::to_string(ResidentKib(corosync).value_or(-1)));
        Report(prefix + "cmdaemon RSS (KiB)",
               std::to_string(ResidentKib(NodePid(node, "cmdaemon")).value_or(-1)));
        Report(prefix + "corosync /dev/shm (KiB apparent, allocated)",
               std::to_string(apparent / 1024) + ", " + std::to_string(allocated / 1024));
    }
}

TEST_F(ClusterSafetyTest, TwoThousandGroupsJoinedOnNode1AreKnownWithTheirMemberToEveryNode)
{
    constexpr int kGroups = 2000;
    /* A client holds at most 256 memberships: eight clients of 250 groups each. */
    constexpr int kGroupsPerClient = 250;
    auto name = [](int i) {
        char text[16];
        snprintf(text, sizeof(text), "many%04d", i);
        return std::string(text);
    };
    ReportMemory("before the groups: ");
    auto started = steady_clock::now();
    std::vector<ChildProcess *> clients;
    for (int first = 0; first < kGroups; first += kGroupsPerClient) {
        std::vector<std::string> argv = {CLUSTER_GROUPS_HOST_PATH};
        for (int i = first; i < first + kGroupsPerClient; i++)
            argv.push_back(name(i));
        clients.push_back(&Start(1, "many" + std::to_string(first), argv));
    }
    size_t joined = 0;
    for (ChildProcess *client : clients) {
        ASSERT_TRUE(Printed(*client, "READY", 180s)) << client->Errors();
        std::string output = client->Output();
        for (size_t at = 0; (at = output.find("JOINED ", at)) != std::string::npos; at++)
            joined++;
        EXPECT_EQ(output.find("REFUSED"), std::string::npos) << output.substr(0, 2000);
    }
    Report("2000 joins by eight clients on node 1 at once (ms)", std::to_string(MillisSince(started)));
    EXPECT_EQ(joined, static_cast<size_t>(kGroups));

    for (int node = 1; node <= 3; node++) {
        SCOPED_TRACE("node " + std::to_string(node));
        std::optional<std::string> stats;
        EXPECT_TRUE(WaitUntil(
            [&] {
                stats = AdminAnswer(node, "STATS");
                return stats && FieldOf(*stats, "groups") == kGroups &&
                       FieldOf(*stats, "memberships") == kGroups;
            },
            kClusterChange))
            << stats.value_or("(no answer)");
        for (int i : {0, 1, 777, 1500, kGroups - 1})
            EXPECT_EQ(GroupOn(node, name(i)), Members{0}) << name(i);
    }

    ReportMemory("with 2000 groups: ");

    /* A daemon started again learns every group from the others in its HELLO's round. */
    auto restarted = steady_clock::now();
    ASSERT_EQ(kill(NodePid(2, "cmdaemon"), SIGKILL), 0);
    ASSERT_TRUE(WaitUntil([] { return HasEnded(NodePid(2, "cmdaemon")); }, 30s));
    std::string out;
    ASSERT_EQ(Script({"restart-daemon", "2"}, &out), 0) << out;
    std::optional<std::string> stats;
    EXPECT_TRUE(WaitUntil(
        [&] {
            stats = AdminAnswer(2, "STATS");
            return stats && FieldOf(*stats, "groups") == kGroups;
        },
        kClusterChange))
        << stats.value_or("(no answer)");
    Report("node 2's daemon killed to its restart knowing the 2000 groups (ms)",
           std::to_string(MillisSince(restarted)));
}

/* Node 3 runs the daemon of the next protocol version; nodes 1 and 2 run this build's. */
class MixedVersionsTest : public ClusterTest {
protected:
    void SetUp() override
    {
        if (*kNextDaemon == '\0')
            GTEST_SKIP() << "this build has no cmdaemon_next";
        setenv("CM_CLUSTER_DAEMON_3", kNextDaemon, 1);
        ClusterTest::SetUp();
    }
    void TearDown() override
    {
        ClusterTest::TearDown();
        unsetenv("CM_CLUSTER_DAEMON_3");
    }
};

TEST_F(MixedVersionsTest, DaemonsOfThisAndTheNextProtocolVersionAgreeOnJoinsAndMapsInOneCluster)
{
    char next[PATH_MAX], current[PATH_MAX];
    ASSERT_NE(realpath(kNextDaemon, next), nullptr);
    ASSERT_NE(realpath(CMDAEMON_PATH, current), nullptr);
    ASSERT_EQ(ProgramOf(NodePid(3, "cmdaemon")), next);
    ASSERT_EQ(ProgramOf(NodePid(1, "cmdaemon")), current);

    JoinOnePerNode("g");
    for (size_t i = 0; i < 3; i++)
        EXPECT_TRUE(watcher(i).SeesMap({0, 1, 2})) << watcher(i).Output();
    EXPECT_TRUE(GroupIsEverywhere("g", {0, 1, 2}));
    /* The next version's daemon's member leaves, and one of this build's: each side reads the other's news. */
    watcher(2).Stop();
    watcher(0).Stop();
    EXPECT_TRUE(watcher(1).SeesMap({1})) << watcher(1).Output();
    EXPECT_TRUE(GroupIsEverywhere("g", {1}));
    for (int node = 1; node <= 3; node++)
        EXPECT_EQ(NodeFile(node, "cmdaemon.out").find("ignored"), std::string::npos)
            << "node " << node << ":\n"
            << NodeFile(node, "cmdaemon.out");
}

TEST_F(ClusterSafetyTest, Node3sDaemonTriesToReachItsKilledCorosyncAtGrowingIntervals)
{
    const std::string log = kClusterDir + "/node3/cmdaemon.out";
    size_t before = cmtest::ReadFile(log).size();
    ASSERT_EQ(kill(NodePid(3, "corosync"), SIGKILL), 0);
    /* One line per failed attempt, naming the delay before the next one. */
    auto attempts = LinesAsTheyCome(log, before, "trying again", 12s);
    std::string seen;
    for (auto &[at, line] : attempts)
        seen += std::to_string(at) + " ms: " + line + "\n";
    std::cout << seen;
    /* Every 250 ms would be some 48 attempts in 12 s; doubling from 250 ms makes 5. */
    ASSERT_GE(attempts.size(), 3u) << seen << NodeFile(3, "cmdaemon.out");
    EXPECT_LE(attempts.size(), 7u) << seen;
    for (size_t i = 2; i < attempts.size(); i++)
        EXPECT_GT(attempts[i].first - attempts[i - 1].first, attempts[i - 1].first - attempts[i - 2].first)
            << "the delay did not grow before attempt " << i << ":\n"
            << seen;

    std::string out;
    ASSERT_EQ(Script({"start-corosync", "3"}, &out), 0) << out;
    /* At most 8 s to the next attempt, then a moment to join and hear the quorum. */
    EXPECT_TRUE(NodesSeeUp({3}, {0, 1, 2}, 20s)) << NodeFile(3, "cmdaemon.out");
    Watcher &again = Watch(3, "again", {"g"});
    ASSERT_TRUE(again.Sees("JOINED", Members{0})) << again.Output() << again.Errors();
    EXPECT_TRUE(GroupIsEverywhere("g", {0}));
}

} // namespace
