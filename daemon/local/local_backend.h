/*
 * The simulated cluster: the daemon alone stands for every node. A join or
 * an exit needs no agreement with other daemons, so it is applied to the
 * group table and answered at once, and the nodes are up or down as the
 * configuration and then the operator say. A configuration read again sets
 * the nodes whose `up` it changed, and how far ahead events are valid.
 */
#ifndef CMDAEMON_LOCAL_BACKEND_H
#define CMDAEMON_LOCAL_BACKEND_H

#include <string>

#include "cluster_backend.h"

namespace cmd {

class LocalBackend : public ClusterBackend {
public:
    LocalBackend(NodeStates &nodes, GroupTable &groups) : nodes_(nodes), groups_(groups) {}

    std::string Start() override { return {}; }
    void Stop() override {}

    void Join(const std::string &groupName, ULONG askedNumber, Membership member,
              std::function<void(Grant)> done) override;
    void Exit(ClientId owner, ULONG number, ULONG token, std::function<void(LONG)> done) override;
    void ClientGone(ClientId owner) override;
    std::string SetNodeState(ULONG node, bool up) override;
    /* Quorate, with the nodes that are up as its members. */
    BackendHealth Health() const override;
    /* The nodes' states and event_delay_ms. */
    size_t Reload(const ClusterModel &edited, ClusterModel &running) override;

private:
    /* As NODE does it, for `whom` the line names. */
    std::string MarkNode(ULONG node, bool up, const char *whom);

    NodeStates &nodes_;
    GroupTable &groups_;
};

/* The simulated cluster needs nothing beyond the model. */
BackendFactory PrepareLocalBackend(ClusterModel &model);

} // namespace cmd

#endif
