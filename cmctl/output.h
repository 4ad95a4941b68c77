/*
 * How cmctl shows what it learnt: aligned text for people, JSON for scripts.
 */
#ifndef CMCTL_OUTPUT_H
#define CMCTL_OUTPUT_H

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmapi.h"

namespace cmctl {

using Json = nlohmann::ordered_json;

/* JSON text; bytes that are not UTF-8 are replaced rather than thrown about. */
std::string Dump(const Json &value, int indent = -1);

/* Rows of cells printed as columns, the first row being the heading. */
std::string Table(const std::vector<std::vector<std::string>> &rows);

/* The member numbers set in a map, lowest first. */
std::vector<ULONG> MembersOf(const CMGROUPMAP &map);

/* "0 1 5", or "none". */
std::string MemberText(const CMGROUPMAP &map);

/* Member data as text when every byte is printable, else nothing. */
bool IsPrintable(const std::string &data);
std::string Hex(const std::string &data);

/* A time in ISO 8601 with milliseconds and the local zone: 2026-12-26T01:02:03.456+01:00. */
std::string IsoTime(std::chrono::system_clock::time_point time);
/* The time now, as IsoTime writes it. */
std::string Timestamp();

/* A span of seconds in its two largest units: "42s", "5m07s", "3h12m", "2d04h". */
std::string Age(double seconds);

/* "alice", or the number for a user without a name. */
std::string UserName(uid_t uid);

} // namespace cmctl

#endif
