/*
 * The daemon's socket from either side without the library: listening at a
 * path, connecting to it, and a raw client that exchanges bytes the way the
 * library does (one write per request, framed reads of each response).
 */
#ifndef CMWIRE_SOCKET_H
#define CMWIRE_SOCKET_H

#include <sys/un.h>

#include <chrono>
#include <optional>

#include "cmproto.h"
#include "records.h"
#include "stream.h"

namespace cmwire {

/* AF_UNIX and the NUL-terminated path, zero behind it. */
struct sockaddr_un UnixAddress(const char *path);

/* A stream socket connected to path (close-on-exec), or -1 with errno set. */
int ConnectTo(const char *path);

/* Something accepts connections at path now. */
bool Listens(const char *path);

/*
 * A stream socket listening at path (close-on-exec; `flags` adds e.g.
 * SOCK_NONBLOCK), or -1 with errno set. A socket file left behind by a
 * listener that is gone is taken over; one that still listens is not.
 */
int ListenAt(const char *path, int backlog, int flags = 0);

/* One connection to the daemon's socket, closed with the object. */
class RawClient {
public:
    explicit RawClient(const char *path = cmproto::kSocketPath);
    ~RawClient();
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    bool Send(const void *bytes, size_t length) { return SendAll(fd_, bytes, length); }
    bool Send(const Bytes &bytes) { return Send(bytes.data(), bytes.size()); }
    /* One response, as ReadMessage reads it. */
    std::optional<size_t> Receive(void *into, size_t capacity, Framing framing = kLibraryReads,
                                  std::optional<Clock::time_point> deadline = std::nullopt)
    {
        return ReadMessage(fd_, into, capacity, framing, deadline);
    }
    /* One response in the library's reads: true when exactly its declared size arrived. */
    bool ReceiveWhole(void *into, size_t capacity);
    /* The library's exchange: one write, then ReceiveWhole. */
    bool Exchange(const Bytes &request, void *response, size_t capacity)
    {
        return Send(request) && ReceiveWhole(response, capacity);
    }

    /* The peer closed the connection within `limit`. */
    bool ClosedByPeer(std::chrono::milliseconds limit);
    void Close();

private:
    int fd_ = -1;
};

} // namespace cmwire

#endif /* CMWIRE_SOCKET_H */
