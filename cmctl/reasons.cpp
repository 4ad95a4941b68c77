#include "reasons.h"

#include <stdlib.h>
#include <string.h>

#include <string_view>

#include "cmproto.h"

namespace cmctl {

std::string StatusWords(LONG status)
{
    switch (status) {
    case cmproto::kStatusMalformed:
        return "the daemon could not read the request (are cmctl and cmdaemon of the same "
               "release?)";
    case cmproto::kStatusWrongProcess:
        return "the daemon took the request for another process's";
    case cmproto::kStatusUnknownType:
        return "the daemon does not know this request: update cmdaemon";
    case cmproto::kStatusNoSuchMembership:
        return "the daemon no longer holds this membership";
    case cmproto::kStatusNotAMember:
        return "only the group's own members may read its private data";
    case cmproto::kStatusNoSuchMember:
        return "there is no such member in the group";
    case cmproto::kStatusBadEventPipe:
        return "the daemon could not open the member's event pipe in /tmp";
    case cmproto::kStatusDataTooLarge:
        return "the member data is larger than the " + std::to_string(cmproto::kMaxMemberData) +
               " bytes a member can read back";
    case cmproto::kStatusTooManyMemberships:
        return "this process already holds as many memberships as the daemon allows";
    case cmproto::kStatusJoinRefused:
        return "the daemon did not grant the member number: it is taken or out of range, the "
               "group is full, or your user is at its limit in the daemon's [limits]";
    case cmproto::kStatusNotPermitted:
        return "the daemon's [access] settings do not permit your user";
    }
    return "the daemon refused the request with status " + std::to_string(status) +
           ", which this cmctl does not know: update cmctl";
}

/*
 * The record has fields for the category, the OS error and the place, but
 * the library writes the daemon's status only into the message text, as
 * "RPC failed status(R) respMsg->status(S)" for a query and a join, and as
 * "RPC failed status(N)" for an exit or a deregistration (N > 0: the
 * exchange failed, N < 0: the daemon's status). Those texts are pinned by
 * the library's tests; this is the only place cmctl reads a message text.
 */
ExchangeOutcome OutcomeOf(const VANTIKERR &error)
{
    std::string_view text(reinterpret_cast<const char *>(error.OtherInfo),
                          strnlen(reinterpret_cast<const char *>(error.OtherInfo),
                                  sizeof(error.OtherInfo)));
    ExchangeOutcome outcome;
    constexpr std::string_view kRpc = "RPC failed status(";
    constexpr std::string_view kStatus = " respMsg->status(";
    if (error.ErrorCategory != CMERROR_DAEMON && error.ErrorCategory != CMERROR_REFUSED)
        return outcome;
    if (text.substr(0, kRpc.size()) != kRpc)
        return outcome;
    std::string rest(text.substr(kRpc.size()));
    long first = strtol(rest.c_str(), nullptr, 10);
    size_t at = rest.find(kStatus);
    if (at != std::string::npos) {
        long status = strtol(rest.c_str() + at + kStatus.size(), nullptr, 10);
        outcome.connectionLost = first != 0;
        if (first == 0 && status < 0)
            outcome.daemonStatus = static_cast<LONG>(status);
    } else if (first > 0) {
        outcome.connectionLost = true;
    } else if (first < 0) {
        outcome.daemonStatus = static_cast<LONG>(first);
    }
    return outcome;
}

std::string Reason(const VANTIKERR &error)
{
    /* The operation is filled in one case only: the join's time-out. */
    if (error.Operation[0] != '\0')
        return "the daemon did not confirm the membership in time: it may be overloaded or "
               "waiting for the cluster";
    std::string osError =
        error.OSErrorCode != 0 ? std::string(": ") + strerror(static_cast<int>(error.OSErrorCode))
                               : std::string();
    switch (error.ErrorCategory) {
    case CMERROR_RESOURCE:
        return "a system resource could not be set up (a file in /tmp, a pipe or a thread)" +
               osError;
    case CMERROR_NOMEMORY:
        return "out of memory" + osError;
    case CMERROR_BADARG:
        return "the library refused what cmctl passed it (a fault in cmctl: please report it)";
    case CMERROR_REFUSED:
    case CMERROR_DAEMON: {
        ExchangeOutcome outcome = OutcomeOf(error);
        if (outcome.daemonStatus)
            return StatusWords(*outcome.daemonStatus);
        return "the connection to the daemon was lost: check that cmdaemon is running and try "
               "again";
    }
    }
    return "the library failed in a way this cmctl does not know (category " +
           std::to_string(error.ErrorCategory) + ")" + osError;
}

} // namespace cmctl
