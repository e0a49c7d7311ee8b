#include "portmap/udp.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/error.h"
#include "portmap/socket_addr.h"

namespace tavrel::portmap {
namespace {

[[noreturn]] void Fail(const char* what) { throw Error(std::string("portmap: udp ") + what + ": " + std::strerror(errno)); }

}  // namespace

UdpSocket::UdpSocket(const Address& family_of) {
  fd_ = socket(family_of.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) Fail("socket");
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) {
    const int err = errno;
    close(fd_);
    errno = err;
    Fail("eventfd");
  }
}

UdpSocket::~UdpSocket() {
  close(fd_);
  close(wake_);
}

void UdpSocket::Bind(const Endpoint& local) {
  const SockaddrBuf sa = ToSockaddr(local);
  if (bind(fd_, sa.get(), sa.len) != 0) Fail("bind");
}

void UdpSocket::Connect(const Endpoint& peer) {
  const SockaddrBuf sa = ToSockaddr(peer);
  if (connect(fd_, sa.get(), sa.len) != 0) Fail("connect");
}

void UdpSocket::SetMulticastInterface(const Address& local) {
  if (!local.is_v4()) return;
  in_addr a{};
  const auto bytes = local.to_v4().to_bytes();
  std::memcpy(&a, bytes.data(), bytes.size());
  if (setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a) != 0) Fail("multicast interface");
}

Endpoint UdpSocket::LocalEndpoint() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) Fail("local address");
  return FromSockaddr(reinterpret_cast<const sockaddr*>(&ss)).value_or(Endpoint{});
}

void UdpSocket::Send(std::span<const uint8_t> data) {
  if (send(fd_, data.data(), data.size(), MSG_NOSIGNAL) < 0) Fail("send");
}

void UdpSocket::SendTo(std::span<const uint8_t> data, const Endpoint& to) {
  const SockaddrBuf sa = ToSockaddr(to);
  if (sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL, sa.get(), sa.len) < 0) Fail("send");
}

UdpSocket::Received UdpSocket::Receive(std::span<uint8_t> buf, const Ctx& until) {
  std::stop_callback on_stop(until.stop(), [this] {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = write(wake_, &one, sizeof one);
  });
  for (;;) {
    if (until.stop().stop_requested()) return {Status::kStopped, 0, {}};
    if (until.Passed()) return {Status::kTimeout, 0, {}};
    const auto left = until.Left(std::chrono::milliseconds(60'000)).count();
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    const int r = poll(fds, 2, static_cast<int>(std::min<int64_t>(left, 60'000)));
    if (r < 0) {
      if (errno == EINTR) continue;
      Fail("poll");
    }
    if (fds[1].revents != 0) return {Status::kStopped, 0, {}};
    if (r == 0 || fds[0].revents == 0) continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const ssize_t n = recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == ECONNREFUSED) return {Status::kRefused, 0, {}};
      Fail("receive");
    }
    Received got{Status::kData, static_cast<size_t>(n), {}};
    if (auto from = FromSockaddr(reinterpret_cast<const sockaddr*>(&ss))) got.from = *from;
    return got;
  }
}

}  // namespace tavrel::portmap
