#include "live/rtc_session.h"

#include "base/ids.h"
#include "base/log.h"
#include "live/rtc_errors.h"
#include "webrtc/sdp_transport.h"

namespace tavrel::live {

RtcSession::RtcSession(std::shared_ptr<RtcCore> core, SessionOptions& options,
                       std::shared_ptr<webrtc::PeerConnection> pc)
    : core_(std::move(core)),
      pc_(std::move(pc)),
      source_(std::move(options.source)),
      watch_(std::move(options.watch)),
      tag_(std::move(options.tag)),
      owner_(options.owner),
      filter_(std::move(options.filter)),
      log_id_(options.id.empty() ? base::NewSessionId() : options.id),
      viewer_(options.viewer),
      via_(options.via),
      mosaic_tasks_(std::make_shared<SerialTasks>(core_->tasks, kMaxMosaicRequests)) {}

RtcSession::~RtcSession() = default;

std::shared_ptr<CandidateFeed> RtcSession::NewFeed() {
  auto feed = std::make_shared<CandidateFeed>();
  std::lock_guard lock(cands_mu_);
  cands_ = feed;
  return feed;
}

void RtcSession::InstallHandlers() {
  std::weak_ptr<RtcSession> weak = weak_from_this();
  pc_->OnLocalCandidate([weak](const webrtc::IceCandidate& c) {
    auto self = weak.lock();
    if (!self) return;
    std::shared_ptr<CandidateFeed> feed;
    {
      std::lock_guard lock(self->cands_mu_);
      feed = self->cands_;
    }
    if (feed) feed->Offer(c.type);
  });
  pc_->OnGatheringComplete([weak] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->cands_mu_);
    if (self->cands_) self->cands_->Fire(CandidateFeed::Event::kGathered);
  });
  pc_->OnConnectionState([weak](webrtc::TransportState s) {
    if (auto self = weak.lock()) self->OnConnectionState(s);
  });
  pc_->OnDataChannel([weak](std::shared_ptr<webrtc::DataChannel> channel) {
    if (auto self = weak.lock()) self->OnDataChannel(channel);
  });
  // The viewer's audio goes to the sink of its m-line; what else it sends
  // (video) has no reader and is dropped by the connection.
  pc_->OnTrack([audio = audio_](std::shared_ptr<webrtc::RemoteTrack> track,
                                std::shared_ptr<webrtc::Transceiver> transceiver) {
    std::string mid = transceiver ? transceiver->mid() : "";
    if (track->kind() != webrtc::MediaKind::kAudio || mid.empty()) return;
    track->OnRtp([audio, mid](const webrtc::RtpView& packet) { audio->Deliver(mid, packet); });
  });
}

void RtcSession::OnConnectionState(webrtc::TransportState s) {
  using webrtc::TransportState;
  {
    std::lock_guard lock(state_mu_);
    if (disconnect_timer_ && s != TransportState::kDisconnected) {
      core_->timers.Cancel(*disconnect_timer_);
      disconnect_timer_.reset();
    }
  }
  switch (s) {
    case TransportState::kConnected: {
      std::string path = pc_->SelectedPath();
      if (!path.empty()) {
        std::lock_guard lock(mu_);
        last_path_ = path;
      }
      break;
    }
    case TransportState::kDisconnected: {
      std::lock_guard lock(state_mu_);
      if (disconnect_timer_) break;
      ++disconnects_;
      std::weak_ptr<RtcSession> weak = weak_from_this();
      disconnect_timer_ = core_->timers.At(core_->clock.NowMs() + kDisconnectGraceMs, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->SetReason(kReasonIceDisconnected);
        self->pc_->Close();
      });
      break;
    }
    case TransportState::kFailed:
      SetReason(kReasonIceFailed);
      pc_->Close();
      break;
    case TransportState::kClosed:
      pc_->Close();
      Release();
      break;
    default:
      break;
  }
}

void RtcSession::SetReason(std::string_view reason) {
  std::lock_guard lock(mu_);
  if (reason_.empty()) reason_ = reason;
}

void RtcSession::CloseFor(const std::string& reason) {
  SetReason(reason);
  Release();
  pc_->Close();
}

std::string RtcSession::CloseReason() const {
  std::lock_guard lock(mu_);
  return closed_ ? reason_ : "";
}

void RtcSession::Release() {
  std::map<std::string, std::shared_ptr<Slot>> slots;
  std::vector<std::shared_ptr<FanoutSink>> legacy;
  std::shared_ptr<VideoFanout> legacy_fanout;
  std::vector<std::shared_ptr<StateChannel>> state;
  std::optional<uint64_t> tick;
  bool opened;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    if (reason_.empty()) reason_ = kReasonPcClosed;
    slots.swap(slots_);
    legacy.swap(legacy_);
    legacy_fanout = std::move(legacy_fanout_);
    state.swap(state_);
    tick = tick_timer_;
    tick_timer_.reset();
    opened = opened_ms_ != 0;
  }
  if (tick) core_->timers.Cancel(*tick);
  {
    std::lock_guard lock(state_mu_);
    if (disconnect_timer_) core_->timers.Cancel(*disconnect_timer_);
    disconnect_timer_.reset();
  }
  done_.Fire();
  talk_.End();
  audio_->Clear();
  if (opened) LogClosed();
  for (auto& c : state) {
    c->Close();
    core_->hub.Remove(c.get());
  }
  for (auto& sink : legacy) legacy_fanout->Remove(sink);
  // The mosaic lock may be held by a request looking up cameras: never
  // wait for it on the network thread.
  if (auto self = weak_from_this().lock(); !self || !core_->tasks.Post([self] { self->LeaveMosaic(); })) {
    LeaveMosaic();
  }
  // Slots wait for their pointing, which may wait on a dial: never here.
  for (auto& [id, slot] : slots) {
    if (!core_->tasks.Post([slot = slot] { slot->Close(false); })) slot->Close(false);
  }
}

std::string RtcSession::Restart(std::string_view offer) {
  ParseOfferSummary(offer);
  std::string fingerprints = webrtc::SdpFingerprints(offer);
  if (fingerprints.empty() || fingerprints != fingerprint_) throw BadRequest("restart offer of another DTLS endpoint");
  std::lock_guard restart(restart_mu_);
  {
    std::lock_guard lock(mu_);
    if (closed_) throw Error(kErrSessionClosed);
  }
  auto feed = NewFeed();
  std::string answer = CompleteAnswer(*pc_, *feed, offer, wait_, core_->timers, core_->clock, public_);
  ++restarts_;
  MosaicPathChanged();
  return answer;
}

bool RtcSession::Point(const std::string& slot_id, const std::string& did, const std::string& quality) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(slot_id);
    if (closed_ || it == slots_.end()) return false;
    slot = it->second;
  }
  return core_->tasks.Post([slot, did, quality, ticket = slot->Ask()] { slot->Point(did, quality, ticket); });
}

std::vector<SlotState> RtcSession::Slots() const {
  std::vector<std::shared_ptr<Slot>> slots;
  {
    std::lock_guard lock(mu_);
    for (const auto& id : order_) {
      auto it = slots_.find(id);
      if (it != slots_.end()) slots.push_back(it->second);
    }
  }
  std::vector<SlotState> out;
  for (const auto& s : slots) out.push_back(s->Snapshot());
  return out;
}

bool RtcSession::AddStateChannel(std::shared_ptr<StateChannel> channel) {
  std::lock_guard lock(mu_);
  if (closed_ || state_.size() >= kMaxStateChannels) return false;
  state_.push_back(std::move(channel));
  return true;
}

void RtcSession::Publish(const SlotState& state) {
  std::string json = SlotStateJson(state);
  std::lock_guard lock(mu_);
  for (const auto& c : state_) c->Keyed("slots", state.slot, json);
}

std::shared_ptr<Stream> RtcSession::Source(const std::string& did, const std::string& quality) {
  return source_(did, quality);
}

std::function<void()> RtcSession::Watch(const std::string& did) {
  return watch_ ? watch_(did) : nullptr;
}

void RtcSession::StartTicker() {
  std::weak_ptr<RtcSession> weak = weak_from_this();
  std::lock_guard lock(mu_);
  if (closed_) return;
  tick_timer_ = core_->timers.At(core_->clock.NowMs() + kTickMs, [weak] {
    if (auto self = weak.lock()) self->Tick();
  });
}

void RtcSession::Tick() {
  int64_t now = core_->clock.NowMs();
  Control(now);
  if (++ticks_ % 4 == 0) {
    PublishStats();
    std::vector<std::shared_ptr<Slot>> slots;
    {
      std::lock_guard lock(mu_);
      for (const auto& [id, slot] : slots_) slots.push_back(slot);
    }
    for (const auto& s : slots) s->Tick(now);
  }
  StartTicker();
}

void RtcSession::LogOpened() {
  log::Info("tavrel: rtc session opened", {{"session", log_id_}, {"viewer", viewer_}, {"via", via_}, {"owner", owner_}});
}

void RtcSession::LogClosed() {
  std::string reason, path;
  int64_t opened;
  {
    std::lock_guard lock(mu_);
    reason = reason_;
    path = last_path_;
    opened = opened_ms_;
  }
  int64_t duration_s = std::max<int64_t>(0, core_->clock.NowMs() - opened) / 1000;
  log::Info("tavrel: rtc session closed", {{"session", log_id_},
                                            {"viewer", viewer_},
                                            {"via", via_},
                                            {"reason", reason},
                                            {"duration_s", duration_s},
                                            {"path", path},
                                            {"disconnects", disconnects_.load()},
                                            {"restarts", restarts_.load()}});
}

}  // namespace tavrel::live
