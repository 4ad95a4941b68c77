/*
 * The client protocol's vocabulary, shared by the library, the daemon and
 * cmctl: where the sockets are, how an event pipe is named, how large each
 * message of each type is, what the daemon's statuses and the group events
 * are called, and the bit maps of members and nodes. The records themselves
 * are in cmmsg.h.
 *
 * Nothing here allocates or throws, so the library can use all of it, but
 * for EventLabel, which the library has no use for.
 */
#ifndef SRVR_CMPROTO_H
#define SRVR_CMPROTO_H

#include <inttypes.h>
#include <stddef.h>

#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "cmmsg.h"

namespace cmproto {

/* The release of the daemon, cmctl and the library, as `--version` prints it. */
const char *ProductVersion();

/* ---- Sockets ---------------------------------------------------------- */

/* The client socket every library instance connects to. */
inline constexpr char kSocketPath[] = "/tmp/.vantikcmsock";
/* The operator's socket beside it, for the daemon's own user and root. */
inline constexpr char kAdminSocketPath[] = "/tmp/.vantikcmsock.admin";

/* ---- Event pipes ------------------------------------------------------ */

/*
 * A primary member's event pipe is "/tmp/cmGroupEvent<pid>_<tid>_<hex>":
 * the process, the thread that joined, and the group handle's address in
 * lower-case hex.
 */
inline constexpr std::string_view kEventPipePrefix = "/tmp/cmGroupEvent";
/* Room for the longest path the library makes, terminator included. */
inline constexpr size_t kEventPipePathCapacity = 256;

/* Writes the path of a pipe; returns its length without the terminator. */
size_t FormatEventPipePath(char (&path)[kEventPipePathCapacity], int pid, int threadId,
                           uintptr_t handle);

/* The three fields of a pipe path, as text. */
struct EventPipeFields {
    std::string_view pid;
    std::string_view threadId;
    std::string_view handle; /* checked: 1 to 16 lower-case hex digits */
};

/* The fields of a path of the pipe pattern, or nothing for any other path. */
std::optional<EventPipeFields> ParseEventPipePath(std::string_view path);

/* ---- Message sizes ---------------------------------------------------- */

/*
 * A join carries the fixed record, then the pipe path with its terminator,
 * the private and the public bytes; it declares 23 bytes more than that,
 * all of them zero, and its response has room for the record and the
 * bytes behind it.
 */
/* In 64 bits, so that two data lengths near 4 GiB cannot wrap round to a small size on x86. */
constexpr uint64_t JoinPayloadSize(uint64_t pathSize, uint64_t privateSize, uint64_t publicSize)
{
    return GROUPJOIN_FIXED_SIZE + pathSize + privateSize + publicSize;
}
constexpr uint64_t JoinRequestSize(uint64_t payloadSize)
{
    return CMMSG_SIZE(payloadSize) + CMMSG_HDR_SIZE;
}
constexpr size_t JoinResponseCapacity(size_t payloadSize) { return CMMSG_SIZE(payloadSize); }

/* What a request of one type declares and how much room its response needs. */
struct MessageShape {
    USHORT type;
    const char *name;        /* "GROUPJOIN" */
    size_t requestSize;      /* the size declared; for a join, the least */
    bool requestSizeExact;   /* false only for a join, whose bytes follow its record */
    size_t responseCapacity; /* the room a client keeps; 0: no response (goodbye), or a join's own */
};

inline constexpr MessageShape kMessageShapes[] = {
    {CMMSGTYPE_IDINFO, "IDINFO", CMMSG_HDR_SIZE, true, CMMSG_SIZE(sizeof(CMIDINFO))},
    {CMMSGTYPE_NODEINFO, "NODEINFO", CMMSG_HDR_SIZE, true, CMMSG_SIZE(sizeof(NODEINFO))},
    {CMMSGTYPE_NODENAMES, "NODENAMES", CMMSG_HDR_SIZE, true, CMMSG_SIZE(sizeof(CMNODENAMES))},
    {CMMSGTYPE_NODESTATE, "NODESTATE", CMMSG_HDR_SIZE, true, CMMSG_SIZE(sizeof(NODESTATE))},
    {CMMSGTYPE_GROUPINFO, "GROUPINFO", CMMSG_SIZE(sizeof(GROUPINFO)), true,
     CMMSG_SIZE(sizeof(GROUPINFO))},
    {CMMSGTYPE_GROUPJOIN, "GROUPJOIN", JoinRequestSize(GROUPJOIN_FIXED_SIZE), false, 0},
    {CMMSGTYPE_GROUPEXIT, "GROUPEXIT", CMMSG_SIZE(sizeof(GROUPEXIT)), true, CMMSG_HDR_SIZE},
    {CMMSGTYPE_GROUPREGISTER, "GROUPREGISTER", CMMSG_SIZE(GROUPJOIN_FIXED_SIZE), true,
     CMMSG_SIZE(GROUPJOIN_FIXED_SIZE)},
    {CMMSGTYPE_GROUPDEREGISTER, "GROUPDEREGISTER", CMMSG_SIZE(sizeof(GROUPEXIT)), true,
     CMMSG_HDR_SIZE},
    /* The private data request declares 23 bytes more than its record. */
    {CMMSGTYPE_PRIVATEINFO, "PRIVATEINFO",
     CMMSG_SIZE(GROUPMEMBERINFO_FIXED_SIZE) + CMMSG_HDR_SIZE, true, CM_MEMBERINFO_CAPACITY},
    {CMMSGTYPE_PUBLICINFO, "PUBLICINFO", CMMSG_SIZE(GROUPMEMBERINFO_FIXED_SIZE), true,
     CM_MEMBERINFO_CAPACITY},
    {CMMSGTYPE_CLIENTEXIT, "CLIENTEXIT", CMMSG_HDR_SIZE, true, 0},
};

/* The shape of a message type, or nullptr for a type no client sends. */
constexpr const MessageShape *ShapeOf(USHORT type)
{
    for (const MessageShape &shape : kMessageShapes)
        if (shape.type == type)
            return &shape;
    return nullptr;
}

/* The size a request of a fixed-size type declares. */
constexpr size_t RequestSize(CMMSGTYPE type) { return ShapeOf(type)->requestSize; }
/* The room a client keeps for the response to a request of a fixed-size type. */
constexpr size_t ResponseCapacity(CMMSGTYPE type) { return ShapeOf(type)->responseCapacity; }

/* The longest member data a client can read back whole: its capacity less the record. */
inline constexpr size_t kMaxMemberData =
    CM_MEMBERINFO_CAPACITY - CMMSG_SIZE(GROUPMEMBERINFO_FIXED_SIZE);

/* ---- Statuses --------------------------------------------------------- */

/*
 * The daemon's response statuses. The library takes any negative status as
 * a failed request and tells only -10, a refused join, apart from the others.
 */
enum Status : LONG {
    kStatusOk = 0,
    kStatusMalformed = -1,         /* size, lengths or terminators do not fit the type */
    kStatusWrongProcess = -2,      /* the header's procId is not the peer's process */
    kStatusUnknownType = -3,
    kStatusNoSuchMembership = -4,  /* exit: number, token and connection do not match */
    kStatusNotAMember = -5,        /* private data asked by a non-member of the group */
    kStatusNoSuchMember = -6,      /* member data of a member that is not there */
    kStatusBadEventPipe = -7,
    kStatusDataTooLarge = -8,      /* member data that could never be read back whole */
    kStatusTooManyMemberships = -9,
    /* member number taken, out of range, group full, or the user at its [limits] */
    kStatusJoinRefused = -10,
    /* The peer's user may not use this daemon ([access]); the connection closes after it. */
    kStatusNotPermitted = -11
};

/* What a status means, in a few words; "failed" for one no daemon sends. */
const char *StatusText(LONG status);

/* ---- Group events ----------------------------------------------------- */

/* "RECONFIG", "SUSPEND", ...; nullptr for a value no daemon writes. */
const char *EventName(ULONG event);
/* The name, or "EVENT<n>" for a value no daemon writes: for log lines and cmctl's output. */
inline std::string EventLabel(ULONG event)
{
    const char *name = EventName(event);
    return name != nullptr ? name : "EVENT" + std::to_string(event);
}
/* The event of a name, in any case ("suspend", "SUSPEND"); nothing for an unknown name. */
std::optional<ULONG> EventOfName(std::string_view name);

/* ---- Member and node maps --------------------------------------------- */

/* Member or node n is in a map when bit (n mod 8) of byte n / 8 is set. */
template <size_t N>
constexpr bool BitSet(const UCHAR (&bits)[N], ULONG n)
{
    return n < 8 * N && ((bits[n / 8] >> (n % 8)) & 1) != 0;
}
template <size_t N>
constexpr void SetBit(UCHAR (&bits)[N], ULONG n)
{
    if (n < 8 * N)
        bits[n / 8] = static_cast<UCHAR>(bits[n / 8] | (1u << (n % 8)));
}
template <size_t N>
constexpr ULONG BitCount(const UCHAR (&bits)[N])
{
    ULONG count = 0;
    for (ULONG n = 0; n < 8 * N; n++)
        count += BitSet(bits, n) ? 1 : 0;
    return count;
}

inline constexpr ULONG kMapMembers = 8 * sizeof(CMGROUPMAP::MemberBits);

constexpr bool HasMember(const CMGROUPMAP &map, ULONG number) { return BitSet(map.MemberBits, number); }
constexpr void AddMember(CMGROUPMAP &map, ULONG number) { SetBit(map.MemberBits, number); }
constexpr ULONG MemberCount(const CMGROUPMAP &map) { return BitCount(map.MemberBits); }
constexpr bool HasNode(const NMNODEMAP &map, ULONG node) { return BitSet(map.NodeBits, node); }
constexpr void AddNode(NMNODEMAP &map, ULONG node) { SetBit(map.NodeBits, node); }

} // namespace cmproto

#endif /* SRVR_CMPROTO_H */
