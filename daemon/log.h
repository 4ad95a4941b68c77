/*
 * The daemon's log: one line per significant event on standard error, where
 * a terminal, a test or the systemd journal picks it up; each line starts
 * with its UTC time, except under the journal, which stamps lines itself,
 * and control bytes in it are written as "\xNN", so a line is always one.
 */
#ifndef CMDAEMON_LOG_H
#define CMDAEMON_LOG_H

namespace cmd {

void LogLine(const char *format, ...) __attribute__((format(printf, 1, 2)));

} // namespace cmd

#endif
