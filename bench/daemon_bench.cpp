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
 * Run it with a private /tmp: both servers listen on the library's socket path.
 */
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
    return {{bench::Request(CMMSGTYPE_NODESTATE, CMMSG_HDR_SIZE), CMMSG_SIZE(sizeof(NODESTATE))},
            {bench::GroupInfoRequest("load"), CMMSG_SIZE(sizeof(GROUPINFO))},
            {bench::Request(CMMSGTYPE_NODENAMES, CMMSG_HDR_SIZE), CMMSG_SIZE(sizeof(CMNODENAMES))}};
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

pid_t StartDaemon(const char *path)
{
    unlink(bench::kSocketPath);
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        freopen("/dev/null", "w", stderr);
        execl(path, path, static_cast<char *>(nullptr));
        _exit(127);
    }
    return pid;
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
            if (!clients[i]->Receive(response.data(), mix[(round + i) % mix.size()].capacity))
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
    auto hello = bench::Request(CMMSGTYPE_IDINFO, CMMSG_HDR_SIZE);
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
    char path[96];
    std::snprintf(path, sizeof(path), "/tmp/cmGroupEvent%d_%d_%x", static_cast<int>(getpid()),
                  static_cast<int32_t>(static_cast<ULONG>(pthread_self())), next++);
    return path;
}

/* Sends the join of a member asking for any free number, and reads the answer. */
void Join(bench::RawClient &client, const std::string &group, const std::string &path)
{
    auto request = bench::JoinRequest(group, path);
    GROUPJOIN *join = reinterpret_cast<GROUPJOIN *>(reinterpret_cast<CMMSG *>(request.data())->data);
    join->memberNo = 0xFFFFFFFFu; /* any free member number */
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
    auto hello = bench::Request(CMMSGTYPE_IDINFO, CMMSG_HDR_SIZE);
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
        pid_t pid = std::strcmp(server, "echo") == 0 ? StartEcho() : StartDaemon(argv[1]);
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
    pid_t daemon = StartDaemon(argv[1]);
    if (!WaitForSocket()) {
        std::fprintf(stderr, "daemon_bench: cmdaemon does not listen\n");
        Stop(daemon);
        return 1;
    }
    DaemonMemory(daemon);
    Stop(daemon);
    return 0;
}
