/*
 * Stands in for the daemon and the host around the library's calls: a Channel puts one end of a
 * socket pair into VEZorInfo as the request connection, an EventPipe holds both ends of a member's
 * FIFO, and an Input cuts the fuzzed bytes into what travels through them. LiveContext has to run
 * before the first Channel, because it takes a non-zero threadCount for a real daemon and Channel
 * sets it to 1. Error records start as a byte pattern, so the checks can tell whether a call wrote
 * them; a broken expectation ends in Finding, which aborts.
 */
#include "harness.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "list.h"

namespace cmfuzz {

uint8_t Input::Byte()
{
    if (left_ == 0)
        return 0;
    left_--;
    return *data_++;
}

uint16_t Input::Word()
{
    // The low byte is read in its own statement because C++ leaves the operand order of | open;
    // bytes 34 12 (hex) give 0x1234.
    uint16_t low = Byte();
    return static_cast<uint16_t>(low | (Byte() << 8));
}

Bytes Input::Take(size_t n)
{
    // Near the end of the input the result is shorter than asked, so callers must use its size,
    // not n.
    n = n < left_ ? n : left_;
    Bytes bytes(data_, data_ + n);
    data_ += n;
    left_ -= n;
    return bytes;
}

std::vector<Bytes> TakeChunks(Input &input, size_t maxChunks)
{
    // With maxChunks 3, a byte of 7 gives 7 % 4 = 3 chunks; running out of input can still end the
    // list sooner.
    size_t count = input.Byte() % (maxChunks + 1);
    std::vector<Bytes> chunks;
    for (size_t i = 0; i < count && !input.Empty(); i++)
        chunks.push_back(input.Take(input.Byte() % (CMMSG_READ_CHUNK + 1)));
    return chunks;
}

Channel::Channel()
{
    int ends[2];
    // Packet sockets keep boundaries, so chunks are not merged on their way to the library.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
        Finding("socketpair failed", "harness");
    library_ = ends[0];
    daemon_ = ends[1];
    VEZorInfo.cmRequestPipe = library_;
    VEZorInfo.threadCount = 1;
}

// Ends the sending direction, so no Send or second Feed may follow on the same Channel.
void Channel::Feed(std::vector<Bytes> chunks)
{
    /* As many chunks as the packet queue takes go in at once; a thread writes the rest. */
    size_t queued = 0;
    while (queued < chunks.size() &&
           send(daemon_, chunks[queued].data(), chunks[queued].size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0)
        queued++;
    if (queued == chunks.size()) {
        // The library reads end of file after the last chunk instead of waiting for more.
        shutdown(daemon_, SHUT_WR);
        return;
    }
    chunks.erase(chunks.begin(), chunks.begin() + static_cast<long>(queued));
    // The thread owns the remaining chunks and a copy of the descriptor, so it touches no Channel
    // member.
    writer_ = std::thread([fd = daemon_, chunks = std::move(chunks)] {
        for (const Bytes &chunk : chunks) {
            if (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0)
                break;
        }
        shutdown(fd, SHUT_WR);
    });
}

void Channel::Send(const Bytes &packet)
{
    if (send(daemon_, packet.data(), packet.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0)
        Finding("the harness could not queue an answer", "harness");
}

// Removes requests only; answers the library has not read stay queued on its side.
void Channel::Drain()
{
    uint8_t request[CMMSG_MAX_SIZE];
    while (recv(daemon_, request, sizeof(request), MSG_DONTWAIT) > 0) {
    }
}

Channel::~Channel()
{
    /* The library closes its end itself when an answer put it out of step. */
    if (VEZorInfo.cmRequestPipe == library_) {
        close(library_);
        VEZorInfo.cmRequestPipe = -1;
    }
    // Joined after the library's end is closed, which makes a blocked send fail, and before
    // daemon_ is closed, which the thread still uses.
    if (writer_.joinable())
        writer_.join();
    close(daemon_);
}

namespace {

// Without a Trace entry the library's diagnostic lines would go to standard output.
ULONG DiscardTrace(CMCALLBACKCTX, const char *, ...)
{
    return 0;
}

alignas(IMPLCONTEXT) unsigned char contextMemory[sizeof(IMPLCONTEXT)];

} // namespace

CMCONTEXT LiveContext()
{
    CMCALLBACKS callBacks = {};
    callBacks.Trace = DiscardTrace;
    VANTIKERR err = {};
    if (CMInitContext(&err, contextMemory, &callBacks, nullptr, nullptr, 0) != 1)
        Finding("CMInitContext failed", "harness");
    if (VEZorInfo.threadCount != 0)
        Finding("a daemon answered at /tmp/.vantikcmsock: run the fuzzer with a private /tmp", "harness");
    return contextMemory;
}

EventPipe::EventPipe(CMCONTEXT context, const void *handle)
{
    LPIMPLCONTEXT ctx = static_cast<LPIMPLCONTEXT>(context);
    // The name contains the handle's address, so joins must use this same handle.
    path_ = cmwire::EventPipePath(static_cast<int>(ctx->procId), static_cast<int>(ctx->threadId),
                                  reinterpret_cast<uintptr_t>(handle));
    if (mkfifo(path_.c_str(), 0600) != 0 && errno != EEXIST)
        Finding("mkfifo failed", "harness");
    // The read end comes first: a non-blocking open for writing fails while a FIFO has no reader.
    reader_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    Reopen();
    if (reader_ < 0)
        Finding("the event pipe could not be opened", "harness");
}

EventPipe::~EventPipe()
{
    close(reader_);
    if (writer_ >= 0)
        close(writer_);
    unlink(path_.c_str());
}

void EventPipe::Drain()
{
    uint8_t bytes[4096];
    while (read(reader_, bytes, sizeof(bytes)) > 0) {
    }
}

void EventPipe::Write(const Bytes &bytes)
{
    if (writer_ >= 0 && !bytes.empty()) {
        ssize_t rc = write(writer_, bytes.data(), bytes.size());
        (void)rc; /* a full pipe drops the record, as a slow reader's would be */
    }
}

void EventPipe::WriteReconfig()
{
    Write(BytesOf(cmwire::EventAtOnce(CMGROUPEVENT_RECONFIG)));
}

void EventPipe::CloseWriter()
{
    if (writer_ >= 0)
        close(writer_);
    // Makes Write do nothing until Reopen opens the end again.
    writer_ = -1;
}

void EventPipe::Reopen()
{
    if (writer_ < 0)
        writer_ = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer_ < 0)
        Finding("the event pipe's write end could not be opened", "harness");
}

VANTIKERR Patterned()
{
    VANTIKERR record;
    memset(&record, 0xA5, sizeof(record));
    return record;
}

bool Untouched(const VANTIKERR &record)
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&record);
    for (size_t i = 0; i < sizeof(record); i++) {
        if (p[i] != 0xA5)
            return false;
    }
    return true;
}

namespace {

bool Terminated(const UCHAR *field, size_t size)
{
    return memchr(field, '\0', size) != nullptr;
}

} // namespace

void CheckFailure(const VANTIKERR &record, const char *call)
{
    switch (record.ErrorCategory) {
    case CMERROR_RESOURCE:
    case CMERROR_REFUSED:
    case CMERROR_NOMEMORY:
    case CMERROR_BADARG:
    case CMERROR_DAEMON:
        break;
    default:
        Finding("a failure with an unknown category", call);
    }
    // The pattern contains no zero byte, so a text field left unwritten is caught here too.
    if (!Terminated(record.Operation, sizeof(record.Operation)) ||
        !Terminated(record.Location, sizeof(record.Location)) ||
        !Terminated(record.OtherInfo, sizeof(record.OtherInfo)))
        Finding("an error text not terminated inside its field", call);
}

void CheckOutcome(bool ok, const VANTIKERR &record, const char *call)
{
    if (ok && !Untouched(record))
        Finding("a success that wrote the error record", call);
    if (!ok) {
        // Tested first so that an unfilled record gets its own message.
        if (Untouched(record))
            Finding("a failure that left the error record unfilled", call);
        CheckFailure(record, call);
    }
}

void Finding(const char *what, const char *call)
{
    fprintf(stderr, "FINDING in %s: %s\n", call, what);
    abort();
}

} // namespace cmfuzz
