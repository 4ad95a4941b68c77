/*
 * The daemon's budget of file descriptors: every client, event pipe and
 * admin connection takes one, and the limits keep root a share of them.
 */
#ifndef CMDAEMON_DESCRIPTORS_H
#define CMDAEMON_DESCRIPTORS_H

#include <stddef.h>

namespace cmd {

/* An errno that says the process or the system has no descriptor (or buffer) left. */
bool OutOfDescriptors(int error);

/* The descriptors this process holds now; counted once at start. */
size_t CountOpenDescriptors();

/* RLIMIT_NOFILE's soft limit, SIZE_MAX when there is none. */
size_t DescriptorLimit();

} // namespace cmd

#endif
