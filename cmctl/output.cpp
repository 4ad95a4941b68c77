#include "output.h"

#include <sys/time.h>
#include <time.h>

#include <algorithm>

namespace cmctl {

std::string Table(const std::vector<std::vector<std::string>> &rows)
{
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
        line.erase(line.find_last_not_of(' ') + 1);
        text += line + "\n";
    }
    return text;
}

std::vector<ULONG> MembersOf(const CMGROUPMAP &map)
{
    std::vector<ULONG> members;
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
    return std::all_of(data.begin(), data.end(),
                       [](char c) { return c >= 0x20 && c < 0x7f; });
}

std::string Hex(const std::string &data)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : data) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

std::string Timestamp()
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    char text[32];
    snprintf(text, sizeof(text), "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
             static_cast<int>(now.tv_usec / 1000));
    return text;
}

} // namespace cmctl
