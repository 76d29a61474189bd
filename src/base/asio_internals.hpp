#pragma once
// What we build on Asio's internal interfaces (boost/asio/detail), all of it in this file and
// asio_internals.cpp.
//
// Two things the public interface of Asio has no way to ask for, each of which would otherwise
// cost a system call on every request:
//   - `ReadSome`, the drain-aware read of a stream socket (see base/stream_socket.hpp for what it
//     promises): Asio's own read learns that a socket is drained only from a read that found
//     nothing, so a connection that reads again as soon as it has answered mostly pays for a
//     receive that comes back empty. This one is Asio's receive operation with that rule
//     changed, started on the reactor the socket is registered with.
//   - `ReadinessWatch`, a wait for a descriptor's readability (an IoRing's completions): Asio's
//     own wait (posix::descriptor::async_wait) registers the descriptor with epoll anew each time
//     it starts. This one is registered once and started like a read, which first looks whether
//     what it waits for is there already.
//
// Both follow Asio's own operations line by line (reactor operations, their completion protocol,
// a socket's implementation state) as Boost 1.74 has them. Those interfaces change between Boost
// releases without notice, so they are compiled only with the Boost they were written against
// (QORM_ASIO_INTERNALS). With any other Boost the public interface replaces them, with the same
// contracts and one system call more where said above: `ReadSome` is the socket's
// async_read_some, `ReadinessWatch` a posix::stream_descriptor's async_wait. To move to a new
// Boost, compare these operations with that Boost's reactive_socket_recv_op and
// reactive_socket_service_base, and widen the version test.
#include <boost/asio/async_result.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>
#include <boost/version.hpp>
#include <cstddef>
#include <utility>

#if BOOST_VERSION == 107400
#define QORM_ASIO_INTERNALS 1
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/memory.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#else
#define QORM_ASIO_INTERNALS 0
#endif

namespace qorm::asio_internals {

// The reactor of an execution context, looked up once: a service look-up takes the context's
// registry lock, too dear for every read.
class Reactor {
  public:
    template <typename Executor>
    explicit Reactor(const Executor& executor)
#if QORM_ASIO_INTERNALS
        : reactor_(&boost::asio::use_service<boost::asio::detail::reactor>(
              boost::asio::query(executor, boost::asio::execution::context)))
#endif
    {
        static_cast<void>(executor);
    }

  private:
    template <typename Executor, typename Handler>
    friend void ReadSome(Reactor&, boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>&,
                         boost::asio::mutable_buffer, Handler&);
#if QORM_ASIO_INTERNALS
    boost::asio::detail::reactor* reactor_;
#endif
};

// Waits for a descriptor to become readable, one wait at a time, on the reactor of `context`.
// Each wait first asks `ready(owner)` whether what it waits for is there already; otherwise it
// waits for the descriptor's next readiness edge. Then, or when the wait is stopped, `fire(owner)`
// runs on the context; never when the context is going away. Used on the context's thread only.
class ReadinessWatch {
  public:
    using Ready = bool (*)(void* owner);
    using Fire = void (*)(void* owner);

    ReadinessWatch(boost::asio::io_context& context, void* owner, Ready ready, Fire fire);
    ReadinessWatch(const ReadinessWatch&) = delete;
    ReadinessWatch& operator=(const ReadinessWatch&) = delete;

    // Registers `fd`, which the caller keeps open until Unwatch; false when the reactor refuses it.
    bool Watch(int fd);
    void Wait();
    void Stop();  // ends the wait under way at once: `fire` runs
    void Unwatch();

  private:
#if QORM_ASIO_INTERNALS
    struct WaitOp;
    boost::asio::detail::reactor& reactor_;
    boost::asio::detail::reactor::per_descriptor_data data_ = nullptr;
    int fd_ = -1;
#else
    boost::asio::posix::stream_descriptor descriptor_;
#endif
    void* owner_;
    [[maybe_unused]] Ready ready_;  // the fallback leaves it to the descriptor's readability
    Fire fire_;
};

#if QORM_ASIO_INTERNALS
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

// A socket's implementation state (descriptor, flags, reactor registration) is a protected
// member of Asio's socket; a member pointer named through a derived class reaches it.
template <typename Executor>
struct SocketState : boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor> {
    static auto& Of(boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>& socket) {
        return (socket.*(&SocketState::impl_)).get_implementation();
    }
};

}  // namespace detail
#endif

// Reads some bytes of `socket` into `buffer` and calls `handler` (taken) with (error, bytes read),
// like the socket's async_read_some, on `reactor`, the reactor of the socket's context. A read
// that returned less than `buffer` holds marks the socket drained, under the reactor's descriptor
// lock in the same step as the read: the next read waits for epoll's next readiness edge instead
// of trying first. Until Asio has made the socket non-blocking (its first asynchronous operation
// does), a read goes the usual way.
template <typename Executor, typename Handler>
void ReadSome(Reactor& reactor, boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>& socket,
              boost::asio::mutable_buffer buffer, Handler& handler) {
#if QORM_ASIO_INTERNALS
    namespace asio_detail = boost::asio::detail;
    auto& impl = detail::SocketState<Executor>::Of(socket);
    if ((impl.state_ & asio_detail::socket_ops::non_blocking) != 0 && buffer.size() > 0) {
        using Op = detail::ReadSomeOp<Handler, Executor>;
        const bool is_continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
        typename Op::ptr p = {asio_detail::addressof(handler), Op::ptr::allocate(handler), nullptr};
        p.p = new (p.v) Op(impl.socket_, buffer, handler, socket.get_executor());
        reactor.reactor_->start_op(asio_detail::reactor::read_op, impl.socket_, impl.reactor_data_, p.p,
                                   is_continuation, true);
        p.v = p.p = nullptr;
        return;
    }
#else
    static_cast<void>(reactor);
#endif
    socket.async_read_some(buffer, std::move(handler));
}

}  // namespace qorm::asio_internals
