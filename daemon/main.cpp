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

/* Documented in the man page, the README and the help's footer: keep them exactly. */
constexpr int kExitSuccess = 0; /* stopped by SIGTERM or SIGINT, or after --help or --version */
constexpr int kExitFailed = 1;  /* could not start, or failed while running */
constexpr int kExitUsage = 2;   /* the command line is wrong */

constexpr const char *kHelpFooter =
    "Signals: SIGTERM or SIGINT stops the daemon cleanly; SIGHUP reads the --config file\n"
    "again and applies the log level, and on the simulated cluster the nodes' states and\n"
    "event_delay_ms, without dropping clients; other changes are logged and wait for a restart.\n"
    "\n"
    "Exit status:\n"
    "  0  stopped by SIGTERM or SIGINT, or after --help or --version\n"
    "  1  could not start (configuration, backend, sockets) or failed while running\n"
    "  2  a usage error on the command line";

} // namespace

int main(int argc, char **argv)
{
    /* Until the loop takes it over: a terminal's hang-up while starting must not end the daemon. */
    signal(SIGHUP, SIG_IGN);

    CLI::App app("cmdaemon: reference cluster-manager daemon for rizuzodi.so clients", "cmdaemon");
    app.footer(kHelpFooter);
    app.set_version_flag("--version", std::string("cmdaemon ") + cmproto::ProductVersion(),
                         "print the version and exit");
    std::string socketPath = cmproto::kSocketPath;
    std::string adminSocketPath;
    cmd::ConfigSource source;
    app.add_option("--socket", socketPath, "client socket")->capture_default_str();
    app.add_option("--admin-socket", adminSocketPath,
                   "admin socket (default: the client socket's path with \".admin\")");
    app.add_option("--config", source.path,
                   "cluster model, a TOML file (default: one node, this host); read again on "
                   "SIGHUP");
    std::string backendName;
    app.add_option("--backend", backendName, "where the cluster comes from: " + cmd::BackendHelp())
        ->check(CLI::IsMember(cmd::BackendNames()));
    std::string logLevel;
    app.add_option("--log-level", logLevel,
                   "the least severe lines written: \"debug\", \"info\" (the default), "
                   "\"warning\" or \"error\"; overrides [log] level, also on SIGHUP")
        ->check(CLI::IsMember({"debug", "info", "warning", "error"}));
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        /* Help and version are "errors" of exit code 0; CLI11's own codes (105, 109...) are not ours. */
        return app.exit(error) == 0 ? kExitSuccess : kExitUsage;
    }
    if (!backendName.empty())
        source.backend = cmd::FindBackend(backendName);
    if (!logLevel.empty()) {
        source.logLevel = cmd::ParseLogLevel(logLevel);
        cmd::SetLogLevel(*source.logLevel);
    }

    cmd::ClusterModel configured;
    try {
        configured = source.Read();
    } catch (const cmd::ConfigError &error) {
        cmd::LogError("%s", error.what());
        return kExitFailed;
    }
    if (!source.logLevel && configured.logLevel)
        cmd::SetLogLevel(*configured.logLevel);
    cmd::ClusterModel model = configured;
    cmd::BackendFactory backend;
    try {
        backend = model.backend->prepare(model);
    } catch (const cmd::BackendError &error) {
        cmd::LogError("%s", error.what());
        return kExitFailed;
    }
    if (adminSocketPath.empty())
        adminSocketPath = cmd::DefaultAdminSocketPath(socketPath);

    /* A member that closed its pipe must not kill the daemon with SIGPIPE. */
    signal(SIGPIPE, SIG_IGN);
    RaiseDescriptorLimit();
    int status = cmd::Serve(model, {socketPath, adminSocketPath, std::move(backend), source,
                                    std::move(configured)});
    /* The loop's handler is gone, and the log is still being written out. */
    signal(SIGHUP, SIG_IGN);
    return status == 0 ? kExitSuccess : kExitFailed;
}
