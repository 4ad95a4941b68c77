/*
 * The corosync backend on a three-node test cluster (scripts/cluster): hosts
 * on the nodes through cmctl and the library, the nodes' daemons agreeing on
 * member numbers, maps and their order, and on what happens when a host, a
 * node's corosync or a node's network goes away. Library node n is corosync
 * node n+1 (the position in the nodelist). Every wait is bounded; every
 * process a test starts is stopped by its pid, and the cluster is taken down
 * at the end of each test.
 */
#include "cluster_support.h"

namespace {

using namespace cmcluster;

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
    /*
     * JOINED's map is a query made after the join, so it may already hold a
     * later join whose RECONFIG is still to come; the RECONFIGs themselves
     * are the group's order.
     */
    /* The one numbered 1 joined before the other: it sees the other's join as a RECONFIG. */
    Watcher &earlier = second.Number() == 1u ? second : third;
    EXPECT_TRUE(WaitUntil(
        [&] {
            std::vector<Members> maps = earlier.Reconfigs();
            return !maps.empty() && maps.back() == Members{0, 1, 2};
        },
        kClusterChange))
        << earlier.Output();
    for (Watcher *w : {&second, &third}) {
        EXPECT_TRUE(IsSuffix(w->Reconfigs(), all)) << w->Output() << first.Output();
        EXPECT_NE(std::find(all.begin(), all.end(), w->Maps().front()), all.end()) << w->Output();
    }
    EXPECT_NE(second.Number(), third.Number());
    EXPECT_TRUE(GroupIsEverywhere("g", {0, 1, 2}));
}

/* The JSON object of an "OK {...}" admin answer on node n, or null. */
Json AdminJson(int node, const std::string &line)
{
    std::optional<std::string> answer = AdminAnswer(node, line);
    if (!answer || !answer->starts_with("OK ")) {
        ADD_FAILURE() << "node " << node << ", " << line << ": " << answer.value_or("(no answer)");
        return nullptr;
    }
    return Json::parse(answer->substr(3), nullptr, false);
}

TEST_F(ClusterTest, EveryNodesDaemonShowsEachMembersNodeAndPidAndTheSameRing)
{
    JoinOnePerNode("g");
    ASSERT_TRUE(GroupIsEverywhere("g", {0, 1, 2}));
    Json first;
    for (int node = 1; node <= 3; node++) {
        SCOPED_TRACE("node " + std::to_string(node));
        Json members = AdminJson(node, "JSON MEMBERS g");
        ASSERT_EQ(members["members"].size(), 3u) << members;
        for (Json &member : members["members"]) {
            size_t number = member["member"].get<size_t>();
            /* Member m joined from library node m, by a cmctl that nsenter left its pid. */
            EXPECT_EQ(member["node"], number) << members;
            EXPECT_EQ(member["pid"], watcher(number).pid()) << members;
            EXPECT_EQ(member["uid"], getuid()) << members;
            member.erase("age_s");
        }
        Json health = AdminJson(node, "JSON HEALTH");
        EXPECT_EQ(health["backend"], "corosync") << health;
        EXPECT_EQ(health["connected"], true) << health;
        EXPECT_EQ(health["quorate"], true) << health;
        EXPECT_EQ(health["members"], Json::parse("[0,1,2]")) << health;
        EXPECT_TRUE(health["ring_id"].is_string()) << health;
        Json seen = {{"members", members}, {"ring_id", health["ring_id"]}};
        if (node == 1)
            first = seen;
        else
            EXPECT_EQ(seen, first) << "every daemon tells the same members and ring";
    }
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

/* Corosync's quorum owns the node states: the operator's NODE would only disagree with it. */
TEST_F(ClusterTest, TheOperatorsNodeCommandIsRefusedAndTheNodesStayAsTheQuorumSays)
{
    for (const char *line : {"NODE DOWN 2", "NODE UP 1"}) {
        std::optional<std::string> answer = AdminAnswer(1, line);
        ASSERT_TRUE(answer) << line;
        EXPECT_EQ(answer->rfind("ERR the corosync backend takes the nodes from corosync's quorum", 0),
                  0u)
            << line << ": " << *answer;
    }
    EXPECT_TRUE(NodesSeeUp({1, 2, 3}, {0, 1, 2}));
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
    EXPECT_NE(watcher(1).Errors().find("the daemon went away while watching"), std::string::npos)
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

/*
 * Joins and exits churn on all three nodes while nftables drops a share of
 * node 3's packets: 10 %, which totem's retransmissions mostly ride out, and
 * 20 %, where corosync's ring breaks and forms again during the churn and
 * its reports of the changes differ from node to node.
 */
class PacketLossTest : public ClusterTest, public ::testing::WithParamInterface<int> {};

TEST_P(PacketLossTest, JoinsAndExitsFromThreeNodesUnderPacketLossOnNode3EndInOneMapOfDistinctNumbers)
{
    const int share = GetParam();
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
    /* At 20 % corosync can take half a minute, now and then, to complete a ring. */
    const auto churnBound = share < 20 ? 150s : 210s;
    for (ChildProcess *churner : churners)
        ASSERT_TRUE(Printed(*churner, "DONE", churnBound)) << churner->Output() << churner->Errors();
    ASSERT_EQ(RunOn(3, {Which("nft"), "delete", "table", "inet", "cmloss"}, &out), 0) << out;
    EXPECT_TRUE(NodesSeeUp({1, 2, 3}, {0, 1, 2}));

    ExpectOneMapOfDistinctNumbers("c", churners);
}

INSTANTIATE_TEST_SUITE_P(Shares, PacketLossTest, ::testing::Values(10, 20),
                         [](const ::testing::TestParamInfo<int> &share) {
                             return std::to_string(share.param) + "Percent";
                         });

TEST_F(ClusterTest, JoinsAndExitsRacingThePartitionsHealEndInOneMapOfDistinctNumbers)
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
