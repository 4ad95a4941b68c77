/*
 * The simulated cluster: its name, its nodes with their names and states,
 * which node this daemon is, the largest group, and how far ahead event
 * validity times are set; beside it, who may use the daemon and how much
 * of it one user may hold. Read from a TOML file or made up from the host.
 *
 *   [cluster]   name, local_node, max_members, event_delay_ms, backend
 *   [[node]]    name, up
 *   [access]    users = ["alice", 1001], groups = ["cmusers", 1002]
 *               Root and the daemon's own user may always connect; a listed
 *               user, or a peer whose group or one of whose supplementary
 *               groups is listed, may too. Names are resolved at start, and
 *               an unknown one is an error. Without the table the simulated
 *               cluster lets every local user connect and the corosync
 *               backend only root and the daemon's own user.
 *   [[access.group_names]]  prefix = "db.", users = [...], groups = [...]
 *               Who may join or register in the groups whose names start
 *               with prefix ("" matches every name): root, the daemon's own
 *               user, and the users and groups listed, as above. The
 *               longest matching prefix decides, a prefix may have one rule
 *               only, and a name no rule matches is open to every user who
 *               may connect. Others' joins are refused with -10. The rules
 *               alone, without users or groups in [access], leave who may
 *               connect as it is without [access].
 *   [limits]    max_connections (1000), connections_per_user (128),
 *               memberships_per_user (4096), pipes_per_user (1024),
 *               request_timeout_ms (10000), root_reserve (16)
 *               Root is held to max_connections alone. Another user's
 *               connection or event pipe is refused when it would leave
 *               fewer than root_reserve connection slots or descriptors free.
 *   [log]       level = "debug" | "info" | "warning" | "error" (info; --log-level
 *               on the command line wins)
 */
#ifndef CMDAEMON_CLUSTER_MODEL_H
#define CMDAEMON_CLUSTER_MODEL_H

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "client_policy.h"
#include "cmmsg.h"
#include "log.h"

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

/* Where the cluster comes from: an entry of the registry (backend_registry.h). */
struct BackendEntry;
/* The simulated cluster of this file's model. */
const BackendEntry *DefaultBackend();

struct ClusterModel {
    std::string clusterName;
    std::vector<ClusterNode> nodes; /* node n at index n */
    ULONG localNode = 0;
    ULONG maxMembers = kMemberMapWidth;
    std::chrono::milliseconds eventDelay{0}; /* 0: every event is valid at once */
    const BackendEntry *backend = DefaultBackend(); /* never null */
    ServicePolicy service;
    std::optional<LogLevel> logLevel; /* none: info, or what the command line says */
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

/*
 * Where the running configuration comes from: a file, or this host alone,
 * and what the command line sets over it.
 */
struct ConfigSource {
    std::string path;                      /* empty: DefaultClusterModel() */
    const BackendEntry *backend = nullptr; /* --backend, over [cluster] backend */
    std::optional<LogLevel> logLevel;      /* --log-level, over [log] level */

    /* The model as the file and the command line give it. Throws ConfigError. */
    ClusterModel Read() const;
};

/* The same nodes, by number and name, whatever their states. */
bool SameNodes(const ClusterModel &a, const ClusterModel &b);

/*
 * The settings in which two models differ, named as the file names them
 * ("[cluster] name", "[[node]] up", "[limits]", ...), in the file's order:
 * what a configuration read again would change of the running one.
 */
std::vector<std::string> ChangedSettings(const ClusterModel &running, const ClusterModel &edited);

} // namespace cmd

#endif
