#include "session.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "cmproto.h"
#include "output.h"
#include "reasons.h"

namespace cmctl {

namespace {

/* Closes a descriptor when it goes out of scope. */
struct Descriptor {
    int fd;
    ~Descriptor()
    {
        if (fd >= 0)
            close(fd);
    }
};

} // namespace

HostRecord::HostRecord(CMDATATYPE type)
{
    VANTIKERR error = {};
    ULONG size = CMGetDataTypeSize(&error, type, nullptr, 0);
    words_.assign((size + sizeof(unsigned long long) - 1) / sizeof(unsigned long long), 0);
}

void CheckDaemonSocket(const std::string &path)
{
    const std::string notListening =
        "cmctl: no daemon is listening on " + path + ": start cmdaemon";
    sockaddr_un address = {};
    if (path.size() >= sizeof(address.sun_path))
        throw Failure("cmctl: the socket path " + path + " is too long");
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.c_str(), path.size());
    Descriptor socketFd{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (socketFd.fd < 0)
        throw Failure(std::string("cmctl: cannot make a socket: ") + strerror(errno));
    if (connect(socketFd.fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        int why = errno;
        struct stat info = {};
        if (why == EACCES && stat(path.c_str(), &info) == 0)
            throw Failure("cmctl: you may not connect to " + path + " (owned by user " +
                          UserName(info.st_uid) + "): run cmctl as that user or as root");
        if (why == ENOENT || why == ECONNREFUSED)
            throw Failure(notListening);
        throw Failure("cmctl: cannot connect to " + path + ": " + strerror(why));
    }
    /* The library accepts a daemon of root or of its own user only, and says no more than EACCES. */
    struct ucred peer = {};
    socklen_t length = sizeof(peer);
    if (getsockopt(socketFd.fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
        peer.uid != 0 && peer.uid != geteuid())
        throw Failure("cmctl: the daemon on " + path + " runs as user " + UserName(peer.uid) +
                      ", not root or you: the library trusts no other daemon; run cmctl as " +
                      UserName(peer.uid) + " or cmdaemon as root");
}

ULONG Session::Trace(CMCALLBACKCTX session, const char *format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    /* Called from the library's C ABI: nothing may be thrown back through it. */
    try {
        std::vector<std::string> &lines = static_cast<Session *>(session)->traceLines_;
        /* A watch may run for months: the latest lines are the ones a failure needs. */
        if (lines.size() >= kTraceLinesKept)
            lines.erase(lines.begin());
        lines.emplace_back(line);
    } catch (...) {
    }
    return 0;
}

/*
 * The library writes a failed connect of the process's first context to
 * standard output, as no context exists yet to take it through Trace. The
 * socket is checked first, so that the library is only asked to connect to
 * a daemon that accepts it and cmctl's output stays its results alone.
 */
Session::Session()
{
    CheckDaemonSocket(cmproto::kSocketPath);
    callBacks_.Trace = &Session::Trace;
    VANTIKERR error = {};
    if (!CMInitContext(&error, context(), &callBacks_, this, nullptr, 0))
        throw Failure("cmctl: cannot create a client context: " + Reason(error));
    live_ = true;
    /* The context exists even when the connection failed; the node count tells. */
    if (CMGetAttributeValue(&error, CMATTRIBUTE_MAX_NODES, nullptr, 0) == -1) {
        Release();
        throw Failure(std::string("cmctl: the daemon on ") + cmproto::kSocketPath +
                      " ended the handshake: it may be of another release, or its [access] "
                      "settings do not permit your user");
    }
}

Session::~Session()
{
    Release();
}

void Session::Release()
{
    if (live_) {
        VANTIKERR error = {};
        CMDeleteContext(&error, context(), nullptr, 0);
        live_ = false;
    }
}

void Session::Fail(const std::string &what, const VANTIKERR &error) const
{
    throw Failure("cmctl: " + what + ": " + Reason(error));
}

} // namespace cmctl
