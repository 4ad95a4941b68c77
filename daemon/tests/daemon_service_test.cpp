/*
 * cmdaemon as a service: what it tells the service manager through
 * NOTIFY_SOCKET, and its command line's exit codes.
 */
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmproto.h"
#include "daemon_process.h"
#include "raw_protocol.h"

namespace cmtest {
namespace {

bool Contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

/*
 * The service manager's end: a datagram socket at a path of the test's
 * private /tmp, named to the daemon by NOTIFY_SOCKET. A path rather than an
 * abstract name, which would be shared with the whole machine's network
 * namespace.
 */
class NotifySocket {
public:
    static constexpr const char *kPath = "/tmp/notify.sock";

    NotifySocket()
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        strncpy(address.sun_path, kPath, sizeof(address.sun_path) - 1);
        bound_ = bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
        setenv("NOTIFY_SOCKET", kPath, 1);
    }
    ~NotifySocket()
    {
        unsetenv("NOTIFY_SOCKET");
        close(fd_);
        unlink(kPath);
    }

    bool bound() const { return bound_; }

    /* The next message other than a watchdog ping, or nothing within `limit`. */
    std::optional<std::string> Next(std::chrono::milliseconds limit = 10000ms)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::optional<std::string> message = Receive(deadline)) {
            if (*message == "WATCHDOG=1")
                pings_++;
            else
                return message;
        }
        return std::nullopt;
    }

    /* Watchdog pings received so far, waiting up to `limit` for at least `least`. */
    size_t PingsAfter(size_t least, std::chrono::milliseconds limit = 10000ms)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (pings_ < least) {
            std::optional<std::string> message = Receive(deadline);
            if (!message)
                break;
            if (*message == "WATCHDOG=1")
                pings_++;
            else
                ADD_FAILURE() << "unexpected between pings: " << *message;
        }
        return pings_;
    }

private:
    std::optional<std::string> Receive(std::chrono::steady_clock::time_point deadline)
    {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        struct pollfd readable = {fd_, POLLIN, 0};
        if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) != 1)
            return std::nullopt;
        char message[4096];
        ssize_t n = recv(fd_, message, sizeof(message), 0);
        if (n < 0)
            return std::nullopt;
        return std::string(message, static_cast<size_t>(n));
    }

    int fd_ = -1;
    bool bound_ = false;
    size_t pings_ = 0;
};

/* A newline in the cluster's name must not start an assignment of its own. */
constexpr const char *kServingStatus =
    "STATUS=serving cluster \"test MAINPID=1\" as node 1 \"beta\" on /tmp/.vantikcmsock";

TEST(ServiceTest, TheServiceManagerIsToldReadyReloadingStoppingAndThatTheLoopRuns)
{
#ifndef CMDAEMON_HAVE_SYSTEMD
    GTEST_SKIP() << "this cmdaemon is built without libsystemd and tells the service manager "
                    "nothing";
#endif
    NotifySocket manager;
    ASSERT_TRUE(manager.bound());
    /* Pings every 100 ms; without WATCHDOG_PID any process may take the watchdog. */
    setenv("WATCHDOG_USEC", "200000", 1);
    std::string config = kThreeNodes;
    config.replace(config.find("testcluster"), 11, "test\\nMAINPID=1");
    WriteFile(DaemonProcess::kConfigPath, config);
    ChildProcess daemon({CMDAEMON_PATH, "--config", DaemonProcess::kConfigPath}, "/tmp/d.out",
                        "/tmp/d.err");
    unsetenv("WATCHDOG_USEC");

    EXPECT_EQ(manager.Next(), "READY=1\n" + std::string(kServingStatus)) << daemon.Errors();
    /* Ready means serving: no wait for the sockets after READY. */
    RawClient client;
    ASSERT_TRUE(client.connected());
    EXPECT_TRUE(client.Exchange(Request(CMMSGTYPE_NODESTATE, CMMSG_HDR_SIZE)));
    int admin = ConnectTo(kAdminSocketPath);
    EXPECT_GE(admin, 0);
    close(admin);

    EXPECT_GE(manager.PingsAfter(2), 2u) << daemon.Errors();

    daemon.Signal(SIGHUP);
    std::optional<std::string> reloading = manager.Next();
    ASSERT_TRUE(reloading);
    EXPECT_THAT(*reloading, testing::MatchesRegex("RELOADING=1\nSTATUS=reloading the "
                                                  "configuration\nMONOTONIC_USEC=[0-9]+"));
    EXPECT_EQ(manager.Next(), "READY=1\n" + std::string(kServingStatus));

    daemon.Signal(SIGTERM);
    EXPECT_EQ(manager.Next(), "STOPPING=1\nSTATUS=stopping");
    std::optional<int> status = daemon.Wait(10000ms);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_EQ(manager.Next(200ms), std::nullopt) << "nothing after STOPPING";
}

/* 0 for what ends at once by design, 1 for a start that fails, 2 for a command line that is wrong. */
TEST(ServiceTest, TheCommandLineEndsWithTheDocumentedExitCodes)
{
    const std::string version = std::string("cmdaemon ") + cmproto::ProductVersion() + "\n";
    EXPECT_THAT(version, testing::MatchesRegex("cmdaemon [0-9]+\\.[0-9]+\\.[0-9]+\n"));
    struct {
        std::vector<std::string> args;
        int exitCode;
        std::string output; /* in full when it ends with a newline, else a part */
        std::string errors; /* a part */
    } cases[] = {
        {{"--version"}, 0, version, ""},
        {{"--help"}, 0, "Exit status:\n  0  stopped by SIGTERM or SIGINT", ""},
        {{"--help"}, 0, "  2  a usage error on the command line", ""},
        {{"--bogus"}, 2, "", "The following argument was not expected: --bogus"},
        {{"stray"}, 2, "", "The following argument was not expected: stray"},
        {{"--config"}, 2, "", "--config: 1 required TEXT missing"},
        {{"--log-level", "loud"}, 2, "", "--log-level: loud not in {debug,info,warning,error}"},
        {{"--backend", "pacemaker"}, 2, "", "--backend: pacemaker not in"},
        {{"--config", "/tmp/missing.toml"}, 1, "", "/tmp/missing.toml: cannot be read"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {CMDAEMON_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ChildProcess daemon(argv, "/tmp/d.out", "/tmp/d.err");
        std::optional<int> status = daemon.Wait(10000ms);
        ASSERT_TRUE(status) << c.args[0];
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.exitCode)
            << c.args[0] << ": status " << *status << "\n" << daemon.Errors();
        if (!c.output.empty() && c.output.back() == '\n')
            EXPECT_EQ(daemon.Output(), c.output) << c.args[0];
        else
            EXPECT_TRUE(Contains(daemon.Output(), c.output)) << c.args[0] << ":\n" << daemon.Output();
        EXPECT_TRUE(Contains(daemon.Errors(), c.errors)) << c.args[0] << ":\n" << daemon.Errors();
        EXPECT_NE(access(kSocketPath, F_OK), 0) << c.args[0] << " left a socket";
    }
}

} // namespace
} // namespace cmtest
