/*
 * What the daemon tells the service manager that started it (systemd, with
 * Type=notify): when it serves, when it reloads and when it stops, and that
 * its loop still runs when a watchdog is asked for. Outside such a service
 * (no NOTIFY_SOCKET), or in a build without libsystemd, nothing is sent and
 * nothing fails: a daemon never stops for want of a listener.
 */
#ifndef CMDAEMON_SERVICE_MANAGER_H
#define CMDAEMON_SERVICE_MANAGER_H

#include <chrono>
#include <optional>
#include <string>

namespace cmd {

/* Both sockets serve and the backend has started; `status` is what systemctl status shows. */
void NotifyReady(const std::string &status);

/* A reload begins; NotifyReady says when it is over. */
void NotifyReloading();

/* A stop begins: no further READY follows. */
void NotifyStopping();

/* The loop is alive. */
void NotifyWatchdog();

/*
 * How often NotifyWatchdog must be called: half the interval the service
 * manager asked for (WATCHDOG_USEC), so that one late ping is no miss;
 * nothing when no watchdog was asked for this process.
 */
std::optional<std::chrono::microseconds> WatchdogPingInterval();

} // namespace cmd

#endif
