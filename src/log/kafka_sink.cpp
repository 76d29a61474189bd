#include "log/kafka_sink.hpp"

#include <fmt/format.h>
#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace qorm::log {
namespace {

// The outcome of one send, shared between the sending thread and the delivery report.
struct Delivery {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;
};

void OnDelivery(rd_kafka_t*, const rd_kafka_message_t* msg, void*) {
    auto* holder = static_cast<std::shared_ptr<Delivery>*>(msg->_private);
    if (holder == nullptr) return;
    {
        std::lock_guard lock((*holder)->mu);
        (*holder)->err = msg->err;
        (*holder)->done = true;
    }
    (*holder)->cv.notify_all();
    delete holder;
}

// Failures reach the caller of Write as errors of their own; librdkafka's connection chatter
// would only repeat them on standard error once per reconnect.
void DropLog(const rd_kafka_t*, int, const char*, const char*) {}
void DropError(rd_kafka_t*, int, const char*, void*) {}

void Set(rd_kafka_conf_t* conf, const char* name, const std::string& value) {
    char err[512];
    if (rd_kafka_conf_set(conf, name, value.c_str(), err, sizeof err) != RD_KAFKA_CONF_OK) {
        rd_kafka_conf_destroy(conf);
        throw KafkaConnectError(fmt::format("kafka setting {}={}: {}", name, value, err));
    }
}

}  // namespace

KafkaSink::KafkaSink(const std::vector<std::string>& brokers, std::string topic, int32_t partition,
                     KafkaSinkOptions options)
    : topic_(std::move(topic)), partition_(partition), opt_(options) {
    std::string list;
    for (const auto& b : brokers) {
        if (b.empty()) continue;
        if (!list.empty()) list.push_back(',');
        list += b;
    }
    if (list.empty()) throw KafkaConnectError("no broker address configured");

    const auto send_ms = std::to_string(opt_.send_timeout.count());
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    Set(conf, "bootstrap.servers", list);
    Set(conf, "acks", "all");
    Set(conf, "linger.ms", "0");  // one entry, one send: no batching delay
    Set(conf, "message.timeout.ms", send_ms);
    Set(conf, "request.timeout.ms", send_ms);
    Set(conf, "socket.timeout.ms", send_ms);
    Set(conf, "socket.connection.setup.timeout.ms",
        std::to_string(std::max<int64_t>(1000, opt_.send_timeout.count())));
    Set(conf, "reconnect.backoff.ms", "100");
    Set(conf, "reconnect.backoff.max.ms", "1000");
    rd_kafka_conf_set_dr_msg_cb(conf, OnDelivery);
    rd_kafka_conf_set_log_cb(conf, DropLog);
    rd_kafka_conf_set_error_cb(conf, DropError);

    char err[512];
    rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
    if (rk_ == nullptr) {
        rd_kafka_conf_destroy(conf);
        throw KafkaConnectError(err);
    }

    // Brokers only (no topic list): proves a broker answers without creating anything.
    const struct rd_kafka_metadata* md = nullptr;
    const rd_kafka_resp_err_t merr =
        rd_kafka_metadata(rk_, 0, nullptr, &md, static_cast<int>(opt_.connect_timeout.count()));
    if (merr != RD_KAFKA_RESP_ERR_NO_ERROR) {
        rd_kafka_destroy(rk_);
        throw KafkaConnectError(fmt::format("{} (brokers {})", rd_kafka_err2str(merr), list));
    }
    rd_kafka_metadata_destroy(md);
    rkt_ = rd_kafka_topic_new(rk_, topic_.c_str(), nullptr);
    if (rkt_ == nullptr) {
        const std::string why = rd_kafka_err2str(rd_kafka_last_error());
        rd_kafka_destroy(rk_);
        throw KafkaConnectError(why);
    }
    poller_ = std::thread([this] { PollLoop(); });
}

std::optional<std::string> KafkaSink::Unready() noexcept {
    // A readiness probe answers within about a second, whatever the start-up check allows.
    const auto wait = std::min<int64_t>(opt_.connect_timeout.count(), 1000);
    const struct rd_kafka_metadata* md = nullptr;
    const rd_kafka_resp_err_t err = rd_kafka_metadata(rk_, 0, nullptr, &md, static_cast<int>(wait));
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
        try {
            return std::string("no broker answers: ") + rd_kafka_err2str(err);
        } catch (...) {
            return std::nullopt;
        }
    }
    rd_kafka_metadata_destroy(md);
    return std::nullopt;
}

KafkaSink::~KafkaSink() {
    stop_.store(true, std::memory_order_relaxed);
    poller_.join();
    rd_kafka_flush(rk_, 2000);
    rd_kafka_purge(rk_, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
    rd_kafka_flush(rk_, 500);  // serves the purged messages' reports, which free their holders
    rd_kafka_topic_destroy(rkt_);
    rd_kafka_destroy(rk_);
}

void KafkaSink::Flush() noexcept {
    rd_kafka_flush(
        rk_,
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(opt_.send_timeout).count()));
}

void KafkaSink::PollLoop() {
    while (!stop_.load(std::memory_order_relaxed)) rd_kafka_poll(rk_, 100);
}

void KafkaSink::Write(std::string_view bytes) {
    auto delivery = std::make_shared<Delivery>();
    auto* holder = new std::shared_ptr<Delivery>(delivery);
    const rd_kafka_resp_err_t err = rd_kafka_producev(
        rk_, RD_KAFKA_V_RKT(rkt_), RD_KAFKA_V_PARTITION(partition_),
        RD_KAFKA_V_VALUE(const_cast<char*>(bytes.data()), bytes.size()),
        RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_OPAQUE(holder), RD_KAFKA_V_END);
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
        delete holder;
        throw std::runtime_error(fmt::format("kafka send: {}", rd_kafka_err2str(err)));
    }
    // The delivery report always comes within message.timeout.ms; the extra margin only
    // guards against a report that never arrives.
    std::unique_lock lock(delivery->mu);
    if (!delivery->cv.wait_for(lock, opt_.send_timeout + std::chrono::seconds(5),
                               [&] { return delivery->done; })) {
        throw std::runtime_error("kafka send: no delivery report");
    }
    if (delivery->err != RD_KAFKA_RESP_ERR_NO_ERROR) {
        throw std::runtime_error(fmt::format("kafka send: {}", rd_kafka_err2str(delivery->err)));
    }
}

}  // namespace qorm::log
