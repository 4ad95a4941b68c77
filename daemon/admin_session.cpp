/*
 * Runs the asynchronous conversation on each admin connection and passes changes on to the
 * subscribed ones. A session alternates between ReadLine and Answer, with one operation pending at
 * a time, until Subscribe takes it out of that cycle; from then on Notify fills a queue,
 * WriteQueued empties it, and AwaitClose watches for the peer's end. Pending handlers hold a
 * shared pointer that keeps the session alive, while the feed holds weak ones and so never
 * prolongs its life. Nothing here locks, so sessions and feed must be used from one thread at a
 * time.
 */
#include "admin_session.h"

#include <algorithm>

#include "log.h"

namespace cmd {

void ChangeFeed::Prune()
{
    std::erase_if(subscribers_, [](const std::weak_ptr<AdminSession> &subscriber) {
        auto live = subscriber.lock();
        return !live || !live->listening();
    });
}

bool ChangeFeed::Add(const std::shared_ptr<AdminSession> &session)
{
    // Pruning first frees the places of ended sessions. It must also come before the push: the new
    // session sets subscribed_ only after Add returns, so a prune in between would throw it out as
    // not listening.
    Prune();
    if (subscribers_.size() >= kMaxSubscribers)
        return false;
    subscribers_.push_back(session);
    return true;
}

bool ChangeFeed::HasSubscribers() const
{
    // The list's size would not do, as ended sessions stay in it until the next prune.
    return std::any_of(subscribers_.begin(), subscribers_.end(),
                       [](const std::weak_ptr<AdminSession> &subscriber) {
                           auto live = subscriber.lock();
                           return live && live->listening();
                       });
}

void ChangeFeed::Publish(const std::string &line)
{
    /* A copy: a subscriber cut off on the way leaves the list at the next prune, not now. */
    auto subscribers = subscribers_;
    for (const std::weak_ptr<AdminSession> &subscriber : subscribers)
        if (auto live = subscriber.lock())
            live->Notify(line);
    Prune();
}

void AdminSession::ReadLine()
{
    asio::async_read_until(
        socket_, input_, '\n', [self = shared_from_this()](const asio::error_code &error, size_t n) {
            // input_ holds at most kMaxAdminLine bytes, and asio reports not_found when it is full
            // without a newline. The rest of that line is still to come and would be taken for a
            // command, hence the close.
            if (error == asio::error::not_found)
                return self->Answer("ERR line longer than " + std::to_string(kMaxAdminLine) +
                                        " bytes",
                                    true);
            if (error) {
                self->Close();
                return;
            }
            // n counts the newline: for "STATS\n" it is 6, and 5 bytes are copied.
            std::string line(asio::buffers_begin(self->input_.data()),
                             asio::buffers_begin(self->input_.data()) +
                                 static_cast<std::ptrdiff_t>(n - 1));
            // Only this line is consumed, so commands sent together wait in input_ for the next
            // ReadLine.
            self->input_.consume(n);
            if (AdminCommands::IsSubscribe(line))
                return self->Subscribe();
            self->Answer(self->commands_.Execute(line), false);
        });
}

void AdminSession::Answer(std::string line, bool thenClose)
{
    // The text lives in a member because async_write uses it after this method returns. One buffer
    // is enough, as the next line is read only once the answer is out.
    output_ = std::move(line) + "\n";
    asio::async_write(socket_, asio::buffer(output_),
                      [self = shared_from_this(), thenClose](const asio::error_code &error, size_t) {
                          if (error || thenClose)
                              return self->Close();
                          self->ReadLine();
                      });
}

void AdminSession::Subscribe()
{
    if (!feed_.Add(shared_from_this()))
        return Answer("ERR " + std::to_string(kMaxSubscribers) +
                          " connections are subscribed already; close one first",
                      false);
    // Must precede the Notify below, which drops lines for a session that is not listening.
    subscribed_ = true;
    asio::error_code error;
    // Without this, write_some and read_some could block the loop on a slow subscriber instead of
    // returning would_block.
    socket_.non_blocking(true, error);
    if (error)
        return Close();
    Notify("OK subscribed");
    AwaitClose();
}

/* Whatever a subscriber sends is read and dropped: only its end matters. */
void AdminSession::AwaitClose()
{
    socket_.async_wait(asio::socket_base::wait_read,
                       [self = shared_from_this()](const asio::error_code &error) {
                           if (error)
                               return self->Close();
                           char discarded[256];
                           asio::error_code readError;
                           size_t n = self->socket_.read_some(asio::buffer(discarded), readError);
                           // Readiness can be reported with nothing to read, which is no reason to
                           // close.
                           if (readError == asio::error::would_block ||
                               readError == asio::error::try_again)
                               return self->AwaitClose();
                           if (readError || n == 0)
                               return self->Close();
                           self->AwaitClose();
                       });
}

void AdminSession::Notify(const std::string &line)
{
    if (!listening())
        return;
    // The 1 is for the newline. With 65500 bytes waiting, a line of 35 just fits in 65536, and one
    // of 36 overflows.
    if (queued_.size() - queuedSent_ + line.size() + 1 > kMaxSubscriberBacklog)
        return Overflow();
    /* What was taken goes once it is half the buffer, so that the copy stays rare. */
    if (queuedSent_ > queued_.size() / 2) {
        queued_.erase(0, queuedSent_);
        queuedSent_ = 0;
    }
    queued_ += line;
    queued_ += '\n';
    // If a wait is pending, its handler will send the new bytes too; a second wait would be
    // superfluous. Growing queued_ meanwhile is allowed, since the wait keeps no pointer into it.
    if (!awaitingWrite_)
        WriteQueued();
}

/* As much as the socket takes now; the rest once it has room. */
void AdminSession::WriteQueued()
{
    while (queuedSent_ < queued_.size()) {
        asio::error_code error;
        size_t n = socket_.write_some(
            asio::buffer(queued_.data() + queuedSent_, queued_.size() - queuedSent_), error);
        if (error == asio::error::would_block || error == asio::error::try_again) {
            awaitingWrite_ = true;
            socket_.async_wait(asio::socket_base::wait_write,
                               [self = shared_from_this()](const asio::error_code &waitError) {
                                   self->awaitingWrite_ = false;
                                   if (waitError)
                                       return self->Close();
                                   self->WriteQueued();
                               });
            return;
        }
        if (error)
            return Close();
        queuedSent_ += n;
    }
    queued_.clear();
    queuedSent_ = 0;
    // Reached only with the queue empty, so OVERFLOW has been handed to the socket and the grace
    // period need not run out.
    if (overflowed_)
        Close();
}

/*
 * The line the socket took part of is finished first, so that OVERFLOW
 * stands on a line of its own; the lines behind it are dropped.
 */
void AdminSession::Overflow()
{
    // Taken for the log before queued_ is rewritten below.
    size_t unread = queued_.size() - queuedSent_;
    size_t lineEnd = queuedSent_;
    if (queuedSent_ > 0 && queued_[queuedSent_ - 1] != '\n')
        lineEnd = queued_.find('\n', queuedSent_) + 1;
    queued_ = queued_.substr(queuedSent_, lineEnd - queuedSent_) + "OVERFLOW\n";
    queuedSent_ = 0;
    // Ends listening(), so Notify adds nothing behind OVERFLOW, and tells WriteQueued to close
    // when done.
    overflowed_ = true;
    RateLimitedLog(LogLevel::Warning, "admin subscribers cut off",
                   "admin subscriber %llu cut off: it left %zu bytes of changes unread; it has "
                   "%lld s to read OVERFLOW",
                   static_cast<unsigned long long>(id_), unread,
                   static_cast<long long>(kOverflowGrace.count()));
    overflowGrace_.expires_after(kOverflowGrace);
    overflowGrace_.async_wait([self = shared_from_this()](const asio::error_code &error) {
        // Close cancels the timer, which brings this handler here with an error and nothing left
        // to do.
        if (!error)
            self->Close();
    });
    // No wait is pending when a single line exceeds the limit on an empty queue, so the write has
    // to start here.
    if (!awaitingWrite_)
        WriteQueued();
}

void AdminSession::Close()
{
    // Several handlers may end up here for one connection, as closing the socket makes pending
    // waits fail; closed_ is still told once.
    if (closing_)
        return;
    closing_ = true;
    overflowGrace_.cancel();
    asio::error_code ignored;
    socket_.close(ignored);
    closed_(id_);
}

} // namespace cmd
