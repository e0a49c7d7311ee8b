// The checks of the gallery's five storage paths at open: the gallery
// directory, blobs, gallery.db and its -wal and -shm files.
#pragma once

#include <filesystem>

namespace tavrel::gallery {

// For a directory: creates it and its missing parents (0700). Then the path
// must be a directory exactly when one is expected; a symbolic link is
// refused at any of the five paths (Error "gallery: unexpected file type in
// storage directory"). A missing gallery.db is created empty (0600); a
// missing -wal or -shm is fine. Modes looser than 0700 / 0600 are narrowed,
// since the gallery is personal data. Other failures: "gallery: cannot
// create directory", "gallery: cannot create database file", "gallery:
// cannot stat storage".
void SecurePath(const std::filesystem::path& path, bool is_dir);

}  // namespace tavrel::gallery
