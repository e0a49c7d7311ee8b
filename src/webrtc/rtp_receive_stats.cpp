#include "webrtc/rtp_receive_stats.h"

#include <algorithm>
#include <cstdlib>

#include "webrtc/rtp_bytes.h"
#include "webrtc/rtp_time.h"

namespace tavrel::webrtc {

RtpReceiveStats::RtpReceiveStats(uint32_t ssrc, uint32_t clock_rate) : ssrc_(ssrc), clock_rate_(clock_rate) {}

void RtpReceiveStats::OnPacket(uint16_t sequence, uint32_t timestamp, int64_t arrival_ms) {
  int64_t arrival = arrival_ms * clock_rate_ / 1000;
  int64_t transit = arrival - static_cast<int64_t>(timestamp);
  if (!started_) {
    started_ = true;
    base_seq_ = max_seq_ = sequence;
  } else {
    if (SeqNewer(sequence, max_seq_)) {
      if (sequence < max_seq_) cycles_ += 0x10000;
      max_seq_ = sequence;
    }
    int64_t d = std::llabs(transit - last_transit_);
    // J += (|D| - J) / 16, kept in sixteenths to avoid floating point.
    int64_t j = static_cast<int64_t>(jitter_q4_) + d - ((static_cast<int64_t>(jitter_q4_) + 8) >> 4);
    jitter_q4_ = static_cast<uint32_t>(std::clamp<int64_t>(j, 0, UINT32_MAX));
  }
  last_transit_ = transit;
  ++received_;
}

void RtpReceiveStats::OnSenderReport(uint64_t ntp_time, int64_t now_ms) {
  last_sr_ = CompactNtp(ntp_time);
  last_sr_at_ms_ = now_ms;
}

ReportBlock RtpReceiveStats::MakeReportBlock(int64_t now_ms) {
  ReportBlock b;
  b.ssrc = ssrc_;
  uint64_t extended_max = cycles_ + max_seq_;
  uint64_t expected = extended_max - base_seq_ + 1;
  int64_t lost = static_cast<int64_t>(expected) - static_cast<int64_t>(received_);
  b.cumulative_lost = static_cast<int32_t>(std::clamp<int64_t>(lost, -0x800000, 0x7FFFFF));
  uint64_t expected_interval = expected - expected_prior_;
  uint64_t received_interval = received_ - received_prior_;
  expected_prior_ = expected;
  received_prior_ = received_;
  if (expected_interval > received_interval && expected_interval > 0) {
    b.fraction_lost = static_cast<uint8_t>(((expected_interval - received_interval) << 8) / expected_interval);
  }
  b.highest_sequence = static_cast<uint32_t>(extended_max);
  b.jitter = jitter_q4_ >> 4;
  if (last_sr_at_ms_ != 0) {
    b.last_sr = last_sr_;
    b.delay_since_last_sr = static_cast<uint32_t>((now_ms - last_sr_at_ms_) * 65536 / 1000);
  }
  return b;
}

}  // namespace tavrel::webrtc
