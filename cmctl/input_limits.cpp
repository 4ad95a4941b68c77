/*
 * Checks names, member data and member numbers before a request is made, and throws UsageFailure
 * with the limit in its message. The checks are independent and keep no state, so each caller
 * picks those that fit its command.
 */
#include "input_limits.h"

#include "session.h"

namespace cmctl {

// Lengths are bytes, not characters, so a UTF-8 name may reach the limit with fewer letters; a
// name of exactly kMaxGroupName bytes passes.
void CheckGroupName(const std::string &name)
{
    if (name.empty())
        throw UsageFailure("cmctl: the group name is empty: give a name of 1 to " +
                           std::to_string(kMaxGroupName) + " bytes");
    if (name.size() > kMaxGroupName)
        throw UsageFailure("cmctl: the group name is " + std::to_string(name.size()) +
                           " bytes long: names have at most " + std::to_string(kMaxGroupName) +
                           " bytes");
}

void CheckMemberData(const std::string &which, const std::string &data)
{
    if (data.size() > kMaxMemberData)
        throw UsageFailure("cmctl: the " + which + " data is " + std::to_string(data.size()) +
                           " bytes long: member data has at most " +
                           std::to_string(kMaxMemberData) + " bytes");
}

void CheckAdminLineName(const std::string &name)
{
    if (name.find_first_of("\r\n") != std::string::npos)
        throw UsageFailure("cmctl: the group name has a line break: the admin socket takes one "
                           "command a line, so such a group cannot be named there");
}

void CheckMemberNumber(CMMEMBERNUM member, LONG membersPerGroup)
{
    // With a limit of 64, member 63 passes and 64 is refused. A limit of 0 or less skips the
    // check. kAnyMember would count as out of range, so callers must leave it out.
    if (membersPerGroup > 0 && member >= static_cast<CMMEMBERNUM>(membersPerGroup))
        throw UsageFailure("cmctl: member number " + std::to_string(member) +
                           " is out of range: this daemon's groups have members 0 to " +
                           std::to_string(membersPerGroup - 1));
}

} // namespace cmctl
