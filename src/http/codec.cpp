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

bool ReadVarint(const char*& p, const char* end, uint64_t& value) {
    value = 0;
    for (int shift = 0; shift < 64 && p < end; shift += 7) {
        const auto byte = static_cast<unsigned char>(*p++);
        value |= static_cast<uint64_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) return true;
    }
    return false;
}

constexpr int kMaxDepth = 100;  // the protobuf runtime's own nesting limit

// Reads one field at `p`: its tag, then its value (for a length-delimited field, `payload`).
// False at data it cannot follow (malformed, or group-encoded).
bool ReadField(const char*& p, const char* end, uint64_t& tag, std::string_view& payload) {
    if (!ReadVarint(p, end, tag)) return false;
    payload = {};
    switch (tag & 7) {
        case 0: {
            uint64_t ignored;
            return ReadVarint(p, end, ignored);
        }
        case 1:
            if (end - p < 8) return false;
            p += 8;
            return true;
        case 5:
            if (end - p < 4) return false;
            p += 4;
            return true;
        case 2: {
            uint64_t len;
            if (!ReadVarint(p, end, len) || len > static_cast<uint64_t>(end - p)) return false;
            payload = std::string_view(p, static_cast<std::size_t>(len));
            p += len;
            return true;
        }
        default:
            return false;
    }
}

// Walks encoded message bytes with the schema: every string field of `type` (and of the messages
// inside it) is checked for UTF-8. Returns true with `where` set at the first invalid one.
// Structure it cannot follow (malformed or group-encoded data) ends the walk without a finding:
// judging structure is the parser's job.
bool FindInvalidInWire(std::string_view wire, const pb::Descriptor* type, int depth, std::string& where) {
    const char* p = wire.data();
    const char* const end = p + wire.size();
    while (p < end) {
        uint64_t tag;
        std::string_view payload;
        if (!ReadField(p, end, tag, payload)) return false;
        if ((tag & 7) != 2) continue;
        const uint64_t number = tag >> 3;
        if (number > static_cast<uint64_t>(pb::FieldDescriptor::kMaxNumber)) continue;
        const pb::FieldDescriptor* field = type->FindFieldByNumber(static_cast<int>(number));
        if (field == nullptr) continue;  // unknown field: skipped, as the parser does
        if (field->type() == pb::FieldDescriptor::TYPE_STRING) {
            if (!IsValidUtf8(payload)) {
                where = field->full_name();
                return true;
            }
        } else if (field->type() == pb::FieldDescriptor::TYPE_MESSAGE && depth < kMaxDepth) {
            if (FindInvalidInWire(payload, field->message_type(), depth + 1, where)) return true;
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

std::optional<std::string> FindInvalidUtf8(std::string_view wire, const pb::Descriptor& type) {
    std::string where;
    if (FindInvalidInWire(wire, &type, 0, where)) return where;
    return std::nullopt;
}

std::optional<std::string> FindInvalidUtf8(const pb::Message& msg) {
    return FindInvalidUtf8(msg.SerializeAsString(), *msg.GetDescriptor());
}

std::optional<std::string> Decode(std::string_view body, pb::Message& msg) {
    InstallLogFilterOnce();
    msg.Clear();
    if (body.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::string("proto: message too large");
    }
    // Checked first so that the fault is named the same whether or not this protobuf build
    // checks UTF-8 itself.
    if (auto field = FindInvalidUtf8(body, *msg.GetDescriptor())) {
        return "proto: field " + *field + " contains invalid UTF-8";
    }
    if (!msg.ParseFromArray(body.data(), static_cast<int>(body.size()))) {
        msg.Clear();
        return std::string("proto: cannot parse invalid wire-format data");
    }
    return std::nullopt;
}

bool Encode(const pb::Message& msg, std::string& out) {
    InstallLogFilterOnce();
    out.clear();
    // Some protobuf builds write invalid UTF-8 with only a log line; the written bytes are
    // checked here instead.
    if (!msg.SerializeToString(&out) || FindInvalidUtf8(out, *msg.GetDescriptor())) {
        out.clear();
        return false;
    }
    return true;
}

namespace {
void AppendVarint(std::string& out, uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

// The offset of the first top-level field numbered above `number` in well-formed wire bytes (the
// end when there is none).
std::size_t FieldsAfter(std::string_view wire, int number) {
    const char* p = wire.data();
    const char* const end = p + wire.size();
    while (p < end) {
        const char* const start = p;
        uint64_t tag;
        std::string_view payload;
        if (!ReadField(p, end, tag, payload)) break;
        if ((tag >> 3) > static_cast<uint64_t>(number)) return static_cast<std::size_t>(start - wire.data());
    }
    return wire.size();
}
}  // namespace

std::string EncodeStringField(int number, std::string_view value) {
    std::string out;
    out.reserve(value.size() + 16);
    AppendVarint(out, static_cast<uint64_t>(number) << 3 | 2);
    AppendVarint(out, value.size());
    out.append(value);
    return out;
}

bool EncodeWith(const pb::Message& msg, int number, std::string_view field, std::string& out) {
    out.reserve(msg.ByteSizeLong() + field.size());
    if (!Encode(msg, out)) return false;
    // Generated code writes known fields in number order, so the field goes before the first
    // one numbered after it.
    out.insert(FieldsAfter(out, number), field);
    return true;
}

}  // namespace qorm::http
