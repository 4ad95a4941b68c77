/*
 * The client protocol: one request in, at most one response out. Every
 * request is checked before it is acted on; a request that can be framed but
 * not accepted is answered by a bare header with a negative status, which
 * fits the response capacity of every message type.
 */
#ifndef CMDAEMON_REQUESTS_H
#define CMDAEMON_REQUESTS_H

#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "client_policy.h"
#include "cluster_backend.h"
#include "cluster_model.h"
#include "counters.h"
#include "event_pipe.h"
#include "groups.h"
#include "node_states.h"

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
};

/*
 * Takes the reply to one request, exactly once: before Handle returns when
 * the answer is at hand, later when the backend orders the request among
 * the cluster's first (a join or an exit). `keep` holds what `give` needs
 * for as long as the answer is kept: a `give` that names its session by
 * pointer fits std::function without a heap block, and holding the session
 * costs only a count, where a `give` that captured the session's shared_ptr
 * would allocate a block for every request.
 */
class Answer {
public:
    template <class Give>
        requires(!std::same_as<std::decay_t<Give>, Answer>)
    Answer(Give give, std::shared_ptr<void> keep = nullptr)
        : give_(std::move(give)), keep_(std::move(keep))
    {
    }

    void operator()(Reply reply) const { give_(std::move(reply)); }

private:
    std::function<void(Reply)> give_;
    std::shared_ptr<void> keep_;
};

class RequestHandler {
public:
    /* Joins and exits go through `backend`, which applies them to `groups`. */
    RequestHandler(const ClusterModel &model, const NodeStates &nodes, GroupTable &groups,
                   ClusterBackend &backend)
        : model_(model), nodes_(nodes), groups_(groups), backend_(backend)
    {
    }

    /* Asked before every join and registration; none: no limits. */
    void SetMembershipGate(MembershipGate gate) { gate_ = std::move(gate); }
    /* Its group name rules are asked before every join and registration; none: every name is open. */
    void SetGroupNamePolicy(const ClientPolicy *policy) { groupNamePolicy_ = policy; }

    /*
     * `request` holds exactly the bytes its header's size declares, at least
     * 23; it need not outlive the call.
     */
    void Handle(const ClientIdentity &client, std::span<const UCHAR> request, Answer answer);

    /* What was asked and answered since the start; the server counts its connections here too. */
    DaemonCounters &counters() { return counters_; }
    const DaemonCounters &counters() const { return counters_; }

private:
    struct Request;
    using Handler = void (RequestHandler::*)(const Request &, Answer);
    static Handler HandlerOf(USHORT type);

    void IdInfo(const Request &request, Answer answer);
    void NodeInfo(const Request &request, Answer answer);
    void NodeNames(const Request &request, Answer answer);
    void NodeState(const Request &request, Answer answer);
    void GroupInfo(const Request &request, Answer answer);
    void GroupJoin(const Request &request, Answer answer);
    void GroupRegister(const Request &request, Answer answer);
    void GroupExit(const Request &request, Answer answer);
    void PrivateInfo(const Request &request, Answer answer);
    void PublicInfo(const Request &request, Answer answer);
    void ClientExit(const Request &request, Answer answer);
    Reply Refuse(const Request &request, LONG status, const char *format, ...)
        __attribute__((format(printf, 4, 5)));
    std::optional<Reply> RefuseOverLimit(const Request &request, bool primary);
    std::optional<Reply> RefuseByGroupName(const Request &request, const std::string &groupName);
    void Admit(const Request &request, const std::string &groupName, ULONG askedNumber,
               Membership member, Answer answer);
    Reply MemberData(const Request &request, const std::string &groupName, ULONG number,
                     const std::vector<UCHAR> &data);
    void CountRefusal(USHORT type);

    const ClusterModel &model_;
    const NodeStates &nodes_;
    GroupTable &groups_;
    ClusterBackend &backend_;
    MembershipGate gate_;
    const ClientPolicy *groupNamePolicy_ = nullptr;
    DaemonCounters counters_;
};

} // namespace cmd

#endif
