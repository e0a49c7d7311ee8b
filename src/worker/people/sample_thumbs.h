// What the sample API shows of body and skeleton samples beyond the
// gallery's own thumbnails: a drawn thumbnail (the picture scaled to at most
// 320 px on its longer side, with the estimated pose drawn in for a
// skeleton sample whose picture carries no skeleton record), the skeleton
// record of a skeleton sample, and the two small caches of both.
//
// The caches hold sample pictures of the household in memory, so an entry
// goes as soon as its sample is deleted, discarded or moved, or its person
// deleted (Forget, ForgetPerson); otherwise the oldest entry goes past the
// bound.
//
// Threads: any. Each cache has its own mutex, held for one get, put or
// drop; reading, decoding, estimating and drawing run outside it, so two
// requests for one sample may both render it (the later store wins).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/encoding.h"
#include "vision/gallery/sample.h"
#include "vision/img/rgb.h"
#include "vision/img/still.h"
#include "vision/pose/keypoints.h"
#include "vision/skeleton/record.h"
#include "worker/people/person_reading.h"

namespace tavrel::gallery {
class Store;
}

namespace tavrel::worker {

// The sample pictures' bounds: a side and the pixels in all (64-bit).
inline constexpr int64_t kMaxSampleSide = 12'000;
inline constexpr int64_t kMaxSamplePixels = 50'000'000;

inline constexpr int64_t kThumbSide = 320;  // longer side of a drawn thumbnail; never enlarged
inline constexpr int kThumbQuality = 82;
inline constexpr float kMinJointScore = 0.3f;  // joints and bones below it are not drawn
inline constexpr size_t kThumbCacheSize = 64;
inline constexpr size_t kRecordCacheSize = 256;

struct Colour {
  uint8_t r = 0, g = 0, b = 0;
};
inline constexpr Colour kBoneColour{255, 255, 255};
inline constexpr Colour kJointColour{61, 214, 140};

// A filled disc of radius r around the pixel (int(x + 0.5), int(y + 0.5));
// pixels outside the picture are skipped.
void Dot(img::RGB& pic, int r, float x, float y, Colour c);
// Discs of radius width / 2 at n + 1 even steps from one end to the other,
// n being the integer part of the longer axis distance, plus 1.
void Line(img::RGB& pic, int width, float x0, float y0, float x1, float y1, Colour c);
// The 16 bones (white, width 2) between joints both scored at least
// kMinJointScore, then those joints (green discs of radius 3), each joint's
// coordinates times scale.
void DrawSkeleton(img::RGB& pic, const vision::pose::Keypoints& joints, float scale);

// The picture (JPEG or PNG) scaled to at most kThumbSide on its longer side,
// with the pose that estimate finds inside 3/26..23/26 of the full picture
// drawn in (an empty estimate, or one that throws: no drawing), as a JPEG of
// quality kThumbQuality. Nothing when it does not decode (over
// kMaxSamplePixels included) or the encoder fails.
std::optional<base::Bytes> RenderSampleThumb(img::ByteView picture, const PoseEstimate& estimate);

// A bounded map from sample id to a value and its person: entries go in
// the order they were first stored once more than limit are held; storing
// a key again replaces its value in place.
template <typename V>
class SampleCache {
 public:
  explicit SampleCache(size_t limit) : limit_(limit) {}

  std::optional<V> Get(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = map_.find(id);
    if (it == map_.end()) return std::nullopt;
    return it->second.second;
  }
  void Put(const std::string& id, const std::string& person_id, V value) {
    std::lock_guard lock(mu_);
    auto [it, fresh] = map_.try_emplace(id, person_id, std::move(value));
    if (!fresh) {
      it->second = {person_id, std::move(value)};
      return;
    }
    order_.push_back(id);
    while (order_.size() > limit_) {
      map_.erase(order_.front());
      order_.pop_front();
    }
  }
  // Drops the entries of which drop(id, person) is true.
  void DropIf(const std::function<bool(const std::string&, const std::string&)>& drop) {
    std::lock_guard lock(mu_);
    for (auto it = order_.begin(); it != order_.end();) {
      auto m = map_.find(*it);
      if (drop(m->first, m->second.first)) {
        map_.erase(m);
        it = order_.erase(it);
      } else {
        ++it;
      }
    }
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return map_.size();
  }

 private:
  const size_t limit_;
  mutable std::mutex mu_;
  std::deque<std::string> order_;                         // guarded by mu_
  std::map<std::string, std::pair<std::string, V>> map_;  // guarded by mu_
};

class SampleThumbs {
 public:
  // gallery: the open gallery, or null. pose: the loaded pose estimator,
  // or an empty function without one.
  SampleThumbs(std::function<std::shared_ptr<gallery::Store>()> gallery, std::function<PoseEstimate()> pose)
      : gallery_(std::move(gallery)), pose_(std::move(pose)) {}

  // The drawn thumbnail of a sample (cached): only a skeleton sample
  // without a record, with a pose estimator, gets the pose drawn; nothing
  // when the original cannot be read or rendered (nothing cached then).
  std::optional<base::Bytes> MadeSampleThumb(const gallery::Sample& s);
  // The skeleton record of a skeleton sample (cached, also its absence);
  // null for another type, when the picture carries no usable record or
  // cannot be read (the last not cached, so a later call tries again).
  std::shared_ptr<const skeleton::Record> SkeletonOf(const gallery::Sample& s);
  // The same record's overlay as the sample list writes it
  // (samplereview::OverlayJson), kept with the record: every list shows
  // the same overlays again.
  std::shared_ptr<const std::string> OverlayJsonOf(const gallery::Sample& s);

  // Drops a sample's entries (deleted, discarded, moved to another person).
  void Forget(const std::string& sample_id);
  // Drops every entry of a person's samples (the person deleted).
  void ForgetPerson(const std::string& person_id);

  const SampleCache<base::Bytes>& thumbs() const { return thumbs_; }
  struct Skeleton {
    skeleton::Record record;
    std::string overlay_json;
  };
  // A null entry remembers a picture without a usable record.
  const SampleCache<std::shared_ptr<const Skeleton>>& records() const { return records_; }

 private:
  std::optional<base::Bytes> Original(const std::string& id);
  std::shared_ptr<const Skeleton> SkeletonEntry(const gallery::Sample& s);

  std::function<std::shared_ptr<gallery::Store>()> gallery_;
  std::function<PoseEstimate()> pose_;
  SampleCache<base::Bytes> thumbs_{kThumbCacheSize};
  SampleCache<std::shared_ptr<const Skeleton>> records_{kRecordCacheSize};
};

}  // namespace tavrel::worker
