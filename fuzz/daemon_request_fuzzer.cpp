/*
 * The daemon's request handling under fuzzed client byte streams. Up to
 * three clients (process 4242, the harness's own uid) send requests framed
 * as the daemon's sessions frame them: the type and size fields first, a
 * size below 23 ends that client's connection, then the rest of the
 * declared bytes. Every answer must be framed right and fit the capacity
 * the library gives that message type, and no client's requests may crash
 * the daemon or end another client's memberships. A FIFO with a reader
 * waits at /tmp/cmGroupEvent4242_1_abc so that joins can succeed.
 */
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "cluster_model.h"
#include "groups.h"
#include "local_backend.h"
#include "node_states.h"
#include "requests.h"

namespace {

constexpr pid_t kClientPid = 4242;
constexpr char kPipePath[] = "/tmp/cmGroupEvent4242_1_abc";
constexpr size_t kClients = 3;
int pipeReader = -1;

[[noreturn]] void Finding(const char *what, USHORT type)
{
    fprintf(stderr, "FINDING for a request of type %u: %s\n", type, what);
    abort();
}

/* The largest answer the library accepts for a request of this type and size. */
size_t Capacity(USHORT type, size_t requestSize)
{
    switch (type) {
    case CMMSGTYPE_IDINFO: return CMMSG_SIZE(sizeof(CMIDINFO));
    case CMMSGTYPE_NODEINFO: return CMMSG_SIZE(sizeof(NODEINFO));
    case CMMSGTYPE_NODENAMES: return CMMSG_SIZE(sizeof(CMNODENAMES));
    case CMMSGTYPE_NODESTATE: return CMMSG_SIZE(sizeof(NODESTATE));
    case CMMSGTYPE_GROUPINFO: return CMMSG_SIZE(sizeof(GROUPINFO));
    /* The join declares 23 bytes more than it carries; its answer may be as long as what it carries. */
    case CMMSGTYPE_GROUPJOIN: return requestSize > 2 * CMMSG_HDR_SIZE ? requestSize - CMMSG_HDR_SIZE : CMMSG_HDR_SIZE;
    case CMMSGTYPE_GROUPREGISTER: return CMMSG_SIZE(GROUPJOIN_FIXED_SIZE);
    case CMMSGTYPE_PRIVATEINFO:
    case CMMSGTYPE_PUBLICINFO: return CM_MEMBERINFO_CAPACITY;
    default: return CMMSG_HDR_SIZE;
    }
}

struct Daemon {
    cmd::ClusterModel model = cmd::DefaultClusterModel();
    cmd::NodeStates nodes{model};
    cmd::GroupTable groups{model.maxMembers, model.localNode, model.eventDelay};
    cmd::LocalBackend backend{nodes, groups};
    cmd::RequestHandler handler{model, nodes, groups, backend};
};

void CheckReply(const cmd::Reply &reply, USHORT type, size_t requestSize)
{
    if (reply.bytes.empty()) {
        if (type != CMMSGTYPE_CLIENTEXIT)
            Finding("no answer", type);
        return;
    }
    if (reply.bytes.size() < CMMSG_HDR_SIZE)
        Finding("an answer shorter than a header", type);
    USHORT declared;
    memcpy(&declared, reply.bytes.data() + offsetof(CMMSG, size), sizeof(declared));
    if (declared != reply.bytes.size())
        Finding("an answer whose size field differs from its length", type);
    if (reply.bytes.size() > Capacity(type, requestSize))
        Finding("an answer longer than the library accepts", type);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (mkfifo(kPipePath, 0600) != 0 && errno != EEXIST)
        abort();
    pipeReader = open(kPipePath, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    return pipeReader >= 0 ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    auto daemon = std::make_unique<Daemon>();
    std::vector<uint8_t> input(data, data + size);
    size_t at = 0;
    auto take = [&](size_t n) {
        std::vector<UCHAR> bytes(n, 0);
        size_t have = std::min(n, input.size() - at);
        memcpy(bytes.data(), input.data() + at, have);
        at += have;
        return bytes;
    };
    bool gone[kClients] = {};
    while (at + 5 <= input.size()) {
        size_t client = input[at++] % kClients;
        cmd::ClientIdentity identity;
        identity.id = client + 1;
        identity.peer = {kClientPid, geteuid(), getegid()};
        std::vector<UCHAR> request = take(offsetof(CMMSG, seqNo));
        USHORT type, length;
        memcpy(&type, request.data(), 2);
        memcpy(&length, request.data() + 2, 2);
        if (gone[client])
            continue;
        if (length < CMMSG_HDR_SIZE) {
            /* The session ends the connection: its memberships go. */
            daemon->groups.EndAllOf(identity.id);
            gone[client] = true;
            continue;
        }
        std::vector<UCHAR> rest = take(length - request.size());
        request.insert(request.end(), rest.begin(), rest.end());
        size_t others = 0;
        for (size_t c = 0; c < kClients; c++)
            others += c != client ? daemon->groups.membershipCountOf(c + 1) : 0;
        /* The simulated cluster answers every request before Handle returns. */
        cmd::Reply reply;
        size_t answers = 0;
        daemon->handler.Handle(identity, request, [&](cmd::Reply answer) {
            reply = std::move(answer);
            answers++;
        });
        if (answers != 1)
            Finding("not exactly one answer", type);
        CheckReply(reply, type, request.size());
        size_t othersAfter = 0;
        for (size_t c = 0; c < kClients; c++)
            othersAfter += c != client ? daemon->groups.membershipCountOf(c + 1) : 0;
        if (othersAfter < others)
            Finding("a client's request ended another client's membership", type);
        if (reply.closeAfter) {
            daemon->groups.EndAllOf(identity.id);
            gone[client] = true;
        }
    }
    uint8_t drained[4096];
    while (read(pipeReader, drained, sizeof(drained)) > 0) {
    }
    return 0;
}
