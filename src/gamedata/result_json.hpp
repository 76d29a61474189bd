#pragma once
// JSON forms of the result records.
//
// Writing: compact text, keys in the fixed order of the records, every key present, null for
// an absent list or image. Integers in decimal. Reals as the shortest decimal that reads back
// as the same double; exponent form (digits, 'e', sign, at least two exponent digits: 2e+06,
// 1.2345675e+06, 2e-05) when the decimal exponent is below -4 or at least 6, plain form
// otherwise (3, 0.5, 999999.99); negative zero is -0. A NaN or infinite real has no JSON form:
// the writers then fail (Append* return false, Marshal* return nullopt).
//
// Reading (CustomData with the images, win combinations and positions inside it): keys are
// exact and case-sensitive, in any order; unknown keys are skipped with their whole value; a
// null value leaves its field as it was; a list value replaces the field's list; a null
// element of a list of lists or of "SpinImage" gives an absent element, a null element of a
// list of records a zero record; integer fields take numbers without fraction or exponent
// that fit in 64 bits; real fields take any number; booleans take true/false. The first
// fault (malformed text, or a value of the wrong kind) stops the reading: what was read
// before it is kept, nothing after it is read, and an error is returned.
//
// All functions are reentrant and touch nothing but their arguments.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "gamedata/result_records.hpp"

namespace qorm::gamedata {

// Appends the number in the layout above. AppendFloat returns false for NaN or infinity
// (nothing appended).
void AppendInt(std::string& out, int64_t v);
bool AppendFloat(std::string& out, double v);
// The same, written at `p` (room for kNumberRoom characters); the end of what was written, or
// null for NaN or infinity.
inline constexpr size_t kNumberRoom = 32;
char* WriteFloat(char* p, double v);
// WriteFloat's general way, from the shortest round-trip digits (WriteFloat takes a shorter way
// for amounts of at most nine decimals; the two agree on every double).
char* WriteFloatShortest(char* p, double v);
char* WriteLargeInt(char* p, int64_t v);
inline char* WriteInt(char* p, int64_t v) {
    // Symbol codes, positions and multipliers are small: they skip the general conversion.
    if (v >= 0 && v < 10) {
        *p++ = static_cast<char>('0' + v);
        return p;
    }
    if (v >= 10 && v < 100) {
        *p++ = static_cast<char>('0' + v / 10);
        *p++ = static_cast<char>('0' + v % 10);
        return p;
    }
    return WriteLargeInt(p, v);
}

// Append one record's text to `out`. False when a real is NaN or infinite (out then holds a
// partial text).
bool AppendJSON(std::string& out, const CardPos& p);
bool AppendJSON(std::string& out, const WinCombo& c);
bool AppendJSON(std::string& out, const ImagesItem& item);
// {"si":[...]} for a list of images (the Images form).
bool AppendImagesJSON(std::string& out, const ImageList& si);
bool AppendJSON(std::string& out, const CustomData& d);

// The whole text of a record, or nullopt when it cannot be produced.
std::optional<std::string> MarshalJSON(const Images& images);
std::optional<std::string> MarshalJSON(const CustomData& data);
// The Images text of a bare list (as for CustomData.SpinImage).
std::optional<std::string> MarshalImages(const ImageList& si);

struct JsonError {
    std::string message;
    size_t offset = 0;  // byte offset in the text where reading stopped
};

// Fills `target` from `text` by the reading rules above. nullopt on success.
std::optional<JsonError> UnmarshalJSON(std::string_view text, CustomData& target);

}  // namespace qorm::gamedata
