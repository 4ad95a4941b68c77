#include "pipe_watch.h"

#include <functional>
#include <memory>

/*
 * After a standard header: Asio decides on aligned_alloc by a libstdc++
 * macro, and a unit that decided otherwise than the server's would free the
 * server's handler memory with the wrong call.
 */
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

namespace cmd {

namespace {

/*
 * The descriptor is released, never closed, when the watch goes: it is the
 * pipe's. Releasing cancels the wait, whose handler then finds the watch
 * gone by `live` and calls nothing.
 */
class AsioDrainWatch final : public DrainWatch {
public:
    explicit AsioDrainWatch(asio::io_context &io) : descriptor_(io) {}
    ~AsioDrainWatch() override
    {
        *live_ = false;
        if (descriptor_.is_open())
            descriptor_.release();
    }

    bool Start(int fd, std::function<void()> writable)
    {
        asio::error_code error;
        descriptor_.assign(fd, error);
        if (error)
            return false;
        /* An error other than the cancel leaves the records held for the pipe's next event. */
        descriptor_.async_wait(asio::posix::stream_descriptor::wait_write,
                               [live = live_, writable = std::move(writable)](
                                   const asio::error_code &failure) {
                                   if (*live && !failure)
                                       writable();
                               });
        return true;
    }

private:
    asio::posix::stream_descriptor descriptor_;
    std::shared_ptr<bool> live_ = std::make_shared<bool>(true);
};

} // namespace

std::unique_ptr<DrainWatch> PipeWatcher::OnceWritable(int fd, std::function<void()> writable)
{
    auto watch = std::make_unique<AsioDrainWatch>(io_);
    if (!watch->Start(fd, std::move(writable)))
        return nullptr;
    return watch;
}

} // namespace cmd
