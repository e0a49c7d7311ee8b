// What the hub keeps of a turning camera in the meta table under "ptz:"
// followed by the camera id: its home, presets and automatic-return delay,
// and how many steps it stands from home, so that a camera left turned is
// still known to be turned after a restart.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "provider/provider.h"

namespace tavrel::worker {

// Steps from home: x counts "right" up and "left" down, y "up" up and
// "down" down.
using PtzSteps = std::array<int64_t, 2>;

struct PtzPreset {
  std::string id, name;
  provider::Position at;  // where the camera was when the preset was taken
  PtzSteps steps{0, 0};   // the steps from home then
};

struct PtzSaved {
  std::optional<provider::Position> home;
  std::vector<PtzPreset> presets;
  std::optional<int64_t> auto_return_s;  // none: never set; 0: never return
  PtzSteps steps_from_home{0, 0};        // as at the end of the last burst
};

inline constexpr size_t kMaxPtzPresets = 16;
inline constexpr int64_t kMaxPtzSteps = 1'000'000;

std::string PtzKey(const std::string& did);

json::Json PositionJson(const provider::Position& p);
json::Json PresetJson(const PtzPreset& p);
json::Json StepsJson(const PtzSteps& s);
json::Json EncodePtzSaved(const PtzSaved& s);
// Reads the stored form strictly; throws json::DecodeError (also for more
// than kMaxPtzPresets presets).
PtzSaved DecodePtzSaved(const json::Json& value);

}  // namespace tavrel::worker
