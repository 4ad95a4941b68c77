/*
 * What cmctl refuses itself, before anything is sent: the library would cut
 * a long group name to its field and the daemon would act on the cut name,
 * and an empty name or data too large only fail later with less to say.
 */
#ifndef CMCTL_INPUT_LIMITS_H
#define CMCTL_INPUT_LIMITS_H

#include <stddef.h>

#include <string>

#include "cmapi.h"
#include "cmproto.h"

namespace cmctl {

/* A group name fills its field of the requests, without a terminator when that long. */
inline constexpr size_t kMaxGroupName = CM_GROUPNAME_SIZE;
/* Member data that a member can read back whole. */
inline constexpr size_t kMaxMemberData = cmproto::kMaxMemberData;

/* Each throws UsageFailure with the line to show. */
void CheckGroupName(const std::string &name);
void CheckMemberData(const std::string &which, const std::string &data);
/* A name sent on an admin line: a line break in it would end the command and start another. */
void CheckAdminLineName(const std::string &name);
/* `membersPerGroup` is the daemon's limit, numbers 0 to membersPerGroup - 1. */
void CheckMemberNumber(CMMEMBERNUM member, LONG membersPerGroup);

} // namespace cmctl

#endif
