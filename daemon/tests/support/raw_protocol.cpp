#include "raw_protocol.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace cmtest {

namespace {

template <size_t N>
void PutName(UCHAR (&field)[N], const std::string &name)
{
    memcpy(field, name.data(), std::min(name.size(), N));
}

int Millis(std::chrono::steady_clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

} // namespace

Bytes Request(USHORT type, size_t size, LONG status)
{
    Bytes message(std::max(size, sizeof(CMMSG)), 0);
    CMMSG header = {};
    header.type = type;
    header.size = static_cast<USHORT>(size);
    header.seqNo = 7;
    header.procId = static_cast<ULONG>(getpid());
    header.threadId = kThreadId;
    header.status = status;
    memcpy(message.data(), &header, offsetof(CMMSG, data));
    message.resize(size);
    return message;
}

CMMSG HeaderOf(const Bytes &message)
{
    CMMSG header = {};
    memcpy(&header, message.data(), std::min(message.size(), offsetof(CMMSG, data)));
    return header;
}

Bytes JoinRequest(const std::string &group, ULONG member, const std::string &pipePath,
                  const std::string &privateData, const std::string &publicData)
{
    size_t n = pipePath.size() + 1;
    size_t data = n + privateData.size() + publicData.size();
    Bytes message = Request(CMMSGTYPE_GROUPJOIN, CMMSG_SIZE(GROUPJOIN_FIXED_SIZE) + data + CMMSG_HDR_SIZE);
    GROUPJOIN join = {};
    join.memberNo = member;
    PutName(join.groupName, group);
    join.eventPipeNameSize = static_cast<UCHAR>(n);
    join.privateDataSize = static_cast<ULONG>(privateData.size());
    join.publicDataSize = static_cast<ULONG>(publicData.size());
    PutPayload(message, join, GROUPJOIN_FIXED_SIZE);
    UCHAR *cursor = message.data() + offsetof(CMMSG, data) + GROUPJOIN_FIXED_SIZE;
    memcpy(cursor, pipePath.c_str(), n);
    memcpy(cursor + n, privateData.data(), privateData.size());
    memcpy(cursor + n + privateData.size(), publicData.data(), publicData.size());
    return message;
}

Bytes RegisterRequest(const std::string &group, ULONG member)
{
    Bytes message = Request(CMMSGTYPE_GROUPREGISTER, CMMSG_SIZE(GROUPJOIN_FIXED_SIZE));
    GROUPJOIN reg = {};
    reg.memberNo = member;
    PutName(reg.groupName, group);
    PutPayload(message, reg, GROUPJOIN_FIXED_SIZE);
    return message;
}

Bytes ExitRequest(USHORT type, ULONG member, ULONG token)
{
    Bytes message = Request(type, CMMSG_SIZE(sizeof(GROUPEXIT)));
    PutPayload(message, GROUPEXIT{0, member, token});
    return message;
}

Bytes GroupInfoRequest(const std::string &group)
{
    Bytes message = Request(CMMSGTYPE_GROUPINFO, CMMSG_SIZE(sizeof(GROUPINFO)));
    GROUPINFO info = {};
    PutName(info.groupName, group);
    PutPayload(message, info);
    return message;
}

Bytes PrivateInfoRequest(ULONG asked, ULONG ownMember, ULONG ownToken)
{
    Bytes message = Request(CMMSGTYPE_PRIVATEINFO,
                            CMMSG_SIZE(GROUPMEMBERINFO_FIXED_SIZE) + CMMSG_HDR_SIZE,
                            static_cast<LONG>(asked));
    GROUPMEMBERINFO info = {};
    info.memberNo = ownMember;
    info.memberCtx = ownToken;
    PutPayload(message, info, GROUPMEMBERINFO_FIXED_SIZE);
    return message;
}

Bytes PublicInfoRequest(const std::string &group, ULONG member)
{
    Bytes message = Request(CMMSGTYPE_PUBLICINFO, CMMSG_SIZE(GROUPMEMBERINFO_FIXED_SIZE));
    GROUPMEMBERINFO info = {};
    info.memberNo = member;
    PutName(info.groupName, group);
    PutPayload(message, info, GROUPMEMBERINFO_FIXED_SIZE);
    return message;
}

std::string MemberDataOf(const Bytes &response)
{
    GROUPMEMBERINFO info = PayloadOf<GROUPMEMBERINFO>(response);
    size_t offset = offsetof(CMMSG, data) + GROUPMEMBERINFO_FIXED_SIZE;
    EXPECT_EQ(response.size(), CMMSG_SIZE(GROUPMEMBERINFO_FIXED_SIZE) + info.dataSize);
    if (response.size() < offset + info.dataSize)
        return {};
    return std::string(response.begin() + static_cast<std::ptrdiff_t>(offset),
                       response.begin() + static_cast<std::ptrdiff_t>(offset + info.dataSize));
}

std::string EventPipePath(uintptr_t handle)
{
    char path[256];
    snprintf(path, sizeof(path), "/tmp/cmGroupEvent%d_%d_%lx", static_cast<int>(getpid()),
             static_cast<int>(kThreadId), static_cast<unsigned long>(handle));
    return path;
}

RawClient::RawClient(const std::string &path) : fd_(ConnectTo(path))
{
    EXPECT_GE(fd_, 0) << "cannot connect to " << path;
}

RawClient::~RawClient()
{
    Close();
}

void RawClient::Close()
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

bool RawClient::Send(const Bytes &bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

std::optional<Bytes> RawClient::Receive(std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    Bytes response;
    for (;;) {
        struct pollfd waitFor = {fd_, POLLIN, 0};
        if (poll(&waitFor, 1, Millis(deadline)) != 1)
            return std::nullopt;
        UCHAR chunk[CMMSG_READ_CHUNK];
        ssize_t n = read(fd_, chunk, sizeof(chunk));
        if (n <= 0)
            return std::nullopt;
        response.insert(response.end(), chunk, chunk + n);
        if (response.size() < offsetof(CMMSG, seqNo))
            continue;
        size_t declared = HeaderOf(response).size;
        EXPECT_GE(declared, CMMSG_HDR_SIZE) << "a response shorter than a header";
        EXPECT_LE(response.size(), declared) << "more bytes arrived than the response declares";
        if (response.size() >= declared)
            return response;
    }
}

std::optional<Bytes> RawClient::ReceiveOneOfMany(std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    Bytes response;
    size_t wanted = CMMSG_HDR_SIZE;
    while (response.size() < wanted) {
        struct pollfd waitFor = {fd_, POLLIN, 0};
        if (poll(&waitFor, 1, Millis(deadline)) != 1)
            return std::nullopt;
        UCHAR chunk[CMMSG_READ_CHUNK];
        ssize_t n = read(fd_, chunk, std::min(sizeof(chunk), wanted - response.size()));
        if (n <= 0)
            return std::nullopt;
        response.insert(response.end(), chunk, chunk + n);
        if (response.size() == CMMSG_HDR_SIZE)
            wanted = std::max<size_t>(HeaderOf(response).size, CMMSG_HDR_SIZE);
    }
    return response;
}

std::optional<Bytes> RawClient::Exchange(const Bytes &request, std::chrono::milliseconds limit)
{
    if (!Send(request))
        return std::nullopt;
    return Receive(limit);
}

bool RawClient::ClosedByPeer(std::chrono::milliseconds limit)
{
    struct pollfd waitFor = {fd_, POLLIN, 0};
    if (poll(&waitFor, 1, static_cast<int>(limit.count())) != 1)
        return false;
    /* A close with our bytes unread arrives as a reset rather than an end of file. */
    UCHAR byte;
    return read(fd_, &byte, 1) <= 0;
}

Granted JoinThrough(RawClient &client, const Bytes &request)
{
    std::optional<Bytes> response = client.Exchange(request);
    if (!response)
        return {INT32_MIN, 0, 0};
    GROUPJOIN granted = PayloadOf<GROUPJOIN>(*response);
    return {HeaderOf(*response).status, granted.memberNo, granted.memberCtx};
}

EventFifo::EventFifo(uintptr_t handle) : path_(EventPipePath(handle))
{
    EXPECT_EQ(mkfifo(path_.c_str(), 0600), 0) << path_;
    fd_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd_, 0) << path_;
}

EventFifo::~EventFifo()
{
    if (fd_ >= 0)
        close(fd_);
    unlink(path_.c_str());
}

std::optional<GROUPEVENT> EventFifo::Next(std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    /* Before the daemon opens its end, poll reports no hang-up and no data: wait on. */
    while (true) {
        GROUPEVENT record;
        ssize_t n = read(fd_, &record, sizeof(record));
        if (n == static_cast<ssize_t>(sizeof(record)))
            return record;
        EXPECT_LE(n, 0) << "a partial event record";
        if (Millis(deadline) == 0)
            return std::nullopt;
        usleep(5000);
    }
}

std::vector<GROUPEVENT> EventFifo::Drain()
{
    std::vector<GROUPEVENT> records;
    GROUPEVENT record;
    while (read(fd_, &record, sizeof(record)) == static_cast<ssize_t>(sizeof(record)))
        records.push_back(record);
    return records;
}

bool EventFifo::HungUp(std::chrono::milliseconds limit)
{
    return WaitUntil(
        [this] {
            struct pollfd waitFor = {fd_, POLLIN, 0};
            return poll(&waitFor, 1, 0) == 1 && (waitFor.revents & POLLHUP) != 0;
        },
        limit);
}

CMGROUPMAP MapOf(std::initializer_list<ULONG> members)
{
    CMGROUPMAP map = {};
    for (ULONG m : members)
        map.MemberBits[m / 8] |= static_cast<UCHAR>(1u << (m % 8));
    return map;
}

} // namespace cmtest
