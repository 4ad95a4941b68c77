/*
 * Joins the daemons' agreement in sync_ to the corosync connection in connection_. Requests of
 * local clients pass straight to sync_; what corosync reports arrives through the CorosyncEvents
 * overrides, where node ids are turned into positions in the nodelist before sync_ hears of them.
 * In return sync_ sends and times its rounds through Send, ArmTimer and CancelTimer. On the way
 * the overrides keep the node states and the loss and ring fields up to date, from which Health()
 * builds its answer.
 */
#include "corosync_backend.h"

#include <algorithm>

#include "log.h"

namespace cmd {

namespace {

/* The one CPG group of the daemons; the prefix keeps other CPG users' names apart. */
constexpr const char *kCpgGroup = "vantikcm.daemons";

/*
 * How long a round waits for a daemon of the ring: twice the token timeout,
 * within which corosync itself would have declared a silent node gone. A
 * daemon that is in the ring and still has not answered is stopped or stuck.
 */
std::chrono::milliseconds SyncWaitOf(const CorosyncNodes &cluster)
{
    return 2 * cluster.token;
}

SyncConfig SyncConfigOf(const CorosyncNodes &cluster, ULONG maxMembers)
{
    SyncConfig config;
    config.localNode = cluster.localNode;
    config.nodeCount = static_cast<ULONG>(cluster.nodeids.size());
    // The fingerprint goes out in this daemon's credentials, so a daemon with another nodelist or
    // another member limit can be told apart. maxVersion is not set here and keeps its default,
    // the newest version.
    config.fingerprint = {NodelistHash(cluster), maxMembers};
    config.syncWait = SyncWaitOf(cluster);
    return config;
}

} // namespace

// sync_ is given *this while connection_ and roundTimer_ do not exist yet; that works because
// GroupSync's constructor only stores the reference. Keep the order of the members in the class:
// on destruction the timer and the connection go before the sync_ they report to.
CorosyncBackend::CorosyncBackend(asio::io_context &io, const CorosyncNodes &cluster,
                                 ULONG maxMembers, NodeStates &nodes, GroupTable &groups)
    : cluster_(cluster), nodes_(nodes), sync_(SyncConfigOf(cluster, maxMembers), groups, *this),
      connection_(io, kCpgGroup, *this), roundTimer_(io)
{
}

std::string CorosyncBackend::Start()
{
    LogLine("corosync: node %u \"%s\" (nodeid %u) of cluster \"%s\"; rounds wait %lld ms for a "
            "daemon",
            cluster_.localNode, cluster_.names[cluster_.localNode].c_str(),
            cluster_.nodeids[cluster_.localNode], cluster_.clusterName.c_str(),
            static_cast<long long>(SyncWaitOf(cluster_).count()));
    return connection_.Start();
}

void CorosyncBackend::Stop()
{
    roundTimer_.cancel();
    connection_.Stop();
}

void CorosyncBackend::Join(const std::string &groupName, ULONG askedNumber, Membership member,
                           std::function<void(Grant)> done)
{
    sync_.Join(groupName, askedNumber, std::move(member), std::move(done));
}

void CorosyncBackend::Exit(ClientId owner, ULONG number, ULONG token,
                           std::function<void(LONG)> done)
{
    sync_.Exit(owner, number, token, std::move(done));
}

void CorosyncBackend::ClientGone(ClientId owner)
{
    sync_.ClientGone(owner);
}

// Refuses whatever is asked, with the reason as its text. A state set by hand would last only
// until the next quorum view, which sets every node but the local one.
std::string CorosyncBackend::SetNodeState(ULONG, bool)
{
    return "the corosync backend takes the nodes from corosync's quorum; NODE is for the "
           "simulated cluster";
}

BackendHealth CorosyncBackend::Health() const
{
    std::string summary = std::string("backend=corosync state=") + StateName(sync_.state()) +
                          " quorate=" + (sync_.quorate() ? "yes" : "no") +
                          " protocol=" + std::to_string(sync_.SendVersion());
    for (const auto &[node, why] : sync_.incompatible())
        summary += " incompatible=node" + std::to_string(node) + ":\"" + why + "\"";
    // The loss is shown only while offline; Connected() clears lastLoss_, whereas lastError_ stays
    // for the health answer.
    if (sync_.state() == GroupSync::State::Offline && !lastLoss_.empty())
        summary += " lost=\"" + lastLoss_ + "\"";
    BackendHealth health;
    health.backend = "corosync";
    health.connected = connection_.connected();
    health.state = StateName(sync_.state());
    health.quorate = sync_.quorate();
    // The ring belongs to the present connection: Disconnected() resets it, and until the first
    // RingChanged() after a new connection both fields stay unset.
    if (health.connected && ringId_) {
        health.ringId = ringId_;
        health.members = ringNodes_;
    }
    if (!lastError_.empty())
        health.lastError = lastError_;
    health.summary = std::move(summary);
    return health;
}

void CorosyncBackend::Connected()
{
    lastLoss_.clear();
    // sync_ leaves Offline before HealthChanged() is called, so a Health() taken from there
    // already shows the new state.
    sync_.Connected();
    HealthChanged();
}

/* Without corosync this daemon knows nothing of the cluster. */
void CorosyncBackend::Disconnected(const std::string &why)
{
    lastLoss_ = why;
    lastError_ = why;
    ringId_.reset();
    ringNodes_.clear();
    roundTimer_.cancel();
    sync_.Disconnected();
    // Only the local node keeps its state. The others are marked up again by the next quorum view,
    // not by the connection coming back.
    for (ULONG n = 0; n < nodes_.count(); n++)
        if (n != cluster_.localNode)
            nodes_.Set(n, false);
    HealthChanged();
}

void CorosyncBackend::ViewChanged(const std::vector<uint32_t> &members,
                                  const std::vector<uint32_t> &left,
                                  const std::vector<uint32_t> &joined, bool joinedItself)
{
    // An id missing from the nodelist is still logged, with CM_MAX_NODES as its node, but NodesOf
    // drops it from what sync_ is given.
    for (uint32_t nodeid : left)
        LogLine("corosync: the daemon of node %u (nodeid %u) left", NodeOf(nodeid), nodeid);
    for (uint32_t nodeid : joined)
        LogLine("corosync: the daemon of node %u (nodeid %u) joined", NodeOf(nodeid), nodeid);
    sync_.ViewChanged(NodesOf(members), NodesOf(left), NodesOf(joined), joinedItself);
}

void CorosyncBackend::RingChanged(uint32_t representative, uint64_t sequence,
                                  const std::vector<uint32_t> &members)
{
    LogLine("corosync: ring %u.%llu of %zu node%s", representative,
            static_cast<unsigned long long>(sequence), members.size(),
            members.size() == 1 ? "" : "s");
    std::vector<ULONG> nodes = NodesOf(members);
    // Representative 1 with sequence 42 gives "1.42". The representative stays a corosync node id,
    // here and in the call to sync_, while the members become library node numbers.
    ringId_ = std::to_string(representative) + "." + std::to_string(sequence);
    ringNodes_ = nodes;
    // Only the copy kept for the health answer is sorted; sync_ gets the nodes in the order
    // corosync named them.
    std::sort(ringNodes_.begin(), ringNodes_.end());
    sync_.RingChanged(representative, sequence, nodes);
    HealthChanged();
}

void CorosyncBackend::Delivered(uint32_t nodeid, std::span<const uint8_t> message)
{
    ULONG node = NodeOf(nodeid);
    if (node >= cluster_.nodeids.size())
        return LogLine("corosync: ignored a message of %zu bytes from nodeid %u, not in the "
                       "nodelist",
                       message.size(), nodeid);
    sync_.Delivered(node, message);
}

void CorosyncBackend::QuorumChanged(bool quorate, uint64_t ringSequence,
                                    const std::vector<uint32_t> &view)
{
    // The node states are set before sync_ learns of the quorum, so whatever it does in answer
    // meets the new view. With nodeids 1, 2, 3, local node 0 and a view of 1 and 3, node 1 is set
    // down and node 2 up. This happens whether or not the view is quorate.
    for (ULONG n = 0; n < cluster_.nodeids.size(); n++) {
        bool up = std::find(view.begin(), view.end(), cluster_.nodeids[n]) != view.end();
        if (n != cluster_.localNode)
            nodes_.Set(n, up);
    }
    LogLine("corosync: %zu node%s in view, %s", view.size(), view.size() == 1 ? "" : "s",
            quorate ? "quorate" : "not quorate");
    sync_.QuorumChanged(quorate, ringSequence);
    HealthChanged();
}

void CorosyncBackend::Send(std::vector<uint8_t> message)
{
    // Taken first, because the message is moved away by the call and the log line below still
    // needs its size.
    size_t size = message.size();
    if (!connection_.Send(std::move(message)))
        LogLine("corosync: a message of %zu bytes is larger than CPG takes; not sent", size);
}

void CorosyncBackend::ArmTimer(std::chrono::milliseconds delay)
{
    // Setting a new expiry cancels a wait still pending; its handler is then called with an error
    // and does nothing. So arming again replaces the earlier delay instead of adding a second
    // timer.
    roundTimer_.expires_after(delay);
    roundTimer_.async_wait([this](const asio::error_code &error) {
        if (!error)
            sync_.TimerExpired();
    });
}

void CorosyncBackend::CancelTimer()
{
    roundTimer_.cancel();
}

// Keeps the order of the input. With a nodelist of 10, 20, 30 the ids 30, 99, 10 become 2, 0, and
// 99 is dropped.
std::vector<ULONG> CorosyncBackend::NodesOf(const std::vector<uint32_t> &nodeids) const
{
    std::vector<ULONG> nodes;
    for (uint32_t nodeid : nodeids)
        if (ULONG node = NodeOf(nodeid); node < cluster_.nodeids.size())
            nodes.push_back(node);
    return nodes;
}

// The callers detect an unlisted id by comparing the result with the size of the nodelist, so that
// size must not exceed CM_MAX_NODES.
ULONG CorosyncBackend::NodeOf(uint32_t nodeid) const
{
    auto found = std::find(cluster_.nodeids.begin(), cluster_.nodeids.end(), nodeid);
    return found == cluster_.nodeids.end()
               ? CM_MAX_NODES
               : static_cast<ULONG>(found - cluster_.nodeids.begin());
}

// Reading corosync's configuration happens here, once, and a CorosyncError is rethrown as the
// BackendError that callers expect. The factory holds its own copy of the nodelist, since the
// local one is gone when it runs, but takes maxMembers from the context only when it is called.
// The backend keeps references to the context's nodes and groups, which must outlive it.
BackendFactory PrepareCorosyncBackend(ClusterModel &model)
{
    CorosyncNodes cluster;
    try {
        cluster = ReadCorosyncNodes();
    } catch (const CorosyncError &error) {
        throw BackendError(error.what());
    }
    ApplyCorosyncNodes(cluster, model);
    return [cluster](const BackendContext &context) -> std::unique_ptr<ClusterBackend> {
        return std::make_unique<CorosyncBackend>(context.io, cluster, context.model.maxMembers,
                                                 context.nodes, context.groups);
    };
}

} // namespace cmd
