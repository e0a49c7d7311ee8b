// Clip parts written under Events/, exports for download, and the times of
// a stored clip.
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "base/error.h"
#include "base/files.h"
#include "base/log.h"
#include "recording/errors.h"
#include "recording/fd_file.h"
#include "recording/manager.h"
#include "recording/names.h"
#include "store/events.h"

namespace tavrel::recording {
namespace {

constexpr int64_t kExportMaxMs = 600'000;
// Snapshots the engine writes are small JPEGs; anything bigger is not one.
constexpr size_t kSnapshotMaxBytes = 8 << 20;

bool Exists(const std::filesystem::path& p) {
  struct stat st;
  // Only a status that says "no such file" frees the name.
  return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace

std::string Manager::NewClipBase(const ClipJob& job) {
  const std::string folder = CameraFolder(cfg_.camera_name ? cfg_.camera_name(job.ev.did) : std::string(), job.ev.did);
  const int64_t t = job.part == 1 ? job.ev.start_ms : job.from_ms;
  const std::string first = ClipPath(folder, job.ev.kind, t, cfg_.location, job.part);
  std::string base = first;
  // Two events of one kind and camera within one second would share a name.
  for (int n = 2; Exists(Abs(base + ".mp4")); ++n) base = first + " #" + std::to_string(n);
  return base;
}

void Manager::Extract(const ClipJob& job) {
  const std::vector<Piece> pieces = Collect(job.ev.did, job.from_ms, job.to_ms);
  ReaderGuard readers(*this, PiecePaths(pieces));
  const std::string base = NewClipBase(job);
  const std::filesystem::path clip = Abs(base + ".mp4");
  std::filesystem::path tmp = clip;
  tmp += ".tmp";
  ClipStats stats;
  {
    FdFile file(Create(tmp, O_WRONLY | O_CREAT | O_TRUNC));
    try {
      WriteClip(file, pieces, stats);
      file.Sync();
      file.Close();
    } catch (...) {
      std::error_code ec;
      std::filesystem::remove(tmp, ec);
      throw;
    }
  }
  if (::rename(tmp.c_str(), clip.c_str()) != 0) {
    const int err = errno;
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    throw Error("recording: rename " + clip.string() + ": " + std::strerror(err));
  }
  CopySnapshot(job.ev.id, Abs(base + ".jpg"));

  const int64_t video_end = job.last ? job.ev.end_ms : job.to_ms;
  store::EventClip row;
  row.event_id = job.ev.id;
  row.part = job.part;
  row.did = job.ev.did;
  row.quality = pieces.front().seg.quality;
  row.start_ms = stats.start;
  row.end_ms = stats.end;
  row.bytes = stats.bytes;
  row.path = base;
  row.codec = stats.track.codec;
  row.width = stats.track.width;
  row.height = stats.track.height;
  row.fps = stats.fps();
  if (job.part == 1) row.pre_roll_ms = std::max<int64_t>(job.ev.start_ms - stats.start, 0);
  if (job.last) row.post_roll_ms = std::max<int64_t>(stats.end - job.ev.end_ms, 0);
  row.truncated = stats.start > std::max(job.ev.start_ms, job.from_ms) || stats.end < video_end;
  row.created_ms = cfg_.clock->NowMs();
  try {
    store::PutEventClip(*cfg_.store, row);
  } catch (...) {
    RemoveClipFiles(base);  // a row always names a whole file, and a file has a row
    throw;
  }
}

void Manager::CopySnapshot(const std::string& event_id, const std::filesystem::path& dest) {
  try {
    const std::string rel = store::GetEvent(*cfg_.store, event_id).snapshot;
    if (rel.empty()) return;
    // The path comes from a row: read only what lies plainly inside the
    // data directory, never through a link.
    std::optional<std::string> jpeg = base::ReadInside(cfg_.data_dir, rel, kSnapshotMaxBytes);
    if (jpeg) base::WriteFileAtomic(dest, *jpeg);
  } catch (const std::exception&) {
    // The clip stands without its poster.
  }
}

std::unique_ptr<Export> Manager::PrepareExport(std::string_view did, int64_t from_ms, int64_t to_ms) {
  if (from_ms >= to_ms) throw Error(kErrNoVideo);
  if (to_ms - from_ms > kExportMaxMs) throw Error(kErrExportTooLong);
  std::vector<Piece> pieces = Collect(did, from_ms, to_ms);
  const base::LocalTime t = cfg_.location.At(pieces.front().samples.front().wall_ms);
  const std::string folder = CameraFolder(cfg_.camera_name ? cfg_.camera_name(did) : std::string(), did);
  std::string name = fmt::format("{} {} {:02}-{:02}-{:02}.mp4", folder, DateOf(t.day), t.minute / 60, t.minute % 60, t.second);
  return std::make_unique<Export>(*this, std::move(pieces), std::move(name));
}

ClipTimes Manager::Times(const store::EventClip& clip) {
  const FileInfo info = FileIndex(Abs(clip.path + ".mp4"));
  ClipTimes times;
  times.codec = info.track.codec;
  times.width = info.track.width;
  times.height = info.track.height;
  for (const SampleRef& s : info.samples) {
    const double at = static_cast<double>(s.dts) / kMediaTimescale;
    times.samples.push_back(at);
    if (s.key) times.keyframes.push_back(at);
    times.duration = at + static_cast<double>(s.dur) / kMediaTimescale;
  }
  return times;
}

}  // namespace tavrel::recording
