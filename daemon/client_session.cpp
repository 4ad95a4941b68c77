#include "client_session.h"

#include <inttypes.h>
#include <string.h>

#include "log.h"

namespace cmd {

namespace {

using asio::local::stream_protocol;

/*
 * Requests of one client answered in one turn before the loop serves the
 * others: a client that floods the socket delays another's answer by one
 * such turn at most.
 */
constexpr size_t kRequestsPerTurn = 16;

/* Why a read or write on a client's connection ended it. */
std::string EndOf(const asio::error_code &error, const char *atEof)
{
    if (error == asio::error::eof)
        return atEof;
    if (error == asio::error::operation_aborted)
        return "the daemon stops";
    return error.message();
}

} // namespace

void ClientSession::Start()
{
    /* Writes and the read behind a full inbox are tried at once and must not block the loop. */
    asio::error_code error;
    socket_.non_blocking(true, error);
    if (error)
        return Gone(error.message());
    AwaitRequest();
}

void ClientSession::AwaitRequest()
{
    ArmDeadline();
    socket_.async_read_some(asio::buffer(inbox_),
                            [self = shared_from_this()](const asio::error_code &error, size_t got) {
                                self->Received(error, got);
                            });
}

/*
 * A full inbox may have left bytes in the socket: they are read at once,
 * behind a copy of the inbox in the shared buffer, so that a client that
 * sends many requests together still has them served in one turn.
 */
void ClientSession::Received(const asio::error_code &error, size_t got)
{
    if (error)
        return Gone(EndOf(error, Unanswered() == 0 ? "disconnected"
                                                   : "disconnected in the middle of a request"));
    if (got < inbox_.size())
        return Take(std::span<const UCHAR>(inbox_).first(got));
    std::span<UCHAR> buffer = host_.readBuffer();
    memcpy(buffer.data(), inbox_.data(), got);
    asio::error_code readError;
    std::span<UCHAR> rest = buffer.subspan(got);
    size_t more = socket_.receive(asio::buffer(rest.data(), rest.size()), 0, readError);
    /* An end of the stream is seen again by the next read, after these requests are answered. */
    if (readError && readError != asio::error::would_block &&
        readError != asio::error::interrupted && readError != asio::error::eof)
        return Gone(EndOf(readError, "disconnected"));
    if (readError)
        more = 0;
    Take(buffer.first(got + more));
}

/* Answers from the read buffer itself when nothing is kept from before, which is the rule. */
void ClientSession::Take(std::span<const UCHAR> input)
{
    if (pending_.empty()) {
        size_t used = AnswerWhole(input);
        pending_.assign(input.begin() + static_cast<std::ptrdiff_t>(used), input.end());
        return Continue();
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(answeredUpTo_));
    pending_.insert(pending_.end(), input.begin(), input.end());
    answeredUpTo_ = AnswerWhole(pending_);
    Continue();
}

/* Goes on with the requests kept while answers were due or written, or the turn was over. */
void ClientSession::Resume()
{
    answeredUpTo_ += AnswerWhole(std::span<const UCHAR>(pending_).subspan(answeredUpTo_));
    Continue();
}

/*
 * Answers the whole requests at the front of `input`, in order, until one
 * must wait for its answer or the turn is over; returns the bytes of those
 * it took.
 */
size_t ClientSession::AnswerWhole(std::span<const UCHAR> input)
{
    size_t used = 0;
    size_t served = 0;
    /* type and size first: the size frames the rest; nothing else does. */
    while (!Busy() && input.size() - used >= offsetof(CMMSG, seqNo)) {
        if (served == kRequestsPerTurn) {
            yielding_ = true;
            break;
        }
        std::span<const UCHAR> rest = input.subspan(used);
        USHORT size;
        memcpy(&size, rest.data() + offsetof(CMMSG, size), sizeof(size));
        if (size < CMMSG_HDR_SIZE) {
            LogLine("client %" PRIu64 " (pid %d) sent a message of %u bytes, shorter than a "
                    "header; closing its connection",
                    identity_.id, static_cast<int>(identity_.peer.pid), size);
            Gone("unframed message");
            break;
        }
        if (rest.size() < size)
            break;
        used += size;
        served++;
        Ask(rest.first(size));
    }
    return used;
}

/*
 * The answer comes while the handler runs, which is the rule, or later, once
 * the backend has ordered the request among the cluster's: the requests
 * behind it wait for it either way.
 */
void ClientSession::Ask(std::span<const UCHAR> request)
{
    waitingForAnswer_ = true;
    asking_ = true;
    Answer answer(
        [this](Reply reply) {
            if (asking_)
                return Deliver(std::move(reply));
            AnswerLater(std::move(reply));
        },
        shared_from_this());
    host_.handler().Handle(identity_, request, std::move(answer));
    asking_ = false;
}

void ClientSession::Deliver(Reply reply)
{
    waitingForAnswer_ = false;
    outgoing_.insert(outgoing_.end(), reply.bytes.begin(), reply.bytes.end());
    closing_ = closing_ || reply.closeAfter;
}

void ClientSession::AnswerLater(Reply reply)
{
    if (gone_)
        return;
    Deliver(std::move(reply));
    /* A write under way resumes by itself when it is done. */
    if (!writing_)
        Resume();
}

/*
 * One write for the answers of a turn, tried at once; the reactor finishes
 * it only when the socket would block. A closing connection goes once its
 * last answer is out.
 */
void ClientSession::Flush()
{
    if (gone_ || writing_)
        return;
    if (outgoing_.empty()) {
        if (closing_)
            Gone("said goodbye");
        return;
    }
    asio::error_code error;
    size_t sent = socket_.send(asio::buffer(outgoing_), 0, error);
    if (error && error != asio::error::would_block && error != asio::error::interrupted)
        return Gone(EndOf(error, "disconnected"));
    if (error)
        sent = 0;
    if (sent == outgoing_.size()) {
        outgoing_.clear();
        if (closing_)
            Gone("said goodbye");
        return;
    }
    writing_ = true;
    unsent_.assign(outgoing_.begin() + static_cast<std::ptrdiff_t>(sent), outgoing_.end());
    outgoing_.clear();
    asio::async_write(socket_, asio::buffer(unsent_),
                      [self = shared_from_this()](const asio::error_code &failure, size_t) {
                          if (failure)
                              return self->Gone(EndOf(failure, "disconnected"));
                          self->unsent_.clear();
                          self->writing_ = false;
                          self->Resume();
                      });
}

/*
 * After the requests at hand: write their answers, then wait for a later
 * answer or for the write, give the turn to the others, or wait for more
 * bytes.
 */
void ClientSession::Continue()
{
    if (answeredUpTo_ == pending_.size()) {
        pending_.clear();
        answeredUpTo_ = 0;
    }
    Flush();
    if (gone_ || writing_)
        return;
    if (waitingForAnswer_ || closing_)
        return;
    if (yielding_)
        return YieldTurn();
    AwaitRequest();
}

/* Posted behind the handlers ready now, so every other client is served first. */
void ClientSession::YieldTurn()
{
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
        self->yielding_ = false;
        if (!self->gone_)
            self->Resume();
    });
}

/*
 * A connection that holds part of a request gets the time-out to send the
 * rest; one that is refused gets it to read its answer, whatever it sends.
 * A client that is idle between whole requests is left alone.
 */
void ClientSession::ArmDeadline()
{
    if (Unanswered() == 0 && identity_.permitted) {
        if (deadlineArmed_)
            deadline_.cancel();
        deadlineArmed_ = false;
        return;
    }
    deadlineArmed_ = true;
    deadline_.expires_after(host_.requestTimeout());
    deadline_.async_wait([self = shared_from_this()](const asio::error_code &error) {
        /* A wait replaced by a later one has been cancelled, or was already due: both are old. */
        if (error || self->gone_ || !self->deadlineArmed_ ||
            std::chrono::steady_clock::now() < self->deadline_.expiry())
            return;
        self->DeadlinePassed();
    });
}

void ClientSession::DeadlinePassed()
{
    long long ms = static_cast<long long>(host_.requestTimeout().count());
    if (identity_.permitted)
        RateLimitedLog(LogLevel::Warning, "incomplete requests timed out",
                       "client %" PRIu64 " (pid %d, uid %d) sent %zu bytes of a request and "
                       "nothing more for %lld ms; closing its connection",
                       identity_.id, static_cast<int>(identity_.peer.pid),
                       static_cast<int>(identity_.peer.uid), Unanswered(), ms);
    else
        RateLimitedLog(LogLevel::Warning, "refused clients timed out",
                       "refused client %" PRIu64 " (pid %d, uid %d) sent no whole request for "
                       "%lld ms; closing its connection",
                       identity_.id, static_cast<int>(identity_.peer.pid),
                       static_cast<int>(identity_.peer.uid), ms);
    Gone("request timed out");
}

void ClientSession::Gone(const std::string &why)
{
    if (gone_)
        return;
    gone_ = true;
    asio::error_code ignored;
    socket_.close(ignored);
    deadline_.cancel();
    host_.Forget(identity_, why);
}

void ClientSession::Close()
{
    asio::error_code ignored;
    socket_.close(ignored);
    deadline_.cancel();
}

} // namespace cmd
