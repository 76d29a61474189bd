#include "ops/spin_logic.hpp"

#include <optional>

#include "gamedata/result_json.hpp"
#include "log/log.hpp"

namespace qorm::ops {
namespace {

class RandProRandom final : public rng::IRandom {
  public:
    double Float64(std::string_view /*name*/) override { return rng::RandPro().Float64(); }
    int64_t Intn(int64_t n, std::string_view /*name*/) override { return rng::RandProIntn(n); }
};

}  // namespace

rng::IRandom& RandProSource() {
    static RandProRandom source;
    return source;
}

SpinLogicResult SpinLogicRealAxis(const engine::Game& game, player::SlotCells& slot,
                                  const engine::SpinRequest& req, const SpinEnv& env) {
    gamedata::CustomData cData;
    const std::string& text = slot.Data.Get();
    if (!text.empty()) {
        if (gamedata::UnmarshalJSON(text, cData)) QLOG_ERROR("unmarshal customData error");
    }
    std::optional<rng::Random> own;
    rng::IRandom* random = env.random;
    if (random == nullptr) {
        own.emplace(slot.Ops.Get(), /*isTest=*/false, /*named=*/true,
                    env.streams != nullptr ? *env.streams : rng::DefaultRegistry(),
                    env.fallback != nullptr ? *env.fallback : rng::Fallback());
        random = &*own;
    }
    rng::IRandom& randPro = env.randPro != nullptr ? *env.randPro : RandProSource();

    engine::GameState state = engine::GameStateFrom(cData);
    gamedata::ImageList images = gamedata::ImageList::MakeEmpty();
    const engine::SpinOutcome out =
        engine::PlaySpin(game, state, static_cast<int32_t>(slot.FgCount.Get()),
                         static_cast<int32_t>(slot.Status.Get()), req, *random, randPro, &images);

    engine::StoreGameState(state, cData);
    if (out.spinImage.replace) cData.SpinImage = images;
    if (out.spinImage.append) {
        for (const auto& img : images) cData.SpinImage.push_back(img);
    }
    if (out.spinImage.dropFirst && !cData.SpinImage.empty()) cData.SpinImage.erase(cData.SpinImage.begin());

    SpinLogicResult r;
    if (auto si = gamedata::MarshalJSON(gamedata::Images{images})) r.spinList = std::move(*si);
    if (auto data = gamedata::MarshalJSON(cData)) {
        slot.Data.Set(std::move(*data));
    } else {
        QLOG_ERROR("bug MarshalJSON cdata");
        slot.Data.Set(std::string());
    }
    slot.FgCount.Set(out.fgCount);
    slot.Status.Set(out.status);
    if (out.featureEnded) slot.Select.Set(-1);
    r.fgCount = out.fgCount;
    r.win = out.win;
    r.mul = out.mul;
    r.featureStarted = out.isTriggerFree && !out.isFree;
    r.maxWin = out.isMaxWin;
    return r;
}

}  // namespace qorm::ops
