// Raw bytes as they would arrive on a connection: the HTTP parser (with the server's limits), then
// every request it completes through the router with the real routes, on the memory store with
// the shipped game data. Money is checked on every request: the player's wallets change only by a
// settled spin, and then to the balance its reply says.
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <memory_resource>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>

#include "base/clock.hpp"
#include "base/coro.hpp"
#include "engine/game.hpp"
#include "gamedata/loader.hpp"
#include "http/codec.hpp"
#include "http/routes.hpp"
#include "player/memory_store.hpp"
#include "rng/generators.hpp"
#include "slot.pb.h"

namespace {

namespace bhttp = boost::beast::http;

// Runs a coroutine to its end on the harness's one context (making a context per call would cost
// more than the request).
boost::asio::io_context& Context() {
    static boost::asio::io_context ctx(1);
    return ctx;
}

template <typename T>
T RunNow(boost::asio::awaitable<T> task) {
    auto& ctx = Context();
    ctx.restart();
    std::optional<T> result;
    boost::asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T value) {
        if (e) std::rethrow_exception(e);
        result.emplace(std::move(value));
    });
    ctx.run();
    return std::move(*result);
}

// Repeatable draws: each input starts from the same seed.
class FuzzRandom final : public qorm::rng::IRandom {
  public:
    double Float64(std::string_view) override { return qorm::rng::UniformFloat64(gen_); }
    int64_t Intn(int64_t n, std::string_view) override { return qorm::rng::UniformIntn(gen_, n); }
    void Reset() { gen_ = qorm::rng::Pcg128(7); }

  private:
    qorm::rng::Pcg128 gen_{7};
};

// The game data, store and router once (a store starts its expiry thread with its first slot);
// the seed corpus's player made afresh for every input.
struct World {
    qorm::gamedata::GameData data;
    std::unique_ptr<qorm::engine::Game> game;
    qorm::ManualClock clock;
    FuzzRandom random;
    std::unique_ptr<qorm::player::MemoryStore> store;
    std::unique_ptr<qorm::http::Router> router;

    World() {
        std::ostringstream ignored;
        qorm::gamedata::Load(data, QORM_GAME_DATA, ignored);
        game = std::make_unique<qorm::engine::Game>(data);
    }

    void Fresh() {
        random.Reset();
        if (!router) Build();
        store->registry().ResetSlot("QORM", "100001");
        RunNow(store->Create("QORM", "100001", "tok"));  // the player the seed corpus names
    }

    void Build() {
        store = std::make_unique<qorm::player::MemoryStore>();
        qorm::http::Env env;
        env.out = [](std::string_view) {};
        env.err = [](std::string_view) {};
        env.alert = [](std::string_view, std::string_view, int64_t) {};
        env.clock = &clock;
        qorm::ops::SpinEnv spin;
        spin.random = &random;
        spin.randPro = &random;
        router = std::make_unique<qorm::http::Router>(
            qorm::http::SetupRouter(*store, *game, std::move(env), spin));
        RunNow(store->Create("QORM", "100001", "tok"));  // the player the seed corpus names
    }

    // Both wallets of the player the seed corpus names (uid 100001, token "tok").
    double Wallets() {
        auto lease = RunNow(store->Read("QORM", "100001"));
        if (!lease) std::abort();
        return lease->cells().RealBalance.Get() + lease->cells().Balance.Get();
    }
};

World& TheWorld() {
    static World world;
    return world;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World& w = TheWorld();
    w.Fresh();
    size_t offset = 0;
    for (int request = 0; request < 4 && offset < size; ++request) {
        // Each request's header in an arena of its own, as a connection reads it.
        std::pmr::monotonic_buffer_resource arena;
        bhttp::request_parser<bhttp::string_body, qorm::http::HeaderAllocator> parser(
            std::piecewise_construct, std::make_tuple(),
            std::make_tuple(qorm::http::HeaderAllocator(&arena)));
        parser.header_limit(16 * 1024);
        parser.body_limit(64 * 1024);
        parser.eager(true);
        boost::system::error_code ec;
        // Fed as the server feeds it: "need more" means every byte left was seen and more must
        // arrive before the parser is called again (it may not be handed the same bytes twice).
        while (!parser.is_done() && offset < size) {
            const size_t used = parser.put(boost::asio::buffer(data + offset, size - offset), ec);
            offset += used;
            if (ec == bhttp::error::need_more) {
                ec = {};
                break;
            }
            if (ec || used == 0) break;
        }
        if (!ec && !parser.is_done()) parser.put_eof(ec);
        if (ec || !parser.is_done()) return 0;  // the server answers 400 and closes

        const double before = w.Wallets();
        qorm::http::Request req{parser.release(), "127.0.0.1", std::nullopt};
        const qorm::http::Response res = RunNow(w.router->Handle(std::move(req)));
        const double after = w.Wallets();
        if (after != before) {
            // Only a settled spin moves money, and its reply tells the wallets as they now are.
            slot::SpinRet spin;
            if (res.result_int() != 200 || res.body().empty() || qorm::http::Decode(res.body(), spin) ||
                !spin.err().empty() || std::abs(after - spin.balance()) > 1e-6)
                std::abort();
        }
    }
    return 0;
}
