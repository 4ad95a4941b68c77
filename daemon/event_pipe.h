/*
 * A primary member's event pipe: the write end of the named pipe the
 * client's library created in /tmp, held for the life of the membership.
 *
 * A member that does not read for a while loses no kind of event: what its
 * full pipe cannot take is held, the latest record of each kind (RECONFIG,
 * SUSPEND, RESUME, ABORT) in the order those latest ones were made, and
 * written once the pipe drains. A record replaced by a later one of its kind
 * is one the host needs no more: a RECONFIG carries the whole map, and of
 * quorum events only the last tells the state. So a host that reads again
 * learns every kind of event it missed, in order, and ends with the current
 * map; and the daemon never holds more than four records for one pipe.
 */
#ifndef CMDAEMON_EVENT_PIPE_H
#define CMDAEMON_EVENT_PIPE_H

#include <sys/types.h>

#include <functional>
#include <memory>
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

/* Watching a descriptor for writability; it stops when this goes. */
class DrainWatch {
public:
    virtual ~DrainWatch() = default;
};

/*
 * The event loop's side of held records: tells once that a full pipe can
 * take a write again. Without one, held records wait for the next event of
 * their pipe, which writes them first.
 */
class DrainWatcher {
public:
    virtual ~DrainWatcher() = default;
    /* Calls `writable` once, from the loop; nothing when the descriptor cannot be watched. */
    virtual std::unique_ptr<DrainWatch> OnceWritable(int fd, std::function<void()> writable) = 0;
};

class EventPipe {
public:
    enum class WriteResult {
        Written,
        Held,  /* the pipe is full: written, with the other held records, when it drains */
        Gone,  /* the reader has closed its end */
        Failed
    };

    EventPipe(int fd, std::string path);
    EventPipe(EventPipe &&other) noexcept;
    EventPipe &operator=(EventPipe &&other) noexcept;
    EventPipe(const EventPipe &) = delete;
    EventPipe &operator=(const EventPipe &) = delete;
    ~EventPipe();

    /*
     * Writes the held records, then this one; holds it when the pipe is
     * full, watched by `watcher` when there is one. Records are whole: 40
     * bytes are below PIPE_BUF, so a write is all or nothing.
     */
    WriteResult Send(const GROUPEVENT &record, DrainWatcher *watcher);
    const std::string &path() const { return path_; }
    /* Records waiting for the pipe to drain. */
    size_t heldCount() const;

private:
    class Backlog;
    void Close();

    int fd_ = -1;
    std::string path_;
    /* On the heap, made only for a pipe that fills: the watch's call finds it after a move. */
    std::unique_ptr<Backlog> backlog_;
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
