#pragma once
// Test fixture: the qorm-kafka-mock program as a child process, and a consumer that reads a
// partition back.
//
// Not thread-safe: one test thread drives one MockBroker.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace qorm::testing {

class MockBroker {
  public:
    // Starts qorm-kafka-mock (from $QORM_BIN_DIR, else beside the test program) with `args`
    // and reads its bootstrap address. Throws std::runtime_error when it does not start.
    explicit MockBroker(const std::vector<std::string>& args = {});
    // Closes the broker's standard input and reaps it.
    ~MockBroker();
    MockBroker(const MockBroker&) = delete;
    MockBroker& operator=(const MockBroker&) = delete;

    const std::string& Bootstrap() const { return bootstrap_; }
    // All brokers drop their connections and refuse new ones / accept them again.
    void SetDown() { Command("down"); }
    void SetUp() { Command("up"); }
    // Ends the broker process at once (SIGKILL) and reaps it.
    void Kill();

  private:
    void Command(const std::string& cmd);
    std::string ReadLine();

    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    std::string buffered_;
    std::string bootstrap_;
};

// Reads messages of `topic`/`partition` from the beginning until `count` have arrived or
// `limit` has passed; returns their values in order.
std::vector<std::string> ConsumeValues(const std::string& bootstrap, const std::string& topic,
                                       int32_t partition, size_t count, std::chrono::milliseconds limit);

}  // namespace qorm::testing
