/*
 * A cluster of daemons' agreements in one process, with corosync simulated
 * as the agreement sees it: each daemon has a GroupSync over a GroupTable of
 * its own and a port whose multicasts go onto a simulated bus.
 *
 * The nodes are split into partitions; each partition is a totem ring with a
 * sequence that only grows, and the daemons connected in it form its CPG
 * view. A multicast is put at once into the inbox of every daemon of the
 * sender's view, the sender too, so every daemon of a ring meets the same
 * events in the same order; ring changes, views and quorum go through the
 * same inboxes, except that quorum may come late on a channel of its own
 * (votequorum's), and a split may cut off the other side's messages that no
 * daemon of a side has applied yet. A daemon applies the next event of its
 * inbox only when a delivery step says so, and a stopped daemon applies none
 * (nor anything else) until it resumes, as a daemon whose event loop is held
 * up.
 *
 * Scripted tests drive it a step at a time; RandomStep drives it from a
 * seeded generator, and CheckAgreement says what went wrong at the end.
 */
#ifndef CMDAEMON_TESTS_SYNC_CLUSTER_H
#define CMDAEMON_TESTS_SYNC_CLUSTER_H

#include <stdint.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "group_sync.h"
#include "groups.h"
#include "peer_protocol.h"

namespace cmd::test {

/* One member as a daemon's table holds it, with its owner told as node and client. */
struct MemberView {
    ULONG number = 0;
    ULONG node = 0;
    uint64_t client = 0;
    std::vector<UCHAR> privateData;
    std::vector<UCHAR> publicData;
    bool operator==(const MemberView &) const = default;
};

/* Every group a daemon holds, its members by number. */
using GroupMaps = std::map<std::string, std::vector<MemberView>>;

/* A client's join as the test made it, and what came of it. */
struct JoinRecord {
    ULONG node = 0;
    ClientId client = 0;
    std::string group;
    ULONG asked = 0;
    int answers = 0;
    bool answeredAtOnce = false; /* before Join returned */
    Grant grant;
    bool granted() const { return answers > 0 && grant.status == 0; }
};

struct ExitRecord {
    ULONG node = 0;
    ClientId client = 0;
    int answers = 0;
    LONG status = 0;
};

/* The order in which corosync reports one change of the ring to a daemon. */
struct ReportOrder {
    bool viewBeforeRing = false;
    bool quorumBeforeRing = false;
    /* Quorum comes on a channel of its own, applied only by DeliverLateQuorum or DeliverAll. */
    bool quorumLate = false;
};

class SyncCluster {
public:
    struct Options {
        size_t nodes = 3;
        ULONG maxMembers = 8;
        std::map<ULONG, ULONG> maxMembersOf; /* daemons built with another limit */
        std::map<ULONG, uint8_t> versionOf;  /* daemons of an older protocol version */
    };

    /* The pid and uid a test client's membership carries: its node and client in them. */
    static uint32_t PidOf(ULONG node, ClientId client) { return 1000 * (node + 1) + static_cast<uint32_t>(client); }
    static uint32_t UidOf(ULONG node) { return 500 + node; }

    explicit SyncCluster(Options options);
    ~SyncCluster();
    SyncCluster(const SyncCluster &) = delete;
    SyncCluster &operator=(const SyncCluster &) = delete;

    size_t size() const { return daemons_.size(); }
    GroupSync &sync(ULONG node);
    const GroupTable &table(ULONG node) const;
    bool connected(ULONG node) const;
    bool stopped(ULONG node) const;

    /* Connects every daemon in one ring and settles; true when all ended Steady. */
    bool StartAll();

    /* Connected, then the daemon's own join and the current ring and quorum in its inbox. */
    void Connect(ULONG node);
    /* The connection is lost: Disconnected, and the others of its view see it leave. */
    void Disconnect(ULONG node);
    /*
     * Corosync on the node restarts faster than the ring notices: the daemon
     * is disconnected and connected again, and the others see one new ring
     * and one view in which it both left and joined.
     */
    void RestartUnnoticed(ULONG node);

    /* The nodes split into these partitions (every node in one); each changed one is a new ring. */
    void Reconfigure(const std::vector<std::set<ULONG>> &partitions);
    void Heal();
    /* The ring of the node's partition forms again with the same nodes. */
    void NewRing(ULONG node);

    void Stop(ULONG node);
    void Resume(ULONG node);

    /* The next event of the daemon's inbox; false when there is none or it is stopped or offline. */
    bool DeliverNext(ULONG node);
    /* The oldest quorum report still on its own channel; false when there is none. */
    bool DeliverLateQuorum(ULONG node);
    /* The next event to every running daemon of the node's partition. */
    void DeliverStep(ULONG node);
    /* Until no running daemon has anything left to apply; false when that never came. */
    bool DeliverAll();
    /* The daemon's timer expires; false when it was not armed (or the daemon cannot run). */
    bool FireTimer(ULONG node);
    /*
     * Delivers everything, and fires the timer of each daemon still in a
     * round, until nothing moves; true when every connected running daemon
     * ended Steady.
     */
    bool Settle();

    bool timerArmed(ULONG node) const;
    size_t inboxSize(ULONG node) const;
    /* What the next event of the inbox is, as the trace would show it. */
    std::string NextEvent(ULONG node) const;

    /* The order of the next reports of ring changes; scripted tests choose it. */
    ReportOrder order;
    /*
     * At the next split, a message of the other side that no daemon of this
     * side has applied yet is never delivered here, as one corosync had not
     * ordered when the ring broke.
     */
    bool loseInFlight = false;

    const JoinRecord &Join(ULONG node, ClientId client, const std::string &group, ULONG asked,
                           std::vector<UCHAR> privateData = {}, std::vector<UCHAR> publicData = {});
    const ExitRecord &Exit(ULONG node, ClientId client, ULONG number, ULONG token);
    void Gone(ULONG node, ClientId client);

    GroupMaps MapsOf(ULONG node) const;
    /* Every message the daemon multicast, decoded, in the order sent. */
    std::vector<peer::Message> SentBy(ULONG node) const;
    const std::vector<std::vector<uint8_t>> &SentBytes(ULONG node) const;

    /* One step chosen by the generator among deliveries, requests, timers and faults. */
    void RandomStep(std::mt19937 &random);
    /* The end of every fault: one ring, every daemon connected and running, all delivered. */
    bool HealEverything();
    /*
     * What is wrong once everything is healed: daemons of `nodes` (all when
     * empty) not Steady or disagreeing on any group, a local member missing
     * from another's map, a number held twice, a request answered never or
     * twice, and what was seen wrong along the way.
     */
    std::vector<std::string> CheckAgreement(const std::set<ULONG> &nodes = {}) const;

    const std::vector<std::string> &trace() const { return trace_; }
    std::string TraceText(size_t lastLines = 0) const;

private:
    struct ViewEvent {
        std::vector<ULONG> members, left, joined;
        bool joinedItself = false;
    };
    struct RingEvent {
        uint64_t representative = 0;
        uint64_t sequence = 0;
        std::vector<ULONG> nodes;
    };
    struct QuorumEvent {
        bool quorate = false;
        uint64_t sequence = 0;
    };
    struct MessageEvent {
        ULONG sender = 0;
        uint64_t id = 0;
        std::vector<uint8_t> bytes;
    };
    using BusEvent = std::variant<ViewEvent, RingEvent, QuorumEvent, MessageEvent>;

    class Port;
    struct Daemon;
    struct Partition {
        std::set<ULONG> nodes;
        uint64_t sequence = 0;
    };
    struct Held {
        ULONG node = 0;
        ClientId client = 0;
        std::string group;
        ULONG number = 0;
        ULONG token = 0;
    };

    void Publish(ULONG sender, std::vector<uint8_t> bytes);
    void LoseInFlight(const std::set<ULONG> &partition);
    size_t PartitionOf(ULONG node) const;
    std::vector<ULONG> ViewOf(const std::set<ULONG> &partition) const;
    bool Quorate(const std::set<ULONG> &partition) const;
    RingEvent RingOf(const Partition &partition) const;
    void ReportRing(ULONG node, const RingEvent &ring, std::optional<ViewEvent> view);
    void Apply(ULONG node, const BusEvent &event);
    void Answered(size_t record, ULONG node, Grant grant);
    std::string EventText(const BusEvent &event) const;
    void Note(std::string line);
    bool Runs(ULONG node) const;
    std::vector<ULONG> Running() const;
    ClientId NewClient(ULONG node);

    void RandomJoin(std::mt19937 &random, ULONG node);
    void RandomExit(std::mt19937 &random, ULONG node);
    void RandomGone(std::mt19937 &random, ULONG node);
    void RandomPartition(std::mt19937 &random);

    Options options_;
    std::vector<std::unique_ptr<Daemon>> daemons_;
    std::vector<Partition> partitions_;
    uint64_t lastSequence_ = 0;
    uint64_t lastMessage_ = 0;
    std::map<uint64_t, std::set<ULONG>> appliedBy_; /* message id -> the daemons that applied it */
    std::deque<JoinRecord> joins_;
    std::deque<ExitRecord> exits_;
    std::vector<Held> held_;
    std::vector<std::string> faults_;
    std::vector<std::string> trace_;
    std::optional<size_t> joinInCall_; /* the join whose Join call is under way */
};

/* "n1 client 3 #2" and the data sizes, for failure messages. */
std::string Describe(const MemberView &member);

} // namespace cmd::test

#endif
