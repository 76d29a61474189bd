#include "http/codec.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/logging.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

namespace qorm::http {
namespace {

namespace pb = google::protobuf;

// The protobuf runtime reports invalid UTF-8 on stderr by itself while parsing. We report the
// refusal through our own log, so those reports are dropped; everything else still reaches the
// handler that was installed before.
pb::LogHandler* g_previous_handler = nullptr;

void FilterProtobufLog(pb::LogLevel level, const char* file, int line, const std::string& message) {
    if (message.find("invalid UTF-8") != std::string::npos) return;
    if (g_previous_handler != nullptr) g_previous_handler(level, file, line, message);
}

void InstallLogFilterOnce() {
    static const bool installed = [] {
        g_previous_handler = pb::SetLogHandler(&FilterProtobufLog);
        return true;
    }();
    (void)installed;
}

bool FindInvalid(const pb::Message& msg, std::string& where) {
    const pb::Reflection* refl = msg.GetReflection();
    std::vector<const pb::FieldDescriptor*> fields;
    refl->ListFields(msg, &fields);
    std::string scratch;
    for (const pb::FieldDescriptor* f : fields) {
        if (f->type() == pb::FieldDescriptor::TYPE_STRING) {
            if (f->is_repeated()) {
                const int n = refl->FieldSize(msg, f);
                for (int i = 0; i < n; ++i) {
                    if (!IsValidUtf8(refl->GetRepeatedStringReference(msg, f, i, &scratch))) {
                        where = f->full_name();
                        return true;
                    }
                }
            } else if (!IsValidUtf8(refl->GetStringReference(msg, f, &scratch))) {
                where = f->full_name();
                return true;
            }
        } else if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
            if (f->is_repeated()) {
                const int n = refl->FieldSize(msg, f);
                for (int i = 0; i < n; ++i) {
                    if (FindInvalid(refl->GetRepeatedMessage(msg, f, i), where)) return true;
                }
            } else if (FindInvalid(refl->GetMessage(msg, f), where)) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

bool IsValidUtf8(std::string_view text) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        // Runs of ASCII are the common case: skip them eight bytes at a time.
        while (end - p >= 8) {
            uint64_t word;
            std::memcpy(&word, p, sizeof word);
            if ((word & 0x8080808080808080ULL) != 0) break;
            p += 8;
        }
        if (p == end) break;
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int len;
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;  // overlong
            if (c == 0xED) hi = 0x9F;  // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;  // overlong
            if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
        } else {
            return false;
        }
        if (end - p < len) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (int i = 2; i < len; ++i) {
            if (p[i] < 0x80 || p[i] > 0xBF) return false;
        }
        p += len;
    }
    return true;
}

std::optional<std::string> FindInvalidUtf8(const pb::Message& msg) {
    std::string where;
    if (FindInvalid(msg, where)) return where;
    return std::nullopt;
}

std::optional<std::string> Decode(std::string_view body, pb::Message& msg) {
    InstallLogFilterOnce();
    msg.Clear();
    if (body.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::string("proto: message too large");
    }
    if (!msg.ParseFromArray(body.data(), static_cast<int>(body.size()))) {
        msg.Clear();
        return std::string("proto: cannot parse invalid wire-format data");
    }
    if (auto field = FindInvalidUtf8(msg)) {
        msg.Clear();
        return "proto: field " + *field + " contains invalid UTF-8";
    }
    return std::nullopt;
}

bool Encode(const pb::Message& msg, std::string& out) {
    InstallLogFilterOnce();
    out.clear();
    if (FindInvalidUtf8(msg)) return false;
    if (!msg.SerializeToString(&out)) {
        out.clear();
        return false;
    }
    return true;
}

}  // namespace qorm::http
