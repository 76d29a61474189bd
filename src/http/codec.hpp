#pragma once
// Protocol Buffers bodies: decoding requests and encoding replies.
//
// Every request and reply body is one proto3 message in the standard wire encoding, with no
// framing. String fields must hold valid UTF-8 in both directions; the check is done here
// rather than left to the protobuf runtime, whose behaviour on invalid text varies between
// builds (some only log, some refuse).
//
// Thread-safety: all functions are safe to call from any thread.
#include <google/protobuf/message.h>

#include <optional>
#include <string>
#include <string_view>

namespace qorm::http {

// True when `text` is well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF, no truncated sequences.
bool IsValidUtf8(std::string_view text) noexcept;

// The full name of the first string field (of the message or any message inside it, map entries
// and lists included) that does not hold valid UTF-8, e.g. "slot.GetInfoRet.uid"; nullopt when
// all do. The first form reads encoded bytes of a message of `type` (fields the schema does not
// declare are skipped, and the walk ends without a finding at data it cannot follow).
std::optional<std::string> FindInvalidUtf8(std::string_view wire, const google::protobuf::Descriptor& type);
std::optional<std::string> FindInvalidUtf8(const google::protobuf::Message& msg);

// Decodes `body` into `msg` (cleared first). Returns nullopt on success and the decoder's
// error text on failure (malformed wire data, a length that runs past the end, a string field
// that is not UTF-8). An empty body decodes to a message with every field at zero; field
// numbers the schema does not declare are skipped.
std::optional<std::string> Decode(std::string_view body, google::protobuf::Message& msg);

// Encodes `msg` into `out` (replacing its content). Returns false, leaving `out` empty, when a
// string field does not hold valid UTF-8.
bool Encode(const google::protobuf::Message& msg, std::string& out);

// The complete encoding (tag, length, bytes) of string field `number` holding `value`, for a
// value sent unchanged in many replies: built once and spliced in by EncodeWith.
std::string EncodeStringField(int number, std::string_view value);

// Encodes `msg` as Encode does, with `field` (EncodeStringField's result, whose value the caller
// has checked for UTF-8) written in the place of field `number`, which `msg` must leave unset.
// The same bytes as Encode of the message holding that value, without copying or checking it again.
bool EncodeWith(const google::protobuf::Message& msg, int number, std::string_view field, std::string& out);

}  // namespace qorm::http
