/*
 * cmdaemon's answers to well-formed requests, byte by byte, through a raw
 * client: sizes and payloads of every message type, membership rules, and
 * the RECONFIG records written into the members' event pipes.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include <gtest/gtest.h>

#include "daemon_process.h"
#include "raw_protocol.h"

namespace cmtest {
namespace {

// Runs a real daemon for each test and talks to it over raw connections, comparing the answers'
// sizes, statuses and payloads with fixed values. Join() makes a FIFO, sends its path in a join
// and hands back the open FIFO, from which the test then reads the events the daemon writes. Event
// records are read one by one and in order, so a test has to take the records of its own setup
// before it looks for the one it is about. The tests at the end start their daemons themselves,
// since they need special options or a socket file left behind beforehand.
class ProtocolTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(daemon_.serving()); }

    /* Joins `group` through `client` with a fresh event pipe; the pipe is returned open. */
    std::unique_ptr<EventFifo> Join(RawClient &client, const std::string &group, ULONG member,
                                    Granted *granted, const std::string &privateData = "",
                                    const std::string &publicData = "")
    {
        // The FIFO is made before the request goes out, because the daemon refuses a path that
        // does not exist or has no reader. The counter gives each join its own path.
        auto fifo = std::make_unique<EventFifo>(nextHandle_++);
        *granted = JoinThrough(client,
                               JoinRequest(group, member, fifo->path(), privateData, publicData));
        // Returned after a refusal too, so the caller decides how long it stays open and reads the
        // outcome from *granted.
        return fifo;
    }

    DaemonProcess daemon_;
    uintptr_t nextHandle_ = 0xa000;
};

TEST_F(ProtocolTest, QueriesAnswerTheClusterModelInResponsesOfExactSize)
{
    RawClient client;
    struct {
        USHORT type;
        size_t size;
    } queries[] = {{CMMSGTYPE_IDINFO, 287}, {CMMSGTYPE_NODEINFO, 163},
                   {CMMSGTYPE_NODENAMES, 4119}, {CMMSGTYPE_NODESTATE, 35}};
    std::vector<Bytes> answers;
    for (auto query : queries) {
        // These four queries have no payload, so a request is the bare header and the type alone
        // selects the answer.
        std::optional<Bytes> response = client.Exchange(Request(query.type, CMMSG_HDR_SIZE));
        ASSERT_TRUE(response) << "type " << query.type;
        CMMSG header = HeaderOf(*response);
        EXPECT_EQ(response->size(), query.size) << "type " << query.type;
        EXPECT_EQ(header.size, query.size);
        EXPECT_EQ(header.status, 0);
        EXPECT_EQ(header.type, query.type);
        EXPECT_EQ(header.seqNo, 7);
        /* The payload ends 3 bytes before the declared end; those 3 belong to no field. */
        EXPECT_EQ(Bytes(response->end() - 3, response->end()), Bytes(3, 0));
        answers.push_back(*response);
    }
    // The answers are stored in the order of the queries table, so the indexes 0 to 3 below follow
    // its rows.
    CMIDINFO id = PayloadOf<CMIDINFO>(answers[0]);
    EXPECT_EQ(id.majorVersion, 2u);
    EXPECT_EQ(id.minorVersion, 0u);
    NODEINFO info = PayloadOf<NODEINFO>(answers[1]);
    EXPECT_EQ(info.myNodeNum, 1u);
    EXPECT_EQ(info.maxNodes, 3u);
    // This limit of 8 decides the numbering in the join test: valid member numbers run from 0 to
    // 7.
    EXPECT_EQ(info.maxMembers, 8u);
    EXPECT_STREQ(reinterpret_cast<char *>(info.clusterName), "testcluster");
    CMNODENAMES names = PayloadOf<CMNODENAMES>(answers[2]);
    EXPECT_STREQ(reinterpret_cast<char *>(names.nameList[0]), "alpha");
    EXPECT_STREQ(reinterpret_cast<char *>(names.nameList[1]), "beta");
    EXPECT_STREQ(reinterpret_cast<char *>(names.nameList[2]), "gamma");
    EXPECT_STREQ(reinterpret_cast<char *>(names.nameList[3]), "");
    NODESTATE state = PayloadOf<NODESTATE>(answers[3]);
    // Node 1 is bit 0 and node 2 is bit 1, so alpha and beta make 1 + 2 = 3. Gamma, if it were up,
    // would add 4.
    EXPECT_EQ(state.nodeMap.NodeBits[0], 0x03) << "alpha and beta up, gamma down";
}

TEST_F(ProtocolTest, JoinGrantsTheAskedOrLowestFreeNumberAndRefusesTheRest)
{
    RawClient client;
    struct {
        ULONG asked;
        LONG status;
        ULONG granted;
    } steps[] = {
        {3, 0, 3},
        {kAny, 0, 0},
        {kAny, 0, 1},
        {3, -10, 0},  /* taken */
        {8, -10, 0},  /* not below max_members */
        {7, 0, 7},
        {0xFFFFFFFE, -10, 0},
    };
    // Holds the FIFOs open until the test ends, so no member loses its reader while later joins
    // write to the group.
    std::vector<std::unique_ptr<EventFifo>> pipes;
    std::set<ULONG> tokens;
    // The steps build on each other. With 3 taken, the two open requests get 0 and 1; the second
    // request for 3 then fails, and 7 is the highest number that can be granted.
    for (auto step : steps) {
        Granted granted;
        pipes.push_back(Join(client, "numbers", step.asked, &granted));
        EXPECT_EQ(granted.status, step.status) << "asked " << step.asked;
        // A refused row's granted number is only a filler and is not compared.
        if (step.status == 0) {
            EXPECT_EQ(granted.number, step.granted) << "asked " << step.asked;
            EXPECT_NE(granted.token, 0u);
            EXPECT_TRUE(tokens.insert(granted.token).second) << "a token given twice";
        }
    }
    /* Members 0, 1, 3 and 7 are in; four more fill the group; then nothing is free. */
    for (ULONG expected : {2u, 4u, 5u, 6u}) {
        Granted granted;
        pipes.push_back(Join(client, "numbers", kAny, &granted));
        EXPECT_EQ(granted.number, expected);
    }
    Granted full;
    // All eight numbers are in use, so an open request gets the same -10 as a number that is taken
    // or out of range.
    pipes.push_back(Join(client, "numbers", kAny, &full));
    EXPECT_EQ(full.status, -10);
    /* Registration follows the same numbering, in its own response of 179 bytes. */
    std::optional<Bytes> reg = client.Exchange(RegisterRequest("other", kAny));
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->size(), 179u);
    EXPECT_EQ(HeaderOf(*reg).status, 0);
    EXPECT_STREQ(reinterpret_cast<char *>(PayloadOf<GROUPJOIN>(*reg).groupName), "other");
}

TEST_F(ProtocolTest, EveryPrimaryMemberGetsOneReconfigWithTheNewMapAfterEachChange)
{
    RawClient first, second, third;
    Granted a, b;
    auto pipeA = Join(first, "g", kAny, &a);
    ASSERT_EQ(a.status, 0);
    std::optional<GROUPEVENT> event = pipeA->Next();
    ASSERT_TRUE(event) << "the joiner gets the first RECONFIG";
    EXPECT_EQ(event->event, CMGROUPEVENT_RECONFIG);
    EXPECT_EQ(event->memberMap, MapOf({0}));
    EXPECT_EQ(event->ValidTime.tv_usec, -1) << "valid at once without a configured delay";
    EXPECT_EQ(event->memberNo, a.number);
    EXPECT_EQ(event->memberCtx, a.token);
    EXPECT_EQ(event->nodeNum, 1u);
    // Kept to compare with later records: the group keeps its id while its members change.
    ULONG groupId = event->groupId;

    auto pipeB = Join(second, "g", kAny, &b);
    ASSERT_EQ(b.status, 0);
    // The member already in and the one that joined both get the full map, not just the
    // difference. Reading one record from each keeps the two pipes in step for the next change.
    for (EventFifo *pipe : {pipeA.get(), pipeB.get()}) {
        event = pipe->Next();
        ASSERT_TRUE(event);
        EXPECT_EQ(event->event, CMGROUPEVENT_RECONFIG);
        EXPECT_EQ(event->memberMap, MapOf({0, 1}));
        EXPECT_EQ(event->groupId, groupId);
    }

    /* A secondary member is in the map but has no pipe. */
    std::optional<Bytes> reg = third.Exchange(RegisterRequest("g", 5));
    ASSERT_TRUE(reg);
    // The token from the response is needed for the deregistration further down; number 5 alone
    // would not end the membership.
    ULONG secondaryToken = PayloadOf<GROUPJOIN>(*reg).memberCtx;
    for (EventFifo *pipe : {pipeA.get(), pipeB.get()}) {
        event = pipe->Next();
        ASSERT_TRUE(event);
        EXPECT_EQ(event->memberMap, MapOf({0, 1, 5}));
    }

    std::optional<Bytes> exit = second.Exchange(ExitRequest(CMMSGTYPE_GROUPEXIT, b.number, b.token));
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->size(), 23u);
    EXPECT_EQ(HeaderOf(*exit).status, 0);
    // Only the first pipe is read from here on, as the second member is gone and its pipe is no
    // longer written.
    event = pipeA->Next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->memberMap, MapOf({0, 5}));
    EXPECT_TRUE(pipeB->HungUp()) << "the pipe of a member that left is closed";

    // The departure of a member without a pipe is still a change of the map, so the remaining
    // primary member is told.
    std::optional<Bytes> dereg =
        third.Exchange(ExitRequest(CMMSGTYPE_GROUPDEREGISTER, 5, secondaryToken));
    ASSERT_TRUE(dereg);
    EXPECT_EQ(HeaderOf(*dereg).status, 0);
    event = pipeA->Next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->memberMap, MapOf({0}));
    EXPECT_TRUE(pipeA->Drain().empty()) << "one record per change, no more";
}

TEST_F(ProtocolTest, ExitEndsAMembershipOnlyWhenNumberTokenAndConnectionMatch)
{
    RawClient owner, stranger;
    Granted granted;
    auto pipe = Join(owner, "g", 2, &granted);
    ASSERT_EQ(granted.status, 0);
    struct {
        RawClient *client;
        USHORT type;
        ULONG member;
        ULONG token;
        LONG status;
    } attempts[] = {
        {&owner, CMMSGTYPE_GROUPEXIT, 2, granted.token + 1, -4},
        {&owner, CMMSGTYPE_GROUPEXIT, 3, granted.token, -4},
        {&stranger, CMMSGTYPE_GROUPEXIT, 2, granted.token, -4},
        {&stranger, CMMSGTYPE_GROUPDEREGISTER, 2, granted.token, -4},
        {&owner, CMMSGTYPE_GROUPDEREGISTER, 2, granted.token, 0}, /* either type ends either kind */
        {&owner, CMMSGTYPE_GROUPEXIT, 2, granted.token, -4},      /* already ended */
    };
    for (auto attempt : attempts) {
        std::optional<Bytes> response =
            attempt.client->Exchange(ExitRequest(attempt.type, attempt.member, attempt.token));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->size(), 23u);
        EXPECT_EQ(HeaderOf(*response).status, attempt.status)
            << "type " << attempt.type << " member " << attempt.member;
    }
}

TEST_F(ProtocolTest, DisconnectAndGoodbyeEndEveryMembershipOfTheClient)
{
    RawClient watcher;
    Granted w;
    auto watcherPipe = Join(watcher, "shared", kAny, &w);
    // Takes the record of the watcher's own join, so that the next one read belongs to the leaver.
    ASSERT_TRUE(watcherPipe->Next());

    // Both ways of leaving must have the same effects. The second round also shows that the first
    // left nothing behind, because the leaver gets number 1 again.
    for (bool sayGoodbye : {false, true}) {
        RawClient leaver;
        Granted l1, l2;
        auto pipe1 = Join(leaver, "shared", kAny, &l1);
        auto pipe2 = Join(leaver, "own", kAny, &l2);
        ASSERT_EQ(l1.status, 0);
        ASSERT_EQ(l2.status, 0);
        // Takes the record of the leaver's join. If it stayed in the pipe, the check after the
        // departure would read this map instead.
        ASSERT_EQ(watcherPipe->Next()->memberMap, MapOf({0, 1}));
        if (sayGoodbye) {
            ASSERT_TRUE(leaver.Send(Request(CMMSGTYPE_CLIENTEXIT, CMMSG_HDR_SIZE)));
            EXPECT_TRUE(leaver.ClosedByPeer()) << "no response to a goodbye, the daemon closes";
        } else {
            leaver.Close();
        }
        std::optional<GROUPEVENT> event = watcherPipe->Next();
        ASSERT_TRUE(event);
        EXPECT_EQ(event->memberMap, MapOf({0}));
        EXPECT_TRUE(pipe1->HungUp());
        EXPECT_TRUE(pipe2->HungUp());
        // Asked only after the leaver's second pipe has hung up, so the daemon has already ended
        // that membership. An unknown or emptied group answers with an empty map, not an error.
        std::optional<Bytes> own = watcher.Exchange(GroupInfoRequest("own"));
        ASSERT_TRUE(own);
        EXPECT_EQ(PayloadOf<GROUPINFO>(*own).memberMap, MapOf({}));
    }
}

TEST_F(ProtocolTest, RequestsSentTogetherAreAnsweredInOrderAndAGoodbyeEndsThoseBehindIt)
{
    RawClient client;
    EventFifo pipe(nextHandle_++);
    const Bytes requests[] = {GroupInfoRequest("batch"), JoinRequest("batch", kAny, pipe.path()),
                              GroupInfoRequest("batch"), GroupInfoRequest("other")};
    Bytes together;
    for (const Bytes &request : requests)
        together.insert(together.end(), request.begin(), request.end());
    /* Three and a half requests in one write, the rest of the last in another. */
    const size_t cut = together.size() - 40;
    ASSERT_TRUE(client.Send(Bytes(together.begin(), together.begin() + cut)));
    std::vector<Bytes> answers;
    // The three complete requests must be answered while the fourth is still unfinished; a daemon
    // that waited for the rest would leave this loop without answers.
    for (int i = 0; i < 3; ++i) {
        std::optional<Bytes> answer = client.ReceiveOneOfMany();
        ASSERT_TRUE(answer) << "answer " << i;
        answers.push_back(*answer);
    }
    ASSERT_TRUE(client.Send(Bytes(together.begin() + cut, together.end())));
    std::optional<Bytes> last = client.ReceiveOneOfMany();
    ASSERT_TRUE(last);
    answers.push_back(*last);

    const USHORT types[] = {CMMSGTYPE_GROUPINFO, CMMSGTYPE_GROUPJOIN, CMMSGTYPE_GROUPINFO,
                            CMMSGTYPE_GROUPINFO};
    for (size_t i = 0; i < answers.size(); ++i) {
        EXPECT_EQ(HeaderOf(answers[i]).type, types[i]) << "answer " << i;
        EXPECT_EQ(HeaderOf(answers[i]).status, 0) << "answer " << i;
    }
    // The same question is asked before and after the join in one batch. Empty first and {0}
    // afterwards is possible only if the requests are handled one after another in the order sent.
    EXPECT_EQ(PayloadOf<GROUPINFO>(answers[0]).memberMap, MapOf({}));
    EXPECT_EQ(PayloadOf<GROUPINFO>(answers[2]).memberMap, MapOf({0})) << "the join came before it";
    GROUPINFO other = PayloadOf<GROUPINFO>(answers[3]);
    EXPECT_STREQ(reinterpret_cast<const char *>(other.groupName), "other");

    // Both messages go out in one write, so the daemon may well have the second in hand when it
    // reads the goodbye. It still has to drop it.
    Bytes goodbyeFirst = Request(CMMSGTYPE_CLIENTEXIT, CMMSG_HDR_SIZE);
    const Bytes behind = GroupInfoRequest("batch");
    goodbyeFirst.insert(goodbyeFirst.end(), behind.begin(), behind.end());
    ASSERT_TRUE(client.Send(goodbyeFirst));
    EXPECT_TRUE(client.ClosedByPeer()) << "nothing answered after the goodbye";
    EXPECT_TRUE(pipe.HungUp()) << "the goodbye ended the membership";
}

TEST_F(ProtocolTest, GroupInfoEchoesTheAskedNameWithTheCurrentMap)
{
    RawClient client;
    Granted granted;
    auto pipe = Join(client, "known", 4, &granted);
    std::string longName(CM_GROUPNAME_SIZE, 'n'); /* fills the field, no terminator */
    auto longPipe = Join(client, longName, 6, &granted);
    // Checks the second join, whose name uses all bytes of the field. The first join's number
    // shows in the map expected for "known".
    ASSERT_EQ(granted.status, 0);
    struct {
        std::string name;
        CMGROUPMAP map;
        // A group nobody is in is answered with status 0, an empty map and count 0, so a client
        // cannot tell it from an error by the status.
        ULONG count;
    } cases[] = {{"known", MapOf({4}), 1}, {"unknown", MapOf({}), 0}, {longName, MapOf({6}), 1}};
    for (const auto &c : cases) {
        Bytes request = GroupInfoRequest(c.name);
        std::optional<Bytes> response = client.Exchange(request);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->size(), 167u);
        EXPECT_EQ(HeaderOf(*response).status, 0);
        GROUPINFO info = PayloadOf<GROUPINFO>(*response);
        // Compares the whole field instead of a string, because the long name has no terminator
        // and a string comparison would read on into the next field.
        EXPECT_EQ(0, memcmp(info.groupName, PayloadOf<GROUPINFO>(request).groupName,
                            CM_GROUPNAME_SIZE))
            << c.name;
        EXPECT_EQ(info.memberMap, c.map) << c.name;
        EXPECT_EQ(info.memberCount, c.count) << c.name;
    }
}

TEST_F(ProtocolTest, PublicDataGoesToAnyonePrivateDataOnlyToMembersOfTheGroup)
{
    RawClient holder, outsider, insider;
    Granted a;
    auto pipe = Join(holder, "g", 0, &a, "secret-a", "public-a");
    ASSERT_EQ(a.status, 0);
    // Two clients without pipes: the insider is member 3 of "g", the outsider member 2 of "h".
    // Their numbers and tokens are what the private data requests below must prove.
    std::optional<Bytes> inReg = insider.Exchange(RegisterRequest("g", 3));
    std::optional<Bytes> outReg = outsider.Exchange(RegisterRequest("h", 2));
    ASSERT_TRUE(inReg && outReg);
    GROUPJOIN in = PayloadOf<GROUPJOIN>(*inReg), out = PayloadOf<GROUPJOIN>(*outReg);

    std::optional<Bytes> pub = outsider.Exchange(PublicInfoRequest("g", 0));
    ASSERT_TRUE(pub);
    EXPECT_EQ(HeaderOf(*pub).status, 0);
    EXPECT_EQ(MemberDataOf(*pub), "public-a");

    // The first argument is the member asked about, the other two are the caller's own number and
    // token, which also tell the daemon which group is meant.
    std::optional<Bytes> priv = insider.Exchange(PrivateInfoRequest(0, in.memberNo, in.memberCtx));
    ASSERT_TRUE(priv);
    EXPECT_EQ(HeaderOf(*priv).status, 0);
    EXPECT_EQ(MemberDataOf(*priv), "secret-a");
    EXPECT_EQ(PayloadOf<GROUPMEMBERINFO>(*priv).memberNo, 0u);

    /* The request names no group: the asked member is looked up in the caller's own group. */
    struct {
        RawClient *client;
        ULONG asked, member, token;
        LONG status;
        const char *why;
    } refusals[] = {
        {&outsider, 0, out.memberNo, out.memberCtx, -6, "a member of another group"},
        {&outsider, 0, in.memberNo, in.memberCtx, -5, "another client's membership"},
        {&insider, 0, in.memberNo, in.memberCtx + 1, -5, "a wrong token"},
        {&insider, 5, in.memberNo, in.memberCtx, -6, "a member that is not there"},
    };
    for (auto r : refusals) {
        std::optional<Bytes> response = r.client->Exchange(PrivateInfoRequest(r.asked, r.member, r.token));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->size(), 23u) << r.why;
        EXPECT_EQ(HeaderOf(*response).status, r.status) << r.why;
    }
    // Number 1 was never given out in "g", while number 3 exists but registered without data. The
    // first is an error, the second a success with nothing in it.
    std::optional<Bytes> missing = outsider.Exchange(PublicInfoRequest("g", 1));
    ASSERT_TRUE(missing);
    EXPECT_EQ(HeaderOf(*missing).status, -6);
    std::optional<Bytes> secondary = outsider.Exchange(PublicInfoRequest("g", 3));
    ASSERT_TRUE(secondary);
    EXPECT_EQ(HeaderOf(*secondary).status, 0);
    EXPECT_EQ(MemberDataOf(*secondary), "") << "a secondary member has no data";
}

TEST_F(ProtocolTest, MemberDataIsReadBackWholeUpToTheClientsCapacity)
{
    RawClient client;
    // What is left of the client's buffer after the header and the fixed part. Data of this length
    // gives an answer of exactly CM_MEMBERINFO_CAPACITY bytes.
    const size_t most = CM_MEMBERINFO_CAPACITY - CMMSG_SIZE(GROUPMEMBERINFO_FIXED_SIZE);
    std::string big(most, 'p');
    // A running alphabet instead of one repeated letter, so bytes that were shifted or mixed up
    // show in the comparison.
    for (size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<char>('a' + i % 26);
    Granted granted;
    auto pipe = Join(client, "big", 0, &granted, "", big);
    ASSERT_EQ(granted.status, 0);
    std::optional<Bytes> pub = client.Exchange(PublicInfoRequest("big", 0));
    ASSERT_TRUE(pub);
    EXPECT_EQ(pub->size(), size_t{CM_MEMBERINFO_CAPACITY});
    EXPECT_EQ(MemberDataOf(*pub), big);

    Granted tooBig;
    // One byte over the limit, this time as private data, so the limit is shown to apply to both
    // kinds. The refusal comes at the join, not later when somebody asks for the data.
    auto pipe2 = Join(client, "big", 1, &tooBig, big + "x", "");
    EXPECT_EQ(tooBig.status, -8) << "data that could never be read back whole is refused";
}

TEST_F(ProtocolTest, AMemberThatDoesNotReadItsPipeBlocksNobodyAndGetsTheLatestMapWhenItReads)
{
    RawClient sleeper, busy;
    Granted s;
    auto sleepy = Join(sleeper, "g", kAny, &s);
    ASSERT_EQ(s.status, 0);
    /* A pipe of one page holds 102 records; the registrations below make 300 changes. */
    int fd = open(sleepy->path().c_str(), O_RDONLY | O_NONBLOCK);
    // The capacity belongs to the pipe and not to the descriptor, so it stays in force after this
    // second descriptor is closed. The call returns the size really set, which may be more than
    // asked.
    ASSERT_GE(fcntl(fd, F_SETPIPE_SZ, 4096), 4096);
    close(fd);
    // Each round makes two changes, {0, 1} and then {0}. The busy client's answers must keep
    // coming although nobody reads the sleeper's pipe.
    for (int i = 0; i < 150; i++) {
        std::optional<Bytes> reg = busy.Exchange(RegisterRequest("g", 1));
        ASSERT_TRUE(reg) << "change " << i;
        ASSERT_EQ(HeaderOf(*reg).status, 0);
        std::optional<Bytes> dereg = busy.Exchange(
            ExitRequest(CMMSGTYPE_GROUPDEREGISTER, 1, PayloadOf<GROUPJOIN>(*reg).memberCtx));
        ASSERT_TRUE(dereg);
    }
    std::vector<GROUPEVENT> kept = sleepy->Drain();
    ASSERT_GT(kept.size(), 50u);
    // The join's record and the 300 changes would be 301 records. Fewer than that means that some
    // were replaced by later ones while the pipe was full.
    EXPECT_LT(kept.size(), 301u);
    EXPECT_TRUE(WaitUntil([&] { return daemon_.Log().find("is full: its events are held") !=
                                     std::string::npos; }));
    /* The map of the last change was held for the full pipe; it comes once there is room. */
    GROUPEVENT last = kept.back();
    // If exactly 102 records fit, the first is {0}, the even ones are {0, 1} and the odd ones {0},
    // so the last one in the pipe is {0, 1} and the current map is still to come. It can also have
    // arrived while the pipe was being drained, in which case there is nothing more to wait for.
    if (last.memberMap != MapOf({0})) {
        std::optional<GROUPEVENT> held = sleepy->Next();
        ASSERT_TRUE(held);
        last = *held;
    }
    EXPECT_EQ(last.memberMap, MapOf({0}));
    // With the pipe empty again, a new change is written as usual and its map follows the held
    // one.
    std::optional<Bytes> reg = busy.Exchange(RegisterRequest("g", 2));
    ASSERT_TRUE(reg);
    std::optional<GROUPEVENT> next = sleepy->Next();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->memberMap, MapOf({0, 2}));
}

TEST_F(ProtocolTest, StopClosesEveryEventPipeAndRemovesBothSockets)
{
    RawClient client;
    Granted granted;
    auto pipe = Join(client, "g", kAny, &granted);
    // Takes the join's record first, so that the pipe is empty when the stop closes it.
    ASSERT_TRUE(pipe->Next());
    int status = daemon_.Stop();
    // Stop() gives a wait status, not an exit code, so it is taken apart here: the daemon must
    // have exited by itself with 0, not been ended by a signal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << daemon_.Log();
    EXPECT_TRUE(pipe->HungUp());
    EXPECT_TRUE(client.ClosedByPeer());
    EXPECT_NE(access(kSocketPath, F_OK), 0);
    EXPECT_NE(access(kAdminSocketPath, F_OK), 0);
}

TEST(DaemonStartTest, ASecondDaemonLeavesTheRunningOneAloneAndAStaleSocketIsTakenOver)
{
    /* A socket file nobody listens on, as a daemon that was killed leaves it. */
    int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // The structure was zeroed and one byte is left out of the copy, so the path stays terminated.
    strncpy(address.sun_path, kSocketPath, sizeof(address.sun_path) - 1);
    // Binding creates the socket file and closing the descriptor does not remove it. As listen()
    // was not called and the descriptor is gone, a connection to this path is refused, which is
    // how a stale file differs from a daemon at work.
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    close(stale);

    DaemonProcess first;
    ASSERT_TRUE(first.serving());
    // Started without a socket option, so it goes for the same default path the first daemon is
    // serving.
    ChildProcess second({CMDAEMON_PATH}, "/tmp/second.out", "/tmp/second.err");
    std::optional<int> status = second.Wait(10000ms);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
    EXPECT_NE(second.Errors().find("another daemon is serving"), std::string::npos)
        << second.Errors();
    // The second daemon has exited by now, so an answer here comes from the first and its socket
    // file is still in place.
    RawClient client;
    EXPECT_TRUE(client.Exchange(Request(CMMSGTYPE_IDINFO, CMMSG_HDR_SIZE)));
}

TEST(DaemonStartTest, TheSocketsCanBeMoved)
{
    // Only the client socket moves. The admin socket is named as an option too but with its usual
    // path, where the STATS request below reaches it.
    DaemonProcess daemon(kThreeNodes, {"--socket", "/tmp/moved.sock", "--admin-socket",
                                       kAdminSocketPath});
    ASSERT_TRUE(WaitUntil([] { return access("/tmp/moved.sock", F_OK) == 0; }));
    // The option replaces the default path; the daemon does not serve on both.
    EXPECT_NE(access(kSocketPath, F_OK), 0);
    RawClient client("/tmp/moved.sock");
    std::optional<Bytes> id = client.Exchange(Request(CMMSGTYPE_IDINFO, CMMSG_HDR_SIZE));
    ASSERT_TRUE(id);
    EXPECT_EQ(PayloadOf<CMIDINFO>(*id).majorVersion, 2u);
    // The one client counted is the raw connection above, still open. The admin connection that
    // asks is not counted.
    EXPECT_EQ(daemon.Admin("STATS"), "OK clients=1 memberships=0 groups=0");
}

} // namespace
} // namespace cmtest
