#include "webrtc/peer_connection.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "base/encoding.h"
#include "base/ids.h"
#include "base/log.h"
#include "webrtc/rtp_session.h"
#include "webrtc/sdp_answer.h"
#include "webrtc/sdp_transport.h"
#include "webrtc/transport_webrtc.h"

namespace tavrel::webrtc {
namespace {

constexpr int64_t kReportIntervalMs = 1000;

uint32_t RandomU32() {
  uint32_t v = 0;
  base::RandomBytes(reinterpret_cast<uint8_t*>(&v), sizeof(v));
  return v;
}

// The codec names an m-line offers, each once: "VP8 rtx red".
std::string OfferedCodecNames(const SdpMedia& m) {
  std::vector<std::string> names;
  for (const auto& c : ReadOfferedCodecs(m)) {
    std::string name(c.codec.name());
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

std::optional<uint32_t> LeadingNumber(std::string_view text) {
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return v;
}

// The a=max-message-size of an application m-line (RFC 8841 §6): absent
// means 64 KiB, 0 means no limit.
size_t RemoteMaxMessage(const SdpMedia& media) {
  auto value = media.attributes.Get("max-message-size");
  if (!value) return 65536;
  auto n = LeadingNumber(*value);
  return n ? *n : 65536;
}

bool SamePayloadTypes(const std::vector<OfferedCodec>& a, const std::vector<OfferedCodec>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const OfferedCodec& x, const OfferedCodec& y) { return x.payload_type == y.payload_type; });
}

}  // namespace

// The transport's listener. The transport keeps it alive, and it reaches
// the connection only while the connection exists, so a packet the network
// thread is delivering never meets a connection being destroyed.
struct PeerConnection::Sink final : TransportListener {
  std::weak_ptr<PeerConnection> pc;

  void OnTransportState(TransportState s) override {
    if (auto p = pc.lock()) p->HandleState(s);
  }
  void OnRtp(std::span<const uint8_t> packet) override {
    if (auto p = pc.lock()) p->rtp_->HandleRtp(packet);
  }
  void OnRtcp(std::span<const uint8_t> packet) override {
    if (auto p = pc.lock()) p->rtp_->HandleRtcp(packet);
  }
  void OnSctp(std::span<const uint8_t> packet) override {
    if (auto p = pc.lock()) p->HandleSctp(packet);
  }
  void OnLocalCandidate(const IceCandidate& c) override {
    if (auto p = pc.lock()) p->HandleCandidate(c);
  }
  void OnGatheringComplete() override {
    if (auto p = pc.lock()) p->HandleGathered();
  }
  void OnTick(int64_t now_ms) override {
    if (auto p = pc.lock()) p->HandleTick(now_ms);
  }
};

// One offer with the transceiver of each m-line and, once created, the
// answer's choices.
struct PeerConnection::Negotiated {
  SdpSession offer;
  std::vector<std::shared_ptr<Transceiver>> transceivers;  // null for other m-lines
  std::vector<MediaChoice> choices;
  std::vector<AnswerMedia> media;
  // Per m-line: a live audio or video m-line with no codec the hub takes.
  std::vector<bool> no_codec;
  bool answered = false;
};

std::shared_ptr<PeerConnection> PeerConnection::Create(MediaPort& port, PeerConnectionOptions options) {
  std::shared_ptr<PeerConnection> pc(new PeerConnection(port, std::move(options)));
  pc->sink_ = std::make_shared<Sink>();
  pc->sink_->pc = pc;
  return pc;
}

PeerConnection::PeerConnection(MediaPort& port, PeerConnectionOptions options)
    : port_(port), options_(std::move(options)) {
  cname_ = options_.cname.empty() ? base::HexEncode(base::RandomBytes(8)) : options_.cname;
  base::RandomBytes(reinterpret_cast<uint8_t*>(&session_id_), sizeof(session_id_));
  session_id_ >>= 1;  // o= wants a number that fits a signed 64-bit integer
  RtpSessionConfig config;
  config.local_ssrc = RandomU32();
  config.cname = cname_;
  rtp_ = std::make_unique<RtpSession>(config, static_cast<RtpOutput&>(*this), port_.clock(),
                                      [this](const RtpView& v) { HandleReceived(v); });
}

PeerConnection::~PeerConnection() { Close(); }

void PeerConnection::OnConnectionState(StateHandler h) {
  std::lock_guard lock(mu_);
  on_state_ = std::move(h);
}
void PeerConnection::OnLocalCandidate(CandidateHandler h) {
  std::lock_guard lock(mu_);
  on_candidate_ = std::move(h);
}
void PeerConnection::OnGatheringComplete(Handler h) {
  std::lock_guard lock(mu_);
  on_gathered_ = std::move(h);
}
void PeerConnection::OnDataChannel(DataChannelHandler h) {
  std::lock_guard lock(mu_);
  on_channel_ = std::move(h);
}
void PeerConnection::OnTrack(TrackHandler h) {
  std::lock_guard lock(mu_);
  on_track_ = std::move(h);
}

std::shared_ptr<Transceiver> PeerConnection::TransceiverFor(const SdpMedia& media, MediaKind kind) {
  std::string mid = media.Mid();
  if (!mid.empty()) {
    for (auto& t : transceivers_) {
      if (t->mid() == mid) return t;
    }
  }
  // A rejected m-line only stops the transceiver it had.
  if (media.Rejected()) return nullptr;
  // JSEP §5.10: a new m-line takes the first transceiver of its kind that
  // the hub added and no m-line has yet.
  for (auto& t : transceivers_) {
    std::lock_guard lock(t->mu_);
    if (t->kind_ == kind && t->added_locally_ && t->mid_.empty()) {
      t->mid_ = mid;
      return t;
    }
  }
  auto t = std::make_shared<Transceiver>(kind, Direction::kSendRecv);
  t->mid_ = mid;
  transceivers_.push_back(t);
  return t;
}

void PeerConnection::SetRemoteDescription(std::string_view text) {
  SdpSession offer = ParseOffer(text);
  OfferTransport remote = ReadOfferTransport(offer);
  std::string fingerprints = SdpFingerprints(text);

  std::lock_guard lock(mu_);
  if (closed_) throw Error(kConnectionClosed);
  if (transport_) {
    if (fingerprints != fingerprints_) throw Error::Detailed(kOfferRejected, ": offer of another DTLS endpoint");
    const auto& before = (current_ ? current_ : pending_)->offer.media;
    if (offer.media.size() < before.size()) throw Error::Detailed(kOfferRejected, ": m-lines missing from the offer");
    for (size_t i = 0; i < before.size(); ++i) {
      if (offer.media[i].kind != before[i].kind || offer.media[i].Mid() != before[i].Mid()) {
        throw Error::Detailed(kOfferRejected, ": m-line " + std::to_string(i) + " changed");
      }
    }
  }
  auto next = std::make_unique<Negotiated>();
  for (const auto& m : offer.media) {
    auto kind = ParseMediaKind(m.kind);
    next->transceivers.push_back(kind ? TransceiverFor(m, *kind) : nullptr);
  }
  next->offer = std::move(offer);
  if (!transport_) {
    TransportOptions options{options_.ice_servers};
    transport_ = WebRtcTransport::Open(port_, next->offer, std::move(options), std::shared_ptr<TransportListener>(sink_));
    fingerprints_ = fingerprints;
    std::lock_guard send_lock(send_mu_);
    send_transport_ = transport_;
  } else if (remote.ice.ufrag != remote_ufrag_) {
    transport_->Restart(next->offer);
  }
  remote_ufrag_ = remote.ice.ufrag;
  pending_ = std::move(next);
}

std::string PeerConnection::CreateAnswer() {
  std::lock_guard lock(mu_);
  if (closed_) throw Error(kConnectionClosed);
  if (!pending_) throw Error(kNoRemoteOffer);
  Negotiated& n = *pending_;
  n.choices.assign(n.offer.media.size(), MediaChoice{});
  n.media.assign(n.offer.media.size(), AnswerMedia{});
  n.no_codec.assign(n.offer.media.size(), false);
  for (size_t i = 0; i < n.offer.media.size(); ++i) {
    const SdpMedia& m = n.offer.media[i];
    if (const auto& t = n.transceivers[i]) {
      std::lock_guard tlock(t->mu_);
      MediaWish wish;
      wish.direction = t->direction_;
      wish.preferences = t->preferences_;
      wish.defaults = options_.codecs;
      wish.track = t->track_.get();
      wish.ssrc = t->ssrc_;
      wish.cname = cname_;
      n.choices[i] = ChooseMedia(m, wish);
      n.media[i] = n.choices[i].answer;
      n.no_codec[i] = !m.Rejected() && !n.media[i].accept;
    } else if (m.kind == "application") {
      n.media[i] = ChooseDataChannels(m);
    }
  }
  KeepBundleTag(n);
  n.answered = true;
  return WriteLocked(n);
}

void PeerConnection::KeepBundleTag(Negotiated& n) {
  // A max-bundle offerer runs the whole group's transport on its tagged
  // m-line; an answer refusing it makes the offerer build a new transport
  // for the next m-line of the group, which Chromium cannot set up from an
  // answer alone, and the data channel never opens. So a tag refused only
  // for want of a common codec stays in the group, inactive, with the
  // codecs it offered, while anything else of the group is accepted.
  std::vector<std::string> group = n.offer.BundleMids();
  if (group.empty()) return;
  size_t tag = n.offer.media.size();
  bool others = false;
  for (size_t i = 0; i < n.offer.media.size(); ++i) {
    const std::string mid = n.offer.media[i].Mid();
    if (mid == group.front()) {
      tag = i;
    } else if (n.media[i].accept && std::find(group.begin(), group.end(), mid) != group.end()) {
      others = true;
    }
  }
  if (tag == n.offer.media.size() || !n.no_codec[tag] || !others) return;
  std::vector<RtpCodec> offered;
  for (const auto& c : ReadOfferedCodecs(n.offer.media[tag])) offered.push_back(c.codec);
  MediaWish wish;
  wish.direction = Direction::kInactive;
  wish.preferences = offered;
  n.choices[tag] = ChooseMedia(n.offer.media[tag], wish);
  n.media[tag] = n.choices[tag].answer;
}

void PeerConnection::SetLocalDescription() {
  struct BindTrack {
    std::shared_ptr<LocalTrack> track;
    std::shared_ptr<RtpStreamSender> sender;
    std::vector<OfferedCodec> sendable;
  };
  std::vector<BindTrack> binds;
  std::vector<std::shared_ptr<RemoteTrack>> ended;
  struct Refusal {
    std::string mid, kind, offered;
    bool kept;  // as the group's inactive tag
  };
  std::vector<Refusal> refused;  // m-lines this answer newly finds no common codec on
  {
    std::lock_guard lock(mu_);
    if (closed_) throw Error(kConnectionClosed);
    if (!pending_ || !pending_->answered) throw Error(kNoRemoteOffer);
    Negotiated& n = *pending_;
    for (size_t i = 0; i < n.offer.media.size(); ++i) {
      const SdpMedia& m = n.offer.media[i];
      const MediaChoice& choice = n.choices[i];
      if (m.kind == "application" && n.media[i].accept) {
        data_negotiated_ = true;
        if (sctp_) sctp_->SetRemoteMaxMessage(RemoteMaxMessage(m));
      }
      const auto& t = n.transceivers[i];
      if (!t) continue;
      if (n.no_codec[i] && !RefusedLocked(m.Mid())) {
        refused.push_back({m.Mid(), m.kind, OfferedCodecNames(m), choice.answer.accept});
      }
      std::lock_guard tlock(t->mu_);
      t->current_ = choice.answer.accept ? choice.direction : Direction::kInactive;
      bool renew = t->sender_ && (!choice.send || !t->send_codec_ ||
                                  t->send_codec_->payload_type != choice.send->payload_type ||
                                  t->abs_send_time_id_ != choice.abs_send_time_id);
      if (renew || (t->sender_ && !t->track_)) {
        rtp_->RemoveSender(t->ssrc_);
        t->sender_.reset();
        if (t->track_) binds.push_back({t->track_, nullptr, {}});
      }
      if (choice.send && t->track_ && !t->sender_) {
        RtpSenderConfig config;
        config.ssrc = t->ssrc_;
        config.payload_type = choice.send->payload_type;
        config.clock_rate = choice.send->codec.clock_rate;
        config.abs_send_time_id = choice.abs_send_time_id;
        config.first_sequence = static_cast<uint16_t>(RandomU32());
        std::weak_ptr<Transceiver> weak = t;
        t->sender_ = rtp_->AddSender(config, [weak](const SenderFeedback& fb) {
          if (auto tr = weak.lock()) tr->DeliverFeedback(fb);
        });
        binds.push_back({t->track_, t->sender_, choice.sendable});
      } else if (choice.send && t->track_ && t->sender_ && !SamePayloadTypes(choice.sendable, t->sendable_)) {
        binds.push_back({t->track_, t->sender_, choice.sendable});
      }
      t->sendable_ = choice.sendable;
      t->send_codec_ = choice.send;
      t->abs_send_time_id_ = choice.abs_send_time_id;

      if (choice.answer.accept && Receives(choice.direction)) {
        if (!t->remote_) t->remote_ = std::make_shared<RemoteTrack>(t->kind_, t->mid_);
        t->remote_->SetCodecs(choice.codecs);
        for (const auto& c : choice.codecs) rtp_->SetClockRate(c.payload_type, c.codec.clock_rate);
        if (choice.mid_id) mid_extension_ = choice.mid_id;
        by_mid_[t->mid_] = t;
        for (auto line : m.attributes.All("ssrc")) {
          if (auto ssrc = LeadingNumber(line)) by_ssrc_[*ssrc] = t;
        }
      } else if (t->remote_) {
        announced_.erase(t->remote_.get());
        ended.push_back(std::move(t->remote_));
        t->remote_.reset();
        by_mid_.erase(t->mid_);
        std::erase_if(by_ssrc_, [&](const auto& e) { return e.second == t; });
      }
    }
    if (data_negotiated_ && state_ == TransportState::kConnected && !sctp_) StartSctpLocked();
    current_ = std::move(pending_);
    described_ = true;
    ++version_;
    // Announce the candidates of new ICE credentials (the first answer, or
    // an ICE restart), as a browser does once its description is set.
    AnswerTransport params = transport_->AnswerParameters();
    if (params.ice.ufrag != local_ufrag_) {
      local_ufrag_ = params.ice.ufrag;
      gathered_ = params.gathering_complete;
      announced_candidates_.clear();
      for (const auto& c : params.candidates) QueueCandidateLocked(c);
      if (gathered_) queued_.push_back([this] { FireGathered(); });
    }
  }
  for (auto& b : binds) b.track->Bind(std::move(b.sender), std::move(b.sendable));
  for (auto& r : ended) r->End();
  for (const auto& r : refused) {
    log::Warn("tavrel: no codec in common on an m-line",
              {{"mid", r.mid}, {"kind", r.kind}, {"offered", r.offered}, {"answer", r.kept ? "inactive" : "refused"}});
  }
}

bool PeerConnection::RefusedLocked(const std::string& mid) const {
  if (!current_) return false;
  for (size_t i = 0; i < current_->offer.media.size(); ++i) {
    const SdpMedia& m = current_->offer.media[i];
    if (m.Mid() == mid) return current_->no_codec[i];
  }
  return false;
}

std::string PeerConnection::WriteLocked(const Negotiated& n) const {
  std::string text = WriteAnswer(n.offer, transport_->AnswerParameters(), n.media);
  // One origin for the whole connection, its version counting answers.
  size_t at = text.find("o=");
  size_t end = text.find("\r\n", at);
  if (at != std::string::npos && end != std::string::npos) {
    text.replace(at, end - at,
                 "o=- " + std::to_string(session_id_) + " " + std::to_string(version_) + " IN IP4 127.0.0.1");
  }
  return text;
}

std::string PeerConnection::LocalDescription() const {
  std::lock_guard lock(mu_);
  if (!current_ || closed_) return "";
  return WriteLocked(*current_);
}

bool PeerConnection::GatheringComplete() const {
  std::lock_guard lock(mu_);
  return described_ && gathered_;
}

std::vector<std::shared_ptr<Transceiver>> PeerConnection::Transceivers() const {
  std::lock_guard lock(mu_);
  return transceivers_;
}

std::shared_ptr<Transceiver> PeerConnection::AddTransceiver(std::shared_ptr<LocalTrack> track, Direction direction) {
  auto t = std::make_shared<Transceiver>(track->kind(), direction);
  t->track_ = std::move(track);
  t->added_locally_ = true;
  std::lock_guard lock(mu_);
  if (closed_) throw Error(kConnectionClosed);
  transceivers_.push_back(t);
  return t;
}

std::shared_ptr<Transceiver> PeerConnection::AddTrack(std::shared_ptr<LocalTrack> track) {
  {
    std::lock_guard lock(mu_);
    if (closed_) throw Error(kConnectionClosed);
    for (auto& t : transceivers_) {
      std::lock_guard tlock(t->mu_);
      if (t->kind_ == track->kind() && !t->track_ && Sends(t->direction_)) {
        t->track_ = std::move(track);
        return t;
      }
    }
  }
  return AddTransceiver(std::move(track), Direction::kSendRecv);
}

void PeerConnection::RemoveTrack(const std::shared_ptr<Transceiver>& t) {
  std::shared_ptr<LocalTrack> track;
  {
    std::lock_guard lock(mu_);
    std::lock_guard tlock(t->mu_);
    track = std::move(t->track_);
    t->track_.reset();
    if (t->sender_) rtp_->RemoveSender(t->ssrc_);
    t->sender_.reset();
  }
  if (track) track->Bind(nullptr);
}

TransportState PeerConnection::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::string PeerConnection::SelectedPath() const {
  std::shared_ptr<WebRtcTransport> t;
  {
    std::lock_guard lock(mu_);
    t = transport_;
  }
  return t ? t->SelectedPath() : "";
}

std::optional<SctpTransportFigures> PeerConnection::SctpFigures() const {
  std::shared_ptr<SctpTransport> sctp;
  {
    std::lock_guard lock(mu_);
    sctp = sctp_;
  }
  if (!sctp) return std::nullopt;
  return sctp->Figures();
}

void PeerConnection::Close() {
  std::shared_ptr<WebRtcTransport> transport;
  std::shared_ptr<SctpTransport> sctp;
  std::vector<std::shared_ptr<RemoteTrack>> ended;
  std::vector<std::shared_ptr<LocalTrack>> unbind;
  StateHandler on_state;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    transport = std::move(transport_);
    sctp = std::move(sctp_);
    for (auto& t : transceivers_) {
      std::lock_guard tlock(t->mu_);
      if (t->remote_) ended.push_back(std::move(t->remote_));
      if (t->sender_ && t->track_) unbind.push_back(t->track_);
      t->sender_.reset();
      t->remote_.reset();
    }
    by_mid_.clear();
    by_ssrc_.clear();
    queued_.clear();
    if (!transport) {
      state_ = TransportState::kClosed;
      on_state = on_state_;
    }
  }
  {
    std::lock_guard lock(send_mu_);
    send_transport_.reset();
  }
  for (auto& track : unbind) track->Bind(nullptr);
  if (transport) transport->Close();  // reports "closed" through HandleState
  sctp.reset();
  for (auto& r : ended) r->End();
  if (on_state) on_state(TransportState::kClosed);
}

bool PeerConnection::SendRtp(std::span<const uint8_t> packet) {
  std::shared_ptr<WebRtcTransport> t;
  {
    std::lock_guard lock(send_mu_);
    t = send_transport_;
  }
  return t && t->SendRtp(packet);
}

size_t PeerConnection::SendRtpRun(std::span<const RtpParts> packets) {
  std::shared_ptr<WebRtcTransport> t;
  {
    std::lock_guard lock(send_mu_);
    t = send_transport_;
  }
  return t ? t->SendRtpRun(packets) : 0;
}

bool PeerConnection::SendRtcp(std::span<const uint8_t> packet) {
  std::shared_ptr<WebRtcTransport> t;
  {
    std::lock_guard lock(send_mu_);
    t = send_transport_;
  }
  return t && t->SendRtcp(packet);
}

void PeerConnection::StartSctpLocked() {
  std::weak_ptr<WebRtcTransport> transport = transport_;
  std::weak_ptr<PeerConnection> self = weak_from_this();
  sctp_ = SctpTransport::Create(
      [transport](std::span<const uint8_t> packet) {
        if (auto t = transport.lock()) t->SendSctp(packet);
      },
      [self](std::shared_ptr<DataChannel> channel) {
        auto pc = self.lock();
        if (!pc) return;
        DataChannelHandler h;
        {
          std::lock_guard lock(pc->mu_);
          h = pc->on_channel_;
        }
        if (h) h(std::move(channel));
      });
  for (const auto& m : current_ ? current_->offer.media : pending_->offer.media) {
    if (m.kind == "application") sctp_->SetRemoteMaxMessage(RemoteMaxMessage(m));
  }
}

void PeerConnection::HandleState(TransportState s) {
  StateHandler h;
  {
    std::lock_guard lock(mu_);
    if (closed_ && s != TransportState::kClosed) return;
    state_ = s;
    if (s == TransportState::kConnected && data_negotiated_ && !sctp_ && !closed_) StartSctpLocked();
    h = on_state_;
  }
  if (h) h(s);
}

void PeerConnection::HandleSctp(std::span<const uint8_t> packet) {
  std::shared_ptr<SctpTransport> sctp;
  {
    std::lock_guard lock(mu_);
    sctp = sctp_;
  }
  if (sctp) sctp->HandleDtlsData(packet);
}

void PeerConnection::HandleCandidate(const IceCandidate& c) {
  {
    std::lock_guard lock(mu_);
    // Before the local description the answer itself carries it.
    if (!described_ || closed_) return;
    QueueCandidateLocked(c);
  }
  RunQueued();
}

void PeerConnection::QueueCandidateLocked(const IceCandidate& c) {
  if (announced_candidates_.insert(c.ToSdpValue()).second) queued_.push_back([this, c] { FireCandidate(c); });
}

void PeerConnection::HandleGathered() {
  {
    std::lock_guard lock(mu_);
    // Already announced when the local description found gathering done.
    if (!described_ || closed_ || gathered_) return;
    gathered_ = true;
    // Behind the candidate events still queued, never ahead of them.
    queued_.push_back([this] { FireGathered(); });
  }
  RunQueued();
}

void PeerConnection::FireCandidate(const IceCandidate& c) {
  CandidateHandler h;
  {
    std::lock_guard lock(mu_);
    h = on_candidate_;
  }
  if (h) h(c);
}

void PeerConnection::FireGathered() {
  Handler h;
  {
    std::lock_guard lock(mu_);
    h = on_gathered_;
  }
  if (h) h();
}

void PeerConnection::RunQueued() {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(mu_);
    run.swap(queued_);
  }
  for (auto& f : run) f();
}

void PeerConnection::HandleTick(int64_t now_ms) {
  RunQueued();
  std::shared_ptr<SctpTransport> sctp;
  bool report = false;
  {
    std::lock_guard lock(mu_);
    sctp = sctp_;
    if (state_ == TransportState::kConnected && now_ms >= next_report_ms_) {
      report = true;
      next_report_ms_ = now_ms + kReportIntervalMs;
    }
  }
  if (sctp) sctp->Poll();
  if (report) rtp_->SendReports();
}

void PeerConnection::HandleReceived(const RtpView& packet) {
  std::shared_ptr<Transceiver> t;
  std::shared_ptr<RemoteTrack> track;
  TrackHandler on_track;
  {
    std::lock_guard lock(mu_);
    if (mid_extension_) {
      if (auto mid = packet.Extension(mid_extension_)) {
        auto it = by_mid_.find(std::string(base::AsText(*mid)));
        if (it != by_mid_.end()) {
          t = it->second;
          by_ssrc_[packet.ssrc] = t;
        }
      }
    }
    if (!t) {
      auto it = by_ssrc_.find(packet.ssrc);
      if (it != by_ssrc_.end()) t = it->second;
    }
    if (!t) {
      // Unsignalled: the one receiving transceiver that takes the payload type.
      for (const auto& [mid, candidate] : by_mid_) {
        auto r = candidate->remote_track();
        if (!r || !r->Codec(packet.payload_type)) continue;
        if (t) return;  // ambiguous
        t = candidate;
      }
      if (!t) return;
      by_ssrc_[packet.ssrc] = t;
    }
    track = t->remote_track();
    if (!track) return;
    if (announced_.insert(track.get()).second) on_track = on_track_;
  }
  if (on_track) on_track(track, t);
  track->Deliver(packet);
}

}  // namespace tavrel::webrtc
