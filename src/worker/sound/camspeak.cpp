#include "worker/sound/camspeak.h"

#include <deque>
#include <thread>

#include "base/log.h"
#include "provider/errors.h"

namespace tavrel::worker {
namespace {

constexpr base::Millis kTokenWait{20'000};
constexpr base::Millis kOpenLimit{4'000};
constexpr base::Millis kPlayLimit{30'000};
constexpr base::Millis kPacket{20};
constexpr base::Millis kRepeatPause{400};
// The camera plays out what it has buffered before its speaker closes.
constexpr base::Millis kLinger{300};
constexpr base::Millis kInterruptWait{1'000};
constexpr base::Millis kCooldown{10'000};

}  // namespace

// The camera's token: held by one speech; waiters get it in their order.
struct CamSpeech::Token {
  struct Waiter {
    std::stop_source wake;
    bool granted = false;
  };
  std::mutex mu;
  bool held = false;             // guarded by mu
  std::deque<Waiter*> waiters;   // guarded by mu
};

CamSpeech::CamSpeech(base::Clock& clock, TalkCallOf talk_call_of)
    : clock_(clock), talk_call_of_(std::move(talk_call_of)) {}

std::shared_ptr<CamSpeech::Token> CamSpeech::Slot(const std::string& did) {
  std::lock_guard lock(mu_);
  auto& slot = slots_[did];
  if (!slot) slot = std::make_shared<Token>();
  return slot;
}

bool CamSpeech::Acquire(Token& token, const base::Deadline& ctx) {
  Token::Waiter me;
  {
    std::lock_guard lock(token.mu);
    if (!token.held && token.waiters.empty()) return token.held = true;
    token.waiters.push_back(&me);
  }
  std::stop_callback link(ctx.stop(), [&] { me.wake.request_stop(); });
  for (;;) {
    {
      std::lock_guard lock(token.mu);
      if (me.granted) return true;
      if (ctx.Passed()) {
        std::erase(token.waiters, &me);
        return false;
      }
    }
    clock_.SleepFor(ctx.Left(kTokenWait), me.wake.get_token());
  }
}

void CamSpeech::Release(Token& token) {
  std::lock_guard lock(token.mu);
  if (token.waiters.empty()) {
    token.held = false;
    return;
  }
  Token::Waiter* next = token.waiters.front();
  token.waiters.pop_front();
  next->granted = true;
  next->wake.request_stop();
}

bool CamSpeech::TakeCooldown(const std::string& key) {
  const int64_t now = clock_.NowMs();
  std::lock_guard lock(mu_);
  std::erase_if(last_, [&](const auto& kv) { return now - kv.second >= kCooldown.count(); });
  return last_.emplace(key, now).second;
}

CameraSpeech CamSpeech::Speak(const base::Deadline& ctx, const std::string& did, const SpeakerOpen& open,
                              const std::vector<base::Bytes>& packets, int repeat) {
  const int64_t start = clock_.NowMs();
  CameraSpeech out;
  auto done = [&](std::string error) {
    out.result.ok = error.empty();
    out.result.error = std::move(error);
    out.result.duration_ms = clock_.NowMs() - start;
    return out;
  };
  const auto token = Slot(did);
  if (!Acquire(*token, ctx.Within(kTokenWait))) return done("sound_busy");
  struct Give {
    CamSpeech* self;
    Token& token;
    ~Give() { self->Release(token); }
  } give{this, *token};
  if (talk_call_of_ && talk_call_of_(did)) return done("busy");

  auto ann = std::make_shared<Announcement>();
  std::stop_callback link(ctx.stop(), [&] { ann->cancel.request_stop(); });
  const auto play = base::Deadline::In(ctx.Left(kPlayLimit), ann->cancel.get_token(), clock_);
  {
    std::lock_guard lock(mu_);
    playing_[did] = ann;
  }
  std::unique_ptr<provider::Speaker> speaker;
  // On the way out: the speaker closes, the entry goes and done is raised,
  // then the play context ends; the token goes back last (Give).
  struct Leave {
    CamSpeech* self;
    const std::string& did;
    std::shared_ptr<Announcement> ann;
    std::unique_ptr<provider::Speaker>& speaker;
    ~Leave() {
      if (speaker) speaker->Close();
      {
        std::lock_guard lock(self->mu_);
        if (auto it = self->playing_.find(did); it != self->playing_.end() && it->second == ann)
          self->playing_.erase(it);
      }
      ann->done.request_stop();
      ann->cancel.request_stop();
    }
  } leave{this, did, ann, speaker};

  try {
    std::stop_source open_stop;
    std::stop_callback open_link(play.stop(), [&] { open_stop.request_stop(); });
    // The open's own deadline ends as soon as the open returns.
    std::jthread timer([&](std::stop_token opened) {
      clock_.SleepFor(play.Left(kOpenLimit), opened);
      if (!opened.stop_requested()) open_stop.request_stop();
    });
    speaker = open(open_stop.get_token());
    timer.request_stop();
  } catch (const std::exception& e) {
    if (IsSentinel(e, provider::kErrSpeakerBusy)) return done("busy");
    log::Info("camera speech: the speaker did not open", {{"did", did}, {"error", KindOf(e)}});
    out.fall_back = true;
    return done("sound_unavailable");
  }
  if (!speaker) {
    out.fall_back = true;
    return done("sound_unavailable");
  }

  int64_t t0 = clock_.NowMs();
  int64_t n = 0;
  bool stopped = false, failed = false;
  for (int r = 0; r < std::max(1, repeat) && !stopped && !failed; ++r) {
    if (r > 0) t0 += kRepeatPause.count();
    for (const auto& packet : packets) {
      const int64_t due = t0 + n * kPacket.count();
      if (const int64_t wait = due - clock_.NowMs(); wait > 0) clock_.SleepFor(play.Left(base::Millis(wait)), play.stop());
      if (play.Passed() || (talk_call_of_ && talk_call_of_(did))) {
        stopped = true;
        break;
      }
      try {
        speaker->Write(packet);
      } catch (const std::exception&) {
        failed = true;
        break;
      }
      ++n;
    }
  }
  if (!stopped && !failed) clock_.SleepFor(play.Left(kLinger), play.stop());
  std::string error;
  if (failed) {
    error = "sound_failed";
  } else if (stopped) {
    error = play.Passed() && !ann->cancel.stop_requested() ? "timeout" : "busy";
  }
  log::Info("camera speech", {{"did", did}, {"packets", n}, {"ok", error.empty()}, {"error", error}});
  return done(error);
}

void CamSpeech::Interrupt(const std::string& did) {
  std::shared_ptr<Announcement> ann;
  {
    std::lock_guard lock(mu_);
    if (auto it = playing_.find(did); it != playing_.end()) ann = it->second;
  }
  if (!ann) return;
  ann->cancel.request_stop();
  clock_.SleepFor(kInterruptWait, ann->done.get_token());
}

}  // namespace tavrel::worker
