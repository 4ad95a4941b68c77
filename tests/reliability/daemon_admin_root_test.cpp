/*
 * The admin socket's own check of its peer, as real root (isolate_root.sh).
 * The socket's 0600 mode keeps other users out before the daemon sees them,
 * which hides the daemon's check: here the mode is opened to everyone, so a
 * connection of another user reaches the daemon and must be refused there.
 * Elsewhere the case skips.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <grp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "daemon_process.h"

namespace {

using namespace cmtest;

constexpr uid_t kNobody = 65534;

/* How the other user's connection went, as its process tells it. */
enum Outcome : int {
    kClosedByDaemon = 0, /* the answer was read, then the daemon closed */
    kLeftOpen = 1,       /* still open after the wait */
    kNoConnection = 2,
    kUidNotChanged = 3,
};

/*
 * Runs in the child: becomes `uid`, sends one admin line, reads for at most
 * five seconds and writes what came back into `report`.
 */
[[noreturn]] void TalkToAdminAs(uid_t uid, int report)
{
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0 || getuid() != uid)
        _exit(kUidNotChanged);
    int fd = ConnectTo(kAdminSocketPath);
    if (fd < 0)
        _exit(kNoConnection);
    /* A refusing daemon may have closed already: that must not kill the child. */
    static const char line[] = "STATS\n";
    (void)send(fd, line, sizeof line - 1, MSG_NOSIGNAL);
    char buffer[256];
    for (int waits = 0; waits < 50; ++waits) {
        struct pollfd readable = {fd, POLLIN, 0};
        if (poll(&readable, 1, 100) != 1)
            continue;
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0)
            _exit(kClosedByDaemon);
        (void)!write(report, buffer, static_cast<size_t>(got));
    }
    _exit(kLeftOpen);
}

struct Conversation {
    int outcome = -1;
    std::string answer;
};

Conversation AdminConversationAs(uid_t uid)
{
    int report[2];
    if (pipe(report) != 0)
        return {};
    pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        TalkToAdminAs(uid, report[1]);
    }
    close(report[1]);
    Conversation conversation;
    char buffer[256];
    ssize_t got;
    while ((got = read(report[0], buffer, sizeof buffer)) > 0)
        conversation.answer.append(buffer, static_cast<size_t>(got));
    close(report[0]);
    int status = 0;
    if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status))
        conversation.outcome = WEXITSTATUS(status);
    return conversation;
}

TEST(AdminSocketAsRealRoot, AnotherUserIsRefusedEvenWhenTheSocketsModeLetsItIn)
{
    const char *real = getenv("CM_REAL_ROOT");
    if (real == nullptr || strcmp(real, "1") != 0)
        GTEST_SKIP() << "needs real root outside a user namespace, with a private /tmp (isolate_root.sh)";
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.serving());
    ASSERT_EQ(chmod(kAdminSocketPath, 0666), 0) << strerror(errno);

    Conversation nobody = AdminConversationAs(kNobody);
    EXPECT_EQ(nobody.answer, "ERR permission denied\n");
    EXPECT_EQ(nobody.outcome, kClosedByDaemon) << "0 closed, 1 left open, 2 no connection, 3 no setuid";
    EXPECT_NE(daemon.Log().find("uid 65534"), std::string::npos) << daemon.Log();

    EXPECT_EQ(daemon.Admin("STATS").rfind("OK clients=", 0), 0u) << "root's connection is still served";
    EXPECT_TRUE(daemon.running());
}

} // namespace
