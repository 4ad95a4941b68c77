/*
 * Decides from a peer's uid and gid and from counts the caller passes in whether it may connect,
 * which group names it may join, and whether another connection or membership would exceed a
 * limit. The constructor takes the policy over and sorts its name rules, and RuleRefusing relies
 * on that order. Access and limits are separate questions: root and the daemon's user pass every
 * access check, but the limits exempt uid 0 alone. The decision methods are const and keep no
 * counts, so the Usage given must be current at each call.
 */
#include "client_policy.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>

#include "cluster_model.h"

namespace cmd {

namespace {

template <class Id>
bool Listed(const std::vector<Id> &ids, Id id)
{
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

/* The peer's user name for getgrouplist; nothing for a uid without a passwd entry. */
std::optional<std::string> UserName(uid_t uid)
{
    // The size is a hint and may be -1 when the system has none, hence the fallback of 4096 bytes.
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 4096);
    struct passwd entry;
    struct passwd *found = nullptr;
    // ERANGE means the entry did not fit. The buffer doubles until it does or has reached 1 MiB,
    // where the look-up ends with no name.
    while (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (found == nullptr)
        return std::nullopt;
    // pw_name points into the local buffer, so the name is copied out before that goes.
    return std::string(found->pw_name);
}

/* The primary group from SO_PEERCRED, then the supplementary groups of the peer's user. */
bool InListedGroup(const PeerCredentials &peer, const std::vector<gid_t> &listed)
{
    if (listed.empty())
        return false;
    // Needs no look-up, so it comes before the user and group databases are asked.
    if (Listed(listed, peer.gid))
        return true;
    std::optional<std::string> name = UserName(peer.uid);
    if (!name)
        return false;
    std::vector<gid_t> groups(64);
    int count = static_cast<int>(groups.size());
    // When 64 slots are too few the call fails and leaves the number needed in count, which sizes
    // the one retry.
    if (getgrouplist(name->c_str(), peer.gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<size_t>(count));
        if (getgrouplist(name->c_str(), peer.gid, groups.data(), &count) < 0)
            return false;
    }
    groups.resize(static_cast<size_t>(count));
    return std::any_of(groups.begin(), groups.end(),
                       [&](gid_t gid) { return Listed(listed, gid); });
}

bool InList(const AccessList &list, const PeerCredentials &peer)
{
    return Listed(list.users, peer.uid) || InListedGroup(peer, list.groups);
}

} // namespace

// everyone_ is computed from policy_, since the parameter has been moved from by then; this needs
// policy_ declared before everyone_. An access list that is present but empty still turns the
// backend's default off.
ClientPolicy::ClientPolicy(ServicePolicy policy, bool everyLocalUserByDefault, uid_t daemonUid)
    : policy_(std::move(policy)), everyone_(!policy_.access && everyLocalUserByDefault),
      daemonUid_(daemonUid)
{
    /* Longest prefix first, so that the first rule a join's name matches is the one that decides. */
    std::stable_sort(policy_.groupNames.begin(), policy_.groupNames.end(),
                     [](const GroupNameRule &a, const GroupNameRule &b) {
                         return a.prefix.size() > b.prefix.size();
                     });
}

bool ClientPolicy::MayConnect(const PeerCredentials &peer) const
{
    if (everyone_ || Privileged(peer.uid))
        return true;
    return policy_.access && InList(*policy_.access, peer);
}

/*
 * On every join and registration: a scan of a few prefixes and of the
 * rule's ids. Only a user the rule lists by group alone costs a look-up of
 * its supplementary groups.
 */
const GroupNameRule *ClientPolicy::RuleRefusing(const PeerCredentials &peer,
                                                std::string_view groupName) const
{
    if (Privileged(peer.uid))
        return nullptr;
    // The first match ends the search even when a shorter prefix would admit the peer: with rules
    // for "db" and "db-test", "db-test1" is decided by "db-test" alone. The pointer returned
    // refers into policy_.
    for (const GroupNameRule &rule : policy_.groupNames)
        if (groupName.starts_with(rule.prefix))
            return InList(rule.members, peer) ? nullptr : &rule;
    return nullptr;
}

std::optional<std::string> ClientPolicy::RefuseConnection(uid_t uid, const Usage &usage) const
{
    const ClientLimits &limits = policy_.limits;
    // Binds root too, and keeps the subtraction below from wrapping around.
    if (usage.connections >= limits.maxConnections)
        return std::to_string(usage.connections) + " clients are connected, the most there may be";
    if (uid == 0)
        return std::nullopt;
    if (usage.userConnections >= limits.connectionsPerUser)
        return "uid " + std::to_string(uid) + " holds " + std::to_string(usage.userConnections) +
               " connections, its limit";
    // Counts the slots left after this connection. With 1000 slots and 16 reserved, 983
    // connections leave 16 and one more is taken; 984 would leave 15 and it is refused.
    if (limits.maxConnections - usage.connections - 1 < limits.rootReserve)
        return "the last " + std::to_string(limits.rootReserve) + " connection slots are root's";
    if (usage.freeDescriptors < limits.rootReserve + 1)
        return "only " + std::to_string(usage.freeDescriptors) +
               " descriptors are free and the last " + std::to_string(limits.rootReserve) +
               " are root's";
    return std::nullopt;
}

std::optional<std::string> ClientPolicy::RefuseMembership(uid_t uid, const Usage &usage,
                                                          bool primary) const
{
    const ClientLimits &limits = policy_.limits;
    if (uid == 0)
        return std::nullopt;
    if (usage.userMemberships >= limits.membershipsPerUser)
        return "uid " + std::to_string(uid) + " holds " + std::to_string(usage.userMemberships) +
               " memberships, its limit";
    // A registration has no event pipe and takes no descriptor, so the checks below do not concern
    // it.
    if (!primary)
        return std::nullopt;
    if (usage.userPipes >= limits.pipesPerUser)
        return "uid " + std::to_string(uid) + " holds " + std::to_string(usage.userPipes) +
               " event pipes, its limit";
    if (usage.freeDescriptors < limits.rootReserve + 1)
        return "only " + std::to_string(usage.freeDescriptors) +
               " descriptors are free and the last " + std::to_string(limits.rootReserve) +
               " are root's";
    return std::nullopt;
}

std::string ClientPolicy::AccessSummary() const
{
    if (everyone_)
        return "every local user";
    std::string text = "root";
    if (daemonUid_ != 0)
        text += ", uid " + std::to_string(daemonUid_);
    // A missing list and an empty one read the same here, as both admit nobody further.
    if (!policy_.access || (policy_.access->users.empty() && policy_.access->groups.empty()))
        return text + " only";
    return text + " and " + std::to_string(policy_.access->users.size()) + " listed user(s), " +
           std::to_string(policy_.access->groups.size()) + " listed group(s)";
}

} // namespace cmd
