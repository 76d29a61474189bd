#pragma once
// The HTTP/1.1 server: Boost.Beast, keep-alive, each request answered by `Router::Handle`
// inline on its I/O thread.
//
// Threads: one io_context per thread, each run by its thread alone; the listener hands new
// connections to the contexts in turn. A connection lives on one context for its whole life, so
// its steps never run concurrently (the context is the connection's strand) and no lock or
// wake-up is shared between threads on the request path.
//
// Limits against slow or greedy clients:
//   - a request body above `body_limit` bytes is refused with 413 as soon as that is known
//     (from Content-Length, or while chunks arrive), without reading it whole; the connection
//     then closes;
//   - an idle keep-alive connection is closed after `idle_timeout` (longer than the clients'
//     60-second heartbeat); once a request's first bytes arrive, the whole request must be read
//     within `read_timeout`; a response must be written within `write_timeout`. Each limit is
//     enforced within a quarter of the shortest time-out (at most 5 s) after it expires;
//   - a body that cannot be read whole (a malformed chunk, the client stopping early) still
//     reaches the route, with `Request::body_error` set; the connection then closes.
// A malformed request is answered 400 (431 for oversized headers) and the connection closes;
// those answers bypass the router and its request log (413 is logged). A request with
// "Expect: 100-continue" gets the interim answer before its body is read.
//
// Stopping: `Shutdown` stops accepting and lets every connection finish the request it is
// reading or answering (answered with "Connection: close"); idle keep-alive connections close
// within one check period. `Run` returns once no connection is left. `Stop` drops everything
// at once.
//
// Thread-safety: `Listen` before `Run`; `Shutdown`, `Stop` and `Port` from any thread.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/router.hpp"
#include "log/rate_limit.hpp"

namespace qorm::http {

struct ServerOptions {
    std::size_t body_limit = 64 * 1024;    // bytes
    std::size_t header_limit = 16 * 1024;  // bytes, request line included
    std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(75);
    std::chrono::steady_clock::duration read_timeout = std::chrono::seconds(30);
    std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(30);
    // After a refusal, how long unread request bytes are drained before closing, so that the
    // client receives the refusal instead of a connection reset.
    std::chrono::steady_clock::duration linger = std::chrono::seconds(2);
    // Connections read and write through io_uring, in batches, where the kernel offers it;
    // otherwise (or when false) through the reactor, one system call each.
    bool io_ring = true;
    // Connections open at once, at most: one accepted beyond is closed at once (counted by the
    // observer's ConnectionRefused, and a warning a second at most says so), so that idle sockets
    // can neither exhaust the process's descriptors nor its memory. 0: no cap.
    std::size_t max_connections = 0;
};

class Server {
  public:
    // Serves on `threads` threads (at least one). `router` must outlive the server.
    Server(const Router& router, int threads, ServerOptions options = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Opens the listener on "host:port" or ":port" (all interfaces); an empty address means
    // ":80", an empty port an ephemeral one. Returns the failure (malformed address, address in
    // use, host not found) or success.
    boost::system::error_code Listen(std::string_view address);

    // The bound port (after a successful Listen).
    uint16_t Port() const;

    // Serves until Stop(), on the calling thread and threads - 1 more.
    void Run();

    // Stops accepting; Run returns when the connections have finished their requests.
    void Shutdown();

    // Makes Run return; connections are dropped. Destroy the server only after Run returned.
    void Stop();

    // `drained` is called once, on whichever thread ends the last connection, when Shutdown was
    // asked and no connection is left: the moment to close what else keeps the contexts busy
    // (the store's connections). Set before Run.
    void OnDrained(std::function<void()> drained);

    // The executors of the serving threads' contexts, one per thread.
    std::vector<boost::asio::any_io_executor> Executors() const;

    // Connections alive, and the drained notice (internal).
    struct Tally {
        std::atomic<int64_t> live{0};
        std::atomic<bool> draining{false};
        std::atomic<bool> fired{false};
        std::function<void()> drained;
        void Leave();
        void Drained();
    };

  private:
    void Accept();
    // A connection past max_connections was closed: counted, and warned of a second at most.
    void NoteRefused();

    const Router& router_;
    ServerOptions options_;
    std::chrono::steady_clock::duration check_period_;  // how often idle timers look at deadlines
    // Before the contexts: connections that end as their contexts go away still report here.
    std::atomic<bool> draining_{false};  // set once by Shutdown; read by every connection
    Tally tally_;
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;  // one per thread
    std::size_t next_context_ = 0;                                    // used by the accept loop only
    boost::asio::ip::tcp::acceptor acceptor_;                         // on contexts_[0]
    std::chrono::milliseconds accept_backoff_{0};
    std::unique_ptr<log::RateLimit> refusals_;  // paces the warnings of connections refused
    std::unique_ptr<boost::asio::steady_timer> backoff_timer_;
    std::mutex work_mu_;
    // Keep the contexts running while idle; released by Shutdown.
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
};

// Writes `res` as the bytes of an HTTP/1.`version % 10` answer into `out`: the status line, the
// response's header fields (except Content-Length, Transfer-Encoding, Connection and Date, which
// are written here), Date, Content-Length (not for 1xx, 204 and 304, which carry no body), the
// Connection header the keep-alive decision needs, a blank line and the body.
// The Date is the wall time of `clock`. The answer to a HEAD request (`head`) leaves the body out
// and keeps the Content-Length a GET would have. With `shared`, that is the body instead of the
// response's, and it is left out of `out` (written after it).
void SerializeResponse(const Response& res, unsigned version, bool keep_alive, const Clock& clock,
                       std::string& out, bool head = false, const std::string* shared = nullptr);

}  // namespace qorm::http
