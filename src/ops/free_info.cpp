#include "ops/free_info.hpp"

#include "gamedata/result_json.hpp"
#include "log/log.hpp"
#include "ops/caller.hpp"

namespace qorm::ops {

slot::GetFreeInfoRet GetFreeInfo(player::Registry& registry, const Caller& caller,
                                 const slot::GetFreeInfoReq& /*in*/) {
    slot::GetFreeInfoRet ret;
    Admitted admitted = Admit(registry, caller, kGetFreeInfoAdmission);
    if (!admitted) return ret;
    const player::SlotCells& c = admitted.cells();
    if (c.Status.Get() <= 0) return ret;

    gamedata::CustomData cData;
    if (!c.Data.Get().empty()) {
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
    ret.set_orderid(c.OrderID.Get());
    ret.set_status(static_cast<int32_t>(c.Status.Get()));
    return ret;
}

}  // namespace qorm::ops
