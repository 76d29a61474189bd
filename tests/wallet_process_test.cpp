// The wallet client against the reference operator (qorm-wallet-sim) as a real process: the
// contract's endpoints, idempotency, signatures both ways, what counts as no answer, and https.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "http/testing/http_client.hpp"
#include "support/wallet_sim_process.hpp"
#include "wallet/signature.hpp"
#include "wallet/wallet.hpp"

namespace qorm {
namespace {

using qorm::testing::WalletSim;
using ::testing::HasSubstr;
using wallet::Answer;
using wallet::Message;

// Leaves caFile unset. Tests change the secret or caFile on the returned settings before they
// build a wallet from them.
wallet::OperatorSettings SettingsFor(const WalletSim& sim) {
    wallet::OperatorSettings s;
    s.name = "acme";
    s.walletUrl = sim.Url();
    s.secret = sim.Secret();
    return s;
}

// One context for every call of a test: a wallet keeps its connections on the context they were
// made on.
boost::asio::io_context& Context() {
    // Static, so it outlives the wallets, which are locals of the tests.
    static boost::asio::io_context ctx;
    return ctx;
}

// Turns the coroutine call into a blocking one: spawns it on the shared context, runs the context
// until no work is left, then returns what the coroutine stored.
Answer CallNow(wallet::Wallet& w, std::string_view endpoint, const Message& m,
               std::optional<std::chrono::milliseconds> within = std::nullopt) {
    boost::asio::io_context& ctx = Context();
    // run() leaves the context stopped when it runs out of work; without restart() the next run()
    // would return at once and the answer would stay default-constructed.
    ctx.restart();
    Answer answer;
    boost::asio::co_spawn(
        ctx, [&]() -> boost::asio::awaitable<void> { answer = co_await w.Call(endpoint, m, within); },
        [](std::exception_ptr e) {
            // Rethrown inside the handler, the exception leaves through ctx.run() and fails the
            // test instead of being lost.
            if (e) std::rethrow_exception(e);
        });
    ctx.run();
    return answer;
}

// The round is derived from the transaction, so "b1" plays in "r-b1", which the ledger check below
// relies on. The default token is the one the tests give to u1.
Message Bet(std::string_view tx, std::string_view amount, std::string_view token = "t1") {
    Message m;
    m.Text("user", "u1")
        .Text("token", std::string(token))
        .Text("game", "QORM")
        .Text("round", "r-" + std::string(tx));
    m.Text("transaction", std::string(tx)).Text("amount", std::string(amount)).Text("currency", "EUR");
    return m;
}

// Carries no token, unlike a bet, and its betTransaction "b" names no bet that these tests place;
// the sim is expected to credit it all the same.
Message Win(std::string_view tx, std::string_view amount) {
    Message m;
    m.Text("user", "u1").Text("game", "QORM").Text("round", "r").Text("transaction", std::string(tx));
    m.Text("betTransaction", "b")
        .Text("amount", std::string(amount))
        .Text("currency", "EUR")
        .Flag("roundClosed", true);
    return m;
}

// `tx` is the rollback's own id and `ref` the bet to undo, so two rollbacks with different ids can
// name the same bet.
Message Rollback(std::string_view tx, std::string_view ref) {
    Message m;
    m.Text("user", "u1").Text("game", "QORM").Text("round", "r").Text("transaction", std::string(tx));
    m.Text("referenceTransaction", std::string(ref));
    return m;
}

// Flattens an answer to one comparable text. Balances are whole numbers of the smallest unit, so
// "9.00" reads "ok 900"; a success without a balance reads "ok ?".
std::string Kind(const Answer& a) {
    switch (a.kind) {
        case Answer::kSuccess:
            return "ok " + (a.balance ? std::to_string(*a.balance) : std::string("?"));
        case Answer::kError:
            return a.error;
        case Answer::kNone:
            break;
    }
    return "none";
}

TEST(WalletContract, SessionAndBalanceAnswerTheOperatorsPlayerOrItsErrors) {
    WalletSim sim;
    sim.PutPlayer("u1", "t1", "100.00");
    sim.PutPlayer("u2", "t2", "5.00", /*blocked=*/true);
    sim.PutPlayer("u3", "t3", "5.00", false, /*expired=*/true);
    wallet::Wallet w(SettingsFor(sim));
    const Answer ok = CallNow(w, "session", Message().Text("token", "t1").Text("game", "QORM"));
    ASSERT_EQ(Kind(ok), "ok 10000");
    EXPECT_EQ(ok.user, "u1");
    EXPECT_EQ(ok.currency, "EUR");
    const struct {
        const char* token;
        const char* error;
    } refused[] = {{"nope", "INVALID_TOKEN"}, {"t2", "USER_BLOCKED"}, {"t3", "TOKEN_EXPIRED"}};
    for (const auto& c : refused) {
        SCOPED_TRACE(c.token);
        EXPECT_EQ(Kind(CallNow(w, "session", Message().Text("token", c.token).Text("game", "QORM"))),
                  c.error);
    }
    EXPECT_EQ(Kind(CallNow(w, "balance", Message().Text("user", "u1").Text("token", "t1"))), "ok 10000");
    // t2 exists but belongs to u2: the mismatch is reported as an invalid token, not as u2's
    // blocked state.
    EXPECT_EQ(Kind(CallNow(w, "balance", Message().Text("user", "u1").Text("token", "t2"))), "INVALID_TOKEN");
    EXPECT_EQ(Kind(CallNow(w, "balance", Message().Text("user", "u1"))), "BAD_REQUEST");
}

TEST(WalletContract, BetsWinsAndRollbacksMoveMoneyOncePerTransaction) {
    WalletSim sim;
    sim.PutPlayer("u1", "t1", "10.00");
    wallet::Wallet w(SettingsFor(sim));
    EXPECT_EQ(Kind(CallNow(w, "bet", Bet("b1", "1.00"))), "ok 900");
    EXPECT_EQ(Kind(CallNow(w, "bet", Bet("b1", "1.00"))), "ok 900");  // repeated: answered the same, once
    // 9.01 is 901 against a balance of 900, so the bet fails by a single unit.
    EXPECT_EQ(Kind(CallNow(w, "bet", Bet("b2", "9.01"))), "INSUFFICIENT_FUNDS");
    EXPECT_EQ(Kind(CallNow(w, "bet", Bet("b2", "1.00"))), "INSUFFICIENT_FUNDS");  // the first answer stands
    EXPECT_EQ(Kind(CallNow(w, "bet", Bet("b3", "1.00", "stolen"))), "INVALID_TOKEN");
    // 900 + 250 = 1150; the refused b2 and b3 took nothing.
    EXPECT_EQ(Kind(CallNow(w, "win", Win("w1", "2.50"))), "ok 1150");
    EXPECT_EQ(Kind(CallNow(w, "win", Win("w1", "2.50"))), "ok 1150");
    // Gives back b1's stake: 1150 + 100 = 1250.
    EXPECT_EQ(Kind(CallNow(w, "rollback", Rollback("rb1", "b1"))), "ok 1250");
    EXPECT_EQ(Kind(CallNow(w, "rollback", Rollback("rb1", "b1"))), "ok 1250");
    EXPECT_EQ(Kind(CallNow(w, "rollback", Rollback("rb1x", "b1"))), "ok 1250");  // refunded once only
    // A rollback that comes before its bet: remembered, and the bet refused when it arrives.
    EXPECT_EQ(Kind(CallNow(w, "rollback", Rollback("rb4", "b4"))), "ok 1250");
    EXPECT_EQ(Kind(CallNow(w, "bet", Bet("b4", "1.00"))), "ROLLED_BACK");
    // Amounts are texts with exactly the operator's decimals.
    for (const char* amount : {"1.0", "1", "1.000", "-1.00", "1e2"}) {
        SCOPED_TRACE(amount);
        // Each amount gets a transaction id of its own, so a remembered answer to an earlier one
        // cannot decide the result.
        EXPECT_EQ(Kind(CallNow(w, "bet", Bet(std::string("bad-") + amount, amount))), "BAD_REQUEST");
    }
    EXPECT_EQ(Kind(CallNow(w, "win", Message().Text("user", "u1"))), "BAD_REQUEST");
    const std::string ledger = sim.Ledger();
    EXPECT_THAT(ledger, HasSubstr(R"({"user":"u1","balance":"12.50")"));
    // The bet's row keeps the balance it left at the time, 9.00, and is only flagged as rolled
    // back; the refund does not rewrite it.
    EXPECT_THAT(
        ledger,
        HasSubstr(
            R"("transaction":"b1","kind":"bet","user":"u1","round":"r-b1","reference":"","amount":"1.00","error":"","balance":"9.00","rolledBack":true)"));
}

TEST(WalletContract, SignaturesAreCheckedBothWays) {
    WalletSim sim;
    sim.PutPlayer("u1", "t1", "10.00");
    // A request signed with another secret: a definite, signed refusal that moves nothing.
    const std::string body = R"({"requestId":"0123456789abcdef0123456789abcdef","user":"u1","token":"t1"})";
    // Posted without the wallet client, which would sign with its own settings. The signature
    // covers the exact body text, so the same string has to be signed and sent.
    const auto reply = http::testing::HttpClient(sim.Port())
                           .Post("/wallet/balance", body,
                                 {{wallet::kSignatureHeader, wallet::Sign("not-the-secret", body)}});
    ASSERT_EQ(reply.status, 200U);
    EXPECT_EQ(reply.body, R"({"requestId":"0123456789abcdef0123456789abcdef","error":"INVALID_SIGNATURE"})");
    // The refusal is signed with the sim's real secret, so a client holding that secret can tell
    // it from a forged one.
    EXPECT_TRUE(wallet::SignatureMatches(sim.Secret(), reply.body, reply.Header(wallet::kSignatureHeader)));
    // A server with the wrong secret cannot read the operator's replies either: no answer.
    wallet::OperatorSettings wrong = SettingsFor(sim);
    wrong.secret = "not-the-secret";
    wallet::Wallet ww(wrong);
    const Answer refused = CallNow(ww, "bet", Bet("b1", "1.00"));
    // The sim does answer, but its signature fails under the wrong secret, so the client reports
    // no answer rather than INVALID_SIGNATURE.
    EXPECT_EQ(Kind(refused), "none");
    EXPECT_THAT(refused.why, HasSubstr("signed"));
    // A reply signed wrongly is no answer, though the wallet applied the call.
    sim.SetFaults(R"({"badSign":"1"})");
    wallet::Wallet w(SettingsFor(sim));
    EXPECT_EQ(Kind(CallNow(w, "bet", Bet("b2", "1.00"))), "none");
    sim.SetFaults(R"({"badSign":"0"})");
    // The first b2 already took 100 from 1000. A repeat that charged again would read 800, so 900
    // shows that the stored answer came back.
    EXPECT_EQ(Kind(CallNow(w, "bet", Bet("b2", "1.00"))), "ok 900");
    EXPECT_THAT(sim.Ledger(), ::testing::Not(HasSubstr(R"("transaction":"b1")")));
}

TEST(WalletContract, AnythingButASignedEchoIsNoAnswer) {
    WalletSim sim;
    sim.PutPlayer("u1", "t1", "10.00");
    wallet::Wallet w(SettingsFor(sim));
    struct Case {
        const char* faults;
        const char* tx;
        // Whether the sim booked the bet although the client got no answer.
        bool applied;
    };
    // Order matters: faults stay set between cases, so each entry switches off the knob of the one
    // before it.
    const Case cases[] = {
        {R"({"failBefore":"1"})", "before", false},
        {R"({"failBefore":"0","failAfter":"1"})", "after", true},
        {R"({"failAfter":"0","dropAfter":"1"})", "dropped", true},
        {R"({"dropAfter":"0","downMs":"60000"})", "down", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults);
        sim.SetFaults(c.faults);
        const auto started = std::chrono::steady_clock::now();
        const Answer a = CallNow(w, "bet", Bet(c.tx, "1.00"), std::chrono::milliseconds(500));
        EXPECT_EQ(Kind(a), "none");
        EXPECT_FALSE(a.why.empty());
        // Looser than the 500 ms limit given to the call, to leave room for a slow machine while
        // still catching a call that ignores its limit.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
        // The ledger is not asked for while the sim is down, so `applied` goes unchecked for that
        // case.
        if (std::string_view(c.tx) != "down") {
            EXPECT_EQ(sim.Ledger().find(std::string("\"transaction\":\"") + c.tx + "\"") != std::string::npos,
                      c.applied);
        }
    }
    // Every call is safe to repeat: once the wallet answers, the applied ones answer as they applied.
    sim.SetFaults(R"({"downMs":"0"})");
    // "after" and "dropped" were booked in the loop (1000 to 900, then 800) and now return those
    // stored balances: 900 comes back although the balance is already 800. "before" was never
    // booked, so it is charged now, giving 700.
    EXPECT_EQ(Kind(CallNow(w, "bet", Bet("after", "1.00"))), "ok 900");
    EXPECT_EQ(Kind(CallNow(w, "bet", Bet("dropped", "1.00"))), "ok 800");
    EXPECT_EQ(Kind(CallNow(w, "bet", Bet("before", "1.00"))), "ok 700");
}

TEST(WalletContract, HttpsTrustsOnlyTheOperatorsCertificateAuthority) {
    WalletSim::Options options;
    options.https = true;
    // PutPlayer speaks plain http and cannot reach an https sim, so the player is given at start
    // as user:token:balance.
    options.args = {"--player", "u1:t1:3.00"};
    WalletSim sim(options);
    const Message session = Message().Text("token", "t1").Text("game", "QORM");
    wallet::OperatorSettings s = SettingsFor(sim);
    s.caFile = sim.CaFile().string();
    wallet::Wallet trusted(s);
    EXPECT_EQ(Kind(CallNow(trusted, "session", session)), "ok 300");
    EXPECT_EQ(Kind(CallNow(trusted, "session", session)), "ok 300");  // on the kept connection
    s.caFile = sim.OtherCaFile().string();
    // A new wallet has to make its own connection, so the handshake runs against the other CA
    // instead of reusing the connection trusted above.
    wallet::Wallet other(s);
    const Answer a = CallNow(other, "session", session);
    EXPECT_EQ(Kind(a), "none");
    EXPECT_THAT(a.why, HasSubstr("certificate"));
    s.caFile.clear();  // the system's CAs
    wallet::Wallet system(s);
    // The test CA was created for this run and is unknown to the system's store, so the handshake
    // fails here as well.
    EXPECT_EQ(Kind(CallNow(system, "session", session)), "none");
}

}  // namespace
}  // namespace qorm
