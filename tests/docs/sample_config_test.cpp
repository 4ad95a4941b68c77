/*
 * The configurations the project ships, as they are: the installed
 * /etc/cmdaemon/cluster.toml and the example cluster each start a real
 * cmdaemon, which answers the node queries with their cluster.
 */
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_process.h"
#include "raw_protocol.h"

namespace cmtest {
namespace {

struct ShippedConfig {
    const char *label;
    const char *path; /* in the source tree */
    const char *clusterName;
    ULONG localNode;
    ULONG maxMembers;
    std::vector<std::string> nodeNames;
    UCHAR nodesUp; /* the first byte of the node map */
};

const ShippedConfig kShippedConfigs[] = {
    {"Installed", "packaging/cluster.toml", "local", 0, 64, {"localhost"}, 0x01},
    {"ThreeNodeExample", "examples/cluster-3node.toml", "vantik-demo", 0, 16,
     {"alpha", "beta", "gamma"}, 0x03},
};

/* gtest names a case by its file rather than by the bytes of the record. */
void PrintTo(const ShippedConfig &config, std::ostream *out)
{
    *out << config.path;
}

class SampleConfigTest : public ::testing::TestWithParam<ShippedConfig> {};

TEST_P(SampleConfigTest, TheDaemonServesItsCluster)
{
    const ShippedConfig &config = GetParam();
    /* The file itself, where it is, as the service's --config names it. */
    DaemonProcess daemon("", {"--config", std::string(CM_SOURCE_DIR "/") + config.path});
    ASSERT_TRUE(daemon.serving());

    RawClient client;
    std::optional<Bytes> info = client.Exchange(Request(CMMSGTYPE_NODEINFO, CMMSG_HDR_SIZE));
    ASSERT_TRUE(info);
    ASSERT_EQ(HeaderOf(*info).status, 0);
    NODEINFO node = PayloadOf<NODEINFO>(*info);
    EXPECT_STREQ(reinterpret_cast<const char *>(node.clusterName), config.clusterName);
    EXPECT_EQ(node.myNodeNum, config.localNode);
    EXPECT_EQ(node.maxNodes, config.nodeNames.size());
    EXPECT_EQ(node.maxMembers, config.maxMembers);

    std::optional<Bytes> names = client.Exchange(Request(CMMSGTYPE_NODENAMES, CMMSG_HDR_SIZE));
    ASSERT_TRUE(names);
    CMNODENAMES list = PayloadOf<CMNODENAMES>(*names);
    for (size_t n = 0; n < config.nodeNames.size(); n++)
        EXPECT_STREQ(reinterpret_cast<const char *>(list.nameList[n]),
                     config.nodeNames[n].c_str())
            << "node " << n;

    std::optional<Bytes> state = client.Exchange(Request(CMMSGTYPE_NODESTATE, CMMSG_HDR_SIZE));
    ASSERT_TRUE(state);
    EXPECT_EQ(PayloadOf<NODESTATE>(*state).nodeMap.NodeBits[0], config.nodesUp);
}

INSTANTIATE_TEST_SUITE_P(Shipped, SampleConfigTest, ::testing::ValuesIn(kShippedConfigs),
                         [](const auto &info) { return std::string(info.param.label); });

} // namespace
} // namespace cmtest
