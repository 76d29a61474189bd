// qorm-wallet-sim: a reference operator wallet for tests and trials. It serves the wallet
// contract's five endpoints (docs/wallet-api.md) over a ledger in SQLite, signs and checks
// signatures, and can misbehave on purpose: added latency, calls answered 500 before or after
// they apply, applied and never answered, applied twice, wrongly signed replies, down for a while.
//
// Beside the contract, unsigned routes for whoever runs it (it listens on loopback by default):
//   GET  /ledger          players and every transaction, as JSON
//   POST /admin/players   {"user":"u1","token":"t1","balance":"100.00","blocked":false,"expired":false}
//   POST /admin/faults    {"latencyMs":"50","failBefore":"0.1","failAfter":"0.1","dropAfter":"0.05",
//                          "duplicate":"0.1","badSign":"0","downMs":"0","only":"win,rollback"}
//                         (texts; those given are set; the shares apply to the endpoints in "only",
//                         or to all when it is empty)
#include <CLI/CLI.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>

#include "base/coro.hpp"
#include "wallet/amount.hpp"
#include "wallet/signature.hpp"
#include "wallet_sim/ledger.hpp"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using qorm::wallet::Message;
using Clock = std::chrono::steady_clock;

namespace {

struct Faults {
    int64_t latencyMs = 0;
    double failBefore = 0;  // answered 500, not applied
    double failAfter = 0;   // applied, answered 500
    double dropAfter = 0;   // applied, never answered
    double duplicate = 0;   // applied twice (the second a repeat)
    double badSign = 0;     // applied, answered with a wrong signature
    // The default is the clock's epoch, which lies in the past, so the simulator starts up and not
    // down.
    Clock::time_point downUntil{};
    std::string only;  // the endpoints the shares apply to ("win,rollback"); empty: all
};

// Everything the sim serves from; one thread, so no locks.
struct Sim {
    std::string secret;
    int decimals = 2;
    std::unique_ptr<qorm::wallet_sim::Ledger> ledger;
    Faults faults;
    std::mt19937_64 random{std::random_device{}()};

    // The drawn number lies in [0, 1), so a share of 1 hits each time. A share of 0 is settled
    // without drawing from the generator.
    bool Roll(double share) {
        return share > 0 && std::uniform_real_distribution<double>(0, 1)(random) < share;
    }
    bool Down() const { return Clock::now() < faults.downUntil; }
};

// What to do with a request once handled.
struct Outcome {
    http::response<http::string_body> res;
    bool answer = true;  // false: hold the connection, never answer
};

http::response<http::string_body> Reply(unsigned version, http::status status, std::string body,
                                        std::string_view type = "application/json") {
    http::response<http::string_body> res{status, version};
    res.set(http::field::content_type, beast::string_view(type.data(), type.size()));
    res.body() = std::move(body);
    // Sets Content-Length from the body, so it has to follow the body's assignment.
    res.prepare_payload();
    return res;
}

// Reads an optional share. A key that is missing or not a text leaves `out` as it was and counts
// as success; false means that a text was given but is not a number from 0 to 1.
bool SetShare(const Message& m, std::string_view key, double& out) {
    const std::string* v = m.GetText(key);
    if (v == nullptr) return true;
    char* end = nullptr;
    const double d = std::strtod(v->c_str(), &end);
    // Refuses an empty text and trailing characters such as "0.5x". The range test is written as a
    // negation so that NaN, for which both comparisons are false, is refused too.
    if (end == v->c_str() || *end != '\0' || !(d >= 0 && d <= 1)) return false;
    out = d;
    return true;
}

// The counterpart of SetShare for whole numbers from 0 up, with the same treatment of a missing
// key.
bool SetWhole(const Message& m, std::string_view key, int64_t& out) {
    const std::string* v = m.GetText(key);
    if (v == nullptr) return true;
    char* end = nullptr;
    const long long d = std::strtoll(v->c_str(), &end, 10);
    if (end == v->c_str() || *end != '\0' || d < 0) return false;
    out = d;
    return true;
}

// Serves the unsigned routes. Each change is checked completely before it is applied, so a 400
// leaves the ledger and the faults as they were.
Outcome Admin(Sim& sim, const http::request<http::string_body>& req) {
    const unsigned v = req.version();
    const std::string_view target(req.target().data(), req.target().size());
    if (req.method() == http::verb::get && target == "/ledger") {
        return {Reply(v, http::status::ok, sim.ledger->Json())};
    }
    if (req.method() != http::verb::post) return {Reply(v, http::status::not_found, "{}")};
    const std::optional<Message> m = Message::Parse(req.body());
    if (!m) return {Reply(v, http::status::bad_request, "{\"error\":\"not a JSON object\"}")};
    if (target == "/admin/players") {
        const std::string* user = m->GetText("user");
        const std::string* token = m->GetText("token");
        const std::string* balance = m->GetText("balance");
        // The balance needs exactly the configured number of decimals: at 2, "100.00" is 10000
        // minor units and "100" is refused.
        const std::optional<int64_t> minor =
            balance != nullptr ? qorm::wallet::ParseAmount(*balance, sim.decimals) : std::nullopt;
        if (user == nullptr || token == nullptr || !minor) {
            return {Reply(v, http::status::bad_request, "{\"error\":\"want user, token and balance\"}")};
        }
        sim.ledger->Put({*user, *token, *minor, m->GetFlag("blocked").value_or(false),
                         m->GetFlag("expired").value_or(false)});
        return {Reply(v, http::status::ok, "{}")};
    }
    if (target == "/admin/faults") {
        // Works on a copy, so that one bad value among several good ones changes nothing. Settings
        // not named in the request keep their present values.
        Faults f = sim.faults;
        // Stands for "not given", which differs from 0: 0 ends a running outage at once, while
        // leaving the key out lets it run on.
        int64_t downMs = -1;
        if (!SetWhole(*m, "latencyMs", f.latencyMs) || !SetShare(*m, "failBefore", f.failBefore) ||
            !SetShare(*m, "failAfter", f.failAfter) || !SetShare(*m, "dropAfter", f.dropAfter) ||
            !SetShare(*m, "duplicate", f.duplicate) || !SetShare(*m, "badSign", f.badSign) ||
            !SetWhole(*m, "downMs", downMs)) {
            return {Reply(v, http::status::bad_request, "{\"error\":\"bad fault setting\"}")};
        }
        if (downMs >= 0) f.downUntil = Clock::now() + std::chrono::milliseconds(downMs);
        // An empty text is a value here and makes the shares apply to all endpoints again.
        if (const std::string* only = m->GetText("only")) f.only = *only;
        sim.faults = f;
        return {Reply(v, http::status::ok, "{}")};
    }
    return {Reply(v, http::status::not_found, "{}")};
}

// Serves one signed call: check the signature, then the request's form, then roll for each fault
// around the ledger's Handle. Where a roll stands relative to Handle decides whether the caller's
// failed call took effect.
Outcome Contract(Sim& sim, std::string_view endpoint, const http::request<http::string_body>& req) {
    const unsigned v = req.version();
    const auto signedReply = [&](const Message& body, bool wrong) {
        // The reply carries this very string and the signature is made over it. Writing the
        // message out a second time for either one would risk a mismatch.
        const std::string json = body.Json();
        http::response<http::string_body> res = Reply(v, http::status::ok, json);
        std::string signature = qorm::wallet::Sign(sim.secret, json);
        // Swaps the first hex digit for a different one, so the signature keeps its length and
        // alphabet but cannot match.
        if (wrong) signature[0] = signature[0] == '0' ? '1' : '0';
        res.set(qorm::wallet::kSignatureHeader, signature);
        return res;
    };
    const std::optional<Message> in = Message::Parse(req.body());
    const std::string* requestId = in ? in->GetText("requestId") : nullptr;
    Message head;
    // The id is echoed in refusals too, so the caller can tell which request they answer; without
    // a readable one it is empty.
    head.Text("requestId", requestId != nullptr ? *requestId : std::string());
    const auto sig = req.find(qorm::wallet::kSignatureHeader);
    // Checked over the raw body as received, and before a parse failure is reported, so an
    // unsigned caller learns only that its signature is wrong.
    if (sig == req.end() ||
        !qorm::wallet::SignatureMatches(sim.secret, req.body(),
                                        std::string_view(sig->value().data(), sig->value().size()))) {
        return {signedReply(Message(head).Text("error", "INVALID_SIGNATURE"), false)};
    }
    if (!in || requestId == nullptr) return {signedReply(Message(head).Text("error", "BAD_REQUEST"), false)};
    const std::string name(endpoint);
    // The shares apply to the endpoints named in "only" (all when it is empty).
    const bool faulty =
        sim.faults.only.empty() || ("," + sim.faults.only + ",").find("," + name + ",") != std::string::npos;
    const auto roll = [&](double share) { return faulty && sim.Roll(share); };
    // Rolled before the ledger is touched, so a retry after this 500 is the first one to apply.
    if (roll(sim.faults.failBefore)) return {Reply(v, http::status::internal_server_error, "{}")};
    Message answer = sim.ledger->Handle(name, *in);
    // The second call carries the same transaction id, so a recorded bet, win or rollback is
    // replayed and no money moves twice. Its answer replaces the first, which lets a caller see
    // that both agree.
    if (roll(sim.faults.duplicate)) answer = sim.ledger->Handle(name, *in);
    // The rolls are made in turn, so a later share applies to what the earlier ones let through:
    // with failAfter and dropAfter both at 0.5, half the calls get a 500 and a quarter get no
    // answer.
    if (roll(sim.faults.failAfter)) return {Reply(v, http::status::internal_server_error, "{}")};
    if (roll(sim.faults.dropAfter)) return {Reply(v, http::status::ok, "{}"), false};
    // Append puts the ledger's fields after requestId, into a copy of `head`.
    return {signedReply(Message(head).Append(answer), roll(sim.faults.badSign))};
}

bool IsAdmin(std::string_view target) { return target == "/ledger" || target.starts_with("/admin/"); }

Outcome Handle(Sim& sim, const http::request<http::string_body>& req) {
    const std::string_view target(req.target().data(), req.target().size());
    if (IsAdmin(target)) return Admin(sim, req);
    // The endpoint is what follows the last slash, so the wallet may be mounted under any path:
    // "/qorm/bet" gives "bet". With no slash at all, npos + 1 wraps to 0 and the whole target is
    // taken. A query string stays part of the name and leads to a 404.
    const size_t slash = target.rfind('/');
    const std::string_view endpoint = target.substr(slash + 1);
    if (req.method() == http::verb::post &&
        (endpoint == "session" || endpoint == "balance" || endpoint == "bet" || endpoint == "win" ||
         endpoint == "rollback")) {
        return Contract(sim, endpoint, req);
    }
    return {Reply(req.version(), http::status::not_found, "{}")};
}

// Serves one connection until it closes, fails or asks not to be kept alive. `stream` is taken by
// value so that it lives in the coroutine, while `sim` is shared with the other sessions and must
// outlive them.
template <typename Stream>
net::awaitable<void> Session(Sim& sim, Stream stream) {
    // Kept across requests, since a read may take in the first bytes of the next one.
    beast::flat_buffer buffer;
    const net::any_io_executor executor = co_await net::this_coro::executor;
    try {
        // A plain TCP stream has no handshake, so this branch is compiled for the TLS stream
        // alone. Ten seconds bound a peer that connects and then stalls.
        if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
            beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
            co_await stream.async_handshake(net::ssl::stream_base::server, net::use_awaitable);
        }
        for (;;) {
            // One deadline for the whole turn: waiting for the next request, reading it and
            // writing the reply.
            beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(120));
            // A parser reads a single message, so each request gets a new one. A body over 1 MiB
            // (1 << 20 bytes) makes the read throw, which ends the connection.
            http::request_parser<http::string_body> parser;
            parser.body_limit(1 << 20);
            co_await http::async_read(stream, buffer, parser, net::use_awaitable);
            http::request<http::string_body> req = parser.release();
            if (sim.faults.latencyMs > 0) {
                // Suspends this connection only; others are served meanwhile on the same thread.
                // The delay applies to the admin routes as well.
                net::steady_timer timer(executor, std::chrono::milliseconds(sim.faults.latencyMs));
                co_await timer.async_wait(net::use_awaitable);
            }
            // Down: a call of the contract is dropped unanswered, as by a wallet that is not there
            // (the admin routes stay, to bring it back).
            const std::string_view target(req.target().data(), req.target().size());
            // Tested after the delay and before handling, so a dropped call has not touched the
            // ledger.
            if (sim.Down() && !IsAdmin(target)) break;
            Outcome out = Handle(sim, req);
            if (!out.answer) {
                // Applied, and the caller hears nothing until it gives up.
                net::steady_timer timer(executor, std::chrono::seconds(60));
                // Sixty seconds is far beyond the client's default timeout of 2 seconds, so the
                // caller gives up first and must treat the call's outcome as unknown.
                co_await timer.async_wait(net::use_awaitable);
                break;
            }
            // Takes over the request's choice, so that the reply's headers agree with whether the
            // loop goes on or breaks below.
            out.res.keep_alive(req.keep_alive());
            co_await http::async_write(stream, out.res, net::use_awaitable);
            if (!req.keep_alive()) break;
        }
    } catch (const std::exception&) {
        // The peer went away or timed out: the connection ends.
    }
    // The error code overload is used because the peer may have gone already, and shutdown would
    // then throw.
    beast::error_code ec;
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ec);
}

// Accepts connections and starts a Session for each without waiting for it. `tls` is null for
// plain http; it, `sim` and the acceptor belong to main, which keeps them while the context runs.
net::awaitable<void> Listen(Sim& sim, tcp::acceptor& acceptor, net::ssl::context* tls) {
    const net::any_io_executor executor = co_await net::this_coro::executor;
    for (;;) {
        tcp::socket socket = co_await acceptor.async_accept(net::use_awaitable);
        // Replies are small, so they are sent at once instead of being held back to fill a packet.
        socket.set_option(tcp::no_delay(true));
        if (tls != nullptr) {
            beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
            net::co_spawn(executor, Session(sim, std::move(stream)), net::detached);
        } else {
            net::co_spawn(executor, Session(sim, beast::tcp_stream(std::move(socket))), net::detached);
        }
    }
}

// Splits at the last colon, so an IPv6 address written without brackets works: "::1:8080" gives
// "::1" and "8080".
std::pair<std::string, std::string> SplitHostPort(const std::string& listen) {
    const size_t colon = listen.rfind(':');
    if (colon == std::string::npos) throw std::invalid_argument("--listen wants host:port");
    return {listen.substr(0, colon), listen.substr(colon + 1)};
}

}  // namespace

// Exits with 0 after a stop by signal, 2 for a missing secret or a bad --player, and 1 when
// start-up or serving throws. CLI11 picks the code for options it refuses.
int main(int argc, char** argv) {
    CLI::App app{"qorm-wallet-sim: a reference operator wallet (docs/wallet-api.md)"};
    std::string listen = "127.0.0.1:0";
    std::string db = ":memory:";
    std::string currency = "EUR";
    int decimals = 2;
    std::string secretEnv = "QORM_WALLET_SECRET";
    std::string cert;
    std::string key;
    std::vector<std::string> players;
    Faults faults;
    app.add_option("--listen", listen, "host:port to listen on (port 0: any free port)");
    app.add_option("--db", db, "the SQLite ledger file (:memory: keeps it in memory)");
    app.add_option("--currency", currency);
    app.add_option("--decimals", decimals)->check(CLI::Range(0, qorm::wallet::kMaxDecimals));
    app.add_option("--secret-env", secretEnv, "the environment variable holding the HMAC secret");
    app.add_option("--cert", cert, "PEM certificate chain: serve https");
    app.add_option("--key", key, "PEM private key of --cert");
    app.add_option("--player", players, "user:token:balance, added at start (repeatable)");
    app.add_option("--latency-ms", faults.latencyMs);
    app.add_option("--fail-before", faults.failBefore)->check(CLI::Range(0.0, 1.0));
    app.add_option("--fail-after", faults.failAfter)->check(CLI::Range(0.0, 1.0));
    app.add_option("--drop-after", faults.dropAfter)->check(CLI::Range(0.0, 1.0));
    app.add_option("--duplicate", faults.duplicate)->check(CLI::Range(0.0, 1.0));
    app.add_option("--bad-sign", faults.badSign)->check(CLI::Range(0.0, 1.0));
    CLI11_PARSE(app, argc, argv);
    try {
        // Declared before the io_context, so it is destroyed after it and outlives the sessions
        // still suspended there, which hold a reference to it.
        Sim sim;
        // The command line carries the variable's name alone, which keeps the secret out of
        // process listings.
        const char* secret = std::getenv(secretEnv.c_str());
        if (secret == nullptr || *secret == '\0') {
            std::cerr << "qorm-wallet-sim: set the HMAC secret in $" << secretEnv << "\n";
            return 2;
        }
        sim.secret = secret;
        sim.decimals = decimals;
        sim.faults = faults;
        sim.ledger = std::make_unique<qorm::wallet_sim::Ledger>(db, currency, decimals);
        for (const std::string& p : players) {
            const size_t a = p.find(':');
            // Without a first colon the search starts at npos and finds nothing, so `b` is npos in
            // either case of a missing colon. For "u1:t1:100.00", a is 2 and b is 5, giving user
            // "u1", token "t1" and balance "100.00".
            const size_t b = p.find(':', a == std::string::npos ? a : a + 1);
            const std::optional<int64_t> balance =
                b == std::string::npos ? std::nullopt : qorm::wallet::ParseAmount(p.substr(b + 1), decimals);
            if (!balance) {
                std::cerr << "qorm-wallet-sim: --player wants user:token:balance, got " << p << "\n";
                return 2;
            }
            // With a ledger file from an earlier run this resets the player's token, balance and
            // flags, while the old transactions stay and are still replayed.
            sim.ledger->Put({p.substr(0, a), p.substr(a + 1, b - a - 1), *balance, false, false});
        }
        // A single thread runs this context, the one calling ctx.run below. Sim and Ledger have no
        // locks and depend on that.
        net::io_context ctx(1);
        std::unique_ptr<net::ssl::context> tls;
        if (!cert.empty()) {
            tls = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
            tls->use_certificate_chain_file(cert);
            tls->use_private_key_file(key, net::ssl::context::pem);
        }
        const auto [host, port] = SplitHostPort(listen);
        tcp::resolver resolver(ctx);
        const tcp::endpoint endpoint = *resolver.resolve(host, port).begin();
        tcp::acceptor acceptor(ctx, endpoint);
        // Asks the socket for its address, because with port 0 the system picks the port at bind
        // time and `endpoint` still says 0.
        const tcp::endpoint bound = acceptor.local_endpoint();
        // std::endl flushes, so a script reading this line through a pipe learns the port at once.
        std::cout << "qorm-wallet-sim listening on " << (tls ? "https" : "http") << "://"
                  << bound.address().to_string() << ":" << bound.port() << std::endl;
        net::co_spawn(ctx, Listen(sim, acceptor, tls.get()), net::detached);
        net::signal_set signals(ctx, SIGINT, SIGTERM);
        // Stopping makes ctx.run return without waiting for open connections, and the program then
        // ends normally.
        signals.async_wait([&](const boost::system::error_code&, int) { ctx.stop(); });
        ctx.run();
    } catch (const std::exception& e) {
        std::cerr << "qorm-wallet-sim: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
