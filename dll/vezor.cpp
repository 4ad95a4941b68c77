/*
 * The daemon link: the process state, the connection to the daemon with its
 * identification handshake, the request exchange, and the error record fill.
 */
#include "vezor.h"

#include <errno.h>
#include <stdarg.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

#include "cmproto.h"
#include "request.h"

extern "C" {
CM_EXPORT CMDLLINFO VEZorInfo = {
    PTHREAD_MUTEX_INITIALIZER, -1, 0, 0, 0, 0, 0, 0, 0, 0, {}, {nullptr, nullptr}, 0};
CM_EXPORT int initialized = 0;
CM_EXPORT pthread_mutex_t init_mutex = PTHREAD_MUTEX_INITIALIZER;
}

/* glibc's assertion report; declared here so the preconditions hold in every build. */
extern "C" void __assert_fail(const char *assertion, const char *file, unsigned int line,
                              const char *function) noexcept __attribute__((noreturn));

namespace {

/* Copies at most max characters of src and a terminator. */
void CopyCut(UCHAR *dst, const char *src, size_t max)
{
    size_t n = src != nullptr ? strnlen(src, max) : 0;
    CmCopyOut(dst, src, n);
    dst[n] = '\0';
}

/*
 * Writes a whole message. send with MSG_NOSIGNAL: a daemon that has gone must
 * not raise SIGPIPE in the host; the write then fails with EPIPE. A write
 * interrupted before it moved any byte is repeated.
 */
struct SendResult {
    ssize_t lastResult; /* the failing call's result, or the last one's */
    int lastErrno;
    size_t bytesSent;
    bool ok;
};

SendResult SendAll(int fd, const void *bytes, size_t length)
{
    const char *cursor = static_cast<const char *>(bytes);
    size_t left = length;
    while (left > 0) {
        ssize_t rc;
        do {
            rc = send(fd, cursor, left, MSG_NOSIGNAL);
        } while (rc < 0 && errno == EINTR);
        if (rc <= 0 || static_cast<size_t>(rc) > left)
            return {rc, errno, length - left, false};
        cursor += rc;
        left -= static_cast<size_t>(rc);
    }
    return {static_cast<ssize_t>(length), 0, length, true};
}

/* Closes the request channel; later requests fail without sending a byte. */
void CloseChannel(LPCMDLLINFO veZorInfo)
{
    if (veZorInfo->cmRequestPipe >= 0)
        close(veZorInfo->cmRequestPipe);
    veZorInfo->cmRequestPipe = -1;
}

/*
 * The daemon's socket lies in /tmp, where anyone may bind it first: only a
 * peer running as root or as the caller's own user is taken for the daemon.
 */
bool PeerIsTrusted(int fd)
{
    struct ucred cred = {};
    socklen_t length = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof(cred))
        return false;
    return cred.uid == 0 || cred.uid == geteuid();
}

int ConnectToDaemon(LPCMDLLINFO veZorInfo)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, cmproto::kSocketPath, sizeof(cmproto::kSocketPath));
    int rc = connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof(address));
    if (rc == 0 && !PeerIsTrusted(fd)) {
        errno = EACCES;
        rc = -1;
    }
    if (rc != 0) {
        veZorInfo->errCode = static_cast<ULONG>(GetLastError());
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

/* How one response came in, and whether the stream is still in step. */
struct Received {
    enum { Complete, ReadFailure, Overflow, OverRead } failure;
    bool outOfStep;
    int lastErrno; /* errno right after the last read */
    int rcRead;    /* the last read's result */
    int bytesRead; /* response bytes received, counting whole chunks */
    int declared;  /* the length the response declares */
};

/* The size field is judged only once both of its bytes have arrived. */
constexpr int kSizeKnown = offsetof(CMMSG, size) + sizeof(USHORT);

/*
 * Reads one response in whole chunks into respMsg, never beyond its preset
 * capacity. An answer that declares more than the capacity fails as an
 * overflow, but is read to its end and dropped, so the next exchange starts
 * in step with the daemon.
 */
Received ReceiveResponse(int fd, LPCMMSG respMsg)
{
    const int respSize = respMsg->size;
    UCHAR *resp = reinterpret_cast<UCHAR *>(respMsg);
    UCHAR buffer[CMMSG_READ_CHUNK];
    Received r = {Received::Complete, false, 0, 0, 0, respSize};
    bool draining = false;
    for (;;) {
        ssize_t rc;
        do {
            rc = read(fd, buffer, CMMSG_READ_CHUNK);
            r.lastErrno = errno;
        } while (rc < 0 && r.lastErrno == EINTR);
        if (rc <= 0 || (!draining && r.bytesRead >= kSizeKnown && respMsg->size < CMMSG_HDR_SIZE)) {
            if (!draining) {
                r.failure = Received::ReadFailure;
                r.rcRead = static_cast<int>(rc);
            }
            r.outOfStep = r.bytesRead > 0;
            return r;
        }
        if (r.bytesRead < respSize) {
            size_t room = static_cast<size_t>(respSize - r.bytesRead);
            memcpy(resp + r.bytesRead, buffer, std::min(static_cast<size_t>(rc), room));
        }
        r.bytesRead += static_cast<int>(rc);
        if (r.bytesRead < kSizeKnown)
            continue;
        if (!draining) {
            r.declared = respMsg->size;
            if (r.declared > respSize) {
                r.failure = Received::Overflow;
                draining = true;
            }
        }
        if (r.bytesRead == r.declared) {
            if (r.declared < static_cast<int>(CMMSG_HDR_SIZE)) {
                r.failure = Received::ReadFailure;
                r.rcRead = static_cast<int>(rc);
                r.outOfStep = true;
            }
            return r;
        }
        if (r.bytesRead > r.declared) {
            if (!draining)
                r.failure = Received::OverRead;
            r.outOfStep = true;
            return r;
        }
    }
}

/*
 * Whether a failed exchange leaves the stream unusable. A daemon that has
 * gone (EPIPE, ECONNRESET, the end of the stream) never answers on it again,
 * and bytes sent or received part-way leave the position in it unknown.
 * Other failures before any byte moved leave the stream as it was.
 */
bool StreamIsLost(const SendResult &sent, const Received &received)
{
    if (!sent.ok)
        return sent.bytesSent > 0 || sent.lastErrno == EPIPE || sent.lastErrno == ECONNRESET;
    if (received.outOfStep)
        return true;
    return received.failure == Received::ReadFailure &&
           (received.rcRead == 0 || received.lastErrno == ECONNRESET);
}

} // namespace

void CmFailV(LPVANTIKERR err, CMERROR category, ULONG osError, CmErrorSite site, const char *format,
             va_list args)
{
    if (err == nullptr)
        return;
    err->ErrorCategory = static_cast<DWORD>(category);
    err->OSErrorCode = osError;
    CopyCut(err->Operation, site.operation, sizeof(err->Operation) - 1);
    CopyCut(err->Location, site.location, sizeof(err->Location) - 1);
    vsnprintf(reinterpret_cast<char *>(err->OtherInfo), sizeof(err->OtherInfo), format, args);
}

void CmFail(LPVANTIKERR err, CMERROR category, ULONG osError, CmErrorSite site, const char *format,
            ...)
{
    va_list args;
    va_start(args, format);
    CmFailV(err, category, osError, site, format, args);
    va_end(args);
}

bool CmChannelIsClosed(LPCMDLLINFO veZorInfo)
{
    MutexLock lock(&veZorInfo->mutex);
    return veZorInfo->cmRequestPipe < 0;
}

void CmTraceDestination(LPCMDLLINFO veZorInfo, CMCALLBACKS *callBacks,
                        CMCALLBACKCTX *callBackContext)
{
    MutexLock lock(&veZorInfo->mutex);
    if (IsListEmpty(&veZorInfo->ctxList))
        return;
    LPIMPLCONTEXT oldest = CONTAINING_RECORD(veZorInfo->ctxList.Flink, IMPLCONTEXT, listEntry);
    *callBacks = oldest->callBacks;
    *callBackContext = oldest->callBackContext;
}

extern "C" {

CM_EXPORT int GetLastError(void)
{
    return errno;
}

CM_EXPORT int InitCmLibrary(void)
{
    return CmProcessAttach(&VEZorInfo);
}

CM_EXPORT int CmProcessAttach(LPCMDLLINFO veZorInfo)
{
    veZorInfo->procId = static_cast<DWORD>(getpid());
    veZorInfo->myNodeNum = CM_UNKNOWN;
    veZorInfo->maxNodes = CM_UNKNOWN;
    InitializeListHead(&veZorInfo->ctxList);
    int rc = pthread_mutex_init(&veZorInfo->mutex, nullptr);
    if (rc != 0) {
        veZorInfo->errCode = static_cast<ULONG>(rc);
        return 0;
    }
    return 1;
}

CM_EXPORT int CmThreadAttach(LPCMDLLINFO veZorInfo)
{
    if (veZorInfo->threadCount > 0) {
        veZorInfo->threadCount++;
        return 1;
    }
    int fd = ConnectToDaemon(veZorInfo);
    if (fd < 0) {
        CmTracePrintf(veZorInfo, "CM:CmThreadAttach: socket not connected (error=%d)\n",
                      static_cast<int>(veZorInfo->errCode));
        return 0;
    }
    veZorInfo->cmRequestPipe = fd;
    if (!CheckCMIDInfo(veZorInfo) || !GetCMNodeInfo(veZorInfo)) {
        CloseChannel(veZorInfo);
        return 0;
    }
    veZorInfo->threadCount++;
    return 1;
}

CM_EXPORT void CmThreadDetach(LPCMDLLINFO veZorInfo)
{
    if (veZorInfo->threadCount == 0)
        return;
    if (--veZorInfo->threadCount > 0)
        return;
    /* The channel may already be closed by an exchange that lost its step. */
    if (veZorInfo->cmRequestPipe >= 0) {
        /* The goodbye names no process or thread: the connection says whose it is. */
        CmRequest<CMMSGTYPE_CLIENTEXIT> goodbye;
        goodbye.Address(0, 0, 0);
        SendResult sent = SendAll(veZorInfo->cmRequestPipe, goodbye.msg(), goodbye.kSize);
        if (!sent.ok) {
            CmTracePrintf(veZorInfo, "CmThreadDetach(): Internal Error %d %d\n",
                          static_cast<int>(sent.lastResult), sent.lastErrno);
        }
    }
    CloseChannel(veZorInfo);
}

CM_EXPORT int CheckCMIDInfo(LPCMDLLINFO veZorInfo)
{
    /* The handshake takes no sequence number. */
    CmRequest<CMMSGTYPE_IDINFO> request;
    request.Address(0, veZorInfo->procId, CmThreadId());
    CmResponse<CMMSGTYPE_IDINFO> response;
    if (!CmExchange(veZorInfo, request.msg(), response.receive()).ok())
        return 0;
    const CMIDINFO &id = response.payload();
    return id.majorVersion == CM_PROTOCOL_MAJOR && id.minorVersion == CM_PROTOCOL_MINOR;
}

CM_EXPORT int GetCMNodeInfo(LPCMDLLINFO veZorInfo)
{
    CmRequest<CMMSGTYPE_NODEINFO> request;
    request.Address(CmNextSeqNo(veZorInfo), veZorInfo->procId, CmThreadId());
    CmResponse<CMMSGTYPE_NODEINFO> response;
    if (!CmExchange(veZorInfo, request.msg(), response.receive()).ok())
        return 0;
    const NODEINFO &info = response.payload();
    veZorInfo->myNodeNum = info.myNodeNum;
    veZorInfo->maxNodes = info.maxNodes;
    veZorInfo->maxMembers = info.maxMembers;
    size_t n = strnlen(reinterpret_cast<const char *>(info.clusterName), CM_CLUSTERNAME_SIZE - 1);
    memcpy(veZorInfo->clusterName, info.clusterName, n);
    veZorInfo->clusterName[n] = '\0';
    return 1;
}

/*
 * One request out, one response in: 0 on success, 1 on failure. The response
 * is complete when as many bytes arrived as its own size field declares; every
 * read asks for a whole chunk, so bytes behind the declared length count as an
 * over-read. A failure that leaves the stream unusable closes the channel:
 * with its position unknown a later exchange could take stale bytes for its
 * answer, and once the daemon has gone every membership on it has ended.
 */
CM_EXPORT int CMRPC(LPCMDLLINFO veZorInfo, LPCMMSG reqMsg, LPCMMSG respMsg)
{
    if (!(reqMsg->size >= ((sizeof(CMMSG) - 1) + (0))))
        __assert_fail("reqMsg->size >= ((sizeof(CMMSG)-1)+(0))", "vezor", __LINE__, "CMRPC");
    if (!(respMsg->size >= ((sizeof(CMMSG) - 1) + (0))))
        __assert_fail("respMsg->size >= ((sizeof(CMMSG)-1)+(0))", "vezor", __LINE__, "CMRPC");

    const int respSize = respMsg->size;
    SendResult sent;
    Received received = {};
    {
        MutexLock lock(&veZorInfo->mutex);
        sent = SendAll(veZorInfo->cmRequestPipe, reqMsg, reqMsg->size);
        if (sent.ok)
            received = ReceiveResponse(veZorInfo->cmRequestPipe, respMsg);
        if (StreamIsLost(sent, received))
            CloseChannel(veZorInfo);
    }

    if (!sent.ok) {
        CmTracePrintf(veZorInfo,
                      "CM:CMRPC: write error occurred: errno=%d, rcWrite=%d, bytesWritten=%d\n",
                      sent.lastErrno, static_cast<int>(sent.lastResult),
                      static_cast<int>(sent.bytesSent));
        return 1;
    }
    switch (received.failure) {
    case Received::Complete:
        return 0;
    case Received::ReadFailure:
        CmTracePrintf(veZorInfo,
                      "CM:CMRPC: read error occurred: errno=%d, rcRead=%d, bytesRead=%d\n",
                      received.lastErrno, received.rcRead, received.bytesRead);
        break;
    case Received::Overflow:
        CmTracePrintf(veZorInfo, "CM:CMRPC: response msg overflow: bufSize=%d, msgSize=%d\n",
                      respSize, received.declared);
        break;
    case Received::OverRead:
        CmTracePrintf(veZorInfo, "CM:CMRPC: over read: expecting %d, read %d.\n",
                      received.declared, received.bytesRead);
        break;
    }
    return 1;
}

CM_EXPORT void SetVantikErr(LPVANTIKERR VantikErr, CMERROR osdError, ULONG osError,
                            const char *opStr, const char *locStr, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    CmFailV(VantikErr, osdError, osError, {opStr, locStr}, fmt, args);
    va_end(args);
}

} // extern "C"
