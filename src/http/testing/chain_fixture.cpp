/*
 * Supplies tests of the request chain with inputs and with places to observe its output. A
 * Recorder's Env sends lines, errors and alerts into vectors that the test reads back as copies,
 * while MakeRequest builds the message to feed in. LogTap points the process-wide logger at a
 * temporary file: call Start first, take a Mark, run the code, then pass that mark to Since.
 */
#include "http/testing/chain_fixture.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "log/log.hpp"
#include "log/log_config.hpp"

namespace qorm::http::testing {

// The callbacks capture `this` and the clock is a pointer to a member, so the Recorder must
// outlive the Env and every copy of it.
Env Recorder::MakeEnv(std::string server_name) {
    Env env;
    env.out = [this](std::string_view line) {
        std::lock_guard lock(mu_);
        out_.emplace_back(line);
    };
    env.err = [this](std::string_view text) {
        std::lock_guard lock(mu_);
        err_.emplace_back(text);
    };
    env.clock = &clock_;
    env.alert = [this](std::string_view service, std::string_view message, int64_t t) {
        std::lock_guard lock(mu_);
        alerts_.push_back({std::string(service), std::string(message), t});
    };
    env.server_name = std::move(server_name);
    return env;
}

std::vector<std::string> Recorder::Out() const {
    std::lock_guard lock(mu_);
    return out_;
}

std::vector<std::string> Recorder::Err() const {
    std::lock_guard lock(mu_);
    return err_;
}

std::vector<Alert> Recorder::Alerts() const {
    std::lock_guard lock(mu_);
    return alerts_;
}

Request MakeRequest(boost::beast::http::verb method, std::string_view target, std::string body,
                    std::vector<std::pair<std::string, std::string>> headers) {
    Request req;
    req.message.method(method);
    req.message.target(ToBeast(target));
    req.message.version(11);
    req.message.set(boost::beast::http::field::host, "localhost:8080");
    // insert appends rather than replaces, so repeated names all survive, and a "Host" passed here
    // joins the default one.
    for (auto& [name, value] : headers) req.message.insert(name, value);
    req.message.body() = std::move(body);
    // Must follow the body, whose size it turns into Content-Length.
    req.message.prepare_payload();
    req.peer = "127.0.0.1";
    return req;
}

namespace {

// Built inside Start before the atexit handler is registered, so it is destroyed only after that
// handler has used it.
std::string& LogPath() {
    static std::string path;
    return path;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

void LogTap::Start() {
    // The static's initialiser runs once even with concurrent callers; if it throws, the next
    // Start tries again.
    static const bool started = [] {
        char name[] = "/tmp/qorm-http-log-XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0) throw std::runtime_error("cannot create the log file");
        ::close(fd);
        LogPath() = name;
        log::LogConfig cfg;
        cfg.Stdout = name;
        cfg.Level = "debug";
        log::InitLoggerWithConfig(cfg);
        std::atexit([] { ::unlink(LogPath().c_str()); });
        return true;
    }();
    (void)started;
}

std::size_t LogTap::Mark() { return ReadAll(LogPath()).size(); }

// Marks are byte offsets: with a mark of 120 and a file of 200 bytes, the last 80 are returned.
std::string LogTap::Since(std::size_t mark) {
    std::string all = ReadAll(LogPath());
    return mark < all.size() ? all.substr(mark) : std::string();
}

// Counts the level between its tabs, so the bare word ERROR inside a message does not add to the
// total.
int LogTap::ErrorEntries(std::string_view text) {
    int n = 0;
    for (auto pos = text.find("\tERROR\t"); pos != std::string_view::npos;
         pos = text.find("\tERROR\t", pos + 1)) {
        ++n;
    }
    return n;
}

}  // namespace qorm::http::testing
