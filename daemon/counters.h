/*
 * What the daemon has done since it started, for the admin socket's STATS:
 * every counter only grows, so that a scraper can take rates from two reads.
 * Kept by the event loop's thread alone.
 */
#ifndef CMDAEMON_COUNTERS_H
#define CMDAEMON_COUNTERS_H

#include <stdint.h>

namespace cmd {

struct DaemonCounters {
    uint64_t connectionsAccepted = 0;
    /* Refused by the limits or by [access]. */
    uint64_t connectionsRefused = 0;
    uint64_t requests = 0;
    /* Answered with a negative status, joins and registrations among them. */
    uint64_t requestsRefused = 0;
    uint64_t joins = 0;
    /* Joins and registrations refused. */
    uint64_t joinsRefused = 0;
    uint64_t exits = 0;
    uint64_t registers = 0;
    uint64_t deregisters = 0;
};

} // namespace cmd

#endif
