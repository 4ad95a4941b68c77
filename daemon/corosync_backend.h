/*
 * The cluster on the Corosync engine. Every daemon joins one CPG group of
 * its own kind, "vantikcm.daemons"; every change of every library group
 * (join, registration, exit, a client gone) is a CPG message there, and each
 * daemon applies the messages in the order corosync delivers them, the same
 * on every node, to its GroupTable. So every daemon computes the same member
 * numbers and maps and writes its own primary members the same RECONFIG
 * records in the same order.
 *
 * Nodes: the library's node n is the n-th node of corosync's nodelist (cmap
 * "nodelist.node.<n>"), the same on every node whose corosync.conf lists the
 * nodes in the same order. Which nodes are up is the quorum view.
 *
 * Configuration changes: a daemon that leaves the CPG group (its process,
 * its corosync or its node gone, or cut off) takes its members with it on
 * every other node. When daemons join (a start, a healed partition), every
 * daemon sends its own members in a SYNC message; a slot claimed by two
 * nodes goes to the lower node number, the same decision everywhere, and a
 * local member that loses its slot gets ABORT.
 *
 * Quorum: losing it writes SUSPEND to every local primary member, regaining
 * it RESUME. Losing corosync writes ABORT to every local primary member and
 * forgets every group; the daemon reconnects with back-off.
 */
#ifndef CMDAEMON_COROSYNC_BACKEND_H
#define CMDAEMON_COROSYNC_BACKEND_H

#include <corosync/cpg.h>
#include <corosync/quorum.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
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
    void Delivered(uint32_t nodeid, const void *message, size_t length);
    void ConfigurationChanged(const cpg_address *members, size_t memberCount,
                              const cpg_address *left, size_t leftCount,
                              const cpg_address *joined, size_t joinedCount);
    void QuorumChanged(bool quorate, const uint32_t *view, uint32_t viewCount);

private:
    struct PendingJoin {
        std::string groupName;
        ULONG askedNumber;
        Membership member;
        std::function<void(Grant)> done;
    };

    std::string Connect();
    void Disconnect();
    void WatchCpg();
    void WatchQuorum();
    void Lost(const char *what, cs_error_t error);
    void Reconnect();
    void Send(std::vector<uint8_t> message);
    void Flush();

    void ApplyJoin(ULONG node, const uint8_t *data, size_t length);
    void ApplyExit(ULONG node, const uint8_t *data, size_t length);
    void ApplyGone(ULONG node, const uint8_t *data, size_t length);
    void ApplySync(ULONG node, const uint8_t *data, size_t length);
    void SendSync();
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
    cpg_handle_t cpg_ = 0;
    quorum_handle_t quorum_ = 0;
    bool connected_ = false;
    bool stopping_ = false;
    bool quorate_ = true;
    std::unique_ptr<asio::posix::stream_descriptor> cpgFd_;
    std::unique_ptr<asio::posix::stream_descriptor> quorumFd_;
    asio::steady_timer reconnectTimer_;
    asio::steady_timer flushTimer_;
    std::chrono::milliseconds backoff_;
    std::deque<std::vector<uint8_t>> outbox_;
    uint64_t nextRequest_ = 1;
    std::map<uint64_t, PendingJoin> pendingJoins_;
    std::map<uint64_t, std::function<void(LONG)>> pendingExits_;
};

} // namespace cmd

#endif
