/*
 * The cluster as the local corosync's cmap describes it, read once at start
 * (by PrepareCorosyncBackend). The library's node n is nodelist.node.<n>:
 * see docs/CLUSTER.md, "What the hosts see".
 */
#ifndef CMDAEMON_COROSYNC_NODELIST_H
#define CMDAEMON_COROSYNC_NODELIST_H

#include <stdint.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "cluster_model.h"

namespace cmd {

/* Corosync cannot be reached or tells nothing usable; what() is the line to log. */
class CorosyncError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct CorosyncNodes {
    std::string clusterName;
    std::vector<std::string> names; /* library node n is nodelist.node.<n> */
    std::vector<uint32_t> nodeids;
    ULONG localNode = 0;
    /* The token timeout corosync runs with (runtime.config.totem.token, coefficient included). */
    std::chrono::milliseconds token{3000};
};

/* Throws CorosyncError. */
CorosyncNodes ReadCorosyncNodes();

/* Sets the cluster name, the nodes and the local node of `model`. */
void ApplyCorosyncNodes(const CorosyncNodes &cluster, ClusterModel &model);

/* A hash of the nodelist (node ids and names, in order), alike on daemons that number nodes alike. */
uint64_t NodelistHash(const CorosyncNodes &cluster);

} // namespace cmd

#endif
