#include "corosync_backend.h"

#include <corosync/cmap.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "log.h"
#include "status.h"

namespace cmd {

namespace {

/* The one CPG group of the daemons; the prefix keeps other CPG users' names apart. */
constexpr const char *kCpgGroup = "vantikcm.daemons";

constexpr std::chrono::milliseconds kFirstBackoff{250};
constexpr std::chrono::milliseconds kLastBackoff{8000};
constexpr std::chrono::milliseconds kFlowControlRetry{5};

/* cpg_join can be refused for a moment while corosync forms its ring. */
constexpr int kJoinAttempts = 100;
constexpr std::chrono::milliseconds kJoinRetry{20};

/* A remote member's owner: the node above bit 40, the client of that node's daemon below. */
constexpr int kOwnerNodeShift = 40;

enum MessageType : uint8_t { kJoin = 1, kExit = 2, kGone = 3, kSync = 4 };

class Writer {
public:
    explicit Writer(MessageType type) { U8(type); }
    Writer &U8(uint8_t value) { return Raw(&value, sizeof(value)); }
    Writer &U32(uint32_t value) { return Raw(&value, sizeof(value)); }
    Writer &U64(uint64_t value) { return Raw(&value, sizeof(value)); }
    Writer &Bytes(const void *data, size_t length)
    {
        U32(static_cast<uint32_t>(length));
        return Raw(data, length);
    }
    Writer &Text(const std::string &text) { return Bytes(text.data(), text.size()); }
    Writer &Blob(const std::vector<UCHAR> &data) { return Bytes(data.data(), data.size()); }
    std::vector<uint8_t> Done() { return std::move(bytes_); }

private:
    Writer &Raw(const void *data, size_t length)
    {
        const uint8_t *from = static_cast<const uint8_t *>(data);
        bytes_.insert(bytes_.end(), from, from + length);
        return *this;
    }
    std::vector<uint8_t> bytes_;
};

/* Reads what Writer wrote; a short message leaves ok() false rather than reading past it. */
class Reader {
public:
    Reader(const uint8_t *data, size_t length) : at_(data), end_(data + length) {}
    uint8_t U8() { return Fixed<uint8_t>(); }
    uint32_t U32() { return Fixed<uint32_t>(); }
    uint64_t U64() { return Fixed<uint64_t>(); }
    std::string Text()
    {
        auto [data, length] = Span();
        return std::string(reinterpret_cast<const char *>(data), length);
    }
    std::vector<UCHAR> Blob()
    {
        auto [data, length] = Span();
        return std::vector<UCHAR>(data, data + length);
    }
    bool ok() const { return ok_; }

private:
    template <class T>
    T Fixed()
    {
        T value = {};
        if (!Has(sizeof(T)))
            return value;
        memcpy(&value, at_, sizeof(T));
        at_ += sizeof(T);
        return value;
    }
    std::pair<const uint8_t *, size_t> Span()
    {
        uint32_t length = U32();
        if (!Has(length))
            return {at_, 0};
        const uint8_t *data = at_;
        at_ += length;
        return {data, length};
    }
    bool Has(size_t length)
    {
        if (ok_ && static_cast<size_t>(end_ - at_) >= length)
            return true;
        ok_ = false;
        return false;
    }
    const uint8_t *at_;
    const uint8_t *end_;
    bool ok_ = true;
};

CorosyncBackend *BackendOfCpg(cpg_handle_t handle)
{
    void *context = nullptr;
    cpg_context_get(handle, &context);
    return static_cast<CorosyncBackend *>(context);
}

CorosyncBackend *BackendOfQuorum(quorum_handle_t handle)
{
    const void *context = nullptr;
    quorum_context_get(handle, &context);
    return static_cast<CorosyncBackend *>(const_cast<void *>(context));
}

void OnDeliver(cpg_handle_t handle, const struct cpg_name *, uint32_t nodeid, uint32_t,
               void *message, size_t length)
{
    BackendOfCpg(handle)->Delivered(nodeid, message, length);
}

void OnConfigurationChange(cpg_handle_t handle, const struct cpg_name *,
                           const struct cpg_address *members, size_t memberCount,
                           const struct cpg_address *left, size_t leftCount,
                           const struct cpg_address *joined, size_t joinedCount)
{
    BackendOfCpg(handle)->ConfigurationChanged(members, memberCount, left, leftCount, joined,
                                            joinedCount);
}

void OnQuorum(quorum_handle_t handle, uint32_t quorate, uint64_t, uint32_t viewCount,
              uint32_t *view)
{
    BackendOfQuorum(handle)->QuorumChanged(quorate != 0, view, viewCount);
}

std::string CmapText(cmap_handle_t cmap, const std::string &key)
{
    char *value = nullptr;
    if (cmap_get_string(cmap, key.c_str(), &value) != CS_OK || value == nullptr)
        return {};
    std::string text(value);
    free(value);
    return text;
}

std::string Failure(const char *what, cs_error_t error)
{
    return std::string(what) + ": " + cs_strerror(error);
}

} // namespace

CorosyncNodes ReadCorosyncNodes()
{
    cmap_handle_t cmap;
    if (cs_error_t error = cmap_initialize(&cmap); error != CS_OK)
        throw CorosyncError(std::string("cannot reach corosync (") + cs_strerror(error) +
                            "): is corosync running on this node?");
    CorosyncNodes cluster;
    cluster.clusterName = CmapText(cmap, "totem.cluster_name").substr(0, CM_CLUSTERNAME_SIZE - 1);
    for (ULONG n = 0; n < CM_MAX_NODES; n++) {
        std::string prefix = "nodelist.node." + std::to_string(n) + ".";
        uint32_t nodeid = 0;
        if (cmap_get_uint32(cmap, (prefix + "nodeid").c_str(), &nodeid) != CS_OK)
            break;
        std::string name = CmapText(cmap, prefix + "name");
        if (name.empty())
            name = CmapText(cmap, prefix + "ring0_addr");
        cluster.names.push_back(name.substr(0, CM_NODENAME_SIZE - 1));
        cluster.nodeids.push_back(nodeid);
    }
    uint32_t position = 0;
    cs_error_t error = cmap_get_uint32(cmap, "nodelist.local_node_pos", &position);
    cmap_finalize(cmap);
    if (cluster.nodeids.empty())
        throw CorosyncError("corosync's nodelist names no node with a nodeid (at most " +
                            std::to_string(CM_MAX_NODES) + " are used)");
    if (error != CS_OK || position >= cluster.nodeids.size())
        throw CorosyncError("corosync does not place this host among the first " +
                            std::to_string(cluster.nodeids.size()) + " nodes of its nodelist");
    if (cluster.clusterName.empty())
        cluster.clusterName = "corosync";
    cluster.localNode = position;
    return cluster;
}

void ReadCorosyncCluster(ClusterModel &model)
{
    CorosyncNodes cluster = ReadCorosyncNodes();
    model.clusterName = cluster.clusterName;
    model.localNode = cluster.localNode;
    model.nodes.clear();
    for (ULONG n = 0; n < cluster.names.size(); n++)
        model.nodes.push_back({cluster.names[n], n == cluster.localNode});
}

CorosyncBackend::CorosyncBackend(asio::io_context &io, const ClusterModel &model,
                                 NodeStates &nodes, GroupTable &groups)
    : io_(io), model_(model), nodes_(nodes), groups_(groups), reconnectTimer_(io),
      flushTimer_(io), backoff_(kFirstBackoff)
{
}

CorosyncBackend::~CorosyncBackend()
{
    Disconnect();
}

std::string CorosyncBackend::Start()
{
    try {
        nodeids_ = ReadCorosyncNodes().nodeids;
    } catch (const CorosyncError &error) {
        return error.what();
    }
    return Connect();
}

void CorosyncBackend::Stop()
{
    stopping_ = true;
    reconnectTimer_.cancel();
    flushTimer_.cancel();
    Disconnect();
}

std::string CorosyncBackend::Connect()
{
    cpg_model_v1_data_t callbacks = {};
    callbacks.model = CPG_MODEL_V1;
    callbacks.cpg_deliver_fn = OnDeliver;
    callbacks.cpg_confchg_fn = OnConfigurationChange;
    if (cs_error_t error = cpg_model_initialize(
            &cpg_, CPG_MODEL_V1, reinterpret_cast<cpg_model_data_t *>(&callbacks), this);
        error != CS_OK)
        return "cannot reach corosync's CPG service (" + std::string(cs_strerror(error)) +
               "): is corosync running on this node?";
    quorum_callbacks_t quorumCallbacks = {OnQuorum};
    uint32_t quorumType = 0;
    if (cs_error_t error = quorum_initialize(&quorum_, &quorumCallbacks, &quorumType);
        error != CS_OK) {
        cpg_finalize(cpg_);
        return "cannot reach corosync's quorum service (" + std::string(cs_strerror(error)) + ")";
    }
    quorum_context_set(quorum_, this);

    cpg_name name = {};
    name.length = static_cast<uint32_t>(strlen(kCpgGroup));
    memcpy(name.value, kCpgGroup, name.length);
    cs_error_t error = CS_ERR_TRY_AGAIN;
    for (int attempt = 0; attempt < kJoinAttempts && error == CS_ERR_TRY_AGAIN; attempt++) {
        error = cpg_join(cpg_, &name);
        if (error == CS_ERR_TRY_AGAIN)
            std::this_thread::sleep_for(kJoinRetry);
    }
    int cpgFd = -1;
    int quorumFd = -1;
    if (error == CS_OK)
        error = quorum_trackstart(quorum_, CS_TRACK_CHANGES | CS_TRACK_CURRENT);
    if (error == CS_OK)
        error = cpg_fd_get(cpg_, &cpgFd);
    if (error == CS_OK)
        error = quorum_fd_get(quorum_, &quorumFd);
    if (error != CS_OK) {
        cpg_finalize(cpg_);
        quorum_finalize(quorum_);
        return Failure("cannot join corosync's CPG group", error);
    }
    /* Duplicates, so that closing ours leaves the libraries' descriptors to them. */
    cpgFd_ = std::make_unique<asio::posix::stream_descriptor>(io_, dup(cpgFd));
    quorumFd_ = std::make_unique<asio::posix::stream_descriptor>(io_, dup(quorumFd));
    connected_ = true;
    backoff_ = kFirstBackoff;
    LogLine("corosync: joined CPG group \"%s\" as node %u \"%s\" (nodeid %u) of cluster \"%s\"",
            kCpgGroup, model_.localNode, model_.nodes[model_.localNode].name.c_str(),
            nodeids_[model_.localNode], model_.clusterName.c_str());
    WatchCpg();
    WatchQuorum();
    return {};
}

void CorosyncBackend::Disconnect()
{
    if (!connected_)
        return;
    connected_ = false;
    cpgFd_.reset();
    quorumFd_.reset();
    cpg_finalize(cpg_);
    quorum_finalize(quorum_);
    outbox_.clear();
}

void CorosyncBackend::WatchCpg()
{
    cpgFd_->async_wait(asio::posix::descriptor_base::wait_read,
                       [this](const asio::error_code &error) {
                           if (error || !connected_)
                               return;
                           if (cs_error_t lost = cpg_dispatch(cpg_, CS_DISPATCH_ALL);
                               lost != CS_OK)
                               return Lost("CPG", lost);
                           if (connected_)
                               WatchCpg();
                       });
}

void CorosyncBackend::WatchQuorum()
{
    quorumFd_->async_wait(asio::posix::descriptor_base::wait_read,
                          [this](const asio::error_code &error) {
                              if (error || !connected_)
                                  return;
                              if (cs_error_t lost = quorum_dispatch(quorum_, CS_DISPATCH_ALL);
                                  lost != CS_OK)
                                  return Lost("quorum", lost);
                              if (connected_)
                                  WatchQuorum();
                          });
}

/*
 * Without corosync this daemon knows nothing of the cluster: its members are
 * told ABORT and forgotten, with everything it knew of the other nodes.
 */
void CorosyncBackend::Lost(const char *what, cs_error_t error)
{
    if (!connected_)
        return;
    LogLine("corosync: lost the %s connection (%s); the members on this node are gone, "
            "reconnecting in %lld ms",
            what, cs_strerror(error), static_cast<long long>(backoff_.count()));
    Disconnect();
    groups_.AbortAll([this](ClientId owner) { return IsLocal(owner); });
    auto joins = std::move(pendingJoins_);
    pendingJoins_.clear();
    for (auto &[id, join] : joins)
        join.done({kStatusJoinRefused, 0, 0});
    auto exits = std::move(pendingExits_);
    pendingExits_.clear();
    for (auto &[id, done] : exits)
        done(kStatusOk);
    for (ULONG n = 0; n < nodes_.count(); n++)
        nodes_.Set(n, false);
    Reconnect();
}

void CorosyncBackend::Reconnect()
{
    reconnectTimer_.expires_after(backoff_);
    reconnectTimer_.async_wait([this](const asio::error_code &error) {
        if (error || stopping_)
            return;
        std::string why = Connect();
        if (why.empty()) {
            LogLine("corosync: reconnected");
            return;
        }
        backoff_ = std::min(backoff_ * 2, kLastBackoff);
        LogLine("corosync: %s; trying again in %lld ms", why.c_str(),
                static_cast<long long>(backoff_.count()));
        Reconnect();
    });
}

void CorosyncBackend::Send(std::vector<uint8_t> message)
{
    outbox_.push_back(std::move(message));
    if (outbox_.size() == 1)
        Flush();
}

/* Corosync's flow control answers TRY_AGAIN for a while; the messages wait in order. */
void CorosyncBackend::Flush()
{
    while (connected_ && !outbox_.empty()) {
        struct iovec part = {outbox_.front().data(), outbox_.front().size()};
        cs_error_t error = cpg_mcast_joined(cpg_, CPG_TYPE_AGREED, &part, 1);
        if (error == CS_ERR_TRY_AGAIN) {
            flushTimer_.expires_after(kFlowControlRetry);
            flushTimer_.async_wait([this](const asio::error_code &cancelled) {
                if (!cancelled)
                    Flush();
            });
            return;
        }
        if (error != CS_OK) {
            /* Not from inside a dispatch: the handles go away in Lost. */
            asio::post(io_, [this, error] { Lost("CPG", error); });
            return;
        }
        outbox_.pop_front();
    }
}

void CorosyncBackend::Join(const std::string &groupName, ULONG askedNumber, Membership member,
                           std::function<void(Grant)> done)
{
    if (!connected_) {
        LogLine("join of group \"%s\" refused: corosync is not connected", groupName.c_str());
        return done({kStatusJoinRefused, 0, 0});
    }
    uint64_t request = nextRequest_++;
    Send(Writer(kJoin)
             .U64(member.owner)
             .U64(request)
             .U32(askedNumber)
             .Text(groupName)
             .Blob(member.privateData)
             .Blob(member.publicData)
             .Done());
    pendingJoins_.emplace(request, PendingJoin{groupName, askedNumber, std::move(member),
                                               std::move(done)});
}

void CorosyncBackend::Exit(ClientId owner, ULONG number, ULONG token,
                           std::function<void(LONG)> done)
{
    OwnMembership own = groups_.FindOwn(owner, number, token);
    /* Not in a group: perhaps a membership aborted with a lost corosync, which ends here alone. */
    if (own.membership == nullptr || !connected_)
        return done(groups_.End(owner, number, token));
    uint64_t request = nextRequest_++;
    Send(Writer(kExit).U64(owner).U64(request).Text(*own.groupName).U32(number).Done());
    pendingExits_.emplace(request, std::move(done));
}

void CorosyncBackend::ClientGone(ClientId owner)
{
    if (!connected_)
        return groups_.EndAllOf(owner);
    Send(Writer(kGone).U64(owner).Done());
}

void CorosyncBackend::Delivered(uint32_t nodeid, const void *message, size_t length)
{
    ULONG node = NodeOf(nodeid);
    const uint8_t *bytes = static_cast<const uint8_t *>(message);
    if (node >= nodeids_.size() || length == 0) {
        LogLine("corosync: ignored a message of %zu bytes from nodeid %u, not in the nodelist",
                length, nodeid);
        return;
    }
    switch (bytes[0]) {
    case kJoin:
        return ApplyJoin(node, bytes + 1, length - 1);
    case kExit:
        return ApplyExit(node, bytes + 1, length - 1);
    case kGone:
        return ApplyGone(node, bytes + 1, length - 1);
    case kSync:
        return ApplySync(node, bytes + 1, length - 1);
    }
    LogLine("corosync: ignored a message of unknown type %u from node %u", bytes[0], node);
}

void CorosyncBackend::ApplyJoin(ULONG node, const uint8_t *data, size_t length)
{
    Reader in(data, length);
    ClientId client = in.U64();
    uint64_t request = in.U64();
    ULONG asked = in.U32();
    std::string groupName = in.Text();
    Membership member;
    member.privateData = in.Blob();
    member.publicData = in.Blob();
    if (!in.ok())
        return LogLine("corosync: ignored a truncated join from node %u", node);
    if (node != model_.localNode) {
        member.owner = OwnerOf(node, client);
        groups_.Admit(groupName, asked, std::move(member));
        return;
    }
    auto pending = pendingJoins_.find(request);
    if (pending == pendingJoins_.end())
        return;
    PendingJoin join = std::move(pending->second);
    pendingJoins_.erase(pending);
    join.done(groups_.Admit(join.groupName, join.askedNumber, std::move(join.member)));
}

void CorosyncBackend::ApplyExit(ULONG node, const uint8_t *data, size_t length)
{
    Reader in(data, length);
    ClientId client = in.U64();
    uint64_t request = in.U64();
    std::string groupName = in.Text();
    ULONG number = in.U32();
    if (!in.ok())
        return LogLine("corosync: ignored a truncated exit from node %u", node);
    LONG status = groups_.EndMember(groupName, number, OwnerOf(node, client));
    if (node != model_.localNode)
        return;
    auto pending = pendingExits_.find(request);
    if (pending == pendingExits_.end())
        return;
    auto done = std::move(pending->second);
    pendingExits_.erase(pending);
    done(status);
}

void CorosyncBackend::ApplyGone(ULONG node, const uint8_t *data, size_t length)
{
    Reader in(data, length);
    ClientId client = in.U64();
    if (!in.ok())
        return LogLine("corosync: ignored a truncated goodbye from node %u", node);
    groups_.EndAllOf(OwnerOf(node, client));
}

void CorosyncBackend::SendSync()
{
    Writer out(kSync);
    std::vector<const Membership *> own;
    std::vector<const std::string *> names;
    groups_.ForEachMember([&](const std::string &groupName, const Membership &member) {
        if (IsLocal(member.owner)) {
            own.push_back(&member);
            names.push_back(&groupName);
        }
    });
    out.U32(static_cast<uint32_t>(own.size()));
    for (size_t i = 0; i < own.size(); i++)
        out.U64(own[i]->owner)
            .Text(*names[i])
            .U32(own[i]->number)
            .Blob(own[i]->privateData)
            .Blob(own[i]->publicData);
    Send(out.Done());
}

/*
 * A node's members as it sends them after a configuration change. This
 * node's own are in its table already; a slot that two nodes claim goes to
 * the lower node number, which every daemon decides alike whichever of the
 * two it heard first.
 */
void CorosyncBackend::ApplySync(ULONG node, const uint8_t *data, size_t length)
{
    if (node == model_.localNode)
        return;
    Reader in(data, length);
    uint32_t count = in.U32();
    for (uint32_t i = 0; i < count && in.ok(); i++) {
        Membership member;
        member.owner = OwnerOf(node, in.U64());
        std::string groupName = in.Text();
        ULONG number = in.U32();
        member.privateData = in.Blob();
        member.publicData = in.Blob();
        if (!in.ok())
            break;
        const Membership *holder = groups_.Find(groupName, number);
        if (holder != nullptr) {
            if (holder->owner == member.owner || NodeOfOwner(holder->owner) < node)
                continue;
            ClientId loser = holder->owner;
            groups_.EndMember(groupName, number, loser,
                              IsLocal(loser) ? std::optional<ULONG>(CMGROUPEVENT_ABORT)
                                             : std::nullopt);
        }
        groups_.Admit(groupName, number, std::move(member));
    }
    if (!in.ok())
        LogLine("corosync: ignored the rest of a truncated sync from node %u", node);
}

void CorosyncBackend::ConfigurationChanged(const cpg_address *, size_t, const cpg_address *left,
                                           size_t leftCount, const cpg_address *joined,
                                           size_t joinedCount)
{
    /* A daemon that left took its members along; one that joined starts with none. */
    auto forget = [this](const cpg_address &daemon, const char *how) {
        ULONG node = NodeOf(daemon.nodeid);
        if (node >= nodeids_.size() || node == model_.localNode)
            return;
        LogLine("corosync: the daemon of node %u (nodeid %u, pid %u) %s", node, daemon.nodeid,
                daemon.pid, how);
        groups_.EndAllWhere([this, node](ClientId owner) { return NodeOfOwner(owner) == node; });
    };
    for (size_t i = 0; i < leftCount; i++)
        forget(left[i], "left; its members are gone");
    for (size_t i = 0; i < joinedCount; i++)
        forget(joined[i], "joined");
    if (joinedCount > 0)
        SendSync();
}

void CorosyncBackend::QuorumChanged(bool quorate, const uint32_t *view, uint32_t viewCount)
{
    for (ULONG n = 0; n < nodeids_.size(); n++) {
        bool up = std::find(view, view + viewCount, nodeids_[n]) != view + viewCount;
        if (n != model_.localNode)
            nodes_.Set(n, up);
    }
    LogLine("corosync: %u node%s in view, %s", viewCount, viewCount == 1 ? "" : "s",
            quorate ? "quorate" : "not quorate");
    if (quorate == quorate_)
        return;
    quorate_ = quorate;
    AnnounceEverywhere(quorate ? CMGROUPEVENT_RESUME : CMGROUPEVENT_SUSPEND);
}

void CorosyncBackend::AnnounceEverywhere(ULONG event)
{
    for (const std::string &groupName : groups_.GroupNames())
        groups_.Announce(groupName, event);
}

ULONG CorosyncBackend::NodeOf(uint32_t nodeid) const
{
    auto found = std::find(nodeids_.begin(), nodeids_.end(), nodeid);
    return found == nodeids_.end() ? CM_MAX_NODES : static_cast<ULONG>(found - nodeids_.begin());
}

ClientId CorosyncBackend::OwnerOf(ULONG node, ClientId client) const
{
    if (node == model_.localNode)
        return client;
    return (static_cast<ClientId>(node) + 1) << kOwnerNodeShift | client;
}

bool CorosyncBackend::IsLocal(ClientId owner) const
{
    return (owner >> kOwnerNodeShift) == 0;
}

ULONG CorosyncBackend::NodeOfOwner(ClientId owner) const
{
    return IsLocal(owner) ? model_.localNode
                          : static_cast<ULONG>((owner >> kOwnerNodeShift) - 1);
}

} // namespace cmd
