/*
 * Who may use the daemon and how much of it one user may hold. Every local
 * user can reach the client socket (mode 0777), so without these bounds one
 * user could take every connection slot, membership or descriptor and
 * lock the others, root's hosts among them, out of the cluster.
 *
 * The decisions are made on counts the server takes from its own tables;
 * nothing here does I/O but the look-up of a peer's supplementary groups.
 */
#ifndef CMDAEMON_CLIENT_POLICY_H
#define CMDAEMON_CLIENT_POLICY_H

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "event_pipe.h"

namespace cmd {

/* The users and groups [access] lists, resolved to ids when the file is read. */
struct AccessList {
    std::vector<uid_t> users;
    std::vector<gid_t> groups;
    bool operator==(const AccessList &) const = default;
};

/* Who may join or register in the groups whose names start with `prefix`. */
struct GroupNameRule {
    std::string prefix; /* "" matches every name */
    AccessList members;
    bool operator==(const GroupNameRule &) const = default;
};

struct ClientLimits {
    size_t maxConnections = 1000;
    size_t connectionsPerUser = 128;
    size_t membershipsPerUser = 4096;
    size_t pipesPerUser = 1024; /* primary memberships, each holding a descriptor */
    std::chrono::milliseconds requestTimeout{10000};
    /* Connection slots and descriptors that only root may take. */
    size_t rootReserve = 16;
    bool operator==(const ClientLimits &) const = default;
};

struct ServicePolicy {
    /*
     * Without an [access] table the backend decides: the simulated cluster,
     * a development tool, lets every local user in; the corosync backend,
     * the installed service, only root and the daemon's own user, as
     * corosync's IPC does without uidgid entries.
     */
    std::optional<AccessList> access;
    /* A group name no rule matches is open to every user who may connect. */
    std::vector<GroupNameRule> groupNames;
    ClientLimits limits;
    bool operator==(const ServicePolicy &) const = default;
};

/* What a user holds and what the daemon has left, when a connection or membership is asked. */
struct Usage {
    size_t connections = 0;       /* the daemon's, of every user */
    size_t userConnections = 0;
    size_t userMemberships = 0;
    size_t userPipes = 0;
    size_t freeDescriptors = 0;   /* below the daemon's RLIMIT_NOFILE */
};

class ClientPolicy {
public:
    /*
     * `everyLocalUserByDefault` is the backend's answer for a policy without
     * [access] (BackendEntry::servesEveryLocalUser).
     */
    ClientPolicy(ServicePolicy policy, bool everyLocalUserByDefault, uid_t daemonUid);

    /* Root and the daemon's own user always; others as the access list says. */
    bool MayConnect(const PeerCredentials &peer) const;

    /*
     * The rule, the one with the longest matching prefix, that keeps `peer`
     * out of group `groupName`; nothing when it may join or register there.
     * Root and the daemon's own user are never kept out.
     */
    const GroupNameRule *RuleRefusing(const PeerCredentials &peer,
                                      std::string_view groupName) const;

    /* Why a new connection of `uid` is refused, or nothing when it may be taken. */
    std::optional<std::string> RefuseConnection(uid_t uid, const Usage &usage) const;

    /* Why a join (`primary`, with an event pipe) or a registration is refused, or nothing. */
    std::optional<std::string> RefuseMembership(uid_t uid, const Usage &usage,
                                                bool primary) const;

    const ClientLimits &limits() const { return policy_.limits; }
    /* "every local user", "root and uid 1000 only", "root, uid 1000 and 3 users, 1 group". */
    std::string AccessSummary() const;

private:
    bool Privileged(uid_t uid) const { return uid == 0 || uid == daemonUid_; }

    ServicePolicy policy_;
    bool everyone_;
    uid_t daemonUid_;
};

} // namespace cmd

#endif
