/*
 * cmdaemon: the reference cluster-manager daemon. It simulates a cluster of
 * up to 32 nodes, of which it is the local one, and serves the clients of
 * rizuzodi.so on the node: node queries, process groups with member data,
 * and group events through each primary member's event pipe.
 */
#include <signal.h>
#include <sys/resource.h>

#include <CLI/CLI.hpp>

#include "cluster_model.h"
#include "log.h"
#include "server.h"
#ifdef CMDAEMON_HAVE_COROSYNC
#include "corosync/nodelist.h"
#endif

namespace {

constexpr const char *kDefaultSocket = "/tmp/.vantikcmsock";

/* Every primary membership holds a pipe descriptor: take all the descriptors allowed. */
void RaiseDescriptorLimit()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

/* With the corosync backend the nodes, their names and the local node come from corosync. */
bool TakeClusterFromCorosync(cmd::ClusterModel &model, cmd::CorosyncNodes &cluster)
{
#ifdef CMDAEMON_HAVE_COROSYNC
    try {
        cluster = cmd::ReadCorosyncNodes();
        cmd::ApplyCorosyncNodes(cluster, model);
        return true;
    } catch (const cmd::CorosyncError &error) {
        cmd::LogLine("%s", error.what());
        return false;
    }
#else
    (void)model;
    (void)cluster;
    cmd::LogLine("this cmdaemon is built without the corosync backend");
    return false;
#endif
}

} // namespace

int main(int argc, char **argv)
{
    CLI::App app("cmdaemon: reference cluster-manager daemon for rizuzodi.so clients", "cmdaemon");
    std::string socketPath = kDefaultSocket;
    std::string adminSocketPath;
    std::string configPath;
    app.add_option("--socket", socketPath, "client socket")->capture_default_str();
    app.add_option("--admin-socket", adminSocketPath,
                   "admin socket (default: the client socket's path with \".admin\")");
    app.add_option("--config", configPath,
                   "cluster model, a TOML file (default: one node, this host)");
    std::string backend;
    app.add_option("--backend", backend,
                   "where the cluster comes from: \"model\" (the config file, the default) or "
                   "\"corosync\" (the local corosync)")
        ->check(CLI::IsMember({"model", "corosync"}));
    std::string logLevel;
    app.add_option("--log-level", logLevel,
                   "the least severe lines written: \"debug\", \"info\" (the default), "
                   "\"warning\" or \"error\"; overrides [log] level")
        ->check(CLI::IsMember({"debug", "info", "warning", "error"}));
    CLI11_PARSE(app, argc, argv);
    if (!logLevel.empty())
        cmd::SetLogLevel(*cmd::ParseLogLevel(logLevel));

    cmd::ClusterModel model;
    try {
        model = configPath.empty() ? cmd::DefaultClusterModel() : cmd::LoadClusterModel(configPath);
    } catch (const cmd::ConfigError &error) {
        cmd::LogLine("%s", error.what());
        return 1;
    }
    if (logLevel.empty() && model.logLevel)
        cmd::SetLogLevel(*model.logLevel);
    if (!backend.empty())
        model.backend = backend == "corosync" ? cmd::Backend::Corosync : cmd::Backend::Model;
    cmd::CorosyncNodes cluster;
    if (model.backend == cmd::Backend::Corosync && !TakeClusterFromCorosync(model, cluster))
        return 1;
    if (adminSocketPath.empty())
        adminSocketPath = cmd::DefaultAdminSocketPath(socketPath);

    /* A member that closed its pipe must not kill the daemon with SIGPIPE. */
    signal(SIGPIPE, SIG_IGN);
    RaiseDescriptorLimit();
    return cmd::Serve(model, {socketPath, adminSocketPath, model.backend, cluster});
}
