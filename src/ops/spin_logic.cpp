#include "ops/spin_logic.hpp"

#include <memory>
#include <optional>
#include <string_view>

#include "engine/image_record.hpp"
#include "gamedata/result_json.hpp"
#include "log/log.hpp"

namespace qorm::ops {
namespace {

class RandProRandom final : public rng::IRandom {
  public:
    double Float64(std::string_view /*name*/) override { return rng::RandPro().Float64(); }
    int64_t Intn(int64_t n, std::string_view /*name*/) override { return rng::RandProIntn(n); }
};

constexpr size_t kUnknownSize = std::string_view::npos;

// The carried state as a spin reads it from the text of "Data", and where that text holds the
// stored images. Made only with a text written here, so that the images' text is in the
// writer's own form: a spin that keeps them, adds to them or drops the first copies their text
// instead of reading and writing them again.
struct CarriedState final : player::CellMemo {
    engine::GameState state;
    size_t imagesAt = 0;  // the "SpinImage" value: null or [...]
    size_t imagesSize = 0;
    size_t firstSize = kUnknownSize;  // the text of its first image, when it has one and it is known
};

// A list of images as JSON text, and the size of its first element's text when known.
struct ListText {
    std::string_view text;
    size_t firstSize = kUnknownSize;
    bool Empty() const { return text == "null" || text == "[]"; }
};

// The list without its first element ("[a,b]" -> "[b]", "[a]" -> "[]"), built in `room` when it
// has to be. An empty text when the first element's size is not known.
ListText DropFirst(const ListText& list, std::string& room) {
    if (list.firstSize == kUnknownSize) return {};
    const std::string_view rest = list.text.substr(1 + list.firstSize);  // "]" or ",b,...]"
    if (rest == "]") return {"[]", kUnknownSize};
    std::string next;
    next.reserve(rest.size());
    next.push_back('[');
    next.append(rest.substr(1));
    room = std::move(next);
    return {room, kUnknownSize};
}

// Writes a list of image records as the CustomData writer does, noting its first element's size.
bool WriteImageList(std::string& out, const gamedata::ImageList& list, size_t& firstSize) {
    firstSize = kUnknownSize;
    if (list.IsNull()) {
        out.append("null");
        return true;
    }
    out.push_back('[');
    for (size_t i = 0; i < list.size(); ++i) {
        if (i != 0) out.push_back(',');
        const size_t at = out.size();
        if (!list[i]) {
            out.append("null");
        } else if (!gamedata::AppendJSON(out, *list[i])) {
            return false;
        }
        if (i == 0) firstSize = out.size() - at;
    }
    out.push_back(']');
    return true;
}

constexpr std::string_view kImagesPrefix = "{\"si\":";

// The text of the carried state with the stored images given as their JSON list (the layout of
// the CustomData writer); notes where the images are in `memo`. False when a real has no JSON form.
bool WriteState(std::string& out, const engine::GameState& s, const ListText& images, CarriedState& memo) {
    out.append("{\"Tw\":");
    if (!gamedata::AppendFloat(out, s.Tw)) return false;
    out.append(",\"Sstw\":");
    if (!gamedata::AppendFloat(out, s.Sstw)) return false;
    out.append(",\"SpinImage\":");
    memo.imagesAt = out.size();
    memo.imagesSize = images.text.size();
    memo.firstSize = images.firstSize;
    out.append(images.text);
    out.append(",\"scatterNum\":");
    gamedata::AppendInt(out, s.ScatterNum);
    out.append(",\"boardMul\":");
    if (s.HasBoardMul) {
        engine::AppendGridJSON(out, s.BoardMul);
    } else {
        out.append("null");
    }
    out.append(",\"Idx\":");
    gamedata::AppendInt(out, s.Idx);
    out.push_back('}');
    return true;
}

}  // namespace

rng::IRandom& RandProSource() {
    static RandProRandom source;
    return source;
}

SpinLogicResult SpinLogicRealAxis(const engine::Game& game, player::SlotCells& slot,
                                  const engine::SpinRequest& req, const SpinEnv& env) {
    const std::string& text = slot.Data.Get();
    const auto* carried = dynamic_cast<const CarriedState*>(slot.Data.Memo());
    // The whole stored state, read only when the text has no memo or its stored images change in
    // a way their text cannot follow.
    std::optional<gamedata::CustomData> cData;
    const auto readState = [&]() -> gamedata::CustomData& {
        if (!cData) {
            cData.emplace();
            if (!text.empty() && gamedata::UnmarshalJSON(text, *cData))
                QLOG_ERROR("unmarshal customData error");
        }
        return *cData;
    };
    engine::GameState state = carried != nullptr ? carried->state : engine::GameStateFrom(readState());

    std::optional<rng::Random> own;
    rng::IRandom* random = env.random;
    if (random == nullptr) {
        own.emplace(std::string(slot.Ops.Get()), /*isTest=*/false, /*named=*/true,
                    env.streams != nullptr ? *env.streams : rng::DefaultRegistry(),
                    env.fallback != nullptr ? *env.fallback : rng::Fallback());
        random = &*own;
    }
    rng::IRandom& randPro = env.randPro != nullptr ? *env.randPro : RandProSource();

    // The steps of the spin; kept from spin to spin on each thread for their room.
    thread_local engine::StepImages steps;
    steps.clear();
    const engine::SpinOutcome out =
        engine::PlaySpin(game, state, static_cast<int32_t>(slot.FgCount.Get()),
                         static_cast<int32_t>(slot.Status.Get()), req, *random, randPro, &steps);

    std::string si;
    si.reserve(kImagesPrefix.size() + 1280 * steps.size() + 3);
    si.append(kImagesPrefix).push_back('[');
    bool siWritten = true;
    size_t firstStepSize = kUnknownSize;
    for (size_t i = 0; i < steps.size() && siWritten; ++i) {
        if (i != 0) si.push_back(',');
        const size_t at = si.size();
        siWritten = engine::AppendStepJSON(si, game, steps[i]);
        if (i == 0) firstStepSize = si.size() - at;
    }
    si.append("]}");

    // The stored images after the spin, as their JSON list, worked out on their text where it can
    // be; otherwise on the records read from the state.
    const engine::SpinImageChange& change = out.spinImage;
    std::string joined;
    ListText stored;
    bool storedWritten = true;
    const bool onText = carried != nullptr && siWritten;
    if (onText) {
        const ListText spun{
            std::string_view(si).substr(kImagesPrefix.size(), si.size() - kImagesPrefix.size() - 1),
            firstStepSize};
        stored = change.replace
                     ? spun
                     : ListText{std::string_view(text).substr(carried->imagesAt, carried->imagesSize),
                                carried->firstSize};
        if (change.append && !steps.empty()) {
            if (stored.Empty()) {
                stored = spun;
            } else {
                joined.reserve(stored.text.size() + spun.text.size());
                joined.append(stored.text.substr(0, stored.text.size() - 1))
                    .append(",")
                    .append(spun.text.substr(1));
                stored.text = joined;
            }
        }
        if (change.dropFirst && !stored.Empty()) stored = DropFirst(stored, joined);
    }
    if (!onText || stored.text.empty()) {
        gamedata::ImageList images = gamedata::ImageList::MakeEmpty();
        if (change.replace || change.append) {
            for (const engine::StepImage& step : steps) images.push_back(engine::RecordImage(game, step));
        }
        gamedata::ImageList& kept = readState().SpinImage;
        if (change.replace) kept = images;
        if (change.append) {
            for (const auto& img : images) kept.push_back(img);
        }
        if (change.dropFirst && !kept.empty()) kept.erase(kept.begin());
        joined.clear();
        storedWritten = WriteImageList(joined, kept, stored.firstSize);
        stored.text = joined;
    }

    // The new text is written in a buffer kept on each thread; it changes places with the text
    // it replaces, so neither the buffer nor the memo is allocated again on most spins.
    thread_local std::string written;
    written.clear();
    std::unique_ptr<player::CellMemo> taken = slot.Data.TakeMemo();
    std::unique_ptr<CarriedState> memo(dynamic_cast<CarriedState*>(taken.get()) != nullptr
                                           ? static_cast<CarriedState*>(taken.release())
                                           : new CarriedState);
    if (storedWritten && WriteState(written, state, stored, *memo)) {
        memo->state = state;
        if (!state.HasBoardMul) engine::ClearGrid(memo->state.BoardMul);
        if (written.capacity() <= 2 * written.size() + 1024) {
            slot.Data.Exchange(written, std::move(memo));
        } else {
            slot.Data.Set(written, std::move(memo));  // a fitted copy: a large buffer stays here
        }
    } else {
        QLOG_ERROR("bug MarshalJSON cdata");
        slot.Data.Set(std::string());
    }
    slot.FgCount.Set(out.fgCount);
    slot.Status.Set(out.status);
    if (out.featureEnded) slot.Select.Set(-1);

    SpinLogicResult r;
    if (siWritten) r.spinList = std::move(si);
    r.fgCount = out.fgCount;
    r.win = out.win;
    r.mul = out.mul;
    r.featureStarted = out.isTriggerFree && !out.isFree;
    r.maxWin = out.isMaxWin;
    return r;
}

}  // namespace qorm::ops
