/*
 * Helpers shared by the suites: standard output capture, a recorder for the
 * host's Trace callback, error record checks, and a descriptor count.
 */
#ifndef CMTEST_TEST_UTIL_H
#define CMTEST_TEST_UTIL_H

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cmapi.h"

namespace cmtest {

/*
 * Standard output (descriptor 1) redirected into a memory file from
 * construction until Finish(), which returns what was printed. The library
 * flushes after each line. gtest prints its failures on standard output too,
 * so assertions go after Finish().
 */
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;
    std::string Finish();

private:
    int saved_ = -1;
    int file_ = -1;
};

/* What fn printed on standard output. */
std::string CaptureStdout(const std::function<void()> &fn);

/* One call of a recording Trace callback. */
struct TraceLine {
    int table;               /* which TraceCallbacks(table) received it */
    CMCALLBACKCTX context;   /* the callBackContext it was called with */
    std::string text;        /* the line, formatted with vsnprintf */
    std::string format;      /* the format it was called with */
};

/*
 * A callback table whose Trace records every line, process-wide, in order.
 * Tables 0 to 3 have distinct Trace functions, so a test can tell which
 * table a line reached; the other entries are null.
 */
inline constexpr int kTraceTables = 4;
CMCALLBACKS TraceCallbacks(int table = 0);
std::vector<TraceLine> TraceLines();
void ClearTraceLines();

/* An error record with every byte set to fill: shows what a call wrote. */
VANTIKERR PatternedErrorRecord(unsigned char fill = 0xA5);

/*
 * The record holds exactly this: category, OS error, operation, location
 * and message texts, each terminated inside its field.
 */
testing::AssertionResult ErrorIs(const VANTIKERR &record, DWORD category, DWORD osError,
                                 const std::string &operation, const std::string &location,
                                 const std::string &message);

/* The two records are equal byte for byte; names the first byte that differs. */
testing::AssertionResult RecordUnchanged(const VANTIKERR &before, const VANTIKERR &after);

/* A pointer as the library's messages print it: "%x", lower case, no prefix. */
std::string PointerHex(const void *pointer);

/* Descriptors open in this process now (/proc/self/fd). */
std::vector<int> OpenDescriptors();
int OpenDescriptorCount();

/* Descriptors of this process (library and fake daemon alike) open on the file at path. */
int DescriptorsOn(const std::string &path);

/*
 * A fixture's context at the end of its test, when still live: deleted, which
 * must succeed, with the daemon's connection standing or lost.
 */
void EndContext(CMCONTEXT context);

} // namespace cmtest

#endif /* CMTEST_TEST_UTIL_H */
