/*
 * Implements the record's key-value side: getters read `data` and `gdata` while setters fill `set`
 * and `gset`, so a getter does not see what a setter wrote.
 */
#include "player/cells.hpp"

namespace qorm::player {

Dbo::Dbo(std::string gameType, std::string uid) : gameType_(std::move(gameType)), uid_(std::move(uid)) {}

std::string Dbo::Lookup(const Map* m, std::string_view k) {
    // Null means the maps were never made, which reads the same as a missing key: an empty string.
    if (m == nullptr) return {};
    auto it = m->find(k);
    return it == m->end() ? std::string() : it->second;
}

std::string Dbo::GetUserData(std::string_view k) const { return Lookup(sets_ ? &sets_->data : nullptr, k); }
std::string Dbo::GetGLData(std::string_view k) const { return Lookup(sets_ ? &sets_->gdata : nullptr, k); }

void Dbo::SetUserData(std::string_view k, std::string v) {
    if (!sets_) sets_ = std::make_unique<Sets>();
    sets_->set.insert_or_assign(std::string(k), std::move(v));
}

void Dbo::SetGLData(std::string_view k, std::string v) {
    if (!sets_) sets_ = std::make_unique<Sets>();
    sets_->gset.insert_or_assign(std::string(k), std::move(v));
}

}  // namespace qorm::player
