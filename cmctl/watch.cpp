/* cmctl watch: a primary member that prints its group's events as they come. */
#include <iostream>
#include <string>

#include "cmproto.h"
#include "commands.h"
#include "input_limits.h"
#include "output.h"
#include "reasons.h"
#include "session.h"

namespace cmctl {

namespace {

/* How long one status call waits for an event before looking at the stop flag. */
constexpr CMTIME kPollMillis = 200;

class EventPrinter {
public:
    EventPrinter(const std::string &group, CMMEMBERNUM member, bool json)
        : group_(group), member_(member), json_(json)
    {
    }

    void Print(const std::string &event, const CMGROUPMAP *map) const
    {
        std::string time = Timestamp();
        if (json_) {
            Json line = {{"time", time}, {"event", event}, {"group", group_}, {"member", member_}};
            if (map != nullptr)
                line["members"] = MembersOf(*map);
            std::cout << Dump(line) << std::endl;
            return;
        }
        std::string label = event + std::string(event.size() < 8 ? 8 - event.size() : 0, ' ');
        std::string text = time + "  " + label + "  ";
        if (event == "JOINED")
            text += "group \"" + group_ + "\" as member " + std::to_string(member_) + "; ";
        else if (event == "LEFT")
            text += "group \"" + group_ + "\"";
        if (map != nullptr)
            text += "members: " + MemberText(*map);
        std::cout << text << std::endl;
    }

private:
    std::string group_;
    CMMEMBERNUM member_;
    bool json_;
};

/*
 * A refused join's status says only "not granted"; the group's map tells
 * the commonest reasons apart: the number asked for is taken, or the group
 * is full.
 */
std::string RefusedJoinReason(Session &session, const WatchOptions &options, LONG membersPerGroup,
                              const VANTIKERR &refusal)
{
    CMGROUPMAP map = {};
    VANTIKERR error = {};
    if (CMGroupGetList(&error, session.context(), const_cast<char *>(options.group.c_str()), &map,
                       nullptr, 0)) {
        if (options.member != kAnyMember && cmproto::HasMember(map, options.member))
            return "member " + std::to_string(options.member) + " is taken: ask for another "
                   "number or leave out --member";
        if (membersPerGroup > 0 && cmproto::MemberCount(map) >= static_cast<ULONG>(membersPerGroup))
            return "the group is full: it has all " + std::to_string(membersPerGroup) +
                   " members this daemon allows";
    }
    return Reason(refusal);
}

} // namespace

void Watch(const WatchOptions &options, bool json)
{
    /* Made before the session, so that it is still there when deleting the context exits it. */
    HostRecord handle(CMDATATYPE_PGRPHANDLE);
    Session session;
    VANTIKERR error = {};
    LONG membersPerGroup = CMGetAttributeValue(&error, CMATTRIBUTE_MAX_MEMBERS, nullptr, 0);
    if (options.member != kAnyMember)
        CheckMemberNumber(options.member, membersPerGroup);
    char *group = const_cast<char *>(options.group.c_str());
    CMMEMBERNUM member = options.member;
    std::string joining = "joining group \"" + options.group + "\"" +
                          (options.member == kAnyMember
                               ? std::string()
                               : " as member " + std::to_string(options.member));
    /* The join returns once the daemon's first RECONFIG has arrived in the pipe. */
    if (!CMGroupJoin(&error, session.context(), group, &member,
                     const_cast<char *>(options.privateData.data()),
                     static_cast<ULONG>(options.privateData.size()),
                     const_cast<char *>(options.publicData.data()),
                     static_cast<ULONG>(options.publicData.size()), handle.get(), nullptr, 0)) {
        if (error.ErrorCategory == CMERROR_REFUSED)
            throw Failure("cmctl: " + joining + ": " +
                          RefusedJoinReason(session, options, membersPerGroup, error));
        session.Fail(joining, error);
    }
    StopOnSignals();
    EventPrinter printer(options.group, member, json);
    CMGROUPMAP map = {};
    if (CMGroupGetList(&error, session.context(), group, &map, nullptr, 0))
        printer.Print("JOINED", &map);
    else
        printer.Print("JOINED", nullptr);

    while (!StopRequested()) {
        CMGROUPEVENT event = CMGroupGetStatus(&error, handle.get(), &map, kPollMillis, nullptr, 0);
        if (event == CMGROUPEVENT_NULL)
            continue;
        if (event == CMGROUPEVENT_EINVAL) {
            /* The daemon closes a member's event pipe when it stops. */
            if (error.ErrorCategory == CMERROR_DAEMON)
                throw Failure("cmctl: the daemon went away while watching group \"" +
                              options.group + "\": the membership has ended; start cmdaemon "
                              "and watch again");
            session.Fail("following group \"" + options.group + "\"", error);
        }
        printer.Print(cmproto::EventLabel(event), &map);
    }
    if (!CMGroupExit(&error, handle.get(), nullptr, 0))
        session.Fail("leaving group \"" + options.group + "\"", error);
    printer.Print("LEFT", nullptr);
}

} // namespace cmctl
