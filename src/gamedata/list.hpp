#pragma once
// List<T>: a vector that remembers whether it was ever created.
//
// The result records tell an absent list (written as JSON null) from a created but empty one
// (written []). A default-constructed List is absent; constructing it from values, calling
// MakeEmpty() or any mutating call (push_back, emplace_back, resize, reserve, assign, Vec())
// makes it present. Read access to an absent list sees an empty vector. Not thread-safe
// (a plain value).
#include <cstddef>
#include <initializer_list>
#include <utility>
#include <vector>

namespace qorm::gamedata {

template <typename T>
class List {
  public:
    using value_type = T;
    using iterator = typename std::vector<T>::iterator;
    using const_iterator = typename std::vector<T>::const_iterator;

    List() = default;  // absent
    List(std::initializer_list<T> init) : v_(init), present_(true) {}
    explicit List(std::vector<T> v) : v_(std::move(v)), present_(true) {}
    // A created, empty list.
    static List MakeEmpty() {
        List l;
        l.present_ = true;
        return l;
    }

    bool IsNull() const noexcept { return !present_; }
    bool IsPresent() const noexcept { return present_; }
    // Back to absent; drops the elements.
    void SetNull() noexcept {
        v_.clear();
        present_ = false;
    }

    // The elements; the mutable accessor makes the list present.
    const std::vector<T>& Vec() const noexcept { return v_; }
    std::vector<T>& Vec() noexcept {
        present_ = true;
        return v_;
    }

    size_t size() const noexcept { return v_.size(); }
    bool empty() const noexcept { return v_.empty(); }
    T& operator[](size_t i) { return v_[i]; }
    const T& operator[](size_t i) const { return v_[i]; }
    T& at(size_t i) { return v_.at(i); }
    const T& at(size_t i) const { return v_.at(i); }
    T& front() { return v_.front(); }
    const T& front() const { return v_.front(); }
    T& back() { return v_.back(); }
    const T& back() const { return v_.back(); }
    iterator begin() noexcept { return v_.begin(); }
    iterator end() noexcept { return v_.end(); }
    const_iterator begin() const noexcept { return v_.begin(); }
    const_iterator end() const noexcept { return v_.end(); }

    void push_back(const T& x) { Vec().push_back(x); }
    void push_back(T&& x) { Vec().push_back(std::move(x)); }
    template <typename... A>
    T& emplace_back(A&&... a) {
        return Vec().emplace_back(std::forward<A>(a)...);
    }
    void reserve(size_t n) { Vec().reserve(n); }
    void resize(size_t n) { Vec().resize(n); }
    void resize(size_t n, const T& x) { Vec().resize(n, x); }
    template <typename It>
    void assign(It first, It last) {
        Vec().assign(first, last);
    }
    // Removes the elements; the list stays present.
    void clear() noexcept { v_.clear(); }
    iterator erase(const_iterator first, const_iterator last) { return v_.erase(first, last); }
    iterator erase(const_iterator pos) { return v_.erase(pos); }

    bool operator==(const List& o) const = default;

  private:
    std::vector<T> v_;
    bool present_ = false;
};

}  // namespace qorm::gamedata
