/*
 * Runs a program as a child with its input taken from /dev/null and its two output streams sent to
 * files. Wait polls for the end and stores the status in status_; from then on the pid has been
 * reaped, and Signal and the destructor leave it alone. Output and Errors read the files again at
 * each call, so they also show what a child still running has written.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

extern char **environ;

namespace cmtest {

ChildProcess::ChildProcess(const std::vector<std::string> &argv, const std::string &outPath,
                           const std::string &errPath)
    : outPath_(outPath), errPath_(errPath)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The pointers refer into argv's own strings, and posix_spawn needs the null pointer as the
    // end mark. argv must name at least the program.
    std::vector<char *> args;
    for (const std::string &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // A throw from the constructor means the destructor does not run, so kill never gets the pid
    // of a child that was not started.
    if (rc != 0)
        throw std::runtime_error("cannot start " + argv[0]);
}

ChildProcess::~ChildProcess()
{
    if (!status_) {
        kill(pid_, SIGKILL);
        int status;
        waitpid(pid_, &status, 0);
    }
}

bool ChildProcess::running()
{
    return !Wait(0ms).has_value();
}

void ChildProcess::Signal(int signal) const
{
    if (!status_)
        kill(pid_, signal);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds limit)
{
    WaitUntil(
        [this] {
            // A reaped child cannot be waited for twice, so later calls answer from the stored
            // status.
            if (status_)
                return true;
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_)
                status_ = status;
            return status_.has_value();
        },
        limit);
    return status_;
}

int ChildProcess::Stop(std::chrono::milliseconds grace)
{
    Signal(SIGTERM);
    if (!Wait(grace)) {
        Signal(SIGKILL);
        Wait(10000ms);
    }
    // -1 means that the child was not reaped even within 10 s of SIGKILL.
    return status_.value_or(-1);
}

std::string ChildProcess::Output() const
{
    return ReadFile(outPath_);
}

std::string ChildProcess::Errors() const
{
    return ReadFile(errPath_);
}

std::string ReadFile(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void WriteFile(const std::string &path, const std::string &text)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
}

} // namespace cmtest
