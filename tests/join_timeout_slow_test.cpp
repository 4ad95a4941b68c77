/*
 * The join's wait for its first reconfiguration against a daemon that never
 * writes an event: 181 status calls of 1000 ms, about three minutes, then
 * the time-out report. The membership the daemon accepted stays joined.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>

#include "fake_daemon.h"
#include "test_util.h"
#include "vezor.h"

using namespace cmtest;
using namespace std::chrono_literals;

namespace {

constexpr char kGroup[] = "grp-t";

TEST(JoinTimeoutTest, SilentDaemonFailsTheJoinAfter181StatusCalls)
{
    FakeDaemon daemon;
    daemon.SetFirstEvent(std::nullopt);
    daemon.SetGrantedMember(6);
    VANTIKERR error = PatternedErrorRecord();
    /* The line goes to the joining context's Trace, not to the oldest context's. */
    IMPLCONTEXT oldest, joining;
    CMCALLBACKS first = TraceCallbacks(0), second = TraceCallbacks(1);
    int firstValue = 0, secondValue = 0;
    ASSERT_EQ(1u, CMInitContext(&error, &oldest, &first, &firstValue, nullptr, 0));
    ASSERT_EQ(1u, CMInitContext(&error, &joining, &second, &secondValue, nullptr, 0));
    IMPLGRPHANDLE handle;
    CMMEMBERNUM member = 2;
    ClearTraceLines();
    auto start = Clock::now();

    EXPECT_EQ(0u, CMGroupJoin(&error, &joining, const_cast<char *>(kGroup), &member, nullptr, 0, nullptr, 0, &handle,
                              nullptr, 0));

    EXPECT_GE(Clock::now() - start, 180s);
    EXPECT_EQ(181u, daemon.RequestsOfType(CMMSGTYPE_GROUPINFO).size());
    EXPECT_TRUE(ErrorIs(error, 12, 0, "CMGroupJoin", "10", "Linux: Timeout for reconfiguration event"));
    auto lines = TraceLines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(1, lines[0].table);
    EXPECT_EQ(&secondValue, lines[0].context);
    EXPECT_EQ("Linux: Timeout for reconfiguration event", lines[0].text);
    EXPECT_EQ(6u, member) << "the granted number is written before the wait";
    EXPECT_EQ(&joining, handle.ctx);
    EXPECT_EQ(&handle.listEntry, joining.grpHdlList.Flink) << "the handle stays on its context's list";
    EXPECT_GT(handle.eventPipe, 0);

    ASSERT_EQ(1u, CMDeleteContext(&error, &joining, nullptr, 0)) << error.OtherInfo;
    auto exits = daemon.RequestsOfType(CMMSGTYPE_GROUPEXIT);
    ASSERT_EQ(1u, exits.size()) << "deletion exits the membership as a primary member";
    EXPECT_EQ(6u, exits[0].Payload<GROUPEXIT>().memberNo);
    EXPECT_TRUE(daemon.RequestsOfType(CMMSGTYPE_GROUPDEREGISTER).empty());
    EXPECT_EQ(1u, CMDeleteContext(&error, &oldest, nullptr, 0)) << error.OtherInfo;
}

} // namespace
