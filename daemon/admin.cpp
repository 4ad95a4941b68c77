#include "admin.h"

#include <charconv>
#include <string>

#include "cmproto.h"
#include "log.h"

namespace cmd {

namespace {

std::string Upper(std::string_view word)
{
    std::string upper(word);
    for (char &c : upper)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return upper;
}

/* Takes the next word, up to a space, off the front of rest. */
std::string_view NextWord(std::string_view &rest)
{
    size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        rest = {};
        return {};
    }
    rest.remove_prefix(start);
    size_t end = rest.find(' ');
    std::string_view word = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return word;
}

std::string_view Trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

} // namespace

std::string AdminCommands::Execute(std::string_view line)
{
    std::string_view rest = Trimmed(line);
    std::string command = Upper(NextWord(rest));
    if (command == "NODE") {
        std::string_view state = NextWord(rest);
        return Node(state, Trimmed(rest));
    }
    if (command == "EVENT") {
        std::string_view name = NextWord(rest);
        return Event(name, Trimmed(rest));
    }
    if (command == "STATS" && Trimmed(rest).empty())
        return Stats();
    if (command == "HEALTH" && Trimmed(rest).empty())
        return "OK " + backend_.Health();
    return "ERR unknown command; commands: NODE UP|DOWN <n>, EVENT SUSPEND|RESUME|ABORT <group>, "
           "STATS, HEALTH";
}

std::string AdminCommands::Node(std::string_view state, std::string_view number)
{
    std::string upState = Upper(state);
    if (upState != "UP" && upState != "DOWN")
        return "ERR usage: NODE UP|DOWN <n>";
    ULONG node = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), node);
    if (number.empty() || error != std::errc() || end != number.data() + number.size())
        return "ERR usage: NODE UP|DOWN <n>, with <n> a node number";
    bool up = upState == "UP";
    if (std::string why = backend_.SetNodeState(node, up); !why.empty())
        return "ERR " + why;
    return "OK node " + std::to_string(node) + " is " + (up ? "up" : "down");
}

std::string AdminCommands::Event(std::string_view name, std::string_view groupName)
{
    /* RECONFIG is the daemon's own, written whenever a membership changes. */
    std::optional<ULONG> event = cmproto::EventOfName(name);
    bool operators = event && (*event == CMGROUPEVENT_SUSPEND || *event == CMGROUPEVENT_RESUME ||
                               *event == CMGROUPEVENT_ABORT);
    if (!operators || groupName.empty())
        return "ERR usage: EVENT SUSPEND|RESUME|ABORT <group>";
    std::string group(groupName);
    if (groups_.Snapshot(group).id == 0)
        return "ERR group \"" + group + "\" has no members";
    const char *eventName = cmproto::EventName(*event);
    LogLine("event %s of group \"%s\" sent by the operator", eventName, group.c_str());
    size_t written = groups_.Announce(group, *event);
    return "OK " + std::string(eventName) + " written to " + std::to_string(written) +
           " primary member" + (written == 1 ? "" : "s") + " of group \"" + group + "\"";
}

std::string AdminCommands::Stats() const
{
    return "OK clients=" + std::to_string(clientCount_()) +
           " memberships=" + std::to_string(groups_.membershipCount()) +
           " groups=" + std::to_string(groups_.groupCount());
}

} // namespace cmd
