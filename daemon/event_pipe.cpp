#include "event_pipe.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "cmproto.h"
#include "log.h"

namespace cmd {

namespace {

/* The path the library would make for this process and thread, whatever the handle address. */
std::string CheckPattern(std::string_view path, const PeerCredentials &peer, ULONG threadId)
{
    std::optional<cmproto::EventPipeFields> fields = cmproto::ParseEventPipePath(path);
    if (!fields)
        return "is not of the pattern /tmp/cmGroupEvent<pid>_<tid>_<hex>";
    if (fields->pid != std::to_string(peer.pid))
        return "does not name the caller's process " + std::to_string(peer.pid);
    if (fields->threadId != std::to_string(static_cast<int32_t>(threadId)))
        return "does not name the request's thread " +
               std::to_string(static_cast<int32_t>(threadId));
    return {};
}

std::string Because(const char *what)
{
    return std::string(what) + ": " + strerror(errno);
}

/*
 * Twice the default: 3,264 records (102 to a page), enough for a host that
 * reads late now and then to miss no map. Not more, as each pipe's size
 * counts against its owner's pipe-user-pages-soft: at this size a client's
 * 256 memberships take half of the default 16,384 pages, and beyond that
 * limit the kernel gives that user's new pipes one or two pages.
 */
constexpr int kWantedPipeBytes = 128 * 1024;

/* /proc/sys/fs/pipe-max-size, read once; the default pipe size when it cannot be read. */
int PipeSizeLimit()
{
    static const int limit = [] {
        int bytes = 0;
        if (FILE *file = fopen("/proc/sys/fs/pipe-max-size", "re")) {
            if (fscanf(file, "%d", &bytes) != 1)
                bytes = 0;
            fclose(file);
        }
        return bytes > 0 ? bytes : 65536;
    }();
    return limit;
}

/* A refusal (the owner is over pipe-user-pages-soft and the daemon may not pass it) keeps the size. */
void RaisePipeSize(int fd)
{
    int wanted = std::min(kWantedPipeBytes, PipeSizeLimit());
    if (fcntl(fd, F_GETPIPE_SZ) < wanted)
        (void)fcntl(fd, F_SETPIPE_SZ, wanted);
}

enum class Outcome { Written, Full, Gone, Failed };

Outcome WriteRecord(int fd, const GROUPEVENT &record)
{
    ssize_t n;
    do {
        n = write(fd, &record, sizeof(record));
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof(record)))
        return Outcome::Written;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return Outcome::Full;
    if (n < 0 && errno == EPIPE)
        return Outcome::Gone;
    return Outcome::Failed;
}

} // namespace

/* The records a full pipe could not take, and the watch that writes them when it drains. */
class EventPipe::Backlog {
public:
    Backlog(int fd, const std::string &path) : fd_(fd), path_(path) {}

    bool empty() const { return held_.empty(); }
    size_t size() const { return held_.size(); }

    /* The latest of each kind stays, after every record made before it. */
    void Hold(const GROUPEVENT &record)
    {
        auto sameKind = std::find_if(held_.begin(), held_.end(), [&](const GROUPEVENT &held) {
            return held.event == record.event;
        });
        if (sameKind != held_.end()) {
            held_.erase(sameKind);
            replaced_++;
        }
        held_.push_back(record);
    }

    /* Writes held records in order while the pipe takes them; a reader gone drops them all. */
    Outcome Flush()
    {
        if (held_.empty())
            return Outcome::Written;
        while (!held_.empty()) {
            Outcome outcome = WriteRecord(fd_, held_.front());
            if (outcome == Outcome::Full)
                return outcome;
            if (outcome != Outcome::Written) {
                LogWarning("event pipe %s: %zu held event%s dropped: %s", path_.c_str(),
                           held_.size(), held_.size() == 1 ? "" : "s",
                           outcome == Outcome::Gone ? "nobody reads it" : strerror(errno));
                held_.clear();
                return outcome;
            }
            held_.erase(held_.begin());
            written_++;
        }
        LogLine("event pipe %s read again: %zu held event%s written, %zu replaced by later ones",
                path_.c_str(), written_, written_ == 1 ? "" : "s", replaced_);
        written_ = replaced_ = 0;
        return Outcome::Written;
    }

    void Watch(DrainWatcher *watcher)
    {
        if (watcher != nullptr)
            watcher_ = watcher;
        if (watch_ == nullptr && watcher_ != nullptr)
            watch_ = watcher_->OnceWritable(fd_, [this] { Drained(); });
    }

private:
    /* From the loop, in the watch's own call: the watch is dropped first, then made again if need be. */
    void Drained()
    {
        watch_.reset();
        if (Flush() == Outcome::Full)
            Watch(nullptr);
    }

    int fd_;
    std::string path_;
    std::vector<GROUPEVENT> held_; /* at most one a kind */
    size_t written_ = 0;
    size_t replaced_ = 0;
    DrainWatcher *watcher_ = nullptr;
    std::unique_ptr<DrainWatch> watch_; /* last: it goes first, so that it never calls a backlog gone */
};

EventPipe::EventPipe(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

EventPipe::EventPipe(EventPipe &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)),
      backlog_(std::move(other.backlog_))
{
}

EventPipe &EventPipe::operator=(EventPipe &&other) noexcept
{
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
        backlog_ = std::move(other.backlog_);
    }
    return *this;
}

EventPipe::~EventPipe()
{
    Close();
}

/* The watch goes before the descriptor it watches. */
void EventPipe::Close()
{
    backlog_.reset();
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

size_t EventPipe::heldCount() const
{
    return backlog_ ? backlog_->size() : 0;
}

EventPipe::WriteResult EventPipe::Send(const GROUPEVENT &record, DrainWatcher *watcher)
{
    if (backlog_) {
        Outcome before = backlog_->Flush();
        if (before == Outcome::Gone || before == Outcome::Failed) {
            backlog_.reset();
            return before == Outcome::Gone ? WriteResult::Gone : WriteResult::Failed;
        }
        if (!backlog_->empty()) {
            backlog_->Hold(record);
            backlog_->Watch(watcher);
            return WriteResult::Held;
        }
        backlog_.reset();
    }
    switch (WriteRecord(fd_, record)) {
    case Outcome::Written:
        return WriteResult::Written;
    case Outcome::Full:
        LogWarning("event pipe %s is full: its events are held until it is read", path_.c_str());
        backlog_ = std::make_unique<Backlog>(fd_, path_);
        backlog_->Hold(record);
        backlog_->Watch(watcher);
        return WriteResult::Held;
    case Outcome::Gone:
        return WriteResult::Gone;
    case Outcome::Failed:
        break;
    }
    return WriteResult::Failed;
}

std::variant<EventPipe, std::string> OpenEventPipe(std::string_view path,
                                                   const PeerCredentials &peer, ULONG threadId)
{
    if (std::string why = CheckPattern(path, peer, threadId); !why.empty())
        return why;
    std::string name(path);

    /* Checked before the open, so that nothing but a FIFO is ever opened... */
    struct stat before;
    if (lstat(name.c_str(), &before) != 0)
        return Because("cannot be examined");
    if (!S_ISFIFO(before.st_mode))
        return std::string("is not a FIFO");
    if (before.st_uid != peer.uid)
        return "is owned by uid " + std::to_string(before.st_uid) + ", not by the caller's uid " +
               std::to_string(peer.uid);

    /* ...and again after it, on the descriptor, in case the path was swapped in between. */
    int fd = open(name.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ENXIO ? std::string("has no reader") : Because("cannot be opened");
    struct stat after;
    if (fstat(fd, &after) != 0 || after.st_dev != before.st_dev || after.st_ino != before.st_ino ||
        !S_ISFIFO(after.st_mode)) {
        close(fd);
        return std::string("changed while it was opened");
    }
    RaisePipeSize(fd);
    return EventPipe(fd, std::move(name));
}

} // namespace cmd
