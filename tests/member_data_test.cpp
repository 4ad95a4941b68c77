/*
 * Member data queries: the private (type 10) and public (type 11) requests
 * to the byte, and the copy-out that never hands out more than the caller's
 * buffer holds or than the daemon's answer carries.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fake_daemon.h"
#include "test_util.h"
#include "vezor.h"

using namespace cmtest;

namespace {

// Drives the two member data queries against a fake daemon and compares both the request bytes
// sent and the memory handed back to the caller. Join or Register sets up a membership on the
// fixture's context, Ask sends one of the two queries, and ExpectInfo checks the outcome. The
// buffer and its size start with marker values, so copied bytes can be told from untouched ones
// and a written size from an unwritten one. Answers come from the data given at the join, or from
// a script set before the call that consumes it.
constexpr char kGroup[] = "grp-d";
constexpr uint8_t kUntouched = 0xEE;

/* An answer of exactly header, fixed part and these data bytes, whatever dataSize claims. */
Bytes MemberInfoAnswer(USHORT type, ULONG dataSize, const Bytes &data)
{
    // The 20-byte header and 140-byte fixed part put the data at offset 160; the claimed size sits
    // just before it, in the fixed part's last four bytes. The header's size is the real length,
    // so 20 data bytes claimed as 50 give an answer that says 180 in the header and 50 in
    // dataSize.
    Bytes b(20 + 140 + data.size(), 0);
    Put16(b, 0, type);
    Put16(b, 2, static_cast<uint16_t>(b.size()));
    Put32(b, 20 + 136, dataSize);
    if (!data.empty())
        std::memcpy(&b[20 + 140], data.data(), data.size());
    return b;
}

ULONG TokenOf(const IMPLGRPHANDLE &h) { return static_cast<ULONG>(reinterpret_cast<uintptr_t>(h.memberCtx)); }

enum class Query { Private, Public };

class MemberDataTest : public ::testing::Test {
protected:
    // Declared first and so destroyed last; TearDown runs before that, so the daemon is still
    // there when the context is ended.
    FakeDaemon daemon;
    IMPLCONTEXT context;
    IMPLGRPHANDLE self, other;
    VANTIKERR error = PatternedErrorRecord();
    // Larger than the biggest block copied in these tests (7959 bytes), so a copy that ignores
    // bufSize still lands inside the vector, where the pattern check sees it.
    Bytes info = Bytes(9000, kUntouched);
    ULONG infoSize = 0xABCDu;

    void SetUp() override { ASSERT_EQ(1u, CMInitContext(&error, &context, nullptr, nullptr, nullptr, 0)); }

    void TearDown() override { EndContext(&context); }

    void Join(IMPLGRPHANDLE &h, CMMEMBERNUM member, const Bytes &priv, const Bytes &pub)
    {
        ASSERT_EQ(1u, CMGroupJoin(&error, &context, const_cast<char *>(kGroup), &member,
                                  const_cast<uint8_t *>(priv.data()), static_cast<ULONG>(priv.size()),
                                  const_cast<uint8_t *>(pub.data()), static_cast<ULONG>(pub.size()), &h, nullptr, 0))
            << error.OtherInfo;
    }

    void Register(IMPLGRPHANDLE &h, CMMEMBERNUM member)
    {
        ASSERT_EQ(1u, CMGroupRegister(&error, &context, const_cast<char *>(kGroup), member, &h, nullptr, 0))
            << error.OtherInfo;
    }

    /* Asks through `through` (private) or the context (public) for member's data. */
    CMSTATUS Ask(Query query, IMPLGRPHANDLE &through, CMMEMBERNUM member, ULONG bufSize)
    {
        // The private query identifies the caller by its handle; the public one needs just a live
        // context and the group name. In the public case `through` is ignored, which lets tests
        // pass a handle that was never joined.
        if (query == Query::Private)
            return CMGetMemberPrivateInfo(&error, &through, member, info.data(), bufSize, &infoSize, nullptr, 0);
        return CMGetMemberPublicInfo(&error, &context, const_cast<char *>(kGroup), member, info.data(), bufSize,
                                     &infoSize, nullptr, 0);
    }

    /* info holds exactly these bytes and the untouched pattern after them. */
    void ExpectInfo(const Bytes &expected)
    {
        EXPECT_EQ(expected.size(), infoSize);
        EXPECT_EQ(expected, Bytes(info.begin(), info.begin() + static_cast<std::ptrdiff_t>(expected.size())));
        // Runs to the end of the 9000 bytes and not just to bufSize: after a 100-byte copy the
        // other 8900 must still hold the pattern.
        EXPECT_TRUE(std::all_of(info.begin() + static_cast<std::ptrdiff_t>(expected.size()), info.end(),
                                [](uint8_t b) { return b == kUntouched; }))
            << "nothing is written past what was copied";
    }
};

const char *QueryName(Query q) { return q == Query::Private ? "Private" : "Public"; }

/* ------------------------------------------------------------ requests */

TEST_F(MemberDataTest, PrivateRequestNamesTheCallerAndCarriesTheAskedMemberInItsStatus)
{
    const Bytes secret = Pattern(300, 0x21, 13);
    // The daemon grants 5 for a request for 3, so a query built from the asked number would show.
    // The override is lifted before the second join, which has to get 2.
    daemon.SetGrantedMember(5);
    Join(self, 3, Pattern(8, 1, 13), {});
    daemon.SetGrantedMember(std::nullopt);
    Join(other, 2, secret, Pattern(4, 2, 13));
    // Read right before the query, since the joins have already used sequence numbers and the next
    // request takes the counter's present value.
    const uint16_t seqNo = VEZorInfo.seqNo;

    ASSERT_EQ(1u, Ask(Query::Private, self, 2, 1000)) << error.OtherInfo;

    auto requests = daemon.RequestsOfType(CMMSGTYPE_PRIVATEINFO);
    ASSERT_EQ(1u, requests.size());
    Bytes expected = RequestHeader(186, CMMSGTYPE_PRIVATEINFO, seqNo, 2);
    Put32(expected, 20 + 0, 5);
    Put32(expected, 20 + 4, TokenOf(self));
    EXPECT_EQ(expected, requests[0].bytes) << "the caller's granted number and token; 26 zero bytes at the end";
    ExpectInfo(secret);
    EXPECT_TRUE(RecordUnchanged(PatternedErrorRecord(), error));
}

TEST_F(MemberDataTest, PublicRequestIsLaidOutToTheByte)
{
    const Bytes published = Pattern(77, 0x44, 13);
    Join(other, 2, Pattern(5, 9, 13), published);
    const uint16_t seqNo = VEZorInfo.seqNo;

    ASSERT_EQ(1u, Ask(Query::Public, other, 2, 1000)) << error.OtherInfo;

    auto requests = daemon.RequestsOfType(CMMSGTYPE_PUBLICINFO);
    ASSERT_EQ(1u, requests.size());
    Bytes expected = RequestHeader(163, CMMSGTYPE_PUBLICINFO, seqNo, 0);
    Put32(expected, 20 + 0, 2);
    // The name starts eight bytes into the payload, after the member number and four bytes left as
    // RequestHeader made them; sizeof minus one leaves out its terminator.
    std::memcpy(&expected[20 + 8], kGroup, sizeof(kGroup) - 1);
    EXPECT_EQ(expected, requests[0].bytes);
    ExpectInfo(published);
}

TEST_F(MemberDataTest, SecondaryHandleMayAskForPrivateData)
{
    const Bytes secret = Pattern(12, 0x70, 13);
    Join(other, 1, secret, {});
    Register(self, 9);
    ASSERT_EQ(1u, Ask(Query::Private, self, 1, 100)) << error.OtherInfo;
    ExpectInfo(secret);
}

/* ------------------------------------------------------------ copy-out */

class MemberDataQueryTest : public MemberDataTest, public ::testing::WithParamInterface<Query> {};

TEST_P(MemberDataQueryTest, DataLongerThanTheBufferIsCutToIt)
{
    const Bytes priv = Pattern(1000, 0x10, 13), pub = Pattern(1000, 0x90, 13);
    Join(other, 2, priv, pub);
    ASSERT_EQ(1u, Ask(GetParam(), other, 2, 100)) << error.OtherInfo;
    const Bytes &data = GetParam() == Query::Private ? priv : pub;
    ExpectInfo(Bytes(data.begin(), data.begin() + 100));
}

TEST_P(MemberDataQueryTest, MemberWithoutDataYieldsNothing)
{
    Join(other, 2, {}, {});
    ASSERT_EQ(1u, Ask(GetParam(), other, 2, 100)) << error.OtherInfo;
    // The query still succeeds and writes the size: infoSize must go from its marker 0xABCD to 0,
    // unlike the failing queries, which leave the marker.
    ExpectInfo({});
}

INSTANTIATE_TEST_SUITE_P(Queries, MemberDataQueryTest, ::testing::Values(Query::Private, Query::Public),
                         [](const auto &info) { return std::string(QueryName(info.param)); });

// The expected count is the smallest of dataSize, arrived and bufSize: a claim of 50 with 20 bytes
// arrived and room for 100 copies 20.
struct CopyCase {
    const char *name;
    ULONG dataSize;  /* what the answer claims */
    size_t arrived;  /* data bytes the answer carries */
    ULONG bufSize;
    size_t expected; /* bytes copied */
};

void PrintTo(const CopyCase &c, std::ostream *os) { *os << c.name; }

class CopyOutTest : public MemberDataTest, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(CopyOutTest, CopiesNoMoreThanClaimedArrivedOrFits)
{
    const CopyCase &c = GetParam();
    const Bytes data = Pattern(c.arrived, 0x33, 13);
    daemon.Script(CMMSGTYPE_PUBLICINFO, Action::Reply(MemberInfoAnswer(CMMSGTYPE_PUBLICINFO, c.dataSize, data)));

    ASSERT_EQ(1u, Ask(Query::Public, self, 1, c.bufSize)) << error.OtherInfo;

    ExpectInfo(Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(c.expected)));
}

// ClaimNearFourGigabytes catches a bounds check that adds offsets in 32 bits: 0xFFFFFFFF + 160
// wraps to 159 and would look small. LargestAnswer is 160 + 7959 = 8119 bytes, exactly the
// response limit.
INSTANTIATE_TEST_SUITE_P(Answers, CopyOutTest,
                         ::testing::Values(CopyCase{"AsClaimed", 30, 30, 100, 30},
                                           CopyCase{"CutToTheBuffer", 1000, 1000, 100, 100},
                                           CopyCase{"ClaimsMoreThanArrived", 50, 20, 100, 20},
                                           CopyCase{"ClaimsLessThanArrived", 10, 30, 100, 10},
                                           CopyCase{"NoDataByteArrived", 50, 0, 100, 0},
                                           CopyCase{"ZeroBuffer", 30, 30, 0, 0},
                                           CopyCase{"ClaimNearFourGigabytes", 0xFFFFFFFFu, 8, 100, 8},
                                           CopyCase{"LargestAnswer", 7959, 7959, 8000, 7959}),
                         [](const auto &info) { return std::string(info.param.name); });

/* The largest block the 8119-byte answer can carry is 7956 bytes; one more overflows it. */
TEST_F(MemberDataTest, LargestBlockComesBackWholeAndOneMoreFailsTheExchange)
{
    // Both joins accept their data; the limit shows up at the query. The caller offers 9000 bytes,
    // so its own buffer can't be what cuts or refuses the block.
    const Bytes fits = Pattern(7956, 0x55, 13), overflows = Pattern(7957, 0x66, 13);
    Join(self, 1, {}, fits);
    Join(other, 2, {}, overflows);

    ASSERT_EQ(1u, Ask(Query::Public, self, 1, 9000)) << error.OtherInfo;
    ExpectInfo(fits);

    infoSize = 0xABCDu;
    std::fill(info.begin(), info.end(), kUntouched);
    EXPECT_EQ(0u, Ask(Query::Public, self, 2, 9000));
    EXPECT_TRUE(ErrorIs(error, 12, 0, "", "CMGetMemberP", "RPC failed status(1) respMsg->status(0)"));
    EXPECT_EQ(0xABCDu, infoSize);
    EXPECT_TRUE(std::all_of(info.begin(), info.end(), [](uint8_t b) { return b == kUntouched; }));
}

/* ------------------------------------------------------------ failures */

struct FailCase {
    const char *name;
    Query query;
    Action action;
    // The first number is the outcome of the exchange, the second the daemon's own status: a
    // refusal gives 0 and -3, a lost connection 1 and 0.
    const char *message;
};

void PrintTo(const FailCase &c, std::ostream *os) { *os << c.name; }

class MemberDataFailureTest : public MemberDataTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(MemberDataFailureTest, FailsWithoutWritingTheBufferOrTheSize)
{
    const FailCase &c = GetParam();
    Register(self, 4);
    daemon.Script(c.query == Query::Private ? CMMSGTYPE_PRIVATEINFO : CMMSGTYPE_PUBLICINFO, c.action);

    EXPECT_EQ(0u, Ask(c.query, self, 4, 100));

    EXPECT_TRUE(ErrorIs(error, 12, 0, "", "CMGetMemberP", c.message));
    EXPECT_EQ(0xABCDu, infoSize);
    EXPECT_TRUE(std::all_of(info.begin(), info.end(), [](uint8_t b) { return b == kUntouched; }));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, MemberDataFailureTest,
    ::testing::Values(FailCase{"PublicRefused", Query::Public, Action::Status(-3), "RPC failed status(0) respMsg->status(-3)"},
                      FailCase{"PrivateRefused", Query::Private, Action::Status(-3),
                               "RPC failed status(0) respMsg->status(-3)"},
                      FailCase{"PublicConnectionLost", Query::Public, Action::Close(),
                               "RPC failed status(1) respMsg->status(0)"},
                      FailCase{"PrivateConnectionLost", Query::Private, Action::Close(),
                               "RPC failed status(1) respMsg->status(0)"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(MemberDataTest, PublicQueryThroughADeadContextMakesNoExchange)
{
    // A zeroed context was not initialised, so the call must refuse it before sending: code 11
    // instead of 12, an unchanged request count and the size marker intact.
    IMPLCONTEXT dead = {};
    const size_t requests = daemon.RequestCount();
    EXPECT_EQ(0u, CMGetMemberPublicInfo(&error, &dead, const_cast<char *>(kGroup), 1, info.data(), 100, &infoSize,
                                        nullptr, 0));
    EXPECT_TRUE(ErrorIs(error, 11, 0, "", "CMGetMemberP", "Bad Context[" + PointerHex(&dead) + "]"));
    EXPECT_EQ(requests, daemon.RequestCount());
    EXPECT_EQ(0xABCDu, infoSize);
}

} // namespace
