/* The read-only subcommands: status, nodes, group, groups and stats. */
#include <string.h>

#include <iostream>
#include <set>

#include "admin_client.h"
#include "cmmsg.h"
#include "commands.h"
#include "output.h"
#include "reasons.h"
#include "render.h"
#include "session.h"

namespace cmctl {

namespace {

/* The library's version of the interface this tool is written against. */
constexpr CMVERSIONINFO kClientVersion = {CM_PROTOCOL_MAJOR, CM_PROTOCOL_MINOR};

// Reads one number from the library, taking -1 as the mark of failure; `what` completes the error
// message "reading ...".
LONG Attribute(Session &session, CMATTRIBUTE attribute, const char *what)
{
    VANTIKERR error = {};
    LONG value = CMGetAttributeValue(&error, attribute, nullptr, 0);
    if (value == -1)
        session.Fail(std::string("reading ") + what, error);
    return value;
}

std::string NodeName(Session &session, CMNODENUM node)
{
    char name[CM_NODENAME_SIZE] = {};
    ULONG size = 0;
    VANTIKERR error = {};
    if (!CMGetNodeName(&error, session.context(), node, name, sizeof(name), &size, nullptr, 0))
        session.Fail("reading the name of node " + std::to_string(node), error);
    // Stops at the first zero byte within the reported size, so the name comes out the same
    // whether or not that size counts the terminator: "n1" with size 2 or 3 gives "n1".
    return std::string(name, strnlen(name, size));
}

CMNODENUM LocalNode(Session &session)
{
    CMNODENUM local = 0;
    VANTIKERR error = {};
    if (!CMGetNodeNum(&error, session.context(), &local, nullptr, 0))
        session.Fail("reading the local node number", error);
    return local;
}

/* The node table has CM_MAX_NODES slots; a larger count names slots that do not exist. */
ULONG NodeCount(Session &session)
{
    return std::min<ULONG>(static_cast<ULONG>(Attribute(session, CMATTRIBUTE_MAX_NODES,
                                                        "the number of nodes")),
                           CM_MAX_NODES);
}

/* Drops the "cmctl: " a Failure's line starts with, to quote it inside another line. */
std::string Quoted(const Failure &failure)
{
    std::string line = failure.what();
    // Searching backwards from position 0 can only match at the very start, so the same words
    // later in the line stay; 7 is the length of the prefix.
    return line.rfind("cmctl: ", 0) == 0 ? line.substr(7) : line;
}

/*
 * An admin query that adds to what the library tells: when the admin socket
 * cannot serve this user, nothing, and `missing` says why.
 */
std::optional<Json> OptionalQuery(const std::string &adminSocket, const std::string &query,
                                  std::string *missing)
{
    // Only a socket that cannot be used or a connection that broke counts as a missing extra.
    // Other exceptions pass to the caller, among them the AdminRefusal that ShowGroup handles.
    try {
        AdminConnection connection(adminSocket);
        return connection.Query(query);
    } catch (const AdminUnavailable &unavailable) {
        *missing = Quoted(unavailable);
    } catch (const AdminConnectionLost &lost) {
        *missing = Quoted(lost);
    }
    return std::nullopt;
}

// For commands whose whole output is the daemon's answer: nothing is caught here, so without the
// admin socket the command fails instead of printing a partial result.
Json RequiredQuery(const std::string &adminSocket, const std::string &query)
{
    AdminConnection connection(adminSocket);
    return connection.Query(query);
}

} // namespace

// Collects the library's answers first and the daemon's health last, since only the health may be
// absent. The return value is the exit code: 0 also when the health could not be read,
// kExitFailure when it was read and the backend is not connected.
int ShowStatus(const CommonOptions &options)
{
    Session session;
    CMVERSIONINFO client = kClientVersion;
    CMVERSIONINFO library = {};
    char vendor[64] = {};
    // The buffer starts zeroed and the library is told one byte less than its size, so the last
    // byte stays zero and `vendor` can be used as a C string.
    CMSTATUS compatible = CMGetVersionInfo(&client, &library, vendor, sizeof(vendor) - 1, nullptr);
    CMNODENUM local = LocalNode(session);
    std::string localName = NodeName(session, local);
    LONG nodes = Attribute(session, CMATTRIBUTE_MAX_NODES, "the number of nodes");
    LONG members = Attribute(session, CMATTRIBUTE_MAX_MEMBERS, "the largest group");
    LONG nameSize = Attribute(session, CMATTRIBUTE_MAX_NODENAME, "the node name size");
    std::string version =
        std::to_string(library.MajorVersion) + "." + std::to_string(library.MinorVersion);
    std::string missing;
    std::optional<Json> health = OptionalQuery(options.adminSocket, "HEALTH", &missing);

    if (options.json) {
        Json out = {{"interface_version", version},
                    {"compatible", compatible == 1},
                    {"vendor", vendor},
                    {"local_node", local},
                    {"local_node_name", localName},
                    {"max_nodes", nodes},
                    {"max_members", members},
                    {"max_node_name", nameSize},
                    {"health", health ? *health : Json(nullptr)}};
        std::cout << Dump(out, 2) << "\n";
    } else {
        std::vector<std::vector<std::string>> rows = {
            {"interface version", version + (compatible ? "" : " (not compatible)")},
            {"vendor", vendor},
            {"local node", std::to_string(local) + " (" + localName + ")"},
            {"nodes", std::to_string(nodes)},
            {"members per group", std::to_string(members)},
            {"node name size", std::to_string(nameSize) + " bytes"}};
        // The health rows join the same table before it is laid out, so both parts share one
        // column width.
        if (health)
            for (auto &row : HealthRows(*health))
                rows.push_back(std::move(row));
        std::cout << Table(rows);
    }
    std::cout.flush();
    // What the library told is already printed, so missing health is a note on stderr and not a
    // failure. With --json style output, stdout stays pure JSON and carries a null "health".
    if (!health) {
        std::cerr << "cmctl: the backend's health is not shown: " << missing << "\n";
        return 0;
    }
    if (!BackendConnected(*health)) {
        // Cell gives "-" for an absent or null value, which is why "-" is the test for having no
        // error to quote.
        std::string lastError = Cell(*health, "last_error");
        std::cerr << "cmctl: the daemon is up but its " << Cell(*health, "backend")
                  << " backend is not connected"
                  << (lastError != "-" ? " (" + lastError + ")" : std::string())
                  << ": members on other nodes are not seen until it is\n";
        return kExitFailure;
    }
    return 0;
}

// Combines two library answers: the list of nodes that are up, and a name for each slot. Nodes
// missing from the list are shown as down, so the output covers every slot within the count and
// not just the active ones.
void ShowNodes(const CommonOptions &options)
{
    Session session;
    CMNODENUM local = LocalNode(session);
    ULONG count = NodeCount(session);
    LONG slots = Attribute(session, CMATTRIBUTE_MAX_NODES, "the number of nodes");
    // Sized by the library's own figure, because the same number is passed as the list's capacity;
    // the loop below uses the capped count instead.
    std::vector<ULONG> upList(static_cast<size_t>(slots), 0);
    ULONG active = 0;
    VANTIKERR error = {};
    if (!CMGetNodeList(&error, session.context(), upList.data(), static_cast<ULONG>(slots),
                       &active, nullptr, 0))
        session.Fail("reading the node states", error);
    // The list holds node numbers, not a flag per node, and only the first `active` entries are
    // filled. With active 2 and the list 0, 2, 0 the set is {0, 2}, so node 1 is down; taking the
    // unused zeros too could mark node 0 as up.
    std::set<ULONG> up(upList.begin(), upList.begin() + active);

    Json nodes = Json::array();
    std::vector<std::vector<std::string>> rows = {{"NODE", "NAME", "STATE", ""}};
    for (ULONG n = 0; n < count; n++) {
        std::string name = NodeName(session, n);
        bool isUp = up.count(n) != 0;
        nodes.push_back({{"node", n}, {"name", name}, {"state", isUp ? "up" : "down"},
                         {"local", n == local}});
        rows.push_back({std::to_string(n), name, isUp ? "up" : "down", n == local ? "(local)" : ""});
    }
    if (options.json)
        std::cout << Dump(Json{{"local_node", local}, {"nodes", nodes}}, 2) << "\n";
    else
        std::cout << Table(rows);
}

// Joins three sources: the library's member map, each member's public data, and the daemon's
// details. The first must succeed; a failure in the second marks one member, and an unusable admin
// socket leaves out the detail columns with a note on stderr.
void ShowGroup(const std::string &group, const CommonOptions &options)
{
    Session session;
    CMGROUPMAP map = {};
    VANTIKERR error = {};
    if (!CMGroupGetList(&error, session.context(), const_cast<char *>(group.c_str()), &map,
                        nullptr, 0))
        session.Fail("reading group \"" + group + "\"", error);

    std::vector<ULONG> mapped = MembersOf(map);
    std::map<ULONG, PublicData> publicData;
    // One buffer serves all members, so each member's bytes are copied out before the next call;
    // the explicit size keeps zero bytes inside the data.
    std::vector<char> buffer(CM_MEMBERINFO_CAPACITY);
    for (ULONG m : mapped) {
        ULONG size = 0;
        if (CMGetMemberPublicInfo(&error, session.context(), const_cast<char *>(group.c_str()), m,
                                  buffer.data(), static_cast<ULONG>(buffer.size()), &size, nullptr,
                                  0))
            publicData[m].bytes = std::string(buffer.data(), size);
        else /* a member that left between the two questions */
            publicData[m].unavailable = Reason(error);
    }

    std::string missing;
    std::optional<Json> details;
    // The group name goes into a one-line request, so a line break would end that request early.
    // Such a group is still listed from the library's answers, only without details.
    if (group.find_first_of("\r\n") != std::string::npos) {
        missing = "a name with a line break cannot be asked on the admin socket's lines";
    } else {
        try {
            details = OptionalQuery(options.adminSocket, "MEMBERS " + group, &missing);
        } catch (const AdminRefusal &refusal) {
            /* The daemon's answer for a group without members. */
            if (refusal.reason().rfind("no group", 0) != 0)
                throw;
            details = Json{{"group", group}, {"members", Json::array()}};
        }
    }
    // Points into `details`, which must therefore stay unchanged until GroupMembers is done. It is
    // null when there was no answer or the answer has no "members".
    const Json *detailMembers =
        details && details->contains("members") ? &(*details)["members"] : nullptr;
    Json members = GroupMembers(mapped, publicData, detailMembers);
    if (options.json)
        std::cout << Dump(Json{{"group", group}, {"details", details.has_value()}, {"members", members}}, 2)
                  << "\n";
    else
        std::cout << GroupText(group, members, details.has_value());
    std::cout.flush();
    if (!details)
        std::cerr << "cmctl: type, node, pid, uid and age of the members are not shown: "
                  << missing << "\n";
}

// Needs no library session, because the list of groups comes from the daemon alone.
void ShowGroups(const CommonOptions &options)
{
    Json groups = RequiredQuery(options.adminSocket, "GROUPS");
    if (options.json)
        std::cout << Dump(groups, 2) << "\n";
    else
        std::cout << GroupsText(groups);
}

// The Prometheus format wins when both it and JSON are asked for.
void ShowStats(const CommonOptions &options, bool prometheus)
{
    Json stats = RequiredQuery(options.adminSocket, "STATS");
    if (prometheus)
        std::cout << PrometheusText(stats);
    else if (options.json)
        std::cout << Dump(stats, 2) << "\n";
    else
        std::cout << StatsText(stats);
}

} // namespace cmctl
