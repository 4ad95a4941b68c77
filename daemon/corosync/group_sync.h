/*
 * The daemons' agreement on every group, as a state machine with no I/O of
 * its own. In: what corosync reports of the one CPG group all daemons share
 * (its views, its totem rings, the messages in their agreed order), quorum,
 * the expiry of its one timer, and the requests of local clients. Out:
 * messages to multicast (SyncPort::Send), the timer armed or cancelled, and
 * the changes it makes to the GroupTable it is given. What it does and why
 * is docs/CLUSTER.md, "How the daemons agree".
 */
#ifndef CMDAEMON_GROUP_SYNC_H
#define CMDAEMON_GROUP_SYNC_H

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "groups.h"
#include "peer_protocol.h"

namespace cmd {

/* What the agreement asks its owner to do. */
class SyncPort {
public:
    virtual ~SyncPort() = default;
    /* Multicasts to every daemon of the CPG group, this one too, in the agreed order. */
    virtual void Send(std::vector<uint8_t> message) = 0;
    /* Arms the one round timer: TimerExpired comes after `delay` unless cancelled or re-armed. */
    virtual void ArmTimer(std::chrono::milliseconds delay) = 0;
    virtual void CancelTimer() = 0;
};

struct SyncConfig {
    ULONG localNode = 0;
    ULONG nodeCount = 1;
    peer::Fingerprint fingerprint;
    /* How long a round waits for a daemon of the ring; derived from corosync's token timeout. */
    std::chrono::milliseconds syncWait{5000};
    /* The newest version it speaks; lower only where a test stands this daemon for an older one. */
    uint8_t maxVersion = peer::kProtocolVersion;
};

class GroupSync {
public:
    enum class State {
        Offline, /* no connection to corosync: requests are refused */
        Joining, /* connected, its own join of the CPG group not seen yet: requests wait */
        Syncing, /* a round is under way: what was delivered after its start waits */
        Steady,  /* deliveries are applied as they come */
    };

    GroupSync(const SyncConfig &config, GroupTable &groups, SyncPort &port);

    /* The connection to corosync is up and the CPG group is being joined. */
    void Connected();
    /*
     * The connection is lost: every local member is told ABORT (and kept
     * until it ends, as GroupTable::AbortAll), every waiting request is
     * refused, and everything known of the other daemons is forgotten.
     */
    void Disconnected();

    /* A view of the CPG group: the daemons in it after the change, by library node number. */
    void ViewChanged(const std::vector<ULONG> &members, const std::vector<ULONG> &left,
                     const std::vector<ULONG> &joined, bool joinedItself);
    /* A totem ring: its representative's nodeid, its sequence and the nodes in it. */
    void RingChanged(uint64_t representative, uint64_t sequence, const std::vector<ULONG> &nodes);
    /* A message of the CPG group from the daemon of `node`, in the agreed order. */
    void Delivered(ULONG node, std::span<const uint8_t> bytes);
    /* Quorum as votequorum reports it, for the ring of that sequence. */
    void QuorumChanged(bool quorate, uint64_t ringSequence);
    void TimerExpired();

    /* Requests of local clients; `done` is called once, perhaps at once. */
    void Join(const std::string &groupName, ULONG askedNumber, Membership member,
              std::function<void(Grant)> done);
    void Exit(ClientId owner, ULONG number, ULONG token, std::function<void(LONG)> done);
    void ClientGone(ClientId owner);

    State state() const { return state_; }
    bool quorate() const { return quorate_; }
    /* The daemons whose HELLO or SYNC does not match this one's, with both values; ignored. */
    const std::map<ULONG, std::string> &incompatible() const { return incompatible_; }
    /* The version this daemon sends in: the highest that every daemon it knows speaks. */
    uint8_t SendVersion() const;

    /* A remote member's owner: the node above bit 40, the client of that node's daemon below. */
    ClientId OwnerOf(ULONG node, ClientId client) const;
    ULONG NodeOfOwner(ClientId owner) const;
    bool IsLocal(ClientId owner) const { return NodeOfOwner(owner) == config_.localNode; }
    /* Another daemon's member as the table holds it; its number is the caller's to give. */
    static Membership RemoteMembership(ULONG node, const peer::MemberRecord &record);

private:
    struct ViewChange {
        std::vector<ULONG> members, left, joined;
        bool joinedItself = false;
    };
    struct Ring {
        uint64_t representative = 0;
        uint64_t sequence = 0;
        std::vector<ULONG> nodes;
    };
    using Instant = std::chrono::steady_clock::time_point;
    struct Delivery {
        ULONG node = 0;
        peer::Message message;
        Instant at{}; /* when corosync delivered it; taken only while debug lines are written */
    };
    using Arrival = std::variant<ViewChange, Ring, Delivery>;

    /* A node's SYNC for the round, as its chunks come in. */
    struct Proposal {
        uint64_t quorateRing = 0;
        uint32_t nextChunk = 0;
        bool complete = false;
        std::vector<peer::MemberRecord> members;
    };
    struct Round {
        peer::RoundId id;
        std::set<ULONG> awaiting;
        std::map<ULONG, Proposal> proposals;
        bool timeoutSent = false;
        size_t scanned = 0; /* arrivals before this one hold nothing for the round */
    };
    struct PendingJoin {
        std::string groupName;
        ULONG askedNumber = 0;
        Membership member;
        std::function<void(Grant)> done;
        int resent = 0;
        /*
         * Where a join's time goes (docs/CLUSTER.md, "Figures"): taken only
         * while debug lines are written, so that a daemon at info pays nothing.
         */
        Instant askedAt{}, sentAt{}, deliveredAt{}, appliedAt{};
    };
    /* A join of this daemon's admitted in a ring that votequorum has not called quorate yet. */
    struct AwaitedJoin {
        uint64_t ring = 0;
        PendingJoin join;
        ClientId owner = 0;
        Grant grant;
    };
    struct PendingExit {
        ClientId owner = 0;
        ULONG number = 0;
        ULONG token = 0;
        std::function<void(LONG)> done;
    };

    /* Keeps the latest kRingsKept rings of a set. */
    static void Remember(std::set<uint64_t> &rings, uint64_t ring);
    /* "1 2 3", or "none": nodes for log lines. */
    static std::string NodeList(const std::set<ULONG> &nodes);

    /* group_sync.cpp: what goes out, and the order in which arrivals are applied. */
    peer::Credentials Credentials() const;
    void SendNow(const peer::Message &message);
    void Post(peer::Message message);
    void Drain();
    void Apply(Arrival arrival);

    /* sync_rounds.cpp: the rounds that settle the groups. */
    bool CollectSyncs();
    bool TakeSync(const Delivery &delivery);
    void AwaitAfter(const ViewChange &change);
    bool InRing(ULONG node) const;
    bool CheckCredentials(ULONG node, const peer::Credentials &credentials);
    void StartRound(const peer::RoundId &id);
    void SendSync();
    uint64_t StandingRing() const;
    void FinishRound(const std::set<ULONG> &leftOut);
    void Rebuild();

    /* sync_apply.cpp: views, rings and requests in the agreed order. */
    void ApplyView(const ViewChange &change);
    void ApplyRing(const Ring &ring);
    void ApplyMessage(const Delivery &delivery);
    void ApplyHello(ULONG node, const peer::Hello &hello);
    void ApplyJoin(const Delivery &delivery, const peer::Join &join);
    void SendAgain(const peer::Join &join);
    void ApplyExit(ULONG node, const peer::Exit &exit);
    void ApplyGone(ULONG node, const peer::ClientGone &gone);
    void EndMembersOf(ULONG node);

    /* sync_quorum.cpp: the joins votequorum's word answers. */
    void AnswerAwaitedJoins(bool quorate, uint64_t ringSequence);
    /* Answers a join of this daemon's that was granted, and logs its steps at debug level. */
    static void AnswerGranted(PendingJoin &join, const Grant &grant);
    void WithdrawJoin(PendingJoin &join, ClientId owner, const Grant &grant);

    SyncConfig config_;
    GroupTable &groups_;
    SyncPort &port_;
    State state_ = State::Offline;
    bool quorate_ = false;
    uint64_t latestRing_ = 0;                 /* the latest ring corosync told, applied or not */
    std::set<uint64_t> quorateRings_;         /* the latest rings in which this daemon was quorate */
    uint64_t quorumReportRing_ = 0;           /* the latest ring votequorum spoke of */
    std::set<uint64_t> settledRings_;         /* the latest rings in which a round of it completed */
    std::optional<Ring> ring_;                /* the latest totem ring */
    std::set<ULONG> view_;                    /* the daemons in the CPG group, this one too */
    std::map<ULONG, peer::Credentials> peers_; /* what each daemon's HELLO or SYNC said */
    std::map<ULONG, uint64_t> quorateRingOf_; /* each daemon's, from its latest SYNC */
    std::map<ULONG, std::string> incompatible_;
    std::deque<Arrival> arrivals_;           /* delivered, not applied yet */
    std::optional<Round> round_;
    std::vector<peer::Message> held_;        /* requests made while Joining */
    uint64_t nextRequest_ = 1;
    uint64_t nextHello_ = 1;
    std::map<uint64_t, PendingJoin> pendingJoins_;
    std::map<uint64_t, PendingExit> pendingExits_;
    std::vector<AwaitedJoin> awaitingQuorum_;
    bool draining_ = false;
};

/* "steady", "syncing", ...: a state's name for log lines and the health answer. */
const char *StateName(GroupSync::State state);

} // namespace cmd

#endif
