// The reference pictures of object locks as files under the data
// directory: each camera's day and night picture and each lock's own
// picture, with the decoded, scaled copies the analysis is given.
//
//   references/<camera folder>/day.jpg, night.jpg
//   references/<camera folder>/locks/<lock id>.jpg
//
// The camera folder is the camera id with every ":" made "@". Every name
// is joined with base::JoinInside, so an id that could leave the folder is
// refused (kErrBadPictureName). Folders are 0700, files 0600 and written
// atomically; a file's modification time is the time its picture was
// taken, and every time shown or handed on is read from it.
//
// Threads: any. The cache of decoded own pictures has its own lock, held
// only for a look-up or a store, never while decoding.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "base/zone.h"
#include "vision/img/rgb.h"
#include "vision/lock/lock.h"

namespace tavrel::worker {

inline constexpr Sentinel kErrBadPictureName{"worker: camera or lock id is no file name"};

// A live picture kept for lock setup: the JPEG as taken, its time and the
// picture decoded and scaled to the analysis width.
struct LockCapture {
  std::string id;
  base::Bytes jpeg;
  int64_t at_ms = 0;
  std::shared_ptr<const img::RGB> ref;
};

// A decoded own reference picture and the file's time.
struct OwnPicture {
  std::shared_ptr<const img::RGB> pic;
  int64_t at_ms = 0;
};

// The analysis width's scaled size of a picture w wide and h high: w' =
// min(width or 640, w), h' = (w/2 + h*w') / w, at least 1.
std::pair<int64_t, int64_t> ScaledSize(int64_t w, int64_t h, int analysis_width);

class LockPictures {
 public:
  // zone_name empty: the machine's zone; analysis_width <= 0: 640.
  LockPictures(std::filesystem::path data_dir, base::Clock& clock, const std::string& zone_name, int analysis_width);

  // The paths; throw kErrBadPictureName for ids that are no file names.
  std::filesystem::path CameraDir(std::string_view did) const;
  std::filesystem::path ReferencePath(std::string_view did, std::string_view lighting) const;
  std::filesystem::path OwnRefPath(std::string_view did, std::string_view lock_id) const;

  // The camera's reference view {"url", "taken_at" (s), "lighting"} of the
  // newer of its pictures (day at equal times), or null without one.
  json::Json ReferenceJson(const std::string& did) const;
  // The lock view's "reference": {"url", "taken_ms"} or null.
  json::Json LockReferenceJson(const std::string& did, const std::string& lock_id) const;

  // Writes the capture as the lock's own picture and caches its scaled
  // copy; throws the write's error (the earlier file stays).
  void WriteOwnReference(const std::string& did, const std::string& lock_id, const LockCapture& capture);
  // Removes the own picture and its cache entry; failures are ignored.
  void DropOwnReference(const std::string& did, const std::string& lock_id);
  // The own picture decoded and scaled, cached while the file's time stays;
  // none when missing or unreadable.
  std::optional<OwnPicture> OwnReference(const std::string& did, const std::string& lock_id);
  // Writes the camera's picture for the lighting of now; throws.
  void WriteCameraReference(const std::string& did, const base::Bytes& jpeg, int64_t at_ms);
  // The own pictures of new locks (parallel lists; a lock without capture
  // has none). A failed write removes every own picture of the list and
  // throws. The first capture becomes the camera's picture when it has
  // none yet (a failure there is logged only).
  void SaveCaptures(const std::string& did, const std::vector<std::string>& lock_ids,
                    const std::vector<std::optional<LockCapture>>& captures);

  // "day" or "night" for the worker's clock in the hub's zone.
  std::string LightingNow() const;
  // The camera's day and night pictures decoded and scaled; own empty.
  lock::References CameraReferences(const std::string& did) const;

  // Decoded and scaled to the analysis width; none when it does not decode.
  // With full, the decoded picture's own width and height go there.
  std::optional<img::RGB> DecodeScaled(const base::Bytes& jpeg, std::pair<int64_t, int64_t>* full = nullptr) const;

 private:
  void WritePicture(const std::filesystem::path& path, const base::Bytes& jpeg, int64_t at_ms) const;

  std::filesystem::path root_;
  base::Clock& clock_;
  base::Zone zone_;
  int width_;

  struct Cached {
    int64_t mod_ns = 0;
    std::shared_ptr<const img::RGB> pic;
  };
  std::mutex mu_;
  std::map<std::string, Cached, std::less<>> cache_;  // by lock id; guarded by mu_
};

}  // namespace tavrel::worker
