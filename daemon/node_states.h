/*
 * Which nodes of the cluster are up: as the configuration set them and the
 * operator changes them on the simulated cluster, as the quorum says on a
 * real one. The backend alone writes them.
 */
#ifndef CMDAEMON_NODE_STATES_H
#define CMDAEMON_NODE_STATES_H

#include <functional>
#include <string>
#include <vector>

#include "cluster_model.h"

namespace cmd {

class NodeStates {
public:
    explicit NodeStates(const ClusterModel &model);

    /* Marks a node up or down; returns why it cannot be done, or an empty text. */
    std::string Set(ULONG node, bool up);

    /* Told each node whose state changed, after the change: the admin socket's subscribers hear of it. */
    void SetChangeWatcher(std::function<void(ULONG node, bool up)> watcher)
    {
        changed_ = std::move(watcher);
    }

    bool IsUp(ULONG node) const { return node < up_.size() && up_[node]; }
    ULONG count() const { return static_cast<ULONG>(up_.size()); }

    /* The NODESTATE record the clients read. */
    NODESTATE Record() const;

private:
    ULONG localNode_;
    std::vector<bool> up_;
    ULONG lastEventTime_;
    ULONG lastEvent_ = NMEVENT_NULL;
    std::function<void(ULONG, bool)> changed_;
};

} // namespace cmd

#endif
