/*
 * The admin socket: node states and group events driven by an operator,
 * seen by clients through the node state query and their event pipes; the
 * daemon's nodes, groups, members, counters and health as text and JSON;
 * and the live feed of changes to a subscriber.
 */
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon_process.h"
#include "raw_protocol.h"

namespace cmtest {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

/* One admin connection kept open: lines written, answer lines read back within a bound. */
class AdminConnection {
public:
    // gtest's ASSERT macros cannot be used in a constructor, so a failed connect is only recorded;
    // the object then lives on with a negative fd_, which the methods below check for.
    AdminConnection() : fd_(ConnectTo(kAdminSocketPath)) { EXPECT_GE(fd_, 0); }
    ~AdminConnection()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    // The destructor closes fd_, so a copy would close the same descriptor a second time.
    AdminConnection(const AdminConnection &) = delete;
    AdminConnection &operator=(const AdminConnection &) = delete;

    // The caller supplies the newlines and may put several commands in one call; a short write
    // counts as a failure and is not continued.
    bool Send(const std::string &lines)
    {
        return fd_ >= 0 && write(fd_, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size());
    }

    /* The next line without its newline; nothing at the end of the connection or after `limit`. */
    std::optional<std::string> Line(std::chrono::milliseconds limit = 5000ms)
    {
        // One deadline covers the whole call, so a line that trickles in piece by piece cannot
        // stretch the wait beyond `limit`.
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // The buffer is searched before the socket is touched: one read may bring several
            // lines, and the later ones are handed out by the next calls, even once the connection
            // has ended.
            if (size_t end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            struct pollfd readable = {fd_, POLLIN, 0};
            // The checks before poll matter: it ignores a negative descriptor and would sit out
            // the limit, and it takes a negative timeout as a wait without end.
            if (fd_ < 0 || left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) != 1)
                return std::nullopt;
            char bytes[4096];
            ssize_t n = read(fd_, bytes, sizeof(bytes));
            // An end or error drops out here; a tail without its newline stays in buffer_ and is
            // not passed off as a line.
            if (n <= 0)
                return std::nullopt;
            buffer_.append(bytes, static_cast<size_t>(n));
        }
    }

private:
    int fd_;
    std::string buffer_;
};

/* The JSON object of an "OK {...}" answer; the test fails for anything else. */
json JsonAnswer(const std::string &answer)
{
    if (answer.substr(0, 3) != "OK ") {
        ADD_FAILURE() << "not an OK answer: " << answer;
        // This becomes a JSON null, so the caller goes on and its own comparisons fail as well.
        return nullptr;
    }
    EXPECT_EQ(answer.find('\n'), std::string::npos);
    // With exceptions turned off, a parse error, invalid UTF-8 among them, yields a discarded
    // value, which is_object() below refuses.
    json object = json::parse(answer.substr(3), nullptr, false);
    EXPECT_TRUE(object.is_object()) << "not one JSON object (valid UTF-8 included): " << answer;
    return object;
}

// gtest builds a new fixture for each test, so each has a DaemonProcess of its own and the literal
// counts and node maps expected below start from a known state.
class AdminTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running against a daemon that does not serve.
    void SetUp() override { ASSERT_TRUE(daemon_.serving()); }

    // Asks over the client socket, so it sees what a client sees. Bit n stands for node n: 0x03 is
    // nodes 0 and 1. A missing answer gives 0xFF, which a cluster of three nodes (at most 0x07)
    // cannot produce, so the comparison fails.
    UCHAR NodeBits(RawClient &client)
    {
        std::optional<Bytes> state = client.Exchange(Request(CMMSGTYPE_NODESTATE, CMMSG_HDR_SIZE));
        return state ? PayloadOf<NODESTATE>(*state).nodeMap.NodeBits[0] : 0xFF;
    }

    DaemonProcess daemon_;
};

// On Linux, connecting to a Unix socket needs write permission on its file, so the modes decide
// who gets in: 0600 leaves the owner and root, 0777 lets everyone connect.
TEST_F(AdminTest, TheAdminSocketIsForTheDaemonsUserOnly)
{
    struct stat st;
    ASSERT_EQ(stat(kAdminSocketPath, &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(kSocketPath, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0777u) << "every host on the node may connect to the daemon";
}

// The steps build on each other, so their order matters: from 0x03, node 2 going up adds 0x04 for
// 0x07, and node 0 going down takes 0x01 away for 0x06. Refused lines must leave 0x06 as it is,
// and marking node 0 down twice is answered OK both times.
TEST_F(AdminTest, NodesAreMarkedUpAndDownButTheLocalNodeStaysUp)
{
    RawClient client;
    ASSERT_EQ(NodeBits(client), 0x03);
    struct {
        const char *line;
        const char *answer;
        UCHAR bits;
    } steps[] = {
        {"NODE UP 2", "OK node 2 is up", 0x07},
        {"node down 0", "OK node 0 is down", 0x06},
        {"NODE DOWN 0", "OK node 0 is down", 0x06},
        {"NODE DOWN 1", "ERR node 1 is the local node and cannot be marked down", 0x06},
        {"NODE DOWN 3", "ERR the cluster has no node 3 (nodes 0 to 2)", 0x06},
        {"NODE DOWN x", "ERR usage: NODE UP|DOWN <n>, with <n> a node number", 0x06},
        {"NODE SIDEWAYS 1", "ERR usage: NODE UP|DOWN <n>", 0x06},
        {"NODE UP 0", "OK node 0 is up", 0x07},
    };
    for (auto step : steps) {
        // The answer and the map are checked after each line, the map over the one client
        // connection opened at the start, so a change must show without reconnecting.
        EXPECT_EQ(daemon_.Admin(step.line), step.answer) << step.line;
        EXPECT_EQ(NodeBits(client), step.bits) << step.line;
    }
}

// Two members join with an event pipe and a third registers without one. The third belongs in each
// record's map but not in the count of members written to.
TEST_F(AdminTest, GroupEventsReachEveryPrimaryMemberWithTheCurrentMap)
{
    RawClient first, second, secondary;
    EventFifo pipeA(0x1), pipeB(0x2);
    ASSERT_EQ(JoinThrough(first, JoinRequest("g", 0, pipeA.path())).status, 0);
    ASSERT_EQ(JoinThrough(second, JoinRequest("g", 4, pipeB.path())).status, 0);
    ASSERT_TRUE(secondary.Exchange(RegisterRequest("g", 6)));
    // The joins and the registration have already written RECONFIG records to the pipes; left
    // there, Next() would return one of those instead of the operator's event.
    pipeA.Drain();
    pipeB.Drain();
    struct {
        const char *line;
        ULONG event;
    } events[] = {{"EVENT SUSPEND g", CMGROUPEVENT_SUSPEND},
                  {"EVENT RESUME g", CMGROUPEVENT_RESUME},
                  {"event abort g", CMGROUPEVENT_ABORT}};
    for (auto e : events) {
        std::string answer = daemon_.Admin(e.line);
        // Only the part from " written" on is compared. Were it absent, find would give npos and
        // substr would throw, which fails the test too.
        EXPECT_EQ(answer.substr(answer.find(" written")),
                  " written to 2 primary members of group \"g\"")
            << answer;
        for (EventFifo *pipe : {&pipeA, &pipeB}) {
            std::optional<GROUPEVENT> record = pipe->Next();
            ASSERT_TRUE(record) << e.line;
            EXPECT_EQ(record->event, e.event) << e.line;
            EXPECT_EQ(record->memberMap, MapOf({0, 4, 6})) << e.line;
            EXPECT_EQ(record->ValidTime.tv_usec, -1);
        }
    }
    EXPECT_EQ(daemon_.Admin("EVENT SUSPEND nosuchgroup"), "ERR group \"nosuchgroup\" has no members");
    // RECONFIG is an event of the protocol, yet the operator's command does not take it.
    EXPECT_EQ(daemon_.Admin("EVENT RECONFIG g"), "ERR usage: EVENT SUSPEND|RESUME|ABORT <group>");
    EXPECT_EQ(daemon_.Admin("EVENT SUSPEND"), "ERR usage: EVENT SUSPEND|RESUME|ABORT <group>");
    // The three refused lines must not have put a record in the pipe.
    EXPECT_TRUE(pipeA.Drain().empty());
}

TEST_F(AdminTest, StatsCountWhatTheDaemonHoldsAndBadLinesAreRefused)
{
    EXPECT_EQ(daemon_.Admin("STATS"), "OK clients=0 memberships=0 groups=0");
    EXPECT_EQ(daemon_.Admin("HEALTH"), "OK backend=model");
    {
        // The inner scope closes the client's connection at its end; no exit is sent, so the
        // memberships have to end with the connection.
        RawClient client;
        EventFifo pipe(0x1);
        ASSERT_EQ(JoinThrough(client, JoinRequest("g", 0, pipe.path())).status, 0);
        ASSERT_TRUE(client.Exchange(RegisterRequest("h", 0)));
        EXPECT_EQ(daemon_.Admin("STATS"), "OK clients=1 memberships=2 groups=2");
    }
    // The daemon learns of the closed connection in its own loop, some time after the destructor
    // ran, so the counts are polled for.
    EXPECT_TRUE(WaitUntil([&] { return daemon_.Admin("STATS") == "OK clients=0 memberships=0 groups=0"; }));
    EXPECT_EQ(daemon_.Admin("REBOOT").substr(0, 19), "ERR unknown command");
    EXPECT_EQ(daemon_.Admin(std::string(600, 'x')), "ERR line longer than 512 bytes");
    EXPECT_EQ(daemon_.Admin("STATS"), "OK clients=0 memberships=0 groups=0")
        << "the daemon serves on after a refused line";
}

/* A name with a space, a quote and a byte that is not UTF-8, as a client may give it. */
const std::string kOddName = "a b\"c\xff";

// The odd bytes are escaped in both forms. The byte 0xff becomes the four characters \xff, and
// JSON keeps them as plain text, since a JSON string cannot carry a byte that is not UTF-8.
TEST_F(AdminTest, GroupsMembersAndNodesAnswerInTextAndJson)
{
    RawClient first, second;
    EventFifo pipeA(0x1), pipeB(0x2);
    // The five characters "12345" are the member's public data and come back below as
    // "public_bytes":5.
    ASSERT_EQ(JoinThrough(first, JoinRequest("g", 0, pipeA.path(), "", "12345")).status, 0);
    ASSERT_EQ(JoinThrough(second, RegisterRequest("g", 3)).status, 0);
    ASSERT_EQ(JoinThrough(second, JoinRequest(kOddName, kAny, pipeB.path())).status, 0);

    // The odd group was created last but is expected first, so the listing does not follow the
    // order of the joins.
    EXPECT_EQ(daemon_.Admin("GROUPS"),
              "OK 2 groups: \"a b\\\"c\\xff\" 1 member (1 primary, 0 secondary) on node 1; "
              "\"g\" 2 members (1 primary, 1 secondary) on node 1");
    EXPECT_EQ(JsonAnswer(daemon_.Admin("JSON GROUPS")),
              json::parse(R"({"groups":[
                  {"name":"a b\"c\\xff","members":1,"primary":1,"secondary":0,"nodes":[1]},
                  {"name":"g","members":2,"primary":1,"secondary":1,"nodes":[1]}]})"));

    // The clients live in the test's own process, so the daemon must report this process's pid and
    // uid for them.
    std::string pid = std::to_string(getpid()), uid = std::to_string(getuid());
    std::string text = daemon_.Admin("MEMBERS g");
    // The age in the middle of the text varies from run to run, so the answer is compared at its
    // two ends.
    EXPECT_TRUE(text.starts_with("OK group \"g\" has 2 members: 0 primary on node 1, pid " + pid +
                                 ", uid " + uid + ", for "))
        << text;
    EXPECT_TRUE(text.ends_with(" s, 0 public bytes")) << text;
    json members = JsonAnswer(daemon_.Admin("JSON MEMBERS g"));
    ASSERT_EQ(members["members"].size(), 2u) << members;
    for (json &member : members["members"]) {
        EXPECT_GE(member["age_s"].get<double>(), 0.0);
        EXPECT_LT(member["age_s"].get<double>(), 60.0);
        // Once its range is checked the age is removed, so that the rest can be compared as a
        // whole and an unexpected key would show.
        member.erase("age_s");
    }
    EXPECT_EQ(members, json::parse(R"({"group":"g","members":[
                  {"member":0,"type":"primary","node":1,"pid":)" + pid + R"(,"uid":)" + uid +
                                   R"(,"public_bytes":5},
                  {"member":3,"type":"secondary","node":1,"pid":)" + pid + R"(,"uid":)" + uid +
                                   R"(,"public_bytes":0}]})"));
    // The request carries the raw bytes of the name, the answer its escaped form.
    EXPECT_EQ(JsonAnswer(daemon_.Admin("JSON MEMBERS " + kOddName))["group"], "a b\"c\\xff");

    struct {
        const char *line;
        const char *answer;
    } refusals[] = {
        {"MEMBERS nosuchgroup", "ERR no group \"nosuchgroup\""},
        {"JSON MEMBERS nosuchgroup", "ERR no group \"nosuchgroup\""},
        {"MEMBERS g ", "ERR no group \"g \""}, /* the name is every byte after one space */
        {"MEMBERS", "ERR usage: MEMBERS <group>"},
        {"JSON MEMBERS", "ERR usage: JSON MEMBERS <group>"},
    };
    for (auto refusal : refusals)
        EXPECT_EQ(daemon_.Admin(refusal.line), refusal.answer) << refusal.line;
    EXPECT_TRUE(daemon_.Admin("JSON NODE UP 2").starts_with("ERR unknown command"))
        << "only queries have a JSON form";

    EXPECT_EQ(daemon_.Admin("NODES"),
              "OK cluster \"testcluster\", local node 1, 3 nodes: 0 \"alpha\" up; 1 \"beta\" up; "
              "2 \"gamma\" down");
    EXPECT_EQ(JsonAnswer(daemon_.Admin("json nodes")), json::parse(R"({"cluster":"testcluster",
                  "local":1,"nodes":[{"node":0,"name":"alpha","up":true},
                  {"node":1,"name":"beta","up":true},{"node":2,"name":"gamma","up":false}]})"));
}

TEST_F(AdminTest, HealthOfTheSimulatedClusterIsQuorateWithTheUpNodesAsMembers)
{
    EXPECT_EQ(daemon_.Admin("HEALTH"), "OK backend=model");
    RawClient client;
    ASSERT_EQ(JoinThrough(client, RegisterRequest("g", 0)).status, 0);
    json health = JsonAnswer(daemon_.Admin("JSON HEALTH"));
    EXPECT_GE(health["uptime_s"].get<double>(), 0.0);
    // The uptime cannot be foretold; without it the whole object is compared, including ring_id
    // and last_error, which must be present as null.
    health.erase("uptime_s");
    EXPECT_EQ(health, json::parse(R"({"backend":"model","connected":true,"state":"simulated",
                  "quorate":true,"ring_id":null,"members":[0,1],"last_error":null,
                  "clients":1,"memberships":1,"groups":1})"));
    ASSERT_EQ(daemon_.Admin("NODE UP 2"), "OK node 2 is up");
    // The members follow the node states: marking node 2 up turns [0,1] into [0,1,2].
    EXPECT_EQ(JsonAnswer(daemon_.Admin("JSON HEALTH"))["members"], json::parse("[0,1,2]"));
}

TEST_F(AdminTest, CountersMoveWithJoinsExitsAndRefusals)
{
    // Counters are compared as growth from this snapshot, so what the daemon counted before it
    // does not matter.
    json before = JsonAnswer(daemon_.Admin("JSON STATS"))["counters"];
    {
        RawClient client;
        EventFifo pipe(0x1);
        Granted join = JoinThrough(client, JoinRequest("g", 0, pipe.path()));
        ASSERT_EQ(join.status, 0);
        Granted registration = JoinThrough(client, RegisterRequest("g", 3));
        ASSERT_EQ(registration.status, 0);
        EXPECT_EQ(JoinThrough(client, RegisterRequest("g", 99)).status, -10) << "out of range";
        EXPECT_EQ(JoinThrough(client, RegisterRequest("g", 3)).status, -10) << "taken";
        // The primary leaves first, with the token its join was granted. The secondary's exit then
        // finds no primary member to write to, which keeps events_written at two.
        ASSERT_TRUE(client.Exchange(ExitRequest(CMMSGTYPE_GROUPEXIT, 0, join.token)));
        ASSERT_TRUE(client.Exchange(
            ExitRequest(CMMSGTYPE_GROUPDEREGISTER, 3, registration.token)));
    }
    json stats = JsonAnswer(daemon_.Admin("JSON STATS"));
    EXPECT_EQ(stats["clients"], 0) << stats;
    json after = stats["counters"];
    // The six requests are one join, three registrations and two exits. The two refused
    // registrations, for 99 and for the taken 3, count under both requests_refused and
    // joins_refused, while "registers" grows only for the one granted.
    struct {
        const char *counter;
        int grew;
    } expected[] = {
        {"connections_accepted", 1}, {"connections_refused", 0}, {"requests", 6},
        {"requests_refused", 2},     {"joins", 1},               {"joins_refused", 2},
        {"exits", 1},                {"registers", 1},           {"deregisters", 1},
        {"log_lines_dropped", 0},
    };
    for (auto e : expected)
        EXPECT_EQ(after[e.counter].get<int>() - before[e.counter].get<int>(), e.grew) << e.counter;
    /* A RECONFIG for the join and one for the registration, to the one primary member. */
    EXPECT_EQ(after["events_written"].get<int>() - before["events_written"].get<int>(), 2);
    // The client is told just the status -10; the reason, with the valid range, is in the log.
    EXPECT_NE(daemon_.Log().find("member number 99 of group \"g\" is out of range: this cluster's "
                                 "members are numbered 0 to 7 (max_members 8)"),
              std::string::npos)
        << daemon_.Log();
}

TEST_F(AdminTest, ASubscriberHearsJoinsNodeChangesAndExitsAsTheyHappen)
{
    AdminConnection subscriber;
    ASSERT_TRUE(subscriber.Send("SUBSCRIBE\n"));
    ASSERT_EQ(subscriber.Line(), "OK subscribed");
    {
        RawClient client;
        ASSERT_EQ(JoinThrough(client, RegisterRequest(kOddName, 0)).status, 0);
        // The line names the group but not the member or what happened to it; a subscriber that
        // wants more has to ask.
        EXPECT_EQ(subscriber.Line(), R"(CHANGE {"kind":"group","group":"a b\"c\\xff"})");
        ASSERT_EQ(daemon_.Admin("NODE UP 2"), "OK node 2 is up");
        EXPECT_EQ(subscriber.Line(), R"(CHANGE {"kind":"node","node":2,"up":true})");
        // No line is read for this repeated command: had it caused one, the next Line() would
        // return node 2 instead of node 0.
        EXPECT_EQ(daemon_.Admin("NODE UP 2"), "OK node 2 is up");
        ASSERT_EQ(daemon_.Admin("NODE DOWN 0"), "OK node 0 is down");
        EXPECT_EQ(subscriber.Line(), R"(CHANGE {"kind":"node","node":0,"up":false})")
            << "a node marked as it was already is no change";
    }
    EXPECT_EQ(subscriber.Line(), R"(CHANGE {"kind":"group","group":"a b\"c\\xff"})")
        << "the client went, and its membership with it";
    ASSERT_TRUE(subscriber.Send("STATS\n"));
    // Nothing is expected, so the whole limit is waited out; it is kept short for that reason.
    EXPECT_EQ(subscriber.Line(200ms), std::nullopt) << "a subscriber's commands are not read";

    /* The feed takes a few subscribers; the others are told so and may still ask. */
    std::vector<std::unique_ptr<AdminConnection>> more;
    // Counting starts at 1 because `subscriber` holds the first of the eight places.
    for (size_t i = 1; i < 8; i++) {
        more.push_back(std::make_unique<AdminConnection>());
        ASSERT_TRUE(more.back()->Send("SUBSCRIBE\n"));
        ASSERT_EQ(more.back()->Line(), "OK subscribed") << i;
    }
    AdminConnection ninth;
    // Both commands go in one write, so the second answer shows that a refused subscription leaves
    // the connection reading commands.
    ASSERT_TRUE(ninth.Send("SUBSCRIBE\nSTATS\n"));
    EXPECT_EQ(ninth.Line(), "ERR 8 connections are subscribed already; close one first");
    EXPECT_EQ(ninth.Line(), "OK clients=0 memberships=0 groups=0");
    more.pop_back();
    // The place is free only once the daemon has noticed the close, so each try opens a new
    // connection, which is closed again when the try ends.
    EXPECT_TRUE(WaitUntil([&] {
        AdminConnection again;
        return again.Send("SUBSCRIBE\n") && again.Line() == "OK subscribed";
    })) << "a closed subscription frees its place";
}

TEST_F(AdminTest, ASubscriberThatDoesNotReadIsCutOffWhileTheOthersAreServed)
{
    // One connection subscribes and does not read, one subscribes and keeps up, and the third
    // sends the commands.
    AdminConnection stuck, reader, operatorLine;
    for (AdminConnection *subscriber : {&stuck, &reader}) {
        ASSERT_TRUE(subscriber->Send("SUBSCRIBE\n"));
        ASSERT_EQ(subscriber->Line(), "OK subscribed");
    }
    /*
     * Node 2 goes up and down, a CHANGE line each time, in batches the
     * reader keeps up with; the stuck one's socket and then its backlog
     * fill, a few hundred KiB at most.
     */
    constexpr int kBatch = 200, kMostBatches = 400;
    std::string batch;
    // A hundred up and down pairs make 200 commands. Node 2 is down before and after each batch,
    // so each command is a real change and yields a CHANGE line.
    for (int i = 0; i < kBatch / 2; i++)
        batch += "NODE UP 2\nNODE DOWN 2\n";
    bool cutOff = false;
    // The bound of 400 rounds, 80000 changes, ends the test even if the cut-off does not come.
    for (int round = 0; round < kMostBatches && !cutOff; round++) {
        ASSERT_TRUE(operatorLine.Send(batch));
        // An answer and a change are read for each command before the next batch is sent, so what
        // waits for the reader stays within one batch while the stuck one's share keeps growing.
        for (int i = 0; i < kBatch; i++) {
            ASSERT_TRUE(operatorLine.Line()) << "the daemon serves the operator, round " << round;
            std::optional<std::string> change = reader.Line();
            ASSERT_TRUE(change) << "the reading subscriber is served, round " << round;
            ASSERT_TRUE(change->starts_with(R"(CHANGE {"kind":"node","node":2,)")) << *change;
        }
        // The daemon's log tells of the cut-off, so the stuck connection need not be read, which
        // would drain it.
        cutOff = daemon_.Log().find("admin subscriber") != std::string::npos;
    }
    ASSERT_TRUE(cutOff) << "still subscribed after " << kBatch * kMostBatches << " changes";
    std::string last;
    // Now the stuck connection is read to its end, past the CHANGE lines queued before the
    // cut-off, keeping just the latest line.
    for (int lines = 0; lines < kBatch * kMostBatches; lines++) {
        std::optional<std::string> line = stuck.Line();
        if (!line)
            break;
        last = *line;
    }
    EXPECT_EQ(last, "OVERFLOW") << "its last line, then the end of the connection";
    EXPECT_EQ(stuck.Line(100ms), std::nullopt);
    // The daemon still answers, and admin connections, subscribed or not, are not counted as
    // clients.
    EXPECT_EQ(daemon_.Admin("STATS"), "OK clients=0 memberships=0 groups=0");
}

} // namespace
} // namespace cmtest
