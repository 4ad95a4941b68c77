#include "log.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

namespace cmd {

namespace {

/*
 * Each line starts with the UTC time to the millisecond, so that it can be
 * lined up with corosync's log; under systemd the journal stamps lines
 * itself (it sets JOURNAL_STREAM for the services it starts).
 */
bool StampsLines()
{
    static const bool stamps = getenv("JOURNAL_STREAM") == nullptr;
    return stamps;
}

/* "2026-12-25T12:41:35.123Z ", or nothing. */
void FormatStamp(char *stamp, size_t size)
{
    stamp[0] = '\0';
    if (!StampsLines())
        return;
    struct timespec now;
    struct tm utc;
    clock_gettime(CLOCK_REALTIME, &now);
    gmtime_r(&now.tv_sec, &utc);
    size_t n = strftime(stamp, size, "%Y-%m-%dT%H:%M:%S", &utc);
    snprintf(stamp + n, size - n, ".%03ldZ ", now.tv_nsec / 1000000);
}

/*
 * Control bytes as "\xNN": group names and pipe paths come from clients,
 * and a newline among them would start a line of the client's making.
 */
void EscapeControls(const char *line, char *escaped, size_t size)
{
    size_t at = 0;
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(line);
         *c != '\0' && at + 5 < size; c++) {
        if (*c < 0x20 || *c == 0x7f)
            at += static_cast<size_t>(snprintf(escaped + at, size - at, "\\x%02x", *c));
        else
            escaped[at++] = static_cast<char>(*c);
    }
    escaped[at] = '\0';
}

} // namespace

void LogLine(const char *format, ...)
{
    /* Formatted whole first, so that a line is one write and never interleaves. */
    char line[1024];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    if (n < 0)
        return;
    char escaped[4 * sizeof(line)];
    EscapeControls(line, escaped, sizeof(escaped));
    char stamp[40];
    FormatStamp(stamp, sizeof(stamp));
    fprintf(stderr, "%scmdaemon: %s\n", stamp, escaped);
}

} // namespace cmd
