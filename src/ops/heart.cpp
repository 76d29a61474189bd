#include "ops/heart.hpp"

#include "ops/caller.hpp"

namespace qorm::ops {

boost::asio::awaitable<slot::HeartRet> Heart(player::Store& store, Caller caller,
                                             const slot::HeartReq& /*in*/) {
    slot::HeartRet ret;
    ret.set_code(0);     // the slot's heartbeat code is always 0, admitted or not
    ret.mutable_info();  // always present, always empty
    co_await Touch(store, caller, kHeartAdmission, "Heart", /*renewal=*/true);
    co_return ret;
}

}  // namespace qorm::ops
