#include "recording/manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "base/log.h"
#include "recording/names.h"
#include "recording/ring.h"
#include "recording/walk.h"

namespace tavrel::recording {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr int64_t kClockJumpNs = 2'000'000'000;  // smaller differences are noise
constexpr std::chrono::milliseconds kClockReadWindow{100};
constexpr size_t kIndexEntries = 64;

// Qualities a camera's settings ask for; events-only cameras record HD too
// (pruning keeps only what event holds protect).
std::vector<std::string> WantedQualities(const store::RecordingSettings& s) {
  if (s.mode == "off") return {};
  if (s.mode != "continuous") return {"hd"};
  if (s.continuous_quality == "sd") return {"sd"};
  if (s.continuous_quality == "sd+hd_events") return {"hd", "sd"};
  return {"hd"};
}

}  // namespace

Manager::Manager(Config config) : cfg_(std::move(config)) {
  if (cfg_.store == nullptr || !cfg_.source) throw Error("recording: store and source are required");
  if (cfg_.clock == nullptr) cfg_.clock = &base::SystemClock();
  if (!cfg_.mono) cfg_.mono = [start = start_] { return std::chrono::steady_clock::now() - start; };
  if (!cfg_.free_bytes) cfg_.free_bytes = [] { return int64_t{-1}; };
  InitLimits(*cfg_.store, cfg_.free_bytes());
  RecoverAll();  // segments an earlier run left unfinished, before any ring writes
  Resume();      // clips of the last half hour that a stop cut off
  loop_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

Manager::~Manager() { Close(); }

void Manager::Close() {
  std::map<std::string, std::unique_ptr<Ring>> rings;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    rings.swap(rings_);
  }
  // Every ring stops at the same time; each finishes its segment.
  std::vector<std::jthread> stopping;
  for (auto& [key, ring] : rings) stopping.emplace_back([r = ring.get()] { r->Stop(); });
  stopping.clear();
  rings.clear();
  loop_.request_stop();
  if (loop_.joinable()) loop_.join();
}

std::vector<std::string> Manager::WantedKeys(const std::vector<std::string>& dids) {
  std::vector<std::string> keys;
  for (const std::string& did : dids) {
    try {
      for (const std::string& q : WantedQualities(store::GetRecordingSettings(*cfg_.store, did))) keys.push_back(did + "|" + q);
    } catch (const std::exception& e) {
      log::Warn("recording settings unreadable", {{"did", did}, log::Err(e)});
    }
  }
  return keys;
}

void Manager::Sync(const std::vector<std::string>& dids) {
  const std::vector<std::string> wanted = WantedKeys(dids);
  std::vector<std::unique_ptr<Ring>> removed;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    for (auto it = rings_.begin(); it != rings_.end();) {
      if (std::find(wanted.begin(), wanted.end(), it->first) == wanted.end()) {
        removed.push_back(std::move(it->second));
        it = rings_.erase(it);
      } else {
        ++it;
      }
    }
    for (const std::string& key : wanted) {
      if (rings_.contains(key)) continue;
      const size_t bar = key.find('|');
      rings_[key] = std::make_unique<Ring>(*this, key.substr(0, bar), key.substr(bar + 1));
    }
  }
  StopAll(removed);
}

void Manager::Restart(std::string_view did) {
  const std::string prefix = std::string(did) + "|";
  std::vector<std::string> keys;
  std::vector<std::unique_ptr<Ring>> removed;
  {
    std::lock_guard lock(mu_);
    for (auto it = rings_.begin(); it != rings_.end();) {
      if (it->first.starts_with(prefix)) {
        keys.push_back(it->first);
        removed.push_back(std::move(it->second));
        it = rings_.erase(it);
      } else {
        ++it;
      }
    }
  }
  StopAll(removed);
  std::lock_guard lock(mu_);
  if (closed_) return;
  for (const std::string& key : keys) {
    rings_[key] = std::make_unique<Ring>(*this, key.substr(0, key.find('|')), key.substr(key.find('|') + 1));
  }
}

void Manager::StopAll(std::vector<std::unique_ptr<Ring>>& rings) {
  for (auto& r : rings) r->Stop();
  rings.clear();
}

std::vector<std::string> Manager::Recording() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> keys;
  for (const auto& [key, ring] : rings_) keys.push_back(key);
  return keys;  // a std::map walks in ascending byte order
}

std::optional<Manager::RingLoad> Manager::Load(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = rings_.find(std::string(key));
  if (it == rings_.end()) return std::nullopt;
  return RingLoad{it->second->drops(), it->second->backlog()};
}

bool Manager::CanFallBack(std::string_view did) const {
  std::lock_guard lock(mu_);
  return !rings_.contains(std::string(did) + "|sd");
}

void Manager::Lock(const std::vector<std::string>& paths) {
  std::lock_guard lock(mu_);
  for (const auto& p : paths) ++readers_[p];
}

void Manager::Unlock(const std::vector<std::string>& paths) {
  std::lock_guard lock(mu_);
  for (const auto& p : paths) {
    auto it = readers_.find(p);
    if (it != readers_.end() && --it->second < 1) readers_.erase(it);
  }
}

int Manager::Readers(std::string_view path) const {
  std::lock_guard lock(mu_);
  auto it = readers_.find(path);
  return it == readers_.end() ? 0 : it->second;
}

void Manager::System(const store::SystemEvent& event) {
  try {
    store::AddSystemEvent(*cfg_.store, event);
  } catch (const std::exception& e) {
    log::Error("system event not stored", {{"kind", KindOf(e)}});
  }
  if (cfg_.system) cfg_.system(event);
}

void Manager::Indexed(const store::Segment& segment) {
  try {
    store::AddSegment(*cfg_.store, segment);
  } catch (const std::exception& e) {
    log::Error("segment not indexed", {{"kind", KindOf(e)}});
  }
}

void Manager::WriteFailed(std::string_view did, const std::exception& e) {
  log::Warn("recording write failed", {{"did", did}, {"kind", KindOf(e)}});
}

void Manager::Loop(std::stop_token stop) {
  constexpr int64_t kRingEveryMs = 60'000, kClipsEveryMs = 600'000;
  std::optional<int64_t> ring_at, clips_at;
  // Due at the first wake, after the period, and when the clock went back.
  auto due = [](std::optional<int64_t>& last, int64_t now, int64_t every) {
    if (last && now - *last >= 0 && now - *last < every) return false;
    last = now;
    return true;
  };
  while (cfg_.clock->SleepFor(milliseconds(1000), stop)) {
    WatchClock();
    const int64_t now = cfg_.clock->NowMs();
    OpenParts();
    ExtractDue();  // before pruning, which then finds the holds moved on
    if (due(ring_at, now, kRingEveryMs)) PruneRing();
    if (due(clips_at, now, kClipsEveryMs)) PruneClips();
  }
}

void Manager::WatchClock() {
  std::vector<Ring*> rings;
  int64_t jump_ns = 0, now_ms = 0;
  {
    std::lock_guard lock(mu_);
    // The wall clock is read between two monotonic readings. Readings spread
    // wider than a moment (this thread was paused between them on a busy
    // machine) prove nothing and are taken again at the next wake.
    const nanoseconds before = cfg_.mono();
    now_ms = cfg_.clock->NowMs();
    const nanoseconds mono = cfg_.mono();
    if (mono - before > kClockReadWindow) return;
    if (clock_.set) {
      jump_ns = (now_ms - clock_.wall_ms) * 1'000'000 - (mono - clock_.mono).count();
      if (jump_ns >= -kClockJumpNs && jump_ns <= kClockJumpNs) jump_ns = 0;
    }
    clock_ = {now_ms, mono, true};
    if (jump_ns == 0) return;
    // The rings stay in the table while mu_ is held; Cut only sets a flag.
    for (auto& [key, ring] : rings_) ring->Cut();
  }
  const int64_t jump_ms = jump_ns / 1'000'000;
  System({0, "clock.adjusted", "", now_ms, std::to_string(jump_ms)});
  log::Warn("the clock of this machine jumped", {{"ms", jump_ms}});
}

std::filesystem::path Manager::Abs(std::string_view rel) const { return cfg_.data_dir / std::filesystem::path(rel); }

std::optional<std::string> Manager::Rel(const std::filesystem::path& abs) const { return RelPath(cfg_.data_dir, abs); }

FileInfo Manager::FileIndex(const std::filesystem::path& abs) {
  struct stat st;
  if (::stat(abs.c_str(), &st) != 0) throw Error("recording: stat " + abs.string() + ": " + std::strerror(errno));
  const int64_t mtime_ns = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  const std::string key = abs.string();
  {
    std::lock_guard lock(index_mu_);
    auto it = index_.find(key);
    if (it != index_.end() && it->second.size == st.st_size && it->second.mtime_ns == mtime_ns) {
      it->second.used_ms = cfg_.clock->NowMs();
      return *it->second.info;
    }
  }
  auto info = std::make_shared<const FileInfo>(ReadFile(abs));  // read without the lock
  std::lock_guard lock(index_mu_);
  if (index_.size() >= kIndexEntries && !index_.contains(key)) {
    auto oldest = std::min_element(index_.begin(), index_.end(),
                                   [](const auto& a, const auto& b) { return a.second.used_ms < b.second.used_ms; });
    index_.erase(oldest);
  }
  index_[key] = {st.st_size, mtime_ns, info, cfg_.clock->NowMs()};
  return *info;
}

int Manager::Create(const std::filesystem::path& abs, int flags) {
  std::lock_guard lock(dir_mu_);
  std::filesystem::path dir = abs.parent_path();
  std::vector<std::filesystem::path> missing;
  for (auto d = dir; !d.empty() && !std::filesystem::exists(d); d = d.parent_path()) missing.push_back(d);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      throw Error("recording: create folder " + it->string() + ": " + std::strerror(errno));
    }
  }
  int fd = ::open(abs.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw Error("recording: create " + abs.string() + ": " + std::strerror(errno));
  return fd;
}

void Manager::RemoveIfEmpty(const std::filesystem::path& dir) {
  std::lock_guard lock(dir_mu_);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  bool ds_store = false, other = false;
  int names = 0;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (name == ".DS_Store") ds_store = true;
    else other = true;
    if (++names == 2) break;
  }
  const bool read_failed = errno != 0;
  ::closedir(d);
  if (read_failed || other) return;
  std::error_code ec;
  if (ds_store) std::filesystem::remove(dir / ".DS_Store", ec);
  std::filesystem::remove(dir, ec);
}

void Manager::SyncFolder(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::string Manager::FolderOf(std::string_view did) {
  const std::string name = CameraFolder(cfg_.camera_name ? cfg_.camera_name(did) : std::string(), did);
  std::lock_guard lock(folders_mu_);
  if (!folders_loaded_) {
    folders_loaded_ = true;
    // Who recorded into which folder before this start.
    for (const store::Segment& s : store::AllSegments(*cfg_.store)) {
      const size_t begin = s.path.find('/') + 1, end = s.path.find('/', begin);
      if (s.path.starts_with("Recordings/") && end != std::string::npos) folder_owners_.emplace(s.path.substr(begin, end - begin), s.did);
    }
  }
  auto [it, fresh] = folder_owners_.emplace(name, did);
  if (fresh || it->second == did) return name;
  std::string id(did);
  std::replace(id.begin(), id.end(), ':', '@');
  const std::string own = name + " (" + id + ")";
  folder_owners_.emplace(own, did);
  return own;
}

void Manager::RemoveSegmentDirs(std::string_view rel) {
  std::vector<std::string_view> parts;
  for (size_t at = 0;;) {
    size_t slash = rel.find('/', at);
    parts.push_back(rel.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  if (parts.size() != 4 || parts[0] != "Recordings") return;
  const std::filesystem::path day = Abs(rel).parent_path();
  RemoveIfEmpty(day);
  RemoveIfEmpty(day.parent_path());
}

}  // namespace tavrel::recording
