#pragma once
// Controllers: decode the request body as the route's request message, call the operation
// with the request's header set and the message, and answer with the reply message.
//
// Every answer has status 200 and the content type "application/x-protobuf":
//   - body not read whole: error entry "read body error<reader's error>"; empty reply;
//   - body does not decode: error entry "unmarshal body error<decoder's error>"; empty reply;
//   - otherwise the operation's reply.
// An empty reply is all zeros except that `BodyFaults::kSetErr` puts the fault's text in the
// reply's `err`, and `BodyFaults::kEchoStderr` also writes a decode fault as one standard-error
// line "YYYY/MM/DD HH:MM:SS unmarshal body error <decoder's error>". A reply that cannot be
// encoded (a string field that is not UTF-8) is answered with an empty body.
//
// Controllers keep no state; they run concurrently on any thread.
#include <fmt/format.h>

#include <boost/beast/http/field.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "http/codec.hpp"
#include "http/context.hpp"
#include "http/middleware.hpp"
#include "log/log.hpp"

namespace qorm::http {

inline constexpr std::string_view kProtobufType = "application/x-protobuf";

// How a controller reports a body it cannot use (see above).
enum class BodyFaults { kPlain, kSetErr, kEchoStderr };

// Writes `reply` as the answer: status 200, "application/x-protobuf", the encoded message (or an
// empty body when it cannot be encoded).
void WriteProtobuf(Context& ctx, const google::protobuf::Message& reply);

// Sets status 200 and "application/x-protobuf"; returns the body for the encoded reply.
std::string& ProtobufBody(Context& ctx);

// A route's own encoding of its reply: the same bytes as Encode, for less work (false: cannot be
// encoded). It may change the reply, which is not used afterwards.
template <typename Ret>
using Encoder = bool (*)(Ret& reply, std::string& out);

// An operation awaited by its controller.
template <typename Req, typename Ret>
using Operation = std::function<boost::asio::awaitable<Ret>(const Headers&, const Req&)>;

// Route registration is one line: Controller(Bind(player::Auth, store)), or
// Controller<BodyFaults::kSetErr>(GameRoute(...)) (routes.hpp). `encode` (optional) encodes the
// operation's replies.
template <BodyFaults kFaults = BodyFaults::kPlain, typename Req, typename Ret>
Handler Controller(Operation<Req, Ret> op, Encoder<Ret> encode = nullptr) {
    static_assert(std::is_base_of_v<google::protobuf::Message, Req>);
    static_assert(std::is_base_of_v<google::protobuf::Message, Ret>);
    return [op = std::move(op), encode](Context& ctx) -> boost::asio::awaitable<void> {
        Ret reply;
        if (ctx.request.body_error) {
            QLOG_CLIENTF("read body error{}", *ctx.request.body_error);
            if constexpr (kFaults == BodyFaults::kSetErr) reply.set_err("read body error");
            WriteProtobuf(ctx, reply);
            co_return;
        }
        Req in;
        if (const auto fault = Decode(ctx.request.message.body(), in)) {
            QLOG_CLIENTF("unmarshal body error{}", *fault);
            if constexpr (kFaults == BodyFaults::kSetErr) reply.set_err("unmarshal body error");
            if constexpr (kFaults == BodyFaults::kEchoStderr) {
                ctx.env.err(
                    fmt::format("{} unmarshal body error {}\n", LocalDateTime(ctx.env.clock->Now()), *fault));
            }
            WriteProtobuf(ctx, reply);
            co_return;
        }
        Ret result = co_await op(ctx.headers(), in);
        if (encode == nullptr) {
            WriteProtobuf(ctx, result);
        } else if (std::string& body = ProtobufBody(ctx); !encode(result, body)) {
            body.clear();
        }
    };
}

// Binds an operation of the shape `awaitable<Ret> Op(State&, const Headers&, const Req&)` to
// its state.
template <typename State, typename Req, typename Ret>
Operation<Req, Ret> Bind(boost::asio::awaitable<Ret> (*op)(State&, const Headers&, const Req&),
                         State& state) {
    return [op, &state](const Headers& headers, const Req& in) { return op(state, headers, in); };
}

// Binds an operation that needs nothing of the request but its message (login).
template <typename State, typename Req, typename Ret>
Operation<Req, Ret> Bind(boost::asio::awaitable<Ret> (*op)(State&, const Req&), State& state) {
    return [op, &state](const Headers& /*headers*/, const Req& in) { return op(state, in); };
}

}  // namespace qorm::http
