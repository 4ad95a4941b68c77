/*
 * The groups and their memberships. A group exists while it has members; its
 * member map is derived from the memberships, never stored. After every change
 * of a group's membership each primary member gets one RECONFIG record with
 * the new map in its event pipe.
 */
#ifndef CMDAEMON_GROUPS_H
#define CMDAEMON_GROUPS_H

#include <stdint.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cmmsg.h"
#include "event_pipe.h"

namespace cmd {

using ClientId = uint64_t;

/* The number a client asks for when any free member number will do. */
inline constexpr ULONG kAnyMemberNumber = 0xFFFFFFFFu;

/*
 * A member held by another node's daemon is owned by that node's number
 * (plus one) above bit 40 and that daemon's own client id below, so owners
 * of all nodes share one table without meeting.
 */
inline constexpr int kOwnerNodeShift = 40;
inline ClientId RemoteOwner(ULONG node, ClientId client)
{
    return (static_cast<ClientId>(node) + 1) << kOwnerNodeShift | client;
}
inline bool IsRemoteOwner(ClientId owner) { return (owner >> kOwnerNodeShift) != 0; }
inline ULONG NodeOfRemoteOwner(ClientId owner)
{
    return static_cast<ULONG>((owner >> kOwnerNodeShift) - 1);
}
/* "client 5", or "client 5 of node 2" for a remote owner, for log lines. */
std::string OwnerName(ClientId owner);

/* One client cannot hold more memberships than this (each primary one holds a descriptor). */
inline constexpr size_t kMaxMembershipsPerClient = 256;

struct Membership {
    ULONG number = 0;
    ULONG token = 0;
    ClientId owner = 0;
    std::optional<EventPipe> pipe; /* set for a primary member, which gets events */
    bool remotePrimary = false;    /* a primary member of another node's daemon */
    std::vector<UCHAR> privateData;
    std::vector<UCHAR> publicData;
    /*
     * The client's process and user, for the operator's view: from the
     * kernel for a local client, from its daemon's word for a remote one;
     * none where that daemon did not say (an older one).
     */
    std::optional<uint32_t> pid;
    std::optional<uint32_t> uid;
    /* When this daemon learnt of the membership; the table sets it. */
    std::chrono::steady_clock::time_point learnt;
    bool primary() const { return pipe.has_value(); }
};

struct Group {
    ULONG id = 0;
    std::map<ULONG, Membership> members; /* by member number */
};

struct GroupSnapshot {
    ULONG id = 0; /* 0 for a group that does not exist */
    ULONG memberCount = 0;
    CMGROUPMAP memberMap = {};
};

struct Grant {
    LONG status = 0;
    ULONG number = 0;
    ULONG token = 0;
};

/* A membership found by its token, with the name of its group. */
struct OwnMembership {
    const std::string *groupName = nullptr;
    const Membership *membership = nullptr;
};

class GroupTable {
public:
    GroupTable(ULONG maxMembers, ULONG localNode, std::chrono::milliseconds eventDelay);

    /*
     * Told the name of every group whose members changed (joined, left,
     * rebuilt, aborted, emptied), after the change: the admin socket's
     * subscribers hear of it.
     */
    void SetChangeWatcher(std::function<void(const std::string &groupName)> watcher)
    {
        changed_ = std::move(watcher);
    }

    /*
     * The event loop's watcher of full pipes, which writes their held events
     * when they drain; without one (or before it is set) held events wait for
     * their pipe's next event. It must outlive the table's pipes.
     */
    void SetDrainWatcher(DrainWatcher *watcher) { drainWatcher_ = watcher; }

    /* How far ahead the validity of the events written from now on is set. */
    void SetEventDelay(std::chrono::milliseconds delay) { eventDelay_ = delay; }

    /*
     * Grants the asked number when it is below maxMembers and free in the
     * group, or the lowest free one for kAnyMemberNumber; -10 otherwise. The
     * membership's owner, pipe and data come in `member`.
     */
    Grant Admit(const std::string &groupName, ULONG askedNumber, Membership member);

    /* Ends one membership when number, token and owner all match. */
    LONG End(ClientId owner, ULONG number, ULONG token);

    /*
     * Ends every membership of a client that said goodbye or went away, as
     * EndAllWhere picking that owner, in the time of the client's own groups.
     */
    void EndAllOf(ClientId owner);

    /*
     * Writes ABORT to every primary member and forgets every group. The
     * memberships whose owner `kept` picks stay, their pipes open (a host
     * reads its pipe only while the daemon holds it), until they end by an
     * exit or with their client.
     */
    void AbortAll(const std::function<bool(ClientId owner)> &kept);
    /* Forgets what one client kept after an ABORT, in the time of its own memberships. */
    void ForgetAbortedOf(ClientId owner);

    /*
     * For a backend whose groups span the daemons of several nodes: a remote
     * member ends by its number, a departed node's members all at once, and a
     * group is made whole from what the daemons agreed. Each changes the
     * groups and the indexes in one step, as the calls above do.
     */

    /*
     * Ends every membership whose owner the predicate picks, those kept after
     * an ABORT too; each group changed is reconfigured. It asks about every
     * membership: for one client, EndAllOf.
     */
    void EndAllWhere(const std::function<bool(ClientId owner)> &picked);

    /*
     * Ends the member of that number in that group when `owner` holds it,
     * first writing `farewell` to it alone when that is set and it is primary;
     * such a member then stays, out of the group, until it ends (as AbortAll).
     */
    LONG EndMember(std::string_view groupName, ULONG number, ClientId owner,
                   std::optional<ULONG> farewell = std::nullopt);

    /*
     * Makes `members` (numbers and owners set) the whole group at once: one
     * RECONFIG when its members changed. A member that stays (same number,
     * same owner) keeps its token and pipe, and a remote one takes the data
     * given; a primary member that is not among them is told ABORT with the
     * new map and kept until it ends (as AbortAll); an emptied group goes.
     */
    void Rebuild(const std::string &groupName, std::vector<Membership> members);

    void ForEachMember(
        const std::function<void(const std::string &groupName, const Membership &member)> &visit)
        const;
    /* The members of one group, by number; none when it does not exist. */
    std::vector<const Membership *> MembersOf(std::string_view groupName) const;
    std::vector<std::string> GroupNames() const;

    /* The caller's own membership, named by number and token. */
    OwnMembership FindOwn(ClientId owner, ULONG number, ULONG token) const;

    const Membership *Find(std::string_view groupName, ULONG number) const;
    GroupSnapshot Snapshot(std::string_view groupName) const;

    /* Writes one event to every primary member; returns how many got it or hold it for a full pipe. */
    size_t Announce(std::string_view groupName, ULONG event);

    /* Closes every pipe and forgets every membership, without events: the daemon stops. */
    void Clear();

    size_t groupCount() const { return groups_.size(); }
    /* Events held for full pipes, of members in groups and out of them: a stop may wait for them. */
    size_t heldEventCount() const;
    /* Memberships in groups. */
    size_t membershipCount() const { return places_.size(); }
    /* The owner's memberships, in groups and kept after an ABORT. */
    size_t membershipCountOf(ClientId owner) const;
    /* Event pipes the table holds open (primary memberships, in groups and kept), all and one owner's. */
    size_t pipeCount() const { return pipeTokens_.size(); }
    size_t pipeCountOf(ClientId owner) const;
    /* Event records written to pipes, or held for full ones, since the start. */
    uint64_t eventsWritten() const { return eventsWritten_; }

private:
    using GroupMap = std::map<std::string, Group, std::less<>>;
    using MemberMap = std::map<ULONG, Membership>;
    /*
     * Where a membership in a group is: the group's entry, which a std::map
     * keeps in place while others come and go, and the member's number.
     */
    struct Place {
        GroupMap::iterator group;
        ULONG number;
    };

    /* The indexes: a membership enters a group, leaves it, and is gone (from a group or aborted_). */
    void Placed(GroupMap::iterator group, const Membership &member);
    void Unplaced(const Membership &member) { places_.erase(member.token); }
    void Disowned(const Membership &member);
    /* Forgets the memberships kept after an ABORT whose owner the predicate picks. */
    void ForgetAborted(const std::function<bool(ClientId owner)> &picked);

    static CMGROUPMAP MapOf(const Group &group);
    std::optional<ULONG> ChooseNumber(const Group &group, ULONG askedNumber) const;
    ULONG FreshToken();
    bool TokenInUse(ULONG token) const;
    CMVALIDTIME ValidFrom() const;
    size_t Broadcast(const std::string &groupName, Group &group, ULONG event);
    /* Ends the picked memberships of one group; returns the next group, as erasing may drop it. */
    GroupMap::iterator EndPickedIn(GroupMap::iterator group,
                                   const std::function<bool(ClientId owner)> &picked);
    /* Writes `event` to one primary member alone. */
    void Tell(const Group &group, Membership &member, ULONG event);
    /*
     * Takes one member out of its group: the others get a RECONFIG, an emptied
     * group goes. Its owner still holds it until Disowned, as one kept after an ABORT.
     */
    void Leave(GroupMap::iterator group, MemberMap::iterator member);
    GROUPEVENT RecordOf(const Group &group, ULONG event) const;
    /* Counts what a membership about to go frees, for ReturnFreedMemory. */
    void Released(const Membership &member);
    void ReturnFreedMemory();
    void Changed(const std::string &groupName) const
    {
        if (changed_)
            changed_(groupName);
    }

    ULONG maxMembers_;
    ULONG localNode_;
    std::chrono::milliseconds eventDelay_;
    GroupMap groups_;
    /* Memberships kept after an ABORT, out of every group, by token. */
    std::unordered_map<ULONG, Membership> aborted_;
    /* Every membership in a group by its token, which no other membership has, in a group or aborted_. */
    std::unordered_map<ULONG, Place> places_;
    /* The tokens of each owner's memberships, in groups and in aborted_. */
    std::unordered_map<ClientId, std::unordered_set<ULONG>> tokensOf_;
    /* The tokens of the memberships that hold an event pipe, so that counting descriptors walks nothing. */
    std::unordered_set<ULONG> pipeTokens_;
    ULONG nextGroupId_ = 1;
    std::mt19937 random_;
    DrainWatcher *drainWatcher_ = nullptr;
    size_t releasedBytes_ = 0; /* since memory was last handed back */
    uint64_t eventsWritten_ = 0;
    std::function<void(const std::string &)> changed_;
};

/* "0 1 5": the member numbers of a map, for log lines. */
std::string MemberList(const CMGROUPMAP &map);

} // namespace cmd

#endif
