/*
 * Many host threads through shared contexts: every answer carries the
 * request's sequence number and what the request asked, so each thread
 * checks that it got its own answers, and the daemon's list of sequence
 * numbers must equal the threads' list (none lost, none delivered twice).
 * Then joins, status calls and exits on several handles at once, joins and
 * exits of many threads through one context (whose membership list they all
 * change), and contexts created and deleted while other threads keep working: the
 * connection lives while any context does, so one long-lived context holds it.
 *
 * Counts: CM_STRESS_THREADS (default 8) and CM_STRESS_REQUESTS per thread
 * (default 1000); the ThreadSanitizer stage runs 16 x 10,000.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "mixed_requests.h"
#include "sequence_daemon.h"
#include "stress_util.h"

using namespace cmrel;

namespace {

// The environment is read again at each call, and zero, a negative number or text that is no
// number gives the default, so there is at least one thread and one request.
size_t Threads() { return CountFromEnv("CM_STRESS_THREADS", 8); }
size_t Requests() { return CountFromEnv("CM_STRESS_REQUESTS", 1000); }

class ThreadStress : public testing::Test {
protected:
    // The framework builds a new fixture object for each test, so the daemon exists before the
    // test's first context is made and outlives its last deletion, and one test's records do not
    // reach the next.
    SequenceDaemon daemon;
};

TEST_F(ThreadStress, EveryThreadGetsItsOwnAnswersThroughSharedContexts)
{
    constexpr size_t kContexts = 4;
    // Sized once and never grown, because the threads hold pointers into its elements.
    std::vector<HostContext> contexts(kContexts);
    VANTIKERR err = {};
    for (HostContext &ctx : contexts)
        ASSERT_EQ(CMInitContext(&err, ctx.get(), nullptr, nullptr, nullptr, 0), 1u) << ErrorText(err);

    const size_t threads = Threads(), requests = Requests();
    Mismatches bad;
    // One list per thread, all made before the threads start: each thread appends to its own
    // element alone, so no lock is needed.
    std::vector<std::vector<uint16_t>> received(threads);
    std::vector<std::thread> workers;
    for (size_t t = 0; t < threads; t++) {
        // The index is captured by value because the loop changes it while the threads run; the
        // rest is captured by reference and stays alive until the joins below.
        workers.emplace_back([&, t] {
            for (size_t i = 0; i < requests; i++) {
                // With 8 threads, threads 0 and 4 share context 0, threads 1 and 5 share context
                // 1, and so on. With fewer than 4 threads some contexts carry no requests.
                long seqNo = MixedRequest(contexts[t % kContexts].get(), t, i, bad);
                // A negative result carries no sequence number, so it must not enter the list
                // compared with the daemon's.
                if (seqNo >= 0)
                    received[t].push_back(static_cast<uint16_t>(seqNo));
            }
        });
    }
    for (std::thread &w : workers)
        w.join();

    // Read after the joins: Add raises the count before it stores the text, so an earlier reader
    // could see a mismatch without its story.
    EXPECT_EQ(bad.Count(), 0u) << bad.First();
    std::vector<uint16_t> answered;
    for (const auto &r : received)
        answered.insert(answered.end(), r.begin(), r.end());
    std::vector<uint16_t> seen = daemon.SeenSequenceNumbers();
    // Counted by the request mix, where one request in four has no derived answer. Each thread
    // starts the cycle at its own index, so a plain three quarters would be wrong for odd counts:
    // with 5 requests thread 0 skips only i=3 and counts 4, while thread 3 skips i=0 and i=4 and
    // counts 3.
    size_t derivedRequests = 0;
    for (size_t t = 0; t < threads; t++)
        for (size_t i = 0; i < requests; i++)
            derivedRequests += (i + t) % 4 != 3;
    EXPECT_EQ(answered.size(), derivedRequests) << "requests with a derived answer";
    // Threads finish in no fixed order, so both lists are sorted first. Duplicates are kept on
    // purpose: 16 x 10,000 requests give 120,000 answers, more than 16 bits can number, so values
    // repeat and must repeat equally often on both sides.
    std::sort(answered.begin(), answered.end());
    std::sort(seen.begin(), seen.end());
    EXPECT_TRUE(answered == seen) << "the sequence numbers answered differ from those the daemon saw";
    printf("stress: %zu threads x %zu requests through %zu contexts, %zu answers checked\n", threads,
           requests, kContexts, answered.size());

    for (HostContext &ctx : contexts)
        EXPECT_EQ(CMDeleteContext(&err, ctx.get(), nullptr, 0), 1u) << ErrorText(err);
}

TEST_F(ThreadStress, JoinsStatusCallsAndExitsOnSeveralHandlesAtOnce)
{
    const size_t threads = std::min<size_t>(Threads(), 8);
    // A round makes many calls, so there are fewer of them: 1000 requests give 50 rounds, and 100
    // requests give 10 rather than 5.
    const size_t rounds = std::max<size_t>(Requests() / 20, 10);
    /* One context per thread: one context's memberships are made and ended from one thread. */
    std::vector<HostContext> contexts(threads);
    VANTIKERR err = {};
    for (HostContext &ctx : contexts)
        ASSERT_EQ(CMInitContext(&err, ctx.get(), nullptr, nullptr, nullptr, 0), 1u) << ErrorText(err);

    Mismatches bad;
    std::vector<std::thread> workers;
    for (size_t t = 0; t < threads; t++) {
        workers.emplace_back([&, t] {
            HostHandle primary, secondary;
            std::string group = GroupOf(t);
            for (size_t r = 0; r < rounds; r++) {
                VANTIKERR e = {};
                // Set anew each round, since the join takes its address. Thread 0 uses members 1
                // and 101, thread 7 uses 8 and 108, so no two threads share a number.
                CMMEMBERNUM member = static_cast<CMMEMBERNUM>(t + 1);
                // A failed join ends this thread, as the later steps need the primary handle; the
                // other failures are noted and the round goes on.
                if (CMGroupJoin(&e, contexts[t].get(), group.data(), &member, nullptr, 0, nullptr, 0,
                                primary.get(), nullptr, 0) != 1) {
                    bad.Add("join failed: " + ErrorText(e));
                    return;
                }
                if (CMGroupRegister(&e, contexts[t].get(), group.data(), member + 100, secondary.get(), nullptr, 0) != 1)
                    bad.Add("register failed: " + ErrorText(e));
                for (int s = 0; s < 3; s++) {
                    // Cleared before each call, so a hash left by the previous answer cannot pass
                    // for this one.
                    CMGROUPMAP map = {};
                    CMGROUPEVENT event = CMGroupGetStatus(&e, primary.get(), &map, 0, nullptr, 0);
                    uint32_t hash;
                    memcpy(&hash, &map.MemberBits[2], 4);
                    if (event != CMGROUPEVENT_NULL || hash != NameHash(group))
                        bad.Add("status call: event " + std::to_string(event) + " " + ErrorText(e));
                }
                Derived derived = {};
                ULONG size = 0;
                // The fields are looked at only if the call succeeded. The key must equal the low
                // 32 bits of this handle's member context, which tells apart memberships that the
                // member number alone would not.
                if (CMGetMemberPrivateInfo(&e, primary.get(), member, &derived, sizeof(derived), &size, nullptr, 0) != 1 ||
                    derived.member != member ||
                    derived.key != static_cast<uint32_t>(reinterpret_cast<uintptr_t>(primary.impl()->memberCtx)))
                    bad.Add("private info of another membership: " + ErrorText(e));
                if (CMGroupDeregister(&e, secondary.get(), nullptr, 0) != 1)
                    bad.Add("deregister failed: " + ErrorText(e));
                if (CMGroupExit(&e, primary.get(), nullptr, 0) != 1)
                    bad.Add("exit failed: " + ErrorText(e));
            }
        });
    }
    for (std::thread &w : workers)
        w.join();
    EXPECT_EQ(bad.Count(), 0u) << bad.First();
    // Checked before the contexts are deleted, because deletion ends memberships too and would
    // hide an exit that left its pipe open.
    EXPECT_EQ(daemon.OpenPipes(), 0u) << "every exit reached the daemon";
    for (HostContext &ctx : contexts)
        EXPECT_EQ(CMDeleteContext(&err, ctx.get(), nullptr, 0), 1u) << ErrorText(err);
}

TEST_F(ThreadStress, ThreadsJoinAndExitThroughOneSharedContext)
{
    const size_t threads = std::min<size_t>(Threads(), 8);
    const size_t rounds = std::max<size_t>(Requests() / 20, 10);
    HostContext shared;
    VANTIKERR err = {};
    ASSERT_EQ(CMInitContext(&err, shared.get(), nullptr, nullptr, nullptr, 0), 1u) << ErrorText(err);

    Mismatches bad;
    std::vector<std::thread> workers;
    for (size_t t = 0; t < threads; t++) {
        workers.emplace_back([&, t] {
            HostHandle primary, secondary;
            std::string group = GroupOf(t);
            for (size_t r = 0; r < rounds; r++) {
                VANTIKERR e = {};
                CMMEMBERNUM member = static_cast<CMMEMBERNUM>(t + 1);
                if (CMGroupJoin(&e, shared.get(), group.data(), &member, nullptr, 0, nullptr, 0, primary.get(),
                                nullptr, 0) != 1) {
                    bad.Add("join failed: " + ErrorText(e));
                    return;
                }
                if (CMGroupRegister(&e, shared.get(), group.data(), member + 100, secondary.get(), nullptr, 0) != 1)
                    bad.Add("register failed: " + ErrorText(e));
                /* Half the rounds end in the other order, so entries leave from both ends and the middle. */
                bool primaryFirst = (r + t) % 2 == 0;
                // In round 0 thread 0 exits its primary first while thread 1 deregisters its
                // secondary first; the next round swaps them. The flag lets just one of the two
                // exit calls run.
                if (primaryFirst && CMGroupExit(&e, primary.get(), nullptr, 0) != 1)
                    bad.Add("exit failed: " + ErrorText(e));
                if (CMGroupDeregister(&e, secondary.get(), nullptr, 0) != 1)
                    bad.Add("deregister failed: " + ErrorText(e));
                if (!primaryFirst && CMGroupExit(&e, primary.get(), nullptr, 0) != 1)
                    bad.Add("exit failed: " + ErrorText(e));
            }
        });
    }
    for (std::thread &w : workers)
        w.join();
    EXPECT_EQ(bad.Count(), 0u) << bad.First();
    // Looks straight into the context's bytes without a lock, which needs all threads joined, and
    // before the deletion, which would end leftover memberships itself.
    LPIMPLCONTEXT ctx = reinterpret_cast<LPIMPLCONTEXT>(shared.bytes);
    EXPECT_TRUE(IsListEmpty(&ctx->grpHdlList)) << "every entry left the list whole";
    EXPECT_EQ(daemon.OpenPipes(), 0u) << "every exit reached the daemon";
    printf("stress: %zu threads x %zu join/register/exit rounds through one context\n", threads, rounds);
    EXPECT_EQ(CMDeleteContext(&err, shared.get(), nullptr, 0), 1u) << ErrorText(err);
}

TEST_F(ThreadStress, ContextsComeAndGoWhileOtherThreadsWork)
{
    HostContext anchor;
    VANTIKERR err = {};
    ASSERT_EQ(CMInitContext(&err, anchor.get(), nullptr, nullptr, nullptr, 0), 1u) << ErrorText(err);

    const size_t workers = std::max<size_t>(Threads() / 2, 2), requests = Requests();
    const size_t churners = 2, cycles = std::max<size_t>(Requests() / 20, 10);
    Mismatches bad;
    std::vector<std::thread> threads;
    for (size_t t = 0; t < workers; t++) {
        threads.emplace_back([&, t] {
            // The sequence numbers are dropped here; wrong answers still reach the collector.
            for (size_t i = 0; i < requests; i++)
                MixedRequest(anchor.get(), t, i, bad);
        });
    }
    for (size_t c = 0; c < churners; c++) {
        threads.emplace_back([&, c] {
            std::string group = "churn-" + std::to_string(c);
            for (size_t i = 0; i < cycles; i++) {
                HostContext ctx;
                HostHandle primary, secondary;
                VANTIKERR e = {};
                if (CMInitContext(&e, ctx.get(), nullptr, nullptr, nullptr, 0) != 1) {
                    bad.Add("init failed: " + ErrorText(e));
                    return;
                }
                CMMEMBERNUM member = static_cast<CMMEMBERNUM>(c + 1);
                // Unlike a failed init, a failed join does not leave the loop: the context must
                // still be deleted before its storage goes out of scope.
                if (CMGroupJoin(&e, ctx.get(), group.data(), &member, nullptr, 0, nullptr, 0, primary.get(), nullptr, 0) != 1)
                    bad.Add("churn join failed: " + ErrorText(e));
                // Both churners can use member 7 because each has a group of its own.
                if (CMGroupRegister(&e, ctx.get(), group.data(), 7, secondary.get(), nullptr, 0) != 1)
                    bad.Add("churn register failed: " + ErrorText(e));
                // Numbered after the workers: with 4 workers the churners are 4 and 5, so no two
                // threads pass the same thread index.
                MixedRequest(ctx.get(), workers + c, i, bad);
                /* Deletion ends both memberships. */
                if (CMDeleteContext(&e, ctx.get(), nullptr, 0) != 1)
                    bad.Add("delete failed: " + ErrorText(e));
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(bad.Count(), 0u) << bad.First();
    // The churners never exit or deregister, so zero shows that deleting their contexts closed the
    // pipes, with the anchor still alive.
    EXPECT_EQ(daemon.OpenPipes(), 0u);
    EXPECT_EQ(CMDeleteContext(&err, anchor.get(), nullptr, 0), 1u) << ErrorText(err);
}

} // namespace
