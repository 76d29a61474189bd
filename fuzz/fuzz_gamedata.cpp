// The three game-data file readers: any text is read, partly read or refused with a message,
// never a crash (the first byte picks the reader).
#include <cstdint>
#include <sstream>
#include <string>

#include "gamedata/loader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view json(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::ostringstream out;
    switch (data[0] % 3) {
        case 0: {
            qorm::gamedata::GameConfig c;
            qorm::gamedata::DecodeGameConfig(json, c, out);
            break;
        }
        case 1: {
            qorm::gamedata::OddConfig c;
            qorm::gamedata::DecodeOddConfig(json, c, out);
            break;
        }
        default: {
            qorm::gamedata::ReelConfig c;
            qorm::gamedata::DecodeReelConfig(json, c, out);
            break;
        }
    }
    return 0;
}
