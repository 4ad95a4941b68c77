/*
 * The simulated cluster: its name, its nodes with their names and states,
 * which node this daemon is, the largest group, and how far ahead event
 * validity times are set. Read from a TOML file or made up from the host.
 */
#ifndef CMDAEMON_CLUSTER_MODEL_H
#define CMDAEMON_CLUSTER_MODEL_H

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cmmsg.h"

namespace cmd {

/* A group's member map has 64 bits, so no group can have more members. */
inline constexpr ULONG kMemberMapWidth = 64;

/*
 * A join waits at most 181 status calls of a second for its first event, so
 * a validity delay must stay well below that or every join would time out.
 */
inline constexpr std::chrono::milliseconds kMaxEventDelay{60000};

struct ClusterNode {
    std::string name;
    bool up = true;
};

/* Where the cluster comes from: this file's model, or the corosync engine of the node. */
enum class Backend { Model, Corosync };

struct ClusterModel {
    std::string clusterName;
    std::vector<ClusterNode> nodes; /* node n at index n */
    ULONG localNode = 0;
    ULONG maxMembers = kMemberMapWidth;
    std::chrono::milliseconds eventDelay{0}; /* 0: every event is valid at once */
    Backend backend = Backend::Model;        /* with Corosync, the nodes come from corosync */
};

/* A configuration that cannot be used; what() names the place and the reason. */
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/* One node, this host, in a cluster named after it. */
ClusterModel DefaultClusterModel();

/* Parses a TOML text; sourceName names it in error messages. Throws ConfigError. */
ClusterModel ParseClusterModel(std::string_view text, std::string_view sourceName);

/* Reads and parses a TOML file. Throws ConfigError. */
ClusterModel LoadClusterModel(const std::string &path);

} // namespace cmd

#endif
