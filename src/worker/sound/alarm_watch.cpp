#include "worker/sound/alarm_watch.h"

#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "live/audio_tap.h"
#include "live/errors.h"
#include "live/stream.h"
#include "store/cameras.h"
#include "store/store.h"
#include "worker/hub/periodic.h"

namespace tavrel::worker {

// A listener and, under AlarmWatch::mu_, its attach fields.
struct AlarmWatch::Entry {
  std::shared_ptr<alarmsound::Listener> l = std::make_shared<alarmsound::Listener>();
  std::shared_ptr<live::Stream> stream;
  std::shared_ptr<live::AudioTap> tap;
  int64_t since_ms = 0;
  int64_t retry_at_ms = 0;  // no new attach before; 0: none
};

AlarmWatch::AlarmWatch(AlarmHost& host) : host_(host) {
  inbox_->drain = std::make_shared<DrainTask>([this](DrainTask::Task fn) { host_.Start(std::move(fn)); },
                                              [this](std::stop_token stop) { DrainInbox(stop); });
}

AlarmWatch::~AlarmWatch() {
  inbox_->drain->Close();
  DetachAll();
}

void AlarmWatch::DrainInbox(std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto q = inbox_->queue.TryPop();
    if (!q) return;
    Heard(q->did, q->heard);
  }
}

void AlarmWatch::DetachAll() {
  std::map<std::string, std::shared_ptr<Entry>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(listeners_);
  }
  for (auto& [did, e] : all) Detach(did, e);
}

void AlarmWatch::Start(Periodic& periodic) {
  {
    std::lock_guard lock(kick_mu_);
    started_ = true;
  }
  periodic.Start(base::Millis(0), [this, first = true](std::stop_token) mutable -> std::optional<base::Millis> {
    if (std::exchange(first, false)) {
      CloseStale();
      inbox_->drain->Arm();
    }
    if (!GuardedRound()) return std::nullopt;
    return kRound;
  });
}

void AlarmWatch::Stop() {
  {
    std::lock_guard lock(round_mu_);
    stopped_ = true;
  }
  DetachAll();
}

bool AlarmWatch::GuardedRound() {
  std::lock_guard lock(round_mu_);
  if (stopped_) return false;
  Round();
  return true;
}

void AlarmWatch::Kick() {
  {
    std::lock_guard lock(kick_mu_);
    if (!started_ || kick_pending_) return;
    kick_pending_ = true;
  }
  host_.Start([this](std::stop_token stop) {
    {
      // A kick from now on asks for a round after this one.
      std::lock_guard lock(kick_mu_);
      kick_pending_ = false;
    }
    if (!stop.stop_requested()) GuardedRound();  // no round once the run ends
  });
}

std::map<std::string, AlarmSetting> AlarmWatch::Settings() {
  std::map<std::string, AlarmSetting> out;
  try {
    const std::string text = host_.store().Meta(kAlarmListeningKey);
    if (text.empty()) return out;
    const json::Json doc = json::Json::parse(text);
    for (const auto& [did, v] : doc.items()) {
      AlarmSetting s;
      if (auto it = v.find("enabled"); it != v.end() && it->is_boolean()) s.enabled = it->get<bool>();
      if (auto it = v.find("notify"); it != v.end() && it->is_boolean()) s.notify = it->get<bool>();
      out[did] = s;
    }
  } catch (const std::exception&) {
    out.clear();  // unreadable settings count as none: every camera off
  }
  return out;
}

void AlarmWatch::SetSetting(const std::string& did, bool enabled, bool notify) {
  std::lock_guard lock(mu_);
  auto all = Settings();
  if (!enabled && notify) {
    if (all.erase(did) == 0) return;  // already the default: nothing to store
  } else {
    all[did] = AlarmSetting{enabled, notify};
  }
  json::Json doc = json::Json::object();
  for (const auto& [id, s] : all) doc[id] = {{"enabled", s.enabled}, {"notify", s.notify}};
  host_.store().SetMeta(kAlarmListeningKey, doc.dump());
}

std::shared_ptr<alarmsound::Listener> AlarmWatch::ListenerOf(const std::string& did) {
  std::lock_guard lock(mu_);
  auto it = listeners_.find(did);
  return it == listeners_.end() ? nullptr : it->second->l;
}

std::optional<AlarmLast> AlarmWatch::LastOf(const std::string& did) {
  std::lock_guard lock(mu_);
  auto it = last_.find(did);
  if (it == last_.end()) return std::nullopt;
  return it->second;
}

void AlarmWatch::Round() {
  const auto settings = Settings();
  std::vector<store::Camera> cameras;
  try {
    cameras = store::Cameras(host_.store());
  } catch (const std::exception& e) {
    log::Warn("alarm listening: cameras not read", {{"kind", KindOf(e)}});
    CloseQuiet();
    return;
  }
  auto on = [&](const std::string& did) {
    auto it = settings.find(did);
    return it != settings.end() && it->second.enabled;
  };
  std::map<std::string, bool> wanted;
  for (const auto& c : cameras) wanted[c.did] = c.enabled && on(c.did);
  std::vector<std::pair<std::string, std::shared_ptr<Entry>>> removed;
  {
    std::lock_guard lock(mu_);
    for (auto it = listeners_.begin(); it != listeners_.end();) {
      if (!wanted[it->first] && !on(it->first)) {
        removed.emplace_back(it->first, it->second);
        it = listeners_.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& [did, want] : wanted)
      if (want && !listeners_.count(did)) listeners_[did] = std::make_shared<Entry>();
  }
  for (auto& [did, e] : removed) Detach(did, e);
  for (const auto& c : cameras)
    if (on(c.did)) Attach(c.did, wanted[c.did]);
  CloseQuiet();
}

std::shared_ptr<AlarmWatch::Entry> AlarmWatch::EntryOf(const std::string& did) {
  std::lock_guard lock(mu_);
  auto& e = listeners_[did];
  if (!e) e = std::make_shared<Entry>();
  return e;
}

void AlarmWatch::Attach(const std::string& did, bool eligible) {
  auto e = EntryOf(did);
  if (!eligible) {
    Detach(did, e);
    e->l->SetState(alarmsound::ListenState::kUnavailable);
    return;
  }
  const int64_t now = host_.clock().NowMs();
  std::shared_ptr<live::Stream> stream;
  try {
    stream = host_.Source(did);
  } catch (const std::exception&) {
    stream = nullptr;
  }
  std::shared_ptr<live::AudioTap> tap;
  std::shared_ptr<live::Stream> on_stream;
  int64_t retry_at = 0, since = 0;
  {
    std::lock_guard lock(mu_);
    tap = e->tap;
    on_stream = e->stream;
    retry_at = e->retry_at_ms;
    since = e->since_ms;
  }
  if (tap) {
    if (!tap->Done().Fired() && stream && stream == on_stream) {
      Watchdog(did, *e, since);
      return;
    }
    Detach(did, e);
  }
  if (now < retry_at) return;
  if (!stream) {
    e->l->SetState(alarmsound::ListenState::kUnavailable);
    std::lock_guard lock(mu_);
    e->retry_at_ms = now + kRetryMs;
    return;
  }
  // The tap only queues: decoding and detection happen in the listener on
  // the delivery thread, the rest on the drain task.
  std::weak_ptr<alarmsound::Listener> weak = e->l;
  auto new_tap = std::make_shared<live::AudioTap>([inbox = inbox_, weak, did](const live::AudioPacket& p) {
    auto l = weak.lock();
    if (!l) return;
    for (auto& h : l->OnPacket(p.codec, p.clock_rate, p.channels, p.payload, p.received_ms))
      if (!inbox->queue.TryPush(Queued{did, std::move(h)})) {
        inbox->dropped.fetch_add(1);
      } else {
        inbox->drain->Kick();
      }
  }, host_.clock());
  std::exception_ptr failure;
  try {
    stream->AddConsumer(new_tap);
  } catch (...) {
    failure = std::current_exception();
  }
  bool orphan = false;
  {
    std::lock_guard lock(mu_);
    auto it = listeners_.find(did);
    if (it == listeners_.end() || it->second != e) {
      orphan = !failure;
    } else if (failure) {
      bool no_match = false;
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& ex) {
        no_match = IsSentinel(ex, live::kErrCodecsNotMatched);
      }
      e->l->SetState(no_match ? alarmsound::ListenState::kNoAudio : alarmsound::ListenState::kUnavailable);
      e->retry_at_ms = now + (no_match ? kNoAudioRetryMs : kRetryMs);
    } else {
      e->stream = stream;
      e->tap = new_tap;
      e->since_ms = now;
      e->retry_at_ms = 0;
      const live::AudioCodec c = new_tap->Codec();
      e->l->Attached(c.name, c.clock_rate, c.channels);
      log::Info("alarm listening attached", {{"did", did}});
    }
  }
  if (orphan) host_.Start([stream, new_tap](std::stop_token) { stream->RemoveConsumer(new_tap); });
}

void AlarmWatch::Watchdog(const std::string& did, Entry& e, int64_t since_ms) {
  e.l->Watchdog(host_.clock().NowMs(), since_ms, host_.StreamOnline(did));
}

void AlarmWatch::Detach(const std::string& did, const std::shared_ptr<Entry>& e) {
  std::shared_ptr<live::Stream> stream;
  std::shared_ptr<live::AudioTap> tap;
  {
    std::lock_guard lock(mu_);
    stream = std::move(e->stream);
    tap = std::move(e->tap);
    e->stream = nullptr;
    e->tap = nullptr;
  }
  if (!stream || !tap) return;
  stream->RemoveConsumer(tap);
  log::Info("alarm listening detached", {{"did", did}});
}

}  // namespace tavrel::worker
