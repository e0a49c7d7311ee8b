// A scripted UDP peer on loopback for byte-exact fakes of datagram
// protocols: every datagram received is recorded and handed to the script,
// whose answers are sent back to the sender.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrel::testkit {

class UdpResponder {
 public:
  using Bytes = std::vector<uint8_t>;
  // Answers to one request (possibly none, possibly several datagrams).
  using Script = std::function<std::vector<Bytes>(const Bytes& request)>;

  // Binds 127.0.0.1 (or `address`) on a free port and starts answering.
  explicit UdpResponder(Script script, const std::string& address = "127.0.0.1");
  ~UdpResponder();
  UdpResponder(const UdpResponder&) = delete;
  UdpResponder& operator=(const UdpResponder&) = delete;

  uint16_t port() const { return port_; }
  // Every datagram received so far, in order.
  std::vector<Bytes> Requests() const;
  // Sends `data` from this responder's socket to 127.0.0.1:port.
  void SendTo(const Bytes& data, uint16_t port);

 private:
  int fd_ = -1;
  int stop_fd_ = -1;
  uint16_t port_ = 0;
  Script script_;
  mutable std::mutex mu_;
  std::vector<Bytes> requests_;
  std::thread thread_;
};

}  // namespace tavrel::testkit
