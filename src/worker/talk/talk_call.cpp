#include "worker/talk/talk_call.h"

#include "base/json.h"
#include "base/log.h"
#include "httpserver/reply.h"
#include "live/camera_sound.h"
#include "live/timer_queue.h"

namespace tavrel::worker {

namespace {

class RtcCarrier final : public TalkSession {
 public:
  explicit RtcCarrier(std::shared_ptr<live::RtcSession> s) : s_(std::move(s)) {}
  const base::Signal& Done() const override { return s_->Done(); }
  void SetAudioSink(const std::string& mid, live::AudioSink sink) override { s_->SetAudioSink(mid, std::move(sink)); }
  live::RtcSession::TalkAnswer Talk(std::string_view offer, const std::string& mid,
                                    const std::string& codec) override {
    return s_->Talk(offer, mid, codec);
  }
  live::TalkLine TalkChannel(const std::string& mid, const std::string& codec) override {
    return s_->TalkChannel(mid, codec);
  }

 private:
  const std::shared_ptr<live::RtcSession> s_;
};

constexpr int64_t kOpenMs = 4000;
constexpr int64_t kWatchMs = 1000;

}  // namespace

std::shared_ptr<TalkSession> RtcTalkSession(std::shared_ptr<live::RtcSession> session) {
  return std::make_shared<RtcCarrier>(std::move(session));
}

std::unique_ptr<provider::Speaker> OpenSpeakerBounded(base::Clock& clock, live::TimerQueue& timers,
                                                      const TalkSpeakerOpen& open) {
  auto limit = std::make_shared<std::stop_source>();
  const uint64_t timer = timers.At(clock.NowMs() + kOpenMs, [limit] { limit->request_stop(); });
  std::unique_ptr<provider::Speaker> speaker;
  try {
    speaker = open(limit->get_token());
  } catch (...) {
    timers.Cancel(timer);
    throw;
  }
  timers.Cancel(timer);
  if (limit->stop_requested()) {
    // Late: the caller has given up on it, so nobody else would close it.
    if (speaker) speaker->Close();
    throw Error("the speaker did not open in time");
  }
  if (!speaker) throw Error("the speaker did not open");
  return speaker;
}

std::shared_ptr<TalkCall> TalkCall::New(TalkCallSpec spec, std::shared_ptr<TalkSession> session, TalkCallEnv env) {
  std::shared_ptr<TalkCall> call(new TalkCall(std::move(spec), std::move(session), std::move(env)));
  if (call->spec_.duplex) {
    std::weak_ptr<TalkCall> weak = call;
    call->dx_ = std::make_unique<DuplexCall>(
        call->spec_.codec == "opus" ? TalkCodec::kOpus : TalkCodec::kPcma, call->spec_.last,
        [weak](const DuplexInfo& info) {
          // On an audio path: only start a task.
          auto self = weak.lock();
          if (!self) return;
          self->env_.start([weak, info](std::stop_token) {
            if (auto c = weak.lock()) c->ApplyDuplex(info);
          });
        });
  }
  return call;
}

TalkCall::TalkCall(TalkCallSpec spec, std::shared_ptr<TalkSession> session, TalkCallEnv env)
    : spec_(std::move(spec)),
      session_(std::move(session)),
      env_(std::move(env)),
      since_ms_(env_.clock->NowMs()),
      t0_ms_(since_ms_),
      talking_(spec_.talking),
      last_seen_ms_(since_ms_) {}

int64_t TalkCall::Now() const { return (env_.clock->NowMs() - t0_ms_) * 1'000'000; }

json::Json TalkCall::By(bool reveal_account) const {
  if (spec_.owner) return {{"kind", "owner"}, {"name", "owner"}};
  json::Json by = {{"kind", "shared"}};
  if (reveal_account) by["account_id"] = spec_.account_id;
  return by;
}

json::Json TalkCall::Json(bool reveal_account) {
  std::lock_guard lock(mu_);
  json::Json j = {{"call_id", spec_.id},
                  {"did", spec_.did},
                  {"mode", spec_.mode},
                  {"codec", spec_.codec},
                  {"mid", spec_.mid},
                  {"state", ended_.empty() ? "live" : "ended"},
                  {"talking", talking_},
                  {"since", since_ms_},
                  {"by", By(reveal_account)},
                  {"to_camera", to_camera_}};
  if (!ended_.empty()) j["reason"] = ended_;
  if (dx_) {
    j["duplex"] = DuplexJson(dx_->Info());
    j["muted"] = !talking_;
  }
  return j;
}

void TalkCall::FromApp(const webrtc::RtpView& packet) {
  Item item;
  bool talking = false;
  std::span<const uint8_t> payload = packet.payload;
  {
    std::lock_guard lock(mu_);
    last_seen_ms_ = env_.clock->NowMs();
    // Voice before the speaker is open, or after the end, goes nowhere.
    if (!live_ || !ended_.empty()) return;
    talking = talking_;
    if (!spec_.channel) {
      // An m-line's RTP: one codec was answered, so its payload type is
      // the first one seen.
      if (!depack_) {
        depack_.emplace(spec_.codec == "opus" ? webrtc::AudioCodec::kOpus : webrtc::AudioCodec::kPcma,
                        packet.payload_type);
      }
      auto frame = depack_->Push(packet);
      if (!frame) return;
      payload = frame->payload;
    }
  }
  if (payload.empty()) return;
  if (dx_) {
    CallerOut out = dx_->FromCaller(Now(), payload, !talking);
    if (out.write.empty() && !out.close && !out.reopen) return;
    item.packets = std::move(out.write);
    item.close = out.close;
    item.reopen = out.reopen;
  } else {
    if (spec_.mode != "full" && !talking) return;  // half mode forwards only while the viewer talks
    item.packets.emplace_back(payload.begin(), payload.end());
  }
  Enqueue(std::move(item));
}

void TalkCall::Enqueue(Item item) {
  {
    std::lock_guard lock(mu_);
    if (!ended_.empty()) return;
    queue_.push_back(std::move(item));
    if (queue_.size() > kMaxQueued) {
      // The oldest voice goes; its speaker requests stay with the next.
      Item old = std::move(queue_.front());
      queue_.pop_front();
      queue_.front().close |= old.close;
      queue_.front().reopen |= old.reopen;
    }
  }
  cv_.notify_one();
}

void TalkCall::WriterLoop(std::stop_token stop) {
  for (;;) {
    Item item;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, stop, [&] { return !queue_.empty() || !ended_.empty(); });
      if (!ended_.empty() || stop.stop_requested()) return;
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    ToSpeaker(item);
  }
}

void TalkCall::ToSpeaker(Item& item) {
  std::lock_guard lock(spk_);
  if (!speaker_) return;
  if (item.close && !shut_) {
    speaker_->Close();
    shut_ = true;
  }
  if (item.reopen) ReopenLocked();
  for (const auto& p : item.packets) {
    if (shut_ || reopening_) {
      if (held_.size() < kMaxHeld) held_.push_back(p);
      continue;
    }
    WriteLocked(p);
  }
}

void TalkCall::WriteLocked(const base::Bytes& packet) {
  try {
    speaker_->Write(packet);
  } catch (const std::exception&) {
    return;  // a failed write is not counted; the next packet tries again
  }
  std::lock_guard lock(mu_);
  ++to_camera_;
}

void TalkCall::ReopenLocked() {
  if (!shut_ || reopening_ || !reopen_) return;
  reopening_ = true;
  std::weak_ptr<TalkCall> weak = weak_from_this();
  env_.start([weak](std::stop_token) {
    if (auto self = weak.lock()) self->Reopen();
  });
}

void TalkCall::Reopen() {
  std::unique_ptr<provider::Speaker> fresh;
  try {
    fresh = OpenSpeakerBounded(*env_.clock, *env_.timers, reopen_);
  } catch (const std::exception& e) {
    log::Warn("talk: the speaker did not reopen", {{"did", spec_.did}, {"err", httpserver::ErrKind(e)}});
  }
  std::lock_guard lock(spk_);
  // Read under spk_: a teardown after this point sees the new speaker.
  const bool ended = Ended();
  reopening_ = false;
  if (!fresh || ended) {
    held_.clear();
    if (fresh) fresh->Close();
    return;
  }
  speaker_ = std::move(fresh);
  shut_ = false;
  while (!held_.empty()) {
    WriteLocked(held_.front());
    held_.pop_front();
  }
}

bool TalkCall::Gate() {
  std::lock_guard lock(mu_);
  return spec_.mode == "full" || !talking_;
}

std::optional<std::vector<uint8_t>> TalkCall::FromCamera(std::span<const uint8_t> payload) {
  if (!dx_) return std::vector<uint8_t>(payload.begin(), payload.end());
  base::Bytes scaled;
  switch (dx_->FromCamera(Now(), payload, scaled)) {
    case CameraPass::kAsIs:
      return std::vector<uint8_t>(payload.begin(), payload.end());
    case CameraPass::kScaled:
      return scaled;
    case CameraPass::kDrop:
      break;
  }
  return std::nullopt;
}

bool TalkCall::Begin(std::unique_ptr<provider::Speaker> speaker, std::shared_ptr<live::CameraSound> sound,
                     TalkSpeakerOpen reopen) {
  bool ended = false;
  {
    std::lock_guard lock(spk_);
    std::lock_guard flags(mu_);
    ended = !ended_.empty();
    if (!ended) {
      speaker_ = std::move(speaker);
      sound_ = std::move(sound);
      reopen_ = std::move(reopen);
      live_ = true;
    }
  }
  if (ended) {
    // Ended while opening: its teardown has run, so close here (the
    // stream's delivery takes mu_ in the gate: detach after it).
    speaker->Close();
    if (sound) sound->Detach();
    return false;
  }
  std::weak_ptr<TalkCall> weak = weak_from_this();
  env_.start([weak](std::stop_token stop) {
    if (auto self = weak.lock()) self->WriterLoop(stop);
  });
  env_.start([weak](std::stop_token stop) {
    if (auto self = weak.lock()) self->WatchSession(stop);
  });
  ArmIdle();
  if (dx_) {
    const DuplexInfo info = dx_->Info();
    if (info.open_mute) {
      env_.start([weak, info](std::stop_token) {
        if (auto c = weak.lock()) c->ApplyDuplex(info);
      });
    }
  }
  return true;
}

void TalkCall::WatchSession(std::stop_token group) {
  std::stop_token own;
  {
    std::lock_guard lock(mu_);
    own = stop_.get_token();
  }
  std::stop_source either;
  std::stop_callback a(group, [&] { either.request_stop(); });
  std::stop_callback b(own, [&] { either.request_stop(); });
  if (session_->Done().Wait(either.get_token()) && env_.end) env_.end(shared_from_this(), "session_closed");
}

void TalkCall::ArmIdle() {
  std::weak_ptr<TalkCall> weak = weak_from_this();
  std::lock_guard lock(mu_);
  if (!ended_.empty()) return;
  idle_timer_ = env_.timers->At(env_.clock->NowMs() + kWatchMs, [weak] {
    auto self = weak.lock();
    if (!self) return;
    bool idle = false;
    {
      std::lock_guard l(self->mu_);
      if (!self->ended_.empty()) return;
      idle = self->env_.clock->NowMs() - self->last_seen_ms_ > kIdleMs;
    }
    if (!idle) return self->ArmIdle();
    if (self->env_.end) self->env_.end(self, "idle");
  });
}

bool TalkCall::Update(std::optional<bool> talking) {
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    last_seen_ms_ = env_.clock->NowMs();
    if (talking) {
      changed = *talking != talking_;
      talking_ = *talking;
    }
  }
  if (changed && !*talking) {
    std::lock_guard lock(spk_);
    if (speaker_ && !shut_) speaker_->Flush();
  }
  return changed;
}

bool TalkCall::MarkEnded(const std::string& reason) {
  {
    std::lock_guard lock(mu_);
    if (!ended_.empty()) return false;
    ended_ = reason;
    queue_.clear();
    stop_.request_stop();
    if (idle_timer_ != 0) env_.timers->Cancel(idle_timer_);
  }
  cv_.notify_all();
  return true;
}

void TalkCall::Teardown() {
  session_->SetAudioSink(spec_.mid, nullptr);
  std::shared_ptr<live::CameraSound> sound;
  {
    std::lock_guard lock(spk_);
    sound = std::move(sound_);
    if (speaker_ && !shut_) speaker_->Close();
    shut_ = true;
    held_.clear();
  }
  if (sound) sound->Detach();
}

bool TalkCall::Ended() {
  std::lock_guard lock(mu_);
  return !ended_.empty();
}

std::string TalkCall::Reason() {
  std::lock_guard lock(mu_);
  return ended_;
}

void TalkCall::ApplyDuplex(const DuplexInfo& info) {
  if (Ended()) return;
  {
    std::lock_guard lock(spk_);
    if (info.open_mute && !dx_->Speaking()) {
      if (speaker_ && !shut_) speaker_->Close();
      if (speaker_) shut_ = true;
    } else if (!info.open_mute && shut_) {
      ReopenLocked();
    }
  }
  if (env_.duplex_changed) env_.duplex_changed(shared_from_this(), info);
}

void TalkCall::NoSound() {
  if (dx_) dx_->NoSound();
}

size_t TalkCall::Held() {
  std::lock_guard lock(spk_);
  return held_.size();
}

size_t TalkCall::Queued() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace tavrel::worker
