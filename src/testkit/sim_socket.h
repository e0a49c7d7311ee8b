// Plain POSIX sockets for the camera simulators, which run in network
// namespaces of their own and stay apart from the hub's socket code.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace tavrel::testkit {

// An IPv4 address and port; throws std::runtime_error for a bad address.
sockaddr_in SimAddress(const std::string& ip, uint16_t port);
// A socket of `type` (SOCK_DGRAM, SOCK_STREAM) bound to ip:port (0: a free
// port); throws std::runtime_error when it cannot be made.
int SimBoundSocket(int type, const std::string& ip, uint16_t port);
// The local port of a bound socket.
uint16_t SimPortOf(int fd);

}  // namespace tavrel::testkit
