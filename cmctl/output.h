/*
 * How cmctl shows what it learnt: aligned text for people, JSON for scripts.
 */
#ifndef CMCTL_OUTPUT_H
#define CMCTL_OUTPUT_H

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmapi.h"

namespace cmctl {

using Json = nlohmann::ordered_json;

/* Rows of cells printed as columns, the first row being the heading. */
std::string Table(const std::vector<std::vector<std::string>> &rows);

/* The member numbers set in a map, lowest first. */
std::vector<ULONG> MembersOf(const CMGROUPMAP &map);

/* "0 1 5", or "none". */
std::string MemberText(const CMGROUPMAP &map);

/* Member data as text when every byte is printable, else nothing. */
bool IsPrintable(const std::string &data);
std::string Hex(const std::string &data);

/* The local time as HH:MM:SS.mmm. */
std::string Timestamp();

} // namespace cmctl

#endif
