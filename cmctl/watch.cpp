/* cmctl watch: a primary member that prints its group's events as they come. */
#include <signal.h>

#include <iostream>
#include <string>

#include "cmproto.h"
#include "commands.h"
#include "output.h"
#include "session.h"

namespace cmctl {

namespace {

volatile sig_atomic_t stopRequested = 0;

void RequestStop(int)
{
    stopRequested = 1;
}

/*
 * Without SA_RESTART, so that the signal cuts a wait short; the library
 * polls its pipe again for one more timeout at most.
 */
void StopOnSignals()
{
    struct sigaction action = {};
    action.sa_handler = RequestStop;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &action, nullptr);
}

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
            std::cout << line.dump() << std::endl;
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

} // namespace

void Watch(const WatchOptions &options, bool json)
{
    /* Made before the session, so that it is still there when deleting the context exits it. */
    HostRecord handle(CMDATATYPE_PGRPHANDLE);
    Session session;
    char *group = const_cast<char *>(options.group.c_str());
    CMMEMBERNUM member = options.member;
    VANTIKERR error = {};
    /* The join returns once the daemon's first RECONFIG has arrived in the pipe. */
    if (!CMGroupJoin(&error, session.context(), group, &member,
                     const_cast<char *>(options.privateData.data()),
                     static_cast<ULONG>(options.privateData.size()),
                     const_cast<char *>(options.publicData.data()),
                     static_cast<ULONG>(options.publicData.size()), handle.get(), nullptr, 0))
        session.Fail("joining group \"" + options.group + "\"" +
                         (options.member == kAnyMember
                              ? std::string()
                              : " as member " + std::to_string(options.member)),
                     error);
    StopOnSignals();
    EventPrinter printer(options.group, member, json);
    CMGROUPMAP map = {};
    if (CMGroupGetList(&error, session.context(), group, &map, nullptr, 0))
        printer.Print("JOINED", &map);
    else
        printer.Print("JOINED", nullptr);

    while (!stopRequested) {
        CMGROUPEVENT event = CMGroupGetStatus(&error, handle.get(), &map, kPollMillis, nullptr, 0);
        if (event == CMGROUPEVENT_NULL)
            continue;
        if (event == CMGROUPEVENT_EINVAL)
            session.Fail("following group \"" + options.group + "\"", error);
        printer.Print(cmproto::EventLabel(event), &map);
    }
    if (!CMGroupExit(&error, handle.get(), nullptr, 0))
        session.Fail("leaving group \"" + options.group + "\"", error);
    printer.Print("LEFT", nullptr);
}

} // namespace cmctl
