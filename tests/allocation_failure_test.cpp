/*
 * The library's allocations failing one at a time: each failure is reported
 * as out of memory with the allocator's errno, sends nothing, and leaves the
 * handle as a failed join leaves it, with no descriptor on the event pipe.
 * calloc and strdup are replaced in this executable for it, which the
 * sanitizers' own allocators do not allow: there the cases skip themselves.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <inttypes.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "fake_daemon.h"
#include "test_util.h"
#include "vezor.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CM_ALLOCATOR_REPLACEABLE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CM_ALLOCATOR_REPLACEABLE 0
#endif
#endif
#ifndef CM_ALLOCATOR_REPLACEABLE
#define CM_ALLOCATOR_REPLACEABLE 1
#endif

/*
 * The allocation of this thread that fails: 1 for the next calloc or
 * strdup, 2 for the one after, 0 for none. Only the thread that calls the
 * library counts, so the fake daemon's thread allocates as it likes.
 */
namespace {
thread_local int failingAllocation = 0;
} // namespace

#if CM_ALLOCATOR_REPLACEABLE
namespace {

bool ThisAllocationFails()
{
    if (failingAllocation == 0 || --failingAllocation != 0)
        return false;
    errno = ENOMEM;
    return true;
}

} // namespace

extern "C" void *__libc_calloc(size_t count, size_t size);
extern "C" void *__libc_malloc(size_t size);

extern "C" void *calloc(size_t count, size_t size) noexcept
{
    return ThisAllocationFails() ? nullptr : __libc_calloc(count, size);
}

extern "C" char *strdup(const char *text) noexcept
{
    if (ThisAllocationFails())
        return nullptr;
    size_t size = strlen(text) + 1;
    char *copy = static_cast<char *>(__libc_malloc(size));
    if (copy != nullptr)
        memcpy(copy, text, size);
    return copy;
}
#endif

using namespace cmtest;

namespace {

constexpr char kGroup[] = "grp-m";

bool AllZero(const void *memory, size_t size)
{
    const auto *p = static_cast<const uint8_t *>(memory);
    return std::all_of(p, p + size, [](uint8_t b) { return b == 0; });
}

bool Exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

class AllocationFailureTest : public ::testing::Test {
protected:
    FakeDaemon daemon;
    IMPLCONTEXT context;
    IMPLGRPHANDLE handle;
    VANTIKERR error = PatternedErrorRecord();

    void SetUp() override
    {
        if (!CM_ALLOCATOR_REPLACEABLE)
            GTEST_SKIP() << "the sanitizer's allocator cannot be replaced";
        memset(static_cast<void *>(&handle), 0x5A, sizeof(handle));
        ASSERT_EQ(1u, CMInitContext(&error, &context, nullptr, nullptr, nullptr, 0));
    }

    void TearDown() override
    {
        failingAllocation = 0;
        if (CheckCtxIsValid(&context) != nullptr) {
            EXPECT_EQ(1u, CMDeleteContext(&error, &context, nullptr, 0)) << error.OtherInfo;
        }
    }

    std::string PipePath() const
    {
        char path[256];
        snprintf(path, sizeof(path), "/tmp/cmGroupEvent%d_%d_%" PRIxPTR, static_cast<int>(getpid()),
                 static_cast<int>(context.threadId), reinterpret_cast<uintptr_t>(&handle));
        return path;
    }
};

struct JoinAllocation {
    const char *name;
    int failing;         /* which of the join's allocations fails */
    const char *message; /* the record's OtherInfo */
    bool pipeMade;       /* whether the pipe's file was made before it */
};
void PrintTo(const JoinAllocation &c, std::ostream *os) { *os << c.name; }

class JoinAllocationTest : public AllocationFailureTest,
                           public ::testing::WithParamInterface<JoinAllocation> {};

TEST_P(JoinAllocationTest, FailsAsOutOfMemoryAndGivesBackWhatTheHandleHeld)
{
    CMMEMBERNUM member = 3;
    const int openBefore = OpenDescriptorCount();

    failingAllocation = GetParam().failing;
    CMSTATUS joined = CMGroupJoin(&error, &context, const_cast<char *>(kGroup), &member, nullptr, 0,
                                  nullptr, 0, &handle, nullptr, 0);
    failingAllocation = 0;

    EXPECT_EQ(0u, joined);
    EXPECT_TRUE(ErrorIs(error, CMERROR_NOMEMORY, ENOMEM, "", "CMGroupJoin", GetParam().message));
    EXPECT_TRUE(daemon.RequestsOfType(CMMSGTYPE_GROUPJOIN).empty());
    EXPECT_EQ(3u, member);
    EXPECT_TRUE(AllZero(&handle, sizeof(handle)));
    EXPECT_TRUE(IsListEmpty(&context.grpHdlList));
    EXPECT_EQ(GetParam().pipeMade, Exists(PipePath()));
    EXPECT_EQ(0, DescriptorsOn(PipePath()));
    EXPECT_EQ(openBefore, OpenDescriptorCount());
}

INSTANTIATE_TEST_SUITE_P(
    Allocations, JoinAllocationTest,
    ::testing::Values(JoinAllocation{"EventBuffer", 1, "calloc failed - 12", false},
                      JoinAllocation{"GroupName", 2, "Internal DLL calloc failure", false},
                      JoinAllocation{"RequestBlock", 3, "Internal DLL calloc failure", true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(AllocationFailureTest, MemberDataQueryFailsAsOutOfMemoryBeforeItAsks)
{
    char data[16];
    ULONG size = 77;

    failingAllocation = 1;
    CMSTATUS read = CMGetMemberPublicInfo(&error, &context, const_cast<char *>(kGroup), 0, data,
                                          sizeof(data), &size, nullptr, 0);
    failingAllocation = 0;

    EXPECT_EQ(0u, read);
    /* The location field holds 12 characters. */
    EXPECT_TRUE(ErrorIs(error, CMERROR_NOMEMORY, ENOMEM, "", "CMGetMemberP", "calloc failed"));
    EXPECT_TRUE(daemon.RequestsOfType(CMMSGTYPE_PUBLICINFO).empty());
    EXPECT_EQ(77u, size);
}

} // namespace
