/*
 * The daemon's introspection answers as text for people and in the formats
 * other tools read. Pure functions of the JSON answers of the admin socket
 * (and of what the library told), so that each is tested on canned answers.
 */
#ifndef CMCTL_RENDER_H
#define CMCTL_RENDER_H

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cmapi.h"
#include "output.h"

namespace cmctl {

/* A member's public data as the library gave it, or why it could not. */
struct PublicData {
    std::optional<std::string> bytes;
    std::string unavailable; /* the reason, when bytes is empty */
};

/*
 * The members of a group, one JSON object each, sorted by number: the
 * library's map and public data, with the admin socket's details (type,
 * node, pid, uid, age, public size) where `details` has them and nulls
 * where it does not. A member only one of the two knows (it came or went
 * between the questions) is listed too.
 */
Json GroupMembers(const std::vector<ULONG> &mapped, const std::map<ULONG, PublicData> &publicData,
                  const Json *details);

/* "group "g": 2 members" and a table; the detail columns only `withDetails`. */
std::string GroupText(const std::string &group, const Json &members, bool withDetails);

/* The table of the groups in a JSON GROUPS answer. */
std::string GroupsText(const Json &groups);

/* The table of the nodes in a JSON NODES answer. */
std::string NodesText(const Json &nodes);

/* The rows of the backend's health in a JSON HEALTH answer, for status's table. */
std::vector<std::vector<std::string>> HealthRows(const Json &health);

/* Whether a JSON HEALTH answer says the backend is connected. */
bool BackendConnected(const Json &health);

/* A JSON STATS answer in the Prometheus text exposition format. */
std::string PrometheusText(const Json &stats);

/* A JSON STATS answer as a table. */
std::string StatsText(const Json &stats);

/*
 * monitor's whole view as text: the cluster, its nodes, its groups and each
 * group's members, from the answers of JSON NODES, GROUPS and MEMBERS
 * gathered in one object ({"nodes":..., "groups":..., "members":{group: [...]}}).
 */
std::string MonitorText(const Json &view, const std::string &time, double intervalSeconds);

/* A cell's text: "-" for a missing or null value. */
std::string Cell(const Json &object, const char *key);

} // namespace cmctl

#endif
