// The admin channel's Unix socket: the stand-in for the worker's local
// admin pipe. Plain HTTP runs over it; who may connect is decided by the
// peer's credentials, never by anything the peer sends.
//
// The socket is "tavrel-admin-<16 hex>.sock", the hex being the first 8
// bytes of the SHA-256 of the data directory's real path (no case folding:
// Linux paths are case-sensitive), in a runtime directory that only this
// account may write. The listener holds an flock on "<socket>.lock" for its
// whole life, so a second worker of the same data directory fails at once,
// and a socket some other program serves is never taken over.
//
// The client side checks the server's credentials before it sends a byte:
// a squatter that got hold of the name never sees a request.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"

namespace tavrel::platform {

// Nothing listens under the data directory's admin socket.
inline constexpr Sentinel kErrNoAdmin{"admin socket: no worker is listening"};
// The socket's server runs as an account the client does not trust.
inline constexpr Sentinel kErrAdminImpostor{"admin socket: the server is not this data directory's worker"};
// Another worker (or another program) holds the data directory's socket.
inline constexpr Sentinel kErrAdminBusy{"admin socket: another worker serves this data directory"};

// "tavrel-admin-<16 hex>.sock" for the data directory. Never fails: a
// directory that does not exist yet is named by its absolute path.
std::string AdminSocketName(const std::filesystem::path& data_dir);

// The directory the listener binds in: $RUNTIME_DIRECTORY (a unit's
// RuntimeDirectory=, first entry), else $XDG_RUNTIME_DIR, else
// /run/user/<uid> when it exists, else /run/tavrel for root and
// /tmp/tavrel-<uid> for others (made 0700 when missing). Throws
// tavrel::Error when the directory is not ours alone (owned by another
// account, writable by group or others, a symbolic link).
std::filesystem::path AdminRuntimeDir();

// The socket's path in that directory, found the same way but neither
// made nor checked (clients check the server instead).
std::filesystem::path AdminAddress(const std::filesystem::path& data_dir);

// A bound, listening admin socket and its lock. Closing it (or destroying
// it) releases the lock and removes the socket file.
class AdminSocket {
 public:
  AdminSocket() = default;
  AdminSocket(AdminSocket&& other) noexcept;
  AdminSocket& operator=(AdminSocket&& other) noexcept;
  ~AdminSocket();

  // The listening socket; the caller serves it (it stays owned here until
  // ReleaseFd).
  int fd() const { return fd_; }
  int ReleaseFd();
  const std::filesystem::path& path() const { return path_; }
  void Close();

 private:
  friend AdminSocket ListenAdmin(const std::filesystem::path&, std::optional<uid_t>);
  int fd_ = -1;
  int lock_fd_ = -1;
  std::filesystem::path path_;
};

// Takes the lock, removes a stale socket (one nobody accepts on), binds
// and listens. Mode 0600; with an admin uid 0660 and the admin's primary
// group, so that account may reach it too. Throws kErrAdminBusy when the
// lock is held or a live socket holds the name, tavrel::Error for the
// runtime directory's and the system's failures.
AdminSocket ListenAdmin(const std::filesystem::path& data_dir, std::optional<uid_t> admin_uid);

// The listener's check of an accepted connection, before any byte: the
// peer must run as this process's effective uid or as the admin uid (root
// passes only when the worker runs as root). Never blocks.
bool AdminPeerAllowed(int fd, std::optional<uid_t> admin_uid);

// The uid of a Unix socket's peer (SO_PEERCRED); nothing when unreadable.
std::optional<uid_t> PeerUid(int fd);

// Connects to the data directory's admin socket, trying the places
// AdminSocketPaths names in order (ours, then a system unit's), and checks
// the server runs as this process's uid or as the data directory's owner.
// Returns the connected socket (the caller closes it). Throws kErrNoAdmin
// when nothing listens at any of them, kErrAdminImpostor for an untrusted
// server, tavrel::Error otherwise.
int DialAdmin(const std::filesystem::path& data_dir, std::chrono::milliseconds timeout);

// Whether a trusted worker accepts on the data directory's socket within
// 1 s; nothing is sent.
bool AdminRunning(const std::filesystem::path& data_dir);

}  // namespace tavrel::platform
