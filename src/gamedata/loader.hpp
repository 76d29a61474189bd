#pragma once
// Loading the three game-data files.
//
// Files (in `folder`): "gameConf.json" -> GameConfig, "oddConf.json" -> OddConfig,
// "rtp_sample.json" -> two separately decoded ReelConfig entries.
//
// Game and pay files: keys exact; unknown keys skipped; null skipped; a present array or
// object replaces the field; a number with a fraction or exponent (or beyond 64 bits) where
// an integer is expected reads as 0, as does an "odds" key that is not a decimal integer;
// a value of the wrong JSON kind stops the decoding ("Error decoding JSON: ...") with the
// fields read before it kept.
// Reel file: keys matched exactly, else ignoring ASCII letter case; derived fields are
// overwritten after the load; a non-integer (fraction, exponent, overflow) or a wrong kind
// in a typed field is a decoding failure reported once while the other fields are still read
// (the faulty field keeps its value; a faulty list element reads as 0).
// For every file: text that is not well-formed JSON leaves the record untouched; a file that
// cannot be opened prints "Error opening file: <reason>". Both lines go to `out`; neither
// stops the load.
//
// Not thread-safe; meant for start-up.
#include <filesystem>
#include <ostream>
#include <string_view>

#include "gamedata/game_config.hpp"

namespace qorm::gamedata {

inline constexpr std::string_view kGameFile = "gameConf.json";
inline constexpr std::string_view kPayFile = "oddConf.json";
inline constexpr std::string_view kReelFile = "rtp_sample.json";

// Decode one file into `target` by its rules, reporting failures on `out`.
void LoadConfig(const std::filesystem::path& file, GameConfig& target, std::ostream& out);
void LoadConfig(const std::filesystem::path& file, OddConfig& target, std::ostream& out);
void LoadConfig(const std::filesystem::path& file, ReelConfig& target, std::ostream& out);

// Decode from text (same rules; `out` receives the decoding error line).
void DecodeGameConfig(std::string_view json, GameConfig& target, std::ostream& out);
void DecodeOddConfig(std::string_view json, OddConfig& target, std::ostream& out);
void DecodeReelConfig(std::string_view json, ReelConfig& target, std::ostream& out);

// Loads all three files from `folder` into `data` in order: game file, pay file, then twice
// the reel file (each: decode into a fresh ReelConfig, updateReelWeight on Normal and Free
// with GameConfigs.Row, sum BuyFreeSpinScatterWeight, append). Ends with data.Finalize().
void Load(GameData& data, const std::filesystem::path& folder, std::ostream& out);

// The folder the server reads: <cwd>/../../config/qorm, cleaned ("../../config/qorm" alone
// when the working directory cannot be read).
std::filesystem::path DefaultFolder();

}  // namespace qorm::gamedata
