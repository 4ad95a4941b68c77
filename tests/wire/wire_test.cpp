/*
 * cmwire against the protocol's sizes and against a stream cut in every way
 * a reader meets: the suites, the benchmarks and the fuzz targets all frame
 * their messages through it.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "cmproto.h"
#include "messages.h"
#include "stream.h"

namespace {

using cmwire::Bytes;

// Three different values, so a builder that swaps two header fields fails the comparison.
const cmwire::Sender kSender = {9, 1234, 5678};

// One row of the request table: the type its header must carry, and a builder called inside the
// loop so that its failures are reported under the row's name.
struct Writer {
    const char *name;
    USHORT type;
    std::function<Bytes()> write;
};

TEST(WireRequests, EachDeclaresItsTypesSizeAndNamesItsSender)
{
    const Writer writers[] = {
        {"plain", CMMSGTYPE_NODESTATE, [] { return cmwire::Request(kSender, CMMSGTYPE_NODESTATE); }},
        {"register", CMMSGTYPE_GROUPREGISTER, [] { return cmwire::RegisterRequest(kSender, "g", 3); }},
        {"exit", CMMSGTYPE_GROUPDEREGISTER,
         [] { return cmwire::ExitRequest(kSender, CMMSGTYPE_GROUPDEREGISTER, 3, 4); }},
        {"group", CMMSGTYPE_GROUPINFO, [] { return cmwire::GroupInfoRequest(kSender, "g"); }},
        {"private", CMMSGTYPE_PRIVATEINFO, [] { return cmwire::PrivateInfoRequest(kSender, 2, 3, 4); }},
        {"public", CMMSGTYPE_PUBLICINFO, [] { return cmwire::PublicInfoRequest(kSender, "g", 3); }},
    };
    for (const Writer &writer : writers) {
        SCOPED_TRACE(writer.name);
        Bytes message = writer.write();
        CMMSG header = cmwire::HeaderOf(message);
        // The expected size comes from cmproto rather than from the builder, so the vector's
        // length is checked against the protocol and the header's size field then against the
        // vector.
        EXPECT_EQ(message.size(), cmproto::RequestSize(static_cast<CMMSGTYPE>(writer.type)));
        EXPECT_EQ(header.size, message.size());
        EXPECT_EQ(header.type, writer.type);
        EXPECT_EQ(header.seqNo, kSender.seqNo);
        EXPECT_EQ(header.procId, kSender.procId);
        EXPECT_EQ(header.threadId, kSender.threadId);
    }
    // The asked member, 2, goes in the status field; 3 and 4 are the caller's own member and token
    // and must not end up there.
    EXPECT_EQ(cmwire::HeaderOf(cmwire::PrivateInfoRequest(kSender, 2, 3, 4)).status, 2);
}

TEST(WireRequests, AJoinTakesItsPathAndDataApartAgain)
{
    Bytes join = cmwire::JoinRequest(kSender, "group", 5, "/tmp/pipe", "private", "pub");
    // The path counts 10 bytes, the 9 characters of "/tmp/pipe" and its terminator; the private
    // and public data count 7 and 3 without one.
    EXPECT_EQ(join.size(), cmproto::JoinRequestSize(cmproto::JoinPayloadSize(10, 7, 3)));
    EXPECT_EQ(cmwire::HeaderOf(join).size, join.size());
    cmwire::JoinParts parts = cmwire::ParseJoin(join);
    // Fatal, because the parts compared below mean something only once the declared lengths were
    // found to fit.
    ASSERT_TRUE(parts.wellFormed);
    EXPECT_EQ(parts.fixed.memberNo, 5u);
    EXPECT_EQ(cmwire::NameOf(parts.fixed.groupName), "group");
    EXPECT_EQ(parts.eventPipe, "/tmp/pipe");
    EXPECT_EQ(parts.privateData, Bytes({'p', 'r', 'i', 'v', 'a', 't', 'e'}));
    EXPECT_EQ(parts.publicData, Bytes({'p', 'u', 'b'}));
    /* Data lengths whose sum wraps around to fit. */
    GROUPJOIN lying = parts.fixed;
    // In 32 bits 0xFFFFFFF0 + 0x20 is 0x10, so a check of the sum alone would see 16 bytes. The
    // parser has to reject the first length by itself.
    lying.privateDataSize = 0xFFFFFFF0u;
    lying.publicDataSize = 0x20u;
    // Only the fixed part is overwritten. Writing the whole record would also put its data byte
    // over the start of the path.
    cmwire::PutPayload(join, lying, GROUPJOIN_FIXED_SIZE);
    EXPECT_FALSE(cmwire::ParseJoin(join).wellFormed);
}

TEST(WireResponses, HeaderPayloadAndTheThreeSpareBytes)
{
    CMMSG request = {};
    request.seqNo = 9;
    request.procId = 1;
    request.threadId = 2;
    // The negative status shows that the sign survives, and the distinct sender fields show that
    // each is echoed in its own place.
    Bytes response = cmwire::Response(CMMSGTYPE_GROUPEXIT, -4, Bytes{1, 2}, cmwire::SenderOf(request));
    // Two payload bytes give 25: 20 up to the payload, 2 of payload and 3 spare. The check is
    // fatal because the code below indexes into those bytes.
    ASSERT_EQ(response.size(), CMMSG_SIZE(2));
    CMMSG header = cmwire::HeaderOf(response);
    EXPECT_EQ(header.size, response.size());
    EXPECT_EQ(header.status, -4);
    EXPECT_EQ(header.seqNo, 9);
    EXPECT_EQ(header.procId, 1u);
    EXPECT_EQ(header.threadId, 2u);
    EXPECT_EQ(response[cmwire::kPayloadOffset], 1);
    EXPECT_EQ(response[cmwire::kPayloadOffset + 1], 2);
    // Parentheses matter here: Bytes(3, 0) is three zeros, while braces would make the two bytes 3
    // and 0.
    EXPECT_EQ(Bytes(response.end() - 3, response.end()), Bytes(3, 0));
}

/* The two ends of a stream socket, closed with the object. */
class Stream : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends_), 0); }
    void TearDown() override
    {
        close(ends_[0]);
        // A test that called CloseWriter has left -1 here. Closing the old number a second time
        // could hit a descriptor opened since.
        if (ends_[1] >= 0)
            close(ends_[1]);
    }
    int reader() const { return ends_[0]; }
    // The assertion leaves only this helper on failure, and the calling test goes on.
    void Write(const Bytes &bytes) { ASSERT_TRUE(cmwire::SendAll(ends_[1], bytes.data(), bytes.size())); }
    void CloseWriter()
    {
        close(ends_[1]);
        ends_[1] = -1;
    }
    // Reads one message from the reading end into a freshly zeroed buffer_ of the given capacity.
    // The two-second deadline turns bytes that never come into an empty result instead of a hang.
    std::optional<size_t> Read(cmwire::Framing framing, size_t capacity = 4096)
    {
        buffer_.assign(capacity, 0);
        return cmwire::ReadMessage(reader(), buffer_.data(), buffer_.size(), framing,
                                   cmwire::Clock::now() + std::chrono::milliseconds(2000));
    }
    Bytes buffer_;

private:
    int ends_[2] = {-1, -1};
};

// Joins two messages so that one Write puts both in the stream before a read starts; with two
// writes, a read could find only the first.
Bytes TwoBackToBack(const Bytes &first, const Bytes &second)
{
    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    return both;
}

TEST_F(Stream, ExactReadsLeaveTheNextMessageUnread)
{
    Bytes first = cmwire::Response(CMMSGTYPE_NODESTATE, 0, Bytes(sizeof(NODESTATE), 7));
    Bytes second = cmwire::Response(CMMSGTYPE_GROUPEXIT, 0);
    Write(TwoBackToBack(first, second));
    // The first read must stop right behind the first message's spare bytes, or the second read
    // would start in the wrong place and misread the size.
    EXPECT_EQ(Read(cmwire::kExactReads), first.size());
    EXPECT_EQ(Bytes(buffer_.begin(), buffer_.begin() + static_cast<long>(first.size())), first);
    EXPECT_EQ(Read(cmwire::kExactReads), second.size());
}

TEST_F(Stream, TheLibrarysReadsTakeWhatFollowsInTheSameRead)
{
    Bytes first = cmwire::Response(CMMSGTYPE_GROUPEXIT, 0);
    Write(TwoBackToBack(first, cmwire::Response(CMMSGTYPE_GROUPEXIT, 0)));
    // The result exceeds the declared 23: one read takes both 23-byte messages, and ReadMessage
    // returns the 46 that arrived.
    EXPECT_EQ(Read(cmwire::kLibraryReads), 2 * first.size());
}

TEST_F(Stream, AMessageInPiecesArrivesWhole)
{
    Bytes message = cmwire::Response(CMMSGTYPE_NODENAMES, 0, Bytes(sizeof(CMNODENAMES), 1));
    for (cmwire::Framing framing : {cmwire::kLibraryReads, cmwire::kExactReads, cmwire::kGreedyReads}) {
        std::thread writer([&] {
            // Three bytes end before type and size are complete, so the reader must go round again
            // before it knows the message's end.
            Write(Bytes(message.begin(), message.begin() + 3));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            Write(Bytes(message.begin() + 3, message.end()));
        });
        EXPECT_EQ(Read(framing, 8192), message.size());
        // Joined before the next framing starts, so the pieces of two rounds never mix in the
        // stream.
        writer.join();
    }
}

TEST_F(Stream, NothingWhenThePeerClosesTimesOutOrTheMessageDoesNotFit)
{
    Bytes message = cmwire::Response(CMMSGTYPE_GROUPINFO, 0, Bytes(sizeof(GROUPINFO)));
    Write(message);
    // One byte short of room: the read fills the buffer, gives up and leaves the message's last
    // byte in the stream.
    EXPECT_FALSE(Read(cmwire::kExactReads, message.size() - 1));

    auto began = cmwire::Clock::now();
    // This read gets that one leftover byte, then waits for the rest of a header until the
    // deadline passes.
    EXPECT_FALSE(Read(cmwire::kExactReads)) << "the rest of the message never comes";
    // The bound is below the 2000 ms deadline to allow some slack, yet high enough to show that
    // the read waited instead of failing at once.
    EXPECT_GE(cmwire::Clock::now() - began, std::chrono::milliseconds(1500));

    // The timed-out read has emptied the stream, so these 30 bytes start a message: the 20-byte
    // header and 10 bytes of payload. The size is known by then, and the end of file comes before
    // it is reached.
    Write(Bytes(message.begin(), message.begin() + 30));
    CloseWriter();
    EXPECT_FALSE(Read(cmwire::kLibraryReads));
}

} // namespace
