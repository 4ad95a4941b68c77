/*
 * cmctl's subcommands. Each prints its result on standard output, as text or
 * as JSON, and throws Failure with the line to show when it cannot; those
 * that return a number return the exit code.
 */
#ifndef CMCTL_COMMANDS_H
#define CMCTL_COMMANDS_H

#include <string>

#include "cmapi.h"
#include "cmproto.h"

namespace cmctl {

inline constexpr CMMEMBERNUM kAnyMember = 0xFFFFFFFFu;
inline constexpr const char *kDefaultAdminSocket = cmproto::kAdminSocketPath;

/* The options every subcommand takes. */
struct CommonOptions {
    bool json = false;
    std::string adminSocket = kDefaultAdminSocket;
};

/* The library's facts and the backend's health; 1 when the daemon's backend is not connected. */
int ShowStatus(const CommonOptions &options);
void ShowNodes(const CommonOptions &options);
void ShowGroup(const std::string &group, const CommonOptions &options);
void ShowGroups(const CommonOptions &options);
void ShowStats(const CommonOptions &options, bool prometheus);

struct WatchOptions {
    std::string group;
    CMMEMBERNUM member = kAnyMember;
    std::string privateData;
    std::string publicData;
};

/* Joins as a primary member and prints every event until SIGINT or SIGTERM. */
void Watch(const WatchOptions &options, bool json);

/*
 * Shows nodes, groups and members without joining anything, again on every
 * change and every `intervalSeconds`, until SIGINT or SIGTERM.
 */
void Monitor(const CommonOptions &options, double intervalSeconds);

/* One admin line; prints the daemon's answer. */
void Administer(const std::string &adminSocket, const std::string &line, bool json);

/* Stops on SIGINT, SIGTERM and SIGHUP: the flag is set, and a blocked call is cut short. */
void StopOnSignals();
bool StopRequested();

} // namespace cmctl

#endif
