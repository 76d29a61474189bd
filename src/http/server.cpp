#include "http/server.hpp"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/string_body.hpp>
#include <charconv>
#include <ctime>
#include <memory_resource>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/coro.hpp"
#include "http/io_ring.hpp"
#include "http/middleware.hpp"
#include "http/reactor_transport.hpp"
#include "http/ring_transport.hpp"
#include "http/transport.hpp"
#include "log/log.hpp"

namespace qorm::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;
using Executor = net::io_context::executor_type;
using Socket = net::basic_stream_socket<tcp, Executor>;
using Timer = net::basic_waitable_timer<std::chrono::steady_clock,
                                        net::wait_traits<std::chrono::steady_clock>, Executor>;
using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kDrainLimit = 1 << 20;  // bytes discarded after a refusal before giving up
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The Date header value, formatted once per second per thread.
std::string_view HttpDate(const Clock& clock) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    thread_local std::time_t cached = -1;
    thread_local char text[32];
    const std::time_t now = clock.UnixSeconds();
    if (now != cached) {
        std::tm tm{};
        gmtime_r(&now, &tm);
        fmt::format_to_n(text, sizeof text - 1, "{}, {:02d} {} {} {:02d}:{:02d}:{:02d} GMT",
                         kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour,
                         tm.tm_min, tm.tm_sec);
        text[29] = '\0';
        cached = now;
    }
    return {text, 29};
}

bool BodyForbidden(unsigned status) { return status / 100 == 1 || status == 204 || status == 304; }

// Whether every transfer coding the header names (in every Transfer-Encoding field) is "chunked".
template <typename Header>
bool OnlyChunked(const Header& header) {
    const auto [first, last] = header.equal_range(bhttp::field::transfer_encoding);
    for (auto field = first; field != last; ++field) {
        for (const auto& coding : bhttp::token_list{field->value()}) {
            if (!beast::iequals(coding, "chunked")) return false;
        }
    }
    return true;
}

}  // namespace

// Beast's serializer is general (chunking, body writers); our answers are small, whole and
// known, and writing them directly is measurably cheaper on every request.
void SerializeResponse(const Response& res, unsigned version, bool keep_alive, const Clock& clock,
                       std::string& out, bool head, const std::string* shared) {
    const unsigned status = res.result_int();
    const bool no_body = BodyForbidden(status);
    out.clear();
    out.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
    char digits[16];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, status).ptr);
    out.push_back(' ');
    out.append(ToStd(bhttp::obsolete_reason(res.result())));
    out.append("\r\n");
    for (const auto& field : res) {
        switch (field.name()) {
            case bhttp::field::content_length:
            case bhttp::field::transfer_encoding:
            case bhttp::field::connection:
            case bhttp::field::date:
                continue;  // ours to write
            default:
                break;
        }
        out.append(ToStd(field.name_string()));
        out.append(": ");
        out.append(ToStd(field.value()));
        out.append("\r\n");
    }
    out.append("Date: ");
    out.append(HttpDate(clock));
    out.append("\r\n");
    if (!no_body) {
        out.append("Content-Length: ");
        const size_t size = shared != nullptr ? shared->size() : res.body().size();
        out.append(digits, std::to_chars(digits, digits + sizeof digits, size).ptr);
        out.append("\r\n");
    }
    if (!keep_alive && version >= 11) out.append("Connection: close\r\n");
    if (keep_alive && version == 10) out.append("Connection: keep-alive\r\n");
    out.append("\r\n");
    if (!no_body && !head && shared == nullptr) out.append(res.body());
}

namespace {

std::string PeerAddress(const Socket& socket) {
    error_code ec;
    const tcp::endpoint ep = socket.remote_endpoint(ec);
    if (ec) return {};
    net::ip::address addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
        addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
    }
    return addr.to_string(ec);
}

// A connection's place in the server's tally of live connections, from its accept to the end of
// its session.
class Membership {
  public:
    explicit Membership(Server::Tally& tally) : tally_(&tally) {
        tally.live.fetch_add(1, std::memory_order_relaxed);
    }
    Membership(Membership&& other) noexcept : tally_(std::exchange(other.tally_, nullptr)) {}
    Membership& operator=(Membership&&) = delete;
    ~Membership() {
        if (tally_ != nullptr) tally_->Leave();
    }

  private:
    Server::Tally* tally_;
};

// One connection, over its transport (http/transport.hpp). Every step runs on the connection's
// io_context, whose single thread makes it the connection's strand, so no member needs a lock.
// Requests are read, routed and answered by one coroutine per connection (`Serve`): a route is
// awaited in place, so a request costs no coroutine launch of its own and no trip through the
// context's queue.
//
// Time-outs: each phase (idle, reading, writing, lingering) sets `deadline_`; a timer wakes the
// session at most every `check_period` and closes it once the deadline has passed. Setting a
// deadline is a clock read, not a timer operation, which keeps timers off the request path;
// a time-out is enforced within one check period after it expires.
template <Transport T>
class Session : public std::enable_shared_from_this<Session<T>> {
  public:
    Session(Membership membership, T transport, const Executor& executor, std::string peer,
            const Router& router, const ServerOptions& options, SteadyClock::duration check_period,
            const std::atomic<bool>& draining)
        : membership_(std::move(membership)),
          transport_(std::move(transport)),
          executor_(executor),
          timer_(executor),
          send_wait_(executor),
          in_(options.header_limit + 4 * kReadChunk),
          peer_(std::move(peer)),
          router_(router),
          options_(options),
          check_period_(check_period),
          draining_(draining) {}

    // On the connection's context.
    void Start() {
        SetDeadline(options_.idle_timeout);
        ArmTimer();
        net::co_spawn(executor_, Serve(this->shared_from_this()), net::detached);
    }

  private:
    enum class Phase { kIdle, kReading, kWriting, kLingering };

    // What the buffered bytes amount to.
    enum class Parsed {
        kMore,            // read on
        kContinue,        // the header asks for "100 Continue" before its body: send it, read on
        kWhole,           // a whole request
        kBadBody,         // a header whose body is malformed: the route answers (body_error_)
        kTooLarge,        // 413, after the header
        kHeaderTooLarge,  // 431
        kBad,             // 400
        kUnknownCoding,   // 501: a transfer coding besides chunked
    };

    // The connection's requests, one after another, until it closes or lingers.
    static net::awaitable<void> Serve(std::shared_ptr<Session> self) {
        try {
            co_await self->Requests();
        } catch (...) {
            self->Close();  // Handle answers every failure itself; this is out of memory or worse
        }
    }

    net::awaitable<void> Requests() {
        while (!closed_) {
            if (Draining()) {
                if (sending_) co_await WaitSent();  // the last reply goes out whole first
                co_return Close();
            }
            BeginRequest();
            Parsed parsed = in_.size() > 0 ? Parse() : Parsed::kMore;
            while (parsed == Parsed::kMore || parsed == Parsed::kContinue) {
                if (parsed == Parsed::kContinue) {
                    if (sending_) co_await WaitSent();
                    if (closed_) co_return;
                    continue_sent_ = true;
                    error_code wec;
                    co_await transport_.Write(net::buffer(kContinue.data(), kContinue.size()),
                                              net::redirect_error(net::use_awaitable, wec));
                    if (wec || closed_) co_return Close();
                }
                const std::size_t room = std::min(kReadChunk, in_.max_size() - in_.size());
                if (room == 0) {
                    parsed = Parsed::kHeaderTooLarge;
                    break;
                }
                error_code ec;
                const std::size_t n = co_await transport_.ReadSome(
                    in_.prepare(room), net::redirect_error(net::use_awaitable, ec));
                if (closed_) co_return;
                if (ec) {
                    // The client stopped sending. Mid-body, the route still answers (it may have
                    // only half-closed); otherwise there is nothing to answer.
                    if (!EndOfStreamMidBody()) {
                        if (sending_) co_await WaitSent();  // a client that half-closed still reads
                        co_return Close();
                    }
                    parsed = Parsed::kBadBody;
                    break;
                }
                in_.commit(n);
                if (phase_ == Phase::kIdle) StartReading();
                parsed = Parse();
            }
            // Whatever answers this request may use the reply buffer and must follow the reply
            // before it on the wire.
            if (sending_) co_await WaitSent();
            if (closed_ || Refused(parsed)) co_return;

            // The route runs on this connection's context; the connection reads nothing more
            // until it has answered.
            const bool wanted = !body_error_ && parser_->get().keep_alive();
            const unsigned version = parser_->get().version();
            const bool head = parser_->get().method() == bhttp::verb::head;
            std::shared_ptr<const std::string> file;
            Response res = co_await router_.Handle(TakeRequest(), &file);
            if (closed_) co_return;
            // Read after the route ran: a stop that began meanwhile closes this connection.
            const bool keep_alive = wanted && !Draining();
            SerializeResponse(res, version, keep_alive, *router_.env().clock, out_, head, file.get());
            error_code wec;
            if (file) {
                // A file goes from the copy every reply shares, after the header: a connection
                // holds no copy of its own, however slowly its client reads.
                phase_ = Phase::kWriting;
                SetDeadline(options_.write_timeout);
                co_await transport_.Write(net::buffer(out_), net::redirect_error(net::use_awaitable, wec));
                if (!wec && !closed_ && !head && !file->empty()) {
                    co_await transport_.Write(net::buffer(*file),
                                              net::redirect_error(net::use_awaitable, wec));
                }
            } else {
                const std::size_t sent = SendReply(keep_alive, wec);
                if (!wec && sent < out_.size()) {
                    co_await transport_.Write(net::buffer(out_) + sent,
                                              net::redirect_error(net::use_awaitable, wec));
                }
            }
            if (wec || closed_) co_return Close();
            if (!keep_alive) co_return Linger();
        }
    }

    // Starts the reply in out_ without waiting where the transport can, and returns the bytes it
    // leaves for Write: a keep-alive reply that may go ahead is handed over whole, and the read
    // of the next request follows it at once (anything else written waits for it: WaitSent);
    // otherwise what the socket takes in place.
    std::size_t SendReply(bool keep_alive, error_code& ec) {
        phase_ = Phase::kWriting;
        SetDeadline(options_.write_timeout);
        if (T::kSendsAhead && keep_alive) {
            sending_ = true;
            send_deadline_ = deadline_;
            transport_.Write(net::buffer(out_), [self = this->shared_from_this()](error_code e, std::size_t) {
                self->OnSent(e);
            });
            return out_.size();
        }
        return transport_.SendInPlace(net::buffer(out_), ec);
    }

    // Deadlines need no precision beyond the check period: the kernel's coarse monotonic clock
    // (same origin as steady_clock, a few milliseconds behind at most) is the cheapest reading.
    void SetDeadline(SteadyClock::duration within) {
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
        deadline_ =
            SteadyClock::time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)) +
            std::chrono::duration_cast<SteadyClock::duration>(within);
    }

    void ArmTimer() {
        const auto now = SteadyClock::now();
        timer_.expires_at(std::min(deadline_, now + check_period_));
        timer_.async_wait([self = this->shared_from_this()](error_code ec) { self->OnTimer(ec); });
    }

    void OnTimer(error_code ec) {
        if (ec || closed_) return;
        const auto now = SteadyClock::now();
        // A reply still going out keeps its own write time-out, whatever the request after it does.
        if (now >= deadline_ || (sending_ && now >= send_deadline_)) return Close();
        // Shutting down: a connection waiting for its next request has nothing left to finish.
        if (phase_ == Phase::kIdle && in_.size() == 0 && !sending_ && Draining()) return Close();
        ArmTimer();
    }

    // A reply sent without waiting has gone, or failed.
    void OnSent(error_code ec) {
        sending_ = false;
        send_wait_.cancel();
        if (closed_) return;
        if (ec) return Close();
        // Idle since: the idle time-out runs from now.
        if (phase_ == Phase::kIdle) SetDeadline(options_.idle_timeout);
    }

    // Until the reply sent without waiting has gone (or the connection closed). Meanwhile only
    // its write time-out runs; afterwards the request being read gets a read time-out of its own.
    net::awaitable<void> WaitSent() {
        phase_ = Phase::kWriting;
        deadline_ = send_deadline_;
        while (sending_ && !closed_) {
            send_wait_.expires_at(SteadyClock::time_point::max());
            error_code ignored;
            co_await send_wait_.async_wait(net::redirect_error(net::use_awaitable, ignored));
        }
        if (!closed_) StartReading();
    }

    // Idle: ready for the next request (which may already be buffered).
    void BeginRequest() {
        phase_ = Phase::kIdle;
        // While a reply is still going out, its write time-out holds.
        if (!sending_) SetDeadline(options_.idle_timeout);
        parser_.reset();
        arena_.release();
        parser_.emplace(std::piecewise_construct, std::make_tuple(),
                        std::make_tuple(HeaderAllocator(&arena_)));
        parser_->eager(true);
        parser_->body_limit(options_.body_limit);
        parser_->header_limit(static_cast<std::uint32_t>(options_.header_limit));
        continue_sent_ = false;
        body_error_.reset();
        if (in_.size() > 0) StartReading();
    }

    void StartReading() {
        phase_ = Phase::kReading;
        SetDeadline(options_.read_timeout);
    }

    // After the client stopped sending: true when a header arrived and its body is cut short, so
    // that the route answers with the parser's account of it (body_error_).
    bool EndOfStreamMidBody() {
        if (!parser_ || !parser_->is_header_done() || parser_->is_done()) return false;
        error_code eof;
        parser_->put_eof(eof);
        if (eof) {
            body_error_ = eof.message();
        } else {
            body_error_ = "unexpected end of stream";
        }
        return true;
    }

    // Feeds the buffered bytes to the parser and says what they amount to.
    Parsed Parse() {
        error_code ec;
        while (in_.size() > 0 && !parser_->is_done()) {
            const std::size_t used = parser_->put(in_.data(), ec);
            in_.consume(used);
            if (ec == bhttp::error::need_more) {
                ec = {};
                break;
            }
            if (ec || used == 0) break;
        }
        if (ec == bhttp::error::body_limit) return Parsed::kTooLarge;
        if (ec == bhttp::error::header_limit) return Parsed::kHeaderTooLarge;
        if (ec && !parser_->is_header_done()) return Parsed::kBad;
        // A transfer coding other than chunked last leaves the body's end unknown; reading on would
        // take the bytes after it for a next request (request smuggling). HTTP/1.1: 400, close.
        if (parser_->is_header_done() && !parser_->chunked() &&
            parser_->get().find(bhttp::field::transfer_encoding) != parser_->get().end()) {
            return Parsed::kBad;
        }
        // Chunked last, but with another coding before it (gzip, chunked): the body is framed, but
        // in a coding this server does not decode.
        if (parser_->is_header_done() && parser_->chunked() && !OnlyChunked(parser_->get())) {
            return Parsed::kUnknownCoding;
        }
        // The header arrived but the body is malformed (a bad chunk): the route answers with
        // its read-body refusal.
        if (ec) {
            body_error_ = ec.message();
            return Parsed::kBadBody;
        }
        if (parser_->is_done()) return Parsed::kWhole;
        if (parser_->is_header_done() && !continue_sent_ && ExpectsContinue()) return Parsed::kContinue;
        return Parsed::kMore;
    }

    bool ExpectsContinue() const {
        const auto& header = parser_->get();
        return header.version() >= 11 && beast::iequals(header[bhttp::field::expect], "100-continue");
    }

    bool Draining() const { return draining_.load(std::memory_order_relaxed); }

    Request TakeRequest() {
        Request request{parser_->release(), peer_, std::move(body_error_)};
        parser_.reset();
        body_error_.reset();
        return request;
    }

    // A request the router never sees: answered by Refuse, after which the connection ends.
    bool Refused(Parsed parsed) {
        switch (parsed) {
            case Parsed::kTooLarge:
                Refuse(bhttp::status::payload_too_large, true);
                return true;
            case Parsed::kHeaderTooLarge:
                Refuse(bhttp::status::request_header_fields_too_large, false);
                return true;
            case Parsed::kBad:
                Refuse(bhttp::status::bad_request, false);
                return true;
            case Parsed::kUnknownCoding:
                Refuse(bhttp::status::not_implemented, true);
                return true;
            default:
                return false;
        }
    }

    // Answers without the router: 413 and 501 once the header is known (the request log notes
    // them), 400 and 431 when there is no usable header. The connection closes afterwards.
    void Refuse(bhttp::status status, bool log) {
        const auto start = router_.env().clock->Tick();
        Response res{status, 11};
        res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
        res.body() =
            fmt::format("{} {}", static_cast<unsigned>(status), ToStd(bhttp::obsolete_reason(status)));
        if (log && parser_) {
            const auto& header = parser_->get();
            try {
                router_.env().out(RequestLogLine(router_.env().clock->Now(), res.result_int(),
                                                 router_.env().clock->Tick() - start, peer_,
                                                 ToStd(header.method_string()), ToStd(header.target())));
            } catch (...) {
                // The log line is lost; the refusal is not.
            }
        }
        if (Observer* observer = router_.env().observer) {
            observer->Served("other", res.result_int(),
                             std::chrono::duration<double>(router_.env().clock->Tick() - start).count());
        }
        parser_.reset();
        SerializeResponse(res, 11, false, *router_.env().clock, out_);
        phase_ = Phase::kWriting;
        SetDeadline(options_.write_timeout);
        transport_.Write(net::buffer(out_), [self = this->shared_from_this()](error_code ec, std::size_t) {
            if (self->closed_) return;
            if (ec) return self->Close();
            self->Linger();
        });
    }

    // Half-close, then discard what the client still sends until it closes, so that it reads
    // our last answer instead of a reset caused by unread data.
    void Linger() {
        phase_ = Phase::kLingering;
        if (!transport_.ShutdownSend()) return Close();
        SetDeadline(options_.linger);
        drained_ = 0;
        Drain();
    }

    void Drain() {
        in_.clear();
        transport_.ReadSome(in_.prepare(kReadChunk),
                            [self = this->shared_from_this()](error_code ec, std::size_t n) {
                                if (self->closed_) return;
                                self->drained_ += n;
                                if (ec || self->drained_ > kDrainLimit) return self->Close();
                                self->Drain();
                            });
    }

    void Close() {
        if (closed_) return;
        closed_ = true;
        transport_.Close();
        timer_.cancel();
        send_wait_.cancel();
    }

    Membership membership_;  // first in, last out: the session has ended when it leaves the tally
    T transport_;
    Executor executor_;
    Timer timer_;
    Timer send_wait_;  // rings when a reply sent without waiting has gone (see WaitSent)
    beast::flat_buffer in_;
    std::string out_;
    // The current request's method, target and header fields live here: reading a request costs
    // no allocation per field. Released when the next request begins; by then the request, handed
    // to the router by value, is gone.
    alignas(std::max_align_t) std::array<std::byte, 1024> arena_buffer_;
    std::pmr::monotonic_buffer_resource arena_{arena_buffer_.data(), arena_buffer_.size()};
    std::optional<bhttp::request_parser<bhttp::string_body, HeaderAllocator>> parser_;
    std::optional<std::string> body_error_;  // the request's body could not be read whole
    std::string peer_;
    Phase phase_ = Phase::kIdle;
    SteadyClock::time_point deadline_;
    std::size_t drained_ = 0;
    bool continue_sent_ = false;
    bool sending_ = false;                   // a reply sent without waiting is still going out
    SteadyClock::time_point send_deadline_;  // its write time-out
    bool closed_ = false;
    const Router& router_;
    const ServerOptions& options_;
    const SteadyClock::duration check_period_;
    const std::atomic<bool>& draining_;
};

// On the connection's context, which owns the ring: the transport is chosen once, for the
// connection's whole life. Through the context's IoRing when there is one and the server wants
// it (the socket then leaves the reactor, and the transport holds its descriptor); otherwise on
// the reactor.
void Open(Membership membership, Socket socket, const Router& router, const ServerOptions& options,
          SteadyClock::duration check_period, const std::atomic<bool>& draining) {
    const Executor executor = socket.get_executor();
    std::string peer = PeerAddress(socket);
    error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    const auto start = [&](auto transport) {
        std::make_shared<Session<decltype(transport)>>(std::move(membership), std::move(transport), executor,
                                                       std::move(peer), router, options, check_period,
                                                       draining)
            ->Start();
    };
    if (IoRing* ring = options.io_ring ? IoRing::Of(executor.context()) : nullptr) {
        const int fd = socket.release(ec);
        if (!ec) return start(RingTransport(*ring, fd));
    }
    start(ReactorTransport(std::move(socket)));
}

struct SplitAddress {
    std::string host;
    std::string port;
};

std::optional<SplitAddress> Split(std::string_view address) {
    if (address.empty()) address = ":80";
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = address.substr(0, colon);
    const std::string_view port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    } else if (host.find_first_of(":[]") != std::string_view::npos) {
        return std::nullopt;
    }
    return SplitAddress{std::string(host), port.empty() ? std::string("0") : std::string(port)};
}

}  // namespace

namespace {
// How often an idle timer looks at its session's deadline: a quarter of the shortest time-out,
// between 5 ms and 5 s.
SteadyClock::duration CheckPeriod(const ServerOptions& o) {
    const auto shortest = std::min({o.idle_timeout, o.read_timeout, o.write_timeout, o.linger});
    return std::clamp<SteadyClock::duration>(shortest / 4, std::chrono::milliseconds(5),
                                             std::chrono::seconds(5));
}

std::vector<std::unique_ptr<net::io_context>> MakeContexts(int threads) {
    std::vector<std::unique_ptr<net::io_context>> contexts;
    for (int i = 0; i < std::max(threads, 1); ++i) contexts.push_back(std::make_unique<net::io_context>(1));
    return contexts;
}
}  // namespace

Server::Server(const Router& router, int threads, ServerOptions options)
    : router_(router),
      options_(options),
      check_period_(CheckPeriod(options_)),
      contexts_(MakeContexts(threads)),
      acceptor_(*contexts_[0]) {
    for (auto& c : contexts_) work_.push_back(net::make_work_guard(*c));
}

Server::~Server() { Stop(); }

boost::system::error_code Server::Listen(std::string_view address) {
    const auto split = Split(address);
    if (!split) return make_error_code(boost::system::errc::invalid_argument);
    error_code ec;
    std::vector<tcp::endpoint> candidates;
    uint16_t numeric_port = 0;
    const auto [end, perr] =
        std::from_chars(split->port.data(), split->port.data() + split->port.size(), numeric_port);
    const bool all_digits =
        std::all_of(split->port.begin(), split->port.end(), [](char c) { return c >= '0' && c <= '9'; });
    const bool port_is_number = perr == std::errc() && end == split->port.data() + split->port.size();
    if (all_digits && !port_is_number) return make_error_code(boost::system::errc::invalid_argument);
    if (split->host.empty() && port_is_number) {
        // All interfaces: dual-stack where IPv6 exists, IPv4 otherwise.
        candidates = {tcp::endpoint(tcp::v6(), numeric_port), tcp::endpoint(tcp::v4(), numeric_port)};
    } else {
        tcp::resolver resolver(*contexts_[0]);
        const auto results = resolver.resolve(split->host, split->port, tcp::resolver::passive, ec);
        if (ec) return ec;
        for (const auto& entry : results) candidates.push_back(entry.endpoint());
        // Like most servers, prefer the IPv4 address of a name that has both.
        std::stable_partition(candidates.begin(), candidates.end(),
                              [](const tcp::endpoint& e) { return e.address().is_v4(); });
        if (!split->host.empty() && candidates.size() > 1) candidates.resize(1);
    }
    if (candidates.empty()) return make_error_code(boost::system::errc::address_not_available);
    for (const tcp::endpoint& ep : candidates) {
        acceptor_.close(ec);
        acceptor_.open(ep.protocol(), ec);
        if (ec) continue;
        if (ep.address().is_v6() && ep.address().is_unspecified()) {
            acceptor_.set_option(net::ip::v6_only(false), ec);
        }
        acceptor_.set_option(net::socket_base::reuse_address(true), ec);
        acceptor_.bind(ep, ec);
        if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
        if (!ec) break;
    }
    if (ec) {
        error_code ignored;
        acceptor_.close(ignored);
        return ec;
    }
    Accept();
    return {};
}

uint16_t Server::Port() const {
    error_code ec;
    const auto ep = acceptor_.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

void Server::Accept() {
    if (draining_.load(std::memory_order_relaxed)) return;
    net::io_context& target = *contexts_[next_context_];
    next_context_ = (next_context_ + 1) % contexts_.size();
    acceptor_.async_accept(target.get_executor(), [this](error_code ec, Socket socket) {
        if (ec == net::error::operation_aborted || draining_.load(std::memory_order_relaxed)) return;
        if (ec) {
            // Out of descriptors or memory: back off instead of spinning, then try again.
            accept_backoff_ = std::min<std::chrono::milliseconds>(
                std::max<std::chrono::milliseconds>(std::chrono::milliseconds(5), 2 * accept_backoff_),
                std::chrono::seconds(1));
            if (!backoff_timer_) backoff_timer_ = std::make_unique<net::steady_timer>(*contexts_[0]);
            backoff_timer_->expires_after(accept_backoff_);
            backoff_timer_->async_wait([this](error_code wait_ec) {
                if (!wait_ec) Accept();
            });
            return;
        }
        accept_backoff_ = std::chrono::milliseconds(0);
        if (options_.max_connections > 0 &&
            tally_.live.load(std::memory_order_relaxed) >= static_cast<int64_t>(options_.max_connections)) {
            error_code ignored;
            socket.close(ignored);
            NoteRefused();
            return Accept();
        }
        // Counted at once: a stop that begins before the session starts still waits for it.
        net::dispatch(socket.get_executor(), [this, membership = Membership(tally_),
                                              socket = std::move(socket)]() mutable {
            Open(std::move(membership), std::move(socket), router_, options_, check_period_, draining_);
        });
        Accept();
    });
}

void Server::NoteRefused() {
    if (Observer* observer = router_.env().observer) observer->ConnectionRefused();
    if (!refusals_) refusals_ = std::make_unique<log::RateLimit>(*router_.env().clock);
    if (const std::optional<int64_t> before = refusals_->Admit()) {
        QLOG_WARNF(
            "connection refused: {} connections are open, the most the server takes "
            "(QORM.Server.MaxConnections); {} more refused since the last warning",
            options_.max_connections, *before);
    }
}

void Server::Run() {
    std::vector<std::thread> pool;
    pool.reserve(contexts_.size() - 1);
    for (std::size_t i = 1; i < contexts_.size(); ++i) pool.emplace_back([this, i] { contexts_[i]->run(); });
    contexts_[0]->run();
    for (auto& t : pool) t.join();
}

void Server::Shutdown() {
    draining_.store(true, std::memory_order_relaxed);
    // On the acceptor's context, so that no accept handler runs after it: a connection accepted
    // before it is already queued on its context, whose run() returns only once that connection
    // and every other has closed (the guards no longer keep the contexts running).
    net::dispatch(*contexts_[0], [this] {
        error_code ignored;
        acceptor_.close(ignored);
        if (backoff_timer_) backoff_timer_->cancel();
        {
            std::lock_guard lock(work_mu_);
            for (auto& w : work_) w.reset();
        }
        // No session can start after this point; the last one to end (or this, if none is left)
        // reports the server drained.
        tally_.draining.store(true);
        if (tally_.live.load() == 0) tally_.Drained();
    });
}

void Server::OnDrained(std::function<void()> drained) { tally_.drained = std::move(drained); }

std::vector<boost::asio::any_io_executor> Server::Executors() const {
    std::vector<boost::asio::any_io_executor> executors;
    for (const auto& c : contexts_) executors.emplace_back(c->get_executor());
    return executors;
}

void Server::Tally::Leave() {
    if (live.fetch_sub(1) == 1 && draining.load()) Drained();
}

void Server::Tally::Drained() {
    if (!fired.exchange(true) && drained) drained();
}

void Server::Stop() {
    for (auto& c : contexts_) c->stop();
}

}  // namespace qorm::http
