/*
 * Turns the protocol's status and event numbers into short text for people to read; a number
 * without a case of its own still gets a text.
 */
#include "status.h"

namespace cmd {

const char *StatusText(LONG status)
{
    switch (status) {
    case kStatusOk:
        return "ok";
    case kStatusMalformed:
        return "malformed request";
    case kStatusWrongProcess:
        return "not the caller's process";
    case kStatusUnknownType:
        return "unknown message type";
    case kStatusNoSuchMembership:
        return "no such membership";
    case kStatusNotAMember:
        return "not a member of the group";
    case kStatusNoSuchMember:
        return "no such member";
    case kStatusBadEventPipe:
        return "event pipe refused";
    case kStatusDataTooLarge:
        return "member data too large";
    case kStatusTooManyMemberships:
        return "too many memberships";
    case kStatusJoinRefused:
        return "member number not granted";
    case kStatusNotPermitted:
        return "user not permitted";
    }
    // The switch has no default, so a status it does not name comes out here and the caller still
    // gets a string, not a null pointer.
    return "failed";
}

std::string EventName(ULONG event)
{
    switch (event) {
    case CMGROUPEVENT_NULL:
        return "NULL";
    case CMGROUPEVENT_RECONFIG:
        return "RECONFIG";
    case CMGROUPEVENT_SUSPEND:
        return "SUSPEND";
    case CMGROUPEVENT_RESUME:
        return "RESUME";
    case CMGROUPEVENT_ABORT:
        return "ABORT";
    }
    // The number stays in the text, so two events without a name can still be told apart.
    return "EVENT" + std::to_string(event);
}

} // namespace cmd
