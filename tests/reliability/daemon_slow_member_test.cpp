/*
 * A primary member that stops reading its pipe while others come and go,
 * so that its pipe overflows, and that is sent SUSPEND, RESUME or ABORT
 * while it is full. When it reads again it gets, without any further event,
 * every record its pipe held, then what the daemon held for it: the event
 * sent while it was full, then the current map as its last record, equal to
 * the group's map the daemon answers. Afterwards its events come as they
 * are made again.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_process.h"
#include "raw_protocol.h"

namespace {

using namespace cmtest;
using std::chrono::milliseconds;

/*
 * An event pipe of the library's pattern whose reader the test holds and
 * reads only when it chooses, with what the kernel says of the pipe.
 */
class SlowReader {
public:
    explicit SlowReader(uintptr_t handle) : path_(EventPipePath(handle))
    {
        EXPECT_EQ(mkfifo(path_.c_str(), 0600), 0) << path_;
        fd_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fd_, 0) << path_;
    }
    SlowReader(const SlowReader &) = delete;
    SlowReader &operator=(const SlowReader &) = delete;
    ~SlowReader()
    {
        close(fd_);
        unlink(path_.c_str());
    }

    const std::string &path() const { return path_; }
    size_t capacity() const { return static_cast<size_t>(fcntl(fd_, F_GETPIPE_SZ)); }
    size_t unread() const
    {
        int bytes = 0;
        ioctl(fd_, FIONREAD, &bytes);
        return static_cast<size_t>(bytes);
    }

    /* Every record until none has come for `quiet`; a held one may take a turn of the daemon's loop. */
    std::vector<GROUPEVENT> ReadUntilQuiet(milliseconds quiet = milliseconds(500))
    {
        std::vector<GROUPEVENT> records;
        auto last = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - last < quiet) {
            GROUPEVENT record;
            ssize_t n = read(fd_, &record, sizeof(record));
            if (n == static_cast<ssize_t>(sizeof(record))) {
                records.push_back(record);
                last = std::chrono::steady_clock::now();
                continue;
            }
            EXPECT_LE(n, 0) << "a partial event record";
            std::this_thread::sleep_for(milliseconds(2));
        }
        return records;
    }

private:
    std::string path_;
    int fd_ = -1;
};

/* One secondary member comes and goes: two changes of the group, two RECONFIGs for its primaries. */
bool ComeAndGo(RawClient &client, const std::string &group)
{
    std::optional<Bytes> reg = client.Exchange(RegisterRequest(group, kAny));
    if (!reg || HeaderOf(*reg).status != 0)
        return false;
    std::optional<Bytes> dereg = client.Exchange(
        ExitRequest(CMMSGTYPE_GROUPDEREGISTER, PayloadOf<GROUPJOIN>(*reg).memberNo,
                    PayloadOf<GROUPJOIN>(*reg).memberCtx));
    return dereg && HeaderOf(*dereg).status == 0;
}

CMGROUPMAP GroupMapOf(RawClient &client, const std::string &group)
{
    std::optional<Bytes> info = client.Exchange(GroupInfoRequest(group));
    EXPECT_TRUE(info);
    return info ? PayloadOf<GROUPINFO>(*info).memberMap : CMGROUPMAP{};
}

struct HeldEvent {
    const char *name; /* as the admin socket's EVENT takes it */
    ULONG event;
};

void PrintTo(const HeldEvent &held, std::ostream *out)
{
    *out << held.name;
}

class SlowMemberTest : public testing::TestWithParam<HeldEvent> {};

TEST_P(SlowMemberTest, ReadingAgainItGetsTheEventSentWhileFullThenTheCurrentMap)
{
    const HeldEvent held = GetParam();
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.serving());
    RawClient sleeper, busy, stayer;
    SlowReader pipe(0xa000);
    Granted slow = JoinThrough(sleeper, JoinRequest("g", kAny, pipe.path()));
    ASSERT_EQ(slow.status, 0);

    /* Enough changes to fill the pipe whatever size the daemon gave it, and some beyond. */
    const size_t changesToFill = pipe.capacity() / sizeof(GROUPEVENT) + 200;
    size_t changes = 1; /* its own join */
    while (changes < changesToFill) {
        ASSERT_TRUE(ComeAndGo(busy, "g")) << "change " << changes;
        changes += 2;
    }
    EXPECT_GT(pipe.unread(), pipe.capacity() - 4096) << "the pipe is full";
    EXPECT_EQ(daemon.Admin(std::string("EVENT ") + held.name + " g").rfind("OK ", 0), 0u);
    /* More change after the event, and a member that stays, so that the map differs from before. */
    for (int i = 0; i < 20; i++, changes += 2)
        ASSERT_TRUE(ComeAndGo(busy, "g"));
    Granted stays = JoinThrough(stayer, RegisterRequest("g", 5));
    ASSERT_EQ(stays.status, 0);
    changes++;

    std::vector<GROUPEVENT> records = pipe.ReadUntilQuiet();
    ASSERT_FALSE(records.empty());
    EXPECT_LT(records.size(), changes) << "the pipe overflowed, or this shows nothing";
    size_t heldAt = records.size();
    for (size_t i = 0; i < records.size(); i++) {
        EXPECT_EQ(records[i].memberCtx, slow.token) << "record " << i;
        if (records[i].event == held.event) {
            EXPECT_EQ(heldAt, records.size()) << held.name << " came twice, at " << i;
            heldAt = i;
        } else {
            EXPECT_EQ(records[i].event, CMGROUPEVENT_RECONFIG) << "record " << i;
        }
    }
    EXPECT_LT(heldAt, records.size() - 1) << held.name << " is kept, and before the latest map";
    EXPECT_EQ(records.back().event, CMGROUPEVENT_RECONFIG);
    EXPECT_EQ(records.back().memberMap, GroupMapOf(stayer, "g")) << "the last record is the current map";
    EXPECT_EQ(records.back().memberMap, MapOf({slow.number, 5}));

    /* Caught up, it gets each change as it is made. */
    ASSERT_TRUE(stayer.Exchange(ExitRequest(CMMSGTYPE_GROUPDEREGISTER, 5, stays.token)));
    std::vector<GROUPEVENT> next = pipe.ReadUntilQuiet(milliseconds(200));
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].memberMap, MapOf({slow.number}));
    EXPECT_EQ(daemon.Stop(), 0) << "a clean exit (and, in the sanitizer build, no leak found)";
}

TEST(SlowMemberStopTest, ADaemonStoppedWhileItHoldsEventsForAFullPipeExitsCleanly)
{
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.serving());
    RawClient sleeper, busy;
    SlowReader pipe(0xb000);
    ASSERT_EQ(JoinThrough(sleeper, JoinRequest("g", kAny, pipe.path())).status, 0);
    for (size_t changes = 1; changes < pipe.capacity() / sizeof(GROUPEVENT) + 20; changes += 2)
        ASSERT_TRUE(ComeAndGo(busy, "g"));
    EXPECT_EQ(daemon.Stop(), 0) << "its pipe's watch goes with the membership";
}

INSTANTIATE_TEST_SUITE_P(Events, SlowMemberTest,
                         testing::Values(HeldEvent{"SUSPEND", CMGROUPEVENT_SUSPEND},
                                         HeldEvent{"RESUME", CMGROUPEVENT_RESUME},
                                         HeldEvent{"ABORT", CMGROUPEVENT_ABORT}),
                         [](const testing::TestParamInfo<HeldEvent> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
