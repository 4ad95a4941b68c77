/*
 * Runs the answering end of the benchmarks in a forked child and gives the raw client its checked
 * connection. The child accepts connections and hands each to a detached thread, which reads one
 * request at a time and replies from prebuilt messages until the peer goes or a request has no
 * answer. Each connection has its own answers, pipes and member numbers, so the threads share no
 * mutable state and take no locks. StartResponder comes before any client, and StopResponder takes
 * the pid it returned.
 */
#include "wire.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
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

// Points into the vector's own storage, so writing through it edits the message in place; the
// result dangles once the vector is resized. Nothing checks that the payload is long enough.
template <class Payload>
Payload *PayloadOf(std::vector<unsigned char> &bytes)
{
    return reinterpret_cast<Payload *>(Header(bytes)->data);
}

/* Reads one whole request; false when the peer has gone. */
bool ReadRequest(int fd, std::vector<unsigned char> &buffer)
{
    return cmwire::ReadMessage(fd, buffer.data(), buffer.size(), cmwire::kGreedyReads).has_value();
}

/* An answer of `size` bytes, all of them zero but its header's type and size. */
std::vector<unsigned char> Response(USHORT type, size_t size)
{
    // The size counts the header, so it must be at least CMMSG_HDR_SIZE or the subtraction wraps;
    // exactly that size gives an empty payload, as for the exit answer.
    return cmwire::Response(type, 0, cmwire::Bytes(size - CMMSG_HDR_SIZE));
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
        // Six bytes are the five letters and the terminating NUL.
        std::memcpy(node->clusterName, "bench", 6);
        CMNODENAMES *names = PayloadOf<CMNODENAMES>(nodeNames);
        for (ULONG n = 0; n < kMaxNodes; n++)
            std::snprintf(reinterpret_cast<char *>(names->nameList[n]), CM_NODENAME_SIZE, "node%u", n);
        // The four lowest bits set: nodes 0 to 3.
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

    // Called once per connection, since it ends by closing the descriptor and every pipe still
    // held.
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
        return cmwire::WriteAll(fd_, response.data(), response.size());
    }

    bool Answer(std::vector<unsigned char> &request)
    {
        switch (Header(request)->type) {
        case CMMSGTYPE_IDINFO: return Send(canned_.idInfo);
        case CMMSGTYPE_NODEINFO: return Send(canned_.nodeInfo);
        case CMMSGTYPE_NODENAMES: return Send(canned_.nodeNames);
        case CMMSGTYPE_NODESTATE: return Send(canned_.nodeState);
        case CMMSGTYPE_GROUPINFO:
            // Edits the prebuilt answer in place; the next group query overwrites the name.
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

    // Numbers start at 1 on each connection, so the first join is granted member 1 with context
    // 1001 and the second 2 with 1002.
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
        // Without blocking, opening a FIFO for writing fails at once when nobody has it open for
        // reading, instead of stalling this connection's thread.
        int pipe = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (pipe < 0)
            return true; /* the join then times out in the client, which the benchmark reports */
        // Recorded before the event is written, so that Serve closes the pipe even if that write
        // fails.
        pipes_[member] = pipe;
        GROUPEVENT event = cmwire::EventAtOnce(CMGROUPEVENT_RECONFIG);
        event.memberMap.MemberBits[0] = 0x01;
        return cmwire::WriteAll(pipe, &event, sizeof(event));
    }

    bool Exit(std::vector<unsigned char> &request)
    {
        auto found = pipes_.find(PayloadOf<GROUPEXIT>(request)->memberNo);
        if (found != pipes_.end()) {
            close(found->second);
            // Left in the map, the descriptor would be closed again by Serve, when its number
            // might already belong to another thread's connection.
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
            // Skips the exit handlers and stdio buffers inherited from the benchmark through fork.
            _exit(1);
        }
        std::thread([fd] { Connection(fd).Serve(); }).detach();
    }
}

} // namespace

pid_t StartResponder()
{
    // Listening starts before the fork, so a client may connect as soon as this returns; it waits
    // in the backlog until the child accepts.
    int listener = cmwire::ListenAt(kSocketPath, 128);
    if (listener < 0) {
        std::perror("responder: listen at /tmp/.vantikcmsock");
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
    // Only the child keeps the listener, so the socket stops listening when the child dies.
    close(listener);
    return pid;
}

void StopResponder(pid_t pid)
{
    kill(pid, SIGTERM);
    // Reaps the child, so it has ended before its socket path is removed.
    waitpid(pid, nullptr, 0);
    unlink(kSocketPath);
}

RawClient::RawClient()
{
    if (!connected()) {
        std::perror("raw client: connect");
        std::exit(1);
    }
}

} // namespace bench
