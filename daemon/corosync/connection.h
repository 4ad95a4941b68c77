/*
 * The daemon's connection to its local corosync: one CPG handle in the CPG
 * group all daemons share, and the quorum service. Nothing here waits in the
 * event loop: connecting, joining the group and sending are each tried at
 * once and, when corosync asks to wait, tried again by a Retry on a timer. A
 * lost connection is reported once and made again with a back-off that is
 * reset only after a connection held (docs/CLUSTER.md, "Faults"), so a
 * corosync that accepts and then fails at once is not hammered.
 */
#ifndef CMDAEMON_COROSYNC_CONNECTION_H
#define CMDAEMON_COROSYNC_CONNECTION_H

#include <corosync/cpg.h>
#include <corosync/quorum.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <asio.hpp>

namespace cmd {

/* What corosync tells, in the order it tells it; node ids are corosync's. */
class CorosyncEvents {
public:
    virtual ~CorosyncEvents() = default;
    /* Both services are reached and the join of the CPG group is asked for. */
    virtual void Connected() = 0;
    /* The connection is gone; it is made again by itself. */
    virtual void Disconnected(const std::string &why) = 0;
    /* `joinedItself`: this process's own join, told once per connection. */
    virtual void ViewChanged(const std::vector<uint32_t> &members, const std::vector<uint32_t> &left,
                             const std::vector<uint32_t> &joined, bool joinedItself) = 0;
    virtual void RingChanged(uint32_t representative, uint64_t sequence,
                             const std::vector<uint32_t> &members) = 0;
    virtual void Delivered(uint32_t nodeid, std::span<const uint8_t> message) = 0;
    virtual void QuorumChanged(bool quorate, uint64_t ringSequence,
                               const std::vector<uint32_t> &view) = 0;
};

/*
 * One routine for every "try again later": a timer whose delay starts at
 * `first` and doubles up to `last` on each Again(), back to `first` on
 * Reset(). Cancel() drops a retry that is due.
 */
class Retry {
public:
    Retry(asio::io_context &io, std::chrono::milliseconds first, std::chrono::milliseconds last)
        : timer_(io), first_(first), last_(last), delay_(first)
    {
    }
    /* Runs `action` after the current delay, then doubles the delay. */
    void Again(std::function<void()> action);
    void Reset() { delay_ = first_; }
    void Cancel()
    {
        generation_++;
        timer_.cancel();
    }
    std::chrono::milliseconds delay() const { return delay_; }

private:
    asio::steady_timer timer_;
    std::chrono::milliseconds first_, last_, delay_;
    uint64_t generation_ = 0; /* bumped by Cancel and Again: a stale expiry does nothing */
};

class CorosyncConnection {
public:
    CorosyncConnection(asio::io_context &io, std::string cpgGroup, CorosyncEvents &events);
    ~CorosyncConnection();

    /*
     * Connects once, at start: returns why corosync cannot be reached, or an
     * empty text; from then on a lost connection is made again by itself.
     */
    std::string Start();
    /* Leaves corosync without reporting anything: the daemon stops. */
    void Stop();

    /*
     * Queues one message for the CPG group, sent in order once the group is
     * joined; dropped when the connection is lost. False when it cannot ever
     * be sent (larger than CPG takes), which the caller reports.
     */
    bool Send(std::vector<uint8_t> message);

    bool connected() const { return connected_; }

    /* libcpg's and libquorum's C callbacks land here. */
    void OnDeliver(uint32_t nodeid, const void *message, size_t length);
    void OnView(const cpg_address *members, size_t memberCount, const cpg_address *left,
                size_t leftCount, const cpg_address *joined, size_t joinedCount);
    void OnRing(const cpg_ring_id &ring, uint32_t memberCount, const uint32_t *members);
    void OnQuorum(bool quorate, uint64_t ringSequence, uint32_t viewCount, const uint32_t *view);

private:
    std::string Connect();
    cs_error_t Join();
    void JoinLater();
    void Flush();
    void Watch(asio::posix::stream_descriptor &fd, const char *service,
               std::function<cs_error_t()> dispatch);
    void Lost(const std::string &why);
    void LostLater(const std::string &why);
    void Reconnect();
    void Forget();
    void Finalize();

    asio::io_context &io_;
    std::string cpgGroup_;
    CorosyncEvents &events_;
    cpg_handle_t cpg_ = 0;
    quorum_handle_t quorum_ = 0;
    bool cpgInitialized_ = false;
    bool quorumInitialized_ = false;
    bool connected_ = false;
    bool joined_ = false; /* its own join seen: messages can be sent */
    bool stopping_ = false;
    bool dispatching_ = false; /* inside cpg_dispatch or quorum_dispatch: the handles must stay */
    uint32_t localNodeid_ = 0;
    uint64_t session_ = 0; /* bumped at each disconnect: handlers of an older one do nothing */
    std::chrono::steady_clock::time_point connectedAt_;
    std::unique_ptr<asio::posix::stream_descriptor> cpgFd_;
    std::unique_ptr<asio::posix::stream_descriptor> quorumFd_;
    std::deque<std::vector<uint8_t>> outbox_;
    size_t largestMessage_; /* what one cpg_mcast_joined takes whole, without libcpg's fragments */
    std::shared_ptr<char> lifetime_ = std::make_shared<char>(); /* posted work checks it is alive */
    Retry reconnect_;
    Retry join_;
    Retry flush_;
};

} // namespace cmd

#endif
