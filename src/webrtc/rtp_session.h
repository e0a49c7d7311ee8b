// The RTP side of one peer connection: its outgoing streams (senders),
// reception statistics of the incoming ones, and the RTCP in between.
//
// The transport hands it decrypted packets (HandleRtp, HandleRtcp) and
// gives it an RtpOutput to send through. Incoming RTP goes up to the
// packet handler; RTCP about a sender (keyframe requests, REMB, report
// blocks) goes to that sender's feedback handler; NACKs are answered here
// from the sender's history and then reported to that handler too. Handlers run on the thread that called
// Handle*, with no lock of the session held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "webrtc/rtcp_report_block.h"
#include "webrtc/rtp_output.h"
#include "webrtc/rtp_packet.h"
#include "webrtc/rtp_receive_stats.h"
#include "webrtc/rtp_stream_sender.h"

namespace tavrel::webrtc {

// RTCP about one of our streams, as its owner needs it.
struct SenderFeedback {
  enum class Kind { kPli, kFir, kRemb, kReport, kNack };
  Kind kind = Kind::kPli;
  uint64_t remb_bps = 0;  // kRemb
  size_t nacked = 0;      // kNack: packets asked for
  size_t resent = 0;      // kNack: of those, sent again from the history
  ReportBlock report;     // kReport
  int64_t rtt_ms = -1;    // kReport: round-trip time, -1 unknown
};

using FeedbackHandler = std::function<void(const SenderFeedback&)>;
using RtpHandler = std::function<void(const RtpView&)>;

struct RtpSessionConfig {
  uint32_t local_ssrc = 0;  // source of our reports when we send nothing
  std::string cname;
  std::map<uint8_t, uint32_t> clock_rates;  // payload type -> clock rate of incoming streams
  size_t max_receive_streams = 32;          // further SSRCs are not tracked
};

class RtpSession {
 public:
  // `output` and `clock` must outlive the session.
  RtpSession(RtpSessionConfig config, RtpOutput& output, base::Clock& clock, RtpHandler on_rtp);

  // Adds an outgoing stream; `on_feedback` may be empty. Replaces a sender
  // of the same SSRC.
  std::shared_ptr<RtpStreamSender> AddSender(const RtpSenderConfig& config, FeedbackHandler on_feedback);
  void RemoveSender(uint32_t ssrc);
  // The clock rate of an incoming payload type negotiated after creation.
  void SetClockRate(uint8_t payload_type, uint32_t clock_rate);

  // One decrypted RTP packet. False when it is not well-formed RTP.
  bool HandleRtp(std::span<const uint8_t> packet);
  // One decrypted compound RTCP packet. False when it is malformed.
  bool HandleRtcp(std::span<const uint8_t> packet);

  // The compound report to send now: an SR per sender (the first carrying
  // the report blocks of the incoming streams) or one RR, then SDES.
  std::vector<uint8_t> BuildReports();
  // Builds and sends the reports; the owner calls it about once a second.
  bool SendReports();

 private:
  struct SenderEntry {
    std::shared_ptr<RtpStreamSender> sender;
    FeedbackHandler on_feedback;
  };
  SenderEntry FindSender(uint32_t ssrc);

  RtpSessionConfig config_;
  RtpOutput& output_;
  base::Clock& clock_;
  RtpHandler on_rtp_;

  std::mutex mu_;
  std::map<uint32_t, SenderEntry> senders_;
  std::map<uint32_t, RtpReceiveStats> receivers_;
};

}  // namespace tavrel::webrtc
