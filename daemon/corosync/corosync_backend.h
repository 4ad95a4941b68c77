/*
 * The cluster on the Corosync engine: the daemons' agreement (GroupSync)
 * wired to the connection to the local corosync (CorosyncConnection), every
 * library group in one CPG group (docs/CLUSTER.md, "How the daemons agree").
 * The library's node n is the n-th node of corosync's nodelist; which nodes
 * are up is the quorum view, and the local node always is.
 */
#ifndef CMDAEMON_COROSYNC_BACKEND_H
#define CMDAEMON_COROSYNC_BACKEND_H

#include <string>
#include <vector>

#include <asio.hpp>

#include "cluster_backend.h"
#include "nodelist.h"
#include "connection.h"
#include "group_sync.h"
#include "node_states.h"

namespace cmd {

class CorosyncBackend : public ClusterBackend, private CorosyncEvents, private SyncPort {
public:
    CorosyncBackend(asio::io_context &io, const CorosyncNodes &cluster, ULONG maxMembers,
                    NodeStates &nodes, GroupTable &groups);

    std::string Start() override;
    void Stop() override;

    void Join(const std::string &groupName, ULONG askedNumber, Membership member,
              std::function<void(Grant)> done) override;
    void Exit(ClientId owner, ULONG number, ULONG token, std::function<void(LONG)> done) override;
    void ClientGone(ClientId owner) override;
    /* The quorum view says which nodes are up. */
    std::string SetNodeState(ULONG node, bool up) override;
    BackendHealth Health() const override;

private:
    void Connected() override;
    void Disconnected(const std::string &why) override;
    void ViewChanged(const std::vector<uint32_t> &members, const std::vector<uint32_t> &left,
                     const std::vector<uint32_t> &joined, bool joinedItself) override;
    void RingChanged(uint32_t representative, uint64_t sequence,
                     const std::vector<uint32_t> &members) override;
    void Delivered(uint32_t nodeid, std::span<const uint8_t> message) override;
    void QuorumChanged(bool quorate, uint64_t ringSequence,
                       const std::vector<uint32_t> &view) override;

    void Send(std::vector<uint8_t> message) override;
    void ArmTimer(std::chrono::milliseconds delay) override;
    void CancelTimer() override;

    /* Library node numbers of corosync node ids; ids not in the nodelist are left out. */
    std::vector<ULONG> NodesOf(const std::vector<uint32_t> &nodeids) const;
    /* The library node number of a corosync node id, or CM_MAX_NODES when it is not listed. */
    ULONG NodeOf(uint32_t nodeid) const;

    CorosyncNodes cluster_;
    NodeStates &nodes_;
    GroupSync sync_;
    CorosyncConnection connection_;
    asio::steady_timer roundTimer_;
    std::string lastLoss_;  /* while the connection is lost */
    std::string lastError_; /* the latest loss, kept once the connection is made again */
    /* The latest totem ring of this connection, for HEALTH: "NODEID.SEQ" and its nodes. */
    std::optional<std::string> ringId_;
    std::vector<ULONG> ringNodes_;
};

/*
 * Reads the cluster from corosync's cmap into `model` (its name, nodes and
 * local node) and returns the factory of the backend; throws BackendError.
 */
BackendFactory PrepareCorosyncBackend(ClusterModel &model);

} // namespace cmd

#endif
