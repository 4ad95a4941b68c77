/*
 * Faults in the middle of a call: the daemon gone (connection closed or the
 * daemon stopped) after a request, part-way through a request and part-way
 * through an answer; answers dribbled one byte at a time; a signal every
 * ~100 us to every thread while it exchanges, waits for an event or sleeps
 * on a record not yet valid. Every call either succeeds with its own answer
 * or fails with category 12 and the exchange's message, and returns: each
 * call is made on a helper thread and given a bound. An exit or
 * deregistration cut off this way completes: the channel is closed, and the
 * daemon ended the membership with the connection.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fake_daemon.h"
#include "mixed_requests.h"
#include "sequence_daemon.h"
#include "stress_util.h"
#include "test_util.h"

using namespace cmrel;
using namespace cmtest;
using namespace std::chrono_literals;

namespace {

// Drives the client library against an in-process daemon whose answers are scripted to break off,
// stall or dribble, and checks what each call reports afterwards. The first half pairs a table of
// calls with a set of faults: a fixture builds two memberships, a fault is scripted for the call's
// message type, and the call runs on a helper thread with a time limit. The second half points a
// timer-driven signal sender at worker threads that register themselves for it. Workers collect
// mismatches in a shared record that the main thread judges after joining them. The fault tests
// also read the library's process-wide request descriptor, so they depend on contexts being
// deleted between tests.
constexpr auto kBound = 10s;
// A writable array rather than a literal, because the library's calls take the group name as a
// plain char pointer.
char kGroup[] = "faults";

/* A call's outcome: whether it succeeded, and the error record it left. */
struct Outcome {
    // Starts as a failure, so only a call that reported success can set it.
    bool ok = false;
    VANTIKERR err = {};
};

/* Runs the call on a helper thread; a call that does not return within the bound fails the test. */
Outcome Bounded(const std::function<Outcome()> &call)
{
    // The future has to be taken before the task is moved into the thread; after the move this
    // object no longer owns the shared state.
    std::packaged_task<Outcome()> task(call);
    std::future<Outcome> result = task.get_future();
    std::thread runner(std::move(task));
    if (result.wait_for(kBound) != std::future_status::ready) {
        runner.detach();
        // The failure is printed and the streams are flushed by hand because _Exit runs no
        // destructors or exit handlers and need not flush stdio. A normal return would destroy
        // objects the stuck call still uses through references.
        ADD_FAILURE() << "the call did not return within " << kBound.count() << " s";
        fflush(nullptr);
        std::_Exit(1); /* the call still runs: nothing else can be trusted */
    }
    // Joined before the result is read, so the helper thread is gone by the time the caller
    // inspects or destroys what the call used. An exception thrown in the call would come out of
    // get().
    runner.join();
    return result.get();
}

/* Every call that makes an exchange, with what it reports when the exchange fails. */
struct Call {
    const char *name;
    // The message type the fault is scripted for. GroupList and GroupStatus carry the same one,
    // since a status query asks for the group list underneath.
    USHORT type;
    // The function name expected in the error record. It can differ from the function called:
    // NodeList expects CMGetNodeState and GroupStatus expects CMGroupGetList. Only its first 12
    // characters are compared.
    const char *location;
    bool statusInMessage; /* "RPC failed status(%d) respMsg->status(%d)" rather than "RPC failed status(%d)" */
    // Receives the fixture's context and its two live handles; each row uses what it needs and
    // ignores the rest. The error record is created zeroed inside the row, so whatever it holds
    // afterwards came from that call.
    std::function<Outcome(CMCONTEXT, HostHandle &primary, HostHandle &secondary)> run;
};

// Only the value 1 counts as success. The record is copied, so it outlives the local variable in
// the row.
Outcome Status(CMSTATUS ok, const VANTIKERR &err) { return {ok == 1, err}; }

/* The handle the Join row joins with. */
HostHandle &JoinHandle()
{
    // Static because the row's lambda captures nothing and the handle must stay valid after the
    // lambda returns.
    static HostHandle handle;
    return handle;
}

const std::vector<Call> &Calls()
{
    // The tests address rows by index, and the range in the instantiation below is written out as
    // 0 to 10. Adding or removing a row means changing that range too: a larger table would leave
    // its last rows untested, a smaller one would be indexed past its end.
    static const std::vector<Call> calls = {
        {"NodeName", CMMSGTYPE_NODENAMES, "CMGetNodeName", true, [](CMCONTEXT ctx, HostHandle &, HostHandle &) {
             VANTIKERR err = {}; char name[64]; ULONG size = 0;
             return Status(CMGetNodeName(&err, ctx, 1, name, sizeof(name), &size, nullptr, 0), err); }},
        {"NodeList", CMMSGTYPE_NODESTATE, "CMGetNodeState", true, [](CMCONTEXT ctx, HostHandle &, HostHandle &) {
             VANTIKERR err = {}; ULONG map[32]; ULONG active = 0;
             return Status(CMGetNodeList(&err, ctx, map, 32, &active, nullptr, 0), err); }},
        {"GroupList", CMMSGTYPE_GROUPINFO, "CMGroupGetList", true, [](CMCONTEXT ctx, HostHandle &, HostHandle &) {
             VANTIKERR err = {}; CMGROUPMAP map;
             return Status(CMGroupGetList(&err, ctx, kGroup, &map, nullptr, 0), err); }},
        {"GroupStatus", CMMSGTYPE_GROUPINFO, "CMGroupGetList", true, [](CMCONTEXT, HostHandle &primary, HostHandle &) {
             VANTIKERR err = {}; CMGROUPMAP map;
             // Timeout 0 keeps the event wait from adding delay. This call returns an event rather
             // than a status, so failure is recognised by the EINVAL event.
             CMGROUPEVENT event = CMGroupGetStatus(&err, primary.get(), &map, 0, nullptr, 0);
             return Outcome{event != CMGROUPEVENT_EINVAL, err}; }},
        {"Join", CMMSGTYPE_GROUPJOIN, "CMGroupJoin", true, [](CMCONTEXT ctx, HostHandle &, HostHandle &) {
             // Member 9 is not used by the fixture, which holds 1 and 2, so the join is not a
             // duplicate of an existing membership.
             VANTIKERR err = {}; CMMEMBERNUM member = 9; char data[] = "private";
             return Status(CMGroupJoin(&err, ctx, kGroup, &member, data, sizeof(data), nullptr, 0,
                                       JoinHandle().get(), nullptr, 0), err); }},
        {"Register", CMMSGTYPE_GROUPREGISTER, "CMGroupRegister", true, [](CMCONTEXT ctx, HostHandle &, HostHandle &) {
             static HostHandle fresh; VANTIKERR err = {};
             return Status(CMGroupRegister(&err, ctx, kGroup, 8, fresh.get(), nullptr, 0), err); }},
        {"Exit", CMMSGTYPE_GROUPEXIT, "CMGroupExit", false, [](CMCONTEXT, HostHandle &primary, HostHandle &) {
             // Uses the joined membership, while the Deregister row uses the registered one; each
             // kind is ended by its own call.
             VANTIKERR err = {};
             return Status(CMGroupExit(&err, primary.get(), nullptr, 0), err); }},
        {"Deregister", CMMSGTYPE_GROUPDEREGISTER, "CMGroupDeregister", false, [](CMCONTEXT, HostHandle &, HostHandle &secondary) {
             VANTIKERR err = {};
             return Status(CMGroupDeregister(&err, secondary.get(), nullptr, 0), err); }},
        {"PrivateInfo", CMMSGTYPE_PRIVATEINFO, "CMGetMemberPrivateInfo", true, [](CMCONTEXT, HostHandle &primary, HostHandle &) {
             VANTIKERR err = {}; char info[64]; ULONG size = 0;
             return Status(CMGetMemberPrivateInfo(&err, primary.get(), 1, info, sizeof(info), &size, nullptr, 0), err); }},
        {"PublicInfo", CMMSGTYPE_PUBLICINFO, "CMGetMemberPublicInfo", true, [](CMCONTEXT ctx, HostHandle &, HostHandle &) {
             VANTIKERR err = {}; char info[64]; ULONG size = 0;
             return Status(CMGetMemberPublicInfo(&err, ctx, kGroup, 1, info, sizeof(info), &size, nullptr, 0), err); }},
    };
    return calls;
}

/* How the daemon fails the call's exchange. */
enum class Fault { GoneAfterRequest, ClosedAfterHeaderPart, ClosedAfterHeader, StoppedMidAnswer };

const char *FaultName(Fault fault)
{
    switch (fault) {
    case Fault::GoneAfterRequest: return "GoneAfterRequest";
    case Fault::ClosedAfterHeaderPart: return "ClosedAfterHeaderPart";
    case Fault::ClosedAfterHeader: return "ClosedAfterHeader";
    case Fault::StoppedMidAnswer: return "StoppedMidAnswer";
    }
    // Reached only for a value outside the enumerators. Leaving out a default case lets a compiler
    // warn when a new fault has no name here.
    return "";
}

/* Exits and deregistrations: the membership is over once the connection is. */
bool EndsMembership(const Call &call)
{
    return call.type == CMMSGTYPE_GROUPEXIT || call.type == CMMSGTYPE_GROUPDEREGISTER;
}

/* The model's status is 0, whether or not its bytes arrived before the fault. */
std::string ExpectedMessage(const Call &call)
{
    // The first status is the failed exchange itself, 1 in both forms; the second is the answer's
    // own status field, which the exit and deregister messages leave out.
    return call.statusInMessage ? "RPC failed status(1) respMsg->status(0)" : "RPC failed status(1)";
}

// The parameter is a row index into Calls() and a fault. Each test gets its own daemon, context
// and pair of memberships, so a broken connection does not carry over to the next combination.
class MidCallFault : public testing::TestWithParam<std::tuple<size_t, Fault>> {
protected:
    void SetUp() override
    {
        // The daemon must be up before the context is created, because creating the context
        // connects to it.
        daemon_ = std::make_unique<FakeDaemon>();
        VANTIKERR err = {};
        ASSERT_EQ(CMInitContext(&err, ctx_.get(), nullptr, nullptr, nullptr, 0), 1u);
        // Member 1 joins and member 2 registers, which gives the Exit and Deregister rows
        // something to end. A failed assertion here skips the test body, but TearDown still runs.
        CMMEMBERNUM member = 1;
        ASSERT_EQ(CMGroupJoin(&err, ctx_.get(), kGroup, &member, nullptr, 0, nullptr, 0, primary_.get(), nullptr, 0), 1u)
            << ErrorText(err);
        ASSERT_EQ(CMGroupRegister(&err, ctx_.get(), kGroup, 2, secondary_.get(), nullptr, 0), 1u) << ErrorText(err);
    }

    /* Every fault closed the channel, so the deletion ends what is left without asking. */
    void TearDown() override
    {
        VANTIKERR err = {};
        EXPECT_EQ(CMDeleteContext(&err, ctx_.get(), nullptr, 0), 1u) << ErrorText(err);
        EXPECT_EQ(initialized, 0) << "the next context connects again";
    }

    // Declared first and therefore destroyed last, after the context and the handles.
    std::unique_ptr<FakeDaemon> daemon_;
    HostContext ctx_;
    HostHandle primary_, secondary_;
};

// Scripts the fault, makes the call within the bound, then checks the channel, the outcome and a
// following call. The script is set before the call so that the daemon already knows it when the
// request arrives.
TEST_P(MidCallFault, FailsWithTheExchangeCategoryAndReturns)
{
    const Call &call = Calls()[std::get<0>(GetParam())];
    Fault fault = std::get<1>(GetParam());
    std::thread stopper;
    switch (fault) {
    case Fault::GoneAfterRequest: daemon_->Script(call.type, Action::Close()); break;
    // The connection closes after 7 bytes of an otherwise normal answer; the next case does the
    // same after 20, so the client loses the stream at a different point of its read.
    case Fault::ClosedAfterHeaderPart: daemon_->Script(call.type, Action::Default().ClosingAfter(7)); break;
    case Fault::ClosedAfterHeader: daemon_->Script(call.type, Action::Default().ClosingAfter(20)); break;
    case Fault::StoppedMidAnswer:
        /* 12 bytes, then a pause in which the whole daemon goes away. */
        daemon_->Script(call.type, Action::Default().InPieces({12}, 5s));
        // The request count is captured here, on the main thread, before the call is made. Read
        // inside the new thread, it might already include the call's request, and the wait would
        // then be for one more that never comes.
        stopper = std::thread([this, before = daemon_->RequestCount()] {
            daemon_->WaitForRequests(before + 1, kBound);
            // Leaves time for the first 12 bytes to go out. Stopping at about 100 ms falls well
            // inside the 5 s pause, so the rest of the answer is not sent.
            std::this_thread::sleep_for(100ms);
            daemon_->Stop();
        });
        break;
    }
    SCOPED_TRACE(std::string(call.name) + " / " + FaultName(fault));
    Outcome outcome = Bounded([&] { return call.run(ctx_.get(), primary_, secondary_); });
    // The stopper uses the daemon and must end before the checks; destroying a thread that is
    // still joinable would also terminate the process.
    if (stopper.joinable())
        stopper.join();
    EXPECT_EQ(VEZorInfo.cmRequestPipe, -1) << "the stream is unusable, so the channel is closed";
    if (EndsMembership(call)) {
        // Of the two memberships, only the one the call was made on is expected to be zeroed.
        HostHandle &ended = call.type == CMMSGTYPE_GROUPEXIT ? primary_ : secondary_;
        EXPECT_TRUE(outcome.ok);
        // Although the exchange broke, the call reports success and must leave the caller's zeroed
        // record as it was.
        EXPECT_TRUE(RecordUnchanged(VANTIKERR{}, outcome.err));
        IMPLGRPHANDLE zero = {};
        EXPECT_EQ(memcmp(ended.bytes, &zero, sizeof(zero)), 0) << "the handle is released";
    } else {
        EXPECT_FALSE(outcome.ok);
        // The expected location is cut to 12 characters: CMGetNodeName becomes CMGetNodeNam, while
        // the 11 characters of CMGroupJoin stay whole. CMGetMemberPrivateInfo and
        // CMGetMemberPublicInfo both become CMGetMemberP, so this check alone cannot tell those
        // two apart.
        EXPECT_TRUE(ErrorIs(outcome.err, 12, 0, "", std::string(call.location).substr(0, 12), ExpectedMessage(call)))
            << ErrorText(outcome.err);
    }

    /* The next call on the broken connection fails the same way, at once. */
    Outcome next = Bounded([&] {
        VANTIKERR err = {}; ULONG map[32]; ULONG active = 0;
        return Status(CMGetNodeList(&err, ctx_.get(), map, 32, &active, nullptr, 0), err);
    });
    EXPECT_FALSE(next.ok);
    EXPECT_EQ(next.err.ErrorCategory, 12u) << ErrorText(next.err);
}

// Ten rows times four faults gives 40 tests. Range excludes its upper end, so the indexes are 0 to
// 9.
INSTANTIATE_TEST_SUITE_P(
    EveryExchange, MidCallFault,
    testing::Combine(testing::Range<size_t>(0, 10),
                     testing::Values(Fault::GoneAfterRequest, Fault::ClosedAfterHeaderPart,
                                     Fault::ClosedAfterHeader, Fault::StoppedMidAnswer)),
    [](const testing::TestParamInfo<MidCallFault::ParamType> &info) {
        // Produces names such as Join_GoneAfterRequest. Test names must be unique and hold only
        // letters, digits and underscores, which limits what a row's name may contain.
        return std::string(Calls()[std::get<0>(info.param)].name) + "_" + FaultName(std::get<1>(info.param));
    });

/* ------------------------------------------------------------ part-way through a request */

enum class Leaving { ConnectionClosed, DaemonStopped };

// Needs no shared setup: the parameter only picks whether one connection is closed or the whole
// daemon stops.
class MidRequestFault : public testing::TestWithParam<Leaving> {};

TEST_P(MidRequestFault, JoinWithLargeDataFailsCleanly)
{
    FakeDaemon daemon;
    HostContext ctx;
    HostHandle handle;
    VANTIKERR err = {};
    ASSERT_EQ(CMInitContext(&err, ctx.get(), nullptr, nullptr, nullptr, 0), 1u);
    /* A small send buffer and a daemon that stops reading: the join's 60 KB stay part-sent. */
    int smallest = 1;
    // The option can only be set after the context exists, since that is when the descriptor does.
    // The kernel raises a request for 1 byte to its own minimum, which is still far below the
    // 60000 bytes of data.
    ASSERT_EQ(setsockopt(VEZorInfo.cmRequestPipe, SOL_SOCKET, SO_SNDBUF, &smallest, sizeof(smallest)), 0);
    daemon.SetReading(false);
    std::vector<char> data(60000, 'd');
    // Acts after 200 ms, by which time the join is expected to be waiting for buffer space, so the
    // fault lands in the send and not before it.
    std::thread leaver([&] {
        std::this_thread::sleep_for(200ms);
        if (GetParam() == Leaving::ConnectionClosed)
            daemon.CloseConnection(0);
        else
            daemon.Stop();
    });
    Outcome outcome = Bounded([&] {
        VANTIKERR e = {}; CMMEMBERNUM member = 1;
        return Status(CMGroupJoin(&e, ctx.get(), kGroup, &member, data.data(), static_cast<ULONG>(data.size()),
                                  nullptr, 0, handle.get(), nullptr, 0), e);
    });
    leaver.join();
    EXPECT_FALSE(outcome.ok);
    // No answer was ever received, so the answer status in the message is 0.
    EXPECT_TRUE(ErrorIs(outcome.err, 12, 0, "", "CMGroupJoin", "RPC failed status(1) respMsg->status(0)"));
    IMPLGRPHANDLE zero = {};
    EXPECT_EQ(memcmp(handle.bytes, &zero, sizeof(zero)), 0) << "a failed join leaves the handle zero";
    EXPECT_EQ(VEZorInfo.cmRequestPipe, -1) << "a request cut off part-way closes the channel";
}

INSTANTIATE_TEST_SUITE_P(Leaving, MidRequestFault,
                         testing::Values(Leaving::ConnectionClosed, Leaving::DaemonStopped),
                         [](const testing::TestParamInfo<Leaving> &info) {
                             return info.param == Leaving::ConnectionClosed ? "ConnectionClosed" : "DaemonStopped";
                         });

/* After a fault, deleting the context and creating a new one connects afresh. */
TEST(FaultRecovery, ANewContextAfterAFaultConnectsAgain)
{
    FakeDaemon daemon;
    HostContext ctx;
    VANTIKERR err = {};
    ASSERT_EQ(CMInitContext(&err, ctx.get(), nullptr, nullptr, nullptr, 0), 1u);
    // The script applies to a single request: the first node list is cut off after 10 bytes, and
    // the one made on the new connection gets the normal answer.
    daemon.Script(CMMSGTYPE_NODESTATE, Action::Default().ClosingAfter(10));
    ULONG map[32], active = 0;
    EXPECT_EQ(CMGetNodeList(&err, ctx.get(), map, 32, &active, nullptr, 0), 0u);
    EXPECT_EQ(CMDeleteContext(&err, ctx.get(), nullptr, 0), 1u);
    ASSERT_EQ(CMInitContext(&err, ctx.get(), nullptr, nullptr, nullptr, 0), 1u);
    // Connections are counted over the daemon's whole life, so 2 means the original one plus the
    // one made by the second context.
    EXPECT_TRUE(daemon.WaitForConnections(2, kBound));
    EXPECT_EQ(CMGetNodeList(&err, ctx.get(), map, 32, &active, nullptr, 0), 1u) << ErrorText(err);
    EXPECT_EQ(active, 4u);
    EXPECT_EQ(CMDeleteContext(&err, ctx.get(), nullptr, 0), 1u);
}

/* ------------------------------------------------------------ dribbled answers and signal storms */

std::atomic<size_t> signalsTaken{0};
// Runs in signal context, where little is allowed; it does nothing but increment an atomic, taking
// no lock and allocating nothing.
void TakeSignal(int) { signalsTaken++; }

/*
 * SIGUSR1 to every registered thread about every 100 us, with a handler
 * installed without SA_RESTART: blocked reads, writes, polls and sleeps
 * return EINTR or short counts.
 */
class SignalStorm {
public:
    // The handler is in place before any thread can be targeted. Under the default action the
    // first SIGUSR1 would end the process.
    SignalStorm()
    {
        struct sigaction action = {};
        action.sa_handler = TakeSignal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR1, &action, &saved_);
    }
    ~SignalStorm()
    {
        // The sender must be finished before the previous action is restored, for the same reason:
        // a late signal could otherwise meet the default action.
        Stop();
        sigaction(SIGUSR1, &saved_, nullptr);
    }
    void Target(pthread_t thread)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        targets_.push_back(thread);
    }
    // The sender holds the mutex for a whole pass over the targets. Once this returns, no further
    // signal is sent to the thread, so it may exit without its identifier being used after its
    // end.
    void Untarget(pthread_t thread)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::erase_if(targets_, [&](pthread_t t) { return pthread_equal(t, thread); });
    }
    void Start()
    {
        sender_ = std::thread([this] {
            while (!stop_) {
                {
                    // Held for the pass only and released before the sleep, so threads can
                    // register and leave between passes.
                    std::lock_guard<std::mutex> lock(mutex_);
                    for (pthread_t t : targets_)
                        pthread_kill(t, SIGUSR1);
                    // Counts signals sent, which can exceed those taken: a SIGUSR1 that arrives
                    // while one is already pending for the thread merges with it.
                    sent_ += targets_.size();
                }
                std::this_thread::sleep_for(100us);
            }
        });
    }
    void Stop()
    {
        // May be called twice, by the test and again by the destructor; the second call finds the
        // sender no longer joinable and does nothing more.
        stop_ = true;
        if (sender_.joinable())
            sender_.join();
    }
    size_t Sent() const { return sent_; }

private:
    struct sigaction saved_ = {};
    std::mutex mutex_;
    std::vector<pthread_t> targets_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> sent_{0};
    std::thread sender_;
};

/* A thread that takes part in the storm from its start to its end. */
template <class Fn>
std::thread StormThread(SignalStorm &storm, Fn fn)
{
    // The thread registers itself, so its identifier is valid for as long as it is listed. The
    // function is copied in, but the storm is held by reference and must outlive the thread.
    return std::thread([&storm, fn] {
        storm.Target(pthread_self());
        fn();
        storm.Untarget(pthread_self());
    });
}

TEST(SignalStorm, DribbledExchangesOnEveryThreadGetTheirOwnAnswers)
{
    SequenceDaemon daemon;
    daemon.Dribble(true);
    HostContext ctx;
    VANTIKERR err = {};
    ASSERT_EQ(CMInitContext(&err, ctx.get(), nullptr, nullptr, nullptr, 0), 1u);
    // By default 8 threads make 60 requests each, 480 in all, over one shared context.
    const size_t threads = 8, requests = CountFromEnv("CM_FAULT_REQUESTS", 60);
    Mismatches bad;
    SignalStorm storm;
    storm.Start();
    std::vector<std::thread> workers;
    for (size_t t = 0; t < threads; t++)
        workers.push_back(StormThread(storm, [&, t] {
            // The thread and request numbers are passed along with the shared mismatch record, so
            // each request is distinct.
            for (size_t i = 0; i < requests; i++)
                MixedRequest(ctx.get(), t, i, bad, false);
        }));
    for (std::thread &w : workers)
        w.join();
    storm.Stop();
    EXPECT_EQ(bad.Count(), 0u) << bad.First();
    EXPECT_GT(signalsTaken.load(), threads * 10) << "the storm reached the threads";
    printf("storm: %zu dribbled requests on %zu threads, %zu signals sent, %zu taken\n", threads * requests,
           threads, storm.Sent(), signalsTaken.load());
    EXPECT_EQ(CMDeleteContext(&err, ctx.get(), nullptr, 0), 1u);
}

int64_t MsSince(std::chrono::steady_clock::time_point start)
{
    // Uses the steady clock, so wall-clock changes do not matter, and truncates to whole
    // milliseconds: 29.9 ms counts as 29 and fails a check for 30.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

/* Opens the member's event pipe for writing, as the daemon would. */
int OpenPipeOf(CMCONTEXT context, CMPHANDLE handle)
{
    // On a FIFO, a non-blocking open for writing fails at once when nobody has it open for
    // reading, so the member must already have joined. The caller owns the descriptor and closes
    // it.
    return open(EventPipePath(context, handle).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
}

TEST(SignalStorm, JoinsEventWaitsAndHeldRecordsSeeOutTheirTime)
{
    SequenceDaemon daemon;
    // With the default of 60 this gives 60 / 6 + 2 = 12 rounds, 48 joins over 4 threads. The added
    // 2 keeps some rounds even when the environment asks for very few requests.
    const size_t threads = 4, rounds = CountFromEnv("CM_FAULT_REQUESTS", 60) / 6 + 2;
    std::vector<HostContext> contexts(threads);
    VANTIKERR err = {};
    for (HostContext &ctx : contexts)
        ASSERT_EQ(CMInitContext(&err, ctx.get(), nullptr, nullptr, nullptr, 0), 1u);
    Mismatches bad;
    SignalStorm storm;
    storm.Start();
    std::vector<std::thread> workers;
    for (size_t t = 0; t < threads; t++)
        workers.push_back(StormThread(storm, [&, t] {
            HostHandle handle;
            std::string group = GroupOf(t);
            for (size_t r = 0; r < rounds; r++) {
                VANTIKERR e = {};
                CMMEMBERNUM member = static_cast<CMMEMBERNUM>(t);
                // A failed join ends this thread's rounds, because the later steps all need a
                // valid handle. The failure goes into the shared record for the main thread to
                // report.
                if (CMGroupJoin(&e, contexts[t].get(), group.data(), &member, nullptr, 0, nullptr, 0, handle.get(), nullptr, 0) != 1) {
                    bad.Add("join under signals: " + ErrorText(e));
                    return;
                }
                CMGROUPMAP map;
                auto start = std::chrono::steady_clock::now();
                // Nothing has been written, so the wait must last its full 30 ms. A signal that
                // interrupts it must not shorten it, which is what the elapsed time checks.
                CMGROUPEVENT event = CMGroupGetStatus(&e, handle.get(), &map, 30, nullptr, 0);
                if (event != CMGROUPEVENT_NULL || MsSince(start) < 30)
                    bad.Add("an empty wait of 30 ms returned " + std::to_string(event) + " after " +
                            std::to_string(MsSince(start)) + " ms");
                /* A record valid 40 ms from now: held, slept on, then handed out. */
                int pipe = OpenPipeOf(contexts[t].get(), handle.get());
                GROUPEVENT record = {};
                record.event = CMGROUPEVENT_SUSPEND;
                struct timeval now;
                gettimeofday(&now, nullptr);
                // Worked out in 64-bit microseconds so that the carry into seconds comes out
                // right: 100 s and 980000 us plus 40000 gives 101020000, which splits into 101 s
                // and 20000 us.
                int64_t due = (static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec) + 40000;
                record.ValidTime.tv_sec = static_cast<LONG>(due / 1000000);
                record.ValidTime.tv_usec = static_cast<LONG>(due % 1000000);
                if (pipe < 0 || write(pipe, &record, sizeof(record)) != static_cast<ssize_t>(sizeof(record)))
                    bad.Add("the test could not write its record");
                start = std::chrono::steady_clock::now();
                // 25 ms is shorter than the 40 ms until the record is valid, so this call must
                // sleep its full time and still return no event.
                event = CMGroupGetStatus(&e, handle.get(), &map, 25, nullptr, 0);
                if (event != CMGROUPEVENT_NULL || MsSince(start) < 25)
                    bad.Add("a held record's sleep of 25 ms ended after " + std::to_string(MsSince(start)) + " ms");
                // Two waits of 25 ms already pass the 40 ms mark, so the second normally delivers
                // the record. Up to four extra waits leave room for a slow machine.
                for (int i = 0; i < 4 && event == CMGROUPEVENT_NULL; i++)
                    event = CMGroupGetStatus(&e, handle.get(), &map, 25, nullptr, 0);
                if (event != CMGROUPEVENT_SUSPEND)
                    bad.Add("the held record came out as " + std::to_string(event) + " " + ErrorText(e));
                if (pipe >= 0)
                    close(pipe);
                if (CMGroupExit(&e, handle.get(), nullptr, 0) != 1)
                    bad.Add("exit under signals: " + ErrorText(e));
            }
        }));
    for (std::thread &w : workers)
        w.join();
    // Stopped only after the workers are joined, so the storm covers their whole run.
    storm.Stop();
    EXPECT_EQ(bad.Count(), 0u) << bad.First();
    EXPECT_GT(signalsTaken.load(), threads * 10);
    printf("storm: %zu joins with waits on %zu threads, %zu signals sent, %zu taken\n", threads * rounds, threads,
           storm.Sent(), signalsTaken.load());
    for (HostContext &ctx : contexts)
        EXPECT_EQ(CMDeleteContext(&err, ctx.get(), nullptr, 0), 1u);
}

} // namespace
