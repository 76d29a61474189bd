#pragma once
// A small blocking HTTP/1.1 client for tests (Beast, synchronous), one connection per object.
// Every step is bounded by the client's time-out; failures throw std::system_error.
// Not thread-safe: one client per thread.
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorm::http::testing {

struct Reply {
    unsigned status = 0;
    boost::beast::http::fields headers;
    std::string body;
    bool keep_alive = false;

    bool Has(std::string_view name) const {
        return headers.find({name.data(), name.size()}) != headers.end();
    }
    std::string Header(std::string_view name) const {
        const auto it = headers.find({name.data(), name.size()});
        return it == headers.end() ? std::string() : std::string(it->value());
    }
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class HttpClient {
  public:
    // Connects to host:port.
    explicit HttpClient(uint16_t port, std::string host = "127.0.0.1",
                        std::chrono::steady_clock::duration timeout = std::chrono::seconds(10));

    // Sends one request (with "Host: host:port" unless `headers` has a Host, and a
    // Content-Length) and reads its reply.
    Reply Send(boost::beast::http::verb method, std::string_view target, std::string body = {},
               const HeaderList& headers = {});
    Reply Post(std::string_view target, std::string body = {}, const HeaderList& headers = {}) {
        return Send(boost::beast::http::verb::post, target, std::move(body), headers);
    }

    // Writes bytes as they are (malformed or partial requests).
    void SendRaw(std::string_view bytes);
    // Half-closes: the server reads the end of the stream; replies can still be read.
    void ShutdownSend();
    // Reads one reply (to a HEAD request: the header only); nullopt when the server closed the
    // connection first.
    std::optional<Reply> ReadReply(bool head = false);
    // True when the server closes the connection (end of stream or reset) before sending
    // anything more; false when bytes arrive. Throws on time-out.
    bool WaitForClose();

    std::string Authority() const;

  private:
    boost::asio::io_context ioc_;
    boost::beast::tcp_stream stream_;
    boost::beast::flat_buffer buffer_;
    std::string host_;
    uint16_t port_;
    std::chrono::steady_clock::duration timeout_;
};

}  // namespace qorm::http::testing
