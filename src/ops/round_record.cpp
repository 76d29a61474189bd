#include "ops/round_record.hpp"

#include "history.pb.h"
#include "player/registry.hpp"

namespace qorm::ops {

namespace {

void AppendVarint(std::string& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

// Wire tags: history.Round's time (1, varint) and record (2, bytes); SpinLogData's spinList (12, bytes).
constexpr char kTimeTag = 0x08;
constexpr char kRecordTag = 0x12;
constexpr char kSpinListTag = 0x62;

}  // namespace

player::SettledRound RoundRecord(const player::SlotCells& c, const Caller& caller, int64_t timeMs,
                                 const RoundFacts& f) {
    slot::SpinLogData r;
    r.set_gametype(caller.gameType);
    r.set_uid(caller.uid);
    r.set_bet(f.bet);
    r.set_balance(c.GetBalance());
    r.set_mul(f.mul);
    r.set_spintype(static_cast<int64_t>(f.type));
    r.set_win(f.win);
    r.set_ops(std::string(c.Ops.Get()));
    r.set_opid(std::string(c.Opid.Get()));
    r.set_orderid(std::string(f.orderId));
    r.set_custom(std::string(c.Data.Get()));
    r.set_inbet(f.inBet);
    r.set_free(static_cast<int32_t>(f.free));
    r.set_mode(f.mode);
    // The images, the bulk of a record, go in after the rest as the wire allows (a message's
    // fields in any order), instead of being copied into the message first.
    std::string spinListHead;
    if (!f.spinList.empty()) {
        spinListHead.push_back(kSpinListTag);
        AppendVarint(spinListHead, f.spinList.size());
    }
    const size_t recordSize = r.ByteSizeLong() + spinListHead.size() + f.spinList.size();
    std::string round;
    round.reserve(recordSize + 24);
    round.push_back(kTimeTag);
    AppendVarint(round, static_cast<uint64_t>(timeMs));
    round.push_back(kRecordTag);
    AppendVarint(round, recordSize);
    r.AppendToString(&round);
    round.append(spinListHead);
    round.append(f.spinList);
    return {player::SlotKey(caller.gameType, caller.uid) + "/" + std::string(f.orderId), std::move(round)};
}

}  // namespace qorm::ops
