/* The SYNC rounds: see docs/CLUSTER.md, "SYNC rounds". */
#include "group_sync.h"

#include <inttypes.h>

#include <algorithm>

#include "log.h"

namespace cmd {

/* Any daemon still waiting may end the round; the first timeout in the order is the one. */
void GroupSync::TimerExpired()
{
    if (!round_ || round_->awaiting.empty() || round_->timeoutSent)
        return;
    LogLine("sync: round %s: no SYNC from node %s within %lld ms; ending the round without it",
            peer::RoundName(round_->id).c_str(), NodeList(round_->awaiting).c_str(),
            static_cast<long long>(config_.syncWait.count()));
    round_->timeoutSent = true;
    SendNow(peer::RoundTimeout{round_->id});
}

/*
 * Takes the round's SYNCs out of what arrived, in order. True when the rest
 * can be applied: every awaited SYNC is in and the groups are rebuilt, the
 * first timeout of the round came (the same point on every daemon), or a
 * later ring formed, whose own round settles the groups.
 */
bool GroupSync::CollectSyncs()
{
    Round &round = *round_;
    for (size_t at = round.scanned; at < arrivals_.size();) {
        Arrival &arrival = arrivals_[at];
        if (const Ring *ring = std::get_if<Ring>(&arrival)) {
            if (!ring_ || ring->sequence > ring_->sequence) {
                LogLine("sync: round %s: a new ring came before its SYNCs",
                        peer::RoundName(round.id).c_str());
                round_.reset();
                port_.CancelTimer();
                state_ = State::Steady;
                return true;
            }
        } else if (const ViewChange *change = std::get_if<ViewChange>(&arrival)) {
            AwaitAfter(*change);
        } else if (const auto *hello = std::get_if<peer::Hello>(&std::get<Delivery>(arrival).message);
                   hello != nullptr) {
            /* A daemon new to the group sends no SYNC for this round: its HELLO starts its own. */
            round.awaiting.erase(std::get<Delivery>(arrival).node);
        } else if (TakeSync(std::get<Delivery>(arrival))) {
            arrivals_.erase(arrivals_.begin() + static_cast<std::ptrdiff_t>(at));
            continue;
        } else if (const auto *timeout = std::get_if<peer::RoundTimeout>(
                       &std::get<Delivery>(arrival).message);
                   timeout != nullptr && timeout->round == round.id) {
            arrivals_.erase(arrivals_.begin() + static_cast<std::ptrdiff_t>(at));
            FinishRound(round.awaiting);
            return true;
        }
        at++;
        round.scanned = at;
    }
    if (!round.awaiting.empty())
        return false;
    FinishRound({});
    return true;
}

/*
 * A view inside a round. A daemon that left before its SYNC took its
 * members along. Daemons that joined are those of the other side of a
 * merge, which start this ring's round as well, or a daemon new to the
 * group, which leaves it by its HELLO.
 */
void GroupSync::AwaitAfter(const ViewChange &change)
{
    for (ULONG node : change.left)
        round_->awaiting.erase(node);
    for (ULONG node : change.joined)
        if (node != config_.localNode && InRing(node) && incompatible_.count(node) == 0)
            round_->awaiting.insert(node);
}

bool GroupSync::InRing(ULONG node) const
{
    return !ring_ || ring_->nodes.empty() ||
           std::find(ring_->nodes.begin(), ring_->nodes.end(), node) != ring_->nodes.end();
}

/* A chunk of an awaited daemon's SYNC for the round under way: kept, and true. */
bool GroupSync::TakeSync(const Delivery &delivery)
{
    const auto *chunk = std::get_if<peer::SyncChunk>(&delivery.message);
    Round &round = *round_;
    if (chunk == nullptr || chunk->round != round.id || round.awaiting.count(delivery.node) == 0)
        return false;
    if (!CheckCredentials(delivery.node, chunk->credentials)) {
        round.awaiting.erase(delivery.node);
        return true;
    }
    Proposal &proposal = round.proposals[delivery.node];
    if (chunk->index != proposal.nextChunk) {
        LogLine("sync: round %s: chunk %u of node %u's SYNC came out of order; its SYNC is "
                "not used",
                peer::RoundName(round.id).c_str(), chunk->index, delivery.node);
        round.proposals.erase(delivery.node);
        round.awaiting.erase(delivery.node);
        return true;
    }
    proposal.quorateRing = chunk->quorateRing;
    proposal.nextChunk++;
    proposal.members.insert(proposal.members.end(), chunk->members.begin(), chunk->members.end());
    if (chunk->last) {
        proposal.complete = true;
        round.awaiting.erase(delivery.node);
    }
    return true;
}

/* A daemon that cannot agree with this one is logged once, with both values, and ignored. */
bool GroupSync::CheckCredentials(ULONG node, const peer::Credentials &credentials)
{
    if (node == config_.localNode)
        return true;
    char why[256] = "";
    if (credentials.fingerprint != config_.fingerprint)
        snprintf(why, sizeof(why),
                 "nodelist %016" PRIx64 " and max_members %u here, nodelist %016" PRIx64
                 " and max_members %u there",
                 config_.fingerprint.nodelist, config_.fingerprint.maxMembers,
                 credentials.fingerprint.nodelist, credentials.fingerprint.maxMembers);
    else if (credentials.maxVersion < peer::kMinProtocolVersion ||
             credentials.minVersion > config_.maxVersion)
        snprintf(why, sizeof(why), "protocol versions %u..%u here, %u..%u there",
                 peer::kMinProtocolVersion, config_.maxVersion, credentials.minVersion,
                 credentials.maxVersion);
    if (why[0] != '\0') {
        auto [known, added] = incompatible_.try_emplace(node, why);
        if (added || known->second != why) {
            known->second = why;
            LogLine("sync: the daemon of node %u cannot agree with this one (%s); its messages "
                    "are ignored",
                    node, why);
        }
        return false;
    }
    if (incompatible_.erase(node) != 0)
        LogLine("sync: the daemon of node %u now matches this one", node);
    auto [known, added] = peers_.insert_or_assign(node, credentials);
    if (added && credentials.maxVersion != config_.maxVersion)
        LogLine("sync: the daemon of node %u speaks protocol versions %u..%u; this one sends in %u",
                node, credentials.minVersion, credentials.maxVersion, SendVersion());
    return true;
}

/*
 * Every daemon starts the same round at the same point of the order. It
 * awaits the daemons in the CPG group that are also in the ring: one that
 * is in the view but not the ring will be reported gone.
 */
void GroupSync::StartRound(const peer::RoundId &id)
{
    round_ = Round{id, {}, {}, false, 0};
    for (ULONG node : view_)
        if (node == config_.localNode || (InRing(node) && incompatible_.count(node) == 0))
            round_->awaiting.insert(node);
    state_ = State::Syncing;
    LogLine("sync: round %s, awaiting SYNCs from node%s %s", peer::RoundName(id).c_str(),
            round_->awaiting.size() == 1 ? "" : "s", NodeList(round_->awaiting).c_str());
    SendSync();
    port_.ArmTimer(config_.syncWait);
}

/*
 * What this daemon's members stand on: the standing ring of docs/CLUSTER.md,
 * "A number claimed twice".
 */
uint64_t GroupSync::StandingRing() const
{
    for (auto ring = settledRings_.rbegin(); ring != settledRings_.rend(); ++ring)
        if (quorateRings_.count(*ring) != 0)
            return *ring;
    return 0;
}

/* This daemon's own members of every group, as they are at the start of the round. */
void GroupSync::SendSync()
{
    std::vector<peer::MemberRecord> own;
    groups_.ForEachMember([&](const std::string &groupName, const Membership &member) {
        if (IsLocal(member.owner))
            own.push_back({groupName, member.owner, member.number, member.primary(),
                           member.privateData, member.publicData, member.pid, member.uid});
    });
    for (peer::SyncChunk &chunk : peer::ChunkSync(round_->id, Credentials(), StandingRing(),
                                                  std::move(own)))
        SendNow(chunk);
}

void GroupSync::FinishRound(const std::set<ULONG> &leftOut)
{
    for (const auto &[node, proposal] : round_->proposals)
        if (proposal.complete)
            quorateRingOf_[node] = proposal.quorateRing;
    Rebuild();
    if (ring_)
        Remember(settledRings_, ring_->sequence);
    LogLine("sync: round %s complete%s%s", peer::RoundName(round_->id).c_str(),
            leftOut.empty() ? "" : "; left out: node ", leftOut.empty() ? "" : NodeList(leftOut).c_str());
    bool selfLeftOut = leftOut.count(config_.localNode) != 0;
    round_.reset();
    port_.CancelTimer();
    state_ = State::Steady;
    /* This daemon was too late for the round: a round of its own mends what it missed. */
    if (selfLeftOut)
        SendNow(peer::Hello{nextHello_++, Credentials()});
}

/*
 * Every group as the round tells it, which every daemon of the round
 * computes alike. A daemon's complete SYNC gives its members; the members of
 * this daemon, and of a daemon without a complete SYNC, stay as known. A
 * number claimed twice: docs/CLUSTER.md, "A number claimed twice".
 */
void GroupSync::Rebuild()
{
    struct Claim {
        ULONG node;
        uint64_t quorateRing;
        Membership member;
    };
    std::map<std::string, std::map<ULONG, Claim>> claims;
    auto claim = [&claims](const std::string &groupName, Claim offered) {
        auto &numbers = claims[groupName];
        auto [held, added] = numbers.try_emplace(offered.member.number, std::move(offered));
        if (added)
            return;
        Claim &other = held->second;
        bool wins = offered.quorateRing > other.quorateRing ||
                    (offered.quorateRing == other.quorateRing && offered.node < other.node);
        LogLine("sync: member number %u of group \"%s\" is claimed by nodes %u and %u; it goes to "
                "node %u",
                offered.member.number, groupName.c_str(), other.node, offered.node,
                wins ? offered.node : other.node);
        if (wins)
            other = std::move(offered);
    };
    auto quorateRingOf = [this](ULONG node) {
        auto known = quorateRingOf_.find(node);
        return known == quorateRingOf_.end() ? uint64_t{0} : known->second;
    };
    auto proposed = [this](ULONG node) {
        auto found = round_->proposals.find(node);
        return found != round_->proposals.end() && found->second.complete ? &found->second
                                                                           : nullptr;
    };
    groups_.ForEachMember([&](const std::string &groupName, const Membership &member) {
        ULONG node = NodeOfOwner(member.owner);
        if (node != config_.localNode && proposed(node) != nullptr)
            return;
        Membership kept;
        kept.owner = member.owner;
        kept.number = member.number;
        kept.remotePrimary = member.remotePrimary;
        kept.privateData = member.privateData;
        kept.publicData = member.publicData;
        kept.pid = member.pid;
        kept.uid = member.uid;
        claim(groupName, {node, quorateRingOf(node), std::move(kept)});
    });
    for (const auto &[node, proposal] : round_->proposals) {
        if (node == config_.localNode || !proposal.complete)
            continue;
        for (const peer::MemberRecord &record : proposal.members) {
            Membership member = RemoteMembership(node, record);
            member.number = record.number;
            claim(record.group, {node, proposal.quorateRing, std::move(member)});
        }
    }
    for (const std::string &groupName : groups_.GroupNames())
        claims.try_emplace(groupName);
    for (auto &[groupName, numbers] : claims) {
        std::vector<Membership> members;
        for (auto &[number, chosen] : numbers)
            members.push_back(std::move(chosen.member));
        groups_.Rebuild(groupName, std::move(members));
    }
}

} // namespace cmd
