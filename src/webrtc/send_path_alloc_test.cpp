// The per-packet send path of a viewer's video (numbering and NACK history
// in the sender, SRTP, the UDP batch) makes no heap allocation once set up.
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "testkit/alloc_count.h"
#include "webrtc/rtp_stream_sender.h"
#include "webrtc/srtp_session.h"
#include "webrtc/udp_batch.h"
#include "webrtc/udp_receiver_testing.h"

namespace tavrel::webrtc {
namespace {

// What the transport and the media port do with a run of packets: seal
// each from its parts into room the thread's batch lends.
class SrtpBatchOutput : public RtpOutput {
 public:
  SrtpBatchOutput(SrtpProfile profile, std::span<const uint8_t> key)
      : srtp_(profile, key, SrtpSession::Direction::kOutbound), batch_(std::make_unique<UdpBatch>()) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
  }
  ~SrtpBatchOutput() override {
    batch_.reset();
    close(fd_);
  }
  size_t SendRtpRun(std::span<const RtpParts> packets) override {
    auto room =
        batch_->Reserve(nullptr, fd_, reinterpret_cast<sockaddr*>(&sink_.addr), sizeof(sink_.addr), packets.size());
    std::array<size_t, UdpBatch::kMaxRoom> sizes;
    srtp_.ProtectRtp(packets, room, std::span(sizes.data(), packets.size()));
    batch_->Commit(std::span(sizes.data(), packets.size()));
    size_t n = 0;
    for (size_t i = 0; i < packets.size(); ++i) n += sizes[i] != 0 ? 1 : 0;
    sent += n;
    return n;
  }
  bool SendRtp(std::span<const uint8_t> packet) override {
    std::array<uint8_t, kMaxRtpPacket + kMaxSrtpOverhead> buf;
    std::copy(packet.begin(), packet.end(), buf.begin());
    size_t size = srtp_.ProtectRtp(buf, packet.size());
    if (size == 0) return false;
    batch_->Add(nullptr, fd_, reinterpret_cast<sockaddr*>(&sink_.addr), sizeof(sink_.addr),
                std::span(buf.data(), size));
    ++sent;
    return true;
  }
  bool SendRtcp(std::span<const uint8_t>) override { return true; }
  void Flush() { batch_->Flush(); }
  size_t sent = 0;

 private:
  testing::Receiver sink_;
  SrtpSession srtp_;
  std::unique_ptr<UdpBatch> batch_;
  int fd_ = -1;
};

TEST(SendPathTest, AllocatesNothingPerPacket) {
  for (SrtpProfile profile : {SrtpProfile::kAes128CmSha1_80, SrtpProfile::kAeadAes128Gcm}) {
    std::vector<uint8_t> key(SrtpKeyLength(profile) + SrtpSaltLength(profile), 9);
    SrtpBatchOutput out(profile, key);
    RtpStreamSender sender({.ssrc = 7, .payload_type = 96, .abs_send_time_id = 3}, out, base::SystemClock());
    // One frame's payloads, shared by every viewer as the fan-out makes them.
    auto frame = std::make_shared<const std::vector<std::vector<uint8_t>>>(40, std::vector<uint8_t>(1200, 0x5A));
    Nack nack{1, 7, {2, 3, 30}};
    // As the fan-out sends a frame (in runs) and as a lone payload goes.
    auto send_frame = [&](uint32_t ts, bool in_runs) {
      if (in_runs) {
        sender.SendPayloads(*frame, ts, frame);
        return;
      }
      for (size_t i = 0; i < frame->size(); ++i) sender.SendPayload((*frame)[i], ts, i + 1 == frame->size(), frame);
    };
    send_frame(0, false);  // the stream's SRTP state is made on its first packet

    testkit::alloc_counting = true;
    testkit::thread_allocs = 0;
    for (uint32_t f = 1; f < 20; ++f) send_frame(3000 * f, f % 2 == 0);
    size_t resent = sender.Resend(nack);
    out.Flush();
    testkit::alloc_counting = false;
    EXPECT_EQ(testkit::thread_allocs, 0u);
    EXPECT_EQ(resent, 3u);
    EXPECT_EQ(out.sent, 20u * 40 + 3);
  }
}

}  // namespace
}  // namespace tavrel::webrtc
