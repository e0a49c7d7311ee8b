#include "webrtc/rtp_session.h"

#include <utility>

#include "webrtc/rtcp_compound.h"
#include "webrtc/rtcp_receiver_report.h"
#include "webrtc/rtcp_sdes.h"

namespace tavrel::webrtc {
namespace {

SenderFeedback Feedback(SenderFeedback::Kind kind, uint64_t remb_bps = 0) {
  SenderFeedback fb;
  fb.kind = kind;
  fb.remb_bps = remb_bps;
  return fb;
}

}  // namespace

RtpSession::RtpSession(RtpSessionConfig config, RtpOutput& output, base::Clock& clock, RtpHandler on_rtp)
    : config_(std::move(config)), output_(output), clock_(clock), on_rtp_(std::move(on_rtp)) {}

std::shared_ptr<RtpStreamSender> RtpSession::AddSender(const RtpSenderConfig& config, FeedbackHandler on_feedback) {
  auto sender = std::make_shared<RtpStreamSender>(config, output_, clock_);
  std::lock_guard lock(mu_);
  senders_[config.ssrc] = SenderEntry{sender, std::move(on_feedback)};
  return sender;
}

void RtpSession::RemoveSender(uint32_t ssrc) {
  std::lock_guard lock(mu_);
  senders_.erase(ssrc);
}

void RtpSession::SetClockRate(uint8_t payload_type, uint32_t clock_rate) {
  std::lock_guard lock(mu_);
  config_.clock_rates[payload_type] = clock_rate;
}

RtpSession::SenderEntry RtpSession::FindSender(uint32_t ssrc) {
  std::lock_guard lock(mu_);
  auto it = senders_.find(ssrc);
  return it == senders_.end() ? SenderEntry{} : it->second;
}

bool RtpSession::HandleRtp(std::span<const uint8_t> packet) {
  auto view = ParseRtp(packet);
  if (!view) return false;
  int64_t now = clock_.NowMs();
  {
    std::lock_guard lock(mu_);
    auto it = receivers_.find(view->ssrc);
    if (it == receivers_.end() && receivers_.size() < config_.max_receive_streams) {
      auto rate = config_.clock_rates.find(view->payload_type);
      uint32_t clock_rate = rate == config_.clock_rates.end() ? 90000 : rate->second;
      it = receivers_.emplace(view->ssrc, RtpReceiveStats(view->ssrc, clock_rate)).first;
    }
    if (it != receivers_.end()) it->second.OnPacket(view->sequence, view->timestamp, now);
  }
  if (on_rtp_) on_rtp_(*view);
  return true;
}

bool RtpSession::HandleRtcp(std::span<const uint8_t> packet) {
  auto compound = ParseRtcpCompound(packet);
  if (!compound) return false;
  int64_t now = clock_.NowMs();
  auto notify = [&](uint32_t ssrc, const SenderFeedback& fb) {
    SenderEntry e = FindSender(ssrc);
    if (e.on_feedback) e.on_feedback(fb);
  };
  auto report = [&](const ReportBlock& block) {
    SenderEntry e = FindSender(block.ssrc);
    if (!e.sender) return;
    int64_t rtt = e.sender->OnReportBlock(block, now);
    if (e.on_feedback) e.on_feedback(SenderFeedback{.kind = SenderFeedback::Kind::kReport, .report = block, .rtt_ms = rtt});
  };
  for (const auto& sr : compound->sender_reports) {
    {
      std::lock_guard lock(mu_);
      auto it = receivers_.find(sr.ssrc);
      if (it != receivers_.end()) it->second.OnSenderReport(sr.ntp_time, now);
    }
    for (const auto& b : sr.blocks) report(b);
  }
  for (const auto& rr : compound->receiver_reports) {
    for (const auto& b : rr.blocks) report(b);
  }
  for (const auto& nack : compound->nacks) {
    SenderEntry e = FindSender(nack.media_ssrc);
    if (!e.sender) continue;
    size_t resent = e.sender->Resend(nack);
    if (e.on_feedback) {
      SenderFeedback fb = Feedback(SenderFeedback::Kind::kNack);
      fb.nacked = nack.sequences.size();
      fb.resent = resent;
      e.on_feedback(fb);
    }
  }
  for (const auto& pli : compound->plis) notify(pli.media_ssrc, Feedback(SenderFeedback::Kind::kPli));
  for (const auto& fir : compound->firs) {
    for (const auto& entry : fir.entries) notify(entry.ssrc, Feedback(SenderFeedback::Kind::kFir));
  }
  for (const auto& remb : compound->rembs) {
    for (uint32_t ssrc : remb.ssrcs) notify(ssrc, Feedback(SenderFeedback::Kind::kRemb, remb.bitrate_bps));
  }
  return true;
}

std::vector<uint8_t> RtpSession::BuildReports() {
  int64_t now = clock_.NowMs();
  std::vector<std::shared_ptr<RtpStreamSender>> senders;
  std::vector<ReportBlock> blocks;
  {
    std::lock_guard lock(mu_);
    for (auto& [ssrc, e] : senders_) senders.push_back(e.sender);
    for (auto& [ssrc, stats] : receivers_) {
      if (blocks.size() < kMaxReportBlocks) blocks.push_back(stats.MakeReportBlock(now));
    }
  }
  std::vector<uint8_t> out;
  uint32_t source = config_.local_ssrc;
  if (senders.empty()) {
    AppendReceiverReport(out, ReceiverReport{source, std::move(blocks)});
  } else {
    source = senders.front()->config().ssrc;
    for (size_t i = 0; i < senders.size(); ++i) {
      SenderReport sr = senders[i]->MakeSenderReport(now);
      if (i == 0) sr.blocks = std::move(blocks);
      AppendSenderReport(out, sr);
    }
  }
  AppendSdesCname(out, source, config_.cname);
  return out;
}

bool RtpSession::SendReports() {
  std::vector<uint8_t> compound = BuildReports();
  return output_.SendRtcp(compound);
}

}  // namespace tavrel::webrtc
