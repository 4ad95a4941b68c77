#include "event_pipe.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace cmd {

namespace {

constexpr std::string_view kPipePrefix = "/tmp/cmGroupEvent";

/* The handle address of the path's last part, in lower-case hex as %x prints it. */
bool IsHexAddress(std::string_view text)
{
    if (text.empty() || text.size() > 2 * sizeof(uint64_t))
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

/* Takes the text up to the next '_' off the front of rest. */
std::string_view TakeField(std::string_view &rest)
{
    size_t end = rest.find('_');
    std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return field;
}

/* The path the library would make for this process and thread, up to the handle address. */
std::string CheckPattern(std::string_view path, const PeerCredentials &peer, ULONG threadId)
{
    if (path.substr(0, kPipePrefix.size()) != kPipePrefix)
        return "is not of the pattern /tmp/cmGroupEvent<pid>_<tid>_<hex>";
    std::string_view rest = path.substr(kPipePrefix.size());
    std::string_view pid = TakeField(rest);
    std::string_view tid = TakeField(rest);
    if (pid != std::to_string(peer.pid))
        return "does not name the caller's process " + std::to_string(peer.pid);
    if (tid != std::to_string(static_cast<int32_t>(threadId)))
        return "does not name the request's thread " +
               std::to_string(static_cast<int32_t>(threadId));
    if (!IsHexAddress(rest))
        return "is not of the pattern /tmp/cmGroupEvent<pid>_<tid>_<hex>";
    return {};
}

std::string Because(const char *what)
{
    return std::string(what) + ": " + strerror(errno);
}

} // namespace

EventPipe::EventPipe(EventPipe &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_))
{
}

EventPipe &EventPipe::operator=(EventPipe &&other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0)
            close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

EventPipe::~EventPipe()
{
    if (fd_ >= 0)
        close(fd_);
}

EventPipe::WriteResult EventPipe::Write(const GROUPEVENT &record) const
{
    ssize_t n;
    do {
        n = write(fd_, &record, sizeof(record));
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof(record)))
        return WriteResult::Written;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return WriteResult::Full;
    if (n < 0 && errno == EPIPE)
        return WriteResult::Gone;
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
    return EventPipe(fd, std::move(name));
}

} // namespace cmd
