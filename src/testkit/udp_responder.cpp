#include "testkit/udp_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tavrel::testkit {

UdpResponder::UdpResponder(Script script, const std::string& address) : script_(std::move(script)) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  inet_pton(AF_INET, address.c_str(), &sin.sin_addr);
  socklen_t len = sizeof sin;
  if (fd_ < 0 || stop_fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&sin), len) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
    throw std::runtime_error("testkit: cannot open a UDP responder");
  }
  port_ = ntohs(sin.sin_port);
  thread_ = std::thread([this] {
    Bytes buf(65536);
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      const ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 0) continue;
      const Bytes request(buf.begin(), buf.begin() + n);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(request);
      }
      for (const auto& answer : script_(request)) {
        sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
      }
    }
  });
}

UdpResponder::~UdpResponder() {
  const uint64_t one = 1;
  [[maybe_unused]] auto n = write(stop_fd_, &one, sizeof one);
  thread_.join();
  close(fd_);
  close(stop_fd_);
}

std::vector<UdpResponder::Bytes> UdpResponder::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void UdpResponder::SendTo(const Bytes& data, uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

}  // namespace tavrel::testkit
