#pragma once
// The router: a pure function from a request value to a response value.
//
// `Handle` runs, outermost first: the request log line (on `Env::out`), failure recovery
// (status 500), CORS, `ErrorHandler`, then the route registered for the method and path. A
// request that matches no route is answered 404, "text/plain", "404 page not found"; a POST to
// a registered path with one trailing slash added is redirected (307) to the path without it.
// Paths match exactly, letter case included; the query is not part of the path. With a folder of
// files mounted (`Files`), GET and HEAD below its prefix serve those files, and the prefix without
// its trailing slash is redirected (301) to it.
//
// Thread-safety: register routes before serving; afterwards `Handle` may be called from any
// number of threads at once (the router is read-only then). Each call runs as a coroutine on the
// executor it is spawned on (the connection's).
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/context.hpp"
#include "http/static_files.hpp"

namespace qorm::http {

class Router {
  public:
    explicit Router(Env env);

    // Registers `handler` for POST `path`. Throws std::invalid_argument when the path does not
    // start with '/' or is already registered.
    Router& Post(std::string path, Handler handler);

    // Registers `handler` for GET (and HEAD) `path`; the same rules as Post.
    Router& Get(std::string path, Handler handler);

    // Serves `files` for GET and HEAD below `prefix`, which starts and ends with '/'.
    Router& Files(std::string prefix, std::shared_ptr<const StaticFiles> files);

    // Answers one request. Never throws. With `sharedBody`, a file's body may be left there,
    // shared with other replies, instead of in the response (whose body is then empty).
    boost::asio::awaitable<Response> Handle(Request request,
                                            std::shared_ptr<const std::string>* sharedBody = nullptr) const;

    const Env& env() const { return env_; }
    // Every registered route (paths, and the files' prefix): the routes a request can be counted under.
    std::vector<std::string> RouteNames() const;

  private:
    // The handler of the route the request names, or null when the request is answered here
    // (files, redirects, 404).
    const Handler* Resolve(Context& ctx) const;

    Env env_;
    std::map<std::string, Handler, std::less<>> post_;
    std::map<std::string, Handler, std::less<>> get_;
    std::string files_prefix_;
    std::shared_ptr<const StaticFiles> files_;
};

}  // namespace qorm::http
