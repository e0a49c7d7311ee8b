#include "platform/admin_socket.h"

#include <fcntl.h>
#include <grp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <span>
#include <thread>
#include <utility>

#include "base/encoding.h"
#include "platform/admin_locate.h"

namespace tavrel::platform {
namespace fs = std::filesystem;
namespace {

Error Sys(std::string_view what) { return Error("admin socket: " + std::string(what) + ": " + std::strerror(errno)); }

// A directory only this account may write: ours, a real directory, no
// write bit for group or others.
void CheckPrivateDir(const fs::path& dir) {
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) throw Sys("runtime directory " + dir.string());
  if (!S_ISDIR(st.st_mode)) throw Error("admin socket: " + dir.string() + " is not a directory");
  if (st.st_uid != geteuid()) throw Error("admin socket: " + dir.string() + " belongs to another account");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw Error("admin socket: " + dir.string() + " is writable by other accounts");
  }
}

std::string FirstEntry(const char* value) {
  std::string v = value == nullptr ? "" : value;
  return v.substr(0, v.find(':'));
}

sockaddr_un AddressOf(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  if (p.size() >= sizeof addr.sun_path) throw Error("admin socket: path too long: " + p);
  std::memcpy(addr.sun_path, p.data(), p.size());
  return addr;
}

// Connects with a deadline; -1 with errno set on failure.
int ConnectWithin(const fs::path& path, std::chrono::milliseconds timeout) {
  const sockaddr_un addr = AddressOf(path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  // A full backlog refuses a Unix socket's connect at once (EAGAIN) and
  // leaves it unconnected: there is nothing to wait for on the socket, so
  // the connect is tried again every 10 ms until the deadline.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int rc = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  while (rc != 0 && errno == EAGAIN && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    rc = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  }
  if (rc != 0) {
    const int saved = errno == EAGAIN ? ETIMEDOUT : errno;
    close(fd);
    errno = saved;
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Where the runtime directory is, without checking or making it.
fs::path RuntimeDirPath() {
  for (const char* env : {"RUNTIME_DIRECTORY", "XDG_RUNTIME_DIR"}) {
    std::string dir = FirstEntry(std::getenv(env));
    if (!dir.empty()) return dir;
  }
  const uid_t uid = geteuid();
  fs::path user_dir = "/run/user/" + std::to_string(uid);
  std::error_code ec;
  if (fs::is_directory(user_dir, ec)) return user_dir;
  return uid == 0 ? fs::path("/run/tavrel") : fs::path("/tmp/tavrel-" + std::to_string(uid));
}

}  // namespace

std::string AdminSocketName(const fs::path& data_dir) {
  std::error_code ec;
  fs::path p = fs::canonical(data_dir, ec);
  if (ec) p = fs::absolute(data_dir, ec).lexically_normal();
  if (ec) p = data_dir;
  const std::string text = p.string();
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(text.data()), text.size(), digest);
  return "tavrel-admin-" + base::HexEncode(std::span<const uint8_t>(digest, 8)) + ".sock";
}

fs::path AdminRuntimeDir() {
  fs::path dir = RuntimeDirPath();
  // A fixed name in a shared folder is made 0700 by us, or refused below
  // when someone else made it first.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw Sys("create " + dir.string());
  CheckPrivateDir(dir);
  return dir;
}

fs::path AdminAddress(const fs::path& data_dir) { return RuntimeDirPath() / AdminSocketName(data_dir); }

AdminSocket::AdminSocket(AdminSocket&& other) noexcept { *this = std::move(other); }

AdminSocket& AdminSocket::operator=(AdminSocket&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    lock_fd_ = std::exchange(other.lock_fd_, -1);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

AdminSocket::~AdminSocket() { Close(); }

int AdminSocket::ReleaseFd() { return std::exchange(fd_, -1); }

void AdminSocket::Close() {
  if (fd_ >= 0) close(std::exchange(fd_, -1));
  if (lock_fd_ >= 0) {
    // Removed while the lock is still held: no other worker can have bound
    // the name in between.
    if (!path_.empty()) unlink(path_.c_str());
    close(std::exchange(lock_fd_, -1));
  }
  path_.clear();
}

AdminSocket ListenAdmin(const fs::path& data_dir, std::optional<uid_t> admin_uid) {
  const fs::path path = AdminRuntimeDir() / AdminSocketName(data_dir);
  AdminSocket s;
  const fs::path lock = path.string() + ".lock";
  s.lock_fd_ = open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (s.lock_fd_ < 0) throw Sys("open " + lock.string());
  if (flock(s.lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) throw Error(kErrAdminBusy);
    throw Sys("lock " + lock.string());
  }

  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) throw Error("admin socket: " + path.string() + " is not a socket");
    // A program that accepts there is not a stale leftover: never take
    // its name over.
    int probe = ConnectWithin(path, std::chrono::milliseconds(1000));
    if (probe >= 0) {
      close(probe);
      throw Error(kErrAdminBusy);
    }
    if (unlink(path.c_str()) != 0) throw Sys("remove stale " + path.string());
  }

  s.fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.fd_ < 0) throw Sys("socket");
  const sockaddr_un addr = AddressOf(path);
  if (bind(s.fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) throw Sys("bind " + path.string());
  s.path_ = path;
  // Narrowed before listen: nobody can connect before then.
  mode_t mode = 0600;
  if (admin_uid) {
    if (const passwd* pw = getpwuid(*admin_uid); pw != nullptr && chown(path.c_str(), -1, pw->pw_gid) == 0) {
      mode = 0660;
    }
  }
  if (chmod(path.c_str(), mode) != 0) throw Sys("chmod " + path.string());
  if (listen(s.fd_, 64) != 0) throw Sys("listen " + path.string());
  return s;
}

std::optional<uid_t> PeerUid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
  return cred.uid;
}

bool AdminPeerAllowed(int fd, std::optional<uid_t> admin_uid) {
  auto uid = PeerUid(fd);
  if (!uid) return false;
  // Root is let in only as the worker's own account, never as a named
  // admin: a worker of another account does not take orders from root.
  if (*uid == 0 && geteuid() != 0) return false;
  return *uid == geteuid() || (admin_uid && *uid == *admin_uid);
}

int DialAdmin(const fs::path& data_dir, std::chrono::milliseconds timeout) {
  // Each place a worker of this data directory may listen, in order: ours,
  // then a system unit's runtime directory. The places are not trusted:
  // whoever made them, the server's account is checked below before a byte
  // is sent.
  for (const fs::path& path : AdminSocketPaths(data_dir)) {
    int fd = ConnectWithin(path, timeout);
    if (fd < 0) {
      if (errno == ENOENT || errno == ECONNREFUSED) continue;
      throw Sys("connect " + path.string());
    }
    // The worker runs as us, or we are its admin and it runs as the owner
    // of its data directory (root included only then).
    auto server = PeerUid(fd);
    struct stat st {};
    const bool owner_known = stat(data_dir.c_str(), &st) == 0;
    if (!server || !(*server == getuid() || *server == geteuid() || (owner_known && *server == st.st_uid))) {
      close(fd);
      throw Error(kErrAdminImpostor);
    }
    return fd;
  }
  throw Error(kErrNoAdmin);
}

bool AdminRunning(const fs::path& data_dir) {
  try {
    close(DialAdmin(data_dir, std::chrono::milliseconds(1000)));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace tavrel::platform
