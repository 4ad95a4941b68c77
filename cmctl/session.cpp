#include "session.h"

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "cmproto.h"

namespace cmctl {

namespace {

const char *CategoryText(DWORD category)
{
    switch (category) {
    case CMERROR_RESOURCE:
        return "a system resource could not be set up";
    case CMERROR_REFUSED:
        return "the daemon refused the join";
    case CMERROR_NOMEMORY:
        return "out of memory";
    case CMERROR_BADARG:
        return "bad argument";
    case CMERROR_DAEMON:
        return "talking to the daemon failed";
    }
    return "failure";
}

/*
 * Runs `call` with standard output caught: a failed connect is reported by
 * the library on standard output while no context exists to take the line,
 * and cmctl's standard output is for its results alone.
 */
template <class Call>
std::string CatchingStandardOutput(Call call)
{
    fflush(stdout);
    int pipeFds[2];
    int saved = dup(STDOUT_FILENO);
    if (saved < 0 || pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        if (saved >= 0)
            close(saved);
        call();
        return {};
    }
    dup2(pipeFds[1], STDOUT_FILENO);
    close(pipeFds[1]);
    call();
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string caught;
    char chunk[512];
    ssize_t n;
    while ((n = read(pipeFds[0], chunk, sizeof(chunk))) > 0)
        caught.append(chunk, static_cast<size_t>(n));
    close(pipeFds[0]);
    return caught;
}

/*
 * The daemon's status in the library's "RPC failed status(..)" messages, when
 * it is a refusal: the library reports it as a number only.
 */
LONG DaemonStatusIn(const std::string &message)
{
    size_t at = message.find("respMsg->status(");
    if (at != std::string::npos)
        return atoi(message.c_str() + at + strlen("respMsg->status("));
    if (message.rfind("RPC failed status(", 0) == 0)
        return atoi(message.c_str() + strlen("RPC failed status("));
    return 0;
}

/* The errno in the library's "socket not connected (error=N)" line, or 0. */
int ConnectErrno(const std::string &lines)
{
    size_t at = lines.find("(error=");
    return at == std::string::npos ? 0 : atoi(lines.c_str() + at + 7);
}

} // namespace

HostRecord::HostRecord(CMDATATYPE type)
{
    VANTIKERR error = {};
    ULONG size = CMGetDataTypeSize(&error, type, nullptr, 0);
    words_.assign((size + sizeof(unsigned long long) - 1) / sizeof(unsigned long long), 0);
}

std::string Describe(const VANTIKERR &error)
{
    std::string text = "category " + std::to_string(error.ErrorCategory) + " (" +
                       CategoryText(error.ErrorCategory) + "), " +
                       reinterpret_cast<const char *>(error.Location) + ": " +
                       reinterpret_cast<const char *>(error.OtherInfo);
    if (error.OSErrorCode != 0)
        text += std::string(" (") + strerror(static_cast<int>(error.OSErrorCode)) + ")";
    LONG status = DaemonStatusIn(reinterpret_cast<const char *>(error.OtherInfo));
    if (status < 0)
        text += std::string(": ") + cmproto::StatusText(status);
    return text;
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
        static_cast<Session *>(session)->traceLines_.emplace_back(line);
    } catch (...) {
    }
    return 0;
}

Session::Session()
{
    callBacks_.Trace = &Session::Trace;
    VANTIKERR error = {};
    CMSTATUS created = 0;
    std::string caught = CatchingStandardOutput(
        [&] { created = CMInitContext(&error, context(), &callBacks_, this, nullptr, 0); });
    if (!created)
        throw Failure("cmctl: cannot create a client context: " + Describe(error));
    live_ = true;
    /* The context exists even when the connection failed; the node count tells. */
    if (CMGetAttributeValue(&error, CMATTRIBUTE_MAX_NODES, nullptr, 0) == -1) {
        int why = ConnectErrno(caught);
        Release();
        throw Failure(std::string("cmctl: the cluster-manager daemon is not reachable at ") +
                      cmproto::kSocketPath +
                      (why != 0 ? std::string(": ") + strerror(why)
                                : std::string(": it did not complete the handshake")));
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
    throw Failure("cmctl: " + what + ": " + Describe(error));
}

} // namespace cmctl
