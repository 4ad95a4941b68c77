/*
 * The group table's rebuild of a group from what every node says of its own
 * members: one RECONFIG for the whole change, kept members keep their
 * tokens, a local member left out (its number won by another node) is told
 * ABORT, and numbers out of range or given twice are ignored.
 *
 * And a primary member whose pipe is full: its events are held, the latest of
 * each kind in the order those were made, and written when the pipe drains
 * (the loop's watcher says so) or before its next event; its membership's end
 * drops them with the watch.
 *
 * And the table's indexes by token and by owner: a membership is found and
 * ended by its token wherever it is, in a group or kept after an ABORT,
 * never once it has ended, and a client's goodbye ends all of its own.
 */
#include <fcntl.h>
#include <stdint.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "groups.h"
#include "status.h"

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

/* Each membership the table holds, in a group, is found by its own token and by nothing else. */
void ExpectEachFoundByItsToken(const GroupTable &table)
{
    std::set<ULONG> tokens;
    table.ForEachMember([&](const std::string &groupName, const Membership &member) {
        EXPECT_TRUE(tokens.insert(member.token).second) << "token " << member.token << " twice";
        OwnMembership own = table.FindOwn(member.owner, member.number, member.token);
        ASSERT_EQ(own.membership, &member);
        EXPECT_EQ(*own.groupName, groupName);
    });
}

Membership Primary(ClientId owner, const Pipe &pipe)
{
    Membership member;
    member.owner = owner;
    member.pipe = pipe.WriteEnd();
    return member;
}

TEST(GroupIndexTest, AnEndedMembershipsTokenEndsAndFindsNothingMoreEvenWithItsNumberTakenAgain)
{
    GroupTable table{kMaxMembers, 0, std::chrono::milliseconds(0)};
    Grant first = table.Admit("x", 0, Remote(0, kLocalOwner));
    EXPECT_EQ(table.End(kLocalOwner, 0, first.token), 0);
    EXPECT_EQ(table.groupCount(), 0u);
    EXPECT_EQ(table.End(kLocalOwner, 0, first.token), kStatusNoSuchMembership);

    Grant again = table.Admit("x", 0, Remote(0, kLocalOwner));
    ASSERT_NE(again.token, first.token);
    EXPECT_EQ(table.FindOwn(kLocalOwner, 0, first.token).membership, nullptr);
    EXPECT_EQ(table.End(kLocalOwner, 0, first.token), kStatusNoSuchMembership);
    EXPECT_EQ(table.membershipCountOf(kLocalOwner), 1u);
    /* Another's token, or its own with another number, ends nothing either. */
    EXPECT_EQ(table.End(kLocalOwner + 1, 0, again.token), kStatusNoSuchMembership);
    EXPECT_EQ(table.End(kLocalOwner, 1, again.token), kStatusNoSuchMembership);
    EXPECT_EQ(table.End(kLocalOwner, 0, again.token), 0);
    EXPECT_EQ(table.membershipCountOf(kLocalOwner), 0u);
    EXPECT_EQ(table.membershipCount(), 0u);
}

TEST(GroupIndexTest, AMembershipKeptAfterAnAbortIsEndedByItsOwnersExitOnce)
{
    /* Kept by each way there is: ABORT to all, a farewell, a rebuild that gives its number away. */
    Pipe pipes[4];
    GroupTable table{kMaxMembers, 0, std::chrono::milliseconds(0)};
    Grant all = table.Admit("a", 0, Primary(kLocalOwner, pipes[0]));
    Grant other = table.Admit("b", 0, Primary(kLocalOwner + 1, pipes[1]));
    table.AbortAll([](ClientId) { return true; });
    Grant told = table.Admit("c", 0, Primary(kLocalOwner, pipes[2]));
    table.EndMember("c", 0, kLocalOwner, CMGROUPEVENT_ABORT);
    Grant lost = table.Admit("d", 0, Primary(kLocalOwner, pipes[3]));
    table.Rebuild("d", Remotes({0}));

    EXPECT_EQ(table.membershipCountOf(kLocalOwner), 3u);
    /* Kept memberships still hold their pipes open: the descriptor count has them. */
    EXPECT_EQ(table.pipeCount(), 4u);
    EXPECT_EQ(table.pipeCountOf(kLocalOwner), 3u);
    for (const Grant &kept : {all, told, lost}) {
        EXPECT_EQ(table.FindOwn(kLocalOwner, 0, kept.token).membership, nullptr);
        EXPECT_EQ(table.End(kLocalOwner + 1, 0, kept.token), kStatusNoSuchMembership);
        EXPECT_EQ(table.End(kLocalOwner, 1, kept.token), kStatusNoSuchMembership);
        EXPECT_EQ(table.End(kLocalOwner, 0, kept.token), 0);
        EXPECT_EQ(table.End(kLocalOwner, 0, kept.token), kStatusNoSuchMembership);
    }
    EXPECT_EQ(table.membershipCountOf(kLocalOwner), 0u);
    EXPECT_EQ(table.pipeCountOf(kLocalOwner), 0u);
    EXPECT_EQ(table.membershipCountOf(kLocalOwner + 1), 1u);
    EXPECT_EQ(table.End(kLocalOwner + 1, 0, other.token), 0);
    EXPECT_EQ(table.membershipCountOf(kLocalOwner + 1), 0u);
    EXPECT_EQ(table.pipeCount(), 0u);
}

TEST(GroupIndexTest, AGoodbyeEndsTheClientsMembershipsInEveryGroupAndThoseKeptAfterAnAbort)
{
    constexpr ClientId kLeaving = kLocalOwner, kStaying = kLocalOwner + 1;
    GroupTable table{kMaxMembers, 0, std::chrono::milliseconds(0)};
    Pipe kept, staying;
    table.Admit("kept", 0, Primary(kLeaving, kept));
    table.EndMember("kept", 0, kLeaving, CMGROUPEVENT_ABORT);
    Grant stays = table.Admit("shared", 0, Primary(kStaying, staying));
    for (int g = 0; g < 300; g++)
        table.Admit("own" + std::to_string(g), kAnyMemberNumber, Remote(0, kLeaving));
    table.Admit("shared", kAnyMemberNumber, Remote(0, kLeaving));
    table.Admit("shared", kAnyMemberNumber, Remote(0, kLeaving));
    staying.Records();
    ASSERT_EQ(table.membershipCountOf(kLeaving), 303u);
    EXPECT_EQ(table.pipeCountOf(kLeaving), 1u); /* the kept one; the others are secondary */

    table.EndAllOf(kLeaving);
    EXPECT_EQ(table.membershipCountOf(kLeaving), 0u);
    EXPECT_EQ(table.pipeCount(), 1u);
    EXPECT_EQ(table.membershipCount(), 1u);
    EXPECT_EQ(table.GroupNames(), (std::vector<std::string>{"shared"}));
    EXPECT_NE(table.FindOwn(kStaying, 0, stays.token).membership, nullptr);
    /* One RECONFIG for the shared group, however many of its members went. */
    std::vector<GROUPEVENT> records = staying.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].event, CMGROUPEVENT_RECONFIG);
    EXPECT_EQ(MemberList(records[0].memberMap), "0");
    /* Nothing of the client's is left to meet its next join. */
    table.Admit("own0", 0, Remote(0, kLeaving));
    EXPECT_EQ(table.membershipCountOf(kLeaving), 1u);
    ExpectEachFoundByItsToken(table);
}

TEST(GroupIndexTest, ARebuildsMembersAreFoundByTheirTokensAndThoseItDropsAreNot)
{
    Fixture f;
    f.table.Admit("other", kAnyMemberNumber, Remote(0));
    const ULONG dropped = f.table.Find("g", 2)->token;
    f.table.Rebuild("g", WithLocal(Remotes({1, 3, 4, 5})));
    ExpectEachFoundByItsToken(f.table);
    EXPECT_EQ(f.table.FindOwn(kRemoteOwner, 2, dropped).membership, nullptr);
    EXPECT_EQ(f.table.End(kRemoteOwner, 2, dropped), kStatusNoSuchMembership);
    EXPECT_EQ(f.table.membershipCountOf(kRemoteOwner), 5u); /* 1, 3, 4, 5 in g and 0 in other */

    /* The group remade from nothing: its members are indexed as any joined. */
    f.table.Rebuild("g", {});
    f.table.Rebuild("g", Remotes({6, 7}));
    ExpectEachFoundByItsToken(f.table);
    EXPECT_EQ(f.table.membershipCountOf(kRemoteOwner), 3u);
    EXPECT_EQ(f.table.membershipCountOf(kLocalOwner), 1u); /* its member 0, out since the empty rebuild */
    f.table.EndAllOf(kRemoteOwner);
    EXPECT_EQ(f.table.membershipCount(), 0u);
}

/* The loop's side, played by the test: Fire() is the pipe becoming writable. */
class FakeWatcher final : public DrainWatcher {
public:
    std::unique_ptr<DrainWatch> OnceWritable(int, std::function<void()> writable) override
    {
        int id = next_++;
        live_.emplace(id, std::move(writable));
        return std::make_unique<Watch>(*this, id);
    }
    /* Each live watch's call once; a call may end its watch and start another. */
    void Fire()
    {
        std::map<int, std::function<void()>> now = live_;
        for (auto &[id, writable] : now)
            if (live_.count(id) != 0)
                writable();
    }
    size_t liveCount() const { return live_.size(); }

private:
    struct Watch final : DrainWatch {
        Watch(FakeWatcher &owner, int id) : owner_(owner), id_(id) {}
        ~Watch() override { owner_.live_.erase(id_); }
        FakeWatcher &owner_;
        int id_;
    };
    std::map<int, std::function<void()>> live_;
    int next_ = 0;
};

constexpr ULONG kFiller = 0xEEEE; /* records the test itself put in the pipe */

/* Local member 0, primary, with a pipe of one page the test fills; others come and go without pipes. */
struct FullPipeFixture {
    FullPipeFixture()
    {
        EXPECT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
        EXPECT_EQ(fcntl(fds[1], F_SETPIPE_SZ, 4096), 4096);
        table.SetDrainWatcher(&watcher);
        Membership local;
        local.owner = kLocalOwner;
        local.pipe = EventPipe(fds[1], "test");
        grant = table.Admit("g", 0, std::move(local));
        Read();
        Fill();
    }
    ~FullPipeFixture() { close(fds[0]); }

    /* Filler records until the pipe takes no more, or `count` of them. */
    void Fill(size_t count = SIZE_MAX) const
    {
        GROUPEVENT filler = {};
        filler.event = kFiller;
        for (size_t i = 0; i < count && write(fds[1], &filler, sizeof(filler)) == sizeof(filler); i++)
            continue;
    }
    /* Every record in the pipe but the filler. */
    std::vector<GROUPEVENT> Read() const
    {
        std::vector<GROUPEVENT> records;
        GROUPEVENT record;
        while (read(fds[0], &record, sizeof(record)) == sizeof(record))
            if (record.event != kFiller)
                records.push_back(record);
        return records;
    }
    ULONG Join() { return table.Admit("g", kAnyMemberNumber, Remote(0, kLocalOwner + 1)).number; }
    void Exit(ULONG number) { table.EndMember("g", number, kLocalOwner + 1); }

    int fds[2] = {-1, -1};
    FakeWatcher watcher;
    GroupTable table{kMaxMembers, 0, std::chrono::milliseconds(0)};
    Grant grant;
};

std::vector<ULONG> EventsOf(const std::vector<GROUPEVENT> &records)
{
    std::vector<ULONG> events;
    for (const GROUPEVENT &record : records)
        events.push_back(record.event);
    return events;
}

TEST(FullPipeTest, TheLatestOfEachKindIsHeldInOrderAndWrittenWhenThePipeDrains)
{
    FullPipeFixture f;
    ULONG first = f.Join();                      /* RECONFIG 0 1 */
    f.table.Announce("g", CMGROUPEVENT_SUSPEND); /* after a map: the map stays before it */
    EXPECT_TRUE(f.Read().empty()) << "nothing is written to a full pipe";
    f.watcher.Fire();
    std::vector<GROUPEVENT> records = f.Read();
    EXPECT_EQ(EventsOf(records), (std::vector<ULONG>{CMGROUPEVENT_RECONFIG, CMGROUPEVENT_SUSPEND}));
    EXPECT_EQ(f.watcher.liveCount(), 0u) << "a drained pipe is watched no more";

    /* Filled again: R S R RESUME S R makes RESUME S R, each the latest of its kind. */
    f.Fill();
    ULONG second = f.Join();
    f.table.Announce("g", CMGROUPEVENT_SUSPEND);
    f.Exit(first);
    f.table.Announce("g", CMGROUPEVENT_RESUME);
    f.table.Announce("g", CMGROUPEVENT_SUSPEND);
    f.Exit(second);
    EXPECT_TRUE(f.Read().empty());
    f.watcher.Fire();
    records = f.Read();
    EXPECT_EQ(EventsOf(records), (std::vector<ULONG>{CMGROUPEVENT_RESUME, CMGROUPEVENT_SUSPEND,
                                                     CMGROUPEVENT_RECONFIG}));
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(MemberList(records.back().memberMap), "0") << "the last record is the current map";
    EXPECT_EQ(records.back().memberCtx, f.grant.token);
}

TEST(FullPipeTest, APipeThatDrainsOnlyInPartIsWatchedAgainUntilEveryHeldRecordIsIn)
{
    FullPipeFixture f;
    f.Join();
    f.table.Announce("g", CMGROUPEVENT_SUSPEND);
    f.table.Announce("g", CMGROUPEVENT_ABORT);
    /* Room for one record only (56 bytes left of the page): the RECONFIG goes in, the rest waits. */
    f.Read();
    f.Fill(101);
    f.watcher.Fire();
    EXPECT_EQ(f.watcher.liveCount(), 1u);
    EXPECT_EQ(EventsOf(f.Read()), (std::vector<ULONG>{CMGROUPEVENT_RECONFIG}));
    f.watcher.Fire();
    EXPECT_EQ(EventsOf(f.Read()), (std::vector<ULONG>{CMGROUPEVENT_SUSPEND, CMGROUPEVENT_ABORT}));
    EXPECT_EQ(f.watcher.liveCount(), 0u);
}

TEST(FullPipeTest, WithoutAWatcherHeldRecordsGoFirstAtTheNextEvent)
{
    FullPipeFixture f;
    f.table.SetDrainWatcher(nullptr);
    f.table.Announce("g", CMGROUPEVENT_SUSPEND);
    ULONG other = f.Join();
    f.Read();
    EXPECT_TRUE(f.Read().empty()) << "nothing comes by itself";
    f.Exit(other);
    EXPECT_EQ(EventsOf(f.Read()), (std::vector<ULONG>{CMGROUPEVENT_SUSPEND, CMGROUPEVENT_RECONFIG,
                                                     CMGROUPEVENT_RECONFIG}));
}

TEST(FullPipeTest, AnAbortToAMemberOutOfItsGroupIsHeldUntilItsPipeDrains)
{
    FullPipeFixture f;
    f.table.Rebuild("g", Remotes({0})); /* another node wins member 0 */
    EXPECT_EQ(f.table.heldEventCount(), 1u) << "what a stop would wait for";
    f.Read();
    f.watcher.Fire();
    EXPECT_EQ(f.table.heldEventCount(), 0u);
    std::vector<GROUPEVENT> records = f.Read();
    ASSERT_EQ(EventsOf(records), (std::vector<ULONG>{CMGROUPEVENT_ABORT}));
    EXPECT_EQ(records[0].memberCtx, f.grant.token);
}

TEST(FullPipeTest, AnEndedMembershipDropsItsHeldRecordsAndItsWatch)
{
    FullPipeFixture f;
    f.Join();
    EXPECT_EQ(f.watcher.liveCount(), 1u);
    EXPECT_EQ(f.table.End(kLocalOwner, 0, f.grant.token), 0);
    EXPECT_EQ(f.watcher.liveCount(), 0u);
    f.Read();
    EXPECT_TRUE(f.Read().empty());
}

} // namespace
} // namespace cmd
