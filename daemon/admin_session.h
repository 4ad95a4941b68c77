/*
 * One operator's connection to the admin socket: a line in, its answer out,
 * until either side closes.
 */
#ifndef CMDAEMON_ADMIN_SESSION_H
#define CMDAEMON_ADMIN_SESSION_H

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>

#include <asio.hpp>

#include "admin.h"

namespace cmd {

class AdminSession : public std::enable_shared_from_this<AdminSession> {
public:
    /* `closed` is told the session's id once its connection is closed. */
    AdminSession(asio::local::stream_protocol::socket socket, uint64_t id, AdminCommands &commands,
                 std::function<void(uint64_t id)> closed)
        : socket_(std::move(socket)), id_(id), commands_(commands), closed_(std::move(closed)),
          input_(kMaxAdminLine)
    {
    }
    void Start() { ReadLine(); }
    void Close();
    void Answer(std::string line, bool thenClose);

private:
    void ReadLine();

    asio::local::stream_protocol::socket socket_;
    uint64_t id_;
    AdminCommands &commands_;
    std::function<void(uint64_t)> closed_;
    asio::streambuf input_;
    std::string output_;
};

} // namespace cmd

#endif
