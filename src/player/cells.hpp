#pragma once
// A player's record and its typed cells.
//
// Every value a player slot keeps is a cell bound to a key name: `DboInt` for whole numbers,
// `DboFloat` for money and other reals (held to nine decimals by `Set` and `Add`), `DboString` for
// texts. The record `Dbo` names the slot by game type and uid and carries the key-value side of
// the record (user data and GL data, each as read and as written, plus a version); the stores keep
// the cells themselves, one field per cell key (store.hpp), so those maps stay empty and the version 0.
//
// Thread-safety: none of its own. Cells and record are guarded by the lock of the slot that owns them.
#include <cstdint>
#include <map>
#include <memory>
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
    int64_t GetVersion() const { return version_; }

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
    int64_t version_ = 0;
};

class DboInt {
  public:
    DboInt(const CellKey& key, int64_t v) : key_(&key), v_(v) {}
    std::string_view Key() const { return key_->k; }
    bool IsGL() const { return key_->isGL; }
    int64_t Get() const { return v_; }
    int64_t GetNewest(std::string_view /*brand*/) const { return v_; }
    void Set(int64_t x) { v_ = x; }
    void Add(int64_t d) { Set(v_ + d); }
    // Puts back a value as a store kept it.
    void Restore(int64_t x) { v_ = x; }

  private:
    const CellKey* key_;
    int64_t v_;
};

class DboFloat {
  public:
    // The initial value is stored as given, without rounding.
    DboFloat(const CellKey& key, double v) : key_(&key), v_(v) {}
    std::string_view Key() const { return key_->k; }
    bool IsGL() const { return key_->isGL; }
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
    const CellKey* key_;
    double v_;
};

class DboString {
  public:
    DboString(const CellKey& key, std::string v) : key_(&key), v_(std::move(v)) {}
    std::string_view Key() const { return key_->k; }
    bool IsGL() const { return key_->isGL; }
    const std::string& Get() const { return v_; }
    const std::string& GetNewest(std::string_view /*brand*/) const { return v_; }
    void Set(std::string x) {
        if (x != v_) v_ = std::move(x);
    }
    // Puts back a value as a store kept it.
    void Restore(std::string x) { v_ = std::move(x); }

  private:
    const CellKey* key_;
    std::string v_;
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
    DboMemoText(const CellKey& key, std::string v) : key_(&key), v_(std::move(v)) {}
    std::string_view Key() const { return key_->k; }
    bool IsGL() const { return key_->isGL; }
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
    const CellKey* key_;
    std::string v_;
    std::unique_ptr<CellMemo> memo_;
};

}  // namespace qorm::player
