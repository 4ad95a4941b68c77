/*
 * One client's connection: its bytes framed into requests, each answered in
 * order, one at a time, and a bounded share of the loop for each client.
 */
#ifndef CMDAEMON_CLIENT_SESSION_H
#define CMDAEMON_CLIENT_SESSION_H

#include <array>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <asio.hpp>

#include "requests.h"

namespace cmd {

/* What a session takes from the server it belongs to. */
class ClientSessionHost {
public:
    virtual RequestHandler &handler() = 0;
    /*
     * Shared by every client, for what does not fit a session's inbox: it is
     * only ever read into and used within one handler, as the loop has one
     * thread.
     */
    virtual std::span<UCHAR> readBuffer() = 0;
    virtual std::chrono::milliseconds requestTimeout() const = 0;
    /* The session's client is gone: its memberships end and its groups are reconfigured. */
    virtual void Forget(const ClientIdentity &client, const std::string &why) = 0;

protected:
    ~ClientSessionHost() = default;
};

/*
 * A request costs one wake-up, a read, a write and the next read's first
 * try, which finds nothing. A read is always under way while the client
 * may send: the reactor makes it into the session's small inbox when the
 * socket becomes readable and runs its handler at once. Asio tries a new
 * read at once (it finds nothing while the client reads its answer) and
 * then queues it, leaving the socket's registration as it is: a wait for
 * readability would change that registration, a dearer call, every time.
 * The whole requests read are answered in order, up to a turn's worth, and
 * their answers are written together; a full inbox is followed by one read
 * of the rest into the server's shared buffer. Only bytes of a request not
 * yet whole, or not yet served because an earlier one waits for its answer
 * or the turn is over, are kept here.
 *
 * The inbox is the session's own, not the shared buffer: a read the reactor
 * makes as soon as it is started has its handler run later, after other
 * sessions' reads, which would overwrite a shared buffer.
 */
class ClientSession : public std::enable_shared_from_this<ClientSession> {
public:
    ClientSession(ClientSessionHost &host, asio::local::stream_protocol::socket socket,
                  ClientIdentity identity)
        : host_(host), socket_(std::move(socket)), identity_(identity),
          deadline_(socket_.get_executor())
    {
    }
    void Start();
    /* The daemon stops: the connection closes without forgetting the client. */
    void Close();

private:
    void AwaitRequest();
    void Received(const asio::error_code &error, size_t got);
    void Take(std::span<const UCHAR> input);
    void Resume();
    size_t AnswerWhole(std::span<const UCHAR> input);
    void Ask(std::span<const UCHAR> request);
    void Deliver(Reply reply);
    void AnswerLater(Reply reply);
    void Flush();
    void Continue();
    void YieldTurn();
    void ArmDeadline();
    void DeadlinePassed();
    bool Busy() const { return gone_ || writing_ || waitingForAnswer_ || closing_; }
    size_t Unanswered() const { return pending_.size() - answeredUpTo_; }
    void Gone(const std::string &why);

    /* Holds a whole ordinary request (group information is 167 bytes, a join without data ~200). */
    static constexpr size_t kInboxSize = 256;

    ClientSessionHost &host_;
    asio::local::stream_protocol::socket socket_;
    ClientIdentity identity_;
    std::vector<UCHAR> pending_; /* bytes of requests not answered yet, from answeredUpTo_ on */
    size_t answeredUpTo_ = 0;
    std::vector<UCHAR> outgoing_; /* answers of this turn, written together */
    std::vector<UCHAR> unsent_;   /* answers the socket did not take at once */
    /* Closes a connection that sent part of a request and then nothing (or a refused one). */
    asio::steady_timer deadline_;
    bool deadlineArmed_ = false;
    bool writing_ = false;          /* the next request waits until the answers are out */
    bool asking_ = false;           /* inside the handler: an answer now is one of this turn */
    bool waitingForAnswer_ = false; /* the backend orders the last request first */
    bool yielding_ = false;         /* the turn is over; the rest comes after the others */
    bool closing_ = false;          /* the client said goodbye, or was refused */
    bool gone_ = false;
    std::array<UCHAR, kInboxSize> inbox_;
};

} // namespace cmd

#endif
