#include "ops/heart.hpp"

#include "ops/identity.hpp"
#include "shell/log.hpp"

namespace qorm::ops {

slot::HeartRet Heart(player::Registry& registry, const shell::Headers& header, const slot::HeartReq& /*in*/) {
    slot::HeartRet ret;
    ret.set_code(0);
    ret.mutable_info();  // always present, always empty
    std::string uid = shell::GetUid(header);
    if (uid.empty()) {
        QLOG_ERRORF("Spin uid error \n");
        return ret;
    }
    std::string gt = shell::GetGameType(header);
    auto locked = AuthorizedSlot(registry, gt, uid, shell::GetToken(header));
    if (!locked) return ret;
    ret.set_code(locked->cells->Heart());
    return ret;
}

}  // namespace qorm::ops
