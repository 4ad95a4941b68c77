/*
 * Turns a DaemonView into the answers of a status query, as ordered JSON objects and as one-line
 * text for people, and builds the CHANGE lines that tell of an event. The builders only read the
 * view; counts and members come from its group table, node names from its model and up states from
 * its node list. The JSON and text forms of nodes, groups and members share the helpers in the
 * unnamed namespace, so both agree on what is primary and which node holds a member. Names pass
 * through JsonText or QuotedText on output only, while lookups use the raw name.
 */
#include "introspection.h"

#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <set>
#include <vector>

#include "log.h"

namespace cmd {

using json = nlohmann::ordered_json;

namespace {

/* Seconds, to the millisecond: more would only be noise in a listing. */
double Seconds(std::chrono::steady_clock::duration duration)
{
    double seconds = std::chrono::duration<double>(duration).count();
    // The clamp gives 0 when the start lies after the view's `now`, rather than a negative age.
    // 1.23456 s becomes 1234.56, rounds to 1235 and comes out as 1.235.
    return round(std::max(seconds, 0.0) * 1000.0) / 1000.0;
}

std::string SecondsText(std::chrono::steady_clock::duration duration)
{
    char text[32];
    snprintf(text, sizeof(text), "%.1f", Seconds(duration));
    return text;
}

template <class T> json OrNull(const std::optional<T> &value)
{
    // Tests whether a value is present, not what it is: an optional holding false or 0 still
    // yields that value, and only an empty one becomes null.
    return value ? json(*value) : json(nullptr);
}

std::string Plural(size_t count, const char *one, const char *many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

ULONG NodeOf(const DaemonView &daemon, const Membership &member)
{
    // A remote owner carries its node plus one above bit 40, so 3 << 40 | 5 is client 5 of node 2.
    // A local client's id has nothing there and takes the daemon's own node number.
    return IsRemoteOwner(member.owner) ? NodeOfRemoteOwner(member.owner) : daemon.model.localNode;
}

// A pipe marks only the primary members this daemon serves. Those of other nodes have none here
// and are known by the flag; without it they would be counted as secondary.
bool IsPrimary(const Membership &member) { return member.primary() || member.remotePrimary; }

/* What GROUPS says of one group. */
struct GroupSummary {
    size_t members = 0;
    size_t primary = 0;
    // A set, so a node holding several members appears once, and in ascending order.
    std::set<ULONG> nodes;
};

GroupSummary SummaryOf(const DaemonView &daemon, const std::vector<const Membership *> &members)
{
    GroupSummary summary;
    for (const Membership *member : members) {
        summary.members++;
        // Adds at most one per member, so callers can take members - primary as the secondary
        // count without the unsigned result wrapping.
        summary.primary += IsPrimary(*member) ? 1 : 0;
        summary.nodes.insert(NodeOf(daemon, *member));
    }
    return summary;
}

std::string NodeListText(const std::set<ULONG> &nodes)
{
    std::string list;
    for (ULONG node : nodes)
        list += (list.empty() ? "" : ",") + std::to_string(node);
    return list;
}

std::string IdText(const std::optional<uint32_t> &id)
{
    // Absence needs a word of its own, as 0 is a real uid, that of root.
    return id ? std::to_string(*id) : "unknown";
}

} // namespace

std::string JsonText(std::string_view text)
{
    // Quotes and backslashes are left alone here because the JSON dump escapes them itself; doing
    // it twice would show in the reader's parsed string.
    return EscapedUtf8(text, false);
}

std::string QuotedText(std::string_view text)
{
    std::string quoted;
    for (char c : text) {
        // Done before EscapedUtf8, so that nothing that call adds is escaped a second time. A name
        // a"b gets a backslash before its quote, which keeps the closing quote unambiguous.
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return "\"" + EscapedUtf8(quoted, true) + "\"";
}

// Indent -1 puts the whole object on one line, and the dump escapes line breaks inside strings, so
// the result can be sent as a single line.
std::string Compact(const json &object)
{
    /* Every string is valid UTF-8 already; replace is the guard should one not be. */
    return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

json StatsJson(const DaemonView &daemon)
{
    const DaemonCounters &c = daemon.counters;
    // The memberships are those in groups; ones kept after an ABORT are not in the count. Two of
    // the counters live outside DaemonCounters: the group table counts events, the log its dropped
    // lines.
    return {
        {"clients", daemon.clients},
        {"memberships", daemon.groups.membershipCount()},
        {"groups", daemon.groups.groupCount()},
        {"uptime_s", Seconds(daemon.uptime)},
        {"counters",
         {
             {"connections_accepted", c.connectionsAccepted},
             {"connections_refused", c.connectionsRefused},
             {"requests", c.requests},
             {"requests_refused", c.requestsRefused},
             {"joins", c.joins},
             {"joins_refused", c.joinsRefused},
             {"exits", c.exits},
             {"registers", c.registers},
             {"deregisters", c.deregisters},
             {"events_written", daemon.groups.eventsWritten()},
             {"log_lines_dropped", LogLinesDropped()},
         }},
    };
}

json HealthJson(const DaemonView &daemon)
{
    const BackendHealth &health = daemon.health;
    return {
        {"backend", health.backend},
        {"connected", health.connected},
        {"state", health.state},
        {"quorate", OrNull(health.quorate)},
        {"ring_id", OrNull(health.ringId)},
        {"members", OrNull(health.members)},
        {"last_error", health.lastError ? json(JsonText(*health.lastError)) : json(nullptr)},
        {"uptime_s", Seconds(daemon.uptime)},
        {"clients", daemon.clients},
        {"memberships", daemon.groups.membershipCount()},
        {"groups", daemon.groups.groupCount()},
    };
}

json NodesJson(const DaemonView &daemon)
{
    json nodes = json::array();
    for (ULONG n = 0; n < daemon.nodes.count(); n++) {
        // The count comes from the node list and the names from the model, so the index is
        // checked: with three nodes and two names, node 2 is listed with an empty name.
        std::string name = n < daemon.model.nodes.size() ? daemon.model.nodes[n].name : "";
        nodes.push_back({{"node", n}, {"name", JsonText(name)}, {"up", daemon.nodes.IsUp(n)}});
    }
    return {{"cluster", JsonText(daemon.model.clusterName)},
            {"local", daemon.model.localNode},
            {"nodes", std::move(nodes)}};
}

json GroupsJson(const DaemonView &daemon)
{
    json groups = json::array();
    for (const std::string &name : daemon.groups.GroupNames()) {
        GroupSummary summary = SummaryOf(daemon, daemon.groups.MembersOf(name));
        groups.push_back({{"name", JsonText(name)},
                          {"members", summary.members},
                          {"primary", summary.primary},
                          {"secondary", summary.members - summary.primary},
                          {"nodes", summary.nodes}});
    }
    return {{"groups", std::move(groups)}};
}

json MembersJson(const DaemonView &daemon, std::string_view groupName)
{
    std::vector<const Membership *> members = daemon.groups.MembersOf(groupName);
    // A group exists only while it has members, so an empty list means there is no such group. The
    // caller sees null instead of an object.
    if (members.empty())
        return nullptr;
    json list = json::array();
    // The pointers lead into the group table and hold only while it is unchanged; everything
    // needed is copied into the JSON here. Of the member's data only the public size is shown. The
    // age runs from when this daemon learnt of the member, which for a remote one may be later
    // than its join.
    for (const Membership *member : members)
        list.push_back({{"member", member->number},
                        {"type", IsPrimary(*member) ? "primary" : "secondary"},
                        {"node", NodeOf(daemon, *member)},
                        {"pid", OrNull(member->pid)},
                        {"uid", OrNull(member->uid)},
                        {"age_s", Seconds(daemon.now - member->learnt)},
                        {"public_bytes", member->publicData.size()}});
    return {{"group", JsonText(groupName)}, {"members", std::move(list)}};
}

std::string NodesText(const DaemonView &daemon)
{
    std::string text = "cluster " + QuotedText(daemon.model.clusterName) + ", local node " +
                       std::to_string(daemon.model.localNode) + ", " +
                       Plural(daemon.nodes.count(), "node", "nodes") + ":";
    for (ULONG n = 0; n < daemon.nodes.count(); n++) {
        std::string name = n < daemon.model.nodes.size() ? daemon.model.nodes[n].name : "";
        text += (n == 0 ? " " : "; ") + std::to_string(n) + " " + QuotedText(name) +
                (daemon.nodes.IsUp(n) ? " up" : " down");
    }
    return text;
}

std::string GroupsText(const DaemonView &daemon)
{
    std::vector<std::string> names = daemon.groups.GroupNames();
    // With no groups the text ends here as "0 groups"; the colon comes with the first entry.
    std::string text = Plural(names.size(), "group", "groups");
    for (size_t i = 0; i < names.size(); i++) {
        GroupSummary summary = SummaryOf(daemon, daemon.groups.MembersOf(names[i]));
        // One entry reads: "db" 3 members (2 primary, 1 secondary) on nodes 0,1.
        text += (i == 0 ? ": " : "; ") + QuotedText(names[i]) + " " +
                Plural(summary.members, "member", "members") + " (" +
                std::to_string(summary.primary) + " primary, " +
                std::to_string(summary.members - summary.primary) + " secondary) on " +
                (summary.nodes.size() == 1 ? "node " : "nodes ") + NodeListText(summary.nodes);
    }
    return text;
}

std::string MembersText(const DaemonView &daemon, std::string_view groupName)
{
    std::vector<const Membership *> members = daemon.groups.MembersOf(groupName);
    // Empty text stands for a group that does not exist, as null does in MembersJson.
    if (members.empty())
        return {};
    std::string text = "group " + QuotedText(groupName) + " has " +
                       Plural(members.size(), "member", "members");
    for (size_t i = 0; i < members.size(); i++) {
        const Membership &member = *members[i];
        text += (i == 0 ? ": " : "; ") + std::to_string(member.number) +
                (IsPrimary(member) ? " primary" : " secondary") + " on node " +
                std::to_string(NodeOf(daemon, member)) + ", pid " + IdText(member.pid) +
                ", uid " + IdText(member.uid) + ", for " +
                SecondsText(daemon.now - member.learnt) + " s, " +
                Plural(member.publicData.size(), "public byte", "public bytes");
    }
    return text;
}

std::string NodeChangeLine(ULONG node, bool up)
{
    // Node 1 going down gives CHANGE {"kind":"node","node":1,"up":false}, with no line break at
    // the end.
    return "CHANGE " + Compact({{"kind", "node"}, {"node", node}, {"up", up}});
}

std::string GroupChangeLine(std::string_view groupName)
{
    // Carries the name alone, not the members, so a reader has to query the group for its present
    // state; an emptied group is no longer found.
    return "CHANGE " + Compact({{"kind", "group"}, {"group", JsonText(groupName)}});
}

std::string BackendChangeLine()
{
    return "CHANGE " + Compact({{"kind", "backend"}});
}

} // namespace cmd
