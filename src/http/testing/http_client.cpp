/*
 * Drives one TCP connection to a server with blocking calls, either as whole exchanges or piece by
 * piece. Send builds a request, writes it and reads the answer through ReadReply; SendRaw only
 * writes, leaving the caller to read. ReadReply and WaitForClose share buffer_, which carries
 * bytes received beyond one reply over to the next read. A close before any reply byte is an
 * ordinary result of ReadReply, but an error for Send.
 */
#include "http/testing/http_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <system_error>

namespace qorm::http::testing {
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

[[noreturn]] void Fail(const boost::system::error_code& ec, const char* what) {
    throw std::system_error(std::error_code(ec.value(), std::system_category()),
                            std::string(what) + ": " + ec.message());
}

// Covers an orderly end, a reset and an end in the middle of a message. ReadReply narrows this
// further, since a reply cut short must not pass for a clean close.
bool IsClosed(const boost::system::error_code& ec) {
    return ec == bhttp::error::end_of_stream || ec == net::error::eof || ec == net::error::connection_reset ||
           ec == bhttp::error::partial_message;
}

}  // namespace

HttpClient::HttpClient(uint16_t port, std::string host, std::chrono::steady_clock::duration timeout)
    : stream_(ioc_), host_(std::move(host)), port_(port), timeout_(timeout) {
    boost::system::error_code ec;
    const auto address = net::ip::make_address(host_, ec);
    if (ec) Fail(ec, "bad address");
    stream_.expires_after(timeout_);
    stream_.connect(tcp::endpoint(address, port_), ec);
    if (ec) Fail(ec, "connect");
}

std::string HttpClient::Authority() const { return host_ + ":" + std::to_string(port_); }

Reply HttpClient::Send(bhttp::verb method, std::string_view target, std::string body,
                       const HeaderList& headers) {
    bhttp::request<bhttp::string_body> req{method, beast::string_view(target.data(), target.size()), 11};
    bool has_host = false;
    for (const auto& [name, value] : headers) {
        // Header names ignore case, so "HOST" from the caller also suppresses the default.
        // Repeated names are all sent, because insert does not replace.
        if (beast::iequals(name, "host")) has_host = true;
        req.insert(name, value);
    }
    if (!has_host) req.set(bhttp::field::host, Authority());
    req.body() = std::move(body);
    // Needs the body in place to measure it. An empty POST gets "Content-Length: 0", while an
    // empty GET gets no such field; a Content-Length from the caller does not survive, so a wrong
    // length has to go through SendRaw.
    req.prepare_payload();
    boost::system::error_code ec;
    stream_.expires_after(timeout_);
    bhttp::write(stream_, req, ec);
    if (ec) Fail(ec, "write request");
    // The parser cannot tell from the reply that the request was a HEAD; without the flag it would
    // wait for the body that Content-Length announces.
    auto reply = ReadReply(method == bhttp::verb::head);
    if (!reply) Fail(make_error_code(bhttp::error::end_of_stream), "read reply");
    return std::move(*reply);
}

void HttpClient::SendRaw(std::string_view bytes) {
    boost::system::error_code ec;
    stream_.expires_after(timeout_);
    net::write(stream_, net::buffer(bytes.data(), bytes.size()), ec);
    if (ec) Fail(ec, "write");
}

// Nothing more can be sent on this connection afterwards, so Send and SendRaw fail from here on.
void HttpClient::ShutdownSend() {
    boost::system::error_code ec;
    stream_.socket().shutdown(net::ip::tcp::socket::shutdown_send, ec);
    if (ec) Fail(ec, "shutdown");
}

std::optional<Reply> HttpClient::ReadReply(bool head) {
    bhttp::response_parser<bhttp::string_body> parser;
    // 64 MiB; a longer body makes the read fail and ReadReply throw.
    parser.body_limit(64 << 20);
    parser.skip(head);  // a reply to HEAD has a Content-Length and no body
    boost::system::error_code ec;
    stream_.expires_after(timeout_);
    bhttp::read(stream_, buffer_, parser, ec);
    // nullopt needs a close with no byte of a reply seen. If the server ends after "HTTP/1.1 200",
    // got_some() is true and the next line throws instead.
    if (ec && IsClosed(ec) && buffer_.size() == 0 && !parser.got_some()) return std::nullopt;
    if (ec) Fail(ec, "read reply");
    auto msg = parser.release();
    Reply reply;
    reply.status = msg.result_int();
    reply.keep_alive = msg.keep_alive();
    // insert keeps repeated fields such as Set-Cookie as separate entries.
    for (const auto& f : msg) reply.headers.insert(f.name_string(), f.value());
    reply.body = std::move(msg.body());
    return reply;
}

bool HttpClient::WaitForClose() {
    // Bytes left over from an earlier read already count as something sent, so the socket is not
    // touched.
    if (buffer_.size() > 0) return false;
    boost::system::error_code ec;
    stream_.expires_after(timeout_);
    const std::size_t n = stream_.read_some(buffer_.prepare(1024), ec);
    // Bytes that arrive here stay in buffer_, so a later ReadReply still sees the reply from its
    // start.
    buffer_.commit(n);
    if (n > 0) return false;
    if (IsClosed(ec)) return true;
    Fail(ec, "wait for close");
}

}  // namespace qorm::http::testing
