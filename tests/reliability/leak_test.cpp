/*
 * Nothing stays behind: once every context is deleted the process holds no
 * descriptor and no heap block that the library made, whatever happened on
 * the way (memberships of both kinds, a refused join, a failed exchange, a
 * held event); and join/exit and init/delete cycles, 10,000 of each, leave
 * the descriptor count and the library's live blocks where they started.
 * The AddressSanitizer build runs this suite (and every other) under
 * LeakSanitizer as well.
 */
#include <gtest/gtest.h>

#include <malloc.h>
#include <stdio.h>

#include <chrono>
#include <string>
#include <vector>

#include "fake_daemon.h"
#include "library_heap.h"
#include "sequence_daemon.h"
#include "stress_util.h"
#include "test_util.h"

using namespace cmrel;
using namespace cmtest;
using namespace std::chrono_literals;

namespace {

// Counts descriptors and library heap blocks around the use of contexts, and compares the counts
// with a baseline. One test builds a deliberately untidy state and expects deletion alone to clear
// it; the other two repeat a cycle many times after a warm-up, so that one-time allocations are
// already part of the baseline. Block counts depend on a counting allocator that a build may lack,
// so each test first asks whether it is active. Descriptors are counted for the whole process, so
// the in-process daemon's own count too.
char kGroup[] = "leaks";

// The environment can shorten or lengthen the run; 10000 applies when it says nothing.
size_t Cycles() { return CountFromEnv("CM_LEAK_CYCLES", 10000); }

size_t HeapInUse()
{
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
    // mallinfo2 exists from glibc 2.33 on; elsewhere the function returns 0. The figure covers the
    // whole process and is only printed, never checked.
    return mallinfo2().uordblks;
#else
    return 0;
#endif
}

TEST(Leaks, NothingTheLibraryMadeOutlivesItsContexts)
{
    bool counting = CountLibraryHeap();
    // Taken before the daemon exists. The inner scope below destroys daemon, contexts and handles
    // before the second count, so the two lists can be compared for equality.
    std::vector<int> before = OpenDescriptors();
    {
        FakeDaemon daemon;
        std::vector<HostContext> contexts(3);
        std::vector<HostHandle> primaries(3), secondaries(3);
        HostHandle refused;
        VANTIKERR err = {};
        for (size_t i = 0; i < contexts.size(); i++) {
            ASSERT_EQ(CMInitContext(&err, contexts[i].get(), nullptr, nullptr, nullptr, 0), 1u);
            // Members 1 to 3 join and 11 to 13 register, one of each per context.
            CMMEMBERNUM member = static_cast<CMMEMBERNUM>(i + 1);
            char data[] = "member data";
            ASSERT_EQ(CMGroupJoin(&err, contexts[i].get(), kGroup, &member, data, sizeof(data), data, sizeof(data),
                                  primaries[i].get(), nullptr, 0), 1u) << ErrorText(err);
            ASSERT_EQ(CMGroupRegister(&err, contexts[i].get(), kGroup, member + 10, secondaries[i].get(), nullptr, 0), 1u);
        }
        if (counting) {
            // Three contexts with two memberships each give at least 6 blocks. This also proves
            // that the counter works, without which the later check for 0 would mean little.
            EXPECT_GE(LibraryBlocksLive(), 6u) << "the counter sees the event buffers and name copies";
        }
        /* A refused join, a failed exchange and a record held for later. */
        daemon.Script(CMMSGTYPE_GROUPJOIN, Action::Status(-10));
        CMMEMBERNUM member = 40;
        EXPECT_EQ(CMGroupJoin(&err, contexts[0].get(), kGroup, &member, nullptr, 0, nullptr, 0, refused.get(), nullptr, 0), 0u);
        daemon.Script(CMMSGTYPE_PUBLICINFO, Action::Status(-1));
        char info[32];
        ULONG size = 0;
        EXPECT_EQ(CMGetMemberPublicInfo(&err, contexts[1].get(), kGroup, 1, info, sizeof(info), &size, nullptr, 0), 0u);
        // Member 3 is the primary of the third context. The record becomes valid only in 60 s, so
        // the status call below returns no event and the record is still held when the context is
        // deleted.
        ASSERT_TRUE(daemon.WriteEvent(3, Event::ValidIn(CMGROUPEVENT_RECONFIG, 60s)));
        CMGROUPMAP map;
        EXPECT_EQ(CMGroupGetStatus(&err, primaries[2].get(), &map, 0, nullptr, 0), CMGROUPEVENT_NULL);

        /* Deletion ends every membership still linked. */
        for (HostContext &ctx : contexts)
            ASSERT_EQ(CMDeleteContext(&err, ctx.get(), nullptr, 0), 1u) << ErrorText(err);
        EXPECT_TRUE(daemon.WaitForDisconnect(0, 5s));
    }
    EXPECT_EQ(OpenDescriptors(), before) << "descriptors left open";
    // Placed after the descriptor check, so that part still counts in a build without the
    // allocator.
    if (!counting)
        GTEST_SKIP() << "no counting allocator in this build; LeakSanitizer checks the heap at exit";
    EXPECT_EQ(LibraryBlocksLive(), 0u) << "library heap blocks left after every context was deleted";
    printf("leaks: %zu library blocks made, 0 live after deletion\n", LibraryBlocksMade());
}

TEST(Leaks, JoinExitCyclesDoNotGrow)
{
    bool counting = CountLibraryHeap();
    SequenceDaemon daemon;
    HostContext ctx;
    HostHandle handle;
    VANTIKERR err = {};
    ASSERT_EQ(CMInitContext(&err, ctx.get(), nullptr, nullptr, nullptr, 0), 1u);
    // An assertion inside a lambda leaves only the lambda, so the loops wrap each call in
    // ASSERT_NO_FATAL_FAILURE to stop at the first bad cycle.
    auto cycle = [&](size_t i) {
        CMMEMBERNUM member = static_cast<CMMEMBERNUM>(i % 64);
        ASSERT_EQ(CMGroupJoin(&err, ctx.get(), kGroup, &member, nullptr, 0, nullptr, 0, handle.get(), nullptr, 0), 1u)
            << "cycle " << i << ": " << ErrorText(err);
        ASSERT_EQ(CMGroupExit(&err, handle.get(), nullptr, 0), 1u) << "cycle " << i << ": " << ErrorText(err);
    };
    for (size_t i = 0; i < 100; i++)
        ASSERT_NO_FATAL_FAILURE(cycle(i));
    int descriptors = OpenDescriptorCount();
    size_t blocks = LibraryBlocksLive(), heap = HeapInUse();
    const size_t cycles = Cycles();
    for (size_t i = 0; i < cycles; i++)
        ASSERT_NO_FATAL_FAILURE(cycle(i));
    // Exact equality is possible because one context stays open throughout and every join is
    // paired with an exit.
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
    EXPECT_EQ(LibraryBlocksLive(), blocks);
    printf("leaks: %zu join/exit cycles: descriptors %d -> %d, library blocks %zu -> %zu, heap in use %zu -> %zu bytes\n",
           cycles, descriptors, OpenDescriptorCount(), blocks, LibraryBlocksLive(), heap, HeapInUse());
    EXPECT_EQ(CMDeleteContext(&err, ctx.get(), nullptr, 0), 1u);
    if (counting) {
        EXPECT_EQ(LibraryBlocksLive(), 0u);
    }
}

TEST(Leaks, InitDeleteCyclesDoNotGrow)
{
    bool counting = CountLibraryHeap();
    FakeDaemon daemon;
    HostContext ctx;
    VANTIKERR err = {};
    auto cycle = [&](size_t i) {
        ASSERT_EQ(CMInitContext(&err, ctx.get(), nullptr, nullptr, nullptr, 0), 1u) << "cycle " << i;
        // Starts at 99 so that the expected node number 0 can only come from the library.
        CMNODENUM node = 99;
        ASSERT_EQ(CMGetNodeNum(&err, ctx.get(), &node, nullptr, 0), 1u);
        ASSERT_EQ(node, 0u) << "cycle " << i << ": the handshake did not complete";
        ASSERT_EQ(CMDeleteContext(&err, ctx.get(), nullptr, 0), 1u) << "cycle " << i << ": " << ErrorText(err);
    };
    for (size_t i = 0; i < 100; i++)
        ASSERT_NO_FATAL_FAILURE(cycle(i));
    int descriptors = OpenDescriptorCount();
    size_t blocks = LibraryBlocksLive();
    const size_t cycles = Cycles();
    for (size_t i = 0; i < cycles; i++) {
        // The 100 warm-up cycles used connections 0 to 99, so cycle i has connection 100 + i.
        // Waiting after every thousandth cycle, first for connection 1099, keeps the daemon from
        // falling far behind.
        ASSERT_NO_FATAL_FAILURE(cycle(i));
        /* The fake daemon closes its end of each connection once the goodbye arrived. */
        if (i % 1000 == 999)
            daemon.WaitForDisconnect(100 + i, 5s);
    }
    // The last connection, 10099 by default, must be closed on the daemon's side too before
    // descriptors are counted.
    ASSERT_TRUE(daemon.WaitForDisconnect(100 + cycles - 1, 5s));
    // An upper limit rather than equality: the baseline was taken without waiting for the daemon,
    // so it may include an end that was still closing.
    EXPECT_LE(OpenDescriptorCount(), descriptors + 1) << "descriptors grew over the cycles";
    EXPECT_EQ(LibraryBlocksLive(), blocks);
    if (counting) {
        EXPECT_EQ(LibraryBlocksLive(), 0u);
    }
    printf("leaks: %zu init/delete cycles: descriptors %d -> %d, library blocks %zu -> %zu\n", cycles, descriptors,
           OpenDescriptorCount(), blocks, LibraryBlocksLive());
}

} // namespace
