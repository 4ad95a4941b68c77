/*
 * The daemon's response statuses. The library takes any negative status as a
 * failed request and tells only -10, a refused join, apart from the others;
 * cmctl names them in its error lines. The group events are named here too,
 * for the daemon's log and cmctl's output alike.
 */
#ifndef CMDAEMON_STATUS_H
#define CMDAEMON_STATUS_H

#include <string>

#include "cmmsg.h"

namespace cmd {

enum CmStatus : LONG {
    kStatusOk = 0,
    kStatusMalformed = -1,         /* size, lengths or terminators do not fit the type */
    kStatusWrongProcess = -2,      /* the header's procId is not the peer's process */
    kStatusUnknownType = -3,
    kStatusNoSuchMembership = -4,  /* exit: number, token and connection do not match */
    kStatusNotAMember = -5,        /* private data asked by a non-member of the group */
    kStatusNoSuchMember = -6,      /* member data of a member that is not there */
    kStatusBadEventPipe = -7,
    kStatusDataTooLarge = -8,      /* member data that could never be read back whole */
    kStatusTooManyMemberships = -9,
    /* member number taken, out of range, group full, or the user at its [limits] */
    kStatusJoinRefused = -10,
    /* The peer's user may not use this daemon ([access]); the connection closes after it. */
    kStatusNotPermitted = -11
};

/* What a status means, in a few words; "failed" for one this daemon never sends. */
const char *StatusText(LONG status);

/* "RECONFIG", "SUSPEND", ...; "EVENT<n>" for a value no daemon writes. */
std::string EventName(ULONG event);

} // namespace cmd

#endif
