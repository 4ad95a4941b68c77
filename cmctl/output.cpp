/*
 * Turns raw values into strings: JSON, padded columns, member bitmaps, bytes, times, ages and user
 * ids. The functions keep no state and print nothing; callers write the result to a stream.
 * MemberText builds on MembersOf, and Timestamp on IsoTime. Input that cannot be shown in full
 * gets a fallback text, such as "none", "0s" or a bare number.
 */
#include "output.h"

#include <pwd.h>
#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <cmath>

namespace cmctl {

std::string Dump(const Json &value, int indent)
{
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::string Table(const std::vector<std::vector<std::string>> &rows)
{
    // The first pass finds the widest cell of each column and the second pads to it, so rows may
    // differ in length.
    std::vector<size_t> widths;
    for (const auto &row : rows)
        for (size_t c = 0; c < row.size(); c++) {
            widths.resize(std::max(widths.size(), row.size()), 0);
            widths[c] = std::max(widths[c], row[c].size());
        }
    std::string text;
    for (const auto &row : rows) {
        std::string line;
        for (size_t c = 0; c < row.size(); c++) {
            line += row[c];
            if (c + 1 < row.size())
                line += std::string(widths[c] - row[c].size() + 2, ' ');
        }
        // Trims the padding before an empty last cell; for a blank line find_last_not_of gives
        // npos, and npos + 1 is 0, so the whole line is erased.
        line.erase(line.find_last_not_of(' ') + 1);
        text += line + "\n";
    }
    return text;
}

std::vector<ULONG> MembersOf(const CMGROUPMAP &map)
{
    std::vector<ULONG> members;
    // Bits count from the lowest of each byte: member 10 is bit 2 of byte 1.
    for (ULONG m = 0; m < 8 * sizeof(map.MemberBits); m++)
        if ((map.MemberBits[m / 8] >> (m % 8)) & 1)
            members.push_back(m);
    return members;
}

std::string MemberText(const CMGROUPMAP &map)
{
    std::string text;
    for (ULONG m : MembersOf(map)) {
        if (!text.empty())
            text += ' ';
        text += std::to_string(m);
    }
    return text.empty() ? "none" : text;
}

bool IsPrintable(const std::string &data)
{
    // Empty data counts as printable; tabs, line breaks and bytes from 0x7f up do not.
    return std::all_of(data.begin(), data.end(),
                       [](char c) { return c >= 0x20 && c < 0x7f; });
}

std::string Hex(const std::string &data)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    // Unsigned, so that the shift gives an index from 0 to 15 for high bytes too.
    for (unsigned char c : data) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

std::string IsoTime(std::chrono::system_clock::time_point time)
{
    using namespace std::chrono;
    auto sinceEpoch = duration_cast<milliseconds>(time.time_since_epoch());
    // Rounds down, not toward zero, to keep the milliseconds positive before 1970: -1 ms becomes
    // second -1 and 999 ms.
    time_t seconds = static_cast<time_t>(floor<std::chrono::seconds>(sinceEpoch).count());
    int millis = static_cast<int>(sinceEpoch.count() - static_cast<long long>(seconds) * 1000);
    struct tm local;
    localtime_r(&seconds, &local);
    char date[32];
    strftime(date, sizeof(date), "%Y-%m-%dT%H:%M:%S", &local);
    /* %z writes +0100; ISO 8601's extended form, like the date's, has the colon. */
    long offset = local.tm_gmtoff;
    char sign = offset < 0 ? '-' : '+';
    offset = offset < 0 ? -offset : offset;
    char text[64];
    snprintf(text, sizeof(text), "%s.%03d%c%02ld:%02ld", date, millis, sign, offset / 3600,
             offset % 3600 / 60);
    return text;
}

std::string Timestamp()
{
    return IsoTime(std::chrono::system_clock::now());
}

std::string Age(double seconds)
{
    // NaN, infinity and negative spans become 0, and fractions are cut: 59.9 gives "59s".
    long long whole = std::isfinite(seconds) && seconds > 0 ? static_cast<long long>(seconds) : 0;
    char text[32];
    if (whole < 60)
        snprintf(text, sizeof(text), "%llds", whole);
    else if (whole < 3600)
        snprintf(text, sizeof(text), "%lldm%02llds", whole / 60, whole % 60);
    else if (whole < 86400)
        snprintf(text, sizeof(text), "%lldh%02lldm", whole / 3600, whole % 3600 / 60);
    else
        snprintf(text, sizeof(text), "%lldd%02lldh", whole / 86400, whole % 86400 / 3600);
    return text;
}

std::string UserName(uid_t uid)
{
    struct passwd entry;
    struct passwd *found = nullptr;
    char buffer[1024];
    // A failed lookup, an unknown user and an entry too long for the buffer all end in the number.
    if (getpwuid_r(uid, &entry, buffer, sizeof(buffer), &found) == 0 && found != nullptr)
        return found->pw_name;
    return std::to_string(uid);
}

} // namespace cmctl
