// Playback sessions: the records, the places they take, the engine's hook,
// the watchers and how a session ends.
#include "worker/liveview/playback_sessions.h"

#include "live/rtc_session.h"
#include "live/stream.h"
#include "live/wake.h"
#include "recording/player.h"
#include "worker/hub/errors.h"
#include "worker/hub/routes.h"
#include "worker/liveview/playback_session.h"

namespace tavrel::worker {

Playbacks::Playbacks(PlaybackOptions options) : opt_(std::move(options)) {}

Playbacks::~Playbacks() {
  CloseAll();
  watchers_.Stop();
  watchers_.Join();
}

bool Playbacks::Reserve(const std::string& account) {
  std::lock_guard lock(mu_);
  size_t total = 0, mine = 0;
  for (const auto& [a, n] : reserved_) {
    total += n;
    if (a == account) mine += n;
  }
  for (const auto& [id, s] : sessions_) {
    ++total;
    if (s->Account() == account) ++mine;
  }
  if (total >= kMaxSessions) return false;
  // A shared account holds at most two, and never the last place, which
  // stays the owner's.
  if (!account.empty() && (mine >= kMaxPerAccount || total + 1 >= kMaxSessions)) return false;
  ++reserved_[account];
  return true;
}

void Playbacks::Release(const std::string& account) {
  std::lock_guard lock(mu_);
  if (auto it = reserved_.find(account); it != reserved_.end() && --it->second == 0) reserved_.erase(it);
}

void Playbacks::Add(const std::shared_ptr<Session>& s) {
  {
    std::lock_guard lock(mu_);
    if (auto it = reserved_.find(s->Account()); it != reserved_.end() && --it->second == 0) reserved_.erase(it);
    sessions_[s->id] = s;
  }
  watchers_.Start([this, s](std::stop_token stop) { Watch(s, stop); });
  if (s->sess) {
    watchers_.Start([s](std::stop_token stop) {
      if (s->sess->Done().Wait(stop)) s->ended.request_stop();
    });
  }
}

live::PlaybackStream Playbacks::Stream(const std::string& id, const live::RtcSession& asking) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(id); it != sessions_.end()) s = it->second;
  }
  // A session's tag is the shared viewer's view, or none for the owner.
  const auto* view = static_cast<const GrantView*>(asking.Owner() ? nullptr : asking.Tag().get());
  if (!s || !SamePlaybackViewer(s->view.get(), view)) throw Error(kErrNoPlayback);
  return {s->player->Stream(), s->player->DID()};
}

void Playbacks::Watch(const std::shared_ptr<Session>& s, std::stop_token stop) {
  base::Clock& clock = *opt_.clock;
  int64_t active_ms = clock.NowMs();
  while (live::SleepUnless(clock, kTick, s->ended.get_token(), stop)) {
    if (s->player->Stream()->Active()) {
      active_ms = clock.NowMs();
    } else if (clock.NowMs() - active_ms >= kIdleMs) {
      break;
    }
  }
  End(s);
}

void Playbacks::End(const std::shared_ptr<Session>& s) {
  {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(s->id); it != sessions_.end() && it->second == s) sessions_.erase(it);
  }
  s->Close();
}

void Playbacks::CloseAll() {
  std::map<std::string, std::shared_ptr<Session>> closing;
  {
    std::lock_guard lock(mu_);
    closing.swap(sessions_);
  }
  for (auto& [id, s] : closing) s->Close();
}

size_t Playbacks::Count() {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

void Playbacks::BindRoutes(RouteBindings& b) {
  b.Bind("POST", "/v1/playback/sessions", this, &Playbacks::HandleCreate);
  b.Bind("GET", "/v1/playback/sessions/{id}", this, &Playbacks::HandleGet);
  b.Bind("PATCH", "/v1/playback/sessions/{id}", this, &Playbacks::HandleUpdate);
  b.Bind("DELETE", "/v1/playback/sessions/{id}", this, &Playbacks::HandleDelete);
}

}  // namespace tavrel::worker
