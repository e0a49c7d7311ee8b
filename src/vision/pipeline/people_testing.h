// The people stage's test parts: a content-driven face analyser (a face
// wherever a patch of a key skin colour lies in the crop, with the
// embedding of the person that colour names), a gallery index of two
// people and figures to draw.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vision/gallery/index.h"
#include "vision/pipeline/camera.h"
#include "vision/pipeline/colour_testing.h"
#include "vision/pipeline/sources.h"

namespace tavrel::vision::pipeline {

inline constexpr size_t kEmbDim = 8;
// Unit vector along axis i.
inline std::vector<float> Axis(size_t i) {
  std::vector<float> v(kEmbDim, 0);
  v[i % kEmbDim] = 1;
  return v;
}

// Skin colours: person 1, person 2, and a stranger (nobody in the index).
inline constexpr Rgb8 kSkin1{235, 190, 160}, kSkin2{150, 100, 70}, kSkinX{255, 160, 200};

// Persons "p1" (groups "family") and "p2" with one plain prototype each.
inline std::shared_ptr<const gallery::Index> TwoPeople() {
  auto idx = std::make_shared<gallery::Index>();
  for (int i = 1; i <= 2; ++i) {
    gallery::IndexPerson p;
    p.id = "p" + std::to_string(i);
    p.groups = {i == 1 ? "family" : "guests"};
    p.face["plain"].Add(Axis(size_t(i)));
    idx->people.push_back(std::move(p));
  }
  return idx;
}

struct SkinKey {
  Rgb8 colour;
  std::vector<float> embedding;
  float quality = 0.8f;
  std::string reason{};  // a quality rejection, when set
};

inline std::vector<SkinKey> DefaultKeys() { return {{kSkin1, Axis(1)}, {kSkin2, Axis(2)}, {kSkinX, Axis(5)}}; }

// One face per key colour with at least min_pixels pixels within tol of
// it, the face box spanning them. Faces the selector refuses are not
// embedded, as the model analyser does. Thread-safe.
class SkinAnalyzer : public FaceAnalyzer {
 public:
  explicit SkinAnalyzer(std::vector<SkinKey> keys = DefaultKeys(), int tol = 0, int min_pixels = 4)
      : keys_(std::move(keys)), tol_(tol), min_pixels_(min_pixels) {}

  face::Thresholds thresholds() const override { return {0.39f, 0.25f, 0.47f, 0.9f, "masked"}; }

  std::vector<face::Face> AnalyzeSelect(const img::RGB& pic, const face::Analyzer::Select& select) override {
    std::function<std::vector<face::Face>(const img::RGB&)> extra;
    std::string fail;
    {
      std::lock_guard lock(mu_);
      calls_.push_back({pic.w(), pic.h(), {}});
      extra = extra_;
      fail = fail_;
      if (fail_once_) fail_.clear();
    }
    if (!fail.empty()) throw std::runtime_error(fail);
    std::vector<face::Face> out;
    std::vector<std::string> seen;
    for (size_t k = 0; k < keys_.size(); ++k) {
      const SkinKey& key = keys_[k];
      float x0 = 1e9f, y0 = 1e9f, x1 = -1, y1 = -1;
      int n = 0;
      auto px = pic.pix();
      for (int64_t y = 0; y < pic.h(); ++y) {
        for (int64_t x = 0; x < pic.w(); ++x) {
          const uint8_t* p = px.data() + 3 * (y * pic.w() + x);
          if (std::abs(p[0] - key.colour.r) > tol_ || std::abs(p[1] - key.colour.g) > tol_ ||
              std::abs(p[2] - key.colour.b) > tol_)
            continue;
          ++n;
          x0 = std::min(x0, float(x)), y0 = std::min(y0, float(y));
          x1 = std::max(x1, float(x + 1)), y1 = std::max(y1, float(y + 1));
        }
      }
      if (n < min_pixels_) continue;
      face::Face f;
      f.detection.box = {x0, y0, x1, y1};
      f.detection.score = 0.9f;
      f.quality.score = key.quality;
      f.quality.eye_distance = 0.4f * (x1 - x0);
      f.quality.reason = key.reason;
      if (select(f.detection) && (key.reason.empty() || key.reason == "too_blurry")) {
        f.embedding = key.embedding;
        f.aligned = img::RGB::Black(112, 112);
      }
      seen.push_back(std::to_string(k));
      out.push_back(std::move(f));
    }
    if (extra) {
      for (face::Face& f : extra(pic)) {
        if (!select(f.detection)) f.embedding.clear();
        out.push_back(std::move(f));
      }
    }
    std::lock_guard lock(mu_);
    calls_.back().keys = std::move(seen);
    return out;
  }

  struct Call {
    int64_t w = 0, h = 0;
    std::vector<std::string> keys{};  // indexes of the key colours found
  };
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Faces added to every answer (boxes in crop pixels).
  void set_extra(std::function<std::vector<face::Face>(const img::RGB&)> f) {
    std::lock_guard lock(mu_);
    extra_ = std::move(f);
  }
  void fail_next(std::string what) {
    std::lock_guard lock(mu_);
    fail_ = std::move(what);
    fail_once_ = true;
  }

 private:
  const std::vector<SkinKey> keys_;
  const int tol_, min_pixels_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::function<std::vector<face::Face>(const img::RGB&)> extra_;
  std::string fail_;
  bool fail_once_ = false;
};

// What the pipeline's cameras share (visit and face boards), for tests.
struct CameraTesting {
  static Shared& shared(Camera& c) { return c.p_; }
  static void BackPropagate(Camera& c, uint64_t id, TrackState& st, const gallery::Index* index, int64_t now_ns) {
    c.BackPropagate(id, st, index, now_ns);
  }
  static std::unique_ptr<Inheritance> Retrack(Camera& c, uint64_t id, const TrackState& st, const gallery::Index* index,
                                              int64_t now_ns) {
    return c.Retrack(id, st, index, now_ns);
  }
};

// A person facing the camera: clothes with a face patch of skin at the
// head point; from behind, no patch.
inline void Person(img::RGB& pic, const img::Rect& box, Rgb8 shirt, Rgb8 trousers, const Rgb8* skin) {
  Figure(pic, box, shirt, trousers);
  if (!skin) return;
  float cx = (box.x0 + box.x1) / 2, hy = box.y0 + 0.12f * (box.y1 - box.y0);
  float r = std::max(2.0f, 0.15f * (box.x1 - box.x0));
  Fill(pic, {cx - r, hy - r, cx + r, hy + r}, *skin);
}

}  // namespace tavrel::vision::pipeline
