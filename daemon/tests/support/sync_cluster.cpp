/*
 * Simulates a cluster in one process: each node has a GroupSync and a GroupTable of its own, and a
 * simulated bus takes the place of corosync. What a node sends goes through its Port to Publish,
 * which queues it for the connected nodes of the same partition; changes of membership queue view,
 * ring and quorum events in the same way. Nothing queued reaches a GroupSync until a Deliver
 * method takes it out, and timers expire only through FireTimer, so the caller decides the
 * interleaving. Faults seen on the way gather in faults_, and CheckAgreement adds those it finds
 * by comparing the tables.
 */
#include "sync_cluster.h"

#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <iterator>

#include "status.h"

namespace cmd::test {

namespace {

// The low 40 bits of a table's owner hold the client id that its node gave out; the bits above
// must be masked off before the two are compared.
constexpr ClientId kClientMask = (ClientId{1} << 40) - 1;
constexpr uint64_t kRingStep = 4; /* corosync's ring sequences grow by four */
// Messages can cause further messages, so DeliverAll needs a bound to turn an endless exchange
// into a fault instead of a hang.
constexpr size_t kDeliveryBound = 20000;
constexpr int kSettlePasses = 64;
const char *const kGroupNames[] = {"g0", "g1", "g2"};

std::string Format(const char *format, ...) __attribute__((format(printf, 1, 2)));

std::string Format(const char *format, ...)
{
    // vsnprintf cuts the text at 511 characters, so callers append lists of open length to the
    // result instead of formatting them in.
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    return line;
}

std::string NodeList(const std::vector<ULONG> &nodes)
{
    // The opening brace already counts as one character, so a space goes in only from the second
    // node on: nodes 0 and 2 give "{0 2}".
    std::string list = "{";
    for (ULONG node : nodes)
        list += (list.size() > 1 ? " " : "") + std::to_string(node);
    return list + "}";
}

std::string NumberName(ULONG number)
{
    return number == kAnyMemberNumber ? "any" : std::to_string(number);
}

std::string DescribeMessage(const std::vector<uint8_t> &bytes)
{
    std::string why;
    std::optional<peer::Decoded> decoded = peer::Decode(bytes, &why);
    if (!decoded)
        return "undecodable message (" + why + ")";
    struct Describer {
        std::string operator()(const peer::Hello &hello) const
        {
            return Format("HELLO %" PRIu64 " max members %u", hello.sequence,
                          hello.credentials.fingerprint.maxMembers);
        }
        std::string operator()(const peer::SyncChunk &chunk) const
        {
            std::string members;
            for (const peer::MemberRecord &member : chunk.members)
                members += Format(" %s#%u(c%" PRIu64 ")", member.group.c_str(), member.number,
                                  member.client);
            // A member list of more than 200 characters is replaced by its count, so that a large
            // chunk does not flood the trace.
            return Format("SYNC %s chunk %u%s quorate ring %" PRIu64 ":",
                          peer::RoundName(chunk.round).c_str(), chunk.index,
                          chunk.last ? " last" : "", chunk.quorateRing) +
                   (members.size() > 200 ? Format(" %zu members", chunk.members.size()) : members);
        }
        std::string operator()(const peer::RoundTimeout &timeout) const
        {
            return "TIMEOUT " + peer::RoundName(timeout.round);
        }
        std::string operator()(const peer::Join &join) const
        {
            return Format("JOIN request %" PRIu64 " %s #%s client %" PRIu64, join.request,
                          join.member.group.c_str(), NumberName(join.member.number).c_str(),
                          join.member.client);
        }
        std::string operator()(const peer::Exit &exit) const
        {
            return Format("EXIT request %" PRIu64 " %s #%u client %" PRIu64, exit.request,
                          exit.group.c_str(), exit.number, exit.client);
        }
        std::string operator()(const peer::ClientGone &gone) const
        {
            return Format("GONE client %" PRIu64, gone.client);
        }
    };
    // std::visit needs an overload for each message type, so a new type does not compile until it
    // is described here.
    return std::visit(Describer{}, decoded->message);
}

template <typename T> const T &PickFrom(std::mt19937 &random, const std::vector<T> &items)
{
    // The list must not be empty, or the modulo divides by zero. Plain engine output with a modulo
    // also gives the same choice for the same seed whichever standard library is used, which the
    // distribution classes do not promise.
    return items[random() % items.size()];
}

} // namespace

std::string Describe(const MemberView &member)
{
    return Format("#%u n%u c%" PRIu64 " (%zu+%zu bytes)", member.number, member.node, member.client,
                  member.privateData.size(), member.publicData.size());
}

// Connects one GroupSync to the simulated bus. There is no clock: arming a timer only sets a flag
// and drops the duration, and FireTimer later decides when it expires.
class SyncCluster::Port : public SyncPort {
public:
    Port(SyncCluster &cluster, ULONG node) : cluster_(cluster), node_(node) {}
    void Send(std::vector<uint8_t> message) override { cluster_.Publish(node_, std::move(message)); }
    void ArmTimer(std::chrono::milliseconds) override { armed = true; }
    void CancelTimer() override { armed = false; }

    bool armed = false;

private:
    SyncCluster &cluster_;
    ULONG node_;
};

// One simulated node. The port and the table are declared before sync because sync is constructed
// from them, and members are built in the order of declaration.
struct SyncCluster::Daemon {
    Daemon(SyncCluster &cluster, ULONG node, ULONG maxMembers, const SyncConfig &config)
        : port(cluster, node), table(maxMembers, node, std::chrono::milliseconds(0)),
          sync(config, table, port)
    {
    }

    Port port;
    GroupTable table;
    GroupSync sync;
    std::deque<BusEvent> inbox;
    // Kept apart from the inbox, so that a quorum report can arrive after messages that were
    // queued later than it.
    std::deque<BusEvent> lateQuorum; /* votequorum's reports, when they lag behind */
    bool connected = false; /* in the CPG group, as corosync sees it */
    bool stopped = false;
    // Everything passed to Publish, including what was sent while disconnected and reached nobody.
    std::vector<std::vector<uint8_t>> sent;
    std::vector<ClientId> clients; /* those still there */
    ClientId nextClient = 1;
};

SyncCluster::SyncCluster(Options options) : options_(std::move(options))
{
    Partition everyone;
    for (ULONG node = 0; node < options_.nodes; node++) {
        ULONG maxMembers = options_.maxMembers;
        if (auto other = options_.maxMembersOf.find(node); other != options_.maxMembersOf.end())
            maxMembers = other->second;
        SyncConfig config;
        config.localNode = node;
        config.nodeCount = static_cast<ULONG>(options_.nodes);
        // The fingerprint carries the node's own limit, so a node listed in maxMembersOf announces
        // a different one from its peers.
        config.fingerprint = {0x5eed5eedu, maxMembers};
        if (auto older = options_.versionOf.find(node); older != options_.versionOf.end())
            config.maxVersion = older->second;
        daemons_.push_back(std::make_unique<Daemon>(*this, node, maxMembers, config));
        everyone.nodes.insert(node);
    }
    // All nodes start in one partition with ring sequence 4, but none is connected until Connect
    // or StartAll.
    lastSequence_ = kRingStep;
    everyone.sequence = lastSequence_;
    partitions_.push_back(everyone);
}

SyncCluster::~SyncCluster() = default;

GroupSync &SyncCluster::sync(ULONG node)
{
    return daemons_.at(node)->sync;
}

const GroupTable &SyncCluster::table(ULONG node) const
{
    return daemons_.at(node)->table;
}

bool SyncCluster::connected(ULONG node) const
{
    return daemons_.at(node)->connected;
}

bool SyncCluster::stopped(ULONG node) const
{
    return daemons_.at(node)->stopped;
}

bool SyncCluster::Runs(ULONG node) const
{
    // A stopped node is still connected: it stays in the views and its inbox goes on filling, but
    // nothing is applied.
    return connected(node) && !stopped(node);
}

std::vector<ULONG> SyncCluster::Running() const
{
    std::vector<ULONG> running;
    for (ULONG node = 0; node < size(); node++)
        if (Runs(node))
            running.push_back(node);
    return running;
}

/* CM_SYNC_TRACE=1 shows the trace among the daemons' own log lines as it happens. */
void SyncCluster::Note(std::string line)
{
    // The variable is read once per process, at the first note; setting it later has no effect.
    static const bool live = getenv("CM_SYNC_TRACE") != nullptr;
    if (live)
        fprintf(stderr, "sim: %s\n", line.c_str());
    trace_.push_back(std::move(line));
}

// Reconfigure rebuilds the list of partitions, so an index found here holds only until the next
// call of it.
size_t SyncCluster::PartitionOf(ULONG node) const
{
    for (size_t index = 0; index < partitions_.size(); index++)
        if (partitions_[index].nodes.count(node) != 0)
            return index;
    return 0;
}

// The partition is a sorted set, so the view comes out in ascending order, which set_difference in
// Reconfigure relies on.
std::vector<ULONG> SyncCluster::ViewOf(const std::set<ULONG> &partition) const
{
    std::vector<ULONG> view;
    std::copy_if(partition.begin(), partition.end(), std::back_inserter(view),
                 [this](ULONG node) { return connected(node); });
    return view;
}

bool SyncCluster::Quorate(const std::set<ULONG> &partition) const
{
    // A strict majority of all configured nodes, whether their daemons are connected or not: 2 of
    // 4 is not quorate (4 > 4 fails), 3 of 5 is (6 > 5).
    return 2 * partition.size() > size();
}

// The representative is the lowest node of the partition, so nodes 1 and 2 give 2. The partition
// must not be empty; Reconfigure drops empty ones.
SyncCluster::RingEvent SyncCluster::RingOf(const Partition &partition) const
{
    /* Corosync's nodeids here are the library's node numbers plus one. */
    return {*partition.nodes.begin() + 1u, partition.sequence,
            std::vector<ULONG>(partition.nodes.begin(), partition.nodes.end())};
}

bool SyncCluster::StartAll()
{
    for (ULONG node = 0; node < size(); node++)
        Connect(node);
    return Settle();
}

/* Queues what corosync tells one daemon of a new ring, in the order chosen by `order`. */
void SyncCluster::ReportRing(ULONG node, const RingEvent &ring, std::optional<ViewEvent> view)
{
    std::deque<BusEvent> &inbox = daemons_[node]->inbox;
    // Quorum is computed from the partition as it is now, so partitions_ must already hold the new
    // ring when this runs.
    QuorumEvent quorum{Quorate(partitions_[PartitionOf(node)].nodes), ring.sequence};
    // quorumLate wins over quorumBeforeRing. With all three flags false the inbox receives the
    // ring, then the quorum, then the view.
    if (order.quorumLate)
        daemons_[node]->lateQuorum.push_back(quorum);
    else if (order.quorumBeforeRing)
        inbox.push_back(quorum);
    if (view && order.viewBeforeRing)
        inbox.push_back(*view);
    inbox.push_back(ring);
    if (!order.quorumLate && !order.quorumBeforeRing)
        inbox.push_back(quorum);
    if (view && !order.viewBeforeRing)
        inbox.push_back(*view);
}

void SyncCluster::Connect(ULONG node)
{
    Daemon &daemon = *daemons_.at(node);
    if (daemon.connected)
        return;
    Note(Format("n%u connects", node));
    // The flag is set before Connected runs, so a message sent from inside that call goes to the
    // group, this node included, instead of being dropped by Publish.
    daemon.connected = true;
    daemon.stopped = false;
    daemon.sync.Connected();
    const Partition &partition = partitions_[PartitionOf(node)];
    std::vector<ULONG> view = ViewOf(partition.nodes);
    // The others get a view and no ring event, because a daemon joining the group does not change
    // the ring beneath it.
    for (ULONG other : view)
        if (other != node)
            daemons_[other]->inbox.push_back(ViewEvent{view, {}, {node}, false});
    ReportRing(node, RingOf(partition), ViewEvent{view, {}, {node}, true});
}

void SyncCluster::Disconnect(ULONG node)
{
    Daemon &daemon = *daemons_.at(node);
    if (!daemon.connected)
        return;
    Note(Format("n%u disconnects", node));
    // Cleared before Disconnected runs, so that whatever it sends in that call reaches nobody.
    // Events still queued are dropped too, while the node's clients and the memberships in held_
    // stay.
    daemon.connected = false;
    daemon.stopped = false;
    daemon.inbox.clear();
    daemon.lateQuorum.clear();
    daemon.port.armed = false;
    daemon.sync.Disconnected();
    std::vector<ULONG> view = ViewOf(partitions_[PartitionOf(node)].nodes);
    for (ULONG other : view)
        daemons_[other]->inbox.push_back(ViewEvent{view, {node}, {}, false});
}

// Models a daemon that goes and comes back so fast that the others see one view naming it as both
// left and joined. For a node that is not connected this is a plain Connect.
void SyncCluster::RestartUnnoticed(ULONG node)
{
    Daemon &daemon = *daemons_.at(node);
    if (!daemon.connected)
        return Connect(node);
    Note(Format("n%u restarts within one view", node));
    daemon.inbox.clear();
    daemon.lateQuorum.clear();
    daemon.port.armed = false;
    daemon.connected = false; /* nothing it sends while down reaches anyone */
    daemon.sync.Disconnected();
    daemon.connected = true;
    daemon.sync.Connected();
    Partition &partition = partitions_[PartitionOf(node)];
    // The sequence must rise before the reports are queued, as RingOf copies it into each event.
    lastSequence_ += kRingStep;
    partition.sequence = lastSequence_;
    std::vector<ULONG> view = ViewOf(partition.nodes);
    for (ULONG other : view)
        ReportRing(other, RingOf(partition),
                   other == node ? ViewEvent{view, {}, {node}, true}
                                 : ViewEvent{view, {node}, {node}, false});
}

void SyncCluster::Reconfigure(const std::vector<std::set<ULONG>> &partitions)
{
    // Only the sum of the sizes is compared with the cluster's size; a mismatch becomes a fault
    // and leaves the partitions as they were.
    size_t covered = 0;
    for (const std::set<ULONG> &nodes : partitions)
        covered += nodes.size();
    if (covered != size()) {
        faults_.push_back(Format("partitions of %zu nodes in a cluster of %zu", covered, size()));
        return;
    }
    // The old views have to be taken before partitions_ is replaced, because the left and joined
    // lists below are differences from them.
    std::map<ULONG, std::vector<ULONG>> viewsBefore;
    for (ULONG node = 0; node < size(); node++)
        viewsBefore[node] = ViewOf(partitions_[PartitionOf(node)].nodes);
    std::vector<Partition> next;
    std::vector<size_t> changed;
    for (const std::set<ULONG> &nodes : partitions) {
        if (nodes.empty())
            continue;
        // A partition with the same nodes as before keeps its ring and sequence, and its daemons
        // are told nothing. Splitting {0 1 2} at sequence 4 into {0 1} and {2} gives rings 8 and
        // 12; splitting {2} off again the same way changes nothing.
        auto same = std::find_if(partitions_.begin(), partitions_.end(),
                                 [&](const Partition &before) { return before.nodes == nodes; });
        if (same != partitions_.end()) {
            next.push_back(*same);
            continue;
        }
        lastSequence_ += kRingStep;
        // The position in next stays valid after the move below, since the order of the entries is
        // kept.
        changed.push_back(next.size());
        next.push_back({nodes, lastSequence_});
    }
    partitions_ = std::move(next);
    for (size_t index : changed) {
        const Partition &partition = partitions_[index];
        if (loseInFlight)
            LoseInFlight(partition.nodes);
        std::vector<ULONG> view = ViewOf(partition.nodes);
        std::string names;
        for (ULONG node : partition.nodes)
            names += " " + std::to_string(node);
        Note(Format("ring %" PRIu64 " forms of nodes%s", partition.sequence, names.c_str()));
        for (ULONG node : view) {
            const std::vector<ULONG> &before = viewsBefore[node];
            ViewEvent change{view, {}, {}, false};
            // With a view of {0 1 2} before and {1 2 3} now, left becomes {0} and joined becomes
            // {3}.
            std::set_difference(before.begin(), before.end(), view.begin(), view.end(),
                                std::back_inserter(change.left));
            std::set_difference(view.begin(), view.end(), before.begin(), before.end(),
                                std::back_inserter(change.joined));
            bool viewChanged = !change.left.empty() || !change.joined.empty();
            // When only nodes without a connected daemon moved, the view is the same as before and
            // just the ring and quorum are reported.
            ReportRing(node, RingOf(partition),
                       viewChanged ? std::optional<ViewEvent>(change) : std::nullopt);
        }
    }
}

// Drops queued messages that the members of a new ring can no longer agree on. A message is lost
// only if its sender is outside the partition and no member has applied it yet. If n0 is cut off
// and n1 has already applied its message, n2 must still get it, or the two would differ.
void SyncCluster::LoseInFlight(const std::set<ULONG> &partition)
{
    auto appliedHere = [&](uint64_t id) {
        // For a message nobody has applied, the lookup creates an empty set, which counts as not
        // applied here.
        const std::set<ULONG> &by = appliedBy_[id];
        return std::any_of(by.begin(), by.end(),
                           [&](ULONG node) { return partition.count(node) != 0; });
    };
    for (ULONG node : partition)
        std::erase_if(daemons_[node]->inbox, [&](const BusEvent &event) {
            const auto *message = std::get_if<MessageEvent>(&event);
            bool lost = message != nullptr && partition.count(message->sender) == 0 &&
                        !appliedHere(message->id);
            if (lost)
                Note(Format("n%u never gets n%u's ", node, message->sender) +
                     DescribeMessage(message->bytes));
            return lost;
        });
}

void SyncCluster::Heal()
{
    std::set<ULONG> everyone;
    for (ULONG node = 0; node < size(); node++)
        everyone.insert(node);
    Reconfigure({everyone});
}

// Only the sequence changes; as the members stay the same, the reports carry no view.
void SyncCluster::NewRing(ULONG node)
{
    Partition &partition = partitions_[PartitionOf(node)];
    lastSequence_ += kRingStep;
    partition.sequence = lastSequence_;
    Note(Format("ring %" PRIu64 " forms again with the same nodes", partition.sequence));
    for (ULONG member : ViewOf(partition.nodes))
        ReportRing(member, RingOf(partition), std::nullopt);
}

void SyncCluster::Stop(ULONG node)
{
    Note(Format("n%u stops", node));
    // The inbox and the armed flag are kept, so after Resume the node continues with its backlog,
    // and a timer armed before can still be fired.
    daemons_.at(node)->stopped = true;
}

void SyncCluster::Resume(ULONG node)
{
    Note(Format("n%u resumes", node));
    daemons_.at(node)->stopped = false;
}

void SyncCluster::Publish(ULONG sender, std::vector<uint8_t> bytes)
{
    Daemon &daemon = *daemons_[sender];
    // Recorded before the connection is checked, so SentBy and SentBytes also show messages that
    // went nowhere.
    daemon.sent.push_back(bytes);
    if (!daemon.connected) {
        Note(Format("n%u sends while not in the group: %s", sender, DescribeMessage(bytes).c_str()));
        return;
    }
    // All copies share this number, by which LoseInFlight tells whether some member has applied
    // the message.
    uint64_t id = ++lastMessage_;
    // The view includes the sender, which gets its own message back through its inbox. Since a
    // message is appended to all inboxes in one go, the members of a partition see messages in the
    // same order.
    for (ULONG member : ViewOf(partitions_[PartitionOf(sender)].nodes))
        daemons_[member]->inbox.push_back(MessageEvent{sender, id, bytes});
}

std::string SyncCluster::EventText(const BusEvent &event) const
{
    struct Describer {
        std::string operator()(const ViewEvent &view) const
        {
            return "view " + NodeList(view.members) + " left " + NodeList(view.left) + " joined " +
                   NodeList(view.joined) + (view.joinedItself ? " (its own join)" : "");
        }
        std::string operator()(const RingEvent &ring) const
        {
            return Format("ring %" PRIu64 " of %" PRIu64 " ", ring.sequence, ring.representative) +
                   NodeList(ring.nodes);
        }
        std::string operator()(const QuorumEvent &quorum) const
        {
            return Format("%s in ring %" PRIu64, quorum.quorate ? "quorate" : "not quorate",
                          quorum.sequence);
        }
        std::string operator()(const MessageEvent &message) const
        {
            return Format("n%u: ", message.sender) + DescribeMessage(message.bytes);
        }
    };
    return std::visit(Describer{}, event);
}

void SyncCluster::Apply(ULONG node, const BusEvent &event)
{
    GroupSync &to = daemons_[node]->sync;
    struct Applier {
        GroupSync &to;
        void operator()(const ViewEvent &view)
        {
            to.ViewChanged(view.members, view.left, view.joined, view.joinedItself);
        }
        void operator()(const RingEvent &ring)
        {
            to.RingChanged(ring.representative, ring.sequence, ring.nodes);
        }
        void operator()(const QuorumEvent &quorum) { to.QuorumChanged(quorum.quorate, quorum.sequence); }
        void operator()(const MessageEvent &message) { to.Delivered(message.sender, message.bytes); }
    };
    std::visit(Applier{to}, event);
}

bool SyncCluster::DeliverNext(ULONG node)
{
    Daemon &daemon = *daemons_.at(node);
    if (!Runs(node) || daemon.inbox.empty())
        return false;
    // The event is taken out before it is applied, because applying it may send messages that
    // Publish appends to this same inbox.
    BusEvent event = std::move(daemon.inbox.front());
    daemon.inbox.pop_front();
    if (const auto *message = std::get_if<MessageEvent>(&event))
        appliedBy_[message->id].insert(node);
    Note(Format("n%u <- ", node) + EventText(event));
    Apply(node, event);
    return true;
}

bool SyncCluster::DeliverLateQuorum(ULONG node)
{
    Daemon &daemon = *daemons_.at(node);
    if (!Runs(node) || daemon.lateQuorum.empty())
        return false;
    BusEvent event = daemon.lateQuorum.front();
    daemon.lateQuorum.pop_front();
    Note(Format("n%u <- (late) ", node) + EventText(event));
    Apply(node, event);
    return true;
}

void SyncCluster::DeliverStep(ULONG node)
{
    // One event for each member of the node's partition; DeliverNext passes over those that are
    // disconnected, stopped or have nothing queued.
    std::set<ULONG> partition = partitions_[PartitionOf(node)].nodes;
    for (ULONG member : partition)
        DeliverNext(member);
}

bool SyncCluster::DeliverAll()
{
    for (size_t delivered = 0; delivered < kDeliveryBound;) {
        size_t before = delivered;
        // Each round gives a node at most one event. A late quorum report is taken only when the
        // inbox had nothing to deliver, so here it comes after everything queued.
        for (ULONG node = 0; node < size(); node++)
            delivered += DeliverNext(node) || DeliverLateQuorum(node) ? 1 : 0;
        // A round without a delivery ends the loop; the inboxes of stopped nodes may still hold
        // events then.
        if (delivered == before)
            return true;
    }
    faults_.push_back(Format("deliveries did not end after %zu", kDeliveryBound));
    return false;
}

bool SyncCluster::FireTimer(ULONG node)
{
    Daemon &daemon = *daemons_.at(node);
    if (!Runs(node) || !daemon.port.armed)
        return false;
    Note(Format("n%u timer expires", node));
    // Cleared first, so that a timer armed again inside TimerExpired stays armed.
    daemon.port.armed = false;
    daemon.sync.TimerExpired();
    return true;
}

// Alternates between delivering everything and expiring timers until nothing moves, for at most 64
// passes. The result is true when each running node is steady with both queues empty; stopped and
// disconnected nodes are not looked at, so with none running it is true as well.
bool SyncCluster::Settle()
{
    for (int pass = 0; pass < kSettlePasses; pass++) {
        if (!DeliverAll())
            return false;
        bool fired = false;
        // Timers expire only on nodes still syncing once the deliveries have run dry. FireTimer
        // stands first in the condition so that it is called even after another node's timer has
        // fired.
        for (ULONG node : Running())
            if (sync(node).state() == GroupSync::State::Syncing)
                fired = FireTimer(node) || fired;
        if (!fired)
            break;
    }
    std::vector<ULONG> running = Running();
    return std::all_of(running.begin(), running.end(), [this](ULONG node) {
        return sync(node).state() == GroupSync::State::Steady && inboxSize(node) == 0 &&
               daemons_[node]->lateQuorum.empty();
    });
}

bool SyncCluster::timerArmed(ULONG node) const
{
    return daemons_.at(node)->port.armed;
}

size_t SyncCluster::inboxSize(ULONG node) const
{
    return daemons_.at(node)->inbox.size();
}

std::string SyncCluster::NextEvent(ULONG node) const
{
    const Daemon &daemon = *daemons_.at(node);
    return daemon.inbox.empty() ? "nothing" : EventText(daemon.inbox.front());
}

ClientId SyncCluster::NewClient(ULONG node)
{
    Daemon &daemon = *daemons_[node];
    // Ids count up from 1 on each node and are not given out again, so a client that has gone
    // cannot be confused with a later one.
    daemon.clients.push_back(daemon.nextClient);
    return daemon.nextClient++;
}

const JoinRecord &SyncCluster::Join(ULONG node, ClientId client, const std::string &group,
                                    ULONG asked, std::vector<UCHAR> privateData,
                                    std::vector<UCHAR> publicData)
{
    JoinRecord record;
    record.node = node;
    record.client = client;
    record.group = group;
    record.asked = asked;
    // The record is stored before the request is made, because the answer may arrive inside the
    // call. The callback finds it again by index, and a later answer fills in the same record.
    joins_.push_back(std::move(record));
    size_t index = joins_.size() - 1;
    // Noted before the data is moved away below, while the sizes are still right.
    Note(Format("n%u client %" PRIu64 " joins %s #%s with %zu+%zu bytes (join %zu)", node, client,
                group.c_str(), NumberName(asked).c_str(), privateData.size(), publicData.size(),
                index));
    Membership member;
    member.owner = client;
    member.pid = PidOf(node, client);
    member.uid = UidOf(node);
    member.privateData = std::move(privateData);
    member.publicData = std::move(publicData);
    // Set only while sync.Join runs; an answer that finds its own index here was given at once,
    // not after a message had gone round.
    joinInCall_ = index;
    daemons_.at(node)->sync.Join(group, asked, std::move(member),
                                 [this, index, node](Grant grant) { Answered(index, node, grant); });
    joinInCall_.reset();
    return joins_[index];
}

void SyncCluster::Answered(size_t index, ULONG node, Grant grant)
{
    JoinRecord &join = joins_[index];
    join.answers++;
    join.grant = grant;
    join.answeredAtOnce = joinInCall_ == index;
    Note(Format("n%u join %zu answered: status %d number %u", node, index, grant.status,
                grant.number));
    // A request must be answered exactly once. A second answer is recorded here, and one that
    // never comes is found by CheckAgreement.
    if (join.answers > 1)
        faults_.push_back(Format("join %zu of n%u answered %d times", index, node, join.answers));
    if (grant.status != kStatusOk)
        return;
    /*
     * Quorum is not checked here: it comes outside the agreed order, and a
     * join sent while quorate is granted in its ring alike on every daemon.
     */
    Daemon &daemon = *daemons_[node];
    // By the time a grant is answered, the node's own table must already hold the member with this
    // token, this node and this client.
    const Membership *member = daemon.table.Find(join.group, grant.number);
    if (member == nullptr || member->token != grant.token ||
        daemon.sync.NodeOfOwner(member->owner) != node ||
        (member->owner & kClientMask) != join.client)
        faults_.push_back(Format("n%u granted join %zu as %s #%u but its table does not hold it",
                                 node, index, join.group.c_str(), grant.number));
    // Remembered as something the client can give up later; RandomExit picks from this list.
    held_.push_back({node, join.client, join.group, grant.number, grant.token});
}

const ExitRecord &SyncCluster::Exit(ULONG node, ClientId client, ULONG number, ULONG token)
{
    ExitRecord record;
    record.node = node;
    record.client = client;
    exits_.push_back(record);
    size_t index = exits_.size() - 1;
    Note(Format("n%u client %" PRIu64 " exits #%u (exit %zu)", node, client, number, index));
    daemons_.at(node)->sync.Exit(client, number, token, [this, index, number, token](LONG status) {
        ExitRecord &exit = exits_[index];
        exit.answers++;
        exit.status = status;
        Note(Format("n%u exit %zu answered: status %d", exit.node, index, status));
        if (exit.answers > 1)
            faults_.push_back(Format("exit %zu of n%u answered %d times", index, exit.node,
                                     exit.answers));
        // Only a successful exit ends the membership in held_; after a refusal it stays and can be
        // tried again.
        if (status == kStatusOk)
            std::erase_if(held_, [&](const Held &held) {
                return held.node == exit.node && held.client == exit.client &&
                       held.number == number && held.token == token;
            });
    });
    return exits_[index];
}

void SyncCluster::Gone(ULONG node, ClientId client)
{
    Note(Format("n%u client %" PRIu64 " is gone", node, client));
    Daemon &daemon = *daemons_.at(node);
    // The id was passed by value, which matters because RandomGone picks it by reference from the
    // very list it is erased from here.
    std::erase(daemon.clients, client);
    std::erase_if(held_,
                  [&](const Held &held) { return held.node == node && held.client == client; });
    daemon.sync.ClientGone(client);
}

// Copies a node's table into a form that can be compared between nodes. Tokens, pids and uids are
// left out, so agreement does not cover them; the order of members within a group does count.
GroupMaps SyncCluster::MapsOf(ULONG node) const
{
    const Daemon &daemon = *daemons_.at(node);
    GroupMaps maps;
    for (const std::string &name : daemon.table.GroupNames())
        for (const Membership *member : daemon.table.MembersOf(name))
            maps[name].push_back({member->number, daemon.sync.NodeOfOwner(member->owner),
                                  member->owner & kClientMask, member->privateData,
                                  member->publicData});
    return maps;
}

std::vector<peer::Message> SyncCluster::SentBy(ULONG node) const
{
    std::vector<peer::Message> messages;
    for (const std::vector<uint8_t> &bytes : daemons_.at(node)->sent) {
        std::string why;
        // Bytes that do not decode are skipped, so this list can be shorter than the one from
        // SentBytes.
        if (std::optional<peer::Decoded> decoded = peer::Decode(bytes, &why))
            messages.push_back(std::move(decoded->message));
    }
    return messages;
}

const std::vector<std::vector<uint8_t>> &SyncCluster::SentBytes(ULONG node) const
{
    return daemons_.at(node)->sent;
}

void SyncCluster::RandomJoin(std::mt19937 &random, ULONG node)
{
    Daemon &daemon = *daemons_[node];
    // A new client comes in when the node has none and otherwise about one time in three; in the
    // remaining cases an existing client asks again.
    ClientId client = daemon.clients.empty() || random() % 3 == 0 ? NewClient(node)
                                                                   : PickFrom(random, daemon.clients);
    std::string group = kGroupNames[random() % std::size(kGroupNames)];
    /* Now and then a number past the limit, which every daemon must refuse alike. */
    ULONG asked = random() % 2 ? kAnyMemberNumber : random() % (options_.maxMembers + 1);
    auto data = [&random]() {
        std::vector<UCHAR> bytes(random() % 6);
        for (UCHAR &byte : bytes)
            byte = static_cast<UCHAR>(random());
        return bytes;
    };
    // Drawn in a statement of its own, because the order in which arguments are evaluated is not
    // fixed; two calls in one argument list could swap the data between compilers for the same
    // seed.
    std::vector<UCHAR> privateData = data();
    Join(node, client, group, asked, std::move(privateData), data());
}

void SyncCluster::RandomExit(std::mt19937 &random, ULONG node)
{
    std::vector<Held> mine;
    // Only memberships this node was granted are given up, so a random exit names a number and
    // token that were once valid.
    std::copy_if(held_.begin(), held_.end(), std::back_inserter(mine),
                 [node](const Held &held) { return held.node == node; });
    if (mine.empty())
        return;
    Held held = PickFrom(random, mine);
    Exit(node, held.client, held.number, held.token);
}

void SyncCluster::RandomGone(std::mt19937 &random, ULONG node)
{
    Daemon &daemon = *daemons_[node];
    if (!daemon.clients.empty())
        Gone(node, PickFrom(random, daemon.clients));
}

void SyncCluster::RandomPartition(std::mt19937 &random)
{
    // Two or three sides. One may stay empty, which Reconfigure drops, so the result can also be a
    // single partition with all nodes.
    size_t sides = 2 + random() % 2;
    std::vector<std::set<ULONG>> partitions(sides);
    for (ULONG node = 0; node < size(); node++)
        partitions[random() % sides].insert(node);
    Reconfigure(partitions);
}

void SyncCluster::RandomStep(std::mt19937 &random)
{
    ULONG node = static_cast<ULONG>(random() % size());
    Daemon &daemon = *daemons_[node];
    // The elements of a braced list are evaluated from left to right, so the same seed gives the
    // same flags. They hold for whatever this step reports.
    order = {random() % 2 == 0, random() % 2 == 0, random() % 3 == 0};
    loseInFlight = random() % 2 == 0;
    /* Mostly deliveries and requests, so that joins are granted between the faults. */
    unsigned roll = random() % 1000;
    // The bounds are shares of a thousand: 40% deliver to a whole partition, 15% to one node and
    // 3% a late quorum report. From 580 on a stopped node can only resume, and rolls of 700 or
    // more leave it as it is. From 960 on a disconnected node connects, while a connected one
    // stops, disconnects or restarts: 970 stops it, 980 disconnects it, 995 restarts it.
    if (roll < 400)
        DeliverStep(node);
    else if (roll < 550)
        DeliverNext(node);
    else if (roll < 580)
        DeliverLateQuorum(node);
    else if (daemon.stopped) {
        /* A daemon held up does nothing, but it comes back in time. */
        if (roll < 700)
            Resume(node);
    } else if (roll < 780)
        RandomJoin(random, node);
    else if (roll < 840)
        RandomExit(random, node);
    else if (roll < 860)
        RandomGone(random, node);
    else if (roll < 900)
        FireTimer(node);
    else if (roll < 930)
        RandomPartition(random);
    else if (roll < 955)
        Heal();
    else if (roll < 960)
        NewRing(node);
    else if (!daemon.connected)
        Connect(node);
    else if (roll < 975)
        Stop(node);
    else if (roll < 990)
        Disconnect(node);
    else
        RestartUnnoticed(node);
}

bool SyncCluster::HealEverything()
{
    Note("everything heals");
    // Back to the default order and no losses, so that the recovery itself adds no new
    // disturbance.
    order = {};
    loseInFlight = false;
    for (ULONG node = 0; node < size(); node++)
        if (stopped(node))
            Resume(node);
    // The ring is made whole before the missing daemons connect, so they join the full partition
    // directly. Both steps do nothing where there is nothing to repair.
    Heal();
    for (ULONG node = 0; node < size(); node++)
        Connect(node);
    return Settle();
}

std::vector<std::string> SyncCluster::CheckAgreement(const std::set<ULONG> &nodes) const
{
    // Starts from the faults collected during the run, so those are reported even when the tables
    // agree in the end. An empty set of nodes stands for all of them.
    std::vector<std::string> faults = faults_;
    std::set<ULONG> checked = nodes;
    if (checked.empty())
        for (ULONG node = 0; node < size(); node++)
            checked.insert(node);
    std::map<ULONG, GroupMaps> maps;
    for (ULONG node : checked) {
        const Daemon &daemon = *daemons_.at(node);
        // A node that is not steady is a fault in itself, yet its table is still compared, which
        // shows how far it got.
        if (!daemon.connected || daemon.stopped || daemon.sync.state() != GroupSync::State::Steady)
            faults.push_back(Format("n%u is %s%s, timer %s, %zu events not applied", node,
                                    StateName(daemon.sync.state()),
                                    daemon.stopped ? " and stopped" : "",
                                    daemon.port.armed ? "armed" : "not armed", daemon.inbox.size()));
        // Incompatible peers are expected only when some node was given a limit of its own; with
        // equal limits they are a fault.
        if (options_.maxMembersOf.empty() && !daemon.sync.incompatible().empty())
            faults.push_back(Format("n%u takes n%u as incompatible: %s", node,
                                    daemon.sync.incompatible().begin()->first,
                                    daemon.sync.incompatible().begin()->second.c_str()));
        maps[node] = MapsOf(node);
    }
    auto list = [](const std::vector<MemberView> &members) {
        std::string text;
        for (const MemberView &member : members)
            text += " " + Describe(member);
        return text.empty() ? std::string(" none") : text;
    };
    // The union of the names over all checked nodes, so that a group missing from one table is
    // noticed as well.
    std::set<std::string> groups;
    for (const auto &[node, groupMaps] : maps)
        for (const auto &[name, members] : groupMaps)
            groups.insert(name);
    ULONG reference = *checked.begin();
    for (const std::string &group : groups) {
        // A group that a node does not know counts as one without members, so it equals an empty
        // group elsewhere.
        auto membersOf = [&](ULONG node) {
            auto found = maps[node].find(group);
            return found == maps[node].end() ? std::vector<MemberView>{} : found->second;
        };
        // emplace keeps the first holder, so if n0 and n2 both have #1 as their own, the fault
        // raised at n2 names n0 as the other one.
        std::map<ULONG, ULONG> holderOf; /* number -> the node holding it as its own */
        for (ULONG node : checked) {
            if (membersOf(node) != membersOf(reference))
                faults.push_back(Format("group %s: n%u holds", group.c_str(), reference) +
                                 list(membersOf(reference)) + Format("; n%u holds", node) +
                                 list(membersOf(node)));
            for (const MemberView &own : membersOf(node)) {
                if (own.node != node)
                    continue;
                auto [holder, fresh] = holderOf.emplace(own.number, node);
                if (!fresh)
                    faults.push_back(Format("group %s: #%u held by n%u and n%u as their own",
                                            group.c_str(), own.number, holder->second, node));
                // A member must appear with the same number, node, client and data on each checked
                // node. The comparison with the reference shows that two tables differ; this one
                // tells whose member is missing and where.
                for (ULONG other : checked) {
                    std::vector<MemberView> there = membersOf(other);
                    if (std::find(there.begin(), there.end(), own) == there.end())
                        faults.push_back(Format("group %s: n%u's own member %s is not on n%u",
                                                group.c_str(), node, Describe(own).c_str(), other));
                }
            }
        }
    }
    // Requests made on nodes outside the checked set may stay open, for instance on a node cut off
    // on purpose.
    for (size_t index = 0; index < joins_.size(); index++)
        if (joins_[index].answers == 0 && checked.count(joins_[index].node) != 0)
            faults.push_back(Format("join %zu of n%u never answered", index, joins_[index].node));
    for (size_t index = 0; index < exits_.size(); index++)
        if (exits_[index].answers == 0 && checked.count(exits_[index].node) != 0)
            faults.push_back(Format("exit %zu of n%u never answered", index, exits_[index].node));
    return faults;
}

std::string SyncCluster::TraceText(size_t lastLines) const
{
    // Zero asks for the whole trace. With 10 lines and lastLines 3, first is 7: the text opens by
    // saying that 7 lines came before and shows the last three.
    size_t first = lastLines == 0 || trace_.size() <= lastLines ? 0 : trace_.size() - lastLines;
    std::string text;
    if (first > 0)
        text += Format("  ... %zu lines before\n", first);
    for (size_t line = first; line < trace_.size(); line++)
        text += "  " + trace_[line] + "\n";
    return text;
}

} // namespace cmd::test
