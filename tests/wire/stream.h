/*
 * Moving whole messages through a descriptor: writes that finish, and the
 * read of one message framed by its declared size alone, in the read sizes
 * of the reader it stands for. Nothing here allocates, so a benchmark's
 * timed loop may use it.
 */
#ifndef CMWIRE_STREAM_H
#define CMWIRE_STREAM_H

#include <stddef.h>
#include <stdint.h>

#include <chrono>
#include <optional>

#include "cmmsg.h"

namespace cmwire {

using Clock = std::chrono::steady_clock;

/* All of the bytes, through write(2) (pipes too); false once a write fails. */
bool WriteAll(int fd, const void *bytes, size_t length);
/* All of the bytes into a socket, never raising SIGPIPE; false once a send fails. */
bool SendAll(int fd, const void *bytes, size_t length);

/* How a reader takes one message off the stream. */
struct Framing {
    size_t readSize;  /* the most one read asks for */
    bool stopAtEnd;   /* never ask past the declared end: messages behind it stay unread */
};
/* The library's reads: CMMSG_READ_CHUNK bytes each, whatever the message declares. */
inline constexpr Framing kLibraryReads = {CMMSG_READ_CHUNK, false};
/* A whole header first, then exactly the rest it declares. */
inline constexpr Framing kExactReads = {SIZE_MAX, true};
/* As much as the buffer takes, in as few reads as the stream allows. */
inline constexpr Framing kGreedyReads = {SIZE_MAX, false};

/*
 * Reads one message into into[0, capacity) until its declared size has
 * arrived, and returns how many bytes arrived: more than declared when the
 * peer sent more than one read took. Nothing when the peer closed, a read
 * failed, the deadline passed first (a poll before each read; without a
 * deadline the reads block) or the declared size does not fit.
 */
std::optional<size_t> ReadMessage(int fd, void *into, size_t capacity, Framing framing,
                                  std::optional<Clock::time_point> deadline = std::nullopt);

} // namespace cmwire

#endif /* CMWIRE_STREAM_H */
