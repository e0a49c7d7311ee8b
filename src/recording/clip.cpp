// Cutting a range of ring video and writing it as one MP4.
#include "recording/clip.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "recording/errors.h"
#include "recording/fd_file.h"
#include "recording/manager.h"

namespace tavrel::recording {
namespace {

// A fragment starts at every keyframe and at least once a second, as the
// ring's own fragments do, so a reader seeks in the clip as in the ring.
constexpr int64_t kFragmentMs = 1000;

}  // namespace

void CountWriter::Write(std::span<const uint8_t> bytes) {
  // Every sink here takes a write whole or throws; a throw counts nothing.
  w_.Write(bytes);
  n_ += static_cast<int64_t>(bytes.size());
}

std::vector<std::string> PiecePaths(const std::vector<Piece>& pieces) {
  std::vector<std::string> paths;
  for (const Piece& p : pieces) paths.push_back(p.seg.path);
  return paths;
}

ReaderGuard::ReaderGuard(Manager& m, std::vector<std::string> paths) : m_(m), paths_(std::move(paths)) {
  m_.Lock(paths_);
}

ReaderGuard::~ReaderGuard() { m_.Unlock(paths_); }

Export::Export(Manager& m, std::vector<Piece> pieces, std::string name)
    : m_(m), pieces_(std::move(pieces)), name_(std::move(name)), readers_(m, PiecePaths(pieces_)) {}

int64_t Export::WriteTo(ByteSink& sink) {
  ClipStats stats;
  m_.WriteClip(sink, pieces_, stats);
  return stats.bytes;
}

std::vector<Piece> Manager::Collect(std::string_view did, int64_t from_ms, int64_t to_ms) {
  std::vector<store::Segment> rows = store::Segments(*cfg_.store, did, "", from_ms, to_ms);
  const bool hd = std::any_of(rows.begin(), rows.end(), [](const store::Segment& s) { return s.quality == "hd"; });
  const std::string quality = hd ? "hd" : "sd";
  std::vector<Piece> pieces;
  for (store::Segment& row : rows) {
    if (row.quality != quality) continue;
    FileInfo info;
    try {
      info = FileIndex(Abs(row.path));
    } catch (const std::exception&) {
      continue;  // a file that cannot be read adds nothing
    }
    const std::vector<SampleRef>& all = info.samples;
    size_t begin = 0;
    if (pieces.empty()) {
      std::optional<size_t> key, first_key;
      for (size_t i = 0; i < all.size(); ++i) {
        if (!all[i].key) continue;
        if (!first_key) first_key = i;
        if (all[i].wall_ms <= from_ms) key = i;
        else break;
      }
      if (!key) key = first_key;
      if (!key) continue;  // nothing to begin with
      begin = *key;
    }
    std::vector<SampleRef> taken;
    for (size_t i = begin; i < all.size() && all[i].wall_ms <= to_ms; ++i) taken.push_back(all[i]);
    if (taken.empty()) continue;
    pieces.push_back({std::move(row), std::move(info), std::move(taken)});
  }
  if (pieces.empty()) throw Error(kErrNoVideo);
  return pieces;
}

void Manager::WriteClip(ByteSink& sink, const std::vector<Piece>& pieces, ClipStats& stats) {
  uint64_t ticks = 0;
  for (const Piece& p : pieces) {
    for (const SampleRef& s : p.samples) ticks += s.dur;
  }
  const SampleRef& last = pieces.back().samples.back();
  stats.track = pieces.front().info.track;
  stats.start = pieces.front().samples.front().wall_ms;
  stats.end = last.wall_ms + last.dur / 90;
  CountWriter counted(sink);
  // The whole duration goes into the header now: the clip is never patched,
  // so it can stream to a sink that cannot seek.
  auto finish = [&] { stats.bytes = counted.n(); };
  try {
    Muxer mux(counted, stats.track, stats.start, ticks);
    std::vector<Sample> batch;
    int64_t batch_wall = 0;
    auto flush = [&] {
      mux.Write(batch_wall, batch);
      batch.clear();
    };
    for (const Piece& p : pieces) {
      const int fd = ::open(Abs(p.seg.path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) throw Error("recording: open " + p.seg.path + ": " + std::strerror(errno));
      FdFile file(fd);
      for (const SampleRef& s : p.samples) {
        if (!batch.empty() && (s.key || s.wall_ms - batch_wall >= kFragmentMs)) flush();
        if (batch.empty()) batch_wall = s.wall_ms;
        Sample sample{base::Bytes(s.size), s.dur, s.key};
        if (file.ReadAt(static_cast<uint64_t>(s.off), sample.data) != s.size) {
          throw Error("recording: read " + p.seg.path + ": short file");
        }
        batch.push_back(std::move(sample));
        ++stats.frames;
      }
      if (!batch.empty()) flush();  // a fragment never spans two files
      file.Close();
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

}  // namespace tavrel::recording
