/*
 * SIGHUP: the daemon reads its configuration file again while a client
 * stays connected with its membership, applies the log level, the nodes'
 * states and the event delay, and names what waits for a restart or why
 * the file cannot be used, without stopping.
 */
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "daemon_process.h"
#include "raw_protocol.h"

namespace cmtest {
namespace {

/* `text` with its first `from` replaced by `to`. */
std::string Replaced(std::string text, const std::string &from, const std::string &to)
{
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

bool Contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

/* The nodes up as a client sees them: bit n for node n. */
UCHAR NodeBits(RawClient &client)
{
    std::optional<Bytes> state = client.Exchange(Request(CMMSGTYPE_NODESTATE, CMMSG_HDR_SIZE));
    return state ? PayloadOf<NODESTATE>(*state).nodeMap.NodeBits[0] : 0xFF;
}

/* A daemon on kThreeNodes (nodes 0 and 1 up, 2 down) with one member in group "g". */
class ReloadTest : public ::testing::Test {
protected:
    explicit ReloadTest(const std::vector<std::string> &args = {}) : daemon_(kThreeNodes, args) {}

    void SetUp() override
    {
        ASSERT_TRUE(daemon_.serving());
        ASSERT_EQ(JoinThrough(member_, JoinRequest("g", 0, pipe_.path())).status, 0);
        pipe_.Drain();
        ASSERT_EQ(NodeBits(member_), 0x03);
    }

    /* The member is still connected, still in its group, and was told nothing. */
    void ExpectMemberKept()
    {
        EXPECT_TRUE(daemon_.running());
        EXPECT_EQ(daemon_.Admin("STATS"), "OK clients=1 memberships=1 groups=1");
        EXPECT_TRUE(pipe_.Drain().empty()) << "a reload must not reach the members";
        std::optional<Bytes> info = member_.Exchange(GroupInfoRequest("g"));
        ASSERT_TRUE(info);
        EXPECT_EQ(HeaderOf(*info).status, 0);
    }

    /* Writes the file, sends SIGHUP and returns the lines of the reload once its last is there. */
    std::string Reload(const std::string &config)
    {
        size_t before = daemon_.Log().size();
        WriteFile(DaemonProcess::kConfigPath, config);
        daemon_.Signal(SIGHUP);
        std::string lines;
        bool done = WaitUntil([&] {
            lines = daemon_.Log().substr(before);
            return Contains(lines, "reloaded ") || Contains(lines, "reload failed");
        });
        EXPECT_TRUE(done) << "no end of the reload in the log:\n" << daemon_.Log();
        return lines;
    }

    DaemonProcess daemon_;
    RawClient member_;
    EventFifo pipe_{0x1};
};

TEST_F(ReloadTest, NodeStatesAndTheLogLevelChangeWhileTheMemberStays)
{
    std::string edited = Replaced(Replaced(kThreeNodes, "up = false", "up = true"),
                                  "name = \"alpha\"", "name = \"alpha\"\nup = false") +
                         "[log]\nlevel = \"debug\"\n";
    std::string lines = Reload(edited);
    for (const char *line : {"SIGHUP: reading /tmp/cmdaemon-test.toml again\n",
                             "log level debug (was info)\n",
                             "node 0 marked down by the configuration\n",
                             "node 2 marked up by the configuration\n",
                             "reloaded /tmp/cmdaemon-test.toml: 3 changes applied, 0 settings "
                             "waiting for a restart\n"})
        EXPECT_TRUE(Contains(lines, line)) << line << "\nin:\n" << lines;
    EXPECT_EQ(NodeBits(member_), 0x06);
    ExpectMemberKept();

    /* Debug shows connections. */
    RawClient another;
    EXPECT_TRUE(WaitUntil([this] { return Contains(daemon_.Log(), "client 2 connected"); }))
        << daemon_.Log();

    /* What the operator set since stays until the file changes that node. */
    EXPECT_EQ(daemon_.Admin("NODE UP 0"), "OK node 0 is up");
    EXPECT_TRUE(Contains(Reload(edited), "reloaded /tmp/cmdaemon-test.toml: nothing changed"));
    EXPECT_EQ(NodeBits(member_), 0x07);
}

TEST_F(ReloadTest, ANewEventDelayDatesTheEventsWrittenAfterIt)
{
    std::string lines = Reload(Replaced(kThreeNodes, "max_members = 8",
                                        "max_members = 8\nevent_delay_ms = 30000"));
    EXPECT_TRUE(Contains(lines, "event_delay_ms 30000 (was 0): events from now on are valid 30000 "
                                "ms after they are written"))
        << lines;
    RawClient second;
    EventFifo secondPipe(0x2);
    ASSERT_EQ(JoinThrough(second, JoinRequest("g", 1, secondPipe.path())).status, 0);
    std::optional<GROUPEVENT> reconfig = pipe_.Next();
    ASSERT_TRUE(reconfig);
    EXPECT_EQ(reconfig->event, static_cast<ULONG>(CMGROUPEVENT_RECONFIG));
    struct timeval now;
    gettimeofday(&now, nullptr);
    EXPECT_GE(reconfig->ValidTime.tv_sec, now.tv_sec + 25);
    EXPECT_LE(reconfig->ValidTime.tv_sec, now.tv_sec + 31);
}

/* One daemon through every case in turn: none may change what runs or stop it. */
TEST_F(ReloadTest, WhatCannotBeReloadedAndUnusableFilesChangeNothing)
{
    const std::string gammaUp = Replaced(kThreeNodes, "up = false", "up = true");
    struct {
        const char *what;
        std::string config; /* empty: the file is removed */
        std::string line;
    } cases[] = {
        {"cluster name", Replaced(kThreeNodes, "testcluster", "other"),
         "not reloaded, restart to apply: [cluster] name\n"},
        {"max_members and limits", Replaced(kThreeNodes, "max_members = 8", "max_members = 9") +
                                       "[limits]\nmax_connections = 100\n",
         "not reloaded, restart to apply: [cluster] max_members, [limits]\n"},
        /* Node numbers no longer name the same nodes: no state is applied by number. */
        {"a node renamed and up", Replaced(gammaUp, "gamma", "delta"),
         "not reloaded, restart to apply: [[node]] list (nodes added, removed or renamed)\n"},
        {"a node added", kThreeNodes + std::string("[[node]]\nname = \"delta\"\n"),
         "not reloaded, restart to apply: [[node]] list (nodes added, removed or renamed)\n"},
        {"local node", Replaced(kThreeNodes, "local_node = 1", "local_node = 0"),
         "not reloaded, restart to apply: [cluster] local_node\n"},
        {"not TOML", gammaUp + "[cluster\n",
         "reload failed, the running configuration stays: /tmp/cmdaemon-test.toml:"},
        {"a model the daemon refuses", Replaced(gammaUp, "name = \"beta\"", "name = \"beta\"\nup = false"),
         "reload failed, the running configuration stays: /tmp/cmdaemon-test.toml:2:1: the local "
         "node cannot be down\n"},
        {"the file gone", "", "reload failed, the running configuration stays: "
                              "/tmp/cmdaemon-test.toml: cannot be read\n"},
    };
    for (const auto &c : cases) {
        std::string lines;
        if (c.config.empty()) {
            unlink(DaemonProcess::kConfigPath);
            size_t before = daemon_.Log().size();
            daemon_.Signal(SIGHUP);
            WaitUntil([&] { return Contains(lines = daemon_.Log().substr(before), "reload failed"); });
        } else {
            lines = Reload(c.config);
        }
        EXPECT_TRUE(Contains(lines, c.line)) << c.what << ": expected\n" << c.line << "in:\n" << lines;
        EXPECT_EQ(NodeBits(member_), 0x03) << c.what;
        ExpectMemberKept();
    }
    /* Still the running model, to clients too. */
    std::optional<Bytes> info = member_.Exchange(Request(CMMSGTYPE_NODEINFO, CMMSG_HDR_SIZE));
    ASSERT_TRUE(info);
    NODEINFO node = PayloadOf<NODEINFO>(*info);
    EXPECT_STREQ(reinterpret_cast<const char *>(node.clusterName), "testcluster");
    EXPECT_EQ(node.maxMembers, 8u);
    EXPECT_EQ(node.myNodeNum, 1u);
}

class ReloadWithLogLevelGivenTest : public ReloadTest {
protected:
    ReloadWithLogLevelGivenTest() : ReloadTest({"--log-level", "debug"}) {}
};

TEST_F(ReloadWithLogLevelGivenTest, TheCommandLinesLevelStays)
{
    std::string lines = Reload(kThreeNodes + std::string("[log]\nlevel = \"error\"\n"));
    EXPECT_TRUE(Contains(lines, "log level stays debug, as --log-level set it ([log] level is now "
                                "error)\n"))
        << lines;
    EXPECT_TRUE(Contains(lines, "nothing changed")) << lines;
    RawClient another;
    EXPECT_TRUE(WaitUntil([this] { return Contains(daemon_.Log(), "client 2 connected"); }))
        << daemon_.Log();
}

/* As when the terminal of a daemon in the foreground is closed. */
TEST(ReloadWithoutConfigTest, AHangUpLeavesTheDaemonServing)
{
    DaemonProcess daemon("");
    ASSERT_TRUE(daemon.serving());
    RawClient client;
    daemon.Signal(SIGHUP);
    EXPECT_TRUE(WaitUntil([&] {
        return Contains(daemon.Log(),
                        "SIGHUP: nothing to reload, the daemon was started without --config\n");
    })) << daemon.Log();
    EXPECT_TRUE(daemon.running());
    EXPECT_TRUE(client.Exchange(Request(CMMSGTYPE_NODESTATE, CMMSG_HDR_SIZE)));
    int status = daemon.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace
} // namespace cmtest
