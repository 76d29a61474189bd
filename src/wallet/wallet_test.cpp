/*
 * Pins down the wallet client's pure parts, with no network and no server: converting amounts,
 * formatting and parsing them, signing bodies, writing and reading flat JSON messages, and
 * checking settings when a Wallet is constructed. The amount and settings tests stand alone, while
 * the message test writes a Message and parses its own output back. Tables of cases carry the edge
 * values, and SCOPED_TRACE names the row that failed.
 */
#include "wallet/wallet.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "wallet/amount.hpp"
#include "wallet/message.hpp"
#include "wallet/signature.hpp"

namespace qorm::wallet {
namespace {

// An amount that is negative, NaN or infinite has no exact value and floors to 0, so it can
// neither be bet nor credited. 1.239 at 2 decimals shows the difference for ordinary amounts: no
// exact value, but a floor of 123.
TEST(WalletAmount, BetsMustBeWholeMinorUnitsAndWinsRoundDown) {
    struct Case {
        double amount;
        int decimals;
        std::optional<int64_t> exact;
        int64_t floor;
    };
    const Case cases[] = {
        {1, 2, 100, 100},
        {0.1, 2, 10, 10},           // 0.1 * 100 is 10.000000000000002 in binary
        {0.29, 2, 29, 29},          // and 0.29 * 100 is 28.999999999999996
        {2.5, 0, std::nullopt, 2},  // half a unit at 0 decimals
        {0.005, 2, std::nullopt, 0},
        {1.239, 2, std::nullopt, 123},
        {123456.123456789, 9, 123456123456789, 123456123456789},
        {-1, 2, std::nullopt, 0},
        {std::nan(""), 2, std::nullopt, 0},
        {std::numeric_limits<double>::infinity(), 2, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.amount << " at " << c.decimals);
        EXPECT_EQ(ExactMinor(c.amount, c.decimals), c.exact);
        EXPECT_EQ(FloorMinor(c.amount, c.decimals), c.floor);
    }
}

TEST(WalletAmount, TextsHaveExactlyTheOperatorsDecimals) {
    EXPECT_EQ(FormatAmount(25040, 2), "250.40");
    EXPECT_EQ(FormatAmount(5, 2), "0.05");
    EXPECT_EQ(FormatAmount(0, 2), "0.00");
    EXPECT_EQ(FormatAmount(-5, 3), "-0.005");
    EXPECT_EQ(FormatAmount(7, 0), "7");
    // The lowest int64_t has no positive counterpart, so a formatter that negates first and prints
    // afterwards would overflow here.
    EXPECT_EQ(FormatAmount(std::numeric_limits<int64_t>::min(), 2), "-92233720368547758.08");
    struct Case {
        std::string_view text;
        int decimals;
        std::optional<int64_t> minor;
    };
    // An empty `{}` in the last column means the text is refused. The fraction must have exactly
    // the given number of digits, and nothing may surround the number: no plus sign, space,
    // exponent or comma.
    const Case cases[] = {
        {"250.40", 2, 25040},
        {"0.05", 2, 5},
        {"-1.00", 2, -100},
        {"7", 0, 7},
        {"250.4", 2, {}},
        {"250.400", 2, {}},
        {"250", 2, {}},
        {".40", 2, {}},
        {"+1.00", 2, {}},
        {" 1.00", 2, {}},
        {"1.00 ", 2, {}},
        {"1e2", 0, {}},
        {"1.0", 0, {}},
        {"", 2, {}},
        {"-", 2, {}},
        {"1,00", 2, {}},
        {"0x1.00", 2, {}},
        {"1.-1", 2, {}},
        {"9999999999999999.99", 2, 999999999999999999},
        {"99999999999999999.99", 2, {}},  // 18 digits at most
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParseAmount(c.text, c.decimals), c.minor);
    }
    // Formatting and parsing must be inverse at the same number of decimals: -99 at 4 decimals
    // becomes "-0.0099" and comes back as -99.
    for (int64_t v : {int64_t{0}, int64_t{1}, int64_t{-99}, int64_t{123456789012}}) {
        EXPECT_EQ(ParseAmount(FormatAmount(v, 4), 4), v);
    }
}

TEST(WalletSignature, IsHmacSha256InLowerCaseHex) {
    // RFC 4231, test case 2.
    EXPECT_EQ(Sign("Jefe", "what do ya want for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // The signature covers the exact bytes of the body, so one added space, though harmless in
    // JSON, must break it.
    const std::string body = R"({"requestId":"x"})";
    const std::string sig = Sign("s3cret", body);
    EXPECT_TRUE(SignatureMatches("s3cret", body, sig));
    EXPECT_FALSE(SignatureMatches("s3cret", body + " ", sig));
    EXPECT_FALSE(SignatureMatches("other", body, sig));
    std::string upper = sig;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_FALSE(SignatureMatches("s3cret", body, upper));
    EXPECT_FALSE(SignatureMatches("s3cret", body, ""));
    // 63 of the 64 hex digits: a correct prefix is not a match.
    EXPECT_FALSE(SignatureMatches("s3cret", body, sig.substr(0, 63)));
    const std::string a = NewRequestId();
    EXPECT_EQ(a.size(), 32U);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, NewRequestId());
}

TEST(WalletMessage, WritesTextsAndFlagsInOrderAndReadsOnlyFlatObjects) {
    Message m;
    m.Text("requestId", "r1").Text("amount", "1.00").Flag("roundClosed", true).Text("odd", "a\"b\\c\n\x01");
    EXPECT_EQ(m.Json(), R"({"requestId":"r1","amount":"1.00","roundClosed":true,"odd":"a\"b\\c\n\u0001"})");
    const std::optional<Message> back = Message::Parse(m.Json());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back->GetText("odd"), "a\"b\\c\n\x01");
    EXPECT_EQ(back->GetFlag("roundClosed"), true);
    // Asking for a key under the wrong type reads as if the key were absent, not as an error or a
    // conversion.
    EXPECT_EQ(back->GetText("roundClosed"), nullptr);
    EXPECT_EQ(back->GetFlag("amount"), std::nullopt);

    // Numbers, nulls and nested objects do not fail the parse; they just cannot be read as texts.
    const std::optional<Message> number = Message::Parse(R"({"amount":1.00,"n":null,"o":{"a":"b"}})");
    ASSERT_TRUE(number);
    EXPECT_EQ(number->GetText("amount"), nullptr);  // an amount must be a text
    EXPECT_EQ(number->GetText("o"), nullptr);
    // A repeated key is refused outright rather than resolved to its first or last value, and so
    // is anything that follows the closing brace.
    for (std::string_view bad :
         {"", "[]", "\"x\"", "{", R"({"a":"1"} x)", R"({"a":"1","a":"2"})", "{\"a\":\"\xff"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(Message::Parse(bad));
    }
}

// The smallest settings a Wallet accepts; currency, decimals and timeout keep their defaults.
OperatorSettings Settings(std::string url) {
    OperatorSettings s;
    s.name = "acme";
    s.walletUrl = std::move(url);
    s.secret = "k";
    return s;
}

// Construction alone must refuse these; no call is made, so a wrong setting shows at start and not
// on a player's first bet.
TEST(WalletSettings, RefusesUrlsItCannotCall) {
    for (const char* url : {"ftp://x/y", "wallet.example", "http://", "http://:80/x", "http://user@host/x",
                            "http://host:port/x", "https://host:/x"}) {
        SCOPED_TRACE(url);
        EXPECT_THROW(Wallet{Settings(url)}, std::invalid_argument);
    }
    EXPECT_NO_THROW(Wallet{Settings("http://127.0.0.1:8080/qorm/")});
    OperatorSettings missingCa = Settings("https://wallet.example/qorm");
    // The CA file is loaded during construction, so a missing one throws here and not at the first
    // handshake.
    missingCa.caFile = "/nonexistent/ca.pem";
    EXPECT_THROW(Wallet{missingCa}, std::invalid_argument);
    OperatorSettings decimals = Settings("http://wallet.example");
    decimals.decimals = 10;
    EXPECT_THROW(Wallet{decimals}, std::invalid_argument);
}

}  // namespace
}  // namespace qorm::wallet
