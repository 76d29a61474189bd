#pragma once
// The wallet's messages: flat JSON objects whose values are texts (amounts included: never JSON
// numbers) or truth values, written with their keys in the order given. Pure.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qorm::wallet {

class Message {
  public:
    Message& Text(std::string_view key, std::string value);
    Message& Flag(std::string_view key, bool value);
    // Adds the fields of `other` after this one's.
    Message& Append(const Message& other);
    // The value of `key` when it is a text (a truth value); null (nothing) otherwise.
    const std::string* GetText(std::string_view key) const;
    std::optional<bool> GetFlag(std::string_view key) const;

    std::string Json() const;
    // Nothing unless `json` is one JSON object without repeated keys; values that are neither
    // texts nor truth values (numbers, null, arrays, objects) are kept as absent.
    static std::optional<Message> Parse(std::string_view json);

  private:
    struct Field {
        std::string key;
        std::variant<std::monostate, std::string, bool> value;
    };
    const Field* Find(std::string_view key) const;
    std::vector<Field> fields_;
};

// `text` as a JSON string literal, quotes included.
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace qorm::wallet
