// One outgoing RTP stream (one SSRC): numbers and stamps its packets,
// keeps them for NACKs, counts them for sender reports.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/clock.h"
#include "webrtc/nack_history.h"
#include "webrtc/rtcp_nack.h"
#include "webrtc/rtcp_report_block.h"
#include "webrtc/rtcp_sender_report.h"
#include "webrtc/rtp_output.h"
#include "webrtc/rtp_packet.h"

namespace tavrel::webrtc {

struct RtpSenderConfig {
  uint32_t ssrc = 0;
  uint8_t payload_type = 0;
  uint32_t clock_rate = 90000;
  uint8_t abs_send_time_id = 0;  // 1-14 when negotiated (video), else 0
  uint16_t first_sequence = 0;   // random in production (RFC 3550)
  size_t history_packets = 1024;
  size_t history_bytes = NackHistory::kDefaultMaxBytes;  // payload bytes the history holds at most
};

struct RtpSenderStats {
  uint64_t packets = 0;
  uint64_t payload_bytes = 0;
  uint64_t retransmitted = 0;
  int64_t rtt_ms = -1;          // from the last report block with LSR, -1 unknown
  uint8_t fraction_lost = 0;    // from the last report block
};

class RtpStreamSender {
 public:
  // `output` and `clock` must outlive the sender.
  RtpStreamSender(const RtpSenderConfig& config, RtpOutput& output, base::Clock& clock);

  // Sends one payload with the next sequence number. False when the packet
  // would exceed kMaxRtpPacket or the output refused it. Thread-safe; the
  // packet is built under the sender's lock and sent after it is released.
  // With `owner` (which keeps the payload alive and unchanged, as a payload
  // shared by several viewers) the history keeps a reference, else a copy.
  bool SendPayload(std::span<const uint8_t> payload, uint32_t timestamp, bool marker,
                   std::shared_ptr<const void> owner = nullptr);
  // Sends a frame's payloads in order, the marker on the last, kept by
  // `owner` as above. They are stamped under the lock kRun at a time and
  // each run goes to the output's SendRtpRun, so the lock and the
  // transport's per-call work are taken once per run, not per packet.
  // False when any packet did not go out.
  bool SendPayloads(std::span<const std::vector<uint8_t>> payloads, uint32_t timestamp,
                    const std::shared_ptr<const void>& owner);
  static constexpr size_t kRun = 16;
  // Sends a packet made elsewhere (a camera's or a shared encoder's): its
  // payload, timestamp and marker go out with this stream's payload type,
  // SSRC and next sequence number; its header extensions are dropped.
  bool SendPacket(const RtpView& packet);
  // Later packets go out with this payload type (a track whose codec was
  // picked once its source bound, among those the answer accepted).
  void SetPayloadType(uint8_t payload_type) { payload_type_.store(payload_type, std::memory_order_relaxed); }

  // Sends again every packet of `nack` still in the history, byte for byte
  // as it was sent. Returns how many went out.
  size_t Resend(const Nack& nack);

  SenderReport MakeSenderReport(int64_t now_ms);
  // Notes a report block about this stream; returns the round-trip time in
  // milliseconds it gives, or -1 when it carries no LSR.
  int64_t OnReportBlock(const ReportBlock& block, int64_t now_ms);

  RtpSenderStats stats() const;
  const RtpSenderConfig& config() const { return config_; }

 private:
  // Completes `h` with this stream's SSRC and extension id and writes the
  // packet into `buf` (only its header with an empty payload); 0 when the
  // packet would exceed kMaxRtpPacket.
  size_t Write(RtpHeader& h, std::span<const uint8_t> payload, std::span<uint8_t> buf) const;
  // A new packet's header but for its sequence number.
  RtpHeader Header(uint32_t timestamp, bool marker) const;
  // Numbers the packet, writes its header into `head`, keeps the packet in
  // the history and counts it: its parts, the header empty when the packet
  // would exceed kMaxRtpPacket.
  RtpParts StampLocked(RtpHeader h, std::span<const uint8_t> payload, const std::shared_ptr<const void>& owner,
                       std::span<uint8_t, kMaxRtpHeaderSize> head, int64_t now_ms);

  RtpSenderConfig config_;
  RtpOutput& output_;
  base::Clock& clock_;
  std::atomic<uint8_t> payload_type_;

  mutable std::mutex mu_;
  uint16_t next_sequence_;
  NackHistory history_;
  RtpSenderStats stats_;
  bool sent_any_ = false;
  uint32_t last_timestamp_ = 0;
  int64_t last_sent_ms_ = 0;
};

}  // namespace tavrel::webrtc
