/*
 * What the admin socket shows of the daemon without joining anything: its
 * counters, its backend's health, the nodes, the groups and their members,
 * each as one compact JSON object and as one readable line, and the CHANGE
 * lines its subscribers get. Pure functions of the daemon's tables, so that
 * a test can build an answer from any table it made.
 *
 * The keys of an object come in the order the protocol lists them.
 *
 * Client-given text (group names) is made valid UTF-8 in JSON, each byte
 * that is not written as "\xNN" (EscapedUtf8); in a text line it is a
 * double-quoted string with \" and \\ escapes and control characters as
 * "\xNN" too, so that it stays on its line.
 */
#ifndef CMDAEMON_INTROSPECTION_H
#define CMDAEMON_INTROSPECTION_H

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cluster_backend.h"
#include "cluster_model.h"
#include "counters.h"
#include "groups.h"
#include "node_states.h"

namespace cmd {

/* Everything the answers are made from, as the daemon holds it now. */
struct DaemonView {
    const ClusterModel &model;
    const NodeStates &nodes;
    const GroupTable &groups;
    const BackendHealth &health;
    const DaemonCounters &counters;
    size_t clients = 0;
    std::chrono::steady_clock::duration uptime{};
    std::chrono::steady_clock::time_point now;
};

/* `text` as a JSON string's value: valid UTF-8 whatever bytes the client gave. */
std::string JsonText(std::string_view text);
/* `text` as a text answer writes it: "\"a \\\"b\\\"\"". */
std::string QuotedText(std::string_view text);

/* The whole answer line's JSON object, compact, on one line. */
std::string Compact(const nlohmann::ordered_json &object);

nlohmann::ordered_json StatsJson(const DaemonView &daemon);
nlohmann::ordered_json HealthJson(const DaemonView &daemon);
nlohmann::ordered_json NodesJson(const DaemonView &daemon);
nlohmann::ordered_json GroupsJson(const DaemonView &daemon);
/* Null when the group has no members. */
nlohmann::ordered_json MembersJson(const DaemonView &daemon, std::string_view groupName);

/* The text answers after "OK ". */
std::string NodesText(const DaemonView &daemon);
std::string GroupsText(const DaemonView &daemon);
/* Empty when the group has no members. */
std::string MembersText(const DaemonView &daemon, std::string_view groupName);

/* What a subscriber is told, without the newline. */
std::string NodeChangeLine(ULONG node, bool up);
std::string GroupChangeLine(std::string_view groupName);
std::string BackendChangeLine();

} // namespace cmd

#endif
