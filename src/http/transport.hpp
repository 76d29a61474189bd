#pragma once
// A connection's transport: how its bytes are read and written, below HTTP.
//
// Two kinds, chosen once per connection when it is accepted, on the connection's own context:
//   - ReactorTransport (http/reactor_transport.hpp): the socket on the context's epoll reactor,
//     one system call per read and per write; replies are sent in place when the socket takes
//     them;
//   - RingTransport (http/ring_transport.hpp): the context's IoRing, which hands the kernel the
//     reads and writes of all the connections that came ready together in one system call; a
//     keep-alive reply goes with the read of the next request, without waiting for it.
// The session is a template over its transport: on the path of a request no call is virtual and
// no handler type-erased.
//
// A transport `t` of type T, used on the connection's context only:
//   T::kSendsAhead          a reply sent with Write may be left to complete while the connection
//                           reads on (the ring); otherwise the connection awaits its writes;
//   t.ReadSome(buffer, token)
//                           reads some bytes, like a socket's async_read_some: (error, bytes read),
//                           the end of the stream error::eof. A read that came back short counts
//                           as draining the socket: the next waits for data before it tries;
//   t.Write(buffer, token)  writes the whole of `buffer`, like async_write: (error, bytes written);
//   t.SendInPlace(buffer, ec)
//                           sends what the socket takes at once, without waiting, and returns its
//                           size (0 where the transport sends nothing in place); `ec` on failure;
//   t.ShutdownSend()        half-closes the connection; false when that failed;
//   t.Close()               ends the connection: operations under way complete with an error or
//                           the end of the stream. The descriptor is closed at once, or, where the
//                           kernel may still hold its number in an operation, with the transport.
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <concepts>
#include <cstddef>

namespace qorm::http {

namespace transport_detail {
struct Handler {
    void operator()(boost::system::error_code, std::size_t) const {}
};
}  // namespace transport_detail

template <typename T>
concept Transport = requires(T& t, boost::asio::mutable_buffer in, boost::asio::const_buffer out,
                             boost::system::error_code& ec) {
    { T::kSendsAhead } -> std::convertible_to<bool>;
    t.ReadSome(in, transport_detail::Handler{});
    t.Write(out, transport_detail::Handler{});
    { t.SendInPlace(out, ec) } -> std::same_as<std::size_t>;
    { t.ShutdownSend() } -> std::same_as<bool>;
    t.Close();
};

}  // namespace qorm::http
