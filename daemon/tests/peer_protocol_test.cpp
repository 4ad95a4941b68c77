/*
 * The daemons' message codec: every message comes back as it was sent, the
 * bytes are the little-endian layout whatever the host, every fault in a
 * message is refused with its reason, and a SYNC is cut into chunks that
 * each fit in one message.
 */
#include "peer_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmmsg.h"

namespace cmd::peer {
namespace {

using Bytes = std::vector<uint8_t>;

/* Builds a message field by field, as the header comment lays it out. */
class Wire {
public:
    Wire &U8(uint8_t value) { return Little(value, 1); }
    Wire &U32(uint32_t value) { return Little(value, 4); }
    Wire &U64(uint64_t value) { return Little(value, 8); }

    // Remembers the version it writes, because Member() later decides by it whether to append the
    // ids. Call it before any Member(): a message built without it would get the record layout of
    // kProtocolVersion.
    Wire &Header(uint8_t version, MessageType type)
    {
        version_ = version;
        return Little(kMagic, 2).U8(version).U8(static_cast<uint8_t>(type));
    }

    Wire &Text(const std::string &text) { return Length(text.size()).Raw(Bytes(text.begin(), text.end())); }
    Wire &Length(size_t length) { return U32(static_cast<uint32_t>(length)); }
    // Appends the bytes with no length of its own, so a case can write a length that lies about
    // what follows it.
    Wire &Raw(const Bytes &bytes)
    {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return *this;
    }

    // 17 bytes: the kind, then 1 and 2 as eight bytes each. Kind 0 is Ring, so the default equals
    // RoundId{Ring, 1, 2}; another kind makes a faulty round.
    Wire &Round(uint8_t kind = 0) { return U8(kind).U64(1).U64(2); }
    Wire &Creds() { return U8(1).U8(1).U64(3).U32(4); }
    /* A member record of group `group`, no data, primary byte `primary`; its ids from version 2 on. */
    Wire &Member(const std::string &group, uint8_t primary = 0, uint32_t pid = 0xFFFFFFFF,
                 uint32_t uid = 0xFFFFFFFF)
    {
        // The order is group, client 5, number 6, primary, then the lengths of the private and the
        // public data, both zero. With the ids a record takes 33 bytes plus the name, so "g" makes
        // 34; without them it is 26. An id that is absent travels as 0xFFFFFFFF, hence the
        // defaults.
        Text(group).U64(5).U32(6).U8(primary).U32(0).U32(0);
        return version_ >= kVersionWithClientIds ? U32(pid).U32(uid) : *this;
    }
    // The part of a SYNC before its member count: round, credentials, quorate ring 7, chunk index
    // 0 and the last flag, 44 bytes. With the header and the count, a chunk without members is 52
    // bytes.
    Wire &SyncFields(uint8_t last = 1) { return Round().Creds().U64(7).U32(0).U8(last); }

    Bytes bytes() const { return bytes_; }

private:
    // Shifts the low byte out first, so the result does not depend on the host's byte order:
    // 0x4d43 in two bytes becomes 43 4d. It shares no code with Encode, which makes comparing the
    // two meaningful.
    Wire &Little(uint64_t value, int width)
    {
        for (int i = 0; i < width; ++i)
            bytes_.push_back(static_cast<uint8_t>(value >> (8 * i)));
        return *this;
    }

    Bytes bytes_;
    uint8_t version_ = kProtocolVersion;
};

Wire Start(MessageType type) { return Wire().Header(kProtocolVersion, type); }

// The number also selects the variant: an odd one gives a primary member with ids, an even one a
// member that is not primary and has none. 0xFFFFFFFF is odd, and its pid wraps to 999.
MemberRecord Member(std::string group, size_t privateSize, size_t publicSize, uint32_t number = 1)
{
    MemberRecord member;
    member.group = std::move(group);
    member.client = 0x1122334455667788;
    member.number = number;
    member.primary = number % 2 == 1;
    member.privateData.assign(privateSize, 0xA5);
    member.publicData.assign(publicSize, 0x5A);
    // A pattern that differs from byte to byte, unlike the private data's constant fill, so public
    // data that is shifted or reordered no longer compares equal.
    for (size_t i = 0; i < publicSize; ++i)
        member.publicData[i] = static_cast<uint8_t>(i * 7);
    /* Some with their client's ids, uid 0 among them, and some without. */
    if (number % 2 == 1) {
        member.pid = 1000 + number;
        member.uid = 0;
    }
    return member;
}

// The high bit of the 64-bit value is set, so a codec that narrowed it or treated it as signed
// would not return the same number.
const Credentials kCredentials{1, kProtocolVersion, {0xFEDCBA9876543210, 64}};
const RoundId kRing{RoundId::Kind::Ring, 3, 1024};
const RoundId kHelloRound{RoundId::Kind::Hello, UINT64_MAX, 0};

struct RoundTripCase {
    const char *name;
    Message message;
};

// Exactly the longest name Decode accepts, 128 bytes with no terminator; the refusal cases use one
// byte more.
const std::string kLongestGroup(CM_GROUPNAME_SIZE, 'x');

// Shared by the round trip and the prefix test, so a message kind added here is covered by both.
// The values sit at the ends of their ranges: zero and maximum numbers, empty and full data, the
// shortest and the longest names.
std::vector<RoundTripCase> RoundTripCases()
{
    // Number 0 has no ids and 0xFFFFFFFF has them, so one chunk holds both forms of the record
    // next to each other.
    SyncChunk sync{kRing, kCredentials, UINT64_MAX, 0, true,
                   {Member("a", 0, 0, 0), Member("b", 3, 5, 0xFFFFFFFF)}};
    return {
        {"hello_zero", Hello{}},
        {"hello_max", Hello{UINT64_MAX, {255, 255, {UINT64_MAX, UINT32_MAX}}}},
        {"sync_empty", SyncChunk{kHelloRound, kCredentials, 0, 0, false, {}}},
        {"sync_two_members", sync},
        {"sync_largest_member",
         SyncChunk{kRing, kCredentials, 9, UINT32_MAX, false,
                   {Member(kLongestGroup, CM_MEMBERINFO_CAPACITY, CM_MEMBERINFO_CAPACITY)}}},
        {"timeout_ring", RoundTimeout{kRing}},
        {"timeout_hello", RoundTimeout{kHelloRound}},
        {"join_any_number", Join{42, Member("group", 0, 0, 0xFFFFFFFF)}},
        {"join_full_data",
         Join{UINT64_MAX, Member(kLongestGroup, CM_MEMBERINFO_CAPACITY, CM_MEMBERINFO_CAPACITY)}},
        {"exit", Exit{UINT64_MAX, "g", UINT64_MAX, UINT32_MAX}},
        {"exit_longest_name", Exit{0, kLongestGroup, 0, 0}},
        {"client_gone", ClientGone{UINT64_MAX}},
    };
}

/* What a message is once it went through `version`: before version 2, without the clients' ids. */
Message AsSentIn(Message message, int version)
{
    if (version >= kVersionWithClientIds)
        return message;
    auto clear = [](MemberRecord &member) {
        member.pid.reset();
        member.uid.reset();
    };
    // Among the cases only Join and SyncChunk carry member records; the other kinds must come back
    // unchanged in every version. A new kind that holds members needs its own branch here.
    if (Join *join = std::get_if<Join>(&message))
        clear(join->member);
    if (SyncChunk *chunk = std::get_if<SyncChunk>(&message))
        for (MemberRecord &member : chunk->members)
            clear(member);
    return message;
}

TEST(PeerProtocol, EveryMessageComesBackInEveryVersion)
{
    for (const RoundTripCase &c : RoundTripCases()) {
        for (int version = kMinProtocolVersion; version <= kProtocolVersion; ++version) {
            SCOPED_TRACE(std::string(c.name) + " v" + std::to_string(version));
            Bytes bytes = Encode(c.message, static_cast<uint8_t>(version));
            EXPECT_LE(bytes.size(), kMaxMessageSize);
            std::string why;
            std::optional<Decoded> decoded = Decode(bytes, &why);
            ASSERT_TRUE(decoded) << why;
            EXPECT_EQ(decoded->version, version);
            EXPECT_EQ(decoded->message, AsSentIn(c.message, version));
        }
    }
}

TEST(PeerProtocol, BytesAreLittleEndianFixedWidth)
{
    // No byte value repeats within a number, so any swap shows. Version 1 is spelled out instead
    // of kProtocolVersion, which keeps the expected bytes valid when the current version moves on.
    Bytes exit = Encode(Exit{0x0102030405060708, "ab", 0x1112131415161718, 0x21222324}, 1);
    // clang-format off
    Bytes expected = {
        0x43, 0x4d, 0x01, 0x05,                          // magic "CM", version 1, EXIT
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // request
        0x02, 0x00, 0x00, 0x00, 'a', 'b',                // group: length, bytes
        0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,  // client
        0x24, 0x23, 0x22, 0x21,                          // number
    };
    // clang-format on
    EXPECT_EQ(exit, expected);
}

/* The field builder above agrees with Encode, so the refusals below are built from real layouts. */
TEST(PeerProtocol, BuilderMatchesEncodedLayouts)
{
    // Number 6 is even, so the record has no ids and matches the builder's 0xFFFFFFFF defaults;
    // client and primary are then set to what Wire::Member() writes.
    MemberRecord member = Member("g", 0, 0, 6);
    member.client = 5;
    member.primary = false;
    SyncChunk sync{{RoundId::Kind::Ring, 1, 2}, {1, 1, {3, 4}}, 7, 0, true, {member}};
    EXPECT_EQ(Encode(sync, kProtocolVersion),
              Start(MessageType::Sync).SyncFields().U32(1).Member("g").bytes());
    // The closing U64(0) is the eight bytes a Join has after its member record. They are there in
    // version 1 too, as the next test shows.
    EXPECT_EQ(Encode(Join{9, member}, kProtocolVersion),
              Start(MessageType::Join).U64(9).Member("g").U64(0).bytes());
}

/* Version 2 put the client's pid and uid behind each member record; version 1 has none. */
TEST(PeerProtocol, MemberRecordsCarryTheClientsIdsFromVersion2On)
{
    MemberRecord member = Member("g", 0, 0, 6);
    member.client = 5;
    member.pid = 4321;
    member.uid = 0;
    Join join{9, member};
    EXPECT_EQ(Encode(join, kVersionWithClientIds),
              Wire().Header(kVersionWithClientIds, MessageType::Join).U64(9).Member("g", 0, 4321, 0)
                  .U64(0).bytes());
    // Encoding for an older version is no error when ids are set: they are left out of the bytes.
    Bytes older = Encode(join, 1);
    EXPECT_EQ(older, Wire().Header(1, MessageType::Join).U64(9).Member("g").U64(0).bytes());
    std::string why;
    std::optional<Decoded> decoded = Decode(older, &why);
    ASSERT_TRUE(decoded) << why;
    Join expected = join;
    expected.member.pid.reset();
    expected.member.uid.reset();
    EXPECT_EQ(std::get<Join>(decoded->message), expected) << "an older daemon's member has no ids";

    /* A SYNC of version 1 holds records 8 bytes shorter: their count is checked against that size. */
    SyncChunk sync{kRing, kCredentials, 0, 0, true, {member, member}};
    // Two version 1 records of group "g" take 52 bytes. Measured by the version 2 size, at least
    // 33 each, they would need 66, and this valid message would be refused as short.
    decoded = Decode(Encode(sync, 1), &why);
    ASSERT_TRUE(decoded) << why;
    EXPECT_EQ(std::get<SyncChunk>(decoded->message).members.size(), 2u);
    EXPECT_FALSE(std::get<SyncChunk>(decoded->message).members[0].pid);
}

struct RefusalCase {
    const char *name;
    Bytes bytes;
    std::string why;
};

std::vector<RefusalCase> RefusalCases()
{
    const std::string spoken = " not spoken (" + std::to_string(kMinProtocolVersion) + ".." +
                               std::to_string(kProtocolVersion) + ")";
    const uint8_t tooNew = kProtocolVersion + 1;
    const uint8_t tooOld = kMinProtocolVersion - 1;
    // A valid message to start from: each variant below changes it in one place, so the reason
    // reported can only come from that change.
    Bytes gone = Encode(ClientGone{1}, kProtocolVersion);
    Bytes badMagic = gone;
    badMagic[1] = 0x00;
    Bytes trailing = gone;
    trailing.push_back(0);
    // Unfinished messages that the cases complete. The builder's methods change the object they
    // are called on, so each case appends to a copy, Wire(join) or Wire(sync); without it one
    // case's bytes would end up in the next.
    auto join = Start(MessageType::Join).U64(9);
    auto sync = Start(MessageType::Sync);
    // Decode reports the first fault it meets, so many messages simply stop after the faulty
    // field. The order of its checks matters too: the oversized message is all zeros, yet its size
    // is named and not its magic.
    return {
        {"empty", {}, "short"},
        {"header_cut", {0x43, 0x4d, kProtocolVersion}, "short"},
        {"trailing_byte", trailing, "long"},
        {"bad_magic", badMagic, "magic 0x0043"},
        {"magic_byte_swapped", Wire().U8(0x4d).U8(0x43).U8(1).U8(6).U64(1).bytes(), "magic 0x434d"},
        {"unknown_type_9", Wire().Header(kProtocolVersion, MessageType{9}).bytes(), "unknown type 9"},
        {"unknown_type_0", Wire().Header(kProtocolVersion, MessageType{0}).bytes(), "unknown type 0"},
        {"version_too_new", Wire().Header(tooNew, MessageType::ClientGone).U64(1).bytes(),
         "version " + std::to_string(tooNew) + spoken},
        {"version_too_old", Wire().Header(tooOld, MessageType::ClientGone).U64(1).bytes(),
         "version " + std::to_string(tooOld) + spoken},
        {"group_length_past_end", Start(MessageType::Exit).U64(1).U32(0xFFFFFFFF).U64(0).bytes(),
         "short: group name of 4294967295 bytes, 8 left"},
        {"data_length_past_end",
         Wire(join).Text("g").U64(5).U32(6).U8(0).U32(100).U32(0).bytes(),
         "short: private data of 100 bytes, 4 left"},
        {"bool_2_in_member", Wire(join).Member("g", 2).bytes(), "bool 2"},
        {"bool_255_in_last", Wire(sync).SyncFields(255).U32(0).bytes(), "bool 255"},
        {"round_kind_2", Start(MessageType::RoundTimeout).Round(2).bytes(), "round kind 2"},
        {"empty_group", Wire(join).Member("").bytes(), "empty group name"},
        {"group_too_long", Wire(join).Member(std::string(CM_GROUPNAME_SIZE + 1, 'x')).bytes(),
         "group name of 129 bytes (at most 128)"},
        {"group_with_nul", Wire(join).Member(std::string("a\0b", 3)).bytes(),
         "group name with a NUL byte"},
        {"private_data_too_large",
         Wire(join).Text("g").U64(5).U32(6).U8(0).Length(CM_MEMBERINFO_CAPACITY + 1)
             .Raw(Bytes(CM_MEMBERINFO_CAPACITY + 1)).U32(0).bytes(),
         "private data of 8120 bytes (at most 8119)"},
        {"public_data_too_large",
         Wire(join).Text("g").U64(5).U32(6).U8(0).U32(0).Length(CM_MEMBERINFO_CAPACITY + 1)
             .Raw(Bytes(CM_MEMBERINFO_CAPACITY + 1)).bytes(),
         "public data of 8120 bytes (at most 8119)"},
        {"member_count_past_end", Wire(sync).SyncFields().U32(3).Member("g").Member("g").bytes(),
         "short: 3 members in 68 bytes"},
        {"member_count_huge", Wire(sync).SyncFields().U32(0xFFFFFFFF).bytes(),
         "short: 4294967295 members in 0 bytes"},
        {"larger_than_any_message", Bytes(kMaxMessageSize + 1), "larger than 131072 bytes"},
    };
}

TEST(PeerProtocol, RefusesFaultyMessagesAndSaysWhy)
{
    for (const RefusalCase &c : RefusalCases()) {
        SCOPED_TRACE(c.name);
        std::string why;
        EXPECT_FALSE(Decode(c.bytes, &why));
        EXPECT_EQ(why, c.why);
        // The reason is optional: a null pointer must give the same refusal.
        EXPECT_FALSE(Decode(c.bytes, nullptr));
    }
}

TEST(PeerProtocol, EveryPrefixOfAMessageIsShort)
{
    for (const RoundTripCase &c : RoundTripCases()) {
        Bytes bytes = Encode(c.message, kProtocolVersion);
        if (bytes.size() > 1024)
            continue; // the large cases only repeat the small ones' fields
        for (size_t length = 0; length < bytes.size(); ++length) {
            SCOPED_TRACE(std::string(c.name) + " cut at " + std::to_string(length));
            std::string why;
            EXPECT_FALSE(Decode(std::span(bytes).first(length), &why));
            // Only the start is compared, since a cut inside a name, data or the member list adds
            // details after "short".
            EXPECT_EQ(why.substr(0, 5), "short");
        }
    }
}

TEST(PeerProtocol, EncodedSizeIsWhatAMemberAddsToAChunk)
{
    // Subtracting the empty chunk removes the header, the fixed fields and the count, leaving the
    // record alone: 34 bytes for "g", and 8297 for the 128-byte name with 17 and 8119 bytes of
    // data.
    SyncChunk empty{kRing, kCredentials, 0, 0, false, {}};
    for (const MemberRecord &member : {Member("g", 0, 0), Member(kLongestGroup, 17, 8119)}) {
        SyncChunk one = empty;
        one.members.push_back(member);
        EXPECT_EQ(Encode(one, kProtocolVersion).size() - Encode(empty, kProtocolVersion).size(),
                  EncodedSize(member));
    }
}

/* The chunks in order, each within the limit and full (the next record would not fit). */
void ExpectChunksOf(const std::vector<SyncChunk> &chunks, const std::vector<MemberRecord> &members,
                    size_t limit)
{
    // Without this an empty result would pass the loop unchecked. A failed ASSERT leaves only this
    // helper; the calling test goes on.
    ASSERT_FALSE(chunks.empty());
    std::vector<MemberRecord> joined;
    for (size_t i = 0; i < chunks.size(); ++i) {
        SCOPED_TRACE("chunk " + std::to_string(i));
        const SyncChunk &chunk = chunks[i];
        EXPECT_EQ(chunk.index, i);
        EXPECT_EQ(chunk.last, i + 1 == chunks.size());
        EXPECT_EQ(chunk.round, kRing);
        EXPECT_EQ(chunk.credentials, kCredentials);
        // The round, the credentials and 77 are fixed here, so callers must pass these same values
        // to ChunkSync.
        EXPECT_EQ(chunk.quorateRing, 77u);
        Bytes bytes = Encode(chunk, kProtocolVersion);
        EXPECT_LE(bytes.size(), limit);
        if (i + 1 < chunks.size()) {
            // Proves that no chunk was closed early. Together with the limit check above it
            // requires that every single member fits a chunk, so lists with an oversized member
            // cannot be checked by this helper.
            EXPECT_GT(bytes.size() + EncodedSize(chunks[i + 1].members.front()), limit);
        }
        std::string why;
        std::optional<Decoded> decoded = Decode(bytes, &why);
        ASSERT_TRUE(decoded) << why;
        EXPECT_EQ(std::get<SyncChunk>(decoded->message), chunk);
        joined.insert(joined.end(), chunk.members.begin(), chunk.members.end());
    }
    EXPECT_EQ(joined, members);
}

TEST(PeerProtocol, NoMembersMakeOneEmptyLastChunk)
{
    // Even with nothing to send there is one chunk, because its last flag is what marks the end of
    // the SYNC.
    std::vector<SyncChunk> chunks = ChunkSync(kRing, kCredentials, 77, {});
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0], (SyncChunk{kRing, kCredentials, 77, 0, true, {}}));
}

TEST(PeerProtocol, MembersOfFullDataSplitIntoChunksUnderTheLimit)
{
    std::vector<MemberRecord> members;
    // Records alternate between 8039 bytes and, with full public data, 16158. All 40 come to
    // 483940 bytes, which at 131072 per message needs at least four chunks.
    for (uint32_t i = 0; i < 40; ++i)
        members.push_back(Member("group" + std::to_string(i % 3), 8000, i % 2 ? CM_MEMBERINFO_CAPACITY : 0, i));
    std::vector<SyncChunk> chunks = ChunkSync(kRing, kCredentials, 77, members);
    EXPECT_GT(chunks.size(), 3u);
    ExpectChunksOf(chunks, members, kMaxMessageSize);
}

TEST(PeerProtocol, SmallerLimitsCutSmallerChunks)
{
    std::vector<MemberRecord> members;
    for (uint32_t i = 0; i < 30; ++i)
        members.push_back(Member("g" + std::to_string(i), i * 3, i % 5, i));
    // The largest record is the last, 127 bytes, or 179 in a chunk of its own, so each fits even
    // the limit of 200. At 100000 all of them share one chunk.
    for (size_t limit : {size_t{200}, size_t{400}, size_t{1000}, size_t{100000}}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        ExpectChunksOf(ChunkSync(kRing, kCredentials, 77, members, limit), members, limit);
    }
}

TEST(PeerProtocol, AMemberLargerThanAChunkGoesAlone)
{
    // Each record is 134 bytes, 186 with the chunk's fixed part, against a limit of 120. The limit
    // gives way: the member is neither dropped nor refused, and no empty chunk is put before it.
    std::vector<MemberRecord> members = {Member("a", 100, 0), Member("b", 100, 0)};
    std::vector<SyncChunk> chunks = ChunkSync(kRing, kCredentials, 77, members, 120);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].members, std::vector<MemberRecord>{members[0]});
    EXPECT_EQ(chunks[1].members, std::vector<MemberRecord>{members[1]});
}

TEST(PeerProtocol, RoundNames)
{
    EXPECT_EQ(RoundName({RoundId::Kind::Ring, 3, 1024}), "ring 3.1024");
    EXPECT_EQ(RoundName({RoundId::Kind::Hello, 2, 7}), "hello 2.7");
}

} // namespace
} // namespace cmd::peer
