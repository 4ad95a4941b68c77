/*
 * Where the cluster comes from: the one seam between the daemon's client
 * side (the server, the request handler, the group table) and a cluster.
 *
 * A backend orders the membership changes of every group: a join or an exit
 * is carried out on the GroupTable, and answered, once the backend has
 * applied it. The simulated cluster applies it at once; a real cluster
 * applies it when it comes back in the cluster's agreed order, so that every
 * daemon applies the same changes in the same order. Either way the answer
 * may come before the call returns.
 *
 * The backend owns which nodes are up: it alone writes the NodeStates.
 *
 * Backends are made by name through the registry (backend_registry.h).
 */
#ifndef CMDAEMON_CLUSTER_BACKEND_H
#define CMDAEMON_CLUSTER_BACKEND_H

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio.hpp>

#include "cluster_model.h"
#include "groups.h"
#include "node_states.h"

namespace cmd {

/* How a backend stands, for the admin socket's HEALTH; none where the backend has no such thing. */
struct BackendHealth {
    std::string backend;   /* "model", "corosync" */
    bool connected = true; /* to the cluster's engine: the simulated cluster always is */
    std::string state;     /* "simulated", or the agreement's "steady", "syncing", ... */
    std::optional<bool> quorate;
    std::optional<std::string> ringId;         /* "NODEID.SEQ" of the latest totem ring */
    std::optional<std::vector<ULONG>> members; /* the nodes of the current membership */
    std::optional<std::string> lastError;      /* the latest connection failure since the start */
    /* The text answer's words: "backend=model", "backend=corosync state=steady quorate=yes ...". */
    std::string summary;
};

class ClusterBackend {
public:
    virtual ~ClusterBackend() = default;

    /* Starts serving the cluster; returns why it cannot, or an empty text. */
    virtual std::string Start() = 0;
    /* Leaves the cluster without events: the daemon stops. */
    virtual void Stop() = 0;

    /*
     * A join, or a registration (a member without an event pipe): `done`
     * gets the grant, or a refusal, once the membership is applied.
     */
    virtual void Join(const std::string &groupName, ULONG askedNumber, Membership member,
                      std::function<void(Grant)> done) = 0;

    /* `done` gets the status once the exit is applied, or at once when it is refused. */
    virtual void Exit(ClientId owner, ULONG number, ULONG token,
                      std::function<void(LONG)> done) = 0;

    /* The client went away: its memberships end everywhere. */
    virtual void ClientGone(ClientId owner) = 0;

    /*
     * The operator marks a node up or down (the admin socket's NODE):
     * returns why it is not done, or an empty text. A real cluster's nodes
     * are its own, and it refuses.
     */
    virtual std::string SetNodeState(ULONG node, bool up) = 0;

    virtual BackendHealth Health() const = 0;

    /* Told when Health changes (connected, quorum, ring): the admin socket's subscribers hear of it. */
    void SetHealthWatcher(std::function<void()> watcher) { healthChanged_ = std::move(watcher); }

    /*
     * The configuration read again (SIGHUP): applies what of `edited` this
     * backend can change while it serves, logs a line for each change, and
     * copies each change it made into `running` (the model as the file gave
     * it before), so that what still differs afterwards is what waits for a
     * restart. Returns the number of changes made. Nothing may end a
     * membership or a connection. By default nothing is applied.
     */
    virtual size_t Reload(const ClusterModel & /* edited */, ClusterModel & /* running */)
    {
        return 0;
    }

protected:
    void HealthChanged() const
    {
        if (healthChanged_)
            healthChanged_();
    }

private:
    std::function<void()> healthChanged_;
};

/* What a backend is made with: the daemon's loop and the tables it drives. */
struct BackendContext {
    asio::io_context &io;
    const ClusterModel &model;
    NodeStates &nodes;
    GroupTable &groups;
};

using BackendFactory = std::function<std::unique_ptr<ClusterBackend>(const BackendContext &)>;

/* A backend cannot be prepared or started; what() is the line to log. */
class BackendError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace cmd

#endif
