/*
 * The statuses and event names of the protocol (cmproto.h) under the
 * daemon's namespace, for the group table and the daemons' agreement. An
 * event no daemon writes is named "EVENT<n>" in their log lines.
 */
#ifndef CMDAEMON_STATUS_H
#define CMDAEMON_STATUS_H

#include <string>

#include "cmproto.h"

namespace cmd {

using cmproto::kStatusBadEventPipe;
using cmproto::kStatusDataTooLarge;
using cmproto::kStatusJoinRefused;
using cmproto::kStatusMalformed;
using cmproto::kStatusNoSuchMember;
using cmproto::kStatusNoSuchMembership;
using cmproto::kStatusNotAMember;
using cmproto::kStatusNotPermitted;
using cmproto::kStatusOk;
using cmproto::kStatusTooManyMemberships;
using cmproto::kStatusUnknownType;
using cmproto::kStatusWrongProcess;
using cmproto::StatusText;

inline std::string EventName(ULONG event)
{
    return cmproto::EventLabel(event);
}

} // namespace cmd

#endif
