/*
 * Sends settled rounds to a Kafka topic and tells the store which ones the broker has
 * acknowledged. A round arrives through Settled or from a sweep of the store's outbox, and
 * inFlight_ keeps it from being queued twice while an answer is due. The poller thread serves
 * delivery reports, which pass acknowledged ids to the sweeper thread; that thread does all the
 * store calls. Start must run before reports are served, and mu_ guards what the threads share.
 */
#include "rounds/publisher.hpp"

#include <librdkafka/rdkafka.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <stdexcept>

#include "log/log.hpp"

namespace qorm::rounds {
namespace net = boost::asio;

namespace {

// On failure this destroys `conf` before it throws, so the caller must not touch it again.
void Set(rd_kafka_conf_t* conf, const char* name, const std::string& value) {
    char err[512];
    if (rd_kafka_conf_set(conf, name, value.c_str(), err, sizeof err) != RD_KAFKA_CONF_OK) {
        rd_kafka_conf_destroy(conf);
        throw std::runtime_error("round stream setting " + std::string(name) + "=" + value + ": " + err);
    }
}

// Connection trouble shows as undelivered rounds and a growing outbox; librdkafka's own chatter
// would repeat it on standard error once per reconnect.
void DropLog(const rd_kafka_t*, int, const char*, const char*) {}

}  // namespace

Publisher::Publisher(Options options, player::Store& store) : options_(std::move(options)), store_(store) {
    std::string list;
    for (const std::string& b : options_.brokers) {
        // Empty entries are skipped: {"a", "", "b"} gives "a,b".
        if (b.empty()) continue;
        if (!list.empty()) list.push_back(',');
        list += b;
    }
    if (list.empty()) throw std::runtime_error("round stream: no broker address configured");
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    Set(conf, "bootstrap.servers", list);
    // This covers librdkafka's own retries. A round sent again by a later sweep is a new message
    // to the broker.
    Set(conf, "enable.idempotence", "true");
    Set(conf, "linger.ms", "5");
    // Undelivered after this long: the round waits in the outbox for the next sweep.
    Set(conf, "message.timeout.ms", "30000");
    Set(conf, "reconnect.backoff.ms", "100");
    Set(conf, "reconnect.backoff.max.ms", "1000");
    rd_kafka_conf_set_dr_msg_cb(conf, OnDelivery);
    rd_kafka_conf_set_log_cb(conf, DropLog);
    rd_kafka_conf_set_opaque(conf, this);
    char err[512];
    rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
    if (rk_ == nullptr) {
        // rd_kafka_new takes over `conf` only when it succeeds; after a failure it is still ours
        // to destroy.
        rd_kafka_conf_destroy(conf);
        throw std::runtime_error(std::string("round stream: ") + err);
    }
}

void Publisher::Start() {
    poller_ = std::thread([this] {
        for (;;) {
            {
                std::lock_guard lock(mu_);
                if (stopping_) break;
            }
            // Polled without mu_, because OnDelivery runs inside this call and takes that lock.
            // The 100 ms limit bounds how long a stop goes unnoticed.
            rd_kafka_poll(rk_, 100);
        }
    });
    sweeper_ = std::thread([this] { Sweep(); });
}

Publisher::~Publisher() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    wake_.notify_all();
    // The sweeper goes first because it still sends. The flush then serves remaining reports for
    // up to two seconds, but with the sweeper gone their ids no longer reach the store.
    if (sweeper_.joinable()) sweeper_.join();
    if (poller_.joinable()) poller_.join();
    rd_kafka_flush(rk_, 2000);
    rd_kafka_destroy(rk_);
}

void Publisher::Settled(const std::vector<player::SettledRound>& rounds) noexcept {
    for (const player::SettledRound& round : rounds) Send(round);
}

void Publisher::Send(const player::SettledRound& round) {
    // For "4:abc142/17" the slot key is "4:abc142". The length 4 marks "abc1" as the game type and
    // leaves "42" as the uid, even though the type ends in a digit. Without a colon, or with a
    // length past the end, the uid stays empty and the round is still sent.
    const size_t slash = round.id.rfind('/');
    if (slash == std::string::npos) return;
    // The key: the uid, as the record names it.
    std::string uid;
    {
        // "<length>:<game type><uid>": the uid follows the game type.
        const std::string_view slotKey = std::string_view(round.id).substr(0, slash);
        const size_t colon = slotKey.find(':');
        size_t typeLength = 0;
        for (size_t i = 0; i < colon && colon != std::string_view::npos; ++i)
            typeLength = typeLength * 10 + static_cast<size_t>(slotKey[i] - '0');
        if (colon != std::string_view::npos && colon + 1 + typeLength <= slotKey.size())
            uid = std::string(slotKey.substr(colon + 1 + typeLength));
    }
    // This copy travels with the message, and OnDelivery frees it.
    auto* id = new std::string(round.id);
    {
        std::lock_guard lock(mu_);
        // Entered before the message is queued, because the poller may handle the report before
        // rd_kafka_producev returns.
        if (!inFlight_.insert(round.id).second) {
            delete id;
            return;
        }
    }
    // RD_KAFKA_MSG_F_COPY makes librdkafka copy the record, so `round` need not outlive this call.
    const rd_kafka_resp_err_t err = rd_kafka_producev(
        rk_, RD_KAFKA_V_TOPIC(options_.topic.c_str()), RD_KAFKA_V_KEY(uid.data(), uid.size()),
        RD_KAFKA_V_VALUE(const_cast<char*>(round.record.data()), round.record.size()),
        RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_OPAQUE(id), RD_KAFKA_V_END);
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
        // The local queue is full (the broker has been away long): the outbox keeps the round.
        std::lock_guard lock(mu_);
        // No report follows a message that was not queued, so the entry and the id are released
        // here.
        inFlight_.erase(*id);
        delete id;
    }
}

void Publisher::OnDelivery(rd_kafka_t* /*rk*/, const rd_kafka_message_t* message, void* opaque) {
    auto* self = static_cast<Publisher*>(opaque);
    std::unique_ptr<std::string> id(static_cast<std::string*>(message->_private));
    if (!id) return;
    std::lock_guard lock(self->mu_);
    // Removed on failure too, so that a later sweep can send the round again.
    self->inFlight_.erase(*id);
    if (message->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
        self->delivered_.fetch_add(1, std::memory_order_relaxed);
        self->acknowledged_.push_back(std::move(*id));
        self->wake_.notify_all();
    }
}

void Publisher::Sweep() {
    net::io_context ctx(1);
    // The first sweep is due at once.
    auto nextSweep = std::chrono::steady_clock::now();
    for (;;) {
        std::vector<std::string> acknowledged;
        bool sweep = false;
        {
            std::unique_lock lock(mu_);
            wake_.wait_until(lock, nextSweep, [&] { return stopping_ || !acknowledged_.empty(); });
            if (stopping_) return;
            // Taking the whole batch out lets the store calls run without holding mu_.
            acknowledged.swap(acknowledged_);
            // False when an acknowledgement or early wake-up ended the wait before the sweep was
            // due.
            sweep = std::chrono::steady_clock::now() >= nextSweep;
        }
        // Runs `task` to its end on this thread (the store's connections made here keep reads
        // pending on the context, so it is run until the task is done, not until it is idle).
        const auto run = [&](net::awaitable<void> task) {
            bool done = false;
            net::co_spawn(ctx, std::move(task), [&done](std::exception_ptr e) {
                done = true;
                if (!e) return;
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& x) {
                    // An error ends this task only; the loop goes on.
                    QLOG_WARNF("round stream: {}", x.what());
                }
            });
            // A context that ran out of work is stopped, and run_one would return at once without
            // running the new task.
            ctx.restart();
            while (!done) ctx.run_one();
        };
        // Comes before the sweep: these ids have already left inFlight_, so rounds still listed as
        // unpublished would be sent again.
        if (!acknowledged.empty()) run(store_.Published(std::move(acknowledged)));
        if (!sweep) continue;
        nextSweep = std::chrono::steady_clock::now() + options_.sweepEvery;
        // `self` is a parameter and so is kept in the coroutine's own frame, whereas a capture
        // would live in the lambda object.
        run([](Publisher* self) -> net::awaitable<void> {
            const player::Store::OutboxPage page = co_await self->store_.Unpublished(self->options_.grace,
                                                                                   self->options_.most);
            self->waiting_.store(page.depth, std::memory_order_relaxed);
            for (const player::SettledRound& round : page.due) self->Send(round);
        }(this));
    }
}

}  // namespace qorm::rounds
