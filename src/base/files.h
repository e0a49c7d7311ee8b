// Owner-only directories and files, and atomic writes.
//
// The data directory and everything in it are owner-only: directories 0700,
// files 0600. Files that must never be seen half-written (secrets, records)
// go through WriteFileAtomic: the bytes are written to "<path>.tmp", flushed
// to disk, renamed over the target, and the directory is flushed, so a crash
// leaves either the old file or the new one. Failures throw tavrel::Error.
#pragma once

#include <time.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::base {

namespace fs = std::filesystem;

// Creates dir and any missing parents with mode 0700; an existing directory
// is narrowed to 0700.
void MakeOwnerOnlyDir(const fs::path& dir);

// Creates the parent directory of file (0700, with its parents) when it is
// missing; an existing one is left as it is.
void MakeParentDir(const fs::path& file);

// Replaces path with data atomically (mode 0600). A leftover "<path>.tmp"
// from an earlier crash is discarded. Writers of one path must not race
// (hold the owner's lock): the loser of a race gets an error, never a torn
// file.
//
// With unique_temp the temporary file is "<path>.tmp.XXXXXX", made afresh
// (mkstemp), so writers of one path may race: each renames a whole file of
// its own and the last rename wins. With mtime the file carries that
// modification (and access) time, to the nanosecond, before it is renamed.
struct AtomicWrite {
  bool unique_temp = false;
  std::optional<struct timespec> mtime = std::nullopt;
};
void WriteFileAtomic(const fs::path& path, std::string_view data, const AtomicWrite& how = {});

// Like WriteFileAtomic, but only when path does not exist yet. Returns false,
// leaving the existing file untouched, when it does: of two racing callers
// exactly one creates the file.
bool CreateFileAtomic(const fs::path& path, std::string_view data);

// The whole file, or nullopt when it does not exist. Other failures throw.
std::optional<std::string> ReadFile(const fs::path& path);

// The file at rel under dir, where rel comes from outside input: it must be
// relative and hold no "." or ".." element; every element is opened under
// the one before it without following a symbolic link, and the file must be
// a regular file of at most max_bytes. Nothing on any failure.
std::optional<std::string> ReadInside(const fs::path& dir, std::string_view rel, size_t max_bytes);

// Flushes a directory's entries (after a rename or creation inside it).
void SyncDir(const fs::path& dir);

// dir / name, refusing any name that could leave dir: empty, absolute, "."
// or "..", or holding a path separator or NUL. For names from outside input.
fs::path JoinInside(const fs::path& dir, std::string_view name);

}  // namespace tavrel::base
