#include "http/reactor_transport.hpp"

#include <boost/asio/error.hpp>

namespace qorm::http {

ReactorTransport::ReactorTransport(Socket&& socket) : socket_(std::move(socket)) {
    // A send in place must never wait (the asynchronous operations are unaffected); a socket that
    // refuses stays with asynchronous sends.
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);
    in_place_ = !ec;
}

// A reply almost always fits the socket's send buffer: sent in place, it costs no trip through
// the context's queue. What does not fit, or finds the socket busy, is left to Write.
std::size_t ReactorTransport::SendInPlace(boost::asio::const_buffer buffer, boost::system::error_code& ec) {
    if (!in_place_) return 0;
    const std::size_t sent = socket_.write_some(buffer, ec);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again ||
        ec == boost::asio::error::interrupted) {
        ec = {};
        return 0;
    }
    return sent;
}

bool ReactorTransport::ShutdownSend() {
    boost::system::error_code ec;
    socket_.shutdown(Socket::shutdown_send, ec);
    return !ec;
}

void ReactorTransport::Close() {
    boost::system::error_code ec;
    socket_.shutdown(Socket::shutdown_both, ec);
    socket_.close(ec);
}

}  // namespace qorm::http
