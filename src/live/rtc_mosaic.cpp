// The session side of the mosaic: the feature check of "hello", the
// renegotiation that adds the send-only mosaic track, the viewer's RTCP
// fed back to its mosaic, "mosaic" requests, a new network path and the
// end of the session.
#include <algorithm>
#include <limits>
#include <set>

#include "base/log.h"
#include "camid/camid.h"
#include "live/mosaic.h"
#include "live/rtc_errors.h"
#include "live/rtc_session.h"
#include "webrtc/rtp_codec.h"
#include "webrtc/sdp_session.h"
#include "webrtc/sdp_transport.h"

namespace tavrel::live {

std::vector<std::string> RecvVideoMids(std::string_view sdp) {
  std::vector<std::string> mids;
  try {
    for (const auto& m : webrtc::SdpSession::Parse(sdp).media) {
      if (m.kind == "video" && m.attributes.Has("recvonly") && !m.Mid().empty()) mids.push_back(m.Mid());
    }
  } catch (const std::exception&) {
    return {};
  }
  return mids;
}

bool RtcSession::MosaicFeature(const std::vector<std::string>& features) {
  return std::ranges::count(features, "mosaic2") > 0 && !core_->mosaics.Encoder().empty();
}

void RtcSession::PublishMosaic(const std::string& json) {
  std::lock_guard lock(mu_);
  for (const auto& c : state_) c->Keyed("mosaic", "mosaic", json);
}

std::shared_ptr<MosaicSub> RtcSession::MosaicViewer() const {
  std::lock_guard lock(mosaic_mu_);
  return msub_;
}

std::string RtcSession::Renegotiate(std::string_view offer) {
  // Everything that can refuse the offer before it touches the connection.
  ParseOfferSummary(offer);
  const std::string fingerprints = webrtc::SdpFingerprints(offer);
  if (fingerprints.empty() || fingerprints != fingerprint_) throw BadRequest("offer of another DTLS endpoint");

  std::lock_guard restart(restart_mu_);
  {
    std::lock_guard lock(mu_);
    if (closed_) throw Error(kErrSessionClosed);
  }
  std::set<std::string> used;
  for (const auto& t : pc_->Transceivers()) {
    if (auto mid = t->mid(); !mid.empty()) used.insert(mid);
  }
  bool has_viewer;
  {
    std::lock_guard lock(mosaic_mu_);
    has_viewer = msub_ != nullptr;
  }
  try {
    pc_->SetRemoteDescription(offer);
  } catch (const Error&) {
    throw BadRequest("offer rejected");
  }
  // From here on the offer is pending: a refusal answers it first.
  std::shared_ptr<webrtc::Transceiver> transceiver;
  std::shared_ptr<webrtc::LocalTrack> track;
  std::string answer;
  try {
    std::string mid;
    if (!has_viewer) {
      for (const auto& m : RecvVideoMids(offer)) {
        if (!used.contains(m)) {
          mid = m;
          break;
        }
      }
    }
    for (const auto& t : pc_->Transceivers()) {
      if (!mid.empty() && t->mid() == mid && t->kind() == webrtc::MediaKind::kVideo) transceiver = t;
    }
    if (transceiver) {
      // The stack's rtcp-fb stay in the codec: without them Chromium sends
      // neither REMB nor PLI.
      track = std::make_shared<webrtc::LocalTrack>(webrtc::H264Codec("42e01f"), "mosaic", "tavrel");
      auto placed = pc_->AddTrack(track);
      if (placed != transceiver) {
        pc_->RemoveTrack(placed);
        transceiver.reset();
        track.reset();
      } else {
        transceiver->SetDirection(webrtc::Direction::kSendOnly);
      }
    }
    auto feed = NewFeed();
    answer = CompleteAnswer(*pc_, *feed, "", wait_, core_->timers, core_->clock, public_);
  } catch (const Error&) {
    Settle();
    throw;
  }
  if (transceiver && !transceiver->mid().empty()) {
    auto sub = std::make_shared<MosaicSub>(
        std::weak_ptr<MosaicSession>(weak_from_this()), transceiver->mid(),
        [track](const MosaicPacket& p) {
          webrtc::RtpView v;
          v.payload = p.payload;
          v.timestamp = p.timestamp;
          v.marker = p.marker;
          track->WriteRtp(v);
        },
        filter_ ? "viewer:" + log_id_ : "owner", transceiver->abs_send_time_id(), core_->timers, core_->clock);
    // Installed once: only the first renegotiation makes the viewer.
    transceiver->OnFeedback(
        [weak = std::weak_ptr<MosaicSub>(sub), &clock = core_->clock](const webrtc::SenderFeedback& f) {
          if (auto s = weak.lock()) OnMosaicFeedback(*s, f, clock.NowMs());
        });
    std::lock_guard lock(mosaic_mu_);
    msub_ = sub;
  }
  return answer;
}

void RtcSession::OnMosaicFeedback(MosaicSub& sub, const webrtc::SenderFeedback& f, int64_t now_ms) {
  using Kind = webrtc::SenderFeedback::Kind;
  switch (f.kind) {
    case Kind::kRemb:
      sub.SetRemb(static_cast<int64_t>(std::min<uint64_t>(f.remb_bps, std::numeric_limits<int64_t>::max())), now_ms);
      break;
    case Kind::kPli:
    case Kind::kFir: sub.Keyframe(); break;
    case Kind::kReport: sub.SetLoss(now_ms, f.report.fraction_lost / 256.0); break;
    default: break;
  }
}

void RtcSession::SetMosaic(int64_t w, int64_t h, const std::vector<MosaicCellRequest>& cells) {
  std::lock_guard lock(mosaic_mu_);
  {
    // A request queued before the release may run after it: its mosaic
    // would hold an encoder and a place nobody leaves. One that passed
    // here holds mosaic_mu_ until joined, so the release's LeaveMosaic
    // comes after it.
    std::lock_guard session(mu_);
    if (closed_) throw Error(kErrSessionClosed);
  }
  if (!msub_) throw Error(kErrNoMosaicTrack);
  if (cells.empty()) {
    core_->mosaics.Leave(msub_);
    PublishMosaic(MosaicOffMessage(msub_->mid()));
    return;
  }
  if (!source_) throw Error(kErrNoMosaicTrack);
  std::vector<MosaicCellRequest> kept;
  for (const auto& c : cells) {
    auto [did, ok] = camid::Normalize(c.did);
    if (!ok) throw BadRequest("bad camera in mosaic");
    // A shared viewer's cell needs its own source to serve the camera and
    // the filter to allow it; no other camera reaches its mosaic.
    if (filter_ && !filter_->Camera(did)) continue;
    try {
      if (!source_(did, "sd") && filter_) continue;
    } catch (const std::exception& e) {
      if (filter_ || StreamErrorCode(e) == kCodeCameraNotFound) continue;
    }
    MosaicCellRequest k = c;
    k.did = did;
    kept.push_back(std::move(k));
  }
  MosaicPlan plan;
  try {
    plan = PlanMosaic(w, h, kept);
  } catch (const Error& e) {
    const std::string prefix = std::string(kErrBadMosaicRequest.text) + ": ";
    std::string_view text = e.what();
    if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
    throw BadRequest(text);
  }
  core_->mosaics.Join(msub_, plan, source_);
}

void RtcSession::MosaicPathChanged() {
  std::shared_ptr<Mosaic> m;
  {
    std::lock_guard lock(mosaic_mu_);
    if (!msub_) return;
    m = msub_->mosaic();
    msub_->ClearFeedback();
  }
  if (m) m->PathChanged();
}

void RtcSession::LeaveMosaic() {
  std::lock_guard lock(mosaic_mu_);
  if (!msub_) return;
  core_->mosaics.Leave(msub_);
  msub_->Stop();
}

}  // namespace tavrel::live
