/*
 * The admin line protocol, spoken on the admin socket by cmctl and by
 * operators: one command a line, one answer a line, "OK ..." or "ERR ...".
 *
 *   NODE UP <n> | NODE DOWN <n>         mark a node of the cluster up or down
 *   EVENT SUSPEND|RESUME|ABORT <group>  write that event to the group's primary members
 *   STATS                               clients, memberships and groups held
 *   HEALTH                              the cluster backend's state ("OK backend=model", ...)
 */
#ifndef CMDAEMON_ADMIN_H
#define CMDAEMON_ADMIN_H

#include <functional>
#include <string>
#include <string_view>

#include "cluster_backend.h"
#include "groups.h"

namespace cmd {

/* An admin line longer than this is refused and its connection closed. */
inline constexpr size_t kMaxAdminLine = 512;

class AdminCommands {
public:
    /* Nodes and health are the backend's; the events go straight to the group table. */
    AdminCommands(ClusterBackend &backend, GroupTable &groups, std::function<size_t()> clientCount)
        : backend_(backend), groups_(groups), clientCount_(std::move(clientCount))
    {
    }

    /* Carries out one line (without its newline) and returns the answer line. */
    std::string Execute(std::string_view line);

private:
    std::string Node(std::string_view state, std::string_view number);
    std::string Event(std::string_view name, std::string_view groupName);
    std::string Stats() const;

    ClusterBackend &backend_;
    GroupTable &groups_;
    std::function<size_t()> clientCount_;
};

} // namespace cmd

#endif
