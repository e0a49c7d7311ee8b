#include "httpserver/listener.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include "base/error.h"
#include "httpserver/lan.h"

namespace tavrel::httpserver {
namespace {

// A text in double quotes with its quotes, backslashes and control bytes
// escaped, the way the system's messages quote outside input.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += char(c);
        }
    }
  }
  return out + "\"";
}

[[noreturn]] void ThrowBind(std::string_view address, std::string_view op, int err) {
  throw Error("listen tcp " + std::string(address) + ": " + std::string(op) + ": " +
                  std::system_category().message(err),
              "net.OpError");
}

int BindTcp(std::string_view address, const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  // An empty host listens on every address of both families.
  const char* node = host.empty() ? "::" : host.c_str();
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(node, port.empty() ? "0" : port.c_str(), &hints, &found);
  if (rc != 0 && host.empty()) rc = ::getaddrinfo("0.0.0.0", port.empty() ? "0" : port.c_str(), &hints, &found);
  if (rc != 0) throw Error("listen tcp " + std::string(address) + ": " + ::gai_strerror(rc), "net.OpError");
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> results(found, ::freeaddrinfo);
  const addrinfo* ai = found;
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) ThrowBind(address, "socket", errno);
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ai->ai_family == AF_INET6 && host.empty()) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    int err = errno;
    ::close(fd);
    ThrowBind(address, "bind", err);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    ThrowBind(address, "listen", err);
  }
  return fd;
}

}  // namespace

Listener::Listener(int fd, Filter filter) : fd_(fd), filter_(std::move(filter)) {}

Listener::Listener(Listener&& other) noexcept : fd_(other.Release()), filter_(std::move(other.filter_)) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.Release();
    filter_ = std::move(other.filter_);
  }
  return *this;
}

Listener::~Listener() { Close(); }

int Listener::Release() { return std::exchange(fd_, -1); }

void Listener::Close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::string Listener::Address() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  if (ss.ss_family == AF_UNIX) {
    const auto& sun = reinterpret_cast<const sockaddr_un&>(ss);
    return std::string(sun.sun_path, strnlen(sun.sun_path, sizeof sun.sun_path));
  }
  auto ip = LocalIp(fd_);
  return ip ? JoinHostPort(*ip, uint16_t(Port())) : "";
}

int Listener::Port() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(ss).sin6_port);
  return 0;
}

Listener Listen(std::string_view address, bool allow_public, RejectReport report) {
  const auto parts = base::SplitHostPort(address);
  if (!parts) throw Error("worker: bad listen address " + Quote(address));
  const auto& [host, port] = *parts;
  if (!allow_public && !host.empty()) {
    boost::system::error_code ec;
    IpAddress ip = boost::asio::ip::make_address(host, ec);
    if (ec) {
      throw Error("worker: listen address " + Quote(address) + " must be an IP address");
    }
    if (!ip.is_unspecified() && !base::IsHomeNetwork(ip)) {
      throw Error("worker: refusing to listen on public address " + host + " without -allow-public");
    }
  }
  int fd = BindTcp(address, host, port);
  if (allow_public) return Listener(fd);
  return Listener(fd, [report = std::move(report)](int conn) {
    auto local = LocalIp(conn);
    auto remote = RemoteIp(conn);
    bool local_private = local && base::IsHomeNetwork(*local);
    bool remote_private = remote && base::IsHomeNetwork(*remote);
    if (local_private && remote_private) return true;
    if (report) report(remote_private, local_private);
    return false;
  });
}

}  // namespace tavrel::httpserver
