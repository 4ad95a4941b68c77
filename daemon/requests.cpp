#include "requests.h"

#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include "cmproto.h"
#include "log.h"

namespace cmd {

using namespace cmproto;

namespace {

/* The payload starts at byte 20 although length arithmetic counts a 23-byte header. */
constexpr size_t kPayloadOffset = offsetof(CMMSG, data);

/* A join carries the pipe path and the data behind its fixed part. */
constexpr size_t kJoinDataOffset = kPayloadOffset + GROUPJOIN_FIXED_SIZE;

/* A group name fills its field without a terminator when it is 128 bytes or longer. */
std::string NameOf(const UCHAR (&field)[CM_GROUPNAME_SIZE])
{
    const char *text = reinterpret_cast<const char *>(field);
    return std::string(text, strnlen(text, sizeof(field)));
}

/* A peer's pid or uid, unless SO_PEERCRED failed and left -1. */
std::optional<uint32_t> KnownId(int64_t id)
{
    return id < 0 || id == static_cast<uid_t>(-1) ? std::nullopt
                                                  : std::optional<uint32_t>(static_cast<uint32_t>(id));
}

/* Builds a response of exactly 23 + payload bytes that echoes the request's header. */
class Response {
public:
    Response(const CMMSG &request, size_t payloadSize, LONG status = kStatusOk)
        : bytes_(CMMSG_SIZE(payloadSize), 0)
    {
        CMMSG header = {};
        header.type = request.type;
        header.size = static_cast<USHORT>(bytes_.size());
        header.seqNo = request.seqNo;
        header.procId = request.procId;
        header.threadId = request.threadId;
        header.status = status;
        memcpy(bytes_.data(), &header, kPayloadOffset);
    }

    template <class Record>
    void Put(const Record &record, size_t length = sizeof(Record))
    {
        memcpy(bytes_.data() + kPayloadOffset, &record, length);
    }

    void PutBehind(size_t offset, const std::vector<UCHAR> &data)
    {
        std::copy(data.begin(), data.end(), bytes_.begin() + kPayloadOffset + offset);
    }

    Reply Done() { return {std::move(bytes_), false}; }

private:
    std::vector<UCHAR> bytes_;
};

} // namespace

struct RequestHandler::Request {
    const ClientIdentity &client;
    CMMSG header;
    std::span<const UCHAR> bytes;
    const char *name;

    /* A copy of the payload record; the size checks have made sure it is all there. */
    template <class Record>
    Record Payload() const
    {
        Record record = {};
        memcpy(&record, bytes.data() + kPayloadOffset,
               std::min(sizeof(Record), bytes.size() - kPayloadOffset));
        return record;
    }
};

/* The sizes and names of the types are the protocol's (cmproto.h); only their handling is here. */
RequestHandler::Handler RequestHandler::HandlerOf(USHORT type)
{
    static const struct {
        USHORT type;
        Handler handle;
    } handlers[] = {
        {CMMSGTYPE_IDINFO, &RequestHandler::IdInfo},
        {CMMSGTYPE_NODEINFO, &RequestHandler::NodeInfo},
        {CMMSGTYPE_NODENAMES, &RequestHandler::NodeNames},
        {CMMSGTYPE_NODESTATE, &RequestHandler::NodeState},
        {CMMSGTYPE_GROUPINFO, &RequestHandler::GroupInfo},
        {CMMSGTYPE_GROUPJOIN, &RequestHandler::GroupJoin},
        {CMMSGTYPE_GROUPEXIT, &RequestHandler::GroupExit},
        {CMMSGTYPE_GROUPREGISTER, &RequestHandler::GroupRegister},
        {CMMSGTYPE_GROUPDEREGISTER, &RequestHandler::GroupExit},
        {CMMSGTYPE_PRIVATEINFO, &RequestHandler::PrivateInfo},
        {CMMSGTYPE_PUBLICINFO, &RequestHandler::PublicInfo},
        {CMMSGTYPE_CLIENTEXIT, &RequestHandler::ClientExit},
    };
    for (const auto &entry : handlers)
        if (entry.type == type)
            return entry.handle;
    return nullptr;
}

void RequestHandler::CountRefusal(USHORT type)
{
    counters_.requestsRefused++;
    if (type == CMMSGTYPE_GROUPJOIN || type == CMMSGTYPE_GROUPREGISTER)
        counters_.joinsRefused++;
}

/* A bare header with a negative status, and the log line that says why. */
Reply RequestHandler::Refuse(const Request &request, LONG status, const char *format, ...)
{
    CountRefusal(request.header.type);
    char why[512];
    va_list args;
    va_start(args, format);
    vsnprintf(why, sizeof(why), format, args);
    va_end(args);
    /* A client may send refused requests as fast as it likes: its lines are rate-limited. */
    RateLimitedLog(LogLevel::Info, "refused requests of client " + std::to_string(request.client.id),
                   "refused %s (type %u) of client %" PRIu64 " (pid %d): %s: status %d, %s",
                   request.name, request.header.type, request.client.id,
                   static_cast<int>(request.client.peer.pid), why, static_cast<int>(status),
                   StatusText(status));
    return Response(request.header, 0, status).Done();
}

/*
 * A join over the user's limits is refused like any other (-10, which the
 * library reports as a refused join), but its log line says why and is
 * rate-limited: a user at its limit may ask again and again.
 */
std::optional<Reply> RequestHandler::RefuseOverLimit(const Request &request, bool primary)
{
    if (!gate_)
        return std::nullopt;
    std::optional<std::string> why = gate_(request.client, primary);
    if (!why)
        return std::nullopt;
    CountRefusal(request.header.type);
    RateLimitedLog(LogLevel::Warning, "memberships refused by the limits",
                   "refused %s of client %" PRIu64 " (pid %d, uid %d): %s: status %d, %s",
                   request.name, request.client.id, static_cast<int>(request.client.peer.pid),
                   static_cast<int>(request.client.peer.uid), why->c_str(),
                   static_cast<int>(kStatusJoinRefused), "over the user's limits");
    return Response(request.header, 0, kStatusJoinRefused).Done();
}

/*
 * A join or registration in a group whose name a rule keeps for other users
 * gets the same -10 and a rate-limited line naming the user and the rule.
 */
std::optional<Reply> RequestHandler::RefuseByGroupName(const Request &request,
                                                       const std::string &groupName)
{
    if (groupNamePolicy_ == nullptr)
        return std::nullopt;
    const GroupNameRule *rule = groupNamePolicy_->RuleRefusing(request.client.peer, groupName);
    if (rule == nullptr)
        return std::nullopt;
    CountRefusal(request.header.type);
    RateLimitedLog(LogLevel::Warning, "memberships refused by group name rules",
                   "refused %s of client %" PRIu64 " (pid %d, uid %d) in group \"%s\": the rule "
                   "for names starting with \"%s\" does not list uid %d: status %d, %s",
                   request.name, request.client.id, static_cast<int>(request.client.peer.pid),
                   static_cast<int>(request.client.peer.uid), groupName.c_str(),
                   rule->prefix.c_str(), static_cast<int>(request.client.peer.uid),
                   static_cast<int>(kStatusJoinRefused), "not the group's user");
    return Response(request.header, 0, kStatusJoinRefused).Done();
}

void RequestHandler::Handle(const ClientIdentity &client, std::span<const UCHAR> bytes,
                            Answer answer)
{
    CMMSG header = {};
    memcpy(&header, bytes.data(), kPayloadOffset);
    counters_.requests++;
    /* Logged once when the connection was taken; the answer names the reason, then it closes. */
    if (!client.permitted) {
        CountRefusal(header.type);
        Reply refusal = Response(header, 0, kStatusNotPermitted).Done();
        refusal.closeAfter = true;
        return answer(std::move(refusal));
    }
    const MessageShape *shape = ShapeOf(header.type);
    Handler handle = HandlerOf(header.type);
    Request request{client, header, bytes, shape != nullptr ? shape->name : "request"};
    if (shape == nullptr || handle == nullptr)
        return answer(Refuse(request, kStatusUnknownType, "no such message type"));
    bool sizeFits = shape->requestSizeExact ? bytes.size() == shape->requestSize
                                            : bytes.size() >= shape->requestSize;
    if (!sizeFits)
        return answer(Refuse(request, kStatusMalformed, "declares %zu bytes, the type needs %s%zu",
                             bytes.size(), shape->requestSizeExact ? "" : "at least ",
                             shape->requestSize));
    /* The goodbye carries no process id; every other request must carry the caller's. */
    if (header.type != CMMSGTYPE_CLIENTEXIT && header.procId != static_cast<ULONG>(client.peer.pid))
        return answer(Refuse(request, kStatusWrongProcess, "names process %u", header.procId));
    (this->*handle)(request, std::move(answer));
}

void RequestHandler::IdInfo(const Request &request, Answer answer)
{
    CMIDINFO id = {};
    id.majorVersion = CM_PROTOCOL_MAJOR;
    id.minorVersion = CM_PROTOCOL_MINOR;
    snprintf(reinterpret_cast<char *>(id.idStr), sizeof(id.idStr),
             "cmdaemon, reference cluster manager, protocol %d.%d, cluster %s", CM_PROTOCOL_MAJOR,
             CM_PROTOCOL_MINOR, model_.clusterName.c_str());
    Response response(request.header, sizeof(id));
    response.Put(id);
    answer(response.Done());
}

void RequestHandler::NodeInfo(const Request &request, Answer answer)
{
    NODEINFO info = {};
    info.myNodeNum = model_.localNode;
    info.maxNodes = nodes_.count();
    info.maxMembers = model_.maxMembers;
    memcpy(info.clusterName, model_.clusterName.data(), model_.clusterName.size());
    Response response(request.header, sizeof(info));
    response.Put(info);
    answer(response.Done());
}

void RequestHandler::NodeNames(const Request &request, Answer answer)
{
    CMNODENAMES names = {};
    for (size_t n = 0; n < model_.nodes.size(); n++)
        memcpy(names.nameList[n], model_.nodes[n].name.data(), model_.nodes[n].name.size());
    Response response(request.header, sizeof(names));
    response.Put(names);
    answer(response.Done());
}

void RequestHandler::NodeState(const Request &request, Answer answer)
{
    NODESTATE state = nodes_.Record();
    Response response(request.header, sizeof(state));
    response.Put(state);
    answer(response.Done());
}

void RequestHandler::GroupInfo(const Request &request, Answer answer)
{
    GROUPINFO asked = request.Payload<GROUPINFO>();
    GroupSnapshot group = groups_.Snapshot(NameOf(asked.groupName));
    /* The field is echoed as it came: the library compares the echo with the name it asked. */
    GROUPINFO info = {};
    info.memberCount = group.memberCount;
    info.groupId = group.id;
    memcpy(info.groupName, asked.groupName, sizeof(info.groupName));
    info.memberMap = group.memberMap;
    Response response(request.header, sizeof(info));
    response.Put(info);
    answer(response.Done());
}

void RequestHandler::GroupJoin(const Request &request, Answer answer)
{
    GROUPJOIN join = request.Payload<GROUPJOIN>();
    size_t pathSize = join.eventPipeNameSize;
    /* In 64 bits: two 32-bit lengths could wrap a 32-bit size_t to the declared size. */
    uint64_t expected = JoinRequestSize(GROUPJOIN_FIXED_SIZE) + pathSize +
                        uint64_t{join.privateDataSize} + join.publicDataSize;
    if (expected != request.bytes.size())
        return answer(Refuse(
            request, kStatusMalformed,
            "declares %zu bytes, its path and data lengths (%zu, %u, %u) make %" PRIu64,
            request.bytes.size(), pathSize, join.privateDataSize, join.publicDataSize, expected));
    std::string groupName = NameOf(join.groupName);
    if (groupName.empty())
        return answer(Refuse(request, kStatusMalformed, "the group name is empty"));
    const UCHAR *data = request.bytes.data() + kJoinDataOffset;
    if (pathSize < 2 || data[pathSize - 1] != '\0' || memchr(data, '\0', pathSize - 1) != nullptr)
        return answer(Refuse(request, kStatusMalformed,
                             "the event pipe path is not one terminated string"));
    std::string path(reinterpret_cast<const char *>(data), pathSize - 1);
    if (join.privateDataSize > kMaxMemberData || join.publicDataSize > kMaxMemberData)
        return answer(Refuse(request, kStatusDataTooLarge,
                             "%u private and %u public bytes, at most %zu can be read back",
                             join.privateDataSize, join.publicDataSize, kMaxMemberData));
    if (groups_.membershipCountOf(request.client.id) >= kMaxMembershipsPerClient)
        return answer(Refuse(request, kStatusTooManyMemberships, "the client holds %zu memberships",
                             kMaxMembershipsPerClient));
    if (std::optional<Reply> refusal = RefuseByGroupName(request, groupName))
        return answer(std::move(*refusal));
    if (std::optional<Reply> refusal = RefuseOverLimit(request, true))
        return answer(std::move(*refusal));

    std::variant<EventPipe, std::string> pipe =
        OpenEventPipe(path, request.client.peer, request.header.threadId);
    if (const std::string *why = std::get_if<std::string>(&pipe))
        return answer(Refuse(request, kStatusBadEventPipe, "event pipe %s %s", path.c_str(),
                             why->c_str()));

    Membership member;
    member.owner = request.client.id;
    member.pid = KnownId(request.client.peer.pid);
    member.uid = KnownId(request.client.peer.uid);
    member.pipe = std::move(std::get<EventPipe>(pipe));
    const UCHAR *privateData = data + pathSize;
    const UCHAR *publicData = privateData + join.privateDataSize;
    member.privateData.assign(privateData, publicData);
    member.publicData.assign(publicData, publicData + join.publicDataSize);
    Admit(request, groupName, join.memberNo, std::move(member), std::move(answer));
}

void RequestHandler::GroupRegister(const Request &request, Answer answer)
{
    GROUPJOIN reg = request.Payload<GROUPJOIN>();
    if (reg.eventPipeNameSize != 0 || reg.privateDataSize != 0 || reg.publicDataSize != 0)
        return answer(Refuse(
            request, kStatusMalformed,
            "a registration carries no pipe and no data, this one declares %u, %u, %u",
            reg.eventPipeNameSize, reg.privateDataSize, reg.publicDataSize));
    std::string groupName = NameOf(reg.groupName);
    if (groupName.empty())
        return answer(Refuse(request, kStatusMalformed, "the group name is empty"));
    if (groups_.membershipCountOf(request.client.id) >= kMaxMembershipsPerClient)
        return answer(Refuse(request, kStatusTooManyMemberships, "the client holds %zu memberships",
                             kMaxMembershipsPerClient));
    if (std::optional<Reply> refusal = RefuseByGroupName(request, groupName))
        return answer(std::move(*refusal));
    if (std::optional<Reply> refusal = RefuseOverLimit(request, false))
        return answer(std::move(*refusal));
    Membership member;
    member.owner = request.client.id;
    member.pid = KnownId(request.client.peer.pid);
    member.uid = KnownId(request.client.peer.uid);
    Admit(request, groupName, reg.memberNo, std::move(member), std::move(answer));
}

/*
 * Grants a join or a registration once the backend has applied it: at once
 * on the simulated cluster, in the agreed order on a real one. The answer
 * keeps copies of what it needs, as the request's bytes are the session's.
 */
void RequestHandler::Admit(const Request &request, const std::string &groupName,
                           ULONG askedNumber, Membership member, Answer answer)
{
    GROUPJOIN asked = request.Payload<GROUPJOIN>();
    /* Refused here, the same on every backend: no daemon of the cluster could grant it. */
    if (askedNumber != kAnyMemberNumber && askedNumber >= model_.maxMembers)
        return answer(Refuse(request, kStatusJoinRefused,
                             "member number %u of group \"%s\" is out of range: this cluster's "
                             "members are numbered 0 to %u (max_members %u)",
                             askedNumber, groupName.c_str(), model_.maxMembers - 1,
                             model_.maxMembers));
    /* The name is made again from the record for a refusal alone: a grant copies no text. */
    auto granted = [this, client = request.client, header = request.header, name = request.name,
                    asked, answer = std::move(answer)](const Grant &grant) {
        Request copy{client, header, {}, name};
        if (grant.status != kStatusOk)
            return answer(Refuse(copy, grant.status,
                                 "member number %u of group \"%s\" is not free", asked.memberNo,
                                 NameOf(asked.groupName).c_str()));
        (header.type == CMMSGTYPE_GROUPREGISTER ? counters_.registers : counters_.joins)++;
        GROUPJOIN record = {};
        record.memberNo = grant.number;
        record.memberCtx = grant.token;
        record.nodeNum = model_.localNode;
        memcpy(record.groupName, asked.groupName, sizeof(record.groupName));
        Response response(copy.header, GROUPJOIN_FIXED_SIZE);
        response.Put(record, GROUPJOIN_FIXED_SIZE);
        answer(response.Done());
    };
    backend_.Join(groupName, askedNumber, std::move(member), std::move(granted));
}

/*
 * Exit and deregistration end either kind of membership: the library sends an
 * exit for a secondary handle as readily as a deregistration.
 */
void RequestHandler::GroupExit(const Request &request, Answer answer)
{
    GROUPEXIT leave = request.Payload<GROUPEXIT>();
    auto ended = [this, client = request.client, header = request.header, name = request.name,
                  leave, answer = std::move(answer)](LONG status) {
        Request copy{client, header, {}, name};
        if (status != kStatusOk)
            return answer(Refuse(copy, status, "member %u with that token is not the caller's",
                                 leave.memberNo));
        (header.type == CMMSGTYPE_GROUPDEREGISTER ? counters_.deregisters : counters_.exits)++;
        answer(Response(copy.header, 0).Done());
    };
    backend_.Exit(request.client.id, leave.memberNo, leave.memberCtx, std::move(ended));
}

Reply RequestHandler::MemberData(const Request &request, const std::string &groupName,
                                 ULONG number, const std::vector<UCHAR> &data)
{
    GROUPMEMBERINFO info = {};
    info.memberNo = number;
    memcpy(info.groupName, groupName.data(), groupName.size());
    info.dataSize = static_cast<ULONG>(data.size());
    Response response(request.header, GROUPMEMBERINFO_FIXED_SIZE + data.size());
    response.Put(info, GROUPMEMBERINFO_FIXED_SIZE);
    response.PutBehind(GROUPMEMBERINFO_FIXED_SIZE, data);
    return response.Done();
}

/* Private data goes only to a member of the same group, named by its own number and token. */
void RequestHandler::PrivateInfo(const Request &request, Answer answer)
{
    GROUPMEMBERINFO own = request.Payload<GROUPMEMBERINFO>();
    ULONG asked = static_cast<ULONG>(request.header.status);
    OwnMembership caller = groups_.FindOwn(request.client.id, own.memberNo, own.memberCtx);
    if (caller.membership == nullptr)
        return answer(Refuse(request, kStatusNotAMember,
                             "private data of member %u asked through member %u, which is not the "
                             "caller's membership",
                             asked, own.memberNo));
    const Membership *target = groups_.Find(*caller.groupName, asked);
    if (target == nullptr)
        return answer(Refuse(request, kStatusNoSuchMember, "group \"%s\" has no member %u",
                             caller.groupName->c_str(), asked));
    return answer(MemberData(request, *caller.groupName, asked, target->privateData));
}

void RequestHandler::PublicInfo(const Request &request, Answer answer)
{
    GROUPMEMBERINFO asked = request.Payload<GROUPMEMBERINFO>();
    std::string groupName = NameOf(asked.groupName);
    const Membership *target = groups_.Find(groupName, asked.memberNo);
    if (target == nullptr)
        return answer(Refuse(request, kStatusNoSuchMember, "group \"%s\" has no member %u",
                             groupName.c_str(), asked.memberNo));
    return answer(MemberData(request, groupName, asked.memberNo, target->publicData));
}

/* The goodbye has no response; the session ends the client's memberships as it closes. */
void RequestHandler::ClientExit(const Request &, Answer answer)
{
    answer({{}, true});
}

} // namespace cmd
