#include "service_manager.h"

#include <stdint.h>
#include <time.h>

#include <algorithm>

#ifdef CMDAEMON_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

/*
 * sd_notify's errors (a manager that went away, a full socket) are not the
 * daemon's to act on, so they are left unread. Its environment is kept
 * (unset_environment 0): every later message goes the same way.
 */

namespace cmd {

#ifdef CMDAEMON_HAVE_SYSTEMD

namespace {

/*
 * A message is one assignment a line: a newline in a name (the cluster's
 * comes from the file or from corosync) would start an assignment of its
 * own, MAINPID=... or READY=1, so every control character becomes a space.
 */
std::string OneLine(std::string text)
{
    for (char &c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    return text;
}

} // namespace

void NotifyReady(const std::string &status)
{
    sd_notifyf(0, "READY=1\nSTATUS=%s", OneLine(status).c_str());
}

/* With the monotonic time, which Type=notify-reload needs to tell this reload from an older one. */
void NotifyReloading()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    unsigned long long usec = static_cast<unsigned long long>(now.tv_sec) * 1000000ull +
                              static_cast<unsigned long long>(now.tv_nsec) / 1000ull;
    sd_notifyf(0, "RELOADING=1\nSTATUS=reloading the configuration\nMONOTONIC_USEC=%llu", usec);
}

void NotifyStopping()
{
    sd_notify(0, "STOPPING=1\nSTATUS=stopping");
}

void NotifyWatchdog()
{
    sd_notify(0, "WATCHDOG=1");
}

std::optional<std::chrono::microseconds> WatchdogPingInterval()
{
    uint64_t usec = 0;
    /* > 0 only when WATCHDOG_USEC is set and WATCHDOG_PID, where set, names this process. */
    if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0)
        return std::nullopt;
    return std::chrono::microseconds(std::max<uint64_t>(usec / 2, 1));
}

#else

void NotifyReady(const std::string &) {}
void NotifyReloading() {}
void NotifyStopping() {}
void NotifyWatchdog() {}
std::optional<std::chrono::microseconds> WatchdogPingInterval()
{
    return std::nullopt;
}

#endif

} // namespace cmd
