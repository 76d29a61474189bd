#pragma once
// A connection's transport through its context's IoRing: reads and writes go to the kernel in the
// ring's batches. See http/transport.hpp for the contract.
//
// The transport owns the connection's descriptor, taken from the reactor when the connection was
// accepted, and closes it only when it is destroyed, which the connection's last operation
// outlives (it holds the connection): until then the kernel may read and write through the
// number, which a closed descriptor could already have passed on to another socket. Close only
// shuts the socket down, which ends the operations under way.
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <utility>

#include "http/io_ring.hpp"

namespace qorm::http {

class RingTransport {
  public:
    // A keep-alive reply and the read of the next request go to the kernel in the same batch.
    static constexpr bool kSendsAhead = true;

    // Takes the connected socket `fd`, to be served through `ring`.
    RingTransport(IoRing& ring, int fd) : ring_(&ring), fd_(fd) {}
    ~RingTransport();
    RingTransport(RingTransport&& other) noexcept
        : ring_(other.ring_), fd_(std::exchange(other.fd_, -1)), drained_(other.drained_) {}
    RingTransport& operator=(RingTransport&&) = delete;

    // After a read that drained the socket, the kernel waits for data before it tries.
    template <typename Token>
    auto ReadSome(boost::asio::mutable_buffer buffer, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this, buffer](auto handler) {
                ring_->Receive(fd_, buffer, drained_,
                               [this, asked = buffer.size(), handler = std::move(handler)](
                                   boost::system::error_code ec, std::size_t n) mutable {
                                   drained_ = n < asked;
                                   std::move(handler)(ec, n);
                               });
            },
            token);
    }

    template <typename Token>
    auto Write(boost::asio::const_buffer buffer, Token&& token) {
        return ring_->Send(fd_, buffer, std::forward<Token>(token));
    }

    // The ring's sends go with its next batch: nothing is sent in place.
    std::size_t SendInPlace(boost::asio::const_buffer, boost::system::error_code&) { return 0; }
    bool ShutdownSend();
    void Close();

  private:
    IoRing* ring_;
    int fd_;
    bool drained_ = false;  // the last read took all the socket had
};

}  // namespace qorm::http
