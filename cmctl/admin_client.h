/*
 * The daemon's admin socket: one command a line, one answer a line, "OK ..."
 * or "ERR <reason>", and the JSON form of every query. The admin socket is
 * the daemon's own, not part of the library's protocol; only the daemon's
 * user and root may use it.
 */
#ifndef CMCTL_ADMIN_CLIENT_H
#define CMCTL_ADMIN_CLIENT_H

#include <optional>
#include <string>

#include "output.h"
#include "session.h"

namespace cmctl {

/* The admin socket cannot serve this user: absent, of another user, or a daemon without the query. */
class AdminUnavailable : public Failure {
public:
    using Failure::Failure;
};

/* The daemon answered "ERR <reason>". */
class AdminRefusal : public Failure {
public:
    AdminRefusal(const std::string &line, const std::string &reason) : Failure(line), reason_(reason)
    {
    }
    const std::string &reason() const { return reason_; }

private:
    std::string reason_;
};

class AdminConnection {
public:
    /* Connects; throws AdminUnavailable saying why it cannot. */
    explicit AdminConnection(const std::string &path);
    AdminConnection(const AdminConnection &) = delete;
    AdminConnection &operator=(const AdminConnection &) = delete;
    ~AdminConnection();

    /* Sends one line and returns the answer line; throws Failure when none comes. */
    std::string Ask(const std::string &line);

    /*
     * "JSON <query>": the object of an "OK {...}" answer. An "ERR" answer
     * throws AdminRefusal with the daemon's reason; a daemon without JSON queries
     * throws AdminUnavailable.
     */
    Json Query(const std::string &query);

    /* The next line, or nothing when none is complete within `millis`; throws Failure at the end. */
    std::optional<std::string> NextLine(int millis);

    const std::string &path() const { return path_; }
    int fd() const { return fd_; }

private:
    [[noreturn]] void Lost(int error) const;

    std::string path_;
    int fd_ = -1;
    std::string input_;
};

/* Thrown by NextLine and Ask when the daemon closed the connection. */
class AdminConnectionLost : public Failure {
public:
    using Failure::Failure;
};

} // namespace cmctl

#endif
