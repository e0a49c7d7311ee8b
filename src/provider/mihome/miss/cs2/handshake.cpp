#include "provider/mihome/miss/cs2/handshake.h"

#include <functional>
#include <vector>

#include "provider/mihome/miss/cs2/errors.h"
#include "provider/mihome/miss/cs2/message.h"
#include "provider/mihome/miss/cs2/socket_wait.h"
#include "provider/mihome/miss/cs2/tcp_link.h"
#include "provider/mihome/miss/cs2/udp_link.h"

namespace tavrel::provider::mihome::miss::cs2 {
namespace {

constexpr int64_t kHandshakeMs = 5000;
constexpr int64_t kResendMs = 1000;
constexpr std::chrono::milliseconds kTcpDialTimeout{3000};
// Handshake answers are longer than this; shorter datagrams are not answers.
constexpr size_t kMinAnswer = 16;

// Sends `datagram` now and again every second until the camera sends a
// datagram that passes `test`; the camera's port becomes that datagram's.
std::vector<uint8_t> WriteUntil(UdpLink& link, base::Clock& clock, int64_t deadline_ms,
                                std::span<const uint8_t> datagram,
                                const std::function<bool(std::span<const uint8_t>)>& test) {
  int64_t next_send_ms = clock.NowMs();
  for (;;) {
    const int64_t now = clock.NowMs();
    if (now >= deadline_ms) throw Error(kErrTimeout);
    if (now >= next_send_ms) {
      try {
        link.Write(datagram);
      } catch (const Error& e) {
        throw Wrap("cs2: send to camera", e);
      }
      next_send_ms = now + kResendMs;
    }
    const auto answer = link.ReadFrom(kWaitSlice, kMinAnswer);
    if (answer && test(answer->bytes)) {
      link.SetPeerPort(answer->port);
      return {answer->bytes.begin(), answer->bytes.end()};
    }
  }
}

}  // namespace

Handshaken Handshake(const std::string& ip, uint16_t port, std::string_view transport, base::Clock& clock) {
  const bool udp_ok = transport != "tcp";
  const bool tcp_ok = transport != "udp";
  auto udp = std::make_unique<UdpLink>(ip, port);
  const int64_t deadline_ms = clock.NowMs() + kHandshakeMs;
  const auto hello = HelloMessage();
  const auto answer =
      WriteUntil(*udp, clock, deadline_ms, hello, [](auto d) { return d[0] == kMagic && d[1] == kHelloAnswer; });
  // The camera's answer goes back unchanged.
  const auto ready = WriteUntil(*udp, clock, deadline_ms, answer, [&](auto d) {
    return d[0] == kMagic && ((d[1] == kReadyUdp && udp_ok) || (d[1] == kReadyTcp && tcp_ok));
  });
  if (ready[1] == kReadyUdp) return {std::move(udp), false};
  const uint16_t tcp_port = udp->peer_port();
  udp.reset();
  return {TcpLink::Dial(ip, tcp_port, clock, kTcpDialTimeout), true};
}

}  // namespace tavrel::provider::mihome::miss::cs2
