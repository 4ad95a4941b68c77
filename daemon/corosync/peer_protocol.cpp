/*
 * Turns the daemons' messages into bytes and back, and cuts a list of members into SYNC chunks.
 * Encode writes the header and calls the Put overload of the message's alternative; Decode checks
 * the header, makes an empty message of the named type and lets the matching Get fill it. Put and
 * Get of a type must handle the same fields in the same order. The version in the Writer or Reader
 * decides whether member records carry a pid and uid, and EncodedSize repeats the layout of a
 * record by hand, so a new field there has to be added in all three.
 */
#include "peer_protocol.h"

#include <assert.h>
#include <stdio.h>

#include <type_traits>

#include "cmmsg.h"

namespace cmd::peer {
namespace {

/*
 * A group name the daemon holds comes from a 128-byte request field read up
 * to its terminator, so it is 1 to 128 bytes and has no NUL in it.
 */
constexpr size_t kMaxGroupName = CM_GROUPNAME_SIZE;
// Applies to the private and the public data separately, not to their sum.
constexpr size_t kMaxMemberData = CM_MEMBERINFO_CAPACITY;
// Two bytes of magic, one of version and one of type.
constexpr size_t kHeaderSize = 4;
/* A pid or uid its daemon did not know, in a record of version 2 or later. */
constexpr uint32_t kUnknownId = 0xFFFFFFFF;

/* Appends fields byte by byte, least significant first, whatever the host's order. */
class Writer {
public:
    // The version is only remembered for the Put overloads to ask about; Encode writes it into the
    // header itself.
    explicit Writer(uint8_t version) : version_(version) {}
    uint8_t version() const { return version_; }
    void U8(uint8_t value) { bytes_.push_back(value); }
    void U16(uint16_t value) { Little(value, 2); }
    void U32(uint32_t value) { Little(value, 4); }
    void U64(uint64_t value) { Little(value, 8); }
    void Bool(bool value) { U8(value ? 1 : 0); }

    void Blob(std::span<const uint8_t> data)
    {
        U32(static_cast<uint32_t>(data.size()));
        bytes_.insert(bytes_.end(), data.begin(), data.end());
    }

    void String(const std::string &text)
    {
        Blob({reinterpret_cast<const uint8_t *>(text.data()), text.size()});
    }

    // Moves the bytes out, so this is the last call on a writer.
    std::vector<uint8_t> Take() { return std::move(bytes_); }

private:
    void Little(uint64_t value, int width)
    {
        // The magic 0x4d43 with width 2 is appended as 0x43, then 0x4d, which reads "CM" in the
        // message.
        for (int i = 0; i < width; ++i)
            bytes_.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }

    uint8_t version_;
    std::vector<uint8_t> bytes_;
};

/*
 * Takes fields from the front of a message. The first fault is kept and
 * every read after it gives zero or empty, so a decoder reads straight on
 * and looks at Failed() once; nothing is allocated past the bytes there are.
 */
class Reader {
public:
    // Keeps a view and no copy, so the message's bytes must outlive the reader. Blob and Group
    // copy what they return.
    explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    /* The message's version, once its header is read: the fields of a body depend on it. */
    uint8_t version() const { return version_; }
    void SetVersion(uint8_t version) { version_ = version; }

    uint8_t U8() { return static_cast<uint8_t>(Little(1)); }
    uint16_t U16() { return static_cast<uint16_t>(Little(2)); }
    uint32_t U32() { return static_cast<uint32_t>(Little(4)); }
    uint64_t U64() { return Little(8); }

    bool Bool()
    {
        uint8_t value = U8();
        // Any byte other than 0 and 1 is a fault. After an earlier fault U8 gives 0, which passes
        // here as false.
        if (value > 1)
            Fail("bool " + std::to_string(value));
        return value == 1;
    }

    std::vector<uint8_t> Blob(const char *what, size_t limit)
    {
        std::span<const uint8_t> data = Take(what, limit);
        return {data.begin(), data.end()};
    }

    std::string Group()
    {
        std::span<const uint8_t> data = Take("group name", kMaxGroupName);
        std::string name(data.begin(), data.end());
        // Take has already checked the upper bound of the length; the lower bound and the NUL rule
        // are left to check here.
        if (!Failed() && name.empty())
            Fail("empty group name");
        if (name.find('\0') != std::string::npos)
            Fail("group name with a NUL byte");
        return name;
    }

    // Cannot wrap below zero: position_ advances only after a check against this same value.
    size_t Left() const { return bytes_.size() - position_; }
    bool Failed() const { return !why_.empty(); }
    const std::string &Why() const { return why_; }

    void Fail(std::string why)
    {
        // A later fault may be a mere consequence of the first, so the first reason stays. The
        // text doubles as the failure flag and must therefore never be empty.
        if (!Failed())
            why_ = std::move(why);
    }

private:
    uint64_t Little(size_t width)
    {
        // A short read consumes nothing and gives 0, and so does every read after a fault, even if
        // enough bytes are left.
        if (Failed() || Left() < width) {
            Fail("short");
            return 0;
        }
        uint64_t value = 0;
        // The byte is widened before the shift, since an int cannot be shifted by 32 bits or more.
        // Bytes 0x43, 0x4d give 0x43 | 0x4d00 = 0x4d43.
        for (size_t i = 0; i < width; ++i)
            value |= uint64_t{bytes_[position_ + i]} << (8 * i);
        position_ += width;
        return value;
    }

    /* A length and that many bytes; the length is checked before anything is taken. */
    std::span<const uint8_t> Take(const char *what, size_t limit)
    {
        uint32_t length = U32();
        if (Failed())
            return {};
        // Compared with the remaining bytes before the limit, so a length that runs past the end
        // is reported as short even if it is over the limit too.
        if (length > Left()) {
            Fail("short: " + std::string(what) + " of " + std::to_string(length) + " bytes, " +
                 std::to_string(Left()) + " left");
            return {};
        }
        if (length > limit) {
            Fail(std::string(what) + " of " + std::to_string(length) + " bytes (at most " +
                 std::to_string(limit) + ")");
            return {};
        }
        std::span<const uint8_t> data = bytes_.subspan(position_, length);
        position_ += length;
        return data;
    }

    std::span<const uint8_t> bytes_;
    size_t position_ = 0;
    uint8_t version_ = kMinProtocolVersion;
    std::string why_;
};

void Put(Writer &out, const Credentials &credentials)
{
    out.U8(credentials.minVersion);
    out.U8(credentials.maxVersion);
    out.U64(credentials.fingerprint.nodelist);
    out.U32(credentials.fingerprint.maxMembers);
}

void Get(Reader &in, Credentials &credentials)
{
    credentials.minVersion = in.U8();
    credentials.maxVersion = in.U8();
    credentials.fingerprint.nodelist = in.U64();
    credentials.fingerprint.maxMembers = in.U32();
}

void Put(Writer &out, const RoundId &round)
{
    out.U8(static_cast<uint8_t>(round.kind));
    out.U64(round.origin);
    out.U64(round.sequence);
}

void Get(Reader &in, RoundId &round)
{
    uint8_t kind = in.U8();
    // Reading goes on after the fault, and the cast is still defined because the enum has a fixed
    // underlying type. Decode drops the message, so the odd kind reaches no caller.
    if (kind > static_cast<uint8_t>(RoundId::Kind::Hello))
        in.Fail("round kind " + std::to_string(kind));
    round.kind = static_cast<RoundId::Kind>(kind);
    round.origin = in.U64();
    round.sequence = in.U64();
}

void Put(Writer &out, const MemberRecord &member)
{
    out.String(member.group);
    out.U64(member.client);
    out.U32(member.number);
    out.Bool(member.primary);
    out.Blob(member.privateData);
    out.Blob(member.publicData);
    // In a version 1 message both ids are dropped. From version 2 on they always take 8 bytes,
    // with kUnknownId standing for an empty optional, which KnownId turns back on reading.
    if (out.version() >= kVersionWithClientIds) {
        out.U32(member.pid.value_or(kUnknownId));
        out.U32(member.uid.value_or(kUnknownId));
    }
}

std::optional<uint32_t> KnownId(uint32_t id)
{
    return id == kUnknownId ? std::nullopt : std::optional<uint32_t>(id);
}

void Get(Reader &in, MemberRecord &member)
{
    member.group = in.Group();
    member.client = in.U64();
    member.number = in.U32();
    member.primary = in.Bool();
    member.privateData = in.Blob("private data", kMaxMemberData);
    member.publicData = in.Blob("public data", kMaxMemberData);
    // For an older message the fields are not read, and pid and uid keep their default of nullopt.
    if (in.version() >= kVersionWithClientIds) {
        member.pid = KnownId(in.U32());
        member.uid = KnownId(in.U32());
    }
}

void Put(Writer &out, const Hello &hello)
{
    out.U64(hello.sequence);
    Put(out, hello.credentials);
}

void Get(Reader &in, Hello &hello)
{
    hello.sequence = in.U64();
    Get(in, hello.credentials);
}

void Put(Writer &out, const SyncChunk &chunk)
{
    Put(out, chunk.round);
    Put(out, chunk.credentials);
    out.U64(chunk.quorateRing);
    out.U32(chunk.index);
    out.Bool(chunk.last);
    // The count goes ahead of the records, so the reader can check it before making room for them.
    out.U32(static_cast<uint32_t>(chunk.members.size()));
    for (const MemberRecord &member : chunk.members)
        Put(out, member);
}

/* A record with a one-byte group name and no data, in the message's version. */
size_t SmallestMemberSize(uint8_t version)
{
    // Encoding a real record keeps this in line with Put: 4+1 for the group, 8+4+1 for client,
    // number and primary, and 4+4 for the empty blobs make 26 bytes in version 1, and 34 with pid
    // and uid.
    MemberRecord smallest;
    smallest.group = "g";
    Writer out(version);
    Put(out, smallest);
    return out.Take().size();
}

void Get(Reader &in, SyncChunk &chunk)
{
    Get(in, chunk.round);
    Get(in, chunk.credentials);
    chunk.quorateRing = in.U64();
    chunk.index = in.U32();
    chunk.last = in.Bool();
    uint32_t count = in.U32();
    // Bounds the resize below by the bytes received. With 340 bytes left in version 2, at most 340
    // / 34 = 10 members can follow, so a count of 1000 is refused at once.
    if (!in.Failed() && count > in.Left() / SmallestMemberSize(in.version()))
        in.Fail("short: " + std::to_string(count) + " members in " + std::to_string(in.Left()) +
                " bytes");
    // Must come before the resize, because count still holds the refused number.
    if (in.Failed())
        return;
    chunk.members.resize(count);
    for (MemberRecord &member : chunk.members)
        Get(in, member);
}

void Put(Writer &out, const RoundTimeout &timeout) { Put(out, timeout.round); }
void Get(Reader &in, RoundTimeout &timeout) { Get(in, timeout.round); }

void Put(Writer &out, const Join &join)
{
    out.U64(join.request);
    // A join carries the same record as a SYNC, so its length depends on the version too, and the
    // ring follows at no fixed offset.
    Put(out, join.member);
    out.U64(join.ring);
}

void Get(Reader &in, Join &join)
{
    join.request = in.U64();
    Get(in, join.member);
    join.ring = in.U64();
}

void Put(Writer &out, const Exit &exit)
{
    // Names the membership by group, client and number without a member record, so an exit has the
    // same bytes in every version.
    out.U64(exit.request);
    out.String(exit.group);
    out.U64(exit.client);
    out.U32(exit.number);
}

void Get(Reader &in, Exit &exit)
{
    exit.request = in.U64();
    exit.group = in.Group();
    exit.client = in.U64();
    exit.number = in.U32();
}

void Put(Writer &out, const ClientGone &gone) { out.U64(gone.client); }
void Get(Reader &in, ClientGone &gone) { gone.client = in.U64(); }

/* The wire's type numbers follow the order of Message's alternatives. */
static_assert(std::is_same_v<std::variant_alternative_t<0, Message>, Hello>);
// The two checks cover the first alternative and the number of them. The order of those in between
// has to be kept the same by hand in MessageType and Message.
static_assert(std::variant_size_v<Message> == static_cast<size_t>(MessageType::ClientGone));

/* The alternative of Message whose wire type is `type`, default-made, or nullopt. */
std::optional<Message> MessageOfType(uint8_t type)
{
    // A byte that is no enumerator, such as 0 or 7, matches no case and ends in nullopt.
    switch (static_cast<MessageType>(type)) {
    case MessageType::Hello:
        return Hello{};
    case MessageType::Sync:
        return SyncChunk{};
    case MessageType::RoundTimeout:
        return RoundTimeout{};
    case MessageType::Join:
        return Join{};
    case MessageType::Exit:
        return Exit{};
    case MessageType::ClientGone:
        return ClientGone{};
    }
    return std::nullopt;
}

// The variant counts from 0 and the wire from 1: SyncChunk has index 1 and goes out as type 2.
uint8_t TypeOf(const Message &message) { return static_cast<uint8_t>(message.index() + 1); }

bool Spoken(uint8_t version)
{
    return version >= kMinProtocolVersion && version <= kProtocolVersion;
}

/* Why the four bytes every message starts with are refused, or empty. */
std::string CheckHeader(uint16_t magic, uint8_t version)
{
    // The magic is judged first, since without it the version byte means nothing.
    if (magic != kMagic) {
        char text[32];
        snprintf(text, sizeof(text), "magic 0x%04x", magic);
        return text;
    }
    if (!Spoken(version))
        return "version " + std::to_string(version) + " not spoken (" +
               std::to_string(kMinProtocolVersion) + ".." + std::to_string(kProtocolVersion) + ")";
    return {};
}

std::optional<Decoded> Refuse(std::string *why, std::string reason)
{
    // A caller that does not want the reason may pass a null pointer.
    if (why != nullptr)
        *why = std::move(reason);
    return std::nullopt;
}

size_t EmptyChunkSize()
{
    // The version makes no difference here, as an empty chunk holds no member record. The body
    // takes 17 bytes of round, 14 of credentials and 17 of other fields, so the result is 4 + 48 =
    // 52.
    Writer out(kProtocolVersion);
    Put(out, SyncChunk{});
    return kHeaderSize + out.Take().size();
}

} // namespace

std::vector<uint8_t> Encode(const Message &message, uint8_t version)
{
    // With NDEBUG this check and the one on the size are gone, so keeping to both limits is the
    // caller's duty.
    assert(Spoken(version));
    Writer out(version);
    out.U16(kMagic);
    out.U8(version);
    out.U8(TypeOf(message));
    std::visit([&](const auto &body) { Put(out, body); }, message);
    std::vector<uint8_t> bytes = out.Take();
    assert(bytes.size() <= kMaxMessageSize);
    return bytes;
}

std::optional<Decoded> Decode(std::span<const uint8_t> bytes, std::string *why)
{
    if (bytes.size() > kMaxMessageSize)
        return Refuse(why, "larger than " + std::to_string(kMaxMessageSize) + " bytes");
    Reader in(bytes);
    uint16_t magic = in.U16();
    uint8_t version = in.U8();
    uint8_t type = in.U8();
    // Checked before the header's values are used: a short read gives zeros, which would otherwise
    // be reported as a wrong magic.
    if (in.Failed())
        return Refuse(why, in.Why());
    if (std::string fault = CheckHeader(magic, version); !fault.empty())
        return Refuse(why, std::move(fault));
    // Must come before the body is read, as the reader starts at version 1. A version 2 join would
    // otherwise take pid and uid for its ring and be refused as long.
    in.SetVersion(version);
    std::optional<Message> message = MessageOfType(type);
    if (!message)
        return Refuse(why, "unknown type " + std::to_string(type));
    std::visit([&](auto &body) { Get(in, body); }, *message);
    if (in.Failed())
        return Refuse(why, in.Why());
    if (in.Left() != 0)
        return Refuse(why, "long");
    return Decoded{version, std::move(*message)};
}

// Adds up what Put writes for a record: one with a one-byte group name and no data takes 34 bytes
// in version 2. Older versions need no more than that, so chunks cut by this size also fit when
// sent in one of them.
size_t EncodedSize(const MemberRecord &member)
{
    // group, client, number, primary, private data, public data, pid, uid
    return 4 + member.group.size() + 8 + 4 + 1 + 4 + member.privateData.size() + 4 +
           member.publicData.size() + (kProtocolVersion >= kVersionWithClientIds ? 8 : 0);
}

std::vector<SyncChunk> ChunkSync(const RoundId &round, const Credentials &credentials,
                                 uint64_t quorateRing, std::vector<MemberRecord> members,
                                 size_t maxMessageSize)
{
    std::vector<SyncChunk> chunks;
    // The index is taken before the new chunk is added, so the chunks are numbered 0, 1, 2 and so
    // on.
    auto start = [&] {
        chunks.push_back(
            {round, credentials, quorateRing, static_cast<uint32_t>(chunks.size()), false, {}});
    };
    // Opened before the loop so that a daemon without members still gets one chunk, which is then
    // also the last.
    start();
    const size_t empty = EmptyChunkSize();
    size_t size = empty;
    for (MemberRecord &member : members) {
        // Measured before the record is moved into the chunk, which may leave its strings and
        // vectors empty.
        size_t record = EncodedSize(member);
        // A record too large for any chunk goes alone; the data limits keep it from happening.
        if (!chunks.back().members.empty() && size + record > maxMessageSize) {
            // A chunk filled exactly to the limit is kept. With a limit of 120 and records of 34
            // bytes, 52 + 34 + 34 = 120 still fits, and the third record opens the next chunk.
            start();
            size = empty;
        }
        chunks.back().members.push_back(std::move(member));
        size += record;
    }
    // Set once all members are placed, so exactly one chunk carries the mark.
    chunks.back().last = true;
    return chunks;
}

std::string RoundName(const RoundId &round)
{
    // Any kind but Ring is printed as hello; Get lets no third kind through.
    return std::string(round.kind == RoundId::Kind::Ring ? "ring " : "hello ") +
           std::to_string(round.origin) + "." + std::to_string(round.sequence);
}

} // namespace cmd::peer
