/*
 * The messages between the daemons of a cluster, as they travel in the one
 * CPG group all daemons share. Every field is little-endian and of a fixed
 * width; strings and blobs are a 32-bit length and the bytes. Each message
 * starts with the same four bytes:
 *
 *     u16 magic "CM" (0x4d43), u8 protocol version, u8 message type
 *
 * Decode refuses a message that is short, long (bytes after the last field),
 * of an unknown type or of a version this daemon does not speak, and says
 * why; no length in a message is trusted before it is checked against what
 * is left. A daemon speaks every version from kMinProtocolVersion up to its
 * own kProtocolVersion, and sends in the highest one every daemon it knows
 * speaks (SendVersion), so a daemon of the next version joins a cluster of
 * the previous one.
 *
 * Version 2 adds the process id and user id of each member's client to
 * every member record (in joins and SYNCs); a record of version 1 has none,
 * and its member's pid and uid are unknown.
 */
#ifndef CMDAEMON_PEER_PROTOCOL_H
#define CMDAEMON_PEER_PROTOCOL_H

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace cmd::peer {

inline constexpr uint16_t kMagic = 0x4d43; /* "CM" on the wire */
inline constexpr uint8_t kMinProtocolVersion = 1;
/* A build can raise it (-DCMDAEMON_PEER_PROTOCOL=3) to test a cluster of mixed versions. */
#ifdef CMDAEMON_PEER_PROTOCOL
inline constexpr uint8_t kProtocolVersion = CMDAEMON_PEER_PROTOCOL;
#else
inline constexpr uint8_t kProtocolVersion = 2;
#endif
/* The first version whose member records carry the client's pid and uid. */
inline constexpr uint8_t kVersionWithClientIds = 2;
static_assert(kProtocolVersion >= kMinProtocolVersion);

/*
 * No message is larger: a SYNC is cut into chunks below it. CPG's own limit
 * is about 1 MiB; staying well below keeps one message from holding the
 * totem ring for long.
 */
inline constexpr size_t kMaxMessageSize = 128 * 1024;

enum class MessageType : uint8_t {
    Hello = 1,
    Sync = 2,
    RoundTimeout = 3,
    Join = 4,
    Exit = 5,
    ClientGone = 6,
};

/* What must be alike on every daemon for their maps to agree. */
struct Fingerprint {
    uint64_t nodelist = 0; /* a hash of corosync's nodelist: node ids and names, in order */
    uint32_t maxMembers = 0;
    bool operator==(const Fingerprint &) const = default;
};

/* The versions a daemon speaks and what must match; carried by HELLO and every SYNC. */
struct Credentials {
    uint8_t minVersion = kMinProtocolVersion;
    uint8_t maxVersion = kProtocolVersion;
    Fingerprint fingerprint;
    bool operator==(const Credentials &) const = default;
};

/* One member of one group, as the daemon that holds it tells it. */
struct MemberRecord {
    std::string group;
    uint64_t client = 0; /* the client's id at the daemon that holds it */
    uint32_t number = 0; /* the member number, or the asked one in a join */
    bool primary = false;
    std::vector<uint8_t> privateData;
    std::vector<uint8_t> publicData;
    /* The client's process and user as its daemon's kernel told them; none from version 1. */
    std::optional<uint32_t> pid;
    std::optional<uint32_t> uid;
    bool operator==(const MemberRecord &) const = default;
};

/* A SYNC round: started by a new totem ring, or by a daemon's HELLO. */
struct RoundId {
    enum class Kind : uint8_t { Ring = 0, Hello = 1 };
    Kind kind = Kind::Ring;
    uint64_t origin = 0; /* Ring: the ring's representative nodeid; Hello: the sender's node */
    uint64_t sequence = 0; /* Ring: the ring's sequence; Hello: the sender's HELLO count */
    bool operator==(const RoundId &) const = default;
};

/* Sent first of all once a daemon is in the CPG group: it asks every daemon for a SYNC. */
struct Hello {
    uint64_t sequence = 0;
    Credentials credentials;
    bool operator==(const Hello &) const = default;
};

/*
 * One chunk of a daemon's SYNC for a round: its own members of every group.
 * `quorateRing` is the latest ring in which the sender was quorate and
 * settled its groups, which decides a member number claimed by two daemons.
 */
struct SyncChunk {
    RoundId round;
    Credentials credentials;
    uint64_t quorateRing = 0;
    uint32_t index = 0; /* 0, 1, ... in the order sent */
    bool last = false;
    std::vector<MemberRecord> members;
    bool operator==(const SyncChunk &) const = default;
};

/* The first of these in the agreed order ends a round without the SYNCs still missing. */
struct RoundTimeout {
    RoundId round;
    bool operator==(const RoundTimeout &) const = default;
};

/*
 * `ring` is the latest ring the sender knew of when it sent the join, quorate
 * then: every daemon grants it only in that ring, and ignores a join that a
 * ring change overtook (its sender sends it again).
 */
struct Join {
    uint64_t request = 0;
    MemberRecord member; /* number: the asked one, or 0xFFFFFFFF for any */
    uint64_t ring = 0;
    bool operator==(const Join &) const = default;
};

struct Exit {
    uint64_t request = 0;
    std::string group;
    uint64_t client = 0;
    uint32_t number = 0;
    bool operator==(const Exit &) const = default;
};

/* A client of the sender went away: its memberships in every group end. */
struct ClientGone {
    uint64_t client = 0;
    bool operator==(const ClientGone &) const = default;
};

using Message = std::variant<Hello, SyncChunk, RoundTimeout, Join, Exit, ClientGone>;

struct Decoded {
    uint8_t version = 0;
    Message message;
};

/* Bytes of a message in `version`, which must lie in [kMinProtocolVersion, kProtocolVersion]. */
std::vector<uint8_t> Encode(const Message &message, uint8_t version);

/* The message, or nullopt with the reason in `why` ("short", "unknown type 9", ...). */
std::optional<Decoded> Decode(std::span<const uint8_t> bytes, std::string *why);

/* The encoded size of one member record inside a SYNC chunk, in the newest version. */
size_t EncodedSize(const MemberRecord &member);

/*
 * A daemon's SYNC for a round, cut into chunks that each encode to at most
 * `maxMessageSize` bytes; at least one chunk (an empty one when there are no
 * members), the last one marked.
 */
std::vector<SyncChunk> ChunkSync(const RoundId &round, const Credentials &credentials,
                                 uint64_t quorateRing, std::vector<MemberRecord> members,
                                 size_t maxMessageSize = kMaxMessageSize);

/* "ring 3.1024" or "hello 2.7", for log lines. */
std::string RoundName(const RoundId &round);

} // namespace cmd::peer

#endif
