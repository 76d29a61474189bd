/*
 * Sends signed JSON requests to an operator's wallet over HTTP or HTTPS and turns the replies into
 * Answers. Call stamps a message with a request id, takes an idle connection or opens one, and
 * hands it to Exchange, which posts the body and checks the reply. Connections that remain usable
 * go back to idle_, a map from execution context to connections guarded by mu_. Network failures
 * travel as exceptions from Exchange to Call, which records them in the answer. Wallets owns the
 * wallets and finds them by operator name.
 */
#include "wallet/wallet.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <stdexcept>

#include "wallet/amount.hpp"
#include "wallet/signature.hpp"

namespace qorm::wallet {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// A reply larger than this is not a wallet's answer.
constexpr size_t kMaxReplyBytes = 64 * 1024;
// Connections kept idle per serving thread.
constexpr size_t kMaxIdle = 32;

}  // namespace

// Created by the constructor for https only; Call tests tls_ to choose the kind of stream.
struct Wallet::Tls {
    net::ssl::context context{net::ssl::context::tls_client};
};

// Call fills exactly one of plain and tls. The buffer lives as long as the stream because a read
// may take in bytes beyond the current reply.
class Wallet::Connection {
  public:
    std::optional<beast::tcp_stream> plain;
    std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
    beast::flat_buffer buffer;

    beast::tcp_stream& tcp() { return plain ? *plain : beast::get_lowest_layer(*tls); }
};

// Splits walletUrl into host, port and path, and throws invalid_argument naming the operator when
// a setting is unusable. After the scheme, "pay:8443/w/" gives host "pay", port "8443" and path
// "/w"; without a port the scheme decides between 443 and 80.
Wallet::Wallet(OperatorSettings settings, Observer* observer)
    : settings_(std::move(settings)), observer_(observer) {
    std::string_view rest = settings_.walletUrl;
    if (rest.starts_with("https://")) {
        url_.tls = true;
        rest.remove_prefix(8);
    } else if (rest.starts_with("http://")) {
        rest.remove_prefix(7);
    } else {
        throw std::invalid_argument("operator " + settings_.name +
                                    ": WalletUrl must begin with http:// or https://");
    }
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    // Trailing slashes are stripped next, because Exchange puts its own "/" before the endpoint.
    url_.path = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));
    while (!url_.path.empty() && url_.path.back() == '/') url_.path.pop_back();
    if (authority.empty() || authority.find('@') != std::string_view::npos) {
        throw std::invalid_argument("operator " + settings_.name + ": WalletUrl has no host");
    }
    const size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
        url_.host = std::string(authority.substr(0, colon));
        url_.port = std::string(authority.substr(colon + 1));
    } else {
        url_.host = std::string(authority);
        url_.port = url_.tls ? "443" : "80";
    }
    if (url_.host.empty() || url_.port.empty() ||
        url_.port.find_first_not_of("0123456789") != std::string::npos) {
        throw std::invalid_argument("operator " + settings_.name + ": WalletUrl has a bad host or port");
    }
    if (settings_.decimals < 0 || settings_.decimals > kMaxDecimals) {
        throw std::invalid_argument("operator " + settings_.name + ": Decimals must be 0 to 9");
    }
    if (url_.tls) {
        tls_ = std::make_unique<Tls>();
        // This has the certificate chain checked; the host name is checked separately, per
        // connection, in Call.
        tls_->context.set_verify_mode(net::ssl::verify_peer);
        boost::system::error_code ec;
        if (settings_.caFile.empty()) {
            tls_->context.set_default_verify_paths(ec);
        } else {
            tls_->context.load_verify_file(settings_.caFile, ec);
        }
        if (ec) {
            throw std::invalid_argument("operator " + settings_.name +
                                        ": cannot load its CAs: " + ec.message());
        }
    }
}

// Defined here, where Tls and Connection are complete types, as destroying their unique_ptrs
// requires.
Wallet::~Wallet() = default;

// Ownership moves to the caller, so two calls never share a connection. The last one returned is
// taken first, being the least likely to have been closed by the wallet for idleness.
std::unique_ptr<Wallet::Connection> Wallet::TakeIdle(const void* context) {
    std::lock_guard lock(mu_);
    auto it = idle_.find(context);
    if (it == idle_.end() || it->second.empty()) return nullptr;
    std::unique_ptr<Connection> conn = std::move(it->second.back());
    it->second.pop_back();
    return conn;
}

// Past kMaxIdle connections for this context, conn is simply destroyed, which closes it.
void Wallet::GiveBack(const void* context, std::unique_ptr<Connection> conn) {
    std::lock_guard lock(mu_);
    auto& idle = idle_[context];
    if (idle.size() < kMaxIdle) idle.push_back(std::move(conn));
}

// Checks the reply in order: status, signature, JSON and request id, then the fields. No field is
// read before the signature matches. A reply that fails a check is explained in answer.why, while
// network errors are thrown.
net::awaitable<Answer> Wallet::Exchange(Connection& conn, std::string_view endpoint,
                                        const std::string& requestId, const std::string& body,
                                        std::chrono::steady_clock::time_point deadline) {
    http::request<http::string_body> req{http::verb::post, url_.path + "/" + std::string(endpoint), 11};
    req.set(http::field::host, url_.host);
    req.set(http::field::content_type, "application/json");
    req.set(http::field::user_agent, "qorm");
    // The signature covers the exact bytes of body, so the same string must be sent unchanged.
    req.set(kSignatureHeader, Sign(settings_.secret, body));
    req.keep_alive(true);
    req.body() = body;
    // Derives Content-Length from the body, so the body must be set before this.
    req.prepare_payload();

    // One absolute limit for both the write and the read; when it passes, the pending operation
    // fails with beast::error::timeout.
    conn.tcp().expires_at(deadline);
    http::response_parser<http::string_body> parser;
    parser.body_limit(kMaxReplyBytes);
    if (conn.plain) {
        co_await http::async_write(*conn.plain, req, net::use_awaitable);
        co_await http::async_read(*conn.plain, conn.buffer, parser, net::use_awaitable);
    } else {
        co_await http::async_write(*conn.tls, req, net::use_awaitable);
        co_await http::async_read(*conn.tls, conn.buffer, parser, net::use_awaitable);
    }
    http::response<http::string_body> res = parser.release();

    Answer answer;
    if (res.result() != http::status::ok) {
        answer.why = "HTTP " + std::to_string(res.result_int());
        co_return answer;
    }
    const auto signature = res.find(kSignatureHeader);
    if (signature == res.end() ||
        !SignatureMatches(settings_.secret, res.body(),
                          std::string_view(signature->value().data(), signature->value().size()))) {
        answer.why = "reply unsigned or wrongly signed";
        co_return answer;
    }
    const std::optional<Message> reply = Message::Parse(res.body());
    const std::string* echoed = reply ? reply->GetText("requestId") : nullptr;
    // The echoed id ties the reply to this request: a correctly signed reply to another one is
    // refused.
    if (echoed == nullptr || *echoed != requestId) {
        answer.why = reply ? "reply for another request" : "reply not a JSON object";
        co_return answer;
    }
    // Read before the error check, so that an error reply can carry a balance too. A malformed
    // text leaves it empty, which only a success cannot do without.
    if (const std::string* balance = reply->GetText("balance")) {
        answer.balance = ParseAmount(*balance, settings_.decimals);
    }
    if (const std::string* currency = reply->GetText("currency")) answer.currency = *currency;
    if (const std::string* error = reply->GetText("error")) {
        answer.kind = Answer::kError;
        answer.error = *error;
        co_return answer;
    }
    if (!answer.balance) {
        answer.why = "success without a well-formed balance";
        co_return answer;
    }
    if (const std::string* user = reply->GetText("user")) answer.user = *user;
    answer.kind = Answer::kSuccess;
    // Kept for the next call only when both sides keep the connection.
    if (!res.keep_alive()) conn.tcp().close();
    co_return answer;
}

// Makes up to two attempts with the same request id and body, so the wallet can recognise a
// repeat. Failures to connect or exchange come back in answer.why, not as exceptions.
net::awaitable<Answer> Wallet::Call(std::string_view endpoint, const Message& message,
                                    std::optional<std::chrono::milliseconds> within) {
    const auto started = std::chrono::steady_clock::now();
    // The caller can only shorten the configured timeout: with a timeout of 5 s, 3 s gives 3 s and
    // 8 s still gives 5 s.
    const auto bound = within ? std::min(*within, settings_.timeout) : settings_.timeout;
    const auto deadline = started + bound;
    const std::string requestId = NewRequestId();
    Message full;
    // The message must not bring a requestId of its own, or the key would appear twice in the
    // JSON.
    full.Text("requestId", requestId).Append(message);
    const std::string body = full.Json();

    const net::any_io_executor executor = co_await net::this_coro::executor;
    // A stream is bound to the context it was created on, so that context's address is the key
    // under which idle connections are kept.
    const void* context = &net::query(executor, net::execution::context);
    Answer answer;
    // The second pass runs only when a kept connection failed with time left; failure on a fresh
    // one is final.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::unique_ptr<Connection> conn = TakeIdle(context);
        // Noted now, since conn is filled below either way.
        const bool kept = conn != nullptr;
        std::string failure;
        try {
            if (!conn) {
                conn = std::make_unique<Connection>();
                if (tls_) {
                    conn->tls.emplace(executor, tls_->context);
                } else {
                    conn->plain.emplace(executor);
                }
                conn->tcp().expires_at(deadline);
                tcp::resolver resolver(executor);
                const tcp::resolver::results_type found =
                    co_await resolver.async_resolve(url_.host, url_.port, net::use_awaitable);
                co_await conn->tcp().async_connect(found, net::use_awaitable);
                if (conn->tls) {
                    // Sends the host name in the handshake, so that a server with several names
                    // can pick the matching certificate; it must be set before the handshake
                    // starts.
                    if (!SSL_set_tlsext_host_name(conn->tls->native_handle(), url_.host.c_str())) {
                        throw std::runtime_error("cannot set the TLS server name");
                    }
                    // A valid chain alone would accept a certificate issued for another host.
                    conn->tls->set_verify_callback(net::ssl::host_name_verification(url_.host));
                    co_await conn->tls->async_handshake(net::ssl::stream_base::client, net::use_awaitable);
                }
            }
            answer = co_await Exchange(*conn, endpoint, requestId, body, deadline);
        } catch (const boost::system::system_error& e) {
            failure = e.code() == beast::error::timeout ? std::string("timed out") : e.code().message();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure.empty()) {
            // A socket closed by Exchange is not kept; conn is then destroyed at the end of this
            // pass.
            if (answer.definite() && conn->tcp().socket().is_open()) GiveBack(context, std::move(conn));
            break;
        }
        answer = Answer{};
        answer.why = failure;
        // A kept connection the wallet had closed meanwhile: once more on a new one.
        if (!kept || std::chrono::steady_clock::now() >= deadline) break;
    }
    // Reported once per call, not per attempt: the seconds span both attempts and the connecting.
    if (observer_ != nullptr) {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        observer_->WalletCall(endpoint,
                              answer.kind == Answer::kSuccess ? "ok"
                              : answer.kind == Answer::kError ? "error"
                                                              : "none",
                              seconds);
    }
    co_return answer;
}

// Closes idle connections only; those in use by a running call are outside the map and may still
// be given back later.
void Wallet::DropIdle() {
    std::lock_guard lock(mu_);
    idle_.clear();
}

void Wallets::Add(std::unique_ptr<Wallet> wallet) { wallets_.push_back(std::move(wallet)); }

// Returns the first match in the order added, or null; the wallet stays owned by this object.
Wallet* Wallets::Find(std::string_view name) const {
    for (const auto& w : wallets_) {
        if (w->settings().name == name) return w.get();
    }
    return nullptr;
}

}  // namespace qorm::wallet
