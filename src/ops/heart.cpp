#include "ops/heart.hpp"

#include "ops/caller.hpp"

namespace qorm::ops {

boost::asio::awaitable<slot::HeartRet> Heart(player::Store& store, const Caller& caller,
                                             const slot::HeartReq& /*in*/) {
    auto answer = [](int64_t code) {
        slot::HeartRet ret;
        ret.set_code(code);
        ret.mutable_info();  // always present, always empty
        return ret;
    };
    co_return co_await Transact<slot::HeartRet>(
        store, caller, kHeartAdmission, "Heart", [&](Refusal) { return answer(0); },
        [&](player::SlotCells& c) { return answer(c.Heart()); });
}

}  // namespace qorm::ops
