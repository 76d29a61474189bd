#include "ops/heart.hpp"

#include "ops/caller.hpp"

namespace qorm::ops {

slot::HeartRet Heart(player::Registry& registry, const Caller& caller, const slot::HeartReq& /*in*/) {
    slot::HeartRet ret;
    ret.set_code(0);
    ret.mutable_info();  // always present, always empty
    Admitted admitted = Admit(registry, caller, kHeartAdmission);
    if (!admitted) return ret;
    ret.set_code(admitted.cells().Heart());
    return ret;
}

}  // namespace qorm::ops
