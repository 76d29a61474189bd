#include "ops/round_record.hpp"

#include "history.pb.h"
#include "player/registry.hpp"

namespace qorm::ops {

player::SettledRound RoundRecord(const player::SlotCells& c, const Caller& caller, int64_t timeMs,
                                 const RoundFacts& f) {
    history::Round round;
    round.set_time(timeMs);
    slot::SpinLogData& r = *round.mutable_record();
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
    r.set_spinlist(std::string(f.spinList));
    r.set_custom(std::string(c.Data.Get()));
    r.set_inbet(f.inBet);
    r.set_free(static_cast<int32_t>(f.free));
    r.set_mode(f.mode);
    return {player::SlotKey(caller.gameType, caller.uid) + "/" + std::string(f.orderId), round.SerializeAsString()};
}

}  // namespace qorm::ops
