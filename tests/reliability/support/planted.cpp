/*
 * Takes one join from a fresh context to its refusal and compares the state around it. The plant
 * runs after the context exists, because the pipe path is derived from the context and the handle,
 * and before the baselines are taken, so that the later comparisons cover the join alone.
 */
#include "planted.h"

#include <string.h>

#include "test_util.h"

namespace cmrel {

void ExpectJoinRefusedAtPlantedPath(const std::function<void(const std::string &path)> &plant)
{
    cmtest::FakeDaemon daemon;
    HostContext ctx;
    HostHandle handle;
    VANTIKERR err = {};
    ASSERT_EQ(CMInitContext(&err, ctx.get(), nullptr, nullptr, nullptr, 0), 1u);
    std::string path = EventPipePath(ctx.get(), handle.get());
    // A fatal failure inside plant returns from plant only; this wrapper ends the helper too,
    // before it joins on a path with nothing planted.
    ASSERT_NO_FATAL_FAILURE(plant(path));
    size_t before = daemon.RequestCount();
    std::vector<int> descriptors = cmtest::OpenDescriptors();

    err = cmtest::PatternedErrorRecord();
    CMMEMBERNUM member = 1;
    EXPECT_EQ(CMGroupJoin(&err, ctx.get(), const_cast<char *>("planted"), &member, nullptr, 0, nullptr, 0,
                          handle.get(), nullptr, 0), 0u);
    EXPECT_EQ(err.ErrorCategory, 4u) << ErrorText(err);
    EXPECT_NE(err.OSErrorCode, 0u);
    EXPECT_STREQ(reinterpret_cast<const char *>(err.Location), "CMGroupJoin");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(err.OtherInfo)), "can't establish event pipe(" + path + ")");
    EXPECT_EQ(daemon.RequestCount(), before) << "nothing is sent for a planted path";
    EXPECT_EQ(cmtest::OpenDescriptors(), descriptors) << "no descriptor stays open on the planted file";
    IMPLGRPHANDLE zero = {};
    EXPECT_EQ(memcmp(handle.bytes, &zero, sizeof(zero)), 0);
    EXPECT_EQ(CMDeleteContext(&err, ctx.get(), nullptr, 0), 1u);
}

} // namespace cmrel
