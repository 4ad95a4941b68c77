/*
 * Runs the daemon under test as a child process and talks to it over its admin socket. The
 * constructor writes the configuration, starts the daemon and polls until the admin socket file
 * exists or the process has ended; the destructor stops it and removes the socket files. Each
 * Admin call opens a connection of its own, which is why DescriptorsAtRest has to sample until
 * that connection is gone.
 */
#include "daemon_process.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

namespace cmtest {

int ConnectTo(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // The struct is zeroed and one byte is held back, so the path stays terminated; a longer path
    // is cut.
    strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

DaemonProcess::DaemonProcess(const std::string &config, const std::vector<std::string> &extraArgs,
                             const std::vector<std::string> &launcher)
{
    std::vector<std::string> argv = launcher;
    argv.push_back(CMDAEMON_PATH);
    if (!config.empty()) {
        WriteFile(kConfigPath, config);
        argv.insert(argv.end(), {"--config", kConfigPath});
    }
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    process_ = std::make_unique<ChildProcess>(argv, "/tmp/cmdaemon.out", "/tmp/cmdaemon.err");
    /* The admin socket is set up after the client socket: once it is there, both are. */
    serving_ = WaitUntil([this] {
        if (!process_->running())
            return true;
        return access(kAdminSocketPath, F_OK) == 0;
    });
    // The wait also ends early when the daemon dies, so a true result alone does not prove that it
    // serves.
    serving_ = serving_ && process_->running();
    EXPECT_TRUE(serving_) << "cmdaemon did not start serving:\n" << Log();
}

DaemonProcess::~DaemonProcess()
{
    process_->Stop();
    /* Where tests share the real /tmp, a socket left behind would keep the next suite out. */
    unlink(kSocketPath);
    unlink(kAdminSocketPath);
}

std::string DaemonProcess::Admin(const std::string &line) const
{
    int fd = ConnectTo(kAdminSocketPath);
    if (fd < 0)
        return "(no admin socket)";
    std::string request = line + "\n";
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        close(fd);
        return "(write failed)";
    }
    std::string answer;
    char c;
    struct pollfd waitFor = {fd, POLLIN, 0};
    // One byte at a time up to the newline. The 5 s limit applies to each byte, and on a timeout
    // or a closed connection the part read so far is returned.
    while (poll(&waitFor, 1, 5000) == 1 && read(fd, &c, 1) == 1 && c != '\n')
        answer += c;
    close(fd);
    return answer;
}

size_t DaemonProcess::OpenDescriptors() const
{
    std::error_code error;
    std::filesystem::directory_iterator fds("/proc/" + std::to_string(pid()) + "/fd", error);
    if (error)
        return 0;
    return static_cast<size_t>(std::distance(fds, std::filesystem::directory_iterator()));
}

size_t DaemonProcess::DescriptorsAtRest() const
{
    Admin("STATS");
    // The smallest of eleven counts, taken over roughly 100 ms, leaves out descriptors that were
    // open only briefly.
    size_t least = OpenDescriptors();
    for (int sample = 0; sample < 10; sample++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        least = std::min(least, OpenDescriptors());
    }
    return least;
}

} // namespace cmtest
