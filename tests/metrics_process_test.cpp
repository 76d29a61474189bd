// The admin listener of the real server: the metrics add up to what the replies say, the
// exposition passes promtool, a real Prometheus scrapes it, and readiness follows the Kafka broker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "mock_broker_process.hpp"
#include "support/game_client.hpp"
#include "support/server_process.hpp"

namespace qorm::testing {
namespace {

namespace fs = std::filesystem;
using boost::beast::http::verb;
using ::testing::HasSubstr;

// A command's exit status and output (standard error with it).
struct Ran {
    // Stays -1 when the pipe cannot be opened, and is -1 as well when the shell ends by a signal.
    int status = -1;
    std::string out;
};

// The command goes through the shell, so redirections in it work, and a program that is not found
// shows up as a non-zero status with the shell's message in `out`.
Ran RunCommand(const std::string& command) {
    Ran ran;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return ran;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) ran.out.append(buf, n);
    // The output is read to its end first, so a command with much to say cannot block on a full
    // pipe while pclose waits for it.
    const int status = ::pclose(pipe);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

// The value of one series ("name{labels}" with the labels in name order) in an exposition;
// NaN when absent.
double Sample(const std::string& text, const std::string& series) {
    // The space ends the series name: "qorm_players " matches the line "qorm_players 3" but not a
    // longer name or the same name with labels.
    const std::string head = series + " ";
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find('\n', pos);
        // The last line may lack a newline.
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + pos, end - pos);
        if (line.starts_with(head)) return std::stod(std::string(line.substr(head.size())));
        pos = end + 1;
    }
    // NaN equals nothing, so an expectation of 0 fails when the series is absent: the checks for
    // zero also demand that the series is exposed.
    return std::nan("");
}

// A server with its admin listener, and optionally a Kafka output.
class AdminServer {
  public:
    explicit AdminServer(std::string extraLogger = "")
        : port_(FreeLoopbackPort()), admin_(FreeLoopbackPort()) {
        std::string yml = ServerYml(port_, "info", "qorm-test",
                                    "  Admin:\n    Listen: 127.0.0.1:" + std::to_string(admin_) + "\n");
        // The 8 characters of "Logger:\n" are replaced by themselves plus the extra text, which so
        // becomes the first entry of that section. The extra text must bring its own indentation.
        // If the section were absent, replace would throw std::out_of_range.
        if (!extraLogger.empty()) yml.replace(yml.find("Logger:\n"), 8, "Logger:\n" + extraLogger);
        tree_.WriteServerYml(yml);
        process_ = std::make_unique<ServerProcess>(tree_);
        // Both listeners must answer before a test goes on, as game requests and scrapes use
        // different ports.
        if (!process_->WaitReady(port_) || !process_->WaitReady(admin_))
            throw std::runtime_error("qorm-server did not start:\n" + process_->Stdout());
    }
    HttpClient Client() const { return HttpClient(port_); }
    HttpClient Admin() const { return HttpClient(admin_); }
    uint16_t AdminPort() const { return admin_; }
    std::string Metrics() const {
        HttpClient admin = Admin();
        const auto reply = admin.Send(verb::get, "/metrics");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(std::string(reply.headers["Content-Type"]), "text/plain; version=0.0.4; charset=utf-8");
        return reply.body;
    }
    const ServerTree& Tree() const { return tree_; }

  private:
    // Members are destroyed in reverse order, so the process object goes before the tree it was
    // started from.
    ServerTree tree_;
    uint16_t port_, admin_;
    std::unique_ptr<ServerProcess> process_;
};

// What a session's replies add up to, per (mode, kind) and per mode.
struct Books {
    // `bet` holds what a spin cost, not its nominal stake: a bought spin at bet 1 is booked as
    // 100, a free one as 0.
    std::map<std::pair<int, std::string>, double> spins, bet, win;
    std::map<std::pair<int, std::string>, double> features;  // (mode, origin)
    double TotalBet() const {
        double t = 0;
        for (const auto& [k, v] : bet) t += v;
        return t;
    }
    double TotalWin() const {
        double t = 0;
        for (const auto& [k, v] : win) t += v;
        return t;
    }
};

// One player's spins, booked from the replies: the kind from what the player knows (a purchase
// waiting at this bet, free spins left), the win from the balance (after the cost).
class Player {
  public:
    // Keeps a reference to the client, which must outlive the player. Each Player logs in anew and
    // so has its own wallet.
    explicit Player(HttpClient& client) : client_(client), who_(Login(client)) {}
    // Books nothing yet: the price is counted by the next Spin at the same bet, which is when the
    // purchase is used.
    void Buy(double bet) {
        const slot::BuyFreeRet r = qorm::testing::Buy(client_, who_, bet, 1);
        ASSERT_EQ(r.count(), 1);
        bought_ = bet;
    }
    // Plays one spin and books it; false when it was refused.
    bool Spin(Books& books, double bet, int mode) {
        // A purchase waiting at this bet takes precedence over free spins. The exact comparison of
        // doubles holds because both sides are the same literal passed by the test.
        const bool buying = bought_ && *bought_ == bet;
        const bool free = !buying && free_ > 0;
        const double cost = buying ? 100 * bet : free ? 0 : bet;
        const slot::SpinRet r = qorm::testing::Spin(client_, who_, bet, mode);
        // Returns before any state changes, so a refused spin leaves the balance, the free spins
        // and a waiting purchase as they were.
        if (!r.err().empty()) return false;
        const std::string kind = buying ? "buy" : free ? "free" : "base";
        books.spins[{mode, kind}] += 1;
        books.bet[{mode, kind}] += cost;
        // The balance change is win minus cost, so the cost is added back: from 100000 at bet 2.5,
        // a reply of 100001.5 means a win of 4.
        books.win[{mode, kind}] += Nine(r.balance() - balance_ + cost);
        if (buying) books.features[{mode, "bought"}] += 1;
        // Only a paid base spin can start a "board" feature; free spins still left after a free
        // spin belong to the feature already running.
        if (!buying && !free && r.free() > 0) books.features[{mode, "board"}] += 1;
        if (buying) bought_.reset();
        balance_ = r.balance();
        free_ = r.free();
        return true;
    }
    int32_t FreeLeft() const { return free_; }
    const HeaderList& Who() const { return who_; }

  private:
    HttpClient& client_;
    HeaderList who_;
    // Must equal the credit a new player starts with, since the first win is worked out from it.
    double balance_ = 100000;
    int32_t free_ = 0;
    std::optional<double> bought_;
};

TEST(Metrics, AScriptedSessionAddsUpInTheMetricsAndPassesPromtool) {
    AdminServer server;
    HttpClient client = server.Client();
    Books books;
    Player a(client), b(client), c(client);
    int spinRequests = 0;
    // `spinRequests` counts requests sent, whatever the reply, because the HTTP series checked
    // below counts them that way.
    for (int i = 0; i < 30; ++i, ++spinRequests) a.Spin(books, 1, 0);
    for (int i = 0; i < 20; ++i, ++spinRequests) b.Spin(books, 2.5, 1);
    c.Buy(1);
    ASSERT_TRUE(c.Spin(books, 1, 0));  // the bought series starts
    ++spinRequests;
    // The cap of 200 keeps a feature that goes on and on from hanging the test; the check that no
    // free spins are left then fails instead.
    for (int i = 0; i < 200 && c.FreeLeft() > 0; ++i, ++spinRequests) ASSERT_TRUE(c.Spin(books, 1, 0));
    // Refusals: they answer 200 with an err, and settle nothing.
    HeaderList stranger = a.Who();
    // The third header is the token; the uid stays valid, so only the token check can refuse this
    // spin.
    stranger[2].second = "not-the-token";
    EXPECT_EQ(qorm::testing::Spin(client, stranger, 1).err(), "server.dlgq");
    // More than any wallet holds, from a player without free spins (a free spin costs nothing:
    // a player whose base spins won a feature would be served).
    ASSERT_EQ(c.FreeLeft(), 0);
    EXPECT_FALSE(c.Spin(books, 1e9, 0));
    // The two refused spins still answered 200, so they belong in the request count though not in
    // the books.
    spinRequests += 2;
    auth2::AuthReq longType;
    longType.set_gametype(std::string(65, 'Q'));
    EXPECT_EQ(client.Post("/auth/auth", longType.SerializeAsString()).body, "");  // no player made
    EXPECT_EQ(client.Send(verb::get, "/no/such/path").status, 404);

    // One snapshot taken after all game traffic, so every comparison below sees the same state.
    const std::string text = server.Metrics();
    for (const auto& [key, n] : books.spins) {
        const auto& [mode, kind] = key;
        // Labels must be in name order, kind before mode, because Sample compares text and does
        // not parse labels.
        const std::string labels = "{kind=\"" + kind + "\",mode=\"" + std::to_string(mode) + "\"}";
        SCOPED_TRACE(labels);
        EXPECT_EQ(Sample(text, "qorm_spins_total" + labels), n);
        // Money is a sum of doubles on both sides and may differ in the last digits; the spin
        // counts are whole numbers and compare exactly.
        EXPECT_NEAR(Sample(text, "qorm_bet_total" + labels), books.bet[key], 1e-6);
        EXPECT_NEAR(Sample(text, "qorm_win_total" + labels), books.win[key], 1e-6);
    }
    EXPECT_EQ(Sample(text, "qorm_spins_total{kind=\"buy\",mode=\"0\"}"), 1);
    EXPECT_GT(Sample(text, "qorm_spins_total{kind=\"free\",mode=\"0\"}"), 0);
    for (const std::string origin : {"board", "bought"}) {
        for (int mode : {0, 1}) {
            // A pair never booked reads as 0 here, so the server has to expose all four mode and
            // origin series, those without a feature included.
            const double booked = books.features[std::make_pair(mode, origin)];
            EXPECT_EQ(Sample(text, "qorm_features_total{mode=\"" + std::to_string(mode) + "\",origin=\"" +
                                       origin + "\"}"),
                      booked)
                << origin << " " << mode;
        }
    }
    EXPECT_EQ(Sample(text, "qorm_logins_total"), 3);
    EXPECT_EQ(Sample(text, "qorm_players"), 3);
    EXPECT_EQ(Sample(text, "qorm_http_requests_total{code=\"200\",route=\"/qorm/slot/spin\"}"), spinRequests);
    // Three logins and the refused game type, which was answered 200 with an empty body. It is
    // missing from the login and player counts above.
    EXPECT_EQ(Sample(text, "qorm_http_requests_total{code=\"200\",route=\"/auth/auth\"}"), 4);
    EXPECT_EQ(Sample(text, "qorm_http_requests_total{code=\"404\",route=\"other\"}"), 1);
    EXPECT_EQ(Sample(text, "qorm_http_request_duration_seconds_count{route=\"/qorm/slot/spin\"}"),
              spinRequests);
    EXPECT_EQ(Sample(text, "qorm_store_commits_total{result=\"conflict\"}"), 0);
    EXPECT_EQ(Sample(text, "qorm_store_commits_total{result=\"error\"}"), 0);
    // The two refused spins settle nothing, hence the minus 2. It is a lower bound, so commits
    // other than those of spins do not break it.
    EXPECT_GE(Sample(text, "qorm_store_commits_total{result=\"ok\"}"), spinRequests - 2);
    EXPECT_EQ(Sample(text, "qorm_log_write_errors_total{output=\"console\"}"), 0);

    const fs::path file = server.Tree().Root() / "metrics.txt";
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // promtool reads it.
    std::ofstream(file) << text;
    const Ran check = RunCommand("promtool check metrics < " + file.string());
    EXPECT_EQ(check.status, 0) << check.out;

    HttpClient admin = server.Admin();
    EXPECT_EQ(admin.Send(verb::get, "/healthz").status, 200);
    EXPECT_EQ(admin.Send(verb::get, "/readyz").status, 200);
    EXPECT_EQ(admin.Send(verb::get, "/qorm/slot/heart").status, 404);  // no game route here
    EXPECT_EQ(admin.Send(verb::post, "/metrics").status, 404);
}

// A real Prometheus scrapes the server; its query of the live return to player gives what the
// replies add up to.
TEST(Metrics, PrometheusScrapesTheLiveReturnToPlayer) {
    AdminServer server;
    HttpClient client = server.Client();
    Books books;
    Player p(client);
    // All spins finish before Prometheus starts, so the counters stand still and every scrape
    // should give the same ratio.
    for (int i = 0; i < 40; ++i) p.Spin(books, 1, 0);
    // Without a win the expected ratio would be 0, which would say little about the win series.
    ASSERT_GT(books.TotalWin(), 0);
    const double rtp = books.TotalWin() / books.TotalBet();

    const fs::path dir = server.Tree().Root() / "prometheus";
    fs::create_directories(dir);
    std::ofstream(dir / "prometheus.yml") << "global: {scrape_interval: 1s, evaluation_interval: 1s}\n"
                                          << "scrape_configs:\n  - job_name: qorm\n    static_configs:\n"
                                          << "      - targets: ['127.0.0.1:" << server.AdminPort() << "']\n";
    const uint16_t port = FreeLoopbackPort();
    // ServerProcess runs Prometheus here: the options replace the binary, its arguments and its
    // working directory.
    ProcessOptions options;
    options.binary = "/usr/bin/prometheus";
    options.args = {"--config.file=" + (dir / "prometheus.yml").string(),
                    "--storage.tsdb.path=" + (dir / "data").string(),
                    "--web.listen-address=127.0.0.1:" + std::to_string(port)};
    options.cwd = dir;
    ServerProcess prometheus(server.Tree(), options);
    ASSERT_TRUE(prometheus.WaitReady(port)) << prometheus.Stderr();

    // The sums fold the kind and mode labels away, leaving one result; %2F is the division sign
    // encoded for a URL.
    const std::string query = "/api/v1/query?query=sum(qorm_win_total)%2Fsum(qorm_bet_total)";
    // Captures the sample's value, the quoted text after the timestamp. An empty result, as before
    // the first scrape, does not match.
    const std::regex value(R"re("value":\[[0-9.]+,"([^"]+)"\])re");
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        HttpClient api(port);
        const auto reply = api.Send(verb::get, query);
        std::smatch m;
        if (reply.status == 200 && std::regex_search(reply.body, m, value)) {
            seen = m[1];
            // Stops at the first matching value. Otherwise `seen` keeps the latest one, so a
            // time-out reports what Prometheus last answered.
            if (std::abs(std::stod(seen) - rtp) < 1e-9) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));  // the next scrape
    }
    ASSERT_FALSE(seen.empty()) << "no answer from Prometheus:\n" << prometheus.Stderr();
    EXPECT_NEAR(std::stod(seen), rtp, 1e-9);
}

TEST(Metrics, ReadinessFollowsTheKafkaBroker) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "librdkafka cannot run under ThreadSanitizer (thrd_create is not intercepted)";
#endif
    // Comes before the server, whose configuration needs the broker's address; being declared
    // first, it is also destroyed last.
    MockBroker broker;
    AdminServer server("  LogKafkaConfig:\n    Enable: true\n    Topic: qorm-log\n    Addrs: '" +
                       broker.Bootstrap() + "'\n    Level: info\n");
    HttpClient admin = server.Admin();
    // Polls /readyz until it answers `status` (the broker's state takes a probe to see).
    auto waitFor = [&](unsigned status) {
        // The last reply is returned even when time runs out, so callers must check it themselves.
        http::testing::Reply last;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            HttpClient probe = server.Admin();
            last = probe.Send(verb::get, "/readyz");
            if (last.status == status) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return last;
    };
    EXPECT_EQ(waitFor(200).body, "ready\n");
    broker.SetDown();
    // The first 200 above shows the server had reached the broker, so this 503 is a change of
    // state and not a slow start.
    const auto down = waitFor(503);
    EXPECT_EQ(down.status, 503);
    EXPECT_THAT(down.body, HasSubstr("log output kafka"));
    EXPECT_EQ(admin.Send(verb::get, "/healthz").status, 200);  // alive, only not ready
    broker.SetUp();
    // Readiness has to return without a restart of the server, once the broker accepts connections
    // again.
    EXPECT_EQ(waitFor(200).status, 200);
}

}  // namespace
}  // namespace qorm::testing
