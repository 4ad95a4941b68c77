/*
 * The cluster on the Corosync engine. Each library group is a CPG group of
 * its own (CpgNameOf gives its name), and every change of that group (join,
 * registration, exit, a client gone) is a CPG message there; each daemon
 * applies a group's messages in the order corosync delivers them, the same on
 * every node, to its GroupTable. So every daemon computes the same member
 * numbers and maps and writes its own primary members the same RECONFIG
 * records in the same order. Groups do not share an order: nothing needs it.
 *
 * Every daemon knows every group, as a host may ask any node for any map:
 * the control CPG group "vantikcm.daemons" carries only the directory. A
 * daemon that starts a group announces its name there, every daemon joins
 * the group's CPG on seeing it, and when a daemon joins the control group
 * the others announce every group they know. A daemon stays in a group's CPG
 * while it is connected, also when the group is empty: a daemon leaving on
 * its own would miss a join another daemon sends meanwhile, and leaving in
 * agreement would cost a round of messages for what costs one idle handle.
 *
 * Nodes: the library's node n is the n-th node of corosync's nodelist (cmap
 * "nodelist.node.<n>"), the same on every node whose corosync.conf lists the
 * nodes in the same order. Which nodes are up is the quorum view.
 *
 * Configuration changes, per group: a daemon that leaves a group's CPG (its
 * process, its corosync or its node gone, or cut off) takes its members of
 * that group with it on every other node. Corosync's reports of a change
 * can differ between nodes when its ring breaks and forms again (a node
 * briefly alone sees the others leave and come back while they see nothing,
 * and the messages of the old ring are not delivered alike on both sides),
 * so they only start the daemons' agreement, never settle it. What settles
 * it is a SYNC round that every daemon of the group starts at the same point
 * of the group's order: at each new totem ring, which corosync reports to
 * every daemon of the ring after the old ring's messages and before any sent
 * in the new one, and at the HELLO that a daemon new to the group's CPG
 * sends before anything else there. Each daemon sends its own members in a
 * SYNC naming the round, applies nothing delivered after that point until
 * every other daemon's SYNC is in, then rebuilds the group from the SYNCs:
 * each daemon is the one authority on its own members. A slot claimed by
 * two nodes goes to the lower node number, the same decision everywhere, and
 * a local member that loses its slot gets ABORT. A ring that forms before
 * its predecessor's round is complete ends that round; its own round settles
 * the group.
 *
 * Quorum: losing it writes SUSPEND to every local primary member, regaining
 * it RESUME. Losing corosync writes ABORT to every local primary member and
 * forgets every group; the daemon reconnects with back-off and learns the
 * groups again from the control group.
 */
#ifndef CMDAEMON_COROSYNC_BACKEND_H
#define CMDAEMON_COROSYNC_BACKEND_H

#include <corosync/cpg.h>
#include <corosync/quorum.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <variant>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio.hpp>

#include "cluster_model.h"
#include "groups.h"
#include "node_states.h"
#include "replicator.h"

namespace cmd {

/* Corosync cannot be reached or tells nothing usable; what() is the line to log. */
class CorosyncError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/* The cluster as the local corosync's cmap describes it. */
struct CorosyncNodes {
    std::string clusterName;
    std::vector<std::string> names; /* library node n is nodelist.node.<n> */
    std::vector<uint32_t> nodeids;
    ULONG localNode = 0;
};

/* Throws CorosyncError. */
CorosyncNodes ReadCorosyncNodes();

/* Sets the cluster name, the nodes and the local node of `model` from corosync. Throws CorosyncError. */
void ReadCorosyncCluster(ClusterModel &model);

/*
 * The CPG group of a library group: "vantikcm.g." and the name when that fits
 * CPG's 128 bytes, else "vantikcm.h." and the hex SHA-256 of the name. The
 * prefixes differ, so the two forms never meet, nor the control group.
 */
std::string CpgNameOf(const std::string &groupName);

class CorosyncBackend;

/* A message or a configuration change of a group's CPG, kept until it is applied. */
struct CpgDelivery {
    ULONG node;
    std::vector<uint8_t> bytes;
};
struct CpgChange {
    std::vector<ULONG> left;
    std::vector<ULONG> joined;
    bool joinedItself = false;
    std::vector<ULONG> others; /* the members after the change, this daemon apart */
};
/* A totem ring: its representative's nodeid and its sequence number, which only grows. */
struct CpgRing {
    uint64_t nodeid;
    uint64_t seq;
};
using CpgArrival = std::variant<CpgDelivery, CpgChange, CpgRing>;

/* One CPG group joined through a handle of its own: the control group or a library group's. */
struct CpgChannel {
    CpgChannel(asio::io_context &io, CorosyncBackend &owner, std::string group)
        : backend(owner), groupName(std::move(group)), flushTimer(io), retryTimer(io),
          syncTimer(io)
    {
    }
    CorosyncBackend &backend;
    std::string groupName; /* empty for the control group */
    std::string cpgName;
    cpg_handle_t handle = 0;
    bool initialized = false;
    bool in = false; /* its own join seen: messages can be sent */
    int joinAttempts = 0;
    std::unique_ptr<asio::posix::stream_descriptor> fd;
    std::deque<std::vector<uint8_t>> outbox;
    asio::steady_timer flushTimer;
    asio::steady_timer retryTimer;
    std::deque<CpgArrival> arrivals; /* delivered, not applied yet */
    std::vector<ULONG> others;       /* the group's other daemons, as of the last change applied */
    std::optional<CpgRing> ring;     /* the latest totem ring, once corosync told it */
    std::vector<uint64_t> round;     /* the name of the SYNC round under way, or empty */
    std::set<ULONG> awaiting;        /* the nodes whose SYNC for the round is missing */
    std::map<ULONG, std::vector<uint8_t>> proposals; /* the round's SYNCs in, by node */
    asio::steady_timer syncTimer;
};

class CorosyncBackend : public GroupReplicator {
public:
    CorosyncBackend(asio::io_context &io, const ClusterModel &model, NodeStates &nodes,
                    GroupTable &groups);
    ~CorosyncBackend() override;

    /* Connects and joins the daemons' CPG group; returns why it cannot, or an empty text. */
    std::string Start();
    /* Leaves corosync, without events: the daemon stops. */
    void Stop();

    void Join(const std::string &groupName, ULONG askedNumber, Membership member,
              std::function<void(Grant)> done) override;
    void Exit(ClientId owner, ULONG number, ULONG token, std::function<void(LONG)> done) override;
    void ClientGone(ClientId owner) override;

    /* The C callbacks of libcpg and libquorum land here. */
    void Delivered(CpgChannel &channel, uint32_t nodeid, const void *message, size_t length);
    void ConfigurationChanged(CpgChannel &channel, const cpg_address *members, size_t memberCount,
                              const cpg_address *left, size_t leftCount,
                              const cpg_address *joined, size_t joinedCount);
    void RingChanged(CpgChannel &channel, const cpg_ring_id &ring);
    void QuorumChanged(bool quorate, const uint32_t *view, uint32_t viewCount);

private:
    struct PendingJoin {
        std::string groupName;
        ULONG askedNumber;
        Membership member;
        std::function<void(Grant)> done;
    };

    std::string Connect();
    std::string InitializeCpg(CpgChannel &channel);
    void JoinCpg(CpgChannel &channel);
    void Disconnect();
    void WatchCpg(CpgChannel &channel);
    void WatchQuorum();
    void Lost(const char *what, cs_error_t error);
    void LostLater(const char *what, cs_error_t error);
    void Reconnect();
    void Send(CpgChannel &channel, std::vector<uint8_t> message);
    void Flush(CpgChannel &channel);
    /* Runs `again` after `delay` unless the timer is cancelled or corosync is lost meanwhile. */
    void Later(asio::steady_timer &timer, std::chrono::milliseconds delay,
               std::function<void()> again);

    CpgChannel &ChannelOf(const std::string &groupName);
    CpgChannel *FindChannel(const std::string &groupName);
    void AnnounceGroups(const std::vector<std::string> &groupNames);
    void ApplyAnnounce(ULONG node, const uint8_t *data, size_t length);
    void ControlChanged(size_t joinedCount, bool joinedItself);

    void Drain(CpgChannel &channel);
    bool CollectSyncs(CpgChannel &channel);
    void StopAwaiting(CpgChannel &channel);
    void StartRound(CpgChannel &channel, std::vector<uint64_t> round);
    void EndRound(CpgChannel &channel);
    void Rebuild(CpgChannel &channel);
    void ApplyChange(CpgChannel &channel, const CpgChange &change);
    void ApplyRing(CpgChannel &channel, const CpgRing &ring);
    void ApplyHello(CpgChannel &channel, ULONG node, const uint8_t *data, size_t length);
    void ApplyMessage(CpgChannel &channel, const CpgDelivery &delivery);
    void ApplyJoin(CpgChannel &channel, ULONG node, const uint8_t *data, size_t length);
    void ApplyExit(CpgChannel &channel, ULONG node, const uint8_t *data, size_t length);
    void ApplyGone(CpgChannel &channel, ULONG node, const uint8_t *data, size_t length);
    std::vector<const Membership *> MembersHeldBy(const CpgChannel &channel, ULONG node) const;
    std::vector<Membership> ProposedBy(const CpgChannel &channel, ULONG node) const;
    void SendSync(CpgChannel &channel);
    void AnnounceEverywhere(ULONG event);

    /* The library node number of a corosync node id, or CM_MAX_NODES when it is not listed. */
    ULONG NodeOf(uint32_t nodeid) const;
    ClientId OwnerOf(ULONG node, ClientId client) const;
    bool IsLocal(ClientId owner) const;
    ULONG NodeOfOwner(ClientId owner) const;

    asio::io_context &io_;
    const ClusterModel &model_;
    NodeStates &nodes_;
    GroupTable &groups_;
    std::vector<uint32_t> nodeids_; /* corosync node id of library node n */
    quorum_handle_t quorum_ = 0;
    bool connected_ = false;
    bool stopping_ = false;
    bool quorate_ = true;
    /* Bumped at each disconnect: a handler of the channels before it finds it changed. */
    uint64_t session_ = 0;
    std::unique_ptr<CpgChannel> control_;
    std::map<std::string, std::unique_ptr<CpgChannel>> channels_; /* by library group name */
    std::unique_ptr<asio::posix::stream_descriptor> quorumFd_;
    asio::steady_timer reconnectTimer_;
    std::chrono::milliseconds backoff_;
    uint64_t nextRequest_ = 1;
    uint64_t nextHello_ = 1;
    std::map<uint64_t, PendingJoin> pendingJoins_;
    std::map<uint64_t, std::function<void(LONG)>> pendingExits_;
};

} // namespace cmd

#endif
