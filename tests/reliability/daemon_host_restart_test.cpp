/*
 * Hosts that outlive their daemon: cmdaemon is killed (SIGKILL) and started
 * again 100 times under a host whose contexts each hold a primary and a
 * secondary membership. After every restart the host deletes its contexts,
 * which must succeed although no exit can reach the daemon that granted the
 * memberships (it ended them when it died), creates new ones, which connect
 * to the new daemon, and joins again. The descriptors and the library's heap
 * blocks stay where they were before the first restart.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "daemon_process.h"
#include "library_heap.h"
#include "stress_util.h"
#include "test_util.h"

namespace {

using namespace cmrel;
using namespace cmtest;

constexpr size_t kRestarts = 100;

/* One context of the host and the two memberships it holds. */
struct Host {
    HostContext context;
    HostHandle primary, secondary;
    std::string group;
};

CMMEMBERNUM PrimaryNumber(size_t index) { return static_cast<CMMEMBERNUM>(index + 1); }

void Enter(Host &host, size_t index)
{
    VANTIKERR err = {};
    CMCALLBACKS callBacks = TraceCallbacks(0);
    ASSERT_EQ(CMInitContext(&err, host.context.get(), &callBacks, nullptr, nullptr, 0), 1u) << ErrorText(err);
    ASSERT_GE(VEZorInfo.cmRequestPipe, 0) << "the context connected";
    CMMEMBERNUM member = PrimaryNumber(index);
    ASSERT_EQ(CMGroupJoin(&err, host.context.get(), host.group.data(), &member, nullptr, 0, nullptr, 0,
                          host.primary.get(), nullptr, 0), 1u) << ErrorText(err);
    ASSERT_EQ(CMGroupRegister(&err, host.context.get(), host.group.data(), PrimaryNumber(index) + 4,
                              host.secondary.get(), nullptr, 0), 1u) << ErrorText(err);
    CMGROUPMAP map = {};
    ASSERT_EQ(CMGroupGetList(&err, host.context.get(), host.group.data(), &map, nullptr, 0), 1u) << ErrorText(err);
    ASSERT_TRUE(map.MemberBits[member / 8] & (1u << (member % 8))) << "the daemon holds the membership";
}

/* SIGKILL by its pid, then a new daemon on the same socket. */
void Restart(std::unique_ptr<DaemonProcess> &daemon)
{
    ASSERT_EQ(kill(daemon->pid(), SIGKILL), 0);
    daemon.reset(); /* reaps it and removes the socket files it left */
    daemon = std::make_unique<DaemonProcess>();
    ASSERT_TRUE(daemon->serving());
}

/*
 * The first deletion's first exit fails on the dead connection and writes
 * the exchange's line; every other membership is released without an
 * exchange, and nothing else is written.
 */
void Recover(std::vector<Host> &hosts, size_t restart)
{
    ClearTraceLines();
    for (Host &host : hosts) {
        VANTIKERR err = {};
        ASSERT_EQ(CMDeleteContext(&err, host.context.get(), nullptr, 0), 1u)
            << "restart " << restart << ": " << ErrorText(err);
    }
    std::vector<TraceLine> lines = TraceLines();
    ASSERT_EQ(lines.size(), 1u) << "restart " << restart;
    EXPECT_EQ(lines[0].text, "CM:CMRPC: write error occurred: errno=32, rcWrite=-1, bytesWritten=0\n");
    for (size_t i = 0; i < hosts.size(); i++)
        ASSERT_NO_FATAL_FAILURE(Enter(hosts[i], i)) << "restart " << restart;
}

class HostRestart : public testing::TestWithParam<size_t> {};

TEST_P(HostRestart, EveryRestartIsFollowedByDeletionAndANewJoin)
{
    bool counting = CountLibraryHeap();
    auto daemon = std::make_unique<DaemonProcess>();
    ASSERT_TRUE(daemon->serving());
    std::vector<Host> hosts(GetParam());
    for (size_t i = 0; i < hosts.size(); i++) {
        hosts[i].group = "restart-" + std::to_string(i);
        ASSERT_NO_FATAL_FAILURE(Enter(hosts[i], i));
    }
    const int descriptors = OpenDescriptorCount();
    const size_t blocks = LibraryBlocksLive();
    if (counting) {
        EXPECT_GE(blocks, 2 * hosts.size()) << "the counter sees every event buffer and name copy";
    }

    auto start = std::chrono::steady_clock::now();
    for (size_t restart = 0; restart < kRestarts; restart++) {
        ASSERT_NO_FATAL_FAILURE(Restart(daemon));
        ASSERT_NO_FATAL_FAILURE(Recover(hosts, restart));
        ASSERT_EQ(OpenDescriptorCount(), descriptors) << "restart " << restart;
        ASSERT_EQ(LibraryBlocksLive(), blocks) << "restart " << restart;
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    printf("host restart: %zu restarts under %zu contexts; descriptors %d -> %d, library blocks %zu -> %zu%s; %lld ms\n",
           kRestarts, hosts.size(), descriptors, OpenDescriptorCount(), blocks, LibraryBlocksLive(),
           counting ? "" : " (not counted in this build)", static_cast<long long>(ms.count()));

    for (Host &host : hosts) {
        VANTIKERR err = {};
        EXPECT_EQ(CMDeleteContext(&err, host.context.get(), nullptr, 0), 1u) << ErrorText(err);
    }
    if (counting) {
        EXPECT_EQ(LibraryBlocksLive(), 0u);
    }
    EXPECT_EQ(daemon->Stop(), 0) << "a clean exit of the last daemon";
}

INSTANTIATE_TEST_SUITE_P(Contexts, HostRestart, testing::Values<size_t>(1, 3),
                         [](const testing::TestParamInfo<size_t> &info) {
                             return info.param == 1 ? "OneContext" : "ThreeContexts";
                         });

} // namespace
