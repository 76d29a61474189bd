#include "redis/commit_protocol.hpp"

#include <charconv>
#include <random>
#include <utility>

#include "log/log.hpp"

namespace qorm::redis {
namespace {

constexpr auto kNoWaitSpell = std::chrono::seconds(1);

}  // namespace

int64_t FreshVersion() {
    thread_local uint64_t state = [] {
        std::random_device device;
        return (uint64_t{device()} << 32) ^ device();
    }();
    // splitmix64
    uint64_t z = (state += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return static_cast<int64_t>((z ^ (z >> 31)) >> 1);
}

std::string ToText(int64_t v) {
    char buf[24];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

Changes Diff(const SlotImage& image, std::vector<std::string>& args) {
    Changes changes;
    size_t index = 0;
    std::string text;
    image.cells.ForEachCell([&](const player::CellKey& key, const auto& cell) {
        text.clear();
        player::AppendCellText(cell, text);
        const auto& was = image.stored[index++];
        if (was && *was == text) return;
        changes.cells.push_back(index - 1);
        args.emplace_back(key.k);
        args.push_back(text);
        changes.texts.push_back(text);
    });
    return changes;
}

void Apply(SlotImage& image, Changes changes, int64_t version) {
    if (changes.empty()) return;
    for (size_t i = 0; i < changes.cells.size(); ++i)
        image.stored[changes.cells[i]] = std::move(changes.texts[i]);
    image.version = version;
    image.versionText = ToText(version);
}

std::optional<CommitAnswer> CommitAnswerOf(const redisReply& reply) {
    if (reply.type != REDIS_REPLY_INTEGER) return std::nullopt;
    switch (reply.integer) {
        case 1:
            return CommitAnswer::kApplied;
        case 0:
            return CommitAnswer::kRefused;
        case 2:
            return CommitAnswer::kChanged;
        case -1:
            return CommitAnswer::kLate;
        default:
            return std::nullopt;
    }
}

int64_t TurnMilliseconds(std::chrono::milliseconds timeout) {
    return std::max<int64_t>(1, timeout.count() / 20);
}

bool TurnOf(std::string_view turn, std::string_view owner) {
    return turn.size() > owner.size() && turn.starts_with(owner) && turn[owner.size()] == ':';
}

std::optional<Command> ReplicaWaits::Next() {
    if (minReplicas_ <= 0) return std::nullopt;
    {
        std::lock_guard lock(mu_);
        if (clock_.Tick() < noWaitUntil_) {
            ++unwaited_;
            ++short_;
            return std::nullopt;
        }
    }
    Command wait(3);
    wait[0] = "WAIT";
    wait[1] = ToText(minReplicas_);
    wait[2] = ToText(WaitMilliseconds());
    return wait;
}

void ReplicaWaits::Check(const std::string& key, const redisReply& acks) {
    // Applied on the primary whatever the replicas say: neither undone nor played again.
    if (acks.type == REDIS_REPLY_INTEGER && acks.integer >= minReplicas_) return;
    int64_t unwaited = 0;
    {
        std::lock_guard lock(mu_);
        ++short_;
        noWaitUntil_ = clock_.Tick() + kNoWaitSpell;
        unwaited = std::exchange(unwaited_, 0);
    }
    QLOG_WARNF("write of {} reached {} of {} replicas within {} ms; {} writes before it did not wait", log::Clip(key),
               acks.type == REDIS_REPLY_INTEGER ? acks.integer : 0, minReplicas_, WaitMilliseconds(),
               unwaited);
}

int64_t ReplicaWaits::Short() const {
    std::lock_guard lock(mu_);
    return short_;
}

int64_t ReplicaWaits::WaitMilliseconds() const { return std::max<int64_t>(1, timeout_.count() / 4); }

}  // namespace qorm::redis
