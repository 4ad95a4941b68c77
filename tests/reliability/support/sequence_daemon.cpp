#include "sequence_daemon.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <stdexcept>

namespace cmrel {

namespace {

constexpr char kSocketPath[] = "/tmp/.vantikcmsock";
constexpr size_t kPayload = offsetof(CMMSG, data);

std::vector<uint8_t> Message(const CMMSG &request, const void *payload, size_t length)
{
    std::vector<uint8_t> message(CMMSG_SIZE(length), 0);
    CMMSG header = {};
    header.type = request.type;
    header.size = static_cast<USHORT>(message.size());
    header.seqNo = request.seqNo;
    memcpy(message.data(), &header, kPayload);
    if (length > 0)
        memcpy(message.data() + kPayload, payload, length);
    return message;
}

template <class Record>
Record PayloadOf(const std::vector<uint8_t> &request)
{
    Record record;
    memset(static_cast<void *>(&record), 0, sizeof(record));
    if (request.size() > kPayload)
        memcpy(static_cast<void *>(&record), request.data() + kPayload,
               std::min(sizeof(record), request.size() - kPayload));
    return record;
}

std::string NameOf(const UCHAR (&field)[CM_GROUPNAME_SIZE])
{
    return std::string(reinterpret_cast<const char *>(field), strnlen(reinterpret_cast<const char *>(field), sizeof(field)));
}

bool ReadFully(int fd, uint8_t *bytes, size_t length)
{
    while (length > 0) {
        ssize_t rc = read(fd, bytes, length);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            return false;
        bytes += rc;
        length -= static_cast<size_t>(rc);
    }
    return true;
}

} // namespace

uint32_t NameHash(const std::string &name)
{
    uint32_t hash = 2166136261u;
    for (unsigned char c : name)
        hash = (hash ^ c) * 16777619u;
    return hash;
}

SequenceDaemon::SequenceDaemon()
{
    unlink(kSocketPath);
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, kSocketPath, sizeof(kSocketPath));
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
        listen(listener_, 128) != 0)
        throw std::runtime_error("sequence daemon: cannot listen on /tmp/.vantikcmsock");
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

SequenceDaemon::~SequenceDaemon()
{
    Stop();
}

void SequenceDaemon::Stop()
{
    if (stopping_.exchange(true))
        return;
    acceptor_.join();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int fd : connections_)
            shutdown(fd, SHUT_RDWR);
    }
    for (std::thread &server : servers_)
        server.join();
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : connections_)
        close(fd);
    connections_.clear();
    for (auto &[token, fd] : pipes_)
        close(fd);
    pipes_.clear();
    close(listener_);
    unlink(kSocketPath);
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
    for (;;) {
        std::vector<uint8_t> request(4);
        if (!ReadFully(fd, request.data(), 4))
            return;
        USHORT size;
        memcpy(&size, request.data() + 2, 2);
        if (size < CMMSG_HDR_SIZE)
            return;
        request.resize(size);
        if (!ReadFully(fd, request.data() + 4, size - 4u))
            return;
        std::vector<uint8_t> answer = Answer(request);
        if (answer.empty())
            return; /* the goodbye */
        SendAnswer(fd, answer);
    }
}

void SequenceDaemon::SendAnswer(int fd, const std::vector<uint8_t> &answer)
{
    size_t step = dribble_ ? 1 : answer.size();
    for (size_t sent = 0; sent < answer.size();) {
        ssize_t rc = send(fd, answer.data() + sent, std::min(step, answer.size() - sent), MSG_NOSIGNAL);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            return;
        sent += static_cast<size_t>(rc);
        if (dribble_)
            usleep(20);
    }
}

std::vector<uint8_t> SequenceDaemon::Answer(const std::vector<uint8_t> &request)
{
    CMMSG header;
    memcpy(&header, request.data(), kPayload);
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
        for (int n = 0; n < 4; n++)
            snprintf(reinterpret_cast<char *>(names.nameList[n]), CM_NODENAME_SIZE, "s%u-n%d", header.seqNo, n);
        return Message(header, &names, sizeof(names));
    }
    case CMMSGTYPE_NODESTATE: {
        NODESTATE state = {};
        state.nodeMap.NodeBits[0] = 0x0F;
        return Message(header, &state, sizeof(state));
    }
    case CMMSGTYPE_GROUPINFO: {
        GROUPINFO info = PayloadOf<GROUPINFO>(request);
        uint32_t hash = NameHash(NameOf(info.groupName));
        memcpy(&info.memberMap.MemberBits[0], &header.seqNo, 2);
        memcpy(&info.memberMap.MemberBits[2], &hash, 4);
        return Message(header, &info, sizeof(info));
    }
    case CMMSGTYPE_GROUPJOIN:
    case CMMSGTYPE_GROUPREGISTER: {
        GROUPJOIN join = PayloadOf<GROUPJOIN>(request);
        join.memberCtx = nextToken_++;
        if (header.type == CMMSGTYPE_GROUPJOIN && join.eventPipeNameSize > 0 &&
            request.size() >= kPayload + GROUPJOIN_FIXED_SIZE + join.eventPipeNameSize) {
            std::string path(reinterpret_cast<const char *>(request.data() + kPayload + GROUPJOIN_FIXED_SIZE),
                             join.eventPipeNameSize - 1u);
            int pipe = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (pipe >= 0) {
                GROUPEVENT event = {};
                event.event = CMGROUPEVENT_RECONFIG;
                event.memberNo = join.memberNo;
                event.ValidTime.tv_usec = -1;
                /* The library opened its end before sending the join and polls after the answer. */
                std::vector<uint8_t> answer = Message(header, &join, GROUPJOIN_FIXED_SIZE);
                if (write(pipe, &event, sizeof(event)) != static_cast<ssize_t>(sizeof(event))) {
                    close(pipe);
                    return answer;
                }
                std::lock_guard<std::mutex> lock(mutex_);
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
        if (header.type == CMMSGTYPE_PRIVATEINFO) {
            derived.member = static_cast<uint32_t>(header.status);
            derived.key = fixed.memberCtx;
        } else {
            derived.member = fixed.memberNo;
            derived.key = NameHash(NameOf(fixed.groupName));
        }
        std::vector<uint8_t> payload(GROUPMEMBERINFO_FIXED_SIZE + sizeof(derived));
        fixed.dataSize = sizeof(derived);
        memcpy(payload.data(), &fixed, GROUPMEMBERINFO_FIXED_SIZE);
        memcpy(payload.data() + GROUPMEMBERINFO_FIXED_SIZE, &derived, sizeof(derived));
        return Message(header, payload.data(), payload.size());
    }
    default:
        break;
    }
    return {};
}

} // namespace cmrel
