// A UDP socket on loopback that collects the datagrams sent to it, for
// tests of the send path.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace tavrel::webrtc::testing {

struct Receiver {
  Receiver() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int big = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
  }
  ~Receiver() { close(fd); }
  // The first byte of every datagram that arrives, in arrival order:
  // waits up to 2 s for `expect` of them, then takes any extra waiting.
  std::vector<int> Drain(size_t expect) {
    std::vector<int> got;
    uint8_t buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (got.size() < expect && poll(&p, 1, 2000) > 0) got.push_back(Take(buf));
    for (ssize_t n; (n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT | MSG_PEEK)) >= 0;) got.push_back(Take(buf));
    return got;
  }
  int Take(uint8_t* buf) {
    ssize_t n = recv(fd, buf, 4096, 0);
    if (n > 0) sizes.push_back(size_t(n));
    return n > 0 ? buf[0] : -1;
  }
  int fd;
  std::vector<size_t> sizes;  // of every datagram taken
  sockaddr_in addr{};
};

}  // namespace tavrel::webrtc::testing
