// Costs on the request path of the heartbeat and getInfo routes, without the network: parsing
// the request, the router chain with the real operation, encoding, the request log line and
// writing the response bytes.
#include <benchmark/benchmark.h>

#include <array>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory_resource>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "auth2.pb.h"
#include "base/testing/run_now.hpp"
#include "engine/game.hpp"
#include "http/codec.hpp"
#include "http/controller.hpp"
#include "http/middleware.hpp"
#include "http/router.hpp"
#include "http/routes.hpp"
#include "http/server.hpp"
#include "ops/heart.hpp"
#include "player/login.hpp"
#include "player/memory_store.hpp"
#include "slot.pb.h"

namespace qorm::http {
namespace {

namespace bhttp = boost::beast::http;

Env QuietEnv() {
    Env env = DefaultEnv();
    env.out = [](std::string_view line) { benchmark::DoNotOptimize(line.data()); };
    return env;
}

// What wrk sends for bench/http/heart.lua and get_info.lua: an empty body to `path`.
std::string RequestBytes(std::string_view path, const std::string& uid, const std::string& token) {
    return "POST " + std::string(path) +
           " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Type: "
           "application/x-protobuf\r\n"
           "uid: " +
           uid + "\r\ngt: QORM\r\ntoken: " + token + "\r\nContent-Length: 0\r\n\r\n";
}

// A logged-in player's identity: "uid", "token".
std::pair<std::string, std::string> LogIn(player::MemoryStore& store) {
    auth2::AuthReq req;
    req.set_gametype("QORM");
    const auth2::AuthRet ret = qorm::testing_support::RunNow(player::Auth(store, req));
    return {ret.user().uid(), ret.token()};
}

// Parsed as a connection does, into an arena released before each request.
Message Parse(const std::string& bytes) {
    alignas(std::max_align_t) thread_local std::array<std::byte, 1024> buffer;
    thread_local std::pmr::monotonic_buffer_resource arena(buffer.data(), buffer.size());
    arena.release();
    bhttp::request_parser<bhttp::string_body, HeaderAllocator> parser(
        std::piecewise_construct, std::make_tuple(), std::make_tuple(HeaderAllocator(&arena)));
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(bytes), ec);
    return parser.release();
}

struct HeartFixture {
    player::MemoryStore store;
    Router router{QuietEnv()};
    std::string bytes;
    boost::asio::io_context ctx{1};

    HeartFixture() {
        router.Post("/qorm/slot/heart", Controller(GameRoute(ops::Heart, store)));
        const auto [uid, token] = LogIn(store);
        bytes = RequestBytes("/qorm/slot/heart", uid, token);
    }
};

// getInfo through the server's own routes, which splice the settings document into each reply.
struct GetInfoFixture {
    player::MemoryStore store;
    engine::Game game{gamedata::GameData{}};
    Router router = SetupRouter(store, game, QuietEnv());
    std::string bytes;
    boost::asio::io_context ctx{1};

    GetInfoFixture() {
        const auto [uid, token] = LogIn(store);
        bytes = RequestBytes("/qorm/slot/getInfo", uid, token);
    }
};

// Routes one request on the fixture's context, as a connection does.
template <typename Fixture>
Response Route(Fixture& f, Request req) {
    Response res;
    boost::asio::co_spawn(f.ctx, f.router.Handle(std::move(req)),
                          [&](std::exception_ptr, Response r) { res = std::move(r); });
    f.ctx.restart();
    f.ctx.run();
    return res;
}

void BM_ParseHeartRequest(benchmark::State& state) {
    HeartFixture f;
    for (auto _ : state) benchmark::DoNotOptimize(Parse(f.bytes));
}
BENCHMARK(BM_ParseHeartRequest);

void BM_RouteHeart(benchmark::State& state) {
    HeartFixture f;
    const Message parsed = Parse(f.bytes);
    for (auto _ : state) {
        state.PauseTiming();
        Request req{parsed, "127.0.0.1", std::nullopt};
        state.ResumeTiming();
        benchmark::DoNotOptimize(Route(f, std::move(req)));
    }
}
BENCHMARK(BM_RouteHeart);

// A request's whole way through the server but the network: parsed, routed, written as bytes.
template <typename Fixture>
void ParseRouteSerialize(benchmark::State& state, Fixture& f, std::string& wire) {
    for (auto _ : state) {
        const Response res = Route(f, Request{Parse(f.bytes), "127.0.0.1", std::nullopt});
        SerializeResponse(res, 11, true, SystemClock(), wire);
        benchmark::DoNotOptimize(wire.data());
    }
}

void BM_ParseRouteSerializeHeart(benchmark::State& state) {
    HeartFixture f;
    std::string wire;
    ParseRouteSerialize(state, f, wire);
}
BENCHMARK(BM_ParseRouteSerializeHeart);

void BM_ParseRouteSerializeGetInfo(benchmark::State& state) {
    GetInfoFixture f;
    std::string wire;
    ParseRouteSerialize(state, f, wire);
    if (wire.find("\r\n\r\n") == std::string::npos || wire.size() < 1000) {
        state.SkipWithError("getInfo did not answer with the settings document");
    }
}
BENCHMARK(BM_ParseRouteSerializeGetInfo);

void BM_EncodeHeartReply(benchmark::State& state) {
    slot::HeartRet ret;
    ret.mutable_info();
    std::string out;
    for (auto _ : state) benchmark::DoNotOptimize(Encode(ret, out));
}
BENCHMARK(BM_EncodeHeartReply);

void BM_DecodeSpinRequest(benchmark::State& state) {
    slot::SpinReq req;
    req.set_bet(2.5);
    req.set_mode(1);
    const std::string body = req.SerializeAsString();
    slot::SpinReq in;
    for (auto _ : state) benchmark::DoNotOptimize(Decode(body, in));
}
BENCHMARK(BM_DecodeSpinRequest);

void BM_RequestLogLine(benchmark::State& state) {
    const auto now = std::chrono::system_clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            RequestLogLine(now, 200, std::chrono::microseconds(42), "127.0.0.1", "POST", "/qorm/slot/heart"));
    }
}
BENCHMARK(BM_RequestLogLine);

}  // namespace
}  // namespace qorm::http
