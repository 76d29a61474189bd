#pragma once
// A player's record and its typed cells.
//
// Every value a player slot keeps is a cell: `DboInt` for whole numbers, `DboFloat` for money and
// other reals (held to nine decimals by `Set` and `Add`), `DboString` for texts. A cell holds its
// value only: its key name is the slot's to give (SlotCells::ForEachCell), so that an idle slot
// stays small. The record `Dbo` names the slot by game type and uid and carries the key-value side
// of the record (user data and GL data, each as read and as written); the stores keep the cells
// themselves, one field per cell key (store.hpp), so those maps stay empty.
//
// Thread-safety: none of its own. Cells and record are guarded by the lock of the slot that owns them.
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/number.hpp"

namespace qorm::player {

// The key name of a cell and whether its value belongs to the GL data set.
struct CellKey {
    std::string_view k;
    bool isGL;
};

class Dbo {
  public:
    Dbo(std::string gameType, std::string uid);

    const std::string& GameType() const { return gameType_; }
    const std::string& Uid() const { return uid_; }

    // The value under `k` in the user data (GL data) as read; empty when there is none.
    std::string GetUserData(std::string_view k) const;
    std::string GetGLData(std::string_view k) const;
    // Puts `v` under `k` in the user data (GL data) written; what was read is not changed.
    void SetUserData(std::string_view k, std::string v);
    void SetGLData(std::string_view k, std::string v);

  private:
    using Map = std::map<std::string, std::string, std::less<>>;
    // The four maps, made on first write: most records never have any.
    struct Sets {
        Map data, set, gdata, gset;
    };
    static std::string Lookup(const Map* m, std::string_view k);

    std::string gameType_;
    std::string uid_;
    std::unique_ptr<Sets> sets_;
};

class DboInt {
  public:
    explicit DboInt(int64_t v) : v_(v) {}
    int64_t Get() const { return v_; }
    int64_t GetNewest(std::string_view /*brand*/) const { return v_; }
    void Set(int64_t x) { v_ = x; }
    void Add(int64_t d) { Set(v_ + d); }
    // Puts back a value as a store kept it.
    void Restore(int64_t x) { v_ = x; }

  private:
    int64_t v_;
};

class DboFloat {
  public:
    // The initial value is stored as given, without rounding.
    explicit DboFloat(double v) : v_(v) {}
    double Get() const { return v_; }
    double GetNewest() const { return v_; }
    // Stores `x` rounded to nine decimals.
    void Set(double x) {
        double r = ParseFloat64(x);
        if (r != v_) v_ = r;
    }
    void Add(double d) { Set(v_ + d); }
    // Puts back a value as a store kept it, without rounding.
    void Restore(double x) { v_ = x; }

  private:
    double v_;
};

// A text in one pointer: most of a slot's texts are empty, and an empty one takes no more. A
// text is kept on the heap as its size and bytes.
class DboString {
  public:
    explicit DboString(std::string_view v = {}) { Assign(v); }
    std::string_view Get() const {
        if (!p_) return {};
        uint32_t size = 0;
        std::memcpy(&size, p_.get(), sizeof size);
        return {p_.get() + sizeof size, size};
    }
    std::string_view GetNewest(std::string_view /*brand*/) const { return Get(); }
    void Set(std::string_view x) {
        if (x != Get()) Assign(x);
    }
    // Puts back a value as a store kept it.
    void Restore(std::string_view x) { Assign(x); }

  private:
    void Assign(std::string_view x) {
        if (x.empty()) {
            p_.reset();
            return;
        }
        if (x.size() > UINT32_MAX) throw std::length_error("cell text of 4 GiB or more");
        const auto size = static_cast<uint32_t>(x.size());
        auto p = std::make_unique_for_overwrite<char[]>(sizeof size + x.size());
        std::memcpy(p.get(), &size, sizeof size);
        std::memcpy(p.get() + sizeof size, x.data(), x.size());
        p_ = std::move(p);
    }

    std::unique_ptr<char[]> p_;  // [size as uint32_t][bytes]; null when empty
};

// Something worked out from a text cell's value (a parsed form), kept beside the text.
class CellMemo {
  public:
    virtual ~CellMemo() = default;
};

// A text cell that can keep a memo of its text. The memo is valid for exactly the text it was
// set with: any other text set or restored drops it.
class DboMemoText {
  public:
    explicit DboMemoText(std::string v) : v_(std::move(v)) {}
    const std::string& Get() const { return v_; }
    const std::string& GetNewest(std::string_view /*brand*/) const { return v_; }
    void Set(std::string x) {
        if (x == v_) return;
        v_ = std::move(x);
        memo_.reset();
    }
    // Sets the text together with its memo (null: none).
    void Set(std::string x, std::unique_ptr<CellMemo> memo) {
        v_ = std::move(x);
        memo_ = std::move(memo);
    }
    // The same, swapping: `x` receives the text that was there (its room can serve again).
    void Exchange(std::string& x, std::unique_ptr<CellMemo> memo) {
        v_.swap(x);
        memo_ = std::move(memo);
    }
    // Puts back a value as a store kept it.
    void Restore(std::string x) {
        v_ = std::move(x);
        memo_.reset();
    }
    // The memo of the current text; null when there is none.
    const CellMemo* Memo() const { return memo_.get(); }
    // Takes the memo out (its room can serve again); the text stays, without one.
    std::unique_ptr<CellMemo> TakeMemo() { return std::move(memo_); }

  private:
    std::string v_;
    std::unique_ptr<CellMemo> memo_;
};

}  // namespace qorm::player
