/*
 * Puts views, rings and messages into one queue, arrivals_, and applies them strictly in the order
 * corosync gave them, holding back what follows the start of a round until that round is settled.
 * A local Join or Exit does not change the groups by itself while connected: its callback is
 * stored under a request number and the request is multicast, to take effect at its place in the
 * agreed order. Offline, reports are dropped, joins are refused and exits end locally.
 * Disconnected() empties the queue and answers every request still waiting.
 */
#include "group_sync.h"

#include <algorithm>

#include "log.h"
#include "status.h"

namespace cmd {

namespace {

/* Rings a daemon remembers being quorate or settled in: only the latest of both is asked for. */
constexpr size_t kRingsKept = 8;

} // namespace

// The set is ordered, so its first element is the lowest sequence. With rings 3 to 10 held, adding
// 11 drops 3, while adding 2 drops 2 itself again.
void GroupSync::Remember(std::set<uint64_t> &rings, uint64_t ring)
{
    rings.insert(ring);
    while (rings.size() > kRingsKept)
        rings.erase(rings.begin());
}

std::string GroupSync::NodeList(const std::set<ULONG> &nodes)
{
    if (nodes.empty())
        return "none";
    std::string list;
    for (ULONG node : nodes)
        list += (list.empty() ? "" : " ") + std::to_string(node);
    return list;
}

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

// Clients of different daemons may have the same id, so a remote one is combined with its node; a
// local one stays as it is. NodeOfOwner() is the way back.
ClientId GroupSync::OwnerOf(ULONG node, ClientId client) const
{
    return node == config_.localNode ? client : RemoteOwner(node, client);
}

// Unlike OwnerOf() this marks the owner as remote without looking at the node, so it is meant only
// for nodes other than the local one.
Membership GroupSync::RemoteMembership(ULONG node, const peer::MemberRecord &record)
{
    Membership member;
    member.owner = RemoteOwner(node, record.client);
    member.remotePrimary = record.primary;
    member.privateData = record.privateData;
    member.publicData = record.publicData;
    member.pid = record.pid;
    member.uid = record.uid;
    return member;
}

ULONG GroupSync::NodeOfOwner(ClientId owner) const
{
    return IsRemoteOwner(owner) ? NodeOfRemoteOwner(owner) : config_.localNode;
}

peer::Credentials GroupSync::Credentials() const
{
    peer::Credentials credentials;
    credentials.maxVersion = config_.maxVersion;
    credentials.fingerprint = config_.fingerprint;
    return credentials;
}

/* A daemon whose versions are not known yet is taken to speak only the oldest one. */
uint8_t GroupSync::SendVersion() const
{
    uint8_t version = config_.maxVersion;
    for (ULONG node : view_) {
        if (node == config_.localNode)
            continue;
        auto known = peers_.find(node);
        // Speaking 3 with peers known at 2 and 3 gives 2. A single daemon in the view without
        // known credentials brings it down to kMinProtocolVersion.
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
    // Held as a message, not as bytes: SendNow() picks the version when it encodes, and by then
    // more may be known of the peers. Join, Exit and ClientGone turn back when Offline, before
    // they get here.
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
    // Set before any callback runs, so that a client asking again from inside one is refused at
    // once, and a Drain() further up the stack stops its loop.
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
    // Moved out before the callbacks run, so that none of them can change the map being walked.
    // The clear() is needed because a moved-from map is left in an unspecified state.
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
    // Exits are answered after AbortAll() and with the result of End(), not with a refusal, since
    // leaving needs no agreement once the cluster is lost.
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
    // Raised at once and not when the ring is applied, so a join asked for while a round holds up
    // the queue still carries the newest sequence. The max keeps a lower sequence from setting it
    // back.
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
    // Decoded now because bytes only points into the caller's buffer, while the arrival may wait
    // in the queue for a whole round. What cannot be decoded is logged and never queued.
    std::optional<peer::Decoded> decoded = peer::Decode(bytes, &why);
    if (!decoded)
        return LogLine("sync: ignored a message of %zu bytes from node %u: %s", bytes.size(), node,
                       why.c_str());
    Instant at = LogEnabled(LogLevel::Debug) ? std::chrono::steady_clock::now() : Instant{};
    arrivals_.push_back(Delivery{node, std::move(decoded->message), at});
    Drain();
}

void GroupSync::Join(const std::string &groupName, ULONG askedNumber, Membership member,
                     std::function<void(Grant)> done)
{
    // Joining and Syncing do not refuse a join, but quorum is needed in every state, and
    // Disconnected() takes it away until it is reported anew.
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
    // Filled in before member is moved into pendingJoins_ below.
    join.member = {groupName,          member.owner,       askedNumber,
                   member.primary(),   member.privateData, member.publicData,
                   member.pid,         member.uid};
    join.ring = latestRing_;
    bool timed = LogEnabled(LogLevel::Debug);
    // Entered before the message is posted, so the request is on record when its delivery comes.
    // The reference stays valid while other entries of the map come and go, but sentAt is written
    // through it after Post(), so the port must not deliver or disconnect from inside Send.
    PendingJoin &pending =
        pendingJoins_
            .emplace(request, PendingJoin{groupName, askedNumber, std::move(member), std::move(done)})
            .first->second;
    if (timed)
        pending.askedAt = std::chrono::steady_clock::now();
    Post(std::move(join));
    /* Posted is sent: cpg_mcast_joined has taken it, unless the CPG group is still being joined. */
    if (timed)
        pending.sentAt = std::chrono::steady_clock::now();
}

void GroupSync::Exit(ClientId owner, ULONG number, ULONG token, std::function<void(LONG)> done)
{
    OwnMembership own = groups_.FindOwn(owner, number, token);
    /* Not in a group: a membership aborted with a lost corosync, which ends here alone. */
    if (own.membership == nullptr || state_ == State::Offline)
        return done(groups_.End(owner, number, token));
    uint64_t request = nextRequest_++;
    // The membership stays in the table for now; done waits here under the request number, or
    // until Disconnected() answers it.
    pendingExits_.emplace(request, PendingExit{owner, number, token, std::move(done)});
    Post(peer::Exit{request, *own.groupName, owner, number});
}

/* What the client kept after an ABORT ends here; what it holds or is joining ends everywhere. */
void GroupSync::ClientGone(ClientId owner)
{
    // A join still on its way has no membership to count. Without this check a client that goes
    // right after asking would send nothing, and its join could still be admitted for a client
    // that no longer exists.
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
    // Applying an arrival can run callbacks that lead back here. The inner call leaves its arrival
    // in the queue, and the outer loop takes it in turn, so arrivals are never applied inside one
    // another.
    if (draining_)
        return;
    draining_ = true;
    while (state_ != State::Offline) {
        // Asked before looking at the queue, since a round may be complete with nothing left to
        // apply. While SYNCs are missing the arrivals stay queued, and the next call tries again.
        if (round_ && !CollectSyncs())
            break;
        if (arrivals_.empty())
            break;
        // Taken out of the queue before it is applied, because applying it may append to arrivals_
        // or, through a disconnect, clear it.
        Arrival next = std::move(arrivals_.front());
        arrivals_.pop_front();
        Apply(std::move(next));
    }
    draining_ = false;
}

void GroupSync::Apply(Arrival arrival)
{
    if (const ViewChange *change = std::get_if<ViewChange>(&arrival))
        return ApplyView(*change);
    if (const Ring *ring = std::get_if<Ring>(&arrival))
        return ApplyRing(*ring);
    ApplyMessage(std::get<Delivery>(arrival));
}

} // namespace cmd
