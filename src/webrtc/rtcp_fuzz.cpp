// Fuzz entry point: compound RTCP as a session handles it (reports, NACK
// answers from the history, keyframe requests, REMB).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/clock.h"
#include "webrtc/rtp_session.h"

namespace {

struct Discard : tavrel::webrtc::RtpOutput {
  bool SendRtp(std::span<const uint8_t>) override { return true; }
  bool SendRtcp(std::span<const uint8_t>) override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrel::webrtc;
  static tavrel::base::FakeClock clock;
  Discard out;
  RtpSessionConfig config;
  config.local_ssrc = 1;
  config.cname = "fuzz";
  RtpSession session(config, out, clock, nullptr);
  // SSRC 0 and 1 are the likeliest values a mutated packet names.
  for (uint32_t ssrc : {0u, 1u}) {
    RtpSenderConfig sc;
    sc.ssrc = ssrc;
    sc.abs_send_time_id = 1;
    auto sender = session.AddSender(sc, [](const SenderFeedback&) {});
    std::vector<uint8_t> payload(100, 7);
    for (int i = 0; i < 4; ++i) sender->SendPayload(payload, 0, false);
  }
  session.HandleRtcp(std::span<const uint8_t>(data, size));
  (void)session.BuildReports();
  return 0;
}
