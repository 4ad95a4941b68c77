#include "server.h"

#include <errno.h>
#include <inttypes.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <map>
#include <span>
#include <vector>

#include <asio.hpp>

#include "admin.h"
#include "groups.h"
#include "log.h"
#include "node_states.h"
#include "requests.h"
#ifdef CMDAEMON_HAVE_COROSYNC
#include "corosync_backend.h"
#endif

namespace cmd {

namespace {

using asio::local::stream_protocol;

/* One read can take the largest request whole. */
constexpr size_t kReadBufferSize = CMMSG_MAX_SIZE + 1;

/* Beyond this many clients a new connection is closed at once, to keep descriptors for pipes. */
constexpr size_t kMaxClients = 1000;

/* How long to wait before accepting again after running out of descriptors. */
constexpr std::chrono::milliseconds kAcceptRetry{100};

PeerCredentials PeerOf(stream_protocol::socket &socket)
{
    struct ucred cred = {};
    socklen_t length = sizeof(cred);
    if (getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0)
        return {-1, static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
    return {cred.pid, cred.uid, cred.gid};
}

/*
 * A socket file left by a daemon that died is removed; one that answers
 * belongs to a running daemon and is left alone.
 */
std::string ClaimSocketPath(const std::string &path)
{
    if (path.size() >= sizeof(sockaddr_un::sun_path))
        return path + ": longer than a local socket path can be";
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? std::string() : path + ": " + strerror(errno);
    if (!S_ISSOCK(st.st_mode))
        return path + ": exists and is not a socket";
    asio::io_context probe;
    stream_protocol::socket socket(probe);
    asio::error_code error;
    socket.connect(stream_protocol::endpoint(path), error);
    if (!error)
        return path + ": another daemon is serving on it";
    if (unlink(path.c_str()) != 0)
        return path + ": stale socket cannot be removed: " + strerror(errno);
    return {};
}

/* Binds and listens; the file gets `mode` from its creation on, never a wider one. */
std::string Listen(stream_protocol::acceptor &acceptor, const std::string &path, mode_t mode)
{
    if (std::string why = ClaimSocketPath(path); !why.empty())
        return why;
    asio::error_code error;
    acceptor.open(stream_protocol(), error);
    if (!error) {
        mode_t old = umask(static_cast<mode_t>(~mode & 0777));
        acceptor.bind(stream_protocol::endpoint(path), error);
        umask(old);
    }
    if (!error && chmod(path.c_str(), mode) != 0)
        error = asio::error_code(errno, asio::system_category());
    if (!error)
        acceptor.listen(asio::socket_base::max_listen_connections, error);
    return error ? path + ": " + error.message() : std::string();
}

class Server;

/*
 * One client's connection. A request costs one wake-up, one read and one
 * write: the read takes every byte the socket holds into the server's read
 * buffer, every whole request in it is answered in order, and the answer is
 * written at once; only bytes of a request not yet whole, or not yet served
 * because an earlier one waits for its answer, are kept here.
 */
class ClientSession : public std::enable_shared_from_this<ClientSession> {
public:
    ClientSession(Server &server, stream_protocol::socket socket, ClientIdentity identity)
        : server_(server), socket_(std::move(socket)), identity_(identity)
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
    void Write(std::vector<UCHAR> bytes, bool closeAfter);
    void StartDeferred();
    void Continue();
    void Gone(const std::string &why);

    Server &server_;
    stream_protocol::socket socket_;
    ClientIdentity identity_;
    std::vector<UCHAR> pending_; /* bytes of requests not answered yet */
    std::vector<UCHAR> unsent_;  /* an answer the socket did not take at once */
    std::function<void(std::function<void(Reply)>)> deferred_; /* an answer to be started */
    bool answering_ = false; /* an answer is deferred or being written: the next request waits */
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
          admin_(nodes_, groups_, [this] { return clients_.size(); }, [this] { return Health(); })
    {
    }

    int Run();
    bool StartBackend();

    /* The session's client is gone: its memberships end and its groups are reconfigured. */
    void Forget(ClientId id, const PeerCredentials &peer, const std::string &why)
    {
        LogLine("client %" PRIu64 " (pid %d) gone: %s", id, static_cast<int>(peer.pid),
                why.c_str());
        if (replicator_ != nullptr)
            replicator_->ClientGone(id);
        else
            groups_.EndAllOf(id);
        clients_.erase(id);
    }
    void ForgetAdmin(uint64_t id) { admins_.erase(id); }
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
    void AcceptAdmin();
    void RetryAccept(asio::steady_timer &timer, void (Server::*accept)());
    void Stop(int signal);

    asio::io_context io_;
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
    std::map<ClientId, std::weak_ptr<ClientSession>> clients_;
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
        return Gone(EndOf(error, pending_.empty() ? "disconnected"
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
    pending_.insert(pending_.end(), input.begin(), input.end());
    Resume();
}

/* Goes on with the requests kept while an answer was deferred or being written. */
void ClientSession::Resume()
{
    size_t used = AnswerWhole(pending_);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
    Continue();
}

/*
 * Answers the whole requests at the front of `input`, in order, until one
 * must wait for its answer; returns the bytes of those it took.
 */
size_t ClientSession::AnswerWhole(std::span<const UCHAR> input)
{
    size_t used = 0;
    /* type and size first: the size frames the rest; nothing else does. */
    while (!answering_ && !gone_ && input.size() - used >= offsetof(CMMSG, seqNo)) {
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
        Deliver(server_.handler().Handle(identity_, rest.first(size)));
    }
    return used;
}

void ClientSession::Deliver(Reply reply)
{
    if (reply.deferred) {
        /* Started once the requests after this one are kept: its answer may come at once. */
        answering_ = true;
        deferred_ = std::move(reply.deferred);
        return;
    }
    if (!reply.bytes.empty())
        return Write(std::move(reply.bytes), reply.closeAfter);
    if (reply.closeAfter)
        Gone("said goodbye");
}

/* One write, tried at once; the reactor finishes it only when the socket would block. */
void ClientSession::Write(std::vector<UCHAR> bytes, bool closeAfter)
{
    asio::error_code error;
    size_t sent = socket_.send(asio::buffer(bytes), 0, error);
    if (error && error != asio::error::would_block && error != asio::error::interrupted)
        return Gone(EndOf(error, "disconnected"));
    if (error)
        sent = 0;
    if (sent == bytes.size()) {
        if (closeAfter)
            Gone("said goodbye");
        return;
    }
    answering_ = true;
    unsent_ = std::move(bytes);
    asio::async_write(socket_, asio::buffer(unsent_) + sent,
                      [self = shared_from_this(), closeAfter](const asio::error_code &failure,
                                                              size_t) {
                          if (failure)
                              return self->Gone(EndOf(failure, "disconnected"));
                          if (closeAfter)
                              return self->Gone("said goodbye");
                          self->unsent_.clear();
                          self->answering_ = false;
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
        self->answering_ = false;
        self->Deliver(std::move(answer));
        self->Resume();
    });
}

/* After the requests at hand: start a deferred answer, wait for one, or wait for more bytes. */
void ClientSession::Continue()
{
    if (gone_)
        return;
    if (deferred_)
        return StartDeferred();
    if (!answering_)
        AwaitRequest();
}

void ClientSession::Gone(const std::string &why)
{
    if (gone_)
        return;
    gone_ = true;
    asio::error_code ignored;
    socket_.close(ignored);
    server_.Forget(identity_.id, identity_.peer, why);
}

void ClientSession::Close()
{
    asio::error_code ignored;
    socket_.close(ignored);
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

void Server::RetryAccept(asio::steady_timer &timer, void (Server::*accept)())
{
    timer.expires_after(kAcceptRetry);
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
        if (error) {
            /* strerror rather than the category's message: nothing more than needed while
             * descriptors have run out. */
            LogLine("accepting a client failed: %s", strerror(error.value()));
            return RetryAccept(clientAcceptRetry_, &Server::AcceptClient);
        }
        ClientIdentity identity{nextClientId_++, PeerOf(socket)};
        if (clients_.size() >= kMaxClients) {
            LogLine("client %" PRIu64 " (pid %d) refused: %zu clients are connected", identity.id,
                    static_cast<int>(identity.peer.pid), clients_.size());
        } else {
            auto session = std::make_shared<ClientSession>(*this, std::move(socket), identity);
            clients_.emplace(identity.id, session);
            LogLine("client %" PRIu64 " connected (pid %d, uid %d)", identity.id,
                    static_cast<int>(identity.peer.pid), static_cast<int>(identity.peer.uid));
            session->Start();
        }
        AcceptClient();
    });
}

void Server::AcceptAdmin()
{
    adminAcceptor_.async_accept([this](const asio::error_code &error,
                                       stream_protocol::socket socket) {
        if (stopping_)
            return;
        if (error) {
            LogLine("accepting an admin connection failed: %s", strerror(error.value()));
            return RetryAccept(adminAcceptRetry_, &Server::AcceptAdmin);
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
    groups_.Clear();
    LogLine("%zu membership%s ended, their event pipes closed", memberships,
            memberships == 1 ? "" : "s");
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
    if (std::string why = Listen(clientAcceptor_, options_.socketPath, 0777); !why.empty()) {
        LogLine("cannot serve: %s", why.c_str());
        return 1;
    }
    if (std::string why = Listen(adminAcceptor_, options_.adminSocketPath, 0600); !why.empty()) {
        LogLine("cannot serve: %s", why.c_str());
        unlink(options_.socketPath.c_str());
        return 1;
    }
    signals_.async_wait([this](const asio::error_code &error, int signal) {
        if (!error)
            Stop(signal);
    });
    AcceptClient();
    AcceptAdmin();
    const ClusterNode &local = model_.nodes[model_.localNode];
    LogLine("serving cluster \"%s\" (%zu node%s, local node %u \"%s\", at most %u members a "
            "group, events valid %s) on %s, admin on %s",
            model_.clusterName.c_str(), model_.nodes.size(), model_.nodes.size() == 1 ? "" : "s",
            model_.localNode, local.name.c_str(), model_.maxMembers,
            model_.eventDelay.count() == 0
                ? "at once"
                : (std::to_string(model_.eventDelay.count()) + " ms after they are written")
                      .c_str(),
            options_.socketPath.c_str(), options_.adminSocketPath.c_str());
    io_.run();
    unlink(options_.socketPath.c_str());
    unlink(options_.adminSocketPath.c_str());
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
