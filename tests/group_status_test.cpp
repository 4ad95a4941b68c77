/*
 * Group status and event delivery: the member map query, the refresh made
 * by every status call, one record read per fetch, the hold of a record
 * until its validity time, the failures of the pipe, and the wait's
 * behaviour under signals and with timeouts of 2^31 ms and more.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fake_daemon.h"
#include "test_util.h"
#include "vezor.h"

using namespace cmtest;
using namespace std::chrono_literals;

namespace {

// The tests run the client library against an in-process fake daemon that answers requests over
// the connection and feeds group events through a pipe. The base fixture opens a context for each
// test, and the status fixture also joins the group as a primary member, so that a status call can
// refresh the member map and then fetch a record. Scripted answers, crafted records and a closed
// pipe end drive the failure paths. Results, output map, error record and the daemon's request log
// are compared, and elapsed time is measured where waiting matters. Preset patterns in the map and
// error record reveal whether a call wrote to them.
constexpr char kGroup[] = "grp-s";
constexpr ULONG kMember = 1;

// The fill gives a call's output map a known content beforehand, so a test can tell a map that was
// never written from one that was written with zeros.
CMGROUPMAP PatternedMap()
{
    CMGROUPMAP map;
    std::memset(&map, 0xC3, sizeof(map));
    return map;
}

bool SameMap(const CMGROUPMAP &a, const CMGROUPMAP &b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

struct timeval Now()
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    return now;
}

/* A member map answer for the refresh that names another group. */
Bytes GroupInfoAnswer(const std::string &name)
{
    GROUPINFO info = {};
    // The copy is capped at the field size, and the zeroed struct supplies the terminator for
    // shorter names. A name that fills the field is left without one.
    std::memcpy(info.groupName, name.data(), std::min<size_t>(name.size(), sizeof(info.groupName)));
    info.memberMap = MakeGroupMap({0});
    return MakeResponse(CMMSGTYPE_GROUPINFO, 0, BytesOf(info));
}

class StatusTestBase : public ::testing::Test {
protected:
    // Declared first, so the daemon is constructed before the context and destroyed after it.
    FakeDaemon daemon;
    IMPLCONTEXT context;
    VANTIKERR error = PatternedErrorRecord();

    void SetUp() override { ASSERT_EQ(1u, CMInitContext(&error, &context, nullptr, nullptr, nullptr, 0)); }

    // The context is deleted only while it still checks as valid, so a failed initialisation does
    // not add a second failure here.
    void TearDown() override
    {
        if (CheckCtxIsValid(&context) != nullptr) {
            EXPECT_EQ(1u, CMDeleteContext(&error, &context, nullptr, 0)) << error.OtherInfo;
        }
    }

    // Counts the group info requests logged so far, whatever call sent them. Tests therefore take
    // the count beforehand and compare differences.
    size_t Refreshes() const { return daemon.RequestsOfType(CMMSGTYPE_GROUPINFO).size(); }
};

/* ------------------------------------------------------------ the member map */

using GroupListTest = StatusTestBase;

TEST_F(GroupListTest, RequestIsLaidOutToTheByteAndTheMapComesBack)
{
    daemon.SetGroupMap(kGroup, MakeGroupMap({1, 3, 63}));
    // Read before the call, because the request is expected to carry the sequence number as it
    // stood at that moment.
    const uint16_t seqNo = VEZorInfo.seqNo;
    CMGROUPMAP map = PatternedMap();

    ASSERT_EQ(1u, CMGroupGetList(&error, &context, const_cast<char *>(kGroup), &map, nullptr, 0));

    EXPECT_TRUE(SameMap(MakeGroupMap({1, 3, 63}), map));
    auto requests = daemon.RequestsOfType(CMMSGTYPE_GROUPINFO);
    ASSERT_EQ(1u, requests.size());
    // All 167 bytes start as zero and only the known fields are filled in, so the comparison also
    // requires every remaining byte of the request to be zero.
    Bytes expected(167, 0);
    Put16(expected, 0, CMMSGTYPE_GROUPINFO);
    Put16(expected, 2, 167);
    Put16(expected, 4, seqNo);
    Put32(expected, 8, static_cast<uint32_t>(getpid()));
    // The request holds the low 32 bits of the calling thread's id, which is this thread because
    // the call is made directly from the test body.
    Put32(expected, 12, static_cast<uint32_t>(pthread_self()));
    // The name starts at byte 28 and is copied without its terminator; the zero fill already
    // provides the bytes after it.
    std::memcpy(&expected[20 + 8], kGroup, sizeof(kGroup) - 1);
    EXPECT_EQ(expected, requests[0].bytes);
    EXPECT_TRUE(RecordUnchanged(PatternedErrorRecord(), error));
}

// One group query and its expected outcome. Without an action the daemon gives its default answer;
// category and message are compared only when ok is false.
struct ListCase {
    const char *name;
    std::string group;
    std::optional<Action> action;
    bool ok;
    DWORD category;
    std::string message;
};

// Makes the test framework print the case's name instead of a dump of the struct's bytes.
void PrintTo(const ListCase &c, std::ostream *os) { *os << c.name; }

class GroupListAnswerTest : public StatusTestBase, public ::testing::WithParamInterface<ListCase> {};

TEST_P(GroupListAnswerTest, AnswerIsCheckedAgainstTheWholeName)
{
    const ListCase &c = GetParam();
    if (c.action)
        daemon.Script(CMMSGTYPE_GROUPINFO, *c.action);
    CMGROUPMAP map = PatternedMap();

    CMSTATUS result = CMGroupGetList(&error, &context, const_cast<char *>(c.group.c_str()), &map, nullptr, 0);

    auto requests = daemon.RequestsOfType(CMMSGTYPE_GROUPINFO);
    ASSERT_EQ(1u, requests.size());
    // A name longer than 128 characters is cut to 128 in the request, so the daemon sees the same
    // name for the 128 and the 129 character cases.
    EXPECT_EQ(c.group.substr(0, 128), GroupNameOf(requests[0].Payload<GROUPINFO>().groupName));
    if (c.ok) {
        EXPECT_EQ(1u, result);
        EXPECT_TRUE(RecordUnchanged(PatternedErrorRecord(), error));
        return;
    }
    EXPECT_EQ(0u, result);
    EXPECT_TRUE(ErrorIs(error, c.category, 0, "", "CMGroupGetLi", c.message));
    EXPECT_TRUE(SameMap(PatternedMap(), map)) << "the map is written only on success";
}

// 128 characters fill the name field exactly and leave no room for a terminator. With 129, the
// daemon echoes the 128 it was sent, and comparing that with the whole requested name must fail.
const std::string kName128(128, 'x');
const std::string kName129(129, 'x');

// Category 11 stands for an answer naming the wrong group, category 12 for a failed exchange. In
// the latter, a refusal by the daemon shows status(0) with its own code, such as -2, while a lost
// or oversized answer shows status(1) with code 0. The oversized case declares 168 bytes and
// really sends the extra one, so the declared size and the data agree and only the capacity of 167
// is exceeded.
INSTANTIATE_TEST_SUITE_P(
    Answers, GroupListAnswerTest,
    ::testing::Values(ListCase{"EchoOf128UnterminatedMatches", kName128, std::nullopt, true, 0, ""},
                      ListCase{"NameOf129NeverMatches", kName129, std::nullopt, false, 11,
                               "Bad Group return(" + kName128 + ")"},
                      ListCase{"AnotherGroupAnswered", kGroup, Action::Reply(GroupInfoAnswer("other")), false, 11,
                               "Bad Group return(other)"},
                      ListCase{"CaseDiffers", "Grp-S", Action::Reply(GroupInfoAnswer("grp-s")), false, 11,
                               "Bad Group return(grp-s)"},
                      ListCase{"Refused", kGroup, Action::Status(-2), false, 12,
                               "RPC failed status(0) respMsg->status(-2)"},
                      ListCase{"ConnectionLost", kGroup, Action::Close(), false, 12,
                               "RPC failed status(1) respMsg->status(0)"},
                      ListCase{"AnswerBeyondTheCapacityOf167", kGroup,
                               Action::Default().WithDeclaredSize(168).WithTrailing(Bytes(1, 0)), false, 12,
                               "RPC failed status(1) respMsg->status(0)"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(GroupListTest, DeadContextIsRefusedWithoutAnExchange)
{
    IMPLCONTEXT dead = {};
    CMGROUPMAP map = PatternedMap();
    // Taken after the fixture has opened its context, so the final comparison covers the refused
    // call alone.
    const size_t requests = daemon.RequestCount();
    EXPECT_EQ(0u, CMGroupGetList(&error, &dead, const_cast<char *>(kGroup), &map, nullptr, 0));
    EXPECT_TRUE(ErrorIs(error, 11, 0, "", "CMGroupGetLi", "Bad Context[" + PointerHex(&dead) + "]"));
    EXPECT_EQ(requests, daemon.RequestCount());
}

/* ------------------------------------------------------------ a primary member */

class GroupStatusTest : public StatusTestBase {
protected:
    IMPLGRPHANDLE handle;
    // The daemon's answer to every refresh unless a test scripts another. Records carry different
    // maps, so a returned map shows whether it came from the refresh or from a record.
    CMGROUPMAP groupMap = MakeGroupMap({1, 3});

    void SetUp() override
    {
        StatusTestBase::SetUp();
        daemon.SetGroupMap(kGroup, groupMap);
        CMMEMBERNUM member = kMember;
        ASSERT_EQ(1u, CMGroupJoin(&error, &context, const_cast<char *>(kGroup), &member, nullptr, 0, nullptr, 0,
                                  &handle, nullptr, 0))
            << error.OtherInfo;
        // Restores the pattern after the join, so that later checks for an untouched error record
        // start from a known content.
        error = PatternedErrorRecord();
    }

    CMGROUPEVENT Status(CMTIME timeout, CMGROUPMAP *map)
    {
        return CMGroupGetStatus(&error, &handle, map, timeout, nullptr, 0);
    }

    // For tests that check only the event or the error; the call still gets real storage for the
    // map.
    CMGROUPEVENT Status(CMTIME timeout)
    {
        CMGROUPMAP map;
        return Status(timeout, &map);
    }

    bool Write(const Event &event) { return daemon.WriteEvent(kMember, event, kGroup); }

    // Compares the message only up to the given prefix and then requires it to be longer, so the
    // errno text must be present but its wording is not fixed.
    void ExpectFailure(DWORD category, const std::string &location, const std::string &messagePrefix)
    {
        EXPECT_EQ(category, error.ErrorCategory);
        EXPECT_EQ(0u, error.OSErrorCode);
        EXPECT_STREQ("", reinterpret_cast<char *>(error.Operation));
        EXPECT_EQ(location, std::string(reinterpret_cast<char *>(error.Location)));
        std::string message(reinterpret_cast<char *>(error.OtherInfo));
        EXPECT_EQ(messagePrefix, message.substr(0, messagePrefix.size())) << message;
        EXPECT_GT(message.size(), messagePrefix.size()) << "the errno follows";
    }
};

TEST_F(GroupStatusTest, NothingWithinTimeoutZeroReturnsAtOnceWithTheDaemonsMap)
{
    const size_t refreshes = Refreshes();
    CMGROUPMAP map = PatternedMap();
    auto start = Clock::now();

    EXPECT_EQ(CMGROUPEVENT_NULL, Status(0, &map));

    // Half a second leaves room for the exchange with the daemon on a slow machine, while still
    // ruling out a real wait.
    EXPECT_LT(Clock::now() - start, 500ms);
    EXPECT_TRUE(SameMap(groupMap, map));
    EXPECT_EQ(refreshes + 1, Refreshes());
    EXPECT_TRUE(RecordUnchanged(PatternedErrorRecord(), error));
}

TEST_F(GroupStatusTest, NothingWithinTimeoutWaitsForIt)
{
    auto start = Clock::now();
    EXPECT_EQ(CMGROUPEVENT_NULL, Status(300));
    // The bound is 5 ms below the timeout, to tolerate clock and timer rounding.
    EXPECT_GE(Clock::now() - start, 295ms);
}

TEST_F(GroupStatusTest, ValidRecordIsDeliveredWithItsOwnMap)
{
    ASSERT_TRUE(Write(Event::AtOnce(CMGROUPEVENT_RESUME).WithMap(MakeGroupMap({2, 9}))));
    CMGROUPMAP map = PatternedMap();
    auto start = Clock::now();

    EXPECT_EQ(CMGROUPEVENT_RESUME, Status(5000, &map));

    EXPECT_LT(Clock::now() - start, 2s) << "a valid record is not slept on";
    EXPECT_TRUE(SameMap(MakeGroupMap({2, 9}), map));
    EXPECT_EQ(0, handle.groupEventPendingFlag);
    EXPECT_EQ(0u, handle.ioPending);
}

TEST_F(GroupStatusTest, DaemonsCodeIsHandedOnWhateverItIs)
{
    // An arbitrary value outside the named events used here: it must come back unchanged, not be
    // mapped or rejected.
    ASSERT_TRUE(Write(Event::AtOnce(0x12345678u)));
    EXPECT_EQ(0x12345678u, Status(1000));
}

TEST_F(GroupStatusTest, NullRecordStillReplacesTheMap)
{
    // The return value is the same for a delivered null event and for no event at all, so only the
    // map can tell them apart: {5} from the record against {1, 3} from the refresh. One second in
    // the past makes the record due at once.
    struct timeval now = Now();
    ASSERT_TRUE(Write(Event::ValidAt(CMGROUPEVENT_NULL, static_cast<LONG>(now.tv_sec - 1), 0)
                          .WithMap(MakeGroupMap({5}))));
    CMGROUPMAP map = PatternedMap();
    EXPECT_EQ(CMGROUPEVENT_NULL, Status(1000, &map));
    EXPECT_TRUE(SameMap(MakeGroupMap({5}), map));
}

/* Which validity times let a record out at once; Timeout 0 keeps a held one from sleeping. */
struct ValidityCase {
    const char *name;
    int64_t secondsFromNow; /* added to now's tv_sec; ignored when absolute */
    bool absolute;
    LONG tvSec;
    LONG tvUsec; /* -100: now's microseconds */
    bool dueAtOnce;
};

void PrintTo(const ValidityCase &c, std::ostream *os) { *os << c.name; }

class ValidityTest : public GroupStatusTest, public ::testing::WithParamInterface<ValidityCase> {};

TEST_P(ValidityTest, RecordIsHeldOnlyWhileItsTimeIsStrictlyAhead)
{
    const ValidityCase &c = GetParam();
    // The clock is read once, before the write. By the time the library compares, the clock has
    // normally reached or passed this value, so a record stamped with it is due.
    struct timeval now = Now();
    LONG sec = c.absolute ? c.tvSec : static_cast<LONG>(now.tv_sec + c.secondsFromNow);
    LONG usec = c.tvUsec == -100 ? static_cast<LONG>(now.tv_usec) : c.tvUsec;
    ASSERT_TRUE(Write(Event::ValidAt(CMGROUPEVENT_ABORT, sec, usec).WithMap(MakeGroupMap({7}))));
    CMGROUPMAP map = PatternedMap();

    CMGROUPEVENT result = Status(0, &map);

    if (c.dueAtOnce) {
        EXPECT_EQ(CMGROUPEVENT_ABORT, result);
        EXPECT_TRUE(SameMap(MakeGroupMap({7}), map));
        EXPECT_EQ(0, handle.groupEventPendingFlag);
    } else {
        EXPECT_EQ(CMGROUPEVENT_NULL, result);
        EXPECT_TRUE(SameMap(groupMap, map)) << "the refresh's map while the record is held";
        EXPECT_EQ(1, handle.groupEventPendingFlag);
    }
}

// Seconds are compared first and microseconds only within the same second. The previous second
// with 999999 is thus due although its microseconds are probably larger than now's, and the next
// second with 0 is held although its are smaller. Seconds of -5 are due only in a signed
// comparison; read as unsigned 32 bits they would be 4294967291, far ahead. Microseconds of -1
// release a record even with the largest seconds, whereas -2 an hour ahead is still held.
INSTANTIATE_TEST_SUITE_P(
    Times, ValidityTest,
    ::testing::Values(ValidityCase{"MinusOneMicrosecondsWhateverTheSeconds", 0, true, 0x7FFFFFFF, -1, true},
                      ValidityCase{"NowToTheMicrosecond", 0, false, 0, -100, true},
                      ValidityCase{"EarlierThisSecond", 0, false, 0, 0, true},
                      ValidityCase{"LastSecondsEnd", -1, false, 0, 999999, true},
                      ValidityCase{"NegativeSecondsCompareSigned", 0, true, -5, 0, true},
                      ValidityCase{"AnHourAhead", 3600, false, 0, 0, false},
                      ValidityCase{"MinusTwoIsNoMarker", 3600, false, 0, -2, false},
                      ValidityCase{"LaterSecondWithSmallerMicroseconds", 1, false, 0, 0, false}),
    [](const auto &info) { return std::string(info.param.name); });

/*
 * A record that is not valid yet is read once and held: the calls meanwhile
 * refresh, sleep their timeout and leave the records behind it in the pipe.
 */
TEST_F(GroupStatusTest, EarlyRecordIsHeldAndThePipeIsReadOnce)
{
    // Timeline from the write: the first call checks at about 0 ms and sleeps to 400. The second
    // checks at 400, still early, and sleeps to 800. The third finds the record due since 700 and
    // returns at once.
    ASSERT_TRUE(Write(Event::ValidIn(CMGROUPEVENT_RESUME, 700ms).WithMap(MakeGroupMap({4}))));
    ASSERT_TRUE(Write(Event::AtOnce(CMGROUPEVENT_ABORT).WithMap(MakeGroupMap({6}))));
    const size_t refreshes = Refreshes();
    CMGROUPMAP map = PatternedMap();

    auto start = Clock::now();
    EXPECT_EQ(CMGROUPEVENT_NULL, Status(400, &map));
    EXPECT_GE(Clock::now() - start, 395ms) << "not valid yet: the call sleeps its timeout";
    EXPECT_TRUE(SameMap(groupMap, map));
    EXPECT_EQ(1, handle.groupEventPendingFlag);

    // The record becomes due at about 700 ms, during this sleep, but validity is checked before
    // sleeping, so the call still returns the null event and leaves delivery to the next one.
    EXPECT_EQ(CMGROUPEVENT_NULL, Status(400, &map)) << "the valid record behind the held one stays in the pipe";
    EXPECT_EQ(1, handle.groupEventPendingFlag);

    start = Clock::now();
    EXPECT_EQ(CMGROUPEVENT_RESUME, Status(400, &map));
    EXPECT_LT(Clock::now() - start, 300ms);
    EXPECT_TRUE(SameMap(MakeGroupMap({4}), map));
    EXPECT_EQ(0, handle.groupEventPendingFlag);

    EXPECT_EQ(CMGROUPEVENT_ABORT, Status(400, &map));
    EXPECT_TRUE(SameMap(MakeGroupMap({6}), map));
    EXPECT_EQ(refreshes + 4, Refreshes()) << "every call refreshes, also while a record is held";
}

TEST_F(GroupStatusTest, TwoRecordsComeOutOfTwoCallsInOrder)
{
    ASSERT_TRUE(Write(Event::AtOnce(CMGROUPEVENT_SUSPEND).WithMap(MakeGroupMap({1}))));
    ASSERT_TRUE(Write(Event::AtOnce(CMGROUPEVENT_RESUME).WithMap(MakeGroupMap({1, 2}))));
    CMGROUPMAP map;
    EXPECT_EQ(CMGROUPEVENT_SUSPEND, Status(1000, &map));
    EXPECT_TRUE(SameMap(MakeGroupMap({1}), map));
    EXPECT_EQ(CMGROUPEVENT_RESUME, Status(1000, &map));
    EXPECT_TRUE(SameMap(MakeGroupMap({1, 2}), map));
    // With both records consumed, an immediate call must find the pipe empty.
    EXPECT_EQ(CMGROUPEVENT_NULL, Status(0, &map));
}

/* ------------------------------------------------------------ failures */

/* The write end closed: the call fails before reading, and the record waits unread. */
TEST_F(GroupStatusTest, HangUpFailsBeforeTheRecordIsRead)
{
    // Written before the write end closes, so the pipe is readable and hung up at the same time.
    // The test fixes that the hang-up takes precedence.
    ASSERT_TRUE(Write(Event::AtOnce(CMGROUPEVENT_RESUME).WithMap(MakeGroupMap({8}))));
    ASSERT_TRUE(daemon.CloseEventPipe(kMember, kGroup));
    CMGROUPMAP map = PatternedMap();

    EXPECT_EQ(CMGROUPEVENT_EINVAL, Status(1000, &map));
    ExpectFailure(12, "CMGetGroupSt", "POLLHUP error - ");
    EXPECT_TRUE(SameMap(groupMap, map)) << "the map just fetched";
    EXPECT_EQ(CMGROUPEVENT_EINVAL, Status(1000)) << "every fetch fails while no writer holds the pipe";

    /* A new writer ends the hang-up; the record that waited comes out whole. */
    int writer = open(daemon.Members().at(0).eventPipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    // A non-blocking open for writing succeeds only while some process holds the read end open, so
    // the two failed calls must not have closed it.
    ASSERT_GE(writer, 0);
    EXPECT_EQ(CMGROUPEVENT_RESUME, Status(1000, &map));
    EXPECT_TRUE(SameMap(MakeGroupMap({8}), map));
    // The writer stays open until the record has been fetched; closing it earlier would bring the
    // hang-up back.
    close(writer);
}

/* A read of less than a record is a failed read; its bytes are never handed out. */
TEST_F(GroupStatusTest, ShortReadFailsAndDropsThePartialRecord)
{
    GROUPEVENT bogus = {};
    bogus.event = CMGROUPEVENT_ABORT;
    Bytes half = BytesOf(bogus);
    // 20 bytes are fewer than a whole record. The event set above lies in a record that must not
    // be delivered, so a null or failing result shows that the fragment was not interpreted.
    half.resize(20);
    ASSERT_TRUE(daemon.WriteRaw(kMember, half, kGroup));

    EXPECT_EQ(CMGROUPEVENT_EINVAL, Status(1000));
    ExpectFailure(12, "CMGetGroupSt", "GetOverlappedResult failed - ");
    EXPECT_EQ(0, handle.groupEventPendingFlag);
    EXPECT_EQ(CMGROUPEVENT_NULL, Status(0)) << "the partial bytes are gone, not pending";

    // Records have to start where the last read ended. Had any of the 20 bytes stayed in the pipe,
    // this record would be read shifted and give a wrong event or map.
    ASSERT_TRUE(Write(Event::AtOnce(CMGROUPEVENT_RESUME).WithMap(MakeGroupMap({3}))));
    CMGROUPMAP map;
    EXPECT_EQ(CMGROUPEVENT_RESUME, Status(1000, &map)) << "the next whole record is read whole";
    EXPECT_TRUE(SameMap(MakeGroupMap({3}), map));
}

struct RefreshCase {
    const char *name;
    Action action;
    DWORD category;
    const char *message;
};

void PrintTo(const RefreshCase &c, std::ostream *os) { *os << c.name; }

class RefreshFailureTest : public GroupStatusTest, public ::testing::WithParamInterface<RefreshCase> {};

TEST_P(RefreshFailureTest, FailsWithTheListsErrorAndKeepsAHeldRecord)
{
    ASSERT_TRUE(Write(Event::ValidIn(CMGROUPEVENT_RESUME, 600ms).WithMap(MakeGroupMap({2}))));
    // This call moves the record from the pipe into the handle. It must come before the scripting
    // below, because it refreshes too and would otherwise use up the scripted failure.
    ASSERT_EQ(CMGROUPEVENT_NULL, Status(0));
    ASSERT_EQ(1, handle.groupEventPendingFlag);
    daemon.Script(CMMSGTYPE_GROUPINFO, GetParam().action);
    CMGROUPMAP map = PatternedMap();

    EXPECT_EQ(CMGROUPEVENT_EINVAL, Status(0, &map));

    EXPECT_TRUE(ErrorIs(error, GetParam().category, 0, "", "CMGroupGetLi", GetParam().message));
    // The refresh fails before anything is stored, so the map keeps its pattern, unlike a pipe
    // failure, where the freshly fetched map is already in place.
    EXPECT_TRUE(SameMap(PatternedMap(), map));
    EXPECT_EQ(1, handle.groupEventPendingFlag);
    // 650 ms from here is beyond the 600 ms set before the write, so the held record is due. The
    // scripted answer is spent by then and the next refresh succeeds.
    std::this_thread::sleep_for(650ms);
    EXPECT_EQ(CMGROUPEVENT_RESUME, Status(0, &map));
    EXPECT_TRUE(SameMap(MakeGroupMap({2}), map));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RefreshFailureTest,
    ::testing::Values(RefreshCase{"Refused", Action::Status(-4), 12, "RPC failed status(0) respMsg->status(-4)"},
                      RefreshCase{"AnotherGroup", Action::Reply(GroupInfoAnswer("other")), 11,
                                  "Bad Group return(other)"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(GroupStatusTest, SecondaryHandleIsNoPrimaryMember)
{
    IMPLGRPHANDLE secondary;
    ASSERT_EQ(1u, CMGroupRegister(&error, &context, const_cast<char *>(kGroup), 9, &secondary, nullptr, 0));
    // Counted after the registration, so any exchange made by that call is left out of the
    // comparison.
    const size_t requests = daemon.RequestCount();
    CMGROUPMAP map = PatternedMap();

    EXPECT_EQ(CMGROUPEVENT_EINVAL, CMGroupGetStatus(&error, &secondary, &map, 1000, nullptr, 0));

    EXPECT_TRUE(ErrorIs(error, 11, 0, "", "CMGetGroupSt", "not a primary member"));
    EXPECT_EQ(requests, daemon.RequestCount()) << "no exchange";
    EXPECT_TRUE(SameMap(PatternedMap(), map));
    EXPECT_EQ(1u, CMGroupDeregister(&error, &secondary, nullptr, 0));
}

/* ------------------------------------------------------------ signals and long waits */

void NoteSignal(int) {}

/* SIGUSR1 sent to this thread every period, without SA_RESTART, for at most five seconds. */
class SignalStorm {
public:
    // The target is taken in the constructor, so signals go to the thread that creates the object
    // and then makes the blocking call, not to the helper thread.
    explicit SignalStorm(milliseconds period) : target_(pthread_self())
    {
        struct sigaction action = {};
        // A handler is needed even though it does nothing: the default action of SIGUSR1 ends the
        // process, and an ignored signal would not interrupt a wait. The zeroed flags leave
        // restarting off, so interrupted calls return to the library.
        action.sa_handler = NoteSignal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR1, &action, &saved_);
        // Started only after the handler is installed, since a signal sent earlier would kill the
        // test process.
        thread_ = std::thread([this, period] {
            // The limit lets a wait that starts over on each signal finish eventually. With a
            // signal every 50 ms a timeout of 1000 ms would never expire; with the limit the test
            // fails on its elapsed time instead of hanging.
            auto giveUp = Clock::now() + 5s;
            while (!stop_ && Clock::now() < giveUp) {
                pthread_kill(target_, SIGUSR1);
                sent_++;
                std::this_thread::sleep_for(period);
            }
        });
    }
    // The sender is joined before the old handler comes back; otherwise a late signal could meet
    // the default action.
    ~SignalStorm()
    {
        Stop();
        sigaction(SIGUSR1, &saved_, nullptr);
    }
    // May be called more than once: the destructor calls it again after an explicit call, and the
    // joinable check makes the second join a no-op. The count is final because the thread has
    // ended.
    int Stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        return sent_;
    }

private:
    pthread_t target_;
    struct sigaction saved_ = {};
    std::atomic<bool> stop_{false};
    std::atomic<int> sent_{0};
    std::thread thread_;
};

TEST_F(GroupStatusTest, InterruptedWaitResumesWithTheTimeThatRemains)
{
    auto start = Clock::now();
    CMGROUPEVENT result;
    int signals;
    {
        SignalStorm storm(50ms);
        result = Status(1000);
        signals = storm.Stop();
    }
    auto elapsed = Clock::now() - start;

    EXPECT_EQ(CMGROUPEVENT_NULL, result);
    // At one signal per 50 ms about 20 are sent within the second. Requiring 10 allows for a slow
    // machine and still shows that the wait was interrupted repeatedly.
    EXPECT_GE(signals, 10);
    EXPECT_GE(elapsed, 995ms);
    EXPECT_LT(elapsed, 2500ms) << "each signal must not start the whole timeout again";
}

TEST_F(GroupStatusTest, SleepForAnEarlyRecordCompletesDespiteSignals)
{
    // Sixty seconds ahead keeps the record held for the entire test, so this exercises the sleep
    // for a held record and not the wait on the pipe.
    ASSERT_TRUE(Write(Event::ValidIn(CMGROUPEVENT_RESUME, 60s)));
    auto start = Clock::now();
    CMGROUPEVENT result;
    {
        SignalStorm storm(50ms);
        result = Status(600);
    }
    auto elapsed = Clock::now() - start;

    EXPECT_EQ(CMGROUPEVENT_NULL, result);
    EXPECT_EQ(1, handle.groupEventPendingFlag);
    EXPECT_GE(elapsed, 595ms);
    EXPECT_LT(elapsed, 2500ms);
}

class HugeTimeoutTest : public GroupStatusTest, public ::testing::WithParamInterface<CMTIME> {};

/* 2^31 ms and more wait without limit: a record written later is still delivered. */
TEST_P(HugeTimeoutTest, WaitIsUnlimited)
{
    // Nothing is in the pipe when the wait begins, so a timeout mistaken for zero or an already
    // expired one would return the null event before this write.
    std::thread writer([this] {
        std::this_thread::sleep_for(200ms);
        Write(Event::AtOnce(CMGROUPEVENT_RESUME));
    });
    auto start = Clock::now();
    CMGROUPEVENT result = Status(GetParam());
    auto elapsed = Clock::now() - start;
    // Joined before the checks and before the thread object is destroyed, because destroying a
    // joinable thread terminates the program.
    writer.join();

    EXPECT_EQ(CMGROUPEVENT_RESUME, result);
    EXPECT_GE(elapsed, 190ms);
}

// Read as signed 32-bit numbers these are -2147483648, -10 and -1: the first value past the signed
// range, one in between, and the largest.
INSTANTIATE_TEST_SUITE_P(Timeouts, HugeTimeoutTest, ::testing::Values(0x80000000u, 0xFFFFFFF6u, 0xFFFFFFFFu));

/*
 * 4294968 ms times 1000 wraps to 704 µs in 32 bits. The sleep runs in a child
 * process so that the test can end it: the child shares the connection and
 * the held record, and is killed by its pid.
 */
TEST_F(GroupStatusTest, SleepOfALongTimeoutDoesNotOverflow)
{
    ASSERT_TRUE(Write(Event::ValidIn(CMGROUPEVENT_RESUME, 3600s)));
    // Fetches the record before the fork, so the child inherits a handle that already holds it and
    // goes from its refresh straight to the sleep.
    ASSERT_EQ(CMGROUPEVENT_NULL, Status(0));
    ASSERT_EQ(1, handle.groupEventPendingFlag);
    const size_t refreshes = Refreshes();
    // Empties the buffer before the fork, so the child does not inherit a copy of pending output.
    fflush(stdout);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        CMGROUPMAP map;
        CMGroupGetStatus(&error, &handle, &map, 4294968u, nullptr, 0);
        // Leaves without running exit handlers or destructors, which would otherwise tear down in
        // the child what it shares with the parent.
        _exit(0);
    }
    // The child's refresh appears in this process's request log, which marks the moment just
    // before its sleep. The time limit covers a child that never gets that far.
    auto giveUp = Clock::now() + 5s;
    while (Refreshes() == refreshes && Clock::now() < giveUp)
        std::this_thread::sleep_for(5ms);
    const bool refreshed = Refreshes() > refreshes;
    std::this_thread::sleep_for(500ms);
    int status = 0;
    // Without blocking, the result is 0 while the child still sleeps and its pid if it has already
    // ended. A sleep wrapped to 704 µs would be long over after the 500 ms above.
    pid_t ended = waitpid(child, &status, WNOHANG);
    // The kill is sent only to a child not yet reaped, since a reaped pid may be reused. The
    // second wait then collects it so that no zombie remains.
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }

    // Needed beside the next check: a child stuck before its request would also still be running,
    // and would pass for one that sleeps correctly.
    EXPECT_TRUE(refreshed) << "the child's status call reached the daemon";
    EXPECT_EQ(0, ended) << "the sleep of 4294968 ms ended within half a second";
}

} // namespace
