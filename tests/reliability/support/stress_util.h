/*
 * Small helpers of the reliability suites: counts taken from the
 * environment, a collector of mismatches seen on many threads, and the
 * host's memory for contexts and handles.
 */
#ifndef CMREL_STRESS_UTIL_H
#define CMREL_STRESS_UTIL_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "cmapi.h"
#include "list.h"
#include "records.h"
#include "test_util.h"
#include "vezor.h"

namespace cmrel {

/* A count from the environment (the CI stages raise them), else the default. */
inline size_t CountFromEnv(const char *name, size_t fallback)
{
    const char *value = getenv(name);
    return value != nullptr && atol(value) > 0 ? static_cast<size_t>(atol(value)) : fallback;
}

/* Mismatches found on worker threads: how many, and the first one's story. */
class Mismatches {
public:
    void Add(const std::string &what)
    {
        if (count_.fetch_add(1) == 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            first_ = what;
        }
    }
    size_t Count() const { return count_.load(); }
    std::string First() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return first_;
    }

private:
    std::atomic<size_t> count_{0};
    mutable std::mutex mutex_;
    std::string first_;
};

struct HostContext {
    alignas(IMPLCONTEXT) unsigned char bytes[sizeof(IMPLCONTEXT)] = {};
    CMCONTEXT get() { return bytes; }
};

struct HostHandle {
    alignas(IMPLGRPHANDLE) unsigned char bytes[sizeof(IMPLGRPHANDLE)] = {};
    CMPHANDLE get() { return bytes; }
    LPIMPLGRPHANDLE impl() { return reinterpret_cast<LPIMPLGRPHANDLE>(bytes); }
};

/* The path of the event pipe a join of this handle through this context uses. */
inline std::string EventPipePath(CMCONTEXT context, const void *handle)
{
    LPIMPLCONTEXT ctx = static_cast<LPIMPLCONTEXT>(context);
    return cmwire::EventPipePath(static_cast<int>(ctx->procId), static_cast<int>(ctx->threadId),
                                 reinterpret_cast<uintptr_t>(handle));
}

inline std::string ErrorText(const VANTIKERR &err)
{
    return "category " + std::to_string(err.ErrorCategory) + " at " +
           reinterpret_cast<const char *>(err.Location) + ": " + reinterpret_cast<const char *>(err.OtherInfo);
}

} // namespace cmrel

#endif /* CMREL_STRESS_UTIL_H */
