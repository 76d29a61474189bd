#include "http/io_ring.hpp"

#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <initializer_list>

namespace qorm::http {

boost::asio::execution_context::id IoRing::id;

namespace {
// Room for a batch: an operation that finds the queue full first submits what is there.
constexpr unsigned kEntries = 1024;
// Submit-and-reap rounds in one turn.
constexpr int kRounds = 8;

// The kernel must know sends and receives, and wait for a socket's readiness itself (fast poll,
// Linux 5.7) rather than park a worker thread on each waiting read; otherwise the reactor serves.
bool Suits(io_uring& ring, const io_uring_params& params) {
    if ((params.features & IORING_FEAT_FAST_POLL) == 0) return false;
    io_uring_probe* probe = io_uring_get_probe_ring(&ring);
    if (probe == nullptr) return false;
    const bool known =
        io_uring_opcode_supported(probe, IORING_OP_SEND) && io_uring_opcode_supported(probe, IORING_OP_RECV);
    io_uring_free_probe(probe);
    return known;
}

// Completions are posted when the thread next enters the kernel (it does so for every batch)
// instead of interrupting it; a failing entry does not hold back the rest of its batch. Older
// kernels get what they know.
bool SetUp(io_uring& ring) {
    for (const unsigned flags :
         {IORING_SETUP_COOP_TASKRUN | IORING_SETUP_SUBMIT_ALL, unsigned{IORING_SETUP_SUBMIT_ALL}, 0U}) {
        io_uring_params params{};
        params.flags = flags;
        if (io_uring_queue_init_params(kEntries, &ring, &params) != 0) continue;
        if (Suits(ring, params)) return true;
        io_uring_queue_exit(&ring);
        return false;
    }
    return false;
}
}  // namespace

IoRing::IoRing(boost::asio::io_context& context)
    : boost::asio::execution_context::service(context),
      context_(context),
      watch_(
          context, this, [](void* ring) { return io_uring_cq_ready(&static_cast<IoRing*>(ring)->ring_) > 0; },
          [](void* ring) { static_cast<IoRing*>(ring)->OnReady(); }) {
    if (!SetUp(ring_)) return;
    if (!watch_.Watch(ring_.ring_fd)) {
        io_uring_queue_exit(&ring_);
        return;
    }
    ok_ = true;
}

void IoRing::OnReady() {
    armed_ = false;
    Turn();
}

IoRing::~IoRing() { shutdown(); }

IoRing* IoRing::Of(boost::asio::io_context& context) {
    IoRing& ring = boost::asio::use_service<IoRing>(context);
    return ring.ok_ ? &ring : nullptr;
}

void IoRing::Outcome(const Op& op, int result, boost::system::error_code& ec, std::size_t& bytes) {
    if (result < 0) {
        ec.assign(-result, boost::system::system_category());
        bytes = op.done;
    } else if (op.is_send) {
        bytes = op.done + static_cast<std::size_t>(result);
        if (bytes < op.size) ec = boost::asio::error::broken_pipe;  // the kernel took nothing more
    } else {
        bytes = static_cast<std::size_t>(result);
        if (result == 0 && op.size > 0) ec = boost::asio::error::eof;
    }
}

void IoRing::Start(Op* op) {
    op->next = first_;
    if (first_ != nullptr) first_->prev = op;
    first_ = op;
    ++pending_;
    if (Queue(op)) return;
    // Even a submitted queue has no room (the kernel is out of memory): the operation fails,
    // from the context's queue as an initiation must. Still listed, it is ended at shutdown
    // should that come first.
    boost::asio::post(context_, [this, op] {
        Complete(op, -ENOBUFS, /*final=*/true);
        Arm();  // the last operation may have ended: let the context return
    });
}

bool IoRing::Queue(Op* op) {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    if (sqe == nullptr) {
        Submit();
        sqe = io_uring_get_sqe(&ring_);
        if (sqe == nullptr) return false;
    }
    if (op->is_send) {
        io_uring_prep_send(sqe, op->fd, op->data + op->done, op->size - op->done, MSG_NOSIGNAL);
    } else {
        io_uring_prep_recv(sqe, op->fd, op->data, op->size, 0);
        if (op->wait_first && wait_first_known_) sqe->ioprio |= IORING_RECVSEND_POLL_FIRST;
    }
    io_uring_sqe_set_data(sqe, op);
    ScheduleTurn();
    return true;
}

void IoRing::Complete(Op* op, int result, bool final) {
    if (!final) {
        const bool send_goes_on = op->is_send && result > 0 && op->done + result < op->size;
        if (send_goes_on) op->done += static_cast<std::size_t>(result);
        // A kernel that does not know "wait first" refuses the read: ask again without it.
        const bool unknown_flag = result == -EINVAL && !op->is_send && op->wait_first && wait_first_known_;
        if (unknown_flag) wait_first_known_ = false;
        if ((send_goes_on || unknown_flag || result == -EINTR || result == -EAGAIN) && Queue(op)) return;
        if (send_goes_on) result = -ENOBUFS;
    }
    Unlink(op);
    op->finish(op, result, this);
}

void IoRing::ScheduleTurn() {
    if (turning_ || turn_posted_) return;
    turn_posted_ = true;
    boost::asio::post(context_, [this] {
        turn_posted_ = false;
        Turn();
    });
}

void IoRing::Turn() {
    if (!ok_) return;
    // Whatever way the turn ends (a handler may throw), what is left is taken up again.
    struct Guard {
        IoRing& ring;
        ~Guard() {
            ring.turning_ = false;
            if (io_uring_sq_ready(&ring.ring_) > 0 || io_uring_cq_ready(&ring.ring_) > 0) ring.ScheduleTurn();
            ring.Arm();
        }
    } guard{*this};
    turning_ = true;
    // A few rounds at most, so that a ring that never runs dry still lets the context's other
    // handlers (timers, new connections) have their turn.
    for (int round = 0; round < kRounds; ++round) {
        bool submitted = true;
        if (io_uring_sq_ready(&ring_) > 0) submitted = Submit();
        if (Reap() == 0 && (io_uring_sq_ready(&ring_) == 0 || !submitted)) break;
    }
}

bool IoRing::Submit() {
    for (;;) {
        const int n = io_uring_submit(&ring_);
        if (n >= 0) return true;
        if (n != -EINTR) return false;
    }
}

std::size_t IoRing::Reap() {
    std::size_t n = 0;
    io_uring_cqe* cqe = nullptr;
    while (io_uring_peek_cqe(&ring_, &cqe) == 0) {
        auto* op = static_cast<Op*>(io_uring_cqe_get_data(cqe));
        const int result = cqe->res;
        io_uring_cqe_seen(&ring_, cqe);
        ++n;
        if (op != nullptr) Complete(op, result, /*final=*/false);  // null: a cancellation's own
    }
    return n;
}

void IoRing::Arm() {
    if (!ok_) return;
    if (pending_ == 0) {
        // Nothing under way: no wait, so that the context can run out of work and return.
        if (armed_) watch_.Stop();
        return;
    }
    if (armed_) return;
    armed_ = true;
    watch_.Wait();
}

void IoRing::shutdown() {
    if (!ok_) return;
    ok_ = false;
    // Ask the kernel to drop every operation, and give it a moment to let go of their buffers.
    for (Op* op = first_; op != nullptr; op = op->next) {
        io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
        if (sqe == nullptr) {
            Submit();
            sqe = io_uring_get_sqe(&ring_);
            if (sqe == nullptr) break;
        }
        io_uring_prep_cancel(sqe, op, 0);
        io_uring_sqe_set_data(sqe, nullptr);
    }
    Submit();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (pending_ > 0 && std::chrono::steady_clock::now() < give_up) {
        __kernel_timespec wait{0, 50'000'000};
        io_uring_cqe* cqe = nullptr;
        if (io_uring_wait_cqe_timeout(&ring_, &cqe, &wait) != 0) continue;
        auto* op = static_cast<Op*>(io_uring_cqe_get_data(cqe));
        io_uring_cqe_seen(&ring_, cqe);
        if (op != nullptr) End(op);
    }
    // What the kernel did not give back may still be written to: its memory is left alone.
    first_ = nullptr;
    watch_.Unwatch();
    io_uring_queue_exit(&ring_);
}

void IoRing::Unlink(Op* op) {
    if (op->prev != nullptr) op->prev->next = op->next;
    if (op->next != nullptr) op->next->prev = op->prev;
    if (first_ == op) first_ = op->next;
    op->prev = op->next = nullptr;
    --pending_;
}

void IoRing::End(Op* op) {
    Unlink(op);
    op->finish(op, -ECANCELED, nullptr);
}

}  // namespace qorm::http
