/*
 * Holds one up flag per node, indexed by node number, plus the kind and time of the last change;
 * Set updates them together and Record packs them into the record clients read.
 */
#include "node_states.h"

#include <time.h>

#include "cmproto.h"

namespace cmd {

// Until a first change the record carries the construction time with NMEVENT_NULL.
NodeStates::NodeStates(const ClusterModel &model)
    : localNode_(model.localNode), lastEventTime_(static_cast<ULONG>(time(nullptr)))
{
    for (const ClusterNode &node : model.nodes)
        up_.push_back(node.up);
}

std::string NodeStates::Set(ULONG node, bool up)
{
    if (node >= up_.size())
        return "the cluster has no node " + std::to_string(node) + " (nodes 0 to " +
               std::to_string(up_.size() - 1) + ")";
    /* This daemon is the local node: while it answers, that node is up. */
    if (node == localNode_ && !up)
        return "node " + std::to_string(node) + " is the local node and cannot be marked down";
    // Setting the state a node already has succeeds but leaves the event time alone and calls no
    // watcher. The watcher runs last, so a Record it takes shows the change.
    if (up_[node] != up) {
        up_[node] = up;
        lastEvent_ = NMEVENT_RECONFIG;
        lastEventTime_ = static_cast<ULONG>(time(nullptr));
        if (changed_)
            changed_(node, up);
    }
    return {};
}

NODESTATE NodeStates::Record() const
{
    NODESTATE record = {};
    record.lastEventTime = lastEventTime_;
    record.lastEvent = lastEvent_;
    for (ULONG n = 0; n < up_.size(); n++)
        if (up_[n])
            cmproto::AddNode(record.nodeMap, n);
    return record;
}

} // namespace cmd
