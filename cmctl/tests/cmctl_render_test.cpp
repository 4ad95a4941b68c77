/*
 * cmctl's parsers and renderers on canned answers: the reason of an error
 * record in words, the Prometheus exposition, the group, groups and health
 * views, and the time format of watch and monitor.
 */
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "output.h"
#include "reasons.h"
#include "render.h"

namespace cmctl {
namespace {

// Feeds hand-made error records, JSON answers and time values to cmctl's parsers and renderers and
// compares what comes back, with no daemon running. Record builds the error records that Reason
// and OutcomeOf interpret. One canned statistics answer goes through PrometheusText, and Split
// then takes the result apart line by line so that order, names and values can be checked.
// GroupMembers merges the library's view with the admin details before GroupText lays it out. The
// zone test changes TZ for the whole process and unsets it at the end.
VANTIKERR Record(DWORD category, const char *message, const char *operation = "",
                 DWORD osError = 0)
{
    // Zeroing the record first matters: strncpy writes no terminator when the source fills its
    // count, so the last byte, which the copies below leave alone, has to be zero already.
    VANTIKERR error = {};
    error.ErrorCategory = category;
    strncpy(reinterpret_cast<char *>(error.Operation), operation, sizeof(error.Operation) - 1);
    // The same function name stands in each record, so the test can check that it does not leak
    // into the words shown to the user.
    strncpy(reinterpret_cast<char *>(error.Location), "CMGroupJoin", sizeof(error.Location) - 1);
    strncpy(reinterpret_cast<char *>(error.OtherInfo), message, sizeof(error.OtherInfo) - 1);
    error.OSErrorCode = osError;
    return error;
}

TEST(ReasonTest, TheRecordsFieldsAndTheDaemonsStatusBecomeWords)
{
    struct {
        DWORD category;
        const char *message;
        const char *operation;
        const char *reason; /* a part of the line */
    } cases[] = {
        {CMERROR_REFUSED, "RPC failed status(0) respMsg->status(-10)", "", "did not grant the member number"},
        {CMERROR_DAEMON, "RPC failed status(0) respMsg->status(-8)", "", "larger than the 7956 bytes"},
        {CMERROR_DAEMON, "RPC failed status(0) respMsg->status(-5)", "", "only the group's own members"},
        {CMERROR_DAEMON, "RPC failed status(0) respMsg->status(-11)", "", "[access] settings"},
        {CMERROR_DAEMON, "RPC failed status(0) respMsg->status(-77)", "", "status -77, which this cmctl does not know"},
        /* An exit's or deregistration's record carries one number: the daemon's status, or a failed exchange. */
        {CMERROR_DAEMON, "RPC failed status(-4)", "", "no longer holds this membership"},
        {CMERROR_DAEMON, "RPC failed status(1)", "", "connection to the daemon was lost"},
        {CMERROR_DAEMON, "RPC failed status(1) respMsg->status(0)", "", "connection to the daemon was lost"},
        {CMERROR_DAEMON, "POLLHUP error - 0", "", "connection to the daemon was lost"},
        {CMERROR_DAEMON, "Linux: Timeout for reconfiguration event", "CMGroupJoin", "did not confirm the membership in time"},
        {CMERROR_RESOURCE, "CreateNamedPipe failed", "", "a system resource could not be set up"},
        {CMERROR_BADARG, "Bad Group return(x)", "", "a fault in cmctl"},
    };
    // Each record is checked both ways: the expected words are there and the library's internals
    // are not. "RPC failed status(-4)" must speak of the membership without showing "RPC" or
    // "status(". The wording "status -77" passes because the forbidden piece includes the
    // parenthesis.
    for (const auto &c : cases) {
        std::string reason = Reason(Record(c.category, c.message, c.operation));
        EXPECT_NE(reason.find(c.reason), std::string::npos) << c.message << ": " << reason;
        for (const char *internal : {"CMGroupJoin", "category", "RPC", "status("})
            EXPECT_EQ(reason.find(internal), std::string::npos) << c.message << ": " << reason;
    }
    // With an empty message the OS error is the one detail left, and it must reach the text. The
    // comparison asks strerror because the wording belongs to the C library.
    EXPECT_NE(Reason(Record(CMERROR_RESOURCE, "", "", ENOSPC)).find(strerror(ENOSPC)), std::string::npos);
    /* A status in a record of another category is not taken for the daemon's. */
    EXPECT_FALSE(OutcomeOf(Record(CMERROR_BADARG, "RPC failed status(0) respMsg->status(-6)")).daemonStatus);
}

// Four plain figures and twelve counters, which the sample count at the end of the Prometheus test
// relies on: a key added here changes that sum. The hyphen in "new-thing" is not allowed in a
// metric name, so the renderer has to replace it.
const Json kStats = Json::parse(R"({"clients":3,"memberships":5,"groups":2,"uptime_s":12.5,
    "counters":{"connections_accepted":40,"connections_refused":1,"requests":900,
    "requests_refused":2,"joins":7,"joins_refused":1,"exits":2,"registers":0,"deregisters":0,
    "events_written":31,"log_lines_dropped":0,"new-thing":4}})");

/* A metric name of the exposition format: [a-zA-Z_:][a-zA-Z0-9_:]*. */
bool IsMetricName(const std::string &name)
{
    // The casts are needed because isalpha and isdigit are undefined for negative char values. A
    // digit passes anywhere but in front: "a1" is a name, "1a" is not.
    auto allowed = [](char c, bool first) {
        return isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':' ||
               (!first && isdigit(static_cast<unsigned char>(c)));
    };
    // The empty name must be turned away before begin() + 1 is formed below, which would point
    // past the end.
    if (name.empty() || !allowed(name[0], true))
        return false;
    return std::all_of(name.begin() + 1, name.end(), [&](char c) { return allowed(c, false); });
}

/* "# HELP name text", "# TYPE name kind" or "name value", split; false for anything else. */
struct ExpositionLine {
    std::string kind; /* "HELP", "TYPE" or "sample" */
    std::string name;
    std::string rest;
};
// Cuts at the first space, so a help text keeps its own spaces in `rest`. On false, `out` may be
// partly filled and must not be used.
bool Split(const std::string &line, ExpositionLine *out)
{
    std::string body = line;
    out->kind = "sample";
    // rfind with position 0 is a prefix test. Another comment line, such as "# EOF", stays a
    // "sample" with the name "#", which IsMetricName then rejects.
    if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
        // For "# HELP x text", the four characters from index 2 are "HELP", and the seven
        // characters of "# HELP " are dropped, leaving "x text".
        out->kind = line.substr(2, 4);
        body = line.substr(7);
    }
    size_t space = body.find(' ');
    if (space == std::string::npos)
        return false;
    out->name = body.substr(0, space);
    out->rest = body.substr(space + 1);
    return IsMetricName(out->name) && !out->rest.empty() && out->rest.find('\n') == std::string::npos;
}

TEST(PrometheusTest, EverySampleParsesAndFollowsItsHelpAndType)
{
    std::string text = PrometheusText(kStats);
    ASSERT_FALSE(text.empty());
    // Checked on the whole text because getline below returns a last line without its newline just
    // the same.
    ASSERT_EQ(text.back(), '\n');
    std::set<std::string> helped, typed, sampled;
    std::map<std::string, std::string> typeOf, valueOf;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        ExpositionLine parsed;
        if (!Split(line, &parsed)) {
            // A bad line is reported and skipped rather than ending the test, so the lines after
            // it are still checked.
            ADD_FAILURE() << "not an exposition line: \"" << line << "\"";
            continue;
        }
        const std::string &name = parsed.name;
        if (parsed.kind == "HELP") {
            EXPECT_TRUE(helped.insert(name).second) << "HELP twice: " << line;
            // Membership in `sampled` stands for the order: once a value line has been seen, a
            // HELP or TYPE line for the same name comes too late.
            EXPECT_FALSE(sampled.count(name)) << "HELP after its sample: " << line;
        } else if (parsed.kind == "TYPE") {
            EXPECT_TRUE(parsed.rest == "counter" || parsed.rest == "gauge") << line;
            EXPECT_TRUE(typed.insert(name).second) << "TYPE twice: " << line;
            EXPECT_FALSE(sampled.count(name)) << "TYPE after its sample: " << line;
            typeOf[name] = parsed.rest;
        } else {
            EXPECT_TRUE(helped.count(name) && typed.count(name)) << "no HELP or TYPE before " << line;
            // One value per name is the rule here. A sample with labels would already have failed
            // in Split, as "{" is not allowed in a name.
            EXPECT_TRUE(sampled.insert(name).second) << "sampled twice: " << line;
            char *end = nullptr;
            // strtod stops at the first character it cannot use, so "12.5" ends on the terminator
            // while "12.5s" ends on the "s" and fails.
            strtod(parsed.rest.c_str(), &end);
            EXPECT_EQ(*end, '\0') << "not a number: " << line;
            valueOf[name] = parsed.rest;
        }
    }
    // The check runs in both directions: a counter must end in "_total" and a gauge must not. The
    // size test keeps the subtraction from wrapping on short names and demands something before
    // the suffix.
    for (const auto &[name, kind] : typeOf)
        EXPECT_EQ(kind == "counter", name.size() > 6 && name.substr(name.size() - 6) == "_total") << name;
    // operator[] adds an empty string for a missing name, so an absent metric shows up as a failed
    // comparison. These lookups come after the loop over typeOf, which would otherwise visit such
    // entries.
    EXPECT_EQ(typeOf["cmdaemon_connections_accepted_total"], "counter");
    EXPECT_EQ(valueOf["cmdaemon_connections_accepted_total"], "40");
    EXPECT_EQ(typeOf["cmdaemon_clients"], "gauge");
    EXPECT_EQ(valueOf["cmdaemon_clients"], "3");
    EXPECT_EQ(valueOf["cmdaemon_uptime_seconds"], "12.5");
    /* A counter a later daemon adds is exposed under a valid name. */
    EXPECT_EQ(valueOf["cmdaemon_new_thing_total"], "4");
    // Clients, memberships, groups and uptime, plus the twelve counters: a figure that is dropped
    // or added unasked breaks the sum.
    EXPECT_EQ(sampled.size(), 4u + 12u);
}

// Member 3 has a known node but null for process, user and age, so the merge has to carry single
// nulls and not just whole missing members.
const Json kMembers = Json::parse(R"([
    {"member":0,"type":"primary","node":1,"pid":4242,"uid":1000,"age_s":75.2,"public_bytes":5},
    {"member":3,"type":"secondary","node":2,"pid":null,"uid":null,"age_s":null,"public_bytes":0},
    {"member":5,"type":"primary","node":1,"pid":4243,"uid":0,"age_s":3,"public_bytes":2}])");

TEST(GroupViewTest, TheLibrarysMapAndDataMeetTheAdminDetails)
{
    /* Member 5 joined after the library's map was read; 6 left before the details were asked. */
    std::map<ULONG, PublicData> data;
    // Three states of public data are kept apart: bytes (member 0), empty bytes shown as "(none)"
    // (member 3), and a reason for failure (member 6). Member 5 has no entry at all and shows "-".
    data[0].bytes = "hello";
    data[3].bytes = "";
    data[6].unavailable = "there is no such member in the group";
    // The map lists 0, 3 and 6, the details 0, 3 and 5. The result is their union in number order,
    // so index 3 below is member 6.
    Json members = GroupMembers({0, 3, 6}, data, &kMembers);
    EXPECT_EQ(GroupText("g", members, true),
              "group \"g\": 4 members\n"
              "MEMBER  TYPE       NODE  PID   UID   AGE    PUBLIC DATA\n"
              "0       primary    1     4242  1000  1m15s  \"hello\"\n"
              "3       secondary  2     -     -     -      (none)\n"
              "5       primary    1     4243  0     3s     -\n"
              "6       -          -     -     -     -      (unavailable: there is no such member in the group)\n");
    ASSERT_EQ(members.size(), 4u);
    EXPECT_EQ(members[0]["pid"], 4242);
    EXPECT_EQ(members[0]["public_data"], "hello");
    EXPECT_TRUE(members[1]["pid"].is_null());
    EXPECT_TRUE(members[3]["type"].is_null());

    /* Without the admin socket: the library's view, the same keys with nulls. */
    std::map<ULONG, PublicData> binary;
    // The byte 0xff cannot occur in UTF-8, so this data has no JSON text form: it must come back
    // as hex under a key of its own.
    binary[1].bytes = std::string("\x01\xff", 2);
    Json bare = GroupMembers({1}, binary, nullptr);
    EXPECT_EQ(GroupText("g", bare, false), "group \"g\": 1 member\nMEMBER  PUBLIC DATA\n1       0x01ff\n");
    EXPECT_TRUE(bare[0]["public_data"].is_null());
    EXPECT_EQ(bare[0]["public_data_hex"], "01ff");
    // contains() has to be asked first: operator[] on a non-const object creates a missing key
    // with null, and the second half would then pass by itself.
    EXPECT_TRUE(bare[0].contains("node") && bare[0]["node"].is_null());
    EXPECT_EQ(GroupText("empty", Json::array(), true), "group \"empty\": no members\n");
}

TEST(GroupViewTest, GroupsNodesAndHealthAsTables)
{
    // The doubled backslash is JSON's escape inside a raw string, so the second name is the five
    // characters b\x80. It must be printed as it stands and fills the column exactly as wide as
    // "GROUP".
    Json groups = Json::parse(R"({"groups":[
        {"name":"a","members":3,"primary":2,"secondary":1,"nodes":[0,1]},
        {"name":"b\\x80","members":1,"primary":1,"secondary":0,"nodes":[2]}]})");
    EXPECT_EQ(GroupsText(groups), "GROUP  MEMBERS  PRIMARY  SECONDARY  NODES\n"
                                  "a      3        2        1          0,1\n"
                                  "b\\x80  1        1        0          2\n");
    EXPECT_EQ(GroupsText(Json::parse(R"({"groups":[]})")), "no groups\n");

    // The "(local)" mark is expected on the node whose number equals `local`, here 1.
    Json nodes = Json::parse(R"({"cluster":"c","local":1,"nodes":[
        {"node":0,"name":"alpha","up":true},{"node":1,"name":"beta","up":true},
        {"node":2,"name":"gamma","up":false}]})");
    EXPECT_EQ(NodesText(nodes), "NODE  NAME   STATE\n"
                                "0     alpha  up\n"
                                "1     beta   up     (local)\n"
                                "2     gamma  down\n");

    // Nulls become "-" rather than vanishing, so the table keeps its rows while the backend is
    // away. The uptime of 4000 seconds is 1 h 6 min 40 s, shown as "1h06m".
    Json down = Json::parse(R"({"backend":"corosync","connected":false,"state":"reconnecting",
        "quorate":null,"ring_id":null,"members":null,
        "last_error":"cannot reach corosync's CPG service","uptime_s":4000,"clients":0,
        "memberships":0,"groups":0})");
    EXPECT_FALSE(BackendConnected(down));
    EXPECT_EQ(Table(HealthRows(down)), "backend          corosync (NOT connected)\n"
                                       "backend state    reconnecting\n"
                                       "quorate          -\n"
                                       "ring id          -\n"
                                       "backend members  -\n"
                                       "last error       cannot reach corosync's CPG service\n"
                                       "daemon uptime    1h06m\n"
                                       "clients          0\n"
                                       "memberships      0\n"
                                       "groups           0\n");
    Json up = Json::parse(R"({"backend":"corosync","connected":true,"quorate":true,
        "ring_id":"1.42","members":[1,2,3]})");
    EXPECT_TRUE(BackendConnected(up));
    // This answer has no "state" key, yet quorate is still expected at index 2: a missing key
    // keeps its row, and the indexes below depend on that.
    auto rows = HealthRows(up);
    EXPECT_EQ(rows[2], (std::vector<std::string>{"quorate", "yes"}));
    EXPECT_EQ(rows[3], (std::vector<std::string>{"ring id", "1.42"}));
    EXPECT_EQ(rows[4], (std::vector<std::string>{"backend members", "1 2 3"}));
    /* A health answer without the key is not taken for a connected backend. */
    EXPECT_FALSE(BackendConnected(Json::parse(R"({"backend":"model"})")));
}

TEST(TimeTest, IsoTimesCarryMillisecondsAndTheZoneWithAColon)
{
    /* 2026-12-26T01:02:03.456 UTC */
    auto time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1798246923456LL));
    // POSIX zone strings count westwards, so the signs look reversed: "IST-5:30" is ahead of UTC
    // and gives +05:30, while "XYZ3" is three hours behind and moves the time back to the previous
    // day.
    struct {
        const char *zone;
        const char *text;
    } cases[] = {
        {"UTC0", "2026-12-26T01:02:03.456+00:00"},
        {"IST-5:30", "2026-12-26T06:32:03.456+05:30"},
        {"XYZ3", "2026-12-25T22:02:03.456-03:00"},
    };
    for (const auto &c : cases) {
        setenv("TZ", c.zone, 1);
        // Setting the variable alone is not enough: tzset makes the C library take over the new
        // zone.
        tzset();
        EXPECT_EQ(IsoTime(time), c.text) << c.zone;
    }
    // Still in the loop's last zone, three hours behind UTC. Seven milliseconds must be padded to
    // "007", or the fraction would read as 700.
    EXPECT_EQ(IsoTime(std::chrono::system_clock::time_point(std::chrono::milliseconds(1798246923007LL))),
              "2026-12-25T22:02:03.007-03:00");
    // The zone belongs to the process, so it is unset here to keep "XYZ3" from reaching tests that
    // run later.
    unsetenv("TZ");
    tzset();
}

TEST(TimeTest, AgesInTheirTwoLargestUnits)
{
    // Values are cut off, not rounded: 59.9 gives "59s", and 86399 loses its 59 seconds to become
    // "23h59m". The smaller unit has two digits, as in 90000 s = 25 h = "1d01h". A negative age
    // counts as zero.
    struct {
        double seconds;
        const char *text;
    } cases[] = {{-1, "0s"}, {0.4, "0s"}, {59.9, "59s"}, {60, "1m00s"}, {3599, "59m59s"},
                 {3600, "1h00m"}, {86399, "23h59m"}, {90000, "1d01h"}};
    for (const auto &c : cases)
        EXPECT_EQ(Age(c.seconds), c.text) << c.seconds;
}

} // namespace
} // namespace cmctl
