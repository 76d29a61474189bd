#pragma once
// A context's socket reads and writes, handed to the kernel in batches through io_uring.
//
// Over epoll every read and every write of a connection is a system call of its own, and on a
// virtual machine a system call costs about as much as the work it asks for. An IoRing queues
// them instead: the reads and replies of all the connections that came ready together go to the
// kernel in one io_uring_enter, and their results come back together.
//
// The ring lives inside one io_context: its descriptor is watched by the context's reactor, and
// a batch of completions is taken by one handler of that context, which runs the operations'
// handlers in place and then submits what they queued. Operations must be started on the thread
// that runs the context (the server runs each context on one thread of its own), and their
// handlers run there.
//
// A descriptor must stay open until its operations have completed: the kernel reads and writes
// through the number when it takes an operation up, and a closed number may already name another
// socket. shutdown(2) ends a socket's operations under way (reads see the end of the stream,
// writes fail).
//
// Where the kernel refuses io_uring (too old, or forbidden by a seccomp profile), `Of` returns
// null and callers keep to the reactor.
#include <liburing.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <utility>

#include "base/asio_internals.hpp"

namespace qorm::http {

class IoRing : public boost::asio::execution_context::service {
  public:
    static boost::asio::execution_context::id id;

    explicit IoRing(boost::asio::io_context& context);
    ~IoRing() override;
    IoRing(const IoRing&) = delete;
    IoRing& operator=(const IoRing&) = delete;

    // The ring of `context`, set up on first use; null when this kernel gives no io_uring.
    static IoRing* Of(boost::asio::io_context& context);

    // Reads some bytes of the stream socket `fd` into `buffer`, like a socket's async_read_some:
    // (error, bytes read); the end of the stream is error::eof. With `wait_first`, the kernel
    // waits for the socket to be readable before it tries (for a socket the last read drained).
    template <typename Token>
    auto Receive(int fd, boost::asio::mutable_buffer buffer, bool wait_first, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this, fd, buffer, wait_first](auto handler) {
                using Handler = decltype(handler);
                auto* op = new OpFor<Handler>(std::move(handler));
                op->fd = fd;
                op->data = static_cast<char*>(buffer.data());
                op->size = buffer.size();
                op->wait_first = wait_first;
                Start(op);
            },
            token);
    }

    // Writes the whole of `buffer` to the stream socket `fd`, like async_write: (error, bytes
    // written). A short write goes on where it stopped.
    template <typename Token>
    auto Send(int fd, boost::asio::const_buffer buffer, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this, fd, buffer](auto handler) {
                using Handler = decltype(handler);
                auto* op = new OpFor<Handler>(std::move(handler));
                op->fd = fd;
                op->data = const_cast<char*>(static_cast<const char*>(buffer.data()));
                op->size = buffer.size();
                op->is_send = true;
                Start(op);
            },
            token);
    }

    // Operations started and not yet completed.
    std::size_t Pending() const { return pending_; }

  private:
    struct Op {
        // Completes the operation: its handler is called with the result when `ring` is not
        // null, and only destroyed otherwise (the context is going away). Frees the operation.
        void (*finish)(Op*, int result, IoRing* ring) = nullptr;
        Op* prev = nullptr;
        Op* next = nullptr;
        char* data = nullptr;
        std::size_t size = 0;
        std::size_t done = 0;  // bytes already sent
        int fd = -1;
        bool is_send = false;
        bool wait_first = false;
    };

    template <typename Handler>
    struct OpFor : Op {
        explicit OpFor(Handler&& h) : handler(std::move(h)) { finish = &Finish; }

        static void Finish(Op* base, int result, IoRing* ring) {
            auto* op = static_cast<OpFor*>(base);
            Handler handler(std::move(op->handler));
            boost::system::error_code ec;
            std::size_t bytes = 0;
            Outcome(*op, result, ec, bytes);
            delete op;
            if (ring == nullptr) return;
            auto ex = boost::asio::get_associated_executor(handler, ring->context_.get_executor());
            boost::asio::dispatch(ex,
                                  [h = std::move(handler), ec, bytes]() mutable { std::move(h)(ec, bytes); });
        }

        Handler handler;
    };

    // The error and byte count an operation reports for the kernel's final result.
    static void Outcome(const Op& op, int result, boost::system::error_code& ec, std::size_t& bytes);

    void Start(Op* op);
    bool Queue(Op* op);  // false: no room even after submitting
    // The kernel's result for `op`: a read or write that is not over (a short send, a retry) is
    // queued again unless `final`; otherwise its handler runs.
    void Complete(Op* op, int result, bool final);
    void Unlink(Op* op);
    void End(Op* op);  // at shutdown: frees the operation and its handler, which does not run
    void ScheduleTurn();
    // Submits what is queued and runs the handlers of what completed, a few rounds; then waits
    // for the ring's descriptor while anything is under way.
    void Turn();
    bool Submit();  // false: the kernel took nothing
    std::size_t Reap();
    // Waits for completions while anything is under way; stops waiting once nothing is.
    void Arm();
    void OnReady();
    void shutdown() override;

    boost::asio::io_context& context_;
    io_uring ring_{};
    bool ok_ = false;
    // The ring's descriptor with the context's reactor: a wait for completions looks at the
    // completion queue first, and registers nothing anew.
    asio_internals::ReadinessWatch watch_;
    Op* first_ = nullptr;  // operations under way, to end them at shutdown
    std::size_t pending_ = 0;
    bool armed_ = false;
    bool turning_ = false;
    bool turn_posted_ = false;
    bool wait_first_known_ = true;  // the kernel takes IORING_RECVSEND_POLL_FIRST
};

}  // namespace qorm::http
