/*
 * Builds, reads and parses flat JSON messages. Text, Flag and Append add to one ordered list of
 * fields, which Json writes out in the same order; Parse fills the same kind of list from received
 * text. The typed getters go through Find, a linear scan.
 */
#include "wallet/message.hpp"

#include <rapidjson/document.h>

#include <cstdio>

namespace qorm::wallet {

// Does not look for an existing field with this key: a repeat is written twice by Json, while Find
// sees only the first.
Message& Message::Text(std::string_view key, std::string value) {
    fields_.push_back({std::string(key), std::move(value)});
    return *this;
}

Message& Message::Flag(std::string_view key, bool value) {
    fields_.push_back({std::string(key), value});
    return *this;
}

Message& Message::Append(const Message& other) {
    fields_.insert(fields_.end(), other.fields_.begin(), other.fields_.end());
    return *this;
}

const Message::Field* Message::Find(std::string_view key) const {
    for (const Field& f : fields_) {
        if (f.key == key) return &f;
    }
    return nullptr;
}

// The pointer leads into fields_, so it holds only until the message is changed or destroyed.
const std::string* Message::GetText(std::string_view key) const {
    const Field* f = Find(key);
    return f != nullptr ? std::get_if<std::string>(&f->value) : nullptr;
}

std::optional<bool> Message::GetFlag(std::string_view key) const {
    const Field* f = Find(key);
    if (f == nullptr) return std::nullopt;
    if (const bool* b = std::get_if<bool>(&f->value)) return *b;
    return std::nullopt;
}

void AppendJsonString(std::string& out, std::string_view text) {
    out.push_back('"');
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
                    out += buf;
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

std::string Message::Json() const {
    std::string out = "{";
    for (const Field& f : fields_) {
        // A lone opening brace means this is the first field, which takes no comma.
        if (out.size() > 1) out.push_back(',');
        AppendJsonString(out, f.key);
        out.push_back(':');
        if (const auto* s = std::get_if<std::string>(&f.value)) {
            AppendJsonString(out, *s);
        } else if (const auto* b = std::get_if<bool>(&f.value)) {
            out += *b ? "true" : "false";
        } else {
            out += "null";
        }
    }
    out.push_back('}');
    return out;
}

std::optional<Message> Message::Parse(std::string_view json) {
    rapidjson::Document doc;
    // (Anything but blanks after the object is an error of its own.)
    doc.Parse(json.data(), json.size());
    if (doc.HasParseError() || !doc.IsObject()) return std::nullopt;
    Message m;
    for (const auto& member : doc.GetObject()) {
        const std::string_view key(member.name.GetString(), member.name.GetStringLength());
        // A repeated key is refused, since Find would silently settle on the first value.
        if (m.Find(key) != nullptr) return std::nullopt;
        // A value of another type stays monostate: the getters treat its key as absent, yet it
        // still counts as a repeat above.
        Field f{std::string(key), std::monostate{}};
        if (member.value.IsString()) {
            f.value = std::string(member.value.GetString(), member.value.GetStringLength());
        } else if (member.value.IsBool()) {
            f.value = member.value.GetBool();
        }
        m.fields_.push_back(std::move(f));
    }
    return m;
}

}  // namespace qorm::wallet
