/*
 * Builds raw requests under one fixed sender identity and reads back what the daemon answers, on
 * the socket through RawClient and on event pipes through EventFifo. The request functions only
 * add that sender to the writers of cmwire. A test makes the EventFifo first, passes its path in a
 * join request, sends that with JoinThrough and then reads events with Next or Drain. Broken
 * framing is recorded as a test failure, while a timeout or a closed connection comes back as an
 * empty optional.
 */
#include "raw_protocol.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <span>

#include <gtest/gtest.h>

namespace cmtest {

namespace {

/* Every raw request comes from this process and the thread its event pipes name. */
cmwire::Sender RawSender()
{
    return {7, static_cast<ULONG>(getpid()), kThreadId};
}

std::chrono::steady_clock::time_point DeadlineIn(std::chrono::milliseconds limit)
{
    return std::chrono::steady_clock::now() + limit;
}

} // namespace

Bytes Request(USHORT type, size_t size, LONG status)
{
    return cmwire::Message(type, size, RawSender(), status);
}

Bytes JoinRequest(const std::string &group, ULONG member, const std::string &pipePath,
                  const std::string &privateData, const std::string &publicData)
{
    return cmwire::JoinRequest(RawSender(), group, member, pipePath, privateData, publicData);
}

Bytes RegisterRequest(const std::string &group, ULONG member)
{
    return cmwire::RegisterRequest(RawSender(), group, member);
}

Bytes ExitRequest(USHORT type, ULONG member, ULONG token)
{
    return cmwire::ExitRequest(RawSender(), type, member, token);
}

Bytes GroupInfoRequest(const std::string &group)
{
    return cmwire::GroupInfoRequest(RawSender(), group);
}

Bytes PrivateInfoRequest(ULONG asked, ULONG ownMember, ULONG ownToken)
{
    return cmwire::PrivateInfoRequest(RawSender(), asked, ownMember, ownToken);
}

Bytes PublicInfoRequest(const std::string &group, ULONG member)
{
    return cmwire::PublicInfoRequest(RawSender(), group, member);
}

std::string MemberDataOf(const Bytes &response)
{
    GROUPMEMBERINFO info = PayloadOf<GROUPMEMBERINFO>(response);
    size_t offset = offsetof(CMMSG, data) + GROUPMEMBERINFO_FIXED_SIZE;
    // EXPECT_EQ only records the failure and goes on, so the check below is still needed to keep
    // the iterators inside a response that is too short.
    EXPECT_EQ(response.size(), CMMSG_SIZE(GROUPMEMBERINFO_FIXED_SIZE) + info.dataSize);
    if (response.size() < offset + info.dataSize)
        return {};
    return std::string(response.begin() + static_cast<std::ptrdiff_t>(offset),
                       response.begin() + static_cast<std::ptrdiff_t>(offset + info.dataSize));
}

std::string EventPipePath(uintptr_t handle)
{
    return cmwire::EventPipePath(static_cast<int>(getpid()), static_cast<int>(kThreadId), handle);
}

RawClient::RawClient(const std::string &path) : client_(path.c_str())
{
    EXPECT_TRUE(client_.connected()) << "cannot connect to " << path;
}

bool RawClient::Send(const Bytes &bytes)
{
    return client_.Send(bytes);
}

std::optional<Bytes> RawClient::Receive(std::chrono::milliseconds limit)
{
    /* Room for a read past the largest message: the excess is what the test must see. */
    Bytes response(CMMSG_MAX_SIZE + CMMSG_READ_CHUNK);
    std::optional<size_t> received =
        client_.Receive(response.data(), response.size(), cmwire::kLibraryReads, DeadlineIn(limit));
    if (!received)
        return std::nullopt;
    // The buffer shrinks to what arrived, so that its size can be compared with the size the
    // header declares.
    response.resize(*received);
    size_t declared = HeaderOf(response).size;
    EXPECT_GE(declared, CMMSG_HDR_SIZE) << "a response shorter than a header";
    EXPECT_LE(response.size(), declared) << "more bytes arrived than the response declares";
    return response;
}

std::optional<Bytes> RawClient::ReceiveOneOfMany(std::chrono::milliseconds limit)
{
    // No spare room is needed here, because these reads ask for no more than the response
    // declares.
    Bytes response(CMMSG_MAX_SIZE);
    std::optional<size_t> received =
        client_.Receive(response.data(), response.size(), cmwire::kExactReads, DeadlineIn(limit));
    if (!received)
        return std::nullopt;
    response.resize(*received);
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
    return client_.ClosedByPeer(limit);
}

Granted JoinThrough(RawClient &client, const Bytes &request)
{
    std::optional<Bytes> response = client.Exchange(request);
    // INT32_MIN marks a join that got no response, apart from a status the daemon sent.
    if (!response)
        return {INT32_MIN, 0, 0};
    GROUPJOIN granted = PayloadOf<GROUPJOIN>(*response);
    return {HeaderOf(*response).status, granted.memberNo, granted.memberCtx};
}

EventFifo::EventFifo(uintptr_t handle) : path_(EventPipePath(handle))
{
    EXPECT_EQ(mkfifo(path_.c_str(), 0600), 0) << path_;
    // Opening a FIFO for reading with O_NONBLOCK succeeds at once without a writer; a blocking
    // open would hang here until the daemon opened its end.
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
    auto deadline = DeadlineIn(limit);
    /* Before the daemon opens its end, poll reports no hang-up and no data: wait on. */
    while (true) {
        GROUPEVENT record;
        // A read gives 0 while there is no writer and -1 while a writer has sent nothing; both
        // mean to try again. The deadline is checked after the read, so a limit of zero still
        // picks up a record already there.
        ssize_t n = read(fd_, &record, sizeof(record));
        if (n == static_cast<ssize_t>(sizeof(record)))
            return record;
        EXPECT_LE(n, 0) << "a partial event record";
        if (std::chrono::steady_clock::now() >= deadline)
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
            // The poll itself does not wait, as WaitUntil does the repeating. On Linux a FIFO
            // reports POLLHUP only after a writer has been there and left, so a pipe not yet
            // opened by the daemon does not count as hung up.
            return poll(&waitFor, 1, 0) == 1 && (waitFor.revents & POLLHUP) != 0;
        },
        limit);
}

CMGROUPMAP MapOf(std::initializer_list<ULONG> members)
{
    return cmwire::MapOf(std::span<const ULONG>(members.begin(), members.size()));
}

} // namespace cmtest
