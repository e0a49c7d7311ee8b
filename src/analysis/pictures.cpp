#include "analysis/pictures.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/error.h"
#include "base/files.h"
#include "base/log.h"
#include "vision/img/jpeg_encode.h"
#include "vision/pipeline/observation.h"

namespace tavrel::analysis {
namespace {

namespace fs = std::filesystem;

// 9999-12-31T23:59:59.999Z: the last moment with a four-digit year.
constexpr int64_t kLastFourDigitMs = 253402300799999;

// An HD frame the snapshot may read: both sides at least 2 and planes that
// hold what the sides promise, counted in 64 bits so that no size can wrap.
bool UsableHd(const img::NV12& hd) {
  if (hd.w() < 2 || hd.h() < 2 || hd.w() > img::kMaxSide || hd.h() > img::kMaxSide) return false;
  const auto w = uint64_t(hd.w()), h = uint64_t(hd.h());
  return hd.y().size() >= w * h && hd.uv().size() >= w * (h / 2);
}

bool UsableSd(const img::RGB& sd) {
  const auto bytes = img::RgbBytes(sd.w(), sd.h());
  return sd.w() >= 1 && sd.h() >= 1 && bytes && sd.pix().size() == *bytes;
}

bool Exists(const fs::path& data_dir, std::string_view relative) {
  const auto file = SnapshotPath(data_dir, relative);
  struct stat st {};
  return file && ::lstat(file->c_str(), &st) == 0;
}

}  // namespace

std::string SnapshotName(const store::Event& row) {
  namespace chr = std::chrono;
  // The UTC date is plain arithmetic on the time: no zone is looked up.
  const chr::sys_time<chr::milliseconds> at{chr::milliseconds{std::clamp<int64_t>(row.start_ms, 0, kLastFourDigitMs)}};
  const chr::year_month_day ymd{chr::floor<chr::days>(at)};
  return fmt::format("events/{:04}/{:02}/{:02}/{}.jpg", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()),
                     row.id);
}

bool SnapshotPathAllowed(std::string_view relative) {
  // Stored paths always use "/"; a backslash or NUL is no name this hub
  // writes, and either could mean something else to a file system.
  return relative.size() >= 7 && relative.starts_with("events/") && relative.find("..") == std::string_view::npos &&
         relative.find('\\') == std::string_view::npos && relative.find('\0') == std::string_view::npos;
}

std::optional<fs::path> SnapshotPath(const fs::path& data_dir, std::string_view relative) {
  if (!SnapshotPathAllowed(relative)) return std::nullopt;
  return data_dir / fs::path(std::string(relative));
}

std::string FacePathOf(std::string_view snapshot) {
  if (snapshot.size() > 3 && snapshot.ends_with(".jpg")) snapshot.remove_suffix(4);
  return std::string(snapshot) + ".face.jpg";
}

std::string ThumbPathOf(std::string_view snapshot, std::string_view size) {
  if (snapshot.ends_with(".jpg")) snapshot.remove_suffix(4);
  return std::string(snapshot) + "_" + std::string(size) + ".jpg";
}

std::optional<base::Bytes> EncodeSnapshot(const img::RGB* sd, const img::NV12* hd) {
  if (hd != nullptr && UsableHd(*hd)) return img::EncodeJpeg(hd->YCbCr(kSnapshotMaxSide), kSnapshotHdQuality);
  if (sd != nullptr && UsableSd(*sd)) return img::EncodeJpeg(*sd, kSnapshotSdQuality);
  return std::nullopt;
}

void Snapshot(const fs::path& data_dir, store::Event& row, const img::RGB* sd, const img::NV12* hd) {
  const std::string name = row.snapshot.empty() ? SnapshotName(row) : row.snapshot;
  const bool existed = Exists(data_dir, name);
  if (const auto jpeg = EncodeSnapshot(sd, hd)) {
    try {
      WritePrivate(data_dir, name, *jpeg);
      row.snapshot = name;
      return;
    } catch (const std::exception& e) {
      log::Error("event snapshot not written", {{"event_id", row.id}, {"kind", KindOf(e)}});
    }
  }
  // The row never names a picture that was never written (also when its
  // path was set ahead of a frame that proved unusable); a failed
  // replacement keeps the older picture and its path.
  if (!existed) row.snapshot.clear();
}

void FaceCrop(const fs::path& data_dir, const store::Event& row, float& face_q,
              const vision::pipeline::Observation& observation) {
  const img::RGB* crop = observation.face_crop.get();
  if (crop == nullptr || !(observation.face_quality > face_q) || row.snapshot.empty()) return;
  const auto jpeg = UsableSd(*crop) ? img::EncodeJpeg(*crop, kFaceQuality) : std::nullopt;
  if (!jpeg) return;
  try {
    WritePrivate(data_dir, FacePathOf(row.snapshot), *jpeg);
    face_q = observation.face_quality;
  } catch (const std::exception& e) {
    log::Error("event face crop not written", {{"event_id", row.id}, {"kind", KindOf(e)}});
  }
}

void WritePrivate(const fs::path& data_dir, std::string_view relative, std::span<const uint8_t> bytes) {
  const auto file = SnapshotPath(data_dir, relative);
  if (!file) throw Error("event picture: refused path " + std::string(relative));
  base::MakeOwnerOnlyDir(file->parent_path());
  // The temporary file is made 0600 with O_NOFOLLOW, then renamed over the
  // picture: readers see the old picture or the new one.
  base::WriteFileAtomic(*file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void RemovePictures(const fs::path& data_dir, std::string_view snapshot) {
  if (snapshot.empty()) return;
  // unlink, not remove: a stored path naming a folder removes nothing.
  for (const std::string& name :
       {std::string(snapshot), FacePathOf(snapshot), ThumbPathOf(snapshot, "s"), ThumbPathOf(snapshot, "m")}) {
    if (const auto file = SnapshotPath(data_dir, name)) ::unlink(file->c_str());
  }
}

}  // namespace tavrel::analysis
