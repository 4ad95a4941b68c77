/*
 * cmdaemon: the reference cluster-manager daemon. It serves the clients of
 * rizuzodi.so on the node: node queries, process groups with member data,
 * and group events through each primary member's event pipe, for a cluster
 * that a backend provides: simulated from the model, or the node's corosync.
 */
#include <signal.h>
#include <sys/resource.h>

#include <CLI/CLI.hpp>

#include "backend_registry.h"
#include "cluster_model.h"
#include "cmproto.h"
#include "log.h"
#include "server.h"

namespace {

/* Every primary membership holds a pipe descriptor: take all the descriptors allowed. */
void RaiseDescriptorLimit()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

int main(int argc, char **argv)
{
    CLI::App app("cmdaemon: reference cluster-manager daemon for rizuzodi.so clients", "cmdaemon");
    std::string socketPath = cmproto::kSocketPath;
    std::string adminSocketPath;
    std::string configPath;
    app.add_option("--socket", socketPath, "client socket")->capture_default_str();
    app.add_option("--admin-socket", adminSocketPath,
                   "admin socket (default: the client socket's path with \".admin\")");
    app.add_option("--config", configPath,
                   "cluster model, a TOML file (default: one node, this host)");
    std::string backendName;
    app.add_option("--backend", backendName, "where the cluster comes from: " + cmd::BackendHelp())
        ->check(CLI::IsMember(cmd::BackendNames()));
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
    if (!backendName.empty())
        model.backend = cmd::FindBackend(backendName);
    cmd::BackendFactory backend;
    try {
        backend = model.backend->prepare(model);
    } catch (const cmd::BackendError &error) {
        cmd::LogLine("%s", error.what());
        return 1;
    }
    if (adminSocketPath.empty())
        adminSocketPath = cmd::DefaultAdminSocketPath(socketPath);

    /* A member that closed its pipe must not kill the daemon with SIGPIPE. */
    signal(SIGPIPE, SIG_IGN);
    RaiseDescriptorLimit();
    return cmd::Serve(model, {socketPath, adminSocketPath, std::move(backend)});
}
