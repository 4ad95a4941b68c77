/*
 * Joining a group as a primary member: the join request to the byte, the
 * event pipe it names (path, mode, ownership, descriptor), the wait for the
 * first reconfiguration and its two diagnostic lines, and every way the
 * join fails before or after the daemon accepted it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <inttypes.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fake_daemon.h"
#include "test_util.h"
#include "vezor.h"

using namespace cmtest;
using namespace std::chrono_literals;

namespace {

// Shorter than the 128-byte name field, so the rest of that field must arrive as zeros.
constexpr char kGroup[] = "grp-a";

/* The thread identifier as a context made on this thread records it. */
uint32_t ThisThreadId() { return static_cast<uint32_t>(pthread_self()); }

/* "/tmp/cmGroupEvent<pid>_<tid>_<handle>", both numbers signed, the address in lower-case hex. */
std::string PipePathFor(uint32_t threadId, const void *handle)
{
    // The format's longest result is far below this size: 17 characters of prefix, two signed
    // numbers of at most 11 each, two underscores and 16 hex digits make 57.
    char path[256];
    // The cast to a signed type decides the text: thread id 0x80000000 appears as -2147483648,
    // which gives a path with "_-" in it.
    snprintf(path, sizeof(path), "/tmp/cmGroupEvent%d_%d_%" PRIxPTR, static_cast<int>(getpid()),
             static_cast<int32_t>(threadId), reinterpret_cast<uintptr_t>(handle));
    return path;
}

/*
 * A join request built from the wire layout alone: header, the fixed part,
 * path with terminator, private and public bytes, then 26 zero bytes.
 */
Bytes ExpectedJoinRequest(uint16_t seqNo, uint32_t threadId, uint32_t memberNo, const std::string &group,
                          const std::string &path, const Bytes &priv, const Bytes &pub)
{
    // The terminator is counted, both here and in the length byte of the request.
    const size_t n = path.size() + 1;
    // The payload starts at byte 20 although 23 are counted for the header. With a 40-character
    // path and no data the size is 23 + 156 + 41 + 23 = 243, the path ends at 217, and 26 zero
    // bytes remain.
    const size_t size = 23 + 156 + n + priv.size() + pub.size() + 23;
    // Fields not set below, such as bytes 6 and 7 or 16 to 19, are thereby expected to be zero, so
    // stray memory in a request fails the comparison.
    Bytes b(size, 0);
    Put16(b, 0, CMMSGTYPE_GROUPJOIN);
    Put16(b, 2, static_cast<uint16_t>(size));
    Put16(b, 4, seqNo);
    Put32(b, 8, static_cast<uint32_t>(getpid()));
    Put32(b, 12, threadId);
    Put32(b, 20 + 4, memberNo);
    // A name of 128 bytes or more fills the field without a terminator; a shorter one is padded
    // with zeros.
    std::memcpy(&b[20 + 16], group.data(), std::min<size_t>(group.size(), 128));
    // The length has a single byte, which is enough because the longest path with its terminator
    // has 58 bytes.
    b[20 + 144] = static_cast<uint8_t>(n);
    Put32(b, 20 + 148, static_cast<uint32_t>(priv.size()));
    Put32(b, 20 + 152, static_cast<uint32_t>(pub.size()));
    size_t at = 20 + 156;
    std::memcpy(&b[at], path.c_str(), n);
    at += n;
    // Private bytes come before public ones with no padding between them; the two sizes above are
    // what separates them.
    std::copy(priv.begin(), priv.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    at += priv.size();
    std::copy(pub.begin(), pub.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    return b;
}

// Looks at every byte including padding, so it is stricter than comparing the fields of a struct
// with zero.
bool AllZero(const void *memory, size_t size)
{
    const auto *p = static_cast<const uint8_t *>(memory);
    return std::all_of(p, p + size, [](uint8_t b) { return b == 0; });
}

// Uses lstat, so a symbolic link that leads to a FIFO does not count as one.
bool IsFifo(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// With lstat a dangling link still counts as existing.
bool Exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Walks the circular list from its head until it comes back to the head. An empty list points at
// itself and ends at once. The list must have been initialised, and the match is by the address of
// the entry inside the handle, not by content.
bool IsLinked(const IMPLCONTEXT &ctx, const IMPLGRPHANDLE &h)
{
    for (const LIST_ENTRY *e = ctx.grpHdlList.Flink; e != &ctx.grpHdlList; e = e->Flink) {
        if (e == &h.listEntry)
            return true;
    }
    return false;
}

std::string Hex(const void *p) { return PointerHex(p); }

// Each test gets a daemon, one live context without callbacks and one handle full of junk. The
// daemon is declared first, so it exists before the context is made in SetUp and is still there
// when TearDown deletes it.
class GroupJoinTest : public ::testing::Test {
protected:
    FakeDaemon daemon;
    IMPLCONTEXT context;
    // Taken when a context is made, because the pipe path carries the thread id of the context and
    // not of the call that joins.
    uint32_t contextThread = 0;
    IMPLGRPHANDLE handle;
    // Patterned from the start, so a test can prove that a success, or an unexpected event, wrote
    // nothing to it.
    VANTIKERR error = PatternedErrorRecord();

    void SetUp() override
    {
        ClearTraceLines();
        // The caller's handle holds junk rather than zeros, so a join that relied on a cleared
        // handle would fail, and a handle found zero afterwards was cleared by the library.
        std::memset(static_cast<void *>(&handle), 0x5A, sizeof(handle));
        InitContext(context, nullptr, nullptr);
    }

    void TearDown() override
    {
        // Some tests delete the context themselves, and it is then no longer valid here. Otherwise
        // the deletion also ends a membership the test left joined.
        if (CheckCtxIsValid(&context) != nullptr) {
            EXPECT_EQ(1u, CMDeleteContext(&error, &context, nullptr, 0)) << error.OtherInfo;
        }
    }

    // A failed ASSERT returns from this helper alone; the calling test goes on, and contextThread
    // keeps its previous value.
    void InitContext(IMPLCONTEXT &ctx, CMCALLBACKS *callBacks, CMCALLBACKCTX value)
    {
        ASSERT_EQ(1u, CMInitContext(&error, &ctx, callBacks, value, nullptr, 0));
        contextThread = ThisThreadId();
    }

    // The casts serve an API that takes non-const pointers. Empty data is passed with size 0,
    // where the pointer may be null.
    CMSTATUS Join(IMPLCONTEXT &ctx, IMPLGRPHANDLE &h, CMMEMBERNUM *member, const char *group = kGroup,
                  const Bytes &priv = {}, const Bytes &pub = {})
    {
        return CMGroupJoin(&error, &ctx, const_cast<char *>(group), member,
                           const_cast<uint8_t *>(priv.data()), static_cast<ULONG>(priv.size()),
                           const_cast<uint8_t *>(pub.data()), static_cast<ULONG>(pub.size()), &h,
                           nullptr, 0);
    }

    CMSTATUS Join(CMMEMBERNUM *member, const char *group = kGroup) { return Join(context, handle, member, group); }

    // Holds for the fixture's own handle and needs SetUp to have run; another handle has another
    // address and so another path.
    std::string HandlePipePath() const { return PipePathFor(contextThread, &handle); }

    /* The handle is back to zero and holds nothing: no buffers, no descriptor, no link. */
    void ExpectHandleZero()
    {
        // The list that must be empty is that of the fixture's context, so this check suits tests
        // with no other membership in that context.
        EXPECT_TRUE(AllZero(&handle, sizeof(handle)));
        EXPECT_TRUE(IsListEmpty(&context.grpHdlList));
    }
};

/* ------------------------------------------------------------ the request */

struct DataCase {
    const char *name;
    size_t privateSize;
    size_t publicSize;
};
void PrintTo(const DataCase &c, std::ostream *os) { *os << c.name; }


// The fixture already derives from Test, so the parameter comes in through WithParamInterface;
// TestWithParam would add a second Test base.
class JoinRequestLayoutTest : public GroupJoinTest, public ::testing::WithParamInterface<DataCase> {};

TEST_P(JoinRequestLayoutTest, RequestIsLaidOutToTheByteAndTheGrantIsKept)
{
    // The two blocks are built from different start values, so swapped private and public data
    // would not compare equal.
    const Bytes priv = Pattern(GetParam().privateSize, 0x10, 7);
    const Bytes pub = Pattern(GetParam().publicSize, 0x80, 7);
    // The daemon grants 5 where 3 is asked for: the request must carry the 3, while the caller's
    // variable and the handle must end with the 5.
    daemon.SetGrantedMember(5);
    // Read before the join, because the request is expected to carry the number the library held
    // at that moment.
    const uint16_t seqNo = VEZorInfo.seqNo;
    CMMEMBERNUM member = 3;

    ASSERT_EQ(1u, Join(context, handle, &member, kGroup, priv, pub)) << error.OtherInfo;

    const std::string path = HandlePipePath();
    auto joins = daemon.RequestsOfType(CMMSGTYPE_GROUPJOIN);
    ASSERT_EQ(1u, joins.size());
    EXPECT_EQ(ExpectedJoinRequest(seqNo, contextThread, 3, kGroup, path, priv, pub), joins[0].bytes);
    // Whether this branch runs depends on the thread id of the run; the full byte comparison above
    // covers the path in either case.
    if (static_cast<int32_t>(contextThread) < 0) {
        EXPECT_NE(std::string::npos, path.find("_-")) << "a thread id of 2^31 or more prints negative";
    }

    auto members = daemon.Members();
    ASSERT_EQ(1u, members.size());
    EXPECT_EQ(5u, member);
    EXPECT_EQ(5u, handle.memberNo);
    // The daemon's value is a ULONG, so the handle's pointer is narrowed to that width before they
    // are compared.
    EXPECT_EQ(members[0].memberCtx, static_cast<ULONG>(reinterpret_cast<uintptr_t>(handle.memberCtx)));
    EXPECT_EQ(&context, handle.ctx);
    EXPECT_TRUE(IsLinked(context, handle));
    EXPECT_STREQ(kGroup, handle.groupName);
    EXPECT_NE(nullptr, handle.groupEvent);
    EXPECT_GT(handle.eventPipe, 0);
    EXPECT_EQ(0u, handle.ioPending);
    EXPECT_EQ(0, handle.groupEventPendingFlag);
    EXPECT_TRUE(AllZero(&handle.hdlWD, sizeof(handle.hdlWD)));
    EXPECT_EQ(1u, daemon.RequestsOfType(CMMSGTYPE_GROUPINFO).size()) << "an event valid at once: one status call";
    EXPECT_EQ(2, DescriptorsOn(path)) << "the library's read end and the daemon's write end";
    EXPECT_TRUE(RecordUnchanged(PatternedErrorRecord(), error));
}

// With public data alone, the public bytes must follow the path's terminator directly.
INSTANTIATE_TEST_SUITE_P(Data, JoinRequestLayoutTest,
                         ::testing::Values(DataCase{"PathAlone", 0, 0}, DataCase{"PrivateAndPublic", 10, 4},
                                           DataCase{"PublicOnly", 0, 7}),
                         [](const auto &info) { return std::string(info.param.name); });

/* The response may be as long as the fixed part, the path and the data, and no longer. */
TEST_F(GroupJoinTest, ResponseCapacityIsTheFixedPartPathAndData)
{
    const Bytes priv = Pattern(10, 1, 7), pub = Pattern(4, 2, 7);
    // This is the request's size without its last 23 bytes. A 40-character path gives 23 + 156 +
    // 41 + 10 + 4 = 234.
    const size_t capacity = 23 + 156 + HandlePipePath().size() + 1 + priv.size() + pub.size();
    const size_t modelAnswer = 23 + 156;

    // The trailing bytes bring the answer to the size it declares: with a capacity of 234, 179 +
    // 55. The limit itself is therefore tested, not a mismatch between declared and sent bytes.
    daemon.Script(CMMSGTYPE_GROUPJOIN, Action::Default()
                                           .WithDeclaredSize(static_cast<USHORT>(capacity))
                                           .WithTrailing(Bytes(capacity - modelAnswer, 0)));
    CMMEMBERNUM member = 1;
    EXPECT_EQ(1u, Join(context, handle, &member, kGroup, priv, pub)) << error.OtherInfo;
    // The exit frees the handle for the second join. The same handle gives the same path, so the
    // capacity stays the same too.
    ASSERT_EQ(1u, CMGroupExit(&error, &handle, nullptr, 0));

    daemon.Script(CMMSGTYPE_GROUPJOIN, Action::Default()
                                           .WithDeclaredSize(static_cast<USHORT>(capacity + 1))
                                           .WithTrailing(Bytes(capacity + 1 - modelAnswer, 0)));
    member = 2;
    EXPECT_EQ(0u, Join(context, handle, &member, kGroup, priv, pub));
    // One byte too many fails the exchange itself, status(1), and the daemon's own status is
    // reported as 0.
    EXPECT_TRUE(ErrorIs(error, 12, 0, "", "CMGroupJoin", "RPC failed status(1) respMsg->status(0)"));
    EXPECT_EQ(2u, member);
    ExpectHandleZero();
}

TEST_F(GroupJoinTest, LongGroupNameTravelsCutWhileTheHandleKeepsItAll)
{
    const std::string name(200, 'n');
    CMMEMBERNUM member = 1;
    ClearTraceLines();
    // The fixture's context has no callbacks, so the diagnostic line of the wait lands on standard
    // output and can be captured.
    std::string out = CaptureStdout([&] { EXPECT_EQ(0u, Join(&member, name.c_str())); });

    auto joins = daemon.RequestsOfType(CMMSGTYPE_GROUPJOIN);
    ASSERT_EQ(1u, joins.size());
    GROUPJOIN fixed = joins[0].Payload<GROUPJOIN>();
    // The field is full and has no terminator, so the string is built with an explicit length.
    EXPECT_EQ(std::string(128, 'n'), std::string(reinterpret_cast<char *>(fixed.groupName), 128));
    EXPECT_STREQ(name.c_str(), handle.groupName);
    /* The refresh asks for the whole name and the daemon echoes 128 bytes of it. */
    EXPECT_TRUE(ErrorIs(error, 11, 0, "", "CMGroupGetLi", "Bad Group return(" + std::string(128, 'n') + ")"));
    // The status call fails because the echoed name differs from the handle's 200 characters, and
    // the wait reports that failure as value 16.
    EXPECT_EQ("Linux: unexpected return value 16 count=0", out);
    EXPECT_EQ(1u, member);
    EXPECT_TRUE(IsLinked(context, handle)) << "the join failed in its wait: the handle stays joined";
    // The daemon had accepted the join, so the membership is real and can be ended in the normal
    // way.
    EXPECT_EQ(1u, CMGroupExit(&error, &handle, nullptr, 0));
}

/* ------------------------------------------------------------ failures */

TEST_F(GroupJoinTest, DeadContextLeavesTheHandleUntouchedAndSendsNothing)
{
    // Zeroed but never passed to CMInitContext, so the library does not know it.
    IMPLCONTEXT dead = {};
    IMPLGRPHANDLE before;
    // Copied as raw bytes so that the comparison below includes the padding.
    std::memcpy(static_cast<void *>(&before), &handle, sizeof(handle));
    // Counted after SetUp, since making the context may itself have talked to the daemon.
    const size_t requests = daemon.RequestCount();
    CMMEMBERNUM member = 4;

    EXPECT_EQ(0u, Join(dead, handle, &member));
    EXPECT_TRUE(ErrorIs(error, 11, 0, "", "CMGroupJoin", "Bad Context[" + Hex(&dead) + "]"));
    EXPECT_EQ(0, std::memcmp(&before, &handle, sizeof(handle)));
    EXPECT_EQ(4u, member);
    EXPECT_EQ(requests, daemon.RequestCount());
}

struct RefusalCase {
    const char *name;
    Action action;
    DWORD category;
    const char *message;
};
void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }


class RefusedJoinTest : public GroupJoinTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusedJoinTest, HandleEndsZeroAndThePipeFileStays)
{
    // The script must be in place before the join, which sends its request at once.
    daemon.Script(CMMSGTYPE_GROUPJOIN, GetParam().action);
    CMMEMBERNUM member = 6;

    EXPECT_EQ(0u, Join(&member));
    // A status of -10 gives category 8, while -1 and a lost connection give 12. The first number
    // in the message tells the last two apart: 0 when an answer arrived, 1 when the exchange
    // failed.
    EXPECT_TRUE(ErrorIs(error, GetParam().category, 0, "", "CMGroupJoin", GetParam().message));
    EXPECT_EQ(6u, member);
    ExpectHandleZero();
    EXPECT_TRUE(IsFifo(HandlePipePath())) << "nothing removes the pipe file";
    EXPECT_TRUE(daemon.RequestsOfType(CMMSGTYPE_GROUPINFO).empty()) << "no wait after a failed join";
    EXPECT_EQ(0, DescriptorsOn(HandlePipePath())) << "the pipe's descriptor is closed";
}

// The first two cases are answers from the daemon; in the third the connection closes without one.
INSTANTIATE_TEST_SUITE_P(
    Answers, RefusedJoinTest,
    ::testing::Values(RefusalCase{"RefusedMinus10", Action::Status(-10), 8, "RPC failed status(0) respMsg->status(-10)"},
                      RefusalCase{"FailedMinus1", Action::Status(-1), 12, "RPC failed status(0) respMsg->status(-1)"},
                      RefusalCase{"ConnectionLost", Action::Close(), 12, "RPC failed status(1) respMsg->status(0)"}),
    [](const auto &info) { return std::string(info.param.name); });

/* ------------------------------------------------------------ the wait */

TEST_F(GroupJoinTest, EventValidLaterJoinsOnTheFourthStatusCall)
{
    // Status calls come at about 0, 1000, 2000 and 3000 ms. The event becomes valid at 2500 ms, so
    // the fourth call is the first to see it.
    daemon.SetFirstEvent(Event::ValidIn(CMGROUPEVENT_RECONFIG, 2500ms));
    CMMEMBERNUM member = 2;
    auto start = Clock::now();

    EXPECT_EQ(1u, Join(&member)) << error.OtherInfo;

    // Three sleeps take 3000 ms; the bound leaves 100 ms of tolerance.
    EXPECT_GE(Clock::now() - start, 2900ms) << "three status calls slept 1000 ms each";
    EXPECT_EQ(4u, daemon.RequestsOfType(CMMSGTYPE_GROUPINFO).size());
    EXPECT_EQ(2u, member);
    EXPECT_EQ(0, handle.groupEventPendingFlag);
}

/* A record with event code 0 is delivered but does not end the wait. */
TEST_F(GroupJoinTest, NullEventDoesNotEndTheWait)
{
    daemon.SetFirstEvent(Event::AtOnce(CMGROUPEVENT_NULL));
    // The second event must come from another thread, because the join blocks this one. It is
    // written after the first status request has been seen, so the wait is already under way.
    std::thread writer([&] {
        // The limit lets the thread finish even when no status request arrives, so the join of the
        // thread below cannot hang.
        auto giveUp = Clock::now() + 5s;
        while (daemon.RequestsOfType(CMMSGTYPE_GROUPINFO).empty() && Clock::now() < giveUp)
            std::this_thread::sleep_for(5ms);
        daemon.WriteEvent(1, Event::AtOnce(CMGROUPEVENT_RECONFIG));
    });
    CMMEMBERNUM member = 1;
    CMSTATUS joined = Join(&member);
    // Comes before any check, since destroying a thread that was not joined would end the process.
    writer.join();

    EXPECT_EQ(1u, joined) << error.OtherInfo;
    // A lower bound, because the number of calls depends on when the second event arrives.
    EXPECT_GE(daemon.RequestsOfType(CMMSGTYPE_GROUPINFO).size(), 2u);
}

class UnexpectedEventTest : public GroupJoinTest, public ::testing::WithParamInterface<ULONG> {};

TEST_P(UnexpectedEventTest, EndsTheJoinWithTheLineAndLeavesTheRecordAlone)
{
    // A second context with its own trace table is used, as the fixture's context has none.
    IMPLCONTEXT traced;
    CMCALLBACKS callBacks = TraceCallbacks(2);
    // Its address serves as the callback context; the value itself is not looked at.
    int value = 0;
    InitContext(traced, &callBacks, &value);
    daemon.SetFirstEvent(Event::AtOnce(GetParam()));
    CMMEMBERNUM member = 7;
    // Drops whatever was traced while the context was made, so the count of one below belongs to
    // the join.
    ClearTraceLines();

    EXPECT_EQ(0u, Join(traced, handle, &member));

    auto lines = TraceLines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(2, lines[0].table);
    EXPECT_EQ(&value, lines[0].context);
    // The code is printed as a signed number: 0x80000003 appears as -2147483645.
    EXPECT_EQ("Linux: unexpected return value " + std::to_string(static_cast<int>(GetParam())) + " count=0",
              lines[0].text);
    EXPECT_TRUE(RecordUnchanged(PatternedErrorRecord(), error)) << "an event code fills no error";
    EXPECT_EQ(7u, member);
    // The daemon accepted the join before the event came, so the handle stays linked and keeps its
    // pipe, unlike after a refusal.
    EXPECT_TRUE(IsLinked(traced, handle));
    EXPECT_GT(handle.eventPipe, 0);
    // The context is local and has to go before the test returns. Its deletion ends the
    // membership, which the exit request counted next confirms.
    EXPECT_EQ(1u, CMDeleteContext(&error, &traced, nullptr, 0));
    EXPECT_EQ(1u, daemon.RequestsOfType(CMMSGTYPE_GROUPEXIT).size());
}

// The last value has its top bit set and covers the signed output.
INSTANTIATE_TEST_SUITE_P(Codes, UnexpectedEventTest,
                         ::testing::Values(CMGROUPEVENT_SUSPEND, CMGROUPEVENT_RESUME, CMGROUPEVENT_ABORT,
                                           ULONG{CMGROUPEVENT_EINVAL}, ULONG{0x80000003u}));

/* The wait's lines go to the joining context's Trace, not to the oldest context's. */
TEST_F(GroupJoinTest, WaitLinesGoToTheJoiningContextsOwnTrace)
{
    // Without this the fixture's context would be the oldest one, and the test could not show that
    // the oldest context's trace is passed over. TearDown sees that it is gone and skips it.
    ASSERT_EQ(1u, CMDeleteContext(&error, &context, nullptr, 0));
    IMPLCONTEXT oldest, joining;
    CMCALLBACKS first = TraceCallbacks(0), second = TraceCallbacks(1);
    int firstValue = 0, secondValue = 0;
    InitContext(oldest, &first, &firstValue);
    InitContext(joining, &second, &secondValue);
    // An unexpected event is the simplest way to make the wait write a line.
    daemon.SetFirstEvent(Event::AtOnce(CMGROUPEVENT_SUSPEND));
    CMMEMBERNUM member = 1;
    ClearTraceLines();

    EXPECT_EQ(0u, Join(joining, handle, &member));

    auto lines = TraceLines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(1, lines[0].table);
    EXPECT_EQ(&secondValue, lines[0].context);
    EXPECT_EQ("Linux: unexpected return value 2 count=0", lines[0].text);
    EXPECT_EQ(1u, CMDeleteContext(&error, &joining, nullptr, 0));
    EXPECT_EQ(1u, CMDeleteContext(&error, &oldest, nullptr, 0));
}

TEST_F(GroupJoinTest, WaitLinesWithoutTraceGoToStandardOutputWithoutNewline)
{
    // A table without any function and no table at all are two different states, and both must
    // fall back to standard output.
    IMPLCONTEXT emptyTable;
    CMCALLBACKS none = {};
    InitContext(emptyTable, &none, nullptr);
    daemon.SetFirstEvent(Event::AtOnce(CMGROUPEVENT_ABORT));
    IMPLGRPHANDLE second;
    CMMEMBERNUM m1 = 1, m2 = 2;

    std::string out = CaptureStdout([&] {
        EXPECT_EQ(0u, Join(context, handle, &m1));
        EXPECT_EQ(0u, Join(emptyTable, second, &m2));
    });

    // The two lines run together, which shows that neither ends in a newline.
    EXPECT_EQ("Linux: unexpected return value 8 count=0Linux: unexpected return value 8 count=0", out);
    // The second handle is a local linked into this context, so the membership must end before the
    // handle goes out of scope.
    EXPECT_EQ(1u, CMDeleteContext(&error, &emptyTable, nullptr, 0));
}

/* ------------------------------------------------------------ the pipe */

TEST_F(GroupJoinTest, ExistingOwnFifoIsReusedAndStaysAfterExit)
{
    const std::string path = HandlePipePath();
    // Made with the same type, owner and mode the library's own pipe has, so the join must accept
    // it as it is.
    ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
    CMMEMBERNUM member = 1;
    ASSERT_EQ(1u, Join(&member)) << error.OtherInfo;
    ASSERT_EQ(1u, CMGroupExit(&error, &handle, nullptr, 0));
    EXPECT_TRUE(IsFifo(path));
    EXPECT_TRUE(AllZero(&handle, sizeof(handle)));

    /* The same handle memory joins again over the pipe its last membership left. */
    member = 1;
    // The path is built from process, thread and handle address, none of which changed, so the
    // second join meets the first one's file.
    EXPECT_EQ(1u, Join(&member)) << error.OtherInfo;
    auto paths = daemon.EventPipePaths();
    ASSERT_EQ(2u, paths.size());
    EXPECT_EQ(path, paths[0]);
    EXPECT_EQ(path, paths[1]);
}

TEST_F(GroupJoinTest, EventPipeIsPrivateAndCloseOnExec)
{
    // With an empty mask the mode passed at creation arrives unfiltered; a wider mode could
    // otherwise be hidden by the mask of the environment.
    mode_t savedMask = umask(0);
    CMMEMBERNUM member = 1;
    CMSTATUS joined = Join(&member);
    // Restored before the first ASSERT, which could leave the test early.
    umask(savedMask);
    ASSERT_EQ(1u, joined) << error.OtherInfo;

    struct stat st;
    ASSERT_EQ(0, lstat(HandlePipePath().c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 07777) << "even with an empty creation mask";
    EXPECT_EQ(geteuid(), st.st_uid);
    int fdFlags = fcntl(handle.eventPipe, F_GETFD);
    ASSERT_NE(-1, fdFlags);
    EXPECT_TRUE(fdFlags & FD_CLOEXEC);
    // The access mode is a field of several bits, so it is masked out and compared rather than
    // tested as a flag.
    EXPECT_EQ(O_RDONLY, fcntl(handle.eventPipe, F_GETFL) & O_ACCMODE);
}

/*
 * A pipe on descriptor 0 would read as "no pipe" and make the handle a
 * secondary member. Standard input stays closed: the test has a process of
 * its own, and the daemon's write end may take descriptor 0 meanwhile.
 */
TEST_F(GroupJoinTest, EventPipeNeverTakesDescriptorZero)
{
    // The system hands out the lowest free number, so the next descriptor opened in the process
    // would be 0.
    close(0);
    CMMEMBERNUM member = 1;
    ASSERT_EQ(1u, Join(&member)) << error.OtherInfo;
    // Descriptor and path are noted while the membership exists, before the context is deleted
    // below.
    const int pipeFd = handle.eventPipe;
    const std::string path = HandlePipePath();

    EXPECT_NE(0, pipeFd);
    struct stat st;
    ASSERT_EQ(0, fstat(pipeFd, &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_TRUE(fcntl(pipeFd, F_GETFD) & FD_CLOEXEC);
    // Deletion sends an exit request for a primary member. A deregister request would mean that
    // the handle had been taken for a secondary one.
    ASSERT_EQ(1u, CMDeleteContext(&error, &context, nullptr, 0));
    auto exits = daemon.RequestsOfType(CMMSGTYPE_GROUPEXIT);
    EXPECT_EQ(1u, exits.size()) << "deletion ends it as a primary member";
    EXPECT_TRUE(daemon.RequestsOfType(CMMSGTYPE_GROUPDEREGISTER).empty());
    EXPECT_EQ(0, DescriptorsOn(path)) << "no copy of the read end is left behind";
}

struct PlantCase {
    const char *name;
    // Puts something at the given path; nothing may exist there yet. A failed ASSERT inside
    // returns from the function alone.
    void (*plant)(const std::string &path);
    mode_t kind;
};
void PrintTo(const PlantCase &c, std::ostream *os) { *os << c.name; }


void PlantRegularFile(const std::string &path)
{
    // O_EXCL makes the open fail if the path is already taken, so the file is certain to be the
    // plant.
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(5, write(fd, "plant", 5));
    close(fd);
}

void PlantLinkToFifo(const std::string &path)
{
    // The target would pass as the user's own private pipe, so the join can refuse this case only
    // by noticing the link. The target's name is fixed, so /tmp must not already contain it.
    ASSERT_EQ(0, mkfifo("/tmp/planted-fifo", 0600));
    ASSERT_EQ(0, symlink("/tmp/planted-fifo", path.c_str()));
}

// A creating open that followed this link would make a file at its target.
void PlantDanglingLink(const std::string &path) { ASSERT_EQ(0, symlink("/tmp/nowhere", path.c_str())); }

void PlantDirectory(const std::string &path) { ASSERT_EQ(0, mkdir(path.c_str(), 0700)); }

class PlantedPathTest : public GroupJoinTest, public ::testing::WithParamInterface<PlantCase> {};

TEST_P(PlantedPathTest, JoinFailsBeforeAnyRequestAndLeavesThePlantAlone)
{
    const std::string path = HandlePipePath();
    // The path can be known before the join because the handle's address and the context's thread
    // are already fixed.
    GetParam().plant(path);
    CMMEMBERNUM member = 3;

    EXPECT_EQ(0u, Join(&member));

    // The fields are checked one by one and the OS error code is left open, unlike in the tests
    // that compare the whole record.
    EXPECT_EQ(4u, error.ErrorCategory);
    EXPECT_STREQ("", reinterpret_cast<char *>(error.Operation));
    EXPECT_STREQ("CMGroupJoin", reinterpret_cast<char *>(error.Location));
    EXPECT_EQ("can't establish event pipe(" + path + ")", std::string(reinterpret_cast<char *>(error.OtherInfo)));
    EXPECT_TRUE(daemon.RequestsOfType(CMMSGTYPE_GROUPJOIN).empty());
    EXPECT_EQ(3u, member);
    ExpectHandleZero();
    EXPECT_EQ(0, DescriptorsOn(path));
    struct stat st;
    ASSERT_EQ(0, lstat(path.c_str(), &st));
    // Compares the file type alone, read with lstat, so a link must still be a link.
    EXPECT_EQ(GetParam().kind, st.st_mode & S_IFMT) << "the plant is neither replaced nor removed";
}

INSTANTIATE_TEST_SUITE_P(Plants, PlantedPathTest,
                         ::testing::Values(PlantCase{"RegularFile", PlantRegularFile, S_IFREG},
                                           PlantCase{"SymlinkToOwnFifo", PlantLinkToFifo, S_IFLNK},
                                           PlantCase{"DanglingSymlink", PlantDanglingLink, S_IFLNK},
                                           PlantCase{"Directory", PlantDirectory, S_IFDIR}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(GroupJoinTest, FifoOfAnotherUserIsRefused)
{
    const std::string path = HandlePipePath();
    ASSERT_EQ(0, mkfifo(path.c_str(), 0666));
    // A group of -1 leaves the group as it is. Giving a file away normally needs privilege, so an
    // ordinary user skips the test here.
    if (chown(path.c_str(), geteuid() + 1, static_cast<gid_t>(-1)) != 0)
        GTEST_SKIP() << "no second user to own the pipe here (errno " << errno << ")";
    CMMEMBERNUM member = 1;
    EXPECT_EQ(0u, Join(&member));
    EXPECT_EQ(4u, error.ErrorCategory);
    EXPECT_EQ("can't establish event pipe(" + path + ")", std::string(reinterpret_cast<char *>(error.OtherInfo)));
    EXPECT_TRUE(daemon.RequestsOfType(CMMSGTYPE_GROUPJOIN).empty());
    ExpectHandleZero();
}

/*
 * Where /tmp lets other users rename entries (no sticky bit), even a FIFO the
 * join has just made could be swapped before it is opened, so the join checks
 * every pipe before and after the open. The library looks at /tmp once per
 * process, so the mode changes before the first join; the /tmp is the test's own.
 */
TEST_F(GroupJoinTest, TmpWithoutStickyBitStillJoinsAndRefusesPlants)
{
    // This test changes the mode of /tmp itself, so it must not run where the directory is shared
    // with others.
    const char *shared = std::getenv("CM_TEST_SHARED_TMP");
    if (shared != nullptr && std::string(shared) == "1")
        GTEST_SKIP() << "the real /tmp is not this test's to change";
    struct stat tmp;
    ASSERT_EQ(0, stat("/tmp", &tmp));
    // Mode 0777 drops the sticky bit. It has to precede the first join, after which the library no
    // longer looks.
    ASSERT_EQ(0, chmod("/tmp", 0777));

    CMMEMBERNUM member = 1;
    EXPECT_EQ(1u, Join(&member)) << error.OtherInfo;
    EXPECT_TRUE(IsFifo(HandlePipePath()));
    ASSERT_EQ(1u, CMGroupExit(&error, &handle, nullptr, 0));
    member = 1;
    // The first join created its pipe and this one finds it, so both ways to a pipe are tried
    // under the stricter checks.
    EXPECT_EQ(1u, Join(&member)) << "the pipe it left is reused: " << error.OtherInfo;
    ASSERT_EQ(1u, CMGroupExit(&error, &handle, nullptr, 0));

    // The library's pipe must go first, because the plant is created with O_EXCL and would fail on
    // an existing file.
    ASSERT_EQ(0, unlink(HandlePipePath().c_str()));
    PlantRegularFile(HandlePipePath());
    member = 1;
    EXPECT_EQ(0u, Join(&member));
    EXPECT_EQ(4u, error.ErrorCategory);
    // The two requests are those of the two successful joins; the third join failed before
    // sending.
    EXPECT_EQ(2u, daemon.RequestsOfType(CMMSGTYPE_GROUPJOIN).size()) << "no request for the plant";
    ExpectHandleZero();
    EXPECT_EQ(0, chmod("/tmp", tmp.st_mode & 07777));
}

/* ------------------------------------------------------------ the 16-bit size */

struct SizeCase {
    const char *name;
    // A second marker, 0xFFFFFFFE, stands for the size that makes the request 65536 bytes. Both
    // are replaced in the test, as the path's length is not known until then.
    ULONG privateSize; /* beyond the path; 0xFFFFFFFF: whatever makes the request 65535 bytes */
    ULONG publicSize;
    bool fits;
};
void PrintTo(const SizeCase &c, std::ostream *os) { *os << c.name; }


class JoinSizeTest : public GroupJoinTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(JoinSizeTest, RequestBeyond65535BytesFailsBeforeAnything)
{
    const std::string path = HandlePipePath();
    // All bytes of the request except the data. A 40-character path gives 243, so 65292 private
    // bytes fill the request to 65535, and one more no longer fits the 16-bit size field.
    const size_t fixedBytes = 23 + 156 + path.size() + 1 + 23;
    ULONG priv = GetParam().privateSize;
    if (priv == 0xFFFFFFFFu)
        priv = static_cast<ULONG>(65535 - fixedBytes);
    else if (priv == 0xFFFFFFFEu)
        priv = static_cast<ULONG>(65536 - fixedBytes);
    const ULONG pub = GetParam().publicSize;
    /* Only a join that fits reads its data; the others must not touch these bytes. */
    Bytes data(GetParam().fits ? priv : 16, 0x42);
    CMMEMBERNUM member = 9;

    // Both data pointers lead to the same buffer. In the cases that do not fit it holds 16 bytes
    // while the sizes claim far more, so the size check must come before any copy.
    CMSTATUS result = CMGroupJoin(&error, &context, const_cast<char *>(kGroup), &member, data.data(), priv,
                                  data.data(), pub, &handle, nullptr, 0);

    auto joins = daemon.RequestsOfType(CMMSGTYPE_GROUPJOIN);
    if (GetParam().fits) {
        EXPECT_EQ(1u, result) << error.OtherInfo;
        ASSERT_EQ(1u, joins.size());
        EXPECT_EQ(65535u, joins[0].bytes.size());
        // The largest value the header's 16-bit size can hold; a wrapped size would be small.
        EXPECT_EQ(65535u, joins[0].Header().size);
        // The membership is left to TearDown, which deletes the context.
        return;
    }
    EXPECT_EQ(0u, result);
    EXPECT_EQ(11u, error.ErrorCategory);
    EXPECT_EQ(0u, error.OSErrorCode);
    EXPECT_STREQ("", reinterpret_cast<char *>(error.Operation));
    EXPECT_STREQ("CMGroupJoin", reinterpret_cast<char *>(error.Location));
    // The wording is left open; the message just has to be there.
    EXPECT_NE(0, error.OtherInfo[0]) << "a message says why";
    EXPECT_TRUE(joins.empty());
    // Shows that the size is checked before the pipe is made, unlike a refusal by the daemon,
    // which leaves the file behind.
    EXPECT_FALSE(Exists(path)) << "no pipe is created for a join that cannot be sent";
    EXPECT_EQ(9u, member);
    ExpectHandleZero();
}

// In the last case 0xFFFFFF00 + 0x200 is 0x100 in 32 bits, so a sum taken in that width would look
// like 256 bytes and pass. The case before it has a public size that is over the limit by itself.
INSTANTIATE_TEST_SUITE_P(Sizes, JoinSizeTest,
                         ::testing::Values(SizeCase{"Exactly65535", 0xFFFFFFFFu, 0, true},
                                           SizeCase{"OneByteMore", 0xFFFFFFFEu, 0, false},
                                           SizeCase{"PublicOverLimit", 0, 70000, false},
                                           SizeCase{"SumWrapsIn32Bits", 0xFFFFFF00u, 0x200, false}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
