/*
 * A host for the random-fault soak (tests/cluster/soak), run on one node of
 * the test cluster:
 *
 *   soak_host ID SEED GROUPS
 *
 * One client of its node's daemon that acts at random on groups soak0 ..
 * soak<GROUPS-1>: joins (as the lowest free member or as a number of 0..15,
 * so that hosts contend for numbers), exits, registers and deregisters
 * secondary members, reads public data of any member and private data
 * through its own membership, and reads every event of its memberships. Up to
 * three of its memberships are kept for long, so that some stand through a
 * whole fault and its heal; the others come and go within a second. Its
 * random source is a 64-bit generator seeded by SEED, so a run can be made
 * again.
 *
 * Every line it prints is its history, for the soak's checker: the wall
 * clock in microseconds (the daemons' log lines carry the same clock), a
 * word, and the fields of that word:
 *
 *   START id seed                  at the start
 *   JOINING hid group asked pub priv     a join asked ("any" or a number); hid names the
 *                                  membership within this host; pub and priv its data
 *   GRANTED hid group number       REFUSED hid group category
 *   JOINODD hid group category     a join that failed otherwise; its handle is exited at once
 *   REGISTERING hid group number   REGISTERED hid group number   REGREFUSED hid group category
 *   EXITED hid ok|fail             DEREGISTERED hid ok|fail       after an exit, a deregistration
 *   EV hid EVENT map               an event read from the membership's pipe, its map "0,3" or "-"
 *   READ start pub|priv group number via ok|fail data   a read started at `start`; via is the
 *                                  hid of the membership a private read goes through, or "-";
 *                                  data is "=" and the bytes read, or "=" and the category
 *   LOST                           the connection to the daemon is gone, every membership with it
 *   CONNECTED                      a new connection after a LOST
 *   FORGOT hid                     the soak said this secondary membership is gone
 *   LIVE hid group number primary|secondary   at a pause, once every pipe is read dry
 *   PAUSED n                       the n-th pause is complete; nothing is done until "resume"
 *   RESUMED
 *
 * Commands on standard input, one a line: "pause", "resume", "forget HID", "quit".
 */
#include <poll.h>
#include <stdarg.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmapi.h"

namespace {

constexpr CMMEMBERNUM kAnyMember = 0xFFFFFFFFu;
/* Numbers asked for by value: few enough that hosts of several nodes ask for the same ones. */
constexpr CMMEMBERNUM kAskedNumbers = 16;
constexpr size_t kMostMemberships = 8;
/* Memberships kept for long, so that some stand through a whole fault and meet its heal. */
constexpr size_t kMostKept = 3;
constexpr size_t kDataBytes = 8119;

long long NowMicros()
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_usec;
}

/* One history line, stamped; flushed at once so that a killed host's history is complete. */
void Record(const std::string &line)
{
    printf("%lld %s\n", NowMicros(), line.c_str());
    fflush(stdout);
}

std::string MapText(const CMGROUPMAP &map)
{
    std::string text;
    for (unsigned m = 0; m < 64; m++)
        if (map.MemberBits[m / 8] & (1u << (m % 8)))
            text += (text.empty() ? "" : ",") + std::to_string(m);
    return text.empty() ? "-" : text;
}

const char *EventName(CMGROUPEVENT event)
{
    switch (event) {
    case CMGROUPEVENT_RECONFIG: return "RECONFIG";
    case CMGROUPEVENT_SUSPEND: return "SUSPEND";
    case CMGROUPEVENT_RESUME: return "RESUME";
    case CMGROUPEVENT_ABORT: return "ABORT";
    case CMGROUPEVENT_EINVAL: return "EINVAL";
    default: return "OTHER";
    }
}

/* The library's diagnostic lines go to standard error, out of the history. */
ULONG TraceToStderr(CMCALLBACKCTX, const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    vfprintf(stderr, format, arguments);
    va_end(arguments);
    fputc('\n', stderr);
    return 1;
}

struct Membership {
    int hid = 0;
    std::string group;
    CMMEMBERNUM number = 0;
    bool primary = true;
    bool kept = false;
    void *handle = nullptr; /* a buffer of handles_, never freed: its address names the pipe */
};

class SoakHost {
public:
    SoakHost(int id, uint64_t seed, int groups) : id_(id), seed_(seed), random_(seed), groups_(groups) {}

    int Run()
    {
        setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
        Record("START " + std::to_string(id_) + " " + std::to_string(seed_));
        while (!quit_) {
            Commands(paused_ ? -1 : 0);
            if (quit_ || paused_)
                continue;
            if (!connected_ && !Connect()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                continue;
            }
            ReadEvents();
            if (connected_)
                Act();
            std::this_thread::sleep_for(std::chrono::milliseconds(Pick(0, 20)));
        }
        return 0;
    }

private:
    int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

    std::string GroupName(int g) const { return "soak" + std::to_string(g); }

    bool Connect()
    {
        VANTIKERR error = {};
        context_.assign(CMGetDataTypeSize(&error, CMDATATYPE_CONTEXT, nullptr, 0), 0);
        CMCALLBACKS callbacks = {};
        callbacks.Trace = TraceToStderr;
        if (CMInitContext(&error, context_.data(), &callbacks, nullptr, nullptr, 0) != 1)
            return false;
        /* A context is made even when the daemon cannot be reached: a question tells. */
        CMGROUPMAP map = {};
        char group[] = "soak0";
        if (CMGroupGetList(&error, context_.data(), group, &map, nullptr, 0) != 1) {
            CMDeleteContext(&error, context_.data(), nullptr, 0);
            return false;
        }
        connected_ = true;
        if (everConnected_)
            Record("CONNECTED");
        everConnected_ = true;
        return true;
    }

    /* After a failure of the daemon's kind: a question of its own tells whether the channel holds. */
    void CheckChannel(const VANTIKERR &error)
    {
        if (error.ErrorCategory != CMERROR_DAEMON)
            return;
        VANTIKERR probe = {};
        CMGROUPMAP map = {};
        char group[] = "soak0";
        if (CMGroupGetList(&probe, context_.data(), group, &map, nullptr, 0) == 1)
            return;
        Record("LOST");
        memberships_.clear();
        VANTIKERR ignored = {};
        CMDeleteContext(&ignored, context_.data(), nullptr, 0);
        connected_ = false;
    }

    void *NewHandle(CMDATATYPE type)
    {
        VANTIKERR error = {};
        handles_.emplace_back(CMGetDataTypeSize(&error, type, nullptr, 0), 0);
        return handles_.back().data();
    }

    void Act()
    {
        int roll = Pick(0, 99);
        if (roll < 30)
            Join();
        else if (roll < 45)
            End(true);
        else if (roll < 55)
            Register();
        else if (roll < 63)
            End(false);
        else if (roll < 83)
            ReadPublic();
        else
            ReadPrivate();
    }

    bool KeepNext()
    {
        size_t kept = 0;
        for (const auto &[hid, member] : memberships_)
            kept += member.kept ? 1 : 0;
        return kept < kMostKept && Pick(0, 99) < 40;
    }

    CMMEMBERNUM AskedNumber()
    {
        return Pick(0, 1) == 0 ? kAnyMember : static_cast<CMMEMBERNUM>(Pick(0, kAskedNumbers - 1));
    }

    void Join()
    {
        if (memberships_.size() >= kMostMemberships)
            return;
        Membership member{nextHid_++, GroupName(Pick(0, groups_ - 1)), AskedNumber(), true,
                          KeepNext(), NewHandle(CMDATATYPE_PGRPHANDLE)};
        std::string tag = std::to_string(id_) + "." + std::to_string(member.hid) + "." + member.group;
        /* Of varied lengths, so that data of one member is never a prefix of another's. */
        std::string pub = "pub." + tag + "." + std::string(static_cast<size_t>(Pick(0, 40)), 'p');
        std::string priv = "priv." + tag + "." + std::string(static_cast<size_t>(Pick(0, 40)), 'q');
        Record("JOINING " + std::to_string(member.hid) + " " + member.group + " " +
               (member.number == kAnyMember ? "any" : std::to_string(member.number)) + " " + pub +
               " " + priv);
        VANTIKERR error = {};
        CMMEMBERNUM number = member.number;
        if (CMGroupJoin(&error, context_.data(), member.group.data(), &number, priv.data(),
                        static_cast<ULONG>(priv.size()), pub.data(), static_cast<ULONG>(pub.size()),
                        member.handle, nullptr, 0) == 1) {
            member.number = number;
            Record("GRANTED " + std::to_string(member.hid) + " " + member.group + " " +
                   std::to_string(number));
            memberships_.emplace(member.hid, member);
            return;
        }
        if (error.ErrorCategory == CMERROR_REFUSED) {
            Record("REFUSED " + std::to_string(member.hid) + " " + member.group + " " +
                   std::to_string(error.ErrorCategory));
            return;
        }
        /* Granted but not seen through (no RECONFIG in time, another event first), or failed:
         * an exit ends whatever the daemon holds of it. */
        Record("JOINODD " + std::to_string(member.hid) + " " + member.group + " " +
               std::to_string(error.ErrorCategory));
        VANTIKERR exitError = {};
        bool exited = CMGroupExit(&exitError, member.handle, nullptr, 0) == 1;
        Record("EXITED " + std::to_string(member.hid) + (exited ? " ok" : " fail"));
        CheckChannel(error);
    }

    void Register()
    {
        if (memberships_.size() >= kMostMemberships)
            return;
        Membership member{nextHid_++, GroupName(Pick(0, groups_ - 1)),
                          static_cast<CMMEMBERNUM>(Pick(0, kAskedNumbers - 1)), false,
                          KeepNext(), NewHandle(CMDATATYPE_SGRPHANDLE)};
        std::string what = std::to_string(member.hid) + " " + member.group + " ";
        Record("REGISTERING " + what + std::to_string(member.number));
        VANTIKERR error = {};
        if (CMGroupRegister(&error, context_.data(), member.group.data(), member.number,
                            member.handle, nullptr, 0) == 1) {
            Record("REGISTERED " + what + std::to_string(member.number));
            memberships_.emplace(member.hid, member);
            return;
        }
        Record("REGREFUSED " + what + std::to_string(error.ErrorCategory));
        CheckChannel(error);
    }

    /* An exit of a primary membership or a deregistration of a secondary one, picked at random. */
    void End(bool primary)
    {
        std::optional<Membership> picked = PickMembership(primary, true);
        if (!picked)
            return;
        VANTIKERR error = {};
        bool ended = primary ? CMGroupExit(&error, picked->handle, nullptr, 0) == 1
                             : CMGroupDeregister(&error, picked->handle, nullptr, 0) == 1;
        Record(std::string(primary ? "EXITED " : "DEREGISTERED ") + std::to_string(picked->hid) +
               (ended ? " ok" : " fail"));
        memberships_.erase(picked->hid);
        CheckChannel(error);
    }

    /* Kept memberships only now and then: most ends are of short ones. */
    std::optional<Membership> PickMembership(bool primary, bool forEnd)
    {
        bool keptToo = !forEnd || Pick(0, 49) == 0;
        std::vector<int> candidates;
        for (const auto &[hid, member] : memberships_)
            if (member.primary == primary && (keptToo || !member.kept))
                candidates.push_back(hid);
        if (candidates.empty())
            return std::nullopt;
        return memberships_.at(candidates[static_cast<size_t>(
            Pick(0, static_cast<int>(candidates.size()) - 1))]);
    }

    /* A number of the group's map most of the time, any number of the asked range else. */
    CMMEMBERNUM ReadNumber(const std::string &group)
    {
        VANTIKERR error = {};
        CMGROUPMAP map = {};
        std::vector<CMMEMBERNUM> members;
        if (Pick(0, 3) != 0 &&
            CMGroupGetList(&error, context_.data(), const_cast<char *>(group.c_str()), &map,
                           nullptr, 0) == 1)
            for (CMMEMBERNUM m = 0; m < 64; m++)
                if (map.MemberBits[m / 8] & (1u << (m % 8)))
                    members.push_back(m);
        if (members.empty())
            return static_cast<CMMEMBERNUM>(Pick(0, kAskedNumbers - 1));
        return members[static_cast<size_t>(Pick(0, static_cast<int>(members.size()) - 1))];
    }

    void RecordRead(long long start, const char *kind, const std::string &group, CMMEMBERNUM number,
                    const std::string &via, bool ok, const std::vector<char> &data, ULONG size,
                    const VANTIKERR &error)
    {
        std::string text = ok ? std::string(data.data(), size) : std::to_string(error.ErrorCategory);
        Record("READ " + std::to_string(start) + " " + kind + " " + group + " " +
               std::to_string(number) + " " + via + (ok ? " ok =" : " fail =") + text);
    }

    void ReadPublic()
    {
        std::string group = GroupName(Pick(0, groups_ - 1));
        CMMEMBERNUM number = ReadNumber(group);
        std::vector<char> data(kDataBytes);
        ULONG size = 0;
        VANTIKERR error = {};
        long long start = NowMicros();
        bool ok = CMGetMemberPublicInfo(&error, context_.data(), group.data(), number, data.data(),
                                        static_cast<ULONG>(data.size()), &size, nullptr, 0) == 1;
        RecordRead(start, "pub", group, number, "-", ok, data, size, error);
        if (!ok)
            CheckChannel(error);
    }

    void ReadPrivate()
    {
        std::optional<Membership> via = PickMembership(true, false);
        if (!via)
            return;
        CMMEMBERNUM number = ReadNumber(via->group);
        std::vector<char> data(kDataBytes);
        ULONG size = 0;
        VANTIKERR error = {};
        long long start = NowMicros();
        bool ok = CMGetMemberPrivateInfo(&error, via->handle, number, data.data(),
                                         static_cast<ULONG>(data.size()), &size, nullptr, 0) == 1;
        RecordRead(start, "priv", via->group, number, std::to_string(via->hid), ok, data, size,
                   error);
        if (!ok)
            CheckChannel(error);
    }

    /* Every pending event of every primary membership; an ABORTed one is ended here alone. */
    void ReadEvents()
    {
        constexpr int kMostEvents = 1000;
        std::vector<int> aborted;
        for (auto &[hid, member] : memberships_) {
            if (!member.primary)
                continue;
            for (int i = 0; i < kMostEvents && connected_; i++) {
                CMGROUPMAP map = {};
                VANTIKERR error = {};
                CMGROUPEVENT event = CMGroupGetStatus(&error, member.handle, &map, 0, nullptr, 0);
                if (event == CMGROUPEVENT_NULL)
                    break;
                Record("EV " + std::to_string(hid) + " " + EventName(event) + " " + MapText(map));
                if (event == CMGROUPEVENT_ABORT) {
                    aborted.push_back(hid);
                    break;
                }
                if (event == CMGROUPEVENT_EINVAL) {
                    CheckChannel(error);
                    if (!connected_)
                        return;
                    break;
                }
            }
        }
        for (int hid : aborted) {
            VANTIKERR error = {};
            bool exited = CMGroupExit(&error, memberships_.at(hid).handle, nullptr, 0) == 1;
            Record("EXITED " + std::to_string(hid) + (exited ? " ok" : " fail"));
            memberships_.erase(hid);
            CheckChannel(error);
            if (!connected_)
                return;
        }
    }

    /* Commands waiting on standard input; `wait` milliseconds for the first (-1: until one). */
    void Commands(int wait)
    {
        pollfd input = {STDIN_FILENO, POLLIN, 0};
        while (poll(&input, 1, wait) == 1) {
            std::string line;
            char c = 0;
            ssize_t got = 0;
            while ((got = read(STDIN_FILENO, &c, 1)) == 1 && c != '\n')
                line += c;
            if (got != 1) {
                quit_ = true;
                return;
            }
            Command(line);
            wait = 0;
        }
    }

    void Command(const std::string &line)
    {
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (word == "pause") {
            Pause();
        } else if (word == "resume" && paused_) {
            paused_ = false;
            Record("RESUMED");
        } else if (word == "forget") {
            int hid = -1;
            words >> hid;
            Forget(hid);
        } else if (word == "quit") {
            quit_ = true;
        }
    }

    void Pause()
    {
        if (connected_)
            ReadEvents();
        for (const auto &[hid, member] : memberships_)
            Record("LIVE " + std::to_string(hid) + " " + member.group + " " +
                   std::to_string(member.number) + (member.primary ? " primary" : " secondary"));
        paused_ = true;
        Record("PAUSED " + std::to_string(++pauses_));
    }

    /* A secondary membership its daemon dropped (no pipe tells it): its handle is let go too. */
    void Forget(int hid)
    {
        auto found = memberships_.find(hid);
        if (found == memberships_.end())
            return;
        VANTIKERR error = {};
        CMGroupDeregister(&error, found->second.handle, nullptr, 0);
        memberships_.erase(found);
        Record("FORGOT " + std::to_string(hid));
    }

    int id_;
    uint64_t seed_;
    std::mt19937_64 random_;
    int groups_;
    std::vector<char> context_;
    std::list<std::vector<char>> handles_;
    std::map<int, Membership> memberships_;
    int nextHid_ = 1;
    int pauses_ = 0;
    bool connected_ = false;
    bool everConnected_ = false;
    bool paused_ = false;
    bool quit_ = false;
};

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4 || atoi(argv[3]) < 1) {
        fprintf(stderr, "usage: soak_host ID SEED GROUPS\n");
        return 2;
    }
    SoakHost host(atoi(argv[1]), strtoull(argv[2], nullptr, 10), atoi(argv[3]));
    return host.Run();
}
