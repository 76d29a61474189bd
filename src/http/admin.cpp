#include "http/admin.hpp"

#include <boost/beast/http/field.hpp>
#include <memory>

namespace qorm::http {
namespace bhttp = boost::beast::http;

namespace {

// Named, not written inside the coroutines: GCC 12 miscompiles some literals there.
constexpr std::string_view kPlain = "text/plain; charset=utf-8";
constexpr std::string_view kOk = "ok\n";
constexpr std::string_view kReady = "ready\n";

void Text(Response& res, bhttp::status status, std::string_view type, std::string body) {
    res.result(status);
    res.set(bhttp::field::content_type, ToBeast(type));
    res.set(bhttp::field::cache_control, "no-store");
    res.body() = std::move(body);
}

}  // namespace

Router AdminRouter(AdminHandlers handlers, const Clock& clock) {
    Env env = DefaultEnv();
    env.clock = &clock;
    env.out = [](std::string_view) {};  // scrapes every few seconds would drown the request log
    Router router(std::move(env));
    auto shared = std::make_shared<const AdminHandlers>(std::move(handlers));
    router.Get("/metrics", [shared](Context& ctx) -> boost::asio::awaitable<void> {
        Text(ctx.response, bhttp::status::ok, shared->metricsType, shared->metrics());
        co_return;
    });
    router.Get("/healthz", [](Context& ctx) -> boost::asio::awaitable<void> {
        Text(ctx.response, bhttp::status::ok, kPlain, std::string(kOk));
        co_return;
    });
    router.Get("/readyz", [shared](Context& ctx) -> boost::asio::awaitable<void> {
        if (auto why = shared->unready()) {
            why->push_back('\n');
            Text(ctx.response, bhttp::status::service_unavailable, kPlain, std::move(*why));
        } else {
            Text(ctx.response, bhttp::status::ok, kPlain, std::string(kReady));
        }
        co_return;
    });
    return router;
}

}  // namespace qorm::http
