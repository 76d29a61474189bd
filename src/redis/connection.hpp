#pragma once
// One multiplexed connection to a Redis node: the commands of many coroutines are pipelined on it
// and each gets its replies in order.
//
// Commands are written in the protocol here (an array of bulk strings: formatting them through
// hiredis cost an allocation and a printf each); hiredis's `redisReader` parses the replies; the
// socket is ours, on an Asio executor, so no thread ever waits on Redis.
//
// Failures: a connection that cannot be made, breaks, or stays silent for `timeout` while a command
// waits (counted from the later of the command's sending and the last reply before it) is closed, and every
// command waiting on it fails with `Error` (whether Redis ran a command that failed this way is unknown;
// scripts keep each one atomic). The next command after a back-off (50 ms, doubling up to 1 s) connects
// again; commands sent during the back-off fail at once. A password, when given, is sent first on every new
// connection and never appears in an error text. These times are the real monotonic clock's, not the
// injected one: they are Asio timers waiting beside the socket.
//
// The node's clock: a new connection asks Redis for its TIME before it sends anything else, and
// again every second while it is in use. From each answer it knows a lower bound of the node's
// clock at any moment on this host's monotonic clock (the answer's time, plus what has passed since
// it arrived: it was read no later than that). A batch may carry a deadline (Batch::DeadlineArg): one
// of its arguments is filled in, as the bytes leave, with the node's Unix milliseconds no later than
// which this host's deadline falls. A script that finds the node's own clock past it then ran too
// late by this host's count too, whatever the two clocks say: no clocks are compared across hosts.
//
// Thread-safety: `Execute` and `Close` may be called from any thread; the connection's own work
// runs on its executor, and each caller resumes on its own executor.
#include <hiredis/hiredis.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/coro.hpp"
#include "base/stream_socket.hpp"

namespace qorm::redis {

struct ReplyDeleter {
    void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

// The arguments of one command, e.g. {"HGETALL", key}.
using Command = std::vector<std::string>;

inline constexpr size_t kStampWidth = 16;

// Commands in the protocol (arrays of bulk strings), formatted as they are added: what a
// connection sends as it stands, with no argument kept as a string of its own. A command is
// begun, given its arguments, and ended (its argument count then goes in front of them).
//
// One argument of a batch may be its deadline (DeadlineArg): `within` from when the batch is
// handed to Execute, which the connection writes as the bytes leave, as the node's Unix
// milliseconds (see above).
class Batch {
  public:
    Batch() = default;
    explicit Batch(const std::vector<Command>& commands);

    void Begin();
    void Arg(std::string_view arg);
    void Arg(int64_t n);  // in decimal
    void DeadlineArg(std::chrono::milliseconds within);
    void End();
    void Add(const Command& command);
    // Room for about so many more bytes, so that a large batch is formatted into a buffer made once.
    void Reserve(size_t bytes) { bytes_.reserve(bytes_.size() + bytes); }

    size_t size() const { return starts_.size(); }
    const std::string& bytes() const { return bytes_; }
    // Where the deadline's kStampWidth digits are in bytes(); SIZE_MAX when there is none.
    size_t stampAt() const { return stampAt_; }
    std::chrono::milliseconds within() const { return within_; }

    // The same commands, each after an ASKING (which holds for the one command after it).
    Batch WithAsking() const;
    // Whether the first command's first argument is `first`; if so, it and the second are
    // replaced (EVALSHA and a script's SHA by EVAL and its text).
    bool ReplaceHead(std::string_view first, std::string_view replacement, std::string_view second);

  private:
    std::string bytes_;
    std::vector<size_t> starts_;  // where each command begins
    size_t open_ = SIZE_MAX;      // where the command being added begins
    size_t args_ = 0;             // its arguments so far
    size_t stampAt_ = SIZE_MAX;
    std::chrono::milliseconds within_{0};
};

// The connection failed, timed out or is backing off; what() names the node, never a password.
// `sent`: the command may have reached Redis (false when it failed before it was written).
class Error : public std::runtime_error {
  public:
    explicit Error(const std::string& what, bool sent = true) : std::runtime_error(what), sent_(sent) {}
    bool sent() const { return sent_; }

  private:
    bool sent_;
};

struct Address {
    std::string host;
    std::string port;
    std::string Text() const { return host + ":" + port; }
};

// "host:port", "[v6]:port" or "host" (port 6379), blanks around it ignored; nullopt when empty or
// malformed.
std::optional<Address> ParseAddress(std::string_view text);

struct ConnectionOptions {
    Address address;
    std::string password;
    std::chrono::milliseconds timeout{1000};
};

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    static std::shared_ptr<Connection> Make(boost::asio::any_io_executor executor, ConnectionOptions options);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Sends `batch` as one pipelined write and resumes with one reply each, in order (an error
    // reply is a reply). Throws Error as described above. The bytes are copied before this
    // returns: the batch need not outlive the call.
    boost::asio::awaitable<std::vector<Reply>> Execute(const Batch& batch) {
        std::optional<Stamp> stamp;
        if (batch.stampAt() != SIZE_MAX)
            stamp = Stamp{batch.stampAt(), std::chrono::steady_clock::now() + batch.within()};
        return boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                           void(std::exception_ptr, std::vector<Reply>)>(
            [self = shared_from_this(), bytes = batch.bytes(), stamp,
             count = batch.size()](auto handler) mutable {
                auto done =
                    std::make_unique<CompletionOf<decltype(handler)>>(std::move(handler), self->executor_);
                boost::asio::dispatch(self->executor_, [self, bytes = std::move(bytes), count, stamp,
                                                        done = std::move(done)]() mutable {
                    self->Enqueue(std::move(bytes), count, stamp, std::move(done));
                });
            },
            boost::asio::use_awaitable);
    }
    boost::asio::awaitable<std::vector<Reply>> Execute(const std::vector<Command>& commands) {
        return Execute(Batch(commands));
    }

    // Closes the connection for good: what waits fails, later commands fail at once.
    void Close();

    const boost::asio::any_io_executor& executor() const { return executor_; }
    const Address& address() const { return options_.address; }

  private:
    Connection(boost::asio::any_io_executor executor, ConnectionOptions options);

    // A waiting caller, whatever its completion handler's type.
    struct Completion {
        virtual ~Completion() = default;
        virtual void Complete(std::exception_ptr failure, std::vector<Reply> replies) = 0;
    };
    template <typename Handler>
    struct CompletionOf final : Completion {
        // The caller's context counts as busy (outstanding work) until it resumes.
        CompletionOf(Handler h, const boost::asio::any_io_executor& fallback)
            : handler(std::move(h)),
              executor(boost::asio::prefer(boost::asio::get_associated_executor(handler, fallback),
                                           boost::asio::execution::outstanding_work.tracked)) {}
        void Complete(std::exception_ptr failure, std::vector<Reply> replies) override {
            // Posted, never run inline: the caller resumes outside the connection's own steps.
            boost::asio::post(executor, [h = std::move(handler), failure, r = std::move(replies)]() mutable {
                h(failure, std::move(r));
            });
        }
        Handler handler;
        boost::asio::any_io_executor executor;
    };
    // What the connection sends of its own accord.
    enum class Own { kNone, kAuth, kTime };
    struct Pending {
        size_t expected = 0;
        std::vector<Reply> replies;
        std::chrono::steady_clock::time_point deadline;
        std::unique_ptr<Completion> done;  // null: one of the connection's own (`own`)
        Own own = Own::kNone;
        std::chrono::steady_clock::time_point sentAt{};  // kTime: when it was written
    };
    // A deadline to write into the bytes at offset `at` (of the batch; then of out_).
    struct Stamp {
        size_t at = 0;
        std::chrono::steady_clock::time_point due;
    };
    // The node's clock: its Unix milliseconds less this host's monotonic ones, at most; `at`, when
    // learnt.
    struct NodeClock {
        int64_t offsetMs = 0;
        std::chrono::steady_clock::time_point at;
    };
    enum class State { kDown, kConnecting, kReady, kClosed };

    // `bytes`: `count` commands in the protocol.
    void Enqueue(std::string bytes, size_t count, std::optional<Stamp> stamp,
                 std::unique_ptr<Completion> done);
    void Connect();
    void OnConnected();
    void Write(std::string bytes);
    void Flush();
    // Appends a TIME of the connection's own to out_ when the node's clock is due to be asked again.
    void AskTime();
    void LearnTime(const Pending& time);
    void Read();
    void Deliver(Reply reply);
    void ArmTimer();
    void Fail(const std::string& why);

    boost::asio::any_io_executor executor_;
    ConnectionOptions options_;
    boost::asio::ip::tcp::resolver resolver_;
    BasicStreamSocket<boost::asio::any_io_executor> socket_;  // reads wait for readiness once drained
    boost::asio::steady_timer timer_;
    redisReader* reader_ = nullptr;
    State state_ = State::kDown;
    uint64_t epoch_ = 0;  // bumped on every failure; stale callbacks compare it
    std::deque<Pending> pending_;
    std::string out_;                 // formatted, not yet written
    std::vector<Stamp> stamps_;       // deadlines to fill in out_
    std::string writing_;             // being written
    std::optional<NodeClock> clock_;  // none until the first TIME of this connection came back
    bool askingTime_ = false;         // a TIME of the connection's own is on its way
    bool flushPosted_ = false;
    bool timerArmed_ = false;
    std::chrono::milliseconds backoff_{0};
    std::chrono::steady_clock::time_point retryAt_{};
    std::string lastFailure_;
    std::vector<char> in_;
};

// The text of a reply of kind string, status or error; empty for others.
std::string_view Text(const redisReply& reply);
bool IsError(const redisReply& reply);

}  // namespace qorm::redis
