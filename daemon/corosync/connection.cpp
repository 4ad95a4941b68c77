#include "connection.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "log.h"

namespace cmd {

namespace {

constexpr std::chrono::milliseconds kFirstReconnect{250};
constexpr std::chrono::milliseconds kLastReconnect{8000};
/* cpg_join is refused for a moment while corosync forms its ring. */
constexpr std::chrono::milliseconds kFirstJoinRetry{20};
constexpr std::chrono::milliseconds kLastJoinRetry{1000};
/* Corosync's flow control answers TRY_AGAIN while its queue to the ring is full. */
constexpr std::chrono::milliseconds kFirstFlushRetry{5};
constexpr std::chrono::milliseconds kLastFlushRetry{200};
/* A connection that held this long was a good one: the back-off starts again from the first. */
constexpr std::chrono::seconds kHeldConnection{10};
/*
 * Until corosync tells its own figure: what libcpg sends whole through the
 * default IPC buffer of 1 MiB, less room for the request's header.
 */
constexpr size_t kDefaultLargestMessage = 1024 * 1024 - 4096;

CorosyncConnection &ConnectionOfCpg(cpg_handle_t handle)
{
    void *context = nullptr;
    cpg_context_get(handle, &context);
    return *static_cast<CorosyncConnection *>(context);
}

CorosyncConnection &ConnectionOfQuorum(quorum_handle_t handle)
{
    const void *context = nullptr;
    quorum_context_get(handle, &context);
    return *static_cast<CorosyncConnection *>(const_cast<void *>(context));
}

void CpgDelivered(cpg_handle_t handle, const cpg_name *, uint32_t nodeid, uint32_t, void *message,
                  size_t length)
{
    ConnectionOfCpg(handle).OnDeliver(nodeid, message, length);
}

void CpgViewChanged(cpg_handle_t handle, const cpg_name *, const cpg_address *members,
                    size_t memberCount, const cpg_address *left, size_t leftCount,
                    const cpg_address *joined, size_t joinedCount)
{
    ConnectionOfCpg(handle).OnView(members, memberCount, left, leftCount, joined, joinedCount);
}

void CpgRingChanged(cpg_handle_t handle, cpg_ring_id ring, uint32_t memberCount,
                    const uint32_t *members)
{
    ConnectionOfCpg(handle).OnRing(ring, memberCount, members);
}

void QuorumNotified(quorum_handle_t handle, uint32_t quorate, uint64_t ringSequence,
                    uint32_t viewCount, uint32_t *view)
{
    ConnectionOfQuorum(handle).OnQuorum(quorate != 0, ringSequence, viewCount, view);
}

std::string Failure(const std::string &what, cs_error_t error)
{
    return what + ": " + cs_strerror(error);
}

std::vector<uint32_t> NodeidsOf(const cpg_address *addresses, size_t count)
{
    std::vector<uint32_t> nodeids;
    nodeids.reserve(count);
    for (size_t i = 0; i < count; i++)
        nodeids.push_back(addresses[i].nodeid);
    return nodeids;
}

long long Milliseconds(std::chrono::milliseconds delay)
{
    return static_cast<long long>(delay.count());
}

} // namespace

void Retry::Again(std::function<void()> action)
{
    uint64_t generation = ++generation_;
    timer_.expires_after(delay_);
    /* The error is read first: a timer cancelled by its owner's end must not touch it. */
    timer_.async_wait(
        [this, generation, action = std::move(action)](const asio::error_code &error) {
            if (error || generation != generation_)
                return;
            action();
        });
    delay_ = std::min(delay_ * 2, last_);
}

CorosyncConnection::CorosyncConnection(asio::io_context &io, std::string cpgGroup,
                                       CorosyncEvents &events)
    : io_(io), cpgGroup_(std::move(cpgGroup)), events_(events),
      largestMessage_(kDefaultLargestMessage), reconnect_(io, kFirstReconnect, kLastReconnect),
      join_(io, kFirstJoinRetry, kLastJoinRetry), flush_(io, kFirstFlushRetry, kLastFlushRetry)
{
}

CorosyncConnection::~CorosyncConnection()
{
    Stop();
}

std::string CorosyncConnection::Start()
{
    stopping_ = false;
    return Connect();
}

void CorosyncConnection::Stop()
{
    stopping_ = true;
    reconnect_.Cancel();
    Forget();
    /* From inside a dispatch the watch finalizes the handles once it has returned. */
    if (!dispatching_)
        Finalize();
}

/*
 * Both services, then the join of the group; the first refusal of a busy
 * corosync leaves the join to the retry timer, and the connection counts as
 * made.
 */
std::string CorosyncConnection::Connect()
{
    if (cpgGroup_.empty() || cpgGroup_.size() > CPG_MAX_NAME_LENGTH)
        return "the CPG group name \"" + cpgGroup_ + "\" is not 1 to " +
               std::to_string(CPG_MAX_NAME_LENGTH) + " bytes";
    cpg_model_v1_data_t callbacks = {};
    callbacks.model = CPG_MODEL_V1;
    callbacks.cpg_deliver_fn = CpgDelivered;
    callbacks.cpg_confchg_fn = CpgViewChanged;
    callbacks.cpg_totem_confchg_fn = CpgRingChanged;
    /* The ring this daemon joins in is told too, not only the rings that form after. */
    callbacks.flags = CPG_MODEL_V1_DELIVER_INITIAL_TOTEM_CONF;
    if (cs_error_t error = cpg_model_initialize(
            &cpg_, CPG_MODEL_V1, reinterpret_cast<cpg_model_data_t *>(&callbacks), this);
        error != CS_OK)
        return "cannot reach corosync's CPG service (" + std::string(cs_strerror(error)) +
               "): is corosync running on this node?";
    cpgInitialized_ = true;

    quorum_callbacks_t quorumCallbacks = {QuorumNotified};
    uint32_t quorumType = 0;
    if (cs_error_t error = quorum_initialize(&quorum_, &quorumCallbacks, &quorumType);
        error != CS_OK) {
        Finalize();
        return "cannot reach corosync's quorum service (" + std::string(cs_strerror(error)) + ")";
    }
    quorumInitialized_ = true;
    quorum_context_set(quorum_, this);

    auto fail = [this](const std::string &what, cs_error_t error) {
        Finalize();
        return Failure(what, error);
    };
    unsigned int nodeid = 0;
    if (cs_error_t error = cpg_local_get(cpg_, &nodeid); error != CS_OK)
        return fail("cannot ask corosync for this node's nodeid", error);
    localNodeid_ = nodeid;
    uint32_t largest = 0;
    if (cpg_max_atomic_msgsize_get(cpg_, &largest) == CS_OK && largest > 0)
        largestMessage_ = largest;
    int cpgFd = -1;
    if (cs_error_t error = cpg_fd_get(cpg_, &cpgFd); error != CS_OK)
        return fail("cannot watch corosync's CPG service", error);
    if (cs_error_t error = quorum_trackstart(quorum_, CS_TRACK_CHANGES | CS_TRACK_CURRENT);
        error != CS_OK)
        return fail("cannot track corosync's quorum", error);
    int quorumFd = -1;
    if (cs_error_t error = quorum_fd_get(quorum_, &quorumFd); error != CS_OK)
        return fail("cannot watch corosync's quorum service", error);
    /* Duplicates, so that closing asio's descriptors leaves the libraries' own to them. */
    int cpgCopy = dup(cpgFd);
    int quorumCopy = cpgCopy < 0 ? -1 : dup(quorumFd);
    if (quorumCopy < 0) {
        std::string why = std::string("cannot watch corosync's descriptors: ") + strerror(errno);
        if (cpgCopy >= 0)
            close(cpgCopy);
        Finalize();
        return why;
    }
    cpgFd_ = std::make_unique<asio::posix::stream_descriptor>(io_, cpgCopy);
    quorumFd_ = std::make_unique<asio::posix::stream_descriptor>(io_, quorumCopy);
    if (cs_error_t error = Join(); error != CS_OK)
        return fail("cannot join corosync's CPG group \"" + cpgGroup_ + "\"", error);

    connected_ = true;
    connectedAt_ = std::chrono::steady_clock::now();
    Watch(*cpgFd_, "CPG", [this] { return cpg_dispatch(cpg_, CS_DISPATCH_ALL); });
    Watch(*quorumFd_, "quorum", [this] { return quorum_dispatch(quorum_, CS_DISPATCH_ALL); });
    LogLine("corosync: connected as nodeid %u, joining CPG group \"%s\"", localNodeid_,
            cpgGroup_.c_str());
    events_.Connected();
    return {};
}

/* Asks once; a refusal of a busy corosync is asked again on the timer and is no error. */
cs_error_t CorosyncConnection::Join()
{
    cpg_name name = {};
    name.length = static_cast<uint32_t>(cpgGroup_.size());
    memcpy(name.value, cpgGroup_.data(), cpgGroup_.size());
    cs_error_t error = cpg_join(cpg_, &name);
    if (error != CS_ERR_TRY_AGAIN)
        return error;
    JoinLater();
    return CS_OK;
}

void CorosyncConnection::JoinLater()
{
    join_.Again([this] {
        if (cs_error_t error = Join(); error != CS_OK)
            Lost(Failure("cannot join corosync's CPG group \"" + cpgGroup_ + "\"", error));
    });
}

/* A Stop from one of the callbacks leaves the handles to this watch, once the dispatch returned. */
void CorosyncConnection::Watch(asio::posix::stream_descriptor &fd, const char *service,
                               std::function<cs_error_t()> dispatch)
{
    fd.async_wait(asio::posix::descriptor_base::wait_read,
                  [this, &fd, service, dispatch = std::move(dispatch),
                   session = session_](const asio::error_code &error) mutable {
                      if (error || session != session_)
                          return;
                      dispatching_ = true;
                      cs_error_t result = dispatch();
                      dispatching_ = false;
                      if (stopping_)
                          return Finalize();
                      if (session != session_)
                          return;
                      if (result != CS_OK && result != CS_ERR_TRY_AGAIN)
                          return Lost(Failure(std::string(service) + " dispatch", result));
                      Watch(fd, service, std::move(dispatch));
                  });
}

/*
 * The handles are finalized before anyone hears of the loss, so that what
 * the daemon does on hearing it cannot reach the old connection.
 */
void CorosyncConnection::Lost(const std::string &why)
{
    if (!connected_ || stopping_)
        return;
    if (std::chrono::steady_clock::now() - connectedAt_ >= kHeldConnection)
        reconnect_.Reset();
    Forget();
    Finalize();
    LogLine("corosync: lost the connection (%s); reconnecting in %lld ms", why.c_str(),
            Milliseconds(reconnect_.delay()));
    events_.Disconnected(why);
    if (!stopping_)
        Reconnect();
}

/*
 * For a loss seen where a dispatch may be under way (a send from one of its
 * callbacks): the loss is handled in a turn of the loop of its own.
 */
void CorosyncConnection::LostLater(const std::string &why)
{
    asio::post(io_, [this, why, session = session_, alive = std::weak_ptr<char>(lifetime_)] {
        if (!alive.expired() && session == session_)
            Lost(why);
    });
}

void CorosyncConnection::Reconnect()
{
    reconnect_.Again([this] {
        if (stopping_)
            return;
        if (std::string why = Connect(); !why.empty()) {
            LogLine("corosync: %s; trying again in %lld ms", why.c_str(),
                    Milliseconds(reconnect_.delay()));
            return Reconnect();
        }
        LogLine("corosync: reconnected");
    });
}

bool CorosyncConnection::Send(std::vector<uint8_t> message)
{
    if (message.size() > largestMessage_)
        return false;
    /* Not connected, the message belongs to a connection that is gone. */
    if (!connected_)
        return true;
    outbox_.push_back(std::move(message));
    /* With more queued, the join or corosync's flow control is awaited and sends it in turn. */
    if (joined_ && outbox_.size() == 1)
        Flush();
    return true;
}

void CorosyncConnection::Flush()
{
    while (connected_ && joined_ && !outbox_.empty()) {
        iovec part = {outbox_.front().data(), outbox_.front().size()};
        cs_error_t error = cpg_mcast_joined(cpg_, CPG_TYPE_AGREED, &part, 1);
        if (error == CS_ERR_TRY_AGAIN)
            return flush_.Again([this] { Flush(); });
        if (error != CS_OK)
            return LostLater(Failure("cannot send to CPG group \"" + cpgGroup_ + "\"", error));
        outbox_.pop_front();
        /* The delay grows over refusals in a row only: one that is sent shows corosync has room. */
        flush_.Reset();
    }
}

/* What belongs to one connection: its state, its queue and its pending retries. */
void CorosyncConnection::Forget()
{
    connected_ = false;
    joined_ = false;
    session_++;
    outbox_.clear();
    join_.Cancel();
    join_.Reset();
    flush_.Cancel();
    flush_.Reset();
}

void CorosyncConnection::Finalize()
{
    /* asio lets go of its descriptors first, while the libraries' own are still open. */
    cpgFd_.reset();
    quorumFd_.reset();
    if (quorumInitialized_)
        quorum_finalize(quorum_);
    if (cpgInitialized_)
        cpg_finalize(cpg_);
    quorumInitialized_ = false;
    cpgInitialized_ = false;
}

/* What one dispatch still calls back after a Stop inside it is not told: the daemon stops. */
void CorosyncConnection::OnDeliver(uint32_t nodeid, const void *message, size_t length)
{
    if (!connected_)
        return;
    events_.Delivered(nodeid,
                      std::span<const uint8_t>(static_cast<const uint8_t *>(message), length));
}

/* This process's own join, told once per connection, opens the group to its queued messages. */
void CorosyncConnection::OnView(const cpg_address *members, size_t memberCount,
                                const cpg_address *left, size_t leftCount,
                                const cpg_address *joined, size_t joinedCount)
{
    if (!connected_)
        return;
    uint32_t pid = static_cast<uint32_t>(getpid());
    bool joinedNow = !joined_ && std::any_of(joined, joined + joinedCount,
                                             [this, pid](const cpg_address &address) {
                                                 return address.nodeid == localNodeid_ &&
                                                        address.pid == pid;
                                             });
    if (joinedNow) {
        joined_ = true;
        join_.Reset();
        LogLine("corosync: joined CPG group \"%s\"", cpgGroup_.c_str());
        Flush();
    }
    events_.ViewChanged(NodeidsOf(members, memberCount), NodeidsOf(left, leftCount),
                        NodeidsOf(joined, joinedCount), joinedNow);
}

void CorosyncConnection::OnRing(const cpg_ring_id &ring, uint32_t memberCount,
                                const uint32_t *members)
{
    if (!connected_)
        return;
    events_.RingChanged(ring.nodeid, ring.seq,
                        std::vector<uint32_t>(members, members + memberCount));
}

void CorosyncConnection::OnQuorum(bool quorate, uint64_t ringSequence, uint32_t viewCount,
                                  const uint32_t *view)
{
    if (!connected_)
        return;
    events_.QuorumChanged(quorate, ringSequence, std::vector<uint32_t>(view, view + viewCount));
}

} // namespace cmd
