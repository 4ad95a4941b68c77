/*
 * Talks to the daemon over its Unix stream socket, one line out and one line back. The constructor
 * connects and checks who serves the socket, Ask sends a line and waits for the answer through
 * NextLine, and Query adds the JSON form on top of Ask. Bytes read past a line end stay in input_
 * for the next NextLine call. Failures leave as exceptions whose type tells callers whether the
 * socket is unusable, the daemon refused or the connection ended.
 */
#include "admin_client.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <iostream>

#include "commands.h"

namespace cmctl {

namespace {

constexpr int kAnswerMillis = 5000;
/* Far above any answer (a group of 64 members is a few KiB); a peer sending more is not the daemon. */
constexpr size_t kMaxAnswer = 4u << 20;

// Deadlines are counted on this clock because setting the system time does not move it; 12 s and
// 345678901 ns give 12345.
int64_t MonotonicMillis()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

} // namespace

AdminConnection::AdminConnection(const std::string &path) : path_(path)
{
    sockaddr_un address = {};
    // A path that fills sun_path is refused too, which leaves room for the terminating zero: with
    // Linux's 108 bytes, 107 is the longest accepted.
    if (path.size() >= sizeof(address.sun_path))
        throw Failure("cmctl: admin socket path too long: " + path, kExitUsage);
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.c_str(), path.size());
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        throw Failure(std::string("cmctl: cannot make a socket: ") + strerror(errno));
    if (connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        // Saved at once, since close and stat below may overwrite errno.
        int why = errno;
        // The destructor does not run for a constructor that throws, so the descriptor must be
        // closed here.
        close(fd_);
        fd_ = -1;
        struct stat info = {};
        // When stat succeeds the path can be reached, so the message can name the socket's owner;
        // otherwise the general message below is used.
        if (why == EACCES && stat(path.c_str(), &info) == 0)
            throw AdminUnavailable("cmctl: the admin socket " + path + " is open to its owner " +
                                   UserName(info.st_uid) +
                                   " and root only: run cmctl as one of them");
        if (why == ENOENT || why == ECONNREFUSED)
            throw AdminUnavailable("cmctl: no daemon is listening on " + path + ": start cmdaemon");
        throw AdminUnavailable("cmctl: cannot connect to " + path + ": " + strerror(why));
    }
    /* Anyone may bind a name in /tmp first: answers are taken from root's or our own daemon only. */
    struct ucred peer = {};
    socklen_t length = sizeof(peer);
    if (getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        (peer.uid != 0 && peer.uid != geteuid())) {
        close(fd_);
        fd_ = -1;
        throw AdminUnavailable("cmctl: the admin socket " + path + " is served by user " +
                               UserName(peer.uid) + ", not root or you: cmctl does not trust it");
    }
}

AdminConnection::~AdminConnection()
{
    if (fd_ >= 0)
        close(fd_);
}

void AdminConnection::Lost(int error) const
{
    throw AdminConnectionLost("cmctl: the daemon closed its admin socket " + path_ +
                              (error != 0 ? std::string(" (") + strerror(error) + ")" : "") +
                              ": it has stopped");
}

// A line already in input_ is returned without touching the socket, so a call with 0 millis takes
// what has arrived and does not wait. An empty result means the time ran out or a signal came, and
// a partial line stays buffered.
std::optional<std::string> AdminConnection::NextLine(int millis)
{
    int64_t deadline = MonotonicMillis() + millis;
    for (;;) {
        size_t end = input_.find('\n');
        if (end != std::string::npos) {
            std::string line = input_.substr(0, end);
            input_.erase(0, end + 1);
            return line;
        }
        // Reached only while no line end is buffered, so the limit bounds one unfinished line.
        if (input_.size() > kMaxAnswer)
            throw Failure("cmctl: the answer on " + path_ + " has no end: not a cmdaemon?");
        int left = static_cast<int>(std::max<int64_t>(0, deadline - MonotonicMillis()));
        struct pollfd waitFor = {fd_, POLLIN, 0};
        int ready = poll(&waitFor, 1, left);
        if (ready < 0 && errno == EINTR)
            return std::nullopt; /* a signal: the caller looks at its stop flag */
        if (ready == 0)
            return std::nullopt;
        char chunk[4096];
        // A failed poll becomes -1 here, so its errno reaches Lost below just as a failed read's
        // does; a read of 0 is the daemon's orderly close, reported without a reason.
        ssize_t n = ready > 0 ? read(fd_, chunk, sizeof(chunk)) : -1;
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            Lost(n < 0 ? errno : 0);
        input_.append(chunk, static_cast<size_t>(n));
    }
}

// The next line to arrive counts as the answer; nothing ties it to the request. A connection that
// also receives unasked lines, such as a subscription, must not be used for further queries.
std::string AdminConnection::Ask(const std::string &line)
{
    std::string request = line + "\n";
    // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE would end the
    // process.
    if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
        Lost(errno);
    // Fixed once before the loop: a signal makes NextLine return early, and the wait then resumes
    // with only the time that is left.
    int64_t deadline = MonotonicMillis() + kAnswerMillis;
    for (;;) {
        int left = static_cast<int>(deadline - MonotonicMillis());
        if (left <= 0)
            throw Failure("cmctl: the daemon did not answer on " + path_ + " within " +
                          std::to_string(kAnswerMillis / 1000) + " s");
        if (std::optional<std::string> answer = NextLine(left))
            return *answer;
    }
}

Json AdminConnection::Query(const std::string &query)
{
    std::string answer = Ask("JSON " + query);
    if (answer.rfind("OK ", 0) == 0) {
        // With exceptions turned off, malformed JSON yields a discarded value, which is not an
        // object and ends in the Failure below.
        Json object = Json::parse(answer.substr(3), nullptr, false);
        if (object.is_object())
            return object;
        throw Failure("cmctl: the daemon's answer to JSON " + query + " is not a JSON object");
    }
    std::string reason = answer.rfind("ERR ", 0) == 0 ? answer.substr(4) : answer;
    // Must be tested before the general refusal: Monitor takes AdminRefusal for a group that has
    // lost its members. For "MEMBERS g1" the message names only MEMBERS.
    if (reason.rfind("unknown command", 0) == 0)
        throw AdminUnavailable("cmctl: the daemon does not answer JSON " +
                               query.substr(0, query.find(' ')) +
                               ": it is older than this cmctl; update cmdaemon");
    throw AdminRefusal("cmctl: the daemon refused JSON " + query + ": " + reason, reason);
}

void Administer(const std::string &adminSocket, const std::string &line, bool json)
{
    AdminConnection connection(adminSocket);
    std::string answer = connection.Ask(line);
    bool ok = answer.rfind("OK ", 0) == 0;
    // Drops the first word: "ERR no such node" leaves "no such node", and an answer without a
    // space leaves an empty text.
    std::string text = answer.substr(answer.find(' ') == std::string::npos ? answer.size()
                                                                           : answer.find(' ') + 1);
    if (!ok)
        throw Failure("cmctl: the daemon refused \"" + line + "\": " + text);
    if (json)
        std::cout << Json{{"ok", true}, {"answer", text}}.dump() << "\n";
    else
        std::cout << text << "\n";
}

} // namespace cmctl
