/*
 * The daemons' agreement on the groups, a whole cluster of it in one process
 * (support/sync_cluster.h): first the interleavings corosync produces only
 * rarely, each as a short script, then random interleavings of deliveries,
 * requests, timers, partitions, held-up and restarted daemons from many
 * seeds, after which every daemon must hold the same groups and nothing a
 * daemon holds may be lost.
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cluster_model.h"
#include "introspection.h"
#include "status.h"
#include "sync_cluster.h"

namespace cmd::test {
namespace {

using State = GroupSync::State;

std::string Lines(const std::vector<std::string> &faults)
{
    std::string text;
    for (const std::string &fault : faults)
        text += "  " + fault + "\n";
    return text;
}

/* Joins, lets everything settle, and expects the grant. */
Grant Joined(SyncCluster &cluster, ULONG node, ClientId client, const std::string &group,
             ULONG asked = kAnyMemberNumber, std::vector<UCHAR> publicData = {})
{
    const JoinRecord &join = cluster.Join(node, client, group, asked, {}, std::move(publicData));
    EXPECT_TRUE(cluster.Settle());
    EXPECT_TRUE(join.granted()) << "n" << node << " client " << client << " joining " << group
                                << ": " << join.answers << " answers, status " << join.grant.status;
    return join.grant;
}

/* Delivers to the daemon up to and including the first event that starts with `what`. */
void DeliverThrough(SyncCluster &cluster, ULONG node, const std::string &what)
{
    while (cluster.inboxSize(node) > 0) {
        bool found = cluster.NextEvent(node).starts_with(what);
        cluster.DeliverNext(node);
        if (found)
            return;
    }
    ADD_FAILURE() << "n" << node << " has no event \"" << what << "\" to apply";
}

std::optional<MemberView> MemberOn(const SyncCluster &cluster, ULONG on, const std::string &group,
                                   ULONG node, ClientId client)
{
    GroupMaps maps = cluster.MapsOf(on);
    for (const MemberView &member : maps[group])
        if (member.node == node && member.client == client)
            return member;
    return std::nullopt;
}

template <typename T> size_t CountSent(const SyncCluster &cluster, ULONG node)
{
    std::vector<peer::Message> sent = cluster.SentBy(node);
    return std::count_if(sent.begin(), sent.end(),
                         [](const peer::Message &message) { return std::holds_alternative<T>(message); });
}

size_t TimeoutsSent(const SyncCluster &cluster)
{
    size_t count = 0;
    for (ULONG node = 0; node < cluster.size(); node++)
        count += CountSent<peer::RoundTimeout>(cluster, node);
    return count;
}

std::vector<UCHAR> Pattern(size_t size, unsigned seed)
{
    std::vector<UCHAR> bytes(size);
    for (size_t i = 0; i < size; i++)
        bytes[i] = static_cast<UCHAR>(seed * 31 + i * 7);
    return bytes;
}

/* One member in each daemon's group "g": n0 client 1, n1 client 1, n2 client 1. */
void OneMemberEach(SyncCluster &cluster)
{
    ASSERT_TRUE(cluster.StartAll());
    for (ULONG node = 0; node < 3; node++)
        Joined(cluster, node, 1, "g", node);
}

void RingBeforeSync(SyncCluster &cluster)
{
    OneMemberEach(cluster);
    cluster.NewRing(0);
    DeliverThrough(cluster, 0, "ring");
    DeliverThrough(cluster, 1, "ring");
    EXPECT_EQ(cluster.sync(0).state(), State::Syncing);
    /* n2 has not seen the first ring: its SYNC for it comes after the next one. */
    cluster.NewRing(0);
    const JoinRecord &during = cluster.Join(1, 2, "g", kAnyMemberNumber);
    EXPECT_EQ(during.answers, 0) << "a join made during a round waits for the round";
    EXPECT_TRUE(cluster.Settle());
    EXPECT_TRUE(during.granted());
    for (ULONG node = 0; node < 3; node++)
        EXPECT_EQ(cluster.MapsOf(node)["g"].size(), 4u) << "on n" << node;
}

void LeaveBeforeSync(SyncCluster &cluster)
{
    OneMemberEach(cluster);
    cluster.NewRing(0);
    DeliverThrough(cluster, 0, "ring");
    DeliverThrough(cluster, 1, "ring");
    cluster.Disconnect(2);
    EXPECT_TRUE(cluster.DeliverAll());
    for (ULONG node = 0; node < 2; node++) {
        EXPECT_EQ(cluster.sync(node).state(), State::Steady)
            << "n" << node << " still awaits the SYNC of a daemon that left";
        EXPECT_FALSE(MemberOn(cluster, node, "g", 2, 1)) << "n2's member stays on n" << node;
        EXPECT_TRUE(MemberOn(cluster, node, "g", 0, 1)) << "on n" << node;
        EXPECT_TRUE(MemberOn(cluster, node, "g", 1, 1)) << "on n" << node;
    }
    cluster.Connect(2);
}

void HelloInsideRound(SyncCluster &cluster)
{
    for (ULONG node = 0; node < 3; node++)
        cluster.Connect(node);
    ASSERT_TRUE(cluster.Settle());
    for (ULONG node = 0; node < 3; node++)
        Joined(cluster, node, 1, "g");
    cluster.NewRing(0);
    DeliverThrough(cluster, 0, "ring");
    cluster.Connect(3);
    /* Quorate first: a daemon that is not yet refuses at once. */
    DeliverThrough(cluster, 3, "quorate");
    const JoinRecord &early = cluster.Join(3, 1, "g", kAnyMemberNumber);
    EXPECT_EQ(early.answers, 0) << "a join before the daemon is in the group waits";
    /* n3's HELLO goes out now, ahead of the SYNCs n1 and n2 owe the ring's round. */
    DeliverThrough(cluster, 3, "view");
    EXPECT_EQ(CountSent<peer::Hello>(cluster, 3), 1u);
    EXPECT_TRUE(cluster.Settle());
    EXPECT_TRUE(early.granted());
    EXPECT_EQ(cluster.MapsOf(3)["g"].size(), 4u);
}

void TwoRingsInQuickSuccession(SyncCluster &cluster)
{
    OneMemberEach(cluster);
    cluster.Reconfigure({{0, 1}, {2}});
    cluster.Heal();
    const JoinRecord &after = cluster.Join(0, 2, "g", kAnyMemberNumber);
    EXPECT_TRUE(cluster.Settle());
    EXPECT_TRUE(after.granted());
    for (ULONG node = 0; node < 3; node++) {
        EXPECT_EQ(cluster.MapsOf(node)["g"].size(), 4u) << "on n" << node;
        EXPECT_TRUE(MemberOn(cluster, node, "g", 2, 1)) << "n2's member lost on n" << node;
    }
}

void RestartedHelloWithStaleMembers(SyncCluster &cluster)
{
    OneMemberEach(cluster);
    /* The others still hold n2's member 2 when the new daemon's HELLO comes. */
    cluster.RestartUnnoticed(2);
    DeliverThrough(cluster, 2, "quorate");
    const JoinRecord &again = cluster.Join(2, 2, "g", 2);
    EXPECT_TRUE(cluster.Settle());
    EXPECT_TRUE(again.granted()) << "member 2 is still taken by n2's former self";
    for (ULONG node = 0; node < 3; node++) {
        EXPECT_FALSE(MemberOn(cluster, node, "g", 2, 1)) << "stale member on n" << node;
        EXPECT_TRUE(MemberOn(cluster, node, "g", 2, 2)) << "on n" << node;
    }
}

/*
 * The first daemon takes member 3 while quorate, then is cut off alone with
 * it; the last daemon, quorate with all the others, takes member 3 too. At
 * the heal the quorate side's member stays. `ringAgain`: another ring forms
 * before the heal's round is over, when all but the last daemon have been
 * told they are quorate in the merged ring.
 */
void ClaimOnBothSides(SyncCluster &cluster, bool ringAgain)
{
    ULONG last = static_cast<ULONG>(cluster.size() - 1);
    std::set<ULONG> allButLast, allButFirst;
    for (ULONG node = 0; node <= last; node++) {
        if (node != last)
            allButLast.insert(node);
        if (node != 0)
            allButFirst.insert(node);
    }
    ASSERT_TRUE(cluster.StartAll());
    cluster.Reconfigure({allButLast, {last}});
    ASSERT_TRUE(cluster.Settle());
    Joined(cluster, 0, 1, "g", 3);
    cluster.Reconfigure({{0}, allButFirst});
    ASSERT_TRUE(cluster.Settle());
    EXPECT_FALSE(cluster.sync(0).quorate());
    Joined(cluster, last, 1, "g", 3);
    cluster.Heal();
    if (ringAgain) {
        /* The others' SYNCs for the merged ring are out; the last one's comes after the next ring. */
        for (ULONG node = 0; node < last; node++)
            DeliverThrough(cluster, node, "quorate");
        cluster.NewRing(0);
    }
    EXPECT_TRUE(cluster.Settle());
    for (ULONG node = 0; node <= last; node++) {
        std::optional<MemberView> winner = MemberOn(cluster, node, "g", last, 1);
        EXPECT_TRUE(winner && winner->number == 3) << "the quorate side's member, on n" << node;
        EXPECT_FALSE(MemberOn(cluster, node, "g", 0, 1)) << "the minority's member, on n" << node;
    }
}

void NumberClaimedOnBothSides(SyncCluster &cluster)
{
    ClaimOnBothSides(cluster, false);
}

void NumberClaimedAcrossTwoRings(SyncCluster &cluster)
{
    ClaimOnBothSides(cluster, true);
}

/*
 * Daemons 0 and 1 lose daemon 2 at different times: 0 is cut off before 2
 * takes member 1, 1 only after. Joined again without 2, a join for any
 * number must get one number on both, whatever each saw 2 hold.
 */
void DepartedMembersSeenApart(SyncCluster &cluster)
{
    ASSERT_TRUE(cluster.StartAll());
    /* Members of 0 and 1 keep the group, and what each knows of it, through the cuts. */
    Joined(cluster, 0, 9, "g", 6);
    Joined(cluster, 1, 9, "g", 7);
    Joined(cluster, 2, 1, "g", 0);
    cluster.Reconfigure({{0}, {1, 2}});
    ASSERT_TRUE(cluster.Settle());
    Joined(cluster, 2, 2, "g", 1);
    cluster.Reconfigure({{0}, {1}, {2}});
    ASSERT_TRUE(cluster.Settle());
    cluster.Reconfigure({{0, 1}, {2}});
    ASSERT_TRUE(cluster.Settle());
    Grant grant = Joined(cluster, 0, 3, "g");
    for (ULONG node : {0u, 1u}) {
        std::optional<MemberView> member = MemberOn(cluster, node, "g", 0, 3);
        EXPECT_TRUE(member && member->number == grant.number)
            << "n" << node << " holds the join as another number than n0 granted (" << grant.number
            << ")";
    }
}

void StoppedDaemonInTheRing(SyncCluster &cluster)
{
    OneMemberEach(cluster);
    cluster.Stop(2);
    cluster.NewRing(0);
    EXPECT_TRUE(cluster.DeliverAll());
    for (ULONG node = 0; node < 2; node++) {
        EXPECT_EQ(cluster.sync(node).state(), State::Syncing) << "n" << node;
        EXPECT_TRUE(cluster.timerArmed(node)) << "n" << node << " waits with no timer";
    }
    const JoinRecord &during = cluster.Join(0, 2, "g", kAnyMemberNumber);
    EXPECT_TRUE(cluster.DeliverAll());
    EXPECT_EQ(during.answers, 0);
    EXPECT_TRUE(cluster.FireTimer(0));
    EXPECT_TRUE(cluster.DeliverAll());
    for (ULONG node = 0; node < 2; node++) {
        EXPECT_EQ(cluster.sync(node).state(), State::Steady) << "n" << node;
        EXPECT_TRUE(MemberOn(cluster, node, "g", 2, 1)) << "n2's member, left out, on n" << node;
    }
    EXPECT_TRUE(during.granted());
    size_t hellosBefore = CountSent<peer::Hello>(cluster, 2);
    cluster.Resume(2);
    EXPECT_TRUE(cluster.Settle());
    EXPECT_GT(CountSent<peer::Hello>(cluster, 2), hellosBefore)
        << "n2 did not ask for a round after it was left out";
    EXPECT_TRUE(MemberOn(cluster, 2, "g", 0, 2)) << "the join n2 missed";
}

/*
 * After a round that left a daemon out, the daemons disagree on numbers: n1,
 * restarted, never learnt n0's member 0, so its client's two joins are 0 and
 * 1 on n1 but 1 and 2 on n2. n0's HELLO round must then give every daemon
 * n1's members as n1's SYNC tells them, data and all.
 */
void SyncReplacesWhatWasKnown(SyncCluster &cluster)
{
    ASSERT_TRUE(cluster.StartAll());
    Joined(cluster, 0, 3, "g", 0);
    cluster.Stop(0);
    cluster.RestartUnnoticed(1);
    EXPECT_TRUE(cluster.DeliverAll());
    EXPECT_TRUE(cluster.FireTimer(1));
    EXPECT_TRUE(cluster.DeliverAll());
    ASSERT_EQ(cluster.sync(1).state(), State::Steady);
    const JoinRecord &first = cluster.Join(1, 4, "g", kAnyMemberNumber, {}, Pattern(3, 1));
    const JoinRecord &second = cluster.Join(1, 4, "g", kAnyMemberNumber, {}, Pattern(5, 2));
    EXPECT_TRUE(cluster.DeliverAll());
    EXPECT_TRUE(first.granted());
    EXPECT_TRUE(second.granted());
    cluster.Resume(0);
    EXPECT_TRUE(cluster.Settle());
    std::vector<MemberView> own = cluster.MapsOf(1)["g"];
    for (ULONG node = 0; node < 3; node++) {
        std::vector<MemberView> there = cluster.MapsOf(node)["g"];
        for (const MemberView &member : own)
            EXPECT_TRUE(std::find(there.begin(), there.end(), member) != there.end())
                << "n1's member " << Describe(member) << " is not so on n" << node;
    }
}

void ExpectRefusedAtOnce(const JoinRecord &join)
{
    EXPECT_EQ(join.answers, 1);
    EXPECT_TRUE(join.answeredAtOnce);
    EXPECT_EQ(join.grant.status, kStatusJoinRefused);
}

void MinorityRefusesAtOnce(SyncCluster &cluster)
{
    ASSERT_TRUE(cluster.StartAll());
    cluster.Reconfigure({{0, 1}, {2}});
    ASSERT_TRUE(cluster.Settle());
    EXPECT_FALSE(cluster.sync(2).quorate());
    ExpectRefusedAtOnce(cluster.Join(2, 1, "g", kAnyMemberNumber));
    const JoinRecord &majority = cluster.Join(0, 1, "g", kAnyMemberNumber);
    EXPECT_EQ(majority.answers, 0) << "a quorate daemon's join waits for its turn in the order";
    EXPECT_TRUE(cluster.Settle());
    EXPECT_TRUE(majority.granted());
    cluster.Heal();
}

/*
 * Daemon 2, alone in a new ring, has its join back before votequorum says
 * it is not quorate (votequorum's channel is late): the join is not
 * granted then, and once votequorum speaks it is refused and gone.
 */
void JoinInALoneRingBeforeItsQuorum(SyncCluster &cluster)
{
    ASSERT_TRUE(cluster.StartAll());
    cluster.order.quorumLate = true;
    cluster.Reconfigure({{0, 1}, {2}});
    while (cluster.DeliverNext(2)) {
    }
    ASSERT_TRUE(cluster.sync(2).quorate()) << "votequorum has not spoken of the new ring yet";
    const JoinRecord &join = cluster.Join(2, 1, "g", kAnyMemberNumber);
    while (cluster.DeliverNext(2)) {
    }
    EXPECT_EQ(join.answers, 0) << "granted in a ring votequorum never called quorate";
    ASSERT_TRUE(cluster.DeliverLateQuorum(2));
    EXPECT_TRUE(cluster.Settle());
    EXPECT_EQ(join.answers, 1);
    EXPECT_FALSE(join.granted());
    EXPECT_FALSE(MemberOn(cluster, 2, "g", 2, 1));
    cluster.Heal();
}

void StartingDaemonRefusesBeforeQuorum(SyncCluster &cluster)
{
    cluster.order = {.viewBeforeRing = true, .quorumBeforeRing = false};
    cluster.Connect(0);
    DeliverThrough(cluster, 0, "view");
    EXPECT_FALSE(cluster.sync(0).quorate());
    ExpectRefusedAtOnce(cluster.Join(0, 1, "g", kAnyMemberNumber));
    ASSERT_TRUE(cluster.StartAll());
    Joined(cluster, 0, 1, "g");
}

void OfflineRefusesAtOnce(SyncCluster &cluster)
{
    ExpectRefusedAtOnce(cluster.Join(1, 1, "g", kAnyMemberNumber));
    OneMemberEach(cluster);
    cluster.Disconnect(1);
    EXPECT_EQ(cluster.sync(1).state(), State::Offline);
    ExpectRefusedAtOnce(cluster.Join(1, 2, "g", kAnyMemberNumber));
    cluster.Connect(1);
}

void DisconnectRefusesWaitingJoins(SyncCluster &cluster)
{
    OneMemberEach(cluster);
    const JoinRecord &waiting = cluster.Join(1, 2, "g", kAnyMemberNumber);
    EXPECT_EQ(waiting.answers, 0);
    cluster.Disconnect(1);
    EXPECT_EQ(waiting.answers, 1);
    EXPECT_NE(waiting.grant.status, kStatusOk);
    EXPECT_EQ(cluster.table(1).MembersOf("g").size(), 0u) << "n1 still shows a map while offline";
    EXPECT_TRUE(cluster.DeliverAll());
    EXPECT_FALSE(MemberOn(cluster, 0, "g", 1, 1)) << "n1 left and took its member";
    cluster.Connect(1);
}

void IncompatibleIgnored(SyncCluster &cluster)
{
    ASSERT_TRUE(cluster.StartAll());
    for (ULONG node = 0; node < 2; node++) {
        EXPECT_EQ(cluster.sync(node).incompatible().count(2), 1u) << "on n" << node;
        EXPECT_EQ(cluster.sync(node).incompatible().size(), 1u) << "on n" << node;
    }
    EXPECT_EQ(cluster.sync(2).incompatible().size(), 2u);
    Joined(cluster, 0, 1, "g", 0);
    Joined(cluster, 2, 1, "g", 0);
    for (ULONG node = 0; node < 2; node++) {
        EXPECT_TRUE(MemberOn(cluster, node, "g", 0, 1)) << "on n" << node;
        EXPECT_FALSE(MemberOn(cluster, node, "g", 2, 1)) << "the ignored daemon's join, on n"
                                                          << node;
    }
    EXPECT_TRUE(MemberOn(cluster, 2, "g", 2, 1));
    EXPECT_FALSE(MemberOn(cluster, 2, "g", 0, 1));
}

void ManyMembersInChunks(SyncCluster &cluster)
{
    constexpr size_t kMembers = 40;
    constexpr size_t kDataSize = CM_MEMBERINFO_CAPACITY; /* the most a member can have, near 8 KiB */
    for (ULONG node = 0; node < 3; node++)
        cluster.Connect(node);
    ASSERT_TRUE(cluster.Settle());
    std::vector<const JoinRecord *> joins;
    for (unsigned i = 0; i < kMembers; i++)
        joins.push_back(&cluster.Join(i % 2, 1 + i, "big" + std::to_string(i % 4),
                                      kAnyMemberNumber, Pattern(kDataSize, i),
                                      Pattern(kDataSize, 1000 + i)));
    ASSERT_TRUE(cluster.Settle());
    for (const JoinRecord *join : joins)
        EXPECT_TRUE(join->granted());
    cluster.Connect(3);
    EXPECT_TRUE(cluster.Settle());
    GroupMaps maps = cluster.MapsOf(3);
    size_t members = 0;
    for (const auto &[group, list] : maps)
        for (const MemberView &member : list) {
            members++;
            unsigned i = static_cast<unsigned>(member.client - 1);
            EXPECT_EQ(member.privateData, Pattern(kDataSize, i)) << Describe(member);
            EXPECT_EQ(member.publicData, Pattern(kDataSize, 1000 + i)) << Describe(member);
        }
    EXPECT_EQ(members, kMembers);
    for (ULONG node = 0; node < 2; node++) {
        std::vector<peer::SyncChunk> chunks;
        for (const peer::Message &message : cluster.SentBy(node))
            if (const auto *chunk = std::get_if<peer::SyncChunk>(&message);
                chunk && chunk->round.kind == peer::RoundId::Kind::Hello && chunk->round.origin == 3)
                chunks.push_back(*chunk);
        ASSERT_GT(chunks.size(), 1u) << "n" << node << "'s SYNC in one piece";
        for (size_t index = 0; index < chunks.size(); index++) {
            EXPECT_EQ(chunks[index].index, index);
            EXPECT_EQ(chunks[index].last, index + 1 == chunks.size());
        }
        for (const std::vector<uint8_t> &bytes : cluster.SentBytes(node))
            EXPECT_LE(bytes.size(), peer::kMaxMessageSize);
    }
}

/* What MEMBERS answers on `node` for the group, as the admin socket would. */
nlohmann::ordered_json MembersSeenOn(const SyncCluster &cluster, ULONG node, const std::string &group)
{
    ClusterModel model;
    model.localNode = node;
    model.nodes.resize(cluster.size());
    NodeStates nodes(model);
    BackendHealth health;
    DaemonCounters counters;
    DaemonView view{model, nodes, cluster.table(node), health, counters, 0, {},
                    std::chrono::steady_clock::now()};
    return MembersJson(view, group);
}

/* Node, pid and uid of each member, by number, in a MEMBERS answer. */
std::vector<std::string> Origins(const nlohmann::ordered_json &members)
{
    std::vector<std::string> origins;
    for (const auto &member : members["members"])
        origins.push_back(std::to_string(member["member"].get<int>()) + " on n" +
                          member["node"].dump() + " pid " + member["pid"].dump() + " uid " +
                          member["uid"].dump());
    return origins;
}

/*
 * A member's pid and uid come from its own daemon: in its join to the
 * daemons already there, in its SYNC to one that comes later.
 */
TEST(GroupSyncMembers, RemoteMembersShowThePidAndUidTheirDaemonGave)
{
    SyncCluster cluster({});
    ASSERT_TRUE(cluster.StartAll());
    cluster.Disconnect(2);
    ASSERT_TRUE(cluster.Settle());
    Joined(cluster, 0, 7, "g", 2);
    Joined(cluster, 1, 3, "g", 5);
    cluster.Connect(2);
    ASSERT_TRUE(cluster.Settle());
    Joined(cluster, 2, 4, "g", 0);
    std::vector<std::string> expected = {"0 on n2 pid 3004 uid 502", "2 on n0 pid 1007 uid 500",
                                         "5 on n1 pid 2003 uid 501"};
    for (ULONG node = 0; node < 3; node++)
        EXPECT_EQ(Origins(MembersSeenOn(cluster, node, "g")), expected) << "on n" << node;
    EXPECT_TRUE(cluster.CheckAgreement().empty());
}

/* With a daemon of version 1 in the group every daemon sends in version 1, which has no ids. */
TEST(GroupSyncMembers, MembersOfAnOlderProtocolHaveNoPidOrUid)
{
    SyncCluster::Options options;
    options.versionOf = {{2, 1}};
    SyncCluster cluster(options);
    ASSERT_TRUE(cluster.StartAll());
    Joined(cluster, 0, 7, "g", 2);
    Joined(cluster, 2, 4, "g", 0);
    EXPECT_EQ(Origins(MembersSeenOn(cluster, 1, "g")),
              (std::vector<std::string>{"0 on n2 pid null uid null", "2 on n0 pid null uid null"}));
    EXPECT_EQ(Origins(MembersSeenOn(cluster, 0, "g")),
              (std::vector<std::string>{"0 on n2 pid null uid null", "2 on n0 pid 1007 uid 500"}))
        << "a daemon knows its own clients";
    EXPECT_TRUE(cluster.CheckAgreement().empty());
}

/*
 * On a steady cluster a join is one message and its return, for a group
 * that has members and for a group new to every daemon alike: no HELLO, no
 * SYNC, nothing from the other daemons, and the answer as soon as its own
 * JOIN comes back to its daemon.
 */
TEST(GroupSyncJoin, IsOneMessageAndItsReturnForAKnownAndANewGroup)
{
    SyncCluster cluster({});
    ASSERT_TRUE(cluster.StartAll());
    Joined(cluster, 0, 1, "known");
    ClientId client = 2;
    for (const char *group : {"known", "new"}) {
        SCOPED_TRACE(group);
        std::vector<size_t> sentBefore;
        for (ULONG node = 0; node < 3; node++)
            sentBefore.push_back(cluster.SentBy(node).size());
        const JoinRecord &join = cluster.Join(1, client++, group, kAnyMemberNumber);
        EXPECT_EQ(join.answers, 0) << "answered before its message came back";
        ASSERT_EQ(cluster.inboxSize(1), 1u) << cluster.NextEvent(1);
        ASSERT_TRUE(cluster.DeliverNext(1));
        EXPECT_TRUE(join.granted()) << "not answered when its own JOIN came back";
        EXPECT_TRUE(cluster.Settle());
        for (ULONG node = 0; node < 3; node++) {
            std::vector<peer::Message> sent = cluster.SentBy(node);
            ASSERT_EQ(sent.size() - sentBefore[node], node == 1 ? 1u : 0u) << "by n" << node;
            if (node == 1) {
                EXPECT_TRUE(std::holds_alternative<peer::Join>(sent.back()));
            }
        }
    }
    EXPECT_TRUE(cluster.CheckAgreement().empty());
}

struct ScriptCase {
    const char *name;
    void (*script)(SyncCluster &cluster);
    size_t nodes = 3;
    ReportOrder order = {};
    bool timeoutsExpected = false; /* a round may end by its timeout only where one is stuck */
    ULONG maxMembers = 8;
    std::map<ULONG, ULONG> maxMembersOf = {};
    std::set<ULONG> agreeing = {}; /* all */
};

void PrintTo(const ScriptCase &script, std::ostream *out)
{
    *out << script.name;
}

class GroupSyncScript : public testing::TestWithParam<ScriptCase> {};

TEST_P(GroupSyncScript, EndsInAgreement)
{
    const ScriptCase &script = GetParam();
    SyncCluster::Options options;
    options.nodes = script.nodes;
    options.maxMembers = script.maxMembers;
    options.maxMembersOf = script.maxMembersOf;
    SyncCluster cluster(options);
    cluster.order = script.order;
    script.script(cluster);
    EXPECT_TRUE(cluster.Settle());
    std::vector<std::string> faults = cluster.CheckAgreement(script.agreeing);
    EXPECT_TRUE(faults.empty()) << Lines(faults);
    if (!script.timeoutsExpected) {
        EXPECT_EQ(TimeoutsSent(cluster), 0u) << "a round ended by its timeout with nobody stuck";
    }
    if (HasFailure())
        std::cout << "trace:\n" << cluster.TraceText(400);
}

const ScriptCase kScripts[] = {
    {"RingBeforeSync", RingBeforeSync},
    {"RingBeforeSyncQuorumFirst", RingBeforeSync, 3, {.viewBeforeRing = false, .quorumBeforeRing = true}},
    {"LeaveBeforeSync", LeaveBeforeSync},
    {"HelloInsideRound", HelloInsideRound, 4},
    {"TwoRingsInQuickSuccession", TwoRingsInQuickSuccession},
    {"TwoRingsInQuickSuccessionViewFirst", TwoRingsInQuickSuccession, 3, {true, true}},
    {"RestartedHelloWithStaleMembers", RestartedHelloWithStaleMembers},
    {"RestartedHelloWithStaleMembersViewFirst", RestartedHelloWithStaleMembers, 3, {true, false}},
    {"NumberClaimedOnBothSides", NumberClaimedOnBothSides},
    {"NumberClaimedOnBothSidesViewFirst", NumberClaimedOnBothSides, 3, {true, false}},
    {"NumberClaimedOnBothSidesQuorumFirst", NumberClaimedOnBothSides, 3, {false, true}},
    {"NumberClaimedOnBothSidesFiveNodes", NumberClaimedOnBothSides, 5},
    {"NumberClaimedAcrossTwoRings", NumberClaimedAcrossTwoRings},
    {"DepartedMembersSeenApart", DepartedMembersSeenApart, 3, {}, false, 8, {}, {0, 1}},
    {"StoppedDaemonInTheRing", StoppedDaemonInTheRing, 3, {}, true},
    {"SyncReplacesWhatWasKnown", SyncReplacesWhatWasKnown, 3, {}, true},
    {"MinorityRefusesAtOnce", MinorityRefusesAtOnce},
    {"JoinInALoneRingBeforeItsQuorum", JoinInALoneRingBeforeItsQuorum},
    {"StartingDaemonRefusesBeforeQuorum", StartingDaemonRefusesBeforeQuorum},
    {"OfflineRefusesAtOnce", OfflineRefusesAtOnce},
    {"DisconnectRefusesWaitingJoins", DisconnectRefusesWaitingJoins},
    {"IncompatibleFingerprintIgnored", IncompatibleIgnored, 3, {}, true, 8, {{2, 16}}, {0, 1}},
    {"ManyMembersInChunks", ManyMembersInChunks, 4, {}, false, kMemberMapWidth},
};

INSTANTIATE_TEST_SUITE_P(group_sync, GroupSyncScript, testing::ValuesIn(kScripts),
                         [](const testing::TestParamInfo<ScriptCase> &info) {
                             return std::string(info.param.name);
                         });

/* The daemons' log has a line for every change; thousands of runs keep it out of the way. */
class QuietLog {
public:
    QuietLog() : saved_(dup(STDERR_FILENO))
    {
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, STDERR_FILENO);
        close(null);
    }
    ~QuietLog()
    {
        fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
    }
    QuietLog(const QuietLog &) = delete;
    QuietLog &operator=(const QuietLog &) = delete;

private:
    int saved_;
};

constexpr unsigned kSeeds = 1000;
constexpr int kSteps = 300;
constexpr size_t kMaxTraceLines = 600;

struct Outcome {
    std::vector<std::string> faults;
    std::string trace;
};

Outcome RunSeed(size_t nodes, unsigned seed, int steps)
{
    SyncCluster::Options options;
    options.nodes = nodes;
    options.maxMembers = 4; /* few numbers, so that both sides of a partition claim the same */
    SyncCluster cluster(options);
    std::mt19937 random(seed);
    bool started = cluster.StartAll();
    for (int step = 0; step < steps; step++)
        cluster.RandomStep(random);
    cluster.HealEverything();
    Outcome outcome{cluster.CheckAgreement(), ""};
    if (!started)
        outcome.faults.insert(outcome.faults.begin(), "the cluster did not start Steady");
    if (!outcome.faults.empty())
        outcome.trace = cluster.TraceText(kMaxTraceLines);
    return outcome;
}

class GroupSyncProperty : public testing::TestWithParam<size_t> {};

TEST_P(GroupSyncProperty, EveryDaemonAgreesOnceEverythingHeals)
{
    size_t nodes = GetParam();
    int failures = 0;
    for (unsigned seed = 1; seed <= kSeeds && failures < 3; seed++) {
        int steps = kSteps;
        Outcome outcome;
        {
            QuietLog quiet;
            outcome = RunSeed(nodes, seed, steps);
            if (outcome.faults.empty())
                continue;
            /* The shortest run of this seed that fails shows the fault with least around it. */
            for (int shorter = 0; shorter < kSteps; shorter++)
                if (Outcome early = RunSeed(nodes, seed, shorter); !early.faults.empty()) {
                    outcome = std::move(early);
                    steps = shorter;
                    break;
                }
        }
        failures++;
        ADD_FAILURE() << nodes << " daemons, seed " << seed << ", " << steps
                      << " random steps then everything healed (to run it alone, with the "
                         "daemons' log: CM_SYNC_RUN="
                      << seed << ":" << steps << " CM_SYNC_TRACE=1 group_sync_test --gtest_filter='*OneRun/"
                      << nodes << "Daemons'):\n"
                      << Lines(outcome.faults) << "trace:\n"
                      << outcome.trace;
    }
}

/* One run of the property test, named by CM_SYNC_RUN=seed:steps, its log not silenced. */
TEST_P(GroupSyncProperty, OneRun)
{
    const char *run = getenv("CM_SYNC_RUN");
    if (run == nullptr)
        GTEST_SKIP() << "CM_SYNC_RUN=seed:steps names the run";
    unsigned seed = 0;
    int steps = 0;
    ASSERT_EQ(sscanf(run, "%u:%d", &seed, &steps), 2) << run;
    Outcome outcome = RunSeed(GetParam(), seed, steps);
    EXPECT_TRUE(outcome.faults.empty()) << Lines(outcome.faults);
}

INSTANTIATE_TEST_SUITE_P(group_sync, GroupSyncProperty, testing::Values(3, 4, 5),
                         [](const testing::TestParamInfo<size_t> &info) {
                             return std::to_string(info.param) + "Daemons";
                         });

} // namespace
} // namespace cmd::test
