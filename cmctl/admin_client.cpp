/*
 * The admin commands: one line to the daemon's admin socket, one line back.
 * They are not part of the library's protocol; the admin socket is the
 * daemon's own.
 */
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <iostream>

#include "commands.h"
#include "output.h"
#include "session.h"

namespace cmctl {

namespace {

constexpr int kAnswerMillis = 5000;

class AdminConnection {
public:
    explicit AdminConnection(const std::string &path) : path_(path)
    {
        sockaddr_un address = {};
        if (path.size() >= sizeof(address.sun_path))
            throw Failure("cmctl: admin socket path too long: " + path);
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path, path.c_str(), path.size());
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0)
            Fail("cannot reach the daemon's admin socket", errno);
    }
    ~AdminConnection()
    {
        if (fd_ >= 0)
            close(fd_);
    }

    std::string Ask(const std::string &line)
    {
        std::string request = line + "\n";
        if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size()))
            Fail("cannot send to the daemon's admin socket", errno);
        std::string answer;
        for (;;) {
            struct pollfd waitFor = {fd_, POLLIN, 0};
            int ready = poll(&waitFor, 1, kAnswerMillis);
            if (ready == 0)
                throw Failure("cmctl: the daemon did not answer on " + path_);
            char c;
            ssize_t n = ready > 0 ? read(fd_, &c, 1) : -1;
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                Fail("no answer on the daemon's admin socket", n < 0 ? errno : 0);
            if (c == '\n')
                return answer;
            answer += c;
        }
    }

private:
    [[noreturn]] void Fail(const std::string &what, int error) const
    {
        throw Failure("cmctl: " + what + " " + path_ +
                      (error != 0 ? ": " + std::string(strerror(error)) : ""));
    }

    std::string path_;
    int fd_ = -1;
};

} // namespace

void Administer(const std::string &adminSocket, const std::string &line, bool json)
{
    AdminConnection connection(adminSocket);
    std::string answer = connection.Ask(line);
    bool ok = answer.rfind("OK ", 0) == 0;
    std::string text = answer.substr(answer.find(' ') == std::string::npos ? answer.size()
                                                                           : answer.find(' ') + 1);
    if (!ok)
        throw Failure("cmctl: the daemon refused \"" + line + "\": " + text);
    if (json)
        std::cout << Json{{"ok", true}, {"answer", text}}.dump() << "\n";
    else
        std::cout << text << "\n";
}

} // namespace cmctl
