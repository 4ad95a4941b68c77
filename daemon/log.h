/*
 * The daemon's log: one line per significant event on standard error, where
 * a terminal, a test or the systemd journal picks it up.
 *
 * Lines: on a terminal or in a file each starts with its UTC time; under the
 * journal (JOURNAL_STREAM names stderr's device and inode, as systemd sets it
 * for the services it starts) the journal stamps lines itself and each starts
 * with its syslog priority instead ("<3>" error ... "<7>" debug). Every byte
 * that is a control character or not part of valid UTF-8 is written as
 * "\xNN": group names and pipe paths come from clients, and a line must stay
 * one line and readable whatever they hold.
 *
 * Writes never block the daemon's loop. Where stderr is a pipe, a socket
 * (the journal's) or a terminal, whose reader sets the pace, a line is
 * formatted at once, then appended under a short lock to a bounded buffer
 * (256 KiB) that a writer thread of this file drains with ordinary blocking
 * writes, at most one round a millisecond, so that a burst of lines costs
 * the loop one wake-up of the thread rather than one a line. The thread, not
 * the loop, waits for a stopped reader. O_NONBLOCK is never set on
 * descriptor 2: its open file description is shared with the terminal or the
 * service manager and others writing to it, who do not expect it. When the
 * buffer fills, lines are dropped by level (debug and info beyond 3/4 of it,
 * warnings beyond 7/8, errors only when it is full) and counted; once a
 * write goes through again, a warning "N log lines dropped" says how many.
 * A regular file or /dev/null never makes a writer wait: there the logging
 * thread writes the line itself, so it is in the file before the reply that
 * follows it is sent, as tests that read the log expect.
 *
 * At exit the buffer is written out for at most a second, so that the last
 * lines ("stopped", a start-up error) reach the reader: FlushLog runs from
 * atexit once the first line is logged, so returning from main or calling
 * exit() is enough; call it by hand only before leaving by other ways
 * (_exit, abort).
 */
#ifndef CMDAEMON_LOG_H
#define CMDAEMON_LOG_H

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <stdint.h>

namespace cmd {

/* In the order of syslog's priorities: a lower value is more severe. */
enum class LogLevel { Error = 3, Warning = 4, Info = 6, Debug = 7 };

/* The lines at `level` and more severe are written; info unless set. */
void SetLogLevel(LogLevel level);

/* "error", "warning", "info" or "debug"; nothing for any other name. */
std::optional<LogLevel> ParseLogLevel(std::string_view name);
const char *LogLevelName(LogLevel level);

namespace logstate {
inline std::atomic<LogLevel> level{LogLevel::Info};
}

/*
 * Whether a line at `level` would be written. Every Log function checks it
 * before formatting; a caller whose arguments cost something to build (a
 * std::string) checks it first itself.
 */
inline bool LogEnabled(LogLevel level)
{
    return level <= logstate::level.load(std::memory_order_relaxed);
}

void Log(LogLevel level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void LogError(const char *format, ...) __attribute__((format(printf, 1, 2)));
void LogWarning(const char *format, ...) __attribute__((format(printf, 1, 2)));
void LogDebug(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* At info, the level of every line before levels came. */
void LogLine(const char *format, ...) __attribute__((format(printf, 1, 2)));

/*
 * For lines a client can cause at will (its refused requests): per `key`,
 * the first lines of an interval are logged, the rest only counted, and when
 * the interval is over one line "KEY (N more like this in the last 10 s)"
 * stands for them. The key says what the lines are about, for instance
 * "refused requests of client 7 (pid 1234)". The writer thread ends
 * intervals that are over even when no further line comes.
 */
void RateLimitedLog(LogLevel level, std::string_view key, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

inline constexpr unsigned kLimitedLinesPerInterval = 5;
inline constexpr std::chrono::milliseconds kLimitInterval{10000};

/* Another limit, for tests that cannot wait ten seconds. */
void SetLogLimit(unsigned linesPerInterval, std::chrono::milliseconds interval);

/*
 * Client-given text made valid UTF-8, as the lines are: each byte that is
 * not part of valid UTF-8, and with `controls` each C0 or C1 control
 * character, is written as "\xNN". The admin socket's answers use it.
 */
std::string EscapedUtf8(std::string_view text, bool controls);

/* Lines dropped because the buffer was full, since the start. */
uint64_t LogLinesDropped();

/*
 * Writes out what is buffered, waiting at most `limit` for a reader that
 * does not read. Runs at exit by itself (see above).
 */
void FlushLog(std::chrono::milliseconds limit = std::chrono::milliseconds(1000));

} // namespace cmd

#endif
