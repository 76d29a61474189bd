/*
 * Runs qorm-wallet-sim as a child process in a temporary tree of its own and talks to its admin
 * routes. Construction makes the certificates first when https is on, then launches the binary and
 * reads the port it chose from its standard output. The URL and the admin calls depend on that
 * port, so they are usable only once the start has succeeded. Certificates and a durable ledger
 * live in the tree and go away with it.
 */
#include "support/wallet_sim_process.hpp"

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "http/testing/http_client.hpp"

namespace qorm::testing {
namespace {

// Output of the openssl commands is discarded, so the exception carries the command text as the
// only clue to what failed.
void Run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// A CA and a certificate it signed for 127.0.0.1 (and localhost), in `dir`; and a second CA.
void MakeCertificates(const std::filesystem::path& dir) {
    const std::string d = dir.string();
    const std::string quiet = " >/dev/null 2>&1";
    for (const char* ca : {"ca", "other-ca"}) {
        Run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=qorm-test-" + std::string(ca) +
            " -keyout " + d + "/" + ca + ".key -out " + d + "/" + ca + ".pem" + quiet);
    }
    Run("openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + d + "/server.key -out " + d +
        "/server.csr" + quiet);
    // Clients match an IP address against subjectAltName, and "openssl x509 -req" takes that
    // extension from a file.
    Run("printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > " + d + "/san.ext");
    Run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
        "/ca.key -CAcreateserial -days 2 -out " + d + "/server.pem -extfile " + d + "/san.ext" + quiet);
}

}  // namespace

std::filesystem::path WalletSimBinary() {
    const char* dir = std::getenv("QORM_BIN_DIR");
    if (dir == nullptr) throw std::runtime_error("QORM_BIN_DIR is not set");
    return std::filesystem::path(dir) / "qorm-wallet-sim";
}

WalletSim::WalletSim(Options options)
    : options_(std::move(options)), tree_(std::make_unique<ServerTree>(false)) {
    // Must come before Start(), which passes the paths of these files to the sim.
    if (options_.https) MakeCertificates(tree_->Root());
    Start();
}

// Members are destroyed in reverse order of declaration: process_ stops the sim before tree_
// removes the folder it works in.
WalletSim::~WalletSim() = default;

void WalletSim::Start() {
    ProcessOptions p;
    p.binary = WalletSimBinary();
    p.env.emplace_back("QORM_WALLET_SECRET", options_.secret);
    // Port 0 lets the kernel pick a free port as the sim binds, so there is no gap in which
    // another process could take it.
    p.args = {"--listen", "127.0.0.1:0", "--db",
              options_.durable ? (tree_->Root() / "ledger.db").string() : std::string(":memory:")};
    if (options_.https) {
        p.args.insert(p.args.end(), {"--cert", (tree_->Root() / "server.pem").string(), "--key",
                                     (tree_->Root() / "server.key").string()});
    }
    p.args.insert(p.args.end(), options_.args.begin(), options_.args.end());
    process_ = std::make_unique<ServerProcess>(*tree_, p);
    const std::string_view marker = "listening on ";
    if (!process_->WaitForStdout(marker, std::chrono::seconds(20))) {
        throw std::runtime_error("qorm-wallet-sim did not start: " + process_->Stderr());
    }
    const std::string out = process_->Stdout();
    port_ = static_cast<uint16_t>(std::stoi(out.substr(out.rfind(':') + 1)));
}

std::string WalletSim::Url() const {
    return std::string(options_.https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
           "/wallet";
}

std::filesystem::path WalletSim::CaFile() const { return tree_->Root() / "ca.pem"; }
std::filesystem::path WalletSim::OtherCaFile() const { return tree_->Root() / "other-ca.pem"; }

// The texts go into the JSON body unescaped, so they must hold no quotes or backslashes.
void WalletSim::PutPlayer(std::string_view user, std::string_view token, std::string_view balance,
                          bool blocked, bool expired) {
    std::string body = "{\"user\":\"" + std::string(user) + "\",\"token\":\"" + std::string(token) +
                       "\",\"balance\":\"" + std::string(balance) +
                       "\",\"blocked\":" + (blocked ? "true" : "false") +
                       ",\"expired\":" + (expired ? "true" : "false") + "}";
    const auto reply = http::testing::HttpClient(port_).Post("/admin/players", std::move(body));
    if (reply.status != 200) throw std::runtime_error("admin/players: " + reply.body);
}

void WalletSim::SetFaults(std::string_view json) {
    const auto reply = http::testing::HttpClient(port_).Post("/admin/faults", std::string(json));
    if (reply.status != 200) throw std::runtime_error("admin/faults: " + reply.body);
}

// The body is returned whatever the status, unlike the two calls above, which throw unless they
// get a 200.
std::string WalletSim::Ledger() const {
    return http::testing::HttpClient(port_).Send(boost::beast::http::verb::get, "/ledger").body;
}

}  // namespace qorm::testing
