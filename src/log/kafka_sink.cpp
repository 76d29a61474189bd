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
    bool awaited = true;  // false once the sender no longer waits: the report tells the failure
    rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;
};

}  // namespace

void KafkaSink::OnDelivery(rd_kafka_t*, const rd_kafka_message_t* msg, void* opaque) {
    auto* holder = static_cast<std::shared_ptr<Delivery>*>(msg->_private);
    if (holder == nullptr) return;
    auto& sink = *static_cast<KafkaSink*>(opaque);
    if (msg->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
        sink.unreachable_.store(false, std::memory_order_relaxed);
    } else {
        sink.unreachable_.store(true, std::memory_order_relaxed);
    }
    bool awaited;
    {
        std::lock_guard lock((*holder)->mu);
        (*holder)->err = msg->err;
        (*holder)->done = true;
        awaited = (*holder)->awaited;
    }
    (*holder)->cv.notify_all();
    if (!awaited && msg->err != RD_KAFKA_RESP_ERR_NO_ERROR) sink.LateFailure(msg->err);
    delete holder;
}

void KafkaSink::OnError(rd_kafka_t*, int err, const char*, void* opaque) {
    // Every broker connection is down: senders stop waiting for acknowledgements until one comes.
    if (err == RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN)
        static_cast<KafkaSink*>(opaque)->unreachable_.store(true, std::memory_order_relaxed);
}

void KafkaSink::LateFailure(int err) {
    std::lock_guard lock(hookMu_);
    if (!lateFailure_) return;
    try {
        lateFailure_(fmt::format("kafka send: {}", rd_kafka_err2str(static_cast<rd_kafka_resp_err_t>(err))));
    } catch (...) {  // the report is lost, not the process
    }
}

void KafkaSink::OnLateFailure(std::function<void(std::string_view)> report) {
    std::lock_guard lock(hookMu_);
    lateFailure_ = std::move(report);
}

namespace {

// Failures reach the caller of Write as errors of their own; librdkafka's connection chatter
// would only repeat them on standard error once per reconnect.
void DropLog(const rd_kafka_t*, int, const char*, const char*) {}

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
    rd_kafka_conf_set_error_cb(conf, OnError);
    rd_kafka_conf_set_opaque(conf, this);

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
    // While the brokers are known to be unreachable, a sender does not wait: waiting would hold
    // the serving thread, and every player on it, for the whole send time-out. The message is
    // still sent when a broker comes back in time; if it fails, its report says so.
    // The delivery report always comes within message.timeout.ms; the extra margin only guards
    // against a report that never arrives. (The real monotonic clock, not the logger's: the wait is
    // on librdkafka's delivery, which runs on real time.)
    std::unique_lock lock(delivery->mu);
    const auto give_up = std::chrono::steady_clock::now() + opt_.send_timeout + std::chrono::seconds(5);
    while (!delivery->done) {
        if (unreachable_.load(std::memory_order_relaxed)) {
            delivery->awaited = false;
            return;
        }
        if (std::chrono::steady_clock::now() >= give_up) {
            delivery->awaited = false;
            throw std::runtime_error("kafka send: no delivery report");
        }
        delivery->cv.wait_for(lock, std::chrono::milliseconds(20));
    }
    if (delivery->err != RD_KAFKA_RESP_ERR_NO_ERROR) {
        throw std::runtime_error(fmt::format("kafka send: {}", rd_kafka_err2str(delivery->err)));
    }
}

}  // namespace qorm::log
