/* votequorum's word, which comes outside the agreed order, and the joins it answers. */
#include "group_sync.h"

#include <algorithm>

#include "log.h"
#include "status.h"

namespace cmd {

/*
 * Quorum comes outside the agreed order, with the ring it holds for. A
 * change of it is told to every local primary member at once.
 */
void GroupSync::QuorumChanged(bool quorate, uint64_t ringSequence)
{
    if (quorate) {
        Remember(quorateRings_, ringSequence);
    }
    quorumReportRing_ = std::max(quorumReportRing_, ringSequence);
    AnswerAwaitedJoins(quorate, ringSequence);
    if (quorate == quorate_ || state_ == State::Offline)
        return;
    quorate_ = quorate;
    for (const std::string &groupName : groups_.GroupNames())
        groups_.Announce(groupName, quorate ? CMGROUPEVENT_RESUME : CMGROUPEVENT_SUSPEND);
}

/*
 * votequorum's word on a ring answers the joins admitted in it, and those
 * of earlier rings it said nothing of: they were never granted with quorum.
 */
void GroupSync::AnswerAwaitedJoins(bool quorate, uint64_t ringSequence)
{
    auto awaited = std::move(awaitingQuorum_);
    awaitingQuorum_.clear();
    for (AwaitedJoin &entry : awaited) {
        const Grant &grant = entry.grant;
        if (entry.ring > ringSequence) {
            awaitingQuorum_.push_back(std::move(entry));
        } else if (groups_.FindOwn(entry.owner, grant.number, grant.token).membership == nullptr) {
            /* A round gave its number to another node meanwhile: its host never knew it. */
            LogLine("join of group \"%s\" refused: its number went to another node while it was "
                    "under way", entry.join.groupName.c_str());
            groups_.End(entry.owner, grant.number, grant.token);
            entry.join.done({kStatusJoinRefused, 0, 0});
        } else if (quorate && entry.ring == ringSequence) {
            AnswerGranted(entry.join, grant);
        } else {
            WithdrawJoin(entry.join, entry.owner, grant);
        }
    }
}

/*
 * A join admitted alike by every daemon, but not with quorum here
 * (docs/CLUSTER.md, "Joins while rings change"): it leaves again by an exit
 * in the agreed order, and its host is refused as at a join asked now.
 */
void GroupSync::WithdrawJoin(PendingJoin &join, ClientId owner, const Grant &grant)
{
    LogLine("join of group \"%s\" refused: this node lost quorum while it was under way",
            join.groupName.c_str());
    uint64_t request = nextRequest_++;
    pendingExits_.emplace(request, PendingExit{owner, grant.number, grant.token, [](LONG) {}});
    Post(peer::Exit{request, join.groupName, owner, grant.number});
    join.done({kStatusJoinRefused, 0, 0});
}

namespace {

long long MicrosecondsBetween(std::chrono::steady_clock::time_point from,
                              std::chrono::steady_clock::time_point to)
{
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::microseconds>(to - from).count());
}

} // namespace

/*
 * The steps are logged after the answer, so that the line's own cost falls
 * after the reply. A join answered by votequorum's word shows the wait for
 * it as the gap between "applied" and "granted".
 */
void GroupSync::AnswerGranted(PendingJoin &join, const Grant &grant)
{
    auto granted = std::chrono::steady_clock::now();
    join.done(grant);
    if (join.askedAt == Instant{} || !LogEnabled(LogLevel::Debug))
        return;
    LogDebug("sync: join of group \"%s\" as member %u, microseconds after the request: sent %lld, "
             "delivered %lld, applied %lld, granted %lld; sent again %d times",
             join.groupName.c_str(), grant.number, MicrosecondsBetween(join.askedAt, join.sentAt),
             MicrosecondsBetween(join.askedAt, join.deliveredAt),
             MicrosecondsBetween(join.askedAt, join.appliedAt),
             MicrosecondsBetween(join.askedAt, granted), join.resent);
}

} // namespace cmd
