/*
 * The daemon's log as its reader sees it: a reader that stops reading never
 * stops the daemon (lines are dropped and counted instead), lines carry the
 * journal's priority or a UTC stamp, bytes a client sends that are not UTF-8
 * are escaped, and the last line before the daemon ends is written.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <string>

#include "daemon_process.h"
#include "raw_protocol.h"

namespace {

using namespace cmtest;
using Clock = std::chrono::steady_clock;

/* Where DaemonProcess sends the daemon's stderr. */
constexpr const char *kErrPath = "/tmp/cmdaemon.err";

/*
 * The daemon's stderr as a pipe that this test reads only when it chooses
 * to: made where DaemonProcess opens the daemon's stderr, and opened for
 * reading first, so that the daemon's open of it does not wait for a reader.
 */
class StderrPipe {
public:
    StderrPipe()
    {
        EXPECT_EQ(mkfifo(kErrPath, 0600), 0);
        fd_ = open(kErrPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fd_, 0);
    }
    ~StderrPipe() { close(fd_); }
    StderrPipe(const StderrPipe &) = delete;
    StderrPipe &operator=(const StderrPipe &) = delete;

    /* Reads until `text` has come or `limit` has passed. */
    bool ReadUntil(const std::string &text, std::chrono::milliseconds limit)
    {
        auto deadline = Clock::now() + limit;
        while (read_.find(text) == std::string::npos && Clock::now() < deadline) {
            struct pollfd readable = {fd_, POLLIN, 0};
            char bytes[65536];
            ssize_t n = poll(&readable, 1, 100) == 1 ? read(fd_, bytes, sizeof(bytes)) : -1;
            if (n == 0)
                break;
            if (n > 0)
                read_.append(bytes, static_cast<size_t>(n));
        }
        return read_.find(text) != std::string::npos;
    }
    const std::string &received() const { return read_; }

private:
    int fd_ = -1;
    std::string read_;
};

/* Registers and deregisters a secondary member `times` times: two lines of log each. */
void JoinAndLeave(RawClient &client, int times)
{
    for (int i = 0; i < times; i++) {
        Granted member = JoinThrough(client, RegisterRequest("busy", 3));
        ASSERT_EQ(member.status, 0) << "join " << i;
        std::optional<Bytes> left =
            client.Exchange(ExitRequest(CMMSGTYPE_GROUPDEREGISTER, member.number, member.token));
        ASSERT_TRUE(left) << "exit " << i;
        ASSERT_EQ(HeaderOf(*left).status, 0) << "exit " << i;
    }
}

TEST(DaemonLog, AReaderThatStopsReadingNeverStopsRequests)
{
    StderrPipe err;
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.serving());
    RawClient client;
    auto start = Clock::now();
    /* A blocking log stops at the pipe's 64 KiB, a few hundred lines in; each exchange waits 5 s at most. */
    JoinAndLeave(client, 5000);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
    EXPECT_TRUE(err.ReadUntil("log lines dropped", std::chrono::seconds(10)))
        << "no count of the lines dropped once the reader read again; the end of what came:\n"
        << err.received().substr(err.received().size() - std::min<size_t>(err.received().size(), 2000));
    /* Once the reader reads, lines go through again. */
    JoinAndLeave(client, 1);
    EXPECT_TRUE(err.ReadUntil("left group \"busy\"", std::chrono::seconds(10)));
}

TEST(DaemonLog, EndsWithinItsFlushLimitWhenNobodyReads)
{
    StderrPipe err;
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.serving());
    RawClient client;
    JoinAndLeave(client, 2000);
    auto start = Clock::now();
    int status = daemon.Stop();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

/* Whether `line` starts with `shape`, where a '9' in the shape stands for any digit. */
bool StartsWithShape(const std::string &line, const std::string &shape)
{
    if (line.size() < shape.size())
        return false;
    for (size_t i = 0; i < shape.size(); i++)
        if (shape[i] == '9' ? !isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i])
            return false;
    return true;
}

void ExpectEveryLineStartsWith(const std::string &log, const std::string &shape)
{
    ASSERT_FALSE(log.empty());
    size_t lines = 0;
    for (size_t at = 0; at < log.size();) {
        size_t end = log.find('\n', at);
        std::string line = log.substr(at, end - at);
        EXPECT_TRUE(StartsWithShape(line, shape)) << line;
        lines++;
        at = end == std::string::npos ? log.size() : end + 1;
    }
    EXPECT_GE(lines, 2u);
}

struct JournalCase {
    const char *name;
    const char *journalStream; /* "match" for stderr's own device:inode, nullptr for unset */
    const char *shape;
};

void PrintTo(const JournalCase &c, std::ostream *out)
{
    *out << c.name;
}

class JournalStream : public testing::TestWithParam<JournalCase> {};

TEST_P(JournalStream, DecidesBetweenPriorityAndStamp)
{
    const JournalCase &c = GetParam();
    WriteFile(kErrPath, "");
    struct stat err;
    ASSERT_EQ(stat(kErrPath, &err), 0);
    std::string stream = c.journalStream == nullptr ? ""
                         : std::string(c.journalStream) == "match"
                             ? std::to_string(err.st_dev) + ":" + std::to_string(err.st_ino)
                             : c.journalStream;
    if (c.journalStream != nullptr)
        setenv("JOURNAL_STREAM", stream.c_str(), 1);
    else
        unsetenv("JOURNAL_STREAM");
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.serving());
    daemon.Stop();
    ExpectEveryLineStartsWith(daemon.Log(), c.shape);
}

INSTANTIATE_TEST_SUITE_P(
    DaemonLog, JournalStream,
    testing::Values(
        JournalCase{"StderrIsTheJournal", "match", "<6>cmdaemon: "},
        JournalCase{"JournalStreamOfAnotherFile", "1:1", "9999-99-99T99:99:99.999Z cmdaemon: "},
        JournalCase{"NoJournalStream", nullptr, "9999-99-99T99:99:99.999Z cmdaemon: "}),
    [](const testing::TestParamInfo<JournalCase> &info) { return std::string(info.param.name); });

TEST(DaemonLog, BytesOfAGroupNameThatAreNotUtf8AreEscaped)
{
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.serving());
    RawClient client;
    /* "é" and "€" are UTF-8; 0xff never is, 0xe2 0x82 is a sequence cut short, 0xc2 0x9b a C1 control. */
    Granted member = JoinThrough(client, RegisterRequest("caf\xc3\xa9 \xe2\x82\xac \xff \xe2\x82 \xc2\x9b[2J", 3));
    ASSERT_EQ(member.status, 0);
    daemon.Stop();
    std::string log = daemon.Log();
    EXPECT_NE(log.find("group \"caf\xc3\xa9 \xe2\x82\xac \\xff \\xe2\\x82 \\xc2\\x9b[2J\""), std::string::npos) << log;
    EXPECT_EQ(log.find('\xff'), std::string::npos);
    EXPECT_EQ(log.find("\xc2\x9b"), std::string::npos);
}

/* The last line of a log, without its newline. */
std::string LastLine(const std::string &log)
{
    size_t end = log.size() > 0 && log.back() == '\n' ? log.size() - 1 : log.size();
    size_t start = log.rfind('\n', end == 0 ? 0 : end - 1);
    return log.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
}

TEST(DaemonLog, TheLastLineBeforeAStopIsWritten)
{
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.serving());
    RawClient client;
    JoinAndLeave(client, 200);
    daemon.Stop();
    EXPECT_NE(LastLine(daemon.Log()).find("cmdaemon: stopped"), std::string::npos) << daemon.Log();
}

TEST(DaemonLog, AStartUpErrorIsWritten)
{
    ChildProcess daemon({CMDAEMON_PATH, "--config", "/tmp/no-such-config.toml"}, "/tmp/cmdaemon.out",
                        kErrPath);
    std::optional<int> status = daemon.Wait(std::chrono::seconds(10));
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
    EXPECT_NE(LastLine(daemon.Errors()).find("no-such-config.toml"), std::string::npos) << daemon.Errors();
}

} // namespace
