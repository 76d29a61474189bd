/*
 * Builds the router of the admin listener from a set of handler functions. The handlers move into
 * one shared, constant object that the route closures hold, so they live as long as the routes do.
 * A guarded route first runs the token check, which writes the 401 itself, and then asks its
 * handler for the content. The rounds route also parses and checks its query before it awaits the
 * store. Replies go through one helper, which sets status, type, caching and body together.
 */
#include "http/admin.hpp"

#include <boost/beast/http/field.hpp>
#include <charconv>
#include <memory>
#include <optional>

namespace qorm::http {
namespace bhttp = boost::beast::http;

namespace {

// Named, not written inside the coroutines: GCC 12 miscompiles some literals there.
constexpr std::string_view kPlain = "text/plain; charset=utf-8";
constexpr std::string_view kOk = "ok\n";
constexpr std::string_view kReady = "ready\n";

// Overwrites status, type and body, so a header that belongs to one reply only, such as the 401's
// challenge, is added by the caller afterwards.
void Text(Response& res, bhttp::status status, std::string_view type, std::string body) {
    res.result(status);
    res.set(bhttp::field::content_type, ToBeast(type));
    res.set(bhttp::field::cache_control, "no-store");
    res.body() = std::move(body);
}

// The percent-decoded value of `name` in a query string ("a=1&b=2"); nothing when absent, and
// `malformed` set when its escapes are.
std::optional<std::string> QueryValue(std::string_view query, std::string_view name, bool& malformed) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        // The rest is cut off before the name is compared, so the `continue` below moves on to the
        // next pair; after the last pair the query becomes empty and the loop ends.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const auto eq = pair.find('=');
        // Names are compared as sent, without decoding. The first match decides: in "uid=1&uid=2"
        // the value is "1".
        if (pair.substr(0, eq) != name) continue;
        // A name without '=' counts as present with an empty value, which differs from an absent
        // name.
        const std::string_view raw = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        std::string value;
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '+') {
                value.push_back(' ');
            } else if (raw[i] != '%') {
                value.push_back(raw[i]);
            } else {
                unsigned byte = 0;
                // Two characters must follow the '%' and both must be hex digits. "%41" gives 'A';
                // "%4" is too short, and in "%4g" the parse stops one character early, so both are
                // malformed.
                if (i + 2 >= raw.size() ||
                    std::from_chars(raw.data() + i + 1, raw.data() + i + 3, byte, 16).ptr !=
                        raw.data() + i + 3) {
                    malformed = true;
                    return std::nullopt;
                }
                value.push_back(static_cast<char>(byte));
                // Skips the two digits; the loop's own increment steps past the '%'.
                i += 2;
            }
        }
        return value;
    }
    return std::nullopt;
}

// Whether the request carries the token, compared without an early exit.
bool Authorized(const Context& ctx, const std::string& token) {
    // An empty token turns the check off, so each guarded route is then open.
    if (token.empty()) return true;
    const auto it = ctx.headers().find(bhttp::field::authorization);
    if (it == ctx.headers().end()) return false;
    const std::string_view given(it->value().data(), it->value().size());
    constexpr std::string_view kBearer = "Bearer ";
    // Equal lengths are required before the loop, which indexes both strings by the token's
    // length.
    if (!given.starts_with(kBearer) || given.size() - kBearer.size() != token.size()) return false;
    // Collects the differing bits of all byte pairs; it stays 0 only when every pair is equal.
    unsigned char diff = 0;
    for (size_t i = 0; i < token.size(); ++i)
        diff |= static_cast<unsigned char>(given[kBearer.size() + i] ^ token[i]);
    return diff == 0;
}

constexpr std::string_view kJson = "application/json";

}  // namespace

Router AdminRouter(AdminHandlers handlers, const Clock& clock) {
    Env env = DefaultEnv();
    env.clock = &clock;
    env.out = [](std::string_view) {};  // scrapes every few seconds would drown the request log
    Router router(std::move(env));
    // Shared because several closures need the same handlers after this function has returned.
    auto shared = std::make_shared<const AdminHandlers>(std::move(handlers));
    // Answers 401 unless the request carries the token.
    const auto guarded = [shared](Context& ctx) {
        // On false the response is already complete, and the route must return without touching
        // it.
        if (Authorized(ctx, shared->token)) return true;
        Text(ctx.response, bhttp::status::unauthorized, kPlain, "401 unauthorized\n");
        ctx.response.set(bhttp::field::www_authenticate, "Bearer");
        return false;
    };
    router.Get("/metrics", [shared, guarded](Context& ctx) -> boost::asio::awaitable<void> {
        if (!guarded(ctx)) co_return;
        Text(ctx.response, bhttp::status::ok, shared->metricsType, shared->metrics());
    });
    // Decided once, while the router is built: without this handler the route is not registered.
    if (shared->rounds) {
        router.Get("/rounds", [shared, guarded](Context& ctx) -> boost::asio::awaitable<void> {
            if (!guarded(ctx)) co_return;
            const std::string_view target(ctx.request.message.target().data(),
                                          ctx.request.message.target().size());
            const auto q = target.find('?');
            const std::string_view query =
                q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
            // Shared by the four lookups and never reset, so a bad escape in any of these values
            // refuses the request. Escapes in other parameters are not looked at.
            bool malformed = false;
            const std::optional<std::string> gt = QueryValue(query, "gt", malformed);
            const std::optional<std::string> uid = QueryValue(query, "uid", malformed);
            const std::optional<std::string> limitText = QueryValue(query, "limit", malformed);
            const std::optional<std::string> before = QueryValue(query, "before", malformed);
            int limit = 20;
            // Both must be present and not empty: "gt=&uid=1" is refused like a query without gt.
            bool good = !malformed && gt && !gt->empty() && uid && !uid->empty();
            if (good && limitText) {
                const auto [end, ec] =
                    std::from_chars(limitText->data(), limitText->data() + limitText->size(), limit);
                // The whole text must be a number in range: "50" passes, while "", "20x", "0" and
                // "101" give 400.
                good = ec == std::errc() && end == limitText->data() + limitText->size() && limit >= 1 &&
                       limit <= 100;
            }
            if (!good) {
                Text(ctx.response, bhttp::status::bad_request, kPlain,
                     "400 bad request: gt and uid are needed, limit is 1 to 100\n");
                co_return;
            }
            std::optional<std::string> json;
            // Kept apart from `json`, since an empty `json` alone means an unknown player. A
            // failure is therefore tested first.
            std::optional<std::string> failed;
            try {
                json = co_await shared->rounds(*gt, *uid, limit, before.value_or(std::string()));
            } catch (const std::exception& e) {
                failed = e.what();
            }
            if (failed) {
                Text(ctx.response, bhttp::status::service_unavailable, kPlain, "503 store failure\n");
            } else if (!json) {
                Text(ctx.response, bhttp::status::not_found, kPlain, "404 unknown player\n");
            } else {
                Text(ctx.response, bhttp::status::ok, kJson, std::move(*json));
            }
        });
    }
    router.Get("/healthz", [](Context& ctx) -> boost::asio::awaitable<void> {
        Text(ctx.response, bhttp::status::ok, kPlain, std::string(kOk));
        co_return;
    });
    router.Get("/readyz", [shared](Context& ctx) -> boost::asio::awaitable<void> {
        // No token is asked for here. A returned reason means not ready and becomes the body, with
        // a newline added.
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
