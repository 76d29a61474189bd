// qorm-kafka-mock: a Kafka-protocol broker for tests, hosting librdkafka's mock cluster.
//
//   qorm-kafka-mock [--brokers N] [--topic NAME[:PARTITIONS]]...
//
// Prints the cluster's bootstrap address ("host:port[,host:port...]") as its first line on
// standard output, then serves until standard input closes or SIGTERM/SIGINT arrives.
// Commands on standard input, one per line, each answered with "ok" (or "error: ..."):
//   down   every broker drops its connections and refuses new ones
//   up     every broker accepts connections again (same addresses)
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

void Quiet(const rd_kafka_t*, int, const char*, const char*) {}

int Usage() {
    std::fprintf(stderr, "usage: qorm-kafka-mock [--brokers N] [--topic NAME[:PARTITIONS]]...\n");
    return 2;
}

// Runs one command line; returns the answer.
std::string Command(rd_kafka_mock_cluster_t* mc, int brokers, const std::string& cmd) {
    rd_kafka_resp_err_t (*op)(rd_kafka_mock_cluster_t*, int32_t) = nullptr;
    if (cmd == "down") op = rd_kafka_mock_broker_set_down;
    if (cmd == "up") op = rd_kafka_mock_broker_set_up;
    if (op == nullptr) return "error: unknown command " + cmd;
    for (int id = 1; id <= brokers; ++id) {
        if (const auto err = op(mc, id); err != RD_KAFKA_RESP_ERR_NO_ERROR) {
            return std::string("error: ") + rd_kafka_err2str(err);
        }
    }
    return "ok";
}

}  // namespace

int main(int argc, char** argv) {
    int brokers = 1;
    std::vector<std::pair<std::string, int>> topics;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return Usage();
        const std::string value = argv[++i];
        if (arg == "--brokers") {
            brokers = std::atoi(value.c_str());
            if (brokers < 1) return Usage();
        } else if (arg == "--topic") {
            const auto colon = value.find(':');
            const int parts = colon == std::string::npos ? 1 : std::atoi(value.c_str() + colon + 1);
            if (parts < 1) return Usage();
            topics.emplace_back(value.substr(0, colon), parts);
        } else {
            return Usage();
        }
    }

    // Signals are read from a descriptor; every thread librdkafka starts inherits the block.
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGTERM);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
    sigdelset(&sigs, SIGPIPE);
    const int sfd = signalfd(-1, &sigs, SFD_CLOEXEC);

    char err[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set_log_cb(conf, Quiet);
    rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
    if (rk == nullptr) {
        std::fprintf(stderr, "qorm-kafka-mock: %s\n", err);
        return 1;
    }
    rd_kafka_mock_cluster_t* mc = rd_kafka_mock_cluster_new(rk, brokers);
    if (mc == nullptr) {
        std::fprintf(stderr, "qorm-kafka-mock: cannot start the mock cluster\n");
        return 1;
    }
    for (const auto& [name, parts] : topics) {
        if (const auto e = rd_kafka_mock_topic_create(mc, name.c_str(), parts, 1);
            e != RD_KAFKA_RESP_ERR_NO_ERROR) {
            std::fprintf(stderr, "qorm-kafka-mock: topic %s: %s\n", name.c_str(), rd_kafka_err2str(e));
            return 1;
        }
    }
    std::printf("%s\n", rd_kafka_mock_cluster_bootstraps(mc));
    std::fflush(stdout);

    std::string pending;
    for (;;) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {sfd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;  // EINTR
        if (fds[1].revents & POLLIN) break;    // SIGTERM or SIGINT
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[256];
            const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            if (n <= 0) break;  // standard input closed
            pending.append(buf, static_cast<size_t>(n));
            for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
                const std::string cmd = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                if (cmd.empty()) continue;
                const std::string answer = Command(mc, brokers, cmd);
                std::printf("%s\n", answer.c_str());
                std::fflush(stdout);
            }
        }
    }
    rd_kafka_mock_cluster_destroy(mc);
    rd_kafka_destroy(rk);
    return 0;
}
