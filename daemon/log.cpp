#include "log.h"

#include <errno.h>
#include <inttypes.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace cmd {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBufferBytes = 256 * 1024;

/*
 * systemd documents JOURNAL_STREAM as "device:inode" of the stream it gave
 * the service; a daemon whose stderr was redirected since (by a wrapper, a
 * test) writes to whatever that is now, so it stamps lines as anywhere else.
 */
bool StderrIsTheJournal()
{
    const char *stream = getenv("JOURNAL_STREAM");
    struct stat err;
    if (stream == nullptr || fstat(STDERR_FILENO, &err) != 0)
        return false;
    unsigned long long device, inode;
    if (sscanf(stream, "%llu:%llu", &device, &inode) != 2)
        return false;
    return device == static_cast<unsigned long long>(err.st_dev) &&
           inode == static_cast<unsigned long long>(err.st_ino);
}

bool UnderJournal()
{
    static const bool journal = StderrIsTheJournal();
    return journal;
}

/*
 * The journal's priority, or the UTC time to the millisecond, so that a
 * line can be lined up with corosync's log: "2026-12-25T12:41:35.123Z ".
 */
void FormatLead(LogLevel level, char *lead, size_t size)
{
    if (UnderJournal()) {
        snprintf(lead, size, "<%d>", static_cast<int>(level));
        return;
    }
    struct timespec now;
    struct tm utc;
    clock_gettime(CLOCK_REALTIME, &now);
    gmtime_r(&now.tv_sec, &utc);
    size_t n = strftime(lead, size, "%Y-%m-%dT%H:%M:%S", &utc);
    snprintf(lead + n, size - n, ".%03ldZ ", now.tv_nsec / 1000000);
}

/* The length of the valid UTF-8 sequence at `c`, of at most `left` bytes; 0 when there is none. */
size_t Utf8SequenceLength(const unsigned char *c, size_t left)
{
    /* The bounds of the second byte exclude overlong forms, surrogates and code points past U+10FFFF. */
    size_t length;
    unsigned char low = 0x80, high = 0xbf;
    if (c[0] >= 0xc2 && c[0] <= 0xdf) {
        length = 2;
    } else if (c[0] >= 0xe0 && c[0] <= 0xef) {
        length = 3;
        low = c[0] == 0xe0 ? 0xa0 : low;
        high = c[0] == 0xed ? 0x9f : high;
    } else if (c[0] >= 0xf0 && c[0] <= 0xf4) {
        length = 4;
        low = c[0] == 0xf0 ? 0x90 : low;
        high = c[0] == 0xf4 ? 0x8f : high;
    } else {
        return 0;
    }
    if (left < length || c[1] < low || c[1] > high)
        return 0;
    for (size_t i = 2; i < length; i++)
        if ((c[i] & 0xc0) != 0x80)
            return 0;
    return length;
}

/*
 * C0 and C1 controls (a newline would start a line of the client's making,
 * an escape sequence would drive the reader's terminal), bytes that are not
 * UTF-8, and the backslash, so that "\x0a" in a name cannot pass for an
 * escaped newline.
 */
bool Escaped(const unsigned char *c, size_t sequence)
{
    if (sequence == 1)
        return *c < 0x20 || *c == 0x7f || *c == '\\';
    return sequence == 0 || (sequence == 2 && c[0] == 0xc2 && c[1] < 0xa0);
}

/* `text` as it may stand in a line; stops short rather than overrun `size`. */
size_t EscapeText(const char *text, size_t length, char *escaped, size_t size)
{
    const unsigned char *c = reinterpret_cast<const unsigned char *>(text);
    const unsigned char *end = c + length;
    size_t at = 0;
    while (c < end) {
        size_t sequence = *c < 0x80 ? 1 : Utf8SequenceLength(c, static_cast<size_t>(end - c));
        size_t bytes = sequence == 0 ? 1 : sequence;
        if (Escaped(c, sequence)) {
            if (at + 4 * bytes >= size)
                break;
            for (size_t i = 0; i < bytes; i++)
                at += static_cast<size_t>(snprintf(escaped + at, size - at, "\\x%02x", c[i]));
        } else {
            if (at + bytes >= size)
                break;
            for (size_t i = 0; i < bytes; i++)
                escaped[at++] = static_cast<char>(c[i]);
        }
        c += bytes;
    }
    escaped[at] = '\0';
    return at;
}

/* Lines on their way to stderr, and the writer thread that takes them there. */
struct Buffer {
    std::mutex mutex;
    std::condition_variable wake;    /* the writer: lines came, or a flush wants them out */
    std::condition_variable drained; /* FlushLog: everything written */
    std::string pending;
    size_t inFlight = 0; /* bytes the writer took and is writing */
    uint64_t dropped = 0;
    bool writerWaiting = false;
    bool direct = false; /* lines are written as they come, by the thread that logs them */
};

/* Never destroyed: the writer thread may still use it while the process exits. */
Buffer *buffer = nullptr;
/* Every line dropped since the start, for the admin socket's counters; Buffer::dropped is reset. */
std::atomic<uint64_t> droppedSinceStart{0};
std::once_flag started;

/* What a line at `level` may fill of the buffer, with itself. */
size_t RoomFor(LogLevel level)
{
    switch (level) {
    case LogLevel::Error: return kBufferBytes;
    case LogLevel::Warning: return kBufferBytes / 8 * 7;
    default: return kBufferBytes / 4 * 3;
    }
}

/*
 * EPIPE and the like lose the bytes: there is nobody to tell. Another process
 * sharing the descriptor's file description may have made it non-blocking;
 * this thread may wait, so it does.
 */
void WriteAll(const char *bytes, size_t length)
{
    while (length > 0) {
        ssize_t n = write(STDERR_FILENO, bytes, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            struct pollfd writable = {STDERR_FILENO, POLLOUT, 0};
            poll(&writable, 1, -1);
            continue;
        }
        if (n <= 0)
            return;
        bytes += n;
        length -= static_cast<size_t>(n);
    }
}

/* One whole line, lead and newline included, of `text` as it came from the caller. */
size_t FormatLine(LogLevel level, const char *text, size_t length, char *line, size_t size)
{
    char lead[40];
    FormatLead(level, lead, sizeof(lead));
    int n = snprintf(line, size, "%scmdaemon: ", lead);
    size_t at = static_cast<size_t>(n) + EscapeText(text, length, line + n, size - static_cast<size_t>(n) - 1);
    line[at++] = '\n';
    return at;
}

void AppendDropCount(Buffer &b)
{
    char text[64], line[160];
    int n = snprintf(text, sizeof(text), "%" PRIu64 " log line%s dropped", b.dropped, b.dropped == 1 ? "" : "s");
    /* Past the bound: it is short, and it is the one line that tells of the others. */
    b.pending.append(line, FormatLine(LogLevel::Warning, text, static_cast<size_t>(n), line, sizeof(line)));
    b.dropped = 0;
}

void SweepLimits(Clock::time_point now);
bool LimitsPending();

void WriteLines(Buffer &b)
{
    std::string writing;
    writing.reserve(kBufferBytes);
    std::unique_lock lock(b.mutex);
    for (;;) {
        while (b.pending.empty()) {
            b.drained.notify_all();
            b.writerWaiting = true;
            /* Summaries of limited lines are due even when nothing else is logged. */
            if (LimitsPending())
                b.wake.wait_for(lock, std::chrono::seconds(1));
            else
                b.wake.wait(lock);
            b.writerWaiting = false;
            lock.unlock();
            SweepLimits(Clock::now());
            lock.lock();
        }
        writing.swap(b.pending);
        b.inFlight = writing.size();
        lock.unlock();
        WriteAll(writing.data(), writing.size());
        writing.clear();
        lock.lock();
        b.inFlight = 0;
        if (b.dropped > 0)
            AppendDropCount(b);
        /*
         * Lines that come meanwhile wait for the next round rather than wake
         * this thread one by one: a wake-up costs the loop about what the
         * write it spares would have.
         */
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        lock.lock();
    }
}

/*
 * A regular file or /dev/null takes a write at once whoever reads it (a
 * file on a disk that hangs aside), so the logging thread writes it itself
 * and the line is there when the reply that follows it is. Pipes, sockets
 * and terminals are written by the writer thread: their reader sets the pace.
 */
bool WritesNeverWait()
{
    struct stat err;
    if (fstat(STDERR_FILENO, &err) != 0)
        return true; /* nothing to write to: a write fails at once */
    constexpr unsigned kMemoryDevices = 1; /* /dev/null, /dev/zero, /dev/full */
    return S_ISREG(err.st_mode) || (S_ISCHR(err.st_mode) && major(err.st_rdev) == kMemoryDevices);
}

/*
 * The writer thread also ends the intervals of limited lines, so it runs
 * even where lines are written directly. With every signal blocked, so that
 * the loop's signal handling never lands on it.
 */
void StartWriter()
{
    buffer = new Buffer;
    buffer->direct = WritesNeverWait();
    if (!buffer->direct)
        buffer->pending.reserve(kBufferBytes);
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    try {
        std::thread(WriteLines, std::ref(*buffer)).detach();
        atexit([] { FlushLog(); });
    } catch (const std::system_error &) {
        buffer->direct = true;
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

void Append(LogLevel level, const char *line, size_t length)
{
    Buffer &b = *buffer;
    std::unique_lock lock(b.mutex);
    if (b.direct)
        return WriteAll(line, length);
    if (b.pending.size() + b.inFlight + length > RoomFor(level)) {
        b.dropped++;
        droppedSinceStart.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    b.pending.append(line, length);
    bool wake = b.writerWaiting;
    lock.unlock();
    if (wake)
        b.wake.notify_one();
}

void EmitList(LogLevel level, const char *format, va_list args) __attribute__((format(printf, 2, 0)));
void EmitList(LogLevel level, const char *format, va_list args)
{
    /* %m in the format means the caller's errno, which starting the writer may change. */
    int callersErrno = errno;
    std::call_once(started, StartWriter);
    errno = callersErrno;
    char text[1024];
    int n = vsnprintf(text, sizeof(text), format, args);
    if (n < 0)
        return;
    char line[4 * sizeof(text) + 64];
    size_t length = FormatLine(level, text, std::min(static_cast<size_t>(n), sizeof(text) - 1), line, sizeof(line));
    Append(level, line, length);
}

void Emit(LogLevel level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void Emit(LogLevel level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    EmitList(level, format, args);
    va_end(args);
}

/* Lines of one key within one interval. */
struct Window {
    Clock::time_point start;
    LogLevel level;
    unsigned shown = 0;
    unsigned suppressed = 0;
};

struct Limits {
    std::mutex mutex;
    std::unordered_map<std::string, Window> windows;
    unsigned linesPerInterval = kLimitedLinesPerInterval;
    std::chrono::milliseconds interval = kLimitInterval;
    Clock::time_point nextSweep;
    std::atomic<bool> pending{false}; /* a window holds suppressed lines */
};

Limits &limits()
{
    static Limits *all = new Limits; /* never destroyed, like the buffer */
    return *all;
}

bool LimitsPending()
{
    return limits().pending.load();
}

struct Summary {
    LogLevel level;
    std::string key;
    unsigned suppressed;
};

void LogSummaries(const std::vector<Summary> &summaries, std::chrono::milliseconds interval)
{
    for (const Summary &s : summaries)
        Emit(s.level, "%s (%u more like this in the last %g s)", s.key.c_str(), s.suppressed,
             static_cast<double>(interval.count()) / 1000);
}

/* Ends the windows that are over; returns the summaries of those that held back lines. */
std::vector<Summary> EndWindows(Limits &l, Clock::time_point now)
{
    std::vector<Summary> summaries;
    l.nextSweep = now + std::min(l.interval, std::chrono::milliseconds(1000));
    bool pending = false;
    for (auto w = l.windows.begin(); w != l.windows.end();) {
        if (now < w->second.start + l.interval) {
            pending = pending || w->second.suppressed > 0;
            ++w;
            continue;
        }
        if (w->second.suppressed > 0)
            summaries.push_back({w->second.level, w->first, w->second.suppressed});
        w = l.windows.erase(w);
    }
    l.pending = pending;
    return summaries;
}

void SweepLimits(Clock::time_point now)
{
    Limits &l = limits();
    std::unique_lock lock(l.mutex);
    if (now < l.nextSweep)
        return;
    std::vector<Summary> summaries = EndWindows(l, now);
    auto interval = l.interval;
    lock.unlock();
    LogSummaries(summaries, interval);
}

/* Whether the line may be logged; counts it in its window when not. */
bool Admit(Limits &l, std::string_view key, LogLevel level, Clock::time_point now)
{
    auto [w, fresh] = l.windows.try_emplace(std::string(key), Window{now, level});
    if (fresh || w->second.shown < l.linesPerInterval) {
        w->second.shown++;
        return true;
    }
    w->second.suppressed++;
    if (!l.pending.exchange(true)) {
        /* The writer may be waiting without a timeout: the summary needs it awake. */
        std::call_once(started, StartWriter);
        /* Under its mutex, or the notification could fall between its check and its wait. */
        std::lock_guard writerLock(buffer->mutex);
        buffer->wake.notify_one();
    }
    return false;
}

} // namespace

void SetLogLevel(LogLevel level)
{
    logstate::level = level;
}

std::optional<LogLevel> ParseLogLevel(std::string_view name)
{
    for (LogLevel level : {LogLevel::Error, LogLevel::Warning, LogLevel::Info, LogLevel::Debug})
        if (name == LogLevelName(level))
            return level;
    return std::nullopt;
}

const char *LogLevelName(LogLevel level)
{
    switch (level) {
    case LogLevel::Error: return "error";
    case LogLevel::Warning: return "warning";
    case LogLevel::Info: return "info";
    case LogLevel::Debug: return "debug";
    }
    return "info";
}

#define CMD_LOG_AT(level)                                                                          \
    do {                                                                                           \
        if (!LogEnabled(level))                                                                    \
            return;                                                                                \
        va_list args;                                                                              \
        va_start(args, format);                                                                    \
        EmitList(level, format, args);                                                             \
        va_end(args);                                                                              \
    } while (0)

void Log(LogLevel level, const char *format, ...) { CMD_LOG_AT(level); }
void LogError(const char *format, ...) { CMD_LOG_AT(LogLevel::Error); }
void LogWarning(const char *format, ...) { CMD_LOG_AT(LogLevel::Warning); }
void LogLine(const char *format, ...) { CMD_LOG_AT(LogLevel::Info); }
void LogDebug(const char *format, ...) { CMD_LOG_AT(LogLevel::Debug); }

#undef CMD_LOG_AT

std::string EscapedUtf8(std::string_view text, bool controls)
{
    const unsigned char *c = reinterpret_cast<const unsigned char *>(text.data());
    const unsigned char *end = c + text.size();
    std::string escaped;
    escaped.reserve(text.size());
    while (c < end) {
        size_t sequence = *c < 0x80 ? 1 : Utf8SequenceLength(c, static_cast<size_t>(end - c));
        bool control = sequence == 1 ? *c < 0x20 || *c == 0x7f
                                     : sequence == 2 && c[0] == 0xc2 && c[1] < 0xa0;
        if (sequence == 0 || (controls && control)) {
            size_t bytes = sequence == 0 ? 1 : sequence;
            for (size_t i = 0; i < bytes; i++) {
                char hex[5];
                snprintf(hex, sizeof(hex), "\\x%02x", c[i]);
                escaped += hex;
            }
            c += bytes;
            continue;
        }
        escaped.append(reinterpret_cast<const char *>(c), sequence);
        c += sequence;
    }
    return escaped;
}

uint64_t LogLinesDropped()
{
    return droppedSinceStart.load(std::memory_order_relaxed);
}

void RateLimitedLog(LogLevel level, std::string_view key, const char *format, ...)
{
    if (!LogEnabled(level))
        return;
    Limits &l = limits();
    auto now = Clock::now();
    std::unique_lock lock(l.mutex);
    std::vector<Summary> summaries;
    if (now >= l.nextSweep)
        summaries = EndWindows(l, now);
    bool admitted = Admit(l, key, level, now);
    auto interval = l.interval;
    lock.unlock();
    LogSummaries(summaries, interval);
    if (!admitted)
        return;
    va_list args;
    va_start(args, format);
    EmitList(level, format, args);
    va_end(args);
}

void SetLogLimit(unsigned linesPerInterval, std::chrono::milliseconds interval)
{
    Limits &l = limits();
    std::lock_guard lock(l.mutex);
    l.linesPerInterval = linesPerInterval;
    l.interval = interval;
}

void FlushLog(std::chrono::milliseconds limit)
{
    if (buffer == nullptr)
        return;
    Buffer &b = *buffer;
    std::unique_lock lock(b.mutex);
    b.wake.notify_one();
    b.drained.wait_for(lock, limit, [&b] { return b.pending.empty() && b.inFlight == 0; });
}

} // namespace cmd
