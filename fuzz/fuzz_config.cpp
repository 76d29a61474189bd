// The server configuration reader: any text is a configuration or a ConfigReadError /
// ConfigDecodeError, nothing else.
#include <cstdint>
#include <string>

#include "app/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view yaml(reinterpret_cast<const char*>(data), size);
    try {
        (void)qorm::app::ParseConfig(yaml);
    } catch (const qorm::app::ConfigReadError&) {
    } catch (const qorm::app::ConfigDecodeError&) {
    }
    return 0;
}
