/*
 * A program a test starts, with its standard output and error in files. It
 * is always stopped by its pid: by the test, or by the destructor, which
 * kills what is still running.
 */
#ifndef CMDAEMON_TESTS_CHILD_PROCESS_H
#define CMDAEMON_TESTS_CHILD_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace cmtest {

using namespace std::chrono_literals;

class ChildProcess {
public:
    /* Starts argv[0] with its output in outPath and its errors in errPath. */
    ChildProcess(const std::vector<std::string> &argv, const std::string &outPath,
                 const std::string &errPath);
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    bool running();
    void Signal(int signal) const;

    /* The wait status once it has ended, or nothing when it is still running after `limit`. */
    std::optional<int> Wait(std::chrono::milliseconds limit);

    /* SIGTERM, then SIGKILL when it has not ended within `grace`; returns the wait status. */
    int Stop(std::chrono::milliseconds grace = 5000ms);

    std::string Output() const;
    std::string Errors() const;

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string outPath_;
    std::string errPath_;
};

std::string ReadFile(const std::string &path);
void WriteFile(const std::string &path, const std::string &text);

/* Polls `ready` every 10 ms until it holds or `limit` has passed. */
template <class Predicate>
bool WaitUntil(Predicate ready, std::chrono::milliseconds limit = 10000ms);

} // namespace cmtest

#include <thread>

template <class Predicate>
bool cmtest::WaitUntil(Predicate ready, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

#endif
