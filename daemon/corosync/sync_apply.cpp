/* Views, rings, joins, exits and goodbyes applied in the agreed order. */
#include "group_sync.h"

#include <algorithm>

#include "log.h"
#include "status.h"

namespace cmd {

namespace {

/* A join overtaken by this many ring changes in a row is refused: the ring does not settle. */
constexpr int kJoinResends = 8;

} // namespace

void GroupSync::ApplyView(const ViewChange &change)
{
    /*
     * A daemon that left takes its members along; one that joined gets its
     * own from its round (docs/CLUSTER.md, "Views").
     */
    for (ULONG node : change.left) {
        if (node == config_.localNode)
            continue;
        EndMembersOf(node);
        peers_.erase(node);
        incompatible_.erase(node);
    }
    view_ = std::set<ULONG>(change.members.begin(), change.members.end());
    if (!change.joinedItself || state_ != State::Joining)
        return;
    view_.insert(config_.localNode);
    state_ = State::Steady;
    LogLine("sync: in the CPG group with node%s %s", view_.size() == 1 ? "" : "s",
            NodeList(view_).c_str());
    /* First of all it sends: the round of this HELLO is where it learns the groups. */
    SendNow(peer::Hello{nextHello_++, Credentials()});
    auto held = std::move(held_);
    held_.clear();
    for (const peer::Message &message : held)
        SendNow(message);
}

/*
 * Corosync tells a daemon the ring it is in when it joins, and every new
 * ring after; only a ring later than the one known starts a round.
 */
void GroupSync::ApplyRing(const Ring &ring)
{
    bool first = !ring_;
    if (!first && ring.sequence <= ring_->sequence)
        return;
    ring_ = ring;
    if (!first && state_ != State::Joining)
        StartRound({peer::RoundId::Kind::Ring, ring.representative, ring.sequence});
}

void GroupSync::ApplyMessage(const Delivery &delivery)
{
    if (incompatible_.count(delivery.node) != 0 &&
        !std::holds_alternative<peer::Hello>(delivery.message))
        return;
    std::visit(
        [this, &delivery](const auto &message) {
            using Type = std::decay_t<decltype(message)>;
            if constexpr (std::is_same_v<Type, peer::Hello>)
                ApplyHello(delivery.node, message);
            else if constexpr (std::is_same_v<Type, peer::Join>)
                ApplyJoin(delivery, message);
            else if constexpr (std::is_same_v<Type, peer::Exit>)
                ApplyExit(delivery.node, message);
            else if constexpr (std::is_same_v<Type, peer::ClientGone>)
                ApplyGone(delivery.node, message);
            /* A SYNC or a timeout of a round that is over: nothing to do. */
        },
        delivery.message);
}

void GroupSync::ApplyHello(ULONG node, const peer::Hello &hello)
{
    if (CheckCredentials(node, hello.credentials))
        StartRound({peer::RoundId::Kind::Hello, node, hello.sequence});
}

/* Granted only in the ring it was sent in: docs/CLUSTER.md, "Joins while rings change". */
void GroupSync::ApplyJoin(const Delivery &delivery, const peer::Join &join)
{
    ULONG node = delivery.node;
    const peer::MemberRecord &record = join.member;
    bool overtaken = !ring_ || join.ring != ring_->sequence;
    if (node != config_.localNode) {
        if (overtaken)
            return;
        groups_.Admit(record.group, record.number, RemoteMembership(node, record));
        return;
    }
    auto pending = pendingJoins_.find(join.request);
    if (pending == pendingJoins_.end())
        return LogLine("sync: ignored a join of group \"%s\" this daemon did not send",
                       record.group.c_str());
    if (overtaken)
        return SendAgain(join);
    PendingJoin waiting = std::move(pending->second);
    pendingJoins_.erase(pending);
    if (waiting.askedAt != Instant{}) {
        waiting.deliveredAt = delivery.at;
        waiting.appliedAt = std::chrono::steady_clock::now();
    }
    ClientId owner = waiting.member.owner;
    Grant grant = groups_.Admit(waiting.groupName, waiting.askedNumber, std::move(waiting.member));
    if (grant.status != kStatusOk)
        return waiting.done(grant);
    if (!quorate_)
        return WithdrawJoin(waiting, owner, grant);
    if (quorateRings_.count(ring_->sequence) != 0)
        return AnswerGranted(waiting, grant);
    /* votequorum spoke of this ring, or of a later one first, and never called it quorate. */
    if (ring_->sequence <= quorumReportRing_)
        return WithdrawJoin(waiting, owner, grant);
    awaitingQuorum_.push_back({ring_->sequence, std::move(waiting), owner, grant});
}

/* This daemon's own join that a ring change overtook: sent again in the new ring while quorate. */
void GroupSync::SendAgain(const peer::Join &join)
{
    PendingJoin &waiting = pendingJoins_.at(join.request);
    if (!quorate_ || ++waiting.resent > kJoinResends) {
        LogLine("join of group \"%s\" refused: rings changed while it was under way and %s",
                waiting.groupName.c_str(),
                quorate_ ? "it was sent again too often" : "this node is not quorate now");
        auto done = std::move(waiting.done);
        pendingJoins_.erase(join.request);
        return done({kStatusJoinRefused, 0, 0});
    }
    peer::Join again = join;
    again.ring = latestRing_;
    Post(std::move(again));
}

void GroupSync::ApplyExit(ULONG node, const peer::Exit &exit)
{
    LONG status = groups_.EndMember(exit.group, exit.number, OwnerOf(node, exit.client));
    if (node != config_.localNode)
        return;
    auto pending = pendingExits_.find(exit.request);
    if (pending == pendingExits_.end())
        return;
    auto done = std::move(pending->second.done);
    pendingExits_.erase(pending);
    done(status);
}

/* By the table's index of owners: a client's end costs its own groups, not every group held. */
void GroupSync::ApplyGone(ULONG node, const peer::ClientGone &gone)
{
    groups_.EndAllOf(OwnerOf(node, gone.client));
}

void GroupSync::EndMembersOf(ULONG node)
{
    groups_.EndAllWhere([node](ClientId owner) {
        return IsRemoteOwner(owner) && NodeOfRemoteOwner(owner) == node;
    });
}

} // namespace cmd
