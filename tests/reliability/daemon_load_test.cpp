/*
 * The daemon under load: 1,000 clients connected at once, each joining a
 * group as a primary member with its own event pipe, asking for the group's
 * map and for public data, then leaving. Afterwards the daemon holds no
 * client, membership or group, its descriptor count is back where it
 * started, and a second round of 1,000 does not raise its resident memory
 * above the first round's mark (a leak would, by its size per client).
 *
 * And memory handed back: 16,384 memberships of the largest member data
 * (64 clients at the daemon's 256 each) take about 16 KB each, nearly all of
 * it the data; once they are gone the daemon's resident memory is back near
 * where it started, not at its peak.
 *
 * A member that never reads its pipe and the malformed-request table are
 * covered by the daemon's own suites (daemon_protocol_test,
 * daemon_malformed_test) and daemon_slow_member_test.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon_process.h"
#include "raw_protocol.h"

namespace {

using namespace cmtest;

constexpr size_t kClients = 1000;
constexpr size_t kThreads = 20;
constexpr size_t kPerGroup = 8; /* the test cluster's max_members */

/* The daemon's resident memory in KiB. */
long ResidentKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

bool WaitFor(const std::function<bool()> &done)
{
    for (int i = 0; i < 1000; i++) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

/* One round: every client connects, joins, queries and leaves; returns the failures. */
size_t Round(DaemonProcess &daemon, size_t round)
{
    std::vector<std::unique_ptr<RawClient>> clients;
    std::vector<std::unique_ptr<EventFifo>> pipes;
    for (size_t i = 0; i < kClients; i++) {
        clients.push_back(std::make_unique<RawClient>());
        pipes.push_back(std::make_unique<EventFifo>(0x10000 * (round + 1) + i));
    }
    std::atomic<size_t> failures{0}, joined{0};
    std::atomic<bool> leave{false};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            std::vector<Granted> granted;
            for (size_t i = t; i < kClients; i += kThreads) {
                std::string group = "load-" + std::to_string(i / kPerGroup);
                Granted g = JoinThrough(*clients[i], JoinRequest(group, kAny, pipes[i]->path(), "", "client " + std::to_string(i)));
                granted.push_back(g);
                auto info = clients[i]->Exchange(GroupInfoRequest(group));
                auto data = clients[i]->Exchange(PublicInfoRequest(group, g.number));
                if (g.status != 0 || !info || HeaderOf(*info).status != 0 || !data ||
                    MemberDataOf(*data) != "client " + std::to_string(i))
                    failures++;
                joined++;
            }
            while (!leave)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            size_t k = 0;
            for (size_t i = t; i < kClients; i += kThreads, k++) {
                auto answer = clients[i]->Exchange(ExitRequest(CMMSGTYPE_GROUPEXIT, granted[k].number, granted[k].token));
                if (!answer || HeaderOf(*answer).status != 0)
                    failures++;
                clients[i]->Close();
            }
        });
    }
    EXPECT_TRUE(WaitFor([&] { return joined == kClients; }));
    EXPECT_EQ(daemon.Admin("STATS"), "OK clients=" + std::to_string(kClients) + " memberships=" +
                                         std::to_string(kClients) + " groups=" + std::to_string(kClients / kPerGroup))
        << "all clients are members at once";
    leave = true;
    for (std::thread &t : threads)
        t.join();
    return failures;
}

TEST(DaemonLoad, AThousandClientsAtOnceLeaveNothingBehind)
{
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < 3 * kClients)
        GTEST_SKIP() << "needs " << 3 * kClients << " descriptors, the hard limit is " << limit.rlim_max;
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);

    DaemonProcess daemon;
    ASSERT_TRUE(daemon.serving());
    size_t descriptors = daemon.DescriptorsAtRest();
    long startKiB = ResidentKiB(daemon.pid());

    EXPECT_EQ(Round(daemon, 0), 0u);
    EXPECT_TRUE(WaitFor([&] { return daemon.Admin("STATS") == "OK clients=0 memberships=0 groups=0"; }))
        << daemon.Admin("STATS");
    EXPECT_TRUE(WaitFor([&] { return daemon.OpenDescriptors() == descriptors; }))
        << daemon.OpenDescriptors() << " descriptors, " << descriptors << " at the start";
    long firstKiB = ResidentKiB(daemon.pid());

    EXPECT_EQ(Round(daemon, 1), 0u);
    EXPECT_TRUE(WaitFor([&] { return daemon.Admin("STATS") == "OK clients=0 memberships=0 groups=0"; }));
    EXPECT_TRUE(WaitFor([&] { return daemon.OpenDescriptors() == descriptors; }));
    long secondKiB = ResidentKiB(daemon.pid());
#if !defined(__SANITIZE_ADDRESS__)
    /* AddressSanitizer holds freed memory in quarantine; there LeakSanitizer checks the daemon's exit instead. */
    EXPECT_LE(secondKiB, firstKiB + 1024) << "the second round of clients grew the daemon";
#endif
    printf("daemon load: 2 rounds of %zu clients; descriptors %zu -> %zu; resident %ld KiB at start, %ld after "
           "round 1, %ld after round 2\n",
           kClients, descriptors, daemon.OpenDescriptors(), startKiB, firstKiB, secondKiB);
    EXPECT_TRUE(daemon.running());
    EXPECT_EQ(daemon.Stop(), 0) << "a clean exit (and, in the sanitizer build, no leak found)";
}

constexpr size_t kDataClients = 64;
constexpr size_t kMembershipsPerClient = 256; /* the daemon's limit a client */
/* The longest member data a client can read back whole, private and public alike. */
constexpr size_t kLargestData = CM_MEMBERINFO_CAPACITY - CMMSG_SIZE(GROUPMEMBERINFO_FIXED_SIZE);

/* One client's memberships of full data: joined, checked by a read-back, and left. */
struct DataClient {
    RawClient connection;
    std::vector<std::unique_ptr<EventFifo>> pipes;
    std::vector<Granted> granted;

    size_t JoinAll(size_t index)
    {
        size_t failures = 0;
        std::string privateData(kLargestData, static_cast<char>('a' + index % 26));
        std::string publicData(kLargestData, static_cast<char>('A' + index % 26));
        for (size_t k = 0; k < kMembershipsPerClient; k++) {
            size_t n = index * kMembershipsPerClient + k;
            pipes.push_back(std::make_unique<EventFifo>(0x100000 + n));
            std::string group = "data-" + std::to_string(n / kPerGroup);
            granted.push_back(JoinThrough(
                connection, JoinRequest(group, kAny, pipes.back()->path(), privateData, publicData)));
            failures += granted.back().status != 0 ? 1 : 0;
        }
        std::optional<Bytes> back = connection.Exchange(
            PublicInfoRequest("data-" + std::to_string(index * kMembershipsPerClient / kPerGroup),
                              granted.front().number));
        failures += !back || MemberDataOf(*back) != publicData ? 1 : 0;
        return failures;
    }
    size_t LeaveAll()
    {
        size_t failures = 0;
        for (const Granted &g : granted) {
            auto answer = connection.Exchange(ExitRequest(CMMSGTYPE_GROUPEXIT, g.number, g.token));
            failures += !answer || HeaderOf(*answer).status != 0 ? 1 : 0;
        }
        connection.Close();
        return failures;
    }
};

/* Runs `step` for every client on a few threads; returns the failures it counted. */
size_t OnThreads(std::vector<std::unique_ptr<DataClient>> &clients,
                 const std::function<size_t(DataClient &, size_t index)> &step)
{
    std::atomic<size_t> failures{0};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            for (size_t i = t; i < clients.size(); i += kThreads)
                failures += step(*clients[i], i);
        });
    for (std::thread &t : threads)
        t.join();
    return failures;
}

TEST(DaemonLoad, MemoryOfSixteenThousandMembershipsOfFullDataIsHandedBackWhenTheyLeave)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer holds freed memory in quarantine: resident memory says nothing";
#endif
    const size_t memberships = kDataClients * kMembershipsPerClient;
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < memberships + 1000)
        GTEST_SKIP() << "needs " << memberships + 1000 << " descriptors, the hard limit is "
                     << limit.rlim_max;
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);

    DaemonProcess daemon;
    ASSERT_TRUE(daemon.serving());
    long startKiB = ResidentKiB(daemon.pid());
    std::vector<std::unique_ptr<DataClient>> clients;
    for (size_t i = 0; i < kDataClients; i++)
        clients.push_back(std::make_unique<DataClient>());

    EXPECT_EQ(OnThreads(clients, [](DataClient &c, size_t i) { return c.JoinAll(i); }), 0u);
    ASSERT_EQ(daemon.Admin("STATS"), "OK clients=" + std::to_string(kDataClients) +
                                         " memberships=" + std::to_string(memberships) +
                                         " groups=" + std::to_string(memberships / kPerGroup));
    long peakKiB = ResidentKiB(daemon.pid());
    EXPECT_EQ(OnThreads(clients, [](DataClient &c, size_t) { return c.LeaveAll(); }), 0u);
    EXPECT_TRUE(WaitFor([&] { return daemon.Admin("STATS") == "OK clients=0 memberships=0 groups=0"; }))
        << daemon.Admin("STATS");
    long afterKiB = ResidentKiB(daemon.pid());

    printf("daemon memory: %zu memberships of %zu + %zu data bytes over %zu clients; resident %ld KiB "
           "at start, %ld at the peak (%ld bytes a membership), %ld once all left\n",
           memberships, kLargestData, kLargestData, kDataClients, startKiB, peakKiB,
           (peakKiB - startKiB) * 1024 / static_cast<long>(memberships), afterKiB);
    EXPECT_GT(peakKiB - startKiB, static_cast<long>(memberships * 2 * kLargestData / 1024))
        << "the data was held, or this shows nothing";
    /* A floor of 2 MiB above the start, for what the loop and the allocator keep of any load. */
    EXPECT_LE(afterKiB, std::max(startKiB * 12 / 10, startKiB + 2048))
        << "memory the memberships took is not handed back";
    EXPECT_EQ(daemon.Stop(), 0);
}

} // namespace
