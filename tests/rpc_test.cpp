/*
 * The request exchange, CMRPC: one whole request out, exactly one response
 * in, framed by the response's own size field; its failure lines; and what
 * a failure does to the channel. A failure that leaves the stream unusable
 * (its position unknown, or the daemon gone: EPIPE, ECONNRESET, the end of
 * the stream) closes the channel; an overflow, whose rest is read and
 * dropped, leaves it open and in step.
 */
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "fake_daemon.h"
#include "test_util.h"
#include "vezor.h"

namespace {

using namespace cmtest;
using namespace std::chrono_literals;

constexpr auto kPatience = 2000ms;
constexpr uint8_t kFill = 0xEE; /* response buffer bytes the exchange must not touch */
constexpr size_t kNodeStateSize = CMMSG_SIZE(sizeof(NODESTATE));

const std::string kNoChannelLine =
    "CM:CMRPC: write error occurred: errno=9, rcWrite=-1, bytesWritten=0\n";

/* A request of any length: the header, then a counting pattern. */
Bytes MakeRequest(USHORT type, size_t length, USHORT seqNo = 0)
{
    CMMSG header = {};
    header.type = type;
    header.size = static_cast<USHORT>(length);
    header.seqNo = seqNo;
    header.procId = 0x01020304;
    header.threadId = 0x05060708;
    Bytes bytes = BytesOf(header);
    bytes.resize(length);
    for (size_t i = offsetof(CMMSG, data); i < length; ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    return bytes;
}

/* A response of exactly length bytes (at least 23) with a recognisable payload. */
Bytes MakeReply(size_t length, LONG status = 5)
{
    Bytes payload(length - CMMSG_HDR_SIZE);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<uint8_t>(i * 13 + 3);
    return MakeResponse(CMMSGTYPE_NODESTATE, status, payload);
}

/* The first bytes of a reply, declaring exactly that length. */
Bytes ShortReply(size_t length)
{
    Bytes bytes = MakeReply(CMMSG_HDR_SIZE);
    bytes.resize(length);
    USHORT size = static_cast<USHORT>(length);
    std::memcpy(bytes.data() + offsetof(CMMSG, size), &size, sizeof(size));
    return bytes;
}

struct Outcome {
    int rc = -1;
    std::string printed;
    Bytes buffer; /* the whole response buffer after the call */
};

/*
 * CMRPC with a response buffer of bufferLength bytes of kFill whose header
 * presets the capacity and status 0, as every caller does. errno is cleared
 * first: after a read that returned 0 the read failure line shows errno as
 * it was before.
 */
Outcome Exchange(const Bytes &request, size_t capacity, size_t bufferLength, bool capture = true)
{
    Bytes requestBuffer = request;
    requestBuffer.resize(std::max(request.size(), sizeof(CMMSG)));
    Outcome outcome;
    outcome.buffer.assign(std::max(bufferLength, sizeof(CMMSG)), kFill);
    auto *response = reinterpret_cast<LPCMMSG>(outcome.buffer.data());
    response->size = static_cast<USHORT>(capacity);
    response->status = 0;
    auto call = [&] {
        errno = 0;
        outcome.rc = CMRPC(&VEZorInfo, reinterpret_cast<LPCMMSG>(requestBuffer.data()), response);
    };
    if (capture)
        outcome.printed = CaptureStdout(call);
    else
        call();
    return outcome;
}

Outcome ExchangeNodeState(size_t bufferLength = 64)
{
    return Exchange(MakeRequest(CMMSGTYPE_NODESTATE, CMMSG_HDR_SIZE), kNodeStateSize, bufferLength);
}

bool FilledFrom(const Bytes &buffer, size_t from)
{
    return std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(from), buffer.end(),
                       [](uint8_t b) { return b == kFill; });
}

class RpcTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        signal(SIGPIPE, SIG_DFL); /* a SIGPIPE raised by the library must end the test */
        daemon_ = std::make_unique<FakeDaemon>();
        ASSERT_EQ(CmProcessAttach(&VEZorInfo), 1);
        ASSERT_EQ(CmThreadAttach(&VEZorInfo), 1);
        ASSERT_EQ(daemon_->RequestCount(), kHandshake);
    }

    void TearDown() override
    {
        while (VEZorInfo.threadCount > 0)
            CmThreadDetach(&VEZorInfo);
        daemon_.reset();
    }

    /* The channel is closed: the next request fails without a byte sent,
     * and the last detach has no goodbye to send. */
    void ExpectChannelClosed()
    {
        EXPECT_EQ(VEZorInfo.cmRequestPipe, -1);
        EXPECT_TRUE(daemon_->WaitForDisconnect(0, kPatience));
        size_t seen = daemon_->RequestCount();
        Outcome next = ExchangeNodeState();
        EXPECT_EQ(next.rc, 1);
        EXPECT_EQ(next.printed, kNoChannelLine);
        std::string printed = CaptureStdout([] { CmThreadDetach(&VEZorInfo); });
        EXPECT_EQ(printed, "");
        EXPECT_EQ(VEZorInfo.threadCount, 0u);
        EXPECT_EQ(daemon_->RequestCount(), seen) << "nothing, not even the goodbye, is sent";
    }

    /* The channel is open and in step: the next exchange gets its own answer. */
    void ExpectChannelInStep(int fd)
    {
        EXPECT_EQ(VEZorInfo.cmRequestPipe, fd);
        Outcome next = ExchangeNodeState();
        EXPECT_EQ(next.rc, 0);
        EXPECT_EQ(next.printed, "");
        EXPECT_EQ(ReadHeader(next.buffer).size, kNodeStateSize);
        EXPECT_EQ(ReadHeader(next.buffer).status, 0);
    }

    static constexpr size_t kHandshake = 2;
    std::unique_ptr<FakeDaemon> daemon_;
};

/* ------------------------------------------------------------ deliveries that succeed */

struct Delivery {
    const char *name;
    Action action;
    size_t replyLength;
    size_t capacity;
};

void PrintTo(const Delivery &d, std::ostream *os) { *os << d.name; }

class RpcDeliveryTest : public RpcTest, public ::testing::WithParamInterface<Delivery> {};

TEST_P(RpcDeliveryTest, WholeResponseArrivesAndNothingBehindItIsTouched)
{
    const Delivery &d = GetParam();
    Bytes reply = MakeReply(d.replyLength);
    Action action = d.action;
    action.reply = reply;
    daemon_->Script(action);
    Bytes request = MakeRequest(CMMSGTYPE_NODESTATE, CMMSG_HDR_SIZE, 77);
    int fd = VEZorInfo.cmRequestPipe;

    Outcome outcome = Exchange(request, d.capacity, d.capacity + 64);

    EXPECT_EQ(outcome.rc, 0);
    EXPECT_EQ(outcome.printed, "");
    EXPECT_EQ(Bytes(outcome.buffer.begin(), outcome.buffer.begin() + d.replyLength), reply);
    EXPECT_TRUE(FilledFrom(outcome.buffer, d.replyLength))
        << "bytes behind the response keep what they held";
    ASSERT_EQ(daemon_->RequestCount(), kHandshake + 1);
    EXPECT_EQ(daemon_->Requests()[kHandshake].bytes, request);
    ExpectChannelInStep(fd); /* the first exchange left no byte unread */
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RpcDeliveryTest,
    ::testing::Values(
        Delivery{"Whole", Action::Default(), 35, 64},
        Delivery{"TenBytesThenTheRest", Action::Default().InPieces({10}, 30ms), 35, 64},
        /* the size field itself split across reads */
        Delivery{"ByteByByteHeader", Action::Default().InPieces({1, 1, 1, 1, 1}, 10ms), 35, 64},
        /* half of the size field beside half of the preset capacity: judged only once whole */
        Delivery{"SizeFieldHalfArrivedIdentification", Action::Default().InPieces({3}, 30ms), 35, 287},
        Delivery{"SizeFieldHalfArrivedNodeNames", Action::Default().InPieces({3}, 30ms), 35, 4119},
        Delivery{"ExactlyTheCapacity", Action::Default(), 35, 35},
        Delivery{"HeaderOnlyWithCapacity23", Action::Default(), 23, 23},
        Delivery{"SeveralChunks", Action::Default(), 450, 500},
        Delivery{"MemberDataCapacityInFull", Action::Default(), CM_MEMBERINFO_CAPACITY,
                 CM_MEMBERINFO_CAPACITY},
        Delivery{"Delayed", Action::Default().After(100ms), 35, 64}),
    [](const auto &info) { return std::string(info.param.name); });

/* ------------------------------------------------------------ failures */

struct Failure {
    const char *name;
    Action action;
    size_t capacity;
    std::string line;
    bool closesChannel; /* the position in the stream is lost */
};

void PrintTo(const Failure &f, std::ostream *os) { *os << f.name; }

class RpcFailureTest : public RpcTest, public ::testing::WithParamInterface<Failure> {};

TEST_P(RpcFailureTest, OneLineAndTheChannelClosedOnlyWhenTheStreamIsLost)
{
    const Failure &f = GetParam();
    daemon_->Script(f.action);
    int fd = VEZorInfo.cmRequestPipe;

    Outcome outcome = Exchange(MakeRequest(CMMSGTYPE_NODESTATE, CMMSG_HDR_SIZE), f.capacity, 600);

    EXPECT_EQ(outcome.rc, 1);
    EXPECT_EQ(outcome.printed, f.line);
    EXPECT_TRUE(FilledFrom(outcome.buffer, f.capacity)) << "nothing lands beyond the capacity";
    EXPECT_EQ(VEZorInfo.threadCount, 1u);
    if (f.closesChannel)
        ExpectChannelClosed();
    else
        ExpectChannelInStep(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RpcFailureTest,
    ::testing::Values(
        Failure{"OverflowByOne", Action::Reply(MakeReply(36)), 35,
                "CM:CMRPC: response msg overflow: bufSize=35, msgSize=36\n", false},
        /* the rest of the declared answer is read over several reads and dropped */
        Failure{"OverflowOverSeveralReads", Action::Reply(MakeReply(500)), 35,
                "CM:CMRPC: response msg overflow: bufSize=35, msgSize=500\n", false},
        Failure{"OverflowArrivingInPieces", Action::Reply(MakeReply(300)).InPieces({30, 100}, 20ms),
                35, "CM:CMRPC: response msg overflow: bufSize=35, msgSize=300\n", false},
        Failure{"ClosedPartWay", Action::Reply(MakeReply(35)).ClosingAfter(10), 64,
                "CM:CMRPC: read error occurred: errno=0, rcRead=0, bytesRead=10\n", true},
        Failure{"SecondMessageRightBehind",
                Action::Reply(MakeReply(35)).WithTrailing(MakeReply(23)), 64,
                "CM:CMRPC: over read: expecting 35, read 58.\n", true},
        /* one read takes a whole chunk of 200, one byte more than declared */
        Failure{"DeclaresOneLessThanAChunkWithAMessageBehind",
                Action::Reply(MakeReply(CMMSG_READ_CHUNK - 1)).WithTrailing(MakeReply(23)), 300,
                "CM:CMRPC: over read: expecting 199, read 200.\n", true},
        Failure{"ClosedBeforeAnyByte", Action::Close(), 64,
                "CM:CMRPC: read error occurred: errno=0, rcRead=0, bytesRead=0\n", true},
        Failure{"DeclaresTenAndSendsTen", Action::Reply(ShortReply(10)), 64,
                "CM:CMRPC: read error occurred: errno=0, rcRead=10, bytesRead=10\n", true},
        Failure{"DeclaresTenAndSends23", Action::Reply(MakeReply(23)).WithDeclaredSize(10), 64,
                "CM:CMRPC: over read: expecting 10, read 23.\n", true},
        /* the second read finds the declared length below 23 before counting its bytes */
        Failure{"DeclaresTenInTwoReads", Action::Reply(ShortReply(10)).InPieces({5}, 30ms), 64,
                "CM:CMRPC: read error occurred: errno=0, rcRead=5, bytesRead=5\n", true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(RpcTest, RequestWithoutAChannelFailsAsAWriteAndSendsNothing)
{
    CmThreadDetach(&VEZorInfo);
    ASSERT_TRUE(daemon_->WaitForRequests(kHandshake + 1, kPatience)); /* the goodbye */
    ASSERT_EQ(VEZorInfo.cmRequestPipe, -1);

    Outcome outcome = ExchangeNodeState();

    EXPECT_EQ(outcome.rc, 1);
    EXPECT_EQ(outcome.printed, kNoChannelLine);
    EXPECT_EQ(ReadHeader(outcome.buffer).size, kNodeStateSize);
    EXPECT_EQ(ReadHeader(outcome.buffer).status, 0);
    EXPECT_TRUE(FilledFrom(outcome.buffer, offsetof(CMMSG, data)));
    EXPECT_EQ(daemon_->RequestCount(), kHandshake + 1);
}

/*
 * The answer of exactly one chunk is complete, and the message behind it is
 * left unread for the next exchange: a read never asks for more than a chunk.
 */
TEST_F(RpcTest, AnswerOfAWholeChunkCompletesWithTheMessageBehindItUnread)
{
    Bytes reply = MakeReply(CMMSG_READ_CHUNK);
    Bytes behind = MakeResponse(CMMSGTYPE_NODEINFO, 7);
    daemon_->Script(Action::Reply(reply).WithTrailing(behind));
    int fd = VEZorInfo.cmRequestPipe;

    Outcome outcome = Exchange(MakeRequest(CMMSGTYPE_NODESTATE, CMMSG_HDR_SIZE), 300, 300);

    EXPECT_EQ(outcome.rc, 0);
    EXPECT_EQ(outcome.printed, "");
    EXPECT_EQ(Bytes(outcome.buffer.begin(), outcome.buffer.begin() + CMMSG_READ_CHUNK), reply);
    EXPECT_TRUE(FilledFrom(outcome.buffer, CMMSG_READ_CHUNK));
    /* It came in the same write, so it waits whole in the socket. */
    Bytes unread(CMMSG_READ_CHUNK);
    ssize_t n = recv(fd, unread.data(), unread.size(), MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    unread.resize(static_cast<size_t>(n));
    EXPECT_EQ(unread, behind) << "the message behind is left for the next read";
    ExpectChannelInStep(fd);
}

/*
 * The daemon goes away while the library is between exchanges: writing to
 * the channel fails with EPIPE, not with a SIGPIPE that would end the host,
 * and closes the channel, since no answer can come on it again.
 */
TEST_F(RpcTest, GoneDaemonFailsWritesWithEpipeInsteadOfRaisingSigpipe)
{
    daemon_->CloseConnection(0);

    Outcome refused = ExchangeNodeState();
    EXPECT_EQ(refused.rc, 1);
    EXPECT_EQ(refused.printed, "CM:CMRPC: write error occurred: errno=32, rcWrite=-1, bytesWritten=0\n");
    ExpectChannelClosed();
}

/* The goodbye of the last detach meets a daemon that has gone: one line, the channel closed. */
TEST_F(RpcTest, GoodbyeToAGoneDaemonFailsWithEpipeInsteadOfRaisingSigpipe)
{
    daemon_->CloseConnection(0);

    std::string printed = CaptureStdout([] { CmThreadDetach(&VEZorInfo); });

    EXPECT_EQ(printed, "CmThreadDetach(): Internal Error -1 32\n");
    EXPECT_EQ(VEZorInfo.cmRequestPipe, -1);
    EXPECT_EQ(VEZorInfo.threadCount, 0u);
    EXPECT_EQ(daemon_->RequestCount(), kHandshake);
}

/* ------------------------------------------------------------ requests too big for the socket */

/* Shrinks the library's send buffer so that a long request blocks part-way
 * while the daemon does not read. */
void ShrinkSendBuffer()
{
    int smallest = 1; /* the kernel raises it to its minimum */
    ASSERT_EQ(setsockopt(VEZorInfo.cmRequestPipe, SOL_SOCKET, SO_SNDBUF, &smallest,
                         sizeof(smallest)),
              0);
}

constexpr size_t kLongRequest = 60000;

TEST_F(RpcTest, RequestCutOffPartWayClosesTheChannel)
{
    ShrinkSendBuffer();
    daemon_->SetReading(false);
    std::thread closer([this] {
        std::this_thread::sleep_for(100ms);
        daemon_->CloseConnection(0);
    });

    Outcome outcome = Exchange(MakeRequest(CMMSGTYPE_NODESTATE, kLongRequest), kNodeStateSize, 64);
    closer.join();

    EXPECT_EQ(outcome.rc, 1);
    /* How much went out before the daemon left depends on the kernel's buffers. */
    int error = 0;
    int rcWrite = 0;
    unsigned long written = 0;
    ASSERT_EQ(sscanf(outcome.printed.c_str(),
                     "CM:CMRPC: write error occurred: errno=%d, rcWrite=%d, bytesWritten=%lu",
                     &error, &rcWrite, &written),
              3)
        << outcome.printed;
    EXPECT_EQ(outcome.printed, "CM:CMRPC: write error occurred: errno=" + std::to_string(error) +
                                   ", rcWrite=-1, bytesWritten=" + std::to_string(written) + "\n");
    /* The daemon closed with the request unread: the peer sees a reset, or a pipe error. */
    EXPECT_TRUE(error == ECONNRESET || error == EPIPE) << error;
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, kLongRequest);
    ExpectChannelClosed();
}

/* ------------------------------------------------------------ interrupted calls */

std::atomic<int> signalsCaught{0};

void CountSignal(int) { signalsCaught++; }

/*
 * Sends SIGUSR1 count times to the constructing thread from a helper
 * thread, first after `first`, then every `every`, then runs `then`. The
 * handler is installed without SA_RESTART, so a blocked read or write
 * returns EINTR (or a short count) instead of being restarted by the kernel.
 */
class Interrupter {
public:
    Interrupter(int count, milliseconds first, milliseconds every, std::function<void()> then = {})
    {
        struct sigaction action = {};
        action.sa_handler = CountSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(SIGUSR1, &action, &saved_);
        signalsCaught = 0;
        pthread_t target = pthread_self();
        thread_ = std::thread([=] {
            std::this_thread::sleep_for(first);
            for (int i = 0; i < count; ++i) {
                pthread_kill(target, SIGUSR1);
                std::this_thread::sleep_for(every);
            }
            if (then)
                then();
        });
    }
    ~Interrupter()
    {
        if (thread_.joinable())
            thread_.join();
        sigaction(SIGUSR1, &saved_, nullptr);
    }
    void Join() { thread_.join(); }

private:
    struct sigaction saved_ = {};
    std::thread thread_;
};

TEST_F(RpcTest, ReadInterruptedBySignalIsRepeated)
{
    daemon_->Script(Action::Default().After(300ms));
    Interrupter interrupter(1, 100ms, 0ms);

    Outcome outcome = ExchangeNodeState();
    interrupter.Join();

    EXPECT_EQ(signalsCaught, 1);
    EXPECT_EQ(outcome.rc, 0);
    EXPECT_EQ(outcome.printed, "");
    EXPECT_EQ(ReadHeader(outcome.buffer).size, kNodeStateSize);
}

/*
 * While the daemon does not read, a long request fills the shrunken send
 * buffer: the first signal cuts the blocked write short, the later ones hit
 * writes that have sent nothing yet and fail with EINTR. Every one of them
 * is carried on until the whole request is out.
 */
TEST_F(RpcTest, WriteInterruptedBySignalsIsRepeatedUntilTheRequestIsOut)
{
    ShrinkSendBuffer();
    daemon_->SetReading(false);
    Bytes request = MakeRequest(CMMSGTYPE_NODESTATE, kLongRequest);
    Interrupter interrupter(5, 50ms, 40ms, [this] { daemon_->SetReading(true); });

    Outcome outcome = Exchange(request, kNodeStateSize, 64);
    interrupter.Join();

    EXPECT_EQ(signalsCaught, 5);
    EXPECT_EQ(outcome.rc, 0);
    EXPECT_EQ(outcome.printed, "");
    EXPECT_EQ(ReadHeader(outcome.buffer).size, kNodeStateSize);
    ASSERT_EQ(daemon_->RequestCount(), kHandshake + 1);
    EXPECT_EQ(daemon_->Requests()[kHandshake].bytes, request);
}

/* ------------------------------------------------------------ threads */

TEST_F(RpcTest, ExchangesOfTwoThreadsDoNotOverlapAndEachGetsItsOwnAnswer)
{
    daemon_->Script(CMMSGTYPE_NODESTATE, Action::Hold());
    Outcome first;
    Outcome second;
    std::thread a([&] { first = Exchange(MakeRequest(CMMSGTYPE_NODESTATE, 23), kNodeStateSize, 64, false); });
    ASSERT_TRUE(daemon_->WaitForRequests(kHandshake + 1, kPatience));
    std::thread b([&] {
        second = Exchange(MakeRequest(CMMSGTYPE_NODEINFO, 23), CMMSG_SIZE(sizeof(NODEINFO)), 200, false);
    });

    /* While the first answer is held, the exchange keeps the mutex and the
     * second request stays in its thread. */
    EXPECT_FALSE(daemon_->WaitForRequests(kHandshake + 2, 300ms));
    EXPECT_EQ(pthread_mutex_trylock(&VEZorInfo.mutex), EBUSY);
    daemon_->ReleaseHeld();
    a.join();
    b.join();

    EXPECT_EQ(first.rc, 0);
    EXPECT_EQ(ReadHeader(first.buffer).type, CMMSGTYPE_NODESTATE);
    EXPECT_EQ(ReadHeader(first.buffer).size, kNodeStateSize);
    EXPECT_EQ(second.rc, 0);
    EXPECT_EQ(ReadHeader(second.buffer).type, CMMSGTYPE_NODEINFO);
    EXPECT_EQ(ReadHeader(second.buffer).size, CMMSG_SIZE(sizeof(NODEINFO)));
    ASSERT_EQ(daemon_->RequestCount(), kHandshake + 2);
    EXPECT_EQ(daemon_->Requests()[kHandshake + 1].Type(), CMMSGTYPE_NODEINFO);
}

/* ------------------------------------------------------------ preconditions */

struct Precondition {
    const char *name;
    USHORT requestSize;
    USHORT capacity;
    const char *assertion; /* as a regular expression */
};

void PrintTo(const Precondition &p, std::ostream *os) { *os << p.name; }

class RpcDeathTest : public ::testing::TestWithParam<Precondition> {};

TEST_P(RpcDeathTest, SizeBelowTheHeaderEndsTheProcessBeforeAnythingElse)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_EQ(CmProcessAttach(&VEZorInfo), 1);
    Bytes request = MakeRequest(CMMSGTYPE_NODESTATE, sizeof(CMMSG));
    Bytes response(64, 0);
    reinterpret_cast<LPCMMSG>(request.data())->size = GetParam().requestSize;
    reinterpret_cast<LPCMMSG>(response.data())->size = GetParam().capacity;
    EXPECT_DEATH(CMRPC(&VEZorInfo, reinterpret_cast<LPCMMSG>(request.data()),
                       reinterpret_cast<LPCMMSG>(response.data())),
                 std::string("vezor:[0-9]+: CMRPC: Assertion `") + GetParam().assertion + "' failed");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RpcDeathTest,
    ::testing::Values(
        Precondition{"Request22", 22, 64, "reqMsg->size >= \\(\\(sizeof\\(CMMSG\\)-1\\)\\+\\(0\\)\\)"},
        Precondition{"Capacity22", 23, 22, "respMsg->size >= \\(\\(sizeof\\(CMMSG\\)-1\\)\\+\\(0\\)\\)"},
        Precondition{"BothZero", 0, 0, "reqMsg->size >= \\(\\(sizeof\\(CMMSG\\)-1\\)\\+\\(0\\)\\)"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
