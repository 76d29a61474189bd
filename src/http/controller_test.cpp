/*
 * Drives controllers through a real router, without sockets, and checks the reply bytes, the log
 * entries, the standard-error lines and the alerts. The fixture registers three routes, one for
 * each way of reporting an unusable body, whose operations count their calls in a shared counter.
 * Tests build a request, run the router's coroutine to its end and decode the reply or compare it
 * byte for byte. Log text is read from a mark taken before the request, so that earlier output
 * does not count.
 */
#include "http/controller.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <stdexcept>

#include "base/testing/run_now.hpp"
#include "http/router.hpp"
#include "http/testing/chain_fixture.hpp"
#include "slot.pb.h"

namespace qorm::http {
namespace {

using qorm::testing_support::RunNow;

using boost::beast::http::field;
using boost::beast::http::verb;
using ::testing::HasSubstr;
using testing::LogTap;
using testing::MakeRequest;
using testing::Recorder;

std::string Encoded(const google::protobuf::Message& msg) {
    std::string out;
    EXPECT_TRUE(Encode(msg, out));
    return out;
}

class ControllerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { LogTap::Start(); }

    // The handlers capture `this` and touch `calls_`, so they are valid only as long as the
    // fixture.
    ControllerTest() : router_(recorder_.MakeEnv()) {
        router_.Post(
            "/spin",
            Controller<BodyFaults::kSetErr>(Operation<slot::SpinReq, slot::SpinRet>(
                [this](const Headers& h, const slot::SpinReq& in) -> boost::asio::awaitable<slot::SpinRet> {
                    ++calls_;
                    slot::SpinRet ret;
                    ret.set_orderid(std::string(h["uid"]));
                    // Input and output differ on purpose: a bet of 2.5 must come back as 25, which
                    // proves that the message was decoded and not merely echoed.
                    ret.set_balance(in.bet() * 10);
                    ret.set_free(in.mode());
                    co_return ret;
                })));
        router_.Post(
            "/getInfo",
            Controller<BodyFaults::kEchoStderr>(Operation<slot::GetInfoReq, slot::GetInfoRet>(
                [this](const Headers&, const slot::GetInfoReq&) -> boost::asio::awaitable<slot::GetInfoRet> {
                    ++calls_;
                    slot::GetInfoRet ret;
                    ret.set_currency("USD");
                    co_return ret;
                })));
        router_.Post(
            "/heart",
            Controller(Operation<slot::HeartReq, slot::HeartRet>(
                [this](const Headers& h, const slot::HeartReq&) -> boost::asio::awaitable<slot::HeartRet> {
                    ++calls_;
                    // The uid "throw" is the tests' switch for a failing operation.
                    if (h["uid"] == "throw") throw std::logic_error("heart broke");
                    slot::HeartRet ret;
                    // Touching `info` makes it present in the reply even when the uid is empty;
                    // the empty-info test depends on this.
                    ret.mutable_info()->set_uid(std::string(h["uid"]));  // echoed as sent
                    co_return ret;
                })));
    }

    Response Post(std::string_view target, std::string body, std::string uid = "") {
        std::vector<std::pair<std::string, std::string>> headers;
        // An empty uid sends no header at all, and the operations then read it as an empty string.
        if (!uid.empty()) headers.emplace_back("uid", uid);
        return RunNow(router_.Handle(MakeRequest(verb::post, target, std::move(body), headers)));
    }

    // Field 1 announces five bytes but only two follow, so decoding runs off the end. The literal
    // is split because "\x05ab" would be read as one hex escape; the explicit length is 4.
    static std::string Malformed() {
        return std::string(
            "\x0a\x05"
            "ab",
            4);
    }

    // Declared before the router, which is built from its environment and must be destroyed first.
    Recorder recorder_;
    Router router_;
    int calls_ = 0;
};

TEST_F(ControllerTest, DecodesCallsTheOperationAndEncodesItsReply) {
    slot::SpinReq req;
    req.set_bet(2.5);
    req.set_mode(1);
    const Response res = Post("/spin", Encoded(req), "100001");
    EXPECT_EQ(calls_, 1);
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res[field::content_type], "application/x-protobuf");
    slot::SpinRet ret;
    ASSERT_EQ(Decode(res.body(), ret), std::nullopt);
    EXPECT_EQ(ret.orderid(), "100001");
    EXPECT_EQ(ret.balance(), 25);
    EXPECT_EQ(ret.free(), 1);
}

// Zero bytes are a valid protobuf message with every field at its default, so this is no decode
// fault: the operation runs and 0 * 10 gives a balance of 0.
TEST_F(ControllerTest, EmptyBodyReachesTheOperationAsZeros) {
    const Response res = Post("/spin", "", "7");
    EXPECT_EQ(calls_, 1);
    slot::SpinRet ret;
    ASSERT_EQ(Decode(res.body(), ret), std::nullopt);
    EXPECT_EQ(ret.balance(), 0);
    EXPECT_EQ(ret.err(), "");
}

TEST_F(ControllerTest, UnusableBodies) {
    struct Case {
        const char* name;
        const char* target;
        std::optional<std::string> body_error;
        std::string body;
        std::string reply;       // expected response body
        const char* log_prefix;  // expected warning's message start
        bool stderr_line;
    };
    // The expected bytes are written by hand: 0x22 is field 4 with a length-delimited value, and
    // 0x14 is 20, the length of "unmarshal body error". Below, 0x0f is 15 for "read body error".
    // The detailed fault goes to the log only, not into the reply.
    const std::string spin_unmarshal = std::string("\x22\x14", 2) + "unmarshal body error";
    const std::string spin_read = std::string("\x22\x0f", 2) + "read body error";
    const Case cases[] = {
        {"spin, undecodable", "/spin", std::nullopt, Malformed(), spin_unmarshal,
         "unmarshal body errorproto:", false},
        {"spin, unreadable", "/spin", "unexpected EOF", "", spin_read, "read body errorunexpected EOF",
         false},
        {"getInfo, undecodable", "/getInfo", std::nullopt, Malformed(), "",
         "unmarshal body errorproto:", true},
        {"getInfo, unreadable", "/getInfo", "bad chunk", "", "", "read body errorbad chunk", false},
        {"heart, undecodable", "/heart", std::nullopt, Malformed(), "", "unmarshal body errorproto:", false},
        {"getInfo, invalid UTF-8", "/getInfo", std::nullopt, std::string("\x0a\x01\xff", 3), "",
         "unmarshal body errorproto:", true},
    };
    // The recorder and the log keep growing across cases, so each case compares against the sizes
    // taken at its start. The last case is well framed (field 1, one byte) and fails only because
    // 0xff is not UTF-8.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls_ = 0;
        const std::size_t err_before = recorder_.Err().size();
        const std::size_t mark = LogTap::Mark();
        Request req = MakeRequest(verb::post, c.target, c.body);
        // Set by hand, since no connection is there to fail while reading. The controller looks at
        // it before the body, so the body is not decoded.
        req.body_error = c.body_error;
        const Response res = RunNow(router_.Handle(std::move(req)));
        EXPECT_EQ(calls_, 0);
        EXPECT_EQ(res.result_int(), 200);
        EXPECT_EQ(res[field::content_type], "application/x-protobuf");
        EXPECT_EQ(res.body(), c.reply);
        const std::string log = LogTap::Since(mark);
        // A client's mistake: a warning, no error entry with its call stack.
        EXPECT_EQ(LogTap::ErrorEntries(log), 0) << log;
        EXPECT_THAT(log, HasSubstr(std::string("\tWARN\t")));
        EXPECT_THAT(log, HasSubstr(std::string("\t") + c.log_prefix)) << log;
        const auto err = recorder_.Err();
        ASSERT_EQ(err.size(), err_before + (c.stderr_line ? 1 : 0));
        if (c.stderr_line) {
            std::tm tm{};
            // The stamp comes from the recorder's fixed time, so the expected text is exact; it is
            // converted to local time as the controller does.
            const std::time_t t = Recorder::kNow.count();
            localtime_r(&t, &tm);
            char when[32];
            std::strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &tm);
            EXPECT_THAT(err.back(),
                        ::testing::StartsWith(std::string(when) + " unmarshal body error proto: "));
            EXPECT_THAT(err.back(), ::testing::EndsWith("\n"));
        }
    }
}

TEST_F(ControllerTest, HeartbeatReplyWithEmptyInfo) {
    const Response res = Post("/heart", "");
    // 0x12 is field 2, length-delimited, and 0x00 its length: the nested message is present but
    // holds nothing.
    EXPECT_EQ(res.body(), std::string("\x12\x00", 2));
}

TEST_F(ControllerTest, ReplyThatCannotBeEncodedIsAnEmptyBody) {
    const std::size_t mark = LogTap::Mark();
    // The uid is echoed into a string field, and these two bytes are not UTF-8. The operation
    // therefore succeeds and only the encoding of its reply fails, which must leave no error
    // entry.
    const Response res = Post("/heart", "", "\xff\xfe");
    EXPECT_EQ(calls_, 1);
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res[field::content_type], "application/x-protobuf");
    EXPECT_EQ(res.body(), "");
    EXPECT_EQ(LogTap::ErrorEntries(LogTap::Since(mark)), 0);
    EXPECT_EQ(recorder_.Out().size(), 1u);
}

// The exception leaves the controller's coroutine and is turned into a reply further out in the
// router's chain. It must be reported once in the log and once as an alert naming the route.
TEST_F(ControllerTest, FailingOperationGivesOneErrorEntryAnEmptyBodyAndServingGoesOn) {
    const std::size_t mark = LogTap::Mark();
    const Response res = Post("/heart", "", "throw");
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), "");
    const std::string log = LogTap::Since(mark);
    EXPECT_EQ(LogTap::ErrorEntries(log), 1) << log;
    EXPECT_THAT(log, HasSubstr("\t服务异常: heart broke\n"));
    ASSERT_EQ(recorder_.Alerts().size(), 1u);
    EXPECT_EQ(recorder_.Alerts()[0].message, "服务异常: \n地址: /heart\n内容: heart broke");

    // The same router must still answer normally after the failure.
    const Response next = Post("/heart", "", "100001");
    slot::HeartRet ret;
    ASSERT_EQ(Decode(next.body(), ret), std::nullopt);
    EXPECT_EQ(ret.info().uid(), "100001");
}

// Bind turns an operation with state into a route's operation.
boost::asio::awaitable<slot::HeartRet> CountingHeart(int& counter, const Headers&, const slot::HeartReq&) {
    // Counting through the reference shows whether the caller's own variable is used: a copied
    // state would leave it at 0.
    slot::HeartRet ret;
    ret.set_code(++counter);
    co_return ret;
}

TEST(ControllerBind, PassesTheStateThrough) {
    Recorder recorder;
    Router router(recorder.MakeEnv());
    int counter = 0;
    // Bind keeps a reference to the counter, so the counter must outlive the router's use of the
    // handler.
    router.Post("/h", Controller(Bind(CountingHeart, counter)));
    RunNow(router.Handle(MakeRequest(verb::post, "/h")));
    const Response res = RunNow(router.Handle(MakeRequest(verb::post, "/h")));
    EXPECT_EQ(counter, 2);
    // 0x08 is field 1 as a varint, and 2 is the count after the second request.
    EXPECT_EQ(res.body(), std::string("\x08\x02", 2));
}

}  // namespace
}  // namespace qorm::http
