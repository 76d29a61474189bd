#include "ops/spin_logic.hpp"

#include <memory>
#include <optional>
#include <string_view>

#include "gamedata/result_json.hpp"
#include "log/log.hpp"

namespace qorm::ops {
namespace {

class RandProRandom final : public rng::IRandom {
  public:
    double Float64(std::string_view /*name*/) override { return rng::RandPro().Float64(); }
    int64_t Intn(int64_t n, std::string_view /*name*/) override { return rng::RandProIntn(n); }
};

// The carried state as a spin reads it from the text of "Data", and where that text holds the
// stored images. Made only with a text written here, so that the images' text is in the
// writer's own form: a spin that keeps them, or adds to them, copies their text instead of
// reading and writing them again.
struct CarriedState final : player::CellMemo {
    engine::GameState state;
    size_t imagesAt = 0;  // the "SpinImage" value: null or [...]
    size_t imagesSize = 0;
};

constexpr std::string_view kImagesPrefix = "{\"si\":";

// The multiplier grid as the stored state holds it: seven columns of seven.
void AppendBoardMul(std::string& out, const engine::MulGrid& mul) {
    out.push_back('[');
    for (int x = 0; x < engine::kCols; ++x) {
        if (x != 0) out.push_back(',');
        out.push_back('[');
        for (int y = 0; y < engine::kRows; ++y) {
            if (y != 0) out.push_back(',');
            gamedata::AppendInt(out, mul[static_cast<size_t>(engine::Pos(x, y))]);
        }
        out.push_back(']');
    }
    out.push_back(']');
}

// The text of the carried state with the stored images given as their JSON list (the layout of
// the CustomData writer); notes where the images are in `memo`. False when a real has no JSON form.
bool WriteState(std::string& out, const engine::GameState& s, std::string_view images, CarriedState& memo) {
    out.append("{\"Tw\":");
    if (!gamedata::AppendFloat(out, s.Tw)) return false;
    out.append(",\"Sstw\":");
    if (!gamedata::AppendFloat(out, s.Sstw)) return false;
    out.append(",\"SpinImage\":");
    memo.imagesAt = out.size();
    memo.imagesSize = images.size();
    out.append(images);
    out.append(",\"scatterNum\":");
    gamedata::AppendInt(out, s.ScatterNum);
    out.append(",\"boardMul\":");
    if (s.HasBoardMul) {
        AppendBoardMul(out, s.BoardMul);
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
        own.emplace(slot.Ops.Get(), /*isTest=*/false, /*named=*/true,
                    env.streams != nullptr ? *env.streams : rng::DefaultRegistry(),
                    env.fallback != nullptr ? *env.fallback : rng::Fallback());
        random = &*own;
    }
    rng::IRandom& randPro = env.randPro != nullptr ? *env.randPro : RandProSource();

    gamedata::ImageList images = gamedata::ImageList::MakeEmpty();
    const engine::SpinOutcome out =
        engine::PlaySpin(game, state, static_cast<int32_t>(slot.FgCount.Get()),
                         static_cast<int32_t>(slot.Status.Get()), req, *random, randPro, &images);

    std::string si;
    si.reserve(1024 * (images.size() + 1));
    const bool siWritten = gamedata::AppendImagesJSON(si, images);

    // The stored images after the spin, as their JSON list.
    const engine::SpinImageChange& change = out.spinImage;
    std::string joined;
    std::string_view stored;
    bool storedWritten = true;
    if (carried != nullptr && siWritten && !change.dropFirst) {
        const std::string_view list =
            std::string_view(si).substr(kImagesPrefix.size(), si.size() - kImagesPrefix.size() - 1);
        stored =
            change.replace ? list : std::string_view(text).substr(carried->imagesAt, carried->imagesSize);
        if (change.append && !images.empty()) {
            if (stored == "null" || stored == "[]") {
                stored = list;
            } else {
                joined.reserve(stored.size() + list.size());
                joined.append(stored.substr(0, stored.size() - 1)).append(",").append(list.substr(1));
                stored = joined;
            }
        }
    } else {
        gamedata::ImageList& kept = readState().SpinImage;
        if (change.replace) kept = images;
        if (change.append) {
            for (const auto& img : images) kept.push_back(img);
        }
        if (change.dropFirst && !kept.empty()) kept.erase(kept.begin());
        storedWritten = gamedata::AppendImageListJSON(joined, kept);
        stored = joined;
    }

    auto memo = std::make_unique<CarriedState>();
    std::string data;
    data.reserve(stored.size() + 512);
    if (storedWritten && WriteState(data, state, stored, *memo)) {
        memo->state = state;
        if (!state.HasBoardMul) engine::ClearGrid(memo->state.BoardMul);
        slot.Data.Set(std::move(data), std::move(memo));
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
