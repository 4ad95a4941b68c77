/*
 * cmctl's use of the library: one client context for the life of a command,
 * the library's diagnostic lines taken through the context's Trace callback,
 * and failures turned into one line that says what failed and why.
 */
#ifndef CMCTL_SESSION_H
#define CMCTL_SESSION_H

#include <stdexcept>
#include <string>
#include <vector>

#include "cmapi.h"

namespace cmctl {

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

/* A command that cannot be carried out; what() is the whole line to show. */
class Failure : public std::runtime_error {
public:
    explicit Failure(const std::string &line, int exitCode = kExitFailure)
        : std::runtime_error(line), exitCode_(exitCode)
    {
    }
    int exitCode() const { return exitCode_; }

private:
    int exitCode_;
};

/* Input cmctl refuses itself, before anything is sent: exit code 2. */
class UsageFailure : public Failure {
public:
    explicit UsageFailure(const std::string &line) : Failure(line, kExitUsage) {}
};

/* A record the host allocates in the size the library reports for it. */
class HostRecord {
public:
    explicit HostRecord(CMDATATYPE type);
    void *get() { return words_.data(); }

private:
    std::vector<unsigned long long> words_;
};

/*
 * Checks that a daemon this user's library will accept listens on the client
 * socket, and throws Failure saying what is wrong when none does: the
 * library's own report of a failed connect is a bare errno, and a peer of
 * another user is reported as EACCES like a socket without write permission.
 */
void CheckDaemonSocket(const std::string &path);

class Session {
public:
    /* Creates the context and connects; throws Failure when the daemon cannot be reached. */
    Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    ~Session();

    CMCONTEXT context() { return context_.get(); }

    /* Throws Failure: "cmctl: <what>: <the reason in the error record, in words>". */
    [[noreturn]] void Fail(const std::string &what, const VANTIKERR &error) const;

    /* The library's latest diagnostic lines, for a failure that needs them. */
    const std::vector<std::string> &traceLines() const { return traceLines_; }

private:
    void Release();
    static ULONG Trace(CMCALLBACKCTX session, const char *format, ...)
        __attribute__((format(printf, 2, 3)));

    static constexpr size_t kTraceLinesKept = 32;

    HostRecord context_{CMDATATYPE_CONTEXT};
    CMCALLBACKS callBacks_ = {};
    std::vector<std::string> traceLines_;
    bool live_ = false;
};

} // namespace cmctl

#endif
