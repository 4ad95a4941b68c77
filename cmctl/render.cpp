/*
 * Lays out the library's and the daemon's answers as tables, Prometheus text or merged JSON,
 * without doing any queries or output itself. GroupMembers merges what both sides know of a group
 * into one array, and GroupText then prints that array, relying on the keys it sets. The other
 * renderers take the daemon's JSON directly and mostly go through Cell, which turns absent or null
 * values into "-" so that an incomplete answer still gives a table. MonitorText combines the node
 * and group tables with one member table per group.
 */
#include "render.h"

#include <stdio.h>

#include <algorithm>
#include <set>
#include <span>

namespace cmctl {

namespace {

bool HasDetails(const Json *details)
{
    return details != nullptr && details->is_array();
}

// Expects a member built by GroupMembers: both data keys are read without a check, and indexing a
// const Json by an absent key is undefined. The reason for a failed read comes first, then text in
// quotes, then hex, so the bytes 01 ff show as 0x01ff. A dash means that nothing is known,
// "(none)" that the data is empty.
std::string PublicCell(const Json &member)
{
    if (member.contains("unavailable"))
        return "(unavailable: " + member["unavailable"].get<std::string>() + ")";
    const Json &text = member["public_data"];
    const Json &hex = member["public_data_hex"];
    if (text.is_string())
        return text.get<std::string>().empty() ? "(none)" : "\"" + text.get<std::string>() + "\"";
    if (hex.is_string())
        return hex.get<std::string>().empty() ? "(none)" : "0x" + hex.get<std::string>();
    return "-";
}

/* Prometheus metric names: letters, digits and underscores after our prefix. */
std::string MetricName(const std::string &key)
{
    // The prefix also keeps a key that starts with a digit from giving an invalid name; "a-b"
    // becomes "cmdaemon_a_b".
    std::string name = "cmdaemon_";
    for (char c : key)
        name += (isalnum(static_cast<unsigned char>(c)) != 0 || c == '_') ? c : '_';
    return name;
}

std::string SampleValue(const Json &value)
{
    // Samples must be numbers, so true and false are written as 1 and 0.
    if (value.is_boolean())
        return value.get<bool>() ? "1" : "0";
    return value.dump();
}

// Pairs a key as it stands in the daemon's JSON, before any prefix or suffix is added, with its
// help text.
struct MetricHelp {
    const char *key;
    const char *help;
};

constexpr MetricHelp kGauges[] = {
    {"clients", "Client connections open now."},
    {"memberships", "Group memberships held now, primary and secondary."},
    {"groups", "Groups with at least one member now."},
    {"uptime_s", "Seconds since the daemon started."},
};

// These keys are looked up for entries of the "counters" object, kGauges for those at the top
// level.
constexpr MetricHelp kCounters[] = {
    {"connections_accepted", "Client connections accepted since the daemon started."},
    {"connections_refused", "Client connections refused since the daemon started."},
    {"requests", "Client requests answered since the daemon started."},
    {"requests_refused", "Client requests refused since the daemon started."},
    {"joins", "Group joins granted since the daemon started."},
    {"joins_refused", "Group joins refused since the daemon started."},
    {"exits", "Group exits since the daemon started."},
    {"registers", "Secondary registrations since the daemon started."},
    {"deregisters", "Secondary deregistrations since the daemon started."},
    {"events_written", "Group events written to members' event pipes since the daemon started."},
    {"log_lines_dropped", "Log lines dropped since the daemon started."},
};

/* The help of a known metric; metrics the daemon adds later get a plain one. */
std::string HelpOf(const std::string &key, bool counter)
{
    // The two arrays differ in length and so in type; the span gives them one type to loop over.
    std::span<const MetricHelp> known = counter ? std::span<const MetricHelp>(kCounters)
                                                : std::span<const MetricHelp>(kGauges);
    for (const MetricHelp &entry : known)
        if (key == entry.key)
            return entry.help;
    return counter ? "The daemon's counter " + key + " since it started."
                   : "The daemon's " + key + " now.";
}

void AppendFamily(std::string &text, const std::string &name, const char *type,
                  const std::string &help, const Json &value)
{
    // The help and type lines come before the sample they describe, under exactly the same name.
    text += "# HELP " + name + " " + help + "\n";
    text += "# TYPE " + name + " " + type + "\n";
    text += name + " " + SampleValue(value) + "\n";
}

} // namespace

std::string Cell(const Json &object, const char *key)
{
    // The order matters: the key is read only once the value is known to be an object that
    // contains it.
    if (!object.is_object() || !object.contains(key) || object[key].is_null())
        return "-";
    const Json &value = object[key];
    // Strings are returned bare, since dumping them would add quotes and escapes.
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_boolean())
        return value.get<bool>() ? "yes" : "no";
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Builds one entry for each member number known to either source, in rising order. With 0 and 2
// mapped and details for 2 and 5, the result has 0, 2 and 5: 0 has null details, and 5 has null
// public data. The sources are asked at different moments, so they may disagree.
Json GroupMembers(const std::vector<ULONG> &mapped, const std::map<ULONG, PublicData> &publicData,
                  const Json *details)
{
    // Holds pointers into `details`, not copies, so the array must outlive this map. Entries
    // without a non-negative whole "member" are skipped, and of two with the same number the later
    // wins.
    std::map<ULONG, const Json *> detailOf;
    if (HasDetails(details))
        for (const Json &member : *details)
            if (member.is_object() && member.contains("member") &&
                member["member"].is_number_unsigned())
                detailOf[member["member"].get<ULONG>()] = &member;
    std::set<ULONG> numbers(mapped.begin(), mapped.end());
    for (const auto &[number, detail] : detailOf)
        numbers.insert(number);

    Json members = Json::array();
    for (ULONG number : numbers) {
        Json member = {{"member", number}};
        auto detail = detailOf.find(number);
        // Each key is set even without details, as null, so scripts find the same keys in every
        // member and GroupText may index "age_s" unchecked.
        for (const char *key : {"type", "node", "pid", "uid", "age_s", "public_bytes"})
            member[key] = detail != detailOf.end() && detail->second->contains(key)
                              ? (*detail->second)[key]
                              : Json(nullptr);
        auto data = publicData.find(number);
        if (data != publicData.end() && data->second.bytes) {
            const std::string &bytes = *data->second.bytes;
            // The hex form is always given with the bytes, the text only when it is printable.
            // Empty data gives two empty strings, which keeps it distinct from the null of unknown
            // data.
            member["public_data"] = IsPrintable(bytes) ? Json(bytes) : Json(nullptr);
            member["public_data_hex"] = Hex(bytes);
        } else {
            member["public_data"] = nullptr;
            member["public_data_hex"] = nullptr;
            // Only a failed read has a reason to show; a member known just from the details was
            // never asked for its public data, and its cell becomes "-".
            if (data != publicData.end())
                member["unavailable"] = data->second.unavailable;
        }
        members.push_back(std::move(member));
    }
    return members;
}

std::string GroupText(const std::string &group, const Json &members, bool withDetails)
{
    size_t count = members.size();
    std::string text = "group \"" + group + "\": " +
                       (count == 0   ? std::string("no members")
                        : count == 1 ? std::string("1 member")
                                     : std::to_string(count) + " members") +
                       "\n";
    // Without members the heading line is the whole answer, with no empty table below it.
    if (count == 0)
        return text;
    std::vector<std::vector<std::string>> rows;
    if (withDetails)
        rows.push_back({"MEMBER", "TYPE", "NODE", "PID", "UID", "AGE", "PUBLIC DATA"});
    else
        rows.push_back({"MEMBER", "PUBLIC DATA"});
    for (const Json &member : members) {
        std::vector<std::string> row = {Cell(member, "member")};
        if (withDetails) {
            row.push_back(Cell(member, "type"));
            row.push_back(Cell(member, "node"));
            row.push_back(Cell(member, "pid"));
            row.push_back(Cell(member, "uid"));
            // The age arrives in seconds and may be null, so it is checked for a number before Age
            // formats it.
            row.push_back(member["age_s"].is_number() ? Age(member["age_s"].get<double>()) : "-");
        }
        row.push_back(PublicCell(member));
        rows.push_back(std::move(row));
    }
    return text + Table(rows);
}

std::string GroupsText(const Json &answer)
{
    // The choice yields a temporary, whose life the const reference extends to the end of the
    // function. An answer without "groups" reads as an empty list.
    const Json &groups = answer.contains("groups") ? answer["groups"] : Json::array();
    if (!groups.is_array() || groups.empty())
        return "no groups\n";
    std::vector<std::vector<std::string>> rows = {
        {"GROUP", "MEMBERS", "PRIMARY", "SECONDARY", "NODES"}};
    for (const Json &group : groups) {
        std::string nodes;
        if (group.contains("nodes") && group["nodes"].is_array())
            for (const Json &node : group["nodes"])
                nodes += (nodes.empty() ? "" : ",") + node.dump();
        rows.push_back({Cell(group, "name"), Cell(group, "members"), Cell(group, "primary"),
                        Cell(group, "secondary"), nodes.empty() ? "-" : nodes});
    }
    return Table(rows);
}

std::string NodesText(const Json &answer)
{
    std::vector<std::vector<std::string>> rows = {{"NODE", "NAME", "STATE", ""}};
    const Json &nodes = answer.contains("nodes") ? answer["nodes"] : Json::array();
    // Kept as text and compared with each node's own cell, so no number type has to match.
    std::string local = Cell(answer, "local");
    if (nodes.is_array())
        for (const Json &node : nodes) {
            // Only an explicit true counts as up; an absent or non-boolean value shows the node as
            // down.
            bool up = node.contains("up") && node["up"].is_boolean() && node["up"].get<bool>();
            rows.push_back({Cell(node, "node"), Cell(node, "name"), up ? "up" : "down",
                            Cell(node, "node") == local ? "(local)" : ""});
        }
    return Table(rows);
}

// Anything but a boolean true means not connected, also an absent key. ShowStatus takes its exit
// code from this and HealthRows its wording, so the two agree.
bool BackendConnected(const Json &health)
{
    return health.contains("connected") && health["connected"].is_boolean() &&
           health["connected"].get<bool>();
}

// Gives label and value pairs rather than finished text, so that ShowStatus can append them to its
// own rows.
std::vector<std::vector<std::string>> HealthRows(const Json &health)
{
    std::string backend = Cell(health, "backend");
    std::string quorum = Cell(health, "quorate");
    std::string members;
    if (health.contains("members") && health["members"].is_array())
        for (const Json &node : health["members"])
            members += (members.empty() ? "" : " ") + node.dump();
    return {
        {"backend", backend + (BackendConnected(health) ? " (connected)" : " (NOT connected)")},
        {"backend state", Cell(health, "state")},
        {"quorate", quorum},
        {"ring id", Cell(health, "ring_id")},
        {"backend members", members.empty() ? "-" : members},
        {"last error", Cell(health, "last_error")},
        {"daemon uptime", health.contains("uptime_s") && health["uptime_s"].is_number()
                              ? Age(health["uptime_s"].get<double>())
                              : "-"},
        {"clients", Cell(health, "clients")},
        {"memberships", Cell(health, "memberships")},
        {"groups", Cell(health, "groups")},
    };
}

std::string PrometheusText(const Json &stats)
{
    std::string text;
    // Top-level numbers and booleans become gauges; strings, nulls and nested objects such as
    // "counters" are passed over.
    for (const auto &[key, value] : stats.items()) {
        if (!value.is_number() && !value.is_boolean())
            continue;
        // The unit is spelled out in the metric's name, but the help is still looked up by the
        // original key.
        std::string name = key == "uptime_s" ? "cmdaemon_uptime_seconds" : MetricName(key);
        AppendFamily(text, name, "gauge", HelpOf(key, false), value);
    }
    if (stats.contains("counters") && stats["counters"].is_object())
        for (const auto &[key, value] : stats["counters"].items()) {
            if (!value.is_number())
                continue;
            std::string name = MetricName(key);
            // Counters end in "_total", added only when absent: "joins" becomes
            // "cmdaemon_joins_total". The length test comes first because the unsigned subtraction
            // would wrap for a shorter name.
            if (name.size() < 6 || name.compare(name.size() - 6, 6, "_total") != 0)
                name += "_total";
            AppendFamily(text, name, "counter", HelpOf(key, true), value);
        }
    return text;
}

std::string StatsText(const Json &stats)
{
    std::vector<std::vector<std::string>> rows;
    // Plain values come first, in the order of the answer; the "counters" object is not primitive,
    // so its entries follow in the loop below.
    for (const auto &[key, value] : stats.items())
        if (value.is_primitive())
            rows.push_back({key == "uptime_s" ? "uptime" : key,
                            key == "uptime_s" && value.is_number() ? Age(value.get<double>())
                                                                   : Cell(stats, key.c_str())});
    if (stats.contains("counters") && stats["counters"].is_object())
        for (const auto &[key, value] : stats["counters"].items())
            rows.push_back({key, Cell(stats["counters"], key.c_str())});
    return Table(rows);
}

// The view must hold "nodes", "groups" and "members", as they are indexed unchecked; "members"
// maps each group's name to its array of members.
std::string MonitorText(const Json &view, const std::string &time, double intervalSeconds)
{
    const Json &nodes = view["nodes"];
    char every[32];
    // %g drops needless zeros: 2.0 prints as "2" and 0.5 as "0.5".
    snprintf(every, sizeof(every), "%g", intervalSeconds);
    std::string text = "cluster \"" + Cell(nodes, "cluster") + "\", local node " +
                       Cell(nodes, "local") + ", at " + time + " (redrawn on change and every " +
                       every + " s; Ctrl-C stops)\n\n";
    text += NodesText(nodes) + "\n" + GroupsText(view["groups"]);
    for (const auto &[group, members] : view["members"].items()) {
        text += "\ngroup \"" + group + "\"\n";
        // A fresh table for each group, so column widths are set by that group alone; a group
        // without members shows just the heading.
        std::vector<std::vector<std::string>> rows = {
            {"MEMBER", "TYPE", "NODE", "PID", "UID", "AGE", "PUBLIC BYTES"}};
        for (const Json &member : members)
            rows.push_back({Cell(member, "member"), Cell(member, "type"), Cell(member, "node"),
                            Cell(member, "pid"), Cell(member, "uid"),
                            member.contains("age_s") && member["age_s"].is_number()
                                ? Age(member["age_s"].get<double>())
                                : "-",
                            Cell(member, "public_bytes")});
        text += Table(rows);
    }
    return text;
}

} // namespace cmctl
