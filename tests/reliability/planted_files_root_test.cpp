/*
 * Planted files owned by another user, and a false daemon running as
 * another user. These need real root outside a user namespace (CI runs as
 * root): isolate_root.sh gives each case a private /tmp in a mount
 * namespace and sets CM_REAL_ROOT; elsewhere every case skips.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "planted.h"
#include "test_util.h"

using namespace cmrel;
using namespace std::chrono_literals;

namespace {

// Serves as user id and group id alike: the planted files are chowned to it, and the false daemon
// switches to it.
constexpr uid_t kNobody = 65534;

// A skip raised in SetUp keeps the test body from running, so without the switch no case plants a
// file or forks a daemon.
class AsRealRoot : public testing::Test {
protected:
    void SetUp() override
    {
        // The value must be exactly "1"; an unset or empty variable, or any other text, skips the
        // case.
        const char *real = getenv("CM_REAL_ROOT");
        if (real == nullptr || strcmp(real, "1") != 0)
            GTEST_SKIP() << "needs real root outside a user namespace, with a private /tmp (isolate_root.sh)";
    }
};

TEST_F(AsRealRoot, AnotherUsersFifoAtThePipePathFailsTheJoin)
{
    ExpectJoinRefusedAtPlantedPath([](const std::string &path) {
        ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
        // The fifo is made by root, so the chown is what turns it into another user's file. A
        // failed ASSERT here leaves just the lambda; the helper that calls it then stops the test.
        ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
    });
}

TEST_F(AsRealRoot, AnotherUsersFifoBehindASymlinkFailsTheJoin)
{
    ExpectJoinRefusedAtPlantedPath([](const std::string &path) {
        ASSERT_EQ(mkfifo("/tmp/nobodys-fifo", 0666), 0);
        ASSERT_EQ(chown("/tmp/nobodys-fifo", kNobody, kNobody), 0);
        // The link itself still belongs to root. Only its target has the other owner, so a check
        // of the link's own owner would not notice the difference.
        ASSERT_EQ(symlink("/tmp/nobodys-fifo", path.c_str()), 0);
    });
}

/* Waits for one byte on fd, at most timeout; -1 when none came. */
int ReadByte(int fd, int timeoutMs)
{
    struct pollfd pfd = {fd, POLLIN, 0};
    unsigned char byte;
    // A closed write end also wakes poll; read then returns 0 and the result is -1, so a child
    // that died is noticed without sitting out the timeout.
    if (poll(&pfd, 1, timeoutMs) != 1 || read(fd, &byte, 1) != 1)
        return -1;
    return byte;
}

/*
 * The false daemon: as nobody, listens on the daemon's path, accepts one
 * connection and reports through `report` how many bytes the client sent
 * (capped at 255) before it went away.
 */
[[noreturn]] void FalseDaemon(int ready, int report)
{
    // The group has to change first: once the user id is no longer root, the process may not
    // change its group. Each failing step has its own exit code, 2 to 6, which shows up in the
    // status the parent prints.
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0)
        _exit(2);
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, "/tmp/.vantikcmsock");
    if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 || listen(listener, 1) != 0)
        _exit(3);
    // Sent after listen, so the parent cannot try to connect before the socket takes connections.
    unsigned char byte = 1;
    if (write(ready, &byte, 1) != 1)
        _exit(4);
    struct pollfd pfd = {listener, POLLIN, 0};
    if (poll(&pfd, 1, 10000) != 1)
        _exit(5);
    int connection = accept(listener, nullptr, nullptr);
    size_t received = 0;
    char buffer[256];
    pfd = {connection, POLLIN, 0};
    // Ends when the client closes, on a read error, or after 2 seconds without data.
    while (poll(&pfd, 1, 2000) == 1) {
        ssize_t rc = read(connection, buffer, sizeof(buffer));
        if (rc <= 0)
            break;
        received += static_cast<size_t>(rc);
    }
    // The cap keeps the count within one byte: 256 received bytes would otherwise wrap to 0 and
    // read as "nothing was sent".
    byte = static_cast<unsigned char>(received < 255 ? received : 255);
    if (write(report, &byte, 1) != 1)
        _exit(6);
    // Leaves without the exit handlers and stdio buffers that fork copied from the test process.
    _exit(0);
}

TEST_F(AsRealRoot, ADaemonOfAnotherUserIsRefusedAtConnect)
{
    int ready[2], report[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(report), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        FalseDaemon(ready[1], report[1]);
    // With the parent's copies of the write ends closed, the child holds the last ones, and its
    // death shows as end of file in ReadByte.
    close(ready[1]);
    close(report[1]);
    ASSERT_EQ(ReadByte(ready[0], 10000), 1) << "the false daemon did not come up";

    HostContext ctx;
    VANTIKERR err = {};
    CMSTATUS created = 0;
    std::string printed = cmtest::CaptureStdout(
        [&] { created = CMInitContext(&err, ctx.get(), nullptr, nullptr, nullptr, 0); });
    int received = ReadByte(report[0], 10000);
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // Polls rather than blocks, so a stuck child cannot hang the suite. After 5 seconds it is
    // killed, and the signal in status makes the WIFEXITED check fail.
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            break;
        }
        std::this_thread::sleep_for(1ms);
    }
    close(ready[0]);
    close(report[0]);

    EXPECT_EQ(created, 1u) << "the context is created; its requests fail";
    EXPECT_EQ(printed, "CM:CmThreadAttach: socket not connected (error=" + std::to_string(EACCES) + ")\n" +
                           "CM:CMInitContext: CmThreadAttach failed.\n");
    EXPECT_EQ(VEZorInfo.errCode, static_cast<ULONG>(EACCES));
    EXPECT_EQ(VEZorInfo.cmRequestPipe, -1);
    EXPECT_EQ(VEZorInfo.threadCount, 0u);
    EXPECT_EQ(received, 0) << "not one byte goes to a daemon of another user";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    CMGROUPMAP map;
    EXPECT_EQ(CMGroupGetList(&err, ctx.get(), const_cast<char *>("any"), &map, nullptr, 0), 0u);
    EXPECT_EQ(err.ErrorCategory, 12u) << "requests fail without a channel";
    EXPECT_EQ(CMDeleteContext(&err, ctx.get(), nullptr, 0), 1u);
}

} // namespace
