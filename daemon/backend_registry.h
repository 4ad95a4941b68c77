/*
 * The backends a daemon can serve its cluster with, by name: the one place
 * that knows them all. A new backend is one entry here and the file pair
 * that implements ClusterBackend (cluster_backend.h).
 */
#ifndef CMDAEMON_BACKEND_REGISTRY_H
#define CMDAEMON_BACKEND_REGISTRY_H

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cluster_backend.h"
#include "cluster_model.h"

namespace cmd {

struct BackendEntry {
    std::string_view name; /* as [cluster] backend and --backend give it */
    std::string_view help; /* a few words for --backend's help */
    /*
     * Without an [access] table: true, every local user may connect (a
     * development tool); false, only root and the daemon's own user (an
     * installed service, as corosync's IPC is without uidgid entries).
     */
    bool servesEveryLocalUser;
    /* The backend learns the nodes from the cluster: [[node]] tables are refused. */
    bool namesItsNodes;
    /*
     * Fills what the backend knows of the cluster into `model` and returns
     * how to make the backend; throws BackendError when it cannot serve.
     */
    BackendFactory (*prepare)(ClusterModel &model);
};

/* Every backend, the default first. */
std::span<const BackendEntry> Backends();

/* The backend of that name, or nullptr. */
const BackendEntry *FindBackend(std::string_view name);

/* The names for a choice: {"model", "corosync"}. */
std::vector<std::string> BackendNames();

/* The names as an error line lists them: "\"model\" or \"corosync\"". */
std::string BackendChoices();

/* --backend's help: each name with its few words. */
std::string BackendHelp();

} // namespace cmd

#endif
