// CustomData reader: a RapidJSON SAX parse driving a stack of frames, one per open object or
// array, each knowing the record or list it fills. Values are stored as they arrive, so a
// fault (malformed text or a value of the wrong kind) leaves everything read before it.
// Numbers arrive as raw text so that integers and reals are told apart exactly and reals are
// converted by std::from_chars (correctly rounded).
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <charconv>
#include <vector>

#include "gamedata/result_json.hpp"

namespace qorm::gamedata {
namespace {

enum class Frame {
    kCustomData,  // object: CustomData
    kImage,       // object: ImagesItem
    kCombo,       // object: WinCombo
    kPos,         // object: CardPos
    kImageList,   // array of ImagesItem
    kComboList,   // array of WinCombo
    kPosList,     // array of CardPos
    kGrid,        // array of integer lists
    kIntList,     // array of integers
    kSkip,        // a value nobody reads (any depth)
};

// What an object key refers to.
enum class Field {
    kNone,
    kReal,
    kInt,
    kBool,
    kGrid,
    kImageList,
    kComboList,
    kPosList,
};

struct Slot {
    Frame frame;
    void* target;
    int depth = 0;               // kSkip only
    Field field = Field::kNone;  // object frames: the field of the current key
    void* field_ptr = nullptr;
};

enum class Kind { kNull, kBool, kNumber, kString, kObject, kArray };

class Handler {
  public:
    explicit Handler(CustomData& root) : root_(root) {
        stack_.reserve(16);
        ints_.reserve(16);
    }

    std::string error;

    bool Null() { return Value(Kind::kNull); }
    bool Bool(bool b) {
        bool_ = b;
        return Value(Kind::kBool);
    }
    bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
        num_ = std::string_view(s, n);
        return Value(Kind::kNumber);
    }
    bool String(const char*, rapidjson::SizeType, bool) { return Value(Kind::kString); }
    bool StartObject() { return Value(Kind::kObject); }
    bool StartArray() { return Value(Kind::kArray); }
    // Never called with kParseNumbersAsStringsFlag, but the Reader's interface requires them.
    bool Int(int) { return Fail("unexpected number"); }
    bool Uint(unsigned) { return Fail("unexpected number"); }
    bool Int64(int64_t) { return Fail("unexpected number"); }
    bool Uint64(uint64_t) { return Fail("unexpected number"); }
    bool Double(double) { return Fail("unexpected number"); }

    bool Key(const char* s, rapidjson::SizeType n, bool) {
        Slot& top = stack_.back();
        if (top.frame == Frame::kSkip) return true;
        SelectField(top, std::string_view(s, n));
        return true;
    }
    bool EndObject(rapidjson::SizeType) { return End(); }
    bool EndArray(rapidjson::SizeType) { return End(); }

  private:
    bool Fail(std::string text) {
        error = std::move(text);
        return false;
    }

    bool End() {
        Slot& top = stack_.back();
        if (top.frame == Frame::kSkip && --top.depth > 0) return true;
        if (top.frame == Frame::kIntList) FlushInts();
        stack_.pop_back();
        return true;
    }

  public:
    // Innermost integer lists collect in a reused scratch buffer and are stored with one
    // allocation when they close, or when reading stops inside one.
    void FlushInts() {
        if (stack_.empty() || stack_.back().frame != Frame::kIntList) return;
        static_cast<IntList*>(stack_.back().target)->Vec().assign(ints_.begin(), ints_.end());
        ints_.clear();
    }

  private:
    void SelectField(Slot& top, std::string_view k) {
        top.field = Field::kNone;
        top.field_ptr = nullptr;
        auto set = [&top](Field f, void* p) {
            top.field = f;
            top.field_ptr = p;
        };
        switch (top.frame) {
            case Frame::kCustomData: {
                auto* d = static_cast<CustomData*>(top.target);
                if (k == "Tw")
                    set(Field::kReal, &d->Tw);
                else if (k == "Sstw")
                    set(Field::kReal, &d->Sstw);
                else if (k == "SpinImage")
                    set(Field::kImageList, &d->SpinImage);
                else if (k == "scatterNum")
                    set(Field::kInt, &d->ScatterNum);
                else if (k == "boardMul")
                    set(Field::kGrid, &d->BoardMul);
                else if (k == "Idx")
                    set(Field::kInt, &d->Idx);
                break;
            }
            case Frame::kImage: {
                auto* m = static_cast<ImagesItem*>(top.target);
                if (k == "cards")
                    set(Field::kGrid, &m->Cards);
                else if (k == "winGold")
                    set(Field::kReal, &m->WinGold);
                else if (k == "tumbleWinGold")
                    set(Field::kReal, &m->TumbleWinGold);
                else if (k == "freeGold")
                    set(Field::kReal, &m->FreeGold);
                else if (k == "freeSpins")
                    set(Field::kInt, &m->FreeSpins);
                else if (k == "gainedFreeSpins")
                    set(Field::kInt, &m->GainedFreeSpins);
                else if (k == "wonFreeSpins")
                    set(Field::kBool, &m->WonFreeSpins);
                else if (k == "winCards")
                    set(Field::kGrid, &m->WinCards);
                else if (k == "mul")
                    set(Field::kGrid, &m->Mul);
                else if (k == "freeMul")
                    set(Field::kInt, &m->FreeMul);
                else if (k == "totalWinGold")
                    set(Field::kReal, &m->TotalWinGold);
                else if (k == "winCombo")
                    set(Field::kComboList, &m->WinCombo);
                else if (k == "maxWin")
                    set(Field::kBool, &m->MaxWin);
                else if (k == "isFree")
                    set(Field::kBool, &m->IsFree);
                break;
            }
            case Frame::kCombo: {
                auto* c = static_cast<WinCombo*>(top.target);
                if (k == "card")
                    set(Field::kInt, &c->Card);
                else if (k == "winPos")
                    set(Field::kPosList, &c->WinPos);
                else if (k == "winGold")
                    set(Field::kReal, &c->WinGold);
                else if (k == "mul")
                    set(Field::kInt, &c->Mul);
                break;
            }
            case Frame::kPos: {
                auto* p = static_cast<CardPos*>(top.target);
                if (k == "x")
                    set(Field::kInt, &p->X);
                else if (k == "y")
                    set(Field::kInt, &p->Y);
                break;
            }
            default:
                break;
        }
    }

    bool ParseInt(int64_t& out) {
        const char* end = num_.data() + num_.size();
        int64_t v = 0;
        auto [ptr, ec] = std::from_chars(num_.data(), end, v);
        if (ec == std::errc() && ptr == end) {
            out = v;
            return true;
        }
        if (num_.find_first_of(".eE") != std::string_view::npos) {
            return Fail("number " + std::string(num_) + " is not an integer");
        }
        return Fail("number " + std::string(num_) + " does not fit a 64-bit integer");
    }

    bool ParseReal(double& out) {
        double v = 0;
        auto [ptr, ec] = std::from_chars(num_.data(), num_.data() + num_.size(), v);
        if (ec != std::errc() || ptr != num_.data() + num_.size()) {
            return Fail("number " + std::string(num_) + " is out of range");
        }
        out = v;
        return true;
    }

    bool WrongKind(const char* want) { return Fail(std::string("expected ") + want); }

    // A value for the field `f` whose storage is `p`.
    bool Store(Field f, void* p, Kind kind) {
        if (kind == Kind::kNull) return true;  // leaves the field
        switch (f) {
            case Field::kNone:
                if (kind == Kind::kObject || kind == Kind::kArray)
                    stack_.push_back({Frame::kSkip, nullptr, 1});
                return true;
            case Field::kReal:
                return kind == Kind::kNumber ? ParseReal(*static_cast<double*>(p)) : WrongKind("a number");
            case Field::kInt:
                return kind == Kind::kNumber ? ParseInt(*static_cast<int64_t*>(p)) : WrongKind("an integer");
            case Field::kBool:
                if (kind != Kind::kBool) return WrongKind("true or false");
                *static_cast<bool*>(p) = bool_;
                return true;
            case Field::kGrid:
                return OpenList<IntGrid>(Frame::kGrid, p, kind);
            case Field::kImageList:
                return OpenList<ImageList>(Frame::kImageList, p, kind);
            case Field::kComboList:
                return OpenList<List<WinCombo>>(Frame::kComboList, p, kind);
            case Field::kPosList:
                return OpenList<List<CardPos>>(Frame::kPosList, p, kind);
        }
        return true;
    }

    template <typename L>
    bool OpenList(Frame frame, void* p, Kind kind) {
        if (kind != Kind::kArray) return WrongKind("an array");
        auto* list = static_cast<L*>(p);
        *list = L::MakeEmpty();
        list->reserve(8);  // a board's seven columns, a cluster's positions: one allocation
        stack_.push_back({frame, list});
        return true;
    }

    // An element of a list of records: null gives a zero record, an object is read into it.
    template <typename T>
    bool RecordElement(void* target, Frame frame, Kind kind) {
        auto& list = *static_cast<List<T>*>(target);
        if (kind != Kind::kNull && kind != Kind::kObject) return WrongKind("an object");
        T& rec = list.emplace_back();
        if (kind == Kind::kObject) stack_.push_back({frame, &rec});
        return true;
    }

    bool Value(Kind kind) {
        if (stack_.empty()) {
            if (done_) return Fail("more than one value");
            done_ = true;
            if (kind == Kind::kNull) return true;
            if (kind != Kind::kObject) return WrongKind("an object");
            stack_.push_back({Frame::kCustomData, &root_});
            return true;
        }
        Slot& top = stack_.back();
        switch (top.frame) {
            case Frame::kSkip:
                if (kind == Kind::kObject || kind == Kind::kArray) ++top.depth;
                return true;
            case Frame::kCustomData:
            case Frame::kImage:
            case Frame::kCombo:
            case Frame::kPos:
                return Store(top.field, top.field_ptr, kind);
            case Frame::kIntList: {
                if (kind == Kind::kNull) {
                    ints_.push_back(0);
                    return true;
                }
                if (kind != Kind::kNumber) return WrongKind("an integer");
                int64_t v = 0;
                if (!ParseInt(v)) return false;
                ints_.push_back(v);
                return true;
            }
            case Frame::kGrid: {
                auto& grid = *static_cast<IntGrid*>(top.target);
                if (kind == Kind::kNull) {
                    grid.emplace_back();  // absent inner list
                    return true;
                }
                if (kind != Kind::kArray) return WrongKind("an array");
                IntList& inner = grid.emplace_back(IntList::MakeEmpty());
                stack_.push_back({Frame::kIntList, &inner});
                return true;
            }
            case Frame::kImageList: {
                auto& list = *static_cast<ImageList*>(top.target);
                if (kind == Kind::kNull) {
                    list.emplace_back();  // absent image
                    return true;
                }
                if (kind != Kind::kObject) return WrongKind("an object");
                ImagePtr& img = list.emplace_back(std::make_shared<ImagesItem>());
                stack_.push_back({Frame::kImage, img.get()});
                return true;
            }
            case Frame::kComboList:
                return RecordElement<WinCombo>(top.target, Frame::kCombo, kind);
            case Frame::kPosList:
                return RecordElement<CardPos>(top.target, Frame::kPos, kind);
        }
        return true;
    }

    CustomData& root_;
    std::vector<Slot> stack_;
    bool done_ = false;
    bool bool_ = false;
    std::string_view num_;
    std::vector<int64_t> ints_;
};

}  // namespace

std::optional<JsonError> UnmarshalJSON(std::string_view text, CustomData& target) {
    Handler handler(target);
    // In-situ parsing of a private copy hands numbers and keys over without further copies. The
    // iterative parser keeps its nesting on the heap: a text nested a million levels deep (the
    // state may come from outside the process) is read like any other, never overflowing the stack.
    std::string buf(text);
    rapidjson::InsituStringStream stream(buf.data());
    rapidjson::Reader reader;
    auto result = reader.Parse<rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag |
                               rapidjson::kParseIterativeFlag>(stream, handler);
    if (!result) {
        handler.FlushInts();
        JsonError err;
        err.offset = result.Offset();
        err.message = handler.error.empty() ? rapidjson::GetParseError_En(result.Code()) : handler.error;
        return err;
    }
    return std::nullopt;
}

}  // namespace qorm::gamedata
