/*
 * The event loop's watcher of full event pipes: an Asio wait for
 * writability on the pipe's own descriptor, which the pipe keeps owning.
 */
#ifndef CMDAEMON_PIPE_WATCH_H
#define CMDAEMON_PIPE_WATCH_H

#include "event_pipe.h"

namespace asio {
class io_context;
}

namespace cmd {

class PipeWatcher final : public DrainWatcher {
public:
    explicit PipeWatcher(asio::io_context &io) : io_(io) {}
    std::unique_ptr<DrainWatch> OnceWritable(int fd, std::function<void()> writable) override;

private:
    asio::io_context &io_;
};

} // namespace cmd

#endif
