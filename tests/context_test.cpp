/*
 * Client contexts: creation with the first-context attach, validation,
 * trace flags, deletion, the routing of diagnostic lines to the oldest
 * context, several live contexts on one connection, and creation and
 * deletion racing on two threads.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fake_daemon.h"
#include "test_util.h"
#include "vezor.h"

using namespace cmtest;

namespace {

// Upper bound for waits on something that must happen, such as an expected connection or
// disconnect. It is far longer than kQuietSpell, which is spent in full when a forbidden event
// rightly stays away.
constexpr milliseconds kPatience{3000};
/* How long the daemon is watched for something that must not happen. */
constexpr milliseconds kQuietSpell{200};

// Text of the second of the two lines a failed attach produces; kNotConnectedLine comes first. The
// two are kept apart because they can go to different places: this one follows the callback table
// of the call, the other follows the contexts already live.
const std::string kAttachFailedLine = "CM:CMInitContext: CmThreadAttach failed.\n";
const std::string kNotConnectedLine = "CM:CmThreadAttach: socket not connected (error=2)\n";

// The library's flag is a plain object that other threads may change, so it is read through an
// atomic_ref. In these tests it is 1 from the first creation, even one whose attach failed, until
// the last context is deleted, and then 0.
int Initialized() { return std::atomic_ref<int>(initialized).load(); }

/* The contexts on ctxList, oldest first, and whether every link is mirrored. */
struct ContextList {
    // Pointers into the tests' own buffers, not owned here. They are a snapshot: once the list
    // mutex is released a deletion can make them stale.
    std::vector<LPIMPLCONTEXT> entries;
    bool consistent = true;
};

// Walks the library's list under its own mutex, so that a creation or deletion on another thread
// cannot change links during the walk. A list that was never set up comes back empty and
// consistent.
ContextList ReadContextList()
{
    ContextList list;
    MutexLock lock(&VEZorInfo.mutex);
    LIST_ENTRY *head = &VEZorInfo.ctxList;
    if (head->Flink == nullptr)
        return list; /* never attached: the list was never set up */
    for (LIST_ENTRY *e = head->Flink; e != head; e = e->Flink) {
        // Checked before the entry is taken, so a node with a broken link never reaches entries.
        // The size limit ends a walk that runs in a circle without coming back to the head.
        if (e->Flink == nullptr || e->Flink->Blink != e || list.entries.size() > 64) {
            list.consistent = false;
            break;
        }
        list.entries.push_back(CONTAINING_RECORD(e, IMPLCONTEXT, listEntry));
    }
    // The short circuit matters: after a broken walk the head's Blink is not followed. For an
    // empty list the head points to itself, so the tail check holds and ctxCount must be 0.
    list.consistent = list.consistent && head->Blink->Flink == head &&
                      list.entries.size() == VEZorInfo.ctxCount;
    return list;
}

// Gives a braced list a vector type, so that it can stand inside EXPECT_EQ and be compared with
// ContextList::entries, order included.
std::vector<LPIMPLCONTEXT> Live(std::initializer_list<LPIMPLCONTEXT> contexts) { return contexts; }

std::string BadContext(const void *context) { return "Bad Context[" + PointerHex(context) + "]"; }

/* A CM:CMRPC line in a node query without disturbing the stream: a whole answer one byte too long. */
Action OverflowingNodeState()
{
    // The body is one byte longer than NODESTATE, so a receive buffer of 35 bytes meets a message
    // of 36; those are the two numbers in the overflow line the routing tests expect.
    return Action::Reply(MakeResponse(CMMSGTYPE_NODESTATE, 0, Bytes(sizeof(NODESTATE) + 1)));
}

// True only if the query succeeds and reports the four active nodes that the fake daemon answers
// with. Each call on a connected context sends one NODESTATE request, which the tests that count
// requests rely on.
bool NodeListWorks(LPVANTIKERR err, CMCONTEXT context)
{
    ULONG nodes[CM_MAX_NODES];
    ULONG active = 0;
    return CMGetNodeList(err, context, nodes, CM_MAX_NODES, &active, nullptr, 0) == 1 && active == 4;
}

/* A Trace that keeps the format it was handed, unformatted. */
std::mutex formatsMutex;
// Guarded by formatsMutex and never cleared. The test that compares it with a single entry
// therefore needs KeepFormat to have been called just once in the process.
std::vector<std::string> formats;

// The variable arguments are left unread on purpose: a test can then tell a ready-made line from a
// format that still needs arguments. The text is copied, so it does not depend on how long the
// caller's string lives.
ULONG KeepFormat(CMCALLBACKCTX, const char *format, ...)
{
    std::lock_guard<std::mutex> lock(formatsMutex);
    formats.push_back(format);
    return 0;
}

/* Entries of a callback table that the library only stores. */
ULONG NeverCalledAlert(CMCALLBACKCTX, ...)
{
    // ADD_FAILURE and not FAIL, because FAIL returns without a value and would not compile in a
    // function that returns ULONG.
    ADD_FAILURE() << "Alert called";
    return 0;
}

void NeverCalledWait(CMCALLBACKCTX, ...) { ADD_FAILURE() << "BeginWait called"; }

// Base for tests that start without a daemon. Trace lines are gathered in state shared by the
// process, so they are cleared before each test; one that needs a daemon later makes its own at
// the moment it wants it.
class ContextTest : public testing::Test {
protected:
    void SetUp() override { ClearTraceLines(); }

    // Filled with a pattern and not zeros, so that a successful call that writes into the record
    // is noticed by RecordUnchanged.
    VANTIKERR err = PatternedErrorRecord();
};

// The daemon is a member, so it exists before the test body creates its first context and outlives
// the last deletion in that body. The first CMInitContext therefore finds something to connect to.
class ContextWithDaemonTest : public ContextTest {
protected:
    FakeDaemon daemon;
};

} // namespace

/* ---- creation ------------------------------------------------------------ */

TEST_F(ContextTest, NullContextIsRefusedAndChangesNothing)
{
    EXPECT_EQ(CMInitContext(&err, nullptr, nullptr, nullptr, nullptr, 0), 0u);
    // The location field holds at most twelve characters, so the thirteen of CMInitContext lose
    // the last one. The other expected locations are cut the same way, while CMTrace is short
    // enough to stay whole.
    EXPECT_TRUE(ErrorIs(err, 11, 0, "", "CMInitContex", "Bad Context[0]"));
    EXPECT_EQ(Initialized(), 0);
    EXPECT_EQ(VEZorInfo.ctxCount, 0u);
    // Holds only in a process where no earlier attach has set up the list, so this test cannot
    // share its process with one that creates a context before it.
    EXPECT_EQ(VEZorInfo.ctxList.Flink, nullptr) << "no attach ran";
    // A trylock reports a mutex left locked as a failure, where a plain lock would hang. On
    // success the test itself owns the mutex and has to give it back.
    ASSERT_EQ(pthread_mutex_trylock(&init_mutex), 0) << "init_mutex is released";
    pthread_mutex_unlock(&init_mutex);
}

TEST_F(ContextWithDaemonTest, FirstContextConnectsAndIsFilledIn)
{
    CMCALLBACKS callBacks = TraceCallbacks(1);
    callBacks.Alert = NeverCalledAlert;
    callBacks.BeginWait = NeverCalledWait;
    int hostValue = 0;
    IMPLCONTEXT ctx;
    // Garbage in every byte, so that a field CMInitContext forgets to set shows up: traceFlags,
    // for one, must become 0 and cannot be 0 by luck.
    std::memset(&ctx, 0x5A, sizeof(ctx));
    const VANTIKERR before = err;

    ASSERT_EQ(CMInitContext(&err, &ctx, &callBacks, &hostValue, nullptr, 0), 1u);

    EXPECT_TRUE(RecordUnchanged(before, err));
    EXPECT_EQ(ctx.id, 0xFFFFFACEu);
    EXPECT_EQ(ctx.procId, static_cast<ULONG>(getpid()));
    EXPECT_EQ(ctx.threadId, static_cast<ULONG>(pthread_self()));
    EXPECT_EQ(ctx.traceFlags, 0u);
    EXPECT_EQ(ctx.veZorInfo, &VEZorInfo);
    EXPECT_EQ(std::memcmp(&ctx.callBacks, &callBacks, sizeof(callBacks)), 0) << "all six entries copied";
    EXPECT_EQ(ctx.callBackContext, &hostValue);
    // The context gets the counter's value before the increment: 0 here, with 1 left in VEZorInfo
    // for the next one. Like the list check of the null test, this needs a process that has
    // created no context before.
    EXPECT_EQ(ctx.serNo, 0) << "the first context of the process";
    EXPECT_EQ(VEZorInfo.serNo, 1);
    // A list head that points to itself both ways is an empty list; the new context has no group
    // handles yet.
    EXPECT_EQ(ctx.grpHdlList.Flink, &ctx.grpHdlList);
    EXPECT_EQ(ctx.grpHdlList.Blink, &ctx.grpHdlList);
    ContextList list = ReadContextList();
    EXPECT_TRUE(list.consistent);
    EXPECT_EQ(list.entries, Live({&ctx}));
    EXPECT_EQ(Initialized(), 1);
    EXPECT_EQ(VEZorInfo.threadCount, 1u);
    EXPECT_EQ(daemon.ConnectionCount(), 1u);
    // The attach is made of these two requests, one of each type. Later contexts add none, which
    // is why the sharing test expects a total of 2.
    EXPECT_EQ(daemon.RequestsOfType(CMMSGTYPE_IDINFO).size(), 1u);
    EXPECT_EQ(daemon.RequestsOfType(CMMSGTYPE_NODEINFO).size(), 1u);
    EXPECT_TRUE(TraceLines().empty());

    // The context is a local variable while the library's list holds its address, so it has to be
    // unlinked before the function returns.
    ASSERT_EQ(CMDeleteContext(&err, &ctx, nullptr, 0), 1u);
}

TEST_F(ContextWithDaemonTest, WithoutCallbacksTheTableIsEmptyAndTheValueKept)
{
    IMPLCONTEXT ctx;
    std::memset(&ctx, 0x5A, sizeof(ctx));
    int hostValue = 0;
    ASSERT_EQ(CMInitContext(&err, &ctx, nullptr, &hostValue, nullptr, 0), 1u);
    const CMCALLBACKS none = {};
    EXPECT_EQ(std::memcmp(&ctx.callBacks, &none, sizeof(none)), 0);
    EXPECT_EQ(ctx.callBackContext, &hostValue);
    ASSERT_EQ(CMDeleteContext(&err, &ctx, nullptr, 0), 1u);
}

/* The daemon sees one connection and one identification for any number of contexts. */
TEST_F(ContextWithDaemonTest, LaterContextsShareTheConnection)
{
    IMPLCONTEXT first = {}, second = {}, third = {};
    ASSERT_EQ(CMInitContext(&err, &first, nullptr, nullptr, nullptr, 0), 1u);
    ASSERT_EQ(CMInitContext(&err, &second, nullptr, nullptr, nullptr, 0), 1u);
    ASSERT_EQ(CMInitContext(&err, &third, nullptr, nullptr, nullptr, 0), 1u);

    // The subtraction is done in int, and the cast brings it back to 16 bits. The step would then
    // still be 1 if the counter wrapped: 0 - 65535 is -65535, which as a USHORT is 1.
    EXPECT_EQ(static_cast<USHORT>(second.serNo - first.serNo), 1);
    EXPECT_EQ(static_cast<USHORT>(third.serNo - second.serNo), 1);
    ContextList list = ReadContextList();
    EXPECT_TRUE(list.consistent);
    EXPECT_EQ(list.entries, Live({&first, &second, &third}));
    EXPECT_EQ(VEZorInfo.ctxCount, 3u);
    EXPECT_EQ(VEZorInfo.threadCount, 1u);
    // Expected to time out. It also gives a stray second connection time to arrive before the
    // requests are counted below.
    EXPECT_FALSE(daemon.WaitForConnections(2, kQuietSpell));
    EXPECT_EQ(daemon.RequestsOfType(CMMSGTYPE_IDINFO).size(), 1u);
    EXPECT_EQ(daemon.RequestCount(), 2u) << "identification and node information only";

    for (IMPLCONTEXT *ctx : {&first, &second, &third})
        EXPECT_EQ(CMDeleteContext(&err, ctx, nullptr, 0), 1u);
}

/* A context's requests name the thread that created it, whichever thread sends them. */
TEST_F(ContextWithDaemonTest, RequestsCarryTheCreatingThread)
{
    IMPLCONTEXT mine = {}, theirs = {};
    ASSERT_EQ(CMInitContext(&err, &mine, nullptr, nullptr, nullptr, 0), 1u);
    ULONG creator = 0;
    // Joined at once, so the creating thread is gone before its context is used. The id in the
    // later request can then only come from what the context recorded at its creation.
    std::thread([&] {
        VANTIKERR local = PatternedErrorRecord();
        EXPECT_EQ(CMInitContext(&local, &theirs, nullptr, nullptr, nullptr, 0), 1u);
        creator = static_cast<ULONG>(pthread_self());
    }).join();
    // The cast may drop the upper bits of pthread_self, so two threads could look alike. Without
    // this check the comparisons below could pass while proving nothing.
    ASSERT_NE(creator, static_cast<ULONG>(pthread_self()));

    ASSERT_TRUE(NodeListWorks(&err, &theirs));
    ASSERT_TRUE(NodeListWorks(&err, &mine));
    std::vector<Request> asked = daemon.RequestsOfType(CMMSGTYPE_NODESTATE);
    ASSERT_EQ(asked.size(), 2u);
    // The order follows the two queries above: theirs was asked first, mine second, both sent by
    // this thread.
    EXPECT_EQ(asked[0].Header().threadId, creator);
    EXPECT_EQ(asked[1].Header().threadId, static_cast<ULONG>(pthread_self()));
    for (const Request &r : asked)
        EXPECT_EQ(r.Header().procId, static_cast<ULONG>(getpid()));

    EXPECT_EQ(CMDeleteContext(&err, &mine, nullptr, 0), 1u);
    EXPECT_EQ(CMDeleteContext(&err, &theirs, nullptr, 0), 1u);
}

/* ---- a failed attach ------------------------------------------------------- */

enum class TraceGiven { Table, NoTable, TableWithoutTrace };

// GoogleTest finds this overload by the argument's type and uses it when it prints the parameter,
// in place of a bare number.
void PrintTo(TraceGiven given, std::ostream *os)
{
    *os << (given == TraceGiven::Table ? "a table with Trace"
            : given == TraceGiven::NoTable ? "no table"
                                            : "a table without Trace");
}

class AttachFailureTest : public ContextTest, public testing::WithParamInterface<TraceGiven> {};

/* With no daemon the context is created all the same, and the line goes where the call says. */
TEST_P(AttachFailureTest, LineReachesTheGivenTraceOrStandardOutput)
{
    CMCALLBACKS table = TraceCallbacks(2);
    CMCALLBACKS withoutTrace = {};
    // The table is present but its Trace is null, so a library that tested only the table pointer
    // would call through null here.
    withoutTrace.Alert = NeverCalledAlert;
    LPCMCALLBACKS callBacks = GetParam() == TraceGiven::Table       ? &table
                              : GetParam() == TraceGiven::NoTable ? nullptr
                                                                    : &withoutTrace;
    int hostValue = 0;
    IMPLCONTEXT ctx = {};
    const VANTIKERR before = err;
    // Taken before the attempt, so that a socket opened for the failed connection and not closed
    // again shows as one descriptor more.
    int descriptors = OpenDescriptorCount();
    CMSTATUS result = 0;
    std::string printed =
        CaptureStdout([&] { result = CMInitContext(&err, &ctx, callBacks, &hostValue, nullptr, 0); });

    EXPECT_EQ(result, 1u);
    EXPECT_TRUE(RecordUnchanged(before, err));
    EXPECT_EQ(ctx.id, 0xFFFFFACEu);
    // The attach counts as done although it failed: the flag is 1 while threadCount stays 0 and
    // the pipe -1. This is the state that keeps later contexts from trying again.
    EXPECT_EQ(Initialized(), 1);
    EXPECT_EQ(VEZorInfo.threadCount, 0u);
    EXPECT_EQ(VEZorInfo.cmRequestPipe, -1);
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
    std::vector<TraceLine> traced = TraceLines();
    // Only the attach-failure line can use the table of the call, so the two lines part here. In
    // the other two cases both end on standard output, the link's line first.
    if (GetParam() == TraceGiven::Table) {
        EXPECT_EQ(printed, kNotConnectedLine) << "no context is live yet: the link's line goes to stdout";
        ASSERT_EQ(traced.size(), 1u);
        EXPECT_EQ(traced[0].table, 2);
        EXPECT_EQ(traced[0].context, &hostValue);
        EXPECT_EQ(traced[0].text, kAttachFailedLine);
    } else {
        EXPECT_EQ(printed, kNotConnectedLine + kAttachFailedLine);
        EXPECT_TRUE(traced.empty());
    }
    EXPECT_EQ(CMDeleteContext(&err, &ctx, nullptr, 0), 1u);
    EXPECT_EQ(Initialized(), 0);
}

INSTANTIATE_TEST_SUITE_P(Destinations, AttachFailureTest,
                         testing::Values(TraceGiven::Table, TraceGiven::NoTable,
                                         TraceGiven::TableWithoutTrace),
                         [](const testing::TestParamInfo<TraceGiven> &info) {
                             // These become part of the test names, where GoogleTest takes only
                             // letters, digits and underscores; the wording of PrintTo, with its
                             // spaces, would be rejected.
                             switch (info.param) {
                             case TraceGiven::Table: return std::string("Table");
                             case TraceGiven::NoTable: return std::string("NoTable");
                             default: return std::string("TableWithoutTrace");
                             }
                         });

TEST_F(ContextTest, AttachFailureLineIsTheFormatItself)
{
    CMCALLBACKS callBacks = {};
    callBacks.Trace = KeepFormat;
    IMPLCONTEXT ctx = {};
    CMSTATUS created = 0;
    // The capture keeps the link's own line, which goes to standard output, out of the test log;
    // only the line handed to Trace matters here.
    CaptureStdout([&] { created = CMInitContext(&err, &ctx, &callBacks, nullptr, nullptr, 0); });
    ASSERT_EQ(created, 1u);
    std::lock_guard<std::mutex> lock(formatsMutex);
    // The line carries no arguments, so the format equals the finished text, newline included. A
    // call such as Trace(context, "%s", line) would store "%s" and fail.
    EXPECT_EQ(formats, std::vector<std::string>{kAttachFailedLine});
}

/*
 * The attach-failure line reaches the host with no library lock held: a
 * Trace that makes and deletes a context of its own returns instead of
 * deadlocking on init_mutex.
 */
IMPLCONTEXT nestedContext;
std::atomic<int> nestedResults{0};

// Creates and deletes a context from inside the callback and adds up both results. The nested
// creation passes no table, so it does not name this Trace for its own failure line.
ULONG TraceThatUsesTheLibrary(CMCALLBACKCTX, const char *, ...)
{
    VANTIKERR nestedErr = {};
    nestedResults += static_cast<int>(CMInitContext(&nestedErr, &nestedContext, nullptr, nullptr, nullptr, 0));
    nestedResults += static_cast<int>(CMDeleteContext(&nestedErr, &nestedContext, nullptr, 0));
    return 0;
}

TEST_F(ContextTest, AttachFailureTraceRunsWithoutLibraryLocks)
{
    CMCALLBACKS callBacks = {};
    callBacks.Trace = TraceThatUsesTheLibrary;
    IMPLCONTEXT ctx = {};
    CMSTATUS created = 0;
    CaptureStdout([&] { created = CMInitContext(&err, &ctx, &callBacks, nullptr, nullptr, 0); });
    ASSERT_EQ(created, 1u);
    // One for the nested creation and one for the nested deletion. A lock held around the callback
    // would not give a smaller sum but leave the test hanging in CaptureStdout.
    EXPECT_EQ(nestedResults.load(), 2);
    EXPECT_EQ(pthread_mutex_trylock(&init_mutex), 0);
    pthread_mutex_unlock(&init_mutex);
    EXPECT_EQ(CMDeleteContext(&err, &ctx, nullptr, 0), 1u);
}

/*
 * After a failed attach the process stays unconnected until every context is
 * gone: later contexts do not try again, their requests fail, and the next
 * context after the last deletion connects.
 */
TEST_F(ContextTest, AfterAFailedAttachTheProcessStaysUnconnectedUntilAllAreDeleted)
{
    IMPLCONTEXT first = {}, second = {}, third = {};
    CMCALLBACKS callBacks = TraceCallbacks(0);
    CMSTATUS created = 0;
    CaptureStdout([&] { created = CMInitContext(&err, &first, &callBacks, nullptr, nullptr, 0); });
    ASSERT_EQ(created, 1u);
    ClearTraceLines();

    // Started only after the first attach has failed. A connection is possible from here on, so if
    // none comes it is because the library did not try.
    FakeDaemon daemon;
    EXPECT_EQ(CMInitContext(&err, &second, nullptr, nullptr, nullptr, 0), 1u);
    EXPECT_FALSE(daemon.WaitForConnections(1, kQuietSpell)) << "the second context must not connect";
    EXPECT_TRUE(TraceLines().empty());

    for (IMPLCONTEXT *ctx : {&first, &second}) {
        VANTIKERR failure = PatternedErrorRecord();
        char name[16];
        ULONG size = 77;
        // The pipe is -1, so the write fails with errno 9, a bad descriptor, and no request leaves
        // the process. The size of 77 is a marker that a failed call must leave alone.
        EXPECT_EQ(CMGetNodeName(&failure, ctx, 0, name, sizeof(name), &size, nullptr, 0), 0u);
        EXPECT_TRUE(ErrorIs(failure, 12, 0, "", "CMGetNodeNam", "RPC failed status(1) respMsg->status(0)"));
        EXPECT_EQ(size, 77u);
    }
    // One line for each of the two calls. The second was made through a context without a table,
    // yet its line also lands in table 0, that of first.
    std::vector<TraceLine> traced = TraceLines();
    ASSERT_EQ(traced.size(), 2u) << "both write failures go to the oldest context's Trace";
    for (const TraceLine &line : traced) {
        EXPECT_EQ(line.table, 0);
        EXPECT_EQ(line.text, "CM:CMRPC: write error occurred: errno=9, rcWrite=-1, bytesWritten=0\n");
    }

    EXPECT_EQ(CMDeleteContext(&err, &first, nullptr, 0), 1u);
    EXPECT_EQ(Initialized(), 1) << "a context is still live";
    EXPECT_EQ(CMDeleteContext(&err, &second, nullptr, 0), 1u);
    EXPECT_EQ(Initialized(), 0);
    EXPECT_EQ(daemon.ConnectionCount(), 0u);

    // Both deletions have brought the flag back to 0, so this creation attaches again and now
    // finds the daemon.
    EXPECT_EQ(CMInitContext(&err, &third, nullptr, nullptr, nullptr, 0), 1u);
    EXPECT_TRUE(daemon.WaitForConnections(1, kPatience));
    EXPECT_EQ(VEZorInfo.threadCount, 1u);
    EXPECT_TRUE(NodeListWorks(&err, &third));
    EXPECT_EQ(CMDeleteContext(&err, &third, nullptr, 0), 1u);
}

/* ---- validation, trace flags, deletion ----------------------------------------- */

TEST_F(ContextWithDaemonTest, TraceStoresItsFlagsAndNothingElse)
{
    IMPLCONTEXT ctx = {};
    ASSERT_EQ(CMInitContext(&err, &ctx, nullptr, nullptr, nullptr, 0), 1u);
    // A copy of the live record in which only traceFlags differs. Comparing all the bytes then
    // catches a change to any other field, the list links included.
    IMPLCONTEXT expected = ctx;
    expected.traceFlags = 5;
    size_t requests = daemon.RequestCount();
    EXPECT_EQ(CMTrace(&err, &ctx, nullptr, 5), 1u);
    EXPECT_EQ(std::memcmp(&ctx, &expected, sizeof(ctx)), 0);
    EXPECT_EQ(daemon.RequestCount(), requests);
    // The check hands back the pointer it was given when the context is live, and null when it is
    // not, as the deletion test shows for a zeroed record.
    EXPECT_EQ(CheckCtxIsValid(&ctx), &ctx);
    EXPECT_EQ(CMDeleteContext(&err, &ctx, nullptr, 0), 1u);
}

TEST_F(ContextWithDaemonTest, DeletionUnlinksAndZeroesTheWholeRecord)
{
    IMPLCONTEXT first = {}, second = {};
    ASSERT_EQ(CMInitContext(&err, &first, nullptr, nullptr, nullptr, 0), 1u);
    ASSERT_EQ(CMInitContext(&err, &second, nullptr, nullptr, nullptr, 0), 1u);
    ASSERT_EQ(CMDeleteContext(&err, &first, nullptr, 0), 1u);

    const IMPLCONTEXT zero = {};
    EXPECT_EQ(std::memcmp(&first, &zero, sizeof(first)), 0);
    EXPECT_EQ(CheckCtxIsValid(&first), nullptr);
    ContextList list = ReadContextList();
    EXPECT_TRUE(list.consistent);
    EXPECT_EQ(list.entries, Live({&second}));

    /* The buffer can carry a new context, which goes to the tail. */
    ASSERT_EQ(CMInitContext(&err, &first, nullptr, nullptr, nullptr, 0), 1u);
    // The reused buffer stands behind second although it was created first at the start: the order
    // follows the latest creation, not the address.
    EXPECT_EQ(ReadContextList().entries, Live({&second, &first}));
    EXPECT_EQ(CMDeleteContext(&err, &second, nullptr, 0), 1u);
    EXPECT_EQ(CMDeleteContext(&err, &first, nullptr, 0), 1u);
    EXPECT_TRUE(ReadContextList().entries.empty());
}

/* Every function of a context reports a context that is not live with its pointer's whole value. */
struct BadContextCase {
    const char *name;
    const char *location;
    CMSTATUS (*call)(LPVANTIKERR, CMCONTEXT);
};

void PrintTo(const BadContextCase &c, std::ostream *os) { *os << c.name; }

class BadContextTest : public ContextTest, public testing::WithParamInterface<BadContextCase> {};

TEST_P(BadContextTest, ReportsThePointerInLowerCaseHex)
{
    FakeDaemon daemon;
    // Kept live throughout, so that the library is attached and its list is not empty. The bad
    // pointers must be refused because they are not live contexts, not because there is none at
    // all.
    IMPLCONTEXT live = {};
    ASSERT_EQ(CMInitContext(&err, &live, nullptr, nullptr, nullptr, 0), 1u);
    IMPLCONTEXT deleted = {};
    ASSERT_EQ(CMInitContext(&err, &deleted, nullptr, nullptr, nullptr, 0), 1u);
    ASSERT_EQ(CMDeleteContext(&err, &deleted, nullptr, 0), 1u);
    /* Host memory that never held a context; filled so that a stray read of it shows. */
    IMPLCONTEXT never;
    std::memset(&never, 0xEE, sizeof(never));
    // With a nonzero upper half, a pointer cut to 32 bits gives a different text: 7ffc12345678
    // would be reported as 12345678. The value is widened to 64 bits first so that the shift also
    // compiles cleanly where pointers are shorter.
    if (sizeof(void *) == 8) {
        ASSERT_NE(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&never)) >> 32, 0u)
            << "the test needs an address above 4 GiB";
    }
    size_t requests = daemon.RequestCount();

    for (void *context : {static_cast<void *>(nullptr), static_cast<void *>(&deleted),
                          static_cast<void *>(&never)}) {
        SCOPED_TRACE(PointerHex(context));
        VANTIKERR record = PatternedErrorRecord();
        EXPECT_EQ(GetParam().call(&record, context), 0u);
        EXPECT_TRUE(ErrorIs(record, 11, 0, "", GetParam().location, BadContext(context)));
    }
    // Every refusal happens before anything is sent, and the live context is still the only entry
    // of the list.
    EXPECT_EQ(daemon.RequestCount(), requests);
    EXPECT_EQ(ReadContextList().entries, Live({&live}));
    EXPECT_EQ(CMDeleteContext(&err, &live, nullptr, 0), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Functions, BadContextTest,
    testing::Values(
        BadContextCase{"CMDeleteContext", "CMDeleteCont",
                       [](LPVANTIKERR e, CMCONTEXT c) { return CMDeleteContext(e, c, nullptr, 0); }},
        BadContextCase{"CMTrace", "CMTrace",
                       [](LPVANTIKERR e, CMCONTEXT c) { return CMTrace(e, c, nullptr, 5); }},
        BadContextCase{"CMGetNodeNum", "CMGetNodeNum",
                       [](LPVANTIKERR e, CMCONTEXT c) {
                           // Outputs start at 77, a value the query would not give, so that a
                           // write on the refused path is seen. The cases below do the same with
                           // their sizes, counts and names.
                           CMNODENUM node = 77;
                           CMSTATUS s = CMGetNodeNum(e, c, &node, nullptr, 0);
                           EXPECT_EQ(node, 77u);
                           return s;
                       }},
        BadContextCase{"CMGetNodeName", "CMGetNodeNam",
                       [](LPVANTIKERR e, CMCONTEXT c) {
                           char name[8] = "unset";
                           ULONG size = 77;
                           CMSTATUS s = CMGetNodeName(e, c, 0, name, sizeof(name), &size, nullptr, 0);
                           EXPECT_EQ(size, 77u);
                           EXPECT_STREQ(name, "unset");
                           return s;
                       }},
        BadContextCase{"CMGetNodeList", "CMGetNodeLis",
                       [](LPVANTIKERR e, CMCONTEXT c) {
                           ULONG nodes[CM_MAX_NODES] = {};
                           ULONG active = 77;
                           CMSTATUS s = CMGetNodeList(e, c, nodes, CM_MAX_NODES, &active, nullptr, 0);
                           EXPECT_EQ(active, 77u);
                           return s;
                       }}),
    [](const testing::TestParamInfo<BadContextCase> &info) { return std::string(info.param.name); });

/* ---- several live contexts -------------------------------------------------- */

/* The connection lasts while any context is live; the last deletion says goodbye. */
TEST_F(ContextWithDaemonTest, ConnectionLastsUntilTheLastContextIsDeleted)
{
    IMPLCONTEXT first = {}, second = {}, next = {};
    ASSERT_EQ(CMInitContext(&err, &first, nullptr, nullptr, nullptr, 0), 1u);
    ASSERT_EQ(CMInitContext(&err, &second, nullptr, nullptr, nullptr, 0), 1u);
    size_t requests = daemon.RequestCount();

    ASSERT_EQ(CMDeleteContext(&err, &first, nullptr, 0), 1u);
    // Connections are numbered from 0 in the order they were made. The request count is compared
    // only after this wait, so that a late message would still be included.
    EXPECT_FALSE(daemon.WaitForDisconnect(0, kQuietSpell)) << "deleting the first of two ends the connection";
    EXPECT_EQ(daemon.RequestCount(), requests) << "deleting the first of two sends something";
    EXPECT_EQ(Initialized(), 1);
    EXPECT_EQ(VEZorInfo.threadCount, 1u);

    VANTIKERR record = PatternedErrorRecord();
    const VANTIKERR before = record;
    char name[16];
    ULONG size = 0;
    EXPECT_EQ(CMGetNodeName(&record, &second, 2, name, sizeof(name), &size, nullptr, 0), 1u);
    EXPECT_STREQ(name, "node2");
    EXPECT_TRUE(NodeListWorks(&record, &second));
    EXPECT_TRUE(RecordUnchanged(before, record));

    // Counted again, because the name and node list queries above have added requests of their
    // own.
    requests = daemon.RequestCount();
    ASSERT_EQ(CMDeleteContext(&err, &second, nullptr, 0), 1u);
    // The disconnect comes behind the goodbye, so once it is seen the goodbye is in the daemon's
    // record and can be read without a race.
    EXPECT_TRUE(daemon.WaitForDisconnect(0, kPatience));
    std::vector<Request> seen = daemon.Requests();
    ASSERT_EQ(seen.size(), requests + 1) << "the goodbye alone";
    // A header with no body: the type in byte 0, the header's own size as the message length in
    // byte 2, and zeros elsewhere. Unlike other requests it names no process or thread.
    Bytes goodbye(CMMSG_HDR_SIZE, 0);
    goodbye[0] = CMMSGTYPE_CLIENTEXIT;
    goodbye[2] = CMMSG_HDR_SIZE;
    EXPECT_EQ(seen.back().bytes, goodbye);
    EXPECT_EQ(Initialized(), 0);
    EXPECT_EQ(VEZorInfo.threadCount, 0u);
    EXPECT_EQ(VEZorInfo.cmRequestPipe, -1);
    EXPECT_EQ(VEZorInfo.ctxCount, 0u);

    /* The next context connects anew. */
    ASSERT_EQ(CMInitContext(&err, &next, nullptr, nullptr, nullptr, 0), 1u);
    EXPECT_TRUE(daemon.WaitForConnections(2, kPatience));
    EXPECT_EQ(daemon.RequestsOfType(CMMSGTYPE_IDINFO).size(), 2u);
    EXPECT_TRUE(NodeListWorks(&err, &next));
    EXPECT_EQ(CMDeleteContext(&err, &next, nullptr, 0), 1u);
}

/* A live context handed to CMInitContext again is refused and stays as it was. */
TEST_F(ContextWithDaemonTest, LiveContextIsNotInitialisedAgain)
{
    IMPLCONTEXT first = {}, second = {};
    ASSERT_EQ(CMInitContext(&err, &first, nullptr, nullptr, nullptr, 0), 1u);
    ASSERT_EQ(CMInitContext(&err, &second, nullptr, nullptr, nullptr, 0), 1u);
    const IMPLCONTEXT firstBefore = first, secondBefore = second;
    size_t requests = daemon.RequestCount();

    // A table that neither context has, so that a refused call that stored it before checking
    // would show in the byte comparison below.
    CMCALLBACKS callBacks = TraceCallbacks(3);
    // Both the head and the tail of the list are tried. Linking either one in a second time would
    // break the chain, which the consistency check would report.
    for (IMPLCONTEXT *ctx : {&first, &second}) {
        VANTIKERR record = PatternedErrorRecord();
        EXPECT_EQ(CMInitContext(&record, ctx, &callBacks, nullptr, nullptr, 0), 0u);
        EXPECT_TRUE(ErrorIs(record, 11, 0, "", "CMInitContex", BadContext(ctx)));
    }
    EXPECT_EQ(std::memcmp(&first, &firstBefore, sizeof(first)), 0);
    EXPECT_EQ(std::memcmp(&second, &secondBefore, sizeof(second)), 0);
    ContextList list = ReadContextList();
    EXPECT_TRUE(list.consistent);
    EXPECT_EQ(list.entries, Live({&first, &second}));
    EXPECT_EQ(daemon.RequestCount(), requests);
    ASSERT_EQ(pthread_mutex_trylock(&init_mutex), 0) << "init_mutex is released";
    pthread_mutex_unlock(&init_mutex);

    EXPECT_EQ(CMDeleteContext(&err, &first, nullptr, 0), 1u);
    EXPECT_EQ(CMDeleteContext(&err, &second, nullptr, 0), 1u);
    EXPECT_TRUE(ReadContextList().entries.empty());
    EXPECT_TRUE(daemon.WaitForDisconnect(0, kPatience));
    // A single goodbye after two deletions shows that the refused calls did not raise the count of
    // live contexts.
    EXPECT_EQ(daemon.RequestsOfType(CMMSGTYPE_CLIENTEXIT).size(), 1u);
}

/* ---- diagnostic routing ------------------------------------------------------- */

/* Lines of the daemon link go to the oldest live context's Trace, and follow it when it goes. */
TEST_F(ContextWithDaemonTest, LinkLinesGoToTheOldestContext)
{
    CMCALLBACKS olderTable = TraceCallbacks(1), youngerTable = TraceCallbacks(2);
    int olderValue = 0, youngerValue = 0;
    IMPLCONTEXT older = {}, younger = {};
    ASSERT_EQ(CMInitContext(&err, &older, &olderTable, &olderValue, nullptr, 0), 1u);
    ASSERT_EQ(CMInitContext(&err, &younger, &youngerTable, &youngerValue, nullptr, 0), 1u);
    const std::string overflow = "CM:CMRPC: response msg overflow: bufSize=35, msgSize=36\n";

    daemon.Script(CMMSGTYPE_NODESTATE, OverflowingNodeState());
    // The query is made through the younger context, so the line reaches table 1 only if routing
    // goes by age and not by the context in use.
    std::string printed = CaptureStdout([&] { EXPECT_FALSE(NodeListWorks(&err, &younger)); });
    EXPECT_TRUE(ErrorIs(err, 12, 0, "", "CMGetNodeSta", "RPC failed status(1) respMsg->status(0)"));
    std::vector<TraceLine> traced = TraceLines();
    ASSERT_EQ(traced.size(), 1u);
    EXPECT_EQ(traced[0].table, 1);
    EXPECT_EQ(traced[0].context, &olderValue);
    EXPECT_EQ(traced[0].text, overflow);
    EXPECT_EQ(traced[0].format, "CM:CMRPC: response msg overflow: bufSize=%d, msgSize=%d\n")
        << "Trace is called as printf is, with the format and its arguments";
    EXPECT_EQ(printed, "");

    ClearTraceLines();
    ASSERT_EQ(CMDeleteContext(&err, &older, nullptr, 0), 1u);
    // The same query on the same context as before; only the deletion of older has changed, so the
    // move from table 1 to table 2 can have no other cause.
    daemon.Script(CMMSGTYPE_NODESTATE, OverflowingNodeState());
    printed = CaptureStdout([&] { EXPECT_FALSE(NodeListWorks(&err, &younger)); });
    traced = TraceLines();
    ASSERT_EQ(traced.size(), 1u);
    EXPECT_EQ(traced[0].table, 2);
    EXPECT_EQ(traced[0].context, &youngerValue);
    EXPECT_EQ(traced[0].text, overflow);
    EXPECT_EQ(printed, "");

    EXPECT_EQ(CMDeleteContext(&err, &younger, nullptr, 0), 1u);
}

TEST_F(ContextWithDaemonTest, OnlyTheOldestContextIsAskedForItsTrace)
{
    CMCALLBACKS youngerTable = TraceCallbacks(2);
    IMPLCONTEXT older = {}, younger = {};
    ASSERT_EQ(CMInitContext(&err, &older, nullptr, nullptr, nullptr, 0), 1u);
    ASSERT_EQ(CMInitContext(&err, &younger, &youngerTable, nullptr, nullptr, 0), 1u);

    daemon.Script(CMMSGTYPE_NODESTATE, OverflowingNodeState());
    std::string printed = CaptureStdout([&] { EXPECT_FALSE(NodeListWorks(&err, &younger)); });
    // The oldest context has no Trace, and the search ends there: the line falls back to standard
    // output instead of going on to the younger context, which does have one.
    EXPECT_EQ(printed, "CM:CMRPC: response msg overflow: bufSize=35, msgSize=36\n");
    EXPECT_TRUE(TraceLines().empty());

    EXPECT_EQ(CMDeleteContext(&err, &younger, nullptr, 0), 1u);
    EXPECT_EQ(CMDeleteContext(&err, &older, nullptr, 0), 1u);
}

/* ---- creation and deletion on two threads ------------------------------------- */

/*
 * Two threads create a context, use it and delete it, over and over. Every
 * context must find a working connection, and in the end the process holds
 * no context and no connection, and each connection the daemon saw was
 * identified once and ended with one goodbye.
 */
TEST_F(ContextWithDaemonTest, CreationAndDeletionOnTwoThreadsStayOrdered)
{
    // Two threads of 150 rounds make 300 creations, enough for the two contexts sometimes to
    // overlap and sometimes not, so that last deletions and first creations meet.
    constexpr int kRounds = 150;
    std::atomic<int> failures{0};
    int descriptors = OpenDescriptorCount();
    // Each thread reuses one buffer, which works only if the deletion before has left it fit for a
    // new context. After a failed creation the round is skipped, since there is nothing to use or
    // delete.
    auto churn = [&] {
        IMPLCONTEXT ctx = {};
        VANTIKERR record = PatternedErrorRecord();
        for (int round = 0; round < kRounds; ++round) {
            if (CMInitContext(&record, &ctx, nullptr, nullptr, nullptr, 0) != 1) {
                failures++;
                continue;
            }
            if (!NodeListWorks(&record, &ctx))
                failures++;
            if (CMDeleteContext(&record, &ctx, nullptr, 0) != 1)
                failures++;
        }
    };
    // The contexts have no Trace, so any diagnostic line of either thread would be printed and
    // caught here.
    std::string printed = CaptureStdout([&] {
        std::thread a(churn), b(churn);
        a.join();
        b.join();
    });

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(printed, "") << "no diagnostic line: no exchange failed";
    EXPECT_EQ(VEZorInfo.ctxCount, 0u);
    ContextList list = ReadContextList();
    EXPECT_TRUE(list.consistent);
    EXPECT_TRUE(list.entries.empty());
    EXPECT_EQ(Initialized(), 0);
    EXPECT_EQ(VEZorInfo.threadCount, 0u);
    EXPECT_EQ(VEZorInfo.cmRequestPipe, -1);

    // How many there are depends on the interleaving: a connection lasts while either thread has a
    // context, so the count lies between 1 and 300 and the checks below go by connection.
    size_t connections = daemon.ConnectionCount();
    ASSERT_GE(connections, 1u);
    std::vector<size_t> identifications(connections), goodbyes(connections);
    for (size_t c = 0; c < connections; ++c)
        EXPECT_TRUE(daemon.WaitForDisconnect(c, kPatience)) << "connection " << c;
    // Compared only after each disconnect has been seen, when no connection is still open.
    EXPECT_EQ(OpenDescriptorCount(), descriptors) << "every socket of the library is closed";
    std::vector<Request> seen = daemon.Requests();
    // Set for a connection once its goodbye has been met. Requests are walked in the order
    // recorded, so a later one on the same connection means that a context was still using a link
    // being closed.
    std::vector<bool> after(connections, false);
    for (const Request &r : seen) {
        ASSERT_LT(r.connection, connections);
        EXPECT_FALSE(after[r.connection]) << "a request behind the goodbye on connection " << r.connection;
        if (r.Type() == CMMSGTYPE_IDINFO)
            identifications[r.connection]++;
        if (r.Type() == CMMSGTYPE_CLIENTEXIT) {
            goodbyes[r.connection]++;
            after[r.connection] = true;
        }
    }
    for (size_t c = 0; c < connections; ++c) {
        EXPECT_EQ(identifications[c], 1u) << "connection " << c;
        EXPECT_EQ(goodbyes[c], 1u) << "connection " << c;
    }
    // One query a round on each thread, 2 * 150 = 300. Fewer would mean that a context was created
    // but its request never reached the daemon.
    EXPECT_EQ(daemon.RequestsOfType(CMMSGTYPE_NODESTATE).size(), size_t{2 * kRounds});
}
