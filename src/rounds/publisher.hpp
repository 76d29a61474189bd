#pragma once
// The round stream: every committed round published to Kafka as its record (a serialized
// history.Round), keyed by the player's uid so that a player's rounds keep their order on one
// partition, by librdkafka's idempotent producer (acknowledged by all in-sync replicas).
//
// At least once: the store keeps each round in its outbox with the commit that settled it
// (player::Store::Unpublished). The server that committed a round sends it at once and takes it
// out of the outbox when the broker acknowledged it; every `sweepEvery` each server also sends what
// has waited in the outbox longer than `grace` (a server died before the acknowledgement, the
// broker was down), so a round reaches the topic after a crash or a restart too. A round may then
// arrive twice: consumers keep one per (uid, order id). With the broker down play goes on; the
// outbox fills up to its bound (the store's) and drains when the broker is back.
//
// Thread-safety: Settled may be called from any thread; the rest from the owner's.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "player/store.hpp"

struct rd_kafka_s;
struct rd_kafka_message_s;

namespace qorm::rounds {

class Publisher final : public player::Store::RoundSink {
  public:
    struct Options {
        std::vector<std::string> brokers;  // "host:port"
        std::string topic = "qorm-rounds";
        std::chrono::milliseconds grace{10000};      // a round this long in the outbox is sent again
        std::chrono::milliseconds sweepEvery{2000};  // how often the outbox is looked through
        size_t most = 500;                           // rounds sent again per sweep, at most
    };

    // Creates the producer (throws std::runtime_error for a bad setting; the brokers need not be
    // up). `store` must outlive the publisher.
    Publisher(Options options, player::Store& store);
    // Starts its threads: once the store serves (Store::Start).
    void Start();
    // Stops sweeping, waits briefly for messages in flight, closes the producer.
    ~Publisher() override;
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    void Settled(const std::vector<player::SettledRound>& rounds) noexcept override;

    // Rounds in the outbox at the last sweep; rounds acknowledged by the broker.
    int64_t Waiting() const { return waiting_.load(std::memory_order_relaxed); }
    int64_t Delivered() const { return delivered_.load(std::memory_order_relaxed); }

  private:
    static void OnDelivery(rd_kafka_s* rk, const rd_kafka_message_s* message, void* opaque);
    // Sends `round` unless it is on its way already.
    void Send(const player::SettledRound& round);
    void Sweep();  // the sweeper thread

    const Options options_;
    player::Store& store_;
    rd_kafka_s* rk_ = nullptr;
    std::mutex mu_;
    std::unordered_set<std::string> inFlight_;  // guarded by mu_
    std::vector<std::string> acknowledged_;     // to take out of the outbox; guarded by mu_
    std::condition_variable wake_;              // with mu_
    bool stopping_ = false;                     // guarded by mu_
    std::atomic<int64_t> waiting_{0};
    std::atomic<int64_t> delivered_{0};
    std::thread poller_;
    std::thread sweeper_;
};

}  // namespace qorm::rounds
