#include "corosync_backend.h"

#include <corosync/cmap.h>
#include <inttypes.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "log.h"
#include "status.h"

namespace cmd {

namespace {

/* The daemons' directory of groups; the prefixes keep other CPG users' names apart. */
constexpr const char *kControlGroup = "vantikcm.daemons";
constexpr const char *kGroupPrefix = "vantikcm.g.";
constexpr const char *kHashedGroupPrefix = "vantikcm.h.";

constexpr std::chrono::milliseconds kFirstBackoff{250};
constexpr std::chrono::milliseconds kLastBackoff{8000};
constexpr std::chrono::milliseconds kFlowControlRetry{5};

/* cpg_join can be refused for a moment while corosync forms its ring. */
constexpr int kJoinAttempts = 100;
constexpr std::chrono::milliseconds kJoinRetry{20};

/* A SYNC is sent as soon as a daemon reaches the change; far longer means it never comes. */
constexpr std::chrono::seconds kSyncWait{30};

/* Names per announcement, so that a long directory goes in messages of a modest size. */
constexpr size_t kNamesPerAnnouncement = 256;

/* A remote member's owner: the node above bit 40, the client of that node's daemon below. */
constexpr int kOwnerNodeShift = 40;

enum MessageType : uint8_t {
    kJoin = 1,
    kExit = 2,
    kGone = 3,
    kSync = 4,
    kAnnounce = 5,
    kHello = 6, /* a daemon now in the group's CPG asks for everyone's SYNC */
};

/* The first word of a round's name: started by a new ring, or by a daemon's HELLO. */
constexpr uint64_t kRingRound = 0;
constexpr uint64_t kHelloRound = 1;

class Writer {
public:
    explicit Writer(MessageType type) : bytes_{type} {}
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
    size_t remaining() const { return static_cast<size_t>(end_ - at_); }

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

CpgChannel &ChannelOfHandle(cpg_handle_t handle)
{
    void *context = nullptr;
    cpg_context_get(handle, &context);
    return *static_cast<CpgChannel *>(context);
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
    CpgChannel &channel = ChannelOfHandle(handle);
    channel.backend.Delivered(channel, nodeid, message, length);
}

void OnConfigurationChange(cpg_handle_t handle, const struct cpg_name *,
                           const struct cpg_address *members, size_t memberCount,
                           const struct cpg_address *left, size_t leftCount,
                           const struct cpg_address *joined, size_t joinedCount)
{
    CpgChannel &channel = ChannelOfHandle(handle);
    channel.backend.ConfigurationChanged(channel, members, memberCount, left, leftCount, joined,
                                         joinedCount);
}

void OnRingChange(cpg_handle_t handle, struct cpg_ring_id ring, uint32_t, const uint32_t *)
{
    CpgChannel &channel = ChannelOfHandle(handle);
    channel.backend.RingChanged(channel, ring);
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

std::string HexSha256(const std::string &text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; i++) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0xf];
    }
    return hex;
}

cpg_name CpgNameValue(const std::string &text)
{
    cpg_name name = {};
    name.length = static_cast<uint32_t>(text.size());
    memcpy(name.value, text.data(), text.size());
    return name;
}

/* A SYNC's round, and where its members start; nullopt when it is cut short. */
std::optional<std::pair<std::vector<uint64_t>, size_t>> ReadSyncHead(const CpgDelivery &delivery)
{
    Reader in(delivery.bytes.data() + 1, delivery.bytes.size() - 1);
    in.Text();
    uint32_t size = in.U32();
    std::vector<uint64_t> round;
    for (uint32_t i = 0; i < size && in.ok(); i++)
        round.push_back(in.U64());
    if (!in.ok())
        return std::nullopt;
    return std::make_pair(std::move(round), delivery.bytes.size() - in.remaining());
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

std::string CpgNameOf(const std::string &groupName)
{
    std::string plain = kGroupPrefix + groupName;
    if (plain.size() <= CPG_MAX_NAME_LENGTH)
        return plain;
    return kHashedGroupPrefix + HexSha256(groupName);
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
      backoff_(kFirstBackoff)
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
    Disconnect();
}

/* A handle of its own for the channel, its descriptor watched in the loop; not joined yet. */
std::string CorosyncBackend::InitializeCpg(CpgChannel &channel)
{
    cpg_model_v1_data_t callbacks = {};
    callbacks.model = CPG_MODEL_V1;
    callbacks.cpg_deliver_fn = OnDeliver;
    callbacks.cpg_confchg_fn = OnConfigurationChange;
    callbacks.cpg_totem_confchg_fn = OnRingChange;
    /* A daemon joining a group learns the ring it is in, so that it knows the next one for new. */
    callbacks.flags = CPG_MODEL_V1_DELIVER_INITIAL_TOTEM_CONF;
    if (cs_error_t error = cpg_model_initialize(&channel.handle, CPG_MODEL_V1,
                                                reinterpret_cast<cpg_model_data_t *>(&callbacks),
                                                &channel);
        error != CS_OK)
        return "cannot reach corosync's CPG service (" + std::string(cs_strerror(error)) +
               "): is corosync running on this node?";
    channel.initialized = true;
    int fd = -1;
    if (cs_error_t error = cpg_fd_get(channel.handle, &fd); error != CS_OK)
        return Failure("cannot watch corosync's CPG service", error);
    /* A duplicate, so that closing ours leaves the library's descriptor to it. */
    channel.fd = std::make_unique<asio::posix::stream_descriptor>(io_, dup(fd));
    return {};
}

std::string CorosyncBackend::Connect()
{
    control_ = std::make_unique<CpgChannel>(io_, *this, std::string());
    control_->cpgName = kControlGroup;
    if (std::string why = InitializeCpg(*control_); !why.empty()) {
        if (control_->initialized)
            cpg_finalize(control_->handle);
        control_.reset();
        return why;
    }
    quorum_callbacks_t quorumCallbacks = {OnQuorum};
    uint32_t quorumType = 0;
    if (cs_error_t error = quorum_initialize(&quorum_, &quorumCallbacks, &quorumType);
        error != CS_OK) {
        cpg_finalize(control_->handle);
        control_.reset();
        return "cannot reach corosync's quorum service (" + std::string(cs_strerror(error)) + ")";
    }
    quorum_context_set(quorum_, this);

    cpg_name name = CpgNameValue(kControlGroup);
    cs_error_t error = CS_ERR_TRY_AGAIN;
    for (int attempt = 0; attempt < kJoinAttempts && error == CS_ERR_TRY_AGAIN; attempt++) {
        error = cpg_join(control_->handle, &name);
        if (error == CS_ERR_TRY_AGAIN)
            std::this_thread::sleep_for(kJoinRetry);
    }
    int quorumFd = -1;
    if (error == CS_OK)
        error = quorum_trackstart(quorum_, CS_TRACK_CHANGES | CS_TRACK_CURRENT);
    if (error == CS_OK)
        error = quorum_fd_get(quorum_, &quorumFd);
    if (error != CS_OK) {
        cpg_finalize(control_->handle);
        control_.reset();
        quorum_finalize(quorum_);
        return Failure("cannot join corosync's CPG group", error);
    }
    quorumFd_ = std::make_unique<asio::posix::stream_descriptor>(io_, dup(quorumFd));
    connected_ = true;
    backoff_ = kFirstBackoff;
    LogLine("corosync: joined CPG group \"%s\" as node %u \"%s\" (nodeid %u) of cluster \"%s\"",
            kControlGroup, model_.localNode, model_.nodes[model_.localNode].name.c_str(),
            nodeids_[model_.localNode], model_.clusterName.c_str());
    WatchCpg(*control_);
    WatchQuorum();
    return {};
}

void CorosyncBackend::Disconnect()
{
    if (!connected_)
        return;
    connected_ = false;
    session_++;
    quorumFd_.reset();
    quorum_finalize(quorum_);
    for (auto &[groupName, channel] : channels_)
        if (channel->initialized)
            cpg_finalize(channel->handle);
    channels_.clear();
    cpg_finalize(control_->handle);
    control_.reset();
}

/* Joins the library group's CPG, trying again while corosync is busy forming its ring. */
void CorosyncBackend::JoinCpg(CpgChannel &channel)
{
    cpg_name name = CpgNameValue(channel.cpgName);
    cs_error_t error = cpg_join(channel.handle, &name);
    if (error == CS_ERR_TRY_AGAIN && ++channel.joinAttempts < kJoinAttempts) {
        return Later(channel.retryTimer, kJoinRetry, [this, &channel] { JoinCpg(channel); });
    }
    if (error != CS_OK)
        return LostLater("CPG", error);
    LogLine("corosync: group \"%s\" is CPG group \"%s\"", channel.groupName.c_str(),
            channel.cpgName.c_str());
}

CpgChannel *CorosyncBackend::FindChannel(const std::string &groupName)
{
    auto found = channels_.find(groupName);
    return found != channels_.end() ? found->second.get() : nullptr;
}

/* The group's channel, made and joined on its first use on this node. */
CpgChannel &CorosyncBackend::ChannelOf(const std::string &groupName)
{
    if (CpgChannel *known = FindChannel(groupName))
        return *known;
    auto made = std::make_unique<CpgChannel>(io_, *this, groupName);
    CpgChannel &channel = *made;
    channels_.emplace(groupName, std::move(made));
    channel.cpgName = CpgNameOf(groupName);
    if (std::string why = InitializeCpg(channel); !why.empty()) {
        LogLine("corosync: group \"%s\": %s", groupName.c_str(), why.c_str());
        LostLater("CPG", CS_ERR_LIBRARY);
        return channel;
    }
    WatchCpg(channel);
    JoinCpg(channel);
    return channel;
}

void CorosyncBackend::WatchCpg(CpgChannel &channel)
{
    channel.fd->async_wait(asio::posix::descriptor_base::wait_read,
                           [this, &channel, session = session_](const asio::error_code &error) {
                               if (error || session != session_)
                                   return;
                               if (cs_error_t lost = cpg_dispatch(channel.handle, CS_DISPATCH_ALL);
                                   lost != CS_OK)
                                   return Lost("CPG", lost);
                               if (session == session_)
                                   WatchCpg(channel);
                           });
}

void CorosyncBackend::WatchQuorum()
{
    quorumFd_->async_wait(asio::posix::descriptor_base::wait_read,
                          [this, session = session_](const asio::error_code &error) {
                              if (error || session != session_)
                                  return;
                              if (cs_error_t lost = quorum_dispatch(quorum_, CS_DISPATCH_ALL);
                                  lost != CS_OK)
                                  return Lost("quorum", lost);
                              if (session == session_)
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

/* From inside a dispatch the handles must stay: they go away once it has returned. */
void CorosyncBackend::LostLater(const char *what, cs_error_t error)
{
    asio::post(io_, [this, what, error, session = session_] {
        if (session == session_)
            Lost(what, error);
    });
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

void CorosyncBackend::Send(CpgChannel &channel, std::vector<uint8_t> message)
{
    channel.outbox.push_back(std::move(message));
    if (channel.outbox.size() == 1)
        Flush(channel);
}

/*
 * Messages wait in order until the channel's own join is seen, and while
 * corosync's flow control answers TRY_AGAIN.
 */
void CorosyncBackend::Flush(CpgChannel &channel)
{
    while (connected_ && channel.in && !channel.outbox.empty()) {
        struct iovec part = {channel.outbox.front().data(), channel.outbox.front().size()};
        cs_error_t error = cpg_mcast_joined(channel.handle, CPG_TYPE_AGREED, &part, 1);
        if (error == CS_ERR_TRY_AGAIN) {
            return Later(channel.flushTimer, kFlowControlRetry,
                         [this, &channel] { Flush(channel); });
        }
        if (error != CS_OK)
            return LostLater("CPG", error);
        channel.outbox.pop_front();
    }
}

void CorosyncBackend::Later(asio::steady_timer &timer, std::chrono::milliseconds delay,
                            std::function<void()> again)
{
    timer.expires_after(delay);
    timer.async_wait([this, session = session_, again = std::move(again)](
                         const asio::error_code &cancelled) {
        if (!cancelled && session == session_)
            again();
    });
}

void CorosyncBackend::AnnounceGroups(const std::vector<std::string> &groupNames)
{
    for (size_t first = 0; first < groupNames.size(); first += kNamesPerAnnouncement) {
        size_t count = std::min(kNamesPerAnnouncement, groupNames.size() - first);
        Writer out(kAnnounce);
        out.U32(static_cast<uint32_t>(count));
        for (size_t i = first; i < first + count; i++)
            out.Text(groupNames[i]);
        Send(*control_, out.Done());
    }
}

void CorosyncBackend::ApplyAnnounce(ULONG node, const uint8_t *data, size_t length)
{
    Reader in(data, length);
    uint32_t count = in.U32();
    for (uint32_t i = 0; i < count && in.ok(); i++) {
        std::string groupName = in.Text();
        if (in.ok() && !groupName.empty() && groupName.size() <= CM_GROUPNAME_SIZE)
            ChannelOf(groupName);
    }
    if (!in.ok())
        LogLine("corosync: ignored the rest of a truncated announcement from node %u", node);
}

/* A daemon new to the control group knows no group yet: every daemon tells it all it knows. */
void CorosyncBackend::ControlChanged(size_t joinedCount, bool joinedItself)
{
    if (joinedItself) {
        control_->in = true;
        Flush(*control_);
    }
    if (joinedCount == 0)
        return;
    std::vector<std::string> known;
    for (const auto &[groupName, channel] : channels_)
        known.push_back(groupName);
    AnnounceGroups(known);
}

void CorosyncBackend::Join(const std::string &groupName, ULONG askedNumber, Membership member,
                           std::function<void(Grant)> done)
{
    if (!connected_) {
        LogLine("join of group \"%s\" refused: corosync is not connected", groupName.c_str());
        return done({kStatusJoinRefused, 0, 0});
    }
    bool known = FindChannel(groupName) != nullptr;
    CpgChannel &channel = ChannelOf(groupName);
    if (!known)
        AnnounceGroups({groupName});
    uint64_t request = nextRequest_++;
    Send(channel, Writer(kJoin)
                      .Text(groupName)
                      .U64(member.owner)
                      .U64(request)
                      .U32(askedNumber)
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
    CpgChannel *channel = own.membership != nullptr && connected_ ? FindChannel(*own.groupName)
                                                                 : nullptr;
    if (channel == nullptr)
        return done(groups_.End(owner, number, token));
    uint64_t request = nextRequest_++;
    Send(*channel, Writer(kExit).Text(*own.groupName).U64(owner).U64(request).U32(number).Done());
    pendingExits_.emplace(request, std::move(done));
}

/* One goodbye in each group the client is in or is joining; what it kept after an ABORT ends here. */
void CorosyncBackend::ClientGone(ClientId owner)
{
    if (!connected_)
        return groups_.EndAllOf(owner);
    std::set<std::string> groupNames;
    groups_.ForEachMember([&](const std::string &groupName, const Membership &member) {
        if (member.owner == owner)
            groupNames.insert(groupName);
    });
    for (const auto &[request, join] : pendingJoins_)
        if (join.member.owner == owner)
            groupNames.insert(join.groupName);
    for (const std::string &groupName : groupNames)
        if (CpgChannel *channel = FindChannel(groupName))
            Send(*channel, Writer(kGone).Text(groupName).U64(owner).Done());
    groups_.ForgetAborted([owner](ClientId candidate) { return candidate == owner; });
}

void CorosyncBackend::Delivered(CpgChannel &channel, uint32_t nodeid, const void *message,
                                size_t length)
{
    ULONG node = NodeOf(nodeid);
    const uint8_t *bytes = static_cast<const uint8_t *>(message);
    if (node >= nodeids_.size() || length == 0) {
        LogLine("corosync: ignored a message of %zu bytes from nodeid %u, not in the nodelist",
                length, nodeid);
        return;
    }
    if (&channel == control_.get()) {
        if (bytes[0] == kAnnounce)
            return ApplyAnnounce(node, bytes + 1, length - 1);
        return LogLine("corosync: ignored a message of type %u in the control group from node %u",
                       bytes[0], node);
    }
    channel.arrivals.push_back(CpgDelivery{node, std::vector<uint8_t>(bytes, bytes + length)});
    Drain(channel);
}

void CorosyncBackend::ConfigurationChanged(CpgChannel &channel, const cpg_address *members,
                                           size_t memberCount, const cpg_address *left,
                                           size_t leftCount, const cpg_address *joined,
                                           size_t joinedCount)
{
    uint32_t self = nodeids_[model_.localNode];
    CpgChange change;
    auto nodesOf = [this, self](const cpg_address *addresses, size_t count,
                                std::vector<ULONG> &into) {
        for (size_t i = 0; i < count; i++) {
            ULONG node = NodeOf(addresses[i].nodeid);
            if (addresses[i].nodeid != self && node < nodeids_.size())
                into.push_back(node);
        }
    };
    nodesOf(left, leftCount, change.left);
    nodesOf(joined, joinedCount, change.joined);
    nodesOf(members, memberCount, change.others);
    change.joinedItself = std::any_of(joined, joined + joinedCount,
                                      [self](const cpg_address &a) { return a.nodeid == self; });
    for (size_t i = 0; i < leftCount; i++)
        LogLine("corosync: the daemon of node %u (nodeid %u, pid %u) left %s", NodeOf(left[i].nodeid),
                left[i].nodeid, left[i].pid, channel.cpgName.c_str());
    for (size_t i = 0; i < joinedCount; i++)
        LogLine("corosync: the daemon of node %u (nodeid %u, pid %u) joined %s",
                NodeOf(joined[i].nodeid), joined[i].nodeid, joined[i].pid,
                channel.cpgName.c_str());
    if (&channel == control_.get())
        return ControlChanged(joinedCount, change.joinedItself);
    channel.arrivals.push_back(std::move(change));
    Drain(channel);
}

void CorosyncBackend::RingChanged(CpgChannel &channel, const cpg_ring_id &ring)
{
    if (&channel == control_.get())
        return;
    LogLine("corosync: %s is in ring %u.%" PRIu64, channel.cpgName.c_str(), ring.nodeid, ring.seq);
    channel.arrivals.push_back(CpgRing{ring.nodeid, ring.seq});
    Drain(channel);
}

/*
 * Applies what arrived in order. While a SYNC round is under way nothing
 * after its start is applied until the round's SYNCs are in.
 */
void CorosyncBackend::Drain(CpgChannel &channel)
{
    while (connected_) {
        if (!channel.round.empty() && !CollectSyncs(channel))
            return;
        if (channel.arrivals.empty())
            return;
        CpgArrival next = std::move(channel.arrivals.front());
        channel.arrivals.pop_front();
        if (const CpgChange *change = std::get_if<CpgChange>(&next))
            ApplyChange(channel, *change);
        else if (const CpgRing *ring = std::get_if<CpgRing>(&next))
            ApplyRing(channel, *ring);
        else
            ApplyMessage(channel, std::get<CpgDelivery>(next));
    }
}

/*
 * Takes the round's SYNCs from what arrived, up to the next ring. True when
 * the rest can be applied: the SYNCs are all in and the group is rebuilt
 * from them, or corosync formed another ring first, whose round will settle
 * the group, so what arrived till then is applied as it is.
 */
bool CorosyncBackend::CollectSyncs(CpgChannel &channel)
{
    for (auto arrival = channel.arrivals.begin(); arrival != channel.arrivals.end();) {
        if (std::holds_alternative<CpgRing>(*arrival)) {
            LogLine("corosync: group \"%s\": a new ring came before the round's SYNCs",
                    channel.groupName.c_str());
            EndRound(channel);
            return true;
        }
        if (const CpgChange *change = std::get_if<CpgChange>(&*arrival)) {
            /* A daemon that left before its SYNC took its members along. */
            for (ULONG node : change->left)
                channel.awaiting.erase(node);
            ++arrival;
            continue;
        }
        const CpgDelivery &delivery = std::get<CpgDelivery>(*arrival);
        if (delivery.bytes[0] != kSync || channel.awaiting.count(delivery.node) == 0) {
            ++arrival;
            continue;
        }
        auto head = ReadSyncHead(delivery);
        if (!head || head->first != channel.round) {
            ++arrival; /* a SYNC of an earlier round */
            continue;
        }
        channel.proposals[delivery.node].assign(delivery.bytes.begin() + head->second,
                                                delivery.bytes.end());
        channel.awaiting.erase(delivery.node);
        arrival = channel.arrivals.erase(arrival);
    }
    if (!channel.awaiting.empty())
        return false;
    Rebuild(channel);
    EndRound(channel);
    return true;
}

/*
 * Every daemon of the round sends its SYNC at its start, so this wait ends
 * only when corosync delivers nothing for that long, as when it cannot
 * complete a ring under heavy loss; the ring it completes at last starts a
 * round of its own. Logged, then carried on with what is known.
 */
void CorosyncBackend::StopAwaiting(CpgChannel &channel)
{
    std::string nodes;
    for (ULONG node : channel.awaiting)
        nodes += (nodes.empty() ? "" : " ") + std::to_string(node);
    LogLine("corosync: group \"%s\": no SYNC from node %s within %lld s; going on without",
            channel.groupName.c_str(), nodes.c_str(), static_cast<long long>(kSyncWait.count()));
    channel.awaiting.clear();
    Drain(channel);
}

/*
 * Every daemon of the group starts the same round at the same point of the
 * group's order: at a new ring, which corosync reports to each daemon of the
 * ring before anything sent in it, or at the HELLO of a daemon new to the
 * group. Each sends its own members as they are there, and applies nothing
 * delivered after that point until it has every other daemon's SYNC.
 */
void CorosyncBackend::StartRound(CpgChannel &channel, std::vector<uint64_t> round)
{
    channel.round = std::move(round);
    channel.awaiting = std::set<ULONG>(channel.others.begin(), channel.others.end());
    channel.proposals.clear();
    std::string name, nodes;
    for (uint64_t part : channel.round)
        name += (name.empty() ? "" : ".") + std::to_string(part);
    for (ULONG node : channel.awaiting)
        nodes += " " + std::to_string(node);
    LogLine("corosync: group \"%s\": round %s, awaiting SYNCs from%s", channel.groupName.c_str(),
            name.c_str(), nodes.empty() ? " nobody" : nodes.c_str());
    SendSync(channel);
    if (!channel.awaiting.empty())
        Later(channel.syncTimer, kSyncWait, [this, &channel] {
            if (!channel.awaiting.empty())
                StopAwaiting(channel);
        });
}

void CorosyncBackend::EndRound(CpgChannel &channel)
{
    channel.round.clear();
    channel.awaiting.clear();
    channel.proposals.clear();
    channel.syncTimer.cancel();
}

/*
 * The group as the round's SYNCs tell it, which every daemon of the round
 * computes alike: each daemon's own members, where a number that two nodes
 * claim goes to the lower node; a local member that loses its number gets
 * ABORT. Each daemon is the one authority on its own members, so what a ring
 * lost or delivered on one side only of a partition is mended here. The
 * members of this node, and of a daemon whose SYNC did not come in time,
 * stay as known; a node whose daemon is not in the group has none.
 */
void CorosyncBackend::Rebuild(CpgChannel &channel)
{
    auto keptAsKnown = [&channel, this](ULONG node) {
        return node == model_.localNode ||
               (channel.proposals.count(node) == 0 &&
                std::find(channel.others.begin(), channel.others.end(), node) !=
                    channel.others.end());
    };
    std::vector<Membership> incoming;
    std::set<ULONG> taken;
    for (ULONG node = 0; node < nodeids_.size(); node++) {
        if (keptAsKnown(node)) {
            for (const Membership *member : MembersHeldBy(channel, node))
                taken.insert(member->number);
            continue;
        }
        for (Membership &member : ProposedBy(channel, node))
            if (taken.insert(member.number).second)
                incoming.push_back(std::move(member));
    }
    groups_.Reconcile(
        channel.groupName,
        [this, &keptAsKnown](ClientId owner) { return !keptAsKnown(NodeOfOwner(owner)); },
        std::move(incoming));
}

/* The members of the channel's group that a node holds, as this daemon knows them. */
std::vector<const Membership *> CorosyncBackend::MembersHeldBy(const CpgChannel &channel,
                                                               ULONG node) const
{
    std::vector<const Membership *> held = groups_.MembersOf(channel.groupName);
    std::erase_if(held, [this, node](const Membership *member) {
        return NodeOfOwner(member->owner) != node;
    });
    return held;
}

/* A remote node's members of the group as its SYNC of the round tells them. */
std::vector<Membership> CorosyncBackend::ProposedBy(const CpgChannel &channel, ULONG node) const
{
    std::vector<Membership> members;
    auto proposal = channel.proposals.find(node);
    if (proposal == channel.proposals.end())
        return members;
    Reader in(proposal->second.data(), proposal->second.size());
    uint32_t count = in.U32();
    for (uint32_t i = 0; i < count && in.ok(); i++) {
        Membership member;
        member.owner = OwnerOf(node, in.U64());
        member.number = in.U32();
        member.privateData = in.Blob();
        member.publicData = in.Blob();
        if (in.ok())
            members.push_back(std::move(member));
    }
    if (!in.ok())
        LogLine("corosync: ignored the rest of a truncated SYNC from node %u", node);
    return members;
}

void CorosyncBackend::ApplyChange(CpgChannel &channel, const CpgChange &change)
{
    /* A daemon that left took its members of the group along; one that joined starts with none. */
    auto forget = [this, &channel](ULONG node) {
        groups_.EndAllWhereIn(channel.groupName,
                              [this, node](ClientId owner) { return NodeOfOwner(owner) == node; });
    };
    std::for_each(change.left.begin(), change.left.end(), forget);
    std::for_each(change.joined.begin(), change.joined.end(), forget);
    channel.others = change.others;
    if (change.joinedItself) {
        /*
         * Corosync's report of this join can come in a ring or as a new one
         * forms, so it is this daemon's HELLO, first of all it sends, that
         * starts the round in which it learns the group.
         */
        channel.in = true;
        channel.outbox.push_front(Writer(kHello).Text(channel.groupName).U64(nextHello_++).Done());
        Flush(channel);
    }
}

/*
 * Corosync tells a daemon the ring it is in when it joins a group, and every
 * new ring after; only a ring later than the one known starts a round.
 */
void CorosyncBackend::ApplyRing(CpgChannel &channel, const CpgRing &ring)
{
    bool later = channel.ring && ring.seq > channel.ring->seq;
    if (!channel.ring || later)
        channel.ring = ring;
    if (later && channel.in)
        StartRound(channel, {kRingRound, ring.nodeid, ring.seq});
}

void CorosyncBackend::ApplyHello(CpgChannel &channel, ULONG node, const uint8_t *data,
                                 size_t length)
{
    Reader in(data, length);
    std::string groupName = in.Text();
    uint64_t hello = in.U64();
    if (!in.ok() || groupName != channel.groupName)
        return LogLine("corosync: ignored a truncated or misplaced HELLO from node %u", node);
    StartRound(channel, {kHelloRound, node, hello});
}

void CorosyncBackend::ApplyMessage(CpgChannel &channel, const CpgDelivery &delivery)
{
    const uint8_t *data = delivery.bytes.data() + 1;
    size_t length = delivery.bytes.size() - 1;
    switch (delivery.bytes[0]) {
    case kJoin:
        return ApplyJoin(channel, delivery.node, data, length);
    case kExit:
        return ApplyExit(channel, delivery.node, data, length);
    case kGone:
        return ApplyGone(channel, delivery.node, data, length);
    case kHello:
        return ApplyHello(channel, delivery.node, data, length);
    case kSync:
        return; /* this daemon's own, or one of a round this daemon is not in */
    }
    LogLine("corosync: ignored a message of unknown type %u from node %u", delivery.bytes[0],
            delivery.node);
}

void CorosyncBackend::ApplyJoin(CpgChannel &channel, ULONG node, const uint8_t *data,
                                size_t length)
{
    Reader in(data, length);
    std::string groupName = in.Text();
    ClientId client = in.U64();
    uint64_t request = in.U64();
    ULONG asked = in.U32();
    Membership member;
    member.privateData = in.Blob();
    member.publicData = in.Blob();
    if (!in.ok() || groupName != channel.groupName)
        return LogLine("corosync: ignored a truncated or misplaced join from node %u", node);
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

void CorosyncBackend::ApplyExit(CpgChannel &channel, ULONG node, const uint8_t *data,
                                size_t length)
{
    Reader in(data, length);
    std::string groupName = in.Text();
    ClientId client = in.U64();
    uint64_t request = in.U64();
    ULONG number = in.U32();
    if (!in.ok() || groupName != channel.groupName)
        return LogLine("corosync: ignored a truncated or misplaced exit from node %u", node);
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

void CorosyncBackend::ApplyGone(CpgChannel &channel, ULONG node, const uint8_t *data,
                                size_t length)
{
    Reader in(data, length);
    std::string groupName = in.Text();
    ClientId owner = OwnerOf(node, in.U64());
    if (!in.ok() || groupName != channel.groupName)
        return LogLine("corosync: ignored a truncated or misplaced goodbye from node %u", node);
    groups_.EndAllWhereIn(groupName, [owner](ClientId candidate) { return candidate == owner; });
}

/* This daemon's own members of the group as they are at the start of the round. */
void CorosyncBackend::SendSync(CpgChannel &channel)
{
    Writer out(kSync);
    out.Text(channel.groupName).U32(static_cast<uint32_t>(channel.round.size()));
    for (uint64_t part : channel.round)
        out.U64(part);
    std::vector<const Membership *> own = MembersHeldBy(channel, model_.localNode);
    out.U32(static_cast<uint32_t>(own.size()));
    for (const Membership *member : own)
        out.U64(member->owner)
            .U32(member->number)
            .Blob(member->privateData)
            .Blob(member->publicData);
    Send(channel, out.Done());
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
