#include "analysis/reference.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/error.h"
#include "base/json.h"
#include "vision/models/sha256.h"

namespace tavrel::analysis {

namespace {

constexpr float kMinScore = 0.35f;
constexpr float kMinArea = 0.002f;  // smaller objects are no useful lock targets
constexpr float kMaxIoU = 0.7f;     // above this, a box repeats one already offered
constexpr size_t kMaxItems = 32;

std::string ItemID(const std::string& did, const std::string& lighting, int64_t at_ms, size_t i) {
  const std::string hex = vision::models::Sha256::Of(fmt::format("{}|{}|{}|{}", did, lighting, at_ms, i));
  return "det_" + hex.substr(0, 12);
}

}  // namespace

json::Json RefDetectionsJSON(const RefDetections& r) {
  json::Json items = json::Json::array();
  for (const RefDetection& d : r.items) {
    items.push_back({{"id", d.id},
                     {"class", d.cls},
                     {"kind", d.kind},
                     {"confidence", json::Float32(d.confidence)},
                     {"box",
                      {{"x", json::Float32(d.box.x)},
                       {"y", json::Float32(d.box.y)},
                       {"w", json::Float32(d.box.w)},
                       {"h", json::Float32(d.box.h)}}}});
  }
  json::Json j = {{"available", r.available}};
  if (!r.lighting.empty()) j["lighting"] = r.lighting;
  j["items"] = std::move(items);
  return j;
}

std::vector<RefDetection> KeepDetections(const std::vector<vision::detect::Object>& objects, int64_t width,
                                         int64_t height, const std::string& did, const std::string& lighting,
                                         int64_t at_ms) {
  std::vector<RefDetection> kept;
  if (width <= 0 || height <= 0) return kept;
  const float w = float(width), h = float(height);
  std::vector<img::Rect> boxes;  // of the kept items, in pixels (IoU does not change with the scale)
  for (const vision::detect::Object& o : objects) {
    if (kept.size() == kMaxItems) break;
    const NormBox nb{o.box.x0 / w, o.box.y0 / h, o.box.W() / w, o.box.H() / h};
    if (nb.w * nb.h < kMinArea) continue;
    if (std::any_of(boxes.begin(), boxes.end(), [&](const img::Rect& k) { return k.IoU(o.box) > kMaxIoU; })) continue;
    boxes.push_back(o.box);
    kept.push_back({ItemID(did, lighting, at_ms, kept.size()), std::string(o.label),
                    std::string(vision::detect::ClassName(o.cls)), o.score, nb});
  }
  return kept;
}

std::vector<RefDetection> ReferenceDetector::Detect(std::stop_token stop, const img::RGB& pic, const std::string& did,
                                                    const std::string& lighting, int64_t at_ms) const {
  const auto objects = detect_(vision::runtime::Context{std::move(stop)}, pic, kMinScore);
  return KeepDetections(objects, pic.w(), pic.h(), did, lighting, at_ms);
}

RefDetections ReferenceDetector::ForReference(std::stop_token stop, const std::string& did,
                                              const std::string& lighting) {
  if (lighting != "" && lighting != "day" && lighting != "night")
    throw Error(fmt::format("analysis: lighting {}", json::Dump(json::Json(lighting))));
  RefDetections r;
  if (!detect_ || !locks_) return r;
  const auto refs = locks_(did).second;
  const img::RGB* day = refs && refs->day.w() > 0 ? &refs->day : nullptr;
  const img::RGB* night = refs && refs->night.w() > 0 ? &refs->night : nullptr;
  r.lighting = lighting;
  if (r.lighting.empty()) {
    // The newer of the two; the night picture only when it is newer or alone.
    r.lighting = night != nullptr && (day == nullptr || refs->night_at_ms > refs->day_at_ms) ? "night" : "day";
  }
  const img::RGB* pic = r.lighting == "day" ? day : night;
  if (pic == nullptr) return r;
  r.taken_at_ms = r.lighting == "day" ? refs->day_at_ms : refs->night_at_ms;
  r.available = true;
  const Key key{did, r.lighting, r.taken_at_ms};
  {
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(key); it != cache_.end()) {
      r.items = it->second;
      return r;
    }
  }
  r.items = Detect(std::move(stop), *pic, did, r.lighting, r.taken_at_ms);
  std::lock_guard lock(mu_);
  std::erase_if(cache_,
                [&](const auto& e) { return std::get<0>(e.first) == did && std::get<1>(e.first) == r.lighting; });
  cache_.emplace(key, r.items);
  return r;
}

RefDetections ReferenceDetector::ForPicture(std::stop_token stop, const std::string& did, const img::RGB* pic,
                                            int64_t taken_at_ms) {
  RefDetections r;
  if (!detect_ || pic == nullptr || pic->w() <= 0) return r;
  r.available = true;
  r.taken_at_ms = taken_at_ms;
  r.items = Detect(std::move(stop), *pic, did, "capture", taken_at_ms);
  return r;
}

}  // namespace tavrel::analysis
