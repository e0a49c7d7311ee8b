#include "recording/reconcile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "base/log.h"
#include "recording/manager.h"
#include "recording/mp4_reader.h"
#include "recording/names.h"
#include "recording/walk.h"
#include "store/recording.h"

namespace tavrel::recording {
namespace {

constexpr int64_t kStaleMs = 10 * 60 * 1000;  // younger files may still be written

bool Missing(const std::filesystem::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) != 0 && errno == ENOENT;
}

int64_t MtimeMs(const struct stat& st) { return int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1'000'000; }

// Removes data_dir/rel when rel names a file inside data_dir.
void RemoveRel(const std::filesystem::path& data_dir, const std::string& rel) {
  const std::filesystem::path abs = data_dir / rel;
  if (RelPath(data_dir, abs) != rel) return;
  ::unlink(abs.c_str());
}

void WipeFiles(store::Store& s, const std::filesystem::path& data_dir, bool keep_pinned,
               const std::function<void(const std::filesystem::path&)>& remove_empty_dirs) {
  for (const store::Segment& seg : store::AllSegments(s)) RemoveRel(data_dir, seg.path);
  for (const store::EventClip& c : store::AllClips(s)) {
    if (keep_pinned && c.pinned) continue;
    RemoveRel(data_dir, c.path + ".mp4");
    RemoveRel(data_dir, c.path + ".jpg");
  }
  store::ClearRecordings(s, keep_pinned);
  if (!keep_pinned) {
    WalkFiles(data_dir / "Events", [&](const std::filesystem::path& p, const struct stat&) {
      if (auto rel = RelPath(data_dir, p); rel && IsClipFile(*rel)) ::unlink(p.c_str());
    });
  }
  remove_empty_dirs(data_dir / "Recordings");
  remove_empty_dirs(data_dir / "Events");
}

}  // namespace

void Wipe(store::Store& store, const std::filesystem::path& data_dir, bool keep_pinned) {
  WipeFiles(store, data_dir, keep_pinned, RemoveEmptyDirs);
}

void Manager::Wipe(bool keep_pinned) {
  {
    std::lock_guard lock(mu_);
    holds_.clear();
  }
  // Rings keep writing: folders go only under the folder lock, so a ring
  // never loses the folder it is about to create a file in.
  WipeFiles(*cfg_.store, cfg_.data_dir, keep_pinned, [this](const std::filesystem::path& root) {
    std::lock_guard lock(dir_mu_);
    RemoveEmptyDirs(root);
  });
}

void Manager::RemoveClipFiles(const std::string& path) {
  RemoveRel(cfg_.data_dir, path + ".mp4");
  RemoveRel(cfg_.data_dir, path + ".jpg");
  if (RelPath(cfg_.data_dir, Abs(path)) == path) RemoveIfEmpty(Abs(path).parent_path());
}

void Manager::Reconcile() {
  store::Store& s = *cfg_.store;
  const int64_t now = cfg_.clock->NowMs();
  std::set<std::string, std::less<>> segments, clips;
  try {
    for (const store::Segment& seg : store::AllSegments(s)) {
      segments.insert(seg.path);
      if (Missing(Abs(seg.path))) store::DeleteSegment(s, seg.id);
    }
    for (const store::EventClip& c : store::AllClips(s)) {
      clips.insert(c.path + ".mp4");
      if (c.state == "ready" && Missing(Abs(c.path + ".mp4"))) store::ExpireClip(s, c.event_id, c.part);
    }
    std::set<std::string> gone;
    for (const store::EventClip& c : store::OrphanClips(s)) {
      RemoveClipFiles(c.path);
      if (gone.insert(c.event_id).second) store::DeleteClipRows(s, c.event_id);
    }
    const FolderOwners owners = LoadOwners();
    WalkFiles(cfg_.data_dir / "Recordings", [&](const std::filesystem::path& p, const struct stat&) {
      const auto rel = Rel(p);
      if (rel && rel->ends_with(".mp4") && !segments.contains(*rel)) IndexFile(p, *rel, owners);
    });
  } catch (const std::exception& e) {
    log::Warn("recordings not reconciled", {log::Err(e)});
    return;
  }
  WalkFiles(cfg_.data_dir / "Events", [&](const std::filesystem::path& p, const struct stat& st) {
    const auto rel = Rel(p);
    if (!rel || now - MtimeMs(st) <= kStaleMs) return;
    if (rel->ends_with(".tmp")) {
      ::unlink(p.c_str());
      return;
    }
    if (!rel->ends_with(".mp4") || clips.contains(*rel)) return;
    // Only a clip of ours goes: other video under Events is the owner's.
    try {
      FileInfo info = ReadFile(p);
      if (info.samples.empty() || info.samples.front().wall_ms <= 0) return;
    } catch (const std::exception&) {
      return;
    }
    ::unlink(p.c_str());
    RemoveRel(cfg_.data_dir, rel->substr(0, rel->size() - 4) + ".jpg");
  });
}

}  // namespace tavrel::recording
