/*
 * The daemon under load: raw-protocol clients, each with one request in
 * flight, asking a mix of node state, group information and node names of
 * cmdaemon and of its floor (floor_responder: one epoll loop that answers
 * each request with the bytes cmdaemon gave it), and of a second cmdaemon
 * when one is given to compare with (before and after a change). Every
 * cmdaemon here has its stderr on a pipe that another process reads, as
 * under systemd, but for the log's own comparison.
 *
 *   daemon_bench [--baseline-daemon PATH] [--cpu N] [--repetitions R] CMDAEMON SECONDS CLIENTS...
 * Each server gets SECONDS for each figure, in R runs (default 10) that take
 * turns with the other servers' runs, which goes first rotating. Figures of
 * repetitions are printed as name, median, min, max and cv (per cent); a
 * ratio is taken in each repetition, of its two runs. First a request's
 * time with one client, it and every server pinned to CPU N (default the
 * last this process may use), in microseconds, and of cmdaemon over the
 * floor and over the baseline:
 *   PerRequest/cmdaemon|floor|baseline  median_us  min  max  cv
 *   PerRequestRatio/cmdaemon_vs_floor|cmdaemon_vs_baseline  median  min  max  cv
 * then requests a second on any CPU at each client count, with the median
 * over the runs of each run's p50 and p99 latency, and the floor's rate over
 * cmdaemon's and cmdaemon's over the baseline's:
 *   Throughput/SERVER/clients:N  median_rps  min  max  cv  p50_us  p99_us
 *   ThroughputRatio/floor_vs_cmdaemon|cmdaemon_vs_baseline/clients:N  median  min  max  cv
 * then, of cmdaemon alone, the reconfiguration fan-out to member processes
 * (median, min, max of five joins) and its resident memory per idle client
 * and per membership:
 *   Fanout/members:N  median_us  min_us  max_us
 *   Memory/idle_client_bytes  B      Memory/membership_bytes  B
 * then what cmdaemon's log costs a join and an exit when its stderr is a pipe
 * that another process reads (as under systemd) against /dev/null, the two
 * alternating, each the median, min and max over repetitions of a run's
 * median:
 *   LogSink/join|exit/pipe|null  median_us  min_us  max_us
 * and how an ordinary client fares while another floods the daemon with
 * requests it answers, or with requests it refuses (each a line of log):
 * the ordinary client's p50 and p99 in the same form, median over
 * repetitions with min and max:
 *   Fairness/idle|valid_flood|refused_flood/p50|p99  median_us  min_us  max_us
 * and a join's and an exit's time against the groups the daemon holds (one
 * daemon for each count, side by side) and the members of the joined group,
 * with the slope fitted to the joins' times (microseconds a member) and the
 * same slope of a process that only writes the events, each the median, min
 * and max over repetitions:
 *   GroupScale/join|exit/groups:N/members:K  median_us  min_us  max_us
 *   GroupScale/join_slope/groups:N  median_us  min_us  max_us
 *   GroupScale/event_write|event_write_one_thread  median_us  min_us  max_us
 * Run it with a private /tmp: the servers listen there, one of them on the library's socket path.
 */
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "wire.h"

namespace {

using Clock = std::chrono::steady_clock;

/* The mixed load, one request of each in turn, with each answer's capacity. */
struct Query {
    std::vector<unsigned char> request;
    size_t capacity;
};

std::vector<Query> Mix()
{
    const cmwire::Sender self = cmwire::ThisThread();
    return {{cmwire::Request(self, CMMSGTYPE_NODESTATE), CMMSG_SIZE(sizeof(NODESTATE))},
            {cmwire::GroupInfoRequest(self, "load"), CMMSG_SIZE(sizeof(GROUPINFO))},
            {cmwire::Request(self, CMMSGTYPE_NODENAMES), CMMSG_SIZE(sizeof(CMNODENAMES))}};
}

/* Where cmdaemon's stderr goes: nowhere, or a pipe that a process of its own reads as it comes. */
enum class Stderr { Null, Pipe };

/* Reads the pipe to its end, as the journal reads a service's stderr. */
pid_t StartStderrReader(int readEnd, int writeEnd)
{
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(writeEnd);
        char bytes[65536];
        while (read(readEnd, bytes, sizeof(bytes)) > 0) {
        }
        _exit(0);
    }
    close(readEnd);
    return pid;
}

struct DaemonProcess {
    pid_t pid = -1;
    pid_t stderrReader = -1;
};

DaemonProcess StartDaemon(const char *path, Stderr sink = Stderr::Pipe, const char *socketPath = bench::kSocketPath,
                          const char *config = nullptr)
{
    DaemonProcess daemon;
    int ends[2] = {-1, -1};
    if (sink == Stderr::Pipe) {
        if (pipe2(ends, O_CLOEXEC) != 0)
            std::exit((std::perror("pipe2"), 1));
        daemon.stderrReader = StartStderrReader(ends[0], ends[1]);
    }
    unlink(socketPath);
    daemon.pid = fork();
    if (daemon.pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (sink == Stderr::Pipe)
            dup2(ends[1], STDERR_FILENO);
        else
            freopen("/dev/null", "w", stderr);
        if (config != nullptr)
            execl(path, path, "--socket", socketPath, "--config", config, static_cast<char *>(nullptr));
        else
            execl(path, path, "--socket", socketPath, static_cast<char *>(nullptr));
        _exit(127);
    }
    if (sink == Stderr::Pipe)
        close(ends[1]);
    return daemon;
}

/* Bounded: the server at `path` must listen within five seconds. */
bool WaitForSocketAt(const char *path)
{
    for (int i = 0; i < 500; i++) {
        int fd = cmwire::ConnectTo(path);
        close(fd);
        if (fd >= 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void Stop(pid_t pid)
{
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

/* The reader ends with the daemon, at the end of its pipe. */
void Stop(const DaemonProcess &daemon)
{
    Stop(daemon.pid);
    if (daemon.stderrReader > 0)
        waitpid(daemon.stderrReader, nullptr, 0);
}

/* A cmdaemon that listens at `socketPath` now; the benchmark ends if it does not within five seconds. */
DaemonProcess StartListeningDaemon(const char *path, Stderr sink = Stderr::Pipe,
                                   const char *socketPath = bench::kSocketPath, const char *config = nullptr)
{
    DaemonProcess daemon = StartDaemon(path, sink, socketPath, config);
    if (!WaitForSocketAt(socketPath)) {
        std::fprintf(stderr, "daemon_bench: cmdaemon does not listen\n");
        Stop(daemon);
        std::exit(1);
    }
    return daemon;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double Percentile(std::vector<double> values, double q)
{
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(q * static_cast<double>(values.size() - 1))];
}

/* name  median  min  max, of one figure per repetition. */
void PrintSpread(const std::string &name, const std::vector<double> &perRepetition)
{
    std::printf("%s\t%.2f\t%.2f\t%.2f\n", name.c_str(), Median(perRepetition),
                *std::min_element(perRepetition.begin(), perRepetition.end()),
                *std::max_element(perRepetition.begin(), perRepetition.end()));
    std::fflush(stdout);
}

/* The library's pattern, which the daemon checks: this process, the requesting thread, a handle number. */
std::string FreshPipePath()
{
    static unsigned next = 1;
    return cmwire::EventPipePath(static_cast<int>(getpid()), static_cast<int32_t>(static_cast<ULONG>(pthread_self())),
                                 next++);
}

/* Sends the join of a member asking for any free number, and reads the answer. */
void Join(cmwire::RawClient &client, const std::string &group, const std::string &path)
{
    auto request = cmwire::JoinRequest(cmwire::ThisThread(), group, bench::kAnyMember, path);
    std::vector<unsigned char> response(request.size());
    if (!client.Exchange(request, response.data(), request.size() - CMMSG_HDR_SIZE) ||
        reinterpret_cast<const CMMSG *>(response.data())->status < 0)
        std::exit((std::fprintf(stderr, "daemon_bench: join of %s refused\n", group.c_str()), 1));
}

int OpenPipe(const std::string &path)
{
    if (mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST)
        std::exit((std::perror("mkfifo"), 1));
    return open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

void Drain(int pipe)
{
    GROUPEVENT event;
    while (read(pipe, &event, sizeof(event)) == sizeof(event)) {
    }
}

long ResidentKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == "VmRSS:" && status >> value)
            return value;
        status.ignore(1 << 20, '\n');
    }
    return 0;
}

/*
 * Resident memory the daemon grows by per primary membership (ten clients in
 * a hundred groups each), then per idle client on top of them: both are kept
 * until the end, so that neither reuses memory the other freed.
 */
void DaemonMemory(pid_t daemon)
{
    constexpr int kConnections = 10, kGroupsEach = 100, kIdleClients = 900; /* cmdaemon serves 1000 clients at most */
    long base = ResidentKiB(daemon);
    std::vector<std::unique_ptr<bench::RawClient>> connections;
    std::vector<int> pipes;
    for (int c = 0; c < kConnections; c++) {
        connections.push_back(std::make_unique<bench::RawClient>());
        for (int g = 0; g < kGroupsEach; g++) {
            std::string path = FreshPipePath();
            pipes.push_back(OpenPipe(path));
            Join(*connections.back(), "mem" + std::to_string(g), path);
        }
    }
    long withMembers = ResidentKiB(daemon);
    std::vector<std::unique_ptr<bench::RawClient>> idle;
    auto hello = cmwire::Request(cmwire::ThisThread(), CMMSGTYPE_IDINFO);
    std::vector<unsigned char> response(CMMSG_SIZE(sizeof(CMIDINFO)));
    for (int c = 0; c < kIdleClients; c++) {
        idle.push_back(std::make_unique<bench::RawClient>());
        if (!idle.back()->Exchange(hello, response.data(), response.size()))
            std::exit((std::fprintf(stderr, "daemon_bench: no identification answer\n"), 1));
    }
    long withIdle = ResidentKiB(daemon);
    std::printf("Memory/membership_bytes\t%.0f\n", (withMembers - base) * 1024.0 / (kConnections * kGroupsEach));
    std::printf("Memory/idle_client_bytes\t%.0f\n", (withIdle - withMembers) * 1024.0 / kIdleClients);
    std::fflush(stdout);
    for (int fd : pipes)
        close(fd);
}

double MicrosecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

/*
 * A raw connection to a daemon on a socket of its own: one request at a
 * time, or a batch of them in flight, each answer read to its declared size.
 */
class Connection {
public:
    explicit Connection(const char *socketPath) : fd_(cmwire::ConnectTo(socketPath))
    {
        if (fd_ < 0)
            std::exit((std::perror("daemon_bench: connect"), 1));
    }
    ~Connection() { close(fd_); }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    /* Exits the benchmark when the daemon refuses: every request here must be granted. */
    const CMMSG *Exchange(const std::vector<unsigned char> &request)
    {
        Send(request);
        return Receive();
    }
    void Send(const std::vector<unsigned char> &bytes)
    {
        if (!cmwire::SendAll(fd_, bytes.data(), bytes.size()))
            std::exit((std::perror("daemon_bench: send"), 1));
    }
    const CMMSG *Receive()
    {
        if (!cmwire::ReadMessage(fd_, answer_, sizeof(answer_), cmwire::kExactReads))
            std::exit((std::fprintf(stderr, "daemon_bench: no answer\n"), 1));
        const CMMSG *answer = reinterpret_cast<const CMMSG *>(answer_);
        if (answer->status < 0)
            std::exit((std::fprintf(stderr, "daemon_bench: request of type %u refused: %d\n", answer->type,
                                    static_cast<int>(answer->status)),
                       1));
        return answer;
    }

private:
    int fd_;
    alignas(CMMSG) unsigned char answer_[CMMSG_MAX_SIZE];
};

/* A join of any free member number in `group` with the event pipe at `path`. */
std::vector<unsigned char> JoinAnyNumber(const std::string &group, const std::string &path)
{
    return cmwire::JoinRequest(cmwire::ThisThread(), group, bench::kAnyMember, path);
}

/*
 * One primary member of a daemon on a socket of its own, joining and leaving
 * over and over: one request at a time, the answer read to its declared size.
 */
class JoiningMember {
public:
    JoiningMember(const char *socketPath, const std::string &group = "logcost")
        : connection_(socketPath), path_(FreshPipePath()), pipe_(OpenPipe(path_)),
          join_(JoinAnyNumber(group, path_))
    {
    }
    ~JoiningMember()
    {
        close(pipe_);
        unlink(path_.c_str());
    }
    JoiningMember(const JoiningMember &) = delete;
    JoiningMember &operator=(const JoiningMember &) = delete;

    /*
     * The median time of a join's exchange and of an exit's over `pairs` of
     * them; the pipes of the group's other members are drained before each,
     * as their hosts would read their events.
     */
    std::pair<double, double> JoinAndLeave(int pairs, const std::vector<int> &othersPipes = {})
    {
        std::vector<double> joins, exits;
        for (int i = 0; i < pairs; i++) {
            Drain(pipe_);
            for (int pipe : othersPipes)
                Drain(pipe);
            auto start = Clock::now();
            const CMMSG *joined = connection_.Exchange(join_);
            joins.push_back(MicrosecondsSince(start));
            const GROUPJOIN *granted = reinterpret_cast<const GROUPJOIN *>(joined->data);
            auto exit = cmwire::ExitRequest(cmwire::ThisThread(), CMMSGTYPE_GROUPEXIT, granted->memberNo,
                                            granted->memberCtx);
            start = Clock::now();
            connection_.Exchange(exit);
            exits.push_back(MicrosecondsSince(start));
        }
        return {Median(joins), Median(exits)};
    }

private:
    Connection connection_;
    std::string path_;
    int pipe_;
    std::vector<unsigned char> join_;
};

/*
 * Two daemons side by side, one whose stderr is a pipe another process
 * reads and one whose stderr is /dev/null, each with one member that joins
 * and leaves: runs of `pairs` on each in turn, which goes first alternating,
 * so that whatever else the machine does falls on both alike.
 */
void LogCost(const char *daemonPath, int repetitions, int pairs)
{
    const Stderr sinks[2] = {Stderr::Pipe, Stderr::Null};
    const char *sockets[2] = {"/tmp/.cmbench-log-pipe", "/tmp/.cmbench-log-null"};
    DaemonProcess daemons[2];
    std::unique_ptr<JoiningMember> members[2];
    for (int s = 0; s < 2; s++) {
        daemons[s] = StartListeningDaemon(daemonPath, sinks[s], sockets[s]);
        members[s] = std::make_unique<JoiningMember>(sockets[s]);
        members[s]->JoinAndLeave(20); /* warm-up */
    }
    std::vector<double> joins[2], exits[2];
    for (int r = 0; r < repetitions; r++) {
        for (int turn = 0; turn < 2; turn++) {
            int s = (r + turn) % 2;
            auto [join, exit] = members[s]->JoinAndLeave(pairs);
            joins[s].push_back(join);
            exits[s].push_back(exit);
        }
    }
    for (int s = 0; s < 2; s++) {
        members[s].reset();
        Stop(daemons[s]);
        const char *sink = sinks[s] == Stderr::Pipe ? "pipe" : "null";
        PrintSpread(std::string("LogSink/join/") + sink, joins[s]);
        PrintSpread(std::string("LogSink/exit/") + sink, exits[s]);
    }
}

int ConnectToDaemon()
{
    int fd = cmwire::ConnectTo(bench::kSocketPath);
    if (fd < 0)
        std::exit((std::perror("daemon_bench: connect"), 1));
    return fd;
}

/*
 * A client that keeps two batches of requests in flight on one connection
 * until told to stop, so that the daemon always has its requests to read.
 */
class Flood {
public:
    enum Kind { Valid, Refused };

    explicit Flood(Kind kind) : fd_(ConnectToDaemon()), thread_([this, kind] { Run(kind); }) {}
    ~Flood()
    {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    Flood(const Flood &) = delete;
    Flood &operator=(const Flood &) = delete;

private:
    static constexpr int kBatch = 128;

    void Run(Kind kind)
    {
        /* A request naming another process is refused, and each refusal is a line of log. */
        cmwire::Sender self = cmwire::ThisThread();
        if (kind == Refused)
            self.procId += 1;
        auto request = cmwire::Request(self, CMMSGTYPE_NODESTATE);
        const size_t answer = kind == Refused ? CMMSG_HDR_SIZE : CMMSG_SIZE(sizeof(NODESTATE));
        std::vector<unsigned char> batch;
        for (int i = 0; i < kBatch; i++)
            batch.insert(batch.end(), request.begin(), request.end());
        std::vector<unsigned char> answers(answer * kBatch);
        if (!Send(batch))
            return;
        while (!stop_)
            if (!Send(batch) || !ReceiveAll(answers))
                return;
    }
    bool Send(const std::vector<unsigned char> &bytes)
    {
        return cmwire::SendAll(fd_, bytes.data(), bytes.size());
    }
    bool ReceiveAll(std::vector<unsigned char> &bytes)
    {
        for (size_t got = 0; got < bytes.size();) {
            ssize_t n = recv(fd_, bytes.data() + got, bytes.size() - got, 0);
            if (n <= 0)
                return false;
            got += static_cast<size_t>(n);
        }
        return true;
    }

    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

/*
 * The ordinary client: one node state request at a time for `seconds`, each
 * sent as the last is answered. With no pause between them the daemon is
 * never idle long enough for its CPU to sleep deeply, which would make the
 * idle figure the slower one.
 */
std::vector<double> OrdinaryClientLatencies(double seconds)
{
    bench::RawClient client;
    auto request = cmwire::Request(cmwire::ThisThread(), CMMSGTYPE_NODESTATE);
    std::vector<unsigned char> response(CMMSG_SIZE(sizeof(NODESTATE)));
    std::vector<double> latencies;
    auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < until) {
        auto start = Clock::now();
        if (!client.Exchange(request, response.data(), response.size()))
            std::exit((std::fprintf(stderr, "daemon_bench: no node state answer\n"), 1));
        latencies.push_back(MicrosecondsSince(start));
    }
    return latencies;
}

/*
 * The ordinary client's p50 and p99 alone, beside a flood of answered
 * requests and beside a flood of refused ones, each phase of every
 * repetition on the same daemon, whose stderr a process reads, as deployed.
 */
void Fairness(const char *daemonPath, int repetitions, double phaseSeconds)
{
    const char *phases[] = {"idle", "valid_flood", "refused_flood"};
    std::vector<double> p50[3], p99[3];
    DaemonProcess daemon = StartListeningDaemon(daemonPath, Stderr::Pipe);
    for (int r = 0; r < repetitions; r++) {
        for (int p = 0; p < 3; p++) {
            std::unique_ptr<Flood> flood;
            if (p > 0) {
                flood = std::make_unique<Flood>(p == 1 ? Flood::Valid : Flood::Refused);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            std::vector<double> latencies = OrdinaryClientLatencies(phaseSeconds);
            p50[p].push_back(Percentile(latencies, 0.50));
            p99[p].push_back(Percentile(latencies, 0.99));
        }
    }
    Stop(daemon);
    for (int p = 0; p < 3; p++) {
        PrintSpread(std::string("Fairness/") + phases[p] + "/p50", p50[p]);
        PrintSpread(std::string("Fairness/") + phases[p] + "/p99", p99[p]);
    }
}

/* ---- cmdaemon against the floor: per request on one CPU, and under 1 to 1000 clients ---- */

/* The median, the least, the greatest and the coefficient of variation (per cent) of one figure a repetition. */
struct Spread {
    double median, min, max, cvPercent;
};

Spread SpreadOf(const std::vector<double> &values)
{
    double mean = 0, squares = 0;
    for (double v : values)
        mean += v / static_cast<double>(values.size());
    for (double v : values)
        squares += (v - mean) * (v - mean);
    double deviation = values.size() > 1 ? std::sqrt(squares / static_cast<double>(values.size() - 1)) : 0;
    return {Median(values), *std::min_element(values.begin(), values.end()),
            *std::max_element(values.begin(), values.end()), mean > 0 ? 100 * deviation / mean : 0};
}

/* name  median  min  max  cv%, then any further columns. */
void PrintWithCv(const std::string &name, const std::vector<double> &perRepetition, const std::string &more = "")
{
    Spread s = SpreadOf(perRepetition);
    std::printf("%s\t%.3f\t%.3f\t%.3f\t%.1f%s\n", name.c_str(), s.median, s.min, s.max, s.cvPercent, more.c_str());
    std::fflush(stdout);
}

/*
 * Every process this one starts from now on runs on one CPU, as long as the
 * object lives: `cpu`, or the last this process may use when it is -1.
 */
class PinnedToOneCpu {
public:
    explicit PinnedToOneCpu(int cpu)
    {
        sched_getaffinity(0, sizeof(before_), &before_);
        for (int c = CPU_SETSIZE - 1; cpu < 0 && c >= 0; c--)
            if (CPU_ISSET(c, &before_))
                cpu = c;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        if (sched_setaffinity(0, sizeof(one), &one) != 0)
            std::exit((std::perror("daemon_bench: pin to one CPU"), 1));
    }
    ~PinnedToOneCpu() { sched_setaffinity(0, sizeof(before_), &before_); }
    PinnedToOneCpu(const PinnedToOneCpu &) = delete;
    PinnedToOneCpu &operator=(const PinnedToOneCpu &) = delete;

private:
    cpu_set_t before_;
};

/* The servers the client runs take turns on. */
struct Contenders {
    const char *daemon;   /* the cmdaemon measured */
    const char *baseline; /* another cmdaemon run beside it (before and after a change), or null */
    std::string floor;    /* floor_responder */
    std::string answers;  /* the daemon's answers, which the floor serves */
};

struct Server {
    std::string name; /* "cmdaemon", "floor", "baseline": the second field of the figures' names */
    std::string socket;
    DaemonProcess process;
};

/* The queries the floor answers: every fixed-size one a client asks without being a member. */
std::vector<std::vector<unsigned char>> FloorQueries()
{
    const cmwire::Sender self = cmwire::ThisThread();
    std::vector<std::vector<unsigned char>> queries;
    for (USHORT type : {CMMSGTYPE_IDINFO, CMMSGTYPE_NODEINFO, CMMSGTYPE_NODENAMES, CMMSGTYPE_NODESTATE})
        queries.push_back(cmwire::Request(self, type));
    queries.push_back(cmwire::GroupInfoRequest(self, "load"));
    return queries;
}

std::vector<unsigned char> AnswerOf(Connection &server, const std::vector<unsigned char> &query)
{
    const CMMSG *answer = server.Exchange(query);
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(answer);
    return {bytes, bytes + answer->size};
}

/*
 * Asks the daemon at `socket` every floor query once and keeps its answers,
 * each behind the type it answers. A node state answer carries the time of
 * the daemon's last node event, so the floor takes the answers of the daemon
 * it runs beside.
 */
void WriteFloorAnswers(const char *socket, const std::string &answersPath)
{
    std::ofstream file(answersPath, std::ios::binary);
    Connection connection(socket);
    for (const auto &query : FloorQueries()) {
        USHORT type = reinterpret_cast<const CMMSG *>(query.data())->type;
        std::vector<unsigned char> answer = AnswerOf(connection, query);
        file.write(reinterpret_cast<const char *>(&type), sizeof(type));
        file.write(reinterpret_cast<const char *>(answer.data()), static_cast<std::streamsize>(answer.size()));
    }
    if (!file.flush())
        std::exit((std::fprintf(stderr, "daemon_bench: cannot write %s\n", answersPath.c_str()), 1));
}

/* The floor must put on the wire what the daemon puts there, or it is no floor of it. */
void CheckFloorServesTheDaemonsBytes(const std::vector<Server> &servers)
{
    Connection daemon(servers[0].socket.c_str()), floor(servers[1].socket.c_str());
    for (const auto &query : FloorQueries()) {
        if (AnswerOf(daemon, query) != AnswerOf(floor, query))
            std::exit((std::fprintf(stderr, "daemon_bench: the floor answers a request of type %u otherwise "
                                            "than cmdaemon\n",
                                    reinterpret_cast<const CMMSG *>(query.data())->type),
                       1));
    }
}

DaemonProcess StartFloor(const Contenders &contenders, const std::string &socket)
{
    unlink(socket.c_str());
    DaemonProcess floor;
    floor.pid = fork();
    if (floor.pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        execl(contenders.floor.c_str(), contenders.floor.c_str(), socket.c_str(), contenders.answers.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    return floor;
}

/* cmdaemon, the floor and the baseline if there is one, each on a socket of its own named after `run`. */
std::vector<Server> StartServers(const Contenders &contenders, const std::string &run)
{
    std::vector<Server> servers;
    auto socketOf = [&](const std::string &name) { return "/tmp/.cmbench-" + run + "-" + name; };
    servers.push_back({"cmdaemon", socketOf("cmdaemon"), {}});
    servers.back().process = StartListeningDaemon(contenders.daemon, Stderr::Pipe, servers.back().socket.c_str());
    WriteFloorAnswers(servers.back().socket.c_str(), contenders.answers);
    servers.push_back({"floor", socketOf("floor"), {}});
    servers.back().process = StartFloor(contenders, servers.back().socket);
    if (contenders.baseline != nullptr) {
        servers.push_back({"baseline", socketOf("baseline"), {}});
        servers.back().process = StartDaemon(contenders.baseline, Stderr::Pipe, servers.back().socket.c_str());
    }
    for (const Server &server : servers)
        if (!WaitForSocketAt(server.socket.c_str()))
            std::exit((std::fprintf(stderr, "daemon_bench: %s does not listen\n", server.name.c_str()), 1));
    CheckFloorServesTheDaemonsBytes(servers);
    return servers;
}

void StopServers(const std::vector<Server> &servers)
{
    for (const Server &server : servers) {
        Stop(server.process);
        unlink(server.socket.c_str());
    }
}

/* One request and its answer, read in as few reads as the stream allows; exits on a wrong answer. */
void Ask(cmwire::RawClient &client, const Query &query, std::vector<unsigned char> &answer)
{
    if (!client.Send(query.request))
        std::exit((std::perror("daemon_bench: send"), 1));
    std::optional<size_t> got = client.Receive(answer.data(), answer.size(), cmwire::kGreedyReads);
    if (got != query.capacity || reinterpret_cast<const CMMSG *>(answer.data())->size != query.capacity)
        std::exit((std::fprintf(stderr, "daemon_bench: bad answer\n"), 1));
}

/* A connection that the server has answered once, as the library's first call is. */
std::unique_ptr<cmwire::RawClient> Greeted(const std::string &socket)
{
    auto client = std::make_unique<cmwire::RawClient>(socket.c_str());
    Query hello = {cmwire::Request(cmwire::ThisThread(), CMMSGTYPE_IDINFO), CMMSG_SIZE(sizeof(CMIDINFO))};
    std::vector<unsigned char> answer(CMMSG_MAX_SIZE);
    if (!client->connected())
        std::exit((std::perror("daemon_bench: connect"), 1));
    Ask(*client, hello, answer);
    return client;
}

Clock::time_point After(double seconds)
{
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

/* Microseconds a request of the mix takes, one in flight, over `seconds`. */
double PerRequestMicroseconds(cmwire::RawClient &client, double seconds)
{
    const std::vector<Query> mix = Mix();
    std::vector<unsigned char> answer(CMMSG_MAX_SIZE);
    uint64_t requests = 0;
    auto start = Clock::now();
    for (auto until = After(seconds); Clock::now() < until; requests++)
        Ask(client, mix[requests % mix.size()], answer);
    return MicrosecondsSince(start) / static_cast<double>(requests);
}

/* Of each repetition, a's figure over b's. */
std::vector<double> Ratios(const std::vector<double> &a, const std::vector<double> &b)
{
    std::vector<double> ratios;
    for (size_t r = 0; r < a.size(); r++)
        ratios.push_back(a[r] / b[r]);
    return ratios;
}

/*
 * A request's cost on one CPU: the client and every server on it, one
 * request in flight, so that a request is two switches and no CPU wakes
 * from sleep; each repetition a run on every server in turn, which goes
 * first rotating, so that whatever else the machine does falls on all alike.
 */
void PerRequest(const Contenders &contenders, int cpu, int repetitions, double runSeconds)
{
    PinnedToOneCpu pinned(cpu);
    std::vector<Server> servers = StartServers(contenders, "pinned");
    std::vector<std::unique_ptr<cmwire::RawClient>> clients;
    for (const Server &server : servers) {
        clients.push_back(Greeted(server.socket));
        PerRequestMicroseconds(*clients.back(), runSeconds / 4); /* warm-up */
    }
    std::vector<std::vector<double>> times(servers.size());
    for (int r = 0; r < repetitions; r++) {
        for (size_t turn = 0; turn < servers.size(); turn++) {
            size_t side = (static_cast<size_t>(r) + turn) % servers.size();
            times[side].push_back(PerRequestMicroseconds(*clients[side], runSeconds));
        }
    }
    clients.clear();
    StopServers(servers);
    for (size_t s = 0; s < servers.size(); s++)
        PrintWithCv("PerRequest/" + servers[s].name, times[s]);
    PrintWithCv("PerRequestRatio/cmdaemon_vs_floor", Ratios(times[0], times[1]));
    if (servers.size() > 2)
        PrintWithCv("PerRequestRatio/cmdaemon_vs_baseline", Ratios(times[0], times[2]));
}

struct Figures {
    uint64_t requests = 0;
    std::vector<double> latencies;
};

/* One thread's clients: every round sends one request on each, then reads every answer. */
void Drive(std::vector<std::unique_ptr<cmwire::RawClient>> &clients, Clock::time_point until, Figures &figures)
{
    const std::vector<Query> mix = Mix();
    std::vector<unsigned char> answer(CMMSG_MAX_SIZE);
    for (size_t round = 0; Clock::now() < until; round++) {
        auto sent = Clock::now();
        for (size_t i = 0; i < clients.size(); i++)
            if (!clients[i]->Send(mix[(round + i) % mix.size()].request))
                std::exit((std::perror("daemon_bench: send"), 1));
        for (size_t i = 0; i < clients.size(); i++) {
            const Query &query = mix[(round + i) % mix.size()];
            std::optional<size_t> got = clients[i]->Receive(answer.data(), answer.size(), cmwire::kGreedyReads);
            if (got != query.capacity)
                std::exit((std::fprintf(stderr, "daemon_bench: bad answer\n"), 1));
            figures.latencies.push_back(MicrosecondsSince(sent));
            figures.requests++;
        }
    }
}

struct Run {
    double requestsPerSecond, p50, p99;
};

/* `clientCount` clients of one server for `seconds`, driven from up to four threads. */
Run RunClients(const std::string &socket, int clientCount, double seconds)
{
    const int threads = std::min(clientCount, 4);
    std::vector<std::vector<std::unique_ptr<cmwire::RawClient>>> groups(static_cast<size_t>(threads));
    for (int c = 0; c < clientCount; c++)
        groups[static_cast<size_t>(c % threads)].push_back(Greeted(socket));
    std::vector<Figures> figures(static_cast<size_t>(threads));
    auto start = Clock::now();
    auto until = After(seconds);
    std::vector<std::thread> running;
    for (size_t t = 0; t < groups.size(); t++)
        running.emplace_back([&, t] { Drive(groups[t], until, figures[t]); });
    for (auto &t : running)
        t.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    Figures all;
    for (auto &f : figures) {
        all.requests += f.requests;
        all.latencies.insert(all.latencies.end(), f.latencies.begin(), f.latencies.end());
    }
    return {static_cast<double>(all.requests) / elapsed, Percentile(all.latencies, 0.50),
            Percentile(all.latencies, 0.99)};
}

/*
 * Requests a second under 1 to 1000 clients, on any CPU: every repetition,
 * at every client count, a run on each server in turn, which goes first
 * rotating. A server's clients connect before its run and leave after it.
 */
void Throughput(const Contenders &contenders, const std::vector<int> &clientCounts, int repetitions,
                double runSeconds)
{
    std::vector<Server> servers = StartServers(contenders, "clients");
    /* [server][client count] -> one run a repetition */
    std::vector<std::vector<std::vector<Run>>> runs(servers.size(),
                                                    std::vector<std::vector<Run>>(clientCounts.size()));
    for (int r = 0; r < repetitions; r++) {
        for (size_t c = 0; c < clientCounts.size(); c++) {
            for (size_t turn = 0; turn < servers.size(); turn++) {
                size_t side = (static_cast<size_t>(r) + c + turn) % servers.size();
                runs[side][c].push_back(RunClients(servers[side].socket, clientCounts[c], runSeconds));
            }
        }
    }
    StopServers(servers);
    auto field = [](const std::vector<Run> &of, double Run::*figure) {
        std::vector<double> values;
        for (const Run &run : of)
            values.push_back(run.*figure);
        return values;
    };
    for (size_t c = 0; c < clientCounts.size(); c++) {
        std::string at = "/clients:" + std::to_string(clientCounts[c]);
        std::vector<std::vector<double>> rates;
        for (size_t s = 0; s < servers.size(); s++) {
            rates.push_back(field(runs[s][c], &Run::requestsPerSecond));
            char latency[64];
            std::snprintf(latency, sizeof(latency), "\t%.2f\t%.2f", Median(field(runs[s][c], &Run::p50)),
                          Median(field(runs[s][c], &Run::p99)));
            PrintWithCv("Throughput/" + servers[s].name + at, rates[s], latency);
        }
        PrintWithCv("ThroughputRatio/floor_vs_cmdaemon" + at, Ratios(rates[1], rates[0]));
        if (servers.size() > 2)
            PrintWithCv("ThroughputRatio/cmdaemon_vs_baseline" + at, Ratios(rates[0], rates[2]));
    }
}

/* ---- Reconfiguration fan-out to member processes ---- */

int64_t MonotonicNanoseconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

/* What a member's process tells: how many events it has read, and when (CLOCK_MONOTONIC) it read the last. */
struct WakeReport {
    std::atomic<uint32_t> events{0};
    std::atomic<int64_t> lastRead{0};
};
static_assert(std::atomic<uint32_t>::is_always_lock_free && std::atomic<int64_t>::is_always_lock_free,
              "the reports are shared between processes");

/* Reports in memory that the member processes share with this one. */
class SharedReports {
public:
    explicit SharedReports(size_t count) : count_(count)
    {
        void *memory = mmap(nullptr, Bytes(), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED)
            std::exit((std::perror("daemon_bench: mmap"), 1));
        reports_ = new (memory) WakeReport[count];
    }
    ~SharedReports() { munmap(reports_, Bytes()); }
    SharedReports(const SharedReports &) = delete;
    SharedReports &operator=(const SharedReports &) = delete;

    WakeReport &operator[](size_t member) { return reports_[member]; }

private:
    size_t Bytes() const { return count_ * sizeof(WakeReport); }
    size_t count_;
    WakeReport *reports_;
};

/*
 * A member's host: a process of its own, blocked in poll(2) on its event
 * pipe until the daemon writes, which reads each event and reports the time
 * it read it. It ends when the daemon closes the pipe, when nothing comes for
 * ten seconds, or when stopped.
 */
pid_t StartMemberProcess(int pipe, WakeReport &report)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    /* The other members' connections stay the benchmark's alone: each ends when it closes it. */
    close_range(3, static_cast<unsigned>(pipe) - 1, 0);
    close_range(static_cast<unsigned>(pipe) + 1, ~0u, 0);
    for (;;) {
        pollfd waiting = {pipe, POLLIN, 0};
        int ready = poll(&waiting, 1, 10000);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            _exit(ready == 0 ? 0 : 1);
        GROUPEVENT event;
        ssize_t got = read(pipe, &event, sizeof(event));
        if (got == static_cast<ssize_t>(sizeof(event))) {
            report.lastRead.store(MonotonicNanoseconds());
            report.events.fetch_add(1);
        } else if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
            _exit(0);
        }
    }
}

/* Waits, ten seconds at most, until member m has read at least `eventsOf(m)` events. */
template <class EventsOf>
bool EachHasRead(SharedReports &reports, size_t members, EventsOf eventsOf)
{
    for (auto deadline = After(10); Clock::now() < deadline;) {
        size_t behind = 0;
        for (size_t m = 0; m < members; m++)
            behind += reports[m].events.load() < eventsOf(m) ? 1 : 0;
        if (behind == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

/*
 * From the last join's request to the last of the group's members reading
 * its event, each member's host a process blocked on its own pipe, its read
 * timed on the clock this process times the request on. Every join gives each
 * member in the group, the joiner too, one event: member m has read k - m of
 * them once k have joined.
 */
void FanOut(const char *socket, int memberCount, int trials)
{
    std::vector<double> times;
    for (int trial = 0; trial < trials; trial++) {
        std::string group = "fan" + std::to_string(memberCount) + "-" + std::to_string(trial);
        SharedReports reports(static_cast<size_t>(memberCount));
        std::vector<std::unique_ptr<cmwire::RawClient>> connections;
        std::vector<pid_t> hosts;
        int64_t lastJoin = 0;
        for (size_t m = 0; m < static_cast<size_t>(memberCount); m++) {
            std::string path = FreshPipePath();
            int pipe = OpenPipe(path);
            if (pipe <= STDERR_FILENO)
                std::exit((std::perror("daemon_bench: open a member's pipe"), 1));
            hosts.push_back(StartMemberProcess(pipe, reports[m]));
            close(pipe);
            connections.push_back(std::make_unique<cmwire::RawClient>(socket));
            if (m + 1 == static_cast<size_t>(memberCount)) {
                if (!EachHasRead(reports, m, [m](size_t member) { return m - member; }))
                    std::exit((std::fprintf(stderr, "daemon_bench: a member got no event\n"), 1));
                /* Time for every host to be back in its poll, asleep, before the join. */
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                lastJoin = MonotonicNanoseconds();
            }
            Join(*connections.back(), group, path);
            unlink(path.c_str());
        }
        const size_t count = static_cast<size_t>(memberCount);
        if (!EachHasRead(reports, count, [count](size_t member) { return count - member; }))
            std::exit((std::fprintf(stderr, "daemon_bench: a member got no event\n"), 1));
        int64_t lastRead = 0;
        for (size_t m = 0; m < count; m++)
            lastRead = std::max(lastRead, reports[m].lastRead.load());
        times.push_back(static_cast<double>(lastRead - lastJoin) / 1000.0);
        connections.clear(); /* the daemon closes the pipes, and the hosts end at their end */
        for (pid_t host : hosts)
            Stop(host);
    }
    std::sort(times.begin(), times.end());
    std::printf("Fanout/members:%d\t%.1f\t%.1f\t%.1f\n", memberCount, times[times.size() / 2], times.front(),
                times.back());
    std::fflush(stdout);
}

void FanOuts(const char *daemonPath)
{
    const char *socket = "/tmp/.cmbench-fanout";
    DaemonProcess daemon = StartListeningDaemon(daemonPath, Stderr::Pipe, socket);
    for (int members : {8, 16, 32, 64})
        FanOut(socket, members, 5);
    Stop(daemon);
}

/* Raised limits, so that one daemon holds a hundred thousand memberships of one user over hundreds of clients. */
const char *WriteScaleConfig()
{
    static const char *path = "/tmp/.cmbench-scale.toml";
    std::ofstream config(path);
    config << "[cluster]\nname = \"bench\"\n\n[[node]]\nname = \"n0\"\n\n"
              "[limits]\nmax_connections = 4000\nconnections_per_user = 4000\n"
              "memberships_per_user = 1000000\npipes_per_user = 4000\n";
    if (!config.flush())
        std::exit((std::fprintf(stderr, "daemon_bench: cannot write %s\n", path), 1));
    return path;
}

/*
 * `count` groups of one secondary member each (a registration: no pipe),
 * held by as many clients as the per-client cap needs; each client sends its
 * registrations in one batch and then reads their answers.
 */
std::vector<std::unique_ptr<Connection>> HoldGroups(const char *socketPath, int count)
{
    constexpr int kPerClient = 250; /* under the daemon's cap of 256 memberships a client */
    std::vector<std::unique_ptr<Connection>> holders;
    for (int first = 0; first < count; first += kPerClient) {
        holders.push_back(std::make_unique<Connection>(socketPath));
        std::vector<unsigned char> batch;
        int last = std::min(count, first + kPerClient);
        for (int g = first; g < last; g++) {
            auto request = cmwire::RegisterRequest(cmwire::ThisThread(), "held" + std::to_string(g),
                                                   bench::kAnyMember);
            batch.insert(batch.end(), request.begin(), request.end());
        }
        holders.back()->Send(batch);
        for (int g = first; g < last; g++)
            holders.back()->Receive();
    }
    return holders;
}

/* The member counts of the joined group (the joiner included) that the join time is fitted against. */
constexpr int kScaleMembers[] = {1, 2, 4, 8, 16, 32, 64};

/*
 * One daemon holding `groups` groups, with a group for every member count:
 * the count less one primary members (one connection, a pipe each) stay in
 * it, and one more joins and leaves.
 */
class ScaleDaemon {
public:
    ScaleDaemon(const char *daemonPath, const char *config, int groups) : groups_(groups)
    {
        socket_ = "/tmp/.cmbench-scale-" + std::to_string(groups);
        daemon_ = StartListeningDaemon(daemonPath, Stderr::Pipe, socket_.c_str(), config);
        holders_ = HoldGroups(socket_.c_str(), groups);
        residents_ = std::make_unique<Connection>(socket_.c_str());
        for (int members : kScaleMembers) {
            std::string group = "joined" + std::to_string(members);
            Cell &cell = cells_.emplace_back();
            for (int m = 1; m < members; m++) {
                std::string path = FreshPipePath();
                cell.residentPipes.push_back(OpenPipe(path));
                residents_->Exchange(JoinAnyNumber(group, path));
                unlink(path.c_str());
            }
            cell.joiner = std::make_unique<JoiningMember>(socket_.c_str(), group);
            cell.joiner->JoinAndLeave(5, cell.residentPipes); /* warm-up */
        }
    }
    ~ScaleDaemon()
    {
        for (Cell &cell : cells_) {
            cell.joiner.reset();
            for (int pipe : cell.residentPipes)
                close(pipe);
        }
        residents_.reset();
        holders_.clear();
        Stop(daemon_);
    }
    ScaleDaemon(const ScaleDaemon &) = delete;
    ScaleDaemon &operator=(const ScaleDaemon &) = delete;

    /* One repetition at the `index`th member count: the median join and exit of `pairs`. */
    void Measure(size_t index, int pairs)
    {
        Cell &cell = cells_[index];
        auto [join, exit] = cell.joiner->JoinAndLeave(pairs, cell.residentPipes);
        cell.joins.push_back(join);
        cell.exits.push_back(exit);
    }
    /* Of each repetition: microseconds a join takes more for each member of the group. */
    std::vector<double> JoinSlopes() const;
    void Print() const;

private:
    struct Cell {
        std::vector<int> residentPipes;
        std::unique_ptr<JoiningMember> joiner;
        std::vector<double> joins, exits; /* a median a repetition */
    };
    int groups_;
    std::string socket_;
    DaemonProcess daemon_;
    std::vector<std::unique_ptr<Connection>> holders_;
    std::unique_ptr<Connection> residents_;
    std::vector<Cell> cells_;
};

/* The least-squares slope of y against x. */
double Slope(const std::vector<double> &x, const std::vector<double> &y)
{
    double n = static_cast<double>(x.size()), sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (size_t i = 0; i < x.size(); i++) {
        sx += x[i];
        sy += y[i];
        sxx += x[i] * x[i];
        sxy += x[i] * y[i];
    }
    return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

/* Of each repetition, the slope of its times (one for each member count) against the member counts. */
std::vector<double> SlopesOf(const std::vector<std::vector<double>> &timesByCount)
{
    std::vector<double> members(std::begin(kScaleMembers), std::end(kScaleMembers)), slopes;
    for (size_t r = 0; r < timesByCount.front().size(); r++) {
        std::vector<double> times;
        for (const std::vector<double> &atCount : timesByCount)
            times.push_back(atCount[r]);
        slopes.push_back(Slope(members, times));
    }
    return slopes;
}

std::vector<double> ScaleDaemon::JoinSlopes() const
{
    std::vector<std::vector<double>> joins;
    for (const Cell &cell : cells_)
        joins.push_back(cell.joins);
    return SlopesOf(joins);
}

void ScaleDaemon::Print() const
{
    for (size_t c = 0; c < cells_.size(); c++) {
        std::string at = "/groups:" + std::to_string(groups_) + "/members:" + std::to_string(kScaleMembers[c]);
        PrintSpread("GroupScale/join" + at, cells_[c].joins);
        PrintSpread("GroupScale/exit" + at, cells_[c].exits);
    }
    PrintSpread("GroupScale/join_slope/groups:" + std::to_string(groups_), JoinSlopes());
}

/*
 * The floor of a join's per-member cost. A join into a group of k members
 * writes one RECONFIG record into each of the k members' pipes: one write(2)
 * of a GROUPEVENT on a non-blocking FIFO that its reader, another process,
 * has emptied. The floor does that and nothing else: a process of its own
 * that, woken by a one-byte request on a socket, writes one record into
 * each of the first k of 64 such FIFOs and answers with one byte. Its time
 * against k, fitted as the joins' is, is what k writes cost where the daemon
 * makes them (another process, woken from its loop, its pipes' reader here),
 * so that the slopes of the two compare the daemon's work per member with
 * the write it cannot do without. The daemon has a second thread, its log's
 * writer, and in a process of more than one thread every write(2) counts a
 * reference to its file that a single thread's skips: the writer runs with
 * such an idle thread or, for comparison, alone.
 */
class EventWriteFloor {
public:
    enum Threads { LikeTheDaemon, Alone };

    explicit EventWriteFloor(Threads threads)
    {
        std::vector<int> writeEnds;
        for (int p = 0; p < kPipes; p++) {
            std::string path = FreshPipePath();
            readEnds_.push_back(OpenPipe(path));
            writeEnds.push_back(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
            unlink(path.c_str());
            if (writeEnds.back() < 0)
                std::exit((std::perror("daemon_bench: open a FIFO to write"), 1));
        }
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            std::exit((std::perror("daemon_bench: socketpair"), 1));
        writer_ = fork();
        if (writer_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(ends[0]);
            if (threads == LikeTheDaemon)
                StartIdleThread();
            Serve(ends[1], writeEnds);
        }
        close(ends[1]);
        socket_ = ends[0];
        for (int fd : writeEnds)
            close(fd);
    }
    ~EventWriteFloor()
    {
        close(socket_);
        waitpid(writer_, nullptr, 0);
        for (int fd : readEnds_)
            close(fd);
    }
    EventWriteFloor(const EventWriteFloor &) = delete;
    EventWriteFloor &operator=(const EventWriteFloor &) = delete;

    /* One repetition at the `index`th member count: the median of `pairs` requests. */
    void Measure(size_t index, int pairs)
    {
        int count = kScaleMembers[index];
        std::vector<double> requests;
        for (int i = 0; i < pairs; i++) {
            for (int p = 0; p < count; p++)
                Drain(readEnds_[static_cast<size_t>(p)]);
            unsigned char asked = static_cast<unsigned char>(count), done = 0;
            auto start = Clock::now();
            if (write(socket_, &asked, 1) != 1 || read(socket_, &done, 1) != 1)
                std::exit((std::fprintf(stderr, "daemon_bench: the pipe writer is gone\n"), 1));
            requests.push_back(MicrosecondsSince(start));
        }
        times_[index].push_back(Median(requests));
    }
    /* Of each repetition: microseconds each further write costs. */
    std::vector<double> Slopes() const
    {
        return SlopesOf(times_);
    }

private:
    static constexpr int kPipes = 64;

    /* Blocked for good on a pipe nobody writes. */
    static void StartIdleThread()
    {
        int ends[2];
        if (pipe(ends) != 0)
            _exit(1);
        std::thread([end = ends[0]] {
            char byte;
            while (read(end, &byte, 1) != 0) {
            }
        }).detach();
    }

    [[noreturn]] static void Serve(int socket, const std::vector<int> &writeEnds)
    {
        GROUPEVENT record = {};
        unsigned char asked;
        while (read(socket, &asked, 1) == 1) {
            for (size_t p = 0; p < asked && p < writeEnds.size(); p++)
                if (write(writeEnds[p], &record, sizeof(record)) != static_cast<ssize_t>(sizeof(record)))
                    _exit(1);
            if (write(socket, &asked, 1) != 1)
                _exit(1);
        }
        _exit(0);
    }

    std::vector<int> readEnds_;
    pid_t writer_ = -1;
    int socket_ = -1;
    std::vector<std::vector<double>> times_ = std::vector<std::vector<double>>(std::size(kScaleMembers));
};

/*
 * Join and exit against the groups a daemon holds: a daemon for each count,
 * all up at once, and in every repetition, at each member count, each of
 * them and the event-write floor measured in turn, which goes first
 * rotating, so that whatever else the machine does falls on all alike.
 */
void GroupScale(const char *daemonPath, int cpu, const std::vector<int> &groupCounts, int repetitions, int pairs)
{
    /*
     * Every process on one CPU (the daemons and the writer inherit it), as the library's per-call runs are: an exchange
     * is then two switches, never a CPU woken from sleep, whose tens of
     * microseconds would vary more than a member's write costs.
     */
    PinnedToOneCpu pinned(cpu);
    const char *config = WriteScaleConfig();
    std::vector<std::unique_ptr<ScaleDaemon>> daemons;
    for (int groups : groupCounts)
        daemons.push_back(std::make_unique<ScaleDaemon>(daemonPath, config, groups));
    EventWriteFloor floors[2] = {EventWriteFloor(EventWriteFloor::LikeTheDaemon),
                                 EventWriteFloor(EventWriteFloor::Alone)};
    const size_t sides = daemons.size() + 2;
    for (int r = 0; r < repetitions; r++) {
        for (size_t index = 0; index < std::size(kScaleMembers); index++) {
            for (size_t turn = 0; turn < sides; turn++) {
                size_t side = (static_cast<size_t>(r) + index + turn) % sides;
                if (side < daemons.size())
                    daemons[side]->Measure(index, pairs);
                else
                    floors[side - daemons.size()].Measure(index, pairs);
            }
        }
    }
    for (auto &daemon : daemons)
        daemon->Print();
    PrintSpread("GroupScale/event_write", floors[0].Slopes());
    PrintSpread("GroupScale/event_write_one_thread", floors[1].Slopes());
}

/* daemon_bench [--baseline-daemon PATH] [--cpu N] [--repetitions N] CMDAEMON SECONDS CLIENTS... */
struct Options {
    const char *daemon = nullptr;
    const char *baseline = nullptr;
    int cpu = -1;
    int repetitions = 10;
    double seconds = 0;
    std::vector<int> clientCounts;
};

std::optional<Options> ParseOptions(int argc, char **argv)
{
    Options options;
    int i = 1;
    for (; i + 1 < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
        if (std::strcmp(argv[i], "--baseline-daemon") == 0)
            options.baseline = argv[i + 1];
        else if (std::strcmp(argv[i], "--cpu") == 0)
            options.cpu = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--repetitions") == 0)
            options.repetitions = std::atoi(argv[i + 1]);
        else
            return std::nullopt;
    }
    if (argc - i < 3 || options.repetitions < 1 || options.cpu >= CPU_SETSIZE)
        return std::nullopt;
    options.daemon = argv[i];
    options.seconds = std::atof(argv[i + 1]);
    for (int c = i + 2; c < argc; c++)
        options.clientCounts.push_back(std::atoi(argv[c]));
    bool sensible = options.seconds > 0 && std::all_of(options.clientCounts.begin(), options.clientCounts.end(),
                                                       [](int count) { return count > 0; });
    return sensible ? std::optional<Options>(options) : std::nullopt;
}

} // namespace

int main(int argc, char **argv)
{
    std::optional<Options> options = ParseOptions(argc, argv);
    if (!options) {
        std::fprintf(stderr, "usage: daemon_bench [--baseline-daemon PATH] [--cpu N] [--repetitions N] "
                             "CMDAEMON SECONDS CLIENTS...\n");
        return 2;
    }
    /* A thousand clients need a thousand descriptors here and in the server. */
    rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    const double seconds = options->seconds;
    /* The floor is built beside this program. */
    Contenders contenders = {options->daemon, options->baseline,
                             (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "floor_responder")
                                 .string(),
                             "/tmp/.cmbench-floor-answers"};
    /* Each server has SECONDS for the per-request figure and SECONDS at each client count, in repetitions. */
    const double runSeconds = seconds / options->repetitions;
    PerRequest(contenders, options->cpu, options->repetitions, runSeconds);
    Throughput(contenders, options->clientCounts, options->repetitions, runSeconds);
    FanOuts(options->daemon);
    /* Memory is measured on a fresh daemon, whose heap has not yet grown under the load above. */
    DaemonProcess daemon = StartListeningDaemon(options->daemon);
    DaemonMemory(daemon.pid);
    Stop(daemon);
    /* Long runs repeat more; a smoke run (a fraction of a second) does each step twice, briefly. */
    LogCost(options->daemon, seconds >= 1 ? 40 : 2, seconds >= 1 ? static_cast<int>(seconds * 250) : 100);
    Fairness(options->daemon, seconds >= 1 ? 6 : 2, std::max(0.05, seconds / 4));
    /* A smoke run holds no more than a thousand groups, so that it sets up in a moment. */
    if (seconds >= 1)
        GroupScale(options->daemon, options->cpu, {1, 1000, 16000, 100000}, 21, static_cast<int>(seconds * 50));
    else
        GroupScale(options->daemon, options->cpu, {1, 1000}, 2, 5);
    return 0;
}
