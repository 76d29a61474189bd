/*
 * Relays TCP connections to one loopback port and can pass, hold or drop the bytes of each
 * direction while they are open. Each accepted client gets its own connection to the target and
 * two Pipes, one per direction, which share both sockets. Relaying runs on the single thread of
 * State's io_context; Set and the destructor post their work there, so pipes and flows need no
 * lock.
 */
#include "support/fault_proxy.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <list>
#include <thread>
#include <vector>

namespace qorm::testing {
namespace net = boost::asio;
using net::ip::tcp;

namespace {

// One direction of one connection: reads `from`, writes `to`.
struct Pipe : std::enable_shared_from_this<Pipe> {
    Pipe(std::shared_ptr<tcp::socket> f, std::shared_ptr<tcp::socket> t, FaultProxy::Flow fl)
        : from(std::move(f)), to(std::move(t)), flow(fl) {}

    // Keeps one read pending at a time, as each uses the same buffer; the handler's `self` keeps
    // the pipe alive. Holding and dropping read on, so the sender sees no stall. Passed bytes also
    // go through `held`, which keeps them behind any held earlier.
    void Read() {
        from->async_read_some(net::buffer(buffer), [self = shared_from_this()](boost::system::error_code ec, size_t n) {
            if (ec) return self->Close();
            switch (self->flow) {
                case FaultProxy::Flow::kPass:
                    self->held.append(self->buffer.data(), n);
                    return self->Forward(true);
                case FaultProxy::Flow::kHold:
                    self->held.append(self->buffer.data(), n);
                    break;
                case FaultProxy::Flow::kDrop:
                    break;
            }
            self->Read();
        });
    }
    // Writes what is held; reads on when `thenRead`.
    void Forward(bool thenRead) {
        // Only one write may run on a socket at a time, or the bytes could mix. Those that arrive
        // meanwhile stay in `held` for the completion handler below.
        if (held.empty() || writing) {
            if (thenRead) Read();
            return;
        }
        writing = true;
        // The handler shares ownership of the bytes, which must outlive the write, while `held`
        // collects new ones.
        auto bytes = std::make_shared<std::string>(std::move(held));
        held.clear();
        net::async_write(*to, net::buffer(*bytes),
                         [self = shared_from_this(), bytes, thenRead](boost::system::error_code ec, size_t) {
                             self->writing = false;
                             if (ec) return self->Close();
                             // The flow is checked again because it may have changed during the
                             // write: after a switch to kHold the new bytes stay.
                             if (self->flow == FaultProxy::Flow::kPass && !self->held.empty()) {
                                 return self->Forward(thenRead);
                             }
                             if (thenRead) self->Read();
                         });
    }
    // Passing releases what was held, dropping discards it, holding leaves it. Forward gets false
    // because a read is already pending or follows the running write; a second would share the
    // buffer.
    void SetFlow(FaultProxy::Flow f) {
        flow = f;
        if (f == FaultProxy::Flow::kPass) Forward(false);
        if (f == FaultProxy::Flow::kDrop) held.clear();
    }
    // Closing both sockets also ends the opposite pipe, whose pending operations fail. Bytes still
    // held are not delivered.
    void Close() {
        boost::system::error_code ignored;
        from->close(ignored);
        to->close(ignored);
    }

    std::shared_ptr<tcp::socket> from, to;
    FaultProxy::Flow flow;
    std::array<char, 16384> buffer{};
    std::string held;
    bool writing = false;
};

}  // namespace

struct FaultProxy::State {
    explicit State(uint16_t target) : acceptor(ctx, tcp::endpoint(net::ip::address_v4::loopback(), 0)),
                                      target(net::ip::address_v4::loopback(), target) {}
    // Starts the next accept after each client and stops once the acceptor is closed. If the
    // target refuses, the client's connection is closed too.
    void Accept() {
        auto client = std::make_shared<tcp::socket>(ctx);
        acceptor.async_accept(*client, [this, client](boost::system::error_code ec) {
            if (ec) return;
            auto server = std::make_shared<tcp::socket>(ctx);
            server->async_connect(this->target, [this, client, server](boost::system::error_code cec) {
                if (cec) {
                    client->close(cec);
                    return;
                }
                auto up = std::make_shared<Pipe>(client, server, requests);
                auto down = std::make_shared<Pipe>(server, client, replies);
                // Weak references let a finished connection free its pipes; their entries stay and
                // lock() yields null.
                pipes.push_back({up, down});
                up->Read();
                down->Read();
            });
            Accept();
        });
    }

    net::io_context ctx;
    tcp::acceptor acceptor;
    tcp::endpoint target;
    Flow requests = Flow::kPass, replies = Flow::kPass;  // of new connections
    std::vector<std::pair<std::weak_ptr<Pipe>, std::weak_ptr<Pipe>>> pipes;
    std::thread thread;
};

FaultProxy::FaultProxy(uint16_t targetPort) : state_(std::make_unique<State>(targetPort)) {
    // The first accept must be pending before the thread starts, or run() would find no work and
    // return at once.
    state_->Accept();
    state_->thread = std::thread([s = state_.get()] { s->ctx.run(); });
}

FaultProxy::~FaultProxy() {
    net::post(state_->ctx, [s = state_.get()] {
        boost::system::error_code ignored;
        s->acceptor.close(ignored);
        for (auto& [up, down] : s->pipes) {
            // One pipe of the pair is enough, since it closes both sockets.
            if (auto p = up.lock()) p->Close();
        }
        s->ctx.stop();
    });
    // The handlers use State through plain pointers, so the thread must end before it is freed.
    state_->thread.join();
}

uint16_t FaultProxy::Port() const { return state_->acceptor.local_endpoint().port(); }

std::string FaultProxy::Address() const { return "127.0.0.1:" + std::to_string(Port()); }

// Returns once the flows are in force, so it must not be called on the proxy's own thread, where
// it would wait forever. With `later` false only open connections are affected: after Set(kHold,
// kPass, false) a client that reconnects gets through.
void FaultProxy::Set(Flow requests, Flow replies, bool later) {
    std::promise<void> done;
    net::post(state_->ctx, [&, s = state_.get()] {
        for (auto& [up, down] : s->pipes) {
            if (auto p = up.lock()) p->SetFlow(requests);
            if (auto p = down.lock()) p->SetFlow(replies);
        }
        s->requests = later ? requests : Flow::kPass;
        s->replies = later ? replies : Flow::kPass;
        done.set_value();
    });
    done.get_future().wait();
}

}  // namespace qorm::testing
