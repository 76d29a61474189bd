// The carried game state's reader: any text is read or refused without harm, and a state read
// whole writes a text that reads back to the same state (written again, the same text).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "gamedata/result_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    qorm::gamedata::CustomData first;
    if (qorm::gamedata::UnmarshalJSON(text, first)) return 0;  // a fault: the partial read is the caller's
    const auto written = qorm::gamedata::MarshalJSON(first);
    if (!written) return 0;  // a value the writer refuses (a non-finite number) is no round trip
    qorm::gamedata::CustomData second;
    if (qorm::gamedata::UnmarshalJSON(*written, second)) std::abort();
    const auto again = qorm::gamedata::MarshalJSON(second);
    if (!again || *again != *written) std::abort();
    return 0;
}
