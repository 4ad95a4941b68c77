/*
 * cmctl: the cluster manager from the command line. A host of rizuzodi.so
 * like any other: every query of the library's and the group watch go
 * through the library's public API; what the library does not tell (the
 * group list, member details, the backend's health, counters, changes) and
 * the admin commands come from the daemon's admin socket.
 *
 * Exit codes: 0 success, 1 failure (one line on standard error says what
 * failed and why; for status also: the daemon's backend is not connected),
 * 2 usage, including names and data over their limits.
 */
#include <stdio.h>
#include <string.h>

#include <iostream>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "input_limits.h"
#include "session.h"

namespace {

using cmctl::kExitFailure;
using cmctl::kExitUsage;

const std::vector<std::string> kCommands = {"status", "nodes", "groups", "group", "monitor",
                                            "stats",  "watch", "node",   "event"};

std::string CommandList()
{
    std::string list;
    for (const std::string &command : kCommands)
        list += (list.empty() ? "" : ", ") + command;
    return list;
}

/*
 * The first word that is not an option or an option's value: CLI11 would
 * call an unknown one an unexpected argument, or ask for a subcommand.
 */
std::optional<std::string> UnknownCommand(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        std::string word = argv[i];
        if (word == "--")
            return std::nullopt;
        if (word == "--admin-socket") {
            i++;
            continue;
        }
        if (!word.empty() && word[0] == '-')
            continue;
        for (const std::string &command : kCommands)
            if (word == command)
                return std::nullopt;
        return word;
    }
    return std::nullopt;
}

std::string LimitsText()
{
    return "--json and --admin-socket may come before or after the command.\n"
           "Limits, refused by cmctl before anything is sent (exit code 2):\n"
           "  group names: 1 to " + std::to_string(cmctl::kMaxGroupName) + " bytes\n"
           "  member data (--public, --private): at most " + std::to_string(cmctl::kMaxMemberData) +
           " bytes each\n"
           "  member numbers (--member): 0 to the daemon's members per group less one\n"
           "Exit codes: 0 success; 1 failure, or for status: the daemon's backend is not\n"
           "connected; 2 usage.\n"
           "The admin socket (" + std::string(cmctl::kDefaultAdminSocket) + ", mode 0600) serves the\n"
           "daemon's user and root only; groups, stats, monitor, node and event need it.";
}

/* Options the user may give before or after the subcommand. */
void AddCommonOptions(CLI::App &app, cmctl::CommonOptions &common)
{
    app.add_flag("--json", common.json, "print results as JSON");
    app.add_option("--admin-socket", common.adminSocket, "the daemon's admin socket")
        ->capture_default_str();
}

} // namespace

int main(int argc, char **argv)
{
    /* Line by line, so that a watch shows each event as it comes, also into a pipe. */
    setvbuf(stdout, nullptr, _IOLBF, 0);

    CLI::App app("cmctl: query and drive the node's cluster-manager daemon", "cmctl");
    app.require_subcommand(1);
    /* A subcommand hands the options it does not know to cmctl's own: --json after it works. */
    app.fallthrough();
    app.footer(LimitsText());
    app.set_version_flag("--version", std::string("cmctl ") + cmproto::ProductVersion());
    cmctl::CommonOptions common;
    AddCommonOptions(app, common);

    CLI::App *status = app.add_subcommand(
        "status", "interface version, vendor, local node, limits, the backend's health and "
                  "quorum; exit code 1 when the backend is not connected");
    CLI::App *nodes = app.add_subcommand("nodes", "the cluster's nodes and their states");
    CLI::App *groups = app.add_subcommand("groups", "every group: members, primary and secondary, "
                                                    "nodes (admin socket)");
    std::string groupName;
    CLI::App *group = app.add_subcommand(
        "group", "a group's members: number, type, node, pid, uid, age and public data");
    group->add_option("NAME", groupName, "group name")->required();

    double interval = 2;
    CLI::App *monitor = app.add_subcommand(
        "monitor", "a live view of nodes, groups and members that joins nothing (admin socket)");
    monitor->add_option("-i,--interval", interval, "seconds between refreshes without a change")
        ->capture_default_str()
        ->check(CLI::Range(0.1, 86400.0));

    bool prometheus = false;
    CLI::App *stats = app.add_subcommand("stats", "the daemon's counters (admin socket)");
    stats->add_flag("--prometheus", prometheus,
                    "print the Prometheus text format, for node_exporter's textfile collector");

    cmctl::WatchOptions watchOptions;
    CLI::App *watch =
        app.add_subcommand("watch", "join a group as a primary member and print its events");
    watch->add_option("NAME", watchOptions.group, "group name")->required();
    watch->add_option("--member", watchOptions.member, "member number to ask for (default: any)");
    watch->add_option("--private", watchOptions.privateData, "private member data");
    watch->add_option("--public", watchOptions.publicData, "public member data");

    std::string nodeState;
    unsigned nodeNumber = 0;
    CLI::App *node = app.add_subcommand("node", "mark a node up or down (admin socket)");
    node->add_option("STATE", nodeState, "up or down")->required()->check(CLI::IsMember({"up", "down"}));
    node->add_option("N", nodeNumber, "node number")->required();

    std::string eventName, eventGroup;
    CLI::App *event = app.add_subcommand(
        "event", "send SUSPEND, RESUME or ABORT to a group's primary members (admin socket)");
    event->add_option("EVENT", eventName, "suspend, resume or abort")
        ->required()
        ->check(CLI::IsMember({"suspend", "resume", "abort"}));
    event->add_option("NAME", eventGroup, "group name")->required();

    if (std::optional<std::string> unknown = UnknownCommand(argc, argv)) {
        std::cerr << "cmctl: unknown command \"" << *unknown << "\"; commands: " << CommandList()
                  << "\n";
        return kExitUsage;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &help) {
        return app.exit(help);
    } catch (const CLI::CallForAllHelp &help) {
        return app.exit(help);
    } catch (const CLI::CallForVersion &version) {
        return app.exit(version);
    } catch (const CLI::ParseError &error) {
        std::cerr << "cmctl: " << error.what() << " (cmctl --help shows the usage)\n";
        return kExitUsage;
    }

    try {
        if (*group)
            cmctl::CheckGroupName(groupName);
        if (*event) {
            cmctl::CheckGroupName(eventGroup);
            cmctl::CheckAdminLineName(eventGroup);
        }
        if (*watch) {
            cmctl::CheckGroupName(watchOptions.group);
            cmctl::CheckMemberData("private", watchOptions.privateData);
            cmctl::CheckMemberData("public", watchOptions.publicData);
        }

        if (*status)
            return cmctl::ShowStatus(common);
        if (*nodes)
            cmctl::ShowNodes(common);
        else if (*groups)
            cmctl::ShowGroups(common);
        else if (*group)
            cmctl::ShowGroup(groupName, common);
        else if (*monitor)
            cmctl::Monitor(common, interval);
        else if (*stats)
            cmctl::ShowStats(common, prometheus);
        else if (*watch)
            cmctl::Watch(watchOptions, common.json);
        else if (*node)
            cmctl::Administer(common.adminSocket,
                              std::string(nodeState == "up" ? "NODE UP " : "NODE DOWN ") +
                                  std::to_string(nodeNumber),
                              common.json);
        else if (*event)
            cmctl::Administer(common.adminSocket, "EVENT " + eventName + " " + eventGroup,
                              common.json);
    } catch (const cmctl::Failure &failure) {
        std::cout.flush();
        std::cerr << failure.what() << "\n";
        return failure.exitCode();
    } catch (const std::exception &unexpected) {
        std::cout.flush();
        std::cerr << "cmctl: unexpected failure: " << unexpected.what() << "\n";
        return kExitFailure;
    }
    return 0;
}
