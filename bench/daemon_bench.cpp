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
 * Run it with a private /tmp: both servers listen on the library's socket path.
 */
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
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

/* cmdaemon's event-loop shape with canned answers. */
class EchoSession : public std::enable_shared_from_this<EchoSession> {
public:
    explicit EchoSession(asio::local::stream_protocol::socket socket) : socket_(std::move(socket)) {}
    void ReadHeader()
    {
        request_.assign(offsetof(CMMSG, seqNo), 0);
        asio::async_read(socket_, asio::buffer(request_), [self = shared_from_this()](auto error, size_t) {
            if (!error)
                self->ReadRest();
        });
    }

private:
    void ReadRest()
    {
        const CMMSG *header = reinterpret_cast<const CMMSG *>(request_.data());
        size_t have = request_.size();
        request_.resize(std::max<size_t>(header->size, have));
        asio::async_read(socket_, asio::buffer(request_.data() + have, request_.size() - have),
                         [self = shared_from_this()](auto error, size_t) {
                             if (!error)
                                 self->Answer();
                         });
    }

    void Answer()
    {
        USHORT type = reinterpret_cast<const CMMSG *>(request_.data())->type;
        size_t size = type == CMMSGTYPE_NODENAMES  ? CMMSG_SIZE(sizeof(CMNODENAMES))
                      : type == CMMSGTYPE_GROUPINFO ? CMMSG_SIZE(sizeof(GROUPINFO))
                      : type == CMMSGTYPE_IDINFO    ? CMMSG_SIZE(sizeof(CMIDINFO))
                      : type == CMMSGTYPE_NODEINFO  ? CMMSG_SIZE(sizeof(NODEINFO))
                                                    : CMMSG_SIZE(sizeof(NODESTATE));
        reply_.assign(size, 0);
        reinterpret_cast<CMMSG *>(reply_.data())->type = type;
        reinterpret_cast<CMMSG *>(reply_.data())->size = static_cast<USHORT>(size);
        asio::async_write(socket_, asio::buffer(reply_), [self = shared_from_this()](auto error, size_t) {
            if (!error)
                self->ReadHeader();
        });
    }

    asio::local::stream_protocol::socket socket_;
    std::vector<unsigned char> request_;
    std::vector<unsigned char> reply_;
};

void Accept(asio::local::stream_protocol::acceptor &acceptor)
{
    acceptor.async_accept([&acceptor](auto error, asio::local::stream_protocol::socket socket) {
        if (!error)
            std::make_shared<EchoSession>(std::move(socket))->ReadHeader();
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
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, bench::kSocketPath, sizeof(address.sun_path) - 1);
        bool up = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
        close(fd);
        if (up)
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
        Stop(pid);
    }
    return 0;
}
