/*
 * The client protocol: one request in, at most one response out. Every
 * request is checked before it is acted on; a request that can be framed but
 * not accepted is answered by a bare header with a negative status, which
 * fits the response capacity of every message type.
 */
#ifndef CMDAEMON_REQUESTS_H
#define CMDAEMON_REQUESTS_H

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client_policy.h"
#include "cluster_model.h"
#include "event_pipe.h"
#include "groups.h"
#include "node_states.h"
#include "replicator.h"

namespace cmd {

/* A connected client, as the kernel reports it. */
struct ClientIdentity {
    ClientId id = 0;
    PeerCredentials peer;
    /* false for a user [access] keeps out: every request is answered with a refusal. */
    bool permitted = true;
};

/* Why a membership the client asks for would be beyond its user's limits, or nothing. */
using MembershipGate =
    std::function<std::optional<std::string>(const ClientIdentity &client, bool primary)>;

struct Reply {
    std::vector<UCHAR> bytes; /* the whole response; empty when none is due */
    bool closeAfter = false;  /* the client said goodbye */
    /*
     * Set when the answer comes later (a cluster backend orders the request
     * first): called once with the function that takes the answer.
     */
    std::function<void(std::function<void(Reply)> answer)> deferred;
};

class RequestHandler {
public:
    RequestHandler(const ClusterModel &model, const NodeStates &nodes, GroupTable &groups)
        : model_(model), nodes_(nodes), groups_(groups)
    {
    }

    /* Joins and exits go through the cluster backend from now on. */
    void SetReplicator(GroupReplicator *replicator) { replicator_ = replicator; }
    /* Asked before every join and registration; none: no limits. */
    void SetMembershipGate(MembershipGate gate) { gate_ = std::move(gate); }
    /* Its group name rules are asked before every join and registration; none: every name is open. */
    void SetGroupNamePolicy(const ClientPolicy *policy) { groupNamePolicy_ = policy; }

    /* `request` holds exactly the bytes its header's size declares, at least 23. */
    Reply Handle(const ClientIdentity &client, std::span<const UCHAR> request);

private:
    struct Request;
    using Handler = Reply (RequestHandler::*)(const Request &);
    struct Kind;
    static const Kind *KindOf(USHORT type);

    Reply IdInfo(const Request &request);
    Reply NodeInfo(const Request &request);
    Reply NodeNames(const Request &request);
    Reply NodeState(const Request &request);
    Reply GroupInfo(const Request &request);
    Reply GroupJoin(const Request &request);
    Reply GroupRegister(const Request &request);
    Reply GroupExit(const Request &request);
    Reply PrivateInfo(const Request &request);
    Reply PublicInfo(const Request &request);
    Reply ClientExit(const Request &request);
    Reply Refuse(const Request &request, LONG status, const char *format, ...)
        __attribute__((format(printf, 4, 5)));
    std::optional<Reply> RefuseOverLimit(const Request &request, bool primary);
    std::optional<Reply> RefuseByGroupName(const Request &request, const std::string &groupName);
    Reply Admit(const Request &request, const std::string &groupName, ULONG askedNumber,
                Membership member);
    Reply MemberData(const Request &request, const std::string &groupName, ULONG number,
                     const std::vector<UCHAR> &data);

    const ClusterModel &model_;
    const NodeStates &nodes_;
    GroupTable &groups_;
    GroupReplicator *replicator_ = nullptr;
    MembershipGate gate_;
    const ClientPolicy *groupNamePolicy_ = nullptr;
};

} // namespace cmd

#endif
