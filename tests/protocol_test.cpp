/* The protocol's vocabulary: pipe names both ways, the size table, names of statuses and events. */
#include <string>

#include <gtest/gtest.h>

#include "cmproto.h"

namespace {

TEST(EventPipePathTest, FormatsWhatParsesBack)
{
    char path[cmproto::kEventPipePathCapacity];
    size_t length = cmproto::FormatEventPipePath(path, 4242, -7, 0xabc0);
    EXPECT_EQ(std::string(path), "/tmp/cmGroupEvent4242_-7_abc0");
    EXPECT_EQ(length, std::string(path).size());
    auto fields = cmproto::ParseEventPipePath(path);
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->pid, "4242");
    EXPECT_EQ(fields->threadId, "-7");
    EXPECT_EQ(fields->handle, "abc0");
}

TEST(EventPipePathTest, RefusesPathsOffThePattern)
{
    for (const char *path : {"/tmp/cmGroupEvent1_2_", "/tmp/cmGroupEvent1_2_ABC", "/tmp/cmGroupEvent1_2_x",
                             "/tmp/cmGroupEvent1_2_12345678901234567", "/tmp/other1_2_ab",
                             "/tmp/cmGroupEvent1_2_ab/../x", ""})
        EXPECT_FALSE(cmproto::ParseEventPipePath(path)) << path;
}

TEST(MessageShapeTest, SizesOfTheWire)
{
    EXPECT_EQ(cmproto::RequestSize(CMMSGTYPE_IDINFO), 23u);
    EXPECT_EQ(cmproto::ResponseCapacity(CMMSGTYPE_IDINFO), 23u + 264);
    EXPECT_EQ(cmproto::RequestSize(CMMSGTYPE_GROUPINFO), 23u + 144);
    EXPECT_EQ(cmproto::RequestSize(CMMSGTYPE_GROUPJOIN), 23u + 156 + 23);
    EXPECT_FALSE(cmproto::ShapeOf(CMMSGTYPE_GROUPJOIN)->requestSizeExact);
    EXPECT_EQ(cmproto::RequestSize(CMMSGTYPE_PRIVATEINFO), 23u + 140 + 23);
    EXPECT_EQ(cmproto::RequestSize(CMMSGTYPE_PUBLICINFO), 23u + 140);
    EXPECT_EQ(cmproto::ResponseCapacity(CMMSGTYPE_PUBLICINFO), 8119u);
    EXPECT_EQ(cmproto::kMaxMemberData, 8119u - 23 - 140);
    EXPECT_EQ(cmproto::ShapeOf(4), nullptr);
    EXPECT_EQ(cmproto::ShapeOf(12), nullptr);
    EXPECT_EQ(cmproto::JoinRequestSize(cmproto::JoinPayloadSize(30, 5, 7)), 23u + 156 + 30 + 12 + 23);
    EXPECT_EQ(cmproto::JoinPayloadSize(30, 0xffffffffu, 0xffffffffu), 156u + 30 + 2 * uint64_t{0xffffffffu});
}

TEST(NamesTest, StatusesAndEvents)
{
    EXPECT_STREQ(cmproto::StatusText(cmproto::kStatusJoinRefused), "member number not granted");
    EXPECT_STREQ(cmproto::StatusText(-99), "failed");
    EXPECT_STREQ(cmproto::EventName(CMGROUPEVENT_ABORT), "ABORT");
    EXPECT_EQ(cmproto::EventName(3), nullptr);
    EXPECT_EQ(cmproto::EventLabel(CMGROUPEVENT_RESUME), "RESUME");
    EXPECT_EQ(cmproto::EventLabel(3), "EVENT3");
    EXPECT_EQ(cmproto::EventOfName("suspend"), std::optional<ULONG>(CMGROUPEVENT_SUSPEND));
    EXPECT_EQ(cmproto::EventOfName("SUSPENDED"), std::nullopt);
}

TEST(MapTest, BitsInAndOutOfRange)
{
    CMGROUPMAP map = {};
    cmproto::AddMember(map, 0);
    cmproto::AddMember(map, 63);
    cmproto::AddMember(map, 64); /* beyond the map: ignored */
    EXPECT_TRUE(cmproto::HasMember(map, 63));
    EXPECT_FALSE(cmproto::HasMember(map, 64));
    EXPECT_EQ(cmproto::MemberCount(map), 2u);
    EXPECT_EQ(map.MemberBits[7], 0x80);
}

} // namespace
