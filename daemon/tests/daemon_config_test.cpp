/*
 * The cluster model: the sample configuration, the defaults, and the
 * configurations the daemon refuses with the place and the reason.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "child_process.h"
#include "cluster_model.h"

namespace cmd {
namespace {

TEST(ConfigTest, TheSampleThreeNodeClusterLoads)
{
    ClusterModel model = LoadClusterModel(CM_SOURCE_DIR "/examples/cluster-3node.toml");
    ASSERT_EQ(model.nodes.size(), 3u);
    EXPECT_FALSE(model.clusterName.empty());
    EXPECT_LT(model.localNode, 3u);
    EXPECT_TRUE(model.nodes[model.localNode].up);
    EXPECT_LE(model.maxMembers, 64u);
}

TEST(ConfigTest, OmittedSettingsTakeTheirDefaults)
{
    ClusterModel model = ParseClusterModel("[cluster]\nname = \"c\"\n[[node]]\nname = \"n0\"\n"
                                           "[[node]]\nname = \"n1\"\nup = false\n",
                                           "t.toml");
    EXPECT_EQ(model.clusterName, "c");
    EXPECT_EQ(model.localNode, 0u);
    EXPECT_EQ(model.maxMembers, 64u);
    EXPECT_EQ(model.eventDelay.count(), 0);
    ASSERT_EQ(model.nodes.size(), 2u);
    EXPECT_TRUE(model.nodes[0].up);
    EXPECT_FALSE(model.nodes[1].up);
}

TEST(ConfigTest, TheCorosyncBackendTakesItsNodesFromCorosync)
{
    ClusterModel model = ParseClusterModel(
        "[cluster]\nname = \"c\"\nbackend = \"corosync\"\nmax_members = 8\n", "t.toml");
    EXPECT_EQ(model.backend, Backend::Corosync);
    EXPECT_TRUE(model.nodes.empty());
    EXPECT_EQ(model.maxMembers, 8u);
}

TEST(ConfigTest, WithoutAFileTheClusterIsThisHostAlone)
{
    char host[256] = {};
    gethostname(host, sizeof(host) - 1);
    ClusterModel model = DefaultClusterModel();
    EXPECT_EQ(model.clusterName, host);
    ASSERT_EQ(model.nodes.size(), 1u);
    EXPECT_EQ(model.nodes[0].name, host);
    EXPECT_EQ(model.localNode, 0u);
    EXPECT_EQ(model.maxMembers, 64u);
}

std::string Nodes(int count)
{
    std::string text;
    for (int n = 0; n < count; n++)
        text += "[[node]]\nname = \"n" + std::to_string(n) + "\"\n";
    return text;
}

TEST(ConfigTest, UnusableConfigurationsAreRefusedWithPlaceAndReason)
{
    const std::string cluster = "[cluster]\nname = \"c\"\n";
    struct {
        std::string text;
        const char *error;
    } cases[] = {
        {"[cluster\n", "t.toml:1:"},
        {Nodes(1), "needs a [cluster] table"},
        {"[cluster]\n" + Nodes(1), "[cluster] needs \"name\""},
        {"[cluster]\nname = 5\n" + Nodes(1), "t.toml:2:8: \"name\" has the wrong type"},
        {"[cluster]\nname = \"\"\n" + Nodes(1), "the cluster name is empty"},
        {"[cluster]\nname = \"" + std::string(128, 'c') + "\"\n" + Nodes(1),
         "the cluster name is longer than 127 bytes"},
        {cluster + "colour = \"blue\"\n" + Nodes(1), "t.toml:3:1: unknown key \"colour\" in [cluster]"},
        {cluster + "[extra]\n" + Nodes(1), "unknown key \"extra\" in the file"},
        {cluster, "needs at least one [[node]]"},
        {cluster + Nodes(33), "a cluster has at most 32 nodes"},
        {cluster + "[[node]]\nname = \"a\"\n[[node]]\nname = \"a\"\n", "node name \"a\" is used twice"},
        {cluster + "[[node]]\nname = \"\"\n", "node 0's name is empty"},
        {cluster + "[[node]]\nname = \"" + std::string(128, 'n') + "\"\n",
         "node 0's name is longer than 127 bytes"},
        {cluster + "[[node]]\nname = \"a\"\nweight = 3\n", "unknown key \"weight\" in node 0"},
        {cluster + "[[node]]\nup = true\n", "node 0 needs \"name\""},
        {cluster + "local_node = 3\n" + Nodes(3), "\"local_node\" must be between 0 and 2"},
        {cluster + "local_node = 0\n[[node]]\nname = \"a\"\nup = false\n",
         "the local node cannot be down"},
        {cluster + "max_members = 0\n" + Nodes(1), "\"max_members\" must be between 1 and 64"},
        {cluster + "max_members = 65\n" + Nodes(1), "\"max_members\" must be between 1 and 64"},
        {cluster + "event_delay_ms = -1\n" + Nodes(1), "\"event_delay_ms\" must be between 0 and 60000"},
        {cluster + "event_delay_ms = 60001\n" + Nodes(1),
         "\"event_delay_ms\" must be between 0 and 60000"},
        {cluster + "event_delay_ms = 1.5\n" + Nodes(1), "\"event_delay_ms\" has the wrong type"},
        {cluster + "backend = \"pacemaker\"\n" + Nodes(1),
         "\"backend\" must be \"model\" or \"corosync\""},
        {cluster + "backend = \"corosync\"\n" + Nodes(1),
         "with the corosync backend corosync names the nodes"},
    };
    for (const auto &c : cases) {
        try {
            ParseClusterModel(c.text, "t.toml");
            ADD_FAILURE() << "accepted:\n" << c.text;
        } catch (const ConfigError &error) {
            EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos)
                << "expected \"" << c.error << "\", got \"" << error.what() << "\"";
        }
    }
}

TEST(ConfigTest, TheDaemonDoesNotStartOnAnUnusableConfiguration)
{
    cmtest::WriteFile("/tmp/bad.toml", "[cluster]\nname = \"c\"\n");
    cmtest::ChildProcess daemon({CMDAEMON_PATH, "--config", "/tmp/bad.toml"}, "/tmp/d.out",
                                "/tmp/d.err");
    std::optional<int> status = daemon.Wait(std::chrono::milliseconds(10000));
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
    /* One line, after the time it was written. */
    EXPECT_THAT(daemon.Errors(),
                testing::MatchesRegex("[-0-9]+T[0-9:.]+Z cmdaemon: /tmp/bad.toml: the file needs at "
                                      "least one \\[\\[node]]\n"));
    EXPECT_NE(access("/tmp/.vantikcmsock", F_OK), 0);
}

} // namespace
} // namespace cmd
