#include "log.h"

#include <stdarg.h>
#include <stdio.h>

namespace cmd {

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
    fprintf(stderr, "cmdaemon: %s\n", line);
}

} // namespace cmd
