#include "portmap/stun_probe.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "base/error.h"
#include "base/ids.h"
#include "webrtc/stun_message.h"

namespace tavrel::portmap {

const std::vector<std::string>& DefaultStunServers() {
  static const std::vector<std::string> servers = {
      "stun.cloudflare.com:3478",
      "stun.l.google.com:19302",
      "stun1.l.google.com:19302",
  };
  return servers;
}

Endpoint MappedEndpoint(const webrtc::StunMessage& answer) {
  auto mapped = answer.XorAddress(webrtc::stun_attr::kXorMappedAddress);
  if (!mapped) mapped = answer.PlainAddress(webrtc::stun_attr::kMappedAddress);
  auto address = mapped ? ParseIp(mapped->IpText()) : std::nullopt;
  if (!address) throw Error("portmap: STUN answer holds no mapped address");
  return {*address, mapped->port};
}

Endpoint StunBinding(const Ctx& ctx, UdpSocket& sock, const Endpoint& server) {
  using namespace std::chrono_literals;
  const webrtc::StunTransactionId id = webrtc::NewStunTransactionId();
  const auto request =
      webrtc::StunBuilder(webrtc::StunMethod::kBinding, webrtc::StunClass::kRequest, id).Finish({}, false);
  std::array<uint8_t, 1500> buf;
  for (const auto wait : {400ms, 800ms}) {
    sock.SendTo(request, server);
    const Ctx until = ctx.Within(wait);
    for (;;) {
      const auto got = sock.Receive(buf, until);
      if (got.status == UdpSocket::Status::kRefused) continue;
      if (got.status != UdpSocket::Status::kData) break;
      if (Unmap(got.from.address) != Unmap(server.address)) continue;
      const auto msg = webrtc::StunMessage::Parse({buf.data(), got.size});
      if (!msg || msg->transaction_id() != id) continue;
      return MappedEndpoint(*msg);
    }
    if (ctx.Passed()) ThrowCtx(ctx);
  }
  throw Error("portmap: STUN server did not answer");
}

StunResult ProbeStun(const Ctx& ctx, Family family, const std::vector<std::string>& servers) {
  const Address any = family == Family::kV4 ? Address(boost::asio::ip::address_v4::any())
                                            : Address(boost::asio::ip::address_v6::any());
  UdpSocket sock(any);
  sock.Bind({any, 0});
  std::vector<Address> tried;
  std::vector<Endpoint> answers;
  for (const auto& entry : servers) {
    if (answers.size() >= 2 || ctx.Passed()) break;
    const auto parts = SplitHostPort(entry);
    if (!parts) continue;
    const auto addrs = ResolveHost(ctx, parts->first, family);
    if (addrs.empty()) continue;
    const Address addr = addrs.front();
    if (std::find(tried.begin(), tried.end(), addr) != tried.end()) continue;
    tried.push_back(addr);
    try {
      answers.push_back(StunBinding(ctx, sock, {addr, ParsePort(parts->second).value_or(0)}));
    } catch (const Error&) {
      // A server that fails is skipped; the next one is asked.
    }
  }
  if (answers.empty()) {
    if (ctx.stop().stop_requested()) ThrowCtx(ctx);
    throw Error("portmap: no STUN server answered");
  }
  StunResult result{answers[0], {}};
  if (answers.size() == 2) result.mapping = answers[0] == answers[1] ? "endpoint_independent" : "address_dependent";
  return result;
}

}  // namespace tavrel::portmap
