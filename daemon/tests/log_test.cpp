/*
 * The daemon's log in process: levels, the journal's priorities, what is
 * escaped, the limit on repeated lines, and the order in which lines go when
 * nobody reads. Standard error is a file under the journal's name for the
 * whole process (JOURNAL_STREAM is read once, at the first line), or a pipe
 * for the test that needs one, which then runs in a process of its own.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "log.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char *kLogPath = "/tmp/log_test.err";

/* Whether this process has logged: the first line fixes what stderr is taken for. */
bool logStarted = false;

/* Standard error on kLogPath, named as the journal's stream, before the first line. */
void RedirectStderrOnce()
{
    logStarted = true;
    static const bool done = [] {
        int fd = open(kLogPath, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
        struct stat file;
        fstat(fd, &file);
        dup2(fd, STDERR_FILENO);
        close(fd);
        std::string stream = std::to_string(file.st_dev) + ":" + std::to_string(file.st_ino);
        setenv("JOURNAL_STREAM", stream.c_str(), 1);
        return true;
    }();
    (void)done;
}

std::string ReadFrom(const char *path, size_t offset)
{
    std::string text;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    char bytes[65536];
    ssize_t n;
    lseek(fd, static_cast<off_t>(offset), SEEK_SET);
    while ((n = read(fd, bytes, sizeof(bytes))) > 0)
        text.append(bytes, static_cast<size_t>(n));
    close(fd);
    return text;
}

/* Each test sees the lines written from its start on, at info unless it sets another level. */
class LogTest : public testing::Test {
protected:
    LogTest()
    {
        RedirectStderrOnce();
        /* The first line decides journal or not, while stderr is still the file. */
        cmd::LogLine("%s begins", testing::UnitTest::GetInstance()->current_test_info()->name());
        cmd::FlushLog();
        struct stat file;
        stat(kLogPath, &file);
        start_ = static_cast<size_t>(file.st_size);
    }
    ~LogTest() override { cmd::SetLogLevel(cmd::LogLevel::Info); }

    std::string Written()
    {
        cmd::FlushLog();
        return ReadFrom(kLogPath, start_);
    }

private:
    size_t start_ = 0;
};

TEST_F(LogTest, ALevelLetsThroughItsOwnLinesAndMoreSevereOnesWithTheirPriorities)
{
    const cmd::LogLevel levels[] = {cmd::LogLevel::Error, cmd::LogLevel::Warning, cmd::LogLevel::Info,
                                    cmd::LogLevel::Debug};
    for (cmd::LogLevel set : levels) {
        cmd::SetLogLevel(set);
        cmd::LogError("error at %s", cmd::LogLevelName(set));
        cmd::LogWarning("warning at %s", cmd::LogLevelName(set));
        cmd::LogLine("info at %s", cmd::LogLevelName(set));
        cmd::LogDebug("debug at %s", cmd::LogLevelName(set));
    }
    std::string log = Written();
    for (cmd::LogLevel set : levels)
        for (cmd::LogLevel line : levels) {
            std::string expected = "<" + std::to_string(static_cast<int>(line)) + ">cmdaemon: " +
                                   cmd::LogLevelName(line) + " at " + cmd::LogLevelName(set) + "\n";
            EXPECT_EQ(log.find(expected) != std::string::npos, line <= set) << expected;
        }
}

TEST_F(LogTest, LevelNames)
{
    const std::pair<const char *, std::optional<cmd::LogLevel>> names[] = {
        {"error", cmd::LogLevel::Error}, {"warning", cmd::LogLevel::Warning}, {"info", cmd::LogLevel::Info},
        {"debug", cmd::LogLevel::Debug}, {"Debug", std::nullopt},          {"warn", std::nullopt},
        {"", std::nullopt},              {"info ", std::nullopt}};
    for (const auto &[name, level] : names)
        EXPECT_EQ(cmd::ParseLogLevel(name), level) << '"' << name << '"';
}

TEST_F(LogTest, ControlsBytesThatAreNotUtf8AndTheBackslashAreEscaped)
{
    const std::pair<std::string, std::string> cases[] = {
        {"plain text", "plain text"},
        {"a\nb\r", "a\\x0ab\\x0d"},
        {"\x1b[31m\x7f", "\\x1b[31m\\x7f"},
        {"a\\x0ab", "a\\x5cx0ab"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0"},
        {"\xc2\x85\xc2\x9b", "\\xc2\\x85\\xc2\\x9b"},                  /* C1 controls */
        {"\x80 \xff \xf5\x80", "\\x80 \\xff \\xf5\\x80"},              /* never UTF-8 */
        {"\xc0\xaf \xe0\x80\xaf", "\\xc0\\xaf \\xe0\\x80\\xaf"},       /* overlong */
        {"\xed\xa0\x80 \xf4\x90\x80\x80", "\\xed\\xa0\\x80 \\xf4\\x90\\x80\\x80"}, /* surrogate, past U+10FFFF */
        {"\xe2(\xa1 \xe2\x82", "\\xe2(\\xa1 \\xe2\\x82"},              /* cut short */
        {std::string(1500, '\x01'), [] {
             std::string all;
             for (int i = 0; i < 1022; i++) /* cut at 1023 bytes with the "[", then escaped */
                 all += "\\x01";
             return all;
         }()},
    };
    for (const auto &[text, escaped] : cases)
        cmd::LogLine("[%s]", text.c_str());
    std::string log = Written();
    for (const auto &[text, escaped] : cases) {
        std::string expected = "<6>cmdaemon: [" + escaped + (text.size() < 1000 ? "]" : "") + "\n";
        EXPECT_NE(log.find(expected), std::string::npos) << expected << "\nin\n" << log;
    }
}

TEST_F(LogTest, RepeatedLinesOfAKeyBecomeOneSummaryWhenTheirIntervalEnds)
{
    cmd::SetLogLimit(3, 300ms);
    for (int i = 0; i < 10; i++)
        cmd::RateLimitedLog(cmd::LogLevel::Warning, "refusals of A", "refused A %d", i);
    for (int i = 0; i < 2; i++)
        cmd::RateLimitedLog(cmd::LogLevel::Warning, "refusals of B", "refused B %d", i);
    std::string summary = "<4>cmdaemon: refusals of A (7 more like this in the last 0.3 s)\n";
    /* Nothing more is logged: the writer ends the interval by itself. */
    std::string log;
    for (auto deadline = Clock::now() + 5s; log.find(summary) == std::string::npos && Clock::now() < deadline;)
        log = (std::this_thread::sleep_for(50ms), Written());
    EXPECT_NE(log.find(summary), std::string::npos) << log;
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(log.find("refused A " + std::to_string(i) + "\n") != std::string::npos, i < 3) << i;
    EXPECT_NE(log.find("refused B 1\n"), std::string::npos);
    EXPECT_EQ(log.find("refusals of B"), std::string::npos) << "a summary of nothing held back";

    cmd::RateLimitedLog(cmd::LogLevel::Warning, "refusals of A", "refused A again");
    EXPECT_NE(Written().find("refused A again\n"), std::string::npos) << "a new interval lets lines through";
}

/* Reads `fd` until `done` holds of what came, or ten seconds have passed. */
template <class Done>
std::string ReadPipeUntil(int fd, Done done)
{
    std::string text;
    for (auto deadline = Clock::now() + 10s; !done(text) && Clock::now() < deadline;) {
        struct pollfd readable = {fd, POLLIN, 0};
        char bytes[65536];
        ssize_t n = poll(&readable, 1, 100) == 1 ? read(fd, bytes, sizeof(bytes)) : -1;
        if (n > 0)
            text.append(bytes, static_cast<size_t>(n));
    }
    return text;
}

/* The sum of N over the lines "N log lines dropped" in `log`. */
unsigned long DroppedCount(const std::string &log)
{
    unsigned long dropped = 0;
    for (size_t at = 0; (at = log.find(" log line", at)) != std::string::npos; at++) {
        size_t digits = log.rfind(">cmdaemon: ", at) + strlen(">cmdaemon: ");
        dropped += std::stoul(log.substr(digits, at - digits));
    }
    return dropped;
}

/* The lines "<6>cmdaemon: info ..." in `log`. */
unsigned long InfoLines(const std::string &log)
{
    unsigned long lines = 0;
    for (size_t at = 0; (at = log.find("<6>cmdaemon: info ", at)) != std::string::npos; at++)
        lines++;
    return lines;
}

/*
 * Standard error a pipe from the first line on, so that the log takes it for
 * one whose reader sets the pace; JOURNAL_STREAM names the pipe.
 */
class UnreadPipeTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (logStarted)
            GTEST_SKIP() << "stderr must be the pipe from the process's first line: run it alone";
        logStarted = true;
        ASSERT_EQ(pipe2(ends_, O_CLOEXEC), 0);
        struct stat pipe;
        fstat(ends_[1], &pipe);
        std::string stream = std::to_string(pipe.st_dev) + ":" + std::to_string(pipe.st_ino);
        setenv("JOURNAL_STREAM", stream.c_str(), 1);
        dup2(ends_[1], STDERR_FILENO);
        close(ends_[1]);
    }
    void TearDown() override { close(ends_[0]); }

    int readEnd() const { return ends_[0]; }

private:
    int ends_[2] = {-1, -1};
};

TEST_F(UnreadPipeTest, InfoLinesGoFirstErrorsLastAndEachIsCounted)
{
    constexpr unsigned long kInfoLines = 5000, kErrorLines = 100; /* 5000 of 100 bytes: past the pipe and the buffer */
    std::string padding(60, '.');
    auto start = Clock::now();
    for (unsigned long i = 0; i < kInfoLines; i++)
        cmd::LogLine("info %lu %s", i, padding.c_str());
    for (unsigned long i = 0; i < kErrorLines; i++)
        cmd::LogError("error %lu", i);
    EXPECT_LT(Clock::now() - start, 2s) << "logging waited for the reader";

    std::string log = ReadPipeUntil(readEnd(), [](const std::string &text) {
        return text.find("error " + std::to_string(kErrorLines - 1) + "\n") != std::string::npos &&
               InfoLines(text) + DroppedCount(text) == kInfoLines;
    });
    for (unsigned long i = 0; i < kErrorLines; i++)
        EXPECT_NE(log.find("<3>cmdaemon: error " + std::to_string(i) + "\n"), std::string::npos) << i;
    EXPECT_LT(InfoLines(log), kInfoLines);
    EXPECT_EQ(InfoLines(log) + DroppedCount(log), kInfoLines) << "every line written or counted";
}

} // namespace
