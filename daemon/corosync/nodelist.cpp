/*
 * Reads the cluster name, nodes, token timeout and local position from corosync's cmap into a
 * CorosyncNodes, copies the names into a ClusterModel, and hashes the ids and names. The vectors
 * of names and ids grow in step, so one index into either is the library's node number. A
 * CorosyncError is thrown either before a handle exists or after it has been finalized.
 */
#include "nodelist.h"

#include <corosync/cmap.h>
#include <stdlib.h>

namespace cmd {

namespace {

constexpr std::chrono::milliseconds kDefaultToken{3000};

std::string CmapText(cmap_handle_t cmap, const std::string &key)
{
    char *value = nullptr;
    // Every failure becomes empty text, so callers cannot tell a missing key from an empty value
    // and treat both as not set.
    if (cmap_get_string(cmap, key.c_str(), &value) != CS_OK || value == nullptr)
        return {};
    std::string text(value);
    // cmap_get_string allocates the value and leaves it to the caller to free.
    free(value);
    return text;
}

/*
 * The runtime key holds the timeout corosync runs with, its token_coefficient
 * for larger nodelists included; the configured one is only the fallback.
 */
std::chrono::milliseconds CmapToken(cmap_handle_t cmap)
{
    uint32_t token = 0;
    // A stored 0 counts as not set and moves on to the next source.
    if (cmap_get_uint32(cmap, "runtime.config.totem.token", &token) == CS_OK && token > 0)
        return std::chrono::milliseconds(token);
    if (cmap_get_uint32(cmap, "totem.token", &token) == CS_OK && token > 0)
        return std::chrono::milliseconds(token);
    return kDefaultToken;
}

/* Stops at the first node without a nodeid: the library's node numbers have no holes. */
void ReadNodelist(cmap_handle_t cmap, CorosyncNodes &cluster)
{
    // Nodes past CM_MAX_NODES are left out without an error here; ReadCorosyncNodes notices if the
    // local node is among them.
    for (ULONG n = 0; n < CM_MAX_NODES; n++) {
        std::string prefix = "nodelist.node." + std::to_string(n) + ".";
        uint32_t nodeid = 0;
        if (cmap_get_uint32(cmap, (prefix + "nodeid").c_str(), &nodeid) != CS_OK)
            break;
        std::string name = CmapText(cmap, prefix + "name");
        if (name.empty())
            name = CmapText(cmap, prefix + "ring0_addr");
        // The cut leaves room for a terminating NUL in CM_NODENAME_SIZE bytes. A node with neither
        // name nor ring0_addr is still added, with an empty name, so later nodes keep their
        // numbers.
        cluster.names.push_back(name.substr(0, CM_NODENAME_SIZE - 1));
        cluster.nodeids.push_back(nodeid);
    }
}

} // namespace

CorosyncNodes ReadCorosyncNodes()
{
    cmap_handle_t cmap;
    if (cs_error_t error = cmap_initialize(&cmap); error != CS_OK)
        throw CorosyncError(std::string("cannot reach corosync (") + cs_strerror(error) +
                            "): is corosync running on this node?");
    CorosyncNodes cluster;
    cluster.clusterName = CmapText(cmap, "totem.cluster_name").substr(0, CM_CLUSTERNAME_SIZE - 1);
    ReadNodelist(cmap, cluster);
    cluster.token = CmapToken(cmap);
    uint32_t position = 0;
    // The result is only kept here and judged below, so that the handle is finalized before
    // anything is thrown.
    cs_error_t positionError = cmap_get_uint32(cmap, "nodelist.local_node_pos", &position);
    cmap_finalize(cmap);

    if (cluster.nodeids.empty())
        throw CorosyncError("corosync's nodelist names no node with a nodeid (at most " +
                            std::to_string(CM_MAX_NODES) + " are used)");
    // With three nodes read, positions 0 to 2 pass and 3 is refused, so localNode is a valid index
    // from here on.
    if (positionError != CS_OK || position >= cluster.nodeids.size())
        throw CorosyncError("corosync does not place this host among the first " +
                            std::to_string(cluster.nodeids.size()) + " nodes of its nodelist");
    if (cluster.clusterName.empty())
        cluster.clusterName = "corosync";
    cluster.localNode = position;
    return cluster;
}

void ApplyCorosyncNodes(const CorosyncNodes &cluster, ClusterModel &model)
{
    model.clusterName = cluster.clusterName;
    model.localNode = cluster.localNode;
    // Clearing first makes a second call replace the nodes instead of appending to them.
    model.nodes.clear();
    for (ULONG n = 0; n < cluster.names.size(); n++)
        model.nodes.push_back({cluster.names[n], n == cluster.localNode});
}

/* FNV-1a, over bytes laid out alike on every host: a nodeid little-endian, a name ended by a 0. */
uint64_t NodelistHash(const CorosyncNodes &cluster)
{
    uint64_t hash = 0xcbf29ce484222325ull;
    auto mix = [&hash](uint8_t byte) {
        hash ^= byte;
        hash *= 0x100000001b3ull;
    };
    for (size_t n = 0; n < cluster.nodeids.size(); n++) {
        // Nodeid 1 goes in as the bytes 1, 0, 0, 0, whatever the host's own byte order.
        for (int shift = 0; shift < 32; shift += 8)
            mix(static_cast<uint8_t>(cluster.nodeids[n] >> shift));
        if (n < cluster.names.size())
            for (char c : cluster.names[n])
                mix(static_cast<uint8_t>(c));
        mix(0);
    }
    return hash;
}

} // namespace cmd
