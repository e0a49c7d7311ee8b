#include "worker/ptz/ptz_bodies.h"

#include <cmath>

#include "base/text.h"
#include "provider/errors.h"

namespace tavrel::worker {
namespace {

bool IdChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool ValidPresetId(const std::string& id) {
  if (id.empty() || id.size() > 32) return false;
  for (char c : id) {
    if (!IdChar(c)) return false;
  }
  return true;
}

}  // namespace

std::optional<PtzRefusal> ReadPtzSettings(const json::Json& body, int64_t& auto_return_s) {
  json::ObjectReader r(body);
  const auto value = r.Raw("auto_return_s");  // null counts as missing
  r.Finish();
  const PtzRefusal refusal{"auto_return_s 0…3600 (0: never)", std::nullopt};
  if (!value) return refusal;
  auto_return_s = json::AsInt64(*value, "auto_return_s");
  if (auto_return_s < 0 || auto_return_s > kMaxAutoReturnS) return refusal;
  return std::nullopt;
}

std::optional<PtzRefusal> ReadPtzStep(const json::Json& body, PtzStepBody& out) {
  json::ObjectReader r(body);
  out.direction = r.Optional<std::string>("direction").value_or("");
  const int64_t steps = r.Optional<int64_t>("steps").value_or(0);
  r.Finish();
  if (!provider::ValidDirection(out.direction) || steps < 0 || steps > PtzCam::kMaxPending) {
    return PtzRefusal{"direction left|right|up|down, steps 1…10", std::nullopt};
  }
  out.steps = steps == 0 ? 1 : steps;
  return std::nullopt;
}

std::optional<PtzRefusal> ReadPtzMove(const json::Json& body, PtzMoveBody& out) {
  json::ObjectReader r(body);
  out.pan = r.Optional<double>("pan").value_or(0);
  out.tilt = r.Optional<double>("tilt").value_or(0);
  const double zoom = r.Optional<double>("zoom").value_or(0);
  const auto speed = r.Optional<double>("speed");
  r.Finish();
  out.speed = speed.value_or(0.5);
  const auto within = [](double v, double lo, double hi) { return std::isfinite(v) && v >= lo && v <= hi; };
  if (!within(out.pan, -1, 1) || !within(out.tilt, -1, 1) || !within(zoom, -1, 1) || !within(out.speed, 0, 1)) {
    return PtzRefusal{"pan, tilt, zoom -1…1, speed 0…1", std::nullopt};
  }
  return std::nullopt;
}

std::optional<PtzRefusal> ReadPtzPresets(const json::Json& body, std::vector<PtzPresetItem>& out) {
  json::ObjectReader r(body);
  std::vector<json::Json> items = r.Items("items");
  r.Finish();
  if (items.size() > kMaxPtzPresets) return PtzRefusal{"at most 16 presets", std::nullopt};
  out.clear();
  for (size_t i = 0; i < items.size(); ++i) {
    json::ObjectReader ir(std::move(items[i]));
    PtzPresetItem item;
    const auto id = ir.Optional<std::string>("id");
    item.name = std::string(base::Trim(ir.Optional<std::string>("name").value_or("")));
    item.here = ir.Optional<bool>("here").value_or(false);
    ir.Finish();
    if (item.name.empty() || item.name.size() > kMaxPresetName || (id && !ValidPresetId(*id))) {
      return PtzRefusal{"each preset needs a name (1–40 characters)", i};
    }
    item.id = id.value_or("");
    out.push_back(std::move(item));
  }
  return std::nullopt;
}

void ReadPtzEmpty(const json::Json& body) { json::ObjectReader(body).Finish(); }

}  // namespace tavrel::worker
