// Reception statistics of one incoming RTP stream, for the report blocks
// of our RTCP (RFC 3550 appendix A.1, A.3 and A.8). Not thread-safe: the
// RtpSession that owns it guards it.
#pragma once

#include <cstdint>

#include "webrtc/rtcp_report_block.h"

namespace tavrel::webrtc {

class RtpReceiveStats {
 public:
  RtpReceiveStats(uint32_t ssrc, uint32_t clock_rate);

  void OnPacket(uint16_t sequence, uint32_t timestamp, int64_t arrival_ms);
  // Notes the sender's report so our next block can echo it (LSR, DLSR).
  void OnSenderReport(uint64_t ntp_time, int64_t now_ms);
  // The report block as of now; starts the next loss interval.
  ReportBlock MakeReportBlock(int64_t now_ms);

  uint32_t ssrc() const { return ssrc_; }
  uint64_t packets() const { return received_; }

 private:
  uint32_t ssrc_;
  uint32_t clock_rate_;
  bool started_ = false;
  uint16_t base_seq_ = 0;
  uint16_t max_seq_ = 0;
  uint32_t cycles_ = 0;
  uint64_t received_ = 0;
  uint64_t expected_prior_ = 0;
  uint64_t received_prior_ = 0;
  int64_t last_transit_ = 0;
  uint32_t jitter_q4_ = 0;  // jitter x 16
  uint32_t last_sr_ = 0;
  int64_t last_sr_at_ms_ = 0;
};

}  // namespace tavrel::webrtc
