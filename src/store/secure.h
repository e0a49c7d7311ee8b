// Owner-only protection of the data directory and the hub's files.
//
// Directories are 0700 and files 0600, and every protected entry must belong
// to the user the hub runs as: an entry owned by someone else is refused
// rather than silently trusted. When the directory's admin.sid names another
// account (the one that installed the service, for the console and the
// desktop host), a POSIX access list gives that uid the owner's rights too:
// rwx on directories, also as their default list, rw on files. Without one,
// any such entry left from before is removed. Failures throw tavrel::Error;
// a file system without access lists fails only when an admin is named.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tavrel::store {

// Creates dir and its missing parents (0700) and narrows dir to owner-only.
void SecureDir(const std::filesystem::path& dir);

// With create, makes the file (0600) when missing; then narrows it. Without
// create, a missing file is no error.
void SecureFile(const std::filesystem::path& path, bool create);

// Replaces path with data through "<path>.tmp" (0600, flushed, renamed, the
// directory flushed), then protects it as SecureFile does.
void WriteSecret(const std::filesystem::path& path, std::string_view data);

// The administrator uid recorded in dir's "admin.sid" (a decimal uid and a
// line break), or empty text when the file is missing, unreadable, not a uid,
// names the running user, or is owned by anyone but the running user or root.
std::string AdminSID(const std::filesystem::path& dir);

}  // namespace tavrel::store
