/*
 * Swaps descriptor 1 for a memory file and reads it back, records Trace callback lines, compares
 * error records and inspects /proc/self/fd. Each Trace callback formats its text and appends it to
 * one process-wide list behind a mutex, which tests copy out or clear. That list outlives a test,
 * so one that checks it has to clear it first. The descriptor helpers take a fresh listing on each
 * call.
 */
#include "test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <stdexcept>

#include "vezor.h"

namespace cmtest {

/* ---------------------------------------------------------------- stdout */

StdoutCapture::StdoutCapture()
{
    // Text already buffered must leave through the old descriptor 1, or it would end up in the
    // capture.
    fflush(stdout);
    file_ = memfd_create("cmtest-stdout", MFD_CLOEXEC);
    saved_ = dup(STDOUT_FILENO);
    if (file_ < 0 || saved_ < 0 || dup2(file_, STDOUT_FILENO) < 0)
        throw std::runtime_error(std::string("stdout capture: ") + strerror(errno));
}

StdoutCapture::~StdoutCapture() { Finish(); }

std::string StdoutCapture::Finish()
{
    // saved_ is -1 once the capture has ended, so the destructor's call after an explicit Finish()
    // touches no descriptor.
    if (saved_ < 0)
        return {};
    // Flushed while descriptor 1 is still the memory file; after the dup2 this text would go to
    // the real output and be missing from the result.
    fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    saved_ = -1;
    std::string text;
    char buffer[4096];
    ssize_t n;
    off_t offset = 0;
    // Writes through descriptor 1 moved the offset it shares with file_ to the end, so a plain
    // read would find nothing; pread brings its own offset.
    while ((n = pread(file_, buffer, sizeof(buffer), offset)) > 0) {
        text.append(buffer, static_cast<size_t>(n));
        offset += n;
    }
    close(file_);
    file_ = -1;
    return text;
}

std::string CaptureStdout(const std::function<void()> &fn)
{
    StdoutCapture capture;
    // If fn throws, the capture's destructor still puts standard output back.
    fn();
    return capture.Finish();
}

/* ---------------------------------------------------------------- trace */

namespace {

std::mutex traceMutex;
std::vector<TraceLine> traceLines;

ULONG RecordTrace(int table, CMCALLBACKCTX context, const char *format, va_list args)
{
    // Measuring uses up a va_list, so it works on a copy and args stays fresh for the second pass.
    va_list measure;
    va_copy(measure, args);
    int length = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    // "n=%d" with 7 measures 3, and the second call may write 4 bytes, the last being the string's
    // own terminator. A negative length, a formatting error, records an empty text.
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0)
        vsnprintf(text.data(), text.size() + 1, format, args);
    std::lock_guard<std::mutex> lock(traceMutex);
    traceLines.push_back({table, context, text, format});
    return static_cast<ULONG>(text.size());
}

// The callback's signature has no place for a table number, so each table gets its own
// instantiation with the number compiled in.
template <int Table>
__attribute__((format(printf, 2, 3))) ULONG Trace(CMCALLBACKCTX context, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    ULONG n = RecordTrace(Table, context, format, args);
    va_end(args);
    return n;
}

using TraceFunction = ULONG (*)(CMCALLBACKCTX, const char *, ...);
// Raising kTraceTables without adding an entry here would leave a null callback.
constexpr TraceFunction kTraceFunctions[kTraceTables] = {Trace<0>, Trace<1>, Trace<2>, Trace<3>};

} // namespace

CMCALLBACKS TraceCallbacks(int table)
{
    if (table < 0 || table >= kTraceTables)
        throw std::out_of_range("TraceCallbacks: no such table");
    CMCALLBACKS callBacks = {};
    callBacks.Trace = kTraceFunctions[table];
    return callBacks;
}

std::vector<TraceLine> TraceLines()
{
    std::lock_guard<std::mutex> lock(traceMutex);
    return traceLines;
}

void ClearTraceLines()
{
    std::lock_guard<std::mutex> lock(traceMutex);
    traceLines.clear();
}

/* ---------------------------------------------------------------- error record */

VANTIKERR PatternedErrorRecord(unsigned char fill)
{
    VANTIKERR record;
    memset(&record, fill, sizeof(record));
    return record;
}

namespace {

// N comes from the array, so the search for a terminator stays inside the field. A field without
// one fails even when its characters match.
template <size_t N>
bool TextIs(const UCHAR (&field)[N], const std::string &expected, std::string *got)
{
    const char *text = reinterpret_cast<const char *>(field);
    size_t length = strnlen(text, N);
    if (length == N) {
        *got = std::string(text, N) + " (no terminator in the field)";
        return false;
    }
    *got = std::string(text, length);
    return *got == expected;
}

} // namespace

testing::AssertionResult ErrorIs(const VANTIKERR &record, DWORD category, DWORD osError,
                                 const std::string &operation, const std::string &location,
                                 const std::string &message)
{
    // Starts as a failure so that each mismatch can be appended and one run reports them all.
    testing::AssertionResult result = testing::AssertionFailure();
    bool ok = true;
    if (record.ErrorCategory != category) {
        result << "ErrorCategory " << record.ErrorCategory << ", expected " << category << "; ";
        ok = false;
    }
    if (record.OSErrorCode != osError) {
        result << "OSErrorCode " << record.OSErrorCode << ", expected " << osError << "; ";
        ok = false;
    }
    std::string got;
    if (!TextIs(record.Operation, operation, &got)) {
        result << "Operation \"" << got << "\", expected \"" << operation << "\"; ";
        ok = false;
    }
    if (!TextIs(record.Location, location, &got)) {
        result << "Location \"" << got << "\", expected \"" << location << "\"; ";
        ok = false;
    }
    if (!TextIs(record.OtherInfo, message, &got)) {
        result << "OtherInfo \"" << got << "\", expected \"" << message << "\"; ";
        ok = false;
    }
    return ok ? testing::AssertionSuccess() : result;
}

testing::AssertionResult RecordUnchanged(const VANTIKERR &before, const VANTIKERR &after)
{
    const auto *a = reinterpret_cast<const unsigned char *>(&before);
    const auto *b = reinterpret_cast<const unsigned char *>(&after);
    for (size_t i = 0; i < sizeof(VANTIKERR); ++i) {
        if (a[i] != b[i]) {
            return testing::AssertionFailure()
                   << "error record changed at byte " << i << ": " << static_cast<int>(a[i])
                   << " became " << static_cast<int>(b[i]);
        }
    }
    return testing::AssertionSuccess();
}

std::string PointerHex(const void *pointer)
{
    // Two hex digits per byte and the terminator: 17 characters for an 8-byte pointer.
    char text[2 * sizeof(void *) + 1];
    snprintf(text, sizeof(text), "%jx", static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(pointer)));
    return text;
}

/* ---------------------------------------------------------------- descriptors */

std::vector<int> OpenDescriptors()
{
    std::vector<int> fds;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return fds;
    // The listing includes the descriptor opendir itself uses, which is closed again before the
    // caller sees the result.
    int own = dirfd(dir);
    while (struct dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        int fd = atoi(entry->d_name);
        if (fd != own)
            fds.push_back(fd);
    }
    closedir(dir);
    return fds;
}

int OpenDescriptorCount() { return static_cast<int>(OpenDescriptors().size()); }

int DescriptorsOn(const std::string &path)
{
    int n = 0;
    for (int fd : OpenDescriptors()) {
        char target[512];
        // readlink adds no terminator, so the text is built from the returned length; a descriptor
        // closed since the listing gives -1 and is not counted.
        ssize_t length = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof(target));
        if (length > 0 && std::string(target, static_cast<size_t>(length)) == path)
            n++;
    }
    return n;
}

void EndContext(CMCONTEXT context)
{
    // A test may have deleted its context already; then nothing is left to do.
    if (CheckCtxIsValid(context) == nullptr)
        return;
    VANTIKERR error = {};
    EXPECT_EQ(1u, CMDeleteContext(&error, context, nullptr, 0)) << error.OtherInfo;
}

} // namespace cmtest
