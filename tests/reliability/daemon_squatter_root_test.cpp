/*
 * The daemon's start against what another local user leaves at its socket
 * paths, as real root (isolate_root.sh): uid 65534 plants a file, a link, a
 * FIFO, a dead socket or a live listener at the client or the admin path,
 * and the daemon removes it and serves; a live daemon of root keeps its
 * paths and the second one leaves; a daemon that is not root refuses what it
 * may not remove. Then systemd's part: sockets passed on descriptors 3 and 4
 * are served, kept at stop, and a host that connects while no daemon runs is
 * served by the next one. Elsewhere every case skips.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "daemon_process.h"
#include "raw_protocol.h"

namespace {

using namespace cmtest;

constexpr uid_t kNobody = 65534;

bool RealRoot()
{
    const char *real = getenv("CM_REAL_ROOT");
    return real != nullptr && strcmp(real, "1") == 0;
}

#define SKIP_UNLESS_REAL_ROOT()                                                                    \
    if (!RealRoot())                                                                               \
    GTEST_SKIP() << "needs real root outside a user namespace, with a private /tmp (isolate_root.sh)"

sockaddr_un AddressOf(const std::string &path)
{
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    return address;
}

/* A listening socket at `path`, its file left behind when it is closed. */
int ListenAt(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = AddressOf(path);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
        listen(fd, 16) != 0)
        return -1;
    return fd;
}

/* Runs `plant` in a child of uid and gid 65534 and waits for it. */
void PlantAsNobody(const std::function<bool()> &plant)
{
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        bool planted = setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 &&
                       setuid(kNobody) == 0 && plant();
        _exit(planted ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "uid 65534 could not plant";
}

/* A process of uid 65534 listening at `path` until the test ends; stopped by its pid. */
class NobodysListener {
public:
    explicit NobodysListener(const std::string &path)
    {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0 ||
                ListenAt(path) < 0)
                _exit(1);
            (void)!write(ready[1], "r", 1);
            for (;;)
                pause();
        }
        close(ready[1]);
        char byte = 0;
        listening_ = pid_ > 0 && read(ready[0], &byte, 1) == 1;
        close(ready[0]);
    }
    ~NobodysListener()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    bool listening() const { return listening_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool listening_ = false;
};

struct stat StatOf(const std::string &path)
{
    struct stat st = {};
    lstat(path.c_str(), &st);
    return st;
}

/* The daemon is past its start when it says where it serves; it could have left instead. */
bool ServingLogged(DaemonProcess &daemon)
{
    WaitUntil([&daemon] {
        return !daemon.running() || daemon.Log().find("serving cluster") != std::string::npos;
    });
    return daemon.Log().find("serving cluster") != std::string::npos;
}

/* A client's handshake and an admin answer, both from the daemon at the standard paths. */
void ExpectServing(DaemonProcess &daemon)
{
    RawClient client;
    std::optional<Bytes> id = client.Exchange(Request(CMMSGTYPE_IDINFO, CMMSG_HDR_SIZE));
    ASSERT_TRUE(id) << daemon.Log();
    EXPECT_EQ(PayloadOf<CMIDINFO>(*id).majorVersion, 2u);
    EXPECT_EQ(daemon.Admin("STATS").rfind("OK clients=1", 0), 0u) << daemon.Log();
}

struct Squatter {
    const char *name;
    /* plants at the path; returns what the daemon's warning says of it */
    std::function<std::string(const std::string &path)> plant;
};

/* Root's file that a link of uid 65534 points at: the daemon must leave it as it is. */
constexpr const char *kRootsFile = "/tmp/roots-file";

const Squatter kSquatters[] = {
    {"RegularFile",
     [](const std::string &path) {
         PlantAsNobody([&path] { return creat(path.c_str(), 0666) >= 0; });
         return std::string("removed a regular file of uid 65534");
     }},
    {"SymlinkToRootsFile",
     [](const std::string &path) {
         PlantAsNobody([&path] { return symlink(kRootsFile, path.c_str()) == 0; });
         return "removed a symbolic link of uid 65534 (to " + std::string(kRootsFile) + ")";
     }},
    {"Fifo",
     [](const std::string &path) {
         PlantAsNobody([&path] { return mkfifo(path.c_str(), 0666) == 0; });
         return std::string("removed a FIFO of uid 65534");
     }},
    {"DeadSocket",
     [](const std::string &path) {
         PlantAsNobody([&path] { return ListenAt(path) >= 0; });
         return std::string("removed a socket of uid 65534 nobody listens on");
     }},
};

using Planted = std::tuple<Squatter, bool /* at the admin path */>;

class SquatterTest : public ::testing::TestWithParam<Planted> {};

/*
 * Whatever uid 65534 left at the path, the daemon removes it, says whose it
 * was, and serves; root's file behind a link stays as it was.
 */
TEST_P(SquatterTest, TheDaemonRemovesItAndServes)
{
    SKIP_UNLESS_REAL_ROOT();
    const auto &[squatter, atAdmin] = GetParam();
    WriteFile(kRootsFile, "root's");
    chmod(kRootsFile, 0644);
    std::string path = atAdmin ? kAdminSocketPath : kSocketPath;
    std::string warning = path + ": " + squatter.plant(path);

    DaemonProcess daemon;
    ASSERT_TRUE(ServingLogged(daemon)) << daemon.Log();
    ExpectServing(daemon);
    EXPECT_NE(daemon.Log().find(warning), std::string::npos) << daemon.Log();
    struct stat socketFile = StatOf(path);
    EXPECT_TRUE(S_ISSOCK(socketFile.st_mode));
    EXPECT_EQ(socketFile.st_uid, 0u);
    EXPECT_EQ(socketFile.st_mode & 0777, atAdmin ? 0600u : 0777u);
    struct stat rootsFile = StatOf(kRootsFile);
    EXPECT_EQ(ReadFile(kRootsFile), "root's");
    EXPECT_EQ(rootsFile.st_uid, 0u);
    EXPECT_EQ(rootsFile.st_mode & 0777, 0644u);
}

INSTANTIATE_TEST_SUITE_P(
    EveryKind, SquatterTest, ::testing::Combine(::testing::ValuesIn(kSquatters), ::testing::Bool()),
    [](const auto &info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) ? "AtTheAdminPath" : "AtTheClientPath");
    });

class LiveSquatterTest : public ::testing::TestWithParam<bool /* at the admin path */> {};

/*
 * A live listener of another user cannot be stopped, but once its file is
 * gone nobody reaches it by the path: connections meet the daemon.
 */
TEST_P(LiveSquatterTest, LosesThePathToTheDaemon)
{
    SKIP_UNLESS_REAL_ROOT();
    std::string path = GetParam() ? kAdminSocketPath : kSocketPath;
    NobodysListener squatter(path);
    ASSERT_TRUE(squatter.listening());

    DaemonProcess daemon;
    ASSERT_TRUE(ServingLogged(daemon)) << daemon.Log();
    ExpectServing(daemon);
    EXPECT_NE(daemon.Log().find(path + ": removed a socket a process of uid 65534, pid " +
                                std::to_string(squatter.pid()) + " listens on"),
              std::string::npos)
        << daemon.Log();
    EXPECT_EQ(StatOf(path).st_uid, 0u);
}

INSTANTIATE_TEST_SUITE_P(BothPaths, LiveSquatterTest, ::testing::Bool(),
                         [](const auto &info) {
                             return std::string(info.param ? "AtTheAdminPath" : "AtTheClientPath");
                         });

/* A live daemon of root is no squatter: the second daemon leaves with one line. */
TEST(DaemonStartAsRoot, ASecondDaemonLeavesRootsRunningOneServing)
{
    SKIP_UNLESS_REAL_ROOT();
    DaemonProcess first;
    ASSERT_TRUE(ServingLogged(first));
    ChildProcess second({CMDAEMON_PATH}, "/tmp/second.out", "/tmp/second.err");
    std::optional<int> status = second.Wait(10000ms);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
    EXPECT_NE(second.Errors().find("cannot serve: " + std::string(kSocketPath) +
                                   ": another daemon is serving on it (uid 0, pid " +
                                   std::to_string(first.pid()) + ")"),
              std::string::npos)
        << second.Errors();
    ExpectServing(first);
}

/*
 * Root listening at the admin path alone: the daemon refuses, and the client
 * socket it had made already goes again, so nothing of it is left.
 */
TEST(DaemonStartAsRoot, ALiveListenerOfRootAtTheAdminPathLeavesNoClientSocket)
{
    SKIP_UNLESS_REAL_ROOT();
    int roots = ListenAt(kAdminSocketPath);
    ASSERT_GE(roots, 0);
    ChildProcess daemon({CMDAEMON_PATH}, "/tmp/daemon.out", "/tmp/daemon.err");
    std::optional<int> status = daemon.Wait(10000ms);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
    EXPECT_NE(daemon.Errors().find(std::string(kAdminSocketPath) +
                                   ": another daemon is serving on it (uid 0, pid " +
                                   std::to_string(getpid()) + ")"),
              std::string::npos)
        << daemon.Errors();
    EXPECT_EQ(access(kSocketPath, F_OK), -1);
    close(roots);
}

/* The sticky /tmp lets only root and the owner remove a file: a daemon of another user refuses. */
TEST(DaemonStartAsAnotherUser, RefusesAFileItMayNotRemoveAndNamesItsOwner)
{
    SKIP_UNLESS_REAL_ROOT();
    PlantAsNobody([] { return creat(kSocketPath, 0666) >= 0; });
    ChildProcess daemon({"/usr/bin/setpriv", "--reuid=65533", "--regid=65533", "--clear-groups",
                         CMDAEMON_PATH},
                        "/tmp/daemon.out", "/tmp/daemon.err");
    std::optional<int> status = daemon.Wait(10000ms);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << daemon.Errors();
    EXPECT_NE(daemon.Errors().find("cannot serve: " + std::string(kSocketPath) +
                                   ": held by a regular file of uid 65534, which this daemon "
                                   "(uid 65533) may not remove"),
              std::string::npos)
        << daemon.Errors();
    EXPECT_EQ(StatOf(kSocketPath).st_uid, kNobody);
}

/*
 * systemd's part, played by the test: both sockets made as the socket units
 * make them, left open on descriptors 3 and 4 for the daemon to inherit, and
 * LISTEN_PID set by a shell to its own pid just before it becomes the daemon.
 */
class ActivatedDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        SKIP_UNLESS_REAL_ROOT();
        /* ctest leaves its log open on descriptor 3; the daemon needs it for a socket. */
        close(3);
        close(4);
        umask(0);
        int client = ListenAt(kSocketPath);
        chmod(kSocketPath, 0777);
        int admin = ListenAt(kAdminSocketPath);
        chmod(kAdminSocketPath, 0600);
        ASSERT_EQ(client, 3);
        ASSERT_EQ(admin, 4);
        umask(022);
        setenv("LISTEN_FDS", "2", 1);
        setenv("LISTEN_FDNAMES", "client:admin", 1);
        clientInode_ = StatOf(kSocketPath).st_ino;
        adminInode_ = StatOf(kAdminSocketPath).st_ino;
        if (!ActivationBuiltIn())
            GTEST_SKIP() << "this cmdaemon is built without socket activation (no libsystemd)";
    }
    static std::vector<std::string> Launcher()
    {
        return {"/bin/sh", "-c", "export LISTEN_PID=$$; exec \"$0\" \"$@\""};
    }
    /* A daemon of a tree without libsystemd (the 32-bit one) says so and leaves. */
    static bool ActivationBuiltIn()
    {
        std::vector<std::string> argv = Launcher();
        argv.push_back(CMDAEMON_PATH);
        ChildProcess probe(argv, "/tmp/probe.out", "/tmp/probe.err");
        WaitUntil([&probe] {
            return !probe.running() || probe.Errors().find("serving") != std::string::npos;
        });
        probe.Stop();
        return probe.Errors().find("built without it") == std::string::npos;
    }
    static std::unique_ptr<DaemonProcess> Start()
    {
        return std::make_unique<DaemonProcess>(kThreeNodes, std::vector<std::string>{}, Launcher());
    }
    /* Both paths hold the files the test made, not ones the daemon made anew. */
    void ExpectSystemdsFiles() const
    {
        EXPECT_EQ(StatOf(kSocketPath).st_ino, clientInode_);
        EXPECT_EQ(StatOf(kAdminSocketPath).st_ino, adminInode_);
    }
    ino_t clientInode_ = 0;
    ino_t adminInode_ = 0;
};

TEST_F(ActivatedDaemon, ServesOnThePassedSocketsAndLeavesThemAtStop)
{
    std::unique_ptr<DaemonProcess> daemon = Start();
    ASSERT_TRUE(ServingLogged(*daemon)) << daemon->Log();
    ExpectServing(*daemon);
    ExpectSystemdsFiles();
    int status = daemon->Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << daemon->Log();
    ExpectSystemdsFiles();
}

/* The sockets outlive the daemon: a host that connects between two daemons is served by the next. */
TEST_F(ActivatedDaemon, AHostConnectingWhileTheDaemonRestartsIsServedByTheNextOne)
{
    std::unique_ptr<DaemonProcess> first = Start();
    ASSERT_TRUE(ServingLogged(*first)) << first->Log();
    first->Stop();
    RawClient waiting;
    ASSERT_TRUE(waiting.connected()) << "the connection waits in the backlog systemd keeps";
    ASSERT_TRUE(waiting.Send(Request(CMMSGTYPE_IDINFO, CMMSG_HDR_SIZE)));

    std::unique_ptr<DaemonProcess> next = Start();
    ASSERT_TRUE(ServingLogged(*next)) << next->Log();
    std::optional<Bytes> id = waiting.Receive();
    ASSERT_TRUE(id) << next->Log();
    EXPECT_EQ(PayloadOf<CMIDINFO>(*id).majorVersion, 2u);
    ExpectSystemdsFiles();
}

} // namespace
