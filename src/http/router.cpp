/*
 * Turns one request into one response. Handle splits the target, decodes the path, lets Cors
 * answer the request or pass it on, then asks Resolve for a handler; a null from Resolve means the
 * response is already filled in. Two nested try blocks sort the failures: what a handler throws
 * goes to ErrorHandler, and what escapes from there goes to Recover. The observer and the log line
 * come last, so both see the final status.
 */
#include "http/router.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <stdexcept>

#include "http/middleware.hpp"

namespace qorm::http {
namespace bhttp = boost::beast::http;

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

struct Target {
    std::string_view raw_path;
    std::string_view query;  // without the '?'
    bool has_query = false;
};

// Splits an origin-form ("/a/b?x") or absolute-form ("http://host/a/b?x") target.
Target SplitTarget(std::string_view target) {
    if (!target.empty() && target.front() != '/') {
        const auto scheme_end = target.find("://");
        if (scheme_end != std::string_view::npos) {
            const auto path_start = target.find_first_of("/?", scheme_end + 3);
            target = path_start == std::string_view::npos ? std::string_view("/") : target.substr(path_start);
        }
    }
    Target t;
    const auto q = target.find('?');
    t.raw_path = target.substr(0, q);
    if (q != std::string_view::npos) {
        t.query = target.substr(q + 1);
        // Kept apart from an empty query, so that the redirect of "/a/?" still ends in '?'.
        t.has_query = true;
    }
    return t;
}

// Percent-decodes a path; false when an escape is malformed.
bool DecodePath(std::string_view raw, std::string& out) {
    out.clear();
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            out.push_back(raw[i]);
            continue;
        }
        // Two characters must follow the '%'. In "/a%4" it stands at 2, and 2 + 2 reaches the size
        // of 4: rejected before raw[i + 2] could read past the end.
        if (i + 2 >= raw.size()) return false;
        const int hi = HexValue(raw[i + 1]);
        const int lo = HexValue(raw[i + 2]);
        if (hi < 0 || lo < 0) return false;
        // "%68" gives 6 * 16 + 8 = 104, which is 'h'. Skipping both digits means a decoded '%' is
        // not decoded again: "%2541" becomes "%41".
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return true;
}

// Leaves other headers alone, so what Cors has set stays on a 404.
void PlainText(Response& res, bhttp::status status, std::string_view text) {
    res.result(status);
    res.set(bhttp::field::content_type, "text/plain");
    res.body().assign(text.data(), text.size());
}

}  // namespace

Router::Router(Env env) : env_(std::move(env)) {}

namespace {

void Register(std::map<std::string, Handler, std::less<>>& routes, std::string path, Handler handler) {
    if (path.empty() || path.front() != '/')
        throw std::invalid_argument("route path must start with '/': " + path);
    if (!handler) throw std::invalid_argument("route without a handler: " + path);
    const auto [it, inserted] = routes.emplace(std::move(path), std::move(handler));
    // emplace keeps the existing route but may have moved from `path` all the same, so the message
    // takes the path from the map.
    if (!inserted) throw std::invalid_argument("route registered twice: " + it->first);
}

}  // namespace

Router& Router::Post(std::string path, Handler handler) {
    Register(post_, std::move(path), std::move(handler));
    return *this;
}

Router& Router::Get(std::string path, Handler handler) {
    Register(get_, std::move(path), std::move(handler));
    return *this;
}

Router& Router::Files(std::string prefix, std::shared_ptr<const StaticFiles> files) {
    // A lone "/" is refused: without its trailing slash, the form Resolve redirects, nothing would
    // be left.
    if (prefix.size() < 2 || prefix.front() != '/' || prefix.back() != '/')
        throw std::invalid_argument("files prefix must start and end with '/': " + prefix);
    if (!files) throw std::invalid_argument("files without a folder: " + prefix);
    files_prefix_ = std::move(prefix);
    files_ = std::move(files);
    return *this;
}

// Handle also reports "other", for requests that set no route; that name is not in this list.
std::vector<std::string> Router::RouteNames() const {
    std::vector<std::string> names;
    for (const auto& [path, handler] : post_) names.push_back(path);
    for (const auto& [path, handler] : get_) names.push_back(path);
    if (files_) names.push_back(files_prefix_);
    return names;
}

const Handler* Router::Resolve(Context& ctx) const {
    const bhttp::verb method = ctx.request.message.method();
    const bool get = method == bhttp::verb::get || method == bhttp::verb::head;
    if (get) {
        // Looked up before the folder, so an exact GET route below the files prefix wins over a
        // file.
        if (const auto it = get_.find(ctx.path); it != get_.end()) {
            ctx.route = it->first;
            return &it->second;
        }
    }
    if (files_ && get) {
        if (ctx.path.starts_with(files_prefix_)) {
            ctx.route = files_prefix_;
            files_->Serve(ctx.path.substr(files_prefix_.size()), ctx.response, ctx.sharedBody);
            return nullptr;
        }
        if (ctx.path == std::string_view(files_prefix_).substr(0, files_prefix_.size() - 1)) {
            ctx.response.result(bhttp::status::moved_permanently);
            ctx.response.set(bhttp::field::location, files_prefix_);
            return nullptr;
        }
    }
    if (method == bhttp::verb::post) {
        if (const auto it = post_.find(ctx.path); it != post_.end()) {
            ctx.route = it->first;
            return &it->second;
        }
        // Takes off one slash: "/a//" becomes "/a/", which matches no route "/a" and ends as a
        // 404.
        if (ctx.path.size() > 1 && ctx.path.back() == '/') {
            const std::string_view bare = ctx.path.substr(0, ctx.path.size() - 1);
            if (const auto it = post_.find(bare); it != post_.end()) {
                const Target t = SplitTarget(ToStd(ctx.request.message.target()));
                std::string location = it->first;
                if (t.has_query) {
                    location += '?';
                    location += t.query;
                }
                // A 307 has the client repeat the POST with its body, where a 301 or 302 may turn
                // it into a GET. No route is set, so the request is counted under "other".
                ctx.response.result(bhttp::status::temporary_redirect);
                ctx.response.set(bhttp::field::location, location);
                return nullptr;
            }
        }
    }
    PlainText(ctx.response, bhttp::status::not_found, "404 page not found");
    return nullptr;
}

boost::asio::awaitable<Response> Router::Handle(Request request,
                                                std::shared_ptr<const std::string>* sharedBody) const {
    const auto start = env_.clock->Tick();
    Response res{bhttp::status::ok, request.message.version()};
    const Target target = SplitTarget(ToStd(request.message.target()));
    std::string decoded;  // only when the path has escapes
    bool path_ok = true;
    std::string_view path = target.raw_path;
    if (path.find('%') != std::string_view::npos) {
        path_ok = DecodePath(target.raw_path, decoded);
        // ctx.path will be a view into `decoded`, which therefore lives in this frame for as long
        // as the handler may be suspended.
        path = decoded;
    }
    Context ctx{request, path, res, env_};
    ctx.sharedBody = sharedBody;
    std::exception_ptr failure;
    try {
        if (!path_ok) {
            PlainText(res, bhttp::status::bad_request, "400 Bad Request");
        } else if (Cors(ctx)) {
            if (const Handler* route = Resolve(ctx)) {
                // The route runs in this frame rather than one of its own: a frame per step
                // is measurable on every request.
                std::exception_ptr raised;
                try {
                    co_await (*route)(ctx);
                } catch (...) {
                    raised = std::current_exception();
                }
                // Called outside the inner try: if it throws in turn, the outer catch takes that
                // failure and Recover answers.
                if (raised) ErrorHandler(ctx, raised);
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) Recover(ctx, failure);
    const auto took = env_.clock->Tick() - start;
    if (env_.observer != nullptr) {
        env_.observer->Served(ctx.route.empty() ? std::string_view("other") : ctx.route, res.result_int(),
                              std::chrono::duration<double>(took).count());
    }
    try {
        env_.out(RequestLogLine(env_.clock->Now(), res.result_int(), took, request.peer,
                                ToStd(request.message.method_string()), ToStd(request.message.target())));
    } catch (...) {
        // The log line is lost; the answer is not.
    }
    co_return res;
}

}  // namespace qorm::http
