#include "worker/locks/lock_pictures.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "locks/references.h"
#include "vision/img/still.h"

namespace tavrel::worker {
namespace {

namespace fs = std::filesystem;

constexpr int kDefaultWidth = 640;
// Pictures larger than this are not decoded (a 8K frame is 33 Mpx).
constexpr int64_t kMaxPixels = 50'000'000;

// The file's modification time in nanoseconds; none when it cannot be read.
std::optional<int64_t> ModNs(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

std::optional<int64_t> ModMs(const fs::path& path) {
  auto ns = ModNs(path);
  if (!ns) return std::nullopt;
  // Floor, also before 1970.
  return *ns >= 0 ? *ns / 1'000'000 : -((-*ns + 999'999) / 1'000'000);
}

int64_t FloorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

fs::path Joined(const fs::path& dir, std::string_view name) {
  try {
    return base::JoinInside(dir, name);
  } catch (const std::exception&) {
    throw Error(kErrBadPictureName);
  }
}

}  // namespace

std::pair<int64_t, int64_t> ScaledSize(int64_t w, int64_t h, int analysis_width) {
  int64_t tw = analysis_width > 0 ? analysis_width : kDefaultWidth;
  tw = std::min(tw, w);
  if (w <= 0) return {w, h};
  return {tw, std::max<int64_t>(1, (w / 2 + h * tw) / w)};
}

LockPictures::LockPictures(fs::path data_dir, base::Clock& clock, const std::string& zone_name, int analysis_width)
    : root_(std::move(data_dir) / "references"),
      clock_(clock),
      zone_(base::Zone::NamedOrLocal(zone_name)),
      width_(analysis_width) {}

fs::path LockPictures::CameraDir(std::string_view did) const {
  std::string folder(did);
  std::replace(folder.begin(), folder.end(), ':', '@');
  return Joined(root_, folder);
}

fs::path LockPictures::ReferencePath(std::string_view did, std::string_view lighting) const {
  return Joined(CameraDir(did), std::string(lighting) + ".jpg");
}

fs::path LockPictures::OwnRefPath(std::string_view did, std::string_view lock_id) const {
  return Joined(CameraDir(did) / "locks", std::string(lock_id) + ".jpg");
}

json::Json LockPictures::ReferenceJson(const std::string& did) const {
  std::string lighting;
  int64_t at = 0;
  for (const char* l : {"day", "night"}) {
    std::optional<int64_t> ms;
    try {
      ms = ModMs(ReferencePath(did, l));
    } catch (const std::exception&) {
    }
    if (ms && (lighting.empty() || *ms > at)) {
      lighting = l;
      at = *ms;
    }
  }
  if (lighting.empty()) return nullptr;
  return {{"url", "/v1/cameras/" + did + "/reference?lighting=" + lighting},
          {"taken_at", FloorDiv(at, 1000)},
          {"lighting", lighting}};
}

json::Json LockPictures::LockReferenceJson(const std::string& did, const std::string& lock_id) const {
  std::optional<int64_t> ms;
  try {
    ms = ModMs(OwnRefPath(did, lock_id));
  } catch (const std::exception&) {
  }
  if (!ms) return nullptr;
  return {{"url", "/v1/cameras/" + did + "/locks/" + lock_id + "/reference"}, {"taken_ms", *ms}};
}

void LockPictures::WritePicture(const fs::path& path, const base::Bytes& jpeg, int64_t at_ms) const {
  base::MakeOwnerOnlyDir(path.parent_path());
  struct timespec t {};
  t.tv_sec = static_cast<time_t>(FloorDiv(at_ms, 1000));
  t.tv_nsec = static_cast<long>((at_ms - FloorDiv(at_ms, 1000) * 1000) * 1'000'000);
  base::WriteFileAtomic(path, std::string_view(reinterpret_cast<const char*>(jpeg.data()), jpeg.size()),
                        {.unique_temp = true, .mtime = t});
}

void LockPictures::WriteOwnReference(const std::string& did, const std::string& lock_id, const LockCapture& capture) {
  const fs::path path = OwnRefPath(did, lock_id);
  WritePicture(path, capture.jpeg, capture.at_ms);
  const auto mod = ModNs(path);
  std::lock_guard lock(mu_);
  if (mod && capture.ref) {
    cache_[lock_id] = {*mod, capture.ref};
  } else {
    cache_.erase(lock_id);
  }
}

void LockPictures::DropOwnReference(const std::string& did, const std::string& lock_id) {
  try {
    std::error_code ec;
    fs::remove(OwnRefPath(did, lock_id), ec);
  } catch (const std::exception&) {
  }
  std::lock_guard lock(mu_);
  cache_.erase(lock_id);
}

std::optional<img::RGB> LockPictures::DecodeScaled(const base::Bytes& jpeg, std::pair<int64_t, int64_t>* full) const {
  auto rgb = img::FromImage(jpeg, kMaxPixels);
  if (!rgb || rgb->empty()) return std::nullopt;
  if (full != nullptr) *full = {rgb->w(), rgb->h()};
  const auto [w, h] = ScaledSize(rgb->w(), rgb->h(), width_);
  if (w == rgb->w()) return rgb;
  return rgb->Resize(w, h);
}

std::optional<OwnPicture> LockPictures::OwnReference(const std::string& did, const std::string& lock_id) {
  fs::path path;
  try {
    path = OwnRefPath(did, lock_id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const auto mod = ModNs(path);
  if (!mod) return std::nullopt;
  const int64_t at_ms = FloorDiv(*mod, 1'000'000);
  {
    std::lock_guard lock(mu_);
    auto it = cache_.find(lock_id);
    if (it != cache_.end() && it->second.mod_ns == *mod) return OwnPicture{it->second.pic, at_ms};
  }
  std::optional<std::string> bytes;
  try {
    bytes = base::ReadFile(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!bytes) return std::nullopt;
  auto pic = DecodeScaled(base::Bytes(bytes->begin(), bytes->end()));
  if (!pic) return std::nullopt;
  auto shared = std::make_shared<const img::RGB>(std::move(*pic));
  std::lock_guard lock(mu_);
  cache_[lock_id] = {*mod, shared};
  return OwnPicture{shared, at_ms};
}

std::string LockPictures::LightingNow() const { return std::string(locks::LightingNow(clock_.NowMs(), zone_)); }

void LockPictures::WriteCameraReference(const std::string& did, const base::Bytes& jpeg, int64_t at_ms) {
  WritePicture(ReferencePath(did, LightingNow()), jpeg, at_ms);
}

void LockPictures::SaveCaptures(const std::string& did, const std::vector<std::string>& lock_ids,
                                const std::vector<std::optional<LockCapture>>& captures) {
  const LockCapture* first = nullptr;
  for (size_t i = 0; i < lock_ids.size() && i < captures.size(); ++i) {
    if (!captures[i]) continue;
    try {
      WriteOwnReference(did, lock_ids[i], *captures[i]);
    } catch (const std::exception&) {
      for (const auto& id : lock_ids) DropOwnReference(did, id);
      throw;
    }
    if (first == nullptr) first = &*captures[i];
  }
  if (first == nullptr || !ReferenceJson(did).is_null()) return;
  try {
    WriteCameraReference(did, first->jpeg, first->at_ms);
  } catch (const std::exception& e) {
    log::Warn("camera reference not written", {{"did", did}, {"kind", KindOf(e)}});
  }
}

lock::References LockPictures::CameraReferences(const std::string& did) const {
  lock::References refs;
  for (const char* l : {"day", "night"}) {
    try {
      const fs::path path = ReferencePath(did, l);
      const auto ms = ModMs(path);
      if (!ms) continue;
      auto bytes = base::ReadFile(path);
      if (!bytes) continue;
      auto pic = DecodeScaled(base::Bytes(bytes->begin(), bytes->end()));
      if (!pic) continue;
      if (std::string_view(l) == "day") {
        refs.day = std::move(*pic);
        refs.day_at_ms = *ms;
      } else {
        refs.night = std::move(*pic);
        refs.night_at_ms = *ms;
      }
    } catch (const std::exception&) {
    }
  }
  return refs;
}

}  // namespace tavrel::worker
