/*
 * cmctl's subcommands. Each prints its result on standard output, as text or
 * as JSON, and throws Failure with the line to show when it cannot.
 */
#ifndef CMCTL_COMMANDS_H
#define CMCTL_COMMANDS_H

#include <string>

#include "cmapi.h"
#include "cmproto.h"

namespace cmctl {

inline constexpr CMMEMBERNUM kAnyMember = 0xFFFFFFFFu;
inline constexpr const char *kDefaultAdminSocket = cmproto::kAdminSocketPath;

void ShowStatus(bool json);
void ShowNodes(bool json);
void ShowGroup(const std::string &group, bool json);

struct WatchOptions {
    std::string group;
    CMMEMBERNUM member = kAnyMember;
    std::string privateData;
    std::string publicData;
};

/* Joins as a primary member and prints every event until SIGINT or SIGTERM. */
void Watch(const WatchOptions &options, bool json);

/* One admin line; prints the daemon's answer. */
void Administer(const std::string &adminSocket, const std::string &line, bool json);

} // namespace cmctl

#endif
