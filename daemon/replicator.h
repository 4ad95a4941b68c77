/* The request handler's name for the cluster backend, until it speaks to the backend directly. */
#ifndef CMDAEMON_REPLICATOR_H
#define CMDAEMON_REPLICATOR_H

#include "cluster_backend.h"

namespace cmd {

using GroupReplicator = ClusterBackend;

} // namespace cmd

#endif
