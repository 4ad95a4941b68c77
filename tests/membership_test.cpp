/*
 * Secondary registration and leaving a group: the registration, exit and
 * deregistration requests to the byte, failed exits that change nothing,
 * handles that are refused (null, ended, of a deleted context), context
 * deletion leaving every membership oldest first, and a join/exit cycle
 * that leaves no descriptor and no heap block behind.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "fake_daemon.h"
#include "test_util.h"
#include "vezor.h"

using namespace cmtest;
using namespace std::chrono_literals;

namespace {

// Checks how memberships are made and ended against a fake daemon, looking at three things
// together: the requests the daemon received, the caller's handle and the context's list of
// handles. Make and End pick the library call by Kind. A released handle must be zero and off the
// list; one whose exit was refused must be byte for byte as before and usable again. The values an
// exit request should carry are read from the handle and the sequence counter beforehand, because
// a successful exit wipes the handle.
constexpr char kGroup[] = "grp-m";

/* An exit (7) or deregistration (9): header, flags 0, member and token, 3 zero bytes. */
Bytes ExpectedExit(uint16_t type, uint16_t seqNo, uint32_t memberNo, uint32_t token)
{
    // Past the 20-byte header come the flags at 20, the member number at 24, the token at 28 and
    // the closing zeros at 32, which makes 35 bytes.
    Bytes b = RequestHeader(35, type, seqNo);
    Put32(b, 20 + 4, memberNo);
    Put32(b, 20 + 8, token);
    return b;
}

// Works on raw memory, so padding and unused fields count too: a released handle or context has to
// be cleared as a whole.
bool AllZero(const void *memory, size_t size)
{
    const auto *p = static_cast<const uint8_t *>(memory);
    return std::all_of(p, p + size, [](uint8_t b) { return b == 0; });
}

// The token is kept in a pointer-typed field. It goes through uintptr_t because a pointer can't be
// cast directly to a narrower integer, and the result is what the request carries in four bytes.
ULONG TokenOf(const IMPLGRPHANDLE &h) { return static_cast<ULONG>(reinterpret_cast<uintptr_t>(h.memberCtx)); }

/* The context's memberships, oldest first. */
std::vector<const IMPLGRPHANDLE *> Memberships(const IMPLCONTEXT &ctx)
{
    std::vector<const IMPLGRPHANDLE *> found;
    // Follows the forward links, which run from oldest to newest, and steps back from a link to
    // the handle that contains it. The limit of 16 is well above the three handles a test can hold
    // and ends the walk if a broken list no longer leads back to its head.
    for (const LIST_ENTRY *e = ctx.grpHdlList.Flink; e != &ctx.grpHdlList && found.size() < 16; e = e->Flink)
        found.push_back(CONTAINING_RECORD(e, IMPLGRPHANDLE, listEntry));
    return found;
}

/* Exit requests of both kinds, in the order the daemon got them. */
std::vector<Request> Exits(const FakeDaemon &daemon)
{
    // Filters the full log instead of asking for one type at a time, which would lose the order
    // between exits and deregistrations.
    std::vector<Request> exits;
    for (const Request &r : daemon.Requests()) {
        if (r.Type() == CMMSGTYPE_GROUPEXIT || r.Type() == CMMSGTYPE_GROUPDEREGISTER)
            exits.push_back(r);
    }
    return exits;
}

// A primary member comes from CMGroupJoin and holds an event pipe; a secondary one comes from
// CMGroupRegister and has none. Context deletion sends the exit that matches the kind.
enum class Kind { Primary, Secondary };

class MembershipTest : public ::testing::Test {
protected:
    FakeDaemon daemon;
    IMPLCONTEXT context;
    IMPLGRPHANDLE handles[3];
    VANTIKERR error = PatternedErrorRecord();

    void SetUp() override
    {
        // The handles start as garbage so that a later all-zero check proves the library cleared
        // them; memory that began as zero would pass by itself.
        std::memset(static_cast<void *>(handles), 0x5A, sizeof(handles));
        ASSERT_EQ(1u, CMInitContext(&error, &context, nullptr, nullptr, nullptr, 0));
    }

    void TearDown() override { EndContext(&context); }

    CMSTATUS JoinPrimary(IMPLGRPHANDLE &h, CMMEMBERNUM member)
    {
        return CMGroupJoin(&error, &context, const_cast<char *>(kGroup), &member, nullptr, 0, nullptr, 0, &h,
                           nullptr, 0);
    }

    CMSTATUS RegisterSecondary(IMPLGRPHANDLE &h, CMMEMBERNUM member)
    {
        return CMGroupRegister(&error, &context, const_cast<char *>(kGroup), member, &h, nullptr, 0);
    }

    CMSTATUS Make(Kind kind, IMPLGRPHANDLE &h, CMMEMBERNUM member)
    {
        return kind == Kind::Primary ? JoinPrimary(h, member) : RegisterSecondary(h, member);
    }

    /* The exit that fits the kind: CMGroupExit or CMGroupDeregister. */
    CMSTATUS End(Kind kind, IMPLGRPHANDLE &h)
    {
        return kind == Kind::Primary ? CMGroupExit(&error, &h, nullptr, 0) : CMGroupDeregister(&error, &h, nullptr, 0);
    }

    // The name is built from the process id, the context's thread id as a signed number and the
    // handle's address. Call it while the context is live, as deletion zeroes threadId; ending the
    // membership doesn't change the address, so a path taken earlier stays comparable.
    std::string PipePathOf(const IMPLGRPHANDLE &h) const
    {
        return "/tmp/cmGroupEvent" + std::to_string(static_cast<int>(getpid())) + "_" +
               std::to_string(static_cast<int32_t>(context.threadId)) + "_" + PointerHex(&h);
    }
};

/* ------------------------------------------------------------ requests */

TEST_F(MembershipTest, RegistrationAndDeregistrationAreLaidOutToTheByte)
{
    IMPLGRPHANDLE &h = handles[0];
    // Asked for 3, the daemon grants 5: the registration must carry 3, while the handle and the
    // later deregistration must carry 5.
    daemon.SetGrantedMember(5);
    const uint16_t registerSeq = VEZorInfo.seqNo;

    ASSERT_EQ(1u, RegisterSecondary(h, 3)) << error.OtherInfo;

    auto registrations = daemon.RequestsOfType(CMMSGTYPE_GROUPREGISTER);
    ASSERT_EQ(1u, registrations.size());
    // The asked number is at offset 24 and the group name at 36, without its terminator; the whole
    // 179 bytes are compared, so a stray value in between fails as well.
    Bytes expected = RequestHeader(179, CMMSGTYPE_GROUPREGISTER, registerSeq);
    Put32(expected, 20 + 4, 3);
    std::memcpy(&expected[20 + 16], kGroup, sizeof(kGroup) - 1);
    EXPECT_EQ(expected, registrations[0].bytes);
    auto members = daemon.Members();
    ASSERT_EQ(1u, members.size());
    EXPECT_EQ(5u, h.memberNo);
    EXPECT_EQ(members[0].memberCtx, TokenOf(h));
    EXPECT_EQ(&context, h.ctx);
    EXPECT_EQ(0, h.eventPipe);
    EXPECT_EQ(nullptr, h.groupEvent);
    EXPECT_EQ(nullptr, h.groupName);
    EXPECT_EQ(0, h.groupEventPendingFlag);
    EXPECT_TRUE(AllZero(&h.hdlWD, sizeof(h.hdlWD)));
    EXPECT_EQ(std::vector<const IMPLGRPHANDLE *>{&h}, Memberships(context));
    EXPECT_TRUE(daemon.RequestsOfType(CMMSGTYPE_GROUPINFO).empty()) << "a secondary member does not wait";

    const uint16_t exitSeq = VEZorInfo.seqNo;
    // Saved now because the deregistration zeroes the handle and its token with it.
    const ULONG token = TokenOf(h);
    ASSERT_EQ(1u, CMGroupDeregister(&error, &h, nullptr, 0)) << error.OtherInfo;

    auto exits = Exits(daemon);
    ASSERT_EQ(1u, exits.size());
    EXPECT_EQ(ExpectedExit(CMMSGTYPE_GROUPDEREGISTER, exitSeq, 5, token), exits[0].bytes)
        << "the granted number and token travel back";
    EXPECT_TRUE(AllZero(&h, sizeof(h)));
    EXPECT_TRUE(IsListEmpty(&context.grpHdlList));
    EXPECT_TRUE(daemon.Members().empty());
    EXPECT_TRUE(RecordUnchanged(PatternedErrorRecord(), error));
}

TEST_F(MembershipTest, ExitIsLaidOutToTheByteAndReleasesThePipeButNotItsFile)
{
    IMPLGRPHANDLE &h = handles[0];
    ASSERT_EQ(1u, JoinPrimary(h, 2)) << error.OtherInfo;
    const std::string path = PipePathOf(h);
    // The fake daemon runs in this process, so both ends of the pipe are counted: the library's
    // read end and the daemon's write end.
    ASSERT_EQ(2, DescriptorsOn(path));
    const uint16_t exitSeq = VEZorInfo.seqNo;
    const ULONG token = TokenOf(h);

    ASSERT_EQ(1u, CMGroupExit(&error, &h, nullptr, 0)) << error.OtherInfo;

    auto exits = Exits(daemon);
    ASSERT_EQ(1u, exits.size());
    EXPECT_EQ(ExpectedExit(CMMSGTYPE_GROUPEXIT, exitSeq, 2, token), exits[0].bytes);
    EXPECT_TRUE(AllZero(&h, sizeof(h)));
    EXPECT_TRUE(IsListEmpty(&context.grpHdlList));
    EXPECT_EQ(0, DescriptorsOn(path)) << "the library's read end is closed";
    struct stat st;
    ASSERT_EQ(0, lstat(path.c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the pipe file stays in /tmp";
}

/* Deregistering a primary member still sends type 9, and releases what the handle holds. */
TEST_F(MembershipTest, DeregisteringAPrimaryReleasesItsPipe)
{
    IMPLGRPHANDLE &h = handles[0];
    ASSERT_EQ(1u, JoinPrimary(h, 4)) << error.OtherInfo;
    const std::string path = PipePathOf(h);
    const int fdsBefore = OpenDescriptorCount();

    ASSERT_EQ(1u, CMGroupDeregister(&error, &h, nullptr, 0)) << error.OtherInfo;

    auto exits = Exits(daemon);
    ASSERT_EQ(1u, exits.size());
    EXPECT_EQ(CMMSGTYPE_GROUPDEREGISTER, exits[0].Type());
    EXPECT_TRUE(AllZero(&h, sizeof(h)));
    EXPECT_EQ(0, DescriptorsOn(path));
    EXPECT_EQ(fdsBefore - 2, OpenDescriptorCount()) << "the read end here and the write end in the daemon";
}

TEST_F(MembershipTest, ExitOfASecondaryEndsItLikeADeregistration)
{
    IMPLGRPHANDLE &h = handles[0];
    ASSERT_EQ(1u, RegisterSecondary(h, 6));
    ASSERT_EQ(1u, CMGroupExit(&error, &h, nullptr, 0)) << error.OtherInfo;
    auto exits = Exits(daemon);
    ASSERT_EQ(1u, exits.size());
    // The request type follows the function called and not the kind of membership; the daemon
    // accepts an exit for a secondary member and the handle is released.
    EXPECT_EQ(CMMSGTYPE_GROUPEXIT, exits[0].Type());
    EXPECT_TRUE(AllZero(&h, sizeof(h)));
}

/* ------------------------------------------------------------ failures */

TEST_F(MembershipTest, FailedRegistrationLeavesTheHandleZero)
{
    daemon.Script(CMMSGTYPE_GROUPREGISTER, Action::Status(-1));
    EXPECT_EQ(0u, RegisterSecondary(handles[0], 3));
    EXPECT_TRUE(ErrorIs(error, 12, 0, "", "CMGroupRegis", "RPC failed status(0) respMsg->status(-1)"));
    // The handle held the 0x5A pattern before the call, so a refused registration actively clears
    // it, in contrast to a dead context, which leaves it alone.
    EXPECT_TRUE(AllZero(&handles[0], sizeof(handles[0])));
    EXPECT_TRUE(IsListEmpty(&context.grpHdlList));
}

TEST_F(MembershipTest, RegistrationThroughADeadContextTouchesNothing)
{
    IMPLCONTEXT dead = {};
    IMPLGRPHANDLE before;
    std::memcpy(static_cast<void *>(&before), &handles[0], sizeof(before));
    const size_t requests = daemon.RequestCount();

    EXPECT_EQ(0u, CMGroupRegister(&error, &dead, const_cast<char *>(kGroup), 3, &handles[0], nullptr, 0));

    EXPECT_TRUE(ErrorIs(error, 11, 0, "", "CMGroupRegis", "Bad Context[" + PointerHex(&dead) + "]"));
    EXPECT_EQ(0, std::memcmp(&before, &handles[0], sizeof(before)));
    EXPECT_EQ(requests, daemon.RequestCount());
}

struct FailedExitCase {
    const char *name;
    Kind kind;
    Action action;
    const char *location;
    const char *message;
};

void PrintTo(const FailedExitCase &c, std::ostream *os) { *os << c.name; }

class FailedExitTest : public MembershipTest, public ::testing::WithParamInterface<FailedExitCase> {};

/* A live daemon's refusal: the connection stands, so the exit can be made again. */
TEST_P(FailedExitTest, ChangesNothingSoTheExitCanBeRepeated)
{
    const FailedExitCase &c = GetParam();
    IMPLGRPHANDLE &h = handles[0];
    ASSERT_EQ(1u, Make(c.kind, h, 2)) << error.OtherInfo;
    IMPLGRPHANDLE before;
    // A byte copy catches changes in fields no assertion names, the list links included; those
    // stay equal because nothing joins or leaves the list in between.
    std::memcpy(static_cast<void *>(&before), &h, sizeof(h));
    // The script answers one request of this type; the repeated exit below gets the daemon's
    // normal answer and succeeds, which makes two exits in the log.
    daemon.Script(c.kind == Kind::Primary ? CMMSGTYPE_GROUPEXIT : CMMSGTYPE_GROUPDEREGISTER, c.action);

    EXPECT_EQ(0u, End(c.kind, h));

    EXPECT_TRUE(ErrorIs(error, 12, 0, "", c.location, c.message));
    EXPECT_EQ(0, std::memcmp(&before, &h, sizeof(h))) << "the handle is unchanged";
    EXPECT_EQ(std::vector<const IMPLGRPHANDLE *>{&h}, Memberships(context));
    if (c.kind == Kind::Primary) {
        EXPECT_NE(-1, fcntl(h.eventPipe, F_GETFD)) << "the pipe stays open";
    }
    EXPECT_EQ(1u, End(c.kind, h)) << error.OtherInfo;
    EXPECT_TRUE(AllZero(&h, sizeof(h)));
    EXPECT_EQ(2u, Exits(daemon).size());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, FailedExitTest,
    ::testing::Values(
        FailedExitCase{"ExitRefused", Kind::Primary, Action::Status(-2), "CMGroupExit", "RPC failed status(-2)"},
        FailedExitCase{"DeregistrationRefused", Kind::Secondary, Action::Status(-2), "CMGroupDereg",
                       "RPC failed status(-2)"}),
    [](const auto &info) { return std::string(info.param.name); });

/* How the connection is lost around an exit. */
enum class Lost { BeforeTheExit, InsteadOfTheAnswer, PartWayThroughTheAnswer, ByAnOverRead };

struct LostExitCase {
    const char *name;
    Kind kind;
    Lost lost;
    const char *line; /* the exchange's failure line; empty: no exchange is tried */
};

void PrintTo(const LostExitCase &c, std::ostream *os) { *os << c.name; }

class LostConnectionExitTest : public MembershipTest, public ::testing::WithParamInterface<LostExitCase> {};

/*
 * Once the channel is closed the daemon has ended the membership with the
 * connection, so the exit completes here: the handle is released and the
 * call reports success; the deletion that follows succeeds, and the next
 * context connects again.
 */
TEST_P(LostConnectionExitTest, ReleasesTheHandleAndSucceeds)
{
    const LostExitCase &c = GetParam();
    IMPLGRPHANDLE &h = handles[0];
    ASSERT_EQ(1u, Make(c.kind, h, 2)) << error.OtherInfo;
    const std::string path = PipePathOf(h);
    const USHORT type = c.kind == Kind::Primary ? CMMSGTYPE_GROUPEXIT : CMMSGTYPE_GROUPDEREGISTER;
    switch (c.lost) {
    case Lost::BeforeTheExit: {
        // An unrelated query loses the channel: its answer stops after 10 bytes of a longer
        // message and the library closes the pipe. The assertion on cmRequestPipe makes sure that
        // the exit really starts without a channel.
        daemon.Script(CMMSGTYPE_NODESTATE, Action::Default().ClosingAfter(10));
        ULONG map[4], active = 0;
        std::string printed = CaptureStdout([&] { CMGetNodeList(&error, &context, map, 4, &active, nullptr, 0); });
        ASSERT_EQ(-1, VEZorInfo.cmRequestPipe) << printed;
        // The query may have written an error of its own, which would break the check that the
        // exit leaves the record untouched.
        error = PatternedErrorRecord();
        break;
    }
    case Lost::InsteadOfTheAnswer: daemon.Script(type, Action::Close()); break;
    case Lost::PartWayThroughTheAnswer: daemon.Script(type, Action::Default().ClosingAfter(10)); break;
    // A second complete 23-byte answer follows the first, so the library reads 46 bytes where the
    // header announced 23. No close is scripted in this case; the library gives up the channel by
    // itself.
    case Lost::ByAnOverRead: daemon.Script(type, Action::Default().WithTrailing(MakeResponse(type, 0))); break;
    }
    const size_t exitsBefore = Exits(daemon).size();

    std::string printed;
    CMSTATUS ended = 0;
    printed = CaptureStdout([&] {
        errno = 0; /* a read that returns 0 leaves errno as it was, and the line shows it */
        ended = End(c.kind, h);
    });

    EXPECT_EQ(1u, ended);
    EXPECT_TRUE(RecordUnchanged(PatternedErrorRecord(), error));
    EXPECT_EQ(c.line, printed);
    // A lost answer still means the daemon got the request, so one exit is logged; with the
    // channel closed beforehand none is sent.
    EXPECT_EQ(exitsBefore + (c.lost == Lost::BeforeTheExit ? 0 : 1), Exits(daemon).size());
    EXPECT_TRUE(AllZero(&h, sizeof(h)));
    EXPECT_TRUE(Memberships(context).empty());
    EXPECT_EQ(-1, VEZorInfo.cmRequestPipe);
    if (c.kind == Kind::Primary) {
        EXPECT_EQ(0, DescriptorsOn(path)) << "the library's read end is closed";
        struct stat st;
        EXPECT_EQ(0, lstat(path.c_str(), &st)) << "the pipe file stays in /tmp";
    }
    // The daemon notices the closed connection on its own time, so its member list is read after
    // the disconnect has been seen.
    ASSERT_TRUE(daemon.WaitForDisconnect(0, 2000ms));
    EXPECT_TRUE(daemon.Members().empty()) << "the daemon ended it with the connection";

    ASSERT_EQ(1u, CMDeleteContext(&error, &context, nullptr, 0)) << error.OtherInfo;
    // The new context has to open a second connection, since the closed one left cmRequestPipe at
    // -1; TearDown then ends this context.
    ASSERT_EQ(1u, CMInitContext(&error, &context, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(2u, daemon.ConnectionCount());
    EXPECT_NE(-1, VEZorInfo.cmRequestPipe);
}

// bytesRead tells the cases apart: 0 when the connection closes instead of an answer, 10 when it
// closes within one, and 46 against 23 expected for the over-read.
INSTANTIATE_TEST_SUITE_P(
    Answers, LostConnectionExitTest,
    ::testing::Values(
        LostExitCase{"ExitAfterTheChannelClosed", Kind::Primary, Lost::BeforeTheExit, ""},
        LostExitCase{"DeregistrationAfterTheChannelClosed", Kind::Secondary, Lost::BeforeTheExit, ""},
        LostExitCase{"ExitConnectionLost", Kind::Primary, Lost::InsteadOfTheAnswer,
                     "CM:CMRPC: read error occurred: errno=0, rcRead=0, bytesRead=0\n"},
        LostExitCase{"DeregistrationConnectionLost", Kind::Secondary, Lost::InsteadOfTheAnswer,
                     "CM:CMRPC: read error occurred: errno=0, rcRead=0, bytesRead=0\n"},
        LostExitCase{"ExitAnswerCutOff", Kind::Primary, Lost::PartWayThroughTheAnswer,
                     "CM:CMRPC: read error occurred: errno=0, rcRead=0, bytesRead=10\n"},
        LostExitCase{"DeregistrationOverRead", Kind::Secondary, Lost::ByAnOverRead,
                     "CM:CMRPC: over read: expecting 23, read 46.\n"}),
    [](const auto &info) { return std::string(info.param.name); });

/* Registration answers hold at most 179 bytes, exit answers a bare 23-byte header. */
struct CapacityCase {
    const char *name;
    std::optional<Kind> exitOf; /* unset: the registration itself */
    USHORT capacity;
    const char *location;
    const char *message;
};

void PrintTo(const CapacityCase &c, std::ostream *os) { *os << c.name; }

class ResponseCapacityTest : public MembershipTest, public ::testing::WithParamInterface<CapacityCase> {};

TEST_P(ResponseCapacityTest, AnswerOneByteBeyondItFailsTheExchange)
{
    const CapacityCase &c = GetParam();
    IMPLGRPHANDLE &h = handles[0];
    // Declared and sent length agree, so the answer is consistent but too big: for an exit, 23 + 1
    // bytes are sent and 24 declared. That separates this from the over-read, where more arrives
    // than the header says.
    const Action tooLong = Action::Default()
                               .WithDeclaredSize(static_cast<USHORT>(c.capacity + 1))
                               .WithTrailing(Bytes(1, 0));
    if (!c.exitOf) {
        daemon.Script(CMMSGTYPE_GROUPREGISTER, tooLong);
        EXPECT_EQ(0u, RegisterSecondary(h, 3));
        EXPECT_TRUE(AllZero(&h, sizeof(h)));
    } else {
        ASSERT_EQ(1u, Make(*c.exitOf, h, 3)) << error.OtherInfo;
        daemon.Script(*c.exitOf == Kind::Primary ? CMMSGTYPE_GROUPEXIT : CMMSGTYPE_GROUPDEREGISTER, tooLong);
        EXPECT_EQ(0u, End(*c.exitOf, h));
        // An oversized answer counts as a failed exit and not as a lost channel: the handle stays
        // on the list, where the lost-connection cases release it.
        EXPECT_EQ(std::vector<const IMPLGRPHANDLE *>{&h}, Memberships(context));
    }
    EXPECT_TRUE(ErrorIs(error, 12, 0, "", c.location, c.message));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ResponseCapacityTest,
    ::testing::Values(CapacityCase{"Registration", std::nullopt, 179, "CMGroupRegis",
                                   "RPC failed status(1) respMsg->status(0)"},
                      CapacityCase{"Exit", Kind::Primary, 23, "CMGroupExit", "RPC failed status(1)"},
                      CapacityCase{"Deregistration", Kind::Secondary, 23, "CMGroupDereg", "RPC failed status(1)"}),
    [](const auto &info) { return std::string(info.param.name); });

/* Every call that takes a handle refuses one whose context is not live, a null one too. */
enum class Refused { Null, Ended, OfDeletedContext };

struct HandleCall {
    const char *name;
    const char *location;
    // What the call returns on refusal: 0 for three of them, but CMGROUPEVENT_EINVAL for the
    // status call, which returns an event code.
    ULONG failure;
    std::function<ULONG(LPVANTIKERR, void *)> call;
};

const HandleCall kHandleCalls[] = {
    {"Exit", "CMGroupExit", 0, [](LPVANTIKERR e, void *h) { return CMGroupExit(e, h, nullptr, 0); }},
    {"Deregister", "CMGroupDereg", 0, [](LPVANTIKERR e, void *h) { return CMGroupDeregister(e, h, nullptr, 0); }},
    {"Status", "CMGetGroupSt", CMGROUPEVENT_EINVAL,
     [](LPVANTIKERR e, void *h) {
         CMGROUPMAP map;
         return CMGroupGetStatus(e, h, &map, 0, nullptr, 0);
     }},
    {"PrivateInfo", "CMGetMemberP", 0,
     [](LPVANTIKERR e, void *h) {
         UCHAR info[16];
         ULONG size = 0xABCD;
         ULONG result = CMGetMemberPrivateInfo(e, h, 1, info, sizeof(info), &size, nullptr, 0);
         EXPECT_EQ(0xABCDu, size) << "nothing is written on failure";
         return result;
     }},
};

class RefusedHandleTest : public MembershipTest,
                          public ::testing::WithParamInterface<std::tuple<Refused, size_t>> {};

TEST_P(RefusedHandleTest, IsRefusedWithoutAnExchange)
{
    const Refused refused = std::get<0>(GetParam());
    const HandleCall &call = kHandleCalls[std::get<1>(GetParam())];
    void *target = nullptr;
    IMPLGRPHANDLE stale;
    if (refused == Refused::Ended) {
        ASSERT_EQ(1u, JoinPrimary(handles[0], 1));
        ASSERT_EQ(1u, CMGroupExit(&error, &handles[0], nullptr, 0));
        target = &handles[0];
    } else if (refused == Refused::OfDeletedContext) {
        ASSERT_EQ(1u, JoinPrimary(handles[0], 1));
        // Deletion zeroes handles[0], so the copy is what still points to the deleted context. A
        // zeroed handle would merely repeat the Ended case.
        std::memcpy(static_cast<void *>(&stale), &handles[0], sizeof(stale));
        ASSERT_EQ(1u, CMDeleteContext(&error, &context, nullptr, 0));
        // The detach request is logged asynchronously; arriving after the count below is taken, it
        // would look like an exchange made by the refused call.
        ASSERT_TRUE(daemon.WaitForDisconnect(0, 2000ms)) << "the goodbye has arrived";
        target = &stale;
    }
    error = PatternedErrorRecord();
    const size_t requests = daemon.RequestCount();

    EXPECT_EQ(call.failure, call.call(&error, target));

    EXPECT_TRUE(ErrorIs(error, 11, 0, "", call.location, "Bad Group Handle[" + PointerHex(target) + "]"));
    EXPECT_EQ(requests, daemon.RequestCount());
}

std::string RefusedHandleName(const ::testing::TestParamInfo<std::tuple<Refused, size_t>> &info)
{
    // Indexed by the enumerator's value, so the order must follow Refused.
    static const char *const kinds[] = {"Null", "Ended", "OfDeletedContext"};
    return std::string(kinds[static_cast<int>(std::get<0>(info.param))]) + "_" +
           kHandleCalls[std::get<1>(info.param)].name;
}

// Three kinds of handle times four calls give 12 tests. The range takes its end from the table, so
// a new entry in kHandleCalls is covered without a change here.
INSTANTIATE_TEST_SUITE_P(Handles, RefusedHandleTest,
                         ::testing::Combine(::testing::Values(Refused::Null, Refused::Ended, Refused::OfDeletedContext),
                                            ::testing::Range<size_t>(0, std::size(kHandleCalls))),
                         RefusedHandleName);

/* ------------------------------------------------------------ context deletion */

struct OrderCase {
    const char *name;
    // At most three entries: the test makes one membership per entry in the fixture's three
    // handles.
    std::vector<Kind> kinds;
};

void PrintTo(const OrderCase &c, std::ostream *os) { *os << c.name; }

class DeletionOrderTest : public MembershipTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(DeletionOrderTest, LeavesEveryMembershipOldestFirstByItsKind)
{
    const auto &kinds = GetParam().kinds;
    for (size_t i = 0; i < kinds.size(); ++i)
        ASSERT_EQ(1u, Make(kinds[i], handles[i], static_cast<CMMEMBERNUM>(i + 1))) << error.OtherInfo;

    ASSERT_EQ(1u, CMDeleteContext(&error, &context, nullptr, 0)) << error.OtherInfo;

    auto exits = Exits(daemon);
    ASSERT_EQ(kinds.size(), exits.size());
    for (size_t i = 0; i < kinds.size(); ++i) {
        EXPECT_EQ(kinds[i] == Kind::Primary ? CMMSGTYPE_GROUPEXIT : CMMSGTYPE_GROUPDEREGISTER, exits[i].Type());
        // Member numbers follow creation order from 1, so the exit at index i must name i + 1.
        // Both exit types share one layout, which lets GROUPEXIT read a deregistration too.
        EXPECT_EQ(i + 1, exits[i].Payload<GROUPEXIT>().memberNo);
        EXPECT_TRUE(AllZero(&handles[i], sizeof(handles[i])));
    }
    EXPECT_TRUE(AllZero(&context, sizeof(context)));
    ASSERT_TRUE(daemon.WaitForDisconnect(0, 2000ms));
    auto all = daemon.Requests();
    EXPECT_EQ(CMMSGTYPE_CLIENTEXIT, all.back().Type()) << "the detach follows the exits";
    EXPECT_TRUE(daemon.Members().empty());
}

INSTANTIATE_TEST_SUITE_P(Orders, DeletionOrderTest,
                         ::testing::Values(OrderCase{"PrimaryThenSecondary", {Kind::Primary, Kind::Secondary}},
                                           OrderCase{"SecondaryThenTwoPrimaries",
                                                     {Kind::Secondary, Kind::Primary, Kind::Primary}}),
                         [](const auto &info) { return std::string(info.param.name); });

class DeletionStopTest : public MembershipTest, public ::testing::WithParamInterface<size_t> {};

/* The first exit that fails ends the deletion: later memberships are not tried. */
TEST_P(DeletionStopTest, StopsAtTheFirstFailingExitAndCanBeRepeated)
{
    const size_t failing = GetParam();
    const Kind kinds[] = {Kind::Primary, Kind::Secondary, Kind::Primary};
    for (size_t i = 0; i < 3; ++i)
        ASSERT_EQ(1u, Make(kinds[i], handles[i], static_cast<CMMEMBERNUM>(i + 1))) << error.OtherInfo;
    // Scripts without a type are used up by the next requests in order. With failing = 1 the first
    // exit succeeds, the second gets -3 and the third is not sent, which leaves two exits in the
    // log.
    for (size_t i = 0; i < failing; ++i)
        daemon.Script(Action::Default());
    daemon.Script(Action::Status(-3));

    EXPECT_EQ(0u, CMDeleteContext(&error, &context, nullptr, 0));

    EXPECT_TRUE(ErrorIs(error, 4, 0, "", "CMDeleteCont",
                        "Can't Cleanup Context(" + PointerHex(&context) + ") - status(-3)"));
    EXPECT_EQ(failing + 1, Exits(daemon).size());
    EXPECT_EQ(&context, CheckCtxIsValid(&context)) << "the context stays live";
    std::vector<const IMPLGRPHANDLE *> left;
    for (size_t i = 0; i < 3; ++i) {
        if (i < failing) {
            EXPECT_TRUE(AllZero(&handles[i], sizeof(handles[i])));
        } else {
            left.push_back(&handles[i]);
        }
    }
    EXPECT_EQ(left, Memberships(context));
    EXPECT_TRUE(daemon.RequestsOfType(CMMSGTYPE_CLIENTEXIT).empty());

    ASSERT_EQ(1u, CMDeleteContext(&error, &context, nullptr, 0)) << error.OtherInfo;
    auto exits = Exits(daemon);
    ASSERT_EQ(failing + 1 + left.size(), exits.size());
    // The repeat begins with the refused membership. For failing = 1 the log holds members 1 and 2
    // from the first attempt, then 2 and 3, so the entries at index 2 and 3 name members 2 and 3.
    for (size_t i = failing; i < 3; ++i)
        EXPECT_EQ(i + 1, exits[failing + 1 + (i - failing)].Payload<GROUPEXIT>().memberNo);
}

INSTANTIATE_TEST_SUITE_P(Failing, DeletionStopTest, ::testing::Values(0, 1, 2));

/* ------------------------------------------------------------ nothing left behind */

/*
 * Heap blocks are checked by LeakSanitizer in the sanitizer build, here at
 * once; descriptors in every build. Every way in and out of a membership
 * runs, the failing ones too.
 */
TEST_F(MembershipTest, JoinAndExitCyclesLeaveNoDescriptorAndNoHeapBlock)
{
    IMPLGRPHANDLE &h = handles[0];
    // A first cycle before the count lets descriptors that are opened once and kept fall into the
    // baseline.
    ASSERT_EQ(1u, JoinPrimary(h, 1));
    ASSERT_EQ(1u, CMGroupExit(&error, &h, nullptr, 0));
    const int fdsBefore = OpenDescriptorCount();
    CMGROUPMAP map;

    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(1u, JoinPrimary(h, 1)) << error.OtherInfo;
        ASSERT_EQ(1u, CMGroupExit(&error, &h, nullptr, 0)) << error.OtherInfo;

        ASSERT_EQ(1u, JoinPrimary(h, 2)) << error.OtherInfo;
        ASSERT_EQ(1u, CMGroupDeregister(&error, &h, nullptr, 0)) << error.OtherInfo;

        daemon.Script(CMMSGTYPE_GROUPJOIN, Action::Status(-10));
        ASSERT_EQ(0u, JoinPrimary(h, 3));

        // Suspend is not the event the join waits for, so the call returns 0 although the daemon
        // has the member; the exit further down is what releases the handle.
        daemon.SetFirstEvent(Event::AtOnce(CMGROUPEVENT_SUSPEND));
        ASSERT_EQ(0u, JoinPrimary(h, 4)) << "the wait fails, the membership stays";
        // Restores the normal first event, or the joins of the next round would fail.
        daemon.SetFirstEvent(Event::AtOnce(CMGROUPEVENT_RECONFIG));
        // The record becomes valid in an hour, so the status call reads it, holds it and reports
        // no event. The exit then has to free it.
        ASSERT_TRUE(daemon.WriteEvent(4, Event::ValidIn(CMGROUPEVENT_RESUME, 3600s)));
        ASSERT_EQ(CMGROUPEVENT_NULL, CMGroupGetStatus(&error, &h, &map, 0, nullptr, 0))
            << "a held record is dropped with the membership";
        ASSERT_EQ(1u, CMGroupExit(&error, &h, nullptr, 0)) << error.OtherInfo;

        ASSERT_EQ(1u, RegisterSecondary(h, 5));
        ASSERT_EQ(1u, CMGroupDeregister(&error, &h, nullptr, 0));
    }

    EXPECT_EQ(fdsBefore, OpenDescriptorCount());
#if defined(__SANITIZE_ADDRESS__)
    // The recoverable check reports leaks at this point and returns nonzero without ending the
    // process, so the failure is tied to this test.
    EXPECT_EQ(0, __lsan_do_recoverable_leak_check()) << "see the leak report above";
#endif
}

} // namespace
