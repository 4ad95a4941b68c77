/*
 * Keeps the members of each group, grants their numbers and tokens, and sends a RECONFIG to the
 * primary members there after a join or an end. A membership lives in groups_ until it ends; one
 * that is aborted can move to aborted_, where its pipe stays open until the owner ends it or goes.
 * places_ finds a membership in a group by its token, tokensOf_ gives an owner's tokens in both
 * tables, and pipeTokens_ those with a pipe, so whatever adds, moves or removes a membership has
 * to keep these in step. Ended memberships add to releasedBytes_, which decides when the heap is
 * trimmed.
 */
#include "groups.h"

#include <inttypes.h>
#include <malloc.h>

#include <algorithm>

#include "log.h"
#include "status.h"

namespace cmd {

std::string OwnerName(ClientId owner)
{
    if (!IsRemoteOwner(owner))
        return "client " + std::to_string(owner);
    // The mask has just the bits below kOwnerNodeShift set, which leaves the client's number
    // without its node.
    ClientId client = owner & ((ClientId(1) << kOwnerNodeShift) - 1);
    return "client " + std::to_string(client) + " of node " +
           std::to_string(NodeOfRemoteOwner(owner));
}

namespace {

const char *KindOf(const Membership &member)
{
    // primary() goes with a pipe held here; remotePrimary is what another node said of its own
    // member.
    return member.primary() || member.remotePrimary ? "primary" : "secondary";
}

/* A membership's data takes what it holds and no more: a table may keep thousands. */
void KeepExact(Membership &member)
{
    member.privateData.shrink_to_fit();
    member.publicData.shrink_to_fit();
}

/*
 * Freed member data stays in the heap's free lists, resident, until
 * malloc_trim hands its pages back. A trim walks the heap, so it comes after
 * a burst of ends (16 MiB: a thousand memberships of the largest data) or
 * once the table is empty, not on every end.
 */
constexpr size_t kTrimAfterBytes = size_t{16} << 20;
// The lower bound for an empty table, so that one small membership coming and going does not cost
// a walk of the heap each time.
constexpr size_t kTrimWhenEmptyBytes = size_t{1} << 20;

} // namespace

GroupTable::GroupTable(ULONG maxMembers, ULONG localNode, std::chrono::milliseconds eventDelay)
    : maxMembers_(maxMembers), localNode_(localNode), eventDelay_(eventDelay),
      random_(std::random_device{}())
{
}

// Returns nothing when no number can be granted. An asked number is granted as it is or refused,
// never replaced by another. With members 0, 1 and 3 and maxMembers_ 8, any number gives 2, asking
// for 5 gives 5, and asking for 3 or 8 is refused.
std::optional<ULONG> GroupTable::ChooseNumber(const Group &group, ULONG askedNumber) const
{
    if (askedNumber != kAnyMemberNumber) {
        if (askedNumber >= maxMembers_ || group.members.count(askedNumber) != 0)
            return std::nullopt;
        return askedNumber;
    }
    /*
     * The lowest free number, from the members alone: every daemon applies a
     * join in the same order to the same members, and so grants it the same
     * number. Nothing a daemon knows alone (such as which node's members left
     * while it looked) may weigh in.
     */
    for (ULONG n = 0; n < maxMembers_; n++)
        if (group.members.count(n) == 0)
            return n;
    return std::nullopt;
}

// Enters a membership in the indexes. Its number, token, owner and pipe must be set by then, and
// the group must be in groups_, as the place keeps an iterator to it.
void GroupTable::Placed(GroupMap::iterator group, const Membership &member)
{
    places_.insert_or_assign(member.token, Place{group, member.number});
    tokensOf_[member.owner].insert(member.token);
    if (member.primary())
        pipeTokens_.insert(member.token);
}

// Takes the token from its owner's set and from pipeTokens_, but not from places_. A membership
// that moves to aborted_ is not disowned until it leaves there, so it still counts for its owner.
// An owner's set goes with its last token.
void GroupTable::Disowned(const Membership &member)
{
    pipeTokens_.erase(member.token);
    auto owner = tokensOf_.find(member.owner);
    if (owner == tokensOf_.end())
        return;
    owner->second.erase(member.token);
    if (owner->second.empty())
        tokensOf_.erase(owner);
}

bool GroupTable::TokenInUse(ULONG token) const
{
    // An aborted membership can still be ended by its token, so no new one may share it.
    return places_.contains(token) || aborted_.contains(token);
}

/* Random rather than counted, so that one client cannot guess another's token. */
ULONG GroupTable::FreshToken()
{
    ULONG token;
    do {
        // 0 is the token in a refused grant, so it is never given to a member.
        token = static_cast<ULONG>(random_());
    } while (token == 0 || TokenInUse(token));
    return token;
}

// Only counts the bytes and frees nothing. It reads the capacities of the data, so it has to run
// before that data is moved or replaced.
void GroupTable::Released(const Membership &member)
{
    releasedBytes_ +=
        sizeof(Membership) + member.privateData.capacity() + member.publicData.capacity();
}

void GroupTable::ReturnFreedMemory()
{
    bool empty = groups_.empty() && aborted_.empty();
    // With 3 MiB released, an empty table is trimmed at once, while one with members waits until
    // 16 MiB have gathered.
    if (releasedBytes_ < kTrimAfterBytes && !(empty && releasedBytes_ >= kTrimWhenEmptyBytes))
        return;
#ifdef __GLIBC__
    malloc_trim(0);
#endif
    releasedBytes_ = 0;
}

// Puts the member in its group, making the group if need be, and tells the group. A refusal leaves
// the table as it was.
Grant GroupTable::Admit(const std::string &groupName, ULONG askedNumber, Membership member)
{
    auto found = groups_.find(groupName);
    // An empty group to choose from when the name is new, so that a refused join neither makes a
    // group nor uses up a group id.
    Group fresh;
    const Group &group = found != groups_.end() ? found->second : fresh;
    std::optional<ULONG> number = ChooseNumber(group, askedNumber);
    if (!number)
        return {kStatusJoinRefused, 0, 0};
    if (found == groups_.end()) {
        fresh.id = nextGroupId_++;
        found = groups_.emplace(groupName, std::move(fresh)).first;
    }
    member.number = *number;
    member.token = FreshToken();
    member.learnt = std::chrono::steady_clock::now();
    KeepExact(member);
    // Filled in before the member is moved into the table below.
    Grant grant = {kStatusOk, member.number, member.token};
    LogLine("%s joined group \"%s\" as %s member %u", OwnerName(member.owner).c_str(),
            groupName.c_str(), KindOf(member), member.number);
    Placed(found, found->second.members.emplace(member.number, std::move(member)).first->second);
    // The new member is in the table by now, so a primary one gets this record too, with itself in
    // the map.
    Broadcast(found->first, found->second, CMGROUPEVENT_RECONFIG);
    Changed(groupName);
    return grant;
}

// Ends a membership at its owner's request, whether it is still in a group or already aborted.
// Owner, number and token must all match; any mismatch gives the same status, so the answer does
// not tell which of them was wrong.
LONG GroupTable::End(ClientId owner, ULONG number, ULONG token)
{
    if (auto place = places_.find(token); place != places_.end() && place->second.number == number) {
        auto group = place->second.group;
        auto member = group->second.members.find(number);
        if (member->second.owner != owner)
            return kStatusNoSuchMembership;
        // Comes before Leave, which erases the member.
        Disowned(member->second);
        Leave(group, member);
        ReturnFreedMemory();
        return kStatusOk;
    }
    auto aborted = aborted_.find(token);
    if (aborted == aborted_.end() || aborted->second.number != number ||
        aborted->second.owner != owner)
        return kStatusNoSuchMembership;
    // An aborted membership is out of its group already, so nobody gets a RECONFIG for it.
    Released(aborted->second);
    Disowned(aborted->second);
    aborted_.erase(aborted);
    ReturnFreedMemory();
    return kStatusOk;
}

// Writes ABORT to every primary member and empties every group. The memberships of owners that
// `kept` accepts move to aborted_, so that their pipes stay open and a later End still finds them;
// the others are dropped.
void GroupTable::AbortAll(const std::function<bool(ClientId owner)> &kept)
{
    // Copied, as Changed is called for each name only after groups_ is cleared.
    std::vector<std::string> names = GroupNames();
    for (auto &[name, group] : groups_) {
        Broadcast(name, group, CMGROUPEVENT_ABORT);
        for (auto &[number, member] : group.members) {
            Unplaced(member);
            if (kept(member.owner)) {
                // Read before the move, so that the key does not depend on a member already moved
                // from.
                ULONG token = member.token;
                aborted_.emplace(token, std::move(member));
            } else {
                Released(member);
                Disowned(member);
            }
        }
    }
    groups_.clear();
    ReturnFreedMemory();
    for (const std::string &name : names)
        Changed(name);
}

// Does for one owner what EndAllWhere does for many, but visits only the groups its tokens lead to
// instead of the whole table.
void GroupTable::EndAllOf(ClientId owner)
{
    auto tokens = tokensOf_.find(owner);
    if (tokens == tokensOf_.end())
        return;
    /* The owner's groups in the order EndAllWhere would come to them. */
    std::vector<GroupMap::iterator> groups;
    for (ULONG token : tokens->second)
        if (auto place = places_.find(token); place != places_.end())
            groups.push_back(place->second.group);
    auto byName = [](GroupMap::iterator a, GroupMap::iterator b) { return a->first < b->first; };
    std::sort(groups.begin(), groups.end(), byName);
    // An owner with two memberships in a group lists it twice: b, a, b is sorted to a, b, b and
    // cut to a, b. A second visit could use the iterator of a group that the first one erased.
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    auto picked = [owner](ClientId candidate) { return candidate == owner; };
    for (GroupMap::iterator group : groups)
        EndPickedIn(group, picked);
    // `tokens` may be invalid by now, as Disowned erases an owner's set with its last token; this
    // looks it up again.
    ForgetAbortedOf(owner);
}

void GroupTable::EndAllWhere(const std::function<bool(ClientId owner)> &picked)
{
    // EndPickedIn may erase the group it is given, so it returns the next one and the loop does
    // not step by itself.
    for (auto group = groups_.begin(); group != groups_.end();)
        group = EndPickedIn(group, picked);
    ForgetAborted(picked);
}

// Drops the aborted memberships of the picked owners. No group's map changes, so no event is
// written.
void GroupTable::ForgetAborted(const std::function<bool(ClientId owner)> &picked)
{
    std::erase_if(aborted_, [&](const auto &entry) {
        if (!picked(entry.second.owner))
            return false;
        Released(entry.second);
        Disowned(entry.second);
        return true;
    });
    ReturnFreedMemory();
}

void GroupTable::ForgetAbortedOf(ClientId owner)
{
    auto tokens = tokensOf_.find(owner);
    if (tokens == tokensOf_.end())
        return;
    // Collected first, as Disowned erases from the set walked here, and the set itself once it is
    // empty.
    std::vector<ULONG> aborted;
    for (ULONG token : tokens->second)
        if (aborted_.contains(token))
            aborted.push_back(token);
    for (ULONG token : aborted) {
        auto member = aborted_.find(token);
        Released(member->second);
        Disowned(member->second);
        aborted_.erase(member);
    }
    ReturnFreedMemory();
}

// Ends the picked members of one group and returns the group after it. All of them go before the
// one RECONFIG, so a client with three memberships here costs the others a single event, whose map
// lacks all three. A group left empty is erased without an event.
GroupTable::GroupMap::iterator
GroupTable::EndPickedIn(GroupMap::iterator group, const std::function<bool(ClientId owner)> &picked)
{
    size_t ended = std::erase_if(group->second.members, [&](const auto &entry) {
        if (!picked(entry.second.owner))
            return false;
        LogLine("%s dropped from group \"%s\" as member %u", OwnerName(entry.second.owner).c_str(),
                group->first.c_str(), entry.first);
        Released(entry.second);
        Unplaced(entry.second);
        Disowned(entry.second);
        return true;
    });
    if (ended == 0)
        return ++group;
    // Copied, as erasing the group takes its key along, and Changed needs the name afterwards.
    std::string name = group->first;
    GroupMap::iterator next;
    if (group->second.members.empty()) {
        next = groups_.erase(group);
    } else {
        Broadcast(group->first, group->second, CMGROUPEVENT_RECONFIG);
        next = std::next(group);
    }
    Changed(name);
    return next;
}

// Ends a member found by group and number. The owner is checked too, so that a number which has
// passed to someone else is not ended. With a farewell, a primary member gets that event and moves
// to aborted_, where its owner can still end it.
LONG GroupTable::EndMember(std::string_view groupName, ULONG number, ClientId owner,
                           std::optional<ULONG> farewell)
{
    auto group = groups_.find(groupName);
    if (group == groups_.end())
        return kStatusNoSuchMembership;
    auto member = group->second.members.find(number);
    if (member == group->second.members.end() || member->second.owner != owner)
        return kStatusNoSuchMembership;
    /* A member told why it is out keeps its pipe, so that its host reads the record. */
    if (farewell && member->second.primary()) {
        Tell(group->second, member->second, *farewell);
        ULONG token = member->second.token;
        aborted_.emplace(token, std::move(member->second)); /* Leave reads only the ints a move keeps */
    } else {
        Disowned(member->second);
    }
    Leave(group, member);
    ReturnFreedMemory();
    return kStatusOk;
}

// Makes the group's members those given, keeping each one whose number and owner are unchanged.
// With 0 of A, 1 of B and 2 of C before, and 0 of A, 1 of D and 3 of C given, 0 stays, 1 and 3 are
// new, and B's 1 and C's 2 go out: an owner under another number is a new member with a new token.
void GroupTable::Rebuild(const std::string &groupName, std::vector<Membership> members)
{
    auto found = groups_.find(groupName);
    if (found == groups_.end()) {
        if (members.empty())
            return;
        found = groups_.emplace(groupName, Group{nextGroupId_++, {}}).first;
    }
    Group &group = found->second;
    // Set aside so that each given member can claim its former entry; what is left at the end is
    // out of the group.
    std::map<ULONG, Membership> before = std::move(group.members);
    group.members.clear();
    std::vector<ULONG> fresh;
    for (Membership &member : members) {
        // The first entry for a number wins, so the order of `members` decides between duplicates.
        if (member.number >= maxMembers_ || group.members.count(member.number) != 0) {
            LogLine("%s ignored for group \"%s\": member number %u is %s",
                    OwnerName(member.owner).c_str(), groupName.c_str(), member.number,
                    member.number >= maxMembers_ ? "out of range" : "given twice");
            continue;
        }
        auto held = before.find(member.number);
        if (held != before.end() && held->second.owner == member.owner) {
            /* What another node says of its own member replaces what was known of it. */
            if (IsRemoteOwner(member.owner)) {
                Released(held->second);
                KeepExact(member);
                held->second.privateData = std::move(member.privateData);
                held->second.publicData = std::move(member.publicData);
                held->second.remotePrimary = member.remotePrimary;
                held->second.pid = member.pid;
                held->second.uid = member.uid;
            }
            // Group, number and token stay the same, so the indexes still hold and the member
            // needs no Placed.
            group.members.emplace(held->first, std::move(held->second));
            before.erase(held);
            continue;
        }
        fresh.push_back(member.number);
        member.learnt = std::chrono::steady_clock::now();
        KeepExact(member);
        group.members.emplace(member.number, std::move(member));
    }
    /*
     * Drawn once every member is back in the table, so that none of their
     * tokens comes again; those of the members going are still in the index.
     */
    for (ULONG number : fresh) {
        Membership &member = group.members.at(number);
        member.token = FreshToken();
        Placed(found, member);
    }
    for (auto &[number, member] : before) {
        LogLine("%s is out of group \"%s\" as member %u", OwnerName(member.owner).c_str(),
                groupName.c_str(), number);
        Unplaced(member);
        if (member.primary()) {
            Tell(group, member, CMGROUPEVENT_ABORT);
            ULONG token = member.token;
            aborted_.emplace(token, std::move(member));
        } else {
            Released(member);
            Disowned(member);
        }
    }
    // Only arrivals and departures count: new data for a remote member that stays causes no
    // RECONFIG. Taken before the clear below, which would hide the departures.
    bool changed = !fresh.empty() || !before.empty();
    before.clear();
    // Also reached when the group was new and every given member was ignored.
    if (group.members.empty()) {
        groups_.erase(found);
    } else if (changed) {
        LogLine("group \"%s\" rebuilt: members %s", groupName.c_str(),
                MemberList(MapOf(group)).c_str());
        Broadcast(found->first, group, CMGROUPEVENT_RECONFIG);
    }
    ReturnFreedMemory();
    if (changed)
        Changed(groupName);
}

// The last step of End and EndMember. The membership must be disowned or moved to aborted_
// beforehand, as its entry is erased here. The members left get a RECONFIG; a group without any is
// erased.
void GroupTable::Leave(GroupMap::iterator group, MemberMap::iterator member)
{
    LogLine("%s left group \"%s\" as member %u", OwnerName(member->second.owner).c_str(),
            group->first.c_str(), member->first);
    Released(member->second);
    Unplaced(member->second);
    group->second.members.erase(member);
    std::string name = group->first;
    if (group->second.members.empty())
        groups_.erase(group);
    else
        Broadcast(group->first, group->second, CMGROUPEVENT_RECONFIG);
    Changed(name);
}

// `visit` runs in the middle of the walk, so it must not add or end members.
void GroupTable::ForEachMember(
    const std::function<void(const std::string &groupName, const Membership &member)> &visit) const
{
    for (const auto &[name, group] : groups_)
        for (const auto &[number, member] : group.members)
            visit(name, member);
}

// The pointers lead into the table and hold only while those members stay in the group. An unknown
// group gives an empty list.
std::vector<const Membership *> GroupTable::MembersOf(std::string_view groupName) const
{
    std::vector<const Membership *> members;
    if (auto group = groups_.find(groupName); group != groups_.end())
        for (const auto &[number, member] : group->second.members)
            members.push_back(&member);
    return members;
}

std::vector<std::string> GroupTable::GroupNames() const
{
    std::vector<std::string> names;
    for (const auto &[name, group] : groups_)
        names.push_back(name);
    return names;
}

// Finds a membership in a group by its token, and returns an empty result unless number and owner
// match as well. aborted_ is not searched. The pointers returned lead into the table.
OwnMembership GroupTable::FindOwn(ClientId owner, ULONG number, ULONG token) const
{
    auto place = places_.find(token);
    if (place == places_.end() || place->second.number != number)
        return {};
    const auto &[name, group] = *place->second.group;
    const Membership &member = group.members.at(number);
    if (member.owner != owner)
        return {};
    return {&name, &member};
}

const Membership *GroupTable::Find(std::string_view groupName, ULONG number) const
{
    auto group = groups_.find(groupName);
    if (group == groups_.end())
        return nullptr;
    auto member = group->second.members.find(number);
    return member != group->second.members.end() ? &member->second : nullptr;
}

// An unknown group gives an empty snapshot, not an error.
GroupSnapshot GroupTable::Snapshot(std::string_view groupName) const
{
    auto group = groups_.find(groupName);
    if (group == groups_.end())
        return {};
    return {group->second.id, static_cast<ULONG>(group->second.members.size()),
            MapOf(group->second)};
}

// Forgets everything without writing an event or calling Changed. places_ goes before groups_,
// whose iterators it holds.
void GroupTable::Clear()
{
    places_.clear();
    tokensOf_.clear();
    pipeTokens_.clear();
    groups_.clear();
    aborted_.clear();
}

size_t GroupTable::heldEventCount() const
{
    size_t held = 0;
    auto count = [&held](const Membership &member) {
        held += member.primary() ? member.pipe->heldCount() : 0;
    };
    // The pipe of an aborted membership may still be holding its ABORT.
    for (const auto &[token, member] : aborted_)
        count(member);
    ForEachMember([&](const std::string &, const Membership &member) { count(member); });
    return held;
}

// Aborted memberships count until they are ended or forgotten, as their tokens stay in the owner's
// set.
size_t GroupTable::membershipCountOf(ClientId owner) const
{
    auto tokens = tokensOf_.find(owner);
    return tokens == tokensOf_.end() ? 0 : tokens->second.size();
}

// Counts the owner's tokens that have a pipe, those of aborted memberships included, whose pipes
// are still open.
size_t GroupTable::pipeCountOf(ClientId owner) const
{
    auto tokens = tokensOf_.find(owner);
    if (tokens == tokensOf_.end())
        return 0;
    return std::count_if(tokens->second.begin(), tokens->second.end(),
                         [this](ULONG token) { return pipeTokens_.contains(token); });
}

} // namespace cmd
