/*
 * cmctl: the cluster manager from the command line. A host of rizuzodi.so
 * like any other: every query and the group watch go through the library's
 * public API; only the admin commands talk to the daemon's admin socket.
 *
 * Exit codes: 0 success, 1 failure (one line on standard error says what
 * failed and why), 2 usage.
 */
#include <stdio.h>

#include <iostream>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "session.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

} // namespace

int main(int argc, char **argv)
{
    /* Line by line, so that a watch shows each event as it comes, also into a pipe. */
    setvbuf(stdout, nullptr, _IOLBF, 0);

    CLI::App app("cmctl: query and drive the node's cluster-manager daemon", "cmctl");
    app.require_subcommand(1);
    bool json = false;
    std::string adminSocket = cmctl::kDefaultAdminSocket;
    app.add_flag("--json", json, "print results as JSON");
    app.add_option("--admin-socket", adminSocket, "the daemon's admin socket")
        ->capture_default_str();

    CLI::App *status = app.add_subcommand("status", "interface version, vendor, local node, limits");
    CLI::App *nodes = app.add_subcommand("nodes", "the cluster's nodes and their states");
    std::string groupName;
    CLI::App *group = app.add_subcommand("group", "the members of a group and their public data");
    group->add_option("NAME", groupName, "group name")->required();

    cmctl::WatchOptions watchOptions;
    CLI::App *watch =
        app.add_subcommand("watch", "join a group as a primary member and print its events");
    watch->add_option("NAME", watchOptions.group, "group name")->required();
    watch->add_option("--member", watchOptions.member, "member number to ask for (default: any)");
    watch->add_option("--private", watchOptions.privateData, "private member data");
    watch->add_option("--public", watchOptions.publicData, "public member data");

    std::string nodeState;
    unsigned nodeNumber = 0;
    CLI::App *node = app.add_subcommand("node", "mark a node up or down (admin)");
    node->add_option("STATE", nodeState, "up or down")->required()->check(CLI::IsMember({"up", "down"}));
    node->add_option("N", nodeNumber, "node number")->required();

    std::string eventName, eventGroup;
    CLI::App *event =
        app.add_subcommand("event", "send SUSPEND, RESUME or ABORT to a group's primary members (admin)");
    event->add_option("EVENT", eventName, "suspend, resume or abort")
        ->required()
        ->check(CLI::IsMember({"suspend", "resume", "abort"}));
    event->add_option("NAME", eventGroup, "group name")->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        int code = app.exit(error);
        return code == 0 ? 0 : kExitUsage;
    }

    try {
        if (*status)
            cmctl::ShowStatus(json);
        else if (*nodes)
            cmctl::ShowNodes(json);
        else if (*group)
            cmctl::ShowGroup(groupName, json);
        else if (*watch)
            cmctl::Watch(watchOptions, json);
        else if (*node)
            cmctl::Administer(adminSocket,
                              std::string(nodeState == "up" ? "NODE UP " : "NODE DOWN ") +
                                  std::to_string(nodeNumber),
                              json);
        else if (*event)
            cmctl::Administer(adminSocket, "EVENT " + eventName + " " + eventGroup,
                              json);
    } catch (const cmctl::Failure &failure) {
        std::cout.flush();
        std::cerr << failure.what() << "\n";
        return kExitFailure;
    }
    return 0;
}
