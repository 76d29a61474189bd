#pragma once
// The Kafka output: every entry is one message on a fixed topic and partition, sent
// synchronously with acknowledgement from all in-sync replicas.
//
// A send waits until the brokers acknowledged the message or the send failed; it is bounded:
// when no broker takes the message within `send_timeout` (message, request and
// connection-setup time-outs; reconnect back-off at most 1 s) the send fails. Once the brokers
// are known to be unreachable (every connection down, or a send failed), sends stop waiting:
// the message is queued and goes out if a broker is back within `send_timeout`, and a failure
// is told later through OnLateFailure. The first acknowledgement ends that state. So a broker
// outage holds a logging call (and the serving thread it runs on) for a moment, not for the
// send time-out on every entry.
//
// Thread-safety: Write may be called from many threads at once; each call waits for its own
// message only. librdkafka runs its own broker threads plus one delivery-report thread of ours.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log/log_sink.hpp"

struct rd_kafka_s;
struct rd_kafka_topic_s;
struct rd_kafka_message_s;

namespace qorm::log {

struct KafkaSinkOptions {
    std::chrono::milliseconds connect_timeout{5000};  // start-up reachability check
    std::chrono::milliseconds send_timeout{5000};     // upper bound of one send
};

// The brokers could not be reached when the output was started.
class KafkaConnectError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class KafkaSink final : public Sink {
  public:
    // Creates the producer and checks that a broker in `brokers` ("host:port" each) answers a
    // metadata request within connect_timeout. Throws KafkaConnectError otherwise.
    KafkaSink(const std::vector<std::string>& brokers, std::string topic, int32_t partition,
              KafkaSinkOptions options = {});
    // Waits briefly for messages still in flight, then closes the producer.
    ~KafkaSink() override;
    KafkaSink(const KafkaSink&) = delete;
    KafkaSink& operator=(const KafkaSink&) = delete;

    // Sends `bytes` as the value of one message without key to the topic and partition; returns
    // when the brokers acknowledged it. Throws std::runtime_error with the send's error.
    void Write(std::string_view bytes) override;
    // Waits (at most the send time-out) for messages still in flight.
    void Flush() noexcept override;
    // Asks a broker for its metadata, within the connect time-out: the error when none answers.
    std::optional<std::string> Unready() noexcept override;
    bool Probes() const noexcept override { return true; }
    void OnLateFailure(std::function<void(std::string_view)> report) override;

  private:
    static void OnDelivery(rd_kafka_s* rk, const struct rd_kafka_message_s* msg, void* opaque);
    static void OnError(rd_kafka_s* rk, int err, const char* reason, void* opaque);
    void LateFailure(int err);
    void PollLoop();

    std::atomic<bool> unreachable_{false};
    std::mutex hookMu_;
    std::function<void(std::string_view)> lateFailure_;  // guarded by hookMu_

    const std::string topic_;
    const int32_t partition_;
    const KafkaSinkOptions opt_;
    rd_kafka_s* rk_ = nullptr;
    rd_kafka_topic_s* rkt_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread poller_;  // serves delivery reports
};

}  // namespace qorm::log
