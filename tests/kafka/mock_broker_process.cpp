/*
 * Runs a broker program as a child process joined to the test by two pipes, and reads a partition
 * back through librdkafka. The constructor forks and takes the child's first output line as the
 * bootstrap address. After that the pipes carry a strict exchange of one command line and one
 * answer line, with ReadLine keeping surplus bytes for the next call. Closing the child's input
 * comes before waiting for it. ConsumeValues uses none of this state and needs only an address.
 */
#include "mock_broker_process.hpp"

#include <fcntl.h>
#include <librdkafka/rdkafka.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace qorm::testing {
namespace {

std::string BrokerProgram() {
    if (const char* dir = std::getenv("QORM_BIN_DIR"); dir != nullptr && *dir != '\0') {
        return (std::filesystem::path(dir) / "qorm-kafka-mock").string();
    }
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "qorm-kafka-mock").string();
}

}  // namespace

MockBroker::MockBroker(const std::vector<std::string>& args) {
    int in[2], out[2];
    // Close-on-exec keeps these descriptors out of other programs the test starts; an inherited
    // write end would hold the broker's input open after the destructor closes it. The dup2 copies
    // in the child do not carry the flag, so its standard input and output survive execv.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const std::string program = BrokerProgram();
    // Built before the fork, so the child allocates nothing before execv. The pointers borrow from
    // `program` and `args`, which outlive the call.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
    // Blocks until a line or end of file. If execv fails, the child exits with 127; the parent has
    // closed its own copy of out[1], so the read ends and the address is empty.
    bootstrap_ = ReadLine();
    if (bootstrap_.empty()) throw std::runtime_error("qorm-kafka-mock did not start: " + program);
}

MockBroker::~MockBroker() {
    if (to_child_ >= 0) ::close(to_child_);
    if (from_child_ >= 0) ::close(from_child_);
    if (pid_ > 0) {
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

void MockBroker::Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Stops the destructor, or a second Kill, from signalling or waiting for a process id already
    // reaped.
    pid_ = -1;
}

std::string MockBroker::ReadLine() {
    for (;;) {
        if (const auto nl = buffered_.find('\n'); nl != std::string::npos) {
            std::string line = buffered_.substr(0, nl);
            // Bytes after the newline stay for the next call: from "ok\nab" this returns "ok" and
            // keeps "ab".
            buffered_.erase(0, nl + 1);
            return line;
        }
        char buf[256];
        const ssize_t n = ::read(from_child_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // End of file and read errors both give an empty string, even when part of a line is
        // buffered.
        if (n <= 0) return {};
        buffered_.append(buf, static_cast<size_t>(n));
    }
}

void MockBroker::Command(const std::string& cmd) {
    const std::string line = cmd + "\n";
    if (::write(to_child_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        throw std::runtime_error("qorm-kafka-mock: cannot send " + cmd);
    }
    // Waiting for the answer means the broker has acknowledged the command before the caller goes
    // on. An empty answer, as from a broker that has ended, throws too.
    if (const std::string answer = ReadLine(); answer != "ok") {
        throw std::runtime_error("qorm-kafka-mock: " + cmd + ": " + answer);
    }
}

std::vector<std::string> ConsumeValues(const std::string& bootstrap, const std::string& topic,
                                       int32_t partition, size_t count, std::chrono::milliseconds limit) {
    char err[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap.c_str(), err, sizeof err);
    rd_kafka_conf_set(conf, "group.id", "qorm-test-reader", err, sizeof err);
    rd_kafka_conf_set(conf, "enable.auto.commit", "false", err, sizeof err);
    rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err);
    if (rk == nullptr) throw std::runtime_error(err);
    rd_kafka_topic_partition_list_t* parts = rd_kafka_topic_partition_list_new(1);
    rd_kafka_topic_partition_list_add(parts, topic.c_str(), partition)->offset = RD_KAFKA_OFFSET_BEGINNING;
    rd_kafka_assign(rk, parts);
    rd_kafka_topic_partition_list_destroy(parts);

    std::vector<std::string> values;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // One poll waits up to 100 ms, so the call can overrun `limit` slightly. On time-out the
    // result is simply shorter than `count`.
    while (values.size() < count && std::chrono::steady_clock::now() < deadline) {
        rd_kafka_message_t* m = rd_kafka_consumer_poll(rk, 100);
        if (m == nullptr) continue;
        // Error events arrive as messages too; they are not values, but still have to be
        // destroyed.
        if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
            values.emplace_back(static_cast<const char*>(m->payload), m->len);
        }
        rd_kafka_message_destroy(m);
    }
    rd_kafka_consumer_close(rk);
    rd_kafka_destroy(rk);
    return values;
}

}  // namespace qorm::testing
