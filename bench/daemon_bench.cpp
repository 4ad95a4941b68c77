/*
 * The daemon under load: many raw-protocol clients, each with one request in
 * flight, asking a mix of node state, group information and node names, first
 * of cmdaemon, then of an echo server with cmdaemon's event-loop shape (one
 * Asio loop; read type and size, read the rest, write the answer) that answers
 * with canned bytes of the same sizes: the floor for the daemon's own work.
 *
 *   daemon_bench CMDAEMON SECONDS CLIENTS...
 * prints one line per server and client count:
 *   Daemon/SERVER/clients:N  requests_per_second  p50_us  p99_us
 * then, of cmdaemon alone, the reconfiguration fan-out (median, min, max of
 * five joins) and its resident memory per idle client and per membership:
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
 * Run it with a private /tmp: both servers listen on the library's socket path.
 */
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <memory>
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

/*
 * cmdaemon's event-loop shape with canned answers: wait until readable, one
 * read of every byte there, each whole request answered by one write tried
 * at once, the rest kept for the next read.
 */
class EchoSession : public std::enable_shared_from_this<EchoSession> {
public:
    explicit EchoSession(asio::local::stream_protocol::socket socket) : socket_(std::move(socket))
    {
        socket_.non_blocking(true);
    }
    void AwaitRequest()
    {
        socket_.async_wait(asio::socket_base::wait_read, [self = shared_from_this()](auto error) {
            if (!error)
                self->ReadAvailable();
        });
    }

private:
    void ReadAvailable()
    {
        asio::error_code error;
        size_t got = socket_.receive(asio::buffer(buffer_), 0, error);
        if (error == asio::error::would_block)
            return AwaitRequest();
        if (error)
            return;
        std::span<const unsigned char> input(buffer_.data(), got);
        if (!pending_.empty()) {
            pending_.insert(pending_.end(), input.begin(), input.end());
            input = pending_;
        }
        size_t used = 0;
        while (input.size() - used >= offsetof(CMMSG, seqNo)) {
            const CMMSG *header = reinterpret_cast<const CMMSG *>(input.data() + used);
            size_t size = std::max<size_t>(header->size, offsetof(CMMSG, seqNo));
            if (input.size() - used < size)
                break;
            if (!Answer(header->type))
                return;
            used += size;
        }
        std::vector<unsigned char> rest(input.begin() + static_cast<std::ptrdiff_t>(used), input.end());
        pending_.swap(rest);
        AwaitRequest();
    }

    /* The answer's size for the type, written at once; waits for room only when the socket is full. */
    bool Answer(USHORT type)
    {
        size_t size = type == CMMSGTYPE_NODENAMES  ? CMMSG_SIZE(sizeof(CMNODENAMES))
                      : type == CMMSGTYPE_GROUPINFO ? CMMSG_SIZE(sizeof(GROUPINFO))
                      : type == CMMSGTYPE_IDINFO    ? CMMSG_SIZE(sizeof(CMIDINFO))
                      : type == CMMSGTYPE_NODEINFO  ? CMMSG_SIZE(sizeof(NODEINFO))
                                                    : CMMSG_SIZE(sizeof(NODESTATE));
        reply_.assign(size, 0);
        reinterpret_cast<CMMSG *>(reply_.data())->type = type;
        reinterpret_cast<CMMSG *>(reply_.data())->size = static_cast<USHORT>(size);
        for (size_t sent = 0; sent < size;) {
            asio::error_code error;
            sent += socket_.send(asio::buffer(reply_) + sent, 0, error);
            if (error == asio::error::would_block)
                socket_.wait(asio::socket_base::wait_write, error);
            if (error)
                return false;
        }
        return true;
    }

    asio::local::stream_protocol::socket socket_;
    std::vector<unsigned char> buffer_ = std::vector<unsigned char>(CMMSG_MAX_SIZE + 1);
    std::vector<unsigned char> pending_;
    std::vector<unsigned char> reply_;
};

void Accept(asio::local::stream_protocol::acceptor &acceptor)
{
    acceptor.async_accept([&acceptor](auto error, asio::local::stream_protocol::socket socket) {
        if (!error)
            std::make_shared<EchoSession>(std::move(socket))->AwaitRequest();
        Accept(acceptor);
    });
}

pid_t StartEcho()
{
    unlink(bench::kSocketPath);
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        asio::io_context io;
        asio::local::stream_protocol::acceptor acceptor(io, asio::local::stream_protocol::endpoint(bench::kSocketPath));
        Accept(acceptor);
        io.run();
        _exit(0);
    }
    return pid;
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

DaemonProcess StartDaemon(const char *path, Stderr sink = Stderr::Null, const char *socketPath = bench::kSocketPath,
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

/* Bounded: the server must listen within five seconds. */
bool WaitForSocket()
{
    for (int i = 0; i < 500; i++) {
        if (bench::SocketListens())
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

DaemonProcess StartListeningDaemon(const char *path, Stderr sink = Stderr::Null)
{
    DaemonProcess daemon = StartDaemon(path, sink);
    if (!WaitForSocket()) {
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

struct Figures {
    uint64_t requests = 0;
    std::vector<double> latencies;
};

/* One thread's clients: every round sends one request on each, then reads every answer. */
void Drive(std::vector<std::unique_ptr<bench::RawClient>> &clients, Clock::time_point until, Figures &figures)
{
    const std::vector<Query> mix = Mix();
    std::vector<unsigned char> response(CMMSG_SIZE(sizeof(CMNODENAMES)));
    for (size_t round = 0; Clock::now() < until; round++) {
        auto sent = Clock::now();
        for (size_t i = 0; i < clients.size(); i++)
            if (!clients[i]->Send(mix[(round + i) % mix.size()].request))
                std::exit((std::perror("send"), 1));
        for (size_t i = 0; i < clients.size(); i++) {
            if (!clients[i]->ReceiveWhole(response.data(), mix[(round + i) % mix.size()].capacity))
                std::exit((std::fprintf(stderr, "daemon_bench: bad answer\n"), 1));
            figures.latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
            figures.requests++;
        }
    }
}

void Measure(const char *server, int clientCount, double seconds)
{
    const int threads = std::min(clientCount, 4);
    std::vector<std::vector<std::unique_ptr<bench::RawClient>>> groups(threads);
    auto hello = cmwire::Request(cmwire::ThisThread(), CMMSGTYPE_IDINFO);
    std::vector<unsigned char> response(CMMSG_SIZE(sizeof(CMIDINFO)));
    for (int c = 0; c < clientCount; c++) {
        auto client = std::make_unique<bench::RawClient>();
        if (!client->Exchange(hello, response.data(), response.size()))
            std::exit((std::fprintf(stderr, "daemon_bench: no identification answer\n"), 1));
        groups[c % threads].push_back(std::move(client));
    }
    std::vector<Figures> figures(threads);
    auto start = Clock::now();
    auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> running;
    for (int t = 0; t < threads; t++)
        running.emplace_back([&, t] { Drive(groups[t], until, figures[t]); });
    for (auto &t : running)
        t.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    Figures all;
    for (auto &f : figures) {
        all.requests += f.requests;
        all.latencies.insert(all.latencies.end(), f.latencies.begin(), f.latencies.end());
    }
    std::sort(all.latencies.begin(), all.latencies.end());
    auto at = [&](double q) { return all.latencies[static_cast<size_t>(q * static_cast<double>(all.latencies.size() - 1))]; };
    std::printf("Daemon/%s/clients:%d\t%.0f\t%.2f\t%.2f\n", server, clientCount,
                static_cast<double>(all.requests) / elapsed, at(0.50), at(0.99));
    std::fflush(stdout);
}

/* A primary member over the raw protocol: its own connection and event pipe. */
struct Member {
    bench::RawClient client;
    int pipe = -1;
    ~Member() { close(pipe); }
};

/* The library's pattern, which the daemon checks: this process, the requesting thread, a handle number. */
std::string FreshPipePath()
{
    static unsigned next = 1;
    return cmwire::EventPipePath(static_cast<int>(getpid()), static_cast<int32_t>(static_cast<ULONG>(pthread_self())),
                                 next++);
}

/* Sends the join of a member asking for any free number, and reads the answer. */
void Join(bench::RawClient &client, const std::string &group, const std::string &path)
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

/* Waits, at most ten seconds, until every pipe has brought one event. */
bool EachReadsOne(std::vector<std::unique_ptr<Member>> &members)
{
    std::vector<pollfd> waiting;
    for (auto &m : members)
        waiting.push_back({m->pipe, POLLIN, 0});
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!waiting.empty() && Clock::now() < deadline) {
        if (poll(waiting.data(), waiting.size(), 100) < 0)
            return false;
        for (size_t i = waiting.size(); i-- > 0;) {
            GROUPEVENT event;
            if ((waiting[i].revents & POLLIN) && read(waiting[i].fd, &event, sizeof(event)) == sizeof(event))
                waiting.erase(waiting.begin() + static_cast<long>(i));
        }
    }
    return waiting.empty();
}

/* From the last join's request to the last of the group's members reading its event. */
void FanOut(int memberCount, int trials)
{
    std::vector<double> times;
    for (int trial = 0; trial < trials; trial++) {
        std::string group = "fan" + std::to_string(memberCount) + "-" + std::to_string(trial);
        std::vector<std::unique_ptr<Member>> members;
        for (int m = 0; m < memberCount; m++) {
            auto member = std::make_unique<Member>();
            std::string path = FreshPipePath();
            member->pipe = OpenPipe(path);
            for (auto &earlier : members)
                Drain(earlier->pipe);
            auto start = Clock::now();
            Join(member->client, group, path);
            members.push_back(std::move(member));
            if (m + 1 < memberCount)
                continue;
            if (!EachReadsOne(members))
                std::exit((std::fprintf(stderr, "daemon_bench: a member got no event\n"), 1));
            times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
    }
    std::sort(times.begin(), times.end());
    std::printf("Fanout/members:%d\t%.1f\t%.1f\t%.1f\n", memberCount, times[times.size() / 2], times.front(),
                times.back());
    std::fflush(stdout);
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

/* Bounded: the daemon must listen within five seconds. */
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
        daemons[s] = StartDaemon(daemonPath, sinks[s], sockets[s]);
        if (!WaitForSocketAt(sockets[s]))
            std::exit((std::fprintf(stderr, "daemon_bench: cmdaemon does not listen\n"), 1));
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
        daemon_ = StartDaemon(daemonPath, Stderr::Null, socket_.c_str(), config);
        if (!WaitForSocketAt(socket_.c_str()))
            std::exit((std::fprintf(stderr, "daemon_bench: cmdaemon does not listen\n"), 1));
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
void GroupScale(const char *daemonPath, const std::vector<int> &groupCounts, int repetitions, int pairs)
{
    /*
     * Every process on one CPU (the last this one may use; the daemons and
     * the writer inherit it), as the library's per-call runs are: an exchange
     * is then two switches, never a CPU woken from sleep, whose tens of
     * microseconds would vary more than a member's write costs.
     */
    cpu_set_t before, one;
    sched_getaffinity(0, sizeof(before), &before);
    CPU_ZERO(&one);
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0; cpu--) {
        if (CPU_ISSET(cpu, &before)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    sched_setaffinity(0, sizeof(one), &one);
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
    sched_setaffinity(0, sizeof(before), &before);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: daemon_bench CMDAEMON SECONDS CLIENTS...\n");
        return 2;
    }
    /* A thousand clients need a thousand descriptors here and in the server. */
    rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    double seconds = std::atof(argv[2]);
    for (const char *server : {"cmdaemon", "echo"}) {
        pid_t pid = std::strcmp(server, "echo") == 0 ? StartEcho() : StartDaemon(argv[1]).pid;
        if (!WaitForSocket()) {
            std::fprintf(stderr, "daemon_bench: %s does not listen\n", server);
            Stop(pid);
            return 1;
        }
        for (int i = 3; i < argc; i++)
            Measure(server, std::atoi(argv[i]), seconds);
        if (std::strcmp(server, "cmdaemon") == 0)
            for (int members : {8, 16, 32, 64})
                FanOut(members, 5);
        Stop(pid);
    }
    /* Memory is measured on a fresh daemon, whose heap has not yet grown under the load above. */
    DaemonProcess daemon = StartListeningDaemon(argv[1]);
    DaemonMemory(daemon.pid);
    Stop(daemon);
    /* Long runs repeat more; a smoke run (a fraction of a second) does each step twice, briefly. */
    LogCost(argv[1], seconds >= 1 ? 40 : 2, seconds >= 1 ? static_cast<int>(seconds * 250) : 100);
    Fairness(argv[1], seconds >= 1 ? 6 : 2, std::max(0.05, seconds / 4));
    /* A smoke run holds no more than a thousand groups, so that it sets up in a moment. */
    if (seconds >= 1)
        GroupScale(argv[1], {1, 1000, 16000, 100000}, 21, static_cast<int>(seconds * 50));
    else
        GroupScale(argv[1], {1, 1000}, 2, 5);
    return 0;
}
