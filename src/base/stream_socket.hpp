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
// The operation is Asio's own receive operation with that one rule changed; it is started on
// the reactor the socket is registered with and completes like any Asio operation (handler
// executor, allocator, cancellation by close). Until Asio has made the socket non-blocking (its
// first asynchronous operation does), a read goes the usual way. The operation is built on
// Asio's internal interfaces as Boost 1.74 has them; with another Boost, every read goes the usual
// way.
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/memory.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <boost/version.hpp>
#include <cstddef>
#include <utility>

// The drain-aware operation: Boost 1.74 only (see above).
#if BOOST_VERSION == 107400
#define QORM_DRAIN_AWARE_READ 1
#else
#define QORM_DRAIN_AWARE_READ 0
#endif

namespace qorm {

#if QORM_DRAIN_AWARE_READ
namespace detail {

namespace asio_detail = boost::asio::detail;

template <typename Handler, typename IoExecutor>
class ReadSomeOp : public asio_detail::reactor_op {
  public:
    BOOST_ASIO_DEFINE_HANDLER_PTR(ReadSomeOp);

    ReadSomeOp(asio_detail::socket_type socket, boost::asio::mutable_buffer buffer, Handler& handler,
               const IoExecutor& io_ex)
        : reactor_op(boost::system::error_code(), &ReadSomeOp::DoPerform, &ReadSomeOp::DoComplete),
          socket_(socket),
          buffer_(buffer),
          handler_(std::move(handler)),
          work_(handler_, io_ex) {}

    static status DoPerform(reactor_op* base) {
        auto* o = static_cast<ReadSomeOp*>(base);
        if (!asio_detail::socket_ops::non_blocking_recv1(o->socket_, o->buffer_.data(), o->buffer_.size(), 0,
                                                         true, o->ec_, o->bytes_transferred_)) {
            return not_done;  // nothing yet: wait for readiness
        }
        // Less than asked (or the end, or a failure): nothing more is queued right now.
        return !o->ec_ && o->bytes_transferred_ == o->buffer_.size() ? done : done_and_exhausted;
    }

    // Asio's completion protocol: free the operation before the upcall, make the upcall only
    // when the reactor is not being destroyed (`owner`).
    static void DoComplete(void* owner, asio_detail::operation* base, const boost::system::error_code&,
                           std::size_t) {
        auto* o = static_cast<ReadSomeOp*>(base);
        ptr p = {asio_detail::addressof(o->handler_), o, o};
        asio_detail::handler_work<Handler, IoExecutor> w(std::move(o->work_));
        asio_detail::binder2<Handler, boost::system::error_code, std::size_t> handler(o->handler_, o->ec_,
                                                                                      o->bytes_transferred_);
        p.h = asio_detail::addressof(handler.handler_);
        p.reset();
        if (owner) {
            asio_detail::fenced_block b(asio_detail::fenced_block::half);
            w.complete(handler, handler.handler_);
        }
    }

  private:
    asio_detail::socket_type socket_;
    boost::asio::mutable_buffer buffer_;
    Handler handler_;
    asio_detail::handler_work<Handler, IoExecutor> work_;
};

}  // namespace detail
#endif

template <typename Executor>
class BasicStreamSocket : public boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor> {
  public:
    using Base = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;

    explicit BasicStreamSocket(const Executor& executor) : Base(executor), reactor_(&ReactorOf(executor)) {}
    explicit BasicStreamSocket(Base&& socket)
        : Base(std::move(socket)), reactor_(&ReactorOf(this->get_executor())) {}

    // Reads some bytes into `buffer`, like async_read_some; see above.
    template <typename Token>
    auto ReadSome(boost::asio::mutable_buffer buffer, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [self = this, buffer](auto handler) { self->StartReadSome(buffer, handler); }, token);
    }

  private:
    // The reactor the socket's service registers it with: the one of its execution context.
    static boost::asio::detail::reactor& ReactorOf(const Executor& executor) {
        boost::asio::execution_context& context =
            boost::asio::query(executor, boost::asio::execution::context);
        return boost::asio::use_service<boost::asio::detail::reactor>(context);
    }

    template <typename Handler>
    void StartReadSome(boost::asio::mutable_buffer buffer, Handler& handler) {
#if QORM_DRAIN_AWARE_READ
        namespace asio_detail = boost::asio::detail;
        auto& impl = this->impl_.get_implementation();
        if ((impl.state_ & asio_detail::socket_ops::non_blocking) != 0 && buffer.size() > 0) {
            using Op = detail::ReadSomeOp<Handler, Executor>;
            const bool is_continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
            typename Op::ptr p = {asio_detail::addressof(handler), Op::ptr::allocate(handler), nullptr};
            p.p = new (p.v) Op(impl.socket_, buffer, handler, this->get_executor());
            reactor_->start_op(asio_detail::reactor::read_op, impl.socket_, impl.reactor_data_, p.p,
                               is_continuation, true);
            p.v = p.p = nullptr;
            return;
        }
#endif
        this->async_read_some(buffer, std::move(handler));
    }

    boost::asio::detail::reactor* reactor_;
};

// A socket of one io_context (the server's connections).
using StreamSocket = BasicStreamSocket<boost::asio::io_context::executor_type>;

}  // namespace qorm
