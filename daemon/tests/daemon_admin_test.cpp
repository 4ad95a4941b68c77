/*
 * The admin socket: node states and group events driven by an operator,
 * seen by clients through the node state query and their event pipes.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "daemon_process.h"
#include "raw_protocol.h"

namespace cmtest {
namespace {

class AdminTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(daemon_.serving()); }

    UCHAR NodeBits(RawClient &client)
    {
        std::optional<Bytes> state = client.Exchange(Request(CMMSGTYPE_NODESTATE, CMMSG_HDR_SIZE));
        return state ? PayloadOf<NODESTATE>(*state).nodeMap.NodeBits[0] : 0xFF;
    }

    DaemonProcess daemon_;
};

TEST_F(AdminTest, TheAdminSocketIsForTheDaemonsUserOnly)
{
    struct stat st;
    ASSERT_EQ(stat(kAdminSocketPath, &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(kSocketPath, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0777u) << "every host on the node may connect to the daemon";
}

TEST_F(AdminTest, NodesAreMarkedUpAndDownButTheLocalNodeStaysUp)
{
    RawClient client;
    ASSERT_EQ(NodeBits(client), 0x03);
    struct {
        const char *line;
        const char *answer;
        UCHAR bits;
    } steps[] = {
        {"NODE UP 2", "OK node 2 is up", 0x07},
        {"node down 0", "OK node 0 is down", 0x06},
        {"NODE DOWN 0", "OK node 0 is down", 0x06},
        {"NODE DOWN 1", "ERR node 1 is the local node and cannot be marked down", 0x06},
        {"NODE DOWN 3", "ERR the cluster has no node 3 (nodes 0 to 2)", 0x06},
        {"NODE DOWN x", "ERR usage: NODE UP|DOWN <n>, with <n> a node number", 0x06},
        {"NODE SIDEWAYS 1", "ERR usage: NODE UP|DOWN <n>", 0x06},
        {"NODE UP 0", "OK node 0 is up", 0x07},
    };
    for (auto step : steps) {
        EXPECT_EQ(daemon_.Admin(step.line), step.answer) << step.line;
        EXPECT_EQ(NodeBits(client), step.bits) << step.line;
    }
}

TEST_F(AdminTest, GroupEventsReachEveryPrimaryMemberWithTheCurrentMap)
{
    RawClient first, second, secondary;
    EventFifo pipeA(0x1), pipeB(0x2);
    ASSERT_EQ(JoinThrough(first, JoinRequest("g", 0, pipeA.path())).status, 0);
    ASSERT_EQ(JoinThrough(second, JoinRequest("g", 4, pipeB.path())).status, 0);
    ASSERT_TRUE(secondary.Exchange(RegisterRequest("g", 6)));
    pipeA.Drain();
    pipeB.Drain();
    struct {
        const char *line;
        ULONG event;
    } events[] = {{"EVENT SUSPEND g", CMGROUPEVENT_SUSPEND},
                  {"EVENT RESUME g", CMGROUPEVENT_RESUME},
                  {"event abort g", CMGROUPEVENT_ABORT}};
    for (auto e : events) {
        std::string answer = daemon_.Admin(e.line);
        EXPECT_EQ(answer.substr(answer.find(" written")),
                  " written to 2 primary members of group \"g\"")
            << answer;
        for (EventFifo *pipe : {&pipeA, &pipeB}) {
            std::optional<GROUPEVENT> record = pipe->Next();
            ASSERT_TRUE(record) << e.line;
            EXPECT_EQ(record->event, e.event) << e.line;
            EXPECT_EQ(record->memberMap, MapOf({0, 4, 6})) << e.line;
            EXPECT_EQ(record->ValidTime.tv_usec, -1);
        }
    }
    EXPECT_EQ(daemon_.Admin("EVENT SUSPEND nosuchgroup"), "ERR group \"nosuchgroup\" has no members");
    EXPECT_EQ(daemon_.Admin("EVENT RECONFIG g"), "ERR usage: EVENT SUSPEND|RESUME|ABORT <group>");
    EXPECT_EQ(daemon_.Admin("EVENT SUSPEND"), "ERR usage: EVENT SUSPEND|RESUME|ABORT <group>");
    EXPECT_TRUE(pipeA.Drain().empty());
}

TEST_F(AdminTest, StatsCountWhatTheDaemonHoldsAndBadLinesAreRefused)
{
    EXPECT_EQ(daemon_.Admin("STATS"), "OK clients=0 memberships=0 groups=0");
    EXPECT_EQ(daemon_.Admin("HEALTH"), "OK backend=model");
    {
        RawClient client;
        EventFifo pipe(0x1);
        ASSERT_EQ(JoinThrough(client, JoinRequest("g", 0, pipe.path())).status, 0);
        ASSERT_TRUE(client.Exchange(RegisterRequest("h", 0)));
        EXPECT_EQ(daemon_.Admin("STATS"), "OK clients=1 memberships=2 groups=2");
    }
    EXPECT_TRUE(WaitUntil([&] { return daemon_.Admin("STATS") == "OK clients=0 memberships=0 groups=0"; }));
    EXPECT_EQ(daemon_.Admin("REBOOT").substr(0, 19), "ERR unknown command");
    EXPECT_EQ(daemon_.Admin(std::string(600, 'x')), "ERR line longer than 512 bytes");
    EXPECT_EQ(daemon_.Admin("STATS"), "OK clients=0 memberships=0 groups=0")
        << "the daemon serves on after a refused line";
}

} // namespace
} // namespace cmtest
