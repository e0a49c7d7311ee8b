// Listening sockets handed to a Server, and the home-network listener.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tavrel::httpserver {

// A bound, listening stream socket (TCP or Unix) that no server serves yet.
// Owns the socket until Close or Release.
class Listener {
 public:
  // Decides on each accepted connection (its socket) before any byte is
  // read: true keeps it, false closes it. Runs on the server's accepting
  // thread and must not block.
  using Filter = std::function<bool(int fd)>;

  Listener() = default;
  // Takes a listening socket, such as any Asio acceptor's release().
  explicit Listener(int fd, Filter filter = {});
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  ~Listener();

  // "ip:port" ("[::]:8443") of a TCP socket, the path of a Unix socket.
  std::string Address() const;
  // The TCP port, 0 for other sockets.
  int Port() const;
  const Filter& filter() const { return filter_; }
  int fd() const { return fd_; }
  int Release();
  void Close();

 private:
  int fd_ = -1;
  Filter filter_;
};

// Called with (remote address is private, local address is private) for a
// refused connection. Must not block.
using RejectReport = std::function<void(bool remote_private, bool local_private)>;

// Binds a TCP listener on "host:port" (":8443" and "[::]:8443" listen on
// every address; "[fe80::1%eth0]:8443" a link-local address of one
// interface). Unless allow_public, the host must be an IP address that is
// private or unspecified, and every accepted connection whose local or
// remote address is not private is closed before any TLS byte and reported.
// Throws Error with the system's texts:
//   worker: bad listen address "x"
//   worker: listen address "host:1" must be an IP address
//   worker: refusing to listen on public address <host> without -allow-public
// and "listen tcp <address>: <reason>" when binding fails.
Listener Listen(std::string_view address, bool allow_public, RejectReport report = {});

}  // namespace tavrel::httpserver
