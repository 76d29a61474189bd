/*
 * Serves a player's kept rounds in two forms, a protobuf reply and JSON text. History checks the
 * limit, then the caller, and only then loads the records, which Page decodes and cuts to the part
 * asked for. RoundsJson takes rounds that are already decoded. Page and RoundsJson work on their
 * arguments alone, so they need neither a store nor an admitted caller.
 */
#include "ops/history.hpp"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace qorm::ops {
namespace {

history::HistoryRet Refused(std::string_view err) {
    history::HistoryRet ret;
    ret.set_err(std::string(err));
    return ret;
}

}  // namespace

// With records C, B, A and `before` B, C is passed over, B switches collecting on but is itself
// left out, and the page is A. If no record matches, collecting never starts and the page is
// empty.
std::vector<history::Round> Page(const std::vector<std::string>& newestFirst, int limit, std::string_view before) {
    std::vector<history::Round> page;
    bool started = before.empty();
    for (const std::string& record : newestFirst) {
        // Counts collected rounds, not records read, so unparsable or passed-over records do not
        // use up the limit.
        if (static_cast<int>(page.size()) >= limit) break;
        history::Round round;
        if (!round.ParseFromString(record)) continue;
        if (!started) {
            started = round.record().orderid() == before;
            continue;
        }
        page.push_back(std::move(round));
    }
    return page;
}

boost::asio::awaitable<history::HistoryRet> History(player::Store& store, Caller caller,
                                                    const history::HistoryReq& in) {
    if (in.limit() < 0 || in.limit() > kHistoryMost) co_return Refused("server.bhf");
    // 0 means unset and becomes 20; 100 is still accepted, while 101 and -1 were refused above.
    const int limit = in.limit() == 0 ? kHistoryDefault : in.limit();
    // Touch takes no player lock, so reading history does not wait behind the player's spins.
    // Refusals other than busy share one answer, which does not tell the client the reason.
    switch (co_await Touch(store, caller, kHistoryAdmission, "History")) {
        case Refusal::kNone:
            break;
        case Refusal::kBusy:
            co_return Refused("server.busy");
        default:
            co_return Refused("server.dlgq");
    }
    std::optional<std::vector<std::string>> rounds;
    try {
        rounds = co_await store.Rounds(caller.gameType, caller.uid);
    } catch (const player::StoreError& e) {
        store.LogFailure("History", e);
        co_return Refused("server.busy");
    }
    // No value is refused like a bad caller, whereas an empty list gives a successful reply
    // without rounds.
    if (!rounds) co_return Refused("server.dlgq");
    history::HistoryRet ret;
    for (history::Round& round : Page(*rounds, limit, in.before())) *ret.add_rounds() = std::move(round);
    co_return ret;
}

std::string RoundsJson(const std::vector<history::Round>& rounds) {
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> w(out);
    // Passing the size keeps values whole even if they contain a zero byte.
    const auto text = [&](const char* key, const std::string& value) {
        w.Key(key);
        w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
    };
    const auto number = [&](const char* key, double value) {
        w.Key(key);
        w.Double(value);
    };
    const auto whole = [&](const char* key, int64_t value) {
        w.Key(key);
        w.Int64(value);
    };
    w.StartObject();
    w.Key("rounds");
    w.StartArray();
    for (const history::Round& round : rounds) {
        const slot::SpinLogData& r = round.record();
        w.StartObject();
        text("orderId", r.orderid());
        whole("time", round.time());
        text("gameType", r.gametype());
        text("uid", r.uid());
        whole("mode", r.mode());
        number("bet", r.bet());
        number("inBet", r.inbet());
        number("win", r.win());
        number("mul", r.mul());
        number("balance", r.balance());
        whole("spinType", r.spintype());
        whole("free", r.free());
        w.Key("spinList");
        // The images as the spin's reply gave them, byte for byte, once they are known to be JSON.
        rapidjson::Document images;
        // RawValue copies text unchecked, so one malformed list would break the whole document; an
        // empty or unparsable one becomes null instead. The parse also supplies the type RawValue
        // asks for.
        if (!r.spinlist().empty() && !images.Parse(r.spinlist().data(), r.spinlist().size()).HasParseError()) {
            w.RawValue(r.spinlist().data(), r.spinlist().size(), images.GetType());
        } else {
            w.Null();
        }
        text("custom", r.custom());
        // These two keys are omitted when empty, so readers must not expect them in each round.
        if (!r.ops().empty()) text("ops", r.ops());
        if (!r.opid().empty()) text("opid", r.opid());
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    return {out.GetString(), out.GetSize()};
}

}  // namespace qorm::ops
