/*
 * The daemon's one event loop: the client socket, the admin socket, the
 * stop signals, SIGHUP's reload and the service manager's watchdog, all
 * served on one thread. One session record per client; requests of one
 * client are answered in order, one at a time.
 */
#ifndef CMDAEMON_SERVER_H
#define CMDAEMON_SERVER_H

#include <memory>
#include <string>

#include "cluster_backend.h"
#include "cluster_model.h"

namespace cmd {

struct ServerOptions {
    std::string socketPath;
    std::string adminSocketPath;
    BackendFactory backend; /* as the registry prepared it for the model */
    ConfigSource config;    /* read again on SIGHUP */
    /*
     * The model as the configuration gave it, before the backend filled in
     * what it learns of the cluster: what a configuration read again is
     * compared with.
     */
    ClusterModel configured;
};

/* The admin socket lies beside the client socket unless told otherwise. */
std::string DefaultAdminSocketPath(const std::string &socketPath);

/*
 * Serves until SIGINT or SIGTERM; SIGHUP reloads what can change while
 * clients stay connected. Returns 0 after a clean stop (every event pipe
 * closed, both socket files removed), 1 when the backend or the sockets
 * could not be set up or the loop failed; the reason is logged.
 */
int Serve(const ClusterModel &model, const ServerOptions &options);

} // namespace cmd

#endif
