/*
 * The daemon link on its own: process attach, thread attach with its
 * identification and node information handshake, thread detach with the
 * goodbye, the errno accessor and the routing of the link's diagnostic
 * lines. Driven through the exported routines, with no context API in play.
 */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "fake_daemon.h"
#include "test_util.h"
#include "vezor.h"

namespace {

using namespace cmtest;
using namespace std::chrono_literals;

// Upper limit for waiting until the fake daemon has recorded a request or a disconnect, which it
// notices on its own time and not at the moment a library call returns.
constexpr auto kPatience = 2000ms;
constexpr uid_t kNobody = 65534;

// Has to be evaluated on the thread that attaches, since the requests carry that thread's id. The
// cast to ULONG may narrow pthread_self(), and expected and received ids are compared after that
// narrowing.
ULONG CallingThreadId() { return static_cast<ULONG>(pthread_self()); }

/* A 23-byte request without payload, as the library must put it on the wire. */
Bytes HeaderOnlyRequest(USHORT type, USHORT seqNo, ULONG procId, ULONG threadId)
{
    // Zeroed first, so header bytes that the assignments below leave alone compare as 0 and not as
    // stack garbage.
    CMMSG header = {};
    header.type = type;
    header.size = CMMSG_HDR_SIZE;
    header.seqNo = seqNo;
    header.procId = procId;
    header.threadId = threadId;
    Bytes bytes = BytesOf(header);
    // BytesOf covers the whole struct; whatever CMMSG holds beyond the header is cut off, because
    // a request without payload ends at CMMSG_HDR_SIZE.
    bytes.resize(CMMSG_HDR_SIZE);
    return bytes;
}

// Sequence number, process id and thread id are all 0 here, unlike in the handshake requests, so
// one constant serves for any process and thread.
const Bytes kGoodbye = HeaderOnlyRequest(CMMSGTYPE_CLIENTEXIT, 0, 0, 0);

// The newline belongs to the expected line. Tests compare the entire captured output with it, so a
// second line or a missing line end also fails them.
std::string ConnectFailureLine(int error)
{
    return "CM:CmThreadAttach: socket not connected (error=" + std::to_string(error) + ")\n";
}

// Works on the process-wide VEZorInfo, so state can leak from one test into the next. SetUp resets
// part of it and TearDown gives back the attaches a test left open. The daemon is a member and is
// destroyed after TearDown, so it is still there for the goodbye of that last detach.
class DaemonLinkTest : public ::testing::Test {
protected:
    // This resets the node numbers, the context list, the pipe and the thread count, but leaves
    // seqNo, maxMembers, errCode and clusterName as the previous test left them. A test that
    // depends on one of those sets it or reads it first.
    void SetUp() override { ASSERT_EQ(CmProcessAttach(&VEZorInfo), 1); }

    void TearDown() override
    {
        // Each detach lowers the count by one, so the loop also cleans up after a test that
        // stopped halfway with several attaches open. With a count of 0 it does nothing.
        while (VEZorInfo.threadCount > 0)
            CmThreadDetach(&VEZorInfo);
    }

    // A test that wants no listener simply leaves this call out. The reference stays valid until
    // the fixture goes away or the method is called again.
    FakeDaemon &StartDaemon()
    {
        daemon_ = std::make_unique<FakeDaemon>();
        return *daemon_;
    }

    /* Thread attach with errno cleared first, so that a failure line naming
     * an errno the read did not set is predictable. */
    int Attach(std::string *printed)
    {
        // Neither 1 (attached) nor 0 (failed), so a capture that did not run the attach cannot
        // pass for a result.
        int rc = -1;
        *printed = CaptureStdout([&] {
            errno = 0;
            rc = CmThreadAttach(&VEZorInfo);
        });
        return rc;
    }

    /* One exchange on the open channel: by its place among the recorded
     * requests it shows what the library did (not) send before it. */
    void ExchangeNodeState()
    {
        // The request is header only, while the response buffer has room for a NODESTATE payload.
        // CMRPC returns once the answer is in, so when this method ends the daemon has already
        // seen the request. A failing ASSERT leaves just this method; the calling test carries on.
        CmMessage<sizeof(CMMSG)> request;
        request.msg()->type = CMMSGTYPE_NODESTATE;
        request.msg()->size = CMMSG_HDR_SIZE;
        CmMessage<CMMSG_SIZE(sizeof(NODESTATE))> response;
        ASSERT_EQ(CMRPC(&VEZorInfo, request.msg(), response.asResponse()), 0);
    }

    std::unique_ptr<FakeDaemon> daemon_;
};

/* ------------------------------------------------------------ process attach */

struct ProcessAttachCase {
    const char *name;
    // A plain function pointer is enough because the lambdas passed in capture nothing.
    int (*attach)();
};

// googletest finds this overload by argument lookup and prints the case name in its messages;
// without it the parameter would appear as raw bytes.
void PrintTo(const ProcessAttachCase &c, std::ostream *os) { *os << c.name; }

// Not built on DaemonLinkTest, whose SetUp would already perform the process attach that is under
// test here.
class ProcessAttachTest : public ::testing::TestWithParam<ProcessAttachCase> {};

TEST_P(ProcessAttachTest, ResetsNodeFactsAndListAndKeepsEverythingElse)
{
    // Each field gets a value that differs from its reset value, so a field that was reset can be
    // told from one that was kept.
    VEZorInfo.myNodeNum = 5;
    VEZorInfo.maxNodes = 6;
    VEZorInfo.maxMembers = 7;
    VEZorInfo.errCode = 9;
    VEZorInfo.seqNo = 100;
    VEZorInfo.serNo = 200;
    std::memcpy(VEZorInfo.clusterName, "kept", 5);
    // Null links make the list unusable: the attach has to build the ring itself, or a later
    // insertion would write through a null pointer.
    VEZorInfo.ctxList.Flink = nullptr;
    VEZorInfo.ctxList.Blink = nullptr;

    ASSERT_EQ(GetParam().attach(), 1);

    EXPECT_EQ(VEZorInfo.procId, static_cast<DWORD>(getpid()));
    // All bits set marks node facts not yet fetched. The tests for failed handshakes look for this
    // same value to show that nothing was stored.
    EXPECT_EQ(VEZorInfo.myNodeNum, 0xFFFFFFFFu);
    EXPECT_EQ(VEZorInfo.maxNodes, 0xFFFFFFFFu);
    // An empty list is a head that points to itself in both directions.
    EXPECT_EQ(VEZorInfo.ctxList.Flink, &VEZorInfo.ctxList);
    EXPECT_EQ(VEZorInfo.ctxList.Blink, &VEZorInfo.ctxList);
    EXPECT_EQ(VEZorInfo.cmRequestPipe, -1);
    EXPECT_EQ(VEZorInfo.threadCount, 0u);
    EXPECT_EQ(VEZorInfo.maxMembers, 7u);
    EXPECT_EQ(VEZorInfo.errCode, 9u);
    EXPECT_EQ(VEZorInfo.seqNo, 100);
    EXPECT_EQ(VEZorInfo.serNo, 200);
    EXPECT_STREQ(reinterpret_cast<char *>(VEZorInfo.clusterName), "kept");
    EXPECT_EQ(VEZorInfo.ctxCount, 0u);
    // Trylock succeeds if the mutex is usable and free. A plain lock would hang the test on a
    // mutex left locked, where this reports a failure.
    ASSERT_EQ(pthread_mutex_trylock(&VEZorInfo.mutex), 0);
    EXPECT_EQ(pthread_mutex_unlock(&VEZorInfo.mutex), 0);
}

// InitCmLibrary takes no argument but acts on the same global VEZorInfo, so one set of
// expectations holds for both entries.
INSTANTIATE_TEST_SUITE_P(
    Entry, ProcessAttachTest,
    ::testing::Values(ProcessAttachCase{"CmProcessAttach", [] { return CmProcessAttach(&VEZorInfo); }},
                      ProcessAttachCase{"InitCmLibrary", [] { return InitCmLibrary(); }}),
    [](const auto &info) { return std::string(info.param.name); });

/* ------------------------------------------------------------ thread attach */

TEST_F(DaemonLinkTest, AttachIdentifiesThenFetchesNodeInfoByteForByte)
{
    FakeDaemon &daemon = StartDaemon();
    daemon.SetNodeInfo(3, 8, 32);
    daemon.SetClusterName("ring");
    VEZorInfo.seqNo = 65535; /* the node information request takes it; the counter wraps */

    std::string printed;
    ASSERT_EQ(Attach(&printed), 1);

    EXPECT_EQ(printed, "");
    std::vector<Request> requests = daemon.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // Identification goes out with sequence number 0 and does not draw on the counter; the node
    // information request that follows is the one that takes 65535.
    EXPECT_EQ(requests[0].bytes,
              HeaderOnlyRequest(CMMSGTYPE_IDINFO, 0, VEZorInfo.procId, CallingThreadId()));
    EXPECT_EQ(requests[1].bytes,
              HeaderOnlyRequest(CMMSGTYPE_NODEINFO, 65535, VEZorInfo.procId, CallingThreadId()));
    EXPECT_EQ(requests[0].connection, 0u);
    EXPECT_EQ(requests[1].connection, 0u);
    EXPECT_EQ(VEZorInfo.seqNo, 0);
    EXPECT_EQ(VEZorInfo.myNodeNum, 3u);
    EXPECT_EQ(VEZorInfo.maxNodes, 8u);
    EXPECT_EQ(VEZorInfo.maxMembers, 32u);
    EXPECT_STREQ(reinterpret_cast<char *>(VEZorInfo.clusterName), "ring");
    EXPECT_EQ(VEZorInfo.threadCount, 1u);
    // The descriptor must be checked first: fcntl on a bad one returns -1, which has the
    // FD_CLOEXEC bit set and would pass the next check.
    ASSERT_GE(VEZorInfo.cmRequestPipe, 0);
    EXPECT_TRUE(fcntl(VEZorInfo.cmRequestPipe, F_GETFD) & FD_CLOEXEC)
        << "the daemon's socket must not leak into programs the host runs";
}

TEST_F(DaemonLinkTest, LaterAttachesOnlyCountAndOnlyTheLastDetachSaysGoodbye)
{
    FakeDaemon &daemon = StartDaemon();
    std::string printed;
    ASSERT_EQ(Attach(&printed), 1);
    ASSERT_EQ(Attach(&printed), 1);
    EXPECT_EQ(VEZorInfo.threadCount, 2u);
    // Its request is number 3, after the two of the handshake. Had the second attach sent
    // anything, that would have been recorded earlier and the count would be higher.
    ExchangeNodeState();
    EXPECT_EQ(daemon.ConnectionCount(), 1u);
    ASSERT_EQ(daemon.RequestCount(), 3u) << "a counted attach sends no handshake";

    printed = CaptureStdout([] { CmThreadDetach(&VEZorInfo); });
    EXPECT_EQ(VEZorInfo.threadCount, 1u);
    ExchangeNodeState();
    ASSERT_EQ(daemon.RequestCount(), 4u) << "a detach that leaves the count above 0 sends nothing";

    printed += CaptureStdout([] { CmThreadDetach(&VEZorInfo); });
    // Fifth request: two for the handshake, two node state exchanges, then the goodbye. The test
    // waits for it because the detach may return before the daemon has recorded it.
    ASSERT_TRUE(daemon.WaitForRequests(5, kPatience));
    EXPECT_EQ(daemon.Requests()[4].bytes, kGoodbye);
    EXPECT_TRUE(daemon.WaitForDisconnect(0, kPatience));
    EXPECT_EQ(VEZorInfo.cmRequestPipe, -1);
    EXPECT_EQ(VEZorInfo.threadCount, 0u);

    // One detach too many has to be harmless: the unsigned count must stay at 0 and not wrap to
    // its maximum, and no second goodbye may follow.
    printed += CaptureStdout([] { CmThreadDetach(&VEZorInfo); });
    EXPECT_EQ(VEZorInfo.threadCount, 0u);
    EXPECT_EQ(VEZorInfo.cmRequestPipe, -1);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(daemon.RequestCount(), 5u);
}

TEST_F(DaemonLinkTest, ReconnectingGoesOnCountingRequests)
{
    FakeDaemon &daemon = StartDaemon();
    // The first node information request takes 41 and leaves 42. The goodbye carries 0 and takes
    // nothing, so the request after reconnecting carries 42 and leaves 43.
    VEZorInfo.seqNo = 41;
    std::string printed;
    ASSERT_EQ(Attach(&printed), 1);
    CmThreadDetach(&VEZorInfo);
    ASSERT_EQ(Attach(&printed), 1);

    ASSERT_EQ(daemon.ConnectionCount(), 2u);
    std::vector<Request> requests = daemon.Requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[3].bytes,
              HeaderOnlyRequest(CMMSGTYPE_IDINFO, 0, VEZorInfo.procId, CallingThreadId()));
    EXPECT_EQ(requests[4].bytes,
              HeaderOnlyRequest(CMMSGTYPE_NODEINFO, 42, VEZorInfo.procId, CallingThreadId()));
    EXPECT_EQ(requests[4].connection, 1u);
    EXPECT_EQ(VEZorInfo.seqNo, 43);
}

struct NoListenerCase {
    const char *name;
    bool leaveSocketFile; /* a socket file nobody listens on */
    int error;
};

void PrintTo(const NoListenerCase &c, std::ostream *os) { *os << c.name; }

// WithParamInterface adds just the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from DaemonLinkTest.
class NoListenerTest : public DaemonLinkTest, public ::testing::WithParamInterface<NoListenerCase> {};

TEST_P(NoListenerTest, AttachFailsWithOneLineNamingTheConnectError)
{
    if (GetParam().leaveSocketFile) {
        // Binding creates the socket file, and closing the descriptor does not remove it. As
        // listen was not called, a connect finds the path but is refused, giving ECONNREFUSED
        // instead of ENOENT.
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, kDaemonSocketPath);
        ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)), 0);
        close(fd);
    }
    // Taken after the test's own socket is closed, so a difference at the end comes from a
    // descriptor the failed attach left open.
    int descriptors = OpenDescriptorCount();

    std::string printed;
    EXPECT_EQ(Attach(&printed), 0);

    EXPECT_EQ(printed, ConnectFailureLine(GetParam().error));
    EXPECT_EQ(VEZorInfo.errCode, static_cast<ULONG>(GetParam().error));
    EXPECT_EQ(VEZorInfo.cmRequestPipe, -1);
    EXPECT_EQ(VEZorInfo.threadCount, 0u);
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
    if (GetParam().leaveSocketFile)
        unlink(kDaemonSocketPath); /* a shared /tmp must not keep it for the next test */
}

INSTANTIATE_TEST_SUITE_P(Cases, NoListenerTest,
                         ::testing::Values(NoListenerCase{"NoSocketFile", false, ENOENT},
                                           NoListenerCase{"NobodyListening", true, ECONNREFUSED}),
                         [](const auto &info) { return std::string(info.param.name); });

struct IdentificationCase {
    const char *name;
    ULONG major;
    ULONG minor;
    LONG status;
};

void PrintTo(const IdentificationCase &c, std::ostream *os) { *os << c.name; }

class IdentificationRefusedTest : public DaemonLinkTest,
                                  public ::testing::WithParamInterface<IdentificationCase> {};

TEST_P(IdentificationRefusedTest, AttachFailsSilentlyAndClosesBeforeAskingForNodeInfo)
{
    FakeDaemon &daemon = StartDaemon();
    daemon.SetVersion(GetParam().major, GetParam().minor);
    daemon.Script(CMMSGTYPE_IDINFO, Action::Status(GetParam().status));
    // Still 7 at the end: identification uses no sequence number, and the attach stops before the
    // request that would.
    VEZorInfo.seqNo = 7;
    int descriptors = OpenDescriptorCount();

    std::string printed;
    EXPECT_EQ(Attach(&printed), 0);

    // A refusal is an answer that arrived intact, so no line is printed, unlike a failed connect
    // or a lost connection.
    EXPECT_EQ(printed, "");
    EXPECT_TRUE(daemon.WaitForDisconnect(0, kPatience));
    ASSERT_EQ(daemon.RequestCount(), 1u);
    EXPECT_EQ(daemon.Requests()[0].Type(), CMMSGTYPE_IDINFO);
    EXPECT_EQ(VEZorInfo.cmRequestPipe, -1);
    EXPECT_EQ(VEZorInfo.threadCount, 0u);
    EXPECT_EQ(VEZorInfo.seqNo, 7);
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
}

// The first three rows vary the version with status 0: a newer minor, a newer major and an older
// major are all refused. The last row pairs 2.0 with a negative status, so there the status
// decides.
INSTANTIATE_TEST_SUITE_P(Cases, IdentificationRefusedTest,
                         ::testing::Values(IdentificationCase{"Version2_1", 2, 1, 0},
                                           IdentificationCase{"Version3_0", 3, 0, 0},
                                           IdentificationCase{"Version1_0", 1, 0, 0},
                                           IdentificationCase{"NegativeStatus", 2, 0, -1}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(DaemonLinkTest, RefusedNodeInfoFailsTheAttachAndKeepsTheNodeFacts)
{
    FakeDaemon &daemon = StartDaemon();
    daemon.Script(CMMSGTYPE_NODEINFO, Action::Status(-1));
    // Recognisable old values for the two fields that process attach does not reset, so an answer
    // stored despite its refusal would show.
    VEZorInfo.maxMembers = 77;
    std::memcpy(VEZorInfo.clusterName, "before", 7);
    VEZorInfo.seqNo = 7;

    std::string printed;
    EXPECT_EQ(Attach(&printed), 0);

    EXPECT_EQ(printed, "");
    EXPECT_TRUE(daemon.WaitForDisconnect(0, kPatience));
    EXPECT_EQ(daemon.RequestCount(), 2u);
    EXPECT_EQ(VEZorInfo.myNodeNum, 0xFFFFFFFFu);
    EXPECT_EQ(VEZorInfo.maxNodes, 0xFFFFFFFFu);
    EXPECT_EQ(VEZorInfo.maxMembers, 77u);
    EXPECT_STREQ(reinterpret_cast<char *>(VEZorInfo.clusterName), "before");
    // The refused request has still used up its number, so 7 becomes 8.
    EXPECT_EQ(VEZorInfo.seqNo, 8);
    EXPECT_EQ(VEZorInfo.cmRequestPipe, -1);
    EXPECT_EQ(VEZorInfo.threadCount, 0u);
}

// The parameter is the type of the handshake request at which the daemon hangs up.
class HandshakeLostTest : public DaemonLinkTest, public ::testing::WithParamInterface<USHORT> {};

TEST_P(HandshakeLostTest, ExchangeLineAndTheSocketIsClosed)
{
    FakeDaemon &daemon = StartDaemon();
    daemon.Script(GetParam(), Action::Close());
    int descriptors = OpenDescriptorCount();

    std::string printed;
    EXPECT_EQ(Attach(&printed), 0);

    // The peer closed before sending a byte, so the read reports end of file: rcRead and bytesRead
    // are 0. Such a read sets no errno, which is why the 0 stored by Attach shows up here.
    EXPECT_EQ(printed, "CM:CMRPC: read error occurred: errno=0, rcRead=0, bytesRead=0\n");
    EXPECT_EQ(VEZorInfo.cmRequestPipe, -1);
    EXPECT_EQ(VEZorInfo.threadCount, 0u);
    EXPECT_EQ(VEZorInfo.myNodeNum, 0xFFFFFFFFu);
    EXPECT_TRUE(daemon.WaitForDisconnect(0, kPatience));
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
}

INSTANTIATE_TEST_SUITE_P(Cases, HandshakeLostTest,
                         ::testing::Values(CMMSGTYPE_IDINFO, CMMSGTYPE_NODEINFO),
                         [](const auto &info) {
                             return info.param == CMMSGTYPE_IDINFO ? std::string("Identification")
                                                                   : std::string("NodeInfo");
                         });

struct ClusterNameCase {
    const char *name;
    std::string sent;
    std::string stored;
};

void PrintTo(const ClusterNameCase &c, std::ostream *os) { *os << c.name; }

class ClusterNameTest : public DaemonLinkTest, public ::testing::WithParamInterface<ClusterNameCase> {};

TEST_P(ClusterNameTest, StoredAsAStringWithinItsField)
{
    FakeDaemon &daemon = StartDaemon();
    daemon.SetClusterName(GetParam().sent);
    // Copies of other members of the same structure, to notice a long name written beyond its own
    // field.
    LIST_ENTRY listBefore = VEZorInfo.ctxList;
    ULONG countBefore = VEZorInfo.ctxCount;

    std::string printed;
    ASSERT_EQ(Attach(&printed), 1);

    const char *stored = reinterpret_cast<const char *>(VEZorInfo.clusterName);
    // Proves there is a terminator inside the field before the next check builds a string from it;
    // without one that construction would read past the end.
    ASSERT_LT(strnlen(stored, sizeof(VEZorInfo.clusterName)), sizeof(VEZorInfo.clusterName));
    EXPECT_EQ(std::string(stored), GetParam().stored);
    EXPECT_EQ(VEZorInfo.ctxList.Flink, listBefore.Flink);
    EXPECT_EQ(VEZorInfo.ctxList.Blink, listBefore.Blink);
    EXPECT_EQ(VEZorInfo.ctxCount, countBefore);
}

// 127 characters and their terminator fill the field exactly and are kept whole. With 128 there is
// no room for a terminator, so the last character is given up and 127 remain.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClusterNameTest,
    ::testing::Values(ClusterNameCase{"Short", "ring", "ring"},
                      ClusterNameCase{"FillsFieldWithTerminator", std::string(127, 'c'), std::string(127, 'c')},
                      ClusterNameCase{"FillsFieldWithoutTerminator", std::string(128, 'c'),
                                      std::string(127, 'c')}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DaemonLinkTest, HandshakeRoutinesAskAgainOnAnOpenChannel)
{
    FakeDaemon &daemon = StartDaemon();
    std::string printed;
    ASSERT_EQ(Attach(&printed), 1);
    USHORT seqNo = VEZorInfo.seqNo;

    EXPECT_EQ(CheckCMIDInfo(&VEZorInfo), 1);
    EXPECT_EQ(VEZorInfo.seqNo, seqNo);
    // Different from what the attach fetched, so the checks below pass only if the second request
    // really refreshed the stored values.
    daemon.SetNodeInfo(5, 9, 16);
    daemon.SetClusterName("other");
    EXPECT_EQ(GetCMNodeInfo(&VEZorInfo), 1);
    // Adding 1 promotes to int; the cast brings the sum back to 16 bits, so a counter at 65535 is
    // expected to become 0 and not 65536.
    EXPECT_EQ(VEZorInfo.seqNo, static_cast<USHORT>(seqNo + 1));
    EXPECT_EQ(VEZorInfo.myNodeNum, 5u);
    EXPECT_EQ(VEZorInfo.maxNodes, 9u);
    EXPECT_EQ(VEZorInfo.maxMembers, 16u);
    EXPECT_STREQ(reinterpret_cast<char *>(VEZorInfo.clusterName), "other");

    daemon.SetVersion(2, 1);
    EXPECT_EQ(CheckCMIDInfo(&VEZorInfo), 0);
    // New values are put in place before the refusal, so 6 or 17 would appear below if the refused
    // answer were stored.
    daemon.SetNodeInfo(6, 10, 17);
    daemon.Script(CMMSGTYPE_NODEINFO, Action::Status(-5));
    EXPECT_EQ(GetCMNodeInfo(&VEZorInfo), 0);
    EXPECT_EQ(VEZorInfo.myNodeNum, 5u) << "a refused answer stores nothing";
    EXPECT_EQ(VEZorInfo.maxMembers, 16u);

    std::vector<Request> requests = daemon.Requests();
    ASSERT_EQ(requests.size(), 6u);
    ULONG procId = VEZorInfo.procId;
    EXPECT_EQ(requests[2].bytes, HeaderOnlyRequest(CMMSGTYPE_IDINFO, 0, procId, CallingThreadId()));
    EXPECT_EQ(requests[3].bytes, HeaderOnlyRequest(CMMSGTYPE_NODEINFO, seqNo, procId, CallingThreadId()));
    EXPECT_EQ(requests[4].bytes, HeaderOnlyRequest(CMMSGTYPE_IDINFO, 0, procId, CallingThreadId()));
    EXPECT_EQ(requests[5].bytes,
              HeaderOnlyRequest(CMMSGTYPE_NODEINFO, static_cast<USHORT>(seqNo + 1), procId,
                                CallingThreadId()));
    // Closing after a refusal is done by CmThreadAttach, which is why the same refusals inside an
    // attach end with the pipe at -1.
    EXPECT_GE(VEZorInfo.cmRequestPipe, 0) << "the routines alone never close the channel";
}

TEST_F(DaemonLinkTest, AttachFromAnotherThreadNamesThatThread)
{
    FakeDaemon &daemon = StartDaemon();
    ULONG threadId = 0;
    int rc = -1;
    // The id is read on the new thread itself. Joining at once keeps the captured locals alive and
    // makes both results visible before they are checked.
    std::thread([&] {
        threadId = CallingThreadId();
        rc = CmThreadAttach(&VEZorInfo);
    }).join();
    ASSERT_EQ(rc, 1);
    std::vector<Request> requests = daemon.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].Header().threadId, threadId);
    EXPECT_EQ(requests[1].Header().threadId, threadId);
}

TEST(GetLastErrorTest, ReturnsErrnoUnchanged)
{
    // The list includes 0 and 12345, a number with no usual error name, since the accessor must
    // pass on any value. The second check shows that reading does not clear errno.
    for (int value : {0, EIO, ECONNREFUSED, 12345}) {
        errno = value;
        EXPECT_EQ(GetLastError(), value);
        EXPECT_EQ(errno, value);
    }
}

/* ------------------------------------------------------------ line routing */

struct RoutingCase {
    const char *name;
    // Older means linked into the context list first, so it is the entry next to the head.
    bool olderHasTrace;
    bool youngerHasTrace;
};

void PrintTo(const RoutingCase &c, std::ostream *os) { *os << c.name; }

class TraceRoutingTest : public DaemonLinkTest, public ::testing::WithParamInterface<RoutingCase> {};

/*
 * Contexts made by hand and linked into the process's list, as context
 * creation links them: the oldest one alone decides where a line goes.
 */
TEST_P(TraceRoutingTest, LinesGoToTheOldestContextsTraceOrToStandardOutput)
{
    // Just the addresses of these two matter: they show which context's callBackContext was handed
    // to the trace routine.
    int olderToken = 0;
    int youngerToken = 0;
    // Zeroed, so a context that gets no TraceCallbacks below has no Trace routine at all.
    IMPLCONTEXT older = {};
    IMPLCONTEXT younger = {};
    older.id = younger.id = CM_CONTEXT_TAG;
    older.veZorInfo = younger.veZorInfo = &VEZorInfo;
    if (GetParam().olderHasTrace)
        older.callBacks = TraceCallbacks(1);
    if (GetParam().youngerHasTrace)
        younger.callBacks = TraceCallbacks(2);
    older.callBackContext = &olderToken;
    younger.callBackContext = &youngerToken;
    // Insertion at the tail keeps the order of creation, so the context inserted first is the one
    // the head's Flink points to.
    InsertTailList(&VEZorInfo.ctxList, &older.listEntry);
    InsertTailList(&VEZorInfo.ctxList, &younger.listEntry);

    std::string printed;
    EXPECT_EQ(Attach(&printed), 0); /* no daemon: the connect failure line */
    // Both contexts live on this stack frame while the list is global. They are unlinked before
    // the checks, because a failing ASSERT returns early and would leave the list pointing at dead
    // memory.
    RemoveEntryList(&younger.listEntry);
    RemoveEntryList(&older.listEntry);

    std::string line = ConnectFailureLine(ENOENT);
    std::vector<TraceLine> traced = TraceLines();
    if (GetParam().olderHasTrace) {
        EXPECT_EQ(printed, "");
        ASSERT_EQ(traced.size(), 1u);
        // Tables 1 and 2 belong to the older and the younger context, so with both tracing this
        // tells which one received the line.
        EXPECT_EQ(traced[0].table, 1);
        EXPECT_EQ(traced[0].context, &olderToken);
        EXPECT_EQ(traced[0].text, line);
    } else {
        EXPECT_EQ(printed, line);
        EXPECT_TRUE(traced.empty()) << "a younger context's Trace is never looked at";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TraceRoutingTest,
                         ::testing::Values(RoutingCase{"BothHaveTrace", true, true},
                                           RoutingCase{"OnlyOlderHasTrace", true, false},
                                           RoutingCase{"OnlyYoungerHasTrace", false, true},
                                           RoutingCase{"NeitherHasTrace", false, false}),
                         [](const auto &info) { return std::string(info.param.name); });

/* ------------------------------------------------------------ peer check */

/*
 * The socket lives in /tmp, where any user may bind it first. These tests
 * need a second user: the private user namespace the suites run in maps
 * only one uid, so there they are skipped; they run where the test process
 * is root of the machine (e.g. under a plain mount namespace).
 */
bool CanBecomeNobody()
{
    // A trial switch there and back. It changes just the effective uid, so a root process can
    // return to 0; where uid 65534 is not mapped, the first call fails and nothing has changed.
    if (seteuid(kNobody) != 0)
        return false;
    return seteuid(0) == 0;
}

constexpr const char *kOneUidOnly =
    "this user namespace maps a single uid: no daemon of another user can be made here";

TEST_F(DaemonLinkTest, DaemonOfAnotherUserIsRefusedLikeAFailedConnect)
{
    if (!CanBecomeNobody())
        GTEST_SKIP() << kOneUidOnly;
    /* The listener's credentials are those of the moment it listens. */
    ASSERT_EQ(seteuid(kNobody), 0);
    // Declared outside the try block so that the daemon outlives it and keeps listening during the
    // attach.
    std::unique_ptr<FakeDaemon> impostor;
    try {
        impostor = std::make_unique<FakeDaemon>();
    } catch (...) {
        // Root is restored before the exception travels on, or the tests that follow would run as
        // the other user.
        ASSERT_EQ(seteuid(0), 0);
        throw;
    }
    ASSERT_EQ(seteuid(0), 0);
    int descriptors = OpenDescriptorCount();

    std::string printed;
    EXPECT_EQ(Attach(&printed), 0);

    // The connect itself succeeds, as the disconnect of connection 0 below shows. EACCES comes
    // from the check of the peer's user and is reported in the same form as a connect error.
    EXPECT_EQ(printed, ConnectFailureLine(EACCES));
    EXPECT_EQ(VEZorInfo.errCode, static_cast<ULONG>(EACCES));
    EXPECT_EQ(VEZorInfo.cmRequestPipe, -1);
    EXPECT_EQ(VEZorInfo.threadCount, 0u);
    EXPECT_TRUE(impostor->WaitForDisconnect(0, kPatience));
    EXPECT_EQ(impostor->RequestCount(), 0u) << "nothing may be sent to an impostor";
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
}

TEST_F(DaemonLinkTest, DaemonRunningAsRootIsAcceptedByAnyUser)
{
    if (!CanBecomeNobody())
        GTEST_SKIP() << kOneUidOnly;
    // Started while the effective user is still root, so the listener carries root's credentials
    // when the client later changes its uid.
    FakeDaemon &daemon = StartDaemon();
    // On Linux, connecting to a socket file needs write permission on it. Without this the other
    // user could be turned away by the file mode, before the peer check is reached.
    ASSERT_EQ(chmod(kDaemonSocketPath, 0777), 0);
    ASSERT_EQ(seteuid(kNobody), 0);
    std::string printed;
    int rc = Attach(&printed);
    // Root comes back before the result is examined, so a failed expectation cannot leave the
    // process running as the other user.
    ASSERT_EQ(seteuid(0), 0);

    EXPECT_EQ(rc, 1);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(daemon.RequestCount(), 2u);
}

} // namespace
