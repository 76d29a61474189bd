#pragma once
// A TCP socket whose reads remember that the kernel had nothing more to give.
//
// Asio's epoll reactor registers a socket once, edge-triggered, and tries each read at once
// ("speculatively") unless it knows the socket is drained. It counts a socket as drained only
// after a read of zero bytes, so a connection that reads again as soon as it has handled what
// came (a server after its answer, a client after its reply) mostly pays for a system call that
// finds nothing, on a virtual machine about as dear as the read itself. `ReadSome` counts a read
// that returned less than its buffer could hold as draining the socket: the next read waits for
// epoll's next readiness edge instead of trying first. That is sound for a stream socket: the
// kernel copies all it has queued, up to the buffer's size, and bytes arriving afterwards raise a
// new edge, which re-enables the try. The drained mark is set under the reactor's descriptor
// lock, in the same step as the read, so no edge can fall between.
//
// The read completes like any Asio operation (handler executor, allocator, cancellation by
// close). It is built on Asio's internals (base/asio_internals.hpp); with a Boost other than the
// one those are written for, every read goes the usual way.
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <utility>

#include "base/asio_internals.hpp"

namespace qorm {

template <typename Executor>
class BasicStreamSocket : public boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor> {
  public:
    using Base = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;

    explicit BasicStreamSocket(const Executor& executor) : Base(executor), reactor_(executor) {}
    explicit BasicStreamSocket(Base&& socket) : Base(std::move(socket)), reactor_(this->get_executor()) {}

    // Reads some bytes into `buffer`, like async_read_some; see above.
    template <typename Token>
    auto ReadSome(boost::asio::mutable_buffer buffer, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [self = this, buffer](auto handler) {
                asio_internals::ReadSome(self->reactor_, *self, buffer, handler);
            },
            token);
    }

  private:
    asio_internals::Reactor reactor_;  // the one of the socket's context, which it is registered with
};

// A socket of one io_context (the server's connections).
using StreamSocket = BasicStreamSocket<boost::asio::io_context::executor_type>;

}  // namespace qorm
