#include "base/asio_internals.hpp"

#include <boost/asio/posix/descriptor_base.hpp>

namespace qorm::asio_internals {

#if QORM_ASIO_INTERNALS
// A wait started like a read: Asio's reactor first performs it (has it come already?) and
// otherwise keeps it until the descriptor's next edge on the registration made once.
struct ReadinessWatch::WaitOp : boost::asio::detail::reactor_op {
    explicit WaitOp(ReadinessWatch* w)
        : reactor_op(boost::system::error_code(), &WaitOp::Perform, &WaitOp::Complete), watch(w) {}

    static status Perform(reactor_op* base) {
        const ReadinessWatch* w = static_cast<WaitOp*>(base)->watch;
        return w->ready_(w->owner_) ? done : not_done;
    }

    // Asio's completion protocol: no upcall when the reactor is being destroyed (`owner` null).
    static void Complete(void* owner, boost::asio::detail::operation* base, const boost::system::error_code&,
                         std::size_t) {
        auto* op = static_cast<WaitOp*>(base);
        ReadinessWatch* w = op->watch;
        delete op;
        if (owner != nullptr) w->fire_(w->owner_);
    }

    ReadinessWatch* watch;
};

ReadinessWatch::ReadinessWatch(boost::asio::io_context& context, void* owner, Ready ready, Fire fire)
    : reactor_(boost::asio::use_service<boost::asio::detail::reactor>(context)),
      owner_(owner),
      ready_(ready),
      fire_(fire) {}

bool ReadinessWatch::Watch(int fd) {
    if (reactor_.register_descriptor(fd, data_) == 0) {
        fd_ = fd;
        return true;
    }
    reactor_.cleanup_descriptor_data(data_);
    return false;
}

void ReadinessWatch::Wait() {
    reactor_.start_op(boost::asio::detail::reactor::read_op, fd_, data_, new WaitOp(this),
                      /*is_continuation=*/true, /*allow_speculative=*/true);
}

void ReadinessWatch::Stop() { reactor_.cancel_ops(fd_, data_); }

void ReadinessWatch::Unwatch() {
    reactor_.deregister_descriptor(fd_, data_, false);
    reactor_.cleanup_descriptor_data(data_);
}
#else
// The descriptor's readability stands for `ready`: a wait that finds it readable completes at once.
ReadinessWatch::ReadinessWatch(boost::asio::io_context& context, void* owner, Ready ready, Fire fire)
    : descriptor_(context), owner_(owner), ready_(ready), fire_(fire) {}

bool ReadinessWatch::Watch(int fd) {
    boost::system::error_code ec;
    descriptor_.assign(fd, ec);
    return !ec;
}

void ReadinessWatch::Wait() {
    descriptor_.async_wait(boost::asio::posix::descriptor_base::wait_read,
                           [this](boost::system::error_code) { fire_(owner_); });
}

void ReadinessWatch::Stop() {
    boost::system::error_code ignored;
    descriptor_.cancel(ignored);
}

void ReadinessWatch::Unwatch() { descriptor_.release(); }
#endif

}  // namespace qorm::asio_internals
