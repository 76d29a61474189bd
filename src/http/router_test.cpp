/*
 * Drives the router without a network: MakeRequest builds a request, RunNow runs Handle to its
 * Response, and the test checks status, headers and body. The fixture holds a router with two POST
 * routes, one of which counts its calls, so a test can also show that a handler did not run.
 * Recorder supplies the Env and keeps the alerts, request log lines and stderr text; LogTap gives
 * the log written since a mark. Tests that need a changed Env or no routes build a router of their
 * own.
 */
#include "http/router.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <stdexcept>

#include "base/testing/run_now.hpp"
#include "http/middleware.hpp"
#include "http/testing/chain_fixture.hpp"

namespace qorm::http {
namespace {

using qorm::testing_support::RunNow;

using boost::beast::http::field;
using boost::beast::http::verb;
using testing::LogTap;
using testing::MakeRequest;
using testing::Recorder;

class RouterTest : public ::testing::Test {
  protected:
    // The tap has to run before a test takes a mark. RouterRecovery does not use this fixture and
    // starts it itself.
    static void SetUpTestSuite() { LogTap::Start(); }

    RouterTest() : router_(recorder_.MakeEnv()) {
        // Captures `this` to record the call and the path seen, so the fixture must outlive each
        // run of the handler.
        router_.Post("/qorm/slot/heart", [this](Context& ctx) -> boost::asio::awaitable<void> {
            ++calls_;
            last_path_ = std::string(ctx.path);
            ctx.response.body() = "heart";
            co_return;
        });
        router_.Post("/auth/auth", [](Context& ctx) -> boost::asio::awaitable<void> {
            ctx.response.body() = "auth";
            co_return;
        });
    }

    // Declared before router_, whose constructor argument comes from it: members are initialised
    // in this order.
    Recorder recorder_;
    Router router_;
    int calls_ = 0;
    std::string last_path_;
};

TEST_F(RouterTest, RegisteredPathRunsItsHandler) {
    const Response res = RunNow(router_.Handle(MakeRequest(verb::post, "/qorm/slot/heart")));
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), "heart");
    EXPECT_EQ(calls_, 1);
}

// The four targets reach one route in different ways: a query that itself holds a '/', "%68" for
// 'h', "%2F" for a slash followed by an empty query, and an absolute-form target whose scheme and
// host are dropped.
TEST_F(RouterTest, QueryIsNotPartOfThePathAndEscapesAreDecoded) {
    for (const char* target : {"/qorm/slot/heart?uid=1&x=/", "/qorm/slot/%68eart", "/qorm%2Fslot/heart?",
                               "http://localhost:8080/qorm/slot/heart?a=b"}) {
        SCOPED_TRACE(target);
        calls_ = 0;
        const Response res = RunNow(router_.Handle(MakeRequest(verb::post, target)));
        EXPECT_EQ(res.result_int(), 200);
        EXPECT_EQ(calls_, 1);
        EXPECT_EQ(last_path_, "/qorm/slot/heart");
    }
}

// The near misses each pin one rule: letter case, no prefix matching in either direction, no
// merging of double slashes, and a trailing-slash redirect for POST alone, which is why GET
// "/qorm/slot/heart/" is a 404. OPTIONS gets this far because, without an Origin header, Cors does
// not treat it as a preflight.
TEST_F(RouterTest, UnmatchedMethodOrPathIs404) {
    struct Case {
        verb method;
        const char* target;
    };
    const Case cases[] = {
        {verb::get, "/qorm/slot/heart"},
        {verb::put, "/qorm/slot/heart"},
        {verb::head, "/qorm/slot/heart"},
        {verb::options, "/qorm/slot/heart"},
        {verb::post, "/qorm/slot/Heart"},
        {verb::post, "/qorm/slot/heartbeat"},
        {verb::post, "/qorm/slot/heart//"},
        {verb::post, "//qorm/slot/heart"},
        {verb::post, "/"},
        {verb::post, "/qorm/slot"},
        {verb::get, "/qorm/slot/heart/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(boost::beast::http::to_string(c.method)) + " " + c.target);
        const Response res = RunNow(router_.Handle(MakeRequest(c.method, c.target)));
        EXPECT_EQ(res.result_int(), 404);
        EXPECT_EQ(res[field::content_type], "text/plain");
        EXPECT_EQ(res.body(), "404 page not found");
    }
    EXPECT_EQ(calls_, 0);
}

TEST_F(RouterTest, UnknownMethodSpellingIs404) {
    Request req = MakeRequest(verb::post, "/qorm/slot/heart");
    // Beast reports a spelling it does not know as verb::unknown, so Resolve takes neither its GET
    // nor its POST branch.
    req.message.method_string("post");  // methods are case-sensitive
    EXPECT_EQ(RunNow(router_.Handle(std::move(req))).result_int(), 404);
    EXPECT_EQ(calls_, 0);
}

// For "/auth/auth/?x=1" the query is split off first, the path loses its last slash and matches
// "/auth/auth", and "?x=1" is put back for the Location.
TEST_F(RouterTest, TrailingSlashRedirectsToTheRegisteredPath) {
    struct Case {
        const char* target;
        const char* location;
    };
    const Case cases[] = {
        {"/qorm/slot/heart/", "/qorm/slot/heart"},
        {"/auth/auth/?x=1", "/auth/auth?x=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const Response res = RunNow(router_.Handle(MakeRequest(verb::post, c.target)));
        EXPECT_EQ(res.result_int(), 307);
        EXPECT_EQ(res[field::location], c.location);
        EXPECT_EQ(res.body(), "");
    }
    // The redirect must not run the handler as well, or a client that follows it would have its
    // operation done twice.
    EXPECT_EQ(calls_, 0);
}

// One target per way to fail: nothing after the '%', one digit after it, and two characters that
// are no hex digits. Decoding comes before Cors and Resolve, so no route is looked up.
TEST_F(RouterTest, MalformedEscapeIsABadRequest) {
    for (const char* target : {"/qorm/slot/heart%", "/qorm/slot/heart%4", "/qorm/%zzslot"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(RunNow(router_.Handle(MakeRequest(verb::post, target))).result_int(), 400);
    }
    EXPECT_EQ(calls_, 0);
}

// The rows take localhost:8080 as the request's own host. An http or https origin with exactly
// that host and port is the same origin and gets no CORS header; another port, scheme or letter
// case makes it a foreign one. A foreign OPTIONS is answered 204 before any route lookup, so an
// unknown path gets the same reply, while a same-origin OPTIONS goes on to the 404.
TEST_F(RouterTest, Cors) {
    struct Case {
        const char* name;
        verb method;
        const char* target;
        const char* origin;  // nullptr: no Origin header
        unsigned status;
        bool allow_origin;
        bool allow_headers;
        int calls;
    };
    const Case cases[] = {
        {"no origin", verb::post, "/qorm/slot/heart", nullptr, 200, false, false, 1},
        {"empty origin", verb::post, "/qorm/slot/heart", "", 200, false, false, 1},
        {"same origin http", verb::post, "/qorm/slot/heart", "http://localhost:8080", 200, false, false, 1},
        {"same origin https", verb::post, "/qorm/slot/heart", "https://localhost:8080", 200, false, false, 1},
        {"other port", verb::post, "/qorm/slot/heart", "http://localhost:9090", 200, true, false, 1},
        {"other site", verb::post, "/qorm/slot/heart", "https://game.example", 200, true, false, 1},
        {"host case differs", verb::post, "/qorm/slot/heart", "http://LOCALHOST:8080", 200, true, false, 1},
        {"other scheme", verb::post, "/qorm/slot/heart", "ftp://localhost:8080", 200, true, false, 1},
        {"preflight", verb::options, "/qorm/slot/heart", "https://game.example", 204, true, true, 0},
        {"preflight, unknown path", verb::options, "/nowhere", "https://game.example", 204, true, true, 0},
        {"same-origin options", verb::options, "/qorm/slot/heart", "http://localhost:8080", 404, false, false,
         0},
        {"unknown path", verb::post, "/nowhere", "https://game.example", 404, true, false, 0},
        {"get from other origin", verb::get, "/qorm/slot/heart", "https://game.example", 404, true, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one fixture, so the count starts again for each.
        calls_ = 0;
        std::vector<std::pair<std::string, std::string>> headers;
        if (c.origin != nullptr) headers.emplace_back("Origin", c.origin);
        const Response res = RunNow(router_.Handle(MakeRequest(c.method, c.target, "", headers)));
        EXPECT_EQ(res.result_int(), c.status);
        // Counts the fields rather than testing for one: a header added twice would fail too.
        EXPECT_EQ(res.count(field::access_control_allow_origin), c.allow_origin ? 1u : 0u);
        if (c.allow_origin) {
            EXPECT_EQ(res[field::access_control_allow_origin], "*");
        }
        EXPECT_EQ(res.count(field::access_control_allow_headers), c.allow_headers ? 1u : 0u);
        if (c.allow_headers) {
            EXPECT_EQ(res[field::access_control_allow_headers], "*");
        }
        // Methods, credentials and max-age are absent from every row's reply, preflights included.
        EXPECT_EQ(res.count(field::access_control_allow_methods), 0u);
        EXPECT_EQ(res.count(field::access_control_allow_credentials), 0u);
        EXPECT_EQ(res.count(field::access_control_max_age), 0u);
        if (c.status == 204) {
            EXPECT_EQ(res.body(), "");
        }
        EXPECT_EQ(calls_, c.calls);
    }
}

// A handler's exception ends in ErrorHandler, which logs and alerts but leaves the status at the
// 200 that Handle began with.
TEST_F(RouterTest, FailureInAHandlerIsLoggedAlertedAndAnswered200Empty) {
    router_.Post("/boom", [](Context&) -> boost::asio::awaitable<void> {
        throw std::runtime_error("slot lock lost");
        // Never reached, but it makes the lambda a coroutine: the exception then comes out of the
        // co_await in Handle, not out of the call that creates the awaitable.
        co_return;
    });
    // Marked just before the request, so that entries from earlier tests are not counted.
    const std::size_t mark = LogTap::Mark();
    const Response res = RunNow(router_.Handle(MakeRequest(verb::post, "/boom?uid=7")));
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), "");
    EXPECT_EQ(res.count(field::content_type), 0u);

    const std::string log = LogTap::Since(mark);
    EXPECT_EQ(LogTap::ErrorEntries(log), 1) << log;
    EXPECT_THAT(log, ::testing::HasSubstr("\t服务异常: slot lock lost\n"));

    const auto alerts = recorder_.Alerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].service, "qorm-test");
    // The address is the path alone: "?uid=7" from the target is not in the alert.
    EXPECT_EQ(alerts[0].message, "服务异常: \n地址: /boom\n内容: slot lock lost");
    EXPECT_EQ(alerts[0].t, 0);
    // Nothing on stderr shows that Recover did not run: the failure stopped at ErrorHandler.
    EXPECT_TRUE(recorder_.Err().empty());

    // The router keeps serving.
    EXPECT_EQ(RunNow(router_.Handle(MakeRequest(verb::post, "/qorm/slot/heart"))).body(), "heart");
}

// ErrorHandler does not clear the response: the body and content type set before the throw are
// still sent. A thrown value that is no std::exception has no message, hence "unknown failure" in
// the log.
TEST_F(RouterTest, FailureKeepsWhatTheHandlerAlreadyWrote) {
    router_.Post("/half", [](Context& ctx) -> boost::asio::awaitable<void> {
        ctx.response.set(field::content_type, "application/x-protobuf");
        ctx.response.body() = "partial";
        throw 42;  // not a standard exception
        co_return;
    });
    const std::size_t mark = LogTap::Mark();
    const Response res = RunNow(router_.Handle(MakeRequest(verb::post, "/half")));
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), "partial");
    EXPECT_EQ(res[field::content_type], "application/x-protobuf");
    EXPECT_THAT(LogTap::Since(mark), ::testing::HasSubstr("\t服务异常: unknown failure\n"));
}

// The handler's failure reaches ErrorHandler, whose alert hook throws a second one; that escapes
// to the outer catch in Handle, and Recover answers 500.
TEST(RouterRecovery, FailureOutsideTheErrorHandlerIs500WithAStackOnStderr) {
    LogTap::Start();
    Recorder recorder;
    Env env = recorder.MakeEnv();
    // Replaced before the Env is moved into the router, which offers only const access to it
    // afterwards.
    env.alert = [](std::string_view, std::string_view, int64_t) {
        throw std::runtime_error("alert hook down");
    };
    Router router(std::move(env));
    router.Post("/boom", [](Context& ctx) -> boost::asio::awaitable<void> {
        ctx.response.body() = "written";
        throw std::runtime_error("first");
        co_return;
    });
    const Response res =
        RunNow(router.Handle(MakeRequest(verb::post, "/boom", "", {{"Origin", "https://game.example"}})));
    EXPECT_EQ(res.result_int(), 500);
    // Recover drops the body "written" but keeps the CORS header, without which a page from
    // another origin could not read the 500.
    EXPECT_EQ(res.body(), "");
    EXPECT_EQ(res[field::access_control_allow_origin], "*");

    const auto err = recorder.Err();
    ASSERT_EQ(err.size(), 1u);
    // The text names the second failure, the hook's, not the handler's "first".
    EXPECT_THAT(err[0], ::testing::HasSubstr("panic recovered:\nalert hook down\n"));
    EXPECT_THAT(err[0], ::testing::HasSubstr("Recover"));  // the stack names the recovery step

    const auto out = recorder.Out();
    ASSERT_EQ(out.size(), 1u);
    // The log line is written after recovery and so carries the 500, not the 200 the response
    // began with.
    EXPECT_THAT(out[0], ::testing::HasSubstr("| 500 |"));

    // Still serving.
    EXPECT_EQ(RunNow(router.Handle(MakeRequest(verb::post, "/nowhere"))).result_int(), 404);
}

// Success, 404 and preflight each leave one line, in request order, with the target as it was
// sent, query included.
TEST_F(RouterTest, OneRequestLogLinePerRequest) {
    RunNow(router_.Handle(MakeRequest(verb::post, "/qorm/slot/heart?uid=1")));
    RunNow(router_.Handle(MakeRequest(verb::get, "/missing")));
    RunNow(router_.Handle(MakeRequest(verb::options, "/x", "", {{"Origin", "https://game.example"}})));

    std::tm tm{};
    const std::time_t t = Recorder::kNow.count();
    // The expected time is built in local time, as in the log line, so the test holds in any time
    // zone.
    localtime_r(&t, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y/%m/%d - %H:%M:%S", &tm);
    const std::string w(when);
    EXPECT_THAT(
        recorder_.Out(),
        ::testing::ElementsAre(
            "[HTTP] " + w + " | 200 |      42.000µs |       127.0.0.1 | POST    \"/qorm/slot/heart?uid=1\"\n",
            "[HTTP] " + w + " | 404 |      42.000µs |       127.0.0.1 | GET     \"/missing\"\n",
            "[HTTP] " + w + " | 204 |      42.000µs |       127.0.0.1 | OPTIONS \"/x\"\n"));
}

// The unit follows the size: 999 ns stays whole, 1500 ns becomes 1.500µs, and 61500 ms is 61.500s,
// not minutes. The column keeps its width in characters, although 'µ' takes two bytes in UTF-8.
TEST(RequestLogLine, DurationUnits) {
    const auto when = std::chrono::system_clock::time_point(Recorder::kNow);
    struct Case {
        std::chrono::nanoseconds took;
        const char* text;
    };
    const Case cases[] = {
        {std::chrono::nanoseconds(999), "|         999ns |"},
        {std::chrono::nanoseconds(1500), "|       1.500µs |"},
        {std::chrono::microseconds(2500), "|       2.500ms |"},
        {std::chrono::milliseconds(61500), "|       61.500s |"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_THAT(RequestLogLine(when, 200, c.took, "::1", "POST", "/"), ::testing::HasSubstr(c.text));
    }
}

// The target is the client's: it cannot end the quoted field or start a line of its own.
TEST(RequestLogLine, TheTargetIsEscaped) {
    const auto when = std::chrono::system_clock::time_point(Recorder::kNow);
    const std::string line =
        RequestLogLine(when, 404, std::chrono::nanoseconds(1), "::1", "GET", "/a\"b\\c\r\n[HTTP] forged");
    // Quote, backslash, CR and LF come out as \x22, \x5c, \x0d and \x0a. Escaping the backslash
    // too keeps an escaped quote apart from a client that sends the characters \x22 itself.
    EXPECT_THAT(line, ::testing::EndsWith(" \"/a\\x22b\\x5cc\\x0d\\x0a[HTTP] forged\"\n"));
}

TEST(RouterRegistration, RejectsBadAndDuplicatePaths) {
    Recorder recorder;
    Router router(recorder.MakeEnv());
    auto noop = [](Context&) -> boost::asio::awaitable<void> { co_return; };
    router.Post("/a", noop);
    EXPECT_THROW(router.Post("/a", noop), std::invalid_argument);
    EXPECT_THROW(router.Post("a", noop), std::invalid_argument);
    EXPECT_THROW(router.Post("", noop), std::invalid_argument);
    // "/b" is still free and well formed, so the empty handler alone can cause the throw.
    EXPECT_THROW(router.Post("/b", Handler()), std::invalid_argument);
}

}  // namespace
}  // namespace qorm::http
