/*
 * Moves whole messages over descriptors that may take or deliver only part of them at a time.
 * WriteAll and SendAll share the loop in WriteEvery and differ in the system call. ReadMessage
 * gathers bytes until it has the size the message itself declares, and calls Readable before each
 * read when there is a deadline. Interrupted calls are retried; other failures end the transfer.
 */
#include "stream.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace cmwire {

namespace {

/* The header's `type` and `size`: enough to know where the message ends. */
constexpr size_t kSizeKnownAt = offsetof(CMMSG, seqNo);

bool Readable(int fd, Clock::time_point deadline)
{
    // Rounding up keeps a remaining 0.4 ms as a 1 ms wait instead of a poll that returns at once.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    struct pollfd waitFor = {fd, POLLIN, 0};
    int rc;
    do {
        // A passed deadline gives 0, since a negative timeout would wait forever.
        rc = poll(&waitFor, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    } while (rc < 0 && errno == EINTR);
    return rc == 1;
}

/* Writes until every byte is out, through one call that may take only some of them. */
template <class WriteSome>
bool WriteEvery(int fd, const void *bytes, size_t length, WriteSome writeSome)
{
    const uint8_t *cursor = static_cast<const uint8_t *>(bytes);
    while (length > 0) {
        ssize_t n = writeSome(fd, cursor, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        cursor += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

bool WriteAll(int fd, const void *bytes, size_t length)
{
    return WriteEvery(fd, bytes, length, [](int to, const void *from, size_t n) { return write(to, from, n); });
}

bool SendAll(int fd, const void *bytes, size_t length)
{
    return WriteEvery(fd, bytes, length,
                      [](int to, const void *from, size_t n) { return send(to, from, n, MSG_NOSIGNAL); });
}

std::optional<size_t> ReadMessage(int fd, void *into, size_t capacity, Framing framing,
                                  std::optional<Clock::time_point> deadline)
{
    uint8_t *buffer = static_cast<uint8_t *>(into);
    size_t have = 0;
    /* The declared size once it has arrived; before, what is asked for first. */
    size_t end = framing.stopAtEnd ? CMMSG_HDR_SIZE : kSizeKnownAt;
    while (have < end) {
        size_t room = capacity - have;
        if (framing.stopAtEnd)
            room = std::min(room, end - have);
        // The buffer filled up before the declared end, as when 100 bytes are declared and 99 fit.
        if (room == 0)
            return std::nullopt;
        if (deadline && !Readable(fd, *deadline))
            return std::nullopt;
        ssize_t n = read(fd, buffer + have, std::min(room, framing.readSize));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::nullopt;
        have += static_cast<size_t>(n);
        if (have >= kSizeKnownAt) {
            USHORT declared;
            memcpy(&declared, buffer + offsetof(CMMSG, size), sizeof(declared));
            // The declared size replaces the first goal: a 20-byte header that declares 25 leaves
            // 5 to read.
            end = declared;
        }
    }
    return have;
}

} // namespace cmwire
