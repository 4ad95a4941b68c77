/*
 * One operator's connection to the admin socket: a line in, its answer out,
 * until either side closes, or SUBSCRIBE: from then on no more commands are
 * read, and each change the daemon makes is written as one CHANGE line.
 *
 * A subscriber's lines are written without blocking, and at most
 * kMaxSubscriberBacklog bytes wait for one that does not read: past that
 * what waits is dropped for one line "OVERFLOW", which it has
 * kOverflowGrace to read before it is disconnected, so that a stuck reader
 * costs neither the loop's time nor unbounded memory, and a slow one learns
 * that it missed changes.
 */
#ifndef CMDAEMON_ADMIN_SESSION_H
#define CMDAEMON_ADMIN_SESSION_H

#include <stdint.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio.hpp>

#include "admin.h"

namespace cmd {

inline constexpr size_t kMaxSubscriberBacklog = 64 * 1024;
inline constexpr std::chrono::seconds kOverflowGrace{5};
/* The admin socket is for one user and root; a few live views are all they need. */
inline constexpr size_t kMaxSubscribers = 8;

class AdminSession;

/* The sessions that subscribed, and the one way a change reaches them. */
class ChangeFeed {
public:
    /* False when kMaxSubscribers are subscribed already. */
    bool Add(const std::shared_ptr<AdminSession> &session);
    /* Whether anyone listens: a caller may spare itself making the line. */
    bool HasSubscribers() const;
    /* `line` without its newline, to every subscriber. */
    void Publish(const std::string &line);

private:
    void Prune();

    std::vector<std::weak_ptr<AdminSession>> subscribers_;
};

class AdminSession : public std::enable_shared_from_this<AdminSession> {
public:
    /* `closed` is told the session's id once its connection is closed. */
    AdminSession(asio::local::stream_protocol::socket socket, uint64_t id, AdminCommands &commands,
                 ChangeFeed &feed, std::function<void(uint64_t id)> closed)
        : socket_(std::move(socket)), id_(id), commands_(commands), feed_(feed),
          closed_(std::move(closed)), input_(kMaxAdminLine), overflowGrace_(socket_.get_executor())
    {
    }
    void Start() { ReadLine(); }
    void Close();
    void Answer(std::string line, bool thenClose);

    /* A subscriber's next line, without its newline. */
    void Notify(const std::string &line);
    bool listening() const { return subscribed_ && !overflowed_ && !closing_; }

private:
    void ReadLine();
    void Subscribe();
    void WriteQueued();
    void AwaitClose();
    void Overflow();

    asio::local::stream_protocol::socket socket_;
    uint64_t id_;
    AdminCommands &commands_;
    ChangeFeed &feed_;
    std::function<void(uint64_t)> closed_;
    asio::streambuf input_;
    std::string output_;
    bool subscribed_ = false;
    bool overflowed_ = false; /* OVERFLOW is the last line: closed once it is out */
    bool closing_ = false;
    asio::steady_timer overflowGrace_;
    /* A subscriber's lines not yet taken by its socket, from queuedSent_ on. */
    std::string queued_;
    size_t queuedSent_ = 0;
    bool awaitingWrite_ = false;
};

} // namespace cmd

#endif
