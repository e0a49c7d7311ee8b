// Talk on a session: the viewer's audio from an audio m-line added by
// renegotiation (Talk) or from a "talk:<id>" data channel (TalkChannel),
// and the lines on which the talk feature sends camera sound back.
#include "base/text.h"
#include "live/rtc_errors.h"
#include "live/rtc_session.h"
#include "live/talk_sdp.h"
#include "webrtc/data_channel.h"
#include "webrtc/sdp_transport.h"

namespace tavrel::live {

void RtcSession::OnTalkChannel(const std::shared_ptr<webrtc::DataChannel>& channel, const std::string& id) {
  if (!talk_.Admit(id)) return CloseOnOpen(channel);
  std::weak_ptr<RtcSession> weak = weak_from_this();
  std::weak_ptr<webrtc::DataChannel> weak_channel = channel;
  channel->OnOpen([weak, weak_channel, id] {
    auto self = weak.lock();
    auto c = weak_channel.lock();
    if (self && c) self->talk_.Opened(id, c);
  });
  channel->OnClose([weak, raw = channel.get(), id] {
    if (auto self = weak.lock()) self->talk_.Closed(id, raw);
  });
  channel->OnMessage([audio = audio_, id](std::span<const uint8_t> data, bool binary) {
    // One raw audio payload per message, nothing else.
    if (!binary || data.empty() || data.size() > kMaxTalkMessageBytes) return;
    webrtc::RtpView packet;
    packet.payload = data;
    audio->Deliver(id, packet);
  });
}

TalkLine RtcSession::TalkChannel(const std::string& id, const std::string& codec) {
  if (!TalkCodec(codec)) throw TalkCodecError(codec);
  auto channel = talk_.Wait(id, core_->timers, core_->clock.NowMs() + TalkChannels::kWaitMs);
  return TalkLine{id, codec, nullptr, std::move(channel)};
}

void RtcSession::Settle() {
  try {
    pc_->CreateAnswer();
    pc_->SetLocalDescription();
  } catch (const Error&) {
    // Nothing better to do: the viewer gets the error that led here.
  }
}

RtcSession::TalkAnswer RtcSession::Talk(std::string_view offer, const std::string& mid, const std::string& codec) {
  // Everything that can refuse the offer before it touches the connection.
  ParseOfferSummary(offer);
  std::string fingerprints = webrtc::SdpFingerprints(offer);
  if (fingerprints.empty() || fingerprints != fingerprint_) throw BadRequest("talk offer of another DTLS endpoint");
  auto rtp = TalkCodec(codec);
  if (!rtp) throw BadRequest(TalkCodecError(codec).what());
  if (!TalkLineUsable(offer, mid, codec)) throw Error(kErrNoTalkLine);

  std::lock_guard restart(restart_mu_);
  {
    std::lock_guard lock(mu_);
    if (closed_) throw Error(kErrSessionClosed);
  }
  try {
    pc_->SetRemoteDescription(offer);
  } catch (const Error&) {
    throw BadRequest("offer rejected");
  }
  // From here on the offer is pending: a refusal answers it first.
  TalkLine line{mid, codec, nullptr, nullptr};
  try {
    std::shared_ptr<webrtc::Transceiver> transceiver;
    for (const auto& t : pc_->Transceivers()) {
      if (t->mid() == mid && t->kind() == webrtc::MediaKind::kAudio) transceiver = t;
    }
    if (!transceiver) throw Error(kErrNoTalkLine);
    transceiver->SetCodecPreferences({*rtp});
    if (auto track = transceiver->track(); track && base::EqualFold(track->codec().mime, rtp->mime)) {
      line.track = track;  // a repeated Talk: the viewer keeps hearing the same track
    } else if (SdpSection(offer, mid)->find("a=sendrecv") != std::string_view::npos) {
      auto track = std::make_shared<webrtc::LocalTrack>(*rtp, "audio", "talk-" + mid);
      auto placed = pc_->AddTrack(track);
      if (placed != transceiver) {
        pc_->RemoveTrack(placed);
        throw Error(kErrNoTalkLine);
      }
      line.track = track;
    }
  } catch (const Error&) {
    Settle();
    throw;
  }
  // The stack's RTCP for the track is read by the connection itself.
  auto feed = NewFeed();
  TalkAnswer answer{CompleteAnswer(*pc_, *feed, "", wait_, core_->timers, core_->clock, public_), std::move(line)};
  auto section = SdpSection(answer.sdp, mid);
  if (!section || !section->starts_with("m=audio ") || section->starts_with("m=audio 0 ")) throw Error(kErrNoTalkLine);
  return answer;
}

}  // namespace tavrel::live
