/*
 * The daemon and files of another user, as real root (isolate_root.sh):
 * a join whose event pipe path holds another user's FIFO is refused, and the
 * daemon never opens it. Elsewhere the case skips.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon_process.h"
#include "raw_protocol.h"

namespace {

using namespace cmtest;

TEST(DaemonAsRealRoot, AJoinNamingAnotherUsersFifoIsRefused)
{
    const char *real = getenv("CM_REAL_ROOT");
    if (real == nullptr || strcmp(real, "1") != 0)
        GTEST_SKIP() << "needs real root outside a user namespace, with a private /tmp (isolate_root.sh)";
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.serving());
    std::string path = EventPipePath(0xd1);
    ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);

    RawClient client;
    Granted granted = JoinThrough(client, JoinRequest("g", kAny, path));
    EXPECT_EQ(granted.status, -7);
    EXPECT_NE(daemon.Log().find(path + " is owned by uid 65534"), std::string::npos) << daemon.Log();
    char byte;
    EXPECT_EQ(read(reader, &byte, 1), 0) << "no writer ever opened the FIFO, so nothing was written";
    EXPECT_EQ(daemon.Admin("STATS"), "OK clients=1 memberships=0 groups=0");
    close(reader);
}

} // namespace
