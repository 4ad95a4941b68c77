/*
 * A real cmdaemon for one test, on the standard socket of the test's private
 * /tmp, started from a cluster model given as TOML text.
 */
#ifndef CMDAEMON_TESTS_DAEMON_PROCESS_H
#define CMDAEMON_TESTS_DAEMON_PROCESS_H

#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "cmproto.h"

namespace cmtest {

using cmproto::kAdminSocketPath;
using cmproto::kSocketPath;

/* Three nodes, the middle one local and the last one down; groups of up to 8 members. */
inline constexpr const char *kThreeNodes = R"(
[cluster]
name = "testcluster"
local_node = 1
max_members = 8

[[node]]
name = "alpha"

[[node]]
name = "beta"

[[node]]
name = "gamma"
up = false
)";

class DaemonProcess {
public:
    /* Where the daemon's configuration is written; it is read from there again on SIGHUP. */
    static constexpr const char *kConfigPath = "/tmp/cmdaemon-test.toml";

    /*
     * Starts the daemon and waits until it serves; the test fails when it
     * does not. `launcher` comes before the daemon's path on the command line
     * (for instance prlimit and its arguments).
     */
    explicit DaemonProcess(const std::string &config = kThreeNodes,
                           const std::vector<std::string> &extraArgs = {},
                           const std::vector<std::string> &launcher = {});

    /* Stops the daemon if the test has not; removes socket files a killed daemon left. */
    ~DaemonProcess();

    bool serving() const { return serving_; }
    pid_t pid() const { return process_->pid(); }
    bool running() { return process_->running(); }
    std::string Log() const { return process_->Errors(); }

    /* Sends one admin line and returns the answer line without its newline. */
    std::string Admin(const std::string &line) const;

    /* The daemon's open descriptors, from /proc. */
    size_t OpenDescriptors() const;
    /*
     * Its descriptors at rest, a baseline to come back to: once it answers
     * (it may still be setting up when its socket files appear) and without
     * the admin connection that asked, which it closes a moment later.
     */
    size_t DescriptorsAtRest() const;

    void Signal(int signal) const { process_->Signal(signal); }

    /* SIGTERM and the wait; returns the wait status. */
    int Stop() { return process_->Stop(); }

private:
    std::unique_ptr<ChildProcess> process_;
    bool serving_ = false;
};

/* Connects to a local socket; -1 when nobody listens there. */
int ConnectTo(const std::string &path);

} // namespace cmtest

#endif
