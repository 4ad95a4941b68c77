#include "server.h"

#include <fcntl.h>
#include <inttypes.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <span>
#include <vector>

#include <asio.hpp>

#include "admin.h"
#include "admin_session.h"
#include "backend_registry.h"
#include "client_policy.h"
#include "client_session.h"
#include "cmproto.h"
#include "descriptors.h"
#include "groups.h"
#include "introspection.h"
#include "listen_socket.h"
#include "log.h"
#include "node_states.h"
#include "pipe_watch.h"
#include "requests.h"
#include "service_manager.h"

namespace cmd {

namespace {

using asio::local::stream_protocol;

/* The read behind a session's full inbox can take the largest request whole. */
constexpr size_t kReadBufferSize = CMMSG_MAX_SIZE + 1;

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

bool ConnectionWaiting(stream_protocol::acceptor &acceptor)
{
    struct pollfd listener = {acceptor.native_handle(), POLLIN, 0};
    return poll(&listener, 1, 0) == 1;
}

PeerCredentials PeerOf(stream_protocol::socket &socket)
{
    struct ucred cred = {};
    socklen_t length = sizeof(cred);
    if (getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0)
        return {-1, static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
    return {cred.pid, cred.uid, cred.gid};
}

class Server final : private ClientSessionHost {
public:
    Server(const ClusterModel &model, const ServerOptions &options)
        : model_(model), options_(options), nodes_(model),
          groups_(model.maxMembers, model.localNode, model.eventDelay),
          backend_(options.backend({io_, model_, nodes_, groups_})),
          handler_(model_, nodes_, groups_, *backend_),
          admin_({model_, nodes_, *backend_, groups_, handler_.counters(),
                  [this] { return clients_.size(); }}),
          policy_(model.service, model.backend->servesEveryLocalUser, geteuid())
    {
        groups_.SetDrainWatcher(&pipeWatcher_);
        /* A change is told to the subscribers as it is made; the line is made only for them. */
        nodes_.SetChangeWatcher([this](ULONG node, bool up) {
            if (feed_.HasSubscribers())
                feed_.Publish(NodeChangeLine(node, up));
        });
        groups_.SetChangeWatcher([this](const std::string &groupName) {
            if (feed_.HasSubscribers())
                feed_.Publish(GroupChangeLine(groupName));
        });
        backend_->SetHealthWatcher([this] {
            if (feed_.HasSubscribers())
                feed_.Publish(BackendChangeLine());
        });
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

private:
    void Forget(const ClientIdentity &client, const std::string &why) override;
    RequestHandler &handler() override { return handler_; }
    std::span<UCHAR> readBuffer() override { return readBuffer_; }
    std::chrono::milliseconds requestTimeout() const override
    {
        return policy_.limits().requestTimeout;
    }
    void ForgetAdmin(uint64_t id);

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
    void AwaitHangup();
    void Reload();
    size_t ReloadLogLevel(const ClusterModel &edited, ClusterModel &running,
                          std::optional<LogLevel> &setLast);
    void PingWatchdog(std::chrono::microseconds interval);
    /* What the service manager shows while the daemon serves. */
    std::string ServingStatus() const;
    /* The rest of a stop, once the held events are out or the wait is over. */
    void AwaitHeldEvents(size_t memberships, std::chrono::steady_clock::time_point deadline);

    /*
     * Run by one thread, which alone posts to it (the log's writer thread
     * never does): handlers it posts go to that thread's own queue.
     */
    asio::io_context io_{1};
    /* Before the group table: it must outlive the table's pipes. */
    PipeWatcher pipeWatcher_{io_};
    ClusterModel model_;
    ServerOptions options_;
    NodeStates nodes_;
    GroupTable groups_;
    /* After the tables it drives, before everything that drives it. */
    std::unique_ptr<ClusterBackend> backend_;
    RequestHandler handler_;
    AdminCommands admin_;
    ChangeFeed feed_;
    stream_protocol::acceptor clientAcceptor_{io_};
    stream_protocol::acceptor adminAcceptor_{io_};
    asio::signal_set signals_{io_, SIGINT, SIGTERM};
    /* Also the hang-up of a foreground daemon's terminal, which must not end it. */
    asio::signal_set hangup_{io_, SIGHUP};
    asio::steady_timer watchdog_{io_};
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
    ClientId nextClientId_ = 1;
    uint64_t nextAdminId_ = 1;
    bool stopping_ = false;
};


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
    if (!OutOfDescriptors(error.value())) {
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
    DaemonCounters &counters = handler_.counters();
    if (std::optional<std::string> why = policy_.RefuseConnection(uid, usage)) {
        counters.connectionsRefused++;
        RateLimitedLog(LogLevel::Warning, "connections refused by the limits",
                       "client %" PRIu64 " (pid %d, uid %d) refused: %s", identity.id,
                       static_cast<int>(identity.peer.pid), static_cast<int>(uid), why->c_str());
        return;
    }
    identity.permitted = policy_.MayConnect(identity.peer);
    (identity.permitted ? counters.connectionsAccepted : counters.connectionsRefused)++;
    if (identity.permitted) {
        LogDebug("client %" PRIu64 " connected (pid %d, uid %d)", identity.id,
                 static_cast<int>(identity.peer.pid), static_cast<int>(uid));
    } else {
        RateLimitedLog(LogLevel::Warning, "connections refused by [access]",
                       "client %" PRIu64 " (pid %d, uid %d, gid %d) refused: its user may not use "
                       "this daemon (%s may); its requests are answered with status %d, %s",
                       identity.id, static_cast<int>(identity.peer.pid), static_cast<int>(uid),
                       static_cast<int>(identity.peer.gid), policy_.AccessSummary().c_str(),
                       static_cast<int>(cmproto::kStatusNotPermitted),
                       cmproto::StatusText(cmproto::kStatusNotPermitted));
    }
    ClientSessionHost &host = *this;
    auto session = std::make_shared<ClientSession>(host, std::move(socket), identity);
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
        if (error && OutOfDescriptors(error.value())) {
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
        auto session = std::make_shared<AdminSession>(std::move(socket), nextAdminId_++, admin_,
                                                      feed_,
                                                      [this](uint64_t id) { ForgetAdmin(id); });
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
    NotifyStopping();
    stopping_ = true;
    /* The service manager stops watching once STOPPING is told; the loop ends with no wait left. */
    watchdog_.cancel();
    hangup_.cancel();
    asio::error_code ignored;
    clientAcceptor_.close(ignored);
    adminAcceptor_.close(ignored);
    clientAcceptRetry_.cancel();
    adminAcceptRetry_.cancel();
    backend_->Stop();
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

void Server::AwaitHangup()
{
    hangup_.async_wait([this](const asio::error_code &error, int) {
        if (error || stopping_)
            return;
        Reload();
        AwaitHangup();
    });
}

/*
 * What can change while clients stay connected is applied, each change
 * logged: the log level here, the rest by the backend. Whatever else the
 * file changed is named once in a warning, on every reload until a restart
 * applies it. Every line is written at the more verbose of the old and new
 * log levels: a louder level is set first, a quieter one last.
 */
void Server::Reload()
{
    const ConfigSource &source = options_.config;
    if (source.path.empty())
        return LogLine("SIGHUP: nothing to reload, the daemon was started without --config");
    NotifyReloading();
    LogLine("SIGHUP: reading %s again", source.path.c_str());
    ClusterModel edited;
    try {
        edited = source.Read();
    } catch (const ConfigError &error) {
        LogWarning("reload failed, the running configuration stays: %s", error.what());
        return NotifyReady(ServingStatus());
    }
    ClusterModel &running = options_.configured;
    std::optional<LogLevel> setLast;
    size_t applied = ReloadLogLevel(edited, running, setLast);
    applied += backend_->Reload(edited, running);
    std::vector<std::string> left = ChangedSettings(running, edited);
    std::string names;
    for (const std::string &setting : left)
        names += (names.empty() ? "" : ", ") + setting;
    if (!left.empty())
        LogWarning("not reloaded, restart to apply: %s", names.c_str());
    if (applied == 0 && left.empty())
        LogLine("reloaded %s: nothing changed", source.path.c_str());
    else
        LogLine("reloaded %s: %zu change%s applied, %zu setting%s waiting for a restart",
                source.path.c_str(), applied, applied == 1 ? "" : "s", left.size(),
                left.size() == 1 ? "" : "s");
    if (setLast)
        SetLogLevel(*setLast);
    NotifyReady(ServingStatus());
}

/*
 * [log] level, unless --log-level set the level for the daemon's life. A
 * louder level is set at once; a quieter one is left in `setLast`, for after
 * the reload's last line.
 */
size_t Server::ReloadLogLevel(const ClusterModel &edited, ClusterModel &running,
                              std::optional<LogLevel> &setLast)
{
    if (edited.logLevel == running.logLevel)
        return 0;
    LogLevel was = running.logLevel.value_or(LogLevel::Info);
    LogLevel level = edited.logLevel.value_or(LogLevel::Info);
    running.logLevel = edited.logLevel;
    if (const std::optional<LogLevel> &given = options_.config.logLevel) {
        LogLine("log level stays %s, as --log-level set it ([log] level is now %s)",
                LogLevelName(*given), LogLevelName(level));
        return 0;
    }
    if (level < was)
        setLast = level;
    else
        SetLogLevel(level);
    LogLine("log level %s (was %s)", LogLevelName(level), LogLevelName(was));
    return 1;
}

void Server::PingWatchdog(std::chrono::microseconds interval)
{
    watchdog_.expires_after(interval);
    watchdog_.async_wait([this, interval](const asio::error_code &error) {
        if (error || stopping_)
            return;
        NotifyWatchdog();
        PingWatchdog(interval);
    });
}

std::string Server::ServingStatus() const
{
    const ClusterNode &local = model_.nodes[model_.localNode];
    return "serving cluster \"" + model_.clusterName + "\" as node " +
           std::to_string(model_.localNode) + " \"" + local.name + "\" on " +
           options_.socketPath;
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

void Server::Forget(const ClientIdentity &client, const std::string &why)
{
    if (client.permitted)
        LogDebug("client %" PRIu64 " (pid %d) gone: %s", client.id,
                 static_cast<int>(client.peer.pid), why.c_str());
    backend_->ClientGone(client.id);
    clients_.erase(client.id);
    if (auto user = clientsOfUser_.find(client.peer.uid); user != clientsOfUser_.end()) {
        user->second.erase(client.id);
        if (user->second.empty())
            clientsOfUser_.erase(user);
    }
    KeepSpare();
}

void Server::ForgetAdmin(uint64_t id)
{
    admins_.erase(id);
    KeepSpare();
}

int Server::Run()
{
    if (std::string why = backend_->Start(); !why.empty()) {
        LogError("cannot serve: %s", why.c_str());
        return 1;
    }
    if (std::string why = TakeSockets(); !why.empty()) {
        LogError("cannot serve: %s", why.c_str());
        return 1;
    }
    spare_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    descriptorLimit_ = DescriptorLimit();
    baseDescriptors_ = CountOpenDescriptors();
    signals_.async_wait([this](const asio::error_code &error, int signal) {
        if (!error)
            Stop(signal);
    });
    AwaitHangup();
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
    /* From the loop: the service manager is told once the loop runs, not just before. */
    asio::post(io_, [this] { NotifyReady(ServingStatus()); });
    if (std::optional<std::chrono::microseconds> interval = WatchdogPingInterval()) {
        LogLine("telling the service manager every %lld ms that the loop runs",
                static_cast<long long>(interval->count() / 1000));
        PingWatchdog(*interval);
    }
    try {
        io_.run();
    } catch (const std::exception &error) {
        LogError("stopped on a failure: %s", error.what());
        RemoveSocketFiles();
        return 1;
    }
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
