// Per-packet costs of the WebRTC transport: a connectivity check parsed and
// its integrity checked, and SRTP protection of video-sized packets.
#include <benchmark/benchmark.h>

#include <vector>

#include "base/encoding.h"
#include "webrtc/srtp_session.h"
#include "webrtc/stun_message.h"

namespace tavrel::webrtc {
namespace {

void BM_StunParseAndIntegrity(benchmark::State& state) {
  auto packet = StunBuilder(StunMethod::kBinding, StunClass::kRequest, NewStunTransactionId())
                    .AddText(stun_attr::kUsername, "hubUfrag:viewerUf")
                    .AddUint32(stun_attr::kPriority, 1853824767)
                    .AddUint64(stun_attr::kIceControlling, 42)
                    .AddFlag(stun_attr::kUseCandidate)
                    .Finish(base::AsBytes("hub-password-0123456789"));
  for (auto _ : state) {
    auto m = StunMessage::Parse(packet);
    benchmark::DoNotOptimize(m->CheckIntegrity(base::AsBytes("hub-password-0123456789")));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StunParseAndIntegrity);

void BM_SrtpProtect(benchmark::State& state) {
  auto profile = static_cast<SrtpProfile>(state.range(0));
  std::vector<uint8_t> key(SrtpKeyLength(profile) + SrtpSaltLength(profile), 3);
  SrtpSession out(profile, key, SrtpSession::Direction::kOutbound);
  std::vector<uint8_t> rtp(1200, 0xAB);
  rtp[0] = 0x80;
  rtp[1] = 96;
  std::vector<uint8_t> packet;
  packet.reserve(1300);
  uint16_t seq = 0;
  for (auto _ : state) {
    packet.assign(rtp.begin(), rtp.end());
    packet[2] = static_cast<uint8_t>(seq >> 8);
    packet[3] = static_cast<uint8_t>(seq++);
    benchmark::DoNotOptimize(out.ProtectRtp(packet));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(rtp.size()));
}
BENCHMARK(BM_SrtpProtect)->Arg(static_cast<int>(SrtpProfile::kAes128CmSha1_80))->Arg(static_cast<int>(SrtpProfile::kAeadAes128Gcm));

}  // namespace
}  // namespace tavrel::webrtc
