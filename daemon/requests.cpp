#include "requests.h"

#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include "log.h"
#include "status.h"

namespace cmd {

namespace {

/* The longest member data a client can read back: its response capacity less the record. */
constexpr size_t kMaxMemberData =
    CM_MEMBERINFO_CAPACITY - CMMSG_SIZE(GROUPMEMBERINFO_FIXED_SIZE);

/* The payload starts at byte 20 although length arithmetic counts a 23-byte header. */
constexpr size_t kPayloadOffset = offsetof(CMMSG, data);

/* A join carries the pipe path and the data behind its fixed part, then 26 zero bytes. */
constexpr size_t kJoinDataOffset = kPayloadOffset + GROUPJOIN_FIXED_SIZE;
constexpr size_t kJoinMinSize = CMMSG_SIZE(GROUPJOIN_FIXED_SIZE) + CMMSG_HDR_SIZE;

/* A group name fills its field without a terminator when it is 128 bytes or longer. */
std::string NameOf(const UCHAR (&field)[CM_GROUPNAME_SIZE])
{
    const char *text = reinterpret_cast<const char *>(field);
    return std::string(text, strnlen(text, sizeof(field)));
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

    Reply Done() { return {std::move(bytes_), false, {}}; }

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

struct RequestHandler::Kind {
    USHORT type;
    const char *name;
    size_t size;     /* the declared size, or the least one for a join */
    bool sizeExact;
    Handler handle;
};

const RequestHandler::Kind *RequestHandler::KindOf(USHORT type)
{
    static const Kind kinds[] = {
        {CMMSGTYPE_IDINFO, "IDINFO", CMMSG_HDR_SIZE, true, &RequestHandler::IdInfo},
        {CMMSGTYPE_NODEINFO, "NODEINFO", CMMSG_HDR_SIZE, true, &RequestHandler::NodeInfo},
        {CMMSGTYPE_NODENAMES, "NODENAMES", CMMSG_HDR_SIZE, true, &RequestHandler::NodeNames},
        {CMMSGTYPE_NODESTATE, "NODESTATE", CMMSG_HDR_SIZE, true, &RequestHandler::NodeState},
        {CMMSGTYPE_GROUPINFO, "GROUPINFO", CMMSG_SIZE(sizeof(GROUPINFO)), true,
         &RequestHandler::GroupInfo},
        {CMMSGTYPE_GROUPJOIN, "GROUPJOIN", kJoinMinSize, false, &RequestHandler::GroupJoin},
        {CMMSGTYPE_GROUPEXIT, "GROUPEXIT", CMMSG_SIZE(sizeof(GROUPEXIT)), true,
         &RequestHandler::GroupExit},
        {CMMSGTYPE_GROUPREGISTER, "GROUPREGISTER", CMMSG_SIZE(GROUPJOIN_FIXED_SIZE), true,
         &RequestHandler::GroupRegister},
        {CMMSGTYPE_GROUPDEREGISTER, "GROUPDEREGISTER", CMMSG_SIZE(sizeof(GROUPEXIT)), true,
         &RequestHandler::GroupExit},
        /* The private data request declares 23 bytes more than its record. */
        {CMMSGTYPE_PRIVATEINFO, "PRIVATEINFO",
         CMMSG_SIZE(GROUPMEMBERINFO_FIXED_SIZE) + CMMSG_HDR_SIZE, true,
         &RequestHandler::PrivateInfo},
        {CMMSGTYPE_PUBLICINFO, "PUBLICINFO", CMMSG_SIZE(GROUPMEMBERINFO_FIXED_SIZE), true,
         &RequestHandler::PublicInfo},
        {CMMSGTYPE_CLIENTEXIT, "CLIENTEXIT", CMMSG_HDR_SIZE, true, &RequestHandler::ClientExit},
    };
    for (const Kind &kind : kinds)
        if (kind.type == type)
            return &kind;
    return nullptr;
}

/* A bare header with a negative status, and the log line that says why. */
Reply RequestHandler::Refuse(const Request &request, LONG status, const char *format, ...)
{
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
    RateLimitedLog(LogLevel::Warning, "memberships refused by group name rules",
                   "refused %s of client %" PRIu64 " (pid %d, uid %d) in group \"%s\": the rule "
                   "for names starting with \"%s\" does not list uid %d: status %d, %s",
                   request.name, request.client.id, static_cast<int>(request.client.peer.pid),
                   static_cast<int>(request.client.peer.uid), groupName.c_str(),
                   rule->prefix.c_str(), static_cast<int>(request.client.peer.uid),
                   static_cast<int>(kStatusJoinRefused), "not the group's user");
    return Response(request.header, 0, kStatusJoinRefused).Done();
}

Reply RequestHandler::Handle(const ClientIdentity &client, std::span<const UCHAR> bytes)
{
    CMMSG header = {};
    memcpy(&header, bytes.data(), kPayloadOffset);
    /* Logged once when the connection was taken; the answer names the reason, then it closes. */
    if (!client.permitted) {
        Reply refusal = Response(header, 0, kStatusNotPermitted).Done();
        refusal.closeAfter = true;
        return refusal;
    }
    const Kind *kind = KindOf(header.type);
    Request request{client, header, bytes, kind != nullptr ? kind->name : "request"};
    if (kind == nullptr)
        return Refuse(request, kStatusUnknownType, "no such message type");
    bool sizeFits = kind->sizeExact ? bytes.size() == kind->size : bytes.size() >= kind->size;
    if (!sizeFits)
        return Refuse(request, kStatusMalformed, "declares %zu bytes, the type needs %s%zu",
                      bytes.size(), kind->sizeExact ? "" : "at least ", kind->size);
    /* The goodbye carries no process id; every other request must carry the caller's. */
    if (header.type != CMMSGTYPE_CLIENTEXIT && header.procId != static_cast<ULONG>(client.peer.pid))
        return Refuse(request, kStatusWrongProcess, "names process %u", header.procId);
    return (this->*kind->handle)(request);
}

Reply RequestHandler::IdInfo(const Request &request)
{
    CMIDINFO id = {};
    id.majorVersion = CM_PROTOCOL_MAJOR;
    id.minorVersion = CM_PROTOCOL_MINOR;
    snprintf(reinterpret_cast<char *>(id.idStr), sizeof(id.idStr),
             "cmdaemon, reference cluster manager, protocol %d.%d, cluster %s", CM_PROTOCOL_MAJOR,
             CM_PROTOCOL_MINOR, model_.clusterName.c_str());
    Response response(request.header, sizeof(id));
    response.Put(id);
    return response.Done();
}

Reply RequestHandler::NodeInfo(const Request &request)
{
    NODEINFO info = {};
    info.myNodeNum = model_.localNode;
    info.maxNodes = nodes_.count();
    info.maxMembers = model_.maxMembers;
    memcpy(info.clusterName, model_.clusterName.data(), model_.clusterName.size());
    Response response(request.header, sizeof(info));
    response.Put(info);
    return response.Done();
}

Reply RequestHandler::NodeNames(const Request &request)
{
    CMNODENAMES names = {};
    for (size_t n = 0; n < model_.nodes.size(); n++)
        memcpy(names.nameList[n], model_.nodes[n].name.data(), model_.nodes[n].name.size());
    Response response(request.header, sizeof(names));
    response.Put(names);
    return response.Done();
}

Reply RequestHandler::NodeState(const Request &request)
{
    NODESTATE state = nodes_.Record();
    Response response(request.header, sizeof(state));
    response.Put(state);
    return response.Done();
}

Reply RequestHandler::GroupInfo(const Request &request)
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
    return response.Done();
}

Reply RequestHandler::GroupJoin(const Request &request)
{
    GROUPJOIN join = request.Payload<GROUPJOIN>();
    size_t pathSize = join.eventPipeNameSize;
    uint64_t expected = uint64_t{kJoinMinSize} + pathSize + join.privateDataSize +
                        join.publicDataSize;
    if (expected != request.bytes.size())
        return Refuse(request, kStatusMalformed,
                      "declares %zu bytes, its path and data lengths (%zu, %u, %u) make %" PRIu64,
                      request.bytes.size(), pathSize, join.privateDataSize, join.publicDataSize,
                      expected);
    std::string groupName = NameOf(join.groupName);
    if (groupName.empty())
        return Refuse(request, kStatusMalformed, "the group name is empty");
    const UCHAR *data = request.bytes.data() + kJoinDataOffset;
    if (pathSize < 2 || data[pathSize - 1] != '\0' || memchr(data, '\0', pathSize - 1) != nullptr)
        return Refuse(request, kStatusMalformed, "the event pipe path is not one terminated string");
    std::string path(reinterpret_cast<const char *>(data), pathSize - 1);
    if (join.privateDataSize > kMaxMemberData || join.publicDataSize > kMaxMemberData)
        return Refuse(request, kStatusDataTooLarge,
                      "%u private and %u public bytes, at most %zu can be read back",
                      join.privateDataSize, join.publicDataSize, kMaxMemberData);
    if (groups_.membershipCountOf(request.client.id) >= kMaxMembershipsPerClient)
        return Refuse(request, kStatusTooManyMemberships, "the client holds %zu memberships",
                      kMaxMembershipsPerClient);
    if (std::optional<Reply> refusal = RefuseByGroupName(request, groupName))
        return std::move(*refusal);
    if (std::optional<Reply> refusal = RefuseOverLimit(request, true))
        return std::move(*refusal);

    std::variant<EventPipe, std::string> pipe =
        OpenEventPipe(path, request.client.peer, request.header.threadId);
    if (const std::string *why = std::get_if<std::string>(&pipe))
        return Refuse(request, kStatusBadEventPipe, "event pipe %s %s", path.c_str(), why->c_str());

    Membership member;
    member.owner = request.client.id;
    member.pipe = std::move(std::get<EventPipe>(pipe));
    const UCHAR *privateData = data + pathSize;
    const UCHAR *publicData = privateData + join.privateDataSize;
    member.privateData.assign(privateData, publicData);
    member.publicData.assign(publicData, publicData + join.publicDataSize);
    return Admit(request, groupName, join.memberNo, std::move(member));
}

Reply RequestHandler::GroupRegister(const Request &request)
{
    GROUPJOIN reg = request.Payload<GROUPJOIN>();
    if (reg.eventPipeNameSize != 0 || reg.privateDataSize != 0 || reg.publicDataSize != 0)
        return Refuse(request, kStatusMalformed,
                      "a registration carries no pipe and no data, this one declares %u, %u, %u",
                      reg.eventPipeNameSize, reg.privateDataSize, reg.publicDataSize);
    std::string groupName = NameOf(reg.groupName);
    if (groupName.empty())
        return Refuse(request, kStatusMalformed, "the group name is empty");
    if (groups_.membershipCountOf(request.client.id) >= kMaxMembershipsPerClient)
        return Refuse(request, kStatusTooManyMemberships, "the client holds %zu memberships",
                      kMaxMembershipsPerClient);
    if (std::optional<Reply> refusal = RefuseByGroupName(request, groupName))
        return std::move(*refusal);
    if (std::optional<Reply> refusal = RefuseOverLimit(request, false))
        return std::move(*refusal);
    Membership member;
    member.owner = request.client.id;
    return Admit(request, groupName, reg.memberNo, std::move(member));
}

/*
 * Grants a join or a registration: at once on the simulated cluster, or once
 * the cluster backend has applied it in the agreed order. The deferred answer
 * keeps copies of what it needs, as the request's bytes are the session's.
 */
Reply RequestHandler::Admit(const Request &request, const std::string &groupName,
                            ULONG askedNumber, Membership member)
{
    GROUPJOIN asked = request.Payload<GROUPJOIN>();
    auto answer = [this, client = request.client, header = request.header, name = request.name,
                   asked, groupName](const Grant &grant) {
        Request copy{client, header, {}, name};
        if (grant.status != kStatusOk)
            return Refuse(copy, grant.status, "member number %u of group \"%s\" is not free",
                          asked.memberNo, groupName.c_str());
        GROUPJOIN granted = {};
        granted.memberNo = grant.number;
        granted.memberCtx = grant.token;
        granted.nodeNum = model_.localNode;
        memcpy(granted.groupName, asked.groupName, sizeof(granted.groupName));
        Response response(copy.header, GROUPJOIN_FIXED_SIZE);
        response.Put(granted, GROUPJOIN_FIXED_SIZE);
        return response.Done();
    };
    if (replicator_ == nullptr)
        return answer(groups_.Admit(groupName, askedNumber, std::move(member)));
    Reply later;
    later.deferred = [this, groupName, askedNumber, answer,
                      member = std::make_shared<Membership>(std::move(member))](
                         std::function<void(Reply)> send) {
        replicator_->Join(groupName, askedNumber, std::move(*member),
                          [answer, send](Grant grant) { send(answer(grant)); });
    };
    return later;
}

/*
 * Exit and deregistration end either kind of membership: the library sends an
 * exit for a secondary handle as readily as a deregistration.
 */
Reply RequestHandler::GroupExit(const Request &request)
{
    GROUPEXIT leave = request.Payload<GROUPEXIT>();
    auto answer = [this, client = request.client, header = request.header, name = request.name,
                   leave](LONG status) {
        Request copy{client, header, {}, name};
        if (status != kStatusOk)
            return Refuse(copy, status, "member %u with that token is not the caller's",
                          leave.memberNo);
        return Response(copy.header, 0).Done();
    };
    if (replicator_ == nullptr)
        return answer(groups_.End(request.client.id, leave.memberNo, leave.memberCtx));
    Reply later;
    later.deferred = [this, owner = request.client.id, leave,
                      answer](std::function<void(Reply)> send) {
        replicator_->Exit(owner, leave.memberNo, leave.memberCtx,
                          [answer, send](LONG status) { send(answer(status)); });
    };
    return later;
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
Reply RequestHandler::PrivateInfo(const Request &request)
{
    GROUPMEMBERINFO own = request.Payload<GROUPMEMBERINFO>();
    ULONG asked = static_cast<ULONG>(request.header.status);
    OwnMembership caller = groups_.FindOwn(request.client.id, own.memberNo, own.memberCtx);
    if (caller.membership == nullptr)
        return Refuse(request, kStatusNotAMember,
                      "private data of member %u asked through member %u, which is not the "
                      "caller's membership",
                      asked, own.memberNo);
    const Membership *target = groups_.Find(*caller.groupName, asked);
    if (target == nullptr)
        return Refuse(request, kStatusNoSuchMember, "group \"%s\" has no member %u",
                      caller.groupName->c_str(), asked);
    return MemberData(request, *caller.groupName, asked, target->privateData);
}

Reply RequestHandler::PublicInfo(const Request &request)
{
    GROUPMEMBERINFO asked = request.Payload<GROUPMEMBERINFO>();
    std::string groupName = NameOf(asked.groupName);
    const Membership *target = groups_.Find(groupName, asked.memberNo);
    if (target == nullptr)
        return Refuse(request, kStatusNoSuchMember, "group \"%s\" has no member %u",
                      groupName.c_str(), asked.memberNo);
    return MemberData(request, groupName, asked.memberNo, target->publicData);
}

/* The goodbye has no response; the session ends the client's memberships as it closes. */
Reply RequestHandler::ClientExit(const Request &)
{
    return {{}, true, {}};
}

} // namespace cmd
