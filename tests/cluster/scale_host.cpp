/*
 * The host of tests/cluster/scale, run on one node of the test cluster:
 *
 *   scale_host hold PREFIX FIRST COUNT   registers as secondary member 0 of the groups
 *                                        PREFIX<FIRST> .. PREFIX<FIRST+COUNT-1> (five-digit
 *                                        numbers, COUNT at most 256); then "HELD <registered>
 *                                        <refused> <ms>", and holds them until SIGTERM
 *   scale_host watch GROUP               joins GROUP as a primary member: "JOINED <n>", then
 *                                        "RECONFIG <us> <members>" at each RECONFIG read
 *                                        (wall clock microseconds) until SIGTERM
 *   scale_host await PREFIX FIRST COUNT  connects (again and again while the daemon is not
 *                                        there) and reads each group's map until every one
 *                                        is member 0 alone: "FIRST <us>" when the first one
 *                                        is, "COMPLETE <us> <polls>" when the last one is
 *                                        (wall clock microseconds)
 *
 * A client holds at most 256 memberships, so many groups take several
 * processes; secondary members need no event pipe, so 10,000 of them cost the
 * daemon no descriptors.
 */
#include <signal.h>

#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "cmapi.h"

namespace {

constexpr CMMEMBERNUM kAnyMember = 0xFFFFFFFFu;
/* A process is one client of its daemon, which holds at most 256 memberships a client. */
constexpr int kMostMemberships = 256;

long long NowMicros()
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_usec;
}

std::string GroupName(const std::string &prefix, int index)
{
    char digits[16];
    snprintf(digits, sizeof(digits), "%05d", index);
    return prefix + digits;
}

/* Blocked from the start, so that SIGTERM is taken by sigwait or sigpending, never fatal. */
sigset_t BlockStop()
{
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    return stop;
}

bool StopPending()
{
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGTERM) || sigismember(&pending, SIGINT);
}

class Client {
public:
    Client() : context_(CMGetDataTypeSize(&error_, CMDATATYPE_CONTEXT, nullptr, 0))
    {
        ok_ = CMInitContext(&error_, context_.data(), nullptr, nullptr, nullptr, 0) == 1;
    }
    ~Client()
    {
        if (ok_)
            CMDeleteContext(&error_, context_.data(), nullptr, 0);
    }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;
    bool ok() const { return ok_; }
    CMCONTEXT context() { return context_.data(); }

    bool Register(const std::string &group, CMMEMBERNUM number)
    {
        handles_.emplace_back(CMGetDataTypeSize(&error_, CMDATATYPE_SGRPHANDLE, nullptr, 0));
        return CMGroupRegister(&error_, context_.data(), const_cast<char *>(group.c_str()), number,
                               handles_.back().data(), nullptr, 0) == 1;
    }

    CMPHANDLE Join(const std::string &group, CMMEMBERNUM *number)
    {
        handles_.emplace_back(CMGetDataTypeSize(&error_, CMDATATYPE_PGRPHANDLE, nullptr, 0));
        CMPHANDLE handle = handles_.back().data();
        return CMGroupJoin(&error_, context_.data(), const_cast<char *>(group.c_str()), number,
                           nullptr, 0, nullptr, 0, handle, nullptr, 0) == 1
                   ? handle
                   : nullptr;
    }

    enum class Map { MemberZeroAlone, Other, NoAnswer };
    /* Whether the group's map, as this node's daemon holds it, is member 0 alone. */
    Map MapOf(const std::string &group)
    {
        CMGROUPMAP map = {};
        if (CMGroupGetList(&error_, context_.data(), const_cast<char *>(group.c_str()), &map,
                           nullptr, 0) != 1)
            return Map::NoAnswer;
        CMGROUPMAP zero = {};
        zero.MemberBits[0] = 1;
        return memcmp(&map, &zero, sizeof(map)) == 0 ? Map::MemberZeroAlone : Map::Other;
    }

private:
    VANTIKERR error_ = {};
    std::vector<char> context_;
    std::list<std::vector<char>> handles_;
    bool ok_ = false;
};

int Hold(const std::string &prefix, int first, int count)
{
    sigset_t stop = BlockStop();
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (count > kMostMemberships) {
        fprintf(stderr, "hold: at most %d groups a process\n", kMostMemberships);
        return 2;
    }
    auto started = std::chrono::steady_clock::now();
    Client client;
    int registered = 0, refused = 0;
    for (int i = first; i < first + count; i++)
        (client.ok() && client.Register(GroupName(prefix, i), 0) ? registered : refused)++;
    long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - started)
                       .count();
    printf("HELD %d %d %lld\n", registered, refused, ms);
    int signal = 0;
    sigwait(&stop, &signal);
    return 0;
}

int Watch(const std::string &group)
{
    BlockStop();
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Client client;
    CMMEMBERNUM number = kAnyMember;
    CMPHANDLE handle = client.ok() ? client.Join(group, &number) : nullptr;
    if (handle == nullptr) {
        printf("REFUSED\n");
        return 1;
    }
    printf("JOINED %u\n", number);
    constexpr CMTIME kWaitMillis = 100;
    VANTIKERR error = {};
    while (!StopPending()) {
        CMGROUPMAP map = {};
        CMGROUPEVENT event = CMGroupGetStatus(&error, handle, &map, kWaitMillis, nullptr, 0);
        long long now = NowMicros();
        if (event == CMGROUPEVENT_ABORT || event == CMGROUPEVENT_EINVAL) {
            printf("ENDED %d\n", static_cast<int>(event));
            return 1;
        }
        if (event != CMGROUPEVENT_RECONFIG)
            continue;
        int members = 0;
        for (UCHAR bits : map.MemberBits)
            members += __builtin_popcount(bits);
        printf("RECONFIG %lld %d\n", now, members);
    }
    return 0;
}

/*
 * The daemon puts every group of a round in its table at once, so the moment
 * the first group is right is the moment they all are; each one is then
 * checked. Bounded by its caller's time-out: stopped by its pid when the
 * groups never come.
 */
int Await(const std::string &prefix, int first, int count)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    long long polls = 0;
    bool firstSeen = false;
    int next = first;
    while (next < first + count) {
        Client client;
        while (client.ok() && next < first + count) {
            polls++;
            Client::Map map = client.MapOf(GroupName(prefix, next));
            /* A client of a daemon that went away keeps failing: it connects again. */
            if (map == Client::Map::NoAnswer)
                break;
            if (map == Client::Map::Other) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            if (!firstSeen)
                printf("FIRST %lld\n", NowMicros());
            firstSeen = true;
            next++;
        }
        if (next < first + count)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    printf("COMPLETE %lld %lld\n", NowMicros(), polls);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 5 && strcmp(argv[1], "hold") == 0)
        return Hold(argv[2], atoi(argv[3]), atoi(argv[4]));
    if (argc == 3 && strcmp(argv[1], "watch") == 0)
        return Watch(argv[2]);
    if (argc == 5 && strcmp(argv[1], "await") == 0)
        return Await(argv[2], atoi(argv[3]), atoi(argv[4]));
    fprintf(stderr, "usage: scale_host hold PREFIX FIRST COUNT | watch GROUP | "
                    "await PREFIX FIRST COUNT\n");
    return 2;
}
