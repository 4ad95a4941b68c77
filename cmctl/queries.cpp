/* The read-only subcommands: status, nodes and group. */
#include <string.h>

#include <iostream>
#include <set>

#include "cmmsg.h"
#include "commands.h"
#include "output.h"
#include "session.h"

namespace cmctl {

namespace {

/* The library's version of the interface this tool is written against. */
constexpr CMVERSIONINFO kClientVersion = {CM_PROTOCOL_MAJOR, CM_PROTOCOL_MINOR};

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

} // namespace

void ShowStatus(bool json)
{
    Session session;
    CMVERSIONINFO client = kClientVersion;
    CMVERSIONINFO library = {};
    char vendor[64] = {};
    CMSTATUS compatible = CMGetVersionInfo(&client, &library, vendor, sizeof(vendor) - 1, nullptr);
    CMNODENUM local = LocalNode(session);
    std::string localName = NodeName(session, local);
    LONG nodes = Attribute(session, CMATTRIBUTE_MAX_NODES, "the number of nodes");
    LONG members = Attribute(session, CMATTRIBUTE_MAX_MEMBERS, "the largest group");
    LONG nameSize = Attribute(session, CMATTRIBUTE_MAX_NODENAME, "the node name size");
    std::string version =
        std::to_string(library.MajorVersion) + "." + std::to_string(library.MinorVersion);
    if (json) {
        Json out = {{"interface_version", version},
                    {"compatible", compatible == 1},
                    {"vendor", vendor},
                    {"local_node", local},
                    {"local_node_name", localName},
                    {"max_nodes", nodes},
                    {"max_members", members},
                    {"max_node_name", nameSize}};
        std::cout << out.dump(2) << "\n";
        return;
    }
    std::cout << Table({{"interface version", version + (compatible ? "" : " (not compatible)")},
                        {"vendor", vendor},
                        {"local node", std::to_string(local) + " (" + localName + ")"},
                        {"nodes", std::to_string(nodes)},
                        {"members per group", std::to_string(members)},
                        {"node name size", std::to_string(nameSize) + " bytes"}});
}

void ShowNodes(bool json)
{
    Session session;
    CMNODENUM local = LocalNode(session);
    ULONG count = NodeCount(session);
    LONG slots = Attribute(session, CMATTRIBUTE_MAX_NODES, "the number of nodes");
    std::vector<ULONG> upList(static_cast<size_t>(slots), 0);
    ULONG active = 0;
    VANTIKERR error = {};
    if (!CMGetNodeList(&error, session.context(), upList.data(), static_cast<ULONG>(slots),
                       &active, nullptr, 0))
        session.Fail("reading the node states", error);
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
    if (json)
        std::cout << Json{{"local_node", local}, {"nodes", nodes}}.dump(2) << "\n";
    else
        std::cout << Table(rows);
}

void ShowGroup(const std::string &group, bool json)
{
    Session session;
    CMGROUPMAP map = {};
    VANTIKERR error = {};
    if (!CMGroupGetList(&error, session.context(), const_cast<char *>(group.c_str()), &map,
                        nullptr, 0))
        session.Fail("reading group \"" + group + "\"", error);

    Json members = Json::array();
    std::vector<std::vector<std::string>> rows = {{"MEMBER", "PUBLIC DATA"}};
    std::vector<char> buffer(CM_MEMBERINFO_CAPACITY);
    for (ULONG m : MembersOf(map)) {
        ULONG size = 0;
        if (!CMGetMemberPublicInfo(&error, session.context(), const_cast<char *>(group.c_str()),
                                   m, buffer.data(), static_cast<ULONG>(buffer.size()), &size,
                                   nullptr, 0)) {
            /* A member that left between the two questions. */
            members.push_back({{"member", m}, {"public_data", nullptr}, {"error", Describe(error)}});
            rows.push_back({std::to_string(m), "(unavailable: " + Describe(error) + ")"});
            continue;
        }
        std::string data(buffer.data(), size);
        bool printable = IsPrintable(data);
        members.push_back({{"member", m},
                           {"public_data", printable ? Json(data) : Json(nullptr)},
                           {"public_data_hex", Hex(data)}});
        rows.push_back({std::to_string(m), data.empty()  ? "(none)"
                                           : printable   ? "\"" + data + "\""
                                                         : "0x" + Hex(data)});
    }
    if (json) {
        std::cout << Json{{"group", group}, {"members", members}}.dump(2) << "\n";
        return;
    }
    size_t count = members.size();
    std::cout << "group \"" << group << "\": "
              << (count == 0 ? "no members" : std::to_string(count) + (count == 1 ? " member" : " members"))
              << "\n";
    if (count > 0)
        std::cout << Table(rows);
}

} // namespace cmctl
