/*
 * Listens on the library's socket path and answers each connection from a thread of its own.
 * AcceptLoop starts the threads; Serve reads a message, has Answer build the reply and passes it
 * to SendAnswer, until the peer leaves or Answer returns nothing. One mutex guards the connection
 * list, the event pipes by token and the sequence numbers seen. Stop depends on its order:
 * accepting ends first, then the servers, and the descriptors are closed last.
 */
#include "sequence_daemon.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "messages.h"
#include "socket.h"

namespace cmrel {

namespace {

using cmwire::NameOf;
using cmwire::PayloadOf;

/* The answer to a request: its type and sequence number, the payload's first `length` bytes. */
std::vector<uint8_t> Message(const CMMSG &request, const void *payload, size_t length)
{
    return cmwire::Response(request.type, 0, payload, length, {request.seqNo, 0, 0});
}

} // namespace

uint32_t NameHash(const std::string &name)
{
    // FNV-1a in 32 bits: the xor comes before the multiplication, which wraps modulo 2^32. An
    // empty name gives the starting value.
    uint32_t hash = 2166136261u;
    for (unsigned char c : name)
        hash = (hash ^ c) * 16777619u;
    return hash;
}

SequenceDaemon::SequenceDaemon()
{
    listener_ = cmwire::ListenAt(cmproto::kSocketPath, 128);
    if (listener_ < 0)
        throw std::runtime_error("sequence daemon: cannot listen on /tmp/.vantikcmsock");
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

SequenceDaemon::~SequenceDaemon()
{
    Stop();
}

void SequenceDaemon::Stop()
{
    // The first call does the work; a later one, such as the destructor's after an explicit Stop,
    // returns at once.
    if (stopping_.exchange(true))
        return;
    // Once the acceptor is gone, connections_ and servers_ no longer grow, so the loops below see
    // the full lists.
    acceptor_.join();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Wakes servers blocked on a read but keeps the descriptor numbers taken; closing here
        // could let a number be reused while a thread still works with it.
        for (int fd : connections_)
            shutdown(fd, SHUT_RDWR);
    }
    // Joined without the mutex, since a server may need it in Answer to finish its request.
    for (std::thread &server : servers_)
        server.join();
    std::lock_guard<std::mutex> lock(mutex_);
    // Serve does not close its descriptor when it ends; the list owns it until this point.
    for (int fd : connections_)
        close(fd);
    connections_.clear();
    for (auto &[token, fd] : pipes_)
        close(fd);
    pipes_.clear();
    close(listener_);
    unlink(cmproto::kSocketPath);
}

std::vector<uint16_t> SequenceDaemon::SeenSequenceNumbers() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
}

size_t SequenceDaemon::OpenPipes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return pipes_.size();
}

void SequenceDaemon::AcceptLoop()
{
    while (!stopping_) {
        struct pollfd pfd = {listener_, POLLIN, 0};
        // The 50 ms limit bounds how long the loop takes to notice stopping_.
        if (poll(&pfd, 1, 50) <= 0)
            continue;
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::lock_guard<std::mutex> lock(mutex_);
        connections_.push_back(fd);
        servers_.emplace_back([this, fd] { Serve(fd); });
    }
}

void SequenceDaemon::Serve(int fd)
{
    std::vector<uint8_t> request(CMMSG_MAX_SIZE);
    for (;;) {
        std::optional<size_t> received =
            cmwire::ReadMessage(fd, request.data(), request.size(), cmwire::kExactReads);
        if (!received || *received < CMMSG_HDR_SIZE)
            return;
        // The buffer is reused at full size, so just the received bytes go on and nothing left
        // from a longer request is parsed.
        auto end = request.begin() + static_cast<std::ptrdiff_t>(*received);
        std::vector<uint8_t> answer = Answer(std::vector<uint8_t>(request.begin(), end));
        if (answer.empty())
            return; /* the goodbye */
        SendAnswer(fd, answer);
    }
}

void SequenceDaemon::SendAnswer(int fd, const std::vector<uint8_t> &answer)
{
    // Read once per answer: a switch made during an answer takes effect with the next one.
    if (!dribble_) {
        cmwire::SendAll(fd, answer.data(), answer.size());
        return;
    }
    // Forces the reader to put header and payload together from short reads; a failed send drops
    // the rest.
    for (uint8_t byte : answer) {
        if (!cmwire::SendAll(fd, &byte, 1))
            return;
        usleep(20);
    }
}

std::vector<uint8_t> SequenceDaemon::Answer(const std::vector<uint8_t> &request)
{
    CMMSG header = cmwire::HeaderOf(request);
    if (header.type == CMMSGTYPE_NODENAMES || header.type == CMMSGTYPE_GROUPINFO ||
        header.type == CMMSGTYPE_PRIVATEINFO || header.type == CMMSGTYPE_PUBLICINFO) {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back(header.seqNo);
    }
    switch (header.type) {
    case CMMSGTYPE_IDINFO: {
        CMIDINFO id = {};
        id.majorVersion = CM_PROTOCOL_MAJOR;
        id.minorVersion = CM_PROTOCOL_MINOR;
        return Message(header, &id, sizeof(id));
    }
    case CMMSGTYPE_NODEINFO: {
        NODEINFO info = {};
        info.maxNodes = 4;
        info.maxMembers = 64;
        memcpy(info.clusterName, "stress", 7);
        return Message(header, &info, sizeof(info));
    }
    case CMMSGTYPE_NODENAMES: {
        CMNODENAMES names = {};
        // Sequence number 17 gives "s17-n0" to "s17-n3", the form MixedRequest parses.
        for (int n = 0; n < 4; n++)
            snprintf(reinterpret_cast<char *>(names.nameList[n]), CM_NODENAME_SIZE, "s%u-n%d", header.seqNo, n);
        return Message(header, &names, sizeof(names));
    }
    case CMMSGTYPE_NODESTATE: {
        NODESTATE state = {};
        // Sets bits 0 to 3, one for each of the 4 nodes announced in NODEINFO.
        state.nodeMap.NodeBits[0] = 0x0F;
        return Message(header, &state, sizeof(state));
    }
    case CMMSGTYPE_GROUPINFO: {
        GROUPINFO info = PayloadOf<GROUPINFO>(request);
        uint32_t hash = NameHash(NameOf(info.groupName));
        // Overwrites the member map: it carries a tag for the request here, not real members.
        memcpy(&info.memberMap.MemberBits[0], &header.seqNo, 2);
        memcpy(&info.memberMap.MemberBits[2], &hash, 4);
        return Message(header, &info, sizeof(info));
    }
    case CMMSGTYPE_GROUPJOIN:
    case CMMSGTYPE_GROUPREGISTER: {
        cmwire::JoinParts parts = cmwire::ParseJoin(request);
        GROUPJOIN join = parts.fixed;
        // The counter is atomic, so joins on parallel connections get different tokens; the first
        // is 1.
        join.memberCtx = nextToken_++;
        if (header.type == CMMSGTYPE_GROUPJOIN && parts.wellFormed && !parts.eventPipe.empty()) {
            // Without O_NONBLOCK, opening a FIFO that has no reader would block this server
            // thread. With it the open fails and the join gets the plain answer, without an event.
            int pipe = open(parts.eventPipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (pipe >= 0) {
                GROUPEVENT event = cmwire::EventAtOnce(CMGROUPEVENT_RECONFIG);
                event.memberNo = join.memberNo;
                /* The library opened its end before sending the join and polls after the answer. */
                std::vector<uint8_t> answer = Message(header, &join, GROUPJOIN_FIXED_SIZE);
                // When the event does not go in whole, the join is still answered, but no pipe is
                // kept for its token.
                if (write(pipe, &event, sizeof(event)) != static_cast<ssize_t>(sizeof(event))) {
                    close(pipe);
                    return answer;
                }
                std::lock_guard<std::mutex> lock(mutex_);
                // Entered before the answer is sent, so an exit that uses this token finds the
                // pipe.
                pipes_[join.memberCtx] = pipe;
                return answer;
            }
        }
        return Message(header, &join, GROUPJOIN_FIXED_SIZE);
    }
    case CMMSGTYPE_GROUPEXIT:
    case CMMSGTYPE_GROUPDEREGISTER: {
        GROUPEXIT exit = PayloadOf<GROUPEXIT>(request);
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = pipes_.find(exit.memberCtx);
        // Registrations, and joins whose pipe was not kept, have no entry; their exit is answered
        // all the same.
        if (found != pipes_.end()) {
            close(found->second);
            pipes_.erase(found);
        }
        return Message(header, nullptr, 0);
    }
    case CMMSGTYPE_PRIVATEINFO:
    case CMMSGTYPE_PUBLICINFO: {
        GROUPMEMBERINFO fixed = PayloadOf<GROUPMEMBERINFO>(request);
        Derived derived = {header.seqNo, 0, 0};
        // A private request names the member in the header's status field and is keyed by token; a
        // public one has the member number and group name in its body.
        if (header.type == CMMSGTYPE_PRIVATEINFO) {
            derived.member = static_cast<uint32_t>(header.status);
            derived.key = fixed.memberCtx;
        } else {
            derived.member = fixed.memberNo;
            derived.key = NameHash(NameOf(fixed.groupName));
        }
        std::vector<uint8_t> payload(GROUPMEMBERINFO_FIXED_SIZE + sizeof(derived));
        // Announces the 12 bytes of Derived that follow the fixed part.
        fixed.dataSize = sizeof(derived);
        memcpy(payload.data(), &fixed, GROUPMEMBERINFO_FIXED_SIZE);
        memcpy(payload.data() + GROUPMEMBERINFO_FIXED_SIZE, &derived, sizeof(derived));
        return Message(header, payload.data(), payload.size());
    }
    default:
        break;
    }
    // An empty result makes Serve end the connection without a reply.
    return {};
}

} // namespace cmrel
