// Two decoders for the game-data files. The game and pay files follow a lenient reader that
// stops at the first value of the wrong kind; the reel file follows a strict reader that
// reports the first type fault but still fills every other field. Both check that the whole
// text is well-formed JSON before touching the target.
#include "gamedata/loader.hpp"

#include <rapidjson/document.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>

namespace qorm::gamedata {
namespace {

using rapidjson::Value;

// RapidJSON has separate types for true and false; both are reported as one kind.
const char* KindName(const Value& v) {
    switch (v.GetType()) {
        case rapidjson::kNullType:
            return "null";
        case rapidjson::kFalseType:
        case rapidjson::kTrueType:
            return "bool";
        case rapidjson::kObjectType:
            return "object";
        case rapidjson::kArrayType:
            return "array";
        case rapidjson::kStringType:
            return "string";
        case rapidjson::kNumberType:
            return "number";
    }
    return "value";
}

// A string under "row" gives: field "row": expected an integer, found string.
std::string KindError(std::string_view field, const char* want, const Value& got) {
    return std::string("field \"")
        .append(field)
        .append("\": expected ")
        .append(want)
        .append(", found ")
        .append(KindName(got));
}

// Builds the document with every number read by strtod, correctly rounded. RapidJSON 1.1's own
// full-precision reading misreads a zero written with many digits ("0.000...0" with some thirty
// zeros comes out near 1e-243), and its fast reading may be one unit in the last place off.
// Integers keep RapidJSON's kinds (32-bit first, then 64-bit, else a double).
class ExactNumbers {
  public:
    // Passes parse events on to the document, which must outlive this object. A false result from
    // a handler method makes the reader stop.
    explicit ExactNumbers(rapidjson::Document& doc) : doc_(doc) {}
    bool Null() { return doc_.Null(); }
    bool Bool(bool b) { return doc_.Bool(b); }
    // Numbers arrive through RawNumber under the flag that ParseDocument sets, but the reader
    // template still needs these typed methods in order to compile.
    bool Int(int i) { return doc_.Int(i); }
    bool Uint(unsigned u) { return doc_.Uint(u); }
    bool Int64(int64_t i) { return doc_.Int64(i); }
    bool Uint64(uint64_t u) { return doc_.Uint64(u); }
    bool Double(double d) { return doc_.Double(d); }
    bool String(const char* s, rapidjson::SizeType n, bool copy) { return doc_.String(s, n, copy); }
    bool StartObject() { return doc_.StartObject(); }
    bool Key(const char* s, rapidjson::SizeType n, bool copy) { return doc_.Key(s, n, copy); }
    bool EndObject(rapidjson::SizeType n) { return doc_.EndObject(n); }
    bool StartArray() { return doc_.StartArray(); }
    bool EndArray(rapidjson::SizeType n) { return doc_.EndArray(n); }

    // Chooses the number's kind from its spelling. The reader has already checked the grammar, so
    // the text is not empty and holds a valid JSON number.
    bool RawNumber(const char* s, rapidjson::SizeType n, bool /*copy*/) {
        const std::string_view text(s, n);
        // A point or exponent makes a double even when the value is whole: 5 is stored as an
        // integer, 5.0 as a double. The integer readers below depend on this difference.
        if (text.find_first_of(".eE") == std::string_view::npos) {
            if (text.front() == '-') {
                int64_t i = 0;
                if (std::from_chars(s, s + n, i).ec == std::errc()) {
                    // The value is zero or negative here, so checking the lower 32-bit bound is
                    // enough.
                    return i >= INT32_MIN ? doc_.Int(static_cast<int>(i)) : doc_.Int64(i);
                }
            } else {
                uint64_t u = 0;
                // Digits beyond the unsigned 64-bit range fail here and go on to strtod, so
                // 18446744073709551616 becomes a double.
                if (std::from_chars(s, s + n, u).ec == std::errc()) {
                    return u <= UINT32_MAX ? doc_.Uint(static_cast<unsigned>(u)) : doc_.Uint64(u);
                }
            }
        }
        const std::string z(text);  // strtod wants the terminating NUL
        errno = 0;
        const double d = std::strtod(z.c_str(), nullptr);
        // ERANGE can also be set for a value too close to zero, which is kept as strtod returns
        // it; only overflow to infinity, such as 1e400, is refused.
        if (errno == ERANGE && std::isinf(d)) {
            // Stopping from a handler leaves the reader with a general termination code, so the
            // real reason is kept here for ParseDocument to report.
            tooBig_ = true;
            return false;
        }
        return doc_.Double(d);
    }

    bool TooBig() const { return tooBig_; }

  private:
    rapidjson::Document& doc_;
    bool tooBig_ = false;
};

// Parses the whole text; on a syntax fault writes the error line and returns false.
bool ParseDocument(std::string_view json, rapidjson::Document& doc, std::ostream& out) {
    // The stream is bounded by the size, so the text needs no terminating NUL. The encoded stream
    // around it skips a UTF-8 byte order mark at the start.
    rapidjson::MemoryStream bytes(json.data(), json.size());
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> stream(bytes);
    // Declared outside the lambda because the error code and offset are read from it after
    // Populate returns.
    rapidjson::Reader reader;
    bool parsed = false;
    bool tooBig = false;
    // Populate passes in the document itself as the event target and takes over the built value
    // only when this returns true. After a failed parse the document holds no partial tree.
    auto generate = [&](rapidjson::Document& d) {
        ExactNumbers numbers(d);
        // Without kParseStopWhenDoneFlag anything but whitespace after the value is a fault too.
        parsed = !reader.Parse<rapidjson::kParseNumbersAsStringsFlag>(stream, numbers).IsError();
        tooBig = numbers.TooBig();
        return parsed;
    };
    doc.Populate(generate);
    if (!parsed) {
        const rapidjson::ParseErrorCode code =
            tooBig ? rapidjson::kParseErrorNumberTooBig : reader.GetParseErrorCode();
        out << "Error decoding JSON: " << rapidjson::GetParseError_En(code) << " (offset "
            << reader.GetErrorOffset() << ")\n";
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Game and pay files: exact keys; non-integral numbers read as 0; a wrong kind stops.

class LenientReader {
  public:
    // Returns the fault text, or nullopt.
    std::optional<std::string> fault;

    // A null counts as success and leaves the target as it was, so a default or earlier value
    // survives. This holds for the other methods of this reader too.
    bool Int(std::string_view field, const Value& v, int64_t& target) {
        if (v.IsNull()) return true;
        if (!v.IsNumber()) return Fail(KindError(field, "an integer", v));
        // 7 is stored as 7, while 7.0 and integers above the signed 64-bit range are stored as 0
        // without a fault.
        target = v.IsInt64() ? v.GetInt64() : 0;
        return true;
    }

    bool Real(std::string_view field, const Value& v, double& target) {
        if (v.IsNull()) return true;
        if (!v.IsNumber()) return Fail(KindError(field, "a number", v));
        // GetDouble converts the integer kinds too, so 20 and 20.0 give the same result.
        target = v.GetDouble();
        return true;
    }

    // The list read so far is kept when an element is of the wrong kind.
    bool IntList(std::string_view field, const Value& v, std::vector<int64_t>& target) {
        if (v.IsNull()) return true;
        if (!v.IsArray()) return Fail(KindError(field, "an array", v));
        // Cleared after the kind check, so a null or a value that is not an array keeps the old
        // contents.
        target.clear();
        for (const auto& e : v.GetArray()) {
            // Starts at 0 for each element because Int leaves it alone on null: [1, null, 3] is
            // read as 1, 0, 3.
            int64_t x = 0;
            if (!Int(field, e, x)) return false;
            target.push_back(x);
        }
        return true;
    }

    bool Awards(std::string_view field, const Value& v, AwardTable& target) {
        if (v.IsNull()) return true;
        if (!v.IsObject()) return Fail(KindError(field, "an object", v));
        target.clear();
        for (const auto& m : v.GetObject()) {
            // Skipped before Int, which would accept the null and store an entry of 0.
            if (m.value.IsNull()) continue;
            int64_t x = 0;
            if (!Int(field, m.value, x)) return false;
            // RapidJSON keeps repeated member names, so the last one with a value wins here.
            // Passing the length keeps a name with an embedded NUL whole.
            target.insert_or_assign(std::string(m.name.GetString(), m.name.GetStringLength()), x);
        }
        return true;
    }

    // Turns a member name into a map key. "12" and "+12" give 12 and "-2" gives -2; "12x", an
    // empty name or a number out of range gives 0.
    static int64_t DecimalKey(const Value& name) {
        const char* first = name.GetString();
        const char* last = first + name.GetStringLength();
        // from_chars does not accept a leading plus sign, so it is stepped over first.
        if (first != last && *first == '+') ++first;
        int64_t x = 0;
        auto [ptr, ec] = std::from_chars(first, last, x);
        // Both checks are needed: from_chars reports success on "12x" after reading 12, and only
        // the end pointer shows the leftover text.
        return (ec == std::errc() && ptr == last) ? x : 0;
    }

    bool Odds(const Value& v, std::map<int64_t, std::map<int64_t, int64_t>>& target) {
        if (v.IsNull()) return true;
        if (!v.IsObject()) return Fail(KindError("odds", "an object", v));
        target.clear();
        for (const auto& row : v.GetObject()) {
            // A null row adds no code to the table, so PayIn gives 0 for it unless another row
            // supplies that code.
            if (row.value.IsNull()) continue;
            if (!row.value.IsObject()) return Fail(KindError("odds", "an object", row.value));
            // Different names can give the same code, such as "3" and "+3". Clearing the row makes
            // the later one replace the earlier one instead of merging with it.
            auto& pays = target[DecimalKey(row.name)];
            pays.clear();
            for (const auto& m : row.value.GetObject()) {
                if (m.value.IsNull()) continue;
                int64_t x = 0;
                // Rows read before the fault stay in the target, along with the part of this row
                // already stored.
                if (!Int("odds", m.value, x)) return false;
                pays.insert_or_assign(DecimalKey(m.name), x);
            }
        }
        return true;
    }

    // Returns false so that a reader method can record the fault and stop in one return statement.
    bool Fail(std::string text) {
        fault = std::move(text);
        return false;
    }
};

// Null leaves both tables alone and unknown names are skipped. A fault in either table returns
// false, which also ends the caller's loop over the file.
bool DecodeScatter(LenientReader& r, const Value& v, ScatterInfo& target) {
    if (v.IsNull()) return true;
    if (!v.IsObject()) return r.Fail(KindError("scatter", "an object", v));
    for (const auto& m : v.GetObject()) {
        std::string_view key(m.name.GetString(), m.name.GetStringLength());
        bool ok = true;
        if (key == "first") {
            ok = r.Awards(key, m.value, target.First);
        } else if (key == "extend") {
            ok = r.Awards(key, m.value, target.Extend);
        }
        if (!ok) return false;
    }
    return true;
}

// Prints nothing when no fault was recorded, so the decoders can call it after their loop however
// that loop ended.
void ReportFault(const LenientReader& r, std::ostream& out) {
    if (r.fault) out << "Error decoding JSON: " << *r.fault << "\n";
}

// ---------------------------------------------------------------------------------------------
// Reel file: exact-then-case-insensitive keys; the first type fault is reported, the rest is
// still read.

bool EqualFoldAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        // Folds A to Z only, independent of locale; other bytes, including those of multi-byte
        // UTF-8 characters, must match exactly.
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Index of the field that `key` names: an exact match first, else a case-insensitive one.
template <size_t N>
int MatchField(std::string_view key, const std::string_view (&fields)[N]) {
    // The exact pass covers all names before any folding, so a folded match cannot hide an exact
    // one later in the list. For the reel fields, "row" fails this pass and then matches "Row" at
    // index 4; an unknown name gives -1.
    for (size_t i = 0; i < N; ++i) {
        if (fields[i] == key) return static_cast<int>(i);
    }
    for (size_t i = 0; i < N; ++i) {
        if (EqualFoldAscii(fields[i], key)) return static_cast<int>(i);
    }
    return -1;
}

// The methods return nothing, so a fault cannot stop the caller: they hand it to Note and decoding
// goes on with the next value.
class StrictReader {
  public:
    std::optional<std::string> fault;  // the first fault

    void Note(std::string text) {
        // Later faults are dropped, so the message names the first one in reading order.
        if (!fault) fault = std::move(text);
    }

    // Leaves `target` unchanged on a fault.
    void Int(std::string_view field, const Value& v, int64_t& target) {
        if (v.IsNull()) return;
        // Tested before IsNumber, which leaves fractions, exponents and values beyond 64 bits to
        // the next branch. 7.0 is a fault here because RawNumber stored it as a double.
        if (v.IsInt64()) {
            target = v.GetInt64();
        } else if (v.IsNumber()) {
            Note(std::string("field \"").append(field).append("\": number is not a 64-bit integer"));
        } else {
            Note(KindError(field, "an integer", v));
        }
    }

    void Real(std::string_view field, const Value& v, double& target) {
        if (v.IsNull()) return;
        if (v.IsNumber()) {
            target = v.GetDouble();
        } else {
            Note(KindError(field, "a number", v));
        }
    }

    // A null list empties the field; a faulty element reads as 0.
    void IntList(std::string_view field, const Value& v, std::vector<int64_t>& target) {
        if (v.IsNull()) {
            target.clear();
            return;
        }
        if (!v.IsArray()) return Note(KindError(field, "an array", v));
        // Sizing with zeros first keeps every element at its own index: [4, "x", 6] becomes 4, 0,
        // 6 with one fault noted.
        target.assign(v.Size(), 0);
        for (rapidjson::SizeType i = 0; i < v.Size(); ++i) Int(field, v[i], target[i]);
    }

    void IntGrid(std::string_view field, const Value& v, std::vector<std::vector<int64_t>>& target) {
        if (v.IsNull()) {
            target.clear();
            return;
        }
        if (!v.IsArray()) return Note(KindError(field, "an array", v));
        // One row per element is made in advance, so a null or faulty column becomes an empty row
        // and the later columns keep their index.
        target.assign(v.Size(), {});
        for (rapidjson::SizeType i = 0; i < v.Size(); ++i) IntList(field, v[i], target[i]);
    }
};

// The positions here are the case numbers in DecodeReelInfo; reordering or inserting a name means
// renumbering the cases there.
constexpr std::string_view kReelInfoFields[] = {"hit", "reel", "reelWeight", "AllWeight",
                                                "Row", "wild", "wildWeight", "WildWeightTotal"};
// The positions are tied to the case numbers in DecodeReelConfig in the same way.
constexpr std::string_view kReelConfigFields[] = {"normal", "free", "weight", "buyFreeSpinScatterWeight",
                                                  "BuyFreeSpinScatterWeightTotal"};

// Fills one reel set from its object. Null leaves it as it is, and a member with a fault does not
// keep the others from being read.
void DecodeReelInfo(StrictReader& r, std::string_view field, const Value& v, ReelInfo& t) {
    if (v.IsNull()) return;
    if (!v.IsObject()) return r.Note(KindError(field, "an object", v));
    for (const auto& m : v.GetObject()) {
        std::string_view key(m.name.GetString(), m.name.GetStringLength());
        // The sinks take values for derived fields: their kind is still checked and a wrong one is
        // reported, but the value read is dropped.
        std::vector<std::vector<int64_t>> grid_sink;
        std::vector<int64_t> list_sink;
        int64_t int_sink = 0;
        switch (MatchField(key, kReelInfoFields)) {
            case 0:
                r.Real(key, m.value, t.Hit);
                break;
            case 1:
                r.IntGrid(key, m.value, t.Reel);
                break;
            case 2:
                r.IntGrid(key, m.value, t.ReelWeight);
                break;
            case 3:
                r.IntList(key, m.value, list_sink);
                break;  // derived: overwritten at load
            case 4:
                r.Int(key, m.value, int_sink);
                break;  // derived
            case 5:
                r.IntList(key, m.value, t.Wild);
                break;
            case 6:
                r.IntList(key, m.value, t.WildWeight);
                break;
            case 7:
                r.Int(key, m.value, int_sink);
                break;  // derived
            default:
                break;
        }
    }
}

}  // namespace

// Applies members in the order of the text. When one has a wrong kind, the earlier ones stay set
// and the later ones keep the values the target had before.
void DecodeGameConfig(std::string_view json, GameConfig& t, std::ostream& out) {
    rapidjson::Document doc;
    if (!ParseDocument(json, doc, out)) return;
    // A top-level null is accepted without a message and changes nothing.
    if (doc.IsNull()) return;
    LenientReader r;
    if (!doc.IsObject()) {
        r.Fail(KindError("(top level)", "an object", doc));
        return ReportFault(r, out);
    }
    for (const auto& m : doc.GetObject()) {
        // Names must match exactly here, so "Row" is ignored, whereas the reel file would accept
        // it for "row" or the reverse.
        std::string_view key(m.name.GetString(), m.name.GetStringLength());
        bool ok = true;
        if (key == "row") {
            ok = r.Int(key, m.value, t.Row);
        } else if (key == "col") {
            ok = r.Int(key, m.value, t.Col);
        } else if (key == "maxWinLimit") {
            ok = r.IntList(key, m.value, t.MaxWinLimit);
        } else if (key == "normalCards") {
            ok = r.IntList(key, m.value, t.NormalCards);
        } else if (key == "scatterCards") {
            ok = r.IntList(key, m.value, t.ScatterCards);
        } else if (key == "scatter") {
            ok = DecodeScatter(r, m.value, t.Scatter);
        } else if (key == "maxMultiplier") {
            ok = r.Int(key, m.value, t.MaxMultiplier);
        }
        if (!ok) break;
    }
    ReportFault(r, out);
}

// Works like DecodeGameConfig: if "odds" has a fault, a "baseBet" written after it is not read.
// The dense pays are not touched here, so Finalize has to follow.
void DecodeOddConfig(std::string_view json, OddConfig& t, std::ostream& out) {
    rapidjson::Document doc;
    if (!ParseDocument(json, doc, out)) return;
    if (doc.IsNull()) return;
    LenientReader r;
    if (!doc.IsObject()) {
        r.Fail(KindError("(top level)", "an object", doc));
        return ReportFault(r, out);
    }
    for (const auto& m : doc.GetObject()) {
        std::string_view key(m.name.GetString(), m.name.GetStringLength());
        bool ok = true;
        if (key == "baseBet") {
            ok = r.Real(key, m.value, t.BaseBet);
        } else if (key == "odds") {
            ok = r.Odds(m.value, t.Odds);
        }
        if (!ok) break;
    }
    ReportFault(r, out);
}

void DecodeReelConfig(std::string_view json, ReelConfig& t, std::ostream& out) {
    rapidjson::Document doc;
    if (!ParseDocument(json, doc, out)) return;
    if (doc.IsNull()) return;
    StrictReader r;
    if (!doc.IsObject()) {
        // No return is needed, since the report at the end covers this fault as well as those from
        // the members.
        r.Note(KindError("(top level)", "an object", doc));
    } else {
        // A repeated name is decoded again into the same target, so a later valid value replaces
        // the earlier one.
        for (const auto& m : doc.GetObject()) {
            std::string_view key(m.name.GetString(), m.name.GetStringLength());
            int64_t int_sink = 0;
            switch (MatchField(key, kReelConfigFields)) {
                case 0:
                    DecodeReelInfo(r, key, m.value, t.Normal);
                    break;
                case 1:
                    DecodeReelInfo(r, key, m.value, t.Free);
                    break;
                case 2:
                    r.Int(key, m.value, t.Weight);
                    break;
                case 3:
                    r.IntList(key, m.value, t.BuyFreeSpinScatterWeight);
                    break;
                case 4:
                    r.Int(key, m.value, int_sink);
                    break;  // derived
                default:
                    break;
            }
        }
    }
    if (r.fault) out << "Error decoding JSON: " << *r.fault << "\n";
}

namespace {
// The file's bytes, or nullopt after writing the open error.
std::optional<std::string> ReadFile(const std::filesystem::path& file, std::ostream& out) {
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (f == nullptr) {
        // Saved at once, because the output calls below may change errno.
        const int err = errno;
        out << "Error opening file: open " << file.string() << ": " << std::system_category().message(err)
            << "\n";
        return std::nullopt;
    }
    std::string text;
    char buf[16384];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    // fread returns 0 both at the end of the file and on an error; ferror tells them apart. It
    // must be asked before fclose, as must errno, which fclose may overwrite.
    const bool failed = std::ferror(f) != 0;
    const int err = errno;
    std::fclose(f);
    if (failed) {
        out << "Error opening file: read " << file.string() << ": " << std::system_category().message(err)
            << "\n";
        return std::nullopt;
    }
    // An empty file is not a read error: it gives an empty text, which ParseDocument then reports
    // as a syntax fault.
    return text;
}
}  // namespace

// If the file cannot be read, the message is already written and the target keeps its values; the
// overloads below do the same.
void LoadConfig(const std::filesystem::path& file, GameConfig& target, std::ostream& out) {
    if (auto text = ReadFile(file, out)) DecodeGameConfig(*text, target, out);
}
void LoadConfig(const std::filesystem::path& file, OddConfig& target, std::ostream& out) {
    if (auto text = ReadFile(file, out)) DecodeOddConfig(*text, target, out);
}
void LoadConfig(const std::filesystem::path& file, ReelConfig& target, std::ostream& out) {
    if (auto text = ReadFile(file, out)) DecodeReelConfig(*text, target, out);
}

// The order matters: the game file supplies Row for the reel windows, and the pay file must be
// read before Finalize. A failed file does not stop the load, so the caller learns of it from the
// messages in out.
void Load(GameData& data, const std::filesystem::path& folder, std::ostream& out) {
    LoadConfig(folder / kGameFile, data.GameConfigs, out);
    LoadConfig(folder / kPayFile, data.OddConfigs, out);
    // Reads the same reel file into two separate objects, so indices 0 and 1 both have an entry
    // and a fault in that file is reported twice. Entries are appended, so loading again into the
    // same data adds two more.
    for (int i = 0; i < 2; ++i) {
        auto reel = std::make_shared<ReelConfig>();
        LoadConfig(folder / kReelFile, *reel, out);
        // Runs after decoding even if that failed, so the derived sums match whatever weights were
        // read.
        updateReelWeight(reel->Normal, data.GameConfigs.Row);
        updateReelWeight(reel->Free, data.GameConfigs.Row);
        reel->BuyFreeSpinScatterWeightTotal = 0;
        for (int64_t w : reel->BuyFreeSpinScatterWeight) reel->BuyFreeSpinScatterWeightTotal += w;
        // The list holds pointers to const, so every derived field has to be set before this
        // point.
        data.ReelConfigs.push_back(std::move(reel));
    }
    data.Finalize();
}

// The folder is relative to the working directory, not to the program: from /a/b/c it is
// /a/config/qorm. The path is simplified as text without checking that it exists or resolving
// links.
std::filesystem::path DefaultFolder() {
    std::filesystem::path rel = "../../config/qorm";
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    // Without a known working directory the relative path is returned, and opening a file resolves
    // it later.
    if (ec) return rel;
    return (cwd / rel).lexically_normal();
}

}  // namespace qorm::gamedata
