/*
 * The client side of the wire protocol, byte by byte, without the library:
 * the request writers of cmwire for this process and a fixed thread id, a
 * client that reads its responses as the library does (200-byte reads,
 * framed by the declared size alone) and fails the test on what the library
 * would refuse, and event pipes of the library's pattern.
 */
#ifndef CMDAEMON_TESTS_RAW_PROTOCOL_H
#define CMDAEMON_TESTS_RAW_PROTOCOL_H

#include <string.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "cmmsg.h"
#include "daemon_process.h"
#include "messages.h"
#include "socket.h"

namespace cmtest {

using cmwire::Bytes;
using cmwire::HeaderOf;
using cmwire::PayloadOf;
using cmwire::PutPayload;

/* The thread id raw requests carry; the event pipe paths name it too. */
inline constexpr ULONG kThreadId = 4242;

/* The member number that asks for the lowest free one. */
inline constexpr ULONG kAny = 0xFFFFFFFFu;

/* A zeroed request of `size` bytes with the header filled for this process. */
Bytes Request(USHORT type, size_t size, LONG status = 0);

Bytes JoinRequest(const std::string &group, ULONG member, const std::string &pipePath,
                  const std::string &privateData = "", const std::string &publicData = "");
Bytes RegisterRequest(const std::string &group, ULONG member);
Bytes ExitRequest(USHORT type, ULONG member, ULONG token);
Bytes GroupInfoRequest(const std::string &group);
Bytes PrivateInfoRequest(ULONG asked, ULONG ownMember, ULONG ownToken);
Bytes PublicInfoRequest(const std::string &group, ULONG member);

/* The member data of a type 10 or 11 response. */
std::string MemberDataOf(const Bytes &response);

/* The path the library makes for a handle of this process at `handle`. */
std::string EventPipePath(uintptr_t handle);

class RawClient {
public:
    explicit RawClient(const std::string &path = kSocketPath);
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    bool connected() const { return client_.connected(); }
    bool Send(const Bytes &bytes);

    /*
     * One response: reads of 200 bytes until its declared size has arrived.
     * Nothing when the connection closed or nothing came in time; more bytes
     * than declared fail the test, as they fail the library's exchange.
     */
    std::optional<Bytes> Receive(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
    /*
     * One response of several sent back to back: its header first, then just
     * the rest it declares, so the responses behind it stay unread.
     */
    std::optional<Bytes> ReceiveOneOfMany(
        std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
    std::optional<Bytes> Exchange(const Bytes &request,
                                  std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

    /* The daemon closed the connection within `limit`. */
    bool ClosedByPeer(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
    void Close() { client_.Close(); }

private:
    cmwire::RawClient client_;
};

/* A membership made through a raw client. */
struct Granted {
    LONG status = 0;
    ULONG number = 0;
    ULONG token = 0;
};
Granted JoinThrough(RawClient &client, const Bytes &request);

/*
 * An event pipe made and opened as the library makes it, before its join is
 * sent; removed again with the object, where the library would leave it.
 */
class EventFifo {
public:
    explicit EventFifo(uintptr_t handle);
    EventFifo(const EventFifo &) = delete;
    EventFifo &operator=(const EventFifo &) = delete;
    ~EventFifo();

    const std::string &path() const { return path_; }

    /* The next record, or nothing when none arrives within `limit`. */
    std::optional<GROUPEVENT> Next(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

    /* Reads every record already there. */
    std::vector<GROUPEVENT> Drain();

    /* The writer has closed its end (and nothing is left to read). */
    bool HungUp(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

private:
    std::string path_;
    int fd_ = -1;
};

/* The member map with exactly these members. */
CMGROUPMAP MapOf(std::initializer_list<ULONG> members);

} // namespace cmtest

inline bool operator==(const CMGROUPMAP &a, const CMGROUPMAP &b)
{
    return memcmp(a.MemberBits, b.MemberBits, sizeof(a.MemberBits)) == 0;
}

#endif
