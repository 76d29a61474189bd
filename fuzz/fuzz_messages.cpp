// Request messages through the wire codec: whatever decodes, encodes, decodes again and encodes to
// the same bytes (the first byte picks the message type; bytes, not fields, are compared, as a NaN
// is not equal to itself).
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "auth2.pb.h"
#include "http/codec.hpp"
#include "slot.pb.h"

namespace {

std::unique_ptr<google::protobuf::Message> MessageOf(uint8_t pick) {
    switch (pick % 6) {
        case 0:
            return std::make_unique<auth2::AuthReq>();
        case 1:
            return std::make_unique<slot::GetInfoReq>();
        case 2:
            return std::make_unique<slot::SpinReq>();
        case 3:
            return std::make_unique<slot::BuyFreeReq>();
        case 4:
            return std::make_unique<slot::HeartReq>();
        default:
            return std::make_unique<slot::GetFreeInfoReq>();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    auto msg = MessageOf(data[0]);
    if (qorm::http::Decode(body, *msg)) return 0;  // refused: nothing more to check
    std::string wire;
    if (!qorm::http::Encode(*msg, wire)) std::abort();  // a decoded message always encodes
    auto again = MessageOf(data[0]);
    if (qorm::http::Decode(wire, *again)) std::abort();
    std::string wire2;
    if (!qorm::http::Encode(*again, wire2) || wire2 != wire) std::abort();
    return 0;
}
