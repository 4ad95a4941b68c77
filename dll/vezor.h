/*
 * The library's own records: the process state shared by every context and
 * thread, the client context behind CMCONTEXT and the group handle behind
 * CMPHANDLE and CMSHANDLE, and the routines of the daemon link.
 */
#ifndef DLL_VEZOR_H
#define DLL_VEZOR_H

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <utility>

#include "cmapi.h"
#include "cmmsg.h"
#include "list.h"
#include "nt-lindef.h"

#define CM_EXPORT __attribute__((visibility("default")))

#define CM_UNKNOWN 0xFFFFFFFFu

typedef struct _CMDLLINFO {
    pthread_mutex_t mutex;  /* one exchange at a time; guards cmRequestPipe, ctxList,
                               ctxCount and every context's grpHdlList */
    int cmRequestPipe;      /* the connected socket; -1 while there is none */
    ULONG threadCount;      /* attach count: the socket is open while above 0 */
    DWORD procId;
    ULONG errCode;          /* errno of the last failed attach or connect */
    ULONG maxNodes;
    ULONG maxMembers;
    ULONG myNodeNum;
    USHORT seqNo;           /* request counter, taken and advanced atomically */
    USHORT serNo;           /* context counter, taken and advanced atomically */
    UCHAR clusterName[CM_CLUSTERNAME_SIZE];
    LIST_ENTRY ctxList;     /* live contexts, oldest first */
    ULONG ctxCount;
} CMDLLINFO, *LPCMDLLINFO;

#define CM_CONTEXT_TAG 0xFFFFFACEu

typedef struct _IMPLCONTEXT {
    ULONG threadId;          /* creating thread, low 32 bits; sent in every request */
    ULONG id;                /* CM_CONTEXT_TAG while live */
    ULONG procId;
    ULONG traceFlags;
    USHORT serNo;
    LPCMDLLINFO veZorInfo;
    CMCALLBACKS callBacks;
    CMCALLBACKCTX callBackContext;
    LIST_ENTRY listEntry;    /* link in VEZorInfo.ctxList */
    LIST_ENTRY grpHdlList;   /* this context's memberships, oldest first */
} IMPLCONTEXT, *LPIMPLCONTEXT;

typedef struct _WatchdogHandle {
    int socket;
    char name[256];
    int isAttached;
} WatchdogHandle;

typedef struct _IMPLGRPHANDLE {
    PVOID ctx;               /* owning IMPLCONTEXT; null until the daemon accepted */
    ULONG memberNo;
    PVOID memberCtx;         /* the daemon's token, sent back unchanged */
    int eventPipe;           /* read end of the event pipe; 0: none (secondary member) */
    ULONG ioPending;
    PVOID groupEvent;        /* 40-byte GROUPEVENT buffer */
    LPSTR groupName;         /* whole group name, for the refresh */
    LIST_ENTRY listEntry;    /* link in the context's grpHdlList */
    WatchdogHandle hdlWD;    /* reserved, zero */
    INT groupEventPendingFlag; /* groupEvent holds a record not yet valid */
} IMPLGRPHANDLE, *LPIMPLGRPHANDLE;

#if defined(__i386__)
static_assert(sizeof(IMPLCONTEXT) == 68, "IMPLCONTEXT");
CM_PIN(IMPLCONTEXT, id, 4); CM_PIN(IMPLCONTEXT, procId, 8); CM_PIN(IMPLCONTEXT, traceFlags, 12);
CM_PIN(IMPLCONTEXT, serNo, 16); CM_PIN(IMPLCONTEXT, veZorInfo, 20); CM_PIN(IMPLCONTEXT, callBacks, 24);
CM_PIN(IMPLCONTEXT, callBackContext, 48); CM_PIN(IMPLCONTEXT, listEntry, 52);
CM_PIN(IMPLCONTEXT, grpHdlList, 60);
static_assert(sizeof(IMPLGRPHANDLE) == 304, "IMPLGRPHANDLE");
CM_PIN(IMPLGRPHANDLE, memberNo, 4); CM_PIN(IMPLGRPHANDLE, memberCtx, 8);
CM_PIN(IMPLGRPHANDLE, eventPipe, 12); CM_PIN(IMPLGRPHANDLE, ioPending, 16);
CM_PIN(IMPLGRPHANDLE, groupEvent, 20); CM_PIN(IMPLGRPHANDLE, groupName, 24);
CM_PIN(IMPLGRPHANDLE, listEntry, 28); CM_PIN(IMPLGRPHANDLE, hdlWD, 36);
CM_PIN(IMPLGRPHANDLE, groupEventPendingFlag, 300);
static_assert(sizeof(CMCALLBACKS) == 24, "CMCALLBACKS");
#endif

extern "C" {
extern CM_EXPORT CMDLLINFO VEZorInfo;
extern CM_EXPORT int initialized;
extern CM_EXPORT pthread_mutex_t init_mutex;

CM_EXPORT int InitCmLibrary(void);
CM_EXPORT int CmProcessAttach(LPCMDLLINFO veZorInfo);
CM_EXPORT int CmThreadAttach(LPCMDLLINFO veZorInfo);
CM_EXPORT void CmThreadDetach(LPCMDLLINFO veZorInfo);
CM_EXPORT int CheckCMIDInfo(LPCMDLLINFO veZorInfo);
CM_EXPORT int GetCMNodeInfo(LPCMDLLINFO veZorInfo);
CM_EXPORT int GetLastError(void);
CM_EXPORT int CMRPC(LPCMDLLINFO veZorInfo, LPCMMSG reqMsg, LPCMMSG respMsg);
CM_EXPORT void SetVantikErr(LPVANTIKERR VantikErr, CMERROR osdError, ULONG osError,
                            const char *opStr, const char *locStr, const char *fmt, ...)
    __attribute__((format(printf, 6, 7)));
CM_EXPORT LPIMPLCONTEXT CheckCtxIsValid(CMCONTEXT Context);
CM_EXPORT int CommonContextCleanup(LPIMPLCONTEXT ctx);
CM_EXPORT void JoinCleanup(LPIMPLGRPHANDLE grpHandle);
CM_EXPORT int CommonClientExit(LPIMPLGRPHANDLE grpHandle, USHORT type);
}

/* "%x" of a pointer, the pointer's whole value on either target. */
#if defined(__i386__)
#define CM_PTRX "%x"
#else
#define CM_PTRX "%lx"
#endif
#define CM_PTRARG(p) ((uintptr_t)(p))

class MutexLock {
public:
    explicit MutexLock(pthread_mutex_t *mutex) : mutex_(mutex) { pthread_mutex_lock(mutex_); }
    ~MutexLock() { pthread_mutex_unlock(mutex_); }
    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;

private:
    pthread_mutex_t *mutex_;
};

/*
 * Copies n bytes into a caller's buffer. An empty copy touches nothing, so a
 * host may pass a null buffer of size 0.
 */
inline void CmCopyOut(void *dst, const void *src, size_t n)
{
    if (n > 0)
        memcpy(dst, src, n);
}

/* The calling thread's identifier as the wire carries it: its low 32 bits. */
inline ULONG CmThreadId() { return static_cast<ULONG>(pthread_self()); }

/* Takes the next request sequence number of the process. */
inline USHORT CmNextSeqNo(LPCMDLLINFO veZorInfo)
{
    return std::atomic_ref<USHORT>(veZorInfo->seqNo).fetch_add(1, std::memory_order_relaxed);
}

/* Fills a request header; the buffer behind it is already zero. */
inline void CmFillHeader(LPCMMSG msg, USHORT type, size_t size, USHORT seqNo, ULONG procId,
                         ULONG threadId)
{
    msg->type = type;
    msg->size = static_cast<USHORT>(size);
    msg->seqNo = seqNo;
    msg->procId = procId;
    msg->threadId = threadId;
}

/*
 * A message buffer on the caller's stack, zero-filled, large enough for a
 * message of Capacity bytes. Presetting a response writes its capacity into
 * the header, as the exchange expects.
 */
template <size_t Capacity>
struct CmMessage {
    alignas(CMMSG) UCHAR bytes[Capacity < sizeof(CMMSG) ? sizeof(CMMSG) : Capacity] = {};
    LPCMMSG msg() { return reinterpret_cast<LPCMMSG>(bytes); }
    template <class Payload>
    Payload *payload() { return reinterpret_cast<Payload *>(msg()->data); }
    LPCMMSG asResponse()
    {
        msg()->size = static_cast<USHORT>(Capacity);
        msg()->status = 0;
        return msg();
    }
};

/* The outcome of one exchange: CMRPC's result and the daemon's status. */
struct CmRpcResult {
    int rpc;
    LONG status;
    bool ok() const { return rpc == 0 && status >= 0; }
};

inline CmRpcResult CmExchange(LPCMDLLINFO veZorInfo, LPCMMSG request, LPCMMSG response)
{
    int rpc = CMRPC(veZorInfo, request, response);
    return {rpc, response->status};
}

/*
 * Whether the request channel is closed. It stays closed until the last
 * context is deleted, so every membership made on it has ended with it.
 */
bool CmChannelIsClosed(LPCMDLLINFO veZorInfo);

/* Copies the Trace destination of the oldest live context, or none. */
void CmTraceDestination(LPCMDLLINFO veZorInfo, CMCALLBACKS *callBacks, CMCALLBACKCTX *callBackContext);

/*
 * Diagnostic lines. The host's Trace is called as printf would be, with the
 * format and its arguments as they are, so the lines go through templates;
 * the macros have the compiler check each line's format against its
 * arguments first, where the line is written.
 *
 * CmWriteLine(callBacks, callBackContext, format, ...): to the Trace entry
 * of a callback table when it has one, otherwise to standard output.
 * CmTracePrintf(veZorInfo, format, ...): a line of the daemon link, to the
 * oldest live context's Trace. No library lock is held while either writes.
 */
#define CmWriteLine(callBacks, callBackContext, ...) \
    (CmCheckFormat(__VA_ARGS__), CmWriteLineTo((callBacks), (callBackContext), __VA_ARGS__))
#define CmTracePrintf(veZorInfo, ...) \
    (CmCheckFormat(__VA_ARGS__), CmTraceLineTo((veZorInfo), __VA_ARGS__))

/* Does nothing: its attribute is the check. */
__attribute__((format(printf, 1, 2))) inline void CmCheckFormat(const char *, ...) {}

/* printf through a type without the format check, for a format checked by CmCheckFormat. */
using CmPrinter = int (*)(const char *, ...);
inline const CmPrinter kCmPrintLine = printf;

template <class... Args>
void CmWriteLineTo(const CMCALLBACKS *callBacks, CMCALLBACKCTX callBackContext, const char *format,
                   Args... args)
{
    if (callBacks != nullptr && callBacks->Trace != nullptr) {
        callBacks->Trace(callBackContext, format, args...);
    } else {
        kCmPrintLine(format, args...);
        fflush(stdout);
    }
}

template <class... Args>
void CmTraceLineTo(LPCMDLLINFO veZorInfo, const char *format, Args... args)
{
    CMCALLBACKS callBacks = {};
    CMCALLBACKCTX callBackContext = nullptr;
    CmTraceDestination(veZorInfo, &callBacks, &callBackContext);
    CmWriteLineTo(&callBacks, callBackContext, format, args...);
}

/*
 * Where a failure is reported: the record's Location, and its Operation,
 * which stays empty except for the join's time-out, whose record hosts know
 * with the entry point's name as its operation and "10" as its location.
 */
struct CmErrorSite {
    CmErrorSite(const char *where) : location(where) {}
    CmErrorSite(const char *what, const char *where) : operation(what), location(where) {}
    const char *operation = "";
    const char *location;
};

/*
 * Fills the error record of a failing call, the one way every failure of
 * the library is reported (SetVantikErr included). A null record is left
 * alone.
 */
void CmFail(LPVANTIKERR err, CMERROR category, ULONG osError, CmErrorSite site, const char *format,
            ...) __attribute__((format(printf, 5, 6)));
void CmFailV(LPVANTIKERR err, CMERROR category, ULONG osError, CmErrorSite site, const char *format,
             va_list args) __attribute__((format(printf, 5, 0)));

#endif /* DLL_VEZOR_H */
