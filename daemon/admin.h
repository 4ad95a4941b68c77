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

#include "groups.h"
#include "node_states.h"

namespace cmd {

/* An admin line longer than this is refused and its connection closed. */
inline constexpr size_t kMaxAdminLine = 512;

class AdminCommands {
public:
    AdminCommands(NodeStates &nodes, GroupTable &groups, std::function<size_t()> clientCount,
                  std::function<std::string()> health)
        : nodes_(nodes), groups_(groups), clientCount_(std::move(clientCount)),
          health_(std::move(health))
    {
    }

    /* Carries out one line (without its newline) and returns the answer line. */
    std::string Execute(std::string_view line);

private:
    std::string Node(std::string_view state, std::string_view number);
    std::string Event(std::string_view name, std::string_view groupName);
    std::string Stats() const;

    NodeStates &nodes_;
    GroupTable &groups_;
    std::function<size_t()> clientCount_;
    std::function<std::string()> health_;
};

} // namespace cmd

#endif
