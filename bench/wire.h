/*
 * The canned side of the benchmarks: a responder that answers every request
 * type at once with fixed bytes, and the raw client that exchanges the same
 * request bytes with it the way the library does, without the library. The
 * bytes and the client are cmwire's (tests/wire).
 */
#ifndef BENCH_WIRE_H
#define BENCH_WIRE_H

#include <sys/types.h>

#include "cmproto.h"
#include "messages.h"
#include "socket.h"

namespace bench {

inline constexpr const char *kSocketPath = cmproto::kSocketPath;
inline constexpr ULONG kMaxNodes = 4;
inline constexpr ULONG kMemberDataSize = 1000; /* private and public data of every member */
/* The member number a join or registration gives to ask for the lowest free one. */
inline constexpr ULONG kAnyMember = 0xFFFFFFFFu;

/* Binds the daemon's socket path, then serves it from a child process; returns the child's pid. */
pid_t StartResponder();
/* Ends the responder started by StartResponder. */
void StopResponder(pid_t pid);
/* Something (the responder, cmdaemon) accepts connections on the daemon's socket path now. */
inline bool SocketListens() { return cmwire::Listens(kSocketPath); }

/* The library's exchange without the library; the benchmark ends when it cannot connect. */
class RawClient : public cmwire::RawClient {
public:
    RawClient();
};

} // namespace bench

#endif
