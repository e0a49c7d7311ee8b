#include "recording/walk.h"

#include <unistd.h>

#include <system_error>

#include "recording/names.h"

namespace tavrel::recording {
namespace {

bool IsRealFolder(const std::filesystem::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Walks root without following links; fn(path, lstat).
void Walk(const std::filesystem::path& root,
          const std::function<void(const std::filesystem::path&, const struct stat&)>& fn) {
  if (!IsRealFolder(root)) return;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(root, std::filesystem::directory_options::skip_permission_denied, ec);
  for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    // A link to a folder is never entered.
    if (S_ISLNK(st.st_mode)) it.disable_recursion_pending();
    fn(it->path(), st);
  }
}

}  // namespace

void WalkFiles(const std::filesystem::path& root,
               const std::function<void(const std::filesystem::path&, const struct stat&)>& fn) {
  Walk(root, [&](const std::filesystem::path& p, const struct stat& st) {
    if (S_ISREG(st.st_mode)) fn(p, st);
  });
}

std::vector<std::filesystem::path> WalkFolders(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> dirs;
  if (!IsRealFolder(root)) return dirs;
  dirs.push_back(root);
  Walk(root, [&](const std::filesystem::path& p, const struct stat& st) {
    if (S_ISDIR(st.st_mode)) dirs.push_back(p);
  });
  return dirs;
}

void RemoveEmptyDirs(const std::filesystem::path& root) {
  const std::vector<std::filesystem::path> dirs = WalkFolders(root);
  // rmdir refuses folders that still hold something.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) ::rmdir(it->c_str());
}

std::optional<std::string> RelPath(const std::filesystem::path& data_dir, const std::filesystem::path& abs) {
  std::error_code ec;
  std::filesystem::path rel = std::filesystem::relative(abs, data_dir, ec);
  if (ec || rel.empty() || rel.is_absolute()) return std::nullopt;
  std::string out;
  for (const auto& element : rel) {
    const std::string e = element.string();
    if (e == ".." || e == "." || e.find(':') != std::string::npos || ReservedDeviceName(e)) return std::nullopt;
    out += (out.empty() ? "" : "/") + e;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace tavrel::recording
