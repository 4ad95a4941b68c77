/*
 * The admin line protocol, spoken on the admin socket by cmctl and by
 * operators: one command a line, one answer a line, "OK ..." or "ERR ...".
 *
 *   NODE UP <n> | NODE DOWN <n>         mark a node of the cluster up or down
 *   EVENT SUSPEND|RESUME|ABORT <group>  write that event to the group's primary members
 *   STATS                               clients, memberships and groups held
 *   HEALTH                              the cluster backend's state ("OK backend=model", ...)
 *   NODES, GROUPS, MEMBERS <group>      the cluster's nodes, its groups, one group's members
 *   JSON <query>                        any query above as one compact JSON object
 *   SUBSCRIBE                           one CHANGE line per change from then on
 *                                       (admin_session.h)
 *
 * MEMBERS takes the rest of the line after one space as the group name, so
 * that any name a client can give can be asked for. The answers are made in
 * introspection.h; daemon/README.md lists them.
 */
#ifndef CMDAEMON_ADMIN_H
#define CMDAEMON_ADMIN_H

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "cluster_backend.h"
#include "cluster_model.h"
#include "counters.h"
#include "groups.h"
#include "node_states.h"

namespace cmd {

/* An admin line longer than this is refused and its connection closed. */
inline constexpr size_t kMaxAdminLine = 512;

/* What the admin commands read and drive: the daemon's tables, its backend and its counters. */
struct AdminSources {
    const ClusterModel &model;
    const NodeStates &nodes;
    ClusterBackend &backend; /* node changes and health are the backend's */
    GroupTable &groups;      /* events go straight to the group table */
    const DaemonCounters &counters;
    std::function<size_t()> clientCount;
};

class AdminCommands {
public:
    /* The daemon's uptime counts from here. */
    explicit AdminCommands(AdminSources sources)
        : sources_(std::move(sources)), started_(std::chrono::steady_clock::now())
    {
    }

    /* Carries out one line (without its newline) and returns the answer line. */
    std::string Execute(std::string_view line);

    /* Whether the line is SUBSCRIBE, which the session carries out itself. */
    static bool IsSubscribe(std::string_view line);

private:
    std::string Node(std::string_view state, std::string_view number);
    std::string Event(std::string_view name, std::string_view groupName);
    std::string Stats() const;
    /* A query's answer, as JSON or as text; empty when `command` is not a query. */
    std::string Query(const std::string &command, std::string_view rest, std::string_view line,
                      bool asJson) const;

    AdminSources sources_;
    std::chrono::steady_clock::time_point started_;
};

} // namespace cmd

#endif
