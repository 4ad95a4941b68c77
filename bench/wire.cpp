#include "wire.h"

#include <fcntl.h>
#include <signal.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <map>
#include <thread>

namespace bench {
namespace {

CMMSG *Header(std::vector<unsigned char> &bytes)
{
    return reinterpret_cast<CMMSG *>(bytes.data());
}

template <class Payload>
Payload *PayloadOf(std::vector<unsigned char> &bytes)
{
    return reinterpret_cast<Payload *>(Header(bytes)->data);
}

sockaddr_un SocketAddress()
{
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, kSocketPath, sizeof(address.sun_path) - 1);
    return address;
}

bool WriteAll(int fd, const void *bytes, size_t length)
{
    const char *cursor = static_cast<const char *>(bytes);
    while (length > 0) {
        ssize_t rc = write(fd, cursor, length);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            return false;
        cursor += rc;
        length -= static_cast<size_t>(rc);
    }
    return true;
}

/* Reads one whole request; false when the peer has gone. */
bool ReadRequest(int fd, std::vector<unsigned char> &buffer)
{
    size_t have = 0;
    size_t want = sizeof(USHORT) * 2;
    while (have < want) {
        ssize_t rc = read(fd, buffer.data() + have, buffer.size() - have);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            return false;
        have += static_cast<size_t>(rc);
        if (have >= sizeof(USHORT) * 2)
            want = Header(buffer)->size;
    }
    return true;
}

std::vector<unsigned char> Response(USHORT type, size_t size)
{
    std::vector<unsigned char> bytes(size);
    Header(bytes)->type = type;
    Header(bytes)->size = static_cast<USHORT>(size);
    return bytes;
}

/* The answers that never depend on the request, built once. */
struct Canned {
    std::vector<unsigned char> idInfo = Response(CMMSGTYPE_IDINFO, CMMSG_SIZE(sizeof(CMIDINFO)));
    std::vector<unsigned char> nodeInfo = Response(CMMSGTYPE_NODEINFO, CMMSG_SIZE(sizeof(NODEINFO)));
    std::vector<unsigned char> nodeNames = Response(CMMSGTYPE_NODENAMES, CMMSG_SIZE(sizeof(CMNODENAMES)));
    std::vector<unsigned char> nodeState = Response(CMMSGTYPE_NODESTATE, CMMSG_SIZE(sizeof(NODESTATE)));
    std::vector<unsigned char> groupInfo = Response(CMMSGTYPE_GROUPINFO, CMMSG_SIZE(sizeof(GROUPINFO)));
    std::vector<unsigned char> join = Response(CMMSGTYPE_GROUPJOIN, CMMSG_SIZE(GROUPJOIN_FIXED_SIZE));
    std::vector<unsigned char> exit = Response(CMMSGTYPE_GROUPEXIT, CMMSG_HDR_SIZE);
    std::vector<unsigned char> memberInfo =
        Response(CMMSGTYPE_PUBLICINFO, CMMSG_SIZE(GROUPMEMBERINFO_FIXED_SIZE + kMemberDataSize));

    Canned()
    {
        PayloadOf<CMIDINFO>(idInfo)->majorVersion = CM_PROTOCOL_MAJOR;
        PayloadOf<CMIDINFO>(idInfo)->minorVersion = CM_PROTOCOL_MINOR;
        NODEINFO *node = PayloadOf<NODEINFO>(nodeInfo);
        node->myNodeNum = 0;
        node->maxNodes = kMaxNodes;
        node->maxMembers = 64;
        std::memcpy(node->clusterName, "bench", 6);
        CMNODENAMES *names = PayloadOf<CMNODENAMES>(nodeNames);
        for (ULONG n = 0; n < kMaxNodes; n++)
            std::snprintf(reinterpret_cast<char *>(names->nameList[n]), CM_NODENAME_SIZE, "node%u", n);
        PayloadOf<NODESTATE>(nodeState)->nodeMap.NodeBits[0] = 0x0F;
        PayloadOf<GROUPINFO>(groupInfo)->memberMap.MemberBits[0] = 0x01;
        GROUPMEMBERINFO *info = PayloadOf<GROUPMEMBERINFO>(memberInfo);
        info->dataSize = kMemberDataSize;
        std::memset(info->data, 0x5A, kMemberDataSize);
    }
};

/* One connection: answers each request at once; a join also gets its first event. */
class Connection {
public:
    explicit Connection(int fd) : fd_(fd) {}

    void Serve()
    {
        std::vector<unsigned char> request(CMMSG_MAX_SIZE + 1);
        while (ReadRequest(fd_, request) && Answer(request)) {
        }
        for (auto &[member, pipe] : pipes_)
            close(pipe);
        close(fd_);
    }

private:
    bool Send(const std::vector<unsigned char> &response)
    {
        return WriteAll(fd_, response.data(), response.size());
    }

    bool Answer(std::vector<unsigned char> &request)
    {
        switch (Header(request)->type) {
        case CMMSGTYPE_IDINFO: return Send(canned_.idInfo);
        case CMMSGTYPE_NODEINFO: return Send(canned_.nodeInfo);
        case CMMSGTYPE_NODENAMES: return Send(canned_.nodeNames);
        case CMMSGTYPE_NODESTATE: return Send(canned_.nodeState);
        case CMMSGTYPE_GROUPINFO:
            std::memcpy(PayloadOf<GROUPINFO>(canned_.groupInfo)->groupName,
                        PayloadOf<GROUPINFO>(request)->groupName, CM_GROUPNAME_SIZE);
            return Send(canned_.groupInfo);
        case CMMSGTYPE_GROUPJOIN: return Join(request);
        case CMMSGTYPE_GROUPEXIT: return Exit(request);
        case CMMSGTYPE_PRIVATEINFO:
        case CMMSGTYPE_PUBLICINFO: return Send(canned_.memberInfo);
        default: return false; /* the goodbye, or anything unknown, ends the connection */
        }
    }

    bool Join(std::vector<unsigned char> &request)
    {
        const GROUPJOIN *join = PayloadOf<GROUPJOIN>(request);
        std::string path(reinterpret_cast<const char *>(join->data));
        ULONG member = nextMember_++;
        GROUPJOIN *granted = PayloadOf<GROUPJOIN>(canned_.join);
        granted->memberNo = member;
        granted->memberCtx = member + 1000;
        if (!Send(canned_.join))
            return false;
        int pipe = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (pipe < 0)
            return true; /* the join then times out in the client, which the benchmark reports */
        pipes_[member] = pipe;
        GROUPEVENT event = {};
        event.event = CMGROUPEVENT_RECONFIG;
        event.memberMap.MemberBits[0] = 0x01;
        event.ValidTime.tv_usec = -1;
        return WriteAll(pipe, &event, sizeof(event));
    }

    bool Exit(std::vector<unsigned char> &request)
    {
        auto found = pipes_.find(PayloadOf<GROUPEXIT>(request)->memberNo);
        if (found != pipes_.end()) {
            close(found->second);
            pipes_.erase(found);
        }
        return Send(canned_.exit);
    }

    int fd_;
    Canned canned_;
    std::map<ULONG, int> pipes_;
    ULONG nextMember_ = 1;
};

[[noreturn]] void ServeForever(int listener)
{
    for (;;) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            std::perror("responder: accept");
            _exit(1);
        }
        std::thread([fd] { Connection(fd).Serve(); }).detach();
    }
}

} // namespace

bool SocketListens()
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, kSocketPath, sizeof(address.sun_path) - 1);
    bool up = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    close(fd);
    return up;
}

pid_t StartResponder()
{
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = SocketAddress();
    unlink(kSocketPath);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
        listen(listener, 128) != 0) {
        std::perror("responder: bind " "/tmp/.vantikcmsock");
        std::exit(1);
    }
    pid_t pid = fork();
    if (pid < 0) {
        std::perror("responder: fork");
        std::exit(1);
    }
    if (pid == 0) {
        /* The responder must not outlive a benchmark that crashed or was killed. */
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        ServeForever(listener);
    }
    close(listener);
    return pid;
}

void StopResponder(pid_t pid)
{
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    unlink(kSocketPath);
}

std::vector<unsigned char> Request(USHORT type, size_t size)
{
    std::vector<unsigned char> bytes(size);
    CMMSG *header = Header(bytes);
    header->type = type;
    header->size = static_cast<USHORT>(size);
    header->seqNo = 1;
    header->procId = static_cast<ULONG>(getpid());
    header->threadId = static_cast<ULONG>(pthread_self());
    return bytes;
}

std::vector<unsigned char> GroupInfoRequest(const std::string &group)
{
    auto bytes = Request(CMMSGTYPE_GROUPINFO, CMMSG_SIZE(sizeof(GROUPINFO)));
    std::memcpy(PayloadOf<GROUPINFO>(bytes)->groupName, group.c_str(), group.size());
    return bytes;
}

std::vector<unsigned char> JoinRequest(const std::string &group, const std::string &pipePath)
{
    const size_t pathSize = pipePath.size() + 1;
    auto bytes = Request(CMMSGTYPE_GROUPJOIN, CMMSG_SIZE(GROUPJOIN_FIXED_SIZE + pathSize) + CMMSG_HDR_SIZE);
    GROUPJOIN *join = PayloadOf<GROUPJOIN>(bytes);
    std::memcpy(join->groupName, group.c_str(), group.size());
    join->eventPipeNameSize = static_cast<UCHAR>(pathSize);
    std::memcpy(join->data, pipePath.c_str(), pathSize);
    return bytes;
}

std::vector<unsigned char> ExitRequest(ULONG memberNo, ULONG memberCtx)
{
    auto bytes = Request(CMMSGTYPE_GROUPEXIT, CMMSG_SIZE(sizeof(GROUPEXIT)));
    PayloadOf<GROUPEXIT>(bytes)->memberNo = memberNo;
    PayloadOf<GROUPEXIT>(bytes)->memberCtx = memberCtx;
    return bytes;
}

std::vector<unsigned char> PrivateInfoRequest(ULONG memberNo, ULONG memberCtx, ULONG asked)
{
    auto bytes = Request(CMMSGTYPE_PRIVATEINFO, CMMSG_SIZE(GROUPMEMBERINFO_FIXED_SIZE) + CMMSG_HDR_SIZE);
    Header(bytes)->status = static_cast<LONG>(asked);
    PayloadOf<GROUPMEMBERINFO>(bytes)->memberNo = memberNo;
    PayloadOf<GROUPMEMBERINFO>(bytes)->memberCtx = memberCtx;
    return bytes;
}

std::vector<unsigned char> PublicInfoRequest(const std::string &group, ULONG memberNo)
{
    auto bytes = Request(CMMSGTYPE_PUBLICINFO, CMMSG_SIZE(GROUPMEMBERINFO_FIXED_SIZE));
    PayloadOf<GROUPMEMBERINFO>(bytes)->memberNo = memberNo;
    std::memcpy(PayloadOf<GROUPMEMBERINFO>(bytes)->groupName, group.c_str(), group.size());
    return bytes;
}

RawClient::RawClient() : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
{
    sockaddr_un address = SocketAddress();
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        std::perror("raw client: connect");
        std::exit(1);
    }
}

RawClient::~RawClient()
{
    close(fd_);
}

bool RawClient::Exchange(const std::vector<unsigned char> &request, void *response, size_t capacity)
{
    return Send(request) && Receive(response, capacity);
}

bool RawClient::Send(const std::vector<unsigned char> &request)
{
    return WriteAll(fd_, request.data(), request.size());
}

bool RawClient::Receive(void *response, size_t capacity)
{
    unsigned char *into = static_cast<unsigned char *>(response);
    unsigned char chunk[CMMSG_READ_CHUNK];
    size_t received = 0;
    size_t declared = capacity;
    for (;;) {
        ssize_t rc = read(fd_, chunk, sizeof(chunk));
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            return false;
        size_t got = static_cast<size_t>(rc);
        std::memcpy(into + received, chunk, std::min(got, capacity - std::min(received, capacity)));
        received += got;
        if (received >= sizeof(USHORT) * 2)
            declared = reinterpret_cast<const CMMSG *>(into)->size;
        if (received >= declared)
            return received == declared;
    }
}

} // namespace bench
