#include "http/server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <charconv>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/middleware.hpp"

namespace qorm::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kDrainLimit = 1 << 20;  // bytes discarded after a refusal before giving up
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The Date header, formatted once per second per thread.
std::string_view HttpDate() {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    thread_local std::time_t cached = -1;
    thread_local char text[32];
    const std::time_t now = std::time(nullptr);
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

bool BodyForbidden(const Response& res) {
    const unsigned s = res.result_int();
    return s / 100 == 1 || s == 204 || s == 304;
}

std::string PeerAddress(const tcp::socket& socket) {
    error_code ec;
    const tcp::endpoint ep = socket.remote_endpoint(ec);
    if (ec) return {};
    net::ip::address addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
        addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
    }
    return addr.to_string(ec);
}

// One connection. Every step runs on the connection's strand, one at a time.
class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(tcp::socket&& socket, const Router& router, const ServerOptions& options)
        : stream_(std::move(socket)),
          buffer_(2 * (options.header_limit + options.body_limit) + kReadChunk),
          router_(router),
          options_(options) {}

    void Start() {
        peer_ = PeerAddress(stream_.socket());
        error_code ec;
        stream_.socket().set_option(tcp::no_delay(true), ec);
        net::dispatch(stream_.get_executor(),
                      beast::bind_front_handler(&Session::WaitForRequest, shared_from_this()));
    }

  private:
    // Idle phase: wait for the first bytes of the next request.
    void WaitForRequest() {
        if (buffer_.size() > 0) {
            ReadHeader();
            return;
        }
        stream_.expires_after(options_.idle_timeout);
        stream_.async_read_some(buffer_.prepare(kReadChunk),
                                beast::bind_front_handler(&Session::OnFirstBytes, shared_from_this()));
    }

    void OnFirstBytes(error_code ec, std::size_t n) {
        if (ec) return Close();  // idle time-out or the client went away
        buffer_.commit(n);
        ReadHeader();
    }

    // Reading phase: the whole request within read_timeout.
    void ReadHeader() {
        parser_.emplace();
        parser_->body_limit(options_.body_limit);
        parser_->header_limit(static_cast<std::uint32_t>(options_.header_limit));
        stream_.expires_after(options_.read_timeout);
        bhttp::async_read_header(stream_, buffer_, *parser_,
                                 beast::bind_front_handler(&Session::OnHeader, shared_from_this()));
    }

    void OnHeader(error_code ec, std::size_t) {
        if (ec) return OnHeaderError(ec);
        if (parser_->is_done()) return Route(std::nullopt);
        const auto expect = parser_->get()[bhttp::field::expect];
        if (beast::iequals(expect, "100-continue") && parser_->get().version() >= 11) {
            net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                             beast::bind_front_handler(&Session::OnContinueSent, shared_from_this()));
            return;
        }
        ReadBody();
    }

    void OnContinueSent(error_code ec, std::size_t) {
        if (ec) return Close();
        ReadBody();
    }

    void ReadBody() {
        bhttp::async_read(stream_, buffer_, *parser_,
                          beast::bind_front_handler(&Session::OnBody, shared_from_this()));
    }

    void OnHeaderError(error_code ec) {
        if (ec == bhttp::error::body_limit) return Refuse(bhttp::status::payload_too_large, true);
        if (ec == bhttp::error::header_limit)
            return Refuse(bhttp::status::request_header_fields_too_large, false);
        if (ec == beast::error::timeout || ec == bhttp::error::end_of_stream ||
            ec == bhttp::error::partial_message || ec == net::error::eof ||
            ec == net::error::connection_reset || ec == net::error::operation_aborted) {
            return Close();
        }
        Refuse(bhttp::status::bad_request, false);
    }

    void OnBody(error_code ec, std::size_t) {
        if (!ec) return Route(std::nullopt);
        if (ec == bhttp::error::body_limit) return Refuse(bhttp::status::payload_too_large, true);
        if (ec == beast::error::timeout || ec == net::error::operation_aborted ||
            ec == net::error::connection_reset) {
            return Close();
        }
        // The header arrived but the body could not be read whole (a malformed chunk, or the
        // client stopped sending early): the route answers with its read-body refusal.
        Route(ec.message());
    }

    void Route(std::optional<std::string> body_error) {
        const bool keep_alive = !body_error && parser_->get().keep_alive();
        Request request{parser_->release(), peer_, std::move(body_error)};
        parser_.reset();
        const unsigned version = request.message.version();
        res_ = router_.Handle(std::move(request));
        res_.version(version);
        Send(keep_alive);
    }

    // Answers without the router: 413 after the header (the request log notes it), 400 and
    // 431 when there is no usable header. The connection closes afterwards.
    void Refuse(bhttp::status status, bool log) {
        const auto start = router_.env().tick();
        res_ = Response{status, 11};
        res_.set(bhttp::field::content_type, "text/plain; charset=utf-8");
        res_.body() =
            fmt::format("{} {}", static_cast<unsigned>(status), ToStd(bhttp::obsolete_reason(status)));
        if (log && parser_) {
            const auto& header = parser_->get();
            try {
                router_.env().out(RequestLogLine(router_.env().now(), res_.result_int(),
                                                 router_.env().tick() - start, peer_,
                                                 ToStd(header.method_string()), ToStd(header.target())));
            } catch (...) {
                // The log line is lost; the refusal is not.
            }
        }
        parser_.reset();
        Send(false);
    }

    void Send(bool keep_alive) {
        res_.keep_alive(keep_alive);
        res_.set(bhttp::field::date, ToBeast(HttpDate()));
        if (BodyForbidden(res_)) {
            res_.body().clear();
            res_.erase(bhttp::field::content_length);
            res_.erase(bhttp::field::transfer_encoding);
        } else {
            res_.prepare_payload();
        }
        stream_.expires_after(options_.write_timeout);
        bhttp::async_write(stream_, res_,
                           beast::bind_front_handler(&Session::OnWritten, shared_from_this(), keep_alive));
    }

    void OnWritten(bool keep_alive, error_code ec, std::size_t) {
        if (ec) return Close();
        if (!keep_alive) return Linger();
        res_ = {};
        WaitForRequest();
    }

    // Half-close, then discard what the client still sends until it closes, so that it reads
    // our last answer instead of a reset caused by unread data.
    void Linger() {
        error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        if (ec) return Close();
        drained_ = 0;
        stream_.expires_after(options_.linger);
        Drain();
    }

    void Drain() {
        buffer_.clear();
        stream_.async_read_some(buffer_.prepare(kReadChunk),
                                beast::bind_front_handler(&Session::OnDrained, shared_from_this()));
    }

    void OnDrained(error_code ec, std::size_t n) {
        drained_ += n;
        if (ec || drained_ > kDrainLimit) return Close();
        Drain();
    }

    void Close() {
        error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.socket().close(ec);
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    Response res_;
    std::string peer_;
    std::size_t drained_ = 0;
    const Router& router_;
    const ServerOptions& options_;
};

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

Server::Server(const Router& router, ServerOptions options)
    : router_(router), options_(options), ioc_(), acceptor_(ioc_) {}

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
        tcp::resolver resolver(ioc_);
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
    acceptor_.async_accept(net::make_strand(ioc_), [this](error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted) return;
        if (ec) {
            // Out of descriptors or memory: back off instead of spinning, then try again.
            accept_backoff_ = std::min<std::chrono::milliseconds>(
                std::max<std::chrono::milliseconds>(std::chrono::milliseconds(5), 2 * accept_backoff_),
                std::chrono::seconds(1));
            if (!backoff_timer_) backoff_timer_ = std::make_unique<net::steady_timer>(ioc_);
            backoff_timer_->expires_after(accept_backoff_);
            backoff_timer_->async_wait([this](error_code wait_ec) {
                if (!wait_ec) Accept();
            });
            return;
        }
        accept_backoff_ = std::chrono::milliseconds(0);
        std::make_shared<Session>(std::move(socket), router_, options_)->Start();
        Accept();
    });
}

void Server::Run(int threads) {
    threads = std::max(threads, 1);
    std::vector<std::thread> pool;
    pool.reserve(static_cast<std::size_t>(threads - 1));
    for (int i = 1; i < threads; ++i) pool.emplace_back([this] { ioc_.run(); });
    ioc_.run();
    for (auto& t : pool) t.join();
}

void Server::Stop() { ioc_.stop(); }

boost::system::error_code Serve(std::string_view address, const Router& router, int threads) {
    Server server(router);
    if (const auto ec = server.Listen(address)) return ec;
    server.Run(threads);
    return {};
}

}  // namespace qorm::http
