/*
 * The group table's rebuild of a group from what every node says of its own
 * members: one RECONFIG for the whole change, kept members keep their
 * tokens, a local member left out (its number won by another node) is told
 * ABORT, and numbers out of range or given twice are ignored.
 */
#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "groups.h"

namespace cmd {
namespace {

constexpr ULONG kMaxMembers = 64;
constexpr ClientId kLocalOwner = 7;
const ClientId kRemoteOwner = RemoteOwner(1, 9); /* a client of another node's daemon */


/* A primary member's pipe that the test reads back. */
class Pipe {
public:
    Pipe()
    {
        EXPECT_EQ(pipe2(fds_, O_NONBLOCK | O_CLOEXEC), 0);
    }
    ~Pipe()
    {
        close(fds_[0]);
    }
    EventPipe WriteEnd() const { return EventPipe(fds_[1], "test"); }
    std::vector<GROUPEVENT> Records() const
    {
        std::vector<GROUPEVENT> records;
        GROUPEVENT record;
        while (read(fds_[0], &record, sizeof(record)) == sizeof(record))
            records.push_back(record);
        return records;
    }

private:
    int fds_[2] = {-1, -1};
};

Membership Remote(ULONG number, ClientId owner = kRemoteOwner)
{
    Membership member;
    member.number = number;
    member.owner = owner;
    member.publicData = {static_cast<UCHAR>(number)};
    return member;
}

std::vector<Membership> Remotes(std::initializer_list<ULONG> numbers)
{
    std::vector<Membership> members;
    for (ULONG number : numbers)
        members.push_back(Remote(number));
    return members;
}

/* The fixture's local member 0 as it stays, and the remote members given. */
std::vector<Membership> WithLocal(std::vector<Membership> remotes)
{
    Membership local;
    local.owner = kLocalOwner;
    local.number = 0;
    remotes.insert(remotes.begin(), std::move(local));
    return remotes;
}

std::vector<ULONG> Numbers(const GroupTable &table)
{
    std::vector<ULONG> numbers;
    table.ForEachMember([&](const std::string &, const Membership &member) {
        numbers.push_back(member.number);
    });
    return numbers;
}

struct Fixture {
    Fixture()
    {
        Membership local;
        local.owner = kLocalOwner;
        local.pipe = pipe.WriteEnd();
        grant = table.Admit("g", 0, std::move(local));
        table.Admit("g", 1, Remote(1));
        table.Admit("g", 2, Remote(2));
        pipe.Records(); /* the joins' own events */
    }
    GroupTable table{kMaxMembers, 0, std::chrono::milliseconds(0)};
    Pipe pipe;
    Grant grant;
};

TEST(GroupRebuildTest, ReplacesTheRemoteMembersInOneReconfigAndKeepsTheTokensOfThoseThatStay)
{
    Fixture f;
    const ULONG remoteToken = f.table.Find("g", 1)->token;
    f.table.Rebuild("g", WithLocal(Remotes({1, 3, 5})));

    EXPECT_EQ(Numbers(f.table), (std::vector<ULONG>{0, 1, 3, 5}));
    ASSERT_NE(f.table.Find("g", 1), nullptr);
    EXPECT_EQ(f.table.Find("g", 1)->token, remoteToken);
    EXPECT_NE(f.table.FindOwn(kLocalOwner, 0, f.grant.token).membership, nullptr);
    std::vector<GROUPEVENT> records = f.pipe.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].event, CMGROUPEVENT_RECONFIG);
    EXPECT_EQ(MemberList(records[0].memberMap), "0 1 3 5");
}

TEST(GroupRebuildTest, TheSameMembersAgainChangeNothingAndWriteNoEvent)
{
    Fixture f;
    f.table.Rebuild("g", WithLocal(Remotes({2, 1})));
    EXPECT_EQ(Numbers(f.table), (std::vector<ULONG>{0, 1, 2}));
    EXPECT_TRUE(f.pipe.Records().empty());
}

TEST(GroupRebuildTest, ALocalMemberWhoseNumberAnotherNodeWinsIsToldAbortAndIsOut)
{
    Fixture f;
    f.table.Rebuild("g", Remotes({0, 1}));

    ASSERT_NE(f.table.Find("g", 0), nullptr);
    EXPECT_EQ(f.table.Find("g", 0)->owner, kRemoteOwner);
    EXPECT_EQ(f.table.FindOwn(kLocalOwner, 0, f.grant.token).membership, nullptr);
    std::vector<GROUPEVENT> records = f.pipe.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].event, CMGROUPEVENT_ABORT);
    EXPECT_EQ(records[0].memberCtx, f.grant.token);
    /* Out of the group, its exit still ends it, as after any ABORT. */
    EXPECT_EQ(f.table.End(kLocalOwner, 0, f.grant.token), 0);
}

TEST(GroupRebuildTest, NumbersOutOfRangeOrGivenTwiceAreIgnored)
{
    Fixture f;
    std::vector<Membership> incoming = Remotes({kMaxMembers, 4, 4, 0xFFFFFFFFu});
    incoming[2].owner = kRemoteOwner + 1;
    f.table.Rebuild("g", WithLocal(std::move(incoming)));
    EXPECT_EQ(Numbers(f.table), (std::vector<ULONG>{0, 4}));
    ASSERT_NE(f.table.Find("g", 4), nullptr);
    EXPECT_EQ(f.table.Find("g", 4)->owner, kRemoteOwner);
}

TEST(GroupRebuildTest, AGroupIsMadeFromNothingAndGoesWhenNobodyIsLeft)
{
    GroupTable table{kMaxMembers, 0, std::chrono::milliseconds(0)};
    table.Rebuild("new", Remotes({3}));
    EXPECT_EQ(table.Snapshot("new").memberCount, 1u);
    EXPECT_NE(table.Snapshot("new").id, 0u);
    table.Rebuild("new", {});
    EXPECT_EQ(table.groupCount(), 0u);
    /* Nothing valid comes in: no empty group is left behind. */
    table.Rebuild("bad", Remotes({kMaxMembers}));
    EXPECT_EQ(table.groupCount(), 0u);
}

} // namespace
} // namespace cmd
