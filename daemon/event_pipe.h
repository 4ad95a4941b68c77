/*
 * A primary member's event pipe: the write end of the named pipe the
 * client's library created in /tmp, held for the life of the membership.
 */
#ifndef CMDAEMON_EVENT_PIPE_H
#define CMDAEMON_EVENT_PIPE_H

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "cmmsg.h"

namespace cmd {

/* Who is on the other end of a connection, from the kernel, not from the client. */
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

class EventPipe {
public:
    enum class WriteResult {
        Written,
        Full,  /* the member does not read its pipe: this event is dropped */
        Gone,  /* the reader has closed its end */
        Failed
    };

    EventPipe(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    EventPipe(EventPipe &&other) noexcept;
    EventPipe &operator=(EventPipe &&other) noexcept;
    EventPipe(const EventPipe &) = delete;
    EventPipe &operator=(const EventPipe &) = delete;
    ~EventPipe();

    /* One whole record: 40 bytes are below PIPE_BUF, so a write is all or nothing. */
    WriteResult Write(const GROUPEVENT &record) const;
    const std::string &path() const { return path_; }

private:
    int fd_ = -1;
    std::string path_;
};

/*
 * Opens the pipe named in a join, for writing and without blocking. Only a
 * path of the library's own pattern, /tmp/cmGroupEvent<pid>_<tid>_<hex>, with
 * the caller's process id and thread id, naming a FIFO owned by the caller's
 * uid, is opened; links are not followed. Returns the pipe or the reason of
 * the refusal.
 */
std::variant<EventPipe, std::string> OpenEventPipe(std::string_view path,
                                                   const PeerCredentials &peer, ULONG threadId);

} // namespace cmd

#endif
