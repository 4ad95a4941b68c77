/*
 * The CM API: client contexts, cluster and node queries, group membership
 * with event delivery, and member data. Every call validates its context or
 * handle first, exchanges one request through CMRPC, and reports a failure
 * through the caller's error record.
 */
#include "vezor.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "cmproto.h"
#include "request.h"

namespace {

constexpr char kVendorId[] = "Vantik 8.1 Reference CM";
constexpr ULONG kInterfaceMajor = 2;
constexpr ULONG kInterfaceMinor = 0;
constexpr int kJoinWaitCalls = 181;
constexpr CMTIME kJoinWaitMs = 1000;
constexpr CMTIME kUnboundedTimeout = 0x80000000u;

bool InitializedFlag()
{
    return std::atomic_ref<int>(initialized).load() != 0;
}

void SetInitializedFlag(int value)
{
    std::atomic_ref<int>(initialized).store(value);
}

/* Whether the context's link is on the process's context list. */
bool ContextIsLinked(LPIMPLCONTEXT ctx)
{
    MutexLock lock(&VEZorInfo.mutex);
    return IsEntryOnList(&VEZorInfo.ctxList, &ctx->listEntry) != 0;
}

LPIMPLGRPHANDLE AsHandle(CMPHANDLE GroupHandle)
{
    return static_cast<LPIMPLGRPHANDLE>(GroupHandle);
}

/* The live context that owns a handle, or null; a null handle has none. */
LPIMPLCONTEXT HandleContext(CMPHANDLE GroupHandle)
{
    return GroupHandle != nullptr ? CheckCtxIsValid(AsHandle(GroupHandle)->ctx) : nullptr;
}

void FailBadContext(LPVANTIKERR Error, const char *location, CMCONTEXT Context)
{
    CmFail(Error, CMERROR_BADARG, 0, location, "Bad Context[" CM_PTRX "]", CM_PTRARG(Context));
}

void FailBadHandle(LPVANTIKERR Error, const char *location, CMPHANDLE GroupHandle)
{
    CmFail(Error, CMERROR_BADARG, 0, location, "Bad Group Handle[" CM_PTRX "]",
           CM_PTRARG(GroupHandle));
}

/* The gate of an entry point on a context: the live context, or null with the record filled. */
LPIMPLCONTEXT ContextOf(LPVANTIKERR Error, CMCONTEXT Context, const char *location)
{
    LPIMPLCONTEXT ctx = CheckCtxIsValid(Context);
    if (ctx == nullptr)
        FailBadContext(Error, location, Context);
    return ctx;
}

/* The gate of the deletion: a live context that is still on the process's list. */
LPIMPLCONTEXT LinkedContextOf(LPVANTIKERR Error, CMCONTEXT Context, const char *location)
{
    LPIMPLCONTEXT ctx = CheckCtxIsValid(Context);
    if (ctx == nullptr || !ContextIsLinked(ctx)) {
        FailBadContext(Error, location, Context);
        return nullptr;
    }
    return ctx;
}

/* The gate of an entry point on a group handle: its live context, or null with the record filled. */
LPIMPLCONTEXT OwnerOf(LPVANTIKERR Error, CMPHANDLE GroupHandle, const char *location)
{
    LPIMPLCONTEXT ctx = HandleContext(GroupHandle);
    if (ctx == nullptr)
        FailBadHandle(Error, location, GroupHandle);
    return ctx;
}

/* Every allocation failure alike: out of memory, with the OS error the allocator left. */
__attribute__((format(printf, 4, 5))) void FailNoMemory(LPVANTIKERR Error, const char *location,
                                                         int osError, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    CmFailV(Error, CMERROR_NOMEMORY, static_cast<ULONG>(osError), location, format, args);
    va_end(args);
}

/* The daemon's token of a membership, as the requests carry it. */
ULONG MemberToken(LPIMPLGRPHANDLE h)
{
    return static_cast<ULONG>(reinterpret_cast<uintptr_t>(h->memberCtx));
}

void TakeGrantedMembership(LPIMPLGRPHANDLE h, const GROUPJOIN &granted)
{
    h->memberNo = granted.memberNo;
    h->memberCtx = reinterpret_cast<PVOID>(static_cast<uintptr_t>(granted.memberCtx));
}

/* A group name field: at most its first 128 bytes, unterminated when that long. */
void CopyGroupName(UCHAR (&field)[CM_GROUPNAME_SIZE], const char *name)
{
    memcpy(field, name, strnlen(name, sizeof(field)));
}

int64_t MonotonicNs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

/* Sleeps the whole wait even when signals arrive meanwhile. */
void SleepMs(CMTIME ms)
{
    int64_t deadline = MonotonicNs() + static_cast<int64_t>(ms) * 1000000;
    struct timespec until = {static_cast<time_t>(deadline / 1000000000),
                             static_cast<long>(deadline % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

/*
 * Waits for the event pipe to become readable. An interrupted poll resumes
 * with the time that remains, so a host that takes signals more often than
 * its timeout still gets its call back; timeouts of 2^31 ms and more wait
 * without limit.
 */
int PollEventPipe(struct pollfd *pfd, CMTIME Timeout)
{
    bool bounded = Timeout < kUnboundedTimeout;
    int64_t deadline = MonotonicNs() + static_cast<int64_t>(Timeout) * 1000000;
    for (;;) {
        fcntl(pfd->fd, F_SETFL, O_NONBLOCK);
        int wait = -1;
        if (bounded) {
            int64_t left = std::max<int64_t>(deadline - MonotonicNs(), 0);
            wait = static_cast<int>((left + 999999) / 1000000);
        }
        int rc = poll(pfd, 1, wait);
        if (rc != -1 || errno != EINTR)
            return rc;
    }
}

enum class Fetch { Read, Nothing, Failed };

/* Reads one whole GROUPEVENT from the pipe into the handle's event buffer. */
Fetch FetchEvent(LPVANTIKERR Error, LPIMPLGRPHANDLE h, CMTIME Timeout)
{
    struct pollfd pfd = {h->eventPipe, POLLIN, 0};
    int rc = PollEventPipe(&pfd, Timeout);
    if (rc == -1) {
        h->ioPending = 0;
        CmFail(Error, CMERROR_DAEMON, 0, "CMGetGroupStatus", "poll failed - %d", GetLastError());
        return Fetch::Failed;
    }
    if (rc == 0)
        return Fetch::Nothing;
    if (pfd.revents & POLLHUP) {
        h->ioPending = 0;
        CmFail(Error, CMERROR_DAEMON, 0, "CMGetGroupStatus", "POLLHUP error - %d", GetLastError());
        return Fetch::Failed;
    }
    ssize_t got = read(h->eventPipe, h->groupEvent, sizeof(GROUPEVENT));
    if (got != static_cast<ssize_t>(sizeof(GROUPEVENT))) {
        /* A part of a record is never taken for an event: it is dropped. */
        int err = got < 0 ? GetLastError() : EIO;
        if (got > 0)
            memset(h->groupEvent, 0, sizeof(GROUPEVENT));
        h->ioPending = 0;
        CmFail(Error, CMERROR_DAEMON, 0, "CMGetGroupStatus", "GetOverlappedResult failed - %d", err);
        return Fetch::Failed;
    }
    return Fetch::Read;
}

bool EventIsDue(const GROUPEVENT *event, const struct timeval &now)
{
    if (event->ValidTime.tv_usec == -1)
        return true;
    int64_t sec = event->ValidTime.tv_sec;
    if (sec != static_cast<int64_t>(now.tv_sec))
        return sec < static_cast<int64_t>(now.tv_sec);
    return event->ValidTime.tv_usec <= now.tv_usec;
}

/*
 * Whether no other user can rename or unlink entries in the directory: root
 * owns it and it is sticky or writable by root alone. It must be the
 * directory itself, not a link to one that someone else controls.
 */
bool OnlyOwnersRemoveEntriesIn(const char *dir)
{
    struct stat st;
    return lstat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
           ((st.st_mode & S_ISVTX) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0);
}

/*
 * Whether an entry of ours in the event pipes' directory stays ours: true
 * when neither /tmp nor the root above it lets another user replace it. Only
 * root can change that answer, so it is looked up once per process.
 */
bool EventPipeEntriesStayOurs()
{
    static const bool guarded = OnlyOwnersRemoveEntriesIn("/") && OnlyOwnersRemoveEntriesIn("/tmp");
    return guarded;
}

/* Whether what sits at the path, not followed, is a FIFO of the caller's own; errno EEXIST if not. */
bool IsOwnFifoEntry(const char *path, struct stat &named)
{
    if (lstat(path, &named) != 0)
        return false;
    if (!S_ISFIFO(named.st_mode) || named.st_uid != geteuid()) {
        errno = EEXIST;
        return false;
    }
    return true;
}

/* Whether the opened descriptor is the very FIFO that was checked at the path. */
bool IsCheckedFifo(int fd, const struct stat &named)
{
    struct stat opened;
    return fstat(fd, &opened) == 0 && S_ISFIFO(opened.st_mode) && opened.st_uid == named.st_uid &&
           opened.st_ino == named.st_ino && opened.st_dev == named.st_dev;
}

/* Descriptor 0 stands for "no pipe" in a handle, so the pipe is moved off it. */
int KeepOffDescriptorZero(int fd)
{
    if (fd != 0)
        return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    int err = errno;
    close(fd);
    errno = err;
    return moved;
}

/*
 * Creates or reuses the member's event pipe and opens its read end. The path
 * is predictable and /tmp is shared, so only a FIFO of the caller's own is
 * used: anything else at the path (a file, a device, a link, another user's
 * FIFO) is refused before it is opened, and the open follows no link.
 * A FIFO that mkfifo has just made is ours; where no other user can replace
 * an entry of ours (sticky /tmp), it needs no check, and an existing one
 * needs none after the open. Elsewhere the descriptor is checked again
 * against what was checked at the path.
 */
int OpenEventPipe(const char *path)
{
    const bool created = mkfifo(path, 0600) == 0;
    if (!created && errno != EEXIST)
        return -1;
    const bool staysOurs = EventPipeEntriesStayOurs();
    struct stat named = {};
    if (!(created && staysOurs) && !IsOwnFifoEntry(path, named))
        return -1;
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (!staysOurs && !IsCheckedFifo(fd, named)) {
        close(fd);
        errno = EEXIST;
        return -1;
    }
    return KeepOffDescriptorZero(fd);
}

struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};

/*
 * The response of a member data query: header, fixed part and the data. Its
 * room is taken from the heap, where a buffer of that size belongs.
 */
template <CMMSGTYPE Type>
CMSTATUS FetchMemberData(LPVANTIKERR Error, LPIMPLCONTEXT ctx, CmRequest<Type> &request,
                         const char *location, PVOID Info, ULONG InfoBufSize, PULONG InfoSize)
{
    constexpr size_t capacity = cmproto::ResponseCapacity(Type);
    std::unique_ptr<UCHAR, FreeDeleter> block(static_cast<UCHAR *>(calloc(1, capacity)));
    if (!block) {
        FailNoMemory(Error, location, GetLastError(), "calloc failed");
        return 0;
    }
    LPCMMSG response = reinterpret_cast<LPCMMSG>(block.get());
    response->size = static_cast<USHORT>(capacity);
    if (!CmCall(Error, ctx->veZorInfo, request.msg(), response, location))
        return 0;
    const GROUPMEMBERINFO *info = reinterpret_cast<const GROUPMEMBERINFO *>(response->data);
    const ULONG dataOffset = offsetof(CMMSG, data) + GROUPMEMBERINFO_FIXED_SIZE;
    ULONG arrived = response->size > dataOffset ? response->size - dataOffset : 0;
    ULONG n = std::min({info->dataSize, InfoBufSize, arrived});
    *InfoSize = n;
    CmCopyOut(Info, info->data, n);
    return 1;
}

/*
 * The context's membership list is shared by every thread that joins, exits
 * or deletes through the context, so it changes only under VEZorInfo.mutex.
 */
void LinkMembership(LPIMPLCONTEXT ctx, LPIMPLGRPHANDLE h)
{
    h->ctx = ctx;
    MutexLock lock(&ctx->veZorInfo->mutex);
    InsertTailList(&ctx->grpHdlList, &h->listEntry);
}

/* Frees what the handle holds (its event pipe's file stays), unlinks it and zeroes it. */
void ReleaseMembership(LPIMPLCONTEXT ctx, LPIMPLGRPHANDLE h)
{
    JoinCleanup(h);
    {
        MutexLock lock(&ctx->veZorInfo->mutex);
        RemoveEntryList(&h->listEntry);
    }
    memset(h, 0, sizeof(*h));
}

/* The context's oldest membership, or null when it has none. */
LPIMPLGRPHANDLE OldestMembership(LPIMPLCONTEXT ctx)
{
    MutexLock lock(&ctx->veZorInfo->mutex);
    if (IsListEmpty(&ctx->grpHdlList))
        return nullptr;
    return CONTAINING_RECORD(ctx->grpHdlList.Flink, IMPLGRPHANDLE, listEntry);
}

/*
 * The exit's exchange: 0 once the daemon ended the membership, else CMRPC's
 * failure or the daemon's negative status. The request is built under
 * init_mutex and exchanged outside it.
 */
int ExchangeExit(LPIMPLCONTEXT ctx, LPIMPLGRPHANDLE grpHandle, USHORT type)
{
    /* A deregistration has the exit's shape; any other type is sent in it as well. */
    static_assert(cmproto::RequestSize(CMMSGTYPE_GROUPDEREGISTER) ==
                  cmproto::RequestSize(CMMSGTYPE_GROUPEXIT));
    CmRequest<CMMSGTYPE_GROUPEXIT> request;
    {
        MutexLock initLock(&init_mutex);
        request.AddressFrom(ctx, type);
        request.payload().memberNo = grpHandle->memberNo;
        request.payload().memberCtx = MemberToken(grpHandle);
    }
    CmResponse<CMMSGTYPE_GROUPEXIT> response;
    CmRpcResult result = CmExchange(ctx->veZorInfo, request.msg(), response.receive());
    if (result.rpc != 0)
        return result.rpc;
    return result.status < 0 ? result.status : 0;
}

/* Ends a membership through an exit (7) or a deregistration (9). */
CMSTATUS EndMembership(LPVANTIKERR Error, CMPHANDLE GroupHandle, USHORT type, const char *location)
{
    if (OwnerOf(Error, GroupHandle, location) == nullptr)
        return 0;
    int status = CommonClientExit(AsHandle(GroupHandle), type);
    if (status != 0) {
        CmFail(Error, CMERROR_DAEMON, 0, location, "RPC failed status(%d)", status);
        return 0;
    }
    return 1;
}

/* A member's data as a join carries it. */
struct MemberData {
    const void *bytes;
    ULONG size;
};

/* What a join sends: its record, then the event pipe's path, the private and the public data. */
struct JoinRequest {
    JoinRequest(LPIMPLCONTEXT ctx, CMPHANDLE GroupHandle, CMGROUPNAME name, CMMEMBERNUM member,
                MemberData privateInfo, MemberData publicInfo)
        : groupName(name), memberNo(member), privateData(privateInfo), publicData(publicInfo)
    {
        pathSize = cmproto::FormatEventPipePath(path, static_cast<int>(ctx->procId),
                                                static_cast<int>(ctx->threadId),
                                                reinterpret_cast<uintptr_t>(GroupHandle)) +
                   1;
    }
    uint64_t payloadSize() const
    {
        return cmproto::JoinPayloadSize(pathSize, privateData.size, publicData.size);
    }
    uint64_t requestSize() const { return cmproto::JoinRequestSize(payloadSize()); }

    char path[cmproto::kEventPipePathCapacity];
    size_t pathSize; /* with the terminator */
    CMGROUPNAME groupName;
    CMMEMBERNUM memberNo;
    MemberData privateData;
    MemberData publicData;
};

/* Gives back what a joining handle holds, unless the join got as far as a membership. */
class JoinCleanupGuard {
public:
    explicit JoinCleanupGuard(LPIMPLGRPHANDLE h) : h_(h) {}
    ~JoinCleanupGuard()
    {
        if (h_ != nullptr)
            JoinCleanup(h_);
    }
    JoinCleanupGuard(const JoinCleanupGuard &) = delete;
    JoinCleanupGuard &operator=(const JoinCleanupGuard &) = delete;
    void Dismiss() { h_ = nullptr; }

private:
    LPIMPLGRPHANDLE h_;
};

/* The join's first phase: the handle's event buffer, its group name and its event pipe. */
bool SetUpJoiningHandle(LPVANTIKERR Error, LPIMPLGRPHANDLE h, const JoinRequest &join)
{
    h->groupEvent = calloc(1, sizeof(GROUPEVENT));
    if (h->groupEvent == nullptr) {
        int err = GetLastError();
        FailNoMemory(Error, "CMGroupJoin", err, "calloc failed - %d", err);
        return false;
    }
    h->groupName = strdup(join.groupName);
    if (h->groupName == nullptr) {
        FailNoMemory(Error, "CMGroupJoin", GetLastError(), "Internal DLL calloc failure");
        return false;
    }
    h->groupEventPendingFlag = 0;
    int fd = OpenEventPipe(join.path);
    if (fd < 0) {
        CmFail(Error, CMERROR_RESOURCE, static_cast<ULONG>(GetLastError()), "CMGroupJoin",
               "can't establish event pipe(%s)", join.path);
        return false;
    }
    h->eventPipe = fd;
    return true;
}

void FillJoinRequest(LPCMMSG request, LPIMPLCONTEXT ctx, const JoinRequest &join)
{
    CmFillHeader(request, CMMSGTYPE_GROUPJOIN, join.requestSize(), CmNextSeqNo(ctx->veZorInfo),
                 ctx->procId, ctx->threadId);
    GROUPJOIN *record = reinterpret_cast<GROUPJOIN *>(request->data);
    record->memberNo = join.memberNo;
    CopyGroupName(record->groupName, join.groupName);
    record->eventPipeNameSize = static_cast<UCHAR>(join.pathSize);
    record->privateDataSize = join.privateData.size;
    record->publicDataSize = join.publicData.size;
    UCHAR *data = record->data;
    memcpy(data, join.path, join.pathSize);
    CmCopyOut(data + join.pathSize, join.privateData.bytes, join.privateData.size);
    CmCopyOut(data + join.pathSize + join.privateData.size, join.publicData.bytes, join.publicData.size);
}

/* The join's second phase: the request out, and the membership granted into the handle. */
bool SendJoin(LPVANTIKERR Error, LPIMPLCONTEXT ctx, LPIMPLGRPHANDLE h, const JoinRequest &join)
{
    /* Request and response share one zero-filled block; the response starts aligned. */
    const size_t requestSize = static_cast<size_t>(join.requestSize());
    const size_t responseCapacity = cmproto::JoinResponseCapacity(static_cast<size_t>(join.payloadSize()));
    const size_t responseOffset = (requestSize + alignof(CMMSG) - 1) & ~(alignof(CMMSG) - 1);
    std::unique_ptr<UCHAR, FreeDeleter> block(static_cast<UCHAR *>(calloc(1, responseOffset + responseCapacity)));
    if (!block) {
        FailNoMemory(Error, "CMGroupJoin", GetLastError(), "Internal DLL calloc failure");
        return false;
    }
    LPCMMSG request = reinterpret_cast<LPCMMSG>(block.get());
    FillJoinRequest(request, ctx, join);
    LPCMMSG response = reinterpret_cast<LPCMMSG>(block.get() + responseOffset);
    response->size = static_cast<USHORT>(responseCapacity);
    if (!CmCall(Error, ctx->veZorInfo, request, response, "CMGroupJoin"))
        return false;
    TakeGrantedMembership(h, *reinterpret_cast<const GROUPJOIN *>(response->data));
    return true;
}

/*
 * The join's last phase: the membership is made, and the join completes
 * with the daemon's first reconfiguration in the pipe. A time-out leaves
 * the membership in place, as hosts expect.
 */
CMSTATUS AwaitFirstReconfiguration(LPVANTIKERR Error, LPIMPLCONTEXT ctx, CMPHANDLE GroupHandle)
{
    CMGROUPMAP map;
    for (int count = 0; count < kJoinWaitCalls; count++) {
        CMGROUPEVENT event = CMGroupGetStatus(Error, GroupHandle, &map, kJoinWaitMs, nullptr, 0);
        if (event == CMGROUPEVENT_RECONFIG)
            return 1;
        if (event != CMGROUPEVENT_NULL) {
            CmWriteLine(&ctx->callBacks, ctx->callBackContext, "Linux: unexpected return value %d count=%d",
                        static_cast<int>(event), count);
            return 0;
        }
    }
    CmWriteLine(&ctx->callBacks, ctx->callBackContext, "Linux: Timeout for reconfiguration event");
    CmFail(Error, CMERROR_DAEMON, 0, {"CMGroupJoin", "10"}, "Linux: Timeout for reconfiguration event");
    return 0;
}

enum class Attach { Linked, Refused, AttachFailed, Unattached };

void FillContext(LPIMPLCONTEXT ctx, const CMCALLBACKS *CallBacks, CMCALLBACKCTX CallBackContext)
{
    ctx->veZorInfo = &VEZorInfo;
    ctx->id = CM_CONTEXT_TAG;
    ctx->procId = static_cast<ULONG>(getpid());
    ctx->threadId = CmThreadId();
    ctx->traceFlags = 0;
    if (CallBacks != nullptr)
        ctx->callBacks = *CallBacks;
    ctx->callBackContext = CallBackContext;
    ctx->serNo = std::atomic_ref<USHORT>(VEZorInfo.serNo).fetch_add(1, std::memory_order_relaxed);
    InitializeListHead(&ctx->grpHdlList);
}

/*
 * The first context of a process connects it to the daemon; the connection
 * then lasts while any context is live. The context is linked while
 * init_mutex is held, so the deletion of the last context, which closes the
 * connection under the same lock, is ordered with every creation.
 */
Attach AttachAndLink(LPIMPLCONTEXT ctx, const CMCALLBACKS *CallBacks, CMCALLBACKCTX CallBackContext)
{
    MutexLock initLock(&init_mutex);
    /* Zeroing a live context would cut it out of the list under its neighbours. */
    if (CheckCtxIsValid(ctx) != nullptr && ContextIsLinked(ctx))
        return Attach::Refused;
    memset(ctx, 0, sizeof(*ctx));
    Attach outcome = Attach::Linked;
    if (!InitializedFlag()) {
        if (VEZorInfo.ctxCount == 0 && !CmProcessAttach(&VEZorInfo))
            return Attach::Unattached;
        if (!CmThreadAttach(&VEZorInfo))
            outcome = Attach::AttachFailed;
        SetInitializedFlag(1);
    }
    FillContext(ctx, CallBacks, CallBackContext);
    MutexLock lock(&VEZorInfo.mutex);
    InsertTailList(&VEZorInfo.ctxList, &ctx->listEntry);
    VEZorInfo.ctxCount++;
    return outcome;
}

} // namespace

extern "C" {

/* ---- Contexts ---------------------------------------------------------- */

CM_EXPORT LPIMPLCONTEXT CheckCtxIsValid(CMCONTEXT Context)
{
    LPIMPLCONTEXT ctx = static_cast<LPIMPLCONTEXT>(Context);
    return ctx != nullptr && ctx->id == CM_CONTEXT_TAG ? ctx : nullptr;
}

CM_EXPORT CMSTATUS CMInitContext(LPVANTIKERR Error, CMCONTEXT Context, LPCMCALLBACKS CallBacks,
                                 CMCALLBACKCTX CallBackContext, CMEXTENSION, CMFLAGS)
{
    LPIMPLCONTEXT ctx = static_cast<LPIMPLCONTEXT>(Context);
    Attach outcome = ctx != nullptr ? AttachAndLink(ctx, CallBacks, CallBackContext) : Attach::Refused;
    switch (outcome) {
    case Attach::Refused:
    case Attach::Unattached:
        FailBadContext(Error, "CMInitContext", Context);
        return 0;
    case Attach::AttachFailed:
        /* Written once init_mutex is released: the host's Trace may call the library. */
        CmWriteLine(CallBacks, CallBackContext, "CM:CMInitContext: CmThreadAttach failed.\n");
        break;
    case Attach::Linked:
        break;
    }
    return 1;
}

CM_EXPORT CMSTATUS CMTrace(LPVANTIKERR Error, CMCONTEXT Context, CMEXTENSION, CMFLAGS Flags)
{
    LPIMPLCONTEXT ctx = ContextOf(Error, Context, "CMTrace");
    if (ctx == nullptr)
        return 0;
    ctx->traceFlags = Flags;
    return 1;
}

CM_EXPORT int CommonContextCleanup(LPIMPLCONTEXT ctx)
{
    while (LPIMPLGRPHANDLE grpHandle = OldestMembership(ctx)) {
        USHORT type = grpHandle->eventPipe != 0 ? CMMSGTYPE_GROUPEXIT : CMMSGTYPE_GROUPDEREGISTER;
        int status = CommonClientExit(grpHandle, type);
        if (status != 0)
            return status;
    }
    {
        MutexLock lock(&ctx->veZorInfo->mutex);
        RemoveEntryList(&ctx->listEntry);
        ctx->veZorInfo->ctxCount--;
    }
    memset(ctx, 0, sizeof(*ctx));
    return 0;
}

CM_EXPORT CMSTATUS CMDeleteContext(LPVANTIKERR Error, CMCONTEXT Context, CMEXTENSION, CMFLAGS)
{
    LPIMPLCONTEXT ctx = LinkedContextOf(Error, Context, "CMDeleteContext");
    if (ctx == nullptr)
        return 0;
    int status = CommonContextCleanup(ctx);
    if (status != 0) {
        CmFail(Error, CMERROR_RESOURCE, 0, "CMDeleteContext", "Can't Cleanup Context(" CM_PTRX ") - status(%d)",
               CM_PTRARG(Context), status);
        return 0;
    }
    MutexLock initLock(&init_mutex);
    bool lastContext;
    {
        MutexLock lock(&VEZorInfo.mutex);
        lastContext = VEZorInfo.ctxCount == 0;
    }
    if (lastContext) {
        CmThreadDetach(&VEZorInfo);
        SetInitializedFlag(0);
    }
    return 1;
}

/* ---- Cluster and node queries ----------------------------------------- */

CM_EXPORT CMSTATUS CMGetVersionInfo(LPCMVERSIONINFO ClientVersionInfo,
                                    LPCMVERSIONINFO CMVersionInfo, LPSTR VendorId,
                                    LONG VendorIdSize, CMEXTENSION)
{
    CMVersionInfo->MajorVersion = kInterfaceMajor;
    CMVersionInfo->MinorVersion = kInterfaceMinor;
    if (VendorIdSize > 0)
        memcpy(VendorId, kVendorId, std::min<size_t>(static_cast<size_t>(VendorIdSize), sizeof(kVendorId)));
    return ClientVersionInfo->MajorVersion == kInterfaceMajor;
}

CM_EXPORT ULONG CMGetDataTypeSize(LPVANTIKERR Error, CMDATATYPE DataType, CMEXTENSION, CMFLAGS)
{
    switch (DataType) {
    case CMDATATYPE_CONTEXT:
        return sizeof(IMPLCONTEXT);
    case CMDATATYPE_PGRPHANDLE:
    case CMDATATYPE_SGRPHANDLE:
        return sizeof(IMPLGRPHANDLE);
    }
    CmFail(Error, CMERROR_BADARG, 0, "CMGetDataTypeSize", "Bad DataType");
    return 0;
}

CM_EXPORT LONG CMGetAttributeValue(LPVANTIKERR Error, CMATTRIBUTE Attribute, CMEXTENSION, CMFLAGS)
{
    switch (Attribute) {
    case CMATTRIBUTE_MAX_NODENAME:
        return CM_NODENAME_SIZE;
    case CMATTRIBUTE_MAX_MEMBERS:
        return static_cast<LONG>(VEZorInfo.maxMembers);
    case CMATTRIBUTE_MAX_NODES:
        return static_cast<LONG>(VEZorInfo.maxNodes);
    }
    CmFail(Error, CMERROR_BADARG, 0, "CMGetAttributeValue", "Bad Attribute");
    return -1;
}

CM_EXPORT CMSTATUS CMGetNodeNum(LPVANTIKERR Error, CMCONTEXT Context, LPCMNODENUM NodeNum,
                                CMEXTENSION, CMFLAGS)
{
    LPIMPLCONTEXT ctx = ContextOf(Error, Context, "CMGetNodeNum");
    if (ctx == nullptr)
        return 0;
    *NodeNum = ctx->veZorInfo->myNodeNum;
    return 1;
}

CM_EXPORT CMSTATUS CMGetNodeName(LPVANTIKERR Error, CMCONTEXT Context, CMNODENUM NodeNum,
                                 CMNODENAME NodeName, ULONG NodeNameBufSize, PULONG NodeNameSize,
                                 CMEXTENSION, CMFLAGS)
{
    LPIMPLCONTEXT ctx = ContextOf(Error, Context, "CMGetNodeName");
    if (ctx == nullptr)
        return 0;
    if (NodeNum >= ctx->veZorInfo->maxNodes || NodeNum >= CM_MAX_NODES) {
        CmFail(Error, CMERROR_BADARG, 0, "CMGetNodeName", "Bad Node Number[%d]", static_cast<int>(NodeNum));
        return 0;
    }
    CmQuery<CMMSGTYPE_NODENAMES> query(ctx);
    if (!query.Exchange(Error, "CMGetNodeName"))
        return 0;
    const UCHAR *slot = query.answer().nameList[NodeNum];
    ULONG size = std::min<ULONG>(strnlen(reinterpret_cast<const char *>(slot), CM_NODENAME_SIZE) + 1,
                                 CM_NODENAME_SIZE);
    size = std::min(size, NodeNameBufSize);
    *NodeNameSize = size;
    CmCopyOut(NodeName, slot, size);
    return 1;
}

CM_EXPORT CMSTATUS CMGetNodeList(LPVANTIKERR Error, CMCONTEXT Context, PULONG NodeMap,
                                 ULONG NodeMapElements, PULONG ActiveNodes, CMEXTENSION, CMFLAGS)
{
    LPIMPLCONTEXT ctx = ContextOf(Error, Context, "CMGetNodeList");
    if (ctx == nullptr)
        return 0;
    ULONG maxNodes = ctx->veZorInfo->maxNodes;
    if (NodeMapElements < maxNodes) {
        CmFail(Error, CMERROR_BADARG, 0, "CMGetNodeList", "Insufficient NodeMapElements[%d]- need[%d]",
               static_cast<int>(NodeMapElements), static_cast<int>(maxNodes));
        return 0;
    }
    CmQuery<CMMSGTYPE_NODESTATE> query(ctx);
    /* The exchange reports under the name of the daemon's request. */
    if (!query.Exchange(Error, "CMGetNodeState"))
        return 0;
    const NMNODEMAP &up = query.answer().nodeMap;
    ULONG count = 0;
    for (ULONG node = 0; node < maxNodes && node < CM_MAX_NODES; node++) {
        if (cmproto::HasNode(up, node))
            NodeMap[count++] = node;
    }
    *ActiveNodes = count;
    return 1;
}

/* ---- Groups ------------------------------------------------------------ */

CM_EXPORT void JoinCleanup(LPIMPLGRPHANDLE grpHandle)
{
    free(grpHandle->groupEvent);
    grpHandle->groupEvent = nullptr;
    free(grpHandle->groupName);
    grpHandle->groupName = nullptr;
    if (grpHandle->eventPipe != 0) {
        close(grpHandle->eventPipe);
        grpHandle->eventPipe = 0;
    }
}

CM_EXPORT CMSTATUS CMGroupGetList(LPVANTIKERR Error, CMCONTEXT Context, CMGROUPNAME GroupName,
                                  LPCMGROUPMAP MemberMap, CMEXTENSION, CMFLAGS)
{
    LPIMPLCONTEXT ctx = ContextOf(Error, Context, "CMGroupGetList");
    if (ctx == nullptr)
        return 0;
    CmQuery<CMMSGTYPE_GROUPINFO> query(ctx);
    CopyGroupName(query.request().groupName, GroupName);
    if (!query.Exchange(Error, "CMGroupGetList"))
        return 0;
    const GROUPINFO &info = query.answer();
    char answered[CM_GROUPNAME_SIZE + 1] = {};
    memcpy(answered, info.groupName, strnlen(reinterpret_cast<const char *>(info.groupName), CM_GROUPNAME_SIZE));
    if (strcmp(answered, GroupName) != 0) {
        CmFail(Error, CMERROR_BADARG, 0, "CMGroupGetList", "Bad Group return(%s)", answered);
        return 0;
    }
    *MemberMap = info.memberMap;
    return 1;
}

CM_EXPORT CMGROUPEVENT CMGroupGetStatus(LPVANTIKERR Error, CMPHANDLE GroupHandle,
                                        LPCMGROUPMAP MemberMap, CMTIME Timeout, CMEXTENSION,
                                        CMFLAGS)
{
    LPIMPLCONTEXT ctx = OwnerOf(Error, GroupHandle, "CMGetGroupStatus");
    if (ctx == nullptr)
        return CMGROUPEVENT_EINVAL;
    LPIMPLGRPHANDLE h = AsHandle(GroupHandle);
    if (h->eventPipe == 0) {
        CmFail(Error, CMERROR_BADARG, 0, "CMGetGroupStatus", "not a primary member");
        return CMGROUPEVENT_EINVAL;
    }
    if (CMGroupGetList(Error, ctx, h->groupName, MemberMap, nullptr, 0) != 1)
        return CMGROUPEVENT_EINVAL;
    if (!h->groupEventPendingFlag) {
        switch (FetchEvent(Error, h, Timeout)) {
        case Fetch::Failed:
            return CMGROUPEVENT_EINVAL;
        case Fetch::Nothing:
            return CMGROUPEVENT_NULL;
        case Fetch::Read:
            break;
        }
    }
    struct timeval now;
    if (gettimeofday(&now, nullptr) != 0) {
        h->groupEventPendingFlag = 1;
        CmFail(Error, CMERROR_DAEMON, 0, "CMGetGroupStatus", "gettimeofday failed - %d", GetLastError());
        return CMGROUPEVENT_EINVAL;
    }
    const GROUPEVENT *event = static_cast<const GROUPEVENT *>(h->groupEvent);
    if (!EventIsDue(event, now)) {
        h->groupEventPendingFlag = 1;
        SleepMs(Timeout);
        return CMGROUPEVENT_NULL;
    }
    h->groupEventPendingFlag = 0;
    h->ioPending = 0;
    *MemberMap = event->memberMap;
    return event->event;
}

CM_EXPORT CMSTATUS CMGroupJoin(LPVANTIKERR Error, CMCONTEXT Context, CMGROUPNAME GroupName,
                               CMMEMBERNUM *MemberNum, PVOID PrivateInfo, ULONG PrivateInfoSize,
                               PVOID PublicInfo, ULONG PublicInfoSize, CMPHANDLE GroupHandle,
                               CMEXTENSION, CMFLAGS)
{
    LPIMPLCONTEXT ctx = ContextOf(Error, Context, "CMGroupJoin");
    if (ctx == nullptr)
        return 0;
    LPIMPLGRPHANDLE h = AsHandle(GroupHandle);
    memset(h, 0, sizeof(*h));
    JoinRequest join(ctx, GroupHandle, GroupName, *MemberNum, {PrivateInfo, PrivateInfoSize},
                     {PublicInfo, PublicInfoSize});
    if (join.requestSize() > CMMSG_MAX_SIZE) {
        CmFail(Error, CMERROR_BADARG, 0, "CMGroupJoin",
               "join request too large(%" PRIu64 " bytes) - limit(%u)", join.requestSize(), CMMSG_MAX_SIZE);
        return 0;
    }
    {
        JoinCleanupGuard cleanup(h);
        if (!SetUpJoiningHandle(Error, h, join) || !SendJoin(Error, ctx, h, join))
            return 0;
        cleanup.Dismiss();
    }
    *MemberNum = h->memberNo;
    LinkMembership(ctx, h);
    return AwaitFirstReconfiguration(Error, ctx, GroupHandle);
}

CM_EXPORT CMSTATUS CMGroupRegister(LPVANTIKERR Error, CMCONTEXT Context, CMGROUPNAME GroupName,
                                   CMMEMBERNUM MemberNum, CMSHANDLE GroupHandle, CMEXTENSION,
                                   CMFLAGS)
{
    LPIMPLCONTEXT ctx = ContextOf(Error, Context, "CMGroupRegister");
    if (ctx == nullptr)
        return 0;
    LPIMPLGRPHANDLE h = AsHandle(GroupHandle);
    memset(h, 0, sizeof(*h));
    CmQuery<CMMSGTYPE_GROUPREGISTER> query(ctx);
    query.request().memberNo = MemberNum;
    CopyGroupName(query.request().groupName, GroupName);
    if (!query.Exchange(Error, "CMGroupRegister"))
        return 0;
    /* A secondary member has no event pipe. */
    TakeGrantedMembership(h, query.answer());
    LinkMembership(ctx, h);
    return 1;
}

/*
 * Ends one membership. Once it has ended, whatever the handle holds is
 * released, whichever kind of exit was asked for, so a primary handle ended
 * by a deregistration loses neither its pipe nor its buffers. A closed
 * channel means the daemon has ended every membership made on it when the
 * connection closed: the handle is then released without asking, or after
 * this call's own exchange closed the channel. A failure on an open channel
 * (a refusal, an answer that did not fit) changes nothing, so the exit can
 * be made again.
 */
CM_EXPORT int CommonClientExit(LPIMPLGRPHANDLE grpHandle, USHORT type)
{
    LPIMPLCONTEXT ctx = static_cast<LPIMPLCONTEXT>(grpHandle->ctx);
    if (!CmChannelIsClosed(ctx->veZorInfo)) {
        int status = ExchangeExit(ctx, grpHandle, type);
        if (status != 0 && !CmChannelIsClosed(ctx->veZorInfo))
            return status;
    }
    ReleaseMembership(ctx, grpHandle);
    return 0;
}

CM_EXPORT CMSTATUS CMGroupExit(LPVANTIKERR Error, CMPHANDLE GroupHandle, CMEXTENSION, CMFLAGS)
{
    return EndMembership(Error, GroupHandle, CMMSGTYPE_GROUPEXIT, "CMGroupExit");
}

CM_EXPORT CMSTATUS CMGroupDeregister(LPVANTIKERR Error, CMSHANDLE GroupHandle, CMEXTENSION, CMFLAGS)
{
    return EndMembership(Error, GroupHandle, CMMSGTYPE_GROUPDEREGISTER, "CMGroupDeregister");
}

/* ---- Member data ------------------------------------------------------- */

CM_EXPORT CMSTATUS CMGetMemberPrivateInfo(LPVANTIKERR Error, CMPHANDLE GroupHandle,
                                          CMMEMBERNUM MemberNum, PVOID Info, ULONG InfoBufSize,
                                          PULONG InfoSize, CMEXTENSION, CMFLAGS)
{
    LPIMPLCONTEXT ctx = OwnerOf(Error, GroupHandle, "CMGetMemberPrivateInfo");
    if (ctx == nullptr)
        return 0;
    LPIMPLGRPHANDLE h = AsHandle(GroupHandle);
    CmRequest<CMMSGTYPE_PRIVATEINFO> request(ctx);
    /* The member asked about travels in the header's status; the record names the asker. */
    request.msg()->status = static_cast<LONG>(MemberNum);
    request.payload().memberNo = h->memberNo;
    request.payload().memberCtx = MemberToken(h);
    return FetchMemberData(Error, ctx, request, "CMGetMemberPrivateInfo", Info, InfoBufSize, InfoSize);
}

CM_EXPORT CMSTATUS CMGetMemberPublicInfo(LPVANTIKERR Error, CMCONTEXT Context,
                                         CMGROUPNAME GroupName, CMMEMBERNUM MemberNum, PVOID Info,
                                         ULONG InfoBufSize, PULONG InfoSize, CMEXTENSION, CMFLAGS)
{
    LPIMPLCONTEXT ctx = ContextOf(Error, Context, "CMGetMemberPublicInfo");
    if (ctx == nullptr)
        return 0;
    CmRequest<CMMSGTYPE_PUBLICINFO> request(ctx);
    request.payload().memberNo = MemberNum;
    CopyGroupName(request.payload().groupName, GroupName);
    return FetchMemberData(Error, ctx, request, "CMGetMemberPublicInfo", Info, InfoBufSize, InfoSize);
}

} // extern "C"
