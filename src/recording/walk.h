// Walks of the recording folders. They never follow a symbolic link: a link
// under Recordings or Events could otherwise lead the hub to index, rename
// or remove files anywhere on the machine.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tavrel::recording {

// Calls fn for every regular file under root (not root itself), with its
// lstat. Folders that cannot be read are skipped; a root that is missing, a
// link or no folder gives nothing.
void WalkFiles(const std::filesystem::path& root,
               const std::function<void(const std::filesystem::path&, const struct stat&)>& fn);

// Every folder under root and root itself, parents before their children.
std::vector<std::filesystem::path> WalkFolders(const std::filesystem::path& root);

// Removes the empty folders under root and root itself, deepest first;
// folders that still hold something stay.
void RemoveEmptyDirs(const std::filesystem::path& root);

// The path of abs relative to data_dir with "/" between elements; nothing
// when abs is not plainly inside data_dir ("..", ".", ":" or a reserved
// device name in an element).
std::optional<std::string> RelPath(const std::filesystem::path& data_dir, const std::filesystem::path& abs);

}  // namespace tavrel::recording
