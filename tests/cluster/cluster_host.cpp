/*
 * A host for the cluster tests, run on one node of the test cluster:
 *
 *   cluster_host private GROUP JOIN_AS ASKED   joins GROUP as member JOIN_AS ("any" for the
 *                                              lowest free), reads member ASKED's private data
 *                                              through that membership: "OK <data>" or "REFUSED"
 *   cluster_host timed GROUP COUNT             COUNT times: join GROUP, exit; one line
 *                                              "JOIN <start> <granted> <number>" each, wall
 *                                              clock microseconds (for tests/cluster/measure)
 *   cluster_host race GROUP COUNT              COUNT joins of GROUP as any member, one line
 *                                              "GRANTED <n>" or "REFUSED" each, then "DONE";
 *                                              holds the memberships until SIGTERM
 *   cluster_host register GROUP NUMBER         registers as secondary member NUMBER of GROUP:
 *                                              "REGISTERED" or "REFUSED"; at SIGTERM
 *                                              deregisters: "DEREGISTERED" or "DEREGISTER-FAILED"
 *   cluster_host churn GROUP COUNT             COUNT joins of GROUP as any member (0: until
 *                                              SIGUSR1), each past the third held exiting the
 *                                              oldest ("GRANTED <n>", "REFUSED", "EXITED <n>",
 *                                              "EXIT-FAILED <n>"), then "DONE"; at each SIGUSR1
 *                                              then reads every membership's events and prints
 *                                              "HELD <n>..." of those not aborted; ends at SIGTERM
 */
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <initializer_list>
#include <list>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cmapi.h"

namespace {

constexpr CMMEMBERNUM kAnyMember = 0xFFFFFFFFu;

class Host {
public:
    Host() : context_(CMGetDataTypeSize(&error_, CMDATATYPE_CONTEXT, nullptr, 0))
    {
        ok_ = CMInitContext(&error_, context_.data(), nullptr, nullptr, nullptr, 0) == 1;
    }
    ~Host() { CMDeleteContext(&error_, context_.data(), nullptr, 0); }
    bool ok() const { return ok_; }

    /* A primary membership, or nullptr when refused; `number` gets the granted number. */
    CMPHANDLE Join(const std::string &group, CMMEMBERNUM *number, const std::string &privateData)
    {
        handles_.emplace_back(CMGetDataTypeSize(&error_, CMDATATYPE_PGRPHANDLE, nullptr, 0));
        CMPHANDLE handle = handles_.back().data();
        if (!CMGroupJoin(&error_, context_.data(), const_cast<char *>(group.c_str()), number,
                         const_cast<char *>(privateData.data()),
                         static_cast<ULONG>(privateData.size()), nullptr, 0, handle, nullptr, 0))
            return nullptr;
        return handle;
    }

    bool Exit(CMPHANDLE handle) { return CMGroupExit(&error_, handle, nullptr, 0) == 1; }

    /* A secondary membership, or nullptr when refused. */
    CMSHANDLE Register(const std::string &group, CMMEMBERNUM number)
    {
        handles_.emplace_back(CMGetDataTypeSize(&error_, CMDATATYPE_SGRPHANDLE, nullptr, 0));
        CMSHANDLE handle = handles_.back().data();
        if (!CMGroupRegister(&error_, context_.data(), const_cast<char *>(group.c_str()), number,
                             handle, nullptr, 0))
            return nullptr;
        return handle;
    }

    bool Deregister(CMSHANDLE handle)
    {
        return CMGroupDeregister(&error_, handle, nullptr, 0) == 1;
    }

    /* Reads the membership's pending events; false once one of them is ABORT or the pipe failed. */
    bool StillMember(CMPHANDLE handle)
    {
        constexpr int kMostEvents = 100;
        constexpr CMTIME kWaitMillis = 100;
        CMGROUPMAP map = {};
        for (int i = 0; i < kMostEvents; i++) {
            CMGROUPEVENT event = CMGroupGetStatus(&error_, handle, &map, kWaitMillis, nullptr, 0);
            if (event == CMGROUPEVENT_NULL)
                return true;
            if (event == CMGROUPEVENT_ABORT || event == CMGROUPEVENT_EINVAL)
                return false;
        }
        return true;
    }

private:
    VANTIKERR error_ = {};
    std::vector<char> context_;
    std::list<std::vector<char>> handles_;
    bool ok_ = false;
};

CMMEMBERNUM NumberArgument(const char *text)
{
    return strcmp(text, "any") == 0 ? kAnyMember : static_cast<CMMEMBERNUM>(atoi(text));
}

int ReadPrivate(const std::string &group, CMMEMBERNUM joinAs, CMMEMBERNUM asked)
{
    Host host;
    CMMEMBERNUM number = joinAs;
    CMPHANDLE handle = host.ok() ? host.Join(group, &number, "") : nullptr;
    if (handle == nullptr) {
        printf("JOIN-FAILED\n");
        return 1;
    }
    std::vector<char> data(8119);
    ULONG size = 0;
    VANTIKERR error = {};
    if (!CMGetMemberPrivateInfo(&error, handle, asked, data.data(),
                                static_cast<ULONG>(data.size()), &size, nullptr, 0)) {
        printf("REFUSED\n");
        return 0;
    }
    printf("OK %.*s\n", static_cast<int>(size), data.data());
    return 0;
}

long long NowMicros()
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_usec;
}

int TimedJoins(const std::string &group, int count)
{
    Host host;
    if (!host.ok())
        return 1;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    for (int i = 0; i < count; i++) {
        CMMEMBERNUM number = kAnyMember;
        long long start = NowMicros();
        CMPHANDLE handle = host.Join(group, &number, "");
        long long granted = NowMicros();
        if (handle == nullptr)
            return 1;
        printf("JOIN %lld %lld %u\n", start, granted, number);
        host.Exit(handle);
        /* Apart, so that each join's event is told from the exit's before it. */
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
}

/* Blocked from the start, so that a signal sent once a line is out is never lost nor fatal. */
sigset_t BlockSignals(std::initializer_list<int> signals)
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal : signals)
        sigaddset(&set, signal);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    return set;
}

int NextSignal(const sigset_t &set)
{
    int signal = 0;
    sigwait(&set, &signal);
    return signal;
}

bool Pending(int signal)
{
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, signal) == 1;
}

int Race(const std::string &group, int count)
{
    sigset_t stop = BlockSignals({SIGTERM, SIGINT});
    Host host;
    if (!host.ok())
        return 1;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    for (int i = 0; i < count; i++) {
        CMMEMBERNUM number = kAnyMember;
        if (host.Join(group, &number, "") != nullptr)
            printf("GRANTED %u\n", number);
        else
            printf("REFUSED\n");
    }
    printf("DONE\n");
    NextSignal(stop);
    return 0;
}

int RegisterUntilStopped(const std::string &group, CMMEMBERNUM number)
{
    sigset_t stop = BlockSignals({SIGTERM, SIGINT});
    Host host;
    if (!host.ok())
        return 1;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    CMSHANDLE handle = host.Register(group, number);
    printf(handle != nullptr ? "REGISTERED\n" : "REFUSED\n");
    if (handle == nullptr)
        return 0;
    NextSignal(stop);
    printf(host.Deregister(handle) ? "DEREGISTERED\n" : "DEREGISTER-FAILED\n");
    return 0;
}

int Churn(const std::string &group, int count)
{
    constexpr size_t kHeld = 3;
    sigset_t signals = BlockSignals({SIGTERM, SIGINT, SIGUSR1});
    Host host;
    if (!host.ok())
        return 1;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::deque<std::pair<CMPHANDLE, CMMEMBERNUM>> held;
    for (int i = 0; count == 0 || i < count; i++) {
        if (count == 0 && Pending(SIGUSR1)) {
            NextSignal(signals);
            break;
        }
        CMMEMBERNUM number = kAnyMember;
        CMPHANDLE handle = host.Join(group, &number, "");
        if (handle == nullptr) {
            printf("REFUSED\n");
            continue;
        }
        printf("GRANTED %u\n", number);
        held.emplace_back(handle, number);
        if (held.size() > kHeld) {
            auto [oldest, oldNumber] = held.front();
            held.pop_front();
            printf(host.Exit(oldest) ? "EXITED %u\n" : "EXIT-FAILED %u\n", oldNumber);
        }
    }
    printf("DONE\n");
    while (NextSignal(signals) == SIGUSR1) {
        printf("HELD");
        for (auto &[handle, number] : held)
            if (host.StillMember(handle))
                printf(" %u", number);
        printf("\n");
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 5 && strcmp(argv[1], "private") == 0)
        return ReadPrivate(argv[2], NumberArgument(argv[3]), NumberArgument(argv[4]));
    if (argc == 4 && strcmp(argv[1], "race") == 0)
        return Race(argv[2], atoi(argv[3]));
    if (argc == 4 && strcmp(argv[1], "timed") == 0)
        return TimedJoins(argv[2], atoi(argv[3]));
    if (argc == 4 && strcmp(argv[1], "register") == 0)
        return RegisterUntilStopped(argv[2], NumberArgument(argv[3]));
    if (argc == 4 && strcmp(argv[1], "churn") == 0)
        return Churn(argv[2], atoi(argv[3]));
    fprintf(stderr, "usage: cluster_host private GROUP JOIN_AS ASKED | timed GROUP COUNT | "
                    "race GROUP COUNT | register GROUP NUMBER | churn GROUP COUNT\n");
    return 2;
}
