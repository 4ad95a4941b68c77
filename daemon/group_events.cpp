/* How a change of a group reaches its primary members: one GROUPEVENT record in each one's pipe. */
#include "groups.h"

#include <sys/time.h>

#include "cmproto.h"
#include "log.h"
#include "status.h"

namespace cmd {

// Lists the numbers set in the map in ascending order, for the log: members 0 and 3 give "0 3".
std::string MemberList(const CMGROUPMAP &map)
{
    std::string list;
    for (ULONG n = 0; n < cmproto::kMapMembers; n++) {
        if (cmproto::HasMember(map, n)) {
            if (!list.empty())
                list += ' ';
            list += std::to_string(n);
        }
    }
    return list.empty() ? "none" : list;
}

CMGROUPMAP GroupTable::MapOf(const Group &group)
{
    CMGROUPMAP map = {};
    for (const auto &[number, member] : group.members)
        cmproto::AddMember(map, number);
    return map;
}

CMVALIDTIME GroupTable::ValidFrom() const
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    if (eventDelay_.count() == 0)
        return {static_cast<LONG>(now.tv_sec), -1};
    // Added up in microseconds so that the carry comes out right: 10 s 900000 us and a delay of
    // 250 ms give 11 s 150000 us.
    int64_t at = static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec +
                 std::chrono::duration_cast<std::chrono::microseconds>(eventDelay_).count();
    return {static_cast<LONG>(at / 1000000), static_cast<LONG>(at % 1000000)};
}

GROUPEVENT GroupTable::RecordOf(const Group &group, ULONG event) const
{
    GROUPEVENT record = {};
    record.event = event;
    record.nodeNum = localNode_;
    record.groupId = group.id;
    record.memberMap = MapOf(group);
    record.ValidTime = ValidFrom();
    return record;
}

// Builds the record once, so that every member gets the same map and valid time; only memberNo and
// memberCtx differ between pipes. A pipe that is gone or fails loses the record, but its
// membership is not ended here. Returns how many pipes took the record or hold it.
size_t GroupTable::Broadcast(const std::string &groupName, Group &group, ULONG event)
{
    GROUPEVENT record = RecordOf(group, event);
    size_t written = 0, held = 0;
    for (auto &[number, member] : group.members) {
        if (!member.primary())
            continue;
        record.memberNo = number;
        record.memberCtx = member.token;
        switch (member.pipe->Send(record, drainWatcher_)) {
        case EventPipe::WriteResult::Written:
            written++;
            break;
        case EventPipe::WriteResult::Held:
            held++;
            break;
        case EventPipe::WriteResult::Gone:
            LogLine("event %s of group \"%s\" dropped for member %u: nobody reads its pipe",
                    EventName(event).c_str(), groupName.c_str(), number);
            break;
        case EventPipe::WriteResult::Failed:
            LogLine("event %s of group \"%s\" dropped for member %u: %m", EventName(event).c_str(),
                    groupName.c_str(), number);
            break;
        }
    }
    eventsWritten_ += written + held;
    LogLine("event %s of group \"%s\" (members %s) written to %zu member%s%s",
            EventName(event).c_str(), groupName.c_str(), MemberList(record.memberMap).c_str(),
            written, written == 1 ? "" : "s",
            held == 0 ? "" : (", held for " + std::to_string(held) + " whose pipe is full").c_str());
    return written + held;
}

// Needs a primary member, as the pipe is used unchecked. The map is that of the group at the time
// of the call: EndMember calls this while the member is still in it, Rebuild once the new members
// are in place.
void GroupTable::Tell(const Group &group, Membership &member, ULONG event)
{
    GROUPEVENT record = RecordOf(group, event);
    record.memberNo = member.number;
    record.memberCtx = member.token;
    EventPipe::WriteResult result = member.pipe->Send(record, drainWatcher_);
    // A held record counts now and not again when the pipe drains.
    if (result == EventPipe::WriteResult::Written || result == EventPipe::WriteResult::Held)
        eventsWritten_++;
}

size_t GroupTable::Announce(std::string_view groupName, ULONG event)
{
    auto group = groups_.find(groupName);
    if (group == groups_.end())
        return 0;
    // The key stored in the table is passed on, as Broadcast wants a std::string and not a view.
    return Broadcast(group->first, group->second, event);
}

} // namespace cmd
