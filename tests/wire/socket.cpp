/*
 * Opens, probes and serves Unix stream sockets by path. ListenAt binds through
 * BindTakingOverStale, which asks ConnectTo whether a path in use still has a listener before it
 * unlinks the file. Failures travel as -1 with errno, so the failure paths save errno around
 * close. RawClient owns one connected descriptor and treats -1 as closed.
 */
#include "socket.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace cmwire {

struct sockaddr_un UnixAddress(const char *path)
{
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", path);
    return address;
}

int ConnectTo(const char *path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    struct sockaddr_un address = UnixAddress(path);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) != 0) {
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

bool Listens(const char *path)
{
    int fd = ConnectTo(path);
    if (fd >= 0)
        close(fd);
    return fd >= 0;
}

namespace {

/* Binds fd at path, taking the path over only from a listener that is gone. */
bool BindTakingOverStale(int fd, const char *path)
{
    struct sockaddr_un address = UnixAddress(path);
    auto *sa = reinterpret_cast<struct sockaddr *>(&address);
    if (bind(fd, sa, sizeof(address)) == 0)
        return true;
    if (errno != EADDRINUSE)
        return false;
    int probe = ConnectTo(path);
    // ECONNREFUSED means the socket file exists with nobody listening; another failure, such as
    // denied access, proves nothing and leaves the file alone.
    bool stale = probe < 0 && errno == ECONNREFUSED;
    if (probe >= 0)
        close(probe);
    if (!stale) {
        // ConnectTo may have overwritten errno, so the reason bind failed is put back.
        errno = EADDRINUSE;
        return false;
    }
    return unlink(path) == 0 && bind(fd, sa, sizeof(address)) == 0;
}

} // namespace

int ListenAt(const char *path, int backlog, int flags)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    if (fd < 0)
        return -1;
    if (!BindTakingOverStale(fd, path) || listen(fd, backlog) != 0) {
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

RawClient::RawClient(const char *path) : fd_(ConnectTo(path)) {}

RawClient::~RawClient() { Close(); }

void RawClient::Close()
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

bool RawClient::ReceiveWhole(void *into, size_t capacity)
{
    std::optional<size_t> received = Receive(into, capacity);
    USHORT declared = 0;
    if (received)
        memcpy(&declared, static_cast<const uint8_t *>(into) + offsetof(CMMSG, size), sizeof(declared));
    // More bytes than declared also give false, for example two 23-byte responses taken by one
    // read: 46 is not 23.
    return received && *received == declared;
}

bool RawClient::ClosedByPeer(std::chrono::milliseconds limit)
{
    struct pollfd waitFor = {fd_, POLLIN, 0};
    if (poll(&waitFor, 1, static_cast<int>(limit.count())) != 1)
        return false;
    /* A close with our bytes unread arrives as a reset rather than an end of file. */
    uint8_t byte;
    // Zero is end of file and negative a reset; a waiting data byte is consumed and gives false.
    return read(fd_, &byte, 1) <= 0;
}

} // namespace cmwire
