/*
 * Answers a replay request out of the player's stored cells: Transact admits the caller and passes
 * the cells to FreeInfo, which reads them as const and turns the images in the carried state back
 * into a reply.
 */
#include "ops/free_info.hpp"

#include "gamedata/result_json.hpp"
#include "log/log.hpp"
#include "ops/caller.hpp"

namespace qorm::ops {

namespace {

slot::GetFreeInfoRet FreeInfo(const player::SlotCells& c) {
    slot::GetFreeInfoRet ret;
    // Gives the same empty message as a refusal, so the reply alone does not tell the two apart.
    if (c.Status.Get() <= 0) return ret;

    gamedata::CustomData cData;
    if (!c.Data.Get().empty()) {
        // A failed decode is only logged; bet, balance, order id and status are still sent.
        if (auto err = gamedata::UnmarshalJSON(c.Data.Get(), cData)) {
            QLOG_ERROR("unmarshal customData error");
        }
    }
    if (auto images = gamedata::MarshalImages(cData.SpinImage)) {
        ret.set_spinlist(std::move(*images));
    } else {
        QLOG_ERROR("spinImages MarshalJSON err");
    }
    ret.set_bet(c.Bet.Get());
    ret.set_balance(c.Balance.Get());
    ret.set_orderid(std::string(c.OrderID.Get()));
    ret.set_status(static_cast<int32_t>(c.Status.Get()));
    return ret;
}

}  // namespace

boost::asio::awaitable<slot::GetFreeInfoRet> GetFreeInfo(player::Store& store, Caller caller,
                                                         const slot::GetFreeInfoReq& /*in*/) {
    co_return co_await Transact<slot::GetFreeInfoRet>(
        store, caller, kGetFreeInfoAdmission, "GetFreeInfo", [](Refusal) { return slot::GetFreeInfoRet{}; },
        [](const player::SlotCells& c) { return FreeInfo(c); });
}

}  // namespace qorm::ops
