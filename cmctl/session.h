/*
 * cmctl's use of the library: one client context for the life of a command,
 * the library's diagnostic lines kept rather than printed, and failures
 * turned into one line that says what failed and why.
 */
#ifndef CMCTL_SESSION_H
#define CMCTL_SESSION_H

#include <stdexcept>
#include <string>
#include <vector>

#include "cmapi.h"

namespace cmctl {

/* A command that cannot be carried out; what() is the whole line to show. */
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/* A record the host allocates in the size the library reports for it. */
class HostRecord {
public:
    explicit HostRecord(CMDATATYPE type);
    void *get() { return words_.data(); }

private:
    std::vector<unsigned long long> words_;
};

/* "category 8 (the daemon refused the join), CMGroupJoin: RPC failed ..." */
std::string Describe(const VANTIKERR &error);

class Session {
public:
    /* Creates the context and connects; throws Failure when the daemon cannot be reached. */
    Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    ~Session();

    CMCONTEXT context() { return context_.get(); }

    /* Throws Failure naming `what` with the error record's reason. */
    [[noreturn]] void Fail(const std::string &what, const VANTIKERR &error) const;

    /* The library's diagnostic lines so far, for a failure that needs them. */
    const std::vector<std::string> &traceLines() const { return traceLines_; }

private:
    void Release();
    static ULONG Trace(CMCALLBACKCTX session, const char *format, ...)
        __attribute__((format(printf, 2, 3)));

    HostRecord context_{CMDATATYPE_CONTEXT};
    CMCALLBACKS callBacks_ = {};
    std::vector<std::string> traceLines_;
    bool live_ = false;
};

} // namespace cmctl

#endif
