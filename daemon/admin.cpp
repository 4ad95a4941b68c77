/*
 * Turns one line of text from the admin socket into one answer line. Execute peels words off the
 * front and hands NODE and EVENT to the methods that change something, through the backend and the
 * group table, while read-only queries go to Query, which gathers one view of the daemon and
 * renders it as text or JSON. An empty string from Query means that the line was no query, and
 * Execute then answers that the command is unknown. Parsing works on views into the caller's line,
 * which must stay alive during the call.
 */
#include "admin.h"

#include <charconv>
#include <string>

#include "cmproto.h"
#include "introspection.h"
#include "log.h"

namespace cmd {

namespace {

// Changes ASCII letters only, whatever the locale, so command words match in either case.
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
    // Just one space goes with the word; further ones wait in rest until the next call skips them.
    // From "NODE  UP 3" the first call returns "NODE" and leaves " UP 3". A tab does not end a
    // word.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return word;
}

std::string_view Trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    // A carriage return is dropped at the end only, so that "STATS" sent with a CR LF ending still
    // matches.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

/*
 * The group name of a MEMBERS line: every byte after the one space behind
 * the word, untrimmed, as a name may begin or end with spaces. The words
 * before it are known to be there.
 */
std::optional<std::string_view> GroupOfMembersLine(std::string_view line, bool asJson)
{
    size_t at = line.find_first_not_of(" \t");
    // For "JSON  MEMBERS a b", at goes from 0 to 4, past JSON, then to 6, where MEMBERS begins;
    // adding 7 gives 13, the space, and the name is "a b".
    if (asJson)
        at = line.find_first_not_of(' ', at + std::string_view("JSON").size());
    at += std::string_view("MEMBERS").size();
    // "MEMBERS" alone gives nullopt, but "MEMBERS " gives an empty name, which Query looks up like
    // any other.
    if (at >= line.size() || line[at] != ' ')
        return std::nullopt;
    return line.substr(at + 1);
}

} // namespace

bool AdminCommands::IsSubscribe(std::string_view line)
{
    std::string_view rest = Trimmed(line);
    return Upper(NextWord(rest)) == "SUBSCRIBE" && Trimmed(rest).empty();
}

std::string AdminCommands::Execute(std::string_view line)
{
    std::string_view rest = Trimmed(line);
    std::string command = Upper(NextWord(rest));
    bool asJson = command == "JSON";
    if (asJson)
        command = Upper(NextWord(rest));
    // The JSON prefix is for queries: "JSON NODE UP 1" passes both branches and ends as an unknown
    // command.
    if (command == "NODE" && !asJson) {
        std::string_view state = NextWord(rest);
        return Node(state, Trimmed(rest));
    }
    if (command == "EVENT" && !asJson) {
        std::string_view name = NextWord(rest);
        return Event(name, Trimmed(rest));
    }
    // The whole line goes along because rest was cut from a trimmed view, which has lost the
    // spaces a group name may end with.
    if (std::string answer = Query(command, rest, line, asJson); !answer.empty())
        return answer;
    return "ERR unknown command; commands: NODE UP|DOWN <n>, EVENT SUSPEND|RESUME|ABORT <group>, "
           "STATS, HEALTH, NODES, GROUPS, MEMBERS <group>, JSON <any of the last five>, SUBSCRIBE";
}

std::string AdminCommands::Query(const std::string &command, std::string_view rest,
                                 std::string_view line, bool asJson) const
{
    bool bare = Trimmed(rest).empty();
    bool known = command == "STATS" || command == "HEALTH" || command == "NODES" ||
                 command == "GROUPS" || command == "MEMBERS";
    // "STATS now" is no query and returns empty here, while for MEMBERS the further words are the
    // name.
    if (!known || (command != "MEMBERS" && !bare))
        return {};
    std::optional<std::string_view> group;
    if (command == "MEMBERS") {
        group = GroupOfMembersLine(line, asJson);
        if (!group)
            return std::string("ERR usage: ") + (asJson ? "JSON " : "") + "MEMBERS <group>";
    }
    BackendHealth health = sources_.backend.Health();
    // One clock reading serves both the uptime and the view's own time, so the two agree. The
    // clock is steady, so setting the system time does not disturb the uptime.
    auto now = std::chrono::steady_clock::now();
    DaemonView daemon{sources_.model, sources_.nodes,  sources_.groups,      health,
                      sources_.counters, sources_.clientCount(), now - started_, now};
    if (group) {
        if (sources_.groups.MembersOf(*group).empty())
            return "ERR no group " + QuotedText(*group);
        return "OK " + (asJson ? Compact(MembersJson(daemon, *group)) : MembersText(daemon, *group));
    }
    if (!asJson) {
        if (command == "STATS")
            return Stats();
        if (command == "HEALTH")
            return "OK " + health.summary;
        // Only NODES and GROUPS are left here: a word added to known needs its own branch above,
        // or it would be answered as GROUPS.
        return "OK " + (command == "NODES" ? NodesText(daemon) : GroupsText(daemon));
    }
    if (command == "STATS")
        return "OK " + Compact(StatsJson(daemon));
    if (command == "HEALTH")
        return "OK " + Compact(HealthJson(daemon));
    return "OK " + Compact(command == "NODES" ? NodesJson(daemon) : GroupsJson(daemon));
}

std::string AdminCommands::Node(std::string_view state, std::string_view number)
{
    std::string upState = Upper(state);
    if (upState != "UP" && upState != "DOWN")
        return "ERR usage: NODE UP|DOWN <n>";
    ULONG node = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), node);
    // The whole text must be one number in range: "12x" stops at the x, and a value too large for
    // the type sets error.
    if (number.empty() || error != std::errc() || end != number.data() + number.size())
        return "ERR usage: NODE UP|DOWN <n>, with <n> a node number";
    bool up = upState == "UP";
    // The backend reports success as an empty string, and a failure as its reason.
    if (std::string why = sources_.backend.SetNodeState(node, up); !why.empty())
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
    // Checked before the log line, so that an event refused here is not logged as sent.
    if (sources_.groups.Snapshot(group).id == 0)
        return "ERR group \"" + group + "\" has no members";
    const char *eventName = cmproto::EventName(*event);
    LogLine("event %s of group \"%s\" sent by the operator", eventName, group.c_str());
    size_t written = sources_.groups.Announce(group, *event);
    return "OK " + std::string(eventName) + " written to " + std::to_string(written) +
           " primary member" + (written == 1 ? "" : "s") + " of group \"" + group + "\"";
}

std::string AdminCommands::Stats() const
{
    return "OK clients=" + std::to_string(sources_.clientCount()) +
           " memberships=" + std::to_string(sources_.groups.membershipCount()) +
           " groups=" + std::to_string(sources_.groups.groupCount());
}

} // namespace cmd
