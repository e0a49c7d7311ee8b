// Test-only: coturn as a real STUN/TURN server inside a test's network
// namespace, started with the flags every transport test shares.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "testkit/netns.h"
#include "webrtc/stun_message.h"

namespace tavrel::webrtc::testing {

// True when a Binding request to ip:port (IPv4) gets its response within a
// short poll. coturn listens before its relay threads run, so a listening
// socket alone does not mean it answers.
inline bool StunServerAnswers(const std::string& ip, uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
  auto request = StunBuilder(StunMethod::kBinding, StunClass::kRequest, NewStunTransactionId()).Finish();
  sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  pollfd p{fd, POLLIN, 0};
  uint8_t buf[1500];
  bool ok = poll(&p, 1, 200) == 1 && recv(fd, buf, sizeof(buf), 0) > 0;
  close(fd);
  return ok;
}

// Starts turnserver in `ns` with `args` added to the shared flags (no CLI,
// log to a file in `dir`) and returns once it answers STUN on
// answer_ip:3478. Throws std::runtime_error with its log when it never does.
inline std::unique_ptr<testkit::Process> StartCoturn(const testkit::Netns& ns, const std::filesystem::path& dir,
                                                     const std::string& answer_ip, std::vector<std::string> args) {
  std::vector<std::string> argv = {"turnserver", "-n", "--no-cli", "--log-file=stdout", "--simple-log",
                                   "--pidfile=" + (dir / "turn.pid").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto turn = std::make_unique<testkit::Process>(ns, argv, (dir / "turn.log").string());
  bool answered = false;
  ns.Call([&] { answered = testkit::WaitUntil([&] { return StunServerAnswers(answer_ip, 3478); }); });
  if (!answered) throw std::runtime_error("coturn does not answer:\n" + turn->Log());
  return turn;
}

}  // namespace tavrel::webrtc::testing
