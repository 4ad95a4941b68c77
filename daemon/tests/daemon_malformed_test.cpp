/*
 * cmdaemon never trusts a client: requests that do not fit their type, lie
 * about their process, or name an event pipe that is not the caller's own
 * are refused with a negative status in a bare header, or, when they cannot
 * be framed, by closing the connection; and the daemon goes on serving.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "daemon_process.h"
#include "raw_protocol.h"

namespace cmtest {
namespace {

// Sends cmdaemon requests that are wrong in one chosen way and checks that it answers with the
// expected negative status or closes the connection, then that it still serves. The request
// builders start from a well-formed message and change one field, so the status can be traced to
// that field. Most tests run on a daemon of their own from the fixture and finish with an ordinary
// request on a new connection, on the old one too where it survives. The descriptor test starts
// its daemon itself, because the limit has to be in place before the process begins.
constexpr LONG kClosed = 1; /* the expected outcome: the daemon closes the connection */

// GoogleTest builds a new fixture for each test, so each starts with a fresh daemon and no groups
// or log lines from the test before it. That is why the tests can reuse the group name "g".
class MalformedTest : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs its requests
    // against a daemon that did not come up.
    void SetUp() override { ASSERT_TRUE(daemon_.serving()); }

    /* The daemon still answers on this connection and on a new one. */
    void ExpectServing(RawClient *same, const std::string &what)
    {
        // Callers pass null when the refusal itself closed the connection, or when no client is
        // left to ask. Then only the new connection below is tried.
        if (same != nullptr) {
            std::optional<Bytes> again = same->Exchange(Request(CMMSGTYPE_IDINFO, CMMSG_HDR_SIZE));
            ASSERT_TRUE(again) << what << ": the connection is not served after the refusal";
            EXPECT_EQ(HeaderOf(*again).status, 0) << what;
        }
        // A second connection is tried as well, since a daemon could go on answering the old one
        // and yet have stopped accepting others.
        RawClient next;
        std::optional<Bytes> id = next.Exchange(Request(CMMSGTYPE_IDINFO, CMMSG_HDR_SIZE));
        ASSERT_TRUE(id) << what << ": the next client is not served";
        EXPECT_EQ(PayloadOf<CMIDINFO>(*id).majorVersion, 2u) << what;
    }

    DaemonProcess daemon_;
};

// Changes the declared size only; the number of bytes sent stays as it was. With 22 the message
// still carries its 23 header bytes but declares one less than a header, so the daemon has no
// believable end of message to go by.
Bytes WithSize(Bytes message, USHORT size)
{
    memcpy(message.data() + offsetof(CMMSG, size), &size, sizeof(size));
    return message;
}

/* A join for this process whose GROUPJOIN fields are then changed by `edit`. */
Bytes EditedJoin(const std::function<void(GROUPJOIN &, Bytes &)> &edit)
{
    // The starting join is well formed, with a path, 4 bytes of private and 3 of public data. The
    // edit gets a copy of the fixed part and the message itself. The copy is written back last, so
    // an edit of the fixed part has to go through the GROUPJOIN; changes made to the message hold
    // only beyond it, in the path and the data.
    Bytes message = JoinRequest("g", kAny, EventPipePath(0x1), "priv", "pub");
    GROUPJOIN join = PayloadOf<GROUPJOIN>(message);
    edit(join, message);
    PutPayload(message, join, GROUPJOIN_FIXED_SIZE);
    return message;
}

// The path is the first of the variable parts, directly behind the fixed fields. Its length counts
// the terminator, so the NUL sits at this offset plus eventPipeNameSize - 1.
constexpr size_t kPathOffset = offsetof(CMMSG, data) + GROUPJOIN_FIXED_SIZE;

TEST_F(MalformedTest, RequestsThatDoNotFitTheirTypeAreRefusedOrTheConnectionClosed)
{
    // The FIFO has to exist for the whole test. Without it the edited joins could be refused for
    // their pipe with -7, and the -1 expected below would not be reached.
    EventFifo pipe(0x1); /* a good pipe: only the message itself is wrong */
    struct Case {
        const char *name;
        Bytes bytes;
        LONG status; /* the refusal's status, or kClosed */
    } cases[] = {
        {"size below a header", WithSize(Request(CMMSGTYPE_IDINFO, CMMSG_HDR_SIZE), 22), kClosed},
        {"size 0", WithSize(Request(CMMSGTYPE_NODEINFO, CMMSG_HDR_SIZE), 0), kClosed},
        {"identification with a payload", Request(CMMSGTYPE_IDINFO, 24), -1},
        {"node names too short for nothing", Request(CMMSGTYPE_NODENAMES, 40), -1},
        {"group information one byte short", Request(CMMSGTYPE_GROUPINFO, 166), -1},
        {"exit one byte long", Request(CMMSGTYPE_GROUPEXIT, 36), -1},
        {"registration without its record", Request(CMMSGTYPE_GROUPREGISTER, 23), -1},
        {"private data without the 23 extra bytes", Request(CMMSGTYPE_PRIVATEINFO, 163), -1},
        {"public data with them", Request(CMMSGTYPE_PUBLICINFO, 186), -1},
        {"goodbye with a payload", Request(CMMSGTYPE_CLIENTEXIT, 40), -1},
        {"join shorter than its fixed part", Request(CMMSGTYPE_GROUPJOIN, 201), -1},
        {"join whose lengths exceed its size",
         EditedJoin([](GROUPJOIN &j, Bytes &) { j.publicDataSize += 1; }), -1},
        {"join whose lengths fall short of its size",
         EditedJoin([](GROUPJOIN &j, Bytes &) { j.privateDataSize -= 1; }), -1},
        {"join with huge data lengths",
         EditedJoin([](GROUPJOIN &j, Bytes &) { j.privateDataSize = 0xFFFFFFF0u; }), -1},
        {"join whose path lacks its terminator",
         EditedJoin([](GROUPJOIN &j, Bytes &m) { m[kPathOffset + j.eventPipeNameSize - 1] = 'x'; }),
         -1},
        {"join whose path holds a NUL",
         EditedJoin([](GROUPJOIN &, Bytes &m) { m[kPathOffset + 6] = '\0'; }), -1},
        {"join with no path at all",
         EditedJoin([](GROUPJOIN &j, Bytes &) {
             // The path's bytes are counted as private data before its length is cleared, so the
             // lengths still add up to the message size. In the other order nothing would be added
             // and the case would repeat the one about lengths falling short.
             j.privateDataSize += j.eventPipeNameSize;
             j.eventPipeNameSize = 0;
         }),
         -1},
        {"join without a group name", EditedJoin([](GROUPJOIN &j, Bytes &) { j.groupName[0] = 0; }),
         -1},
        {"registration with a pipe length", [] {
             Bytes m = RegisterRequest("g", 0);
             GROUPJOIN r = PayloadOf<GROUPJOIN>(m);
             // A registration carries no pipe, so a nonzero length contradicts its type even
             // though the message has the right size.
             r.eventPipeNameSize = 5;
             PutPayload(m, r, GROUPJOIN_FIXED_SIZE);
             return m;
         }(), -1},
        {"registration without a group name", RegisterRequest("", 0), -1},
        {"another process's id", [] {
             Bytes m = Request(CMMSGTYPE_NODEINFO, CMMSG_HDR_SIZE);
             CMMSG h = HeaderOf(m);
             h.procId = 1;
             // Copies back only what lies before the payload. Process 1 is not the test's own
             // process, which the daemon answers with -2 rather than the -1 of a badly formed
             // message.
             memcpy(m.data(), &h, offsetof(CMMSG, data));
             return m;
         }(), -2},
        {"unused type 4", Request(4, CMMSG_HDR_SIZE), -3},
        {"unused type 12", Request(12, 100), -3},
        {"type beyond the table", Request(0xFFFF, 65535), -3},
    };
    for (const Case &c : cases) {
        // Each case gets its own connection, because some of them end with the daemon closing it.
        RawClient client;
        ASSERT_TRUE(client.Send(c.bytes)) << c.name;
        // Refusals are negative, so the positive kClosed cannot be mistaken for one of them.
        if (c.status == kClosed) {
            EXPECT_TRUE(client.ClosedByPeer()) << c.name;
            ExpectServing(nullptr, c.name);
            continue;
        }
        std::optional<Bytes> response = client.Receive();
        ASSERT_TRUE(response) << c.name;
        EXPECT_EQ(response->size(), CMMSG_HDR_SIZE) << c.name << ": a refusal is a bare header";
        EXPECT_EQ(HeaderOf(*response).status, c.status) << c.name;
        ExpectServing(&client, c.name);
    }
    RawClient client;
    std::optional<Bytes> info = client.Exchange(GroupInfoRequest("g"));
    ASSERT_TRUE(info);
    // The joins above all name "g" or no group. An empty map shows that they were turned down
    // before anything was entered, and not entered first and then reported as failed.
    EXPECT_EQ(PayloadOf<GROUPINFO>(*info).memberMap, MapOf({})) << "no refused join got in";
    EXPECT_NE(daemon_.Log().find("refused GROUPJOIN"), std::string::npos);
}

TEST_F(MalformedTest, AJoinIsRefusedUnlessItsPipeIsTheCallersOwnFifo)
{
    // The handles 0xb0 to 0xb7 differ so that each case has a path of its own. Each path breaks
    // one rule: process 1 instead of the caller, thread 77 instead of the request's, or a capital
    // B in the hexadecimal part.
    std::string good = EventPipePath(0xb0);
    std::string symlinkPath = EventPipePath(0xb1);
    std::string regularPath = EventPipePath(0xb2);
    std::string noReaderPath = EventPipePath(0xb3);
    std::string otherProcess = "/tmp/cmGroupEvent1_" + std::to_string(kThreadId) + "_b4";
    std::string otherThread = "/tmp/cmGroupEvent" + std::to_string(getpid()) + "_77_b5";
    std::string upperHex = "/tmp/cmGroupEvent" + std::to_string(getpid()) + "_" +
                           std::to_string(kThreadId) + "_B6";
    /* Removed at the end: where tests share /tmp, the next run must be able to make them. */
    struct Scratch {
        // Filled before the first file is made, so the destructor also cleans up when an ASSERT
        // leaves the test early. Unlinking a path that was not created yet merely fails.
        std::vector<std::string> paths;
        ~Scratch()
        {
            for (const std::string &path : paths)
                unlink(path.c_str());
        }
    } scratch{{good, symlinkPath, regularPath, noReaderPath, otherProcess, otherThread, upperHex}};
    ASSERT_EQ(mkfifo(good.c_str(), 0600), 0);
    // Opening a FIFO for reading with O_NONBLOCK returns at once even without a writer. The reader
    // stays open until the end, because the last join needs it.
    int reader = open(good.c_str(), O_RDONLY | O_NONBLOCK);
    // The link leads to the good FIFO, so a check that followed links would accept it. The refusal
    // shows that the path itself is examined.
    ASSERT_EQ(symlink(good.c_str(), symlinkPath.c_str()), 0);
    WriteFile(regularPath, "not a pipe");
    ASSERT_EQ(mkfifo(noReaderPath.c_str(), 0600), 0);
    for (const std::string &path : {otherProcess, otherThread, upperHex}) {
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    }
    // These FIFOs have readers, so the only thing wrong with them is the name. Only noReaderPath
    // is left without one.
    int otherReaders[] = {open(otherProcess.c_str(), O_RDONLY | O_NONBLOCK),
                          open(otherThread.c_str(), O_RDONLY | O_NONBLOCK),
                          open(upperHex.c_str(), O_RDONLY | O_NONBLOCK)};

    struct {
        std::string path;
        const char *why; /* in the daemon's log line */
    } cases[] = {
        {"/tmp/elsewhere", "is not of the pattern"},
        {"/var/tmp/cmGroupEvent1_2_3", "is not of the pattern"},
        {good + "/..", "is not of the pattern"},
        {otherProcess, "does not name the caller's process"},
        {otherThread, "does not name the request's thread"},
        {upperHex, "is not of the pattern"},
        {symlinkPath, "is not a FIFO"},
        {regularPath, "is not a FIFO"},
        {EventPipePath(0xb7), "cannot be examined"},
        {noReaderPath, "has no reader"},
    };
    /* A client of its own for each: one client's refusals beyond a few are only counted. */
    for (const auto &c : cases) {
        RawClient client;
        Granted granted = JoinThrough(client, JoinRequest("g", kAny, c.path));
        EXPECT_EQ(granted.status, -7) << c.path;
        // Status -7 is shared by all these refusals, so the reason in the log is what tells them
        // apart.
        EXPECT_NE(daemon_.Log().find(c.path + " " + c.why), std::string::npos)
            << c.path << "\n"
            << daemon_.Log();
    }
    RawClient client;
    // The counterpart to the refusals: same group, same request builder, only the path differs.
    Granted granted = JoinThrough(client, JoinRequest("g", kAny, good));
    EXPECT_EQ(granted.status, 0) << "the caller's own FIFO is accepted";
    close(reader);
    for (int fd : otherReaders)
        close(fd);
}

TEST_F(MalformedTest, RequestsArrivingInPiecesOrCutOffDoNotDisturbTheDaemon)
{
    {
        RawClient slow;
        Bytes request = GroupInfoRequest("pieces");
        // One send per byte makes the daemon put the request together from many reads, with the
        // header itself split.
        for (UCHAR byte : request)
            ASSERT_TRUE(slow.Send(Bytes{byte}));
        std::optional<Bytes> response = slow.Receive();
        ASSERT_TRUE(response);
        EXPECT_EQ(HeaderOf(*response).status, 0);
    }
    {
        RawClient cut;
        Bytes request = JoinRequest("g", kAny, EventPipePath(0x5));
        // Half a request is sent and the client goes out of scope, which closes the connection
        // while the daemon still waits for the rest.
        request.resize(request.size() / 2);
        ASSERT_TRUE(cut.Send(request));
    }
    ExpectServing(nullptr, "after a request cut off");
}

TEST_F(MalformedTest, AGroupNameWithANewlineWritesOneLogLineNotTwo)
{
    RawClient client;
    // Written as it stands, this name would begin a second line that reads like the daemon's own
    // message about stopping.
    ASSERT_TRUE(client.Exchange(RegisterRequest("g\ncmdaemon: stopping on SIGTERM", 0)));
    std::string log = daemon_.Log();
    EXPECT_EQ(log.find("\ncmdaemon: stopping"), std::string::npos) << log;
    // The backslash is doubled to look for the four characters \x0a in the log. A single one would
    // start a hexadecimal escape that also swallows the following c.
    EXPECT_NE(log.find("g\\x0acmdaemon: stopping on SIGTERM"), std::string::npos) << log;
}

TEST_F(MalformedTest, RandomPayloadsOfEveryTypeNeverBreakTheDaemon)
{
    // The seed is fixed and mt19937 is specified exactly, so a failing request number means the
    // same bytes on the next run.
    std::mt19937 random(20261222);
    const std::pair<USHORT, size_t> kinds[] = {
        {CMMSGTYPE_GROUPINFO, 167}, {CMMSGTYPE_GROUPJOIN, 300},   {CMMSGTYPE_GROUPEXIT, 35},
        {CMMSGTYPE_GROUPREGISTER, 179}, {CMMSGTYPE_GROUPDEREGISTER, 35},
        {CMMSGTYPE_PRIVATEINFO, 186}, {CMMSGTYPE_PUBLICINFO, 163}};
    RawClient client;
    for (int i = 0; i < 400; i++) {
        auto [type, size] = kinds[random() % std::size(kinds)];
        Bytes request = Request(type, size, static_cast<LONG>(random()));
        // Only the payload is random. The header keeps its true size and type, so each request can
        // be framed and must be answered. About three bytes in four are zero, which lets numbers
        // and lengths come out small now and then instead of being huge nearly every time.
        for (size_t b = offsetof(CMMSG, data); b < size; b++)
            request[b] = static_cast<UCHAR>(random() % 4 == 0 ? random() : 0);
        std::optional<Bytes> response = client.Exchange(request);
        ASSERT_TRUE(response) << "request " << i << " of type " << type;
        EXPECT_GE(response->size(), CMMSG_HDR_SIZE);
    }
    EXPECT_TRUE(daemon_.running());
    ExpectServing(&client, "after random requests");
}

TEST(ExhaustionTest, OutOfDescriptorsTheDaemonRefusesAndRecovers)
{
#ifdef __SANITIZE_ADDRESS__
    /* UBSan's vptr check opens a pipe of its own, and reports every check it cannot make. */
    GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
    /* Room for the daemon's own descriptors and a few clients, no more. */
    DaemonProcess daemon(kThreeNodes, {}, {"/usr/bin/prlimit", "--nofile=20:20"});
    ASSERT_TRUE(daemon.serving());
    std::vector<std::unique_ptr<RawClient>> crowd;
    // Thirty connections against a limit of 20 descriptors, some of which the daemon needs for
    // itself, so accepting must fail before all are in.
    for (int i = 0; i < 30; i++)
        crowd.push_back(std::make_unique<RawClient>());
    ASSERT_TRUE(WaitUntil(
        [&] { return daemon.Log().find("Too many open files") != std::string::npos; }));

    /* The clients that got in are served; a join whose pipe cannot be opened is refused. */
    EventFifo pipe(0x1);
    // Starts without a -7 in it, so the check below passes only if a served client was found and
    // its join was refused.
    Granted refused = {1, 0, 0};
    for (auto &client : crowd) {
        // A client that was not accepted can still be connected, waiting in the listen queue, and
        // would get no answer. The short limit keeps the search through them brief.
        std::optional<Bytes> id = client->Exchange(Request(CMMSGTYPE_IDINFO, CMMSG_HDR_SIZE), 200ms);
        if (!id)
            continue;
        refused = JoinThrough(*client, JoinRequest("g", kAny, pipe.path()));
        break;
    }
    EXPECT_EQ(refused.status, -7) << daemon.Log();

    // Destroying the clients closes their connections. The daemon notices this in its own time, so
    // the test waits for its counts to reach zero before joining again with the same pipe.
    crowd.clear();
    EXPECT_TRUE(WaitUntil([&] { return daemon.Admin("STATS") == "OK clients=0 memberships=0 groups=0"; }))
        << daemon.Admin("STATS");
    RawClient next;
    Granted granted = JoinThrough(next, JoinRequest("g", kAny, pipe.path()));
    EXPECT_EQ(granted.status, 0) << "with descriptors free again, joins succeed";
    EXPECT_TRUE(daemon.running());
}

} // namespace
} // namespace cmtest
