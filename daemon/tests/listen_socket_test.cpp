/*
 * The daemon's listening sockets, driven directly: what it removes from its
 * path and what makes it refuse, and the sockets it takes from systemd.
 * Each case runs in a private /tmp (isolate.sh) as the namespace's root, so
 * every file here is the daemon's own user's; files of other users are the
 * squatter suite's (tests/reliability/daemon_squatter_root_test.cpp).
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "child_process.h"
#include "daemon_process.h"
#include "listen_socket.h"
#include "log.h"

namespace cmd {
namespace {

using cmtest::ConnectTo;
using cmtest::ReadFile;
using cmtest::WriteFile;

constexpr const char *kPath = "/tmp/.vantikcmsock";
constexpr const char *kAdminPath = "/tmp/.vantikcmsock.admin";

/* The log lines written while it lives: the daemon logs to standard error. */
class LogCapture {
public:
    LogCapture()
    {
        fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        int file = open(kLogPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(file, STDERR_FILENO);
        close(file);
    }
    ~LogCapture() { Restore(); }
    std::string Text()
    {
        Restore();
        return ReadFile(kLogPath);
    }

private:
    void Restore()
    {
        if (saved_ < 0)
            return;
        FlushLog();
        fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
    }
    static constexpr const char *kLogPath = "/tmp/listen-socket-test.log";
    int saved_ = -1;
};

/* A socket bound at `path` (listening when `backlog` is given), its file left behind on close. */
int BoundSocket(const std::string &path, int type = SOCK_STREAM, std::optional<int> backlog = 16)
{
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0) << path;
    if (backlog) {
        EXPECT_EQ(listen(fd, *backlog), 0);
    }
    return fd;
}

int ListeningOrFail(const std::variant<int, std::string> &result)
{
    if (const std::string *why = std::get_if<std::string>(&result)) {
        ADD_FAILURE() << "refused: " << *why;
        return -1;
    }
    return std::get<int>(result);
}

std::string RefusalOf(const std::variant<int, std::string> &result)
{
    if (const int *fd = std::get_if<int>(&result)) {
        close(*fd);
        return "(not refused)";
    }
    return std::get<std::string>(result);
}

mode_t ModeOf(const std::string &path)
{
    struct stat st = {};
    lstat(path.c_str(), &st);
    return st.st_mode;
}

struct LeftBehind {
    const char *name;
    std::function<void()> plant;
    const char *logged; /* what the removal's log line says */
};

class ListenOnTest : public ::testing::TestWithParam<LeftBehind> {};

/*
 * Whatever is in the way goes, a symbolic link as the link alone, and the
 * socket that takes its place has the asked mode although the umask would
 * narrow it, and accepts.
 */
TEST_P(ListenOnTest, RemovesWhatIsInTheWayAndServes)
{
    WriteFile("/tmp/target", "kept");
    GetParam().plant();
    umask(022);
    LogCapture log;
    int fd = ListeningOrFail(ListenOn(kPath, kClientSocketMode));
    std::string logged = log.Text();
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(S_ISSOCK(ModeOf(kPath)));
    EXPECT_EQ(ModeOf(kPath) & 07777, 0777u);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    int client = ConnectTo(kPath);
    EXPECT_GE(client, 0);
    EXPECT_EQ(ReadFile("/tmp/target"), "kept");
    EXPECT_NE(logged.find(GetParam().logged), std::string::npos) << logged;
    close(client);
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    EveryKind, ListenOnTest,
    ::testing::Values(
        LeftBehind{"Nothing", [] {}, ""},
        LeftBehind{"RegularFile", [] { WriteFile(kPath, "x"); },
                   "/tmp/.vantikcmsock: removed a regular file of uid 0"},
        LeftBehind{"SymlinkToAFile", [] { ASSERT_EQ(symlink("/tmp/target", kPath), 0); },
                   "removed a symbolic link of uid 0 (to /tmp/target)"},
        LeftBehind{"DanglingSymlink", [] { ASSERT_EQ(symlink("/tmp/nothing", kPath), 0); },
                   "removed a symbolic link of uid 0 (to /tmp/nothing)"},
        LeftBehind{"Fifo", [] { ASSERT_EQ(mkfifo(kPath, 0666), 0); }, "removed a FIFO of uid 0"},
        LeftBehind{"DeadSocket", [] { close(BoundSocket(kPath)); },
                   "removed a socket of uid 0 nobody listens on"},
        LeftBehind{"BoundButNeverListening",
                   [] { close(BoundSocket(kPath, SOCK_STREAM, std::nullopt)); },
                   "nobody listens on"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ListenOn, TheAdminSocketIsMadeOwnerOnly)
{
    umask(0);
    int fd = ListeningOrFail(ListenOn(kAdminPath, kAdminSocketMode));
    EXPECT_EQ(ModeOf(kAdminPath) & 07777, 0600u);
    close(fd);
}

/* A daemon of our own user serves there: it is left alone, and keeps its path. */
TEST(ListenOn, ALiveDaemonOfItsOwnUserMakesItRefuse)
{
    int other = BoundSocket(kPath);
    std::string why = RefusalOf(ListenOn(kPath, kClientSocketMode));
    EXPECT_EQ(why, std::string(kPath) + ": another daemon is serving on it (uid 0, pid " +
                       std::to_string(getpid()) + ")");
    int client = ConnectTo(kPath);
    EXPECT_GE(client, 0) << "the live daemon is still reachable";
    close(client);
    close(other);
}

/*
 * A listener whose backlog is full cannot hold the start: the probe does not
 * block, and a full backlog still counts as a live listener.
 */
TEST(ListenOn, AListenerWithAFullBacklogIsSeenAliveWithoutWaiting)
{
    int other = BoundSocket(kPath, SOCK_STREAM, 0);
    std::vector<int> waiting;
    for (int i = 0; i < 8; ++i) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        strcpy(address.sun_path, kPath);
        waiting.push_back(fd);
        if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0)
            break;
    }
    ASSERT_EQ(errno, EAGAIN) << "the backlog never filled";
    std::string why = RefusalOf(ListenOn(kPath, kClientSocketMode));
    EXPECT_EQ(why, std::string(kPath) + ": another daemon is serving on it (uid 0)");
    for (int fd : waiting)
        close(fd);
    close(other);
}

/* A directory is never removed, let alone what is in it. */
TEST(ListenOn, ADirectoryMakesItRefuse)
{
    ASSERT_EQ(mkdir(kPath, 0755), 0);
    WriteFile(std::string(kPath) + "/inside", "kept");
    std::string why = RefusalOf(ListenOn(kPath, kClientSocketMode));
    EXPECT_EQ(why, std::string(kPath) +
                       ": is a directory (of uid 0), which the daemon never removes; remove it "
                       "or choose another path");
    EXPECT_EQ(ReadFile(std::string(kPath) + "/inside"), "kept");
}

TEST(ListenOn, APathTooLongForASocketAddressIsRefused)
{
    std::string path = "/tmp/" + std::string(sizeof(sockaddr_un::sun_path), 'x');
    EXPECT_EQ(RefusalOf(ListenOn(path, kClientSocketMode)),
              path + ": longer than a local socket path can be");
}

/* When the admin socket cannot be made, the client socket made just before goes too. */
TEST(OpenServerSockets, AFailedAdminSocketLeavesNothingBehind)
{
    ASSERT_EQ(mkdir(kAdminPath, 0755), 0);
    std::variant<ServerSockets, std::string> sockets = OpenServerSockets(kPath, kAdminPath);
    ASSERT_TRUE(std::holds_alternative<std::string>(sockets));
    EXPECT_NE(std::get<std::string>(sockets).find("is a directory"), std::string::npos);
    EXPECT_EQ(access(kPath, F_OK), -1);
}

TEST(OpenServerSockets, WithoutActivationBothAreMadeHere)
{
    std::variant<ServerSockets, std::string> sockets = OpenServerSockets(kPath, kAdminPath);
    ASSERT_TRUE(std::holds_alternative<ServerSockets>(sockets)) << std::get<std::string>(sockets);
    ServerSockets made = std::get<ServerSockets>(sockets);
    EXPECT_FALSE(made.activated);
    EXPECT_EQ(ModeOf(kPath) & 07777, 0777u);
    EXPECT_EQ(ModeOf(kAdminPath) & 07777, 0600u);
    close(made.client);
    close(made.admin);
}

/*
 * systemd's part, played here: sockets on descriptors 3 and 4 and the
 * LISTEN_ variables naming this process. Each case runs in a process of its
 * own, so the descriptors and the variables are the case's alone.
 */
void Pass(const std::vector<int> &sockets, const std::string &names)
{
    /* Out of the way first: a socket may already sit where another one goes. */
    std::vector<int> moved;
    for (int fd : sockets) {
        moved.push_back(fcntl(fd, F_DUPFD, 100));
        close(fd);
    }
    for (size_t i = 0; i < moved.size(); ++i) {
        ASSERT_EQ(dup2(moved[i], static_cast<int>(3 + i)), static_cast<int>(3 + i));
        close(moved[i]);
    }
    setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
    setenv("LISTEN_FDS", std::to_string(sockets.size()).c_str(), 1);
    setenv("LISTEN_FDNAMES", names.c_str(), 1);
}

/* The two sockets as packaging/cmdaemon.socket makes them: one name for both. */
constexpr const char *kUnitsNames = "cmdaemon.socket:cmdaemon.socket";

void PassTheUnitsSockets(bool adminFirst = false)
{
    umask(0);
    int client = BoundSocket(kPath);
    chmod(kPath, 0777);
    int admin = BoundSocket(kAdminPath);
    chmod(kAdminPath, 0600);
    Pass(adminFirst ? std::vector<int>{admin, client} : std::vector<int>{client, admin},
         kUnitsNames);
}

class Activation : public ::testing::Test {
protected:
    /* ctest leaves its log open on descriptor 3 in the processes it starts; no case needs it. */
    void SetUp() override
    {
        close(3);
        close(4);
    }
    static std::variant<std::vector<int>, std::string> Take()
    {
        const ExpectedSocket expected[] = {{kPath, kClientSocketMode},
                                           {kAdminPath, kAdminSocketMode}};
        return TakeActivatedSockets(expected);
    }
    static bool Open(int fd) { return fcntl(fd, F_GETFD) != -1; }
};

TEST_F(Activation, WithoutTheVariablesNothingIsTaken)
{
    auto taken = Take();
    ASSERT_TRUE(std::holds_alternative<std::vector<int>>(taken));
    EXPECT_TRUE(std::get<std::vector<int>>(taken).empty());
}

TEST_F(Activation, VariablesForAnotherProcessAreNotOurs)
{
    PassTheUnitsSockets();
    setenv("LISTEN_PID", std::to_string(getppid()).c_str(), 1);
    auto taken = Take();
    ASSERT_TRUE(std::holds_alternative<std::vector<int>>(taken));
    EXPECT_TRUE(std::get<std::vector<int>>(taken).empty());
}

#ifdef CMDAEMON_HAVE_SYSTEMD

/* Told apart by their paths, whatever order systemd passes them in; the variables go. */
TEST_F(Activation, TheSocketsAreTakenByTheirPaths)
{
    PassTheUnitsSockets(true);
    auto taken = Take();
    ASSERT_TRUE(std::holds_alternative<std::vector<int>>(taken))
        << std::get<std::string>(taken);
    EXPECT_EQ(std::get<std::vector<int>>(taken), (std::vector<int>{4, 3}));
    EXPECT_EQ(getenv("LISTEN_FDS"), nullptr);
    EXPECT_NE(fcntl(3, F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(Activation, OpenServerSocketsTakesThemAndLeavesTheFilesToSystemd)
{
    PassTheUnitsSockets();
    auto sockets = OpenServerSockets(kPath, kAdminPath);
    ASSERT_TRUE(std::holds_alternative<ServerSockets>(sockets)) << std::get<std::string>(sockets);
    ServerSockets taken = std::get<ServerSockets>(sockets);
    EXPECT_TRUE(taken.activated);
    EXPECT_EQ(taken.client, 3);
    EXPECT_EQ(taken.admin, 4);
}

struct WrongPassing {
    const char *name;
    std::function<void()> pass;
    const char *refusal;
};

class ActivationRefused : public Activation, public ::testing::WithParamInterface<WrongPassing> {};

/* Anything but the two expected sockets is refused, and every passed descriptor is closed. */
TEST_P(ActivationRefused, WithTheReasonAndNothingKept)
{
    GetParam().pass();
    auto taken = Take();
    ASSERT_TRUE(std::holds_alternative<std::string>(taken));
    EXPECT_EQ(std::get<std::string>(taken), std::string("socket activation: ") + GetParam().refusal);
    EXPECT_FALSE(Open(3));
    EXPECT_FALSE(Open(4));
}

INSTANTIATE_TEST_SUITE_P(
    EveryMismatch, ActivationRefused,
    ::testing::Values(
        WrongPassing{"OneSocket", [] { Pass({BoundSocket(kPath)}, "cmdaemon.socket"); },
                     "no socket on /tmp/.vantikcmsock.admin passed (ListenStream= in the socket "
                     "unit)"},
        WrongPassing{"NotListening",
                     [] {
                         Pass({BoundSocket(kPath, SOCK_STREAM, std::nullopt),
                               BoundSocket(kAdminPath)},
                              kUnitsNames);
                     },
                     "socket 3 (\"cmdaemon.socket\") is not listening"},
        WrongPassing{"Datagram",
                     [] {
                         Pass({BoundSocket(kPath), BoundSocket(kAdminPath, SOCK_DGRAM, std::nullopt)},
                              "c:d");
                     },
                     "socket 4 (\"d\") is not a local stream socket"},
        WrongPassing{"AnotherPath",
                     [] { Pass({BoundSocket(kPath), BoundSocket("/tmp/elsewhere")}, kUnitsNames); },
                     "socket 4 (\"cmdaemon.socket\") is bound to \"/tmp/elsewhere\", not to a "
                     "path of this daemon"},
        WrongPassing{"OneTwice",
                     [] {
                         int client = BoundSocket(kPath);
                         Pass({client, dup(client)}, kUnitsNames);
                     },
                     "socket 4 (\"cmdaemon.socket\") is a second socket on /tmp/.vantikcmsock"},
        WrongPassing{"FileReplaced",
                     [] {
                         PassTheUnitsSockets();
                         unlink(kAdminPath);
                         WriteFile(kAdminPath, "");
                     },
                     "socket 4 (\"cmdaemon.socket\"): /tmp/.vantikcmsock.admin is a regular "
                     "file, not the socket"},
        WrongPassing{"AdminOpenToAll",
                     [] {
                         PassTheUnitsSockets();
                         chmod(kAdminPath, 0666);
                     },
                     "socket 4 (\"cmdaemon.socket\"): /tmp/.vantikcmsock.admin has mode 0666, "
                     "wider than 0600 (SocketMode=)"}),
    [](const auto &info) { return std::string(info.param.name); });

#else

/* Without libsystemd activation is refused: sockets of its own would meet systemd's. */
TEST_F(Activation, IsRefusedByADaemonBuiltWithoutIt)
{
    PassTheUnitsSockets();
    auto taken = Take();
    ASSERT_TRUE(std::holds_alternative<std::string>(taken));
    EXPECT_EQ(std::get<std::string>(taken),
              "socket activation: this cmdaemon is built without it (no libsystemd)");
}

#endif

} // namespace
} // namespace cmd
