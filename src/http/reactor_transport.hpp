#pragma once
// A connection's transport on its context's reactor (epoll): reads through StreamSocket's
// drain-aware read, replies sent in place when the socket takes them, asynchronous writes
// otherwise. See http/transport.hpp for the contract.
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <utility>

#include "base/stream_socket.hpp"

namespace qorm::http {

class ReactorTransport {
  public:
    using Socket =
        boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

    static constexpr bool kSendsAhead = false;

    // Takes the connected `socket`, made non-blocking where it can be for the sends in place.
    explicit ReactorTransport(Socket&& socket);

    template <typename Token>
    auto ReadSome(boost::asio::mutable_buffer buffer, Token&& token) {
        return socket_.ReadSome(buffer, std::forward<Token>(token));
    }

    template <typename Token>
    auto Write(boost::asio::const_buffer buffer, Token&& token) {
        return boost::asio::async_write(socket_, buffer, std::forward<Token>(token));
    }

    std::size_t SendInPlace(boost::asio::const_buffer buffer, boost::system::error_code& ec);
    bool ShutdownSend();
    void Close();

  private:
    StreamSocket socket_;
    bool in_place_ = false;  // the socket is non-blocking: a send in place never waits
};

}  // namespace qorm::http
