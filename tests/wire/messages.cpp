/*
 * Builds cluster-manager requests and answers as byte vectors, and takes join requests apart
 * again. Message writes the header into a zeroed buffer, and the other builders lay a record over
 * the bytes behind it, so whatever they leave unset goes out as zero. JoinRequest and ParseJoin
 * must agree on the layout: fixed part, pipe path, private data, public data, with no gaps.
 */
#include "messages.h"

#include <pthread.h>
#include <unistd.h>

#include "cmproto.h"

namespace cmwire {

// The ids are those of the caller at this moment, so call it on the thread, and after any fork in
// the process, that is to be the sender.
Sender ThisThread(USHORT seqNo)
{
    return {seqNo, static_cast<ULONG>(getpid()), static_cast<ULONG>(pthread_self())};
}

Bytes Message(USHORT type, size_t size, const Sender &sender, LONG status)
{
    CMMSG header = {};
    header.type = type;
    header.size = static_cast<USHORT>(size);
    header.seqNo = sender.seqNo;
    header.procId = sender.procId;
    header.threadId = sender.threadId;
    header.status = status;
    // The buffer holds at least a whole header, so the copy fits even for a shorter message: with
    // size 10 the full header is written, then cut to its first 10 bytes.
    Bytes message(std::max(size, kPayloadOffset), 0);
    memcpy(message.data(), &header, kPayloadOffset);
    message.resize(size);
    return message;
}

Bytes Request(const Sender &sender, USHORT type, LONG status)
{
    return Message(type, cmproto::RequestSize(static_cast<CMMSGTYPE>(type)), sender, status);
}

Bytes JoinRequest(const Sender &sender, std::string_view group, ULONG member,
                  std::string_view pipePath, std::string_view privateData,
                  std::string_view publicData)
{
    // The terminator counts: "/tmp/p" has 6 characters and a size of 7. The size travels in a
    // single byte, so a path may have at most 254 characters.
    size_t pathSize = pipePath.size() + 1;
    size_t payload = cmproto::JoinPayloadSize(pathSize, privateData.size(), publicData.size());
    Bytes message = Message(CMMSGTYPE_GROUPJOIN, cmproto::JoinRequestSize(payload), sender);
    GROUPJOIN join = {};
    join.memberNo = member;
    PutName(join.groupName, group);
    join.eventPipeNameSize = static_cast<UCHAR>(pathSize);
    join.privateDataSize = static_cast<ULONG>(privateData.size());
    join.publicDataSize = static_cast<ULONG>(publicData.size());
    // Only the fixed part is copied, because the path starts at GROUPJOIN_FIXED_SIZE.
    PutPayload(message, join, GROUPJOIN_FIXED_SIZE);
    /* The path's terminator is the zero already there. */
    uint8_t *cursor = message.data() + kPayloadOffset + GROUPJOIN_FIXED_SIZE;
    memcpy(cursor, pipePath.data(), pipePath.size());
    cursor += pathSize;
    memcpy(cursor, privateData.data(), privateData.size());
    memcpy(cursor + privateData.size(), publicData.data(), publicData.size());
    return message;
}

namespace {

/* A request of a fixed-size type whose payload is a record's first `length` bytes. */
template <class Record>
Bytes RequestWith(const Sender &sender, USHORT type, const Record &record,
                  size_t length = sizeof(Record), LONG status = 0)
{
    Bytes message = Request(sender, type, status);
    PutPayload(message, record, length);
    return message;
}

} // namespace

Bytes RegisterRequest(const Sender &sender, std::string_view group, ULONG member)
{
    // A registration reuses the join record with its three sizes left at zero: no pipe path and no
    // data follow.
    GROUPJOIN registration = {};
    registration.memberNo = member;
    PutName(registration.groupName, group);
    return RequestWith(sender, CMMSGTYPE_GROUPREGISTER, registration, GROUPJOIN_FIXED_SIZE);
}

Bytes ExitRequest(const Sender &sender, USHORT type, ULONG member, ULONG token)
{
    return RequestWith(sender, type, GROUPEXIT{0, member, token});
}

Bytes GroupInfoRequest(const Sender &sender, std::string_view group)
{
    GROUPINFO info = {};
    PutName(info.groupName, group);
    return RequestWith(sender, CMMSGTYPE_GROUPINFO, info);
}

// The member asked about travels in the header's status, while the payload identifies the asker:
// member 3 asking about 5 sends status 5 and memberNo 3.
Bytes PrivateInfoRequest(const Sender &sender, ULONG asked, ULONG ownMember, ULONG ownToken)
{
    GROUPMEMBERINFO info = {};
    info.memberNo = ownMember;
    info.memberCtx = ownToken;
    return RequestWith(sender, CMMSGTYPE_PRIVATEINFO, info, GROUPMEMBERINFO_FIXED_SIZE,
                       static_cast<LONG>(asked));
}

Bytes PublicInfoRequest(const Sender &sender, std::string_view group, ULONG member)
{
    // Here memberNo is the member asked about, found through the group name, and status stays 0.
    GROUPMEMBERINFO info = {};
    info.memberNo = member;
    PutName(info.groupName, group);
    return RequestWith(sender, CMMSGTYPE_PUBLICINFO, info, GROUPMEMBERINFO_FIXED_SIZE);
}

Bytes Response(USHORT type, LONG status, const void *payload, size_t length, const Sender &echoed)
{
    Bytes message = Message(type, CMMSG_SIZE(length), echoed, status);
    // An empty payload may come with a null pointer, which must not reach memcpy.
    if (length > 0)
        memcpy(message.data() + kPayloadOffset, payload, length);
    return message;
}

// wellFormed is set only once all the parts have been copied. A message too short for its declared
// sizes returns early with just the fixed part filled in; bytes beyond the declared data are
// accepted.
JoinParts ParseJoin(const Bytes &message)
{
    JoinParts join;
    join.fixed = PayloadOf<GROUPJOIN>(message);
    size_t dataStart = kPayloadOffset + GROUPJOIN_FIXED_SIZE;
    size_t pathLength = join.fixed.eventPipeNameSize;
    size_t end = dataStart + pathLength + join.fixed.privateDataSize + join.fixed.publicDataSize;
    /* Each length on its own too: their sum may wrap around. */
    if (end > message.size() || join.fixed.privateDataSize > message.size() ||
        join.fixed.publicDataSize > message.size())
        return join;
    auto data = message.begin() + static_cast<std::ptrdiff_t>(dataStart);
    // With no path, data may already be the end of the message, which must not be dereferenced.
    if (pathLength > 0) {
        const char *path = reinterpret_cast<const char *>(&*data);
        join.eventPipe.assign(path, strnlen(path, pathLength));
    }
    // Advances by the declared size, not the string's length, so the private data is found even
    // when the path ends early.
    data += static_cast<std::ptrdiff_t>(pathLength);
    join.privateData.assign(data, data + join.fixed.privateDataSize);
    data += static_cast<std::ptrdiff_t>(join.fixed.privateDataSize);
    join.publicData.assign(data, data + join.fixed.publicDataSize);
    join.wellFormed = true;
    return join;
}

} // namespace cmwire
