/*
 * Findings of the fuzz targets, kept as plain tests so that every build
 * checks them (the sanitizer build with UndefinedBehaviorSanitizer).
 *
 * response_fuzzer: a host that asks with an empty buffer may pass a null
 * pointer with size 0; the library then copies nothing, and must not hand
 * the null pointer to memcpy (undefined behaviour even for 0 bytes).
 */
#include <gtest/gtest.h>

#include <string.h>

#include "fake_daemon.h"
#include "stress_util.h"

using namespace cmrel;
using namespace cmtest;

namespace {

class FuzzFindings : public testing::Test {
protected:
    void SetUp() override
    {
        VANTIKERR err = {};
        ASSERT_EQ(CMInitContext(&err, ctx_.get(), nullptr, nullptr, nullptr, 0), 1u);
    }
    void TearDown() override
    {
        VANTIKERR err = {};
        EXPECT_EQ(CMDeleteContext(&err, ctx_.get(), nullptr, 0), 1u);
    }

    FakeDaemon daemon_;
    HostContext ctx_;
};

TEST_F(FuzzFindings, NodeNameIntoANullEmptyBuffer)
{
    VANTIKERR err = {};
    ULONG size = 99;
    EXPECT_EQ(CMGetNodeName(&err, ctx_.get(), 1, nullptr, 0, &size, nullptr, 0), 1u) << ErrorText(err);
    EXPECT_EQ(size, 0u);
}

TEST_F(FuzzFindings, MemberDataIntoANullEmptyBuffer)
{
    Bytes payload(GROUPMEMBERINFO_FIXED_SIZE + 4, 0);
    ULONG dataSize = 4;
    memcpy(payload.data() + offsetof(GROUPMEMBERINFO, dataSize), &dataSize, sizeof(dataSize));
    daemon_.Script(CMMSGTYPE_PUBLICINFO, Action::Reply(MakeResponse(CMMSGTYPE_PUBLICINFO, 0, payload)));
    VANTIKERR err = {};
    ULONG size = 99;
    EXPECT_EQ(CMGetMemberPublicInfo(&err, ctx_.get(), const_cast<char *>("g"), 0, nullptr, 0, &size, nullptr, 0), 1u)
        << ErrorText(err);
    EXPECT_EQ(size, 0u);
}

} // namespace
