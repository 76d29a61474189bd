#include "player/login.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <stdexcept>

#include "log/log.hpp"
#include "player/store.hpp"
#include "player/token.hpp"

namespace qorm::player {
std::string NewToken() {
    std::array<unsigned char, 16> bytes{};
    size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("getrandom failed");
        }
        got += static_cast<size_t>(n);
    }
    // 128 bits as 26 base-32 digits (0-9, a-v), most significant first.
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuv";
    unsigned __int128 v = 0;
    for (unsigned char b : bytes) v = (v << 8) | b;
    std::string token(26, '0');
    for (int i = 25; i >= 0; --i) {
        token[static_cast<size_t>(i)] = kDigits[static_cast<unsigned>(v & 31U)];
        v >>= 5;
    }
    return token;
}

bool TokenEquals(std::string_view a, std::string_view b) {
    // Empty never matches; otherwise the time taken depends only on the lengths.
    if (a.empty() || b.empty() || a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

boost::asio::awaitable<auth2::AuthRet> Auth(Store& store, const auth2::AuthReq& in) {
    // Every login makes a player; a game type is a short tag, and a long one would only make a
    // login cost the server what the client chose.
    if (in.gametype().size() > kMaxGameTypeBytes) {
        QLOG_WARNF("Auth gameType too long: {} bytes", in.gametype().size());
        co_return auth2::AuthRet{};
    }
    std::string token = NewToken();
    auth2::AuthRet ret;
    try {
        // A uid whose player exists already (the counter was set back: a failover lost its last
        // increments) is passed over, never written on.
        for (int attempt = 0; attempt < kUidAttempts; ++attempt) {
            std::string uid = std::to_string(co_await store.NextUid());
            if (co_await store.Create(in.gametype(), uid, token)) {
                ret.mutable_user()->set_uid(std::move(uid));
                ret.mutable_user()->set_gametype(in.gametype());
                ret.set_token(std::move(token));
                co_return ret;
            }
            QLOG_WARNF("Auth: uid {} is taken: the uid counter is behind its players", uid);
        }
        QLOG_ERRORF("Auth: {} uids in a row were taken; refused", kUidAttempts);
    } catch (const StoreError& e) {
        store.LogFailure("Auth", e);
    }
    co_return auth2::AuthRet{};
}

}  // namespace qorm::player
