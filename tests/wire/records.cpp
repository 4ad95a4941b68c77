/*
 * Builds wire values from plain ones, starting map and event records from all zeros and leaving
 * the member and pipe path formats to cmproto.
 */
#include "records.h"

#include "cmproto.h"

namespace cmwire {

CMGROUPMAP MapOf(std::span<const ULONG> members)
{
    CMGROUPMAP map = {};
    for (ULONG member : members)
        cmproto::AddMember(map, member);
    return map;
}

GROUPEVENT EventAtOnce(ULONG event)
{
    GROUPEVENT record = {};
    record.event = event;
    record.ValidTime.tv_usec = -1;
    return record;
}

std::string EventPipePath(int pid, int threadId, uintptr_t handle)
{
    char path[cmproto::kEventPipePathCapacity];
    size_t length = cmproto::FormatEventPipePath(path, pid, threadId, handle);
    // The formatter's returned length sets the string's end, so no terminator is searched for.
    return std::string(path, length);
}

} // namespace cmwire
