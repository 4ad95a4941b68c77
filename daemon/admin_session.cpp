#include "admin_session.h"

namespace cmd {

void AdminSession::ReadLine()
{
    asio::async_read_until(
        socket_, input_, '\n', [self = shared_from_this()](const asio::error_code &error, size_t n) {
            if (error == asio::error::not_found)
                return self->Answer("ERR line longer than " + std::to_string(kMaxAdminLine) +
                                        " bytes",
                                    true);
            if (error) {
                self->Close();
                return;
            }
            std::string line(asio::buffers_begin(self->input_.data()),
                             asio::buffers_begin(self->input_.data()) +
                                 static_cast<std::ptrdiff_t>(n - 1));
            self->input_.consume(n);
            self->Answer(self->commands_.Execute(line), false);
        });
}

void AdminSession::Answer(std::string line, bool thenClose)
{
    output_ = std::move(line) + "\n";
    asio::async_write(socket_, asio::buffer(output_),
                      [self = shared_from_this(), thenClose](const asio::error_code &error, size_t) {
                          if (error || thenClose)
                              return self->Close();
                          self->ReadLine();
                      });
}

void AdminSession::Close()
{
    asio::error_code ignored;
    socket_.close(ignored);
    closed_(id_);
}

} // namespace cmd
