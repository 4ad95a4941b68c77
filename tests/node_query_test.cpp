/*
 * Cluster and node queries: version and vendor text, record sizes, cluster
 * limits, the local node number, node names with their cuts, and the list of
 * nodes that are up.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fake_daemon.h"
#include "test_util.h"
#include "vezor.h"

using namespace cmtest;

namespace {

constexpr char kVendor[] = "Vantik 8.1 Reference CM";
constexpr unsigned char kUntouched = 0x77;
constexpr ULONG kUnsetWord = 0xDEADBEEF;

/* A node state answer with exactly these map bytes and these bytes behind the payload. */
Bytes NodeStateReply(std::array<UCHAR, 4> map, UCHAR behind = 0)
{
    NODESTATE state = {};
    std::memcpy(state.nodeMap.NodeBits, map.data(), map.size());
    Bytes reply = MakeResponse(CMMSGTYPE_NODESTATE, 0, BytesOf(state));
    for (size_t i = reply.size() - 3; i < reply.size(); ++i)
        reply[i] = behind;
    return reply;
}

/* A request with no payload as the library must send it on behalf of a context. */
Bytes ContextRequest(USHORT type, USHORT seqNo, const IMPLCONTEXT &ctx)
{
    CMMSG header = {};
    header.type = type;
    header.size = CMMSG_HDR_SIZE;
    header.seqNo = seqNo;
    header.procId = ctx.procId;
    header.threadId = ctx.threadId;
    Bytes bytes = BytesOf(header);
    bytes.resize(CMMSG_HDR_SIZE);
    return bytes;
}

class QueryTest : public testing::Test {
protected:
    void TearDown() override
    {
        if (CheckCtxIsValid(&ctx) != nullptr) {
            VANTIKERR record;
            CaptureStdout([&] { CMDeleteContext(&record, &ctx, nullptr, 0); });
        }
    }

    /* Creates the context; without a daemon its attach fails quietly. */
    void CreateContext()
    {
        CMSTATUS created = 0;
        CaptureStdout([&] { created = CMInitContext(&err, &ctx, nullptr, nullptr, nullptr, 0); });
        ASSERT_EQ(created, 1u);
    }

    VANTIKERR err = PatternedErrorRecord();
    IMPLCONTEXT ctx = {};
};

class NodeQueryTest : public QueryTest {
protected:
    FakeDaemon daemon;
};

} // namespace

/* ---- version ----------------------------------------------------------------- */

struct VersionCase {
    ULONG clientMajor, clientMinor;
    LONG vendorIdSize;
    CMSTATUS result;
    size_t copied; /* bytes of the vendor text, terminator included, that arrive */
};

TEST(VersionInfoTest, ReportsTwoZeroAndCopiesTheVendorText)
{
    static_assert(sizeof(kVendor) == 24);
    const VersionCase table[] = {
        {2, 0, 100, 1, 24}, {2, 7, 100, 1, 24}, {1, 0, 100, 0, 24}, {3, 0, 100, 0, 24},
        {2, 0, 24, 1, 24},  {2, 0, 23, 1, 23},  {2, 0, 10, 1, 10},  {2, 0, 1, 1, 1},
        {2, 0, 0, 1, 0},    {2, 0, -5, 1, 0},   {0, 2, 10, 0, 10},
    };
    for (const VersionCase &c : table) {
        SCOPED_TRACE(testing::Message() << "client " << c.clientMajor << "." << c.clientMinor
                                        << ", VendorIdSize " << c.vendorIdSize);
        CMVERSIONINFO client = {c.clientMajor, c.clientMinor};
        CMVERSIONINFO library = {9, 9};
        char vendor[100];
        std::memset(vendor, kUntouched, sizeof(vendor));
        EXPECT_EQ(CMGetVersionInfo(&client, &library, vendor, c.vendorIdSize, nullptr), c.result);
        EXPECT_EQ(library.MajorVersion, 2u);
        EXPECT_EQ(library.MinorVersion, 0u);
        EXPECT_EQ(std::memcmp(vendor, kVendor, c.copied), 0);
        for (size_t i = c.copied; i < sizeof(vendor); ++i)
            ASSERT_EQ(static_cast<unsigned char>(vendor[i]), kUntouched) << "byte " << i;
    }
    CMVERSIONINFO client = {2, 0}, library = {};
    EXPECT_EQ(CMGetVersionInfo(&client, &library, nullptr, 0, nullptr), 1u) << "no buffer, no copy";
}

/* ---- data type sizes ---------------------------------------------------------------- */

TEST(DataTypeSizeTest, ReportsTheRecordsTheHostAllocates)
{
#if defined(__i386__)
    EXPECT_EQ(sizeof(IMPLCONTEXT), 68u);
    EXPECT_EQ(sizeof(IMPLGRPHANDLE), 304u);
#endif
    const struct {
        CMDATATYPE type;
        ULONG size;
    } table[] = {{CMDATATYPE_CONTEXT, sizeof(IMPLCONTEXT)},
                 {CMDATATYPE_PGRPHANDLE, sizeof(IMPLGRPHANDLE)},
                 {CMDATATYPE_SGRPHANDLE, sizeof(IMPLGRPHANDLE)}};
    for (const auto &c : table) {
        SCOPED_TRACE(c.type);
        VANTIKERR record = PatternedErrorRecord();
        const VANTIKERR before = record;
        EXPECT_EQ(CMGetDataTypeSize(&record, c.type, nullptr, 0), c.size);
        EXPECT_TRUE(RecordUnchanged(before, record));
    }
}

TEST(DataTypeSizeTest, RefusesOtherTypes)
{
    for (CMDATATYPE type : {0u, 4u, 9u, 0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(type);
        VANTIKERR record = PatternedErrorRecord();
        EXPECT_EQ(CMGetDataTypeSize(&record, type, nullptr, 0), 0u);
        EXPECT_TRUE(ErrorIs(record, 11, 0, "", "CMGetDataTyp", "Bad DataType"));
    }
}

/* ---- attributes ---------------------------------------------------------------------- */

TEST(AttributeValueTest, BeforeAnyAttachTheLimitsReadZeroAndAfterProcessAttachMinusOne)
{
    const struct {
        CMATTRIBUTE attribute;
        LONG value;
    } table[] = {{CMATTRIBUTE_MAX_NODENAME, 128}, {CMATTRIBUTE_MAX_MEMBERS, 0}, {CMATTRIBUTE_MAX_NODES, 0}};
    for (const auto &c : table) {
        SCOPED_TRACE(c.attribute);
        VANTIKERR record = PatternedErrorRecord();
        const VANTIKERR before = record;
        EXPECT_EQ(CMGetAttributeValue(&record, c.attribute, nullptr, 0), c.value);
        EXPECT_TRUE(RecordUnchanged(before, record));
    }
    /* Process attach marks the node count unknown, which reads as the failure value. */
    ASSERT_EQ(InitCmLibrary(), 1);
    VANTIKERR record = PatternedErrorRecord();
    const VANTIKERR before = record;
    EXPECT_EQ(CMGetAttributeValue(&record, CMATTRIBUTE_MAX_NODES, nullptr, 0), -1);
    EXPECT_EQ(CMGetAttributeValue(&record, CMATTRIBUTE_MAX_MEMBERS, nullptr, 0), 0);
    EXPECT_TRUE(RecordUnchanged(before, record));
}

TEST(AttributeValueTest, RefusesOtherAttributes)
{
    for (CMATTRIBUTE attribute : {0u, 4u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(attribute);
        VANTIKERR record = PatternedErrorRecord();
        EXPECT_EQ(CMGetAttributeValue(&record, attribute, nullptr, 0), -1);
        EXPECT_TRUE(ErrorIs(record, 11, 0, "", "CMGetAttribu", "Bad Attribute"));
    }
}

TEST_F(QueryTest, AfterAFailedAttachMaxNodesReadsMinusOneWithoutAFailure)
{
    CreateContext();
    const VANTIKERR before = err;
    EXPECT_EQ(CMGetAttributeValue(&err, CMATTRIBUTE_MAX_NODES, nullptr, 0), -1);
    EXPECT_EQ(CMGetAttributeValue(&err, CMATTRIBUTE_MAX_NODENAME, nullptr, 0), 128);
    EXPECT_EQ(CMGetAttributeValue(&err, CMATTRIBUTE_MAX_MEMBERS, nullptr, 0), 0);
    EXPECT_TRUE(RecordUnchanged(before, err));
}

TEST_F(NodeQueryTest, LimitsComeFromTheDaemonAndOutliveTheConnection)
{
    daemon.SetNodeInfo(3, 7, 48);
    CreateContext();
    EXPECT_EQ(CMGetAttributeValue(&err, CMATTRIBUTE_MAX_NODES, nullptr, 0), 7);
    EXPECT_EQ(CMGetAttributeValue(&err, CMATTRIBUTE_MAX_MEMBERS, nullptr, 0), 48);
    ASSERT_EQ(CMDeleteContext(&err, &ctx, nullptr, 0), 1u);
    ASSERT_TRUE(daemon.WaitForDisconnect(0, milliseconds(3000)));
    EXPECT_EQ(CMGetAttributeValue(&err, CMATTRIBUTE_MAX_NODES, nullptr, 0), 7);
    EXPECT_EQ(CMGetAttributeValue(&err, CMATTRIBUTE_MAX_MEMBERS, nullptr, 0), 48);
    EXPECT_EQ(CMGetAttributeValue(&err, CMATTRIBUTE_MAX_NODENAME, nullptr, 0), 128);
}

/* ---- the local node number ------------------------------------------------------------- */

TEST_F(NodeQueryTest, NodeNumIsTheDaemonsAnswerWithoutARequest)
{
    daemon.SetNodeInfo(5, 8, 64);
    CreateContext();
    size_t requests = daemon.RequestCount();
    const VANTIKERR before = err;
    CMNODENUM node = 0;
    EXPECT_EQ(CMGetNodeNum(&err, &ctx, &node, nullptr, 0), 1u);
    EXPECT_EQ(node, 5u);
    EXPECT_EQ(daemon.RequestCount(), requests);
    EXPECT_TRUE(RecordUnchanged(before, err));
}

TEST_F(QueryTest, NodeNumIsUnknownAfterAFailedAttach)
{
    CreateContext();
    CMNODENUM node = 0;
    EXPECT_EQ(CMGetNodeNum(&err, &ctx, &node, nullptr, 0), 1u);
    EXPECT_EQ(node, 0xFFFFFFFFu);
}

/* ---- node names ----------------------------------------------------------------------- */

TEST_F(NodeQueryTest, NodeNameAsksTheDaemonEveryTime)
{
    CreateContext();
    USHORT next = VEZorInfo.seqNo;
    for (int round = 0; round < 2; ++round) {
        char name[16];
        ULONG size = 0;
        ASSERT_EQ(CMGetNodeName(&err, &ctx, 1, name, sizeof(name), &size, nullptr, 0), 1u);
        EXPECT_STREQ(name, "node1");
        EXPECT_EQ(size, 6u);
    }
    std::vector<Request> asked = daemon.RequestsOfType(CMMSGTYPE_NODENAMES);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].bytes, ContextRequest(CMMSGTYPE_NODENAMES, next, ctx));
    EXPECT_EQ(asked[1].bytes, ContextRequest(CMMSGTYPE_NODENAMES, static_cast<USHORT>(next + 1), ctx));
}

struct NameCase {
    CMNODENUM node;
    ULONG bufSize;
    ULONG size;          /* *NodeNameSize */
    std::string arrives; /* the bytes copied, terminator included when it fits */
};

TEST_F(NodeQueryTest, NodeNamesAreCutToTheBuffer)
{
    const std::string full(128, 'z');
    daemon.SetNodeNames({"node0", "alpha", "", full});
    CreateContext();
    const NameCase table[] = {
        {1, 0, 0, ""},
        {1, 1, 1, "a"},
        {1, 3, 3, "alp"},
        {1, 5, 5, "alpha"},
        {1, 6, 6, std::string("alpha", 6)},
        {1, 200, 6, std::string("alpha", 6)},
        {2, 1, 1, std::string(1, '\0')},
        {2, 200, 1, std::string(1, '\0')},
        {3, 127, 127, full.substr(0, 127)},
        {3, 128, 128, full},
        {3, 200, 128, full},
    };
    for (const NameCase &c : table) {
        SCOPED_TRACE(testing::Message() << "node " << c.node << ", buffer " << c.bufSize);
        std::vector<char> buffer(256, static_cast<char>(kUntouched));
        ULONG size = kUnsetWord;
        const VANTIKERR before = err;
        ASSERT_EQ(CMGetNodeName(&err, &ctx, c.node, buffer.data(), c.bufSize, &size, nullptr, 0), 1u);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(std::string(buffer.data(), c.arrives.size()), c.arrives);
        for (size_t i = c.arrives.size(); i < buffer.size(); ++i)
            ASSERT_EQ(static_cast<unsigned char>(buffer[i]), kUntouched) << "byte " << i;
        EXPECT_TRUE(RecordUnchanged(before, err));
    }
}

/* Node numbers at or beyond the cluster's count or the table's 32 slots are refused unasked. */
struct NodeNumberCase {
    ULONG maxNodes;
    CMNODENUM node;
    const char *message;
};

void PrintTo(const NodeNumberCase &c, std::ostream *os)
{
    *os << "maxNodes " << c.maxNodes << ", node " << c.node;
}

class BadNodeNumberTest : public QueryTest, public testing::WithParamInterface<NodeNumberCase> {};

TEST_P(BadNodeNumberTest, IsRefusedBeforeAnyRequest)
{
    FakeDaemon daemon;
    daemon.SetNodeInfo(0, GetParam().maxNodes, 64);
    CreateContext();
    size_t requests = daemon.RequestCount();
    char name[8] = "unset";
    ULONG size = kUnsetWord;
    EXPECT_EQ(CMGetNodeName(&err, &ctx, GetParam().node, name, sizeof(name), &size, nullptr, 0), 0u);
    EXPECT_TRUE(ErrorIs(err, 11, 0, "", "CMGetNodeNam", GetParam().message));
    EXPECT_EQ(daemon.RequestCount(), requests);
    EXPECT_EQ(size, kUnsetWord);
    EXPECT_STREQ(name, "unset");
}

INSTANTIATE_TEST_SUITE_P(Numbers, BadNodeNumberTest,
                         testing::Values(NodeNumberCase{4, 4, "Bad Node Number[4]"},
                                         NodeNumberCase{4, 0xFFFFFFFF, "Bad Node Number[-1]"},
                                         NodeNumberCase{40, 35, "Bad Node Number[35]"},
                                         NodeNumberCase{40, 32, "Bad Node Number[32]"},
                                         NodeNumberCase{0, 0, "Bad Node Number[0]"}));

TEST_F(NodeQueryTest, TheLastSlotOfTheTableIsReachable)
{
    std::vector<std::string> names(CM_MAX_NODES, "n");
    names[31] = "last";
    daemon.SetNodeNames(names);
    daemon.SetNodeInfo(0, 40, 64);
    CreateContext();
    char name[16];
    ULONG size = 0;
    ASSERT_EQ(CMGetNodeName(&err, &ctx, 31, name, sizeof(name), &size, nullptr, 0), 1u);
    EXPECT_STREQ(name, "last");
}

struct RpcFailureCase {
    const char *name;
    Action action;
    const char *message;
};

const RpcFailureCase kRpcFailures[] = {
    {"NegativeStatus", Action::Status(-3), "RPC failed status(0) respMsg->status(-3)"},
    {"StatusWithoutPayload", Action::Reply(MakeResponse(0, -1)), "RPC failed status(0) respMsg->status(-1)"},
    {"ConnectionClosed", Action::Close(), "RPC failed status(1) respMsg->status(0)"},
};

void PrintTo(const RpcFailureCase &c, std::ostream *os) { *os << c.name; }

class QueryRpcFailureTest : public NodeQueryTest, public testing::WithParamInterface<RpcFailureCase> {};

TEST_P(QueryRpcFailureTest, NodeNameReportsTheExchange)
{
    CreateContext();
    daemon.Script(CMMSGTYPE_NODENAMES, GetParam().action);
    char name[8] = "unset";
    ULONG size = kUnsetWord;
    CMSTATUS result = 1;
    CaptureStdout([&] { result = CMGetNodeName(&err, &ctx, 1, name, sizeof(name), &size, nullptr, 0); });
    EXPECT_EQ(result, 0u);
    EXPECT_TRUE(ErrorIs(err, 12, 0, "", "CMGetNodeNam", GetParam().message));
    EXPECT_EQ(size, kUnsetWord);
    EXPECT_STREQ(name, "unset");
}

TEST_P(QueryRpcFailureTest, NodeListReportsTheExchangeAsNodeState)
{
    CreateContext();
    daemon.Script(CMMSGTYPE_NODESTATE, GetParam().action);
    ULONG nodes[4] = {kUnsetWord, kUnsetWord, kUnsetWord, kUnsetWord};
    ULONG active = kUnsetWord;
    CMSTATUS result = 1;
    CaptureStdout([&] { result = CMGetNodeList(&err, &ctx, nodes, 4, &active, nullptr, 0); });
    EXPECT_EQ(result, 0u);
    EXPECT_TRUE(ErrorIs(err, 12, 0, "", "CMGetNodeSta", GetParam().message));
    EXPECT_EQ(active, kUnsetWord);
    for (ULONG n : nodes)
        EXPECT_EQ(n, kUnsetWord);
}

INSTANTIATE_TEST_SUITE_P(Failures, QueryRpcFailureTest, testing::ValuesIn(kRpcFailures),
                         [](const testing::TestParamInfo<RpcFailureCase> &info) {
                             return std::string(info.param.name);
                         });

/* A short answer never shows what an earlier answer left on the stack. */
TEST_F(NodeQueryTest, ShortNameTableReadsAsEmptySlots)
{
    daemon.SetNodeNames({"node0", "node1", "node2", std::string(100, 'q')});
    CreateContext();
    char name[128];
    ULONG size = 0;
    ASSERT_EQ(CMGetNodeName(&err, &ctx, 3, name, sizeof(name), &size, nullptr, 0), 1u);
    ASSERT_EQ(size, 101u);

    daemon.Script(CMMSGTYPE_NODENAMES,
                  Action::Reply(MakeResponse(CMMSGTYPE_NODENAMES, 0, Bytes(CM_NODENAME_SIZE, 'a'))));
    std::memset(name, kUntouched, sizeof(name));
    ASSERT_EQ(CMGetNodeName(&err, &ctx, 3, name, sizeof(name), &size, nullptr, 0), 1u);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(name[0], '\0');
}

TEST_F(NodeQueryTest, ShortNodeStateReadsAsNoNodeUp)
{
    CreateContext();
    ULONG nodes[4] = {};
    ULONG active = 0;
    ASSERT_EQ(CMGetNodeList(&err, &ctx, nodes, 4, &active, nullptr, 0), 1u);
    ASSERT_EQ(active, 4u);

    daemon.Script(CMMSGTYPE_NODESTATE, Action::Reply(MakeResponse(CMMSGTYPE_NODESTATE, 0)));
    ASSERT_EQ(CMGetNodeList(&err, &ctx, nodes, 4, &active, nullptr, 0), 1u);
    EXPECT_EQ(active, 0u);
}

/* ---- node list ------------------------------------------------------------------------ */

struct NodeListCase {
    const char *name;
    ULONG maxNodes;
    std::array<UCHAR, 4> map;
    UCHAR behind;               /* the 3 bytes after the payload */
    std::vector<ULONG> up;
};

void PrintTo(const NodeListCase &c, std::ostream *os) { *os << c.name; }

class NodeListTest : public QueryTest, public testing::WithParamInterface<NodeListCase> {};

TEST_P(NodeListTest, ListsTheNodesThatAreUpLowestFirst)
{
    const NodeListCase &c = GetParam();
    FakeDaemon daemon;
    daemon.SetNodeInfo(0, c.maxNodes, 64);
    CreateContext();
    daemon.Script(CMMSGTYPE_NODESTATE, Action::Reply(NodeStateReply(c.map, c.behind)));
    USHORT next = VEZorInfo.seqNo;
    std::vector<ULONG> nodes(c.maxNodes + 2, kUnsetWord);
    ULONG active = kUnsetWord;
    const VANTIKERR before = err;

    ASSERT_EQ(CMGetNodeList(&err, &ctx, nodes.data(), c.maxNodes, &active, nullptr, 0), 1u);

    EXPECT_TRUE(RecordUnchanged(before, err));
    ASSERT_EQ(active, c.up.size());
    EXPECT_EQ(std::vector<ULONG>(nodes.begin(), nodes.begin() + active), c.up);
    for (size_t i = active; i < nodes.size(); ++i)
        EXPECT_EQ(nodes[i], kUnsetWord) << "element " << i;
    std::vector<Request> asked = daemon.RequestsOfType(CMMSGTYPE_NODESTATE);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].bytes, ContextRequest(CMMSGTYPE_NODESTATE, next, ctx));
}

std::vector<ULONG> NodesBelow(ULONG count)
{
    std::vector<ULONG> nodes;
    for (ULONG n = 0; n < count; ++n)
        nodes.push_back(n);
    return nodes;
}

INSTANTIATE_TEST_SUITE_P(
    Maps, NodeListTest,
    testing::Values(NodeListCase{"Map0x0B", 4, {0x0B, 0, 0, 0}, 0, {0, 1, 3}},
                    NodeListCase{"BitsBeyondMaxNodesIgnored", 4, {0xFB, 0xFF, 0xFF, 0xFF}, 0, {0, 1, 3}},
                    NodeListCase{"NodeNineIsBitOneOfByteOne", 16, {0, 0x02, 0, 0}, 0, {9}},
                    NodeListCase{"HighestBitIsNode31", 32, {0, 0, 0, 0x80}, 0, {31}},
                    NodeListCase{"NoneUp", 4, {0, 0, 0, 0}, 0, {}},
                    NodeListCase{"FortyNodesExamineOnlyTheMap", 40, {0xFF, 0xFF, 0xFF, 0xFF}, 0xFF,
                                 NodesBelow(32)}),
    [](const testing::TestParamInfo<NodeListCase> &info) { return std::string(info.param.name); });

struct ElementsCase {
    ULONG maxNodes;
    ULONG elements;
    const char *message;
};

void PrintTo(const ElementsCase &c, std::ostream *os)
{
    *os << "maxNodes " << c.maxNodes << ", " << c.elements << " elements";
}

class InsufficientElementsTest : public QueryTest, public testing::WithParamInterface<ElementsCase> {};

TEST_P(InsufficientElementsTest, IsRefusedBeforeAnyRequest)
{
    FakeDaemon daemon;
    daemon.SetNodeInfo(0, GetParam().maxNodes, 64);
    CreateContext();
    size_t requests = daemon.RequestCount();
    std::vector<ULONG> nodes(64, kUnsetWord);
    ULONG active = kUnsetWord;
    EXPECT_EQ(CMGetNodeList(&err, &ctx, nodes.data(), GetParam().elements, &active, nullptr, 0), 0u);
    EXPECT_TRUE(ErrorIs(err, 11, 0, "", "CMGetNodeLis", GetParam().message));
    EXPECT_EQ(daemon.RequestCount(), requests);
    EXPECT_EQ(active, kUnsetWord);
    for (ULONG n : nodes)
        EXPECT_EQ(n, kUnsetWord);
}

INSTANTIATE_TEST_SUITE_P(Counts, InsufficientElementsTest,
                         testing::Values(ElementsCase{4, 3, "Insufficient NodeMapElements[3]- need[4]"},
                                         ElementsCase{4, 0, "Insufficient NodeMapElements[0]- need[4]"},
                                         ElementsCase{40, 39, "Insufficient NodeMapElements[39]- need[40]"}));

/* Without a connection the node count is unknown, and no array is large enough but the largest. */
TEST_F(QueryTest, WithoutAConnectionTheNodeListNeedsMinusOne)
{
    CreateContext();
    ULONG nodes[10];
    ULONG active = kUnsetWord;
    EXPECT_EQ(CMGetNodeList(&err, &ctx, nodes, 10, &active, nullptr, 0), 0u);
    EXPECT_TRUE(ErrorIs(err, 11, 0, "", "CMGetNodeLis", "Insufficient NodeMapElements[10]- need[-1]"));
    EXPECT_EQ(active, kUnsetWord);
}
