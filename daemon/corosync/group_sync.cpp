#include "group_sync.h"

#include <inttypes.h>

#include <algorithm>

#include "log.h"
#include "status.h"

namespace cmd {

namespace {

/* A join overtaken by this many ring changes in a row is refused: the ring does not settle. */
constexpr int kJoinResends = 8;

/* Rings a daemon remembers being quorate or settled in: only the latest of both is asked for. */
constexpr size_t kRingsKept = 8;

void Remember(std::set<uint64_t> &rings, uint64_t ring)
{
    rings.insert(ring);
    while (rings.size() > kRingsKept)
        rings.erase(rings.begin());
}

std::string NodeList(const std::set<ULONG> &nodes)
{
    if (nodes.empty())
        return "none";
    std::string list;
    for (ULONG node : nodes)
        list += (list.empty() ? "" : " ") + std::to_string(node);
    return list;
}

} // namespace

const char *StateName(GroupSync::State state)
{
    switch (state) {
    case GroupSync::State::Offline:
        return "offline";
    case GroupSync::State::Joining:
        return "joining";
    case GroupSync::State::Syncing:
        return "syncing";
    case GroupSync::State::Steady:
        return "steady";
    }
    return "unknown";
}

GroupSync::GroupSync(const SyncConfig &config, GroupTable &groups, SyncPort &port)
    : config_(config), groups_(groups), port_(port)
{
}

ClientId GroupSync::OwnerOf(ULONG node, ClientId client) const
{
    return node == config_.localNode ? client : RemoteOwner(node, client);
}

ULONG GroupSync::NodeOfOwner(ClientId owner) const
{
    return IsRemoteOwner(owner) ? NodeOfRemoteOwner(owner) : config_.localNode;
}

peer::Credentials GroupSync::Credentials() const
{
    peer::Credentials credentials;
    credentials.fingerprint = config_.fingerprint;
    return credentials;
}

/* A daemon whose versions are not known yet is taken to speak only the oldest one. */
uint8_t GroupSync::SendVersion() const
{
    uint8_t version = peer::kProtocolVersion;
    for (ULONG node : view_) {
        if (node == config_.localNode)
            continue;
        auto known = peers_.find(node);
        version = std::min(version, known == peers_.end() ? peer::kMinProtocolVersion
                                                          : known->second.maxVersion);
    }
    return std::max(version, peer::kMinProtocolVersion);
}

void GroupSync::SendNow(const peer::Message &message)
{
    port_.Send(peer::Encode(message, SendVersion()));
}

/* Requests made before this daemon is in the CPG group go out after its HELLO. */
void GroupSync::Post(peer::Message message)
{
    if (state_ == State::Joining)
        held_.push_back(std::move(message));
    else
        SendNow(message);
}

void GroupSync::Connected()
{
    state_ = State::Joining;
}

void GroupSync::Disconnected()
{
    state_ = State::Offline;
    quorate_ = false;
    round_.reset();
    port_.CancelTimer();
    arrivals_.clear();
    held_.clear();
    ring_.reset();
    latestRing_ = 0;
    quorumReportRing_ = 0;
    view_.clear();
    peers_.clear();
    incompatible_.clear();
    groups_.AbortAll([this](ClientId owner) { return IsLocal(owner); });
    auto joins = std::move(pendingJoins_);
    pendingJoins_.clear();
    for (auto &[request, join] : joins)
        join.done({kStatusJoinRefused, 0, 0});
    /* Admitted, never answered: their host knows nothing of them, so they end here. */
    auto awaited = std::move(awaitingQuorum_);
    awaitingQuorum_.clear();
    for (AwaitedJoin &entry : awaited) {
        groups_.End(entry.owner, entry.grant.number, entry.grant.token);
        entry.join.done({kStatusJoinRefused, 0, 0});
    }
    auto exits = std::move(pendingExits_);
    pendingExits_.clear();
    /* Their memberships were aborted, and end here alone. */
    for (auto &[request, exit] : exits)
        exit.done(groups_.End(exit.owner, exit.number, exit.token));
}

void GroupSync::ViewChanged(const std::vector<ULONG> &members, const std::vector<ULONG> &left,
                            const std::vector<ULONG> &joined, bool joinedItself)
{
    if (state_ == State::Offline)
        return;
    arrivals_.push_back(ViewChange{members, left, joined, joinedItself});
    Drain();
}

void GroupSync::RingChanged(uint64_t representative, uint64_t sequence,
                            const std::vector<ULONG> &nodes)
{
    if (state_ == State::Offline)
        return;
    latestRing_ = std::max(latestRing_, sequence);
    arrivals_.push_back(Ring{representative, sequence, nodes});
    Drain();
}

void GroupSync::Delivered(ULONG node, std::span<const uint8_t> bytes)
{
    if (state_ == State::Offline)
        return;
    if (node >= config_.nodeCount)
        return LogLine("sync: ignored a message of %zu bytes from a node not in the nodelist",
                       bytes.size());
    std::string why;
    std::optional<peer::Decoded> decoded = peer::Decode(bytes, &why);
    if (!decoded)
        return LogLine("sync: ignored a message of %zu bytes from node %u: %s", bytes.size(), node,
                       why.c_str());
    arrivals_.push_back(Delivery{node, std::move(decoded->message)});
    Drain();
}

/*
 * Quorum comes outside the agreed order, with the ring it holds for. A
 * change of it is told to every local primary member at once.
 */
void GroupSync::QuorumChanged(bool quorate, uint64_t ringSequence)
{
    if (quorate) {
        Remember(quorateRings_, ringSequence);
    }
    quorumReportRing_ = std::max(quorumReportRing_, ringSequence);
    AnswerAwaitedJoins(quorate, ringSequence);
    if (quorate == quorate_ || state_ == State::Offline)
        return;
    quorate_ = quorate;
    for (const std::string &groupName : groups_.GroupNames())
        groups_.Announce(groupName, quorate ? CMGROUPEVENT_RESUME : CMGROUPEVENT_SUSPEND);
}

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

void GroupSync::Join(const std::string &groupName, ULONG askedNumber, Membership member,
                     std::function<void(Grant)> done)
{
    const char *refusal = state_ == State::Offline ? "corosync is not connected"
                          : !quorate_ ? "this node is not in the quorate part of the cluster"
                                      : nullptr;
    if (refusal != nullptr) {
        LogLine("join of group \"%s\" refused: %s", groupName.c_str(), refusal);
        return done({kStatusJoinRefused, 0, 0});
    }
    uint64_t request = nextRequest_++;
    peer::Join join;
    join.request = request;
    join.member = {groupName,          member.owner,       askedNumber,
                   member.primary(),   member.privateData, member.publicData};
    join.ring = latestRing_;
    pendingJoins_.emplace(request,
                          PendingJoin{groupName, askedNumber, std::move(member), std::move(done)});
    Post(std::move(join));
}

void GroupSync::Exit(ClientId owner, ULONG number, ULONG token, std::function<void(LONG)> done)
{
    OwnMembership own = groups_.FindOwn(owner, number, token);
    /* Not in a group: a membership aborted with a lost corosync, which ends here alone. */
    if (own.membership == nullptr || state_ == State::Offline)
        return done(groups_.End(owner, number, token));
    uint64_t request = nextRequest_++;
    pendingExits_.emplace(request, PendingExit{owner, number, token, std::move(done)});
    Post(peer::Exit{request, *own.groupName, owner, number});
}

/* What the client kept after an ABORT ends here; what it holds or is joining ends everywhere. */
void GroupSync::ClientGone(ClientId owner)
{
    bool joining = std::any_of(pendingJoins_.begin(), pendingJoins_.end(),
                               [owner](const auto &entry) { return entry.second.member.owner == owner; });
    groups_.ForgetAbortedOf(owner);
    if (state_ == State::Offline || (!joining && groups_.membershipCountOf(owner) == 0))
        return;
    Post(peer::ClientGone{owner});
}

/*
 * Applies what arrived in order. While a round is under way nothing after
 * its start is applied until the round's SYNCs are in.
 */
void GroupSync::Drain()
{
    if (draining_)
        return;
    draining_ = true;
    while (state_ != State::Offline) {
        if (round_ && !CollectSyncs())
            break;
        if (arrivals_.empty())
            break;
        Arrival next = std::move(arrivals_.front());
        arrivals_.pop_front();
        Apply(std::move(next));
    }
    draining_ = false;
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

void GroupSync::Apply(Arrival arrival)
{
    if (const ViewChange *change = std::get_if<ViewChange>(&arrival))
        return ApplyView(*change);
    if (const Ring *ring = std::get_if<Ring>(&arrival))
        return ApplyRing(*ring);
    ApplyMessage(std::get<Delivery>(arrival));
}

void GroupSync::ApplyView(const ViewChange &change)
{
    /*
     * A daemon that left took its members along. One that joined keeps what
     * the round it takes part in gave it: the other side of a merge sends
     * its members in the ring's round, which may be over by now, and a
     * daemon new to the group has none of its own, as its own round shows.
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
                ApplyJoin(delivery.node, message);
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
             credentials.minVersion > peer::kProtocolVersion)
        snprintf(why, sizeof(why), "protocol versions %u..%u here, %u..%u there",
                 peer::kMinProtocolVersion, peer::kProtocolVersion, credentials.minVersion,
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
    if (added && credentials.maxVersion != peer::kProtocolVersion)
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
 * The latest ring in which this daemon was quorate and settled its groups
 * in a round: what its members stand on. A ring that was quorate but whose
 * round another ring cut short does not count, nor does a settled ring it
 * was not quorate in: at a merge, both sides then name the rings they held
 * apart, and only one of those can have been quorate.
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
                           member.privateData, member.publicData});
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
 * number claimed twice goes to the daemon quorate in the later ring, then to
 * the lower node.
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
        claim(groupName, {node, quorateRingOf(node), std::move(kept)});
    });
    for (const auto &[node, proposal] : round_->proposals) {
        if (node == config_.localNode || !proposal.complete)
            continue;
        for (const peer::MemberRecord &record : proposal.members) {
            Membership member;
            member.owner = RemoteOwner(node, record.client);
            member.number = record.number;
            member.remotePrimary = record.primary;
            member.privateData = record.privateData;
            member.publicData = record.publicData;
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

void GroupSync::EndMembersOf(ULONG node)
{
    groups_.EndAllWhere([node](ClientId owner) {
        return IsRemoteOwner(owner) && NodeOfRemoteOwner(owner) == node;
    });
}

/*
 * A join is granted only in the ring its sender was quorate in: one that a
 * ring change overtook is refused alike by every daemon, as none can tell
 * whether the new ring is quorate at this point of the order.
 */
void GroupSync::ApplyJoin(ULONG node, const peer::Join &join)
{
    const peer::MemberRecord &record = join.member;
    bool overtaken = !ring_ || join.ring != ring_->sequence;
    if (node != config_.localNode) {
        if (overtaken)
            return;
        Membership member;
        member.owner = RemoteOwner(node, record.client);
        member.remotePrimary = record.primary;
        member.privateData = record.privateData;
        member.publicData = record.publicData;
        groups_.Admit(record.group, record.number, std::move(member));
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
    ClientId owner = waiting.member.owner;
    Grant grant = groups_.Admit(waiting.groupName, waiting.askedNumber, std::move(waiting.member));
    if (grant.status != kStatusOk)
        return waiting.done(grant);
    if (!quorate_)
        return WithdrawJoin(waiting, owner, grant);
    if (quorateRings_.count(ring_->sequence) != 0)
        return waiting.done(grant);
    /* votequorum spoke of this ring, or of a later one first, and never called it quorate. */
    if (ring_->sequence <= quorumReportRing_)
        return WithdrawJoin(waiting, owner, grant);
    awaitingQuorum_.push_back({ring_->sequence, std::move(waiting), owner, grant});
}

/*
 * votequorum's word on a ring answers the joins admitted in it, and those
 * of earlier rings it said nothing of: they were never granted with quorum.
 */
void GroupSync::AnswerAwaitedJoins(bool quorate, uint64_t ringSequence)
{
    auto awaited = std::move(awaitingQuorum_);
    awaitingQuorum_.clear();
    for (AwaitedJoin &entry : awaited) {
        const Grant &grant = entry.grant;
        if (entry.ring > ringSequence) {
            awaitingQuorum_.push_back(std::move(entry));
        } else if (groups_.FindOwn(entry.owner, grant.number, grant.token).membership == nullptr) {
            /* A round gave its number to another node meanwhile: its host never knew it. */
            LogLine("join of group \"%s\" refused: its number went to another node while it was "
                    "under way", entry.join.groupName.c_str());
            groups_.End(entry.owner, grant.number, grant.token);
            entry.join.done({kStatusJoinRefused, 0, 0});
        } else if (quorate && entry.ring == ringSequence) {
            entry.join.done(grant);
        } else {
            WithdrawJoin(entry.join, entry.owner, grant);
        }
    }
}

/*
 * A join that comes back in the ring it was sent in, quorate then, after
 * votequorum told this daemon that it is quorate no more (the old ring's
 * last messages are delivered on each side of a partition): every daemon
 * that had it admitted it alike, so it leaves again by an exit in the
 * agreed order, and its host is refused as at a join asked now.
 */
void GroupSync::WithdrawJoin(PendingJoin &join, ClientId owner, const Grant &grant)
{
    LogLine("join of group \"%s\" refused: this node lost quorum while it was under way",
            join.groupName.c_str());
    uint64_t request = nextRequest_++;
    pendingExits_.emplace(request, PendingExit{owner, grant.number, grant.token, [](LONG) {}});
    Post(peer::Exit{request, join.groupName, owner, grant.number});
    join.done({kStatusJoinRefused, 0, 0});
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

} // namespace cmd
