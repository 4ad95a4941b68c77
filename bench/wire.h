/*
 * The canned side of the benchmarks: a responder that answers every request
 * type at once with fixed bytes, and a raw client that exchanges the same
 * request bytes with it the way the library does (one write, 200-byte reads),
 * without the library. Both ends use the wire records of cmmsg.h.
 */
#ifndef BENCH_WIRE_H
#define BENCH_WIRE_H

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "cmmsg.h"

namespace bench {

inline constexpr const char *kSocketPath = "/tmp/.vantikcmsock";
inline constexpr ULONG kMaxNodes = 4;
inline constexpr ULONG kMemberDataSize = 1000; /* private and public data of every member */

/* Binds the daemon's socket path, then serves it from a child process; returns the child's pid. */
pid_t StartResponder();
/* Ends the responder started by StartResponder. */
void StopResponder(pid_t pid);
/* Something (the responder, cmdaemon) accepts connections on the daemon's socket path now. */
bool SocketListens();

/* A request message as the library sends it: zero-filled, header filled. */
std::vector<unsigned char> Request(USHORT type, size_t size);
std::vector<unsigned char> GroupInfoRequest(const std::string &group);
std::vector<unsigned char> JoinRequest(const std::string &group, const std::string &pipePath);
std::vector<unsigned char> ExitRequest(ULONG memberNo, ULONG memberCtx);
std::vector<unsigned char> PrivateInfoRequest(ULONG memberNo, ULONG memberCtx, ULONG asked);
std::vector<unsigned char> PublicInfoRequest(const std::string &group, ULONG memberNo);

/* The library's exchange without the library: one connection, one request at a time. */
class RawClient {
public:
    RawClient();
    ~RawClient();
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    /* Writes the request, reads the response in 200-byte reads; false on any failure. */
    bool Exchange(const std::vector<unsigned char> &request, void *response, size_t capacity);
    /* The two halves of an exchange, for clients that keep many connections in flight. */
    bool Send(const std::vector<unsigned char> &request);
    bool Receive(void *response, size_t capacity);

private:
    int fd_;
};

} // namespace bench

#endif
