#include "ops/free_info.hpp"

#include "gamedata/result_json.hpp"
#include "ops/identity.hpp"
#include "shell/globals.hpp"
#include "shell/log.hpp"

namespace qorm::ops {

slot::GetFreeInfoRet GetFreeInfo(player::Registry& registry, const shell::Headers& header,
                                 const slot::GetFreeInfoReq& /*in*/) {
    slot::GetFreeInfoRet ret;
    std::string uid = shell::GetUid(header);
    if (uid.empty()) {
        QLOG_ERRORF("GetInfo uid error \n");
        return ret;
    }
    std::string gt = shell::GetGameType(header);
    if (gt != shell::kGameType) {
        QLOG_ERRORF("gameType error \n");
        return ret;
    }
    auto locked = AuthorizedSlot(registry, gt, uid, shell::GetToken(header));
    if (!locked) return ret;
    const player::SlotCells& c = *locked->cells;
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
