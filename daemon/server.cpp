#include "server.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <vector>

#include <asio.hpp>

#include "admin.h"
#include "client_policy.h"
#include "groups.h"
#include "listen_socket.h"
#include "log.h"
#include "node_states.h"
#include "pipe_watch.h"
#include "requests.h"
#include "status.h"
#ifdef CMDAEMON_HAVE_COROSYNC
#include "corosync_backend.h"
#endif

namespace cmd {

namespace {

using asio::local::stream_protocol;

/* One read can take the largest request whole. */
constexpr size_t kReadBufferSize = CMMSG_MAX_SIZE + 1;

/*
 * Requests of one client answered in one turn before the loop serves the
 * others: a client that floods the socket delays another's answer by one
 * such turn at most.
 */
constexpr size_t kRequestsPerTurn = 16;

/*
 * Out of descriptors, accepting pauses: first for the shortest wait, each
 * further failure doubling it up to the longest, so that neither the loop
 * nor the log spins while the backlog waits.
 */
constexpr std::chrono::milliseconds kAcceptPauseFirst{10};
constexpr std::chrono::milliseconds kAcceptPauseLongest{1000};

/* How long a stop waits for members with a full pipe to read their ABORT. */
constexpr std::chrono::milliseconds kStopWaitForHeldEvents{1000};

/* After an accept that failed for another reason. */
constexpr std::chrono::milliseconds kAcceptRetry{100};

bool OutOfDescriptors(const asio::error_code &error)
{
    int code = error.value();
    return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

bool ConnectionWaiting(stream_protocol::acceptor &acceptor)
{
    struct pollfd listener = {acceptor.native_handle(), POLLIN, 0};
    return poll(&listener, 1, 0) == 1;
}

/* The descriptors this process holds now, counted once at start. */
size_t CountOpenDescriptors()
{
    DIR *fds = opendir("/proc/self/fd");
    if (fds == nullptr)
        return 0;
    size_t count = 0;
    while (dirent *entry = readdir(fds))
        count += entry->d_name[0] != '.' ? 1 : 0;
    closedir(fds);
    return count - 1; /* the directory's own */
}

size_t DescriptorLimit()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return SIZE_MAX;
    return static_cast<size_t>(limit.rlim_cur);
}

PeerCredentials PeerOf(stream_protocol::socket &socket)
{
    struct ucred cred = {};
    socklen_t length = sizeof(cred);
    if (getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0)
        return {-1, static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
    return {cred.pid, cred.uid, cred.gid};
}

class Server;

/*
 * One client's connection. A request costs one wake-up, one read and one
 * write: the read takes every byte the socket holds into the server's read
 * buffer, the whole requests in it are answered in order, up to a turn's
 * worth, and their answers are written together; only bytes of a request
 * not yet whole, or not yet served because an earlier one waits for its
 * answer or the turn is over, are kept here.
 */
class ClientSession : public std::enable_shared_from_this<ClientSession> {
public:
    ClientSession(Server &server, stream_protocol::socket socket, ClientIdentity identity)
        : server_(server), socket_(std::move(socket)), identity_(identity),
          deadline_(socket_.get_executor())
    {
    }
    void Start();
    void Close();

private:
    void AwaitRequest();
    void ReadAvailable();
    void Take(std::span<const UCHAR> input);
    void Resume();
    size_t AnswerWhole(std::span<const UCHAR> input);
    void Deliver(Reply reply);
    void Flush();
    void StartDeferred();
    void Continue();
    void YieldTurn();
    void ArmDeadline();
    void DeadlinePassed();
    bool Busy() const { return gone_ || writing_ || waitingForAnswer_ || closing_; }
    size_t Unanswered() const { return pending_.size() - answeredUpTo_; }
    void Gone(const std::string &why);

    Server &server_;
    stream_protocol::socket socket_;
    ClientIdentity identity_;
    std::vector<UCHAR> pending_; /* bytes of requests not answered yet, from answeredUpTo_ on */
    size_t answeredUpTo_ = 0;
    std::vector<UCHAR> outgoing_; /* answers of this turn, written together */
    std::vector<UCHAR> unsent_;   /* answers the socket did not take at once */
    std::function<void(std::function<void(Reply)>)> deferred_; /* an answer to be started */
    /* Closes a connection that sent part of a request and then nothing (or a refused one). */
    asio::steady_timer deadline_;
    bool deadlineArmed_ = false;
    bool writing_ = false;          /* the next request waits until the answers are out */
    bool waitingForAnswer_ = false; /* a deferred answer is due first */
    bool yielding_ = false;         /* the turn is over; the rest comes after the others */
    bool closing_ = false;          /* the client said goodbye, or was refused */
    bool gone_ = false;
};

class AdminSession : public std::enable_shared_from_this<AdminSession> {
public:
    AdminSession(Server &server, stream_protocol::socket socket, uint64_t id)
        : server_(server), socket_(std::move(socket)), id_(id), input_(kMaxAdminLine)
    {
    }
    void Start() { ReadLine(); }
    void Close();
    void Answer(std::string line, bool thenClose);

private:
    void ReadLine();

    Server &server_;
    stream_protocol::socket socket_;
    uint64_t id_;
    asio::streambuf input_;
    std::string output_;
};

class Server {
public:
    Server(const ClusterModel &model, const ServerOptions &options)
        : model_(model), options_(options), nodes_(model),
          groups_(model.maxMembers, model.localNode, model.eventDelay),
          handler_(model_, nodes_, groups_),
          admin_(nodes_, groups_, [this] { return clients_.size(); }, [this] { return Health(); }),
          policy_(model.service, options.backend, geteuid())
    {
        groups_.SetDrainWatcher(&pipeWatcher_);
        handler_.SetGroupNamePolicy(&policy_);
        handler_.SetMembershipGate([this](const ClientIdentity &client, bool primary) {
            if (client.peer.uid == 0)
                return std::optional<std::string>();
            return policy_.RefuseMembership(client.peer.uid, UsageOf(client.peer.uid), primary);
        });
    }
    ~Server()
    {
        if (spare_ >= 0)
            close(spare_);
    }

    int Run();
    bool StartBackend();

    /* The session's client is gone: its memberships end and its groups are reconfigured. */
    void Forget(const ClientIdentity &client, const std::string &why)
    {
        if (client.permitted)
            LogDebug("client %" PRIu64 " (pid %d) gone: %s", client.id,
                     static_cast<int>(client.peer.pid), why.c_str());
        if (replicator_ != nullptr)
            replicator_->ClientGone(client.id);
        else
            groups_.EndAllOf(client.id);
        clients_.erase(client.id);
        if (auto user = clientsOfUser_.find(client.peer.uid); user != clientsOfUser_.end()) {
            user->second.erase(client.id);
            if (user->second.empty())
                clientsOfUser_.erase(user);
        }
        KeepSpare();
    }
    void ForgetAdmin(uint64_t id)
    {
        admins_.erase(id);
        KeepSpare();
    }
    const ClientLimits &limits() const { return policy_.limits(); }
    std::string Health() const
    {
#ifdef CMDAEMON_HAVE_COROSYNC
        if (corosync_)
            return corosync_->Health();
#endif
        return "backend=model";
    }
    RequestHandler &handler() { return handler_; }
    /* Shared by every client: the loop has one thread, and a session keeps only what it must. */
    std::span<UCHAR> readBuffer() { return readBuffer_; }
    AdminCommands &admin() { return admin_; }

private:
    void AcceptClient();
    void TakeClient(stream_protocol::socket socket);
    void PauseAccepting(const asio::error_code &error);
    void AcceptingAgain();
    void AcceptAdmin();
    void RetryAccept(asio::steady_timer &timer, void (Server::*accept)(),
                     std::chrono::milliseconds after);
    void KeepSpare();
    std::string TakeSockets();
    void RemoveSocketFiles();
    Usage UsageOf(uid_t uid) const;
    void Stop(int signal);
    /* The rest of a stop, once the held events are out or the wait is over. */
    void AwaitHeldEvents(size_t memberships, std::chrono::steady_clock::time_point deadline);

    asio::io_context io_;
    /* Before the group table: it must outlive the table's pipes. */
    PipeWatcher pipeWatcher_{io_};
    ClusterModel model_;
    ServerOptions options_;
    NodeStates nodes_;
    GroupTable groups_;
    RequestHandler handler_;
    AdminCommands admin_;
    stream_protocol::acceptor clientAcceptor_{io_};
    stream_protocol::acceptor adminAcceptor_{io_};
    asio::signal_set signals_{io_, SIGINT, SIGTERM};
    asio::steady_timer clientAcceptRetry_{io_};
    asio::steady_timer adminAcceptRetry_{io_};
    asio::steady_timer stopWait_{io_};
    std::map<ClientId, std::weak_ptr<ClientSession>> clients_;
    std::map<uid_t, std::set<ClientId>> clientsOfUser_;
    ClientPolicy policy_;
    /*
     * Held for the admin socket: out of descriptors, it is closed so that an
     * operator's connection can still be taken, and opened again once a
     * descriptor is free.
     */
    int spare_ = -1;
    bool ownSocketFiles_ = false;
    size_t descriptorLimit_ = SIZE_MAX;
    size_t baseDescriptors_ = 0; /* held before the first client: sockets, backend, spare */
    struct {
        size_t failures = 0;
        std::chrono::milliseconds next = kAcceptPauseFirst;
        std::chrono::steady_clock::time_point since;
    } acceptPause_;
    std::vector<UCHAR> readBuffer_ = std::vector<UCHAR>(kReadBufferSize);
    std::map<uint64_t, std::weak_ptr<AdminSession>> admins_;
#ifdef CMDAEMON_HAVE_COROSYNC
    std::unique_ptr<CorosyncBackend> corosync_;
#endif
    GroupReplicator *replicator_ = nullptr;
    ClientId nextClientId_ = 1;
    uint64_t nextAdminId_ = 1;
    bool stopping_ = false;
};

/* Why a read or write on a client's connection ended it. */
std::string EndOf(const asio::error_code &error, const char *atEof)
{
    if (error == asio::error::eof)
        return atEof;
    if (error == asio::error::operation_aborted)
        return "the daemon stops";
    return error.message();
}

void ClientSession::Start()
{
    /* Reads and writes are tried at once and must not block the loop; the reactor waits. */
    asio::error_code error;
    socket_.non_blocking(true, error);
    if (error)
        return Gone(error.message());
    AwaitRequest();
}

/*
 * Waiting for readability rather than starting a read: a read started now
 * would be tried at once and find nothing, as the client is still reading
 * the answer just written.
 */
void ClientSession::AwaitRequest()
{
    ArmDeadline();
    socket_.async_wait(stream_protocol::socket::wait_read,
                       [self = shared_from_this()](const asio::error_code &error) {
                           if (error)
                               return self->Gone(EndOf(error, "disconnected"));
                           self->ReadAvailable();
                       });
}

void ClientSession::ReadAvailable()
{
    std::span<UCHAR> buffer = server_.readBuffer();
    asio::error_code error;
    size_t got = socket_.receive(asio::buffer(buffer.data(), buffer.size()), 0, error);
    if (error == asio::error::would_block || error == asio::error::interrupted)
        return AwaitRequest();
    if (error)
        return Gone(EndOf(error, Unanswered() == 0 ? "disconnected"
                                                   : "disconnected in the middle of a request"));
    Take(buffer.first(got));
}

/* Answers from the read buffer itself when nothing is kept from before, which is the rule. */
void ClientSession::Take(std::span<const UCHAR> input)
{
    if (pending_.empty()) {
        size_t used = AnswerWhole(input);
        pending_.assign(input.begin() + static_cast<std::ptrdiff_t>(used), input.end());
        return Continue();
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(answeredUpTo_));
    pending_.insert(pending_.end(), input.begin(), input.end());
    answeredUpTo_ = AnswerWhole(pending_);
    Continue();
}

/* Goes on with the requests kept while answers were due or written, or the turn was over. */
void ClientSession::Resume()
{
    answeredUpTo_ += AnswerWhole(std::span<const UCHAR>(pending_).subspan(answeredUpTo_));
    Continue();
}

/*
 * Answers the whole requests at the front of `input`, in order, until one
 * must wait for its answer or the turn is over; returns the bytes of those
 * it took.
 */
size_t ClientSession::AnswerWhole(std::span<const UCHAR> input)
{
    size_t used = 0;
    size_t served = 0;
    /* type and size first: the size frames the rest; nothing else does. */
    while (!Busy() && input.size() - used >= offsetof(CMMSG, seqNo)) {
        if (served == kRequestsPerTurn) {
            yielding_ = true;
            break;
        }
        std::span<const UCHAR> rest = input.subspan(used);
        USHORT size;
        memcpy(&size, rest.data() + offsetof(CMMSG, size), sizeof(size));
        if (size < CMMSG_HDR_SIZE) {
            LogLine("client %" PRIu64 " (pid %d) sent a message of %u bytes, shorter than a "
                    "header; closing its connection",
                    identity_.id, static_cast<int>(identity_.peer.pid), size);
            Gone("unframed message");
            break;
        }
        if (rest.size() < size)
            break;
        used += size;
        served++;
        Deliver(server_.handler().Handle(identity_, rest.first(size)));
    }
    return used;
}

void ClientSession::Deliver(Reply reply)
{
    if (reply.deferred) {
        /* Started once the requests after this one are kept: its answer may come at once. */
        waitingForAnswer_ = true;
        deferred_ = std::move(reply.deferred);
        return;
    }
    outgoing_.insert(outgoing_.end(), reply.bytes.begin(), reply.bytes.end());
    closing_ = closing_ || reply.closeAfter;
}

/*
 * One write for the answers of a turn, tried at once; the reactor finishes
 * it only when the socket would block. A closing connection goes once its
 * last answer is out.
 */
void ClientSession::Flush()
{
    if (gone_ || writing_)
        return;
    if (outgoing_.empty()) {
        if (closing_)
            Gone("said goodbye");
        return;
    }
    asio::error_code error;
    size_t sent = socket_.send(asio::buffer(outgoing_), 0, error);
    if (error && error != asio::error::would_block && error != asio::error::interrupted)
        return Gone(EndOf(error, "disconnected"));
    if (error)
        sent = 0;
    if (sent == outgoing_.size()) {
        outgoing_.clear();
        if (closing_)
            Gone("said goodbye");
        return;
    }
    writing_ = true;
    unsent_.assign(outgoing_.begin() + static_cast<std::ptrdiff_t>(sent), outgoing_.end());
    outgoing_.clear();
    asio::async_write(socket_, asio::buffer(unsent_),
                      [self = shared_from_this()](const asio::error_code &failure, size_t) {
                          if (failure)
                              return self->Gone(EndOf(failure, "disconnected"));
                          self->unsent_.clear();
                          self->writing_ = false;
                          self->Resume();
                      });
}

void ClientSession::StartDeferred()
{
    auto later = std::move(deferred_);
    deferred_ = nullptr;
    later([self = shared_from_this()](Reply answer) {
        if (self->gone_)
            return;
        self->waitingForAnswer_ = false;
        self->Deliver(std::move(answer));
        /* A write under way resumes by itself when it is done. */
        if (!self->writing_)
            self->Resume();
    });
}

/*
 * After the requests at hand: write their answers, then start a deferred
 * answer, wait for one or for a write, give the turn to the others, or
 * wait for more bytes.
 */
void ClientSession::Continue()
{
    if (answeredUpTo_ == pending_.size()) {
        pending_.clear();
        answeredUpTo_ = 0;
    }
    Flush();
    if (gone_ || writing_)
        return;
    if (deferred_)
        return StartDeferred();
    if (waitingForAnswer_ || closing_)
        return;
    if (yielding_)
        return YieldTurn();
    AwaitRequest();
}

/* Posted behind the handlers ready now, so every other client is served first. */
void ClientSession::YieldTurn()
{
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
        self->yielding_ = false;
        if (!self->gone_)
            self->Resume();
    });
}

/*
 * A connection that holds part of a request gets the time-out to send the
 * rest; one that is refused gets it to read its answer, whatever it sends.
 * A client that is idle between whole requests is left alone.
 */
void ClientSession::ArmDeadline()
{
    if (Unanswered() == 0 && identity_.permitted) {
        if (deadlineArmed_)
            deadline_.cancel();
        deadlineArmed_ = false;
        return;
    }
    deadlineArmed_ = true;
    deadline_.expires_after(server_.limits().requestTimeout);
    deadline_.async_wait([self = shared_from_this()](const asio::error_code &error) {
        /* A wait replaced by a later one has been cancelled, or was already due: both are old. */
        if (error || self->gone_ || !self->deadlineArmed_ ||
            std::chrono::steady_clock::now() < self->deadline_.expiry())
            return;
        self->DeadlinePassed();
    });
}

void ClientSession::DeadlinePassed()
{
    long long ms = static_cast<long long>(server_.limits().requestTimeout.count());
    if (identity_.permitted)
        RateLimitedLog(LogLevel::Warning, "incomplete requests timed out",
                       "client %" PRIu64 " (pid %d, uid %d) sent %zu bytes of a request and "
                       "nothing more for %lld ms; closing its connection",
                       identity_.id, static_cast<int>(identity_.peer.pid),
                       static_cast<int>(identity_.peer.uid), Unanswered(), ms);
    else
        RateLimitedLog(LogLevel::Warning, "refused clients timed out",
                       "refused client %" PRIu64 " (pid %d, uid %d) sent no whole request for "
                       "%lld ms; closing its connection",
                       identity_.id, static_cast<int>(identity_.peer.pid),
                       static_cast<int>(identity_.peer.uid), ms);
    Gone("request timed out");
}

void ClientSession::Gone(const std::string &why)
{
    if (gone_)
        return;
    gone_ = true;
    asio::error_code ignored;
    socket_.close(ignored);
    deadline_.cancel();
    server_.Forget(identity_, why);
}

void ClientSession::Close()
{
    asio::error_code ignored;
    socket_.close(ignored);
    deadline_.cancel();
}

void AdminSession::ReadLine()
{
    asio::async_read_until(
        socket_, input_, '\n', [self = shared_from_this()](const asio::error_code &error, size_t n) {
            if (error == asio::error::not_found)
                return self->Answer("ERR line longer than " + std::to_string(kMaxAdminLine) +
                                        " bytes",
                                    true);
            if (error) {
                self->Close();
                return;
            }
            std::string line(asio::buffers_begin(self->input_.data()),
                             asio::buffers_begin(self->input_.data()) +
                                 static_cast<std::ptrdiff_t>(n - 1));
            self->input_.consume(n);
            self->Answer(self->server_.admin().Execute(line), false);
        });
}

void AdminSession::Answer(std::string line, bool thenClose)
{
    output_ = std::move(line) + "\n";
    asio::async_write(socket_, asio::buffer(output_),
                      [self = shared_from_this(), thenClose](const asio::error_code &error, size_t) {
                          if (error || thenClose)
                              return self->Close();
                          self->ReadLine();
                      });
}

void AdminSession::Close()
{
    asio::error_code ignored;
    socket_.close(ignored);
    server_.ForgetAdmin(id_);
}

void Server::RetryAccept(asio::steady_timer &timer, void (Server::*accept)(),
                         std::chrono::milliseconds after)
{
    timer.expires_after(after);
    timer.async_wait([this, accept](const asio::error_code &error) {
        if (!error && !stopping_)
            (this->*accept)();
    });
}

void Server::AcceptClient()
{
    clientAcceptor_.async_accept([this](const asio::error_code &error,
                                        stream_protocol::socket socket) {
        if (stopping_)
            return;
        if (error)
            return PauseAccepting(error);
        AcceptingAgain();
        TakeClient(std::move(socket));
        AcceptClient();
    });
}

/*
 * Out of descriptors the backlog is left to wait, with one line when the
 * pause starts and one when it ends, rather than a line and a retry for
 * every connection that cannot be taken.
 */
void Server::PauseAccepting(const asio::error_code &error)
{
    if (!OutOfDescriptors(error)) {
        /* strerror rather than the category's message: nothing more than needed. */
        RateLimitedLog(LogLevel::Warning, "failed accepts of clients",
                       "accepting a client failed: %s", strerror(error.value()));
        return RetryAccept(clientAcceptRetry_, &Server::AcceptClient, kAcceptRetry);
    }
    if (acceptPause_.failures++ == 0) {
        LogWarning("accepting clients paused: %s; trying again after %lld ms, then at doubling "
                "waits up to %lld ms",
                strerror(error.value()), static_cast<long long>(kAcceptPauseFirst.count()),
                static_cast<long long>(kAcceptPauseLongest.count()));
        acceptPause_.since = std::chrono::steady_clock::now();
        acceptPause_.next = kAcceptPauseFirst;
    }
    std::chrono::milliseconds wait = acceptPause_.next;
    acceptPause_.next = std::min(wait * 2, kAcceptPauseLongest);
    RetryAccept(clientAcceptRetry_, &Server::AcceptClient, wait);
}

void Server::AcceptingAgain()
{
    if (acceptPause_.failures == 0)
        return;
    auto paused = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - acceptPause_.since);
    LogLine("accepting clients again after %zu failed attempt%s over %lld ms",
            acceptPause_.failures, acceptPause_.failures == 1 ? "" : "s",
            static_cast<long long>(paused.count()));
    acceptPause_.failures = 0;
}

/* What `uid` holds, and the connection slots and descriptors left. */
Usage Server::UsageOf(uid_t uid) const
{
    Usage usage;
    usage.connections = clients_.size();
    if (auto user = clientsOfUser_.find(uid); user != clientsOfUser_.end()) {
        usage.userConnections = user->second.size();
        for (ClientId client : user->second) {
            usage.userMemberships += groups_.membershipCountOf(client);
            usage.userPipes += groups_.pipeCountOf(client);
        }
    }
    size_t open = baseDescriptors_ + clients_.size() + admins_.size() + groups_.pipeCount();
    usage.freeDescriptors = descriptorLimit_ > open ? descriptorLimit_ - open : 0;
    return usage;
}

void Server::TakeClient(stream_protocol::socket socket)
{
    ClientIdentity identity{nextClientId_++, PeerOf(socket), true};
    uid_t uid = identity.peer.uid;
    /* Root's connection is bounded by the total alone, and costs no walk of the groups. */
    Usage usage = uid == 0 ? Usage{clients_.size(), 0, 0, 0, SIZE_MAX} : UsageOf(uid);
    if (std::optional<std::string> why = policy_.RefuseConnection(uid, usage)) {
        RateLimitedLog(LogLevel::Warning, "connections refused by the limits",
                       "client %" PRIu64 " (pid %d, uid %d) refused: %s", identity.id,
                       static_cast<int>(identity.peer.pid), static_cast<int>(uid), why->c_str());
        return;
    }
    identity.permitted = policy_.MayConnect(identity.peer);
    if (identity.permitted) {
        LogDebug("client %" PRIu64 " connected (pid %d, uid %d)", identity.id,
                 static_cast<int>(identity.peer.pid), static_cast<int>(uid));
    } else {
        RateLimitedLog(LogLevel::Warning, "connections refused by [access]",
                       "client %" PRIu64 " (pid %d, uid %d, gid %d) refused: its user may not use "
                       "this daemon (%s may); its requests are answered with status %d, %s",
                       identity.id, static_cast<int>(identity.peer.pid), static_cast<int>(uid),
                       static_cast<int>(identity.peer.gid), policy_.AccessSummary().c_str(),
                       static_cast<int>(kStatusNotPermitted), StatusText(kStatusNotPermitted));
    }
    auto session = std::make_shared<ClientSession>(*this, std::move(socket), identity);
    clients_.emplace(identity.id, session);
    clientsOfUser_[uid].insert(identity.id);
    session->Start();
}

/* The spare descriptor back, once one is free. */
void Server::KeepSpare()
{
    if (spare_ < 0 && !stopping_)
        spare_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void Server::AcceptAdmin()
{
    adminAcceptor_.async_accept([this](const asio::error_code &error,
                                       stream_protocol::socket socket) {
        if (stopping_)
            return;
        if (error && OutOfDescriptors(error)) {
            /*
             * The kernel says so before it looks at the backlog: a connection
             * must be waiting before the spare is given up, or the next
             * client accepted would take its place.
             */
            if (!ConnectionWaiting(adminAcceptor_))
                return RetryAccept(adminAcceptRetry_, &Server::AcceptAdmin, kAcceptRetry);
            if (spare_ >= 0) {
                /* The operator's connection takes the spare's place, for as long as it lasts. */
                close(spare_);
                spare_ = -1;
                return AcceptAdmin();
            }
        }
        if (error) {
            RateLimitedLog(LogLevel::Warning, "failed accepts of admin connections",
                           "accepting an admin connection failed: %s", strerror(error.value()));
            return RetryAccept(adminAcceptRetry_, &Server::AcceptAdmin, kAcceptRetry);
        }
        PeerCredentials peer = PeerOf(socket);
        auto session = std::make_shared<AdminSession>(*this, std::move(socket), nextAdminId_++);
        /* The socket's mode keeps others out; root passes any mode, and is welcome. */
        if (peer.uid != geteuid() && peer.uid != 0) {
            LogLine("admin connection of pid %d refused: uid %d is neither the daemon's nor root",
                    static_cast<int>(peer.pid), static_cast<int>(peer.uid));
            session->Answer("ERR permission denied", true);
        } else {
            admins_.emplace(nextAdminId_ - 1, session);
            session->Start();
        }
        AcceptAdmin();
    });
}

void Server::Stop(int signal)
{
    LogLine("stopping on SIG%s", sigabbrev_np(signal));
    stopping_ = true;
    asio::error_code ignored;
    clientAcceptor_.close(ignored);
    adminAcceptor_.close(ignored);
    clientAcceptRetry_.cancel();
    adminAcceptRetry_.cancel();
#ifdef CMDAEMON_HAVE_COROSYNC
    if (corosync_)
        corosync_->Stop();
#endif
    size_t memberships = groups_.membershipCount();
    /*
     * ABORT first: a member that reads it knows the daemon stopped, rather
     * than crashed. The pipes stay open while an ABORT held for a full one
     * may still be read.
     */
    groups_.AbortAll([](ClientId) { return true; });
    if (groups_.heldEventCount() > 0)
        LogLine("waiting up to %lld ms for %zu event%s held for full pipes",
                static_cast<long long>(kStopWaitForHeldEvents.count()), groups_.heldEventCount(),
                groups_.heldEventCount() == 1 ? "" : "s");
    AwaitHeldEvents(memberships, std::chrono::steady_clock::now() + kStopWaitForHeldEvents);
}

void Server::AwaitHeldEvents(size_t memberships, std::chrono::steady_clock::time_point deadline)
{
    if (groups_.heldEventCount() > 0 && std::chrono::steady_clock::now() < deadline) {
        stopWait_.expires_after(std::chrono::milliseconds(10));
        stopWait_.async_wait([this, memberships, deadline](const asio::error_code &) {
            AwaitHeldEvents(memberships, deadline);
        });
        return;
    }
    size_t lost = groups_.heldEventCount();
    groups_.Clear();
    LogLine("%zu membership%s ended, their members told ABORT (%zu event%s not read in time) and "
            "their event pipes closed",
            memberships, memberships == 1 ? "" : "s", lost, lost == 1 ? "" : "s");
    /* Copies: closing a session makes it leave these maps. */
    auto clients = clients_;
    for (auto &[id, session] : clients)
        if (auto live = session.lock())
            live->Close();
    auto admins = admins_;
    for (auto &[id, session] : admins)
        if (auto live = session.lock())
            live->Close();
}

/* Made here at the two paths, or passed by systemd. */
std::string Server::TakeSockets()
{
    std::variant<ServerSockets, std::string> opened =
        OpenServerSockets(options_.socketPath, options_.adminSocketPath);
    if (const std::string *why = std::get_if<std::string>(&opened))
        return *why;
    ServerSockets sockets = std::get<ServerSockets>(opened);
    ownSocketFiles_ = !sockets.activated;
    asio::error_code error;
    clientAcceptor_.assign(stream_protocol(), sockets.client, error);
    if (error) {
        close(sockets.client);
        close(sockets.admin);
    } else {
        adminAcceptor_.assign(stream_protocol(), sockets.admin, error);
        if (error)
            close(sockets.admin);
    }
    if (error) {
        RemoveSocketFiles();
        return error.message();
    }
    return {};
}

/* systemd's socket files outlive the daemon: a host connecting meanwhile waits for the next. */
void Server::RemoveSocketFiles()
{
    if (!ownSocketFiles_)
        return;
    unlink(options_.socketPath.c_str());
    unlink(options_.adminSocketPath.c_str());
}

/* The simulated cluster needs nothing; the corosync backend must reach corosync. */
bool Server::StartBackend()
{
    if (options_.backend != Backend::Corosync)
        return true;
#ifdef CMDAEMON_HAVE_COROSYNC
    corosync_ = std::make_unique<CorosyncBackend>(io_, options_.corosync, model_.maxMembers,
                                                  nodes_, groups_);
    if (std::string why = corosync_->Start(); !why.empty()) {
        LogLine("cannot serve: %s", why.c_str());
        return false;
    }
    replicator_ = corosync_.get();
    handler_.SetReplicator(replicator_);
    return true;
#else
    LogLine("cannot serve: this cmdaemon is built without the corosync backend");
    return false;
#endif
}

int Server::Run()
{
    if (!StartBackend())
        return 1;
    if (std::string why = TakeSockets(); !why.empty()) {
        LogLine("cannot serve: %s", why.c_str());
        return 1;
    }
    spare_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    descriptorLimit_ = DescriptorLimit();
    baseDescriptors_ = CountOpenDescriptors();
    signals_.async_wait([this](const asio::error_code &error, int signal) {
        if (!error)
            Stop(signal);
    });
    AcceptClient();
    AcceptAdmin();
    const ClusterNode &local = model_.nodes[model_.localNode];
    const ClientLimits &limits = policy_.limits();
    LogLine("serving cluster \"%s\" (%zu node%s, local node %u \"%s\", at most %u members a "
            "group, events valid %s) on %s, admin on %s; clients: %s, at most %zu connections "
            "(%zu a user, %zu kept for root), %zu memberships and %zu event pipes a user, "
            "%lld ms for the rest of a request",
            model_.clusterName.c_str(), model_.nodes.size(), model_.nodes.size() == 1 ? "" : "s",
            model_.localNode, local.name.c_str(), model_.maxMembers,
            model_.eventDelay.count() == 0
                ? "at once"
                : (std::to_string(model_.eventDelay.count()) + " ms after they are written")
                      .c_str(),
            options_.socketPath.c_str(), options_.adminSocketPath.c_str(),
            policy_.AccessSummary().c_str(), limits.maxConnections, limits.connectionsPerUser,
            limits.rootReserve, limits.membershipsPerUser, limits.pipesPerUser,
            static_cast<long long>(limits.requestTimeout.count()));
    io_.run();
    RemoveSocketFiles();
    LogLine("stopped");
    return 0;
}

} // namespace

std::string DefaultAdminSocketPath(const std::string &socketPath)
{
    return socketPath + ".admin";
}

int Serve(const ClusterModel &model, const ServerOptions &options)
{
    Server server(model, options);
    return server.Run();
}

} // namespace cmd
