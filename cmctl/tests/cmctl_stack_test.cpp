/*
 * The stack a user runs: cmdaemon, rizuzodi.so and cmctl together. Group
 * members are cmctl watch processes, library calls made by the test itself,
 * or forked children using the library.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string.h>

#include <algorithm>
#include <iterator>
#include <list>
#include <memory>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "cmapi.h"
#include "daemon_process.h"

namespace cmtest {
namespace {

using Json = nlohmann::json;

// Runs real processes against each other and checks what each side saw. A DaemonProcess serves,
// Cmctl keeps a watch running in the background, RunCmctl runs one command to its end, and Host
// makes the test process itself a member through library calls. Results come back through cmctl's
// output files, the events the library returns and the daemon's STATS line. A test waits until a
// member is seen as JOINED before its next step, because member numbers and maps depend on the
// order of joins. Two tests start no daemon, to see how cmctl fails or refuses by itself.
constexpr const char *kWideGroups = R"(
[cluster]
name = "stack"
max_members = 64

[[node]]
name = "solo"
)";

// The delay has to be well above the 100 ms polls of the test that uses it, so that several of
// them fall before an event becomes valid.
constexpr const char *kDelayedEvents = R"(
[cluster]
name = "delayed"
event_delay_ms = 1500

[[node]]
name = "solo"
)";

/* A cmctl run; its output files are named after `name`. */
class Cmctl : public ChildProcess {
public:
    // Two runs alive at the same time need different names, or they would share their output
    // files.
    Cmctl(const std::string &name, const std::vector<std::string> &args)
        : ChildProcess(Argv(args), "/tmp/" + name + ".out", "/tmp/" + name + ".err")
    {
    }

    /* The JSON lines printed so far. */
    std::vector<Json> Lines() const
    {
        std::vector<Json> lines;
        std::istringstream text(Output());
        for (std::string line; std::getline(text, line);)
            lines.push_back(Json::parse(line, nullptr, false));
        return lines;
    }

    /* Waits for a line with this event and these members. */
    bool Sees(const std::string &event, const std::vector<ULONG> &members) const
    {
        // The whole output is read again on each try, so an event printed before this call counts
        // as well. The member list must match exactly and in order: {0, 1} is not satisfied by {0,
        // 1, 2}.
        return WaitUntil([&] {
            for (const Json &line : Lines())
                if (line.value("event", "") == event && line.contains("members") &&
                    line["members"].get<std::vector<ULONG>>() == members)
                    return true;
            return false;
        });
    }

private:
    // Static because it runs while the base class is being initialised, before there is a Cmctl
    // object to call it on.
    static std::vector<std::string> Argv(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {CMCTL_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
};

/* Runs cmctl to its end; returns the exit code, or -1 when it did not end in time. */
int RunCmctl(const std::vector<std::string> &args, std::string *out = nullptr,
             std::string *err = nullptr)
{
    // The files of "run" are reused by each call, which works because a call reads them before it
    // returns and the test makes its calls one after another.
    Cmctl run("run", args);
    // Waiting comes before reading: only a process that has ended has written all its output.
    std::optional<int> status = run.Wait(30000ms);
    if (out != nullptr)
        *out = run.Output();
    if (err != nullptr)
        *err = run.Errors();
    // A run killed by a signal also gives -1, so a crash cannot be mistaken for one of cmctl's own
    // exit codes.
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

/* This process as a host of the library: one context, its memberships. */
class Host {
public:
    // The size call needs `error`, which is ready here because it is declared before context_:
    // members are initialised in order of declaration, not in the order of this list.
    Host() : context_(CMGetDataTypeSize(&error, CMDATATYPE_CONTEXT, nullptr, 0))
    {
        // EXPECT rather than ASSERT, since a fatal googletest assertion returns from its function
        // and cannot be used in a constructor.
        EXPECT_EQ(CMInitContext(&error, context(), nullptr, nullptr, nullptr, 0), 1u);
    }
    // Deleting the context ends the memberships still open. The members are destroyed after this
    // body, so the context and handle buffers still exist during the call.
    ~Host() { CMDeleteContext(&error, context(), nullptr, 0); }

    CMCONTEXT context() { return context_.data(); }

    /* A handle buffer in the size the library reports; it lives as long as the host. */
    CMPHANDLE NewHandle()
    {
        // Growing a list leaves its elements where they are, so handles given out earlier stay
        // valid.
        handles_.emplace_back(CMGetDataTypeSize(&error, CMDATATYPE_PGRPHANDLE, nullptr, 0));
        return handles_.back().data();
    }

    // The casts satisfy a C interface that takes non-const pointers. Only private data can be
    // given here: the public pair is passed as null and 0. Tests compare the result with 1 for
    // success.
    CMSTATUS Join(const std::string &group, CMMEMBERNUM *member, CMPHANDLE handle,
                  const std::string &privateData = "")
    {
        return CMGroupJoin(&error, context(), const_cast<char *>(group.c_str()), member,
                           const_cast<char *>(privateData.data()),
                           static_cast<ULONG>(privateData.size()), nullptr, 0, handle, nullptr, 0);
    }

    /* The next event that is not NULL, within `calls` status calls of `millis` each. */
    CMGROUPEVENT NextEvent(CMPHANDLE handle, CMGROUPMAP *map, int calls = 50, CMTIME millis = 200)
    {
        // With the defaults this waits at most 50 x 200 ms = 10 s. An error such as
        // CMGROUPEVENT_EINVAL is not NULL either and is returned at once, so callers compare with
        // the exact event they expect.
        for (int i = 0; i < calls; i++) {
            CMGROUPEVENT event = CMGroupGetStatus(&error, handle, map, millis, nullptr, 0);
            if (event != CMGROUPEVENT_NULL)
                return event;
        }
        return CMGROUPEVENT_NULL;
    }

    // Holds the record of the latest call made through this host, so a test must read it before
    // making another one. It has to stay declared above context_, whose initialiser uses it.
    VANTIKERR error = {};

private:
    std::vector<char> context_;
    std::list<std::vector<char>> handles_;
};

std::vector<ULONG> Members(const CMGROUPMAP &map)
{
    std::vector<ULONG> members;
    // Member m is bit m % 8, counted from the lowest, of byte m / 8: member 10 is bit 2 of byte 1.
    // The bound of 64 covers the largest group configured in these tests.
    for (ULONG m = 0; m < 64; m++)
        if ((map.MemberBits[m / 8] >> (m % 8)) & 1)
            members.push_back(m);
    return members;
}

TEST(StackTest, TwoWatchersSeeEachOthersReconfigurationsWithTheRightMaps)
{
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.serving());
    Cmctl first("first", {"--json", "watch", "g", "--public", "first"});
    // The first watcher must have joined before the second starts, or the two could swap numbers 0
    // and 1 and the maps below would not fit.
    ASSERT_TRUE(first.Sees("JOINED", {0})) << first.Errors();
    Cmctl second("second", {"--json", "watch", "g"});
    ASSERT_TRUE(second.Sees("JOINED", {0, 1})) << second.Errors();
    EXPECT_TRUE(first.Sees("RECONFIG", {0, 1})) << first.Output();

    // An interrupt asks for an orderly end: the watch leaves the group, prints LEFT as its last
    // line and exits with 0.
    first.Signal(SIGINT);
    std::optional<int> status = first.Wait(10000ms);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << first.Errors();
    EXPECT_EQ(first.Lines().back().value("event", ""), "LEFT");
    EXPECT_TRUE(second.Sees("RECONFIG", {1})) << second.Output();

    std::string out;
    ASSERT_EQ(RunCmctl({"--json", "group", "g"}, &out), 0);
    Json group = Json::parse(out);
    ASSERT_EQ(group["members"].size(), 1u);
    // The remaining member keeps number 1; numbers do not move up when a lower one becomes free.
    EXPECT_EQ(group["members"][0]["member"], 1);
    // The finished group command no longer counts as a client, which leaves the second watcher
    // alone.
    EXPECT_EQ(daemon.Admin("STATS"), "OK clients=1 memberships=1 groups=1");
}

TEST(StackTest, AMemberKilledWithSigkillDisappearsAndTheOthersAreReconfigured)
{
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.serving());
    // Explicit numbers with a gap make it plain in the maps which of the two is missing.
    Cmctl survivor("survivor", {"--json", "watch", "g", "--member", "3"});
    ASSERT_TRUE(survivor.Sees("JOINED", {3}));
    Cmctl victim("victim", {"--json", "watch", "g", "--member", "5"});
    ASSERT_TRUE(victim.Sees("JOINED", {3, 5}));
    ASSERT_TRUE(survivor.Sees("RECONFIG", {3, 5}));
    // SIGKILL cannot be caught, so the victim has no chance to leave the group: the daemon has to
    // notice the loss by itself.
    victim.Signal(SIGKILL);
    ASSERT_TRUE(victim.Wait(10000ms));
    // Seeing the new map first also orders the next check: by then the daemon has dealt with the
    // lost member, so STATS can be compared directly.
    EXPECT_TRUE(survivor.Sees("RECONFIG", {3})) << survivor.Output();
    EXPECT_EQ(daemon.Admin("STATS"), "OK clients=1 memberships=1 groups=1");
}

TEST(StackTest, PrivateDataIsGivenWithinTheGroupAndRefusedOutsideIt)
{
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.serving());
    // The number is fixed at 0 because the questions below ask for that member by number.
    Cmctl holder("holder", {"--json", "watch", "g", "--member", "0", "--private", "the secret",
                            "--public", "hello"});
    ASSERT_TRUE(holder.Sees("JOINED", {0}));

    Host host;
    char buffer[64] = {};
    ULONG size = 0;
    /* Public data goes to anyone, a context alone is enough. */
    ASSERT_EQ(CMGetMemberPublicInfo(&host.error, host.context(), const_cast<char *>("g"), 0,
                                    buffer, sizeof(buffer), &size, nullptr, 0),
              1u);
    // The string is built from the returned size, not from a terminator: member data is plain
    // bytes with a length.
    EXPECT_EQ(std::string(buffer, size), "hello");

    /* A member of another group asks for member 0: that is looked for in its own group. */
    CMMEMBERNUM other = 4;
    CMPHANDLE outside = host.NewHandle();
    ASSERT_EQ(host.Join("h", &other, outside), 1u);
    // Still 5 from the public answer; cleared so that the later check for 0 says something about
    // the refused call.
    size = 0;
    EXPECT_EQ(CMGetMemberPrivateInfo(&host.error, outside, 0, buffer, sizeof(buffer), &size,
                                     nullptr, 0),
              0u);
    EXPECT_EQ(host.error.ErrorCategory, 12u);
    // This is the text form that the render tests feed to Reason; a change in it would leave cmctl
    // unable to find the daemon's status.
    EXPECT_STREQ(reinterpret_cast<char *>(host.error.OtherInfo),
                 "RPC failed status(0) respMsg->status(-6)");
    EXPECT_EQ(size, 0u);

    /* As a member of the group, the same question is answered. */
    CMMEMBERNUM inside = 0xFFFFFFFFu;
    // A second handle on the same context: one client can belong to two groups at once, and the
    // handle decides which group a question is about.
    CMPHANDLE member = host.NewHandle();
    ASSERT_EQ(host.Join("g", &inside, member), 1u);
    ASSERT_EQ(CMGetMemberPrivateInfo(&host.error, member, 0, buffer, sizeof(buffer), &size,
                                     nullptr, 0),
              1u);
    EXPECT_EQ(std::string(buffer, size), "the secret");
}

TEST(StackTest, SecondaryMembersAreInTheMapAndDeletingAContextEndsEveryMembership)
{
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.serving());
    Cmctl watcher("watcher", {"--json", "watch", "g", "--member", "0"});
    ASSERT_TRUE(watcher.Sees("JOINED", {0}));
    {
        // The inner block sets the moment at which the context is deleted: Host's destructor runs
        // at its closing brace, while the daemon and the watcher are still alive to see the
        // effect.
        Host host;
        CMSHANDLE secondary = host.NewHandle();
        ASSERT_EQ(CMGroupRegister(&host.error, host.context(), const_cast<char *>("g"), 3,
                                  secondary, nullptr, 0),
                  1u)
            << host.error.OtherInfo;
        EXPECT_TRUE(watcher.Sees("RECONFIG", {0, 3}));
        CMGROUPMAP map = {};
        // A secondary member counts in the map but cannot ask for events. The refusal is expected
        // at once, even with a waiting time of 0.
        EXPECT_EQ(CMGroupGetStatus(&host.error, secondary, &map, 0, nullptr, 0),
                  CMGROUPEVENT_EINVAL);
        EXPECT_STREQ(reinterpret_cast<char *>(host.error.OtherInfo), "not a primary member");
        ASSERT_EQ(CMGroupDeregister(&host.error, secondary, nullptr, 0), 1u) << host.error.OtherInfo;
        EXPECT_TRUE(watcher.Sees("RECONFIG", {0}));

        /* One primary and one secondary membership, both ended by deleting the context. */
        CMMEMBERNUM number = 5;
        // The handle pointers are not kept because nothing exits these memberships one by one;
        // their buffers live on inside the host.
        ASSERT_EQ(host.Join("g", &number, host.NewHandle()), 1u);
        ASSERT_EQ(CMGroupRegister(&host.error, host.context(), const_cast<char *>("g"), 6,
                                  host.NewHandle(), nullptr, 0),
                  1u);
        EXPECT_TRUE(watcher.Sees("RECONFIG", {0, 5, 6}));
        // Two clients are the watcher and this process. Three memberships are 0, 5 and 6: the host
        // counts once as a client but twice as a member.
        EXPECT_EQ(daemon.Admin("STATS"), "OK clients=2 memberships=3 groups=1");
    }
    EXPECT_TRUE(watcher.Sees("RECONFIG", {0}));
    // The daemon may finish its clean-up shortly after the context is gone, so the figures are
    // polled rather than read once.
    EXPECT_TRUE(WaitUntil([&] { return daemon.Admin("STATS") == "OK clients=1 memberships=1 groups=1"; }));
    EXPECT_EQ(daemon.Log().find("refused"), std::string::npos) << daemon.Log();
}

TEST(StackTest, ADelayedValidityTimeFromTheConfigurationHoldsEventsInGroupGetStatus)
{
    DaemonProcess daemon(kDelayedEvents);
    ASSERT_TRUE(daemon.serving());
    Host host;
    CMMEMBERNUM number = 0xFFFFFFFFu;
    CMPHANDLE handle = host.NewHandle();
    // The clock starts before the join, since the wait inside that call is what is measured. The
    // bound of 1000 ms leaves room below the configured 1500 ms.
    auto joinStart = std::chrono::steady_clock::now();
    ASSERT_EQ(host.Join("g", &number, handle), 1u) << host.error.OtherInfo;
    /* The join itself waited for its first event's validity time. */
    EXPECT_GE(std::chrono::steady_clock::now() - joinStart, 1000ms);

    Cmctl second("second", {"--json", "watch", "g"});
    // The daemon's count is watched, not the second watcher's JOINED line: that line is itself
    // held back by the delay, and by the time it appeared the RECONFIG would be due here too.
    ASSERT_TRUE(WaitUntil([&] { return daemon.Admin("STATS").find("memberships=2") != std::string::npos; }));
    /* The RECONFIG is in the pipe now, valid 1.5 s from now: the first calls hold it. */
    CMGROUPMAP map = {};
    int held = 0;
    CMGROUPEVENT event = CMGROUPEVENT_NULL;
    // Each call waits up to 100 ms, so about 15 of them fit into the delay; 5 are demanded to
    // allow for a slow start. The 40 calls end the loop after about 4 s when no event comes.
    for (int call = 0; call < 40 && event == CMGROUPEVENT_NULL; call++) {
        event = CMGroupGetStatus(&host.error, handle, &map, 100, nullptr, 0);
        held += event == CMGROUPEVENT_NULL ? 1 : 0;
    }
    EXPECT_EQ(event, CMGROUPEVENT_RECONFIG);
    EXPECT_EQ(Members(map), (std::vector<ULONG>{0, 1}));
    EXPECT_GE(held, 5) << "the record was handed out before its validity time";
}

TEST(StackTest, AdminEventsReachThePrimaryMembers)
{
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.serving());
    Host host;
    CMMEMBERNUM number = 2;
    CMPHANDLE handle = host.NewHandle();
    ASSERT_EQ(host.Join("g", &number, handle), 1u);
    Cmctl watcher("watcher", {"--json", "watch", "g"});
    // The watcher asks for no number and gets 0, the lowest one free beside 2.
    ASSERT_TRUE(watcher.Sees("JOINED", {0, 2}));
    CMGROUPMAP map = {};
    // The watcher's join put a RECONFIG in front of whatever follows. It is taken off here so that
    // the next event read is the SUSPEND.
    ASSERT_EQ(host.NextEvent(handle, &map), CMGROUPEVENT_RECONFIG);

    std::string out;
    ASSERT_EQ(RunCmctl({"event", "suspend", "g"}, &out), 0);
    // The two are this process and the watcher: the command is run by a third process that is not
    // a member.
    EXPECT_EQ(out, "SUSPEND written to 2 primary members of group \"g\"\n");
    EXPECT_EQ(host.NextEvent(handle, &map), CMGROUPEVENT_SUSPEND);
    EXPECT_EQ(Members(map), (std::vector<ULONG>{0, 2}));
    EXPECT_TRUE(watcher.Sees("SUSPEND", {0, 2}));

    // Each event is read before the next command is given, so a lost or swapped one fails at its
    // own step.
    ASSERT_EQ(RunCmctl({"event", "resume", "g"}), 0);
    EXPECT_EQ(host.NextEvent(handle, &map), CMGROUPEVENT_RESUME);
    ASSERT_EQ(RunCmctl({"event", "abort", "g"}), 0);
    EXPECT_EQ(host.NextEvent(handle, &map), CMGROUPEVENT_ABORT);
}

/* One client in a forked child: join, then leave in one of three ways. */
int ClientLife(int index)
{
    // This runs in a forked child, so it reports through return values and not through googletest:
    // each failing step has its own code from 10 to 14, and 0 means success.
    VANTIKERR error = {};
    std::vector<char> context(CMGetDataTypeSize(&error, CMDATATYPE_CONTEXT, nullptr, 0));
    std::vector<char> handle(CMGetDataTypeSize(&error, CMDATATYPE_PGRPHANDLE, nullptr, 0));
    if (!CMInitContext(&error, context.data(), nullptr, nullptr, nullptr, 0))
        return 10;
    // The last digit picks one of ten groups and the remainder by 3 picks the way of leaving.
    // Client 37 joins "g7" and, as 37 % 3 = 1, deletes its context without an exit.
    std::string group = "g" + std::to_string(index % 10);
    std::string data = "client " + std::to_string(index);
    CMMEMBERNUM member = 0xFFFFFFFFu;
    if (!CMGroupJoin(&error, context.data(), group.data(), &member, data.data(),
                     static_cast<ULONG>(data.size()), data.data(), static_cast<ULONG>(data.size()),
                     handle.data(), nullptr, 0))
        return 11;
    switch (index % 3) {
    case 0: /* exit, then delete the context */
        if (!CMGroupExit(&error, handle.data(), nullptr, 0))
            return 12;
        return CMDeleteContext(&error, context.data(), nullptr, 0) ? 0 : 13;
    case 1: /* delete the context, which exits the membership */
        return CMDeleteContext(&error, context.data(), nullptr, 0) ? 0 : 14;
    default: /* vanish without a word */
        // Ends the process at once, with no library call: the connection closes because the kernel
        // closes the descriptors. The code 0 marks it as a success, since vanishing is the
        // intended course.
        _exit(0);
    }
}

TEST(StackTest, TwoHundredClientsJoiningAndLeavingAtOnceLeaveNothingBehind)
{
    // Two hundred clients in ten groups can mean 20 members in one group at the same time, more
    // than the 8 that the default configuration allows, so the limit of 64 is needed.
    DaemonProcess daemon(kWideGroups);
    ASSERT_TRUE(daemon.serving());
    // Taken before the first client connects; the final comparison needs this figure as its
    // starting point.
    size_t descriptors = daemon.DescriptorsAtRest();
    ASSERT_GT(descriptors, 0u);

    std::vector<pid_t> children;
    for (int i = 0; i < 200; i++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // _exit keeps the child from going on with the test, and from running exit handlers and
        // flushing buffers that it inherited from the parent.
        if (pid == 0)
            _exit(ClientLife(i));
        children.push_back(pid);
    }
    int failed = 0;
    // One deadline for the whole crowd, not 60 s for each child, so a stuck daemon cannot hold the
    // test up for hours.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    for (pid_t pid : children) {
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        // Once the loop has collected the child, this second call returns -1 and leaves `status`
        // as it was. It returns 0 only for a child still running at the deadline, which is then
        // killed and waited for so that no zombie stays.
        if (waitpid(pid, &status, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        // A child killed above did not exit normally, so WIFEXITED is false and it counts as
        // failed, just like one with a code from 10 to 14.
        failed += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
    }
    EXPECT_EQ(failed, 0);
    EXPECT_TRUE(WaitUntil(
        [&] { return daemon.Admin("STATS") == "OK clients=0 memberships=0 groups=0"; }))
        << daemon.Admin("STATS");
    // Exact equality is wanted: one descriptor left over from 200 clients would be a leak. It is
    // polled because the last ones may close a little later than the counters fall.
    EXPECT_TRUE(WaitUntil([&] { return daemon.OpenDescriptors() == descriptors; }))
        << daemon.OpenDescriptors() << " descriptors open, " << descriptors << " before";
    /* A clean stop; under the sanitizers the daemon's exit also reports any leak. */
    int status = daemon.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << daemon.Log().substr(0, 2000);
}

TEST(StackTest, CmctlShowsTheClusterAndItsGroups)
{
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.serving());
    Cmctl text("text", {"--json", "watch", "g", "--member", "1", "--public", "text data"});
    ASSERT_TRUE(text.Sees("JOINED", {1})) << text.Errors();
    // Two control characters make data that is not shown as text, so the same group exercises both
    // the quoted and the hex form.
    Cmctl binary("binary", {"--json", "watch", "g", "--member", "6", "--public", "\x01\x02"});
    ASSERT_TRUE(binary.Sees("JOINED", {1, 6})) << binary.Errors();
    std::string out;

    ASSERT_EQ(RunCmctl({"nodes"}, &out), 0);
    EXPECT_EQ(out, "NODE  NAME   STATE\n"
                   "0     alpha  up\n"
                   "1     beta   up     (local)\n"
                   "2     gamma  down\n");
    /*
     * Beside the library's map and data, the daemon's view of each member:
     * type, node, process and user; the age is whatever time has passed.
     */
    ASSERT_EQ(RunCmctl({"group", "g"}, &out), 0);
    // The table is compared word by word because column widths follow the length of the process
    // numbers. Spaces inside data split too, so "text data" takes up two words.
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        rows.emplace_back(std::istream_iterator<std::string>(words), std::istream_iterator<std::string>());
    }
    std::string uid = std::to_string(getuid());
    using Row = std::vector<std::string>;
    ASSERT_EQ(rows.size(), 4u) << out;
    EXPECT_EQ(rows[0], (Row{"group", "\"g\":", "2", "members"}));
    EXPECT_EQ(rows[1], (Row{"MEMBER", "TYPE", "NODE", "PID", "UID", "AGE", "PUBLIC", "DATA"}));
    // The age cannot be known in advance, so a word of digits followed by "s" is replaced with a
    // fixed one. Anything else in that place is left alone and fails the comparison. The size
    // check protects the index when a row is too short.
    for (Row *row : {&rows[2], &rows[3]})
        if (row->size() > 5 && std::all_of((*row)[5].begin(), (*row)[5].end() - 1, ::isdigit) &&
            (*row)[5].back() == 's')
            (*row)[5] = "AGE";
    EXPECT_EQ(rows[2], (Row{"1", "primary", "1", std::to_string(text.pid()), uid, "AGE", "\"text", "data\""}))
        << out;
    EXPECT_EQ(rows[3], (Row{"6", "primary", "1", std::to_string(binary.pid()), uid, "AGE", "0x0102"})) << out;
    // A group without members is an answer and not a failure, hence the exit code 0.
    ASSERT_EQ(RunCmctl({"group", "empty"}, &out), 0);
    EXPECT_EQ(out, "group \"empty\": no members\n");

    ASSERT_EQ(RunCmctl({"--json", "status"}, &out), 0);
    Json status = Json::parse(out);
    EXPECT_EQ(status["interface_version"], "2.0");
    EXPECT_EQ(status["vendor"], "Vantik 8.1 Reference CM");
    EXPECT_EQ(status["local_node"], 1);
    EXPECT_EQ(status["local_node_name"], "beta");
    EXPECT_EQ(status["max_nodes"], 3);
    // The limit of 8 is also where "members 0 to 7" in the refusal test comes from.
    EXPECT_EQ(status["max_members"], 8);
    ASSERT_EQ(RunCmctl({"--json", "nodes"}, &out), 0);
    EXPECT_EQ(Json::parse(out)["nodes"][2]["state"], "down");
    ASSERT_EQ(RunCmctl({"--json", "group", "g"}, &out), 0);
    Json group = Json::parse(out);
    EXPECT_EQ(group["members"][0]["public_data"], "text data");
    // Binary data keeps the "public_data" key with null, so a reader of the JSON finds the key for
    // each member and looks to the hex form when it is null.
    EXPECT_TRUE(group["members"][1]["public_data"].is_null());
    EXPECT_EQ(group["members"][1]["public_data_hex"], "0102");

    // Comes last because it changes the cluster: the tables above expect node 2 to be down.
    ASSERT_EQ(RunCmctl({"node", "up", "2"}, &out), 0);
    EXPECT_EQ(out, "node 2 is up\n");
    ASSERT_EQ(RunCmctl({"--json", "nodes"}, &out), 0);
    EXPECT_EQ(Json::parse(out)["nodes"][2]["state"], "up");
}

TEST(StackTest, WithoutADaemonCmctlSaysSoAndTheLibraryWritesNothingToItsOutput)
{
    std::string out, err;
    // Exit code 1 stands for a failure met while running, as opposed to 2 for a command line that
    // cmctl rejects.
    EXPECT_EQ(RunCmctl({"status"}, &out, &err), 1);
    EXPECT_EQ(err, "cmctl: no daemon is listening on /tmp/.vantikcmsock: start cmdaemon\n");
    EXPECT_EQ(out, "");
    // Node commands use the admin socket, so the message has to name that path and not the one
    // used by the library.
    EXPECT_EQ(RunCmctl({"node", "down", "1"}, &out, &err), 1);
    EXPECT_EQ(err, "cmctl: no daemon is listening on /tmp/.vantikcmsock.admin: start cmdaemon\n");
}

/* One line on standard error, its start as given, and the exit code; none of the library's internals. */
struct FailureCase {
    std::vector<std::string> args;
    int code;
    // Compared as a prefix. A case that ends in a line break pins down the whole message, because
    // exactly one line break is allowed in the output.
    std::string error;
};

void ExpectFailures(const std::vector<FailureCase> &cases)
{
    for (const FailureCase &c : cases) {
        std::string line, out, err;
        // Arguments can be thousands of bytes long, so the label for failure messages keeps the
        // first 20 bytes of each.
        for (const std::string &arg : c.args)
            line += (arg.size() > 20 ? arg.substr(0, 20) + "..." : arg) + " ";
        EXPECT_EQ(RunCmctl(c.args, &out, &err), c.code) << line << err;
        EXPECT_EQ(err.substr(0, c.error.size()), c.error) << line;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << line << err;
        // None of the library's own terms may reach the user, whichever layer the failure came
        // from.
        for (const char *internal : {"category", "CMGroup", "respMsg", "RPC failed", "POLLHUP"})
            EXPECT_EQ(err.find(internal), std::string::npos) << line << err;
    }
}

TEST(StackTest, UsageAndLimitsAreRefusedBeforeAnythingIsSent)
{
    /* No daemon: a case that got past cmctl's own checks would fail on the missing socket (exit 1). */
    const std::string name128(128, 'n'), name129(129, 'n');
    const std::string data7956(7956, 'd'), data7957(7957, 'd');
    ExpectFailures({
        {{}, 2, "cmctl: A subcommand is required"},
        {{"frobnicate"}, 2,
         "cmctl: unknown command \"frobnicate\"; commands: status, nodes, groups, group, monitor, "
         "stats, watch, node, event\n"},
        {{"--json", "bogus", "--json"}, 2, "cmctl: unknown command \"bogus\""},
        {{"node", "sideways", "1"}, 2, "cmctl: STATE: sideways not in {up,down}"},
        {{"group"}, 2, "cmctl: NAME is required"},
        {{"group", ""}, 2, "cmctl: the group name is empty: give a name of 1 to 128 bytes\n"},
        {{"watch", ""}, 2, "cmctl: the group name is empty"},
        {{"watch", name129}, 2,
         "cmctl: the group name is 129 bytes long: names have at most 128 bytes\n"},
        {{"group", name129, "--json"}, 2, "cmctl: the group name is 129 bytes long"},
        {{"event", "abort", name129}, 2, "cmctl: the group name is 129 bytes long"},
        /* One admin line must stay one command. */
        {{"event", "abort", "g\nNODE DOWN 0"}, 2, "cmctl: the group name has a line break"},
        {{"watch", "g", "--public", data7957}, 2,
         "cmctl: the public data is 7957 bytes long: member data has at most 7956 bytes\n"},
        {{"watch", "g", "--private", data7957}, 2, "cmctl: the private data is 7957 bytes long"},
        {{"monitor", "-i", "0"}, 2, "cmctl: --interval: Value 0 not in range"},
        /* At the limits: past cmctl's checks, to the missing daemon. */
        {{"watch", name128, "--public", data7956, "--private", data7956}, 1,
         "cmctl: no daemon is listening on /tmp/.vantikcmsock"},
        {{"group", name128}, 1, "cmctl: no daemon is listening on /tmp/.vantikcmsock"},
    });
    std::string out;
    EXPECT_EQ(RunCmctl({"--version"}, &out), 0);
    EXPECT_EQ(out, "cmctl 2.0.0\n");
}

TEST(StackTest, OptionsWorkBeforeAndAfterTheSubcommand)
{
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.serving());
    std::string before, after, between;
    ASSERT_EQ(RunCmctl({"--json", "nodes"}, &before), 0);
    ASSERT_EQ(RunCmctl({"nodes", "--json"}, &after), 0);
    // The outputs can be compared as whole texts because nothing changes the cluster between the
    // two runs.
    EXPECT_EQ(after, before);
    EXPECT_EQ(Json::parse(after)["local_node"], 1);
    // The group has no members, so there are no ages in the answer that could differ from one run
    // to the next.
    ASSERT_EQ(RunCmctl({"--json", "group", "g"}, &before), 0);
    ASSERT_EQ(RunCmctl({"group", "--json", "g"}, &between), 0);
    ASSERT_EQ(RunCmctl({"group", "g", "--json"}, &after), 0);
    EXPECT_EQ(between, before);
    EXPECT_EQ(after, before);
    EXPECT_EQ(Json::parse(after)["group"], "g");
    std::string err;
    // The option that takes a value also works behind the command's own arguments, and its path
    // must replace the default in the message. The error stays a plain line although JSON was
    // asked for.
    ASSERT_EQ(RunCmctl({"node", "up", "2", "--admin-socket", "/tmp/none", "--json"}, &after, &err), 1);
    EXPECT_EQ(err, "cmctl: no daemon is listening on /tmp/none: start cmdaemon\n");
}

TEST(StackTest, RefusalsByTheDaemonSayWhy)
{
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.serving());
    // Holds number 1 throughout, so that the last case below finds it taken.
    Cmctl holder("holder", {"--json", "watch", "g", "--member", "1"});
    ASSERT_TRUE(holder.Sees("JOINED", {1})) << holder.Errors();
    // The exit codes tell who refused: 1 when the daemon said no, 2 when cmctl found the number
    // out of range against the daemon's limit before joining.
    ExpectFailures({
        {{"node", "down", "1"}, 1,
         "cmctl: the daemon refused \"NODE DOWN 1\": node 1 is the local node and cannot be "
         "marked down\n"},
        {{"event", "abort", "nosuchgroup"}, 1,
         "cmctl: the daemon refused \"EVENT abort nosuchgroup\": group \"nosuchgroup\" has no "
         "members\n"},
        {{"watch", "g", "--member", "8"}, 2,
         "cmctl: member number 8 is out of range: this daemon's groups have members 0 to 7\n"},
        {{"watch", "g", "--member", "99", "--json"}, 2, "cmctl: member number 99 is out of range"},
        {{"watch", "g", "--member", "1"}, 1,
         "cmctl: joining group \"g\" as member 1: member 1 is taken: ask for another number or "
         "leave out --member\n"},
    });
    /* cmctl refused the number itself: the daemon never saw a join for it. */
    EXPECT_EQ(daemon.Log().find("member number 99"), std::string::npos) << daemon.Log();
}

TEST(StackTest, WatchSaysSoAndExitsOneWhenTheDaemonGoesAway)
{
    // Held by pointer so that the daemon can be ended in the middle of the test while the watcher,
    // declared later, is still running.
    auto daemon = std::make_unique<DaemonProcess>();
    ASSERT_TRUE(daemon->serving());
    Cmctl watcher("watcher", {"watch", "g"});
    // This watch prints plain text, so its output is searched directly; Sees works on JSON lines.
    ASSERT_TRUE(WaitUntil([&] { return watcher.Output().find("JOINED") != std::string::npos; }))
        << watcher.Errors();
    /* ISO 8601 with milliseconds and the zone: 9 stands for a digit, + for a sign. */
    const std::string shape = "9999-99-99T99:99:99.999+99:99  JOINED  ";
    std::string line = watcher.Output().substr(0, shape.size());
    // Comparing sizes first keeps the loop from reading past the end when less than the full
    // pattern has been printed.
    bool shaped = line.size() == shape.size();
    // The date and time differ on each run, so only the kind of each character is checked: "2026"
    // fits "9999", while "-", "T", ":" and the spaces must match exactly. The loop stops at the
    // first mismatch.
    for (size_t i = 0; shaped && i < shape.size(); i++)
        shaped = shape[i] == '9' ? isdigit(static_cast<unsigned char>(line[i])) != 0
                 : shape[i] == '+' ? line[i] == '+' || line[i] == '-'
                                   : line[i] == shape[i];
    EXPECT_TRUE(shaped) << watcher.Output();
    // Destroys the DaemonProcess, which takes the daemon away from under the running watch.
    daemon.reset();
    std::optional<int> status = watcher.Wait(10000ms);
    ASSERT_TRUE(status);
    // An ending that the user did not ask for gives 1, in contrast to the 0 after an interrupt, so
    // a script can tell the two apart.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    EXPECT_EQ(watcher.Errors(), "cmctl: the daemon went away while watching group \"g\": the "
                                "membership has ended; start cmdaemon and watch again\n");
}

} // namespace
} // namespace cmtest
