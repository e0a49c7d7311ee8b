#include "recording/recovery.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/big_endian.h"
#include "base/log.h"
#include "recording/errors.h"
#include "recording/fd_file.h"
#include "recording/manager.h"
#include "recording/names.h"
#include "store/cameras.h"
#include "recording/walk.h"

namespace tavrel::recording {
namespace {

constexpr int kRecoveredNames = 100;  // " (recovered)" .. " (recovered 99)"

void PutU64(base::Bytes& b, size_t at, uint64_t v) {
  base::Put32(&b[at], static_cast<uint32_t>(v >> 32));
  base::Put32(&b[at + 4], static_cast<uint32_t>(v));
}

}  // namespace

bool PatchRecovered(ByteSource& source, PatchTarget& target, const FileInfo& info) {
  uint64_t ticks = 0;
  for (const SampleRef& s : info.samples) ticks += s.dur;
  InitSegment init = BuildInitSegment(info.track, 0, info.created_ms);
  if (init.bytes.size() > static_cast<uint64_t>(info.valid_size)) return false;
  // Only a header byte for byte as this hub writes it (durations aside) has
  // its duration fields where the rebuilt one has them.
  base::Bytes head(init.bytes.size());
  if (source.ReadAt(0, head) != head.size()) return false;
  for (size_t at : init.fields.movie) PutU64(head, at, 0);
  if (head != init.bytes) return false;
  base::Bytes value(8);
  PutU64(value, 0, MovieDuration(ticks));
  for (size_t at : init.fields.movie) target.WriteAt(at, value);
  return true;
}

std::optional<store::Segment> SegmentRow(const FileInfo& info, std::string_view did, std::string_view quality,
                                         std::string path, int64_t bytes) {
  if (info.samples.empty() || info.samples.front().wall_ms <= 0) return std::nullopt;
  const SampleRef& last = info.samples.back();
  store::Segment row;
  row.did = did;
  row.quality = quality;
  row.start_ms = info.samples.front().wall_ms;
  row.end_ms = last.wall_ms + last.dur / 90;
  row.bytes = bytes;
  row.path = std::move(path);
  row.codec = info.track.codec;
  row.width = info.track.width;
  row.height = info.track.height;
  row.frames = static_cast<int64_t>(info.samples.size());
  return row;
}

std::string RecoveredName(std::string_view part, int attempt) {
  std::string target(part.substr(0, part.size() - std::string_view(".part").size()));
  if (attempt == 0) return target;
  target.resize(target.size() - std::string_view(".mp4").size());
  return target + (attempt == 1 ? " (recovered)" : " (recovered " + std::to_string(attempt) + ")") + ".mp4";
}

void Manager::RecoverAll() {
  std::vector<std::filesystem::path> parts;
  WalkFiles(cfg_.data_dir / "Recordings", [&](const std::filesystem::path& p, const struct stat&) {
    if (p.string().ends_with(".mp4.part") && Rel(p)) parts.push_back(p);
  });
  for (const auto& p : parts) RecoverPart(p, "", "");
}

void Manager::RecoverPart(const std::filesystem::path& part, std::string_view did, std::string_view quality) {
  const std::string name = part.filename().string();
  int fd = ::open(part.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    log::Warn("unfinished segment cannot be opened, kept for the next start", {{"did", did}, {"file", name}});
    return;
  }
  FdFile file(fd);
  FileInfo info;
  try {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) throw Error("recording: stat failed");
    info = ReadMP4(file, static_cast<uint64_t>(st.st_size));
    if (info.samples.empty()) throw Error(kErrNotRecording);
  } catch (const std::exception& e) {
    // Only a file known to hold no video goes; an I/O error may pass.
    if (!IsSentinel(e, kErrNotRecording)) {
      log::Warn("unfinished segment unreadable, kept for the next start", {{"did", did}, {"file", name}});
      return;
    }
    file.Close();
    std::error_code ec;
    std::filesystem::remove(part, ec);
    log::Info("unfinished segment held no video: removed", {{"did", did}, {"file", name}});
    return;
  }
  try {
    if (::ftruncate(fd, info.valid_size) != 0) throw Error("recording: truncate failed");
    if (!PatchRecovered(file, file, info)) log::Warn("unfinished segment has a foreign header: durations left", {{"did", did}, {"file", name}});
    file.Sync();
    file.Close();
  } catch (const std::exception& e) {
    log::Warn("unfinished segment cannot be repaired, kept for the next start", {{"did", did}, log::Err(e)});
    return;
  }
  // Never over an existing file: the name may be taken by a segment of a
  // later run.
  std::filesystem::path target;
  for (int attempt = 0; attempt < kRecoveredNames && target.empty(); ++attempt) {
    const std::string next = RecoveredName(part.string(), attempt);
    if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, next.c_str(), RENAME_NOREPLACE) == 0) target = next;
    else if (errno != EEXIST) break;
  }
  if (target.empty()) {
    log::Warn("unfinished segment cannot be renamed, kept for the next start", {{"did", did}, {"file", name}});
    return;
  }
  SyncFolder(target.parent_path());
  const std::optional<std::string> rel = Rel(target);
  if (!rel) return;
  if (did.empty()) {
    IndexFile(target, *rel);
    return;
  }
  struct stat st;
  const int64_t bytes = ::stat(target.c_str(), &st) == 0 ? st.st_size : 0;
  if (auto row = SegmentRow(info, did, quality, *rel, bytes)) Indexed(*row);
}

bool Manager::IndexFile(const std::filesystem::path& abs, const std::string& rel) {
  return IndexFile(abs, rel, LoadOwners());
}

bool Manager::IndexFile(const std::filesystem::path& abs, const std::string& rel, const FolderOwners& owners) {
  try {
    FileInfo info = ReadFile(abs);
    if (info.samples.empty() || info.samples.front().wall_ms <= 0) return false;
    auto [did, quality] = DidOfFolder(rel, owners);
    if (did.empty()) return false;
    const auto row = SegmentRow(info, did, quality, rel, static_cast<int64_t>(std::filesystem::file_size(abs)));
    if (!row) return false;
    store::AddSegment(*cfg_.store, *row);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

Manager::FolderOwners Manager::LoadOwners() {
  FolderOwners owners;
  for (const store::Segment& s : store::AllSegments(*cfg_.store)) {
    const size_t begin = s.path.find('/') + 1, end = s.path.find('/', begin);
    if (s.path.starts_with("Recordings/") && end != std::string::npos) {
      owners.by_rows[s.path.substr(begin, end - begin)].insert(s.did);
    }
  }
  for (const store::Camera& c : store::Cameras(*cfg_.store)) {
    if (cfg_.camera_name) owners.by_name[CameraFolder(cfg_.camera_name(c.did), c.did)].insert(c.did);
    owners.by_name[CameraFolder(c.DisplayName(), c.did)].insert(c.did);
  }
  return owners;
}

std::pair<std::string, std::string> Manager::DidOfFolder(std::string_view rel) { return DidOfFolder(rel, LoadOwners()); }

std::pair<std::string, std::string> Manager::DidOfFolder(std::string_view rel, const FolderOwners& owners) {
  std::vector<std::string_view> parts;
  for (size_t at = 0;;) {
    const size_t slash = rel.find('/', at);
    parts.push_back(rel.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  // Only Recordings/<camera>/<day>/<file>: a name at another depth is no
  // segment of ours.
  if (parts.size() != 4 || parts[0] != "Recordings") return {};
  const std::string_view file = parts[3];
  const std::string quality = file.ends_with(" SD.mp4") || file.find(" SD (") != std::string_view::npos ? "sd" : "hd";
  const std::string folder(parts[1]);
  for (const auto* table : {&owners.by_rows, &owners.by_name}) {
    auto it = table->find(folder);
    if (it == table->end()) continue;
    if (it->second.size() == 1) return {*it->second.begin(), quality};
    // Two cameras claim the folder: guessing could hand one camera's video
    // to the other.
    std::lock_guard lock(folders_mu_);
    if (ambiguous_logged_.insert(folder).second) {
      log::Warn("recordings folder belongs to more than one camera: its files stay unindexed", {{"folder", folder}});
    }
    return {};
  }
  return {};
}

}  // namespace tavrel::recording
