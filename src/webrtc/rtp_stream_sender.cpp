#include "webrtc/rtp_stream_sender.h"

#include <array>
#include <chrono>

#include "webrtc/rtp_time.h"

namespace tavrel::webrtc {
namespace {

// abs-send-time only needs a steady clock that both ends never compare
// with anything else.
uint32_t NowAbsSendTime() {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  return AbsSendTime(us.count());
}

}  // namespace

RtpStreamSender::RtpStreamSender(const RtpSenderConfig& config, RtpOutput& output, base::Clock& clock)
    : config_(config),
      output_(output),
      clock_(clock),
      payload_type_(config.payload_type),
      next_sequence_(config.first_sequence),
      history_(config.history_packets, config.history_bytes) {}

size_t RtpStreamSender::Write(RtpHeader& h, std::span<const uint8_t> payload, std::span<uint8_t> buf) const {
  h.ssrc = config_.ssrc;
  h.abs_send_time_id = config_.abs_send_time_id;
  return WriteRtp(h, payload, buf);
}

RtpHeader RtpStreamSender::Header(uint32_t timestamp, bool marker) const {
  return {.payload_type = payload_type_.load(std::memory_order_relaxed), .marker = marker, .timestamp = timestamp,
          .abs_send_time = config_.abs_send_time_id != 0 ? NowAbsSendTime() : 0};
}

RtpParts RtpStreamSender::StampLocked(RtpHeader h, std::span<const uint8_t> payload,
                                      const std::shared_ptr<const void>& owner,
                                      std::span<uint8_t, kMaxRtpHeaderSize> head, int64_t now_ms) {
  h.sequence = next_sequence_;
  const size_t size = Write(h, {}, head);
  if (size + payload.size() > kMaxRtpPacket) return {};
  ++next_sequence_;
  history_.Store({h.sequence, h.timestamp, h.payload_type, h.marker, h.abs_send_time, payload}, owner);
  ++stats_.packets;
  stats_.payload_bytes += payload.size();
  sent_any_ = true;
  last_timestamp_ = h.timestamp;
  last_sent_ms_ = now_ms;
  return {std::span(head.data(), size), payload};
}

bool RtpStreamSender::SendPayload(std::span<const uint8_t> payload, uint32_t timestamp, bool marker,
                                  std::shared_ptr<const void> owner) {
  const RtpHeader h = Header(timestamp, marker);
  std::array<uint8_t, kMaxRtpHeaderSize> head;
  RtpParts packet;
  {
    std::lock_guard lock(mu_);
    packet = StampLocked(h, payload, owner, head, clock_.NowMs());
  }
  return !packet.header.empty() && output_.SendRtpRun(std::span(&packet, 1)) == 1;
}

bool RtpStreamSender::SendPayloads(std::span<const std::vector<uint8_t>> payloads, uint32_t timestamp,
                                   const std::shared_ptr<const void>& owner) {
  std::array<std::array<uint8_t, kMaxRtpHeaderSize>, kRun> heads;
  std::array<RtpParts, kRun> packets;
  bool ok = true;
  for (size_t first = 0; first < payloads.size(); first += kRun) {
    const auto run = payloads.subspan(first, std::min(kRun, payloads.size() - first));
    const bool last_run = first + run.size() == payloads.size();
    RtpHeader h = Header(timestamp, false);  // one abs-send-time for the run: it leaves at once
    size_t n = 0;
    {
      std::lock_guard lock(mu_);
      const int64_t now_ms = clock_.NowMs();
      for (size_t i = 0; i < run.size(); ++i) {
        h.marker = last_run && i + 1 == run.size();
        packets[n] = StampLocked(h, run[i], owner, heads[n], now_ms);
        if (packets[n].header.empty()) {
          ok = false;
          continue;
        }
        ++n;
      }
    }
    ok = output_.SendRtpRun(std::span(packets.data(), n)) == n && ok;
  }
  return ok;
}

bool RtpStreamSender::SendPacket(const RtpView& packet) {
  return SendPayload(packet.payload, packet.timestamp, packet.marker);
}

size_t RtpStreamSender::Resend(const Nack& nack) {
  size_t sent = 0;
  std::array<uint8_t, kMaxRtpPacket> buf;
  for (uint16_t seq : nack.sequences) {
    size_t size;
    {
      std::lock_guard lock(mu_);
      std::optional<KeptPacket> kept = history_.Find(seq);
      if (!kept) continue;
      // The packet as it was, abs-send-time too: under AES-GCM the same
      // SRTP index over another header would give away the authentication
      // key (RFC 7714 section 8 forbids IV reuse).
      RtpHeader h{.payload_type = kept->payload_type, .marker = kept->marker, .sequence = kept->sequence,
                  .timestamp = kept->timestamp, .abs_send_time = kept->abs_send_time};
      size = Write(h, kept->payload, buf);
    }
    if (size != 0 && output_.SendRtp(std::span(buf.data(), size))) ++sent;
  }
  std::lock_guard lock(mu_);
  stats_.retransmitted += sent;
  return sent;
}

SenderReport RtpStreamSender::MakeSenderReport(int64_t now_ms) {
  std::lock_guard lock(mu_);
  SenderReport r;
  r.ssrc = config_.ssrc;
  r.ntp_time = NtpFromUnixMs(now_ms);
  // The RTP time of "now": the last timestamp moved on by the time since.
  int64_t since = sent_any_ ? now_ms - last_sent_ms_ : 0;
  r.rtp_timestamp = last_timestamp_ + static_cast<uint32_t>(since * config_.clock_rate / 1000);
  r.packet_count = static_cast<uint32_t>(stats_.packets);
  r.octet_count = static_cast<uint32_t>(stats_.payload_bytes);
  return r;
}

int64_t RtpStreamSender::OnReportBlock(const ReportBlock& block, int64_t now_ms) {
  int64_t rtt = -1;
  if (block.last_sr != 0) {
    uint32_t now = CompactNtp(NtpFromUnixMs(now_ms));
    uint32_t units = now - block.last_sr - block.delay_since_last_sr;  // 1/65536 s
    if (units < 0x80000000u) rtt = static_cast<int64_t>(units) * 1000 / 65536;
  }
  std::lock_guard lock(mu_);
  stats_.fraction_lost = block.fraction_lost;
  if (rtt >= 0) stats_.rtt_ms = rtt;
  return rtt;
}

RtpSenderStats RtpStreamSender::stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

}  // namespace tavrel::webrtc
