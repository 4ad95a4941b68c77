/*
 * The daemon's per-user limits and access list, as real root
 * (isolate_root.sh): uid 65534, in a child that drops to it, takes all the
 * connections, event pipes and memberships it may, and a root host through
 * the library still connects, joins and queries at once; a user the access
 * list leaves out gets the refusal status and one log line; a user the
 * group name rules leave out of root's groups cannot take their member
 * numbers. Elsewhere the cases skip.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <vector>

#include "daemon_process.h"
#include "raw_protocol.h"
#include "stress_util.h"

namespace {

using namespace cmtest;
using Clock = std::chrono::steady_clock;

constexpr uid_t kNobody = 65534;

class LimitsAsRealRoot : public testing::Test {
protected:
    void SetUp() override
    {
        const char *real = getenv("CM_REAL_ROOT");
        if (real == nullptr || strcmp(real, "1") != 0)
            GTEST_SKIP() << "needs real root outside a user namespace, with a private /tmp (isolate_root.sh)";
    }
};

/*
 * A child running `work` as uid 65534: it writes its findings, a few
 * numbers, to the parent and then holds what it took until the parent
 * closes its end (or 30 s pass).
 */
class NobodyChild {
public:
    explicit NobodyChild(const std::function<std::vector<long>()> &work)
    {
        int up[2], down[2];
        if (pipe(up) != 0 || pipe(down) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(up[0]);
            close(down[1]);
            if (setgid(kNobody) != 0 || setuid(kNobody) != 0)
                _exit(2);
            std::vector<long> found = work();
            ssize_t size = static_cast<ssize_t>(found.size() * sizeof(long));
            if (write(up[1], found.data(), static_cast<size_t>(size)) != size)
                _exit(3);
            struct pollfd parent = {down[0], POLLIN, 0};
            poll(&parent, 1, 30000);
            _exit(0);
        }
        close(up[1]);
        close(down[0]);
        findings_ = up[0];
        release_ = down[1];
    }
    ~NobodyChild()
    {
        close(findings_);
        Release();
        if (pid_ > 0) {
            int status;
            waitpid(pid_, &status, 0);
        }
    }

    /* The child's numbers, once it has written them (within 20 s). */
    std::vector<long> Findings(size_t count)
    {
        std::vector<long> found(count, -1);
        struct pollfd child = {findings_, POLLIN, 0};
        if (poll(&child, 1, 20000) == 1) {
            EXPECT_EQ(read(findings_, found.data(), count * sizeof(long)),
                      static_cast<ssize_t>(count * sizeof(long)));
        }
        return found;
    }
    /* The child lets go of what it holds and ends. */
    void Release()
    {
        if (release_ >= 0)
            close(release_);
        release_ = -1;
    }

private:
    pid_t pid_ = -1;
    int findings_ = -1;
    int release_ = -1;
};

long StatusOf(const std::optional<Bytes> &response)
{
    return response ? HeaderOf(*response).status : 1;
}

double MillisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

/* How long root's host took for each step beside a user at its limits, and what it saw. */
struct RootsHost {
    CMNODENUM node = 99;
    CMGROUPMAP listed = {};
    double initMs = 0, joinMs = 0, listMs = 0;
};

/*
 * Root's host, through the library: init and a node query, a join of
 * `joinGroup`, the map of `listGroup`, then exit and delete.
 */
void TimeRootsHost(const char *joinGroup, const char *listGroup, RootsHost &host)
{
    cmrel::HostContext context;
    cmrel::HostHandle handle;
    VANTIKERR error = {};
    Clock::time_point start = Clock::now();
    ASSERT_EQ(CMInitContext(&error, context.get(), nullptr, nullptr, nullptr, 0), 1u);
    ASSERT_EQ(CMGetNodeNum(&error, context.get(), &host.node, nullptr, 0), 1u) << cmrel::ErrorText(error);
    host.initMs = MillisecondsSince(start);
    start = Clock::now();
    CMMEMBERNUM member = 0xFFFFFFFFu;
    ASSERT_EQ(CMGroupJoin(&error, context.get(), const_cast<char *>(joinGroup), &member, nullptr, 0, nullptr,
                          0, handle.get(), nullptr, 0),
              1u)
        << cmrel::ErrorText(error);
    host.joinMs = MillisecondsSince(start);
    start = Clock::now();
    ASSERT_EQ(CMGroupGetList(&error, context.get(), const_cast<char *>(listGroup), &host.listed, nullptr, 0),
              1u)
        << cmrel::ErrorText(error);
    host.listMs = MillisecondsSince(start);
    EXPECT_EQ(CMGroupExit(&error, handle.get(), nullptr, 0), 1u) << cmrel::ErrorText(error);
    EXPECT_EQ(CMDeleteContext(&error, context.get(), nullptr, 0), 1u) << cmrel::ErrorText(error);
}

TEST_F(LimitsAsRealRoot, AUserAtItsLimitsLeavesRootsHostWorking)
{
    /* uid 65534 may hold 9 of the 12 connections, 4 event pipes and 7 memberships. */
    DaemonProcess daemon(std::string(kThreeNodes) + R"(
[access]
users = [65534]

[limits]
max_connections = 12
connections_per_user = 100
memberships_per_user = 7
pipes_per_user = 4
root_reserve = 3
)");
    ASSERT_TRUE(daemon.serving());

    NobodyChild hog([] {
        /* Held past the return, until the child ends with _exit. */
        static std::vector<std::unique_ptr<RawClient>> held;
        static std::vector<std::unique_ptr<EventFifo>> pipes;
        long connections = 0;
        for (int i = 0; i < 20; i++) {
            auto client = std::make_unique<RawClient>();
            if (StatusOf(client->Exchange(Request(CMMSGTYPE_IDINFO, CMMSG_HDR_SIZE), 2000ms)) != 0)
                break;
            connections++;
            held.push_back(std::move(client));
        }
        long joins = 0, joinRefusal = 0, registrations = 0, registrationRefusal = 0;
        for (int i = 0; i < 10 && joinRefusal == 0; i++) {
            pipes.push_back(std::make_unique<EventFifo>(0x100 + i));
            Granted granted = JoinThrough(*held.at(0), JoinRequest("hog", kAny, pipes.back()->path()));
            if (granted.status == 0)
                joins++;
            else
                joinRefusal = granted.status;
        }
        for (int i = 0; i < 10 && registrationRefusal == 0; i++) {
            Granted granted = JoinThrough(*held.at(1), RegisterRequest("hog-" + std::to_string(i), kAny));
            if (granted.status == 0)
                registrations++;
            else
                registrationRefusal = granted.status;
        }
        return std::vector<long>{connections, joins, joinRefusal, registrations, registrationRefusal};
    });
    std::vector<long> found = hog.Findings(5);
    EXPECT_EQ(found[0], 9) << "connections: the last 3 slots are root's\n" << daemon.Log();
    EXPECT_EQ(found[1], 4) << "joins: 4 event pipes";
    EXPECT_EQ(found[2], -10) << "the fifth join is over the limit";
    EXPECT_EQ(found[3], 3) << "registrations: 7 memberships in all";
    EXPECT_EQ(found[4], -10);
    EXPECT_EQ(daemon.Admin("STATS"), "OK clients=9 memberships=7 groups=4");

    /* Root's host, through the library, while the hog holds all of that. */
    RootsHost root;
    ASSERT_NO_FATAL_FAILURE(TimeRootsHost("hog", "hog", root));
    EXPECT_EQ(root.node, 1u);
    EXPECT_EQ(root.listed, MapOf({0, 1, 2, 3, 4}));
    std::cout << "root's host beside uid 65534 at its limits: init and a query " << root.initMs
              << " ms, join " << root.joinMs << " ms\n";
    EXPECT_LT(root.initMs + root.joinMs, 2000.0);

    std::string log = daemon.Log();
    EXPECT_NE(log.find("uid 65534) refused: the last 3 connection slots are root's"), std::string::npos) << log;
    EXPECT_NE(log.find("uid 65534 holds 4 event pipes, its limit: status -10"), std::string::npos) << log;
}

/*
 * The same at the default limits, which take more: 128 connections, 1,024
 * event pipes and 4,096 memberships (spread over connections, as one holds
 * at most 256). The figures are printed for comparison with the daemon
 * before limits, where such a user left root's init waiting 26.8 s.
 */
TEST_F(LimitsAsRealRoot, AUserAtTheDefaultLimitsLeavesRootsHostWorking)
{
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < 4096)
        GTEST_SKIP() << "needs 4,096 descriptors, the hard limit is " << limit.rlim_max;
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    DaemonProcess daemon(std::string(kThreeNodes) + "\n[access]\nusers = [65534]\n");
    ASSERT_TRUE(daemon.serving());

    NobodyChild hog([] {
        static std::vector<std::unique_ptr<RawClient>> held;
        static std::vector<std::unique_ptr<EventFifo>> pipes;
        for (int i = 0; i < 130; i++) {
            auto client = std::make_unique<RawClient>();
            if (StatusOf(client->Exchange(Request(CMMSGTYPE_IDINFO, CMMSG_HDR_SIZE), 2000ms)) != 0)
                break;
            held.push_back(std::move(client));
        }
        long joins = 0, joinRefusal = 0, registrations = 0, registrationRefusal = 0;
        /* 8 members a group in the test cluster. */
        for (size_t i = 0; i < 1100 && joinRefusal == 0; i++) {
            pipes.push_back(std::make_unique<EventFifo>(0x1000 + i));
            Granted granted = JoinThrough(*held[i % held.size()],
                                          JoinRequest("p" + std::to_string(i / 8), kAny, pipes.back()->path()));
            if (granted.status == 0)
                joins++;
            else
                joinRefusal = granted.status;
        }
        for (size_t i = 0; i < 3200 && registrationRefusal == 0; i++) {
            Granted granted =
                JoinThrough(*held[i % held.size()], RegisterRequest("r" + std::to_string(i / 8), kAny));
            if (granted.status == 0)
                registrations++;
            else
                registrationRefusal = granted.status;
        }
        return std::vector<long>{static_cast<long>(held.size()), joins, joinRefusal, registrations,
                                 registrationRefusal};
    });
    std::vector<long> found = hog.Findings(5);
    EXPECT_EQ(found, (std::vector<long>{128, 1024, -10, 3072, -10}))
        << "connections, joins, the refusal, registrations, the refusal";

    RootsHost root;
    ASSERT_NO_FATAL_FAILURE(TimeRootsHost("root's", "p0", root));
    EXPECT_EQ(root.listed, MapOf({0, 1, 2, 3, 4, 5, 6, 7}));
    std::cout << "root's host beside uid 65534 at the default limits (128 connections, 1,024 pipes, 4,096 "
                 "memberships): init and a query "
              << root.initMs << " ms, join " << root.joinMs << " ms, group list " << root.listMs << " ms\n";
    EXPECT_LT(root.initMs + root.joinMs + root.listMs, 2000.0);
}

/*
 * With few descriptors (64), the last 16 are root's: uid 65534's joins
 * are refused before its pipes take them, and root still connects and
 * joins while the admin socket answers.
 */
TEST_F(LimitsAsRealRoot, TheLastDescriptorsAreKeptForRoot)
{
#ifdef __SANITIZE_ADDRESS__
    /* UBSan's vptr check opens a pipe of its own, and reports every check it cannot make. */
    GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
    DaemonProcess daemon(std::string(kThreeNodes) + "\n[access]\nusers = [65534]\n",
                         {}, {"/usr/bin/prlimit", "--nofile=64:64"});
    ASSERT_TRUE(daemon.serving());
    NobodyChild hog([] {
        static std::vector<std::unique_ptr<RawClient>> held;
        static std::vector<std::unique_ptr<EventFifo>> pipes;
        for (int i = 0; i < 4; i++)
            held.push_back(std::make_unique<RawClient>());
        long joins = 0, refusal = 0;
        for (size_t i = 0; i < 80 && refusal == 0; i++) {
            pipes.push_back(std::make_unique<EventFifo>(0x100 + i));
            Granted granted = JoinThrough(*held[i % held.size()],
                                          JoinRequest("p" + std::to_string(i / 8), kAny, pipes.back()->path()));
            if (granted.status == 0)
                joins++;
            else
                refusal = granted.status;
        }
        return std::vector<long>{joins, refusal};
    });
    std::vector<long> found = hog.Findings(2);
    EXPECT_GT(found[0], 20) << "joins until the reserve";
    EXPECT_EQ(found[1], -10) << daemon.Log();
    EXPECT_GE(64 - static_cast<long>(daemon.OpenDescriptors()), 16) << "the reserve is still free";

    cmrel::HostContext context;
    cmrel::HostHandle handle;
    VANTIKERR error = {};
    ASSERT_EQ(CMInitContext(&error, context.get(), nullptr, nullptr, nullptr, 0), 1u);
    CMMEMBERNUM member = 0xFFFFFFFFu;
    EXPECT_EQ(CMGroupJoin(&error, context.get(), const_cast<char *>("p0"), &member, nullptr, 0, nullptr, 0,
                          handle.get(), nullptr, 0),
              0u)
        << "p0 is full";
    EXPECT_EQ(CMGroupJoin(&error, context.get(), const_cast<char *>("root's"), &member, nullptr, 0, nullptr, 0,
                          handle.get(), nullptr, 0),
              1u)
        << cmrel::ErrorText(error);
    EXPECT_EQ(daemon.Admin("STATS").substr(0, 13), "OK clients=5 ");
    EXPECT_NE(daemon.Log().find("descriptors are free and the last 16 are root's"), std::string::npos)
        << daemon.Log();
    EXPECT_EQ(CMGroupExit(&error, handle.get(), nullptr, 0), 1u) << cmrel::ErrorText(error);
    EXPECT_EQ(CMDeleteContext(&error, context.get(), nullptr, 0), 1u) << cmrel::ErrorText(error);
}

/*
 * Without a rule uid 65534 could take every member number of root's group
 * and root's own join would be refused. "db." is root's; "db.shared." is
 * uid 65534's too, the longer prefix deciding; other names are open. No
 * [access] table: the rules alone leave every user connecting.
 */
TEST_F(LimitsAsRealRoot, AUserTheGroupNameRulesLeaveOutCannotTakeRootsGroup)
{
    DaemonProcess daemon(std::string(kThreeNodes) + R"(
[[access.group_names]]
prefix = "db."

[[access.group_names]]
prefix = "db.shared."
users = [65534]
)");
    ASSERT_TRUE(daemon.serving());
    NobodyChild squatter([] {
        static RawClient client;
        static std::vector<std::unique_ptr<EventFifo>> pipes;
        std::vector<long> found;
        for (const char *group : {"db.main", "db.shared.x", "open"}) {
            pipes.push_back(std::make_unique<EventFifo>(0x100 + pipes.size()));
            found.push_back(JoinThrough(client, JoinRequest(group, kAny, pipes.back()->path())).status);
            found.push_back(JoinThrough(client, RegisterRequest(group, kAny)).status);
        }
        return found;
    });
    std::vector<long> found = squatter.Findings(6);
    EXPECT_EQ(found, (std::vector<long>{-10, -10, 0, 0, 0, 0}))
        << "join and registration in db.main, db.shared.x, open\n" << daemon.Log();

    cmrel::HostContext context;
    cmrel::HostHandle handle;
    VANTIKERR error = {};
    ASSERT_EQ(CMInitContext(&error, context.get(), nullptr, nullptr, nullptr, 0), 1u);
    CMMEMBERNUM member = 0xFFFFFFFFu;
    ASSERT_EQ(CMGroupJoin(&error, context.get(), const_cast<char *>("db.main"), &member, nullptr, 0, nullptr,
                          0, handle.get(), nullptr, 0),
              1u)
        << cmrel::ErrorText(error);
    CMGROUPMAP map = {};
    ASSERT_EQ(CMGroupGetList(&error, context.get(), const_cast<char *>("db.main"), &map, nullptr, 0), 1u)
        << cmrel::ErrorText(error);
    EXPECT_EQ(map, MapOf({member})) << "root alone in its group";
    ASSERT_EQ(CMGroupGetList(&error, context.get(), const_cast<char *>("open"), &map, nullptr, 0), 1u);
    EXPECT_EQ(map, MapOf({0, 1}));
    EXPECT_EQ(CMGroupExit(&error, handle.get(), nullptr, 0), 1u) << cmrel::ErrorText(error);
    EXPECT_EQ(CMDeleteContext(&error, context.get(), nullptr, 0), 1u) << cmrel::ErrorText(error);

    std::string log = daemon.Log();
    const std::string refusal =
        "in group \"db.main\": the rule for names starting with \"db.\" does not list uid 65534: status -10";
    for (const char *request : {"refused GROUPJOIN", "refused GROUPREGISTER"}) {
        size_t line = log.find(request);
        ASSERT_NE(line, std::string::npos) << request << "\n" << log;
        EXPECT_NE(log.substr(line, log.find('\n', line) - line).find(refusal), std::string::npos) << log;
    }
}

TEST_F(LimitsAsRealRoot, AUserTheAccessListLeavesOutIsToldSoInALineOfTheLogRateLimited)
{
    constexpr int kAttempts = 8;
    DaemonProcess daemon(std::string(kThreeNodes) + "\n[access]\nusers = [\"root\"]\n");
    ASSERT_TRUE(daemon.serving());
    NobodyChild outsider([] {
        std::vector<long> found;
        for (int i = 0; i < kAttempts; i++) {
            RawClient client;
            found.push_back(StatusOf(client.Exchange(Request(CMMSGTYPE_IDINFO, CMMSG_HDR_SIZE))));
            found.push_back(client.ClosedByPeer(2000ms) ? 1 : 0);
        }
        return found;
    });
    std::vector<long> found = outsider.Findings(2 * kAttempts);
    for (int i = 0; i < kAttempts; i++) {
        EXPECT_EQ(found[2 * i], -11) << "the refusal, attempt " << i;
        EXPECT_EQ(found[2 * i + 1], 1) << "then the close, attempt " << i;
    }
    outsider.Release();

    std::string log = daemon.Log();
    size_t lines = 0;
    for (size_t at = log.find("its user may not use this daemon"); at != std::string::npos;
         at = log.find("its user may not use this daemon", at + 1))
        lines++;
    /* The daemon logs the first 5 lines of a kind in 10 s and counts the rest. */
    EXPECT_EQ(lines, 5u) << "a line each for the first, then counted\n" << log;
    EXPECT_EQ(log.find(" gone: "), std::string::npos) << "no further line for a refused client\n" << log;

    RawClient root;
    EXPECT_EQ(StatusOf(root.Exchange(Request(CMMSGTYPE_IDINFO, CMMSG_HDR_SIZE))), 0) << "root always may";
}

} // namespace
