/*
 * What one client cannot do to the others: hold a connection with half a
 * request, keep the loop to itself with a flood of requests, or, by
 * crowding the daemon out of descriptors, silence the admin socket and
 * fill the log. And what a member learns when the daemon stops, even one
 * whose pipe is full.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "daemon_process.h"
#include "raw_protocol.h"

namespace {

using namespace cmtest;

size_t Occurrences(const std::string &text, const std::string &what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        count++;
    return count;
}

TEST(DaemonFairness, HalfARequestIsClosedAfterTheTimeoutAnIdleClientIsNot)
{
    DaemonProcess daemon(std::string(kThreeNodes) + "\n[limits]\nrequest_timeout_ms = 300\n");
    ASSERT_TRUE(daemon.serving());
    RawClient idle;
    RawClient stalled;
    ASSERT_TRUE(idle.Exchange(Request(CMMSGTYPE_IDINFO, CMMSG_HDR_SIZE)));
    Bytes request = Request(CMMSGTYPE_IDINFO, CMMSG_HDR_SIZE);
    request.resize(10);
    ASSERT_TRUE(stalled.Send(request));

    EXPECT_TRUE(stalled.ClosedByPeer(3000ms));
    EXPECT_EQ(Occurrences(daemon.Log(), "sent 10 bytes of a request and nothing more for 300 ms"), 1u)
        << daemon.Log();
    EXPECT_FALSE(idle.ClosedByPeer(200ms)) << "a client between requests may stay";
    EXPECT_TRUE(idle.Exchange(Request(CMMSGTYPE_NODEINFO, CMMSG_HDR_SIZE)));
}

/*
 * As many requests as one read of the daemon takes, in one write: another
 * client's request, sent the moment the first of their answers is back, is
 * answered before the last of them.
 */
TEST(DaemonFairness, AFloodingClientDoesNotKeepTheLoopToItself)
{
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.serving());
    int flood = ConnectTo(kSocketPath);
    ASSERT_GE(flood, 0);
    /* Of an unknown type: each is answered by a bare header. */
    constexpr size_t kFlood = CMMSG_MAX_SIZE / CMMSG_HDR_SIZE;
    Bytes requests;
    for (size_t i = 0; i < kFlood; i++) {
        Bytes one = Request(999, CMMSG_HDR_SIZE);
        requests.insert(requests.end(), one.begin(), one.end());
    }
    RawClient innocent;
    ASSERT_TRUE(innocent.connected());
    ASSERT_EQ(write(flood, requests.data(), requests.size()), static_cast<ssize_t>(requests.size()));
    struct pollfd answered = {flood, POLLIN, 0};
    ASSERT_EQ(poll(&answered, 1, 5000), 1);

    ASSERT_TRUE(innocent.Exchange(Request(CMMSGTYPE_NODEINFO, CMMSG_HDR_SIZE)));
    int waiting = 0;
    ASSERT_EQ(ioctl(flood, FIONREAD, &waiting), 0);
    EXPECT_LT(static_cast<size_t>(waiting), kFlood * CMMSG_HDR_SIZE)
        << "the flood was answered whole before the other client";
    /* Read, as the daemon stops writing to a client whose socket is full. */
    size_t received = 0;
    std::vector<UCHAR> answers(kFlood * CMMSG_HDR_SIZE);
    while (received < answers.size() && poll(&answered, 1, 5000) == 1) {
        ssize_t got = read(flood, answers.data() + received, answers.size() - received);
        if (got <= 0)
            break;
        received += static_cast<size_t>(got);
    }
    EXPECT_EQ(received, answers.size()) << "every request of the flood is answered in the end";
    close(flood);
}

TEST(DaemonFairness, OutOfDescriptorsTheAdminSocketAnswersAndTheLogStaysShort)
{
#ifdef __SANITIZE_ADDRESS__
    /* UBSan's vptr check opens a pipe of its own, and reports every check it cannot make. */
    GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
    DaemonProcess daemon(kThreeNodes, {}, {"/usr/bin/prlimit", "--nofile=64:64"});
    ASSERT_TRUE(daemon.serving());
    std::vector<std::unique_ptr<RawClient>> crowd;
    for (int i = 0; i < 100; i++)
        crowd.push_back(std::make_unique<RawClient>());
    ASSERT_TRUE(WaitUntil([&] { return daemon.Log().find("accepting clients paused") != std::string::npos; }))
        << daemon.Log();

    for (int i = 0; i < 3; i++)
        EXPECT_EQ(daemon.Admin("STATS").substr(0, 11), "OK clients=") << "admin exchange " << i;
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(daemon.Admin("STATS").substr(0, 11), "OK clients=");
    std::string log = daemon.Log();
    EXPECT_EQ(Occurrences(log, "accepting clients paused: Too many open files"), 1u) << log;
    EXPECT_EQ(Occurrences(log, "accept"), 1u) << "one line while paused, not one a failure\n" << log;

    crowd.clear();
    EXPECT_TRUE(WaitUntil([&] { return daemon.Admin("STATS") == "OK clients=0 memberships=0 groups=0"; }))
        << daemon.Admin("STATS");
    EXPECT_TRUE(WaitUntil([&] { return daemon.Log().find("accepting clients again after") != std::string::npos; }))
        << daemon.Log();
    RawClient next;
    EXPECT_TRUE(next.Exchange(Request(CMMSGTYPE_IDINFO, CMMSG_HDR_SIZE))) << "accepting again";
}

TEST(DaemonStop, APrimaryMemberReadsAbortBeforeItsPipeCloses)
{
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.serving());
    RawClient client;
    EventFifo pipe(0x5);
    ASSERT_EQ(JoinThrough(client, JoinRequest("g", kAny, pipe.path())).status, 0);
    std::optional<GROUPEVENT> joined = pipe.Next();
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->event, static_cast<ULONG>(CMGROUPEVENT_RECONFIG));

    daemon.Stop();
    std::optional<GROUPEVENT> last = pipe.Next(2000ms);
    ASSERT_TRUE(last) << "nothing before the pipe closed\n" << daemon.Log();
    EXPECT_EQ(last->event, static_cast<ULONG>(CMGROUPEVENT_ABORT));
    EXPECT_TRUE(pipe.HungUp());
    EXPECT_NE(daemon.Log().find("1 membership ended, their members told ABORT"), std::string::npos) << daemon.Log();
}

/* A member whose pipe is full when the daemon stops reads ABORT once it reads again. */
TEST(DaemonStop, AMemberWithAFullPipeStillReadsAbortIfItReadsInTime)
{
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.serving());
    RawClient sleeper, busy;
    EventFifo pipe(0x6);
    ASSERT_EQ(JoinThrough(sleeper, JoinRequest("g", kAny, pipe.path())).status, 0);
    int fd = open(pipe.path().c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fcntl(fd, F_SETPIPE_SZ, 4096), 4096);
    close(fd);
    /* One page holds 102 records: 200 changes fill it. */
    for (int i = 0; i < 100; i++) {
        Granted granted = JoinThrough(busy, RegisterRequest("g", 1));
        ASSERT_EQ(granted.status, 0);
        ASSERT_TRUE(busy.Exchange(ExitRequest(CMMSGTYPE_GROUPDEREGISTER, 1, granted.token)));
    }

    std::vector<GROUPEVENT> read;
    std::thread reader([&] {
        std::this_thread::sleep_for(200ms); /* the stop has begun, the pipe still full */
        while (std::optional<GROUPEVENT> next = pipe.Next(500ms))
            read.push_back(*next);
    });
    EXPECT_EQ(daemon.Stop(), 0);
    reader.join();
    ASSERT_FALSE(read.empty());
    EXPECT_EQ(read.back().event, static_cast<ULONG>(CMGROUPEVENT_ABORT)) << daemon.Log();
    EXPECT_NE(daemon.Log().find("waiting up to 1000 ms for"), std::string::npos) << daemon.Log();
}

} // namespace
