/*
 * What both fuzz targets share: a live context whose request channel is one
 * end of a socketpair per operation, the daemon's side of that socketpair
 * fed from the fuzzer's bytes, a primary member's event pipe held open by the
 * harness, and the checks every failing call must pass.
 *
 * The channel is a SOCK_SEQPACKET pair: each read of the library returns
 * exactly one packet, so the fuzzer decides where the daemon's byte stream
 * is cut into reads (chunks of at most 200 bytes, the library's read size;
 * an empty packet reads as the daemon closing the connection).
 */
#ifndef CMFUZZ_HARNESS_H
#define CMFUZZ_HARNESS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "cmapi.h"
#include "cmmsg.h"
#include "messages.h"
#include "vezor.h"

namespace cmfuzz {

using cmwire::Bytes;
using cmwire::BytesOf;
/* A response as the daemon sends it: header, payload, the 3 spare bytes. */
using cmwire::Response;

/* The fuzzer's input, taken apart from the front; reads past the end give 0. */
class Input {
public:
    Input(const uint8_t *data, size_t size) : data_(data), left_(size) {}
    bool Empty() const { return left_ == 0; }
    uint8_t Byte();
    uint16_t Word();
    Bytes Take(size_t n);

private:
    const uint8_t *data_;
    size_t left_;
};

/* Chunks of the daemon's side: each at most 200 bytes, possibly empty. */
std::vector<Bytes> TakeChunks(Input &input, size_t maxChunks);

/*
 * A request channel. The library's end goes into VEZorInfo.cmRequestPipe
 * with threadCount 1. Feed hands the daemon's side to a thread that writes
 * the chunks, one packet each, then shuts its sending side, so that a read
 * past the last chunk sees the connection closed and never blocks. Send
 * queues one packet from the calling thread instead (a few at most: a
 * packet socket holds only a short queue), Drain drops the requests read.
 */
class Channel {
public:
    Channel();
    ~Channel();
    Channel(const Channel &) = delete;
    Channel &operator=(const Channel &) = delete;
    void Feed(std::vector<Bytes> chunks);
    void Send(const Bytes &packet);
    void Drain();

private:
    int library_ = -1;
    int daemon_ = -1;
    std::thread writer_;
};

/* Creates the process's one context, with no daemon listening. */
CMCONTEXT LiveContext();

/*
 * The event pipe a join of this handle will use, created and held open at
 * both ends by the harness, so that events can be put in before the library
 * opens it and stay there across its opens and closes.
 */
class EventPipe {
public:
    EventPipe(CMCONTEXT context, const void *handle);
    ~EventPipe();
    void Drain();
    void Write(const Bytes &bytes);
    void WriteReconfig();
    void CloseWriter(); /* the member sees POLLHUP until Reopen */
    void Reopen();

private:
    std::string path_;
    int reader_ = -1;
    int writer_ = -1;
};

/* An error record filled with a pattern, to see whether a call wrote it. */
VANTIKERR Patterned();
bool Untouched(const VANTIKERR &record);
/* A failure's record: a known category, every text terminated in its field. */
void CheckFailure(const VANTIKERR &record, const char *call);
/* Success leaves the record alone, failure fills it. */
void CheckOutcome(bool ok, const VANTIKERR &record, const char *call);

[[noreturn]] void Finding(const char *what, const char *call);

} // namespace cmfuzz

#endif /* CMFUZZ_HARNESS_H */
