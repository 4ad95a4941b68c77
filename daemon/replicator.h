/*
 * A cluster backend that orders the membership changes of every group across
 * the daemons of all nodes. With one, a join or an exit is carried out, and
 * answered, only once it comes back in the cluster's agreed order, so that
 * every daemon applies the same changes in the same order to its GroupTable.
 * Without one (the simulated cluster) the GroupTable is changed at once.
 */
#ifndef CMDAEMON_REPLICATOR_H
#define CMDAEMON_REPLICATOR_H

#include <functional>
#include <string>

#include "groups.h"

namespace cmd {

class GroupReplicator {
public:
    virtual ~GroupReplicator() = default;

    /* `done` gets the grant, or a refusal, once the join has been applied in order. */
    virtual void Join(const std::string &groupName, ULONG askedNumber, Membership member,
                      std::function<void(Grant)> done) = 0;

    /* `done` gets the status once the exit has been applied in order, or at once when refused. */
    virtual void Exit(ClientId owner, ULONG number, ULONG token,
                      std::function<void(LONG)> done) = 0;

    /* The client went away: its memberships end everywhere. */
    virtual void ClientGone(ClientId owner) = 0;
};

} // namespace cmd

#endif
