#include "worker/frames/clip_parts.h"

#include <sys/stat.h>

#include <cmath>

#include "base/error.h"
#include "base/log.h"
#include "recording/manager.h"
#include "store/recording.h"
#include "worker/frames/ffmpeg_frames.h"

namespace tavrel::worker {
namespace {

// Where the recording keeps event clips, under the data directory.
constexpr std::string_view kClipFolder = "Events";

// The clip's file with every link resolved, or nothing when it is not a
// non-empty regular file inside root (root resolved as well).
std::optional<std::filesystem::path> ClipFile(const std::filesystem::path& root, const std::filesystem::path& file) {
  std::error_code ec;
  const auto real_root = std::filesystem::canonical(root, ec);
  if (ec) return std::nullopt;
  const auto real = std::filesystem::canonical(file, ec);
  if (ec) return std::nullopt;
  const auto rel = real.lexically_relative(real_root);
  if (rel.empty() || *rel.begin() == ".." || rel.is_absolute()) return std::nullopt;
  struct stat st {};
  // stat, not open: a FIFO would block whoever opens it.
  if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return std::nullopt;
  return real;
}

ClipPart MakePart(const store::EventClip& row, std::filesystem::path file, int w, int h) {
  ClipPart p;
  p.start_ms = row.start_ms;
  p.end_ms = row.end_ms;
  p.width = w;
  p.height = h;
  p.file = std::move(file);
  p.frames = [path = p.file.string(), w, h, row_start = row.start_ms](
                 const base::Deadline& ctx, int64_t from_ms, int64_t to_ms, const TimedFrameFn& fn, double fps) {
    FFmpegFrames(
        ctx, path, w, h,
        [&](int64_t i, const img::RGB& pic) {
          return fn(from_ms + static_cast<int64_t>(std::floor(static_cast<double>(i) * 1000 / fps)), pic);
        },
        static_cast<double>(from_ms - row_start) / 1000, static_cast<double>(to_ms - from_ms) / 1000, fps);
  };
  return p;
}

}  // namespace

std::vector<ClipPart> EventClipParts(store::Store& store, recording::Manager* manager, std::string_view event_id) {
  if (manager == nullptr) return {};
  std::vector<store::EventClip> rows;
  try {
    rows = store::EventClips(store, event_id);
  } catch (const std::exception& e) {
    log::Warn("clip frames: clip rows", {{"event", event_id}, {"error", e.what()}, {"kind", KindOf(e)}});
    return {};
  }
  const std::filesystem::path root = manager->Abs(kClipFolder);
  std::vector<ClipPart> parts;
  for (const store::EventClip& row : rows) {
    auto file = ClipFile(root, manager->Abs(row.path + ".mp4"));
    if (!file) continue;
    int64_t w = row.width, h = row.height;
    if (!(row.state == "ready" && w > 0 && h > 0)) {
      try {
        const recording::ClipTimes t = manager->Times(row);
        w = t.width;
        h = t.height;
      } catch (const std::exception&) {
        continue;  // its size cannot be learned
      }
    }
    if (!FrameSideOK(w) || !FrameSideOK(h)) continue;
    parts.push_back(MakePart(row, std::move(*file), static_cast<int>(w), static_cast<int>(h)));
  }
  return parts;
}

}  // namespace tavrel::worker
